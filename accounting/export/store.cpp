#include "accounting/export/store.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include "common/checked_open.h"

namespace {

const char* const schema =
    "CREATE TABLE IF NOT EXISTS records ("
    " position INTEGER PRIMARY KEY,"
    " key_word INTEGER NOT NULL, key_byte INTEGER NOT NULL,"
    " aux_1 INTEGER NOT NULL, aux_2 INTEGER NOT NULL, aux_3 INTEGER NOT NULL,"
    " key_text TEXT NOT NULL, key_code INTEGER NOT NULL, key_number INTEGER NOT NULL,"
    " text_1 TEXT NOT NULL, text_2 TEXT NOT NULL, text_3 TEXT NOT NULL, text_4 TEXT NOT NULL,"
    " state_code INTEGER NOT NULL, stamp_1 TEXT, stamp_2 TEXT,"
    " total_1 INTEGER NOT NULL, total_2 INTEGER NOT NULL, entry_count INTEGER NOT NULL,"
    " checksum INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS usage_entries ("
    " position INTEGER NOT NULL REFERENCES records(position),"
    " entry INTEGER NOT NULL,"
    " value_1 INTEGER NOT NULL, value_2 INTEGER NOT NULL,"
    " major_code INTEGER NOT NULL, minor_code INTEGER NOT NULL,"
    " PRIMARY KEY (position, entry));"
    "BEGIN IMMEDIATE;";

const char* const insert_record_sql =
    "INSERT INTO records VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15,"
    " ?16, ?17, ?18, ?19, ?20) ON CONFLICT (position) DO NOTHING";
const char* const insert_entry_sql = "INSERT INTO usage_entries VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
const char* const checksum_sql = "SELECT checksum FROM records WHERE position = ?1";

int fail(RecordStore& s) {
  s.error.format("%.200s", s.db != nullptr ? sqlite3_errmsg(s.db) : "out of memory");
  return -1;
}

void bind_text(sqlite3_stmt* st, int i, const char* s) {
  sqlite3_bind_text(st, i, s, -1, SQLITE_STATIC);
}

void bind_stamp(sqlite3_stmt* st, int i, const ExportStamp& s) {
  if (s.valid)
    bind_text(st, i, s.iso.c_str());
  else
    sqlite3_bind_null(st, i);
}

// One step of a statement that returns no row, then reset for the next.
int run(RecordStore& s, sqlite3_stmt* st) {
  int rc = sqlite3_step(st);
  sqlite3_reset(st);
  return rc == SQLITE_DONE ? 0 : fail(s);
}

}  // namespace

int open_store(RecordStore& s, const char* path) {
  // The name is looked at as any output file is: a link or a FIFO planted
  // there is refused before SQLite opens anything.
  const char* why = nullptr;
  int fd = open_checked(path, O_RDWR | O_CREAT, 0644, FileOwner::anyone, &why);
  if (fd == -2) {
    s.error.assign(why);
    return -2;
  }
  if (fd < 0) {
    s.error.format("%.200s", strerror(errno));
    return -1;
  }
  close(fd);
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW;
  if (sqlite3_open_v2(path, &s.db, flags, nullptr) != SQLITE_OK) {
    fail(s);
    return -1;
  }
  if (sqlite3_exec(s.db, schema, nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(s.db, insert_record_sql, -1, &s.insert_record, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(s.db, insert_entry_sql, -1, &s.insert_entry, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(s.db, checksum_sql, -1, &s.stored_checksum, nullptr) != SQLITE_OK)
    return fail(s);
  return 0;
}

int store_record(RecordStore& s, const ExportRecord& r) {
  sqlite3_stmt* st = s.insert_record;
  sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(r.position));
  sqlite3_bind_int(st, 2, r.key_word);
  sqlite3_bind_int(st, 3, r.key_byte);
  sqlite3_bind_int(st, 4, r.aux_1);
  sqlite3_bind_int(st, 5, r.aux_2);
  sqlite3_bind_int(st, 6, r.aux_3);
  bind_text(st, 7, r.key_text.c_str());
  sqlite3_bind_int(st, 8, r.key_code);
  sqlite3_bind_int(st, 9, r.key_number);
  bind_text(st, 10, r.text_1.c_str());
  bind_text(st, 11, r.text_2.c_str());
  bind_text(st, 12, r.text_3.c_str());
  bind_text(st, 13, r.text_4.c_str());
  sqlite3_bind_int(st, 14, r.state_code);
  bind_stamp(st, 15, r.stamp_1);
  bind_stamp(st, 16, r.stamp_2);
  sqlite3_bind_int64(st, 17, r.total_1);
  sqlite3_bind_int64(st, 18, r.total_2);
  sqlite3_bind_int(st, 19, static_cast<int>(r.entry_count));
  // The checksum's 64 bits as SQLite's signed integer.
  sqlite3_bind_int64(st, 20, static_cast<sqlite3_int64>(r.checksum));
  if (run(s, st) < 0) return -1;
  if (sqlite3_changes(s.db) == 0) {
    // Already there: the same record loaded before, or another one.
    sqlite3_stmt* q = s.stored_checksum;
    sqlite3_bind_int64(q, 1, static_cast<sqlite3_int64>(r.position));
    int rc = sqlite3_step(q);
    sqlite3_int64 stored = rc == SQLITE_ROW ? sqlite3_column_int64(q, 0) : 0;
    sqlite3_reset(q);
    if (rc != SQLITE_ROW) return fail(s);
    return stored == static_cast<sqlite3_int64>(r.checksum) ? 0 : -2;
  }
  for (unsigned i = 0; i < r.entry_count; ++i) {
    const ExportEntry& e = r.entries[i];
    sqlite3_stmt* es = s.insert_entry;
    sqlite3_bind_int64(es, 1, static_cast<sqlite3_int64>(r.position));
    sqlite3_bind_int(es, 2, static_cast<int>(i + 1));
    sqlite3_bind_int64(es, 3, e.value_1);
    sqlite3_bind_int64(es, 4, e.value_2);
    sqlite3_bind_int(es, 5, e.major_code);
    sqlite3_bind_int(es, 6, e.minor_code);
    if (run(s, es) < 0) return -1;
  }
  return 1;
}

int close_store(RecordStore& s, bool commit) {
  int result = 0;
  sqlite3_finalize(s.insert_record);
  sqlite3_finalize(s.insert_entry);
  sqlite3_finalize(s.stored_checksum);
  s.insert_record = s.insert_entry = s.stored_checksum = nullptr;
  if (s.db != nullptr) {
    const char* end = commit ? "COMMIT" : "ROLLBACK";
    if (sqlite3_exec(s.db, end, nullptr, nullptr, nullptr) != SQLITE_OK && commit) {
      fail(s);
      result = -1;
      sqlite3_exec(s.db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    sqlite3_close(s.db);
    s.db = nullptr;
  }
  return result;
}
