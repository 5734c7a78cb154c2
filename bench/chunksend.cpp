// bench_chunksend ADDR PORT FILE: the least a sender can do that hands the
// host one send per 1024-byte chunk. Reads FILE 128 KiB at a time and gives
// the host 64 chunks to a call (sendmmsg, one message each) while the cork
// (TCP_CORK) joins them into full segments; uncorks at the end. The floor
// under korsend-sock. Exit 0 when all of it went, 1 otherwise.
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "peer.h"

namespace {

constexpr int chunk = 1024;
constexpr int batch = 64;
char buf[128 * 1024];
iovec part[batch];
mmsghdr msg[batch];

// Sends count messages, each whole, in order.
bool send_batch(int conn, int count) {
  for (int done = 0; done < count;) {
    int n = sendmmsg(conn, msg + done, static_cast<unsigned>(count - done), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    for (int i = done; i < done + n; ++i)
      if (msg[i].msg_len != part[i].iov_len) return false;  // cut short: no retry here
    done += n;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  check_usage(argc, argv);
  int in = open(argv[3], O_RDONLY);
  if (in < 0) {
    perror(argv[3]);
    return 1;
  }
  int conn = connect_to(argv[1], argv[2], "bench_chunksend");
  int on = 1, off = 0;
  setsockopt(conn, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  for (int i = 0; i < batch; ++i) {
    msg[i].msg_hdr.msg_iov = &part[i];
    msg[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    ssize_t len = read(in, buf, sizeof buf);
    if (len < 0 && errno == EINTR) continue;
    if (len < 0) {
      perror("bench_chunksend: read");
      return 1;
    }
    if (len == 0) break;
    int count = 0;
    for (ssize_t at = 0; at < len; at += chunk) {
      part[count].iov_base = buf + at;
      part[count].iov_len = static_cast<std::size_t>(len - at < chunk ? len - at : chunk);
      if (++count == batch) {
        if (!send_batch(conn, count)) {
          perror("bench_chunksend: send");
          return 1;
        }
        count = 0;
      }
    }
    if (count > 0 && !send_batch(conn, count)) {
      perror("bench_chunksend: send");
      return 1;
    }
  }
  setsockopt(conn, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
  return close(conn) == 0 ? 0 : 1;
}
