// The sender's transport: endpoints and the transfer of bytes and datagrams.
//
// Each transport (TLI, sockets) is one source file implementing every
// operation below; the sender above them is the same for both. Endpoints are
// plain integer descriptors, negative when not open. A timed operation that
// runs out of time returns -1 with errno EINTR; every other failure returns
// -1 with errno set to something else (end of stream included).
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// What the job log's start lines say about the transport.
struct TransportInfo {
  const char* word;       // "TLI " or "SOCK " (trailing space)
  int linger;             // 0 or 1: whether stream endpoints linger on close
  const char* interface;  // "TCP/IP INTERFACE=TLI" or "...=SOCKETS"
};
extern const TransportInfo transport_info;

namespace kor {
// Four dotted decimal numbers to an address in network order; all ones
// (-1) when the text is not of that form.
uint32_t inet_addr(const char* text);
// 0 with the node name in buf (room size bytes); -1 when it does not fit or
// cannot be had.
int gethostname(char* buf, std::size_t size);
}  // namespace kor

// Looks name up with the system's host-name service. 0 with the first
// address (network order) in *addr; -1 when not found or when this transport
// has no host-name lookup.
int lookup_host(const char* name, uint32_t* addr);

// --- Endpoints ---------------------------------------------------------------

// Opens tcpskt and binds it to the first free port from 2048 + (pid mod
// 1000) on; host_tcp_addr then holds that port. 0, or -1 after the reason
// was logged.
int tcp_open();

// Starts listening on the call-back listener, where the transport does not
// listen from the bind on. 0, or -1.
int listen_for_callback(int listener);

// Waits up to seconds for a call on listener and accepts it. The caller's
// address goes into *peer (room *peer_len bytes; *peer_len gets the length
// used). The new connected endpoint, or -1.
int l___accept(int listener, sockaddr_in* peer, int* peer_len, int seconds);

// What wait_call_or_datagram found waiting (either or both).
enum { call_waiting = 1, datagram_waiting = 2 };

// Waits up to seconds until a call waits on listener or a datagram on
// dgram, whichever comes first, so that neither waits behind the other.
// A mask of call_waiting and datagram_waiting; -1 with errno EINTR when
// neither came in time; -1 with another errno on failure. The TLI transport
// times the wait with the alarm, as its other waits.
int wait_call_or_datagram(int listener, int dgram, int seconds);

// Sets keep-alive and linger on a stream endpoint (where the transport has
// socket options). Negative on failure.
int set_options(int endpoint);

// Opens conskt for a direct connection, counting failed tries against the
// attempt limit. 0, or -1 when the attempts ran out (logged).
int direct_endpoint();

// Connects endpoint to addr. 0, or -1 with errno set.
int connect_endpoint(int endpoint, const sockaddr_in* addr);

// What the transport does once a direct connection stands.
void after_direct_connect();

// Opens udpskt for the queue service (start: attempt_number when the
// request began, for limiting the messages). 0, or -1 when the attempts ran
// out or the endpoint cannot be bound (logged).
int udp_endpoint(int start);

// Closes an endpoint; negative on failure.
int endpoint_close(int endpoint);

// --- Bytes and datagrams --------------------------------------------------------

// One read of at most room bytes, waiting up to seconds. The bytes read (at
// least 1); -1 with errno EINTR when nothing came in time; -1 with another
// errno on failure or end of stream.
int netread(int endpoint, char* buf, int room, int seconds);

// Hands count bytes to the connection. Non-negative: all taken; -1: failed.
int netwrite(int endpoint, const char* bytes, int count);

// A stream of many small writes: while the connection holds, netwrite may
// gather the bytes and hand them on in larger pieces; push_stream delivers
// what waits and ends the hold. Whoever holds pushes before any pause or
// wait and at the end of the stream. push_stream: non-negative, or -1 when
// the waiting bytes could not be delivered (logged as a failed write).
//
// The sockets transport keeps each netwrite a chunk of its own: while the
// connection holds, the chunks wait in a batch of fixed capacity (their
// bytes copied there unless built in stream_room or lent by lend_bytes, so
// the caller's buffer is free at once) and go to the host in one gathered
// send, in order, when it is full, at release_bytes when it points into lent
// bytes, and at push_stream; the host holds partial segments back meanwhile
// (TCP_CORK). A send of the batch that fails, also part-way, makes the
// netwrite, release_bytes or push_stream that sent it return -1; what
// failed to go is dropped, and dropped_bytes says from which chunk on.
// endpoint_close sends what waits before it closes. While a hex dump is
// made (sender.hexdump) nothing is held: each netwrite is its own send.
void hold_stream(int endpoint);
int push_stream(int endpoint);

// After a netwrite, release_bytes or push_stream on endpoint returned -1: of
// the bytes netwrite took (the failing call's own included), how many did
// not reach the host whole, counted from the start of the chunk the failure
// stopped in. The chunks before it went whole, so the sender reports the
// failure at that chunk. Where the transport cannot tell, the failing
// netwrite's own count (0 after a failed push).
std::size_t dropped_bytes(int endpoint);

// While the connection holds: where the bytes of the next netwrite of at
// most need bytes may be built, so that it takes them without a copy; good
// until any other call on the connection. Null when there is no such place
// (build them anywhere).
char* stream_room(int endpoint, int need);

// While the connection holds: base is a mapping of len bytes of the open
// file from offset on, and netwrite of bytes inside it may let the host send
// them from the file rather than from memory. The file stays open and
// unchanged until push_stream, which also ends the lending. 0, or -1 when
// the transport cannot (then nothing is lent).
int lend_stream(int endpoint, const char* base, std::size_t len, int file, off_t offset);

// While the connection holds: netwrite of bytes that lie wholly inside the
// len bytes from base may hand the host those bytes themselves, not a copy.
// The caller leaves the lent bytes unchanged until release_bytes or
// push_stream has returned (endpoint_close too sends what waits first); a
// push ends the lending. 0, or -1 when the transport cannot (then nothing is
// lent and netwrite copies as ever).
int lend_bytes(int endpoint, const char* base, std::size_t len);

// Hands the host what still points into the lent bytes, so that the caller
// may change them; the lending goes on for later netwrites. 0, or -1 when
// they could not be delivered (what failed to go is dropped), as push_stream.
int release_bytes(int endpoint);

// --- The end of a connection --------------------------------------------------

// The bytes handed to the connection that the peer has not yet acknowledged
// (unsent ones included), at once: 0 when the peer has every byte. -1 with
// errno when the connection has failed (ECONNRESET when it was reset or is
// gone, EPIPE when broken, or the error it failed with). Whoever holds
// pushes first.
int unacknowledged(int endpoint);

// Aborts the connection (the peer sees a reset) and closes the endpoint,
// what waits to be sent thrown away: for a job the print server did not
// take, so that nothing waits on a peer that reads no more.
void abort_connection(int endpoint);

// Ends the connection's sending half in order: the peer sees the end of the
// data, and reading (netread) goes on until the peer ends its half too
// (netread then fails with errno EPIPE; ECONNRESET for a reset). 0, or -1
// with errno.
int release_connection(int endpoint);

// Receives one datagram (room bytes at most) into buf, the sender's address
// into serv_tmp_addr, waiting up to seconds. Its length (0 for an empty
// one, whose sender is in serv_tmp_addr as for any other); -1 with errno
// EINTR on time-out; -1 on failure. Dumps it into the log when verbose is set.
int l___recv_dg(int endpoint, unsigned char* buf, int room, int seconds);

// Sends count bytes as one datagram to serv_udp_addr. Non-negative when the
// transport took it; -1 on failure.
int l___send_dg(int endpoint, const unsigned char* bytes, int count);

// The datagram dump of a receive: header with the result, the bytes, the
// sender's address (addr_len bytes, 16 when 0).
void dump_datagram(int result, const unsigned char* buf, int addr_len);

// Copies count bytes, first to last.
void l___bcopy(void* dest, const void* src, std::size_t count);
// Sets count bytes to zero.
void zap_string(void* buf, std::size_t count);
