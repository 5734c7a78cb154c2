// The queue service's answer and status report reader on a datagram from
// memory, cut or padded to the 70 bytes the sender receives.
#include <cstdint>

#include "fuzz_support.h"
#include "sender/queue.h"
#include "sender/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sender = SenderState{};
  sender.lfp = kor_fuzz::sink();
  unsigned char report[70];
  kor_fuzz::take_block(data, size, report, sizeof report);
  int answer = read_queue_answer(report);
  if (answer != queued_answer) print_reject_message(answer);
  report_server_status(report);
  return 0;
}
