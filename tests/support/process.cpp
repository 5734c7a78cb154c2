/*
 * Forks a child, arranges its standard streams and environment from a Launch, and polls for its
 * end under a time limit. start() stores the child's id and wait() reaps the child and resets the
 * id to -1, so a positive id means a child not yet reaped. stop() and run() both end through
 * wait().
 */
#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace kor_test {

std::vector<Launch::Variable> sanitizer_exit_codes() {
  return {{"ASAN_OPTIONS", "exitcode=86", false}, {"UBSAN_OPTIONS", "exitcode=86", false}};
}

namespace {

void redirect(const std::string& path, int to, int flags) {
  if (path.empty()) return;
  int fd = open(path.c_str(), flags, 0644);
  // When descriptor to was closed, open() may return that very number, and closing it would lose
  // the stream.
  if (fd >= 0 && fd != to) {
    dup2(fd, to);
    close(fd);
  }
}

}  // namespace

Process::~Process() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (output_fd_ >= 0) close(output_fd_);
}

bool Process::start(const Launch& launch) {
  int p[2] = {-1, -1};
  if (launch.pipe_output && pipe(p) < 0) return false;
  std::vector<char*> argv{const_cast<char*>(launch.program.c_str())};
  for (const std::string& a : launch.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  timed_out_ = false;
  signal_ = 0;
  pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // The program dies with the test process, however that ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come, so a changed parent
    // id ends the child here.
    if (getppid() != parent) _exit(127);
    redirect(launch.input, 0, O_RDONLY);
    if (launch.pipe_output) {
      dup2(p[1], 1);
      close(p[0]);
      close(p[1]);
    } else {
      redirect(launch.output, 1, O_WRONLY | O_CREAT | O_TRUNC);
    }
    redirect(launch.error, 2, O_WRONLY | O_CREAT | O_TRUNC);
    if (!launch.root.empty()) setenv("KOR_ROOT", launch.root.c_str(), 1);
    for (const Launch::Variable& v : launch.env)
      setenv(v.name.c_str(), v.value.c_str(), v.replace ? 1 : 0);
    execv(argv[0], argv.data());
    // A failed execv shows up only as exit status 127 from wait(), since start() has already
    // succeeded.
    _exit(127);
  }
  if (launch.pipe_output) {
    // Reading output_fd_ would never reach end of file while this copy of the write end stayed
    // open.
    close(p[1]);
    if (pid_ < 0) {
      close(p[0]);
      return false;
    }
    output_fd_ = p[0];
  }
  return pid_ > 0;
}

int Process::wait(int timeout_s, const std::function<bool()>& stop_when) {
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  int st = 0;
  while (waitpid(pid_, &st, WNOHANG) == 0) {
    bool late = std::chrono::steady_clock::now() > deadline;
    if (late || (stop_when && stop_when())) {
      // A kill asked for by stop_when leaves timed_out_ false unless the deadline has passed too.
      timed_out_ = late;
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
  signal_ = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
  // A child ended by SIGKILL gives -1 here and 9 in signal_.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void Process::stop(int sig, int patience_s) {
  if (pid_ <= 0) return;
  kill(pid_, sig);
  wait(patience_s);
}

void Process::send(int sig) const {
  if (pid_ > 0) kill(pid_, sig);
}

Finished run(const Launch& launch, int timeout_s, const std::function<bool()>& stop_when) {
  Process p;
  Finished f;
  if (!p.start(launch)) return f;
  f.status = p.wait(timeout_s, stop_when);
  f.timed_out = p.timed_out();
  return f;
}

}  // namespace kor_test
