#include "sender/datastream.h"

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/clock.h"
#include "sender/outcome.h"
#include "sender/state.h"
#include "sender/timers.h"
#include "transport/transport.h"

namespace {

constexpr int chunk_size = 1024;
constexpr int delay_seconds = 5;

// Bytes of the stream being sent, read ahead in large blocks so that chunks
// are cut from memory instead of one library call per byte. Input that is
// not a file (a pipe) is read from its descriptor, which gives what has come
// so far: no chunk waits for bytes it does not need.
struct ReadAhead {
  FILE* stream = nullptr;
  int fd = -1;         // the descriptor read directly; -1: read through the stream
  bool ended = false;  // the input has ended (a terminal may give more later)
  unsigned char buf[131072];
  std::size_t pos = 0;
  std::size_t len = 0;
};
ReadAhead in;

// true while the data connection may gather chunks (see hold_stream).
bool held = false;

void hold_chunks();
void push_chunks();

// The job cannot go on: the printer has not got it whole.
[[noreturn]] void stream_failed(const char* why) {
  write_error(why);
  if (sender.conskt >= 0) endpoint_close(sender.conskt);
  exit(EXIT_NOT_DELIVERED);
}

[[noreturn]] void read_failed() { stream_failed("read of the data failed"); }

// A send failed; taken is what the failing call had handed the connection
// beyond wtotal. The failure is reported at the chunk it stopped in: wtotal
// counts the chunks before it, which went whole.
[[noreturn]] void write_failed(long taken = 0) {
  int err = errno;
  sender.wtotal += taken - static_cast<long>(dropped_bytes(sender.conskt));
  write_error("write failed");
  log_write_failure(err);
  if (sender.conskt >= 0) endpoint_close(sender.conskt);
  exit(EXIT_NOT_DELIVERED);
}

// Reads what the descriptor has, waiting for at least one byte. The bytes
// read; 0 at the end of the input.
std::size_t read_some() {
  for (;;) {
    ssize_t n = read(in.fd, in.buf, sizeof in.buf);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {  // a non-blocking descriptor
      pollfd p{in.fd, POLLIN, 0};
      if (poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    read_failed();
  }
}

// true when at least one byte is waiting. Reading anything but a file may
// wait, so what the connection holds goes to the printer first.
bool fill() {
  if (in.pos < in.len) return true;
  if (in.ended) return false;
  in.pos = 0;
  if (in.fd < 0) {
    in.len = fread(in.buf, 1, sizeof in.buf, in.stream);
    if (in.len == 0 && ferror(in.stream)) read_failed();
  } else {
    bool was_held = held;
    push_chunks();
    in.len = read_some();
    if (was_held) hold_chunks();
  }
  in.ended = in.len == 0;
  return !in.ended;
}

void write_chunk(const char* chunk, int n) {
  if (netwrite(sender.conskt, chunk, n) < 0) write_failed(n);
  if (sender.hexdump) dumphex(reinterpret_cast<const unsigned char*>(chunk), n);
  sender.wtotal += n;
}

void hold_chunks() {
  hold_stream(sender.conskt);
  held = true;
}

// Text mode: moves bytes of the read-ahead to buf + used, each line feed
// followed by a carriage return, as the chunk takes them: a byte only while
// used is below limit (buf has room for limit + 1 bytes). At least one byte
// goes when used is below limit and the read-ahead holds any. The new used.
int copy_text(char* buf, int used, int limit) {
  const unsigned char* from = in.buf + in.pos;
  const unsigned char* const end = in.buf + in.len;
#if defined(__SSE2__)
  // Sixteen bytes at a time while all of them fit below limit: each block
  // is stored whole, and a line feed in it ends the block there.
  const __m128i lf = _mm_set1_epi8('\n');
  while (limit - used >= 16 && end - from >= 16) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(buf + used), block);
    unsigned found = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, lf)));
    if (found == 0) {
      from += 16;
      used += 16;
      continue;
    }
    int n = std::countr_zero(found) + 1;
    from += n;
    used += n;
    buf[used++] = '\r';
  }
#endif
  if (used < limit && from < end) {
    std::size_t n = static_cast<std::size_t>(end - from);
    if (n > static_cast<std::size_t>(limit - used)) n = static_cast<std::size_t>(limit - used);
    const void* at = memchr(from, '\n', n);
    if (at != nullptr)
      n = static_cast<std::size_t>(static_cast<const unsigned char*>(at) - from) + 1;
    memcpy(buf + used, from, n);
    from += n;
    used += static_cast<int>(n);
    if (at != nullptr) buf[used++] = '\r';
  }
  in.pos = static_cast<std::size_t>(from - in.buf);
  return used;
}

// What the connection still holds reaches the printer before the sender
// reads on, pauses, polls or moves on.
void push_chunks() {
  if (!held) return;
  held = false;
  if (push_stream(sender.conskt) < 0) write_failed();
}

}  // namespace

void start_stream(FILE* stream) {
  struct stat st;
  int fd = fileno(stream);
  in.fd = fd >= 0 && fstat(fd, &st) == 0 && !S_ISREG(st.st_mode) ? fd : -1;
  in.ended = false;
  in.stream = stream;
  in.pos = in.len = 0;
}

int get_line(char* buf, int room, FILE* stream) {
  if (room < 2) return 0;
  if (stream != in.stream) start_stream(stream);
  int used = 0;
  if (sender.binary_data) {
    while (used < room && fill()) {
      std::size_t n = in.len - in.pos;
      if (n > static_cast<std::size_t>(room - used)) n = static_cast<std::size_t>(room - used);
      memcpy(buf + used, in.buf + in.pos, n);
      in.pos += n;
      used += static_cast<int>(n);
    }
    return used;
  }
  while (used < room - 1 && fill()) used = copy_text(buf, used, room - 1);
  return used;
}

int getline_or_trigger(char* buf, int room, FILE* stream) {
  if (room < 2) return 0;
  if (stream != in.stream) start_stream(stream);
  const bool has_poll = !sender.poll_trigger.empty();
  const bool has_delay = !sender.delay_trigger.empty();
  const unsigned char poll = static_cast<unsigned char>(sender.poll_trigger.buf[0]);
  const unsigned char delay = static_cast<unsigned char>(sender.delay_trigger.buf[0]);
  int used = 0;
  if (sender.binary_data) {
    while (used < room && fill()) {
      unsigned char c = in.buf[in.pos++];
      if (has_poll && c == poll) return ~used;
      buf[used++] = static_cast<char>(c);
    }
    return used;
  }
  while (used < room - 1 && fill()) {
    unsigned char c = in.buf[in.pos++];
    if (has_poll && c == poll) return ~used;
    if (has_delay && c == delay) {
      sender.nap_time = 1;
      return ~used;
    }
    buf[used++] = static_cast<char>(c);
    if (c == '\n') buf[used++] = '\r';
  }
  return used;
}

namespace {

// Where the next chunk is cut: straight into the connection's write queue
// when it has room and nothing can deliver it while the chunk is read (a
// file is read without waiting), else the chunk buffer.
char* chunk_place(char* chunk) {
  if (in.fd >= 0) return chunk;
  char* room = stream_room(sender.conskt, chunk_size);
  return room != nullptr ? room : chunk;
}

// Binary mode without a dump: a regular file's chunks are its bytes 1024 at
// a time, so the connection may take them from the file itself. The file is
// mapped only to give each chunk its place (nothing reads the mapping), lent
// to the connection, and sent up to the size it has now, one netwrite per
// chunk as ever; what it may have grown by since comes through the reader.
// A small file costs less copied than mapped and lent: it is left to the
// reader. false when the file is not sent this way (nothing was sent).
bool send_lent(FILE* stream) {
  constexpr off_t smallest = 128 * 1024;
  int fd = fileno(stream);
  struct stat st;
  off_t start = fd >= 0 ? ftello(stream) : -1;
  if (start < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size - start < smallest)
    return false;
  off_t aligned = start - start % static_cast<off_t>(sysconf(_SC_PAGESIZE));
  std::size_t len = static_cast<std::size_t>(st.st_size - aligned);
  void* map = mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, aligned);
  if (map == MAP_FAILED) return false;
  const char* at = static_cast<const char*>(map);
  if (lend_stream(sender.conskt, at, len, fd, aligned) < 0) {
    munmap(map, len);
    return false;
  }
  for (const char* p = at + (start - aligned); p < at + len; p += chunk_size)
    write_chunk(p, p + chunk_size <= at + len ? chunk_size : static_cast<int>(at + len - p));
  push_chunks();  // from the file, while it is open
  munmap(map, len);
  if (fseeko(stream, st.st_size, SEEK_SET) != 0) read_failed();
  return true;
}

// Binary mode without a dump, a file read through the read-ahead that the
// connection has taken lent: each whole chunk goes from the read-ahead
// itself, 1024 bytes at a time as get_line cuts them. Before a refill the
// connection hands on what still points into the read-ahead; a chunk that
// the refill splits is cut into chunk by get_line as ever.
void send_read_ahead(FILE* stream, char* chunk) {
  for (;;) {
    while (in.len - in.pos >= chunk_size) {
      write_chunk(reinterpret_cast<const char*>(in.buf + in.pos), chunk_size);
      in.pos += chunk_size;
    }
    if (release_bytes(sender.conskt) < 0) write_failed();
    if (in.pos == in.len && !fill()) return;
    if (in.len - in.pos >= chunk_size) continue;
    int n = get_line(chunk, chunk_size, stream);
    if (n == 0) return;
    write_chunk(chunk, n);
  }
}

}  // namespace

void send_data(FILE* stream) {
  start_stream(stream);
  char chunk[chunk_size];
  hold_chunks();
  if (sender.poll_trigger.empty() && sender.delay_trigger.empty()) {
    if (sender.binary_data && !sender.hexdump && in.fd < 0 && send_lent(stream)) {
      start_stream(stream);
      hold_chunks();
    }
    if (sender.binary_data && !sender.hexdump && in.fd < 0 &&
        lend_bytes(sender.conskt, reinterpret_cast<const char*>(in.buf), sizeof in.buf) == 0)
      send_read_ahead(stream, chunk);
    for (;;) {
      char* at = chunk_place(chunk);
      int n = get_line(at, chunk_size, stream);
      if (n == 0) break;
      write_chunk(at, n);
    }
    push_chunks();
    return;
  }
  if (sender.poll_interval < 0)
    sender.poll_interval = -sender.poll_interval;
  else if (sender.poll_interval == 0)
    sender.poll_interval = 2;
  for (;;) {
    char* at = chunk_place(chunk);
    int r = getline_or_trigger(at, chunk_size, stream);
    if (r == 0) break;
    int n = r < 0 ? ~r : r;
    if (n > 0) write_chunk(at, n);
    if (r > 0) continue;
    push_chunks();
    if (sender.nap_time) {
      logstamped("Delay trigger hit @ offset %ld\n", sender.wtotal);
      logflush();
      kor_sleep(delay_seconds);
      sender.nap_time = 0;
    } else {
      logstamped("Polling printer @ offset %ld\n", sender.wtotal);
      if (poll_printer(sender.poll_interval) == -1) stream_failed("printer poll failed");
    }
    hold_chunks();
  }
  push_chunks();
}

int poll_check(int seconds) {
  for (;;) {
    while (sender.poll_index < sender.poll_needed) {
      if (netread(sender.conskt, reinterpret_cast<char*>(sender.poll_actual + sender.poll_index), 1,
                  seconds) < 0)
        return errno == EINTR ? 0 : -1;
      ++sender.poll_index;
    }
    if (memcmp(sender.poll_actual, sender.poll_response.buf,
               static_cast<std::size_t>(sender.poll_needed)) == 0)
      return 1;
    memmove(sender.poll_actual, sender.poll_actual + 1,
            static_cast<std::size_t>(sender.poll_needed - 1));
    --sender.poll_index;
  }
}

int poll_printer(int seconds) {
  if (seconds < 1) seconds = 1;  // a wait of 0 would never end under an alarm
  sender.poll_needed = static_cast<int>(strlen(sender.poll_response.c_str()));
  if (sender.poll_needed > 0) {
    // What the printer said before the poll is no answer to it.
    char junk[40];
    while (netread(sender.conskt, junk, sizeof junk, 1) > 0) {}
  }
  sender.poll_index = 0;
  const char* ps = sender.poll_string.c_str();
  if (ps[0] == '\0') return 0;
  for (;;) {
    if (netwrite(sender.conskt, ps, static_cast<int>(strlen(ps))) < 0) {
      write_error("poll failed");
      return 0;
    }
    if (sender.poll_needed == 0) return 0;
    int r = poll_check(seconds);
    if (r == 1) return 0;
    if (r == 0) continue;
    if (tries_exhausted()) {
      write_error("poll failed");
      return -1;
    }
    return 0;
  }
}
