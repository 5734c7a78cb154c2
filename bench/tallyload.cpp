// bench_tallyload ADDR PORT SENDERS RECORDS: print servers feeding a
// collector. SENDERS processes share RECORDS 512-byte records; each sends
// one, waits for its 12-byte acknowledgement, checks it against the record
// and sends the next. Prints the seconds taken and the acknowledgements per
// second. Exit 1 when an acknowledgement is missing (5 s) or wrong.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int feed(const sockaddr_in& to, int sender, long records) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{5, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (s < 0 || connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) return 1;
  unsigned char rec[512];
  memset(rec, 0, sizeof rec);
  memcpy(rec + 14, "bench", 5);
  for (long i = 0; i < records; ++i) {
    // The acknowledged bytes (0-2, 6-13) name the sender and the record.
    rec[0] = static_cast<unsigned char>(sender);
    rec[1] = static_cast<unsigned char>(i >> 16);
    rec[2] = static_cast<unsigned char>(i >> 8);
    rec[6] = static_cast<unsigned char>(i);
    rec[13] = static_cast<unsigned char>(i * 7);
    if (send(s, rec, sizeof rec, 0) != static_cast<ssize_t>(sizeof rec)) return 1;
    unsigned char ack[64];
    ssize_t n = recv(s, ack, sizeof ack, 0);
    if (n != 12 || memcmp(ack, rec, 3) != 0 || ack[3] != 0 || memcmp(ack + 4, rec + 6, 8) != 0) {
      fprintf(stderr, "bench_tallyload: sender %d record %ld: %s\n", sender, i,
              n < 0 ? "no acknowledgement" : "wrong acknowledgement");
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s ADDR PORT SENDERS RECORDS\n", argv[0]);
    return 2;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(atoi(argv[2])));
  inet_pton(AF_INET, argv[1], &to.sin_addr);
  int senders = atoi(argv[3]);
  long records = atol(argv[4]);
  if (senders < 1 || senders > 255 || records < senders) return 2;
  double start = now();
  for (int i = 0; i < senders; ++i) {
    long share = records / senders + (i < records % senders ? 1 : 0);
    pid_t pid = fork();
    if (pid == 0) _exit(feed(to, i, share));
    if (pid < 0) return 1;
  }
  int failed = 0, status;
  while (wait(&status) > 0)
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failed = 1;
  double secs = now() - start;
  if (failed) return 1;
  printf("%.6f %.1f\n", secs, static_cast<double>(records) / secs);
  return 0;
}
