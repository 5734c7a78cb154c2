// korsim's queue service and printer data ports, from outside: the real
// executable on a loopback address of its own (127.0.5.x), and a small
// client written here that speaks the queue protocol and the data stream.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/korsim.h"
#include "tests/support/net.h"

namespace {

// Upper bound on any wait, so a fault shows as a failure and not a hang.
constexpr int safety_ms = 5000;

using kor_test::inet;
using kor_test::ip_of;

// Used before each blocking read or accept here. A true result can also mean the connection ended
// or broke, so callers still look at what read returns; false means ms ran out.
bool readable(int fd, int ms = safety_ms) { return kor_test::readable(fd, ms); }

std::string slurp(const std::string& path) { return kor_test::read_file(path); }

// korsim with its event lines read from a pipe.
class Korsim : public kor_test::Korsim {
 public:
  Korsim() : kor_test::Korsim(KORSIM_PATH) {}
};

// Each test declares its TempDir before its Korsim. Locals are destroyed in reverse order, so the
// folder outlives the object whose korsim was told to store there.
class TempDir {
 public:
  const std::string& path() const { return dir_.path; }

 private:
  kor_test::TempDir dir_{"korsim-test"};
};

// Port 0 lets the system pick a free port. Binding to ip fixes the source address korsim sees,
// logs and calls back to. Returns -1 when the address can't be bound.
int udp_on(const std::string& ip) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at = inet(ip, 0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) < 0) return -1;
  return fd;
}

// The system completes connections into the backlog before accept is called, so korsim's call-back
// can arrive while a test is still reading the reply datagrams.
int tcp_listener(const std::string& ip, uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at = inet(ip, 0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) < 0 || listen(fd, 4) < 0) return -1;
  socklen_t len = sizeof at;
  // bind was given port 0, so the port really chosen has to be asked for. It goes into the request
  // as the call-back port.
  getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
  *port = ntohs(at.sin_port);
  return fd;
}

// Connects to ip:port; -1 with errno when refused.
int tcp_connect(const std::string& ip, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to = inet(ip, port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
    // close may overwrite errno, and callers compare it with ECONNREFUSED or ECONNRESET after the
    // return.
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

using Bytes = std::vector<unsigned char>;

// Writes a length byte and then the text, with no terminator of its own: the zero after it is what
// the buffer already held. "S1" at 38 gives d[38]=2, d[39]='S', d[40]='1'. The length fields lie
// 18 bytes apart, so 16 characters is the longest text that keeps its zero, and more than 17 would
// overwrite what follows.
void put_field(Bytes& d, size_t len_at, const std::string& s) {
  d[len_at] = static_cast<unsigned char>(s.size());
  memcpy(&d[len_at + 1], s.data(), s.size());
}

// Builds the 62-byte request: three texts with their length bytes at 2, 20 and 38, then three
// ports of two bytes each from 56. Bytes 0 and 1 stay zero. Ports go high byte first, so 2501
// (0x09C5) as tport becomes d[60]=0x09, d[61]=0xC5.
Bytes request(const std::string& host, const std::string& job, const std::string& service,
              uint16_t callback, uint16_t pport, uint16_t tport) {
  Bytes d(62, 0);
  put_field(d, 2, host);
  put_field(d, 20, job);
  put_field(d, 38, service);
  d[56] = static_cast<unsigned char>(callback >> 8);
  d[57] = static_cast<unsigned char>(callback);
  d[58] = static_cast<unsigned char>(pport >> 8);
  d[59] = static_cast<unsigned char>(pport);
  d[60] = static_cast<unsigned char>(tport >> 8);
  d[61] = static_cast<unsigned char>(tport);
  return d;
}

// ASSERT_EQ needs a void function and on failure leaves just this helper, so the calling test goes
// on and fails again at its next receive. An empty d is sent as a datagram of 0 bytes.
void send_to(int fd, const Bytes& d, const std::string& ip, uint16_t port) {
  sockaddr_in to = inet(ip, port);
  ASSERT_EQ(sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(d.size()));
}

// The next datagram, with the address it came from; empty when none came.
Bytes receive(int fd, sockaddr_in* from = nullptr) {
  if (!readable(fd)) return {};
  // Well above the 70 bytes of a report. UDP cuts a datagram to the buffer without an error, so
  // with room for exactly 70 an overlong reply would pass the size checks.
  Bytes d(2048);
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ssize_t n = recvfrom(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
  if (n < 0) return {};
  d.resize(static_cast<size_t>(n));
  if (from != nullptr) *from = sa;
  return d;
}

// Joins two bytes, high one first: 0x01 0x02 gives 258. Needs at + 1 inside d, so callers check
// the size of the report first.
unsigned get16(const Bytes& d, size_t at) { return (unsigned{d[at]} << 8) | d[at + 1]; }

// Reads from a connection until n bytes came or it ended.
std::string read_n(int fd, size_t n) {
  std::string got;
  // The wait limit starts afresh for each piece. On a timeout, an end or an error the result is
  // simply shorter than n, which the callers' comparison then shows.
  while (got.size() < n && readable(fd)) {
    char b[256];
    // Asking for no more than what is missing leaves later bytes in the socket for the next
    // reader.
    ssize_t r = read(fd, b, std::min(sizeof b, n - got.size()));
    if (r <= 0) break;
    got.append(b, static_cast<size_t>(r));
  }
  return got;
}

// How a connection ended: 0 orderly, the errno of a reset, or -1 when it
// did not end within the safety limit.
int ending_of(int fd) {
  // Data still on its way is read and thrown away, since the end or the reset is seen only after
  // it. Each arrival restarts the limit.
  while (readable(fd)) {
    char b[256];
    ssize_t r = read(fd, b, sizeof b);
    if (r == 0) return 0;
    if (r < 0) return errno;
  }
  return -1;
}

// The letters A to W over and over. Blocks of 100 or 256 bytes don't fit a period of 23, so a
// block that was lost, doubled or moved changes the text instead of blending in.
std::string bytes_of(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('A' + i % 23));
  return s;
}

}  // namespace

// Follows one job the whole way: request, queued answer, log line, call-back connection, data and
// stored file.
TEST(KorsimQueue, QueuedJobIsCalledBackFromTheServerAddressAndStored) {
  TempDir dir;
  Korsim sim;
  // The queue port 2049 and data port 9100 are fixed, so tests are kept apart by address alone.
  // Each test, and each case in a loop, has its own 127.0.5.x; a new one must take numbers not
  // used yet.
  ASSERT_TRUE(sim.start({"--addr=127.0.5.1", "--queue", "--out=" + dir.path()}));
  int udp = udp_on("127.0.5.2");
  uint16_t cb = 0;
  int listener = tcp_listener("127.0.5.2", &cb);
  ASSERT_GE(udp, 0);
  ASSERT_GE(listener, 0);

  Bytes req = request("alpha", "lp1-42", "S1", cb, 1, 2501);
  send_to(udp, req, "127.0.5.1", 2049);
  sockaddr_in from{};
  Bytes rep = receive(udp, &from);
  // A report is 8 bytes longer than the request. Bytes 60 and 61, where the request had its tcp
  // port, now hold the report type and the reason, so the echo is compared over the first 60 bytes
  // only.
  ASSERT_EQ(rep.size(), 70u);
  EXPECT_EQ(ip_of(from), "127.0.5.1");
  EXPECT_EQ(ntohs(from.sin_port), 2049);
  EXPECT_TRUE(std::equal(req.begin(), req.begin() + 60, rep.begin()));  // echoes the request
  EXPECT_EQ(rep[60], 0x40);
  std::string line = sim.wait_line("request 1 from 127.0.5.2:");
  EXPECT_NE(line.find("host \"alpha\" job \"lp1-42\" service \"S1\" call-back port " +
                      std::to_string(cb) + " printer port 1 tcp port 2501"),
            std::string::npos)
      << line;

  ASSERT_TRUE(readable(listener));
  sockaddr_in peer{};
  socklen_t plen = sizeof peer;
  int conn = accept(listener, reinterpret_cast<sockaddr*>(&peer), &plen);
  ASSERT_GE(conn, 0);
  EXPECT_EQ(ip_of(peer), "127.0.5.1");
  // 5004 bytes: the pattern, then a line feed, a carriage return, a control byte and one outside
  // ASCII. Any translation of the data on its way to the file would change the size or the
  // content.
  std::string job = bytes_of(5000) + "\n\r\x05\xff";
  ASSERT_EQ(write(conn, job.data(), job.size()), static_cast<ssize_t>(job.size()));
  // The orderly close is what ends the job. The file is read only after korsim has logged that
  // end, when the byte count is final.
  close(conn);
  line = sim.wait_line("closed by the peer");
  EXPECT_NE(line.find(std::to_string(job.size()) + " bytes stored in"), std::string::npos) << line;
  EXPECT_EQ(slurp(Korsim::stored_path(line)), job);
  close(listener);
  close(udp);
}

TEST(KorsimQueue, CallsBackFromAnotherAddressWhenToldTo) {
  TempDir dir;
  Korsim sim;
  ASSERT_TRUE(sim.start(
      {"--addr=127.0.5.3", "--queue", "--callback-from=127.0.5.4", "--out=" + dir.path()}));
  int udp = udp_on("127.0.5.5");
  uint16_t cb = 0;
  int listener = tcp_listener("127.0.5.5", &cb);
  send_to(udp, request("h", "j", "", cb, 0, 0), "127.0.5.3", 2049);
  ASSERT_EQ(receive(udp).size(), 70u);
  ASSERT_TRUE(readable(listener));
  sockaddr_in peer{};
  socklen_t plen = sizeof peer;
  int conn = accept(listener, reinterpret_cast<sockaddr*>(&peer), &plen);
  ASSERT_GE(conn, 0);
  EXPECT_EQ(ip_of(peer), "127.0.5.4");
  close(conn);
  close(listener);
  close(udp);
}

// A stranger calls first and reports falsely; the real call-back follows
// only once the stranger's connection was closed.
TEST(KorsimQueue, StrangersCallAndReportBeforeTheServer) {
  TempDir dir;
  Korsim sim;
  ASSERT_TRUE(sim.start({"--addr=127.0.5.6", "--queue", "--callback-stranger=127.0.5.7",
                         "--report-stranger=127.0.5.8", "--out=" + dir.path()}));
  int udp = udp_on("127.0.5.9");
  uint16_t cb = 0;
  int listener = tcp_listener("127.0.5.9", &cb);
  send_to(udp, request("h", "j", "", cb, 0, 0), "127.0.5.6", 2049);
  sockaddr_in from{};
  // The false report arrives first and has the size of a real one. Its type 0xC0 is the one a
  // deleted job gets in WaitingJobGetsProgressReportsThenItsEnding, while the server's own answer
  // says 0x40, queued.
  Bytes forged = receive(udp, &from);
  ASSERT_EQ(forged.size(), 70u);
  EXPECT_EQ(ip_of(from), "127.0.5.8");
  EXPECT_EQ(forged[60], 0xC0);
  Bytes real = receive(udp, &from);
  ASSERT_EQ(real.size(), 70u);
  EXPECT_EQ(ip_of(from), "127.0.5.6");
  EXPECT_EQ(real[60], 0x40);

  const char* callers[] = {"127.0.5.7", "127.0.5.6"};
  for (const char* caller : callers) {
    ASSERT_TRUE(readable(listener)) << caller;
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    int conn = accept(listener, reinterpret_cast<sockaddr*>(&peer), &plen);
    ASSERT_GE(conn, 0);
    EXPECT_EQ(ip_of(peer), caller);
    // Data goes to the server's call alone, so the two stored results differ: connection 1, the
    // stranger's, ends with 0 bytes and connection 2 holds "job".
    if (ip_of(peer) == "127.0.5.6") {
      ASSERT_EQ(write(conn, "job", 3), 3);
    }
    close(conn);
  }
  EXPECT_NE(sim.wait_line("connection 1: closed by the peer, 0 bytes"), "");
  std::string line = sim.wait_line("connection 2: closed by the peer");
  EXPECT_EQ(slurp(Korsim::stored_path(line)), "job");
  close(listener);
  close(udp);
}

// Each request gets the next answer of the list; the last one repeats.
TEST(KorsimQueue, AnswersRequestsAsTheListSays) {
  struct Case {
    const char* list;
    std::vector<int> type;    // per request; -1: no answer
    std::vector<int> reason;  // checked for rejects
  } cases[] = {
      {"reject:5,queue", {0x80, 0x40, 0x40}, {5, 0, 0}},
      {"reject:15", {0x80, 0x80}, {15, 15}},
      {"type:0x80:0x40,type:0x22:7", {0x80, 0x22, 0x22}, {0x40, 7, 7}},
      {"silent,queue", {-1, 0x40}, {0, 0}},
  };
  // Two addresses a case, server then client: 10 and 11 for the first, 16 and 17 for the fourth.
  int host = 10;
  for (const Case& c : cases) {
    std::string server = "127.0.5." + std::to_string(host++);
    std::string client = "127.0.5." + std::to_string(host++);
    TempDir dir;
    Korsim sim;
    // With a silent ending a queued job sends nothing after its answer. Otherwise a later report
    // could be taken for the answer to the next request, and nothing listens on the call-back port
    // 2393 used below.
    ASSERT_TRUE(sim.start({"--addr=" + server, "--queue", std::string("--queue-answer=") + c.list,
                           "--queue-end=silent", "--out=" + dir.path()}))
        << c.list;
    int udp = udp_on(client);
    Bytes req = request("alpha", "lp1-7", "S1", 2393, 1, 2501);
    // For "reject:5,queue" the three requests get 0x80 with reason 5, then 0x40, then 0x40 again
    // because the list has run out.
    for (size_t i = 0; i < c.type.size(); ++i) {
      send_to(udp, req, server, 2049);
      std::string n = std::to_string(i + 1);
      // Silence can't be received, so korsim's log line stands in for it and spares the full wait
      // of receive.
      if (c.type[i] < 0) {
        EXPECT_NE(sim.wait_line("request " + n + ": not answered"), "") << c.list;
        continue;
      }
      Bytes rep = receive(udp);
      ASSERT_EQ(rep.size(), 70u) << c.list << " request " << n;
      EXPECT_EQ(rep[60], c.type[i]) << c.list << " request " << n;
      if (c.type[i] != 0x40) {
        EXPECT_EQ(rep[61], c.reason[i]) << c.list << " request " << n;
      }
    }
    close(udp);
  }
}

// What a queued job hears while it waits, and how it ends.
TEST(KorsimQueue, WaitingJobGetsProgressReportsThenItsEnding) {
  // With --queue-progress=2 the queued answer says position 2, two reports of type 0x10 say 1 and
  // 0, and the ending 0xC0 stays at 0. With --report-at=0.05:7,0.1:5,0.15 the three reports say 7,
  // 5 and, for the one without a number, 0.
  struct Case {
    std::vector<std::string> options;
    std::vector<int> types;      // every report, the queued answer first
    std::vector<int> positions;  // port position of each
    int last_reason;
    const char* event;
  } cases[] = {
      {{"--queue-progress=2", "--queue-progress-every=0.05", "--queue-end=delete"},
       {0x40, 0x10, 0x10, 0xC0},
       {2, 1, 0, 0},
       0,
       "job 1: deleted"},
      {{"--queue-end=reject:12"}, {0x40, 0x80}, {0, 0}, 12, "job 1: rejected"},
      {{"--report-at=0.05:7,0.1:5,0.15", "--queue-end=delete"},
       {0x40, 0x10, 0x10, 0x10, 0xC0},
       {3, 7, 5, 0, 0},
       0,
       "job 1: deleted"},
      {{"--queue-progress=1", "--queue-progress-type=0x22", "--queue-end=silent"},
       {0x40, 0x22},
       {1, 0},
       0,
       "job 1: forgotten"},
  };
  int host = 30;
  for (const Case& c : cases) {
    std::string server = "127.0.5." + std::to_string(host++);
    std::string client = "127.0.5." + std::to_string(host++);
    TempDir dir;
    Korsim sim;
    std::vector<std::string> args{"--addr=" + server, "--queue", "--out=" + dir.path()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ASSERT_TRUE(sim.start(args));
    int udp = udp_on(client);
    send_to(udp, request("alpha", "lp1-9", "S1", 2393, 1, 2501), server, 2049);
    // Declared outside the loop because the last report is needed after it, for the reason at byte
    // 61.
    Bytes rep;
    for (size_t i = 0; i < c.types.size(); ++i) {
      rep = receive(udp);
      ASSERT_EQ(rep.size(), 70u) << c.event << " report " << i;
      EXPECT_EQ(rep[60], c.types[i]) << c.event << " report " << i;
      // The report's last four bytes are two positions, at 66 and at 68, high byte first; korsim
      // gives both the same value in these cases.
      EXPECT_EQ(get16(rep, 66), static_cast<unsigned>(c.positions[i])) << c.event;
      EXPECT_EQ(get16(rep, 68), static_cast<unsigned>(c.positions[i])) << c.event;
      // Byte 20 holds the length of the job name, so the text starts at 21 and ends at the zero
      // left by the request. Checked in each report, not just the first.
      EXPECT_EQ(std::string(reinterpret_cast<char*>(&rep[21])), "lp1-9");
    }
    EXPECT_EQ(rep[61], c.last_reason) << c.event;
    EXPECT_NE(sim.wait_line(c.event), "") << c.event;
    close(udp);
  }
}

// Datagrams that are not sound queue requests are logged and not counted.
TEST(KorsimQueue, IgnoresShortAndMalformedDatagrams) {
  TempDir dir;
  Korsim sim;
  ASSERT_TRUE(
      sim.start({"--addr=127.0.5.40", "--queue", "--queue-end=silent", "--out=" + dir.path()}));
  int udp = udp_on("127.0.5.41");
  Bytes good = request("alpha", "lp1-1", "S1", 2393, 1, 2501);
  Bytes long_host = good;
  // 40 is more than the 17 bytes between this length and the next field.
  long_host[2] = 40;
  Bytes wrong_len = good;
  // The text is "lp1-1", five characters, so a length of 3 disagrees with where its zero stands.
  wrong_len[20] = 3;
  Bytes unterminated = good;
  // Fills bytes 39 to 55, the whole service text. A length of 16 would fit if byte 55 were zero,
  // but it is 'x', so the text has no end inside its field.
  memset(&unterminated[39], 'x', 17);
  unterminated[38] = 16;
  // The first three have the wrong size, 62 being the right one, and are logged by their size. The
  // other three are 62 bytes long and fail on their fields.
  struct Case {
    Bytes d;
    const char* event;
  } cases[] = {
      {Bytes(10, 0x41), "ignored datagram of 10 bytes"},
      {Bytes(70, 0), "ignored datagram of 70 bytes"},
      {Bytes(), "ignored datagram of 0 bytes"},
      {long_host, "ignored malformed request from 127.0.5.41:"},
      {wrong_len, "ignored malformed request from 127.0.5.41:"},
      {unterminated, "ignored malformed request from 127.0.5.41:"},
  };
  for (const Case& c : cases) {
    send_to(udp, c.d, "127.0.5.40", 2049);
    EXPECT_NE(sim.wait_line(c.event), "") << c.event;
  }
  send_to(udp, good, "127.0.5.40", 2049);
  Bytes rep = receive(udp);  // the first answer is the one to the sound request
  ASSERT_EQ(rep.size(), 70u);
  EXPECT_EQ(rep[60], 0x40);
  // Number 1 for the sound request shows that none of the six before it was counted.
  EXPECT_NE(sim.wait_line("request 1 from"), "");
  close(udp);
}

TEST(KorsimData, AnswersThePollStringWithJunkInFront) {
  // korsim gets junk and poll as escapes on its command line and decodes them; junk_bytes is the
  // decoded form that must come back.
  struct Case {
    const char* junk;  // as given on the command line
    const char* junk_bytes;
    const char* poll;
    std::vector<std::string> pieces;  // what the client writes, poll included
  } cases[] = {
      {"", "", "\\x05", {"abc\x05", "def"}},
      {"xx\\r", "xx\r", "\\x05", {"abc\x05", "def"}},
      // The poll string split across writes, after a false start.
      {"O", "O", "PPQ", {"abPP", "PQ", "tail"}},
  };
  int host = 50;
  for (const Case& c : cases) {
    std::string server = "127.0.5." + std::to_string(host++);
    TempDir dir;
    Korsim sim;
    ASSERT_TRUE(sim.start({"--addr=" + server, "--data-port=9100",
                           std::string("--poll-string=") + c.poll, "--poll-answer=OK",
                           std::string("--poll-junk=") + c.junk, "--out=" + dir.path()}));
    int fd = tcp_connect(server, 9100);
    ASSERT_GE(fd, 0);
    std::string all;
    // In the third case the stream is "abPPPQtail". After "abPP" another P arrives: it breaks the
    // match of "PPQ", yet the last two P's still count, so the Q at byte 6 completes it. A search
    // that started over from nothing at the third P would miss this poll.
    for (const std::string& piece : c.pieces) {
      ASSERT_EQ(write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
      all += piece;
      // Waiting here, after the first piece, keeps the next write from following at once, when
      // both could reach korsim in a single read.
      if (piece == c.pieces[0]) {
        ASSERT_NE(sim.wait_line("connection 1 from"), "");
      }
    }
    std::string junk = c.junk_bytes;
    EXPECT_EQ(read_n(fd, junk.size() + 2), junk + "OK") << c.poll;
    close(fd);
    std::string line = sim.wait_line("connection 1: closed by the peer");
    // The poll string is part of the job's data: it is answered and also stored, as in
    // "abc\x05def".
    EXPECT_EQ(slurp(Korsim::stored_path(line)), all) << c.poll;
  }
}

TEST(KorsimData, IgnoredAndLatePollsAreAnsweredLater) {
  TempDir dir;
  Korsim sim;
  ASSERT_TRUE(
      sim.start({"--addr=127.0.5.60", "--data-port=9100", "--poll-string=\\x05", "--poll-answer=OK",
                 "--poll-ignore=1", "--poll-delay=0.2", "--out=" + dir.path()}));
  int fd = tcp_connect("127.0.5.60", 9100);
  ASSERT_GE(fd, 0);
  // Each poll waits for the log line of the one before, so the two can't merge. The byte positions
  // count over the whole connection: 1, then 2.
  ASSERT_EQ(write(fd, "\x05", 1), 1);
  EXPECT_NE(sim.wait_line("connection 1: poll 1 at byte 1 left unanswered"), "");
  ASSERT_EQ(write(fd, "\x05", 1), 1);
  EXPECT_NE(sim.wait_line("connection 1: poll 2 at byte 2, answer in 200 ms"), "");
  EXPECT_EQ(read_n(fd, 2), "OK");
  EXPECT_NE(sim.wait_line("connection 1: sent poll answer"), "");
  close(fd);
}

TEST(KorsimData, DropsAtAPollInsteadOfAnsweringIt) {
  TempDir dir;
  Korsim sim;
  ASSERT_TRUE(
      sim.start({"--addr=127.0.5.62", "--data-port=9100", "--poll-string=\\x05", "--poll-answer=OK",
                 "--poll-ignore=1", "--poll-drop", "--out=" + dir.path()}));
  int fd = tcp_connect("127.0.5.62", 9100);
  ASSERT_GE(fd, 0);
  // The literal is split because a hex escape takes all hex digits that follow: "\x05b" would be
  // one character. The six bytes have polls at 2 and 4; the first is ignored, the second drops the
  // connection, so 4 bytes are stored and "cd" is not.
  ASSERT_EQ(write(fd,
                  "a\x05"
                  "b\x05"
                  "cd",
                  6),
            6);  // the second poll drops it
  std::string line = sim.wait_line("connection 1: dropped (at poll 2, closed)");
  EXPECT_NE(line.find(" 4 bytes stored in"), std::string::npos) << line;
  EXPECT_EQ(slurp(Korsim::stored_path(line)),
            "a\x05"
            "b\x05");
  // Either an orderly end or a reset will do, as "cd" may still be unread when korsim closes. Only
  // -1, a connection that never ended, fails.
  EXPECT_GE(ending_of(fd), 0);
  close(fd);
}

// The option --data-port may be given more than once, and each port greets. The client reads the 7
// bytes without having sent anything.
TEST(KorsimData, GreetsEveryConnectionWhenTold) {
  TempDir dir;
  Korsim sim;
  ASSERT_TRUE(sim.start({"--addr=127.0.5.61", "--data-port=9100", "--data-port=9101",
                         "--data-greeting=HELLO\\r\\n", "--out=" + dir.path()}));
  for (uint16_t port : {9100, 9101}) {
    int fd = tcp_connect("127.0.5.61", port);
    ASSERT_GE(fd, 0) << port;
    EXPECT_EQ(read_n(fd, 7), "HELLO\r\n") << port;
    close(fd);
  }
}

TEST(KorsimData, DropsAfterSomeBytesKeepingThem) {
  struct Case {
    bool reset;
    int ending;  // what the client's read sees
  } cases[] = {{false, 0}, {true, ECONNRESET}};
  int host = 70;
  for (const Case& c : cases) {
    std::string server = "127.0.5." + std::to_string(host++);
    TempDir dir;
    Korsim sim;
    std::vector<std::string> args{"--addr=" + server, "--data-port=9100", "--drop-after-bytes=100",
                                  "--out=" + dir.path()};
    if (c.reset) args.push_back("--drop-reset");
    ASSERT_TRUE(sim.start(args));
    int fd = tcp_connect(server, 9100);
    ASSERT_GE(fd, 0);
    std::string sent = bytes_of(60);
    ASSERT_EQ(write(fd, sent.data(), sent.size()), 60);
    // Makes sure the first 60 bytes are on a connection korsim has taken before more are sent. The
    // limit of 100 then falls inside the second write: 60 bytes of the first and 40 of the second
    // are stored.
    ASSERT_NE(sim.wait_line("connection 1 from"), "");
    std::string more = bytes_of(60);
    ASSERT_EQ(write(fd, more.data(), more.size()), 60);
    std::string line = sim.wait_line("connection 1: dropped (after 100 bytes");
    EXPECT_NE(line.find(c.reset ? "reset" : "closed"), std::string::npos) << line;
    EXPECT_NE(line.find("100 bytes stored in"), std::string::npos) << line;
    EXPECT_EQ(slurp(Korsim::stored_path(line)), (sent + more).substr(0, 100));
    int ending = ending_of(fd);
    // The system resets a connection closed with bytes still unread.
    if (c.reset) {
      EXPECT_EQ(ending, c.ending);
    } else {
      EXPECT_GE(ending, 0);
    }
    close(fd);
  }
}

// The faults of a print server that stops taking a job, or takes it and
// holds the connection: what korsim stores, says and does to the client.
TEST(KorsimData, StallsDropsWhenIdleAndKeepsOpenAsTold) {
  struct Case {
    std::vector<std::string> options;
    const char* event;       // what korsim says once the client has sent
    size_t stored_at_event;  // bytes stored by then
    bool reads_again;        // the client's bytes are all stored at last
    int ending;              // what the client's read sees after its own end
  } cases[] = {
      {{"--stall-after-bytes=100"},
       "connection 1: stalled after 100 bytes, reading no more",
       100,
       false,
       -1},
      {{"--stall-after-bytes=100", "--stall-secs=0.2"},
       "connection 1: stalled after 100 bytes, reading again in 200 ms",
       100,
       true,
       0},
      {{"--drop-when-idle=0.2"},
       "connection 1: dropped (after 200 ms without data, 6000 bytes, closed)",
       6000,
       false,
       0},
      {{"--keep-open=0.3"}, "connection 1: closed after being kept open", 6000, true, 0},
  };
  int host = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    std::string server = "127.0.5." + std::to_string(host++);
    TempDir dir;
    Korsim sim;
    std::vector<std::string> args{"--addr=" + server, "--data-port=9100", "--out=" + dir.path()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ASSERT_TRUE(sim.start(args));
    int fd = tcp_connect(server, 9100);
    ASSERT_GE(fd, 0);
    std::string sent = bytes_of(6000);
    // The write succeeds even where korsim stops reading at 100 bytes, because the system's socket
    // buffers hold the rest.
    ASSERT_EQ(write(fd, sent.data(), sent.size()), 6000);
    std::string line = sim.wait_line("connection 1 from");
    ASSERT_NE(line.find("storing in "), std::string::npos) << line;
    // The path is the rest of the line after "storing in ", 11 characters. It is taken from the
    // opening line because a stalled connection has no closing line to take it from.
    std::string path = line.substr(line.find("storing in ") + 11);
    // Ends the client's sending side only, so the client can still see when korsim closes. The 100
    // ms check has to stay shorter than the 300 ms the connection is kept open.
    if (c.options[0] == "--keep-open=0.3") {
      shutdown(fd, SHUT_WR);
      EXPECT_NE(sim.wait_line("the sender ended its data, 6000 bytes stored; kept open"), "");
      EXPECT_FALSE(readable(fd, 100));  // not closed yet
    }
    EXPECT_NE(sim.wait_line(c.event), "");
    // For the stall of 0.2 s the file must be looked at before korsim reads on, so nothing slow
    // belongs between the event and this line.
    EXPECT_EQ(slurp(path).size(), c.stored_at_event);
    // Once ending_of has returned 0 korsim has closed its side, and the file can be compared
    // whole. The endless stall has ending -1 and is not waited for, as that would use up the full
    // safety limit.
    if (c.reads_again) {
      shutdown(fd, SHUT_WR);
      EXPECT_EQ(ending_of(fd), c.ending);
      EXPECT_EQ(slurp(path), sent);
    } else if (c.ending >= 0) {
      EXPECT_EQ(ending_of(fd), c.ending);
    }
    close(fd);
  }
}

TEST(KorsimData, DropsAtOnceOrAfterATimeOnlyTheFirstConnections) {
  struct Case {
    const char* option;
    const char* event;
  } cases[] = {
      {"--drop-after-bytes=0", "connection 1: dropped (after 0 bytes, closed)"},
      {"--drop-after-secs=0.1", "connection 1: dropped (after 100 ms, closed)"},
  };
  int host = 80;
  for (const Case& c : cases) {
    std::string server = "127.0.5." + std::to_string(host++);
    TempDir dir;
    Korsim sim;
    ASSERT_TRUE(sim.start({"--addr=" + server, "--data-port=9100", c.option, "--drop-conns=1",
                           "--out=" + dir.path()}));
    int first = tcp_connect(server, 9100);
    ASSERT_GE(first, 0);
    // The client has sent nothing, so no unread bytes can turn the close into a reset and the end
    // is exactly 0.
    EXPECT_EQ(ending_of(first), 0) << c.option;
    EXPECT_NE(sim.wait_line(c.event), "") << c.option;
    close(first);

    // --drop-conns=1 has been used up by the first connection, so this one is served normally and
    // its data kept.
    int second = tcp_connect(server, 9100);
    ASSERT_GE(second, 0);
    ASSERT_EQ(write(second, "kept", 4), 4);
    close(second);
    std::string line = sim.wait_line("connection 2: closed by the peer");
    EXPECT_EQ(slurp(Korsim::stored_path(line)), "kept") << c.option;
  }
}

TEST(KorsimData, RefusesTheFirstConnectionsByReset) {
  TempDir dir;
  Korsim sim;
  ASSERT_TRUE(
      sim.start({"--addr=127.0.5.90", "--data-port=9100", "--refuse=2", "--out=" + dir.path()}));
  for (int i = 1; i <= 2; ++i) {
    int fd = tcp_connect("127.0.5.90", 9100);
    // A connect that returns late may meet the reset itself.
    EXPECT_EQ(fd >= 0 ? ending_of(fd) : errno, ECONNRESET) << i;
    EXPECT_NE(sim.wait_line("refused (reset at once, " + std::to_string(i) + " of 2)"), "");
    if (fd >= 0) close(fd);
  }
  int fd = tcp_connect("127.0.5.90", 9100);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "third", 5), 5);
  close(fd);
  // Refused connections get no number: the third connect is korsim's connection 1.
  std::string line = sim.wait_line("connection 1: closed by the peer");
  EXPECT_EQ(slurp(Korsim::stored_path(line)), "third");
}

TEST(KorsimData, RefusesConnectsUntilItListens) {
  TempDir dir;
  Korsim sim;
  ASSERT_TRUE(sim.start(
      {"--addr=127.0.5.91", "--data-port=9100", "--refuse-secs=0.3", "--out=" + dir.path()}));
  // Cleared so that an ECONNREFUSED left over from earlier can't satisfy the check below. Unlike
  // --refuse, which resets connections it took, --refuse-secs leaves the port without a listener,
  // so the connect itself fails.
  errno = 0;
  EXPECT_EQ(tcp_connect("127.0.5.91", 9100), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  // Connecting before this line could still be refused; the line marks the end of the 0.3 s.
  ASSERT_NE(sim.wait_line("data port 9100: listening"), "");
  int fd = tcp_connect("127.0.5.91", 9100);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
}

// A korsim that is killed dies whole, as a print server that crashes does:
// its data port stops answering at once and a new korsim can take it.
TEST(KorsimData, KilledItsServicesEndWithIt) {
  TempDir dir;
  Korsim sim;
  ASSERT_TRUE(sim.start({"--addr=127.0.5.92", "--data-port=9100", "--out=" + dir.path()}));
  sim.stop(SIGKILL);
  int fd = -1;
  // Up to 500 tries 10 ms apart, about 5 s, since the port may answer briefly after the kill. If
  // it never stops, fd keeps the number of the last connection and the check for -1 fails.
  for (int i = 0; i < safety_ms / 10; ++i) {
    fd = tcp_connect("127.0.5.92", 9100);
    if (fd < 0) break;
    close(fd);
    usleep(10 * 1000);
  }
  EXPECT_EQ(fd, -1) << "the data port still answers";
  Korsim again;
  EXPECT_TRUE(again.start({"--addr=127.0.5.92", "--data-port=9100", "--out=" + dir.path()}))
      << again.events();
}

TEST(KorsimOptions, RefusesBadValues) {
  // Each is wrong in its own way: 300 does not fit the one byte of a reason, --drop-reset takes no
  // value, and the times in 5,2 run backwards.
  const char* bad[] = {
      "--queue-answer=bogus",
      "--queue-answer=reject:300",
      "--queue-end=queue",
      "--queue-end=type:1:2",
      "--poll-string=",
      "--poll-answer=\\x00",
      "--data-port=0",
      "--drop-reset=1",
      "--queue-progress-every=-1",
      "--callback-from=nowhere",
      "--report-at=5,2",
      "--report-at=5:x",
      "--stall-after-bytes=-1",
  };
  for (const char* option : bad) {
    // Started by hand and not through Korsim, because the exit status is what counts here.
    pid_t pid = fork();
    if (pid == 0) {
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      execl(KORSIM_PATH, KORSIM_PATH, "--addr=127.0.5.99", "--queue", option, nullptr);
      // Reached only when exec failed. 127 can't be mistaken for the expected 2, and _exit keeps
      // the child from running the test program's own exit handlers.
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Being killed by a signal fails as well: korsim has to end by itself with status 2.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << option;
  }
}
