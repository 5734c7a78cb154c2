#include "sender/delivery.h"

#include <poll.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "common/clock.h"
#include "sender/outcome.h"
#include "sender/state.h"
#include "transport/transport.h"

namespace {

constexpr int default_ack_wait = 60;
// The pauses between looks at the acknowledgements: short at first, since
// a print server close by has most of the job by the time the last byte is
// handed on, then longer.
constexpr int first_pause_ms = 1, longest_pause_ms = 10;

int ack_wait() { return sender.ack_wait >= 1 ? sender.ack_wait : default_ack_wait; }

[[noreturn]] void not_taken(int err) {
  write_error("connection failed before the print server took every byte");
  log_write_failure(err);
  abort_connection(sender.conskt);
  exit(EXIT_NOT_DELIVERED);
}

}  // namespace

void confirm_taken() {
  if (push_stream(sender.conskt) < 0) not_taken(errno);
  int fewest = -1;  // the fewest bytes left unacknowledged so far
  time_t progress = kor_now();
  for (int pause = first_pause_ms;;
       pause = pause * 2 < longest_pause_ms ? pause * 2 : longest_pause_ms) {
    int left = unacknowledged(sender.conskt);
    if (left < 0) not_taken(errno);
    if (left == 0) return;
    poll(nullptr, 0, pause);
    time_t now = kor_now();
    if (fewest < 0 || left < fewest || now < progress) {
      fewest = left;
      progress = now;
    } else if (now - progress >= ack_wait()) {
      write_errorf("print server took no data for %d seconds, %d bytes unacknowledged", ack_wait(),
                   left);
      log_write_failure(ETIMEDOUT);
      abort_connection(sender.conskt);
      exit(EXIT_NOT_DELIVERED);
    }
  }
}

void end_data_connection() {
  confirm_taken();
  if (release_connection(sender.conskt) < 0) not_taken(errno);
  int limit = ack_wait() < close_wait_seconds ? ack_wait() : close_wait_seconds;
  time_t start = kor_now();
  char junk[1024];
  for (;;) {
    long spent = static_cast<long>(kor_now() - start);
    if (spent < 0 || spent >= limit) return;  // kept open, every byte acknowledged
    if (netread(sender.conskt, junk, sizeof junk, static_cast<int>(limit - spent)) > 0) continue;
    if (errno == EINTR) return;
    if (errno == EPIPE) return;  // the print server's orderly end
    not_taken(errno);
  }
}
