// bench_sink ADDR PORT [COUNTS]: a printer port that takes everything as fast
// as the host hands it over, so that no sender is measured against a slow
// peer. Connections are taken one after another; their bytes go into nothing
// (spliced from the socket into /dev/null through a pipe, without a copy into
// this process; plain reads of 1 MiB where the host refuses the splice).
// With COUNTS, one line per connection is appended there: the bytes it
// carried. Runs until killed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

char block[1 << 20];

// Bytes of one connection, spliced where possible. -1 on a failure.
long long drain(int conn, int devnull) {
  static int pipefd[2] = {-1, -1};
  static bool splice_works = true;
  if (splice_works && pipefd[0] < 0) {
    if (pipe(pipefd) < 0)
      splice_works = false;
    else
      fcntl(pipefd[1], F_SETPIPE_SZ, 1 << 20);
  }
  long long total = 0;
  while (splice_works) {
    ssize_t n = splice(conn, nullptr, pipefd[1], nullptr, 1 << 20, SPLICE_F_MOVE | SPLICE_F_MORE);
    if (n == 0) return total;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (total == 0 && (errno == EINVAL || errno == ENOSYS)) {
        splice_works = false;
        break;
      }
      return errno == ECONNRESET ? total : -1;
    }
    total += n;
    while (n > 0) {
      ssize_t m =
          splice(pipefd[0], nullptr, devnull, nullptr, static_cast<size_t>(n), SPLICE_F_MOVE);
      if (m < 0 && errno == EINTR) continue;
      if (m <= 0) return -1;
      n -= m;
    }
  }
  for (;;) {
    ssize_t n = read(conn, block, sizeof block);
    if (n == 0) return total;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == ECONNRESET ? total : -1;
    }
    total += n;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    fprintf(stderr, "usage: %s ADDR PORT [COUNTS]\n", argv[0]);
    return 2;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(atoi(argv[2])));
  if (inet_pton(AF_INET, argv[1], &sa.sin_addr) != 1) {
    fprintf(stderr, "%s: bad address %s\n", argv[0], argv[1]);
    return 2;
  }
  int lsock = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(lsock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (lsock < 0 || bind(lsock, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 ||
      listen(lsock, 64) < 0) {
    perror("bench_sink: listen");
    return 1;
  }
  int devnull = open("/dev/null", O_WRONLY);
  for (;;) {
    int conn = accept(lsock, nullptr, nullptr);
    if (conn < 0) {
      if (errno == EINTR) continue;
      perror("bench_sink: accept");
      return 1;
    }
    long long n = drain(conn, devnull);
    close(conn);
    if (argc == 4) {
      FILE* f = fopen(argv[3], "a");
      if (f != nullptr) {
        fprintf(f, "%lld\n", n);
        fclose(f);
      }
    }
  }
}
