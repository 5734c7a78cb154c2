// korsim: a print-server stand-in for trying and testing the kor suite
// without hardware.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/usage.h"
#include "simulator/outcome.h"
#include "simulator/service.h"

// The order here is the order of the forks, and main keeps each child's pid at the same index. A
// service added here also needs its table in option_tables, or its arguments end as unknown
// options.
static const SimService* const services[] = {&printer_service, &console_service, &acct_service};
static constexpr int service_count = sizeof services / sizeof services[0];

// SIGINT, SIGTERM and the time limit's SIGALRM meet in this one flag. The handler does nothing but
// set it; main's wait loop acts on it.
static volatile sig_atomic_t stop_requested = 0;
static void on_stop(int) { stop_requested = 1; }

// A text above 1023 bytes is cut to fit the buffer. The flush is needed because the service
// processes leave through _exit, which drops whatever stdio still holds.
void sim_event(const char* service, const char* fmt, ...) {
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  printf("korsim[%s]: %s\n", service, line);
  fflush(stdout);
}

static SimCommon common;
static long time_limit = 0;  // seconds; 0: run until stopped

// Takes a value only if its NUL fits too: with a 256-byte dst, 255 characters pass and 256 are
// refused. A refusal leaves dst as it was.
static bool copy_value(char* dst, size_t cap, const char* value) {
  if (value == nullptr || strlen(value) >= cap) return false;
  memcpy(dst, value, strlen(value) + 1);
  return true;
}

// Declared ahead because the definitions form a ring: the usage text names this function, which
// walks option_tables, whose first table holds the --help row that names the usage text.
static void print_options(FILE* out);

static const UsageText korsim_usage = {
    "korsim", nullptr, "[option ...]",
    "Plays a print server on a loopback address: queue service, printer data\n"
    "ports, console and accounting feed, each started by its own options.\n"
    "See korsim(1).\n",
    print_options};

static_assert(sizeof common.out_dir == 256, "the --out message says 255");

static const SimOption common_rows[] = {
    {"addr", "A", "address to serve on and call back from\n(default 127.0.0.2)",
     [](const char* v) { return copy_value(common.addr, sizeof common.addr, v); },
     "--addr needs an address"},
    {"any-addr", nullptr, "allow an address outside 127.0.0.0/8",
     [](const char*) { return common.any_addr = true; }},
    {"out", "DIR", "directory for stored job data (default .)",
     [](const char* v) { return copy_value(common.out_dir, sizeof common.out_dir, v); },
     "--out needs a directory (at most 255 characters)"},
    {"time-limit", "S", "stop after S seconds (default: run until\nSIGINT/SIGTERM)",
     [](const char* v) { return sim_number(v, 1, 86400 * 365, 10, time_limit); },
     "--time-limit needs a positive number of seconds"},
    {"help", nullptr, "this text", [](const char*) -> bool { print_help_and_exit(korsim_usage); }},
    {"version", nullptr, "korsim's version",
     [](const char*) -> bool { print_version_and_exit(korsim_usage); }},
};

static const SimOptionTable common_options = {"Common options:\n", common_rows,
                                              sizeof common_rows / sizeof common_rows[0]};

// Every option korsim takes, table by table: an argument goes to the first
// table that knows its key, and --help prints them all in this order.
static const SimOptionTable* const option_tables[] = {
    &common_options, printer_service.options, console_service.options, acct_service.options};

static void print_options(FILE* out) {
  for (const SimOptionTable* t : option_tables) {
    fputc('\n', out);
    sim_print_options(out, *t);
  }
}

int main(int argc, char** argv) {
  answer_help_or_version(argc, argv, korsim_usage);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (strncmp(arg, "--", 2) != 0) {
      fprintf(stderr, "korsim: unexpected argument \"%s\" (see --help)\n", arg);
      return sim_bad_setup;
    }
    char key[64];
    // Splits at the first '=': "--out=a=b" gives key "out" and value "a=b". "--out=" gives an
    // empty value, "--out" a null one.
    const char* eq = strchr(arg + 2, '=');
    size_t klen = eq ? static_cast<size_t>(eq - (arg + 2)) : strlen(arg + 2);
    if (klen >= sizeof key) {
      fprintf(stderr, "korsim: unknown option \"%s\" (see --help)\n", arg);
      return sim_bad_setup;
    }
    memcpy(key, arg + 2, klen);
    key[klen] = '\0';
    const char* value = eq ? eq + 1 : nullptr;

    int taken = 0;
    for (const SimOptionTable* t : option_tables)
      if (taken == 0) taken = sim_take_option(*t, key, value);
    if (taken < 0) return sim_bad_setup;
    if (taken == 0) {
      fprintf(stderr, "korsim: unknown option \"%s\" (see --help)\n", arg);
      return sim_bad_setup;
    }
  }

  in_addr a{};
  if (inet_pton(AF_INET, common.addr, &a) != 1) {
    fprintf(stderr, "korsim: --addr=%s is not an IPv4 address\n", common.addr);
    return sim_bad_setup;
  }
  if (!common.any_addr && (ntohl(a.s_addr) >> 24) != 127) {
    fprintf(stderr, "korsim: %s is not a loopback address; add --any-addr to serve on it\n",
            common.addr);
    return sim_bad_setup;
  }

  // The flags stay zero: without SA_RESTART a signal breaks waitpid off with EINTR, and the loop
  // below gets to see stop_requested.
  struct sigaction sa {};
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGALRM, &sa, nullptr);

  pid_t children[service_count] = {};
  int running = 0;
  const pid_t main_pid = getpid();
  for (int i = 0; i < service_count; ++i) {
    if (!services[i]->enabled()) continue;
    pid_t pid = fork();
    if (pid < 0) {
      fprintf(stderr, "korsim: fork: %s\n", strerror(errno));
      stop_requested = 1;
      break;
    }
    if (pid == 0) {
      // A killed korsim dies whole, as a print server that crashes: no
      // service of it keeps a port or a connection.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If main died before the prctl, no death signal will come; the changed parent pid gives
      // that away.
      if (getppid() != main_pid) _exit(sim_done);
      // The handlers are inherited across fork and would merely set this process's copy of the
      // flag. With the defaults back, main's SIGTERM ends the service.
      signal(SIGINT, SIG_DFL);
      signal(SIGTERM, SIG_DFL);
      signal(SIGALRM, SIG_DFL);
      _exit(services[i]->run(common));
    }
    children[i] = pid;
    ++running;
  }
  if (running == 0 && !stop_requested) {
    fprintf(stderr, "korsim: no service asked for (see --help)\n");
    return sim_bad_setup;
  }
  if (time_limit > 0) alarm(static_cast<unsigned>(time_limit));

  int status_out = sim_done;
  while (running > 0) {
    if (stop_requested) {
      // Reaped children have a 0 here, and kill with pid 0 would signal the whole process group,
      // so they must be skipped.
      for (pid_t pid : children)
        if (pid > 0) kill(pid, SIGTERM);
    }
    int status = 0;
    pid_t pid = waitpid(-1, &status, 0);
    if (pid < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (pid_t& c : children)
      if (c == pid) {
        c = 0;
        --running;
        // A status counts if the service exited by itself before a stop, and the last failure
        // wins: exits of 1, then 2, give 2. The other services run on meanwhile.
        if (!stop_requested && WIFEXITED(status) && WEXITSTATUS(status) != sim_done)
          status_out = WEXITSTATUS(status);
      }
  }
  sim_event("main", "stopped");
  return status_out;
}
