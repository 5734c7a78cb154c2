#include "spooler/sender_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "common/child_signal.h"
#include "common/clock.h"
#include "common/paths.h"
#include "common/private_file.h"

namespace {

// The builds an adapter may start. A job option or a device URI chooses
// among these names only, never a path, so no job can run a program of its
// own choosing.
const char* const sender_builds[] = {"korsend", "korsend-4.2", "korsend-sock", "qensend"};

volatile sig_atomic_t running_sender = 0;
volatile sig_atomic_t terminated = 0;

void pass_on(int) {
  int saved = errno;
  terminated = 1;
  pid_t pid = running_sender;
  if (pid > 0) kill(pid, SIGTERM);
  errno = saved;
}

// Marks every descriptor from first on to close at the exec; the exec pipe
// is marked so already.
void close_from(int first) {
  if (close_range(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  long last = sysconf(_SC_OPEN_MAX);
  if (last < 0 || last > 65536) last = 65536;
  for (int fd = first; fd < last; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// The job log as it grows: complete lines go to the handler, a line longer
// than the buffer goes in pieces.
struct LogFollower {
  int fd = -1;
  char line[1024];
  std::size_t have = 0;
  const SenderRun* run = nullptr;

  void emit() {
    line[have] = '\0';
    if (run->on_line != nullptr) run->on_line(line, run->context);
    have = 0;
  }
  void take(const char* bytes, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (bytes[i] == '\n') {
        emit();
        continue;
      }
      line[have++] = bytes[i];
      if (have == sizeof line - 1) emit();
    }
  }
  // Reads what the sender has written so far.
  void drain() {
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        take(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return;
    }
  }
  void finish() {
    drain();
    if (have > 0) emit();
  }
};

// Removes the private folder and whatever the sender left in it (its log
// after a failed run, a filter's temporary files).
void remove_folder(const char* dir) {
  int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd >= 0) {
    DIR* d = fdopendir(dfd);
    if (d != nullptr) {
      while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        unlinkat(dirfd(d), e->d_name, 0);
      }
      closedir(d);
    } else {
      close(dfd);
    }
  }
  rmdir(dir);
}

// A folder of our own for the log, and the log file in it, created empty and
// opened for reading before the sender starts: the sender writes into the
// same file (and may remove its name at the end) while we read it.
int make_log(const char* base, FixedText<80>& dir, FixedText<80>& log) {
  if (!dir.format("%s/korXXXXXX", base) || mkdtemp(dir.data()) == nullptr) return -1;
  int fd = -1;
  if (log.format("%s/job.log", dir.c_str()))
    fd = open_private_as(log.c_str(), O_RDONLY, PrivateOpen::fresh);
  if (fd < 0) remove_folder(dir.c_str());
  return fd;
}

}  // namespace

int sender_program(const char* build, FixedText<256>& out) {
  for (const char* known : sender_builds) {
    if (strcmp(build, known) != 0) continue;
    FixedText<64> path;
    if (!path.format("/usr/kor/bin/%s", known)) return -2;
    return builtin_path(path.c_str(), out) < 0 ? -2 : 0;
  }
  return -1;
}

void forward_termination() {
  struct sigaction sa = {};
  sa.sa_handler = pass_on;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

bool termination_received() { return terminated != 0; }

bool pause_unless_terminated(int seconds) {
  // A second at a time: a signal that comes just before a pause begins
  // still ends it within a second (one during the pause ends it at once).
  for (int left = seconds; left > 0; --left) {
    if (terminated) return false;
    kor_sleep(1);
  }
  return terminated == 0;
}

int run_sender(const SenderRun& run) {
  // The sender holds its log folder in 80 characters ("log=" and "lognm="):
  // a base too long for that gives way to /tmp.
  const char* base = strlen(run.work_base) <= 40 ? run.work_base : "/tmp";
  FixedText<80> dir, log;
  LogFollower follower;
  follower.run = &run;
  follower.fd = make_log(base, dir, log);
  if (follower.fd < 0) return RUN_NOT_STARTED;

  FixedText<96> log_name, log_dir;
  log_name.format("lognm=%s", log.c_str());
  log_dir.format("log=%s", dir.c_str());
  const char* argv[] = {run.program,      run.printer,     run.job_id,
                        log_name.c_str(), log_dir.c_str(), nullptr};

  // A pipe that the exec closes tells a program that could not be run from
  // one that ran and failed.
  int exec_pipe[2];
  if (pipe2(exec_pipe, O_CLOEXEC) < 0) {
    close(follower.fd);
    remove_folder(dir.c_str());
    return RUN_NOT_STARTED;
  }

  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  sigprocmask(SIG_BLOCK, &block, &old);
  struct sigaction child_was;
  default_child_signal(&child_was);
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    close(exec_pipe[0]);
    if (run.input_fd != 0 && dup2(run.input_fd, 0) < 0) _exit(127);
    // The sender gets the job, standard output and standard error, nothing
    // more: what the spooler left open for the adapter (CUPS's back and side
    // channels) must not reach the sender or a filter it starts.
    close_from(3);
    execv(run.program, const_cast<char* const*>(argv));
    int e = errno;
    ssize_t ignored = write(exec_pipe[1], &e, sizeof e);
    (void)ignored;
    _exit(127);
  }
  if (pid > 0) {
    running_sender = pid;
    if (terminated) kill(pid, SIGTERM);
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  close(exec_pipe[1]);

  int status = RUN_NOT_STARTED;
  if (pid > 0) {
    int e = 0;
    ssize_t n;
    do n = read(exec_pipe[0], &e, sizeof e);
    while (n < 0 && errno == EINTR);
    bool started = n == 0;
    bool stopped = false;
    // The sender's end wakes the wait at once, so the job it sent is done
    // when the sender is (a kernel without process descriptors leaves the
    // wait at its tick).
    int ended = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
      follower.drain();
      if (!stopped && run.should_stop != nullptr && run.should_stop(run.context)) {
        stopped = true;
        kill(pid, SIGTERM);
      }
      // The sender is looked at without being reaped, and forgotten before
      // it is: until then its number is still its own, so a termination
      // passed on meanwhile can never reach another process that took it.
      siginfo_t info{};
      int r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
      if (r == 0 && info.si_pid == pid) {
        running_sender = 0;
        int ws = 0;
        while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {}
        if (!started)
          status = RUN_NOT_STARTED;
        else
          status = WIFEXITED(ws) ? WEXITSTATUS(ws) : RUN_KILLED;
        break;
      }
      if (r < 0 && errno != EINTR) break;
      // The log is a file, which no wait wakes on: it is read at this tick.
      pollfd p{ended, POLLIN, 0};
      poll(&p, ended >= 0 ? 1 : 0, 50);
    }
    if (ended >= 0) close(ended);
    running_sender = 0;
  }
  restore_child_signal(&child_was);
  close(exec_pipe[0]);
  follower.finish();
  close(follower.fd);
  remove_folder(dir.c_str());
  return status;
}
