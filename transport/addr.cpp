// What both transports share.
#include <cstdio>
#include <cstring>

#include "sender/state.h"
#include "transport/transport.h"

// With a result of 0 or less only the headings and address are dumped; an addr_len of 0 or less
// still shows 16 address bytes.
void dump_datagram(int result, const unsigned char* buf, int addr_len) {
  logprintf("DG (%d bytes) Received:\n", result);
  if (result > 0) dumphex(buf, result);
  logprintf("From:\n");
  dumphex(reinterpret_cast<const unsigned char*>(&sender.serv_tmp_addr),
          addr_len > 0 ? addr_len : 16);
}

// Copies upwards byte by byte, so overlapping ranges come out right only when dest lies below src.
void l___bcopy(void* dest, const void* src, std::size_t count) {
  auto* d = static_cast<unsigned char*>(dest);
  auto* s = static_cast<const unsigned char*>(src);
  for (std::size_t i = 0; i < count; ++i) d[i] = s[i];
}

void zap_string(void* buf, std::size_t count) { memset(buf, 0, count); }
