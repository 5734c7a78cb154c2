// Fixed-capacity, always NUL-terminated text.
//
// Every field of the programs' state records that holds text is one of these.
// assign/append/format never write past the capacity: a value that does not
// fit leaves the text unchanged and the call returns false, so the caller can
// log and refuse instead of truncating silently.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

// The length of text, or when it is longer than room bytes, room cut back
// to the start of a UTF-8 character: what of it fits without splitting one.
inline std::size_t text_fitting(const char* text, std::size_t room) {
  std::size_t n = strnlen(text, room + 1);
  if (n > room) {
    n = room;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  return n;
}

template <std::size_t N>
struct FixedText {
  static_assert(N >= 1, "room for the terminator");
  static constexpr std::size_t capacity = N;  // bytes, terminator included

  char buf[N] = {};

  const char* c_str() const { return buf; }
  char* data() { return buf; }
  std::size_t size() const { return strnlen(buf, N); }
  bool empty() const { return buf[0] == '\0'; }
  void clear() { buf[0] = '\0'; }

  // true: s (length n) is now the text; false: it did not fit, text unchanged.
  bool assign(const char* s, std::size_t n) {
    if (n >= N) return false;
    std::memmove(buf, s, n);
    buf[n] = '\0';
    return true;
  }
  bool assign(const char* s) { return assign(s, std::strlen(s)); }

  // true: s was added at the end; false: it did not fit, text unchanged.
  bool append(const char* s) {
    std::size_t have = size();
    std::size_t n = std::strlen(s);
    if (have + n >= N) return false;
    std::memcpy(buf + have, s, n + 1);
    return true;
  }

  // printf-style; true when the whole result fit, else the text is unchanged.
  __attribute__((format(printf, 2, 3))) bool format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    bool ok = vformat(fmt, ap);
    va_end(ap);
    return ok;
  }
  bool vformat(const char* fmt, va_list ap) {
    char tmp[N];
    int n = std::vsnprintf(tmp, N, fmt, ap);
    if (n < 0 || static_cast<std::size_t>(n) >= N) return false;
    std::memcpy(buf, tmp, static_cast<std::size_t>(n) + 1);
    return true;
  }

  bool operator==(const char* s) const { return std::strcmp(buf, s) == 0; }
};
