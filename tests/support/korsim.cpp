/*
 * Starts a child program and turns its output, from a pipe or a log file, into whole lines that
 * tests search and wait for. wait_line() scans the lines gathered so far and calls more() for
 * further bytes when none match. start() comes first, since it picks the route more() reads from.
 */
#include "korsim.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "files.h"
#include "net.h"

namespace kor_test {

bool Korsim::start(const std::vector<std::string>& args, const std::string& log_file,
                   const std::string& ready) {
  Launch l;
  l.program = program_;
  l.args = args;
  l.input = input_;
  log_file_ = log_file;
  if (log_file.empty())
    l.pipe_output = true;
  else
    l.output = log_file;
  if (!process_.start(l)) return false;
  return !wait_line(ready).empty();
}

// Reads what came since the last call, waiting up to timeout_ms for
// something; false when nothing came.
bool Korsim::more(int timeout_ms) {
  std::string got;
  if (log_file_.empty()) {
    int fd = process_.output_fd();
    if (fd < 0 || !readable(fd, timeout_ms)) return false;
    char b[4096];
    ssize_t n = read(fd, b, sizeof b);
    // The end of the pipe also counts as readable; read() then gives 0, so a child that has ended
    // stops the wait early.
    if (n <= 0) return false;
    got.assign(b, static_cast<std::size_t>(n));
  } else {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      std::string all = read_file(log_file_);
      if (all.size() > log_read_) {
        got = all.substr(log_read_);
        log_read_ = all.size();
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  partial_ += got;
  // A line cut by a read waits in partial_ for its newline: "rea" then "dy\nx" gives the line
  // "ready" and leaves "x".
  for (std::size_t nl; (nl = partial_.find('\n')) != std::string::npos; partial_.erase(0, nl + 1))
    lines_.push_back(partial_.substr(0, nl));
  return true;
}

std::string Korsim::wait_line(const std::string& text, int timeout_ms) {
  for (;;) {
    for (std::size_t i = next_; i < lines_.size(); ++i)
      if (lines_[i].find(text) != std::string::npos) {
        // Lines before the match are passed over for later waits too: a match at index 4 makes the
        // next search begin at 5.
        next_ = i + 1;
        return lines_[i];
      }
    if (!more(timeout_ms)) return "";
  }
}

std::string Korsim::events() const {
  std::string all;
  for (const std::string& l : lines_) all += l + "\n";
  return all;
}

std::string Korsim::stored_path(const std::string& line) {
  std::size_t at = line.rfind(" stored in ");
  return at == std::string::npos ? "" : line.substr(at + 11);
}

std::string Korsim::stored(int timeout_ms) {
  std::string line = wait_line(" stored in ", timeout_ms);
  return line.find(" stored in ") == std::string::npos ? "<none>" : read_file(stored_path(line));
}

}  // namespace kor_test
