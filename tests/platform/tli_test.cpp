// The transport interface stand-in, on loopback addresses 127.0.4.x.
#include "platform/tli.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

sockaddr_in inet(const char* ip, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, ip, &sa.sin_addr);
  return sa;
}

netbuf buf_of(sockaddr_in& sa, unsigned len = T_INET_ADDRLEN) {
  return netbuf{T_INET_ADDRLEN, len, reinterpret_cast<char*>(&sa)};
}

// Opens and binds an endpoint; the bound address goes to *bound.
int open_bound(const char* dev, const char* ip, uint16_t port, unsigned qlen, sockaddr_in* bound) {
  int fd = t_open(dev, O_RDWR, nullptr);
  if (fd < 0) return -1;
  sockaddr_in want = inet(ip, port);
  struct t_bind req {
    buf_of(want), qlen
  };
  struct t_bind ret {
    netbuf{T_INET_ADDRLEN, 0, reinterpret_cast<char*>(bound)}, 0
  };
  if (t_bind(fd, &req, &ret) < 0) {
    t_close(fd);
    return -1;
  }
  return fd;
}

// A bound TCP endpoint connected to addr.
int connect_to(const char* ip, sockaddr_in addr) {
  sockaddr_in local{};
  int fd = open_bound("/dev/tcp", ip, 0, 0, &local);
  if (fd < 0) return -1;
  struct t_call call {};
  call.addr = buf_of(addr);
  if (t_connect(fd, &call, nullptr) < 0) {
    t_close(fd);
    return -1;
  }
  return fd;
}

// A connected pair: the caller's end and the end handed over by t_accept.
struct Pair {
  int listener = -1, client = -1, server = -1;
  ~Pair() {
    for (int fd : {listener, client, server})
      if (fd >= 0) t_close(fd);
  }
};

// rcvbuf > 0: the receive buffer of the accepted end, set on the listener so
// that the connection starts with a window no larger.
void make_pair(Pair& p, const char* ip, int rcvbuf = 0) {
  sockaddr_in at{};
  p.listener = open_bound("/dev/tcp", ip, 0, 10, &at);
  ASSERT_GE(p.listener, 0);
  if (rcvbuf > 0) setsockopt(p.listener, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  p.client = connect_to(ip, at);
  ASSERT_GE(p.client, 0);
  sockaddr_in peer{};
  struct t_call call {};
  call.addr = netbuf{T_INET_ADDRLEN, 0, reinterpret_cast<char*>(&peer)};
  ASSERT_EQ(t_listen(p.listener, &call), 0);
  p.server = t_open("/dev/tcp", O_RDWR, nullptr);
  ASSERT_GE(p.server, 0);
  ASSERT_EQ(t_bind(p.server, nullptr, nullptr), 0);
  ASSERT_EQ(t_accept(p.listener, p.server, &call), 0);
}

volatile sig_atomic_t alarms_seen = 0;
void on_alarm(int) { alarms_seen = alarms_seen + 1; }

// Arms a short alarm whose handler has System V semantics: reset on
// delivery and no restart of the interrupted call.
void arm_alarm() {
  struct sigaction sa {};
  sa.sa_handler = on_alarm;
  sa.sa_flags = SA_RESETHAND | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGALRM, &sa, nullptr);
  itimerval it{};
  it.it_value.tv_usec = 100 * 1000;
  setitimer(ITIMER_REAL, &it, nullptr);
}

void disarm_alarm() {
  itimerval it{};
  setitimer(ITIMER_REAL, &it, nullptr);
  signal(SIGALRM, SIG_DFL);
}

volatile sig_atomic_t pipes_seen = 0;
void on_pipe(int) { pipes_seen = pipes_seen + 1; }

// Sends 'f' bytes over fd, without waiting, until every buffer between the
// two ends is full: nothing more goes even after a while. What went.
std::string fill_buffers(int fd) {
  std::string sent;
  char f[1024];
  memset(f, 'f', sizeof f);
  for (int round = 0; round < 100; ++round) {
    std::size_t before = sent.size();
    ssize_t n;
    while ((n = send(fd, f, sizeof f, MSG_DONTWAIT)) > 0)
      sent.append(f, static_cast<std::size_t>(n));
    if (round > 0 && sent.size() == before) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return sent;
}

// Everything that reaches fd until nothing more comes for ms milliseconds
// (or the stream ends).
std::string arrived(int fd, int ms = 100) {
  std::string got;
  pollfd p{fd, POLLIN, 0};
  char b[65536];
  while (poll(&p, 1, ms) > 0) {
    ssize_t n = recv(fd, b, sizeof b, 0);
    if (n <= 0) break;
    got.append(b, static_cast<std::size_t>(n));
  }
  return got;
}

}  // namespace

TEST(TliOpen, KnowsOnlyTheTwoDevices) {
  t_info info{};
  int tcp = t_open("/dev/tcp", O_RDWR, &info);
  ASSERT_GE(tcp, 0);
  EXPECT_EQ(info.servtype, T_COTS_ORD);
  EXPECT_EQ(info.addr, 16);
  EXPECT_EQ(t_getstate(tcp), T_UNBND);
  int udp = t_open("/dev/udp", O_RDWR, &info);
  ASSERT_GE(udp, 0);
  EXPECT_EQ(info.servtype, T_CLTS);
  EXPECT_EQ(t_close(tcp), 0);
  EXPECT_EQ(t_close(udp), 0);

  EXPECT_EQ(t_open("/dev/ticots", O_RDWR, nullptr), -1);
  EXPECT_EQ(t_errno, TBADNAME);
  EXPECT_EQ(t_close(tcp), -1);  // closed already
  EXPECT_EQ(t_errno, TBADF);
}

TEST(TliBind, ReportsTheBoundAddressAndQueue) {
  sockaddr_in bound{};
  int fd = open_bound("/dev/tcp", "127.0.4.10", 0, 10, &bound);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(bound.sin_family, AF_INET);
  EXPECT_EQ(bound.sin_addr.s_addr, inet("127.0.4.10", 0).sin_addr.s_addr);
  EXPECT_NE(bound.sin_port, 0);
  const unsigned char* raw = reinterpret_cast<const unsigned char*>(&bound);
  for (int i = 8; i < 16; ++i) EXPECT_EQ(raw[i], 0) << i;
  EXPECT_EQ(t_getstate(fd), T_IDLE);
  EXPECT_EQ(t_bind(fd, nullptr, nullptr), -1);  // bound once only
  EXPECT_EQ(t_errno, TOUTSTATE);
  t_close(fd);
}

TEST(TliBind, NullRequestBindsAnyAddressAndAFreePort) {
  int fd = t_open("/dev/udp", O_RDWR, nullptr);
  ASSERT_GE(fd, 0);
  sockaddr_in bound = inet("1.2.3.4", 1);
  struct t_bind ret {
    netbuf{T_INET_ADDRLEN, 0, reinterpret_cast<char*>(&bound)}, 7
  };
  ASSERT_EQ(t_bind(fd, nullptr, &ret), 0);
  EXPECT_EQ(ret.addr.len, 16u);
  EXPECT_EQ(ret.qlen, 0u);
  EXPECT_EQ(bound.sin_addr.s_addr, htonl(INADDR_ANY));
  EXPECT_NE(bound.sin_port, 0);
  t_close(fd);
}

TEST(TliBind, BusyPortFailsSoTheSearchMovesOn) {
  sockaddr_in first{};
  int holder = open_bound("/dev/tcp", "127.0.4.11", 0, 10, &first);
  ASSERT_GE(holder, 0);
  uint16_t busy = ntohs(first.sin_port);

  // Search upward from the busy port, as the listener's port search does.
  int fd = t_open("/dev/tcp", O_RDWR, nullptr);
  ASSERT_GE(fd, 0);
  int tries = 0;
  uint16_t got = 0;
  for (uint16_t port = busy; port < busy + 20 && got == 0; ++port) {
    ++tries;
    sockaddr_in want = inet("127.0.4.11", port);
    sockaddr_in back{};
    struct t_bind req {
      buf_of(want), 10
    };
    struct t_bind ret {
      netbuf{T_INET_ADDRLEN, 0, reinterpret_cast<char*>(&back)}, 0
    };
    if (t_bind(fd, &req, &ret) == 0) {
      got = ntohs(back.sin_port);
      EXPECT_EQ(got, port);
      EXPECT_EQ(ret.qlen, 10u);
    } else if (port == busy) {
      EXPECT_EQ(t_errno, TADDRBUSY);
      EXPECT_EQ(t_getstate(fd), T_UNBND);
    }
  }
  EXPECT_GE(tries, 2);
  EXPECT_NE(got, 0);
  EXPECT_NE(got, busy);
  t_close(fd);
  t_close(holder);
}

TEST(TliBind, RefusesBadRecords) {
  struct Case {
    const char* what;
    unsigned len;
    unsigned short family;
    unsigned ret_room;
    int code;
  } cases[] = {
      {"short address", 8, AF_INET, 16, TBADADDR},
      {"wrong family", 16, AF_INET6, 16, TBADADDR},
      {"result too small", 16, AF_INET, 8, TBUFOVFLW},
  };
  for (const Case& c : cases) {
    int fd = t_open("/dev/tcp", O_RDWR, nullptr);
    ASSERT_GE(fd, 0);
    sockaddr_in want = inet("127.0.4.12", 0);
    want.sin_family = c.family;
    sockaddr_in back{};
    struct t_bind req {
      buf_of(want, c.len), 0
    };
    struct t_bind ret {
      netbuf{c.ret_room, 0, reinterpret_cast<char*>(&back)}, 0
    };
    EXPECT_EQ(t_bind(fd, &req, &ret), -1) << c.what;
    EXPECT_EQ(t_errno, c.code) << c.what;
    t_close(fd);
  }
}

TEST(TliListen, HandsTheConnectionToTheNewEndpoint) {
  sockaddr_in at{};
  int listener = open_bound("/dev/tcp", "127.0.4.20", 0, 10, &at);
  ASSERT_GE(listener, 0);
  sockaddr_in caller_addr{};
  int caller = open_bound("/dev/tcp", "127.0.4.21", 0, 0, &caller_addr);
  ASSERT_GE(caller, 0);
  struct t_call out {};
  out.addr = buf_of(at);
  sockaddr_in connected{};
  struct t_call back {};
  back.addr = netbuf{T_INET_ADDRLEN, 0, reinterpret_cast<char*>(&connected)};
  ASSERT_EQ(t_connect(caller, &out, &back), 0);
  EXPECT_EQ(back.addr.len, 16u);
  EXPECT_EQ(connected.sin_port, at.sin_port);

  sockaddr_in peer{};
  struct t_call call {};
  call.addr = netbuf{T_INET_ADDRLEN, 0, reinterpret_cast<char*>(&peer)};
  ASSERT_EQ(t_listen(listener, &call), 0);
  EXPECT_EQ(call.addr.len, 16u);
  EXPECT_EQ(peer.sin_family, AF_INET);
  EXPECT_EQ(peer.sin_addr.s_addr, caller_addr.sin_addr.s_addr);
  EXPECT_EQ(peer.sin_port, caller_addr.sin_port);

  int conn = t_open("/dev/tcp", O_RDWR, nullptr);
  ASSERT_GE(conn, 0);
  ASSERT_EQ(t_bind(conn, nullptr, nullptr), 0);
  struct t_call wrong = call;
  wrong.sequence = call.sequence + 1000;
  EXPECT_EQ(t_accept(listener, conn, &wrong), -1);
  EXPECT_EQ(t_errno, TBADSEQ);
  ASSERT_EQ(t_accept(listener, conn, &call), 0);
  EXPECT_EQ(t_getstate(conn), T_DATAXFER);
  EXPECT_EQ(t_getstate(listener), T_IDLE);

  // Both ways, through the interface and through plain read and write.
  ASSERT_EQ(t_snd(conn, "abc", 3, 0), 3);
  char got[16] = {};
  int flags = -1;
  ASSERT_EQ(t_rcv(caller, got, sizeof got, &flags), 3);
  EXPECT_EQ(flags, 0);
  EXPECT_EQ(std::string(got, 3), "abc");
  ASSERT_EQ(write(caller, "wxyz", 4), 4);
  ASSERT_EQ(read(conn, got, sizeof got), 4);
  EXPECT_EQ(std::string(got, 4), "wxyz");

  t_close(conn);
  t_close(caller);
  t_close(listener);
}

TEST(TliListen, RefusedIndicationResetsTheCaller) {
  sockaddr_in at{};
  int listener = open_bound("/dev/tcp", "127.0.4.22", 0, 10, &at);
  ASSERT_GE(listener, 0);
  int caller = connect_to("127.0.4.23", at);
  ASSERT_GE(caller, 0);
  sockaddr_in peer{};
  struct t_call call {};
  call.addr = netbuf{T_INET_ADDRLEN, 0, reinterpret_cast<char*>(&peer)};
  ASSERT_EQ(t_listen(listener, &call), 0);
  ASSERT_EQ(t_snddis(listener, &call), 0);
  EXPECT_EQ(t_getstate(listener), T_IDLE);

  char b[8];
  EXPECT_EQ(t_rcv(caller, b, sizeof b, nullptr), -1);
  EXPECT_EQ(t_errno, TLOOK);
  EXPECT_EQ(t_look(caller), T_DISCONNECT);
  t_close(caller);
  t_close(listener);
}

TEST(TliConnect, RefusedConnectIsADisconnectEvent) {
  sockaddr_in at{};
  int gone = open_bound("/dev/tcp", "127.0.4.24", 0, 0, &at);
  ASSERT_GE(gone, 0);
  t_close(gone);  // nobody listens on that port now
  sockaddr_in local{};
  int fd = open_bound("/dev/tcp", "127.0.4.24", 0, 0, &local);
  ASSERT_GE(fd, 0);
  struct t_call call {};
  call.addr = buf_of(at);
  EXPECT_EQ(t_connect(fd, &call, nullptr), -1);
  EXPECT_EQ(t_errno, TLOOK);
  EXPECT_EQ(errno, ECONNREFUSED);
  EXPECT_EQ(t_look(fd), T_DISCONNECT);
  t_close(fd);
}

// Every timed wait of the sender is ended by its alarm the same way.
TEST(TliAlarm, EndsABlockedWaitWithSystemErrorAndEintr) {
  struct Case {
    const char* what;
    std::function<int(Pair&, int udp)> call;
  } cases[] = {
      {"t_listen",
       [](Pair& p, int) {
         struct t_call call {};
         return t_listen(p.listener, &call);
       }},
      {"t_rcv",
       [](Pair& p, int) {
         char b[64];
         int flags = 0;
         return t_rcv(p.client, b, sizeof b, &flags);
       }},
      {"t_rcvudata",
       [](Pair&, int udp) {
         char b[70];
         sockaddr_in from{};
         t_unitdata ud{};
         ud.addr = netbuf{T_INET_ADDRLEN, 0, reinterpret_cast<char*>(&from)};
         ud.udata = netbuf{sizeof b, 0, b};
         int flags = 0;
         return t_rcvudata(udp, &ud, &flags);
       }},
  };
  Pair p;
  make_pair(p, "127.0.4.30");
  sockaddr_in udp_at{};
  int udp = open_bound("/dev/udp", "127.0.4.30", 0, 0, &udp_at);
  ASSERT_GE(udp, 0);
  for (const Case& c : cases) {
    alarms_seen = 0;
    arm_alarm();
    errno = 0;
    int r = c.call(p, udp);
    int e = errno;
    int te = t_errno;
    disarm_alarm();
    EXPECT_EQ(r, -1) << c.what;
    EXPECT_EQ(te, TSYSERR) << c.what;
    EXPECT_EQ(e, EINTR) << c.what;
    EXPECT_EQ(alarms_seen, 1) << c.what;
  }
  // The wait left the endpoints usable.
  ASSERT_EQ(t_snd(p.server, "x", 1, 0), 1);
  char b[4];
  EXPECT_EQ(t_rcv(p.client, b, sizeof b, nullptr), 1);
  t_close(udp);
}

TEST(TliRcv, EndOfStreamIsAnEventNotEintr) {
  struct Case {
    const char* what;
    bool reset;
    int event;
    int err;
  } cases[] = {
      {"orderly release", false, T_ORDREL, EPIPE},
      {"abortive close", true, T_DISCONNECT, ECONNRESET},
  };
  for (const Case& c : cases) {
    Pair p;
    make_pair(p, "127.0.4.31");
    ASSERT_EQ(t_snd(p.server, "last", 4, 0), 4);
    if (c.reset) {
      char b[8];
      ASSERT_EQ(t_rcv(p.client, b, sizeof b, nullptr), 4);
      ASSERT_EQ(t_snddis(p.server, nullptr), 0);
    } else {
      t_close(p.server);
      p.server = -1;
      char b[8];
      ASSERT_EQ(t_rcv(p.client, b, sizeof b, nullptr), 4);  // data first, then the end
    }
    for (int round = 0; round < 2; ++round) {  // stays ended, without blocking
      char b[8];
      errno = EINTR;  // a stale time-out must not survive
      EXPECT_EQ(t_rcv(p.client, b, sizeof b, nullptr), -1) << c.what;
      EXPECT_EQ(t_errno, TLOOK) << c.what;
      EXPECT_EQ(errno, c.err) << c.what;
      EXPECT_EQ(t_look(p.client), c.event) << c.what;
    }
  }
}

TEST(TliSnd, BrokenConnectionFailsWithoutSigpipe) {
  struct sigaction sa {
  }, old{};
  sa.sa_handler = on_pipe;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, &old);
  struct Case {
    const char* what;
    bool reset, held;
  } cases[] = {
      {"orderly close", false, false},
      {"reset", true, false},
      {"reset, sends held and pushed", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pipes_seen = 0;
    Pair p;
    make_pair(p, "127.0.4.32");
    if (c.reset) {
      ASSERT_EQ(t_snddis(p.client, nullptr), 0);
    } else {
      t_close(p.client);
      p.client = -1;
    }
    if (c.held) {
      ASSERT_EQ(tli_hold(p.server), 0);
    }
    // The first send after an orderly close may still be taken; the peer's
    // reset makes a later one fail.
    char chunk[1024] = {};
    int r = 0;
    for (int i = 0; i < 1000 && r >= 0; ++i) {
      r = t_snd(p.server, chunk, sizeof chunk, 0);
      if (c.held && r >= 0 && i % 8 == 7) r = tli_push(p.server);
    }
    EXPECT_EQ(r, -1);
    EXPECT_EQ(t_errno, TSYSERR);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(pipes_seen, 0);
  }
  sigaction(SIGPIPE, &old, nullptr);
}

TEST(TliUnitdata, RoundTripCarriesTheSenderAddress) {
  sockaddr_in a_at{}, b_at{};
  int a = open_bound("/dev/udp", "127.0.4.40", 0, 0, &a_at);
  int b = open_bound("/dev/udp", "127.0.4.41", 0, 0, &b_at);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);

  struct Case {
    const char* what;
    unsigned sent;
    unsigned room;
    unsigned len;
    int flags;
  } cases[] = {
      {"fits", 62, 70, 62, 0},
      {"exactly", 70, 70, 70, 0},
      {"cut to the room", 100, 70, 70, T_MORE},
      {"empty datagram", 0, 70, 0, 0},
  };
  for (const Case& c : cases) {
    char data[128];
    for (unsigned i = 0; i < sizeof data; ++i) data[i] = static_cast<char>(i + 1);
    t_unitdata out{};
    out.addr = buf_of(b_at);
    out.udata = netbuf{c.sent, c.sent, data};
    ASSERT_EQ(t_sndudata(a, &out), 0) << c.what;

    char got[128] = {};
    sockaddr_in from{};
    t_unitdata in{};
    in.addr = netbuf{T_INET_ADDRLEN, 0, reinterpret_cast<char*>(&from)};
    in.udata = netbuf{c.room, 0, got};
    int flags = -1;
    ASSERT_EQ(t_rcvudata(b, &in, &flags), 0) << c.what;
    EXPECT_EQ(in.udata.len, c.len) << c.what;
    EXPECT_EQ(flags, c.flags) << c.what;
    EXPECT_EQ(memcmp(got, data, c.len), 0) << c.what;
    EXPECT_EQ(got[c.room], 0) << c.what;  // nothing past the room
    EXPECT_EQ(in.addr.len, 16u) << c.what;
    EXPECT_EQ(memcmp(&from, &a_at, sizeof from), 0) << c.what;
  }

  // The other way, to the address just learnt.
  t_unitdata reply{};
  char word[] = "ok";
  reply.addr = buf_of(a_at);
  reply.udata = netbuf{2, 2, word};
  ASSERT_EQ(t_sndudata(b, &reply), 0);
  char got[8] = {};
  t_unitdata in{};
  in.udata = netbuf{sizeof got, 0, got};
  ASSERT_EQ(t_rcvudata(a, &in, nullptr), 0);
  EXPECT_EQ(std::string(got, in.udata.len), "ok");
  EXPECT_EQ(in.addr.len, 0u);  // no room asked for the address

  // Stream calls on a datagram endpoint and the reverse.
  EXPECT_EQ(t_rcv(a, got, sizeof got, nullptr), -1);
  EXPECT_EQ(t_errno, TNOTSUPPORT);
  t_close(a);
  t_close(b);
}

TEST(TliHold, GathersSmallSendsIntoLargeOnesInOrder) {
  Pair p;
  make_pair(p, "127.0.4.50");
  ASSERT_EQ(tli_hold(p.client), 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(t_snd(p.client, "abc", 3, 0), 3);
  EXPECT_EQ(arrived(p.server), "");  // held
  ASSERT_EQ(tli_push(p.client), 0);
  EXPECT_EQ(arrived(p.server), "abcabcabc");
  EXPECT_EQ(tli_push(p.client), 0);  // no longer holding: nothing to do

  // More chunks than the queue holds: it goes out whole when the first
  // that does not fit comes.
  const int chunks = static_cast<int>(tli_queue_size / 1024) + 8;
  std::string all;
  for (int i = 0; i < chunks; ++i) all += std::string(1024, static_cast<char>('A' + i % 26));
  ASSERT_EQ(tli_hold(p.client), 0);
  for (int i = 0; i < chunks; ++i) ASSERT_EQ(t_snd(p.client, all.data() + i * 1024, 1024, 0), 1024);
  std::string first = arrived(p.server);
  EXPECT_EQ(first.size(), tli_queue_size);
  ASSERT_EQ(tli_push(p.client), 0);
  EXPECT_TRUE(first + arrived(p.server) == all);

  // Not held: every send goes straight out.
  ASSERT_EQ(t_snd(p.client, "now", 3, 0), 3);
  EXPECT_EQ(arrived(p.server), "now");
}

TEST(TliHold, OtherCallsOnTheEndpointDeliverFirst) {
  for (const char* call : {"t_look", "t_rcv", "t_close", "exit"}) {
    SCOPED_TRACE(call);
    Pair p;
    make_pair(p, "127.0.4.51");
    std::string what = call;
    if (what == "exit") {
      pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        int ok = tli_hold(p.client) == 0 && t_snd(p.client, "first", 5, 0) == 5;
        exit(ok ? 0 : 1);
      }
      int status = 0;
      waitpid(child, &status, 0);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      EXPECT_EQ(arrived(p.server), "first");
      continue;
    }
    ASSERT_EQ(tli_hold(p.client), 0);
    ASSERT_EQ(t_snd(p.client, "first", 5, 0), 5);
    if (what == "t_look") {
      EXPECT_EQ(t_look(p.client), 0);
    } else if (what == "t_rcv") {
      ASSERT_EQ(t_snd(p.server, "x", 1, 0), 1);
      char b[4];
      EXPECT_EQ(t_rcv(p.client, b, sizeof b, nullptr), 1);
    } else {
      EXPECT_EQ(t_close(p.client), 0);
      p.client = -1;
    }
    EXPECT_EQ(arrived(p.server), "first");
  }
}

TEST(TliHold, AbortThrowsTheQueueAway) {
  Pair p;
  make_pair(p, "127.0.4.52");
  ASSERT_EQ(tli_hold(p.client), 0);
  ASSERT_EQ(t_snd(p.client, "lost", 4, 0), 4);
  ASSERT_EQ(t_snddis(p.client, nullptr), 0);
  char b[8];
  EXPECT_EQ(t_rcv(p.server, b, sizeof b, nullptr), -1);
  EXPECT_EQ(t_errno, TLOOK);
  EXPECT_EQ(t_look(p.server), T_DISCONNECT);
}

TEST(TliHold, OnlyAConnectedStreamHolds) {
  sockaddr_in at{};
  int udp = open_bound("/dev/udp", "127.0.4.54", 0, 0, &at);
  ASSERT_GE(udp, 0);
  int tcp = t_open("/dev/tcp", O_RDWR, nullptr);
  ASSERT_GE(tcp, 0);
  ASSERT_EQ(t_bind(tcp, nullptr, nullptr), 0);
  struct Case {
    int fd, t_errno_wanted;
  } cases[] = {{udp, TNOTSUPPORT}, {tcp, TOUTSTATE}, {-1, TBADF}, {999, TBADF}};
  for (const Case& c : cases) {
    EXPECT_EQ(tli_hold(c.fd), -1) << c.fd;
    EXPECT_EQ(t_errno, c.t_errno_wanted) << c.fd;
  }
  EXPECT_EQ(tli_push(tcp), 0);  // never held
  EXPECT_EQ(tli_push(-1), -1);
  t_close(udp);
  t_close(tcp);
}

TEST(TliHold, AlarmEndsADeliveryThePeerDoesNotTakeAndTheRestWaits) {
  {
    Pair p;
    make_pair(p, "127.0.4.55");
    int small = 4096;
    setsockopt(p.client, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(p.server, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string sent = fill_buffers(p.client);
    ASSERT_EQ(tli_hold(p.client), 0);
    std::string queued;
    for (int i = 0; i < 31 * 1024; ++i) queued += static_cast<char>('a' + i % 26);
    for (int i = 0; i < 31; ++i)
      ASSERT_EQ(t_snd(p.client, queued.data() + i * 1024, 1024, 0), 1024);

    // The peer reads once t_rcv is over, or after 3 seconds should the
    // alarm not end it.
    std::string got;
    std::atomic<bool> over{false};
    std::thread reader([&] {
      pollfd pf{p.server, POLLIN, 0};
      char in[65536];
      for (int i = 0; i < 300 && !over; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      while (got.size() < sent.size() + queued.size() && poll(&pf, 1, 2000) > 0) {
        ssize_t n = recv(p.server, in, sizeof in, 0);
        if (n <= 0) break;
        got.append(in, static_cast<std::size_t>(n));
      }
      if (!over)
        send(p.server, "x", 1, MSG_NOSIGNAL);  // a t_rcv still waiting ends, the test fails
    });
    alarms_seen = 0;
    auto start = std::chrono::steady_clock::now();
    arm_alarm();
    char b[4];
    int r = t_rcv(p.client, b, sizeof b, nullptr);
    int terrno = t_errno, err = errno;
    disarm_alarm();
    over = true;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(r, -1);
    EXPECT_EQ(terrno, TSYSERR);
    EXPECT_EQ(err, EINTR);
    EXPECT_EQ(alarms_seen, 1);

    EXPECT_EQ(tli_push(p.client), 0);  // the rest, once the peer reads again
    reader.join();
    EXPECT_EQ(got.size(), sent.size() + queued.size());
    EXPECT_TRUE(got == sent + queued);
  }
}

TEST(TliHold, AlarmCutsADeliveryShortAndOnlyTheRestGoesLater) {
  // Buffers between the two ends far smaller than the queue.
  Pair p;
  int small = 4096;
  make_pair(p, "127.0.4.59", small);
  setsockopt(p.client, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  // 31 KiB without a period, so a byte sent twice or left out shows.
  std::string queued;
  for (int i = 0; i < 31 * 1024; ++i) queued += static_cast<char>(i * 7 + i / 256);
  ASSERT_EQ(tli_hold(p.client), 0);
  for (int i = 0; i < 31; ++i) ASSERT_EQ(t_snd(p.client, queued.data() + i * 1024, 1024, 0), 1024);

  // The peer takes 256 bytes every 5 ms: the delivery is still under way
  // when the alarm comes, with part of the queue gone out.
  std::mutex m;
  std::string got;
  auto received = [&] {
    std::lock_guard<std::mutex> lock(m);
    return got.size();
  };
  std::atomic<bool> pushed{false};  // then whatever still comes, and no more
  std::thread reader([&] {
    pollfd pf{p.server, POLLIN, 0};
    char in[256];
    while (poll(&pf, 1, pushed ? 100 : 3000) > 0) {
      ssize_t n = recv(p.server, in, sizeof in, 0);
      if (n <= 0) break;
      {
        std::lock_guard<std::mutex> lock(m);
        got.append(in, static_cast<std::size_t>(n));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  alarms_seen = 0;
  arm_alarm();
  int r = tli_push(p.client);
  int terrno = t_errno, err = errno;
  disarm_alarm();
  EXPECT_EQ(r, -1);
  EXPECT_EQ(terrno, TSYSERR);
  EXPECT_EQ(err, EINTR);
  EXPECT_EQ(alarms_seen, 1);

  // What the cut delivery sent reaches the peer, and nothing more until
  // the next call: part of the queue, not all of it, not none.
  std::size_t first = received();
  for (int quiet = 0; quiet < 40; ++quiet) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::size_t now = received();
    if (now != first) quiet = 0;
    first = now;
  }
  EXPECT_GT(first, 0u);
  EXPECT_LT(first, queued.size());

  EXPECT_EQ(tli_push(p.client), 0);
  pushed = true;
  reader.join();
  EXPECT_EQ(got.size(), queued.size());
  EXPECT_TRUE(got == queued);
}

TEST(TliHold, ExitDoesNotWaitForAPeerThatDoesNotRead) {
  Pair p;
  make_pair(p, "127.0.4.58");
  int small = 4096;
  setsockopt(p.server, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string queued;
  for (int i = 0; i < 31 * 1024; ++i) queued += static_cast<char>('a' + i % 26);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setsockopt(p.client, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    fill_buffers(p.client);
    tli_hold(p.client);
    for (int i = 0; i < 31; ++i) t_snd(p.client, queued.data() + i * 1024, 1024, 0);
    exit(0);
  }
  close(p.client);  // the child's end alone: its exit ends the connection
  p.client = -1;
  int status = -1;
  for (int i = 0; i < 1000 && waitpid(child, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  if (!WIFEXITED(status)) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  // What went out is the filling, then the start of the queue, once; what
  // was left behind makes the end a reset, never an orderly end.
  std::string got;
  char in[65536];
  ssize_t n;
  while ((n = recv(p.server, in, sizeof in, 0)) > 0) got.append(in, static_cast<std::size_t>(n));
  EXPECT_EQ(n, -1);
  EXPECT_EQ(errno, ECONNRESET);
  std::size_t fill = got.find_first_not_of('f');
  if (fill == std::string::npos) fill = got.size();
  EXPECT_TRUE(got.substr(fill) == queued.substr(0, got.size() - fill));
}

TEST(TliHold, AFailedDeliveryIsReportedOnceByTheNextCall) {
  struct Case {
    const char* what;
    bool other_hold;  // the delivery happens because another endpoint holds
    bool by_close;    // reported by t_close, else by tli_push
  } cases[] = {
      {"t_look delivers, tli_push reports", false, false},
      {"t_look delivers, t_close reports", false, true},
      {"another endpoint's hold delivers, tli_push reports", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pair p, other;
    make_pair(p, "127.0.4.56");
    make_pair(other, "127.0.4.56");
    ASSERT_EQ(t_snddis(p.server, nullptr), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(tli_hold(p.client), 0);
    ASSERT_EQ(t_snd(p.client, "lost", 4, 0), 4);
    if (c.other_hold) {
      EXPECT_EQ(tli_hold(other.client), 0);
      EXPECT_EQ(tli_push(other.client), 0);
    } else {
      EXPECT_EQ(t_look(p.client), T_DISCONNECT);
    }
    if (c.by_close) {
      EXPECT_EQ(t_close(p.client), -1);
      p.client = -1;
    } else {
      EXPECT_EQ(tli_push(p.client), -1);
    }
    EXPECT_EQ(t_errno, TSYSERR);
    EXPECT_EQ(errno, EPIPE);
    if (!c.by_close) {
      EXPECT_EQ(tli_push(p.client), 0);  // reported once
    }
  }
}

TEST(TliHold, ANewConnectionOnTheSameNumberIsNotHeld) {
  // A descriptor closed behind the layer's back, its number reused.
  Pair p;
  make_pair(p, "127.0.4.57");
  sockaddr_in at{};
  int listener = open_bound("/dev/tcp", "127.0.4.57", 0, 10, &at);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(tli_hold(p.client), 0);
  ASSERT_EQ(t_snd(p.client, "OLD", 3, 0), 3);
  int number = p.client;
  close(p.client);
  p.client = -1;
  int again = connect_to("127.0.4.57", at);
  ASSERT_GE(again, 0);
  EXPECT_EQ(again, number);  // the lowest free number
  struct t_call call {};
  ASSERT_EQ(t_listen(listener, &call), 0);
  int server = t_open("/dev/tcp", O_RDWR, nullptr);
  ASSERT_EQ(t_bind(server, nullptr, nullptr), 0);
  ASSERT_EQ(t_accept(listener, server, &call), 0);
  ASSERT_EQ(t_snd(again, "new", 3, 0), 3);
  EXPECT_EQ(arrived(server), "new");

  // An endpoint whose held connection was reset takes a new one.
  ASSERT_EQ(tli_hold(again), 0);
  ASSERT_EQ(t_snd(again, "gone", 4, 0), 4);
  ASSERT_EQ(t_snddis(server, nullptr), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  char b[4];
  EXPECT_EQ(t_rcv(again, b, sizeof b, nullptr), -1);
  EXPECT_EQ(t_look(again), T_DISCONNECT);
  int caller = connect_to("127.0.4.57", at);
  ASSERT_GE(caller, 0);
  ASSERT_EQ(t_listen(listener, &call), 0);
  ASSERT_EQ(t_accept(listener, again, &call), 0);
  ASSERT_EQ(t_snd(again, "fresh", 5, 0), 5);
  EXPECT_EQ(arrived(caller), "fresh");
  for (int fd : {again, server, caller, listener}) t_close(fd);
}

// Reads fd to the end of the stream in a thread of its own, so that a
// sender never waits for a reader that has not begun.
struct Drain {
  std::string got;
  std::thread reader;
  // piece > 0: a slow reader, which takes piece bytes at a time and pauses
  // briefly between its reads.
  explicit Drain(int fd, std::size_t piece = 0)
      : reader([this, fd, piece] {
          char b[65536];
          ssize_t n;
          std::size_t want = piece > 0 && piece < sizeof b ? piece : sizeof b;
          while ((n = recv(fd, b, want, 0)) > 0) {
            got.append(b, static_cast<std::size_t>(n));
            if (piece > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
        }) {}
  // Everything, once the sender has closed its end.
  const std::string& all() {
    if (reader.joinable()) reader.join();
    return got;
  }
  ~Drain() {
    if (reader.joinable()) reader.join();
  }
};

TEST(TliHold, BytesBuiltAtTheTailGoOutInOrderWithTheOthers) {
  Pair p;
  make_pair(p, "127.0.4.70");
  Drain drain(p.server);
  EXPECT_EQ(tli_tail(p.client, 10), nullptr);  // not holding
  ASSERT_EQ(tli_hold(p.client), 0);
  std::string want;
  // Built at the tail, sent from elsewhere, built at the tail again.
  char* at = tli_tail(p.client, 5);
  ASSERT_NE(at, nullptr);
  memcpy(at, "tail1", 5);
  ASSERT_EQ(t_snd(p.client, at, 5, 0), 5);
  ASSERT_EQ(t_snd(p.client, "-plain-", 7, 0), 7);
  at = tli_tail(p.client, 5);
  memcpy(at, "tail2", 5);
  ASSERT_EQ(t_snd(p.client, at, 5, 0), 5);
  want = "tail1-plain-tail2";
  // A tail that a delivery moved: the bytes built there still go whole.
  at = tli_tail(p.client, 6);
  memcpy(at, "stale!", 6);
  ASSERT_GE(t_look(p.client), 0);  // delivers
  ASSERT_EQ(t_snd(p.client, at, 6, 0), 6);
  want += "stale!";
  // Fill the queue with tail-built chunks past its end: no chunk is lost
  // or doubled where the queue turns over.
  std::string chunks;
  for (unsigned i = 0; chunks.size() < 2 * tli_queue_size; ++i) {
    std::string c(1000, static_cast<char>('a' + i % 26));
    char* room = tli_tail(p.client, 1000);
    const char* from = c.data();
    if (room != nullptr) from = static_cast<const char*>(memcpy(room, c.data(), c.size()));
    ASSERT_EQ(t_snd(p.client, from, 1000, 0), 1000);
    chunks += c;
  }
  want += chunks;
  ASSERT_EQ(tli_push(p.client), 0);
  ASSERT_EQ(t_close(p.client), 0);
  p.client = -1;
  EXPECT_TRUE(drain.all() == want) << drain.all().size() << " of " << want.size();
}

// A temporary file with these bytes, open for reading; -1 on failure.
int file_with(const std::string& bytes) {
  FILE* f = tmpfile();
  if (f == nullptr) return -1;
  int fd = dup(fileno(f));
  fclose(f);
  if (pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) return -1;
  return fd;
}

TEST(TliHold, ALentFileGoesOutFromTheFileInOrderWithTheOthers) {
  Pair p;
  make_pair(p, "127.0.4.71");
  Drain drain(p.server);
  std::string content;
  // More ranges than the first few, which go copied while they show how
  // the reader drains: a reader that keeps up gets the rest from the file.
  for (int i = 0; i < 12 * 1024 * 1024 + 77; ++i) content += static_cast<char>(i * 7 % 251);
  int file = file_with(content);
  ASSERT_GE(file, 0);
  EXPECT_EQ(tli_lend(p.client, nullptr, 0, file, 0), -1);  // not holding
  EXPECT_EQ(t_errno, TOUTSTATE);
  ASSERT_EQ(tli_hold(p.client), 0);
  ASSERT_EQ(t_snd(p.client, "before,", 7, 0), 7);
  // The mapping only names places: a buffer of the same size will do, and
  // its bytes (all 'x') must never be sent.
  std::string names(content.size() - 4096, 'x');
  ASSERT_EQ(tli_lend(p.client, names.data(), names.size(), file, 4096), 0);
  std::string want = "before,";
  // Chunks from 4096 on, a gap (a chunk the caller left out), the rest.
  for (std::size_t at = 0; at < names.size(); at += 1024) {
    std::size_t n = std::min<std::size_t>(1024, names.size() - at);
    if (at == 8 * 1024) continue;
    ASSERT_EQ(t_snd(p.client, names.data() + at, static_cast<unsigned>(n), 0), static_cast<int>(n));
    want += content.substr(4096 + at, n);
    if (at == 100 * 1024) {  // plain bytes in between
      ASSERT_EQ(t_snd(p.client, ",middle,", 8, 0), 8);
      want += ",middle,";
    }
  }
  ASSERT_EQ(t_snd(p.client, ",after", 6, 0), 6);
  want += ",after";
  ASSERT_EQ(tli_push(p.client), 0);
  ASSERT_EQ(t_close(p.client), 0);
  p.client = -1;
  EXPECT_TRUE(drain.all() == want) << drain.all().size() << " of " << want.size();
  close(file);
}

// A reader that takes a few KiB at a time cannot keep up with the host:
// the lent file then goes copied rather than from the file, and the bytes
// must be the same, whole and in order, range after range.
TEST(TliHold, ALentFileToAReaderThatFallsBehindGoesWholeAndInOrder) {
  Pair p;
  make_pair(p, "127.0.4.73");
  std::string content;
  for (int i = 0; i < 8 * 1024 * 1024 + 333; ++i) content += static_cast<char>(i * 13 % 241);
  int file = file_with(content);
  ASSERT_GE(file, 0);
  ASSERT_EQ(tli_hold(p.client), 0);
  std::string names(content.size(), 'x');
  ASSERT_EQ(tli_lend(p.client, names.data(), names.size(), file, 0), 0);
  Drain drain(p.server, 16384);
  for (std::size_t at = 0; at < names.size(); at += 1024) {
    std::size_t n = std::min<std::size_t>(1024, names.size() - at);
    ASSERT_EQ(t_snd(p.client, names.data() + at, static_cast<unsigned>(n), 0), static_cast<int>(n));
  }
  ASSERT_EQ(tli_push(p.client), 0);
  ASSERT_EQ(t_close(p.client), 0);
  p.client = -1;
  EXPECT_TRUE(drain.all() == content) << drain.all().size() << " of " << content.size();
  close(file);
}

TEST(TliHold, ALentFileCutShortOrABrokenConnectionIsAFailure) {
  for (bool broken : {false, true}) {
    SCOPED_TRACE(broken ? "broken connection" : "file cut short");
    Pair p;
    make_pair(p, "127.0.4.72");
    int file = file_with(std::string(64 * 1024, 'q'));
    ASSERT_GE(file, 0);
    if (broken) {
      ASSERT_EQ(t_snddis(p.server, nullptr), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(tli_hold(p.client), 0);
    std::string names(64 * 1024, 'x');
    ASSERT_EQ(tli_lend(p.client, names.data(), names.size(), file, 0), 0);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(t_snd(p.client, names.data() + i * 1024, 1024, 0), 1024);
    if (!broken) {
      ASSERT_EQ(ftruncate(file, 1000), 0);
    }
    signal(SIGPIPE, SIG_DFL);  // a raised broken-connection signal would end the test
    EXPECT_EQ(tli_push(p.client), -1);
    EXPECT_EQ(t_errno, TSYSERR);
    EXPECT_EQ(errno, broken ? EPIPE : EIO);
    EXPECT_EQ(tli_push(p.client), 0);  // reported once
    close(file);
  }
}
