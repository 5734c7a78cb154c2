#include "accounting/formatter.h"

#include <bit>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "accounting/tallyout_outcome.h"
#include "common/checked_open.h"
#include "common/paths.h"

FormatterState formatter;

// Characters of a line that a block holds: the rest is its terminating NUL.
static constexpr std::size_t line_room = record_size - 1;

void zap_string(void* buffer, std::size_t count) { memset(buffer, 0, count); }

namespace {

// The digits of 0 to 99 ("00" to "99") and of a byte in hexadecimal ("00" to
// "FF", "00" to "ff"), two characters each: a pair is one table look-up.
struct DigitPairs {
  char decimal[2 * 100];
  char upper[2 * 256];
  char lower[2 * 256];
  constexpr DigitPairs() : decimal(), upper(), lower() {
    const char* up = "0123456789ABCDEF";
    const char* low = "0123456789abcdef";
    for (int i = 0; i < 100; ++i) {
      decimal[2 * i] = static_cast<char>('0' + i / 10);
      decimal[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    for (int i = 0; i < 256; ++i) {
      upper[2 * i] = up[i >> 4];
      upper[2 * i + 1] = up[i & 15];
      lower[2 * i] = low[i >> 4];
      lower[2 * i + 1] = low[i & 15];
    }
  }
};
constexpr DigitPairs pairs;

// The conversions of the report's format strings, written out. Each writes
// at p and returns the end of what it wrote. The widths of the format strings
// never exceed their least digit counts, so they add nothing.

char* pair_at(char* p, const char* table, unsigned i) {
  memcpy(p, table + 2 * i, 2);
  return p + 2;
}

// A byte in hexadecimal, at least least (1 or 2) digits: "%1.1X", "%2.2X",
// and with the lower-case table "%1.1x", "%x".
char* hex_byte(char* p, unsigned v, int least, const char* table) {
  if (v < 16 && least < 2) {
    *p = table[2 * v + 1];
    return p + 1;
  }
  return pair_at(p, table, v);
}

// A byte in decimal, at least least (1 or 2) digits: "%d", "%2.2u".
char* decimal_byte(char* p, unsigned v, int least) {
  if (v >= 100) {
    *p++ = static_cast<char>('0' + v / 100);
    return pair_at(p, pairs.decimal, v % 100);
  }
  if (v < 10 && least < 2) {
    *p = static_cast<char>('0' + v);
    return p + 1;
  }
  return pair_at(p, pairs.decimal, v);
}

// A 32-bit number in decimal: "%lu", "%d". Written from its last digit
// back, two at a time.
char* decimal32(char* p, uint32_t v) {
  static constexpr uint32_t powers[] = {1,      10,      100,      1000,      10000,
                                        100000, 1000000, 10000000, 100000000, 1000000000};
  // Digits less one: log10 from log2 (1233 / 4096 is nearly log10 2), then
  // one less where v is below the power that guess names.
  unsigned guess = static_cast<unsigned>(std::bit_width(v | 1u)) * 1233 >> 12;
  unsigned n = guess + 1 - ((v | 1u) < powers[guess] ? 1 : 0);
  char* end = p + n;
  char* q = end;
  while (v >= 100) {
    q -= 2;
    memcpy(q, pairs.decimal + 2 * (v % 100), 2);
    v /= 100;
  }
  if (v >= 10)
    memcpy(q - 2, pairs.decimal + 2 * v, 2);
  else
    q[-1] = static_cast<char>('0' + v);
  return end;
}

// A text of at most most characters, right-aligned in at least width:
// "%1.6s", "%s".
char* text_at(char* p, const char* s, std::size_t most, std::size_t width) {
  std::size_t len = strnlen(s, most);
  for (std::size_t i = len; i < width; ++i) *p++ = ' ';
  memcpy(p, s, len);
  return p + len;
}

// The line being built in y_buf. Once it is full, the rest of the piece (and
// every later one) only counts as cut.
struct LineBuild {
  std::size_t used = 0;         // characters of y_buf in use
  std::size_t cut = 0;          // characters that did not fit
  const char* last = nullptr;   // where the last piece was built
  std::size_t last_length = 0;  // its length
};

// Where a piece of at most most characters is built: a piece that surely
// fits goes straight onto the end of the line; one that may not is built in
// wk_buf, and what fits of it is copied.
char* piece_start(const LineBuild& b, std::size_t most) {
  return b.used + most <= line_room ? formatter.outptr + b.used : formatter.wkptr;
}

// What fits of the n characters of the piece in wk_buf onto the line.
[[gnu::noinline]] void take_piece(LineBuild& b, std::size_t n) {
  std::size_t fits = line_room - b.used;
  if (fits > n) fits = n;
  memcpy(formatter.outptr + b.used, formatter.wkptr, fits);
  b.used += fits;
  b.cut += n - fits;
}

// The piece built from start to end, ended by end_char, is now on the line.
inline void piece_end(LineBuild& b, char* start, char* end, char end_char = ',') {
  *end++ = end_char;
  std::size_t n = static_cast<std::size_t>(end - start);
  b.last = start;
  b.last_length = n;
  if (start != formatter.wkptr)
    b.used += n;
  else
    take_piece(b, n);
}

// "%2.4X,": a 16-bit value, four digits.
void word_piece(LineBuild& b, unsigned v) {
  char* p = piece_start(b, 5);
  char* e = pair_at(pair_at(p, pairs.upper, v >> 8), pairs.upper, v & 0xFF);
  piece_end(b, p, e);
}

// "%1.1X," and "%2.2X,", or "%1.1X\n" with end_char.
void hex_piece(LineBuild& b, unsigned v, int least, char end_char = ',') {
  char* p = piece_start(b, 3);
  piece_end(b, p, hex_byte(p, v, least, pairs.upper), end_char);
}

// "%1.1x," and "%x," of a byte.
void lower_hex_piece(LineBuild& b, unsigned v) {
  char* p = piece_start(b, 3);
  piece_end(b, p, hex_byte(p, v, 1, pairs.lower));
}

// "%1.1x," of a signed byte widened with its sign: 0x80 and above print as
// ffffff80 and so on.
void signed_hex_piece(LineBuild& b, int8_t v) {
  char* p = piece_start(b, 9);
  char* e = p;
  if (v < 0) {
    memcpy(e, "ffffff", 6);
    e = pair_at(e + 6, pairs.lower, static_cast<uint8_t>(v));
  } else {
    e = hex_byte(e, static_cast<unsigned>(v), 1, pairs.lower);
  }
  piece_end(b, p, e);
}

// "%d," and "%lu,".
void decimal_piece(LineBuild& b, uint32_t v) {
  char* p = piece_start(b, 11);
  piece_end(b, p, decimal32(p, v));
}

void text_piece(LineBuild& b, const char* s, std::size_t most, std::size_t width = 0) {
  char* p = piece_start(b, (most > width ? most : width) + 1);
  piece_end(b, p, text_at(p, s, most, width));
}

// "%2.2u:%2.2u:%2.2u," and "%2.2u/%2.2u/%2.2u%2.2u,": a date and time as
// the report shows them.
void time_piece(LineBuild& b, const DateTime& t) {
  char* p = piece_start(b, 3 * 3 + 3);
  char* e = decimal_byte(p, t.hours, 2);
  *e++ = ':';
  e = decimal_byte(e, t.minutes, 2);
  *e++ = ':';
  piece_end(b, p, decimal_byte(e, t.seconds, 2));
}
void date_piece(LineBuild& b, const DateTime& t) {
  char* p = piece_start(b, 4 * 3 + 3);
  char* e = decimal_byte(p, t.date_1, 2);
  *e++ = '/';
  e = decimal_byte(e, t.date_2, 2);
  *e++ = '/';
  e = decimal_byte(e, t.century, 2);
  piece_end(b, p, decimal_byte(e, t.year, 2));
}

uint32_t number32(const uint8_t (&field)[4]) {
  formatter.l_cell = raw32(field);
  return wset(formatter.l_cell);
}

}  // namespace

std::size_t qen_work(const unsigned char* record) {
  AccountingRecord rec;
  record_from_block(record, rec);
  formatter.outptr = formatter.y_buf.data();
  formatter.wkptr = formatter.wk_buf.data();
  zap_string(formatter.wkptr, sizeof formatter.wk_buf.buf);
  LineBuild b;

  word_piece(b, iset(raw16(rec.key_word)));  // "%2.4X,"
  hex_piece(b, rec.key_byte, 1);             // "%1.1X,"
  hex_piece(b, rec.aux_1, 1);
  hex_piece(b, rec.aux_2, 1);
  hex_piece(b, rec.aux_3, 1);
  text_piece(b, rec.key_text, sizeof rec.key_text, 1);  // "%1.6s,"
  signed_hex_piece(b, rec.key_code);                    // "%1.1x,"
  decimal_piece(b, rec.key_number);                     // "%d,"
  // "%s,": texts that fill their field have no NUL: read to the field's end only.
  text_piece(b, rec.text_1, sizeof rec.text_1);
  text_piece(b, rec.text_2, sizeof rec.text_2);
  text_piece(b, rec.text_3, sizeof rec.text_3);
  // An unnamed application keeps the three columns of "name,number,number".
  if (strncmp(rec.text_4, "unkn", 4) == 0)
    text_piece(b, "unknown,0,0", 11);
  else
    text_piece(b, rec.text_4, sizeof rec.text_4);
  lower_hex_piece(b, rec.state_code);
  time_piece(b, rec.stamp_1);
  date_piece(b, rec.stamp_1);
  time_piece(b, rec.stamp_2);
  date_piece(b, rec.stamp_2);
  decimal_piece(b, number32(rec.total_1));  // "%lu,"
  decimal_piece(b, number32(rec.total_2));
  std::size_t count = entries_in(rec);
  lower_hex_piece(b, static_cast<unsigned>(count));  // "%x,"
  for (std::size_t i = 0; i < count; ++i) {
    const UsageEntry& e = rec.entries[i];
    decimal_piece(b, number32(e.value_1));  // "%lu,"
    decimal_piece(b, number32(e.value_2));
    hex_piece(b, e.major_code, 2);                              // "%2.2X,"
    hex_piece(b, e.minor_code, 1, i + 1 < count ? ',' : '\n');  // "%1.1X," or "%1.1X\n"
  }
  formatter.outptr[b.used] = '\0';
  // A cut line still ends the way its whole form would.
  if (b.cut > 0 && count > 0) formatter.outptr[line_room - 1] = '\n';
  // wk_buf and len describe the last piece, wherever it was built.
  if (b.last != formatter.wkptr) memcpy(formatter.wkptr, b.last, b.last_length);
  formatter.wkptr[b.last_length] = '\0';
  formatter.len = static_cast<int>(b.last_length + 1);
  return b.cut;
}

// What the last checked open refused, when it refused.
static const char* refusal = nullptr;

// The log: never through a symbolic link, only a regular file, emptied
// (O_TRUNC) only once checked. mode as fopen would give.
static FILE* open_output(const char* path, int flags, const char* stream_mode) {
  int fd = open_checked(path, O_WRONLY | O_CREAT | flags, 0666, FileOwner::anyone, &refusal);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, stream_mode);
  if (f == nullptr) close(fd);
  return f;
}

int append_block() {
  refusal = nullptr;
  // The block goes with one write on the checked descriptor, so no stream is
  // made over it (ofp stays empty): a stream would cost an fcntl at every
  // record and hold nothing the write does not.
  int fd = open_checked(formatter.outfile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666,
                        FileOwner::anyone, &refusal);
  if (fd < 0) return refusal != nullptr ? -5 : -1;
  int result = 0;
  // One write, so a refused block is known at once and a partial one can be
  // taken back: appended at the end, it is the last n bytes of the file.
  ssize_t n = write(fd, formatter.y_buf.buf, sizeof formatter.y_buf.buf);
  int err = errno;
  if (n < 0) {
    result = -2;
  } else if (n != static_cast<ssize_t>(sizeof formatter.y_buf.buf)) {
    result = -3;
    struct stat st;
    if (fstat(fd, &st) < 0 || ftruncate(fd, st.st_size - n) < 0) result = -4;
  }
  close(fd);
  errno = err;
  return result;
}

// Log lines of the run; the log stays a plain list of lines.
__attribute__((format(printf, 1, 2))) static void log_line(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(formatter.lfp, fmt, ap);
  va_end(ap);
}

// A refused report file, in the log and on standard error; number is the
// record whose line it would have taken (0: before the first).
static void say_refused(unsigned long number) {
  if (number > 0)
    log_line("refused report file %s at record %lu: %s\n", formatter.outfile.c_str(), number,
             refusal);
  else
    log_line("refused report file %s: %s\n", formatter.outfile.c_str(), refusal);
  fprintf(stderr, "%s: refused report file %s: %s\n", formatter.pname, formatter.outfile.c_str(),
          refusal);
}

// What stands at the report file's name is looked at before any record is
// read, so a refused one is said even when there is nothing to append.
static bool report_file_refused() {
  int fd =
      open_checked(formatter.outfile.c_str(), O_WRONLY | O_APPEND, 0, FileOwner::anyone, &refusal);
  if (fd >= 0) close(fd);
  if (fd != -2) return false;
  say_refused(0);
  return true;
}

// The accounting file, read only as a regular file and opened without
// waiting: a FIFO or a device there could hold the run for ever (nullptr
// and refusal set); nullptr with no refusal when it cannot be opened.
static FILE* open_accounting() {
  refusal = nullptr;
  int fd = open_regular_input(formatter.datafile.c_str());
  if (fd == -2) refusal = "not a regular file";
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "rb");
  if (f == nullptr) close(fd);
  return f;
}

int run_formatter(const char* pname) {
  formatter.pname = pname;
  if (builtin_path("/usr/kor/bin/ACCOUNT.LOG", formatter.logfile) < 0 ||
      builtin_path("/usr/kor/bin/RA_ACCOUNT", formatter.datafile) < 0 ||
      builtin_path("/usr/kor/bin/FORMATTED.DAT", formatter.outfile) < 0) {
    fprintf(stderr, "%s: KOR_ROOT is too long for the built-in paths\n", pname);
    return tallyout_failed;
  }
  // A report file at its size limit must refuse the block, not end the run
  // with half of it written.
  signal(SIGXFSZ, SIG_IGN);
  formatter.lfp = open_output(formatter.logfile.c_str(), O_TRUNC, "w");
  if (formatter.lfp == nullptr) {
    if (refusal != nullptr)
      fprintf(stderr, "%s: refused log %s: %s\n", pname, formatter.logfile.c_str(), refusal);
    else
      fprintf(stderr, "%s: can't create log %s: %s\n", pname, formatter.logfile.c_str(),
              strerror(errno));
    return tallyout_failed;
  }
  log_line("Accounting log Established\n");
  log_line("Account read back log Established\n");

  int status = tallyout_done;
  if (report_file_refused()) {
    status = tallyout_failed;
  } else if ((formatter.dpfp = open_accounting()) == nullptr) {
    if (refusal == nullptr) {
      fputs("error in opening file \n", stdout);
    } else {
      log_line("refused accounting file %s: %s\n", formatter.datafile.c_str(), refusal);
      fprintf(stderr, "%s: refused accounting file %s: %s\n", pname, formatter.datafile.c_str(),
              refusal);
      status = tallyout_failed;
    }
  } else {
    // Read in large blocks: one read for many records instead of one for
    // every eight.
    static char read_buffer[64 * 1024];
    setvbuf(formatter.dpfp, read_buffer, _IOFBF, sizeof read_buffer);
    zap_string(formatter.y_buf.buf, sizeof formatter.y_buf.buf);
    unsigned long number = 0;
    // A last piece shorter than a block is not a record.
    while (fread(formatter.x_buf, 1, sizeof formatter.x_buf, formatter.dpfp) ==
           sizeof formatter.x_buf) {
      ++number;
      unsigned claimed = formatter.x_buf[offsetof(AccountingRecord, entry_count)];
      if (claimed > max_entries)
        log_line("record %lu: entry_count %u limited to the %zu entries a block holds\n", number,
                 claimed, max_entries);
      std::size_t cut = qen_work(formatter.x_buf);
      if (cut > 0)
        log_line("record %lu: line cut by %zu characters to fit its block\n", number, cut);
      int r = append_block();
      if (r == -5) {
        say_refused(number);
        status = tallyout_failed;
        break;
      }
      if (r < 0) {
        const char* why = r == -3   ? "the file took only part of the block"
                          : r == -4 ? "the file took only part of the block, which stays"
                                    : strerror(errno);
        log_line("can't append the line of record %lu to %s: %s\n", number,
                 formatter.outfile.c_str(), why);
        fprintf(stderr, "%s: can't append to %s: %s\n", pname, formatter.outfile.c_str(), why);
        status = tallyout_failed;
        break;
      }
      zap_string(formatter.y_buf.buf, sizeof formatter.y_buf.buf);
    }
  }

  log_line("Resource Accounting records closed\n");
  fflush(formatter.lfp);
  if (formatter.dpfp != nullptr) fclose(formatter.dpfp);
  formatter.dpfp = nullptr;
  if (fclose(formatter.lfp) != 0) status = tallyout_failed;
  formatter.lfp = nullptr;
  return status;
}
