// The SQLite output: a database with a table of records and a table of
// their usage entries, keyed by the record's number in the accounting file,
// so loading the same file again stores no record twice.
//
//   records(position INTEGER PRIMARY KEY, key_word, key_byte, aux_1, aux_2,
//           aux_3, key_text, key_code, key_number, text_1, text_2, text_3,
//           text_4, state_code, stamp_1, stamp_2, total_1, total_2,
//           entry_count, checksum)
//   usage_entries(position REFERENCES records, entry, value_1, value_2,
//                 major_code, minor_code, PRIMARY KEY (position, entry))
//
// Every value reaches SQLite as a bound parameter: no statement is ever
// built from a record's text.
#pragma once

#include "accounting/export/record_reader.h"
#include "common/fixed_text.h"

struct sqlite3;
struct sqlite3_stmt;

struct RecordStore {
  sqlite3* db = nullptr;
  sqlite3_stmt* insert_record = nullptr;
  sqlite3_stmt* insert_entry = nullptr;
  sqlite3_stmt* stored_checksum = nullptr;
  FixedText<256> error;  // what the last failure was, in SQLite's words or ours
};

// Opens (or creates) the database at path, never through a symbolic link
// and only as a regular file, makes the tables when missing and begins the
// run's one transaction. 0; -1 cannot be opened or set up (error says why);
// -2 what stands at path is refused (error says what).
int open_store(RecordStore& s, const char* path);

// Stores rec. 1: stored; 0: the same record was already there; -2 another
// record is stored at its position (the accounting file was replaced): the
// stored one is kept; -1 SQLite failed (error says why).
int store_record(RecordStore& s, const ExportRecord& rec);

// commit: ends the transaction and makes it durable (0, or -1 with error);
// otherwise rolls it back. Closes the database either way.
int close_store(RecordStore& s, bool commit);
