// The resource-accounting record, as a print server sends it and as the
// accounting file stores it, and the acknowledgement the collector returns.
//
// Every member is a byte or an array of bytes, so the records have no padding
// and no alignment of their own: a 512-byte block copied into an
// AccountingRecord puts every field at its place in the datagram. Multi-byte
// numbers stay as the server sent them, most significant byte first; iset and
// wset turn them into numbers of the host.
#pragma once

#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstring>

constexpr std::size_t record_size = 512;  // one datagram, one block of the file
constexpr std::size_t ack_size = 12;
constexpr std::size_t entries_offset = 222;
constexpr std::size_t entry_size = 10;
constexpr std::size_t max_entries = (record_size - entries_offset) / entry_size;  // 29

// Date and time, one byte each. Which date part is the day and which the
// month is the server's business; the report prints date_1/date_2/century year.
struct DateTime {
  uint8_t seconds;
  uint8_t minutes;
  uint8_t hours;
  uint8_t date_2;  // printed second in the date
  uint8_t date_1;  // printed first in the date
  uint8_t year;    // within the century, 0 to 99
  uint8_t unused;
  uint8_t century;  // such as 19; printed just before year
};

struct UsageEntry {
  uint8_t value_1[4];  // network byte order
  uint8_t value_2[4];  // network byte order
  uint8_t major_code;
  uint8_t minor_code;
};

// Texts end with a NUL inside their field when shorter than it; a text that
// fills its field has none, so readers stop at the field's end.
struct AccountingRecord {
  uint8_t key_word[2];  // network byte order
  uint8_t key_byte;
  uint8_t aux_1;
  uint8_t aux_2;
  uint8_t aux_3;
  char key_text[6];
  int8_t key_code;
  uint8_t key_number;
  char text_1[32];
  char text_2[50];
  char text_3[50];
  char text_4[50];  // "unknown..." stands for an application without a name
  uint8_t state_code;
  DateTime stamp_1;
  DateTime stamp_2;
  uint8_t total_1[4];   // network byte order
  uint8_t total_2[4];   // network byte order
  uint8_t entry_count;  // may claim more entries than the block holds
  UsageEntry entries[max_entries];
  uint8_t rest[record_size - entries_offset - max_entries * entry_size];  // zero
};

// Sent back to the record's sender: its identifying bytes, copied as they
// stand (no change of byte order); aux_1 to aux_3 are left out.
struct AccountingAck {
  uint8_t key_word[2];
  uint8_t key_byte;
  uint8_t zero;
  char key_text[6];
  int8_t key_code;
  uint8_t key_number;
};

static_assert(sizeof(DateTime) == 8);
static_assert(sizeof(UsageEntry) == entry_size);
static_assert(sizeof(AccountingRecord) == record_size);
static_assert(sizeof(AccountingAck) == ack_size);
static_assert(offsetof(AccountingRecord, key_text) == 6);
static_assert(offsetof(AccountingRecord, key_code) == 12);
static_assert(offsetof(AccountingRecord, text_1) == 14);
static_assert(offsetof(AccountingRecord, text_4) == 146);
static_assert(offsetof(AccountingRecord, state_code) == 196);
static_assert(offsetof(AccountingRecord, stamp_1) == 197);
static_assert(offsetof(AccountingRecord, stamp_2) == 205);
static_assert(offsetof(AccountingRecord, total_1) == 213);
static_assert(offsetof(AccountingRecord, entry_count) == 221);
static_assert(offsetof(AccountingRecord, entries) == entries_offset);

// Network byte order to the host's, for a 16-bit and a 32-bit value.
inline uint16_t iset(uint16_t net) { return ntohs(net); }
inline uint32_t wset(uint32_t net) { return ntohl(net); }

// The raw (network-order) cell behind a two- or four-byte field.
inline uint16_t raw16(const uint8_t (&field)[2]) {
  uint16_t v;
  std::memcpy(&v, field, sizeof v);
  return v;
}
inline uint32_t raw32(const uint8_t (&field)[4]) {
  uint32_t v;
  std::memcpy(&v, field, sizeof v);
  return v;
}

// The record in a 512-byte block.
inline void record_from_block(const unsigned char* block, AccountingRecord& rec) {
  std::memcpy(&rec, block, record_size);
}

// Number of usage entries a reader takes: entry_count, but never more than
// the block holds.
inline std::size_t entries_in(const AccountingRecord& rec) {
  return rec.entry_count > max_entries ? max_entries : rec.entry_count;
}

// Builds the acknowledgement of the record whose first bytes are in record
// (at least its first 14 bytes).
inline void make_ack(const unsigned char* record, AccountingAck& ack) {
  std::memcpy(ack.key_word, record, 2);
  ack.key_byte = record[2];
  ack.zero = 0;
  std::memcpy(ack.key_text, record + 6, 6);
  std::memcpy(&ack.key_code, record + 12, 1);
  ack.key_number = record[13];
}
