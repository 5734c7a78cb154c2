#include "accounting/export/record_reader.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The text of a field of width bytes, up to its NUL or the field's end, as
// UTF-8 from Latin-1. true when the field had a NUL.
template <std::size_t N>
bool take_text(const char* field, std::size_t width, FixedText<N>& out) {
  static_assert(N >= 2 * 6 + 1);
  std::size_t len = strnlen(field, width);
  char* p = out.data();
  for (std::size_t i = 0; i < len && static_cast<std::size_t>(p - out.data()) + 2 < N; ++i) {
    auto c = static_cast<unsigned char>(field[i]);
    if (c < 0x80) {
      *p++ = static_cast<char>(c);
    } else {
      *p++ = static_cast<char>(0xC0 | (c >> 6));
      *p++ = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  *p = '\0';
  return len < width;
}

char* two_digits(char* p, unsigned v) {
  *p++ = static_cast<char>('0' + v / 10);
  *p++ = static_cast<char>('0' + v % 10);
  return p;
}

// date_1 is the month and date_2 the day, as the report prints them
// (month/day/year).
bool take_stamp(const DateTime& t, ExportStamp& out) {
  out.iso.clear();
  out.order = 0;
  out.valid = t.century <= 99 && t.year <= 99 && t.date_1 >= 1 && t.date_1 <= 12 && t.date_2 >= 1 &&
              t.date_2 <= 31 && t.hours <= 23 && t.minutes <= 59 && t.seconds <= 60;
  if (!out.valid) return false;
  char* p = out.iso.data();
  p = two_digits(two_digits(p, t.century), t.year);
  *p++ = '-';
  p = two_digits(p, t.date_1);
  *p++ = '-';
  p = two_digits(p, t.date_2);
  *p++ = 'T';
  p = two_digits(p, t.hours);
  *p++ = ':';
  p = two_digits(p, t.minutes);
  *p++ = ':';
  p = two_digits(p, t.seconds);
  *p = '\0';
  uint64_t year = t.century * 100u + t.year;
  out.order =
      ((((year * 100 + t.date_1) * 100 + t.date_2) * 100 + t.hours) * 100 + t.minutes) * 100 +
      t.seconds;
  return true;
}

}  // namespace

uint64_t block_checksum(const unsigned char* bytes, std::size_t n) {
  uint64_t h = 14695981039346656037ull;
  for (std::size_t i = 0; i < n; ++i) {
    h ^= bytes[i];
    h *= 1099511628211ull;
  }
  return h;
}

unsigned decode_block(const unsigned char* block, unsigned long position, ExportRecord& rec) {
  AccountingRecord r;
  record_from_block(block, r);
  unsigned warnings = 0;
  rec.position = position;
  rec.key_word = iset(raw16(r.key_word));
  rec.key_byte = r.key_byte;
  rec.aux_1 = r.aux_1;
  rec.aux_2 = r.aux_2;
  rec.aux_3 = r.aux_3;
  take_text(r.key_text, sizeof r.key_text, rec.key_text);  // six characters need no NUL
  rec.key_code = r.key_code;
  rec.key_number = r.key_number;
  if (!take_text(r.text_1, sizeof r.text_1, rec.text_1)) warnings |= warn_text_1_unended;
  if (!take_text(r.text_2, sizeof r.text_2, rec.text_2)) warnings |= warn_text_2_unended;
  if (!take_text(r.text_3, sizeof r.text_3, rec.text_3)) warnings |= warn_text_3_unended;
  if (!take_text(r.text_4, sizeof r.text_4, rec.text_4)) warnings |= warn_text_4_unended;
  rec.state_code = r.state_code;
  if (!take_stamp(r.stamp_1, rec.stamp_1)) warnings |= warn_stamp_1_invalid;
  if (!take_stamp(r.stamp_2, rec.stamp_2)) warnings |= warn_stamp_2_invalid;
  rec.total_1 = wset(raw32(r.total_1));
  rec.total_2 = wset(raw32(r.total_2));
  rec.claimed_entries = r.entry_count;
  rec.entry_count = static_cast<unsigned>(entries_in(r));
  if (rec.claimed_entries > max_entries) warnings |= warn_entries_past_block;
  for (unsigned i = 0; i < rec.entry_count; ++i) {
    const UsageEntry& e = r.entries[i];
    rec.entries[i] = {wset(raw32(e.value_1)), wset(raw32(e.value_2)), e.major_code, e.minor_code};
  }
  rec.checksum = block_checksum(block, record_size);
  return warnings;
}

void say_warnings(const char* pname, const ExportRecord& rec, unsigned warnings) {
  unsigned long offset = (rec.position - 1) * record_size;
  auto say = [&](const char* what) {
    fprintf(stderr, "%s: record %lu (offset %lu): %s\n", pname, rec.position, offset, what);
  };
  if (warnings & warn_entries_past_block) {
    fprintf(stderr,
            "%s: record %lu (offset %lu): entry_count %u is past its block; took the %zu "
            "entries it holds\n",
            pname, rec.position, offset, rec.claimed_entries, max_entries);
  }
  if (warnings & warn_text_1_unended) say("text_1 has no NUL; taken to its field's end");
  if (warnings & warn_text_2_unended) say("text_2 has no NUL; taken to its field's end");
  if (warnings & warn_text_3_unended) say("text_3 has no NUL; taken to its field's end");
  if (warnings & warn_text_4_unended) say("text_4 has no NUL; taken to its field's end");
  if (warnings & warn_stamp_1_invalid) say("stamp_1 is no date and time; exported empty");
  if (warnings & warn_stamp_2_invalid) say("stamp_2 is no date and time; exported empty");
}

int open_blocks(BlockReader& r, const char* path) {
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  r.fd = open(path, flags);
  if (r.fd < 0) return -1;
  struct stat st;
  if (fstat(r.fd, &st) < 0 || !S_ISREG(st.st_mode)) {
    close_blocks(r);
    errno = EINVAL;
    return -2;
  }
  r.offset = 0;
  r.have = r.at = 0;
  return 0;
}

int seek_blocks(BlockReader& r, off_t offset) {
  if (lseek(r.fd, offset, SEEK_SET) < 0) return -1;
  r.offset = offset;
  r.have = r.at = 0;
  return 0;
}

int next_block(BlockReader& r, unsigned char* block, std::size_t* short_bytes) {
  if (r.have - r.at < record_size) {
    // Keep the piece left over and fill the rest of the buffer.
    std::size_t left = r.have - r.at;
    memmove(r.buf, r.buf + r.at, left);
    r.have = left;
    r.at = 0;
    while (r.have < record_size) {
      ssize_t n = read(r.fd, r.buf + r.have, sizeof r.buf - r.have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      if (n == 0) break;
      r.have += static_cast<std::size_t>(n);
    }
    if (r.have == 0) return 0;
    if (r.have < record_size) {
      if (short_bytes != nullptr) *short_bytes = r.have;
      return -2;
    }
  }
  memcpy(block, r.buf + r.at, record_size);
  r.at += record_size;
  r.offset += static_cast<off_t>(record_size);
  return 1;
}

void close_blocks(BlockReader& r) {
  if (r.fd >= 0) close(r.fd);
  r.fd = -1;
}
