// bench_limitsend ADDR PORT FILE: the most this host's TCP carries from a
// file to a local port. Connects and hands the whole file to the kernel with
// sendfile, which copies nothing through this process. Exit 0 when all of it
// went, 1 otherwise.
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "peer.h"

int main(int argc, char** argv) {
  check_usage(argc, argv);
  struct stat st;
  int in = open_input(argv[3], &st);
  int s = connect_to(argv[1], argv[2], "bench_limitsend");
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
