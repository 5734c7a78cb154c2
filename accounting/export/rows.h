// The rows of the export: a record as a CSV row (RFC 4180) or as a JSON
// object on a line of its own, built into a line buffer of fixed size.
#pragma once

#include <cstddef>
#include <cstdint>

#include "accounting/export/record_reader.h"

// A line being built. put() never writes past the buffer: what does not fit
// sets full, and the line is then not to be used (no record's row comes near
// the capacity).
struct RowLine {
  char buf[16 * 1024];
  std::size_t len = 0;
  bool full = false;
};

void row_clear(RowLine& l);
void row_put(RowLine& l, const char* s, std::size_t n);

// The CSV header: the record's field names, key_word to entry_count, then
// entry1_value_1, entry1_value_2, entry1_major_code, entry1_minor_code and so
// on for all 29 entries a block holds, so every row has the same columns.
// line_end is "\n" or "\r\n".
void csv_header(RowLine& l, const char* line_end);

// The record as a CSV row: numbers in decimal, texts quoted when they hold a
// comma, a double quote, a CR or an LF (a quote doubled), stamps as ISO 8601
// or empty, entries past entry_count empty.
void csv_row(RowLine& l, const ExportRecord& rec, const char* line_end);

// The record as one JSON object and "\n": "position" first, then the
// fields by name, the stamps as ISO 8601 strings or null, "entries" an
// array of objects with value_1, value_2, major_code and minor_code.
void json_row(RowLine& l, const ExportRecord& rec);

// A row of the summary: the value of its text field (left out when field
// is nullptr), the number of records and the sums of total_1 and total_2.
struct SummaryRow {
  const char* field;  // "text_1", ...; nullptr: all records in one row
  const char* value;
  uint64_t records, total_1, total_2;
};
void csv_summary_header(RowLine& l, const char* field, const char* line_end);
void csv_summary_row(RowLine& l, const SummaryRow& row, const char* line_end);
void json_summary_row(RowLine& l, const SummaryRow& row);

// A text as one CSV field or as a JSON string; a number in decimal.
void csv_text(RowLine& l, const char* s);
void json_text(RowLine& l, const char* s);
void put_number(RowLine& l, uint64_t v);
