// bench_textsend ADDR PORT FILE: the least a sender can do that must read
// and change every byte. Reads FILE 128 KiB at a time with read() (faster
// here than mapping it: the pages are copied once, while still in the cache,
// and no mapping is made and torn down), copies it with a carriage return
// behind each line feed (sixteen bytes a step) into a 512 KiB buffer, and
// sends each full buffer with one call. The floor under
// korsend's text mode: its bytes cross memory twice (out of the page cache,
// into the connection) where the limit sender's cross it not at all. Exit 0
// when all of it went, 1 otherwise.
#include <emmintrin.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "peer.h"

namespace {

constexpr std::size_t room = 512 * 1024;
char out[room + 32];  // a step may leave 17 bytes past the mark
std::size_t used = 0;
int conn = -1;

bool send_out() {
  for (std::size_t done = 0; done < used;) {
    ssize_t n = send(conn, out + done, used - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  used = 0;
  return true;
}

bool convert(const unsigned char* p, std::size_t len) {
  const unsigned char* end = p + len;
  const __m128i lf = _mm_set1_epi8('\n');
  while (p < end) {
    if (used >= room && !send_out()) return false;
    if (end - p >= 16) {
      __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + used), block);
      unsigned found = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, lf)));
      if (found == 0) {
        p += 16;
        used += 16;
        continue;
      }
      int n = __builtin_ctz(found) + 1;
      p += n;
      used += static_cast<std::size_t>(n);
      out[used++] = '\r';
    } else {
      unsigned char c = *p++;
      out[used++] = static_cast<char>(c);
      if (c == '\n') out[used++] = '\r';
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  check_usage(argc, argv);
  struct stat st;
  int in = open_input(argv[3], &st);
  conn = connect_to(argv[1], argv[2], "bench_textsend");
  static unsigned char block[128 * 1024];
  for (;;) {
    ssize_t len = read(in, block, sizeof block);
    if (len < 0 && errno == EINTR) continue;
    if (len < 0) {
      perror("bench_textsend: read");
      return 1;
    }
    if (len == 0) break;
    if (!convert(block, static_cast<std::size_t>(len))) {
      perror("bench_textsend: send");
      return 1;
    }
  }
  if (!send_out()) {
    perror("bench_textsend: send");
    return 1;
  }
  return close(conn) == 0 ? 0 : 1;
}
