// Our stand-in for the System V Transport Layer Interface (the t_ functions
// over the transport devices "/dev/tcp" and "/dev/udp"), which this host
// lacks. It is a thin layer over the host's sockets that offers the calls,
// records and error codes our TLI builds use, with the behaviour they rely on.
//
// Endpoints are real file descriptors (the sockets themselves), so plain
// read/write, close and descriptor waits work on them too.
//
// Failures: every call returns -1 and sets t_errno; with TSYSERR the system
// error is in errno. Nothing here restarts an interrupted call: a signal
// whose handler does not restart calls (System V signal semantics, or
// sigaction without SA_RESTART) ends a blocked t_listen, t_accept,
// t_connect, t_rcv, t_rcvudata or t_sndudata with -1, t_errno TSYSERR and
// errno EINTR, and a t_snd that has sent nothing yet. That is how an alarm
// times these calls out. No call here may be made from a signal handler
// that interrupted another.
//
// End of a connection seen by t_rcv is never EINTR: it fails with t_errno
// TLOOK, and t_look then reports the event:
//   T_ORDREL     the peer released the connection in order; errno EPIPE
//   T_DISCONNECT the peer aborted it (reset);                 errno ECONNRESET
//
// t_snd never raises SIGPIPE; on a broken connection it fails with
// t_errno TSYSERR and errno EPIPE.
//
// Addresses are 16-byte internet address records, as struct sockaddr_in:
// family 2 (host order), port and address in network order, 8 zero bytes.
//
// The records share their names with functions (struct t_bind / t_bind()),
// so C++ code names the record types with the word struct in front.
#pragma once

#include <cstddef>
#include <sys/types.h>

// t_errno values.
enum {
  TBADADDR = 1,       // address has the wrong length or family
  TBADOPT = 2,        // options given; this layer takes none
  TACCES = 3,         // not allowed to use that address
  TBADF = 4,          // not an endpoint of this layer
  TNOADDR = 5,        // no free address could be allocated
  TOUTSTATE = 6,      // call not valid in the endpoint's state
  TBADSEQ = 7,        // no connect indication with that sequence number
  TSYSERR = 8,        // system error, see errno (EINTR: interrupted by a signal)
  TLOOK = 9,          // an event needs attention first, see t_look
  TBADDATA = 10,      // data too long for one datagram
  TBUFOVFLW = 11,     // a result buffer is too small for an address
  TFLOW = 12,         // non-blocking endpoint cannot take the data now
  TNODATA = 13,       // non-blocking endpoint has nothing to deliver now
  TNODIS = 14,        // no disconnect indication pending
  TNOUDERR = 15,      // no datagram error pending
  TBADFLAG = 16,      // flags not valid for the call
  TNOREL = 17,        // no orderly release pending
  TNOTSUPPORT = 18,   // the endpoint's transport does not offer the call
  TSTATECHNG = 19,    // endpoint changing state
  TNOSTRUCTURE = 20,  // unused here
  TBADNAME = 21,      // t_open of a device name this layer does not know
  TBADQLEN = 22,      // t_listen on an endpoint bound without a queue
  TADDRBUSY = 23,     // t_bind: the address asked for is in use
  TQFULL = 24,        // t_listen: qlen indications already wait for t_accept
};

// Events reported by t_look.
enum {
  T_LISTEN = 0x0001,
  T_CONNECT = 0x0002,
  T_DATA = 0x0004,
  T_EXDATA = 0x0008,
  T_DISCONNECT = 0x0010,
  T_UDERR = 0x0040,
  T_ORDREL = 0x0080,
};

// Flags of t_snd, t_rcv and t_rcvudata.
enum {
  T_MORE = 0x0001,       // t_rcvudata: the datagram was longer than the data
                         // buffer; what did not fit is lost
  T_EXPEDITED = 0x0002,  // t_snd: send as urgent data
};

// Service types (t_info.servtype).
enum { T_COTS = 1, T_COTS_ORD = 2, T_CLTS = 3 };

// Endpoint states (t_getstate).
enum {
  T_UNBND = 1,
  T_IDLE = 2,
  T_OUTCON = 3,
  T_INCON = 4,
  T_DATAXFER = 5,
  T_OUTREL = 6,
  T_INREL = 7
};

// Length of an internet address record.
constexpr unsigned T_INET_ADDRLEN = 16;

struct netbuf {
  unsigned int maxlen;  // room in buf (results)
  unsigned int len;     // bytes used in buf
  char* buf;
};

struct t_bind {
  struct netbuf addr;
  unsigned int qlen;  // connect indications that may wait; 0: no listener
};

struct t_call {
  struct netbuf addr;
  struct netbuf opt;    // always empty here
  struct netbuf udata;  // always empty here
  int sequence;         // names the connect indication for t_accept/t_snddis
};

struct t_unitdata {
  struct netbuf addr;
  struct netbuf opt;  // always empty here
  struct netbuf udata;
};

struct t_info {
  long addr;     // size of an address: 16
  long options;  // -2: none
  long tsdu;     // 0 for a byte stream, largest datagram for /dev/udp
  long etsdu;
  long connect;   // -2: no data with a connect
  long discon;    // -2: no data with a disconnect
  long servtype;  // T_COTS_ORD or T_CLTS
};

extern int t_errno;

// Opens an endpoint of "/dev/tcp" or "/dev/udp". oflag: O_RDWR, optionally
// with O_NONBLOCK. info, when not null, is filled in.
// Returns the descriptor; -1: TBADNAME unknown device, TBADFLAG bad oflag,
// TSYSERR no socket (errno says why).
int t_open(const char* name, int oflag, struct t_info* info);

// Binds fd. req null or with addr.len 0: any address, a free port. Else
// req->addr holds the address wanted. A TCP endpoint with qlen > 0 becomes a
// listener with room for that many connect indications. ret, when not null,
// receives the bound address (if ret->addr.maxlen > 0) and the queue length.
// Returns 0; -1: TBADF, TOUTSTATE already bound, TBADADDR, TADDRBUSY,
// TACCES, TBUFOVFLW (bound, but ret->addr has no room for the address),
// TSYSERR.
int t_bind(int fd, struct t_bind* req, struct t_bind* ret);

// Waits for a connect indication on a listener. Fills call->addr with the
// caller's address (when call->addr.maxlen > 0) and call->sequence.
// Returns 0; -1: TBADF, TBADQLEN not a listener, TBUFOVFLW, TQFULL, TNODATA
// (non-blocking, nobody calling), TSYSERR (EINTR: interrupted).
int t_listen(int fd, struct t_call* call);

// Hands the connection of indication call->sequence on listener fd over to
// resfd, a bound endpoint of "/dev/tcp" (or fd itself when it is the only
// indication). resfd is then connected. Returns 0; -1: TBADF, TBADSEQ,
// TOUTSTATE, TSYSERR.
int t_accept(int fd, int resfd, struct t_call* call);

// Refuses the connect indication call->sequence on listener fd (the caller
// sees the connection reset), or aborts the connection of a connected fd
// when call is null. Returns 0; -1: TBADF, TBADSEQ, TOUTSTATE.
int t_snddis(int fd, struct t_call* call);

// Connects a bound TCP endpoint to sndcall->addr. rcvcall, when not null,
// receives the peer's address. Returns 0; -1: TBADF, TOUTSTATE, TBADADDR,
// TLOOK (refused or unreachable: t_look gives T_DISCONNECT, errno says why),
// TSYSERR (EINTR: interrupted).
int t_connect(int fd, struct t_call* sndcall, struct t_call* rcvcall);

// Receives at most nbytes from a connection. *flags is set to 0.
// Returns the bytes received (at least 1); -1: TLOOK end of the connection
// (see the top of this file), TNODATA, TOUTSTATE, TSYSERR (EINTR:
// interrupted).
int t_rcv(int fd, char* buf, unsigned nbytes, int* flags);

// Sends nbytes over a connection (flags 0 or T_EXPEDITED), all of them: a
// signal ends it (EINTR) only before any went out, since callers take any
// result for the whole buffer. Never raises SIGPIPE.
// Returns the bytes sent; -1: TBADF, TNOTSUPPORT, TOUTSTATE, TFLOW,
// TSYSERR (EPIPE: broken connection; EINTR: interrupted).
int t_snd(int fd, const char* buf, unsigned nbytes, int flags);

// Not TLI calls: this layer's write queue for a stream of small sends. Its
// rules:
//
//  1. While an endpoint holds, t_snd copies its bytes into a queue of
//     tli_queue_size bytes and returns at once, as a stream head takes a
//     message. Bytes that the caller built at tli_tail are taken where they
//     are, without a copy.
//  2. The queue goes to the host in one piece when it is full, before t_rcv,
//     t_look or t_close on the endpoint, at tli_push, and when the process
//     exits.
//  3. t_snddis throws the queue away; so does the end of the connection (a
//     reset, a new t_connect or t_accept on the endpoint, a descriptor
//     closed behind this layer's back), which also ends the hold.
//  4. A signal that interrupts the delivery leaves the rest queued and fails
//     the call with TSYSERR and EINTR, as any blocking call here.
//  5. Any other failure of the host's send loses the queued bytes, as a
//     host's TCP loses what it had taken when the connection broke, and is
//     reported once: by the t_snd or tli_push that was delivering, else by
//     the next t_snd, tli_push or t_close on the endpoint (TSYSERR, EPIPE on
//     a broken connection).
//  6. A holder pushes before it waits for anything but this layer, and
//     before it ends with success: at exit the queue is handed to the host
//     without waiting, what the host cannot take then is lost, and nothing
//     of that can change the exit status.
//  7. One endpoint holds at a time: tli_hold on another delivers the queue
//     of the one before (interrupted: TSYSERR, EINTR, and that one still
//     holds).
//  8. Expedited data is never queued; it goes after the queue.
//
// tli_hold: 0; -1: TBADF, TNOTSUPPORT (not TCP, or non-blocking), TOUTSTATE
// (not connected), TSYSERR (EINTR, see rules 4 and 7).
// tli_push delivers the queue and ends the hold: 0, also when fd did not
// hold; -1: TBADF, TSYSERR (EINTR: still holding, the rest waits).
int tli_hold(int fd);
int tli_push(int fd);

// The size of the write queue. Each delivery is one host send; a peer on
// this host that drains faster than we fill sleeps between them, and waking
// it is dear: at 512 KiB a text file took a tenth less host time than at
// 128 KiB, with half the wake-ups.
constexpr unsigned tli_queue_size = 512 * 1024;

// Where the queue of the holding endpoint fd has room for need more bytes:
// a caller may build the bytes of its next t_snd there, and a t_snd given
// that address takes them without copying them. Any other call on this
// layer may deliver the queue, so the address is good until then only; a
// t_snd of bytes inside the queue from anywhere else copies them as usual.
// Null when fd does not hold or the queue has less room (this call never
// delivers: build the bytes elsewhere, and the t_snd makes room).
char* tli_tail(int fd, unsigned need);

// Lends the holder fd a file: base is a mapping of len bytes of file from
// offset on. Until the hold ends or the next tli_lend, a t_snd of bytes
// that lie in the mapping queues them as that range of the file, which the
// host then sends from the file itself, without their passing through
// memory (so the mapping need never be read). The file must stay open and
// unchanged until the queue is delivered (tli_push). base null ends the
// lending. 0; -1: TBADF, TOUTSTATE (fd does not hold).
int tli_lend(int fd, const char* base, std::size_t len, int file, off_t offset);

// Orderly release of a connection's sending half: what the write queue
// holds goes first, then the peer sees the end of the data; receiving goes
// on until the peer releases too (t_rcv: TLOOK, T_ORDREL). The state becomes
// T_OUTREL (T_IDLE when the peer had released already).
// Returns 0; -1: TBADF, TNOTSUPPORT, TOUTSTATE, TSYSERR (EINTR: interrupted
// while the queue went out; errno EPIPE: broken connection).
int t_sndrel(int fd);

// Not a TLI call: the bytes of connection fd that the peer has not yet
// acknowledged, the write queue's included (it is delivered first, as
// before t_rcv). 0: the peer has every byte. -1: TBADF, TNOTSUPPORT,
// TOUTSTATE, TSYSERR (errno ECONNRESET or another error the connection
// failed with; EINTR: interrupted while the queue went out).
int tli_unacked(int fd);

// Receives one datagram: data into ud->udata (len set to what was stored),
// the sender's address into ud->addr (when ud->addr.maxlen > 0).
// *flags gets T_MORE when the datagram was cut to fit.
// Returns 0; -1: TBADF, TNOTSUPPORT, TOUTSTATE, TBUFOVFLW, TNODATA,
// TSYSERR (EINTR: interrupted).
int t_rcvudata(int fd, struct t_unitdata* ud, int* flags);

// Sends ud->udata as one datagram to ud->addr. Returns 0; -1: TBADF,
// TNOTSUPPORT, TOUTSTATE, TBADADDR, TBADDATA, TFLOW, TSYSERR.
int t_sndudata(int fd, struct t_unitdata* ud);

// The pending event of fd (T_ORDREL, T_DISCONNECT, T_LISTEN, T_DATA) or 0;
// -1: TBADF, TSYSERR (EINTR: interrupted while the write queue went out).
int t_look(int fd);

// The state of fd (T_UNBND ...); -1: TBADF.
int t_getstate(int fd);

// Closes fd and any connect indications still waiting on it.
// Returns 0; -1: TBADF, TSYSERR (closed, but queued bytes could not be
// delivered, or the delivery was interrupted: EINTR; see the write queue's
// rules 4 and 5).
int t_close(int fd);

// Writes "msg: " and the text of t_errno (with errno's text for TSYSERR)
// and a line end to standard error.
void t_error(const char* msg);

// The text of a t_errno value ("unknown error" for others).
const char* t_strerror(int code);
