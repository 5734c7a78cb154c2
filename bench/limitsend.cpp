// bench_limitsend ADDR PORT FILE: the most this host's TCP carries from a
// file to a local port. Connects and hands the whole file to the kernel with
// sendfile, which copies nothing through this process. Exit 0 when all of it
// went, 1 otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s ADDR PORT FILE\n", argv[0]);
    return 2;
  }
  int in = open(argv[3], O_RDONLY);
  struct stat st;
  if (in < 0 || fstat(in, &st) < 0) {
    perror(argv[3]);
    return 1;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(atoi(argv[2])));
  inet_pton(AF_INET, argv[1], &sa.sin_addr);
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    perror("bench_limitsend: connect");
    return 1;
  }
  off_t off = 0;
  while (off < st.st_size) {
    ssize_t n = sendfile(s, in, &off, static_cast<size_t>(st.st_size - off));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      perror("bench_limitsend: sendfile");
      return 1;
    }
  }
  return close(s) == 0 ? 0 : 1;
}
