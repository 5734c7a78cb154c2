// Handing bytes to a descriptor.
#pragma once

#include <cstddef>
#include <sys/types.h>

// Writes all n bytes, retrying interrupted and partial writes.
// Returns n, or -1 on a real failure (errno tells which).
ssize_t write_all(int fd, const void* bytes, std::size_t n);
