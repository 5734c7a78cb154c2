/*
 * Runs Ghostscript as a bounded child process and copies finished documents to the printer device.
 * run_ghostscript forks, sets the limits in the child, then loops in the parent: it logs the
 * child's messages, checks whether it has ended, and kills it on cancel or timeout. send_copies
 * rewinds its descriptor for every copy, so it needs a seekable file. postscript_setup builds text
 * in the form that send_copies takes as setup.
 */
#include "printerapp/convert.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "common/fixed_text.h"
#include "printerapp/app.h"

namespace {

// Monotonic, so setting the system clock cannot shorten or stretch a deadline.
double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Ghostscript's messages, to the job's log line by line.
void log_messages(pappl_job_t* job, int fd, char* line, std::size_t& have, std::size_t cap) {
  // The descriptor must be non-blocking: a read that finds nothing ends the loop, where a blocking
  // one would hold up the caller's cancel and deadline checks.
  for (;;) {
    ssize_t n = read(fd, line + have, cap - 1 - have);
    if (n <= 0) return;
    have += static_cast<std::size_t>(n);
    line[have] = '\0';
    char* start = line;
    while (char* end = strchr(start, '\n')) {
      *end = '\0';
      if (*start != '\0') papplLogJob(job, PAPPL_LOGLEVEL_WARN, "gs: %s", start);
      start = end + 1;
    }
    // The unfinished line moves to the front for the next read to extend: after "ab\ncd", "ab" is
    // logged and "cd" stays, with have 2.
    have = strlen(start);
    memmove(line, start, have + 1);
    // A full buffer without a newline is logged as it is; otherwise the next read would have room
    // for 0 bytes and look like the end.
    if (have == cap - 1) {
      papplLogJob(job, PAPPL_LOGLEVEL_WARN, "gs: %s", line);
      have = 0;
    }
  }
}

}  // namespace

int run_ghostscript(pappl_job_t* job, const char* const* args, int out_fd) {
  const char* argv[32];
  int argc = 0;
  // The last option sends what PostScript programs print to stderr, keeping it out of the
  // converted data on stdout.
  for (const char* a : {app.gs_program.c_str(), "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE",
                        "-dNOINTERPOLATE", "-sstdout=%stderr"})
    argv[argc++] = a;
  // Seven arguments are set above, so at most 24 of args fit before the closing null.
  for (const char* const* a = args; *a != nullptr && argc < 31; ++a) argv[argc++] = *a;
  argv[argc] = nullptr;

  int err_pipe[2];
  if (pipe2(err_pipe, O_CLOEXEC) < 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec: the daemon has
    // other threads.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    rlimit mem{app.gs_memory_mb << 20, app.gs_memory_mb << 20};
    setrlimit(RLIMIT_AS, &mem);
    rlimit cpu{app.gs_seconds, app.gs_seconds + 5};
    setrlimit(RLIMIT_CPU, &cpu);
    int in = open("/dev/null", O_RDONLY);
    // dup2 clears close-on-exec on the copies, so only descriptors 0, 1 and 2 of these survive the
    // exec. Status 127 tells the parent that the program never ran.
    if (in < 0 || dup2(in, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_pipe[1], 2) < 0) _exit(127);
    execvp(argv[0], const_cast<char* const*>(argv));
    _exit(127);
  }
  close(err_pipe[1]);
  if (pid < 0) {
    close(err_pipe[0]);
    return -1;
  }
  fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);
  char line[512];
  std::size_t have = 0;
  double deadline = now() + app.gs_seconds;
  int result = -1;
  bool killed = false, canceled = false;
  for (;;) {
    pollfd p{err_pipe[0], POLLIN, 0};
    // Wakes at least every 100 ms, so a silent child is still checked for cancel and deadline.
    poll(&p, 1, 100);
    log_messages(job, err_pipe[0], line, have, sizeof line);
    int ws = 0;
    pid_t r = waitpid(pid, &ws, WNOHANG);
    if (r == pid) {
      // A child that was killed never counts as converted, even if it exited with 0 just before
      // the signal.
      if (!killed && WIFEXITED(ws) && WEXITSTATUS(ws) == 0) result = 0;
      if (WIFEXITED(ws) && WEXITSTATUS(ws) == 127)
        papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Cannot run %s", app.gs_program.c_str());
      if (WIFSIGNALED(ws) && !killed)
        papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "gs ended by signal %d (out of time or memory?)",
                    WTERMSIG(ws));
      break;
    }
    if (r < 0 && errno != EINTR) break;
    if (!killed && papplJobIsCanceled(job)) {
      canceled = killed = true;
      // The loop goes on after the kill until waitpid has reaped the child.
      kill(pid, SIGKILL);
    } else if (!killed && now() > deadline) {
      killed = true;
      papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "gs took longer than %u s; ended", app.gs_seconds);
      kill(pid, SIGKILL);
    }
  }
  close(err_pipe[0]);
  return canceled ? -2 : result;
}

bool send_copies(pappl_device_t* device, int fd, int copies, const char* setup,
                 const char* separator) {
  // One buffer per thread, so jobs sending at once do not overwrite each other's data.
  static thread_local char block[65536];
  if (copies < 1) copies = 1;
  for (int copy = 0; copy < copies; ++copy) {
    if (copy > 0 && separator != nullptr && papplDevicePuts(device, separator) < 0) return false;
    if (lseek(fd, 0, SEEK_SET) < 0) return false;
    bool first = true;
    for (;;) {
      ssize_t n = read(fd, block, sizeof block);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) break;
      std::size_t len = static_cast<std::size_t>(n), at = 0;
      if (first && setup != nullptr) {
        // After the header comments when the first block holds their end,
        // else after the first line: a "%!" line must stay first.
        const char* end = static_cast<const char*>(memmem(block, len, "%%EndComments\n", 14));
        if (end != nullptr) {
          // 14 is the length of the marker with its newline: in "%!PS\n%%EndComments\n" it starts
          // at 5, so setup goes in at 19.
          at = static_cast<std::size_t>(end - block) + 14;
        } else {
          const char* nl = static_cast<const char*>(memchr(block, '\n', len));
          at = nl != nullptr ? static_cast<std::size_t>(nl - block) + 1 : 0;
        }
        if (papplDeviceWrite(device, block, at) < 0 || papplDevicePuts(device, setup) < 0)
          return false;
      }
      first = false;
      if (papplDeviceWrite(device, block + at, len - at) < 0) return false;
    }
  }
  return true;
}

void postscript_setup(const pappl_pr_options_t* options, FixedText<256>& text) {
  // Media sizes are in hundredths of a millimetre, 2540 to the inch: A4, 21000 by 29700, becomes
  // 595 by 842 points.
  double w = options->media.size_width * 72.0 / 2540.0;
  double h = options->media.size_length * 72.0 / 2540.0;
  const char* duplex = "/Duplex false";
  if (options->sides == PAPPL_SIDES_TWO_SIDED_LONG_EDGE) duplex = "/Duplex true /Tumble false";
  if (options->sides == PAPPL_SIDES_TWO_SIDED_SHORT_EDGE) duplex = "/Duplex true /Tumble true";
  if (w > 0 && h > 0)
    text.format("[{ << /PageSize [%.0f %.0f] %s >> setpagedevice } stopped cleartomark\n", w, h,
                duplex);
  else
    text.format("[{ << %s >> setpagedevice } stopped cleartomark\n", duplex);
}
