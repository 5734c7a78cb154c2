// bench_jobs ADDR PORT JOBS INPUT COMMAND...: runs COMMAND JOBS times, one
// job after another, with INPUT as its standard input, while acting as the
// printer port at ADDR:PORT itself. A job is over when the command has
// exited and its connection has ended. Prints one line: the seconds for all
// jobs, the jobs per second, and the median, lowest and highest time in
// microseconds from the fork before exec to the first byte at the port.
// Exit 1 when a job failed, did not connect within 10 s, or delivered a
// different number of bytes than the first job.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

constexpr int max_jobs = 100000;
double first_byte[max_jobs];

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    fprintf(stderr, "usage: %s ADDR PORT JOBS INPUT COMMAND...\n", argv[0]);
    return 2;
  }
  int jobs = atoi(argv[3]);
  if (jobs < 1 || jobs > max_jobs) return 2;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(atoi(argv[2])));
  inet_pton(AF_INET, argv[1], &sa.sin_addr);
  int lsock = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(lsock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(lsock, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || listen(lsock, 16) < 0) {
    perror("bench_jobs: listen");
    return 1;
  }
  long long expected = -1;
  char buf[65536];
  double start = now();
  for (int j = 0; j < jobs; ++j) {
    double t0 = now();
    pid_t pid = fork();
    if (pid == 0) {
      int in = open(argv[4], O_RDONLY);
      if (in < 0 || dup2(in, 0) < 0) _exit(127);
      close(in);
      close(lsock);
      execvp(argv[5], argv + 5);
      _exit(127);
    }
    pollfd p{lsock, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) {
      fprintf(stderr, "bench_jobs: job %d did not connect\n", j + 1);
      return 1;
    }
    int conn = accept(lsock, nullptr, nullptr);
    long long got = 0;
    first_byte[j] = -1;
    for (;;) {
      ssize_t n = read(conn, buf, sizeof buf);
      if (n <= 0) break;
      if (got == 0) first_byte[j] = (now() - t0) * 1e6;
      got += n;
    }
    close(conn);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fprintf(stderr, "bench_jobs: job %d ended with status %d\n", j + 1, status);
      return 1;
    }
    if (expected < 0) expected = got;
    if (got != expected || got == 0) {
      fprintf(stderr, "bench_jobs: job %d delivered %lld bytes, the first %lld\n", j + 1, got,
              expected);
      return 1;
    }
  }
  double secs = now() - start;
  std::sort(first_byte, first_byte + jobs);
  printf("%.6f %.1f %.0f %.0f %.0f\n", secs, jobs / secs, first_byte[jobs / 2], first_byte[0],
         first_byte[jobs - 1]);
  return 0;
}
