// bench_timed OUT COMMAND...: runs COMMAND (standard input and output as
// given) and appends to OUT one line: the wall-clock seconds from fork to
// its exit, its peak resident memory in KiB (the largest of any one process
// of it) and the processor seconds (user and system) of it and of every
// process it waited for. Exits with the command's
// status (1 when it could not be run or was killed).
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s OUT COMMAND...\n", argv[0]);
    return 2;
  }
  timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  pid_t pid = fork();
  if (pid == 0) {
    execvp(argv[2], argv + 2);
    perror(argv[2]);
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  if (pid < 0 || wait4(pid, &status, 0, &ru) < 0) {
    perror("bench_timed");
    return 1;
  }
  clock_gettime(CLOCK_MONOTONIC, &b);
  double secs =
      static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e9;
  FILE* out = fopen(argv[1], "a");
  if (out == nullptr) {
    perror(argv[1]);
    return 1;
  }
  double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
               static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  fprintf(out, "%.6f %ld %.6f\n", secs, ru.ru_maxrss, cpu);
  fclose(out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
