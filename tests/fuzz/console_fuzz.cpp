// The console client's telnet filter and prompt watcher on the server's
// output from memory. The watcher shows what it keeps on standard output and
// in the trace; both go nowhere here.
#include <cstdint>
#include <cstdio>

#include "console/console.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (freopen("/dev/null", "w", stdout) == nullptr) return 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cs = ConsoleState{};
  cs.fdw = kor_fuzz::sink();
  // Each wait for a prompt starts a line of its own; the filter's state
  // goes on across them, as in a session.
  WatchLine line;
  for (std::size_t i = 0; i < size; ++i)
    if (watch_byte(line, data[i]) >= 0) line = WatchLine{};
  return 0;
}
