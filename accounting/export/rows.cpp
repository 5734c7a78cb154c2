#include "accounting/export/rows.h"

#include <cstring>

void row_clear(RowLine& l) {
  l.len = 0;
  l.full = false;
}

void row_put(RowLine& l, const char* s, std::size_t n) {
  if (n > sizeof l.buf - l.len) {
    l.full = true;
    return;
  }
  memcpy(l.buf + l.len, s, n);
  l.len += n;
}

namespace {

void put(RowLine& l, const char* s) { row_put(l, s, strlen(s)); }
void put_char(RowLine& l, char c) { row_put(l, &c, 1); }

void put_signed(RowLine& l, int v) {
  if (v < 0) {
    put_char(l, '-');
    put_number(l, static_cast<uint64_t>(-static_cast<int64_t>(v)));
  } else {
    put_number(l, static_cast<uint64_t>(v));
  }
}

// The record's fields in column order, each written by the same visitor,
// so the CSV header, the CSV row and the JSON object cannot disagree.
template <typename Visitor>
void each_field(const ExportRecord& r, Visitor&& v) {
  v.number("key_word", r.key_word);
  v.number("key_byte", r.key_byte);
  v.number("aux_1", r.aux_1);
  v.number("aux_2", r.aux_2);
  v.number("aux_3", r.aux_3);
  v.text("key_text", r.key_text.c_str());
  v.signed_number("key_code", r.key_code);
  v.number("key_number", r.key_number);
  v.text("text_1", r.text_1.c_str());
  v.text("text_2", r.text_2.c_str());
  v.text("text_3", r.text_3.c_str());
  v.text("text_4", r.text_4.c_str());
  v.number("state_code", r.state_code);
  v.stamp("stamp_1", r.stamp_1);
  v.stamp("stamp_2", r.stamp_2);
  v.number("total_1", r.total_1);
  v.number("total_2", r.total_2);
  v.number("entry_count", r.entry_count);
}

// The summary's columns, in the same way.
template <typename Visitor>
void each_summary_field(const SummaryRow& s, Visitor&& v) {
  if (s.field != nullptr) v.text(s.field, s.value);
  v.number("records", s.records);
  v.number("total_1", s.total_1);
  v.number("total_2", s.total_2);
}

const char* const entry_fields[] = {"value_1", "value_2", "major_code", "minor_code"};

uint64_t entry_field(const ExportEntry& e, int i) {
  switch (i) {
    case 0:
      return e.value_1;
    case 1:
      return e.value_2;
    case 2:
      return e.major_code;
    default:
      return e.minor_code;
  }
}

struct CsvHeader {
  RowLine& l;
  bool first = true;
  void name(const char* n) {
    if (!first) put_char(l, ',');
    first = false;
    put(l, n);
  }
  void number(const char* n, uint64_t) { name(n); }
  void signed_number(const char* n, int) { name(n); }
  void text(const char* n, const char*) { name(n); }
  void stamp(const char* n, const ExportStamp&) { name(n); }
};

struct CsvRow {
  RowLine& l;
  bool first = true;
  void sep() {
    if (!first) put_char(l, ',');
    first = false;
  }
  void number(const char*, uint64_t v) {
    sep();
    put_number(l, v);
  }
  void signed_number(const char*, int v) {
    sep();
    put_signed(l, v);
  }
  void text(const char*, const char* s) {
    sep();
    csv_text(l, s);
  }
  void stamp(const char*, const ExportStamp& s) {
    sep();
    if (s.valid) put(l, s.iso.c_str());
  }
};

struct JsonObject {
  RowLine& l;
  bool first = false;  // true: the object's first key is still to come
  void key(const char* n) {
    put(l, first ? "\"" : ",\"");
    first = false;
    put(l, n);
    put(l, "\":");
  }
  void number(const char* n, uint64_t v) {
    key(n);
    put_number(l, v);
  }
  void signed_number(const char* n, int v) {
    key(n);
    put_signed(l, v);
  }
  void text(const char* n, const char* s) {
    key(n);
    json_text(l, s);
  }
  void stamp(const char* n, const ExportStamp& s) {
    key(n);
    if (s.valid)
      json_text(l, s.iso.c_str());
    else
      put(l, "null");
  }
};

}  // namespace

void put_number(RowLine& l, uint64_t v) {
  char digits[20];
  char* end = digits + sizeof digits;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  row_put(l, p, static_cast<std::size_t>(end - p));
}

void csv_text(RowLine& l, const char* s) {
  if (strpbrk(s, ",\"\r\n") == nullptr) {
    put(l, s);
    return;
  }
  put_char(l, '"');
  for (const char* q = s; *q != '\0'; ++q) {
    if (*q == '"') put_char(l, '"');
    put_char(l, *q);
  }
  put_char(l, '"');
}

void json_text(RowLine& l, const char* s) {
  static const char hex[] = "0123456789abcdef";
  put_char(l, '"');
  for (const char* q = s; *q != '\0'; ++q) {
    auto c = static_cast<unsigned char>(*q);
    if (c == '"' || c == '\\') {
      put_char(l, '\\');
      put_char(l, static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7F) {
      char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
      row_put(l, esc, sizeof esc);
    } else {
      put_char(l, static_cast<char>(c));
    }
  }
  put_char(l, '"');
}

void csv_header(RowLine& l, const char* line_end) {
  ExportRecord none;
  CsvHeader h{l};
  each_field(none, h);
  for (std::size_t i = 1; i <= max_entries; ++i) {
    for (const char* f : entry_fields) {
      put(l, ",entry");
      put_number(l, i);
      put_char(l, '_');
      put(l, f);
    }
  }
  put(l, line_end);
}

void csv_summary_header(RowLine& l, const char* field, const char* line_end) {
  CsvHeader h{l};
  each_summary_field({field, "", 0, 0, 0}, h);
  put(l, line_end);
}

void csv_summary_row(RowLine& l, const SummaryRow& row, const char* line_end) {
  CsvRow r{l};
  each_summary_field(row, r);
  put(l, line_end);
}

void json_summary_row(RowLine& l, const SummaryRow& row) {
  put_char(l, '{');
  JsonObject o{l, true};
  each_summary_field(row, o);
  put(l, "}\n");
}

void csv_row(RowLine& l, const ExportRecord& rec, const char* line_end) {
  CsvRow row{l};
  each_field(rec, row);
  for (std::size_t i = 0; i < max_entries; ++i) {
    for (int f = 0; f < 4; ++f) {
      put_char(l, ',');
      if (i < rec.entry_count) put_number(l, entry_field(rec.entries[i], f));
    }
  }
  put(l, line_end);
}

void json_row(RowLine& l, const ExportRecord& rec) {
  put(l, "{\"position\":");
  put_number(l, rec.position);
  JsonObject o{l};
  each_field(rec, o);
  put(l, ",\"entries\":[");
  for (unsigned i = 0; i < rec.entry_count; ++i) {
    put(l, i == 0 ? "{" : ",{");
    for (int f = 0; f < 4; ++f) {
      put(l, f == 0 ? "\"" : ",\"");
      put(l, entry_fields[f]);
      put(l, "\":");
      put_number(l, entry_field(rec.entries[i], f));
    }
    put_char(l, '}');
  }
  put(l, "]}\n");
}
