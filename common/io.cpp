/*
 * Repeats write() until a buffer is handed over, and asks the kernel in turn for a socket's
 * pending error, state and send queue; neither function closes the descriptor.
 */
#include "io.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

ssize_t write_all(int fd, const void* bytes, std::size_t n) {
  const char* p = static_cast<const char*>(bytes);
  std::size_t done = 0;
  while (done < n) {
    ssize_t w = write(fd, p + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // After 4 of 10 bytes, the next write starts at p + 4 and asks for 6.
    done += static_cast<std::size_t>(w);
  }
  return static_cast<ssize_t>(n);
}

int tcp_unacknowledged(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  // Reading SO_ERROR also clears it, so a repeated call depends on the state check below to notice
  // the failure.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return -1;
  if (err != 0) {
    errno = err;
    return -1;
  }
  tcp_info info{};
  len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) < 0) return -1;
  // A connection that is gone has no queue left to count: what it held
  // went with it.
  if (info.tcpi_state == TCP_CLOSE || info.tcpi_state == TCP_LISTEN ||
      info.tcpi_state == TCP_SYN_SENT || info.tcpi_state == TCP_SYN_RECV) {
    // Half-closed states such as TCP_CLOSE_WAIT are let through, since their queue can still
    // drain.
    errno = ECONNRESET;
    return -1;
  }
  int queued = 0;
  if (ioctl(fd, SIOCOUTQ, &queued) < 0) return -1;
  return queued;
}
