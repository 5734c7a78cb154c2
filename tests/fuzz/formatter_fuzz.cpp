// tallyout's line of one accounting record from memory (cut or padded to a
// 512-byte block). The line must fit its block and end where it says.
#include <cstdint>
#include <cstring>

#include "accounting/formatter.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kor_fuzz::take_block(data, size, formatter.x_buf, sizeof formatter.x_buf);
  zap_string(formatter.y_buf.buf, sizeof formatter.y_buf.buf);
  qen_work(formatter.x_buf);
  if (strnlen(formatter.y_buf.buf, sizeof formatter.y_buf.buf) >= sizeof formatter.y_buf.buf)
    __builtin_trap();  // no room left for the block's closing NUL
  return 0;
}
