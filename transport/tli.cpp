// The TLI transport.
#include <sys/utsname.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "transport/transport.h"

const TransportInfo transport_info = {"TLI ", 0, "TCP/IP INTERFACE=TLI"};

namespace kor {

uint32_t inet_addr(const char* text) {
  // Reads like "%d.%d.%d.%d": blanks and a sign before each number; text
  // after the fourth number is ignored; each number keeps its low 8 bits.
  unsigned char bytes[4];
  const char* p = text;
  for (int i = 0; i < 4; ++i) {
    if (i > 0 && *p++ != '.') return 0xffffffffu;
    char* end = nullptr;
    long n = strtol(p, &end, 10);
    if (end == p) return 0xffffffffu;
    bytes[i] = static_cast<unsigned char>(n);
    p = end;
  }
  uint32_t value;
  memcpy(&value, bytes, 4);  // bytes in reading order: network order in memory
  return value;
}

int gethostname(char* buf, std::size_t size) {
  struct utsname u;
  if (uname(&u) < 0) {
    perror("uname");
    return -1;
  }
  std::size_t n = strlen(u.nodename);
  if (n >= size) return -1;
  memcpy(buf, u.nodename, n + 1);
  return 0;
}

}  // namespace kor

// The TLI transport has no host-name service.
int lookup_host(const char*, uint32_t*) { return -1; }
