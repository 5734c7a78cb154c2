/*
 * Loops over write() until the whole buffer is out, so a short write continues from where it
 * stopped.
 */
#include "io.h"

#include <cerrno>
#include <unistd.h>

ssize_t write_all(int fd, const void* bytes, std::size_t n) {
  const char* p = static_cast<const char*>(bytes);
  std::size_t done = 0;
  while (done < n) {
    ssize_t w = write(fd, p + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += static_cast<std::size_t>(w);
  }
  return static_cast<ssize_t>(n);
}
