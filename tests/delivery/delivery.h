// What the delivery tests share: the two builds of korsend, a temporary
// KOR_ROOT, korsend and korsim run as child processes, a print-server peer
// written here, and the log texts with their times hidden.
//
// Every test case plays on loopback addresses of its own, from 127.0.6.1 to
// 127.0.7.254: a case names a number (unique in this folder: 0-19 queued
// mode, 20-29 direct mode, 30-39 data stream and polling, 40-49 signals and
// strangers, 50-59 the end of a connection), and the number, the build and
// a slot 0-3 give the address.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/korsim.h"
#include "tests/support/net.h"
#include "tests/support/process.h"

namespace delivery {

struct Build {
  const char* name;
  const char* path;
  bool sockets;
};

inline const Build builds[] = {{"tli", KORSEND_PATH, false}, {"sock", KORSEND_SOCK_PATH, true}};

inline void PrintTo(const Build& b, std::ostream* os) { *os << b.name; }

inline std::string build_name(const testing::TestParamInfo<Build>& info) { return info.param.name; }

// The loopback address of case number `number`, build `build`, slot 0-3.
inline std::string address(int number, const Build& build, int slot = 0) {
  int n = number * 8 + (build.sockets ? 4 : 0) + slot;
  return "127.0." + std::to_string(6 + n / 254) + "." + std::to_string(1 + n % 254);
}

inline std::string read_text(const std::string& path) { return kor_test::read_file(path); }
inline void write_text(const std::string& path, const std::string& text) {
  kor_test::write_file(path, text);
}
using kor_test::files_in;

// The first bytes of a text, printable, for failure messages.
inline std::string shown(const std::string& bytes, std::size_t n = 64) {
  std::string out;
  for (unsigned char c : bytes.substr(0, n)) {
    char b[8];
    snprintf(b, sizeof b, c >= 0x20 && c < 0x7f ? "%c" : "\\x%02x", c);
    out += b;
  }
  return out + (bytes.size() > n ? "..." : "");
}

inline bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

inline int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    ++n;
  return n;
}

// The log as the tests compare it: without the first start line (program
// path and start time), every elapsed-time stamp shown as "hh:mm:ss " and
// the seconds of the transfer line as "s".
inline std::string normalized(const std::string& log) {
  auto nl = log.find('\n');
  std::string rest = nl == std::string::npos ? "" : log.substr(nl + 1);
  rest = std::regex_replace(rest, std::regex("(^|\n)\\d{2,}:\\d\\d:\\d\\d "), "$1hh:mm:ss ");
  return std::regex_replace(rest, std::regex(" bytes in \\d+ seconds\\)"), " bytes in s seconds)");
}

// The elapsed seconds of every stamped line that holds `part`, in order.
inline std::vector<int> stamps_of(const std::string& log, const std::string& part) {
  std::vector<int> seconds;
  std::istringstream lines(log);
  std::smatch m;
  for (std::string line; std::getline(lines, line);)
    if (line.find(part) != std::string::npos &&
        std::regex_search(line, m, std::regex("^(\\d{2,}):(\\d\\d):(\\d\\d) ")))
      seconds.push_back(std::stoi(m[1]) * 3600 + std::stoi(m[2]) * 60 + std::stoi(m[3]));
  return seconds;
}

inline std::string node_name_cut() {
  utsname u{};
  uname(&u);
  return std::string(u.nodename).substr(0, 16);
}

// A temporary KOR_ROOT with etc/, tmp/ (the logs) and out/ (korsim's files).
class KorRoot : public kor_test::KorRoot {
 public:
  KorRoot() : kor_test::KorRoot("kor-delivery", {"etc", "tmp", "out"}) {}
};

// The printcap entry of printer lp1 on server `addr`, with more fields.
inline std::string entry(const std::string& addr, const std::string& more = "") {
  return "lp1|test printer:\\\n\t:lp=lp1:_n=" + addr + ":" + more + "\n";
}

// One run of a korsend build, started at once and waited for later.
class Korsend {
 public:
  Korsend(const KorRoot& root, const Build& build, const std::vector<std::string>& args,
          const std::string& input = "/dev/null")
      : root_(root) {
    kor_test::Launch l;
    l.program = build.path;
    l.args = args;
    l.root = root.path;
    l.input = input;
    l.output = l.error = "/dev/null";
    // A sanitizer's report must not pass for the exit status 1 of an
    // undelivered job.
    l.env = kor_test::sanitizer_exit_codes();
    process_.start(l);
  }

  // The exit status; -1 when it died by a signal (signal() tells which); a
  // run still going after timeout_s seconds is killed and fails the test.
  int wait(int timeout_s = 15) {
    int status = process_.wait(timeout_s);
    if (process_.timed_out())
      ADD_FAILURE() << "korsend still running after " << timeout_s << " s; killed\n" << log();
    return status;
  }

  void send(int sig) const { process_.send(sig); }
  int signal() const { return process_.signal(); }

  std::string log_path() const { return kor_test::job_log_path(root_.path); }
  std::string log() const { return kor_test::job_log(root_.path); }
  // true once the log holds text; false after timeout_s seconds.
  bool wait_log(const std::string& text, int timeout_s = 10) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    while (log().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  const KorRoot& root_;
  kor_test::Process process_;
};

// korsim, the print-server stand-in, with its event lines read from a pipe.
class Korsim : public kor_test::Korsim {
 public:
  Korsim() : kor_test::Korsim(KORSIM_PATH) {}
};

using kor_test::inet;
using kor_test::ip_of;
using kor_test::readable;

// The bytes korsim stored for the next connection that ended; "<none>" when
// none ended in time.
inline std::string stored(Korsim& sim) { return sim.stored(); }

// Starts korsim on addr with a printer data port 9100, storing under root.
inline bool start_korsim(Korsim& sim, const KorRoot& root, const std::string& addr,
                         const std::vector<std::string>& more = {}) {
  std::vector<std::string> args{"--addr=" + addr, "--out=" + root.out(), "--data-port=9100"};
  args.insert(args.end(), more.begin(), more.end());
  return sim.start(args);
}

// Reads fd to its end (or until nothing came for timeout_ms).
inline std::string read_to_end(int fd, int timeout_ms = 10000) {
  std::string got;
  char b[65536];
  while (readable(fd, timeout_ms)) {
    ssize_t n = read(fd, b, sizeof b);
    if (n <= 0) break;
    got.append(b, static_cast<size_t>(n));
  }
  return got;
}

// What text mode makes of input: a carriage return behind every line feed.
inline std::string text_mode(const std::string& in) {
  std::string out;
  for (char c : in) {
    out += c;
    if (c == '\n') out += '\r';
  }
  return out;
}

// n bytes of every value, in no short cycle.
inline std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 37 + i / 7) & 0xff);
  return s;
}

// The bytes of a 62-byte queue request, built field by field.
inline std::string request_bytes(const std::string& host, const std::string& job,
                                 const std::string& service, uint16_t callback_port,
                                 uint16_t phy_port, uint16_t tcp_port) {
  std::string r(62, '\0');
  auto text = [&r](int length_at, const std::string& t) {
    std::string cut = t.substr(0, 16);
    r[length_at] = static_cast<char>(cut.size());
    r.replace(length_at + 1, cut.size(), cut);
  };
  auto number = [&r](int at, uint16_t v) {
    r[at] = static_cast<char>(v >> 8);
    r[at + 1] = static_cast<char>(v & 0xff);
  };
  text(2, host);
  text(20, job);
  text(38, service);
  number(56, callback_port);
  number(58, phy_port);
  number(60, tcp_port);
  return r;
}

// A 70-byte status report.
struct Report {
  uint16_t interval = 0;
  std::string host, job, service;
  uint16_t tcp_port = 0, phy_port = 0;
  uint8_t type = 0x40, reason = 0;
  uint16_t entries = 0, queue = 0, port_position = 0, general_position = 0;

  std::string bytes() const {
    std::string r = request_bytes(host, job, service, tcp_port, phy_port, 0);
    r[0] = static_cast<char>(interval >> 8);
    r[1] = static_cast<char>(interval & 0xff);
    r.resize(70, '\0');
    r[60] = static_cast<char>(type);
    r[61] = static_cast<char>(reason);
    uint16_t tail[] = {entries, queue, port_position, general_position};
    for (int i = 0; i < 4; ++i) {
      r[62 + 2 * i] = static_cast<char>(tail[i] >> 8);
      r[63 + 2 * i] = static_cast<char>(tail[i] & 0xff);
    }
    return r;
  }
};

// A print server written for the tests: the queue service on UDP port 2049
// of its address, and call-backs made from that address (or a stranger's).
class QueuePeer {
 public:
  explicit QueuePeer(const std::string& addr) : addr_(addr) {
    udp_ = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    setsockopt(udp_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at = inet(addr, 2049);
    bound_ = bind(udp_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  }
  ~QueuePeer() { close(udp_); }
  QueuePeer(const QueuePeer&) = delete;
  QueuePeer& operator=(const QueuePeer&) = delete;

  bool bound() const { return bound_; }

  // The next datagram (a request) within timeout_ms; "" when none came.
  std::string receive(int timeout_ms = 10000) {
    if (!readable(udp_, timeout_ms)) return "";
    char b[256];
    socklen_t len = sizeof sender_;
    ssize_t n = recvfrom(udp_, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&sender_), &len);
    return n > 0 ? std::string(b, static_cast<size_t>(n)) : "";
  }

  // Sends a report to the sender of the last request, from `from` (the
  // server's own address unless a stranger is played).
  void report(const Report& r, const std::string& from = "") { send(r.bytes(), from); }
  // Sends bytes as one datagram (none: an empty one) the same way.
  void send(const std::string& bytes, const std::string& from = "") {
    int fd = udp_;
    if (!from.empty()) {
      fd = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in at = inet(from, 0);
      bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    }
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&sender_),
           sizeof sender_);
    if (fd != udp_) close(fd);
  }
  void answer(uint8_t type, uint8_t reason = 0) {
    Report r;
    r.type = type;
    r.reason = reason;
    report(r);
  }

  // Connects to the call-back port of a request from `from` (default: the
  // server's address). The connected descriptor, or -1.
  int call_back(const std::string& request, const std::string& from = "") const {
    uint16_t port = static_cast<uint16_t>(static_cast<unsigned char>(request.at(56)) << 8 |
                                          static_cast<unsigned char>(request.at(57)));
    sockaddr_in at = inet(from.empty() ? addr_ : from, 0);
    sockaddr_in to = sender_;
    to.sin_port = htons(port);
    // The sockets build starts listening only once it has the answer, so a
    // call made at once may come too early: call again for a while.
    for (int tries = 0; tries < 200; ++tries) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
          connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0)
        return fd;
      int err = errno;
      close(fd);
      if (err != ECONNREFUSED) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  std::string sender_ip() const { return ip_of(sender_); }

 private:
  std::string addr_;
  int udp_ = -1;
  bool bound_ = false;
  sockaddr_in sender_{};
};

}  // namespace delivery
