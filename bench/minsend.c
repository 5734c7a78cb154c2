/* bench_minsend ADDR PORT: the least a sender can do for a job. Connects,
 * copies standard input to the connection, exits. The per-job figure the
 * suite's senders are measured against. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
  static char buf[65536];
  struct sockaddr_in sa = {0};
  ssize_t n;
  int s;
  if (argc != 3) {
    fprintf(stderr, "usage: %s ADDR PORT\n", argv[0]);
    return 2;
  }
  sa.sin_family = AF_INET;
  sa.sin_port = htons((unsigned short)atoi(argv[2]));
  inet_pton(AF_INET, argv[1], &sa.sin_addr);
  s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0 || connect(s, (struct sockaddr*)&sa, sizeof sa) < 0) return 1;
  while ((n = read(0, buf, sizeof buf)) > 0) {
    char* p = buf;
    while (n > 0) {
      ssize_t w = write(s, p, (size_t)n);
      if (w <= 0) return 1;
      p += w;
      n -= w;
    }
  }
  return n < 0 || close(s) < 0;
}
