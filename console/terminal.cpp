// Terminal echo: off while a password-type prompt waits for its answer, and
// given back on every way out, signals included.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <termios.h>
#include <unistd.h>

#include "console/console.h"

int echo_off() {
  if (!isatty(0)) return 0;
  termios t{};
  if (tcgetattr(0, &t) < 0) return -1;
  if ((t.c_lflag & ECHO) == 0) return 0;  // not ours to give back later
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  if (tcsetattr(0, TCSADRAIN, &t) < 0) return -1;
  cs.echo_switched = 1;
  return 0;
}

int echo_restore() {
  if (cs.echo_switched == 0) return 0;
  termios t{};
  if (tcgetattr(0, &t) < 0) return -1;
  t.c_lflag |= ECHO;
  if (tcsetattr(0, TCSADRAIN, &t) < 0) return -1;
  cs.echo_switched = 0;
  return 0;
}

static void on_end_signal(int sig) {
  int saved = errno;
  if (sig == SIGINT && cs.asking) {
    // The interrupt key answers the time-out question.
    cs.interrupted = 1;
    errno = saved;
    return;
  }
  echo_restore();
  signal(sig, SIG_DFL);
  raise(sig);
  errno = saved;
}

void guard_terminal() {
  struct sigaction sa {};
  sa.sa_handler = on_end_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: the reply read must end on the interrupt key
  static const int guarded[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};
  for (int sig : guarded) {
    struct sigaction old {};
    sigaction(sig, nullptr, &old);
    if (old.sa_handler == SIG_IGN) continue;  // started immune: stay so
    sigaction(sig, &sa, nullptr);
  }
}

void ask_timeout_question() {
  // From the moment the question shows, the interrupt key answers it: a key
  // pressed as soon as it appears must not kill the client instead.
  cs.interrupted = 0;
  cs.asking = 1;
  fflush(stdout);
  fprintf(stderr, "\n%s: Prompt timeout. Ctrl-C, to abort:", cs.progname);
}

int read_timeout_reply() {
  int first = -1;
  // The reply is one line; only its first character counts and the rest of
  // it is never sent.
  for (;;) {
    char c = 0;
    ssize_t n = cs.interrupted ? -1 : read(0, &c, 1);
    if (cs.interrupted) {
      first = 3;
      break;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) break;
    if (first < 0) first = static_cast<unsigned char>(c);
    if (c == '\n' || first == 3) break;
  }
  cs.asking = 0;
  return first;
}
