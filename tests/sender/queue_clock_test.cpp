// The queued mode's wait for the call-back on a clock the test owns: the
// transport below the sender is played here, so a five-minute cycle runs in
// an instant and every call and datagram arrives at the second the case says.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/clock.h"
#include "sender/connect.h"
#include "sender/state.h"
#include "transport/transport.h"

namespace {

// What the print server and a stranger do, in seconds after the server
// answered the queue request (0: never).
struct Script {
  long stranger_calls_every = 0;
  long stranger_datagrams_every = 0;
  long report_at = 0;  // one progress report from the server
  long server_calls_at = 0;
  unsigned char report_type = 0x01;  // the report's type and reason
  unsigned char report_reason = 0;
};

const uint32_t server = htonl(0x0A000001);    // 10.0.0.1
const uint32_t stranger = htonl(0x0A000063);  // 10.0.0.99
constexpr int server_fd = 101, stranger_fd = 102;
// Far past any cycle: the played server calls back here, so a sender that
// never ends its cycle ends the test instead of hanging it.
constexpr long give_up_at = 3600;

struct Played {
  Script script;
  time_t now = 1000000;
  time_t answered = 0;  // when the queue request was answered
  bool request_sent = false;
  long stranger_calls = 0, stranger_datagrams = 0;
  bool reported = false;
  time_t last_word = 0;  // the answer, or the report once the sender read it
  time_t report_read_at = 0;
} played;

time_t played_now() { return played.now; }
unsigned played_sleep(unsigned s) {
  played.now += s;
  return 0;
}

long since_answer() { return static_cast<long>(played.now - played.answered); }

// The next time (after the answer) of the n+1-th event of a series.
long next_of(long every, long done) { return every > 0 ? every * (done + 1) : -1; }

}  // namespace

// --- The transport, played ------------------------------------------------------

const TransportInfo transport_info = {"SOCK ", 1, "TCP/IP INTERFACE=SOCKETS"};

namespace kor {
uint32_t inet_addr(const char*) { return server; }
int gethostname(char* buf, std::size_t size) { return snprintf(buf, size, "host") < 0 ? -1 : 0; }
}  // namespace kor
int lookup_host(const char*, uint32_t*) { return -1; }
int tcp_open() {
  sender.tcpskt = 10;
  return 0;
}
int listen_for_callback(int) { return 0; }
int set_options(int) { return 0; }
int direct_endpoint() { return -1; }
int connect_endpoint(int, const sockaddr_in*) { return -1; }
void after_direct_connect() {}
int udp_endpoint(int) {
  sender.udpskt = 11;
  return 0;
}
int endpoint_close(int) { return 0; }
int netread(int, char*, int, int) {
  errno = EIO;
  return -1;
}
int netwrite(int, const char*, int count) { return count; }
void hold_stream(int) {}
int push_stream(int) { return 0; }
char* stream_room(int, int) { return nullptr; }
int lend_stream(int, const char*, std::size_t, int, off_t) { return -1; }
int lend_bytes(int, const char*, std::size_t) { return -1; }
int release_bytes(int) { return 0; }
int unacknowledged(int) { return 0; }
int release_connection(int) { return 0; }
void abort_connection(int) {}
std::size_t dropped_bytes(int) { return 0; }

int l___send_dg(int, const unsigned char*, int count) {
  played.request_sent = true;
  return count;
}

namespace {

// When the next call comes (seconds after the answer), and whether it is the
// stranger's.
long next_call(bool* from_stranger) {
  const Script& s = played.script;
  long stranger_at = next_of(s.stranger_calls_every, played.stranger_calls);
  long server_at = s.server_calls_at > 0 ? s.server_calls_at : give_up_at;
  *from_stranger = stranger_at > 0 && stranger_at < server_at;
  return *from_stranger ? stranger_at : server_at;
}

// When the next datagram comes (-1: none), and whether it is the server's
// report.
long next_datagram(bool* is_report) {
  const Script& s = played.script;
  long stranger_at = next_of(s.stranger_datagrams_every, played.stranger_datagrams);
  long report = s.report_at > 0 && !played.reported ? s.report_at : -1;
  *is_report = report > 0 && (stranger_at < 0 || report <= stranger_at);
  return *is_report ? report : stranger_at;
}

// Moves the clock to at (seconds after the answer) when it lies ahead.
void advance_to(long at) {
  if (at > since_answer()) played.now = played.answered + at;
}

}  // namespace

int wait_call_or_datagram(int, int, int seconds) {
  bool stranger = false, report = false;
  long call = next_call(&stranger), datagram = next_datagram(&report);
  long deadline = since_answer() + seconds;
  long first = datagram >= 0 && datagram < call ? datagram : call;
  if (first > deadline) {
    played.now = played.answered + deadline;
    errno = EINTR;
    return -1;
  }
  advance_to(first);
  return (call == first ? call_waiting : 0) | (datagram == first ? datagram_waiting : 0);
}

int l___accept(int, sockaddr_in* peer, int* peer_len, int seconds) {
  bool stranger_first = false;
  long at = next_call(&stranger_first);
  if (at > since_answer() + seconds) {
    played.now += seconds;
    errno = EINTR;
    return -1;
  }
  advance_to(at);
  memset(peer, 0, sizeof *peer);
  peer->sin_family = AF_INET;
  peer->sin_addr.s_addr = stranger_first ? stranger : server;
  *peer_len = sizeof *peer;
  if (stranger_first) ++played.stranger_calls;
  return stranger_first ? stranger_fd : server_fd;
}

int l___recv_dg(int, unsigned char* buf, int room, int seconds) {
  memset(buf, 0, static_cast<size_t>(room));
  memset(&sender.serv_tmp_addr, 0, sizeof sender.serv_tmp_addr);
  if (played.request_sent) {  // the server queues the job at once
    played.request_sent = false;
    played.answered = played.last_word = played.now;
    buf[60] = 0x40;
    sender.serv_tmp_addr.sin_addr.s_addr = server;
    return 70;
  }
  bool report_first = false;
  long at = next_datagram(&report_first);
  if (at < 0 || at > since_answer() + seconds) {
    played.now += seconds;
    errno = EINTR;
    return -1;
  }
  advance_to(at);
  buf[60] = report_first ? played.script.report_type : 0x01;  // 0x01: progress
  buf[61] = report_first ? played.script.report_reason : 0;
  sender.serv_tmp_addr.sin_addr.s_addr = report_first ? server : stranger;
  if (report_first) {
    played.reported = true;
    played.report_read_at = played.now;
    played.last_word = played.now;
  } else {
    ++played.stranger_datagrams;
  }
  return 70;
}

// --- The cases ----------------------------------------------------------------

namespace {

class QueueClock : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = kor_clock;
    kor_clock = {played_now, played_sleep};
  }
  void TearDown() override {
    sender = SenderState{};
    kor_clock = saved_;
  }
  // A fresh run against script, its log in memory.
  void begin(const Script& script) {
    played = Played{};
    played.script = script;
    sender = SenderState{};
    sender.lfp = tmpfile();
    sender.timestamp = played.now;
    sender.do_queue = 1;
    sender.max_connects = 0;  // one cycle, then the run gives up
    sender.target_address = server;
    sender.job_id = "j1";
  }
  void end() {
    fclose(sender.lfp);
    sender.lfp = nullptr;
  }
  std::string log() {
    fflush(sender.lfp);
    std::string text;
    char buf[4096];
    rewind(sender.lfp);
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, sender.lfp)) > 0) text.append(buf, n);
    return text;
  }
  static int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  Clock saved_{};
};

TEST_F(QueueClock, TheServersSilenceIsCountedInTimeWhateverStrangersDo) {
  struct Case {
    const char* what;
    Script script;
    long ends_at;  // seconds after the server's last word; the cycle may take one more
    bool connected;
  } cases[] = {
      {"no stranger: five waits of 61 seconds", {}, 305, false},
      {"a stranger calls every 30 seconds", {30, 0, 0, 0}, 305, false},
      {"a stranger sends a datagram every 10 seconds", {0, 10, 0, 0}, 305, false},
      {"both, every 7 seconds", {7, 7, 0, 0}, 305, false},
      // The report comes at 200 s, among the stranger's calls, and is read
      // at once: the count starts again from there.
      {"the server's report starts the count again", {30, 0, 200, 0}, 305, false},
      {"the server calls back at 250 s among the strangers", {30, 10, 0, 250}, 250, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    begin(c.script);

    int result = get_connected();
    long took = static_cast<long>(played.now - played.last_word);
    std::string text = log();
    if (c.connected) {
      EXPECT_EQ(result, 0) << text;
      EXPECT_EQ(sender.conskt, server_fd);
      EXPECT_EQ(took, c.ends_at);
      EXPECT_EQ(count_of(text, "connection failed, timeout"), 0) << text;
    } else {
      // Never the stranger's connection, and the cycle ended by the clock.
      EXPECT_EQ(result, -1) << text;
      EXPECT_NE(sender.conskt, stranger_fd);
      EXPECT_GE(took, c.ends_at) << text;
      EXPECT_LE(took, c.ends_at + 1) << text;
      EXPECT_EQ(count_of(text, "FATAL ERROR -  connection failed, timeout\n"), 1) << text;
      EXPECT_EQ(count_of(text, "FATAL ERROR -  qensend termination: cannot connect\n"), 1);
    }
    EXPECT_EQ(count_of(text, "Job request id = j1"), 1);
    EXPECT_EQ(count_of(text, "Refused call from 10.0.0.99: not the print server\n"),
              played.stranger_calls);
    EXPECT_EQ(count_of(text, "Server Status Report"), c.script.report_at > 0 ? 1 : 0);
    if (c.script.report_at > 0) {
      EXPECT_EQ(played.report_read_at - played.answered, c.script.report_at);
    }
    end();
  }
}

// Every report is read and acted on the second it arrives, whatever the
// cycle was waiting for: not only once a call-back wait has run out.
TEST_F(QueueClock, AReportIsActedOnTheSecondItArrives) {
  struct Case {
    const char* what;
    unsigned char type, reason;
    long ends_at;  // seconds after the answer
    int result;
    const char* line;  // the fatal line that ends the cycle
  } cases[] = {
      {"progress: the silence is counted from the report", 0x01, 0, 45 + 305, -1,
       "FATAL ERROR -  connection failed, timeout\n"},
      {"deleted by the operator", 0xC0, 0, 45, -1,
       "FATAL ERROR -  connection failed, operator deleted\n"},
      {"rejected for good", 0x80, 12, 45, -1, "FATAL ERROR -  connection failed, rejected\n"},
      {"rejected for now", 0x80, 5, 45, -1, "server queue full\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Script script;
    script.report_at = 45;  // in the first wait for the call-back, which would last 60 s
    script.report_type = c.type;
    script.report_reason = c.reason;
    begin(script);

    int result = get_connected();
    std::string text = log();
    EXPECT_EQ(result, c.result) << text;
    EXPECT_EQ(played.report_read_at - played.answered, 45) << text;
    EXPECT_EQ(static_cast<long>(played.now - played.answered), c.ends_at) << text;
    EXPECT_EQ(count_of(text, "Server Status Report"), 1) << text;
    EXPECT_EQ(count_of(text, c.line), 1) << text;
    end();
  }
}

}  // namespace
