// Our stand-in for pushing STREAMS modules onto a descriptor, which this host
// lacks.
//
// The one module there is, "tirdwr", turns a connected transport endpoint
// (platform/tli.h) into a descriptor on which plain read and write carry the
// connection's bytes. Endpoints of our transport layer are sockets already,
// so the push checks what a push would check and changes nothing else.
#pragma once

// The read/write module for connected transport endpoints.
inline constexpr const char stream_rdwr_module[] = "tirdwr";

// Pushes module onto the stream of fd. Returns 0; -1 with errno:
//   EBADF   fd is not open
//   ENOSTR  fd is not a transport endpoint
//   EINVAL  no module of that name
//   EPROTO  "tirdwr" on an endpoint that is not connected
int stream_push(int fd, const char* module);
