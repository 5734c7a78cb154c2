/* bench_appendeach REPORT OUT: the least a formatter can do that opens and
 * closes its report once per record. For each 512-byte block of REPORT (a
 * finished report): open OUT for appending, write the block, close. The
 * floor under tallyout, whose formatting this leaves out. Exit 0 when every
 * block went, 1 otherwise. */
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv) {
  struct stat st;
  const char* blocks;
  off_t at;
  int in;
  if (argc != 3) {
    fprintf(stderr, "usage: %s REPORT OUT\n", argv[0]);
    return 2;
  }
  in = open(argv[1], O_RDONLY);
  if (in < 0 || fstat(in, &st) < 0) {
    perror(argv[1]);
    return 1;
  }
  blocks = st.st_size > 0 ? mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, in, 0) : NULL;
  if (blocks == MAP_FAILED) {
    perror(argv[1]);
    return 1;
  }
  for (at = 0; at + 512 <= st.st_size; at += 512) {
    int out = open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (out < 0 || write(out, blocks + at, 512) != 512 || close(out) < 0) {
      perror(argv[2]);
      return 1;
    }
  }
  return 0;
}
