// tallyexport: the accounting file as CSV, JSON Lines or a SQLite database,
// or a summary of it, for spreadsheets, scripts and queries.
//
// Reads the 512-byte records of the accounting file (the built-in
// /usr/kor/bin/RA_ACCOUNT, under KOR_ROOT when set, or the file named) and
// leaves it as it is. A bad record is said on standard error with its number
// and offset and exported as far as it can be; the records after it go on.
#pragma once

#include <cstdint>
#include <cstdio>
#include <sys/types.h>

#include "accounting/export/record_reader.h"
#include "accounting/export/rows.h"
#include "accounting/export/store.h"
#include "common/fixed_text.h"

enum class ExportFormat { csv, json, sqlite };

// A value of the summary's field and what its records add up to.
struct SummaryGroup {
  FixedText<2 * 50 + 1> value;
  uint64_t records;
  uint64_t total_1;
  uint64_t total_2;
};

constexpr std::size_t max_summary_groups = 4096;

struct ExportState {
  const char* pname = "tallyexport";  // the program's name as invoked
  FixedText<1024> datafile;           // the accounting file
  FixedText<1024> outfile;            // --output; empty: standard output
  FixedText<1024> statefile;          // --new; empty: every record
  ExportFormat format = ExportFormat::csv;
  const char* line_end = "\n";  // "\r\n" with --crlf
  bool header = true;           // CSV header row (--no-header: none)
  uint64_t since = 0;           // --since as YYYYMMDDhhmmss; 0: none
  uint64_t until = 0;           // --until, likewise
  bool summary = false;         // --summary
  int summary_field = -1;       // which text groups it (-1: all records in one)

  BlockReader reader;   // the accounting file
  FILE* out = nullptr;  // CSV or JSON output
  RecordStore store;    // the SQLite output
  unsigned char block[record_size];
  ExportRecord record;         // the record being exported
  RowLine line;                // its row
  off_t start_offset = 0;      // where this run began reading
  uint64_t last_checksum = 0;  // of the last whole block read
  unsigned long exported = 0;  // records written
  unsigned long warned = 0;    // records with a warning

  SummaryGroup groups[max_summary_groups];
  std::size_t group_count = 0;
  int16_t group_slots[2 * max_summary_groups];  // open addressing, -1 free
};

extern ExportState exporter;

// The text fields a summary can group by, in their column order.
constexpr const char* summary_fields[] = {"key_text", "text_1", "text_2", "text_3", "text_4"};

// Parses a --since/--until value: "YYYY-MM-DD" or "YYYY-MM-DDThh:mm:ss" (a
// blank may stand for the T). A date alone is its first second for since
// and its last for until, so both bounds take the day they name. 0 and
// *order; -1 not such a date.
int parse_when(const char* text, bool until, uint64_t* order);

// The state of --new: the offset where the next run begins and the
// checksum of the block before it (0 0: from the start). Reads path: 0
// done (a missing file: from the start); -1 unreadable (errno); -2 refused
// (not a regular file, or a symbolic link); -3 not a state file.
int read_state(const char* path, off_t* offset, uint64_t* checksum);

// Replaces the state file at path, atomically: a new file beside it,
// written and synced, renamed over the old name (a symbolic link planted
// there is replaced, never followed). 0, or -1 (errno).
int write_state(const char* path, off_t offset, uint64_t checksum);

// Adds rec to the summary. 0, or -1 when the table of values is full.
int add_to_summary(const ExportRecord& rec);

// Parses the command line into exporter; answers --help and --version.
// 0, or -1 (the usage has been said on standard error).
int parse_export_arguments(int argc, char** argv);

// The whole run; returns the exit status (tallyexport_outcome.h).
int run_export();
