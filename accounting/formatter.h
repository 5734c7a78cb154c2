// tallyout: turns the accounting file into text.
//
// Every 512-byte record of the accounting file becomes one comma-separated
// line, appended to the report file in a 512-byte block of its own (the line,
// then NUL bytes). The accounting file is left as it is, so each run formats
// every record again.
#pragma once

#include <cstdint>
#include <cstdio>

#include "accounting/record.h"
#include "common/fixed_text.h"

struct FormatterState {
  const char* pname = "tallyout";    // the program's name as invoked
  FixedText<80> logfile;             // "/usr/kor/bin/ACCOUNT.LOG"
  FixedText<80> datafile;            // "/usr/kor/bin/RA_ACCOUNT"
  FixedText<80> outfile;             // "/usr/kor/bin/FORMATTED.DAT"
  FILE* lfp = nullptr;               // the log
  FILE* dpfp = nullptr;              // the accounting file, read from start to end
  FILE* ofp = nullptr;               // the report file as a stream: not made, each block
                                     // goes with one write on its checked descriptor
  unsigned char x_buf[record_size];  // the record being formatted
  FixedText<record_size> y_buf;      // the line being built; all zero between records
  FixedText<record_size> wk_buf;     // one piece of the line: the last, once built
  char* outptr = nullptr;            // the start of y_buf
  char* wkptr = nullptr;             // the start of wk_buf
  int len = 0;                       // length of the last piece appended, with its NUL
  uint32_t l_cell = 0;               // the raw 32-bit value being converted
};

extern FormatterState formatter;

// Sets count bytes at buffer to zero.
void zap_string(void* buffer, std::size_t count);

// Builds the line of record (512 bytes) in y_buf, which must be all zero.
// wk_buf is cleared first; a piece that surely fits is written straight onto
// the line, one that may not is built in wk_buf and what fits is copied.
// Afterwards wk_buf holds the last piece and len its length with its NUL.
// A line longer than the 511 characters its block holds is cut to fit,
// keeping its closing newline when it has one. Returns the number of characters cut off (0: the whole
// line). Takes at most the 29 usage entries that fit in the block.
std::size_t qen_work(const unsigned char* record);

// Appends the 512 bytes of y_buf to the report file with one write. 0: done;
// -1: the file cannot be opened, -2: the write failed (errno says why);
// -3: the file took part of the block and was cut back to where it was;
// -4: likewise, but the part could not be taken back; -5: what stands at its
// name is a symbolic link or not a regular file, and was left as it is.
int append_block();

// The whole run: log, every record, closing line. Returns the exit status:
// 0 done (also when the accounting file cannot be opened); 1 the log cannot
// be created, the report file cannot be written, the log or the report file
// is refused, or the log cannot be closed. Neither is ever written through a
// symbolic link or when it is not a regular file; a refused one is said on
// standard error (and the report file in the log) and keeps every byte.
int run_formatter(const char* pname);
