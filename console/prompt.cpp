// The prompt watcher: shows the console's output, drops its telnet commands,
// keeps the trace and stops at a prompt or after a silence.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include "console/console.h"

void snooz_alarm(int) { cs.catcher = 0; }

void qen_alarm(unsigned seconds) {
  if (cs.catcher == 0) {
    // One-shot and without restart: the signal must break the wait for the
    // next byte, and a delivered signal leaves the default in place, so the
    // next call installs the handler again.
    struct sigaction sa {};
    sa.sa_handler = snooz_alarm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND;
    sigaction(SIGALRM, &sa, nullptr);
    cs.catcher = 1;
  }
  alarm(seconds);
}

int parse(int byte) {
  unsigned c = static_cast<unsigned>(byte) & 0xFF;
  switch (cs.lstate) {
    case 1:  // text
      if (c == 255) {
        cs.lstate = 2;
        return 0;
      }
      return 1;
    case 2:  // after IAC
      if (c >= 241 && c <= 249) {
        cs.lstate = 1;
        return 0;
      }
      if (c == 250) {
        cs.lstate = 4;
        return 0;
      }
      if (c >= 251 && c <= 254) {
        cs.lstate = 3;
        return 0;
      }
      // SE without a sub-negotiation, a doubled IAC and plain bytes are text.
      cs.lstate = 1;
      return 1;
    case 3:  // option code of WILL, WONT, DO, DONT
      cs.lstate = 1;
      return 0;
    case 4:  // after SB
      cs.lstate = c == 5 ? 5 : 8;
      return 0;
    case 5:
      cs.lstate = c == 1 ? 6 : 8;
      return 0;
    case 6:
      cs.lstate = c == 255 ? 7 : 8;
      return 0;
    case 8:  // inside a sub-negotiation
      cs.lstate = c == 255 ? 10 : 8;
      return 0;
    case 7:
    case 10:
      cs.lstate = c == 240 ? 1 : 8;
      return 0;
    default:  // a state the filter never enters: start over as text
      cs.lstate = 1;
      return 1;
  }
}

// One byte from the console. 1: got it; -1: the alarm rang first; -2: the
// stream ended or failed. The wait is a poll that the alarm always breaks,
// whether or not signals restart reads, with the alarm held off until the
// poll has begun so that it cannot ring unseen just before.
static int read_console_byte(unsigned char* c) {
  sigset_t alarm_only, before;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  for (;;) {
    sigprocmask(SIG_BLOCK, &alarm_only, &before);
    if (cs.catcher == 0) {
      sigprocmask(SIG_SETMASK, &before, nullptr);
      return -1;
    }
    sigset_t during = before;
    sigdelset(&during, SIGALRM);
    pollfd p{cs.skw, POLLIN, 0};
    int r = ppoll(&p, 1, nullptr, &during);
    int saved = errno;
    sigprocmask(SIG_SETMASK, &before, nullptr);
    if (r < 0) {
      if (saved == EINTR) continue;  // the check above tells the alarm apart
      return -2;
    }
    ssize_t n = read(cs.skw, c, 1);
    if (n == 1) return 1;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return -2;
  }
}

static void end_line(WatchLine& line) {
  if (cs.fdw != nullptr) fwrite(line.text, 1, line.len, cs.fdw);
  line.len = 0;
  line.text[0] = '\0';
}

static int prompt_kind(const WatchLine& line) {
  if (line.continued) return -1;
  if (strcmp(line.text, "Local> ") == 0) return 0;
  if (strcmp(line.text, "# ") == 0 || strcmp(line.text, "Password> ") == 0) return 1;
  return -1;
}

int watch_byte(WatchLine& line, unsigned char c) {
  if (parse(c) == 0) return -1;
  c &= 0x7F;
  if (c == 0) return -1;
  if (line.skip != 0 && c == line.skip) {
    line.skip = 0;
    return -1;
  }
  if (line.len + 1 >= sizeof line.text) {
    end_line(line);
    line.continued = true;
  }
  if (c == '\r' || c == '\n') {
    line.skip = c == '\r' ? '\n' : '\r';
    line.text[line.len++] = '\n';
    line.text[line.len] = '\0';
    putchar('\n');
    end_line(line);
    line.continued = false;
    return -1;
  }
  line.text[line.len++] = static_cast<char>(c);
  line.text[line.len] = '\0';
  putchar(c);
  line.skip = 0;
  return c == ' ' ? prompt_kind(line) : -1;
}

int lookforprompt() {
  WatchLine line;
  qen_alarm(static_cast<unsigned>(cs.timer));
  for (;;) {
    unsigned char c = 0;
    int r = read_console_byte(&c);
    if (r == -1) {
      qen_alarm(0);
      return -1;
    }
    if (r < 0) {
      qen_alarm(0);
      return -2;
    }
    // The limit is on the silence between bytes, not on the whole wait.
    qen_alarm(static_cast<unsigned>(cs.timer));
    int kind = watch_byte(line, c);
    if (kind >= 0) {
      cs.last_prompt = kind == 0 ? 1 : 2;
      qen_alarm(0);
      fflush(stdout);
      return kind;
    }
  }
}
