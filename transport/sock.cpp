// The sockets transport: BSD sockets, timed waits by descriptor waits.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

#include "common/clock.h"
#include "common/io.h"
#include "sender/state.h"
#include "sender/timers.h"
#include "transport/transport.h"

const TransportInfo transport_info = {"SOCK ", 1, "TCP/IP INTERFACE=SOCKETS"};

namespace kor {

uint32_t inet_addr(const char* text) { return ::inet_addr(text); }

int gethostname(char* buf, std::size_t size) {
  char name[256];
  if (::gethostname(name, sizeof name) < 0) return -1;
  name[sizeof name - 1] = '\0';
  std::size_t n = strlen(name);
  if (n >= size) return -1;
  memcpy(buf, name, n + 1);
  return 0;
}

}  // namespace kor

namespace {

// Waits up to seconds for endpoint to become readable (or to report an
// exception). false on time-out or failure.
bool wait_readable(int endpoint, int seconds) {
  pollfd p{endpoint, POLLIN | POLLPRI, 0};
  int ms = seconds > 2000000 ? 2000000000 : seconds * 1000;  // no overflow into "forever"
  return poll(&p, 1, ms) > 0;
}

// The chunks of a held stream, waiting to be handed to the host in one
// gathered send. Each stays a piece of its own, in order, so that a send
// that stops part-way is known to have stopped in a given chunk. Fixed
// capacity: the batch goes to the host as soon as it is full.
constexpr int batch_chunks = 64;
struct Batch {
  int endpoint = -1;      // the held connection; -1 while none holds
  int count = 0;          // chunks waiting
  std::size_t used = 0;   // bytes of `bytes` they take
  std::size_t total = 0;  // bytes of all waiting chunks
  // The caller's bytes lent (lend_bytes), which chunks may point into
  // rather than hold a copy; lent_len 0 while nothing is lent.
  std::uintptr_t lent = 0;
  std::size_t lent_len = 0;
  bool points_into_lent = false;  // a waiting chunk does
  // Of the chunks taken, the bytes that did not reach the host whole when
  // the last send failed: from the start of the chunk it stopped in.
  std::size_t dropped = 0;
  char bytes[batch_chunks * 1024];
  iovec part[batch_chunks];
};
Batch batch;

// Hands every waiting chunk to the host in one gathered send, first to
// last; a send the host took only in part (a signal, a time-out) goes on
// from where it stopped. 0, or -1 when the connection failed; dropped then
// says from which chunk on the bytes did not go (what waited is forgotten
// either way).
int send_batch() {
  int failed = 0;
  batch.dropped = 0;
  iovec* next = batch.part;  // the first chunk not yet gone whole
  int left = batch.count;
  while (left > 0) {
    msghdr m{};
    m.msg_iov = next;
    m.msg_iovlen = static_cast<std::size_t>(left);
    ssize_t n = sendmsg(batch.endpoint, &m, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed = -1;
      break;
    }
    std::size_t took = static_cast<std::size_t>(n);
    while (left > 0 && took >= next->iov_len) {
      took -= next->iov_len;
      ++next;
      --left;
    }
    if (left > 0) {  // the rest of a chunk the send stopped in
      next->iov_base = static_cast<char*>(next->iov_base) + took;
      next->iov_len -= took;
    }
  }
  if (failed < 0) {
    // The chunk the send stopped in counts from its start.
    std::size_t whole = 0;
    for (iovec* p = batch.part; p < next; ++p) whole += p->iov_len;
    batch.dropped = batch.total - whole;
  }
  batch.count = 0;
  batch.used = 0;
  batch.total = 0;
  batch.points_into_lent = false;
  return failed;
}
// Hands on what waits and ends the batch's hold: no connection, nothing lent.
int end_batch() {
  int sent = send_batch();
  batch.endpoint = -1;
  batch.lent_len = 0;
  return sent;
}

// Adds the chunk of count bytes at bytes: the batch's free room, or lent
// bytes.
int add_chunk(const char* bytes, std::size_t count) {
  batch.part[batch.count] = {const_cast<char*>(bytes), count};
  if (bytes == batch.bytes + batch.used)
    batch.used += count;
  else
    batch.points_into_lent = true;
  batch.total += count;
  ++batch.count;
  if (batch.count == batch_chunks || batch.used == sizeof batch.bytes) return send_batch();
  return 0;
}

}  // namespace

int set_options(int endpoint) {
  // A refused option is reported in the log only; the connection still works
  // without it.
  int on = 1;
  if (setsockopt(endpoint, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) < 0)
    logprintf("         Can't set keepalive option\n");
  linger l{1, 32767};
  if (setsockopt(endpoint, SOL_SOCKET, SO_LINGER, &l, sizeof l) < 0)
    logprintf("         Can't set socket linger option\n");
  return 0;
}

int tcp_open() {
  int start = sender.attempt_number;
  zap_string(&sender.host_tcp_addr, sizeof sender.host_tcp_addr);
  sender.host_tcp_addr.sin_family = AF_INET;
  while ((sender.tcpskt = socket(AF_INET, SOCK_STREAM, 0)) < 0) {
    if (sender.attempt_number < start + 3) write_error("no tcp socket");
    if (tries_exhausted()) {
      write_error("qensend error termination");
      return -1;
    }
    wait_time(sender.attempt_number);
  }
  if (set_options(sender.tcpskt) < 0) {
    write_error("can't set socket option(s)");
    return -1;
  }
  for (int port = 2048 + static_cast<int>(getpid() % 1000);; ++port) {
    if (port >= 65535) {
      write_error("all ports in use");
      return -1;
    }
    sender.host_tcp_addr.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(sender.tcpskt, reinterpret_cast<sockaddr*>(&sender.host_tcp_addr),
             sizeof(sockaddr_in)) == 0) {
      logstamped("local tcp port = %d\n", port);
      logflush();
      return 0;
    }
    if (errno != EADDRINUSE && errno != EADDRNOTAVAIL) {
      write_error("bind failed");
      return -1;
    }
  }
}

int listen_for_callback(int listener) { return listen(listener, 1); }

int l___accept(int listener, sockaddr_in* peer, int* peer_len, int seconds) {
  if (!wait_readable(listener, seconds)) return -1;
  socklen_t len = static_cast<socklen_t>(*peer_len);
  int fd = accept(listener, reinterpret_cast<sockaddr*>(peer), &len);
  *peer_len = static_cast<int>(len);
  return fd;
}

int wait_call_or_datagram(int listener, int dgram, int seconds) {
  pollfd p[2] = {{listener, POLLIN, 0}, {dgram, POLLIN, 0}};
  int ms = seconds > 2000000 ? 2000000000 : seconds * 1000;
  int n = poll(p, 2, ms);
  if (n == 0) errno = EINTR;  // a signal's EINTR alike: the caller waits on
  if (n <= 0) return -1;
  return (p[0].revents != 0 ? call_waiting : 0) | (p[1].revents != 0 ? datagram_waiting : 0);
}

int direct_endpoint() {
  while ((sender.conskt = socket(AF_INET, SOCK_STREAM, 0)) < 0) {
    if (sender.attempt_number < 2) {
      logstamped("Socket failed. errno = %d.\n", errno);
      write_error("No direct connect tcp socket");
    }
    if (tries_exhausted()) {
      write_error("qensend termination: cannot connect");
      return -1;
    }
  }
  if (set_options(sender.conskt) < 0) {
    write_error("can't set socket option(s)");
    return -1;
  }
  return 0;
}

int connect_endpoint(int endpoint, const sockaddr_in* addr) {
  return connect(endpoint, reinterpret_cast<const sockaddr*>(addr), sizeof(sockaddr_in));
}

void after_direct_connect() { catch_signal(SIGPIPE, keep_fail); }

int udp_endpoint(int start) {
  while ((sender.udpskt = socket(AF_INET, SOCK_DGRAM, 0)) < 0) {
    if (sender.attempt_number < start + 3) write_error("no socket available");
    if (tries_exhausted()) return -1;
    kor_sleep(10);
  }
  return 0;
}

// What a held stream still has waiting goes to the host before the close.
int endpoint_close(int endpoint) {
  if (endpoint == batch.endpoint) end_batch();
  return close(endpoint);
}

int netread(int endpoint, char* buf, int room, int seconds) {
  if (!wait_readable(endpoint, seconds)) {
    errno = EINTR;
    return -1;
  }
  ssize_t n = read(endpoint, buf, static_cast<size_t>(room));
  if (n > 0) return static_cast<int>(n);
  if (n == 0 || errno == EINTR) errno = EPIPE;  // end of stream is no time-out
  return -1;
}

// While a stream is held, each chunk is a message of the batch: built in its
// room (stream_room), pointing into lent bytes, or copied there; a chunk
// larger than the batch is written on its own after what waits.
int netwrite(int endpoint, const char* bytes, int count) {
  std::size_t n = count > 0 ? static_cast<std::size_t>(count) : 0;
  if (endpoint != batch.endpoint || n == 0) {
    if (write_all(endpoint, bytes, n) >= 0) return count;
    batch.dropped = n;
    return -1;
  }
  std::uintptr_t at = reinterpret_cast<std::uintptr_t>(bytes);
  if (at >= batch.lent && n <= batch.lent_len && at - batch.lent <= batch.lent_len - n)
    return add_chunk(bytes, n) < 0 ? -1 : count;
  char* room = batch.bytes + batch.used;
  if (bytes != room) {
    if (n > sizeof batch.bytes - batch.used && send_batch() < 0) {
      batch.dropped += n;  // this chunk did not go either
      return -1;
    }
    if (n > sizeof batch.bytes) {
      if (write_all(endpoint, bytes, n) >= 0) return count;
      batch.dropped = n;
      return -1;
    }
    room = batch.bytes + batch.used;
    memmove(room, bytes, n);  // a room given before a push may lie behind it
  }
  return add_chunk(room, n) < 0 ? -1 : count;
}

std::size_t dropped_bytes(int) { return batch.dropped; }

// While a file streams, its chunks wait in the batch and go to the host in
// one gathered send; the host holds a partial segment back until more
// follows (TCP_CORK), so the chunks leave in full segments. A push hands on
// the batch and releases the hold, which sends what waits at once. A hex
// dump shows each chunk as it goes: while one is made, nothing is held and
// every chunk is its own send.
void hold_stream(int endpoint) {
  if (sender.hexdump) return;
  int on = 1;
  setsockopt(endpoint, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  if (endpoint != batch.endpoint) end_batch();  // another connection's, if any
  batch.endpoint = endpoint;
}

int push_stream(int endpoint) {
  int sent = endpoint == batch.endpoint ? end_batch() : 0;
  int off = 0;
  int released = setsockopt(endpoint, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
  return sent < 0 ? -1 : released;
}

// The next message's place in the batch, when it has room for need bytes.
char* stream_room(int endpoint, int need) {
  if (endpoint != batch.endpoint || need < 0 ||
      static_cast<std::size_t>(need) > sizeof batch.bytes - batch.used)
    return nullptr;
  return batch.bytes + batch.used;
}

// The host takes the bytes from the batch, never from a file.
int lend_stream(int, const char*, std::size_t, int, off_t) { return -1; }

// Messages may point into the lent bytes until the next release or push.
int lend_bytes(int endpoint, const char* base, std::size_t len) {
  if (endpoint != batch.endpoint || base == nullptr) return -1;
  batch.lent = reinterpret_cast<std::uintptr_t>(base);
  batch.lent_len = len;
  return 0;
}

int release_bytes(int endpoint) {
  return endpoint == batch.endpoint && batch.points_into_lent ? send_batch() : 0;
}

int unacknowledged(int endpoint) { return tcp_unacknowledged(endpoint); }

void abort_connection(int endpoint) {
  if (endpoint == batch.endpoint) {
    batch.count = 0;
    batch.used = 0;
    end_batch();
  }
  linger now{1, 0};
  setsockopt(endpoint, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  close(endpoint);
}

int release_connection(int endpoint) {
  if (endpoint == batch.endpoint && end_batch() < 0) return -1;
  return shutdown(endpoint, SHUT_WR);
}

int l___recv_dg(int endpoint, unsigned char* buf, int room, int seconds) {
  if (!wait_readable(endpoint, seconds)) {
    errno = EINTR;
    return -1;
  }
  socklen_t len = sizeof(sockaddr_in);
  ssize_t n = recvfrom(endpoint, buf, static_cast<size_t>(room), 0,
                       reinterpret_cast<sockaddr*>(&sender.serv_tmp_addr), &len);
  int err = errno;
  // An empty datagram is a datagram like any other, its sender in
  // serv_tmp_addr: what its size means is for the caller to say once it
  // knows who sent it.
  int result = n >= 0 ? static_cast<int>(n) : -1;
  if (sender.verbose) dump_datagram(result, buf, static_cast<int>(len));
  if (result < 0) errno = err == EINTR ? EIO : err;
  return result;
}

int l___send_dg(int endpoint, const unsigned char* bytes, int count) {
  return static_cast<int>(sendto(endpoint, bytes, static_cast<size_t>(count), 0,
                                 reinterpret_cast<const sockaddr*>(&sender.serv_udp_addr),
                                 sizeof(sockaddr_in)));
}
