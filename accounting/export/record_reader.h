// Reading accounting records for export: the file block by block, and each
// block decoded into plain values (numbers of the host, texts in UTF-8,
// stamps as ISO 8601), with what was wrong with it said as warnings.
//
// Texts in a record are single-byte characters; they are taken as Latin-1
// (ISO 8859-1), whose 256 values are the first 256 code points, so every byte
// has one UTF-8 form and nothing is lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "accounting/record.h"
#include "common/fixed_text.h"

// A date and time of a record, as the report shows it: month/day/year
// (date_1 the month, date_2 the day), hours:minutes:seconds.
struct ExportStamp {
  bool valid = false;  // false: a byte is out of range, iso is empty
  FixedText<20> iso;   // "1996-06-15T13:04:05"
  uint64_t order = 0;  // YYYYMMDDhhmmss as one number, for comparing
};

struct ExportEntry {
  uint32_t value_1;
  uint32_t value_2;
  uint8_t major_code;
  uint8_t minor_code;
};

// Each Latin-1 byte takes at most two bytes in UTF-8.
struct ExportRecord {
  unsigned long position = 0;  // the record's number in the file, from 1
  uint16_t key_word = 0;
  uint8_t key_byte = 0, aux_1 = 0, aux_2 = 0, aux_3 = 0;
  FixedText<2 * 6 + 1> key_text;
  int8_t key_code = 0;
  uint8_t key_number = 0;
  FixedText<2 * 32 + 1> text_1;
  FixedText<2 * 50 + 1> text_2, text_3, text_4;
  uint8_t state_code = 0;
  ExportStamp stamp_1, stamp_2;
  uint32_t total_1 = 0, total_2 = 0;
  unsigned claimed_entries = 0;  // entry_count as the block says
  unsigned entry_count = 0;      // the entries taken: never past the block
  ExportEntry entries[max_entries];
  uint64_t checksum = 0;  // of the whole block (FNV-1a), to know it again
};

// What can be wrong with a record; decode_block returns a set of these.
enum ExportWarning : unsigned {
  warn_entries_past_block = 1u << 0,  // entry_count claims more than 29 entries
  warn_text_1_unended = 1u << 1,      // text_1 fills its field without a NUL
  warn_text_2_unended = 1u << 2,
  warn_text_3_unended = 1u << 3,
  warn_text_4_unended = 1u << 4,
  warn_stamp_1_invalid = 1u << 5,  // a byte of stamp_1 is no part of a date and time
  warn_stamp_2_invalid = 1u << 6,
};

// Decodes the 512-byte block of record number position into rec. Returns
// the warnings (0: a sound record). Never reads past the block: a text
// without a NUL ends at its field's end, entries stop at the block's end.
unsigned decode_block(const unsigned char* block, unsigned long position, ExportRecord& rec);

// Writes one line per warning in warnings to stderr, each naming the record
// by its number and byte offset: "<pname>: record 3 (offset 1024): ...".
void say_warnings(const char* pname, const ExportRecord& rec, unsigned warnings);

// FNV-1a over n bytes.
uint64_t block_checksum(const unsigned char* bytes, std::size_t n);

// The accounting file, read a block at a time through a buffer of its own.
struct BlockReader {
  int fd = -1;
  off_t offset = 0;  // file offset of the next block handed out
  unsigned char buf[64 * 1024];
  std::size_t have = 0;  // bytes in buf
  std::size_t at = 0;    // next unread byte in buf
};

// Opens path for reading without waiting (a FIFO cannot hold the run) and
// only as a regular file. 0; -1 cannot be opened (errno says why); -2 not a
// regular file.
int open_blocks(BlockReader& r, const char* path);

// Starts reading at byte offset (a multiple of 512). 0, or -1 (errno).
int seek_blocks(BlockReader& r, off_t offset);

// The next whole block into block. 1: a block; 0: the end of the file;
// -1: a read error (errno); -2: the file ends with a piece of *short_bytes
// bytes, shorter than a block (not handed out, and the offset stays before it).
int next_block(BlockReader& r, unsigned char* block, std::size_t* short_bytes);

void close_blocks(BlockReader& r);
