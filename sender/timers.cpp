#include "sender/timers.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "common/clock.h"
#include "sender/outcome.h"
#include "sender/state.h"

void catch_signal(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND | SA_NODEFER;
  sigaction(sig, &sa, nullptr);
}

void snooz_alarm(int) {
  logstamped("snoozing...\n");
  logflush();
  // Delivery has already reset SIGALRM to its default action, which would end the process;
  // clearing catcher makes the next l___alarm install the handler again.
  sender.catcher = 0;
}

unsigned l___alarm(unsigned seconds) {
  if (sender.catcher == 0) {
    catch_signal(SIGALRM, snooz_alarm);
    sender.catcher = 1;
  }
  return alarm(seconds);
}

unsigned retry_pause(int n) {
  if (n <= 5) return n > 0 ? static_cast<unsigned>(n) : 0;
  if (n < 30) return 15;
  return 30;
}

void wait_time(int n) { kor_sleep(retry_pause(n)); }

int tries_exhausted() {
  ++sender.attempt_number;
  // With max_connects 3, failures one to three give 0 and the fourth gives 1; with 0 the first
  // failure already gives 1.
  return sender.max_connects >= 0 && sender.attempt_number > sender.max_connects ? 1 : 0;
}

void sigterm(int) {
  write_error("Received SIGTERM signal.");
  if (sender.fp != nullptr) fclose(sender.fp);
  sender.fp = nullptr;
  if (!sender.tempfile.empty()) unlink(sender.tempfile.c_str());
  if (!sender.header.empty()) unlink(sender.header.c_str());
  exit(EXIT_SETUP_FAILED);
}

void keep_fail(int) {
  write_error("circuit apparently dropped");
  log_write_failure(EPIPE);
  exit(EXIT_NOT_DELIVERED);
}
