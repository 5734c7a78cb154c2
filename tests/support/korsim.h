// korsim, the print-server stand-in, run for a test: started with its
// arguments, waited for until it is ready, its event lines read as they
// come, and stopped at the end.
#pragma once

#include <string>
#include <vector>

#include "process.h"

namespace kor_test {

class Korsim {
 public:
  // program: the korsim executable; input: its standard input ("": the
  // test's own).
  explicit Korsim(std::string program, std::string input = "")
      : program_(std::move(program)), input_(std::move(input)) {}
  ~Korsim() { stop(); }
  Korsim(const Korsim&) = delete;
  Korsim& operator=(const Korsim&) = delete;

  // Starts it with args and waits until the event line holding ready came;
  // false when it did not. Its event lines come through a pipe, or, when
  // log_file is given, through that file (which then holds them all).
  bool start(const std::vector<std::string>& args, const std::string& log_file = "",
             const std::string& ready = "korsim[printer]: ready");

  // The first event line not yet returned that holds text; "" when none came
  // within timeout_ms.
  std::string wait_line(const std::string& text, int timeout_ms = 10000);

  // Every event line read so far, for failure messages.
  std::string events() const;

  // sig (SIGTERM; SIGKILL plays a print server that dies), then SIGKILL
  // when it has not ended within 10 seconds.
  void stop(int sig = SIGTERM) { process_.stop(sig); }

  // The path at the end of an event line ("... stored in PATH"); "" when
  // the line names none.
  static std::string stored_path(const std::string& line);
  // The bytes stored for the next connection that ended; "<none>" when none
  // ended in time.
  std::string stored(int timeout_ms = 10000);

 private:
  bool more(int timeout_ms);

  std::string program_, input_;
  Process process_;
  std::string log_file_;
  std::size_t log_read_ = 0;
  std::string partial_;
  std::vector<std::string> lines_;
  std::size_t next_ = 0;
};

}  // namespace kor_test
