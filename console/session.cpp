// The console session: command line, connecting, the lock-step loop, the
// prompt time-out dialogue, the logout and the common exit.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "common/clock.h"
#include "common/io.h"
#include "common/private_file.h"
#include "console/conn.h"
#include "console/console.h"
#include "console/outcome.h"

ConsoleState cs;

// Output buffers are fixed, so that nothing is allocated once the run starts.
static char stdout_buffer[4096];
static char trace_buffer[4096];

void qen_bcopy(const void* source, void* destination, std::size_t count) {
  memmove(destination, source, count);
}

int pr(const char* text) {
  for (const char* p = text; *p != '\0'; ++p)
    if (write_all(cs.skw, p, 1) != 1) return -1;
  return 1;
}

[[noreturn]] void clean_then_exit(int code) {
  if (cs.fdw != nullptr) fflush(cs.fdw);
  if (cs.echof == 1) echo_restore();
  exit(cs.last_prompt == 2 ? con_at_password : code);
}

void set_escape(const char* text) {
  size_t n = strlen(text);
  if (n == 1) {
    cs.escape = text[0];
    return;
  }
  // The caret form passes, but which control character it should name is
  // left open, so the escape stays as it was.
  if (n == 2 && text[0] == '^') return;
  fputs("bad escape character definition\n", stderr);
  clean_then_exit(con_bad_arguments);
}

const char console_option_usage[] =
    "Option usage:\n"
    "   -h specifies the name or IP address of the server\n"
    "   -p specifies a port number - defaults to 2048 if not specified\n"
    "   -f specifies a script file that should be used\n"
    "   -t specifies an output file to record all data\n"
    "   -e specifies an escape character (defaults to ^]) which allows\n"
    "      specification of a (new) script file when typed\n";

static void usage() {
  print_usage_line(stderr, console_usage, cs.progname);
  fputs(console_option_usage, stderr);
}

static void take_server(const char* text) {
  // A name too long for any host cannot be reached either.
  if (!cs.hostname.assign(text) || set_server(text) < 0) {
    fprintf(stderr, "%s is an illegal hostname\n", text);
    exit(con_bad_arguments);
  }
}

static void take_port(const char* text) {
  // Read as a decimal integer; only the low 16 bits make the port.
  long v = strtol(text, nullptr, 10);
  cs.portnum = static_cast<int>(static_cast<unsigned long>(v) & 0xFFFF);
}

static void take_script(const char* text) {
  int fd = cs.filename.assign(text) ? open(text, O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) {
    fputs("can not open filename\n", stderr);
    exit(con_bad_arguments);
  }
  if (cs.inp > 0) close(cs.inp);
  cs.inp = fd;
  cs.timer = script_timer;
  cs.fdr = 0;
}

static void take_trace(const char* text) {
  if (cs.fdw != nullptr) {
    fclose(cs.fdw);
    cs.fdw = nullptr;
  }
  // The trace may be named in a shared folder such as /tmp: it is a private
  // file as the sender's job log is, never written through a link, only the
  // user's own regular file with one name, emptied once checked, made with
  // mode 0600.
  const char* refused = nullptr;
  int fd = cs.tfile.assign(text) ? open_private(text, PrivateOpen::reuse, &refused) : -1;
  FILE* f = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (f == nullptr) {
    if (fd >= 0) close(fd);
    fprintf(stderr, "can not open trace file %s\n", text);
    if (refused != nullptr) fprintf(stderr, "refused trace file %s: %s\n", text, refused);
    return;
  }
  setvbuf(f, trace_buffer, _IOFBF, sizeof trace_buffer);
  cs.fdw = f;
}

// One row per option letter: what it does with its value and what is said
// when the value is missing.
struct OptionRow {
  char letter;
  void (*take)(const char* value);
  const char* missing;
};

static const OptionRow option_rows[] = {
    {'h', take_server, "expected hostname\n"},
    {'p', take_port, "expected port offset\n"},
    {'f', take_script, "expected file name\n"},
    {'t', take_trace, "expected trace file name\n"},
    {'e', set_escape, "expected escape character\n"},
};

int scan_arguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* word = argv[i];
    if (word[0] != '-') {
      if (i == 1) take_server(word);
      continue;
    }
    for (const OptionRow& row : option_rows) {
      if (row.letter != word[1]) continue;
      if (i + 1 >= argc) {
        fputs(row.missing, stderr);
        exit(con_bad_arguments);
      }
      row.take(argv[++i]);
      break;
    }
  }
  return 0;
}

static void connect_phase() {
  cs.servr.sin_family = AF_INET;
  cs.servr.sin_port = htons(static_cast<uint16_t>(cs.portnum & 0xFFFF));
  int r = connect_server();
  if (r == -1) exit(con_no_endpoint);
  if (r < 0) exit(con_no_connection);
}

static void first_prompt_phase() {
  cs.echof = lookforprompt();
  if (cs.echof < 0) {
    fprintf(stderr, "%s: no RCF prompt\n", cs.progname);
    clean_then_exit(con_no_prompt);
  }
  if (cs.echof == 1) echo_off();
}

// The console went quiet: ask the user whether to go on. A script cannot
// answer, so it ends the run.
static void timeout_dialogue() {
  ask_timeout_question();
  if (cs.inp != 0 || read_timeout_reply() == 3) clean_then_exit(con_timeout);
}

static void lockstep_phase() {
  while (getline(cs.buf) == 1) {
    if (cs.echof == 1) echo_restore();
    pr(cs.buf);
    cs.echof = lookforprompt();
    if (cs.echof == -1) timeout_dialogue();
    if (cs.echof == -2) clean_then_exit(con_done);
    if (cs.echof == 1) echo_off();
  }
}

[[noreturn]] static void logout_phase() {
  pr("lo\r");
  fputs("\nserver logged out\n", stdout);
  close(cs.skw);
  // Give the console a moment to take the logout before the process goes.
  kor_sleep(1);
  clean_then_exit(con_done);
}

[[noreturn]] int console_main(int argc, char** argv) {
  answer_help_or_version(argc, argv, console_usage);
  if (argc > 0 && argv[0] != nullptr) cs.progname = argv[0];
  setvbuf(stdout, stdout_buffer, isatty(1) ? _IOLBF : _IOFBF, sizeof stdout_buffer);
  // A console that has gone away must end the wait for its prompt, not the
  // process in the middle of a write.
  signal(SIGPIPE, SIG_IGN);
  scan_arguments(argc, argv);
  if (cs.servr.sin_addr.s_addr == 0) {
    usage();
    exit(con_bad_arguments);
  }
  run_session();
}

void run_session() {
  guard_terminal();
  connect_phase();
  first_prompt_phase();
  lockstep_phase();
  logout_phase();
}
