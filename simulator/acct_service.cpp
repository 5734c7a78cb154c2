// korsim's accounting feed: sends resource-accounting records to a host's
// collector, one datagram each, and waits for each record's acknowledgement
// before the next; a record whose acknowledgement does not come in time is
// sent again.
//
// The records are laid out here by byte offset, on purpose without the
// collector's own definitions, so the feed is a peer that checks them.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "simulator/outcome.h"
#include "simulator/service.h"
#include "simulator/sim_util.h"

namespace {

constexpr size_t block = 512;       // a record as the collector stores it
constexpr size_t max_dgram = 1024;  // longest datagram the feed sends
constexpr size_t ack_len = 12;

struct AcctSettings {
  char host[64] = "127.0.0.1";
  unsigned port = 3010;
  long count = 0;       // generated records to send; 0 with no file: feed off
  long first = 1;       // number of the first generated record
  char file[256] = "";  // records to send instead, cut into pieces of size bytes
  size_t size = block;  // bytes per datagram
  long timeout = 2;     // seconds to wait for an acknowledgement
  long retries = 3;     // resends of one record before giving up on it
};

AcctSettings acct;

struct Tally {
  unsigned long sent = 0;
  unsigned long acknowledged = 0;
  unsigned long resent = 0;
  unsigned long unacknowledged = 0;
};

bool number_value(const char* value, long lo, long hi, long& out) {
  return sim_number(value, lo, hi, 10, out);
}

bool text_value(const char* value, char* dst, size_t cap) {
  if (value == nullptr || *value == '\0' || strlen(value) >= cap) return false;
  memcpy(dst, value, strlen(value) + 1);
  return true;
}

bool size_value(const char* value, long lo, long hi, size_t& out) {
  long n = 0;
  if (!number_value(value, lo, hi, n)) return false;
  out = static_cast<size_t>(n);
  return true;
}

static_assert(sizeof AcctSettings::file == 256, "the --acct-file message says 255");
static_assert(max_dgram == 1024, "the --acct-size message says 1024");

const SimOption rows[] = {
    {"acct-host", "A", "collector address (default 127.0.0.1); records\nleave from --addr",
     [](const char* v) {
       in_addr a{};
       return text_value(v, acct.host, sizeof acct.host) && inet_pton(AF_INET, v, &a) == 1;
     },
     "--acct-host needs an IPv4 address"},
    {"acct-port", "P", "collector port (default 3010)",
     [](const char* v) {
       long n = 0;
       if (!number_value(v, 1, 65535, n)) return false;
       acct.port = static_cast<unsigned>(n);
       return true;
     },
     "--acct-port needs a port number (1 to 65535)"},
    {"acct-count", "N", "send N generated records, numbered from\n--acct-first",
     [](const char* v) { return number_value(v, 1, 1000000, acct.count); },
     "--acct-count needs a number of records (1 to 1000000)"},
    {"acct-first", "N", "number of the first generated record (default 1)",
     [](const char* v) { return number_value(v, 1, 0xFFFFFF, acct.first); },
     "--acct-first needs a record number (1 to 16777215)"},
    {"acct-file", "F", "send the records of file F instead, one datagram\nper piece",
     [](const char* v) { return text_value(v, acct.file, sizeof acct.file); },
     "--acct-file needs a file name (at most 255 characters)"},
    {"acct-size", "B",
     "bytes per datagram, 0 to 1024 (default 512):\n"
     "generated records are cut or padded (bytes past\n"
     "512 are 0xEE), a file is cut into pieces of B bytes",
     [](const char* v) { return size_value(v, 0, static_cast<long>(max_dgram), acct.size); },
     "--acct-size needs a datagram size (0 to 1024 bytes)"},
    {"acct-timeout", "S", "seconds to wait for each acknowledgement (default 2)",
     [](const char* v) { return number_value(v, 1, 3600, acct.timeout); },
     "--acct-timeout needs seconds (1 to 3600)"},
    {"acct-retries", "N", "resends of a record before giving up on it\n(default 3)",
     [](const char* v) { return number_value(v, 0, 1000, acct.retries); },
     "--acct-retries needs a number (0 to 1000)"},
};

bool enabled() { return acct.count > 0 || acct.file[0] != '\0'; }

void put16(unsigned char* p, unsigned v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}
void put32(unsigned char* p, unsigned long v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}
void put_text(unsigned char* p, size_t width, const char* text) {
  size_t n = strlen(text);
  memcpy(p, text, n < width ? n : width);
}
void put_stamp(unsigned char* p, const tm& t) {
  p[0] = static_cast<unsigned char>(t.tm_sec);
  p[1] = static_cast<unsigned char>(t.tm_min);
  p[2] = static_cast<unsigned char>(t.tm_hour);
  p[3] = static_cast<unsigned char>(t.tm_mday);
  p[4] = static_cast<unsigned char>(t.tm_mon + 1);
  p[5] = static_cast<unsigned char>((t.tm_year + 1900) % 100);
  p[7] = static_cast<unsigned char>((t.tm_year + 1900) / 100);
}

// Record n of the generated feed: its identifying bytes (the ones the
// acknowledgement returns) differ for every n up to 2^24, and its key_text
// fills its field. Bytes past 512 of a longer datagram are 0xEE, so a store
// that kept them would show.
void generate(unsigned long n, unsigned char* d) {
  memset(d, 0, max_dgram);
  memset(d + block, 0xEE, max_dgram - block);
  put16(d, static_cast<unsigned>(n & 0xFFFF));
  d[2] = static_cast<unsigned char>(n >> 16);
  d[3] = 1;
  d[4] = 2;
  d[5] = 3;
  char text[64];
  snprintf(text, sizeof text, "K%05lu", n % 100000);
  put_text(d + 6, 6, text);
  d[12] = static_cast<unsigned char>(n * 7);
  d[13] = static_cast<unsigned char>(n % 100);
  put_text(d + 14, 32, "korsim");
  snprintf(text, sizeof text, "job %lu", n);
  put_text(d + 46, 50, text);
  snprintf(text, sizeof text, "user%lu", n % 10);
  put_text(d + 96, 50, text);
  if (n % 3 == 0)
    put_text(d + 146, 50, "unknown");
  else {
    snprintf(text, sizeof text, "app%lu,%lu,%lu", n % 5, n, n % 2);
    put_text(d + 146, 50, text);
  }
  d[196] = static_cast<unsigned char>(n % 4);
  time_t now = time(nullptr);
  tm t{};
  gmtime_r(&now, &t);
  put_stamp(d + 197, t);
  put_stamp(d + 205, t);
  put32(d + 213, n);
  put32(d + 217, n * 512);
  unsigned entries = static_cast<unsigned>(n % 4);
  d[221] = static_cast<unsigned char>(entries);
  for (unsigned i = 0; i < entries; ++i) {
    unsigned char* e = d + 222 + 10 * i;
    put32(e, n * (i + 1));
    put32(e + 4, i + 1);
    e[8] = static_cast<unsigned char>(0x10 + i);
    e[9] = static_cast<unsigned char>(i);
  }
}

// The acknowledgement a collector owes for the record in d (len bytes, the
// missing ones counting as zero).
void expected_ack(const unsigned char* d, size_t len, unsigned char* ack) {
  unsigned char head[14] = {};
  memcpy(head, d, len < sizeof head ? len : sizeof head);
  memcpy(ack, head, 3);
  ack[3] = 0;
  memcpy(ack + 4, head + 6, 8);
}

long ms_since(const timespec& t0) {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (t.tv_sec - t0.tv_sec) * 1000 + (t.tv_nsec - t0.tv_nsec) / 1000000;
}

// Waits up to the time-out for the matching acknowledgement, ignoring (and
// reporting) any datagram that is not it. true: it came.
bool await_ack(int sock, unsigned long n, const unsigned char* want) {
  timespec t0;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  for (;;) {
    long left = acct.timeout * 1000 - ms_since(t0);
    if (left <= 0) return false;
    pollfd p{sock, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    unsigned char got[64];
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ssize_t len = recvfrom(sock, got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (len < 0) {
      // An earlier datagram's port-unreachable report lands here; the
      // time-out decides.
      continue;
    }
    if (ntohs(from.sin_port) != acct.port) {
      sim_event("acct", "record %lu: datagram from port %u ignored", n, ntohs(from.sin_port));
      continue;
    }
    if (static_cast<size_t>(len) == ack_len && memcmp(got, want, ack_len) == 0) return true;
    char hex[3 * 64 + 1] = "";
    for (ssize_t i = 0; i < len && i < 16; ++i)
      snprintf(hex + 3 * i, sizeof hex - 3 * static_cast<size_t>(i), "%02x ", got[i]);
    sim_event("acct", "record %lu: acknowledgement does not match (%zd bytes: %s), ignored", n, len,
              hex);
  }
}

// Sends one record until it is acknowledged or the resends run out.
void feed_one(int sock, const sockaddr_in& to, unsigned long n, const unsigned char* d, size_t len,
              Tally& tally) {
  unsigned char want[ack_len];
  expected_ack(d, len, want);
  for (long attempt = 0; attempt <= acct.retries; ++attempt) {
    ssize_t s = sendto(sock, d, len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (attempt == 0) {
      ++tally.sent;
      sim_event("acct", "record %lu sent (%zu bytes)", n, len);
    } else {
      ++tally.resent;
      sim_event("acct", "record %lu resent (no acknowledgement within %ld s)", n, acct.timeout);
    }
    if (s != static_cast<ssize_t>(len))
      sim_event("acct", "record %lu: send failed: %s", n, s < 0 ? strerror(errno) : "short");
    if (await_ack(sock, n, want)) {
      ++tally.acknowledged;
      sim_event("acct", "record %lu acknowledged", n);
      return;
    }
  }
  ++tally.unacknowledged;
  sim_event("acct", "record %lu not acknowledged after %ld resends", n, acct.retries);
}

int run(const SimCommon& common) {
  int sock = socket(AF_INET, SOCK_DGRAM, 0);
  if (sock < 0) {
    sim_event("acct", "can't open datagram socket: %s", strerror(errno));
    return sim_bad_setup;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, common.addr, &local.sin_addr);
  if (bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
    sim_event("acct", "can't bind %s: %s", common.addr, strerror(errno));
    return sim_bad_setup;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(acct.port));
  inet_pton(AF_INET, acct.host, &to.sin_addr);

  static unsigned char d[max_dgram];
  Tally tally;
  if (acct.file[0] != '\0') {
    if (acct.size == 0) {
      sim_event("acct", "--acct-file needs --acct-size of at least 1");
      return sim_bad_setup;
    }
    int fd = open(acct.file, O_RDONLY);
    if (fd < 0) {
      sim_event("acct", "can't open %s: %s", acct.file, strerror(errno));
      return sim_bad_setup;
    }
    sim_event("acct", "sending the records of %s to %s:%u", acct.file, acct.host, acct.port);
    unsigned long n = 0;
    for (;;) {
      // Pieces of size bytes; the last may be shorter.
      size_t len = 0;
      while (len < acct.size) {
        ssize_t r = read(fd, d + len, acct.size - len);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        len += static_cast<size_t>(r);
      }
      if (len == 0) break;
      feed_one(sock, to, ++n, d, len, tally);
      if (len < acct.size) break;
    }
    close(fd);
  } else {
    sim_event("acct", "sending %ld records to %s:%u", acct.count, acct.host, acct.port);
    for (long i = 0; i < acct.count; ++i) {
      unsigned long n = static_cast<unsigned long>(acct.first + i);
      generate(n, d);
      feed_one(sock, to, n, d, acct.size, tally);
    }
  }
  close(sock);
  sim_event("acct", "done: sent %lu, acknowledged %lu, resent %lu, not acknowledged %lu",
            tally.sent, tally.acknowledged, tally.resent, tally.unacknowledged);
  return tally.unacknowledged == 0 ? sim_done : sim_failed;
}

const SimOptionTable options = {
    "Accounting feed (on when --acct-count or --acct-file is given):\n", rows,
    sizeof rows / sizeof rows[0],
    "  Each record waits for its 12-byte acknowledgement from the collector's port\n"
    "  before the next goes; acknowledgements that do not match are reported and\n"
    "  ignored. Ends with sent, acknowledged and resent counts; exit status 1 when\n"
    "  a record stayed unacknowledged.\n"};

}  // namespace

const SimService acct_service = {"acct", &options, enabled, run};
