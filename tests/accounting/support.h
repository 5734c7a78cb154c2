// Helpers of the accounting tests: a temporary KOR_ROOT, child processes,
// a UDP peer on loopback, and records built byte by byte at their offsets
// (on purpose not with the programs' own layout).
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"

namespace acct_test {

using kor_test::exists;
using kor_test::read_file;
using kor_test::remove_tree;
using kor_test::write_file;

// A KOR_ROOT of its own with the tmp and usr/kor/bin folders the programs
// write into.
struct TempRoot {
  std::string dir;
  TempRoot() {
    char tmpl[] = "/tmp/kor_acct_XXXXXX";
    dir = mkdtemp(tmpl);
    mkdir((dir + "/tmp").c_str(), 0755);
    mkdir((dir + "/usr").c_str(), 0755);
    mkdir((dir + "/usr/kor").c_str(), 0755);
    mkdir((dir + "/usr/kor/bin").c_str(), 0755);
  }
  ~TempRoot() { remove_tree(dir); }
  std::string path(const std::string& rel) const { return dir + rel; }
  std::string accounting() const { return path("/usr/kor/bin/RA_ACCOUNT"); }
  std::string collector_log() const { return path("/tmp/KORACC.log"); }
  std::string report() const { return path("/usr/kor/bin/FORMATTED.DAT"); }
  std::string report_log() const { return path("/usr/kor/bin/ACCOUNT.LOG"); }
};

struct SpawnOptions {
  std::string root;                   // KOR_ROOT
  std::string out, err;               // files for standard output and error
  rlim_t file_size = RLIM_INFINITY;   // RLIMIT_FSIZE of the child
  std::vector<std::string> env = {};  // more of the child's environment, NAME=value
  std::vector<int> ignored = {};      // signals the child starts with ignored
};

// Starts exe with args; signals back to their defaults in the child, but
// for those o.ignored names.
inline pid_t spawn(const std::string& exe, const std::vector<std::string>& args,
                   const SpawnOptions& o) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // The program dies with the test process, however that ends: a daemon
    // a failed test left behind would hold its port for the tests after it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    for (int s : {SIGINT, SIGTERM, SIGXFSZ, SIGPIPE}) signal(s, SIG_DFL);
    for (int s : o.ignored) signal(s, SIG_IGN);
    setenv("KOR_ROOT", o.root.c_str(), 1);
    for (const std::string& e : o.env) putenv(const_cast<char*>(e.c_str()));
    int fd = open(o.out.empty() ? "/dev/null" : o.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    fd = open(o.err.empty() ? "/dev/null" : o.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    if (o.file_size != RLIM_INFINITY) {
      rlimit rl{o.file_size, o.file_size};
      setrlimit(RLIMIT_FSIZE, &rl);
    }
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

// The child's wait status, or -1 when it has not ended within limit_ms: it
// is killed then, so that nothing outlives the test.
inline int wait_for(pid_t pid, int limit_ms = 20000) {
  for (int waited = 0; waited <= limit_ms; waited += 5) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

inline bool running(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == 0;
}

// The inode numbers of the sockets pid holds.
inline std::vector<unsigned long> socket_inodes(pid_t pid) {
  std::vector<unsigned long> out;
  std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = opendir(fds.c_str())) {
    while (dirent* e = readdir(d)) {
      char link[128] = {};
      std::string p = fds + "/" + e->d_name;
      if (readlink(p.c_str(), link, sizeof link - 1) > 0) {
        unsigned long ino = 0;
        if (sscanf(link, "socket:[%lu]", &ino) == 1) out.push_back(ino);
      }
    }
    closedir(d);
  }
  return out;
}

// true once pid holds a UDP socket bound to port on every address.
inline bool bound_udp(pid_t pid, unsigned port) {
  std::vector<unsigned long> mine = socket_inodes(pid);
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    unsigned slot, laddr, lport, raddr, rport, st;
    unsigned long txq, rxq, tr, when, retr, uid, timeout, inode;
    if (sscanf(line.c_str(), " %u: %X:%X %X:%X %X %lX:%lX %lX:%lX %lX %lu %lu %lu", &slot, &laddr,
               &lport, &raddr, &rport, &st, &txq, &rxq, &tr, &when, &retr, &uid, &timeout,
               &inode) != 14)
      continue;
    if (laddr != 0 || lport != port) continue;
    for (unsigned long m : mine)
      if (m == inode) return true;
  }
  return false;
}

// Waits until pred holds or limit_ms passes.
template <typename Pred>
bool eventually(Pred pred, int limit_ms = 10000) {
  for (int waited = 0; waited <= limit_ms; waited += 5) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

inline sockaddr_in inet(const char* addr, unsigned port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr, &a.sin_addr);
  return a;
}

// A UDP socket on a loopback address of its own.
struct UdpPeer {
  int fd = -1;
  explicit UdpPeer(const char* addr, unsigned port = 0) {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = inet(addr, port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
      close(fd);
      fd = -1;
    }
  }
  ~UdpPeer() {
    if (fd >= 0) close(fd);
  }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;
  unsigned port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  bool send_to(const std::string& bytes, const sockaddr_in& to) const {
    return sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                  sizeof to) == static_cast<ssize_t>(bytes.size());
  }
  // One datagram within limit_ms; false when none came.
  bool receive(std::string& bytes, sockaddr_in* from = nullptr, int limit_ms = 5000) const {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, limit_ms) <= 0) return false;
    char buf[2048];
    sockaddr_in f{};
    socklen_t len = sizeof f;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&f), &len);
    if (n < 0) return false;
    bytes.assign(buf, static_cast<size_t>(n));
    if (from) *from = f;
    return true;
  }
};

// A record as bytes, fields set at their byte offsets.
struct RawRecord {
  std::array<unsigned char, 512> b{};
  RawRecord& u8(size_t off, unsigned v) {
    b[off] = static_cast<unsigned char>(v);
    return *this;
  }
  RawRecord& u16(size_t off, unsigned v) {
    b[off] = static_cast<unsigned char>(v >> 8);
    b[off + 1] = static_cast<unsigned char>(v);
    return *this;
  }
  RawRecord& u32(size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[off + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
    return *this;
  }
  RawRecord& text(size_t off, size_t width, const std::string& s) {
    for (size_t i = 0; i < width; ++i) b[off + i] = i < s.size() ? s[i] : 0;
    return *this;
  }
  RawRecord& stamp(size_t off, std::array<unsigned, 8> v) {
    for (size_t i = 0; i < 8; ++i) b[off + i] = static_cast<unsigned char>(v[i]);
    return *this;
  }
  RawRecord& entry(size_t i, uint32_t v1, uint32_t v2, unsigned major, unsigned minor) {
    size_t off = 222 + 10 * i;
    u32(off, v1);
    u32(off + 4, v2);
    return u8(off + 8, major).u8(off + 9, minor);
  }
  std::string bytes() const { return std::string(b.begin(), b.end()); }
};

// The record of the formatter's worked example.
inline RawRecord worked_example() {
  RawRecord r;
  r.u16(0, 0x002A).u8(2, 1).u8(3, 0).u8(4, 2).u8(5, 12);
  r.text(6, 6, "ABC123").u8(12, 3).u8(13, 17);
  r.text(14, 32, "AAA").text(46, 50, "BBB").text(96, 50, "CCC").text(146, 50, "unknown");
  r.u8(196, 0);
  r.stamp(197, {5, 4, 13, 15, 6, 96, 0, 19}).stamp(205, {40, 6, 13, 15, 6, 96, 0, 19});
  r.u32(213, 2).u32(217, 4096).u8(221, 2);
  r.entry(0, 2, 1, 0x1A, 1).entry(1, 3, 3, 0x02, 0);
  return r;
}

inline const char* worked_example_line =
    "002A,1,0,2,C,ABC123,3,17,AAA,BBB,CCC,unknown,0,0,0,13:04:05,06/15/1996,13:06:40,06/15/"
    "1996,2,4096,2,2,1,1A,1,3,3,02,0\n";

// A string of n bytes 0, 1, 2, ... (mod 256), starting at first.
inline std::string counting(size_t n, unsigned first = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((first + i) & 0xFF);
  return s;
}

// What the collector must answer for a record: its bytes 0-2, a zero, 6-13.
inline std::string ack_of(const std::string& record) {
  std::string head = record.substr(0, 14);
  head.resize(14, '\0');
  return head.substr(0, 3) + std::string(1, '\0') + head.substr(6, 8);
}

}  // namespace acct_test
