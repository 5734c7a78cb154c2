// The filter step: the job data passes through the printer's filter command
// before any connection is made.
//
// The filter command is the administrator's own text and runs through the
// shell as configured. Nothing else reaches the shell as code: every filter
// parameter is handed over as one argument of its own ("$@"), and the input
// and output files are opened here and put in place as the filter's standard
// input and output, so no parameter or file name is ever parsed by the shell.
// The "Filter: " log line still shows the command as a shell line would read.
#include "sender/filter.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/checked_open.h"
#include "common/child_signal.h"
#include "common/private_file.h"
#include "sender/outcome.h"
#include "sender/state.h"

namespace {

// "sh", "-c", the script, "$0", every parameter (at most 255 in 256 bytes),
// and the terminating null.
constexpr int max_arguments = 4 + 255 + 1;

[[noreturn]] void fail(const char* message, int status) {
  write_error(message);
  exit(status);
}

// A temporary file of this run: created here and nowhere else.
int create_exclusive(const char* path) { return open_private(path, PrivateOpen::fresh); }

int open_input(const char* path) {
  if (path[0] == '\0') return -1;
  return open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
}

// Takes the parameters one argument each. The command line's own words are
// used when filter_parms still holds exactly them; otherwise (no words known,
// or the printcap dropped the parameters) filter_parms is split at each
// blank, which gives back every parameter that held no blank of its own.
// words keeps the split text alive for the pointers. Returns the count.
int filter_arguments(const char* out[], int room, FixedText<256>& words) {
  const char* parms = sender.filter_parms.c_str();
  if (sender.filter_argv != nullptr && sender.filter_argc > 0 && sender.filter_argc <= room) {
    FixedText<256> joined;
    bool fits = true;
    for (int i = 0; i < sender.filter_argc && fits; ++i)
      fits = joined.append(" ") && joined.append(sender.filter_argv[i]);
    if (fits && joined == parms) {
      for (int i = 0; i < sender.filter_argc; ++i) out[i] = sender.filter_argv[i];
      return sender.filter_argc;
    }
  }
  words = sender.filter_parms;
  char* p = words.data();
  if (*p != ' ') return 0;
  int n = 0;
  while (*p == ' ' && n < room) {
    *p++ = '\0';
    out[n++] = p;
    while (*p != '\0' && *p != ' ') ++p;
  }
  return n;
}

// Moves fd to a number above the standard three, so that putting one
// descriptor in place cannot close another that is still to be placed.
int lift(int fd) { return fd < 0 ? -1 : fcntl(fd, F_DUPFD, 3); }

// One filter run from the file at input (empty: the sender's standard input)
// into the file at output, created afresh. 0 when the filter succeeded.
int filter_into(const char* input, const char* output) {
  int out = create_exclusive(output);
  if (out < 0) return -1;
  // The filter's standard output: an ordinary blocking descriptor.
  if (make_blocking(out) < 0) {
    close(out);
    return -1;
  }
  int in = -1;
  if (input != nullptr) {
    in = open_input(input);
    if (in < 0) {
      close(out);
      return -1;
    }
  }
  int status = run_filter(in, out);
  if (in >= 0) close(in);
  close(out);
  return status == 0 ? 0 : -1;
}

void log_command() {
  logstamped("Filter: %s\n", sender.filter_cmd.c_str());
  logflush();
}

void plain_filter() {
  sender.filter_cmd.format("%s %s > %s", sender.filter_name.c_str(), sender.filter_parms.c_str(),
                           sender.tempfile.c_str());
  log_command();
  if (filter_into(nullptr, sender.tempfile.c_str()) < 0) fail("Filter failed", EXIT_NOT_DELIVERED);
}

FILE* create_part(const char* path) {
  int fd = create_exclusive(path);
  if (fd < 0) fail("Could not open header temp file", EXIT_SETUP_FAILED);
  FILE* f = fdopen(fd, "w");
  if (f == nullptr) {
    close(fd);
    fail("Could not open header temp file", EXIT_SETUP_FAILED);
  }
  return f;
}

// Splits the standard input at its first form feed: the header part (form
// feed included) into tempfile, the rest into filter_inp. Returns the number
// of bytes after the form feed, -1 when there was no form feed.
long split_input() {
  sender.sfp = create_part(sender.tempfile.c_str());
  int c;
  while ((c = getc(stdin)) != EOF) {
    putc(c, sender.sfp);
    if (c == '\f') break;
  }
  fclose(sender.sfp);
  sender.sfp = nullptr;
  if (c == EOF) return -1;

  if (!sender.filter_inp.format("%s.inp", sender.lfile))
    fail("Could not open header temp file", EXIT_SETUP_FAILED);
  FILE* rest = create_part(sender.filter_inp.c_str());
  long count = 0;
  while ((c = getc(stdin)) != EOF) {
    putc(c, rest);
    ++count;
  }
  fclose(rest);
  return count;
}

void split_filter() {
  if (!sender.header.format("%s.hdr", sender.lfile))
    fail("Filter command/parameters too long", EXIT_SETUP_FAILED);
  long data_bytes = split_input();
  // A header page and nothing after it: the header is still filtered and
  // sent, and the job that follows it is empty.
  bool no_data = data_bytes == 0;
  if (no_data) write_error("funny_filter found no data");

  sender.filter_cmd.format("%s %s > %s < %s", sender.filter_name.c_str(),
                           sender.filter_parms.c_str(), sender.header.c_str(),
                           sender.tempfile.c_str());
  log_command();
  if (filter_into(sender.tempfile.c_str(), sender.header.c_str()) < 0)
    fail("Header filter failed", EXIT_SETUP_FAILED);

  // The filtered data takes the header part's place in tempfile.
  unlink(sender.tempfile.c_str());
  if (no_data) {
    int fd = create_exclusive(sender.tempfile.c_str());
    if (fd >= 0) close(fd);
  } else {
    sender.filter_cmd.format("%s %s > %s < %s", sender.filter_name.c_str(),
                             sender.filter_parms.c_str(), sender.tempfile.c_str(),
                             sender.filter_inp.c_str());
    log_command();
    if (filter_into(sender.filter_inp.c_str(), sender.tempfile.c_str()) < 0) {
      if (!sender.filter_inp.empty()) unlink(sender.filter_inp.c_str());
      unlink(sender.header.c_str());
      fail("Data filter failed", EXIT_SETUP_FAILED);
    }
  }
  unlink(sender.filter_inp.c_str());
  sender.sfp = fopen(sender.header.c_str(), "r");
}

}  // namespace

int run_filter(int in_fd, int out_fd) {
  FixedText<272> script;
  if (!script.format("%s \"$@\"", sender.filter_name.c_str())) return -1;
  const char* argv[max_arguments];
  int argc = 0;
  argv[argc++] = "sh";
  argv[argc++] = "-c";
  argv[argc++] = script.c_str();
  argv[argc++] = "sh";
  FixedText<256> words;
  argc += filter_arguments(argv + argc, max_arguments - argc - 1, words);
  argv[argc] = nullptr;

  fflush(nullptr);
  struct sigaction was;
  default_child_signal(&was);
  pid_t pid = fork();
  if (pid < 0) {
    restore_child_signal(&was);
    return -1;
  }
  if (pid == 0) {
    int in = lift(in_fd);
    int out = lift(out_fd);
    if ((in_fd >= 0 && in < 0) || out < 0) _exit(127);
    if (in >= 0 && dup2(in, 0) < 0) _exit(127);
    if (dup2(out, 1) < 0) _exit(127);
    if (in >= 0) close(in);
    close(out);
    execv("/bin/sh", const_cast<char* const*>(argv));
    _exit(127);
  }
  int status = 0;
  pid_t waited;
  do waited = waitpid(pid, &status, 0);
  while (waited < 0 && errno == EINTR);
  restore_child_signal(&was);
  return waited < 0 ? -1 : status;
}

void access_filters() {
  const char* base = sender.lfile != nullptr ? sender.lfile : sender.file_template.c_str();
  sender.lfile = base;
  if (!sender.tempfile.format("%s.tmp", base) ||
      sender.tempfile.size() + sender.filter_name.size() + sender.filter_parms.size() + 4 > 256)
    fail("Filter command/parameters too long", EXIT_SETUP_FAILED);
  sender.fp = stdin;

  if (sender.funny_filter == 0)
    plain_filter();
  else
    split_filter();

  logflush();
  sender.fp = fopen(sender.tempfile.c_str(), "r");
  if (sender.fp == nullptr) {
    write_errorf("Can't open temporary file %s for read.", sender.tempfile.c_str());
    exit(EXIT_NOT_DELIVERED);
  }
}
