#include "simulator/sim_util.h"

#include <cerrno>
#include <cstdlib>

bool sim_number(const char* text, long lo, long hi, int base, long& out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  long n = strtol(text, &end, base);
  if (errno != 0 || *end != '\0' || n < lo || n > hi) return false;
  out = n;
  return true;
}

static int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

long sim_decode(const char* text, char* out, std::size_t cap) {
  std::size_t n = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    char c = *p;
    if (c == '\\') {
      ++p;
      switch (*p) {
        case 'r': c = '\r'; break;
        case 'n': c = '\n'; break;
        case 't': c = '\t'; break;
        case 'f': c = '\f'; break;
        case 'e': c = 0x1B; break;
        case 's': c = ' '; break;
        case '\\': c = '\\'; break;
        case 'x': {
          int hi = hex_digit(p[1]);
          int lo = hi < 0 ? -1 : hex_digit(p[2]);
          if (lo < 0) return -1;
          c = static_cast<char>(hi * 16 + lo);
          p += 2;
          break;
        }
        default: return -1;
      }
    }
    if (n + 1 >= cap) return -1;
    out[n++] = c;
  }
  out[n] = '\0';
  return static_cast<long>(n);
}
