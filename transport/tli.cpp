// The TLI transport: endpoints of "/dev/tcp" and "/dev/udp", timed waits by
// the alarm signal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/clock.h"
#include "platform/tli.h"
#include "sender/state.h"
#include "sender/timers.h"
#include "transport/transport.h"

// Carries out the sender's transport operations on TLI endpoints, which are opened with t_open and
// must be bound with t_bind before they can listen, connect or exchange datagrams. The descriptors
// and the address and call blocks live in the shared sender state, so a later call overwrites what
// an earlier one left there. Each timed operation arms the alarm, blocks in one or more TLI calls,
// saves t_errno and errno, and then cancels the alarm. Stream writes go through t_snd, and
// hold_stream and push_stream mark the stretch in which they may be queued.
const TransportInfo transport_info = {"TLI ", 0, "TCP/IP INTERFACE=TLI"};

namespace kor {

uint32_t inet_addr(const char* text) {
  // Reads like "%d.%d.%d.%d": blanks and a sign before each number; text
  // after the fourth number is ignored; each number keeps its low 8 bits.
  unsigned char bytes[4];
  const char* p = text;
  for (int i = 0; i < 4; ++i) {
    // The test on i comes first, so p steps over a dot only before the second, third and fourth
    // numbers.
    if (i > 0 && *p++ != '.') return 0xffffffffu;
    char* end = nullptr;
    long n = strtol(p, &end, 10);
    if (end == p) return 0xffffffffu;
    // Out-of-range numbers are not refused: 300 becomes 44 and -1 becomes 255.
    bytes[i] = static_cast<unsigned char>(n);
    p = end;
  }
  uint32_t value;
  memcpy(&value, bytes, 4);  // bytes in reading order: network order in memory
  return value;
}

int gethostname(char* buf, std::size_t size) {
  struct utsname u;
  if (uname(&u) < 0) {
    perror("uname");
    return -1;
  }
  std::size_t n = strlen(u.nodename);
  // The terminator needs a byte too: a name of 8 characters needs a size of 9. On failure buf is
  // left untouched.
  if (n >= size) return -1;
  memcpy(buf, u.nodename, n + 1);
  return 0;
}

}  // namespace kor

// The TLI transport has no host-name service.
int lookup_host(const char*, uint32_t*) { return -1; }

namespace {

// maxlen is the room for a result and len the bytes supplied, so callers pass len 0 for a buffer
// TLI is to fill. The netbuf only points at buf, which must outlive the call.
netbuf buffer_of(void* buf, unsigned maxlen, unsigned len) {
  return netbuf{maxlen, len, static_cast<char*>(buf)};
}

// The interrupted-call result of a timed wait: EINTR only when the alarm cut
// it short, never for an end of stream.
void settle_errno(int terrno, int err) {
  // errno counts only beside TSYSERR: a leftover EINTR with another t_errno becomes EPIPE, as does
  // 0, so a caller does not take it for a time-out.
  if (terrno == TSYSERR && err == EINTR)
    errno = EINTR;
  else
    errno = (err == EINTR || err == 0) ? EPIPE : err;
}

}  // namespace

int tcp_open() {
  // Messages are limited relative to the count on entry: starting at 5, failures are reported at
  // 5, 6 and 7 only.
  int start = sender.attempt_number;
  zap_string(&sender.host_tcp_addr, sizeof sender.host_tcp_addr);
  sender.host_tcp_addr.sin_family = AF_INET;
  while ((sender.tcpskt = t_open("/dev/tcp", O_RDWR, &sender.infoblk)) < 0) {
    if (sender.attempt_number < start + 3) write_error("no tcp socket");
    if (tries_exhausted()) {
      write_error("qensend error termination");
      return -1;
    }
    wait_time(sender.attempt_number);
  }
  // The process id spreads the starting ports over 2048 to 3047; id 4321 starts at 2369. Whatever
  // the reason t_bind fails, the next port is tried, up to 65534.
  for (int port = 2048 + static_cast<int>(getpid() % 1000);; ++port) {
    if (port >= 65535) {
      write_error("all ports in use");
      return -1;
    }
    sender.host_tcp_addr.sin_port = htons(static_cast<uint16_t>(port));
    sender.bindblk.addr =
        buffer_of(&sender.host_tcp_addr, sizeof(sockaddr_in), sizeof(sockaddr_in));
    // A queue length above zero is what lets this endpoint receive calls through t_listen.
    sender.bindblk.qlen = 10;
    sender.bindret.addr = buffer_of(&sender.host_tmp_addr, sizeof(sockaddr_in), 0);
    if (t_bind(sender.tcpskt, &sender.bindblk, &sender.bindret) == 0) {
      logstamped("local tcp port = %d\n", ntohs(sender.host_tmp_addr.sin_port));
      logflush();
      return 0;
    }
  }
}

int listen_for_callback(int) { return 0; }  // listening since the bind

// t_listen fills callblk with the caller's address and the call's identification, and t_accept
// needs that same block to take the call on a second endpoint, leaving the listener free. One
// alarm covers both steps.
int l___accept(int listener, sockaddr_in* peer, int* peer_len, int seconds) {
  sender.callblk = {};
  sender.callblk.addr = buffer_of(peer, static_cast<unsigned>(*peer_len), 0);
  l___alarm(static_cast<unsigned>(seconds));
  if (t_listen(listener, &sender.callblk) < 0) {
    int terrno = t_errno, err = errno;
    alarm(0);
    logstamped("t_listen failed %d %d\n", terrno, err);
    logflush();
    return -1;
  }
  *peer_len = static_cast<int>(sender.callblk.addr.len);
  int fd = t_open("/dev/tcp", O_RDWR, &sender.infoblk);
  if (fd >= 0 &&
      (t_bind(fd, nullptr, nullptr) < 0 || t_accept(listener, fd, &sender.callblk) < 0)) {
    // Without this close, a failed bind or accept would leak the new descriptor.
    t_close(fd);
    fd = -1;
  }
  alarm(0);
  return fd;
}

// The endpoints are descriptors: one descriptor wait on both, ended by the
// alarm. The wait's own limit, a second past the alarm, only guards against
// an alarm that fired before the wait began.
int wait_call_or_datagram(int listener, int dgram, int seconds) {
  pollfd p[2] = {{listener, POLLIN, 0}, {dgram, POLLIN, 0}};
  int ms = seconds > 2000000 ? 2000000000 : (seconds + 1) * 1000;
  l___alarm(static_cast<unsigned>(seconds));
  int n = poll(p, 2, ms);
  int err = errno;
  alarm(0);
  if (n <= 0) {
    errno = n == 0 ? EINTR : err;
    return -1;
  }
  return (p[0].revents != 0 ? call_waiting : 0) | (p[1].revents != 0 ? datagram_waiting : 0);
}

int set_options(int) { return 0; }  // TLI endpoints take no socket options

int direct_endpoint() {
  for (;;) {
    sender.conskt = t_open("/dev/tcp", O_RDWR, nullptr);
    if (sender.conskt < 0) {
      if (sender.attempt_number < 2) write_error("t_open failed");
    } else if (t_bind(sender.conskt, nullptr, nullptr) < 0) {
      if (sender.attempt_number < 2) write_error("t_bind failed");
      t_close(sender.conskt);
      // A failed bind counts as a failed try like a failed open, and conskt must not keep the
      // closed descriptor.
      sender.conskt = -1;
    } else {
      return 0;
    }
    if (tries_exhausted()) {
      write_error("can't connect to the printer");
      return -1;
    }
  }
}

int connect_endpoint(int endpoint, const sockaddr_in* addr) {
  // Clearing the block keeps options or data of an earlier call out of this request.
  sender.callblk = {};
  sender.callblk.addr =
      buffer_of(const_cast<sockaddr_in*>(addr), sizeof(sockaddr_in), sizeof(sockaddr_in));
  return t_connect(endpoint, &sender.callblk, nullptr) < 0 ? -1 : 0;
}

void after_direct_connect() {}

int udp_endpoint(int start) {
  while ((sender.udpskt = t_open("/dev/udp", O_RDWR, &sender.infoblk)) < 0) {
    if (sender.attempt_number < start + 3) {
      logstamped("udp open failed %d\n", t_errno);
      write_error("no socket available");
    }
    if (tries_exhausted()) return -1;
    kor_sleep(10);
  }
  // With no address given, the provider picks the local one. Unlike the open, a failed bind is not
  // retried.
  if (t_bind(sender.udpskt, nullptr, nullptr) < 0) {
    write_error("udp bind failed");
    return -1;
  }
  return 0;
}

int endpoint_close(int endpoint) { return t_close(endpoint) < 0 ? -1 : 0; }

int netread(int endpoint, char* buf, int room, int seconds) {
  int flags = 0;
  l___alarm(static_cast<unsigned>(seconds));
  int n = t_rcv(endpoint, buf, static_cast<unsigned>(room), &flags);
  int terrno = t_errno, err = errno;
  // The alarm is cancelled on every path, or it would interrupt some later call; the error codes
  // are saved first because alarm and later calls may change them.
  alarm(0);
  if (n > 0) return n;
  settle_errno(terrno, err);
  return -1;
}

// A failed send (of t_snd, or of the bytes it queued) is logged with
// t_errno and errno. The result as given.
int logged_send(int n) {
  if (n < 0) {
    // Both codes are copied before logging, which could overwrite them.
    int terrno = t_errno, err = errno;
    logstamped("t_snd failed, %d %d\n", terrno, err);
    logflush();
  }
  return n;
}

namespace {
std::size_t last_dropped = 0;  // what the last failed send is known to have dropped
}  // namespace

int netwrite(int endpoint, const char* bytes, int count) {
  int n = logged_send(t_snd(endpoint, bytes, static_cast<unsigned>(count), 0));
  if (n < 0) last_dropped = count > 0 ? static_cast<std::size_t>(count) : 0;
  return n;
}

// The stand-in's queue does not say which of the bytes it took went.
std::size_t dropped_bytes(int) { return last_dropped; }

// The stand-in's write queue: one host send per queue of chunks.
void hold_stream(int endpoint) { tli_hold(endpoint); }

int push_stream(int endpoint) {
  int n = logged_send(tli_push(endpoint));
  if (n < 0) last_dropped = 0;
  return n;
}

char* stream_room(int endpoint, int need) {
  return tli_tail(endpoint, static_cast<unsigned>(need));
}

int lend_stream(int endpoint, const char* base, std::size_t len, int file, off_t offset) {
  return tli_lend(endpoint, base, len, file, offset);
}

// The stand-in's queue copies what it is given.
int lend_bytes(int, const char*, std::size_t) { return -1; }
// Nothing is ever lent by lend_bytes here, so there is nothing to hand on.
int release_bytes(int) { return 0; }

// The TLI errors of the stand-in's calls as the system errors the
// transport's callers read.
int system_errno() {
  if (t_errno != TSYSERR) errno = EPIPE;
  return -1;
}

int unacknowledged(int endpoint) {
  int n = tli_unacked(endpoint);
  return n < 0 ? system_errno() : n;
}

void abort_connection(int endpoint) {
  t_snddis(endpoint, nullptr);
  t_close(endpoint);
}

int release_connection(int endpoint) { return t_sndrel(endpoint) < 0 ? system_errno() : 0; }

int l___recv_dg(int endpoint, unsigned char* buf, int room, int seconds) {
  t_unitdata ud{};
  ud.addr = buffer_of(&sender.serv_tmp_addr, sizeof(sockaddr_in), 0);
  ud.udata = buffer_of(buf, static_cast<unsigned>(room), 0);
  int flags = 0;
  l___alarm(static_cast<unsigned>(seconds));
  int r = t_rcvudata(endpoint, &ud, &flags);
  int terrno = t_errno, err = errno;
  alarm(0);
  // A time-out returns before the dump, so the verbose log shows only datagrams and other
  // failures.
  if (r < 0 && terrno == TSYSERR && err == EINTR) {
    errno = EINTR;
    return -1;
  }
  int result = r < 0 ? -1 : static_cast<int>(ud.udata.len);
  if (sender.verbose) dump_datagram(result, buf, static_cast<int>(ud.addr.len));
  // errno is set last because the dump may change it.
  if (r < 0) settle_errno(terrno, err);
  return result;
}

int l___send_dg(int endpoint, const unsigned char* bytes, int count) {
  t_unitdata ud{};
  ud.addr = buffer_of(&sender.serv_udp_addr, sizeof(sockaddr_in), sizeof(sockaddr_in));
  ud.udata = buffer_of(const_cast<unsigned char*>(bytes), static_cast<unsigned>(count),
                       static_cast<unsigned>(count));
  // Success gives 0, not the byte count, so callers can test only the sign.
  return t_sndudata(endpoint, &ud) < 0 ? -1 : 0;
}
