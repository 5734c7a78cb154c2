/* bench_collect PORT FILE: the least a collector can do that stores each
 * record before acknowledging it and takes the next only then, as tallyd
 * does. Receives one datagram on UDP PORT, opens FILE for appending, writes
 * its 512 bytes, calls fdatasync, closes it and sends the 12-byte
 * acknowledgement (the record's bytes 0-2, a zero byte, its bytes 6-13) to
 * where it came from; then the next. No checks and no log: the figure
 * tallyd is held against in tally.sh besides the bare append loop, since
 * it also waits for its sender as tallyd must. Runs until it is killed. */
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
  static unsigned char rec[512], ack[12];
  struct sockaddr_in local = {0}, from;
  socklen_t len;
  int s;
  if (argc != 3) {
    fprintf(stderr, "usage: %s PORT FILE\n", argv[0]);
    return 2;
  }
  local.sin_family = AF_INET;
  local.sin_port = htons((unsigned short)atoi(argv[1]));
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0 || bind(s, (struct sockaddr*)&local, sizeof local) < 0) {
    perror("bench_collect");
    return 1;
  }
  for (;;) {
    int fd;
    len = sizeof from;
    memset(rec, 0, sizeof rec);
    if (recvfrom(s, rec, sizeof rec, 0, (struct sockaddr*)&from, &len) < 0) continue;
    memcpy(ack, rec, 3);
    ack[3] = 0;
    memcpy(ack + 4, rec + 6, 8);
    fd = open(argv[2], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, rec, sizeof rec) != (ssize_t)sizeof rec || fdatasync(fd) < 0) {
      perror(argv[2]);
      return 1;
    }
    close(fd);
    sendto(s, ack, sizeof ack, 0, (struct sockaddr*)&from, len);
  }
}
