// Handing bytes to a descriptor, and what became of them.
#pragma once

#include <cstddef>
#include <sys/types.h>

// Writes all n bytes, retrying interrupted and partial writes.
// Returns n, or -1 on a real failure (errno tells which).
ssize_t write_all(int fd, const void* bytes, std::size_t n);

// The bytes a connected TCP socket has taken but its peer has not yet
// acknowledged, unsent ones included: 0 when the peer has every byte. -1
// with errno when the connection has failed (the error it failed with;
// ECONNRESET when it is gone without one) or fd is no such socket.
int tcp_unacknowledged(int fd);
