// tallyd's handling of one datagram from memory: received into the record
// buffer (cut to 512 bytes, the rest zero) and acknowledged. The
// acknowledgement must be the record's bytes 0-2, a zero, and bytes 6-13.
#include <cstdint>
#include <cstring>

#include "accounting/collector.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kor_fuzz::take_block(data, size, collector.mesg, sizeof collector.mesg);
  memset(collector.mesg1, 0xA5, sizeof collector.mesg1);
  qen_work(collector.mesg, collector.mesg1);
  const unsigned char* r = collector.mesg;
  const unsigned char want[ack_size] = {r[0], r[1], r[2],  0,     r[6],  r[7],
                                        r[8], r[9], r[10], r[11], r[12], r[13]};
  if (memcmp(collector.mesg1, want, ack_size) != 0) __builtin_trap();
  return 0;
}
