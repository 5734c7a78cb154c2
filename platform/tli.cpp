// The transport interface over the host's sockets.
//
// Each endpoint is a socket; what the interface knows beyond the socket (its
// transport, its state, the last event seen, the queue length of a
// listener) lives in a fixed table indexed by the descriptor. A connect
// indication is the connection accept() returned, parked in a fixed table
// under its sequence number until t_accept hands it over or t_snddis
// refuses it.
//
// No call here loops on EINTR: an interrupted wait must come back to the
// caller, because that is how its alarm ends the wait.
#include "platform/tli.h"

#include "common/io.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

int t_errno = 0;

namespace {

enum Kind : unsigned char { kind_none = 0, kind_tcp, kind_udp };

struct Endpoint {
  Kind kind;
  bool nonblock;
  int state;
  int event;      // last connection event seen (T_ORDREL, T_DISCONNECT) or 0
  unsigned qlen;  // > 0: a listener with room for this many indications
  int lost;       // errno of queued bytes that could not be delivered and
                  // no call has reported yet; 0: none
};

constexpr int max_endpoints = 1024;
Endpoint endpoints[max_endpoints];

// The write queue of the one endpoint that holds (see tli_hold).
struct Gather {
  int fd = -1;        // the holding endpoint; -1: none
  bool busy = false;  // a delivery is under way (a signal handler may come in)
  unsigned len = 0;
  char buf[tli_queue_size];
  // Instead of bytes, the queue may hold one range of a lent file (never
  // both at once), which the host sends from the file itself.
  int file = -1;
  off_t from = 0;
  std::size_t range = 0;
  // How the hold's ranges go (see deliver_range): the ranges it has
  // started, how many of them found more than a range still queued on the
  // connection, and whether they go copied in small pieces.
  int ranges = 0;
  int full = 0;
  bool copying = true;
};
Gather gather;

// The file lent by tli_lend: its mapping and where the mapping begins in it.
struct Lent {
  std::uintptr_t base = 0;
  std::size_t len = 0;
  int file = -1;
  off_t offset = 0;
};
Lent lent;

// The largest range queued before it goes to the host.
constexpr std::size_t max_range = 1 << 20;

std::size_t queued() { return gather.len + gather.range; }

// Ends fd's hold; what its queue still has is thrown away.
void drop_hold(int fd) {
  if (gather.fd != fd) return;
  gather.fd = -1;
  gather.len = 0;
  gather.range = 0;
  gather.ranges = 0;
  gather.full = 0;
  gather.copying = true;
  lent = Lent{};
}

struct Indication {
  bool used;
  int listener;
  int sequence;
  int conn;  // the accepted connection, not yet handed over
};

constexpr int max_indications = 64;
Indication indications[max_indications];
int next_sequence = 1;

// The largest queue a listener gets, whatever it asks for.
constexpr unsigned max_qlen = 32;
// The largest datagram over IPv4.
constexpr unsigned max_datagram = 65507;

int fail(int code) {
  t_errno = code;
  return -1;
}

// TSYSERR with errno as the system left it (EINTR stays EINTR).
int sys_fail() { return fail(TSYSERR); }

Endpoint* endpoint_of(int fd) {
  if (fd < 0 || fd >= max_endpoints || endpoints[fd].kind == kind_none) return nullptr;
  return &endpoints[fd];
}

int pending_count(int listener) {
  int n = 0;
  for (const Indication& ind : indications)
    if (ind.used && ind.listener == listener) ++n;
  return n;
}

Indication* find_indication(int listener, int sequence) {
  for (Indication& ind : indications)
    if (ind.used && ind.listener == listener && ind.sequence == sequence) return &ind;
  return nullptr;
}

bool valid_address(const netbuf& nb) {
  if (nb.len != T_INET_ADDRLEN || nb.buf == nullptr) return false;
  sockaddr_in sa;
  memcpy(&sa, nb.buf, sizeof sa);
  return sa.sin_family == AF_INET;
}

// Stores an address into a result buffer; false when it has no room.
// A buffer of room 0 asks for no address.
bool store_address(netbuf& nb, const sockaddr_in& sa) {
  if (nb.maxlen == 0) {
    nb.len = 0;
    return true;
  }
  if (nb.maxlen < T_INET_ADDRLEN || nb.buf == nullptr) return false;
  memcpy(nb.buf, &sa, T_INET_ADDRLEN);
  nb.len = T_INET_ADDRLEN;
  return true;
}

// Abortive close, so the peer sees a reset rather than an orderly release.
void close_abortive(int fd) {
  linger lg{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close(fd);
}

void set_nonblock(int fd, bool on) {
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0) return;
  fcntl(fd, F_SETFL, on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK));
}

// The peer has gone from a connection: remember how, and set errno to the
// value the interface promises for that event (never EINTR).
int connection_ended(Endpoint& ep, int event) {
  if (event == T_DISCONNECT) {
    int fd = static_cast<int>(&ep - endpoints);
    if (gather.fd == fd && queued() > 0) ep.lost = EPIPE;
    drop_hold(fd);
  }
  ep.event = event;
  ep.state = event == T_ORDREL ? T_INREL : T_IDLE;
  errno = event == T_ORDREL ? EPIPE : ECONNRESET;
  return fail(TLOOK);
}

// A send found the connection broken: the endpoint is idle again, its hold
// ended, and errno is EPIPE as the interface promises.
void send_broke(Endpoint& ep) {
  ep.event = T_DISCONNECT;
  ep.state = T_IDLE;
  errno = EPIPE;
  drop_hold(static_cast<int>(&ep - endpoints));
}

bool is_disconnect_errno(int e) {
  return e == ECONNRESET || e == ETIMEDOUT || e == EHOSTUNREACH || e == ENETUNREACH ||
         e == ECONNABORTED;
}

// Hands what the queue holds to the host's TCP. A signal that interrupts
// the send (the send then fails, or comes back short) leaves the rest queued
// for the next call, and this fails with EINTR as blocking calls here do.
// With MSG_DONTWAIT in flags, what the host cannot take at once stays
// queued likewise, and this fails with EAGAIN. Any other failure throws the
// rest away, ends the hold when the connection is broken, and stays with
// the endpoint until a t_snd, tli_push or t_close reports it.
// 0; -1 as t_snd fails.
int deliver_range(Endpoint& ep, int fd, int flags);

int push_gathered(int flags = 0) {
  int fd = gather.fd;
  Endpoint* ep = endpoint_of(fd);
  if (ep == nullptr || queued() == 0) return 0;
  if (gather.busy) {  // called from a handler that interrupted a delivery
    errno = EINTR;
    return sys_fail();
  }
  gather.busy = true;
  if (gather.range > 0) {
    int r = deliver_range(*ep, fd, flags);
    gather.busy = false;
    return r;
  }
  unsigned done = 0;
  int result = 0;
  for (;;) {
    ssize_t w = send(fd, gather.buf + done, gather.len - done, MSG_NOSIGNAL | flags);
    if (w > 0) done += static_cast<unsigned>(w);
    if (done == gather.len) {
      gather.len = 0;
      break;
    }
    if (w >= 0) {
      // Short: interrupted, or the connection failed under way.
      int err = 0;
      socklen_t len = sizeof err;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0)
        errno = err;
      else
        errno = EINTR;
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
      memmove(gather.buf, gather.buf + done, gather.len - done);
      gather.len -= done;
      errno = (flags & MSG_DONTWAIT) != 0 ? EAGAIN : EINTR;
      result = sys_fail();
      break;
    }
    gather.len = 0;
    if (errno == EPIPE || errno == ECONNRESET) send_broke(*ep);
    ep->lost = errno;
    result = sys_fail();
    break;
  }
  gather.busy = false;
  return result;
}

// The piece a range goes in once the reader has been found slower than the
// host. Such a reader (one that takes a few KiB per wake-up) makes the one
// copy that a range sent from the file needs, out of the page cache, on its
// own time; pieces copied here, each taken while still in the cache, leave
// it less to do.
constexpr std::size_t copy_piece = 4096;
// How much of the range is read from the file at a time: little enough to
// stay in the cache until its pieces have gone.
constexpr std::size_t copy_read = 128 * 1024;
static_assert(copy_read <= tli_queue_size);
// A hold's first ranges go copied while they show how the reader drains: a
// reader that keeps up leaves little queued on the connection when the next
// range starts (measured here over 256 MiB: at most 0.7 MiB), socat's sink
// (8 KiB a turn) more than a range at almost every range (3.4 MiB). When
// slow_reader of the first probe_ranges ranges have found more than a range
// still queued, the rest goes copied too; else the host sends the rest from
// the file. (Sending from the file first and copying later does not help
// such a reader: it stays as slow as with sendfile throughout.)
constexpr int slow_reader = 2;
constexpr int probe_ranges = 8;

// Sends what is left of the range from gather.buf, read from the file
// copy_read bytes at a time, in pieces of copy_piece: the bytes sent, as a
// send's result (short or -1 as the last send left them, errno with it).
ssize_t copy_range(int fd, int flags) {
  std::size_t done = 0;
  while (done < gather.range) {
    std::size_t want = gather.range - done;
    if (want > copy_read) want = copy_read;
    ssize_t r = pread(gather.file, gather.buf, want, gather.from + static_cast<off_t>(done));
    if (r <= 0) {
      if (r == 0) errno = EIO;  // the file ended early
      return done > 0 ? static_cast<ssize_t>(done) : -1;
    }
    for (std::size_t at = 0; at < static_cast<std::size_t>(r);) {
      std::size_t n = static_cast<std::size_t>(r) - at;
      if (n > copy_piece) n = copy_piece;
      ssize_t w = send(fd, gather.buf + at, n, MSG_NOSIGNAL | flags);
      if (w > 0) {
        at += static_cast<std::size_t>(w);
        done += static_cast<std::size_t>(w);
      }
      if (w != static_cast<ssize_t>(n)) return done > 0 ? static_cast<ssize_t>(done) : -1;
    }
  }
  return static_cast<ssize_t>(done);
}

// The queued range of the lent file, sent by the host from the file, with
// the outcomes of push_gathered. sendfile has no way to refuse the broken
// connection's signal, so the signal is held back while it runs and one
// that it raised is taken away. A file that ends before the range does (cut
// short under way) is a failure of its own (EIO).
//
// While the hold's first ranges show how the reader drains (see
// probe_ranges), they go copied in small pieces; then the rest goes from the
// file, or copied as well when the reader drains more slowly than the host
// sends.
int deliver_range(Endpoint& ep, int fd, int flags) {
  sigset_t pipe_signal, before;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigprocmask(SIG_BLOCK, &pipe_signal, &before);
  if (gather.ranges <= probe_ranges) {
    int queued_bytes = 0;
    if (gather.ranges++ > 0 && ioctl(fd, SIOCOUTQ, &queued_bytes) == 0 &&
        static_cast<std::size_t>(queued_bytes) > max_range)
      ++gather.full;
    gather.copying = gather.full >= slow_reader || gather.ranges <= probe_ranges;
  }
  int fl = (flags & MSG_DONTWAIT) != 0 ? fcntl(fd, F_GETFL) : -1;
  if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  int result = 0;
  for (;;) {
    ssize_t w = gather.copying ? copy_range(fd, flags)
                               : sendfile(fd, gather.file, &gather.from, gather.range);
    if (w > 0) {
      gather.range -= static_cast<std::size_t>(w);
      if (gather.copying) gather.from += static_cast<off_t>(w);
    }
    if (gather.range == 0) break;
    if (w > 0) {
      // Short: interrupted, the connection failed under way, or the file
      // ended early.
      int err = 0;
      socklen_t len = sizeof err;
      struct stat st;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0)
        errno = err;
      else if (fstat(gather.file, &st) == 0 && gather.from >= st.st_size)
        errno = EIO;
      else if (tcp_unacknowledged(fd) >= 0)
        errno = EINTR;  // the connection stands: a signal cut the send short
      // else the connection is gone, and errno says how
    } else if (w == 0) {
      errno = EIO;
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
      errno = (flags & MSG_DONTWAIT) != 0 ? EAGAIN : EINTR;
      result = sys_fail();
      break;
    }
    gather.range = 0;
    if (errno == EPIPE || errno == ECONNRESET) send_broke(ep);
    ep.lost = errno;
    result = sys_fail();
    break;
  }
  int err = errno;
  if (fl >= 0) fcntl(fd, F_SETFL, fl);
  timespec none{0, 0};
  while (sigtimedwait(&pipe_signal, nullptr, &none) > 0) {}
  sigprocmask(SIG_SETMASK, &before, nullptr);
  errno = err;
  return result;
}

// Reports a failure of queued bytes that no call has reported yet.
int report_lost(Endpoint& ep) {
  if (ep.lost == 0) return 0;
  errno = ep.lost;
  ep.lost = 0;
  return sys_fail();
}

// Before any other call on a holding endpoint: what it sent goes first.
// -1 only when a signal interrupted that (the call then fails with EINTR).
int push_before(int fd) {
  if (gather.fd != fd || queued() == 0) return 0;
  return push_gathered() < 0 && errno == EINTR ? -1 : 0;
}

// A process that ends while an endpoint holds hands its bytes to the host
// without waiting, as a host's TCP goes on sending after the process has
// gone. What the host cannot take at once is lost, and so is a queue whose
// delivery the exit interrupted (from a signal handler); the connection is
// then reset, so that the peer cannot take what it got for the whole.
void push_at_exit() {
  if (gather.fd < 0) return;
  if (!gather.busy) push_gathered(MSG_DONTWAIT);
  if (gather.fd >= 0 && queued() > 0) close_abortive(gather.fd);
}

}  // namespace

int t_open(const char* name, int oflag, struct t_info* info) {
  Kind kind;
  int type;
  if (name != nullptr && strcmp(name, "/dev/tcp") == 0) {
    kind = kind_tcp;
    type = SOCK_STREAM;
  } else if (name != nullptr && strcmp(name, "/dev/udp") == 0) {
    kind = kind_udp;
    type = SOCK_DGRAM;
  } else {
    return fail(TBADNAME);
  }
  if ((oflag & O_ACCMODE) != O_RDWR || (oflag & ~(O_ACCMODE | O_NONBLOCK)) != 0)
    return fail(TBADFLAG);
  bool nonblock = (oflag & O_NONBLOCK) != 0;

  int fd = socket(AF_INET, type | (nonblock ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return sys_fail();
  if (fd >= max_endpoints) {
    close(fd);
    errno = EMFILE;
    return sys_fail();
  }
  // A descriptor closed behind our back may have left indications parked
  // under its number; they belong to nobody now.
  for (Indication& ind : indications)
    if (ind.used && ind.listener == fd) {
      close(ind.conn);
      ind.used = false;
    }
  endpoints[fd] = Endpoint{kind, nonblock, T_UNBND, 0, 0, 0};
  drop_hold(fd);

  if (info != nullptr) {
    info->addr = T_INET_ADDRLEN;
    info->options = -2;
    info->tsdu = kind == kind_tcp ? 0 : max_datagram;
    info->etsdu = kind == kind_tcp ? 1 : -2;
    info->connect = -2;
    info->discon = -2;
    info->servtype = kind == kind_tcp ? T_COTS_ORD : T_CLTS;
  }
  return fd;
}

int t_bind(int fd, struct t_bind* req, struct t_bind* ret) {
  Endpoint* ep = endpoint_of(fd);
  if (ep == nullptr) return fail(TBADF);
  if (ep->state != T_UNBND) return fail(TOUTSTATE);

  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  bool asked = req != nullptr && req->addr.len > 0;
  if (asked) {
    if (!valid_address(req->addr)) return fail(TBADADDR);
    memcpy(&sa, req->addr.buf, sizeof sa);
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    switch (errno) {
      case EADDRINUSE:
        return fail(asked && sa.sin_port != 0 ? TADDRBUSY : TNOADDR);
      case EADDRNOTAVAIL:
        return fail(TBADADDR);
      case EACCES:
        return fail(TACCES);
      default:
        return sys_fail();
    }
  }
  ep->state = T_IDLE;

  unsigned qlen = req != nullptr ? req->qlen : 0;
  if (qlen > max_qlen) qlen = max_qlen;
  if (ep->kind == kind_tcp && qlen > 0) {
    if (listen(fd, static_cast<int>(qlen)) < 0) return sys_fail();
    ep->qlen = qlen;
  }

  if (ret != nullptr) {
    ret->qlen = ep->qlen;
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) < 0) return sys_fail();
    if (!store_address(ret->addr, bound)) return fail(TBUFOVFLW);
  }
  return 0;
}

int t_listen(int fd, struct t_call* call) {
  Endpoint* ep = endpoint_of(fd);
  if (ep == nullptr) return fail(TBADF);
  if (ep->kind != kind_tcp) return fail(TNOTSUPPORT);
  if (ep->state == T_UNBND) return fail(TOUTSTATE);
  if (ep->qlen == 0) return fail(TBADQLEN);
  if (call == nullptr) {
    errno = EINVAL;
    return sys_fail();
  }
  if (call->addr.maxlen > 0 && (call->addr.maxlen < T_INET_ADDRLEN || call->addr.buf == nullptr))
    return fail(TBUFOVFLW);
  if (pending_count(fd) >= static_cast<int>(ep->qlen)) return fail(TQFULL);
  Indication* slot = nullptr;
  for (Indication& ind : indications)
    if (!ind.used) {
      slot = &ind;
      break;
    }
  if (slot == nullptr) return fail(TQFULL);

  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  int conn = accept(fd, reinterpret_cast<sockaddr*>(&peer), &len);
  if (conn < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return fail(TNODATA);
    return sys_fail();
  }
  if (conn >= max_endpoints) {
    close_abortive(conn);
    errno = EMFILE;
    return sys_fail();
  }
  // Its number may have held before, closed behind this layer's back.
  drop_hold(conn);
  endpoints[conn] = Endpoint{};
  int sequence = next_sequence++;
  if (next_sequence == INT_MAX) next_sequence = 1;
  *slot = Indication{true, fd, sequence, conn};
  ep->state = T_INCON;

  store_address(call->addr, peer);
  call->opt.len = 0;
  call->udata.len = 0;
  call->sequence = sequence;
  return 0;
}

int t_accept(int fd, int resfd, struct t_call* call) {
  Endpoint* ep = endpoint_of(fd);
  Endpoint* res = endpoint_of(resfd);
  if (ep == nullptr || res == nullptr) return fail(TBADF);
  if (ep->kind != kind_tcp || res->kind != kind_tcp) return fail(TNOTSUPPORT);
  if (call == nullptr) {
    errno = EINVAL;
    return sys_fail();
  }
  Indication* ind = find_indication(fd, call->sequence);
  if (ind == nullptr) return fail(TBADSEQ);
  if (resfd == fd) {
    // The listener itself becomes the connection only when nobody else waits.
    if (pending_count(fd) > 1) return fail(TOUTSTATE);
  } else if (res->state != T_IDLE || res->qlen > 0) {
    return fail(TOUTSTATE);
  }

  if (dup2(ind->conn, resfd) < 0) return sys_fail();
  close(ind->conn);
  ind->used = false;
  drop_hold(resfd);  // a new connection: nothing of an old one goes along
  res->lost = 0;

  if (resfd == fd) {
    ep->qlen = 0;
  } else {
    ep->state = pending_count(fd) > 0 ? T_INCON : T_IDLE;
  }
  res->state = T_DATAXFER;
  res->event = 0;
  set_nonblock(resfd, res->nonblock);
  return 0;
}

int t_snddis(int fd, struct t_call* call) {
  Endpoint* ep = endpoint_of(fd);
  if (ep == nullptr) return fail(TBADF);
  drop_hold(fd);  // an abort throws away what waits
  if (ep->kind != kind_tcp) return fail(TNOTSUPPORT);
  if (ep->state == T_INCON && call != nullptr) {
    Indication* ind = find_indication(fd, call->sequence);
    if (ind == nullptr) return fail(TBADSEQ);
    close_abortive(ind->conn);
    ind->used = false;
    if (pending_count(fd) == 0) ep->state = T_IDLE;
    return 0;
  }
  if (ep->state == T_DATAXFER || ep->state == T_INREL || ep->state == T_OUTCON) {
    // Connecting to "no address" aborts a TCP connection with a reset and
    // leaves the endpoint bound, ready for another connect.
    linger lg{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    sockaddr sa{};
    sa.sa_family = AF_UNSPEC;
    connect(fd, &sa, sizeof sa);
    ep->state = T_IDLE;
    ep->event = 0;
    return 0;
  }
  return fail(TOUTSTATE);
}

int t_connect(int fd, struct t_call* sndcall, struct t_call* rcvcall) {
  Endpoint* ep = endpoint_of(fd);
  if (ep == nullptr) return fail(TBADF);
  if (ep->kind != kind_tcp) return fail(TNOTSUPPORT);
  if (ep->state != T_IDLE || ep->qlen > 0) return fail(TOUTSTATE);
  if (sndcall == nullptr || !valid_address(sndcall->addr)) return fail(TBADADDR);
  ep->event = 0;
  drop_hold(fd);  // a new connection: nothing of an old one goes along
  ep->lost = 0;

  sockaddr_in sa;
  memcpy(&sa, sndcall->addr.buf, sizeof sa);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    int e = errno;
    if (e == EINPROGRESS) {
      ep->state = T_OUTCON;
      return fail(TNODATA);
    }
    if (e == ECONNREFUSED || is_disconnect_errno(e)) {
      ep->event = T_DISCONNECT;
      errno = e;
      return fail(TLOOK);
    }
    // Interrupted: the connect goes on in the system; the endpoint is
    // neither idle nor connected until the caller closes it.
    if (e == EINTR) ep->state = T_OUTCON;
    return sys_fail();
  }
  ep->state = T_DATAXFER;

  if (rcvcall != nullptr) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
    rcvcall->opt.len = 0;
    rcvcall->udata.len = 0;
    if (!store_address(rcvcall->addr, peer)) return fail(TBUFOVFLW);
  }
  return 0;
}

int t_rcv(int fd, char* buf, unsigned nbytes, int* flags) {
  Endpoint* ep = endpoint_of(fd);
  if (ep == nullptr) return fail(TBADF);
  if (push_before(fd) < 0) return sys_fail();
  if (ep->kind != kind_tcp) return fail(TNOTSUPPORT);
  if (flags != nullptr) *flags = 0;
  if (ep->event == T_ORDREL || ep->event == T_DISCONNECT) return connection_ended(*ep, ep->event);
  if (ep->state != T_DATAXFER && ep->state != T_OUTREL) return fail(TOUTSTATE);
  if (nbytes == 0) return 0;
  if (nbytes > INT_MAX) nbytes = INT_MAX;

  ssize_t n = recv(fd, buf, nbytes, 0);
  if (n > 0) return static_cast<int>(n);
  if (n == 0) return connection_ended(*ep, T_ORDREL);
  if (is_disconnect_errno(errno)) return connection_ended(*ep, T_DISCONNECT);
  if (errno == EAGAIN || errno == EWOULDBLOCK) return fail(TNODATA);
  return sys_fail();
}

int t_snd(int fd, const char* buf, unsigned nbytes, int flags) {
  Endpoint* ep = endpoint_of(fd);
  if (ep == nullptr) return fail(TBADF);
  if (ep->kind != kind_tcp) return fail(TNOTSUPPORT);
  if ((flags & ~(T_MORE | T_EXPEDITED)) != 0) return fail(TBADFLAG);
  if (ep->lost != 0) return report_lost(*ep);
  if (ep->event == T_DISCONNECT) {
    errno = EPIPE;
    return sys_fail();
  }
  if (ep->state != T_DATAXFER && ep->state != T_INREL) return fail(TOUTSTATE);
  if (nbytes > INT_MAX) return fail(TBADDATA);

  if (gather.fd == fd) {
    bool fits = (flags & T_EXPEDITED) == 0 && nbytes < sizeof gather.buf;
    std::uintptr_t at = reinterpret_cast<std::uintptr_t>(buf);
    if ((flags & T_EXPEDITED) == 0 && lent.len > 0 && at >= lent.base && nbytes <= lent.len &&
        at - lent.base <= lent.len - nbytes) {
      // Bytes of the lent file: queued as a range of it.
      off_t from = lent.offset + static_cast<off_t>(at - lent.base);
      bool joins = gather.range > 0 && gather.file == lent.file &&
                   gather.from + static_cast<off_t>(gather.range) == from &&
                   gather.range + nbytes <= max_range;
      if (!joins) {
        if (queued() > 0 && push_gathered() < 0) {
          ep->lost = 0;  // reported here
          return -1;
        }
        gather.file = lent.file;
        gather.from = from;
      }
      gather.range += nbytes;
      return static_cast<int>(nbytes);
    }
    // Built at the tail (tli_tail): the bytes are in the queue already.
    if (fits && !gather.busy && gather.range == 0 && buf == gather.buf + gather.len &&
        nbytes <= sizeof gather.buf - gather.len) {
      gather.len += nbytes;
      return static_cast<int>(nbytes);
    }
    if ((!fits || gather.range > 0 || gather.len + nbytes > sizeof gather.buf) &&
        push_gathered() < 0) {
      ep->lost = 0;  // reported here
      return -1;
    }
    if (fits) {
      // The bytes may lie in the queue itself, built at a tail it has since
      // moved from (a delivery leaves the memory as it was).
      memmove(gather.buf + gather.len, buf, nbytes);
      gather.len += nbytes;
      return static_cast<int>(nbytes);
    }
  }

  int sflags = MSG_NOSIGNAL | ((flags & T_EXPEDITED) != 0 ? MSG_OOB : 0);
  unsigned done = 0;
  while (done < nbytes) {
    ssize_t w = send(fd, buf + done, nbytes - done, sflags);
    if (w < 0) {
      if (errno == EINTR && done > 0) continue;
      if (done > 0) return static_cast<int>(done);  // the failure shows next time
      if (errno == EAGAIN || errno == EWOULDBLOCK) return fail(TFLOW);
      if (errno == EPIPE || errno == ECONNRESET) send_broke(*ep);
      return sys_fail();
    }
    done += static_cast<unsigned>(w);
  }
  return static_cast<int>(done);
}

int tli_hold(int fd) {
  Endpoint* ep = endpoint_of(fd);
  if (ep == nullptr) return fail(TBADF);
  if (ep->kind != kind_tcp || ep->nonblock) return fail(TNOTSUPPORT);
  if (ep->state != T_DATAXFER && ep->state != T_INREL) return fail(TOUTSTATE);
  if (gather.fd == fd) return 0;
  static bool registered = false;
  if (!registered) registered = atexit(push_at_exit) == 0;
  // Another endpoint's bytes: interrupted, that endpoint keeps holding them;
  // any other failure stays with it.
  if (push_gathered() < 0 && errno == EINTR) return -1;
  gather.fd = fd;
  gather.len = 0;
  return 0;
}

char* tli_tail(int fd, unsigned need) {
  if (fd < 0 || gather.fd != fd || gather.busy || gather.range > 0 ||
      need > sizeof gather.buf - gather.len)
    return nullptr;
  return gather.buf + gather.len;
}

int tli_lend(int fd, const char* base, std::size_t len, int file, off_t offset) {
  if (endpoint_of(fd) == nullptr) return fail(TBADF);
  if (gather.fd != fd) return fail(TOUTSTATE);
  lent = base != nullptr && len > 0 && file >= 0
             ? Lent{reinterpret_cast<std::uintptr_t>(base), len, file, offset}
             : Lent{};
  return 0;
}

int tli_push(int fd) {
  Endpoint* ep = endpoint_of(fd);
  if (ep == nullptr) return fail(TBADF);
  if (gather.fd == fd) {
    int r = push_gathered();
    if (r < 0 && errno == EINTR) return -1;  // still holding; the rest waits
    drop_hold(fd);
    if (r < 0) {
      ep->lost = 0;  // reported here
      return -1;
    }
  }
  return report_lost(*ep);
}

int t_sndrel(int fd) {
  Endpoint* ep = endpoint_of(fd);
  if (ep == nullptr) return fail(TBADF);
  if (ep->kind != kind_tcp) return fail(TNOTSUPPORT);
  if (ep->state != T_DATAXFER && ep->state != T_INREL) return fail(TOUTSTATE);
  if (tli_push(fd) < 0) return -1;
  if (shutdown(fd, SHUT_WR) < 0) {
    if (is_disconnect_errno(errno) || errno == ENOTCONN) {
      send_broke(*ep);
      return sys_fail();
    }
    return sys_fail();
  }
  ep->state = ep->state == T_INREL ? T_IDLE : T_OUTREL;
  return 0;
}

int tli_unacked(int fd) {
  Endpoint* ep = endpoint_of(fd);
  if (ep == nullptr) return fail(TBADF);
  if (ep->kind != kind_tcp) return fail(TNOTSUPPORT);
  if (push_before(fd) < 0) return sys_fail();
  if (ep->lost != 0) return report_lost(*ep);
  if (ep->event == T_DISCONNECT) {
    errno = ECONNRESET;
    return sys_fail();
  }
  if (ep->state != T_DATAXFER && ep->state != T_INREL && ep->state != T_OUTREL)
    return fail(TOUTSTATE);
  int n = tcp_unacknowledged(fd);
  if (n < 0) return sys_fail();
  return n;
}

int t_rcvudata(int fd, struct t_unitdata* ud, int* flags) {
  Endpoint* ep = endpoint_of(fd);
  if (ep == nullptr) return fail(TBADF);
  if (ep->kind != kind_udp) return fail(TNOTSUPPORT);
  if (ep->state != T_IDLE) return fail(TOUTSTATE);
  if (ud == nullptr) {
    errno = EINVAL;
    return sys_fail();
  }
  if (ud->addr.maxlen > 0 && (ud->addr.maxlen < T_INET_ADDRLEN || ud->addr.buf == nullptr))
    return fail(TBUFOVFLW);
  if (flags != nullptr) *flags = 0;
  unsigned room = ud->udata.buf != nullptr ? ud->udata.maxlen : 0;

  sockaddr_in from{};
  socklen_t flen = sizeof from;
  // MSG_TRUNC makes the system report the datagram's whole length, so a cut
  // can be told.
  ssize_t n =
      recvfrom(fd, ud->udata.buf, room, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &flen);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return fail(TNODATA);
    return sys_fail();
  }
  if (static_cast<size_t>(n) > room) {
    ud->udata.len = room;
    if (flags != nullptr) *flags |= T_MORE;
  } else {
    ud->udata.len = static_cast<unsigned>(n);
  }
  ud->opt.len = 0;
  store_address(ud->addr, from);
  return 0;
}

int t_sndudata(int fd, struct t_unitdata* ud) {
  Endpoint* ep = endpoint_of(fd);
  if (ep == nullptr) return fail(TBADF);
  if (ep->kind != kind_udp) return fail(TNOTSUPPORT);
  if (ep->state != T_IDLE) return fail(TOUTSTATE);
  if (ud == nullptr || !valid_address(ud->addr)) return fail(TBADADDR);
  if (ud->udata.len > max_datagram || (ud->udata.len > 0 && ud->udata.buf == nullptr))
    return fail(TBADDATA);

  sockaddr_in to;
  memcpy(&to, ud->addr.buf, sizeof to);
  if (sendto(fd, ud->udata.buf, ud->udata.len, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
             sizeof to) < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return fail(TFLOW);
    if (errno == EMSGSIZE) return fail(TBADDATA);
    return sys_fail();
  }
  return 0;
}

int t_look(int fd) {
  Endpoint* ep = endpoint_of(fd);
  if (ep == nullptr) return fail(TBADF);
  if (push_before(fd) < 0) return sys_fail();
  if (ep->event != 0) return ep->event;
  if (ep->state == T_UNBND) return 0;
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) return 0;
  if (ep->qlen > 0) return T_LISTEN;
  return T_DATA;
}

int t_getstate(int fd) {
  Endpoint* ep = endpoint_of(fd);
  if (ep == nullptr) return fail(TBADF);
  return ep->state;
}

int t_close(int fd) {
  Endpoint* ep = endpoint_of(fd);
  if (ep == nullptr) return fail(TBADF);
  bool cut = false;  // queued bytes left behind: the peer must not see a clean end
  if (gather.fd == fd) {
    // Interrupted, the endpoint is closed all the same and the rest is lost.
    if (push_gathered() < 0 && errno == EINTR) {
      ep->lost = EINTR;
      cut = queued() > 0;
    }
    drop_hold(fd);
  }
  int lost = ep->lost;
  for (Indication& ind : indications)
    if (ind.used && ind.listener == fd) {
      close_abortive(ind.conn);
      ind.used = false;
    }
  *ep = Endpoint{};
  if (cut)
    close_abortive(fd);
  else
    close(fd);
  if (lost != 0) {
    errno = lost;
    return sys_fail();
  }
  return 0;
}

const char* t_strerror(int code) {
  switch (code) {
    case TBADADDR:
      return "address of wrong length or family";
    case TBADOPT:
      return "options are not taken";
    case TACCES:
      return "address not permitted";
    case TBADF:
      return "not a transport endpoint";
    case TNOADDR:
      return "no free address";
    case TOUTSTATE:
      return "call not valid in the endpoint's state";
    case TBADSEQ:
      return "no connect indication with that sequence number";
    case TSYSERR:
      return "system error";
    case TLOOK:
      return "an event is waiting on the endpoint";
    case TBADDATA:
      return "too much data for one unit";
    case TBUFOVFLW:
      return "result buffer too small";
    case TFLOW:
      return "transport busy, try again";
    case TNODATA:
      return "nothing to receive yet";
    case TNODIS:
      return "no disconnect waiting";
    case TNOUDERR:
      return "no datagram error waiting";
    case TBADFLAG:
      return "flags not valid";
    case TNOREL:
      return "no orderly release waiting";
    case TNOTSUPPORT:
      return "not offered by this transport";
    case TSTATECHNG:
      return "endpoint changing state";
    case TNOSTRUCTURE:
      return "record type not offered";
    case TBADNAME:
      return "unknown transport device";
    case TBADQLEN:
      return "endpoint bound without a connect queue";
    case TADDRBUSY:
      return "address in use";
    case TQFULL:
      return "connect queue full";
    default:
      return "unknown error";
  }
}

void t_error(const char* msg) {
  int saved = errno;
  if (msg != nullptr && msg[0] != '\0') fprintf(stderr, "%s: ", msg);
  if (t_errno == TSYSERR)
    fprintf(stderr, "%s: %s\n", t_strerror(t_errno), strerror(saved));
  else
    fprintf(stderr, "%s\n", t_strerror(t_errno));
  errno = saved;
}
