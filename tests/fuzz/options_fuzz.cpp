// The sender's option and flag parser. Input: the arguments after the
// printer name and the job id, separated by NUL bytes; the first byte picks
// the current revision's options or the earlier revisions'.
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "sender/options.h"
#include "sender/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  bool earlier = (data[0] & 1) != 0;
  static char buf[4096 + 1];
  constexpr int max_args = 128;
  char* argv[3 + max_args + 1] = {const_cast<char*>("korsend"), const_cast<char*>("lp1"),
                                  const_cast<char*>("lp1-42")};
  int n = kor_fuzz::split(data + 1, size - 1, buf, argv + 3, max_args);
  argv[3 + n] = nullptr;

  sender = SenderState{};
  if (earlier)
    parse_options(3 + n, argv, 3, korsend_42_options, korsend_42_options_count, korsend_flags,
                  korsend_flag_count);
  else
    parse_options(3 + n, argv, 3, korsend_options, korsend_options_count, korsend_flags,
                  korsend_flag_count);
  for (int i = 0; i < n; ++i) decimal_value(argv[3 + i]);
  return 0;
}
