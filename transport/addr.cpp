// Address and buffer routines that both transports share.
#include <cstdio>
#include <cstring>

#include "transport/transport.h"

void l___bcopy(void* dest, const void* src, std::size_t count) {
  auto* d = static_cast<unsigned char*>(dest);
  auto* s = static_cast<const unsigned char*>(src);
  for (std::size_t i = 0; i < count; ++i) d[i] = s[i];
}

void zap_string(void* buf, std::size_t count) { memset(buf, 0, count); }
