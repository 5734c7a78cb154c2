// What the console tests share: a console server of their own, a run of a
// program on a fresh pseudo-terminal, and capture of standard streams.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

// One step of the test's own console server.
struct Step {
  enum Kind { send, expect, close } kind;
  std::string text;  // send: bytes to send
};
inline Step send(std::string bytes) { return {Step::send, std::move(bytes)}; }
inline Step expect_line() { return {Step::expect, {}}; }  // read through the next CR
inline Step hang_up() { return {Step::close, {}}; }

// A console on addr:port that accepts one connection and plays its steps;
// after the last step it reads until the client goes. Every byte it
// receives is kept.
class TestConsole {
 public:
  TestConsole(const char* addr, int port, std::vector<Step> steps);
  ~TestConsole();
  // Waits until the session is over; then the bytes received.
  const std::string& received();

 private:
  void serve(int listener);
  std::vector<Step> steps_;
  std::string received_;
  std::thread thread_;
  bool joined_ = false;
};

// Lets this process have no descriptors but the three standard ones, so
// that nothing more can be opened; the old limit comes back at its exit.
void limit_descriptors_to_three();

// A program run with standard input and output on a pseudo-terminal of its
// own (its controlling terminal) and standard error on a pipe.
class PtyRun {
 public:
  // Runs path with args (argv[0] is path) under a temporary KOR_ROOT.
  // stdin_text, when given, is standard input instead of the terminal.
  // before, when given, runs in the child just before the program starts.
  static PtyRun exec(const std::string& path, const std::vector<std::string>& args,
                     const std::string* stdin_text = nullptr,
                     const std::function<void()>& before = nullptr);
  // Runs body in a child process the same way; body is expected to exit.
  static PtyRun call(const std::function<void()>& body, const std::string* stdin_text = nullptr);

  PtyRun(PtyRun&& other) noexcept;
  ~PtyRun();

  // Waits (at most 10 s) until what the user sees contains text.
  bool expect(const std::string& text);
  // Waits (at most 10 s) until standard error contains text.
  bool expect_err(const std::string& text);
  // Types text at the terminal.
  void type(const std::string& text);
  // Ends the terminal's input (end-of-file key at the start of a line).
  void end_input();
  // Waits for the end; the exit code, or 128 + the signal that ended it.
  int wait();
  // Whether the terminal echoes now.
  bool echo_on() const;
  // Waits (at most 10 s) until the terminal echoes, or does not: the client
  // shows a prompt first and switches the echo just after.
  bool echo_becomes(bool on);

  std::string screen() const;  // what the user saw, carriage returns removed
  std::string err;             // standard error

 private:
  PtyRun() = default;
  void pump(int timeout_ms);
  pid_t pid_ = -1;
  int master_ = -1;
  int slave_ = -1;
  int err_ = -1;
  int status_ = -1;
  std::string out_;
  std::string root_;
};

// Runs f with standard output (or fd) going to a file; returns what was written.
std::string capture_fd(int fd, const std::function<void()>& f);
// Runs f with the given bytes as standard input.
void with_stdin(const std::string& bytes, const std::function<void()>& f);
// Writes bytes to a fresh temporary file; returns its path. It and the
// folders of temp_dir() are removed, with all they hold, when the test
// process ends.
std::string temp_file(const std::string& bytes);
// A fresh temporary directory.
std::string temp_dir();
