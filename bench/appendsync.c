/* bench_appendsync FILE RECORDS: what the file system allows a collector.
 * For each record: open FILE for appending, write one 512-byte block,
 * fdatasync, close. Prints the seconds taken and the records per second. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  static unsigned char block[512];
  struct timespec a, b;
  long records, i;
  double secs;
  if (argc != 3) {
    fprintf(stderr, "usage: %s FILE RECORDS\n", argv[0]);
    return 2;
  }
  records = atol(argv[2]);
  clock_gettime(CLOCK_MONOTONIC, &a);
  for (i = 0; i < records; ++i) {
    int fd = open(argv[1], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    memcpy(block, &i, sizeof i);
    if (fd < 0 || write(fd, block, sizeof block) != (ssize_t)sizeof block || fdatasync(fd) < 0) {
      perror(argv[1]);
      return 1;
    }
    close(fd);
  }
  clock_gettime(CLOCK_MONOTONIC, &b);
  secs = (double)(b.tv_sec - a.tv_sec) + (double)(b.tv_nsec - a.tv_nsec) / 1e9;
  printf("%.6f %.1f\n", secs, (double)records / secs);
  return 0;
}
