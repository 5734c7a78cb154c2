// A program run as a child of the test: its arguments, environment,
// standard input and output, a time limit, and how it ended.
#pragma once

#include <sys/types.h>

#include <csignal>

#include <functional>
#include <string>
#include <vector>

namespace kor_test {

struct Launch {
  std::string program;
  std::vector<std::string> args;  // after the program name
  std::string root;               // KOR_ROOT, when not empty
  struct Variable {
    std::string name, value;
    bool replace = true;  // false: kept when the environment has it already
  };
  std::vector<Variable> env;
  std::string input = "/dev/null";  // standard input
  // Files for standard output and error, created or emptied; "" keeps the
  // test's own. pipe_output sends standard output to a pipe instead
  // (Process::output_fd()).
  std::string output, error;
  bool pipe_output = false;
};

// The environment that keeps a sanitizer's report from passing for an exit
// status the programs give themselves.
std::vector<Launch::Variable> sanitizer_exit_codes();

class Process {
 public:
  Process() = default;
  explicit Process(const Launch& launch) { start(launch); }
  ~Process();  // a child still running is killed (SIGKILL)
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // false when the child could not be made.
  bool start(const Launch& launch);

  // Waits up to timeout_s seconds for the end, or until stop_when (checked
  // every few milliseconds) holds; either way a child still running is then
  // killed. The exit status; -1 when it did not exit by itself.
  int wait(int timeout_s, const std::function<bool()>& stop_when = {});
  // Sends sig and waits for the end; after patience_s seconds SIGKILL.
  void stop(int sig = SIGTERM, int patience_s = 10);

  void send(int sig) const;
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  int output_fd() const { return output_fd_; }
  // After wait(): whether the time ran out, and the signal that ended it (0: none).
  bool timed_out() const { return timed_out_; }
  int signal() const { return signal_; }

 private:
  pid_t pid_ = -1;
  int output_fd_ = -1;
  bool timed_out_ = false;
  int signal_ = 0;
};

// What a finished run left: its exit status (-1 when it did not exit by
// itself) and whether it was stopped for running out of time.
struct Finished {
  int status = -1;
  bool timed_out = false;
};

// Runs launch to its end (see Process::wait).
Finished run(const Launch& launch, int timeout_s, const std::function<bool()>& stop_when = {});

}  // namespace kor_test
