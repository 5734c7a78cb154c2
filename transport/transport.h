// The sender's transport: endpoints and the transfer of bytes and datagrams.
//
// Each transport (TLI, sockets) is one source file implementing every
// operation below; the sender above them is the same for both. Endpoints are
// plain integer descriptors, negative when not open. A timed operation that
// runs out of time returns -1 with errno EINTR; every other failure returns
// -1 with errno set to something else (end of stream included).
#pragma once

#include <netinet/in.h>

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

// Copies count bytes, first to last.
void l___bcopy(void* dest, const void* src, std::size_t count);
// Sets count bytes to zero.
void zap_string(void* buf, std::size_t count);
