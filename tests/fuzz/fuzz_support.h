// What the fuzz targets share: the input cut into pieces at NUL bytes, and
// a sink for what the code under test writes, opened once per process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace kor_fuzz {

// A stream that takes whatever it is given and keeps nothing.
inline FILE* sink() {
  static FILE* f = fopen("/dev/null", "w");
  return f;
}

// Copies at most cap bytes of data into out (cap bytes, the rest zero), as a
// datagram is received into a fixed buffer.
inline void take_block(const uint8_t* data, std::size_t size, unsigned char* out, std::size_t cap) {
  memset(out, 0, cap);
  memcpy(out, data, size < cap ? size : cap);
}

// Splits data at its NUL bytes into at most max_pieces texts in buf (room
// for all of data and a NUL per piece); returns how many.
inline int split(const uint8_t* data, std::size_t size, char* buf, char** pieces, int max_pieces) {
  int n = 0;
  std::size_t start = 0;
  memcpy(buf, data, size);
  buf[size] = '\0';
  while (n < max_pieces && start <= size) {
    pieces[n++] = buf + start;
    const void* end = memchr(buf + start, '\0', size + 1 - start);
    start = static_cast<std::size_t>(static_cast<const char*>(end) - buf) + 1;
  }
  return n;
}

}  // namespace kor_fuzz
