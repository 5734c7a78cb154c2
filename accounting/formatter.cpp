#include "accounting/formatter.h"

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

// The line being built in y_buf. Once it is full, the rest of the piece (and
// every later one) only counts as cut.
struct LineBuild {
  std::size_t used = 0;  // characters of y_buf in use
  std::size_t cut = 0;   // characters that did not fit
};

// One piece of the line, built in wk_buf. The conversions are those of the
// report's format strings, written out: a number in a base with a least
// count of digits ("%1.1X", "%2.4X", "%2.2u", "%lu", "%d", "%x": the width
// never exceeds the digits there, so it adds nothing), and a text of at most
// so many characters, right-aligned in a least width ("%1.6s", "%s").
struct Piece {
  std::size_t n = 0;

  void put(char c) { formatter.wkptr[n++] = c; }
  void number(unsigned long v, unsigned base, int least, bool upper = true) {
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char rev[24];
    int k = 0;
    do {
      rev[k++] = set[v % base];
      v /= base;
    } while (v != 0);
    while (k < least) rev[k++] = '0';
    while (k > 0) put(rev[--k]);
  }
  void hex(unsigned long v, int least) { number(v, 16, least); }
  void decimal(unsigned long v, int least = 1) { number(v, 10, least); }
  void text(const char* s, std::size_t most, std::size_t width = 0) {
    std::size_t len = strnlen(s, most);
    for (std::size_t i = len; i < width; ++i) put(' ');
    memcpy(formatter.wkptr + n, s, len);
    n += len;
  }

  // The piece, ended by end, onto the end of the line.
  void add(LineBuild& b, char end = ',') {
    put(end);
    formatter.wkptr[n] = '\0';
    formatter.len = static_cast<int>(n + 1);
    std::size_t fits = line_room - b.used;
    if (fits > n) fits = n;
    memcpy(formatter.outptr + b.used, formatter.wkptr, fits);
    b.used += fits;
    formatter.outptr[b.used] = '\0';
    b.cut += n - fits;
  }
};

void hex_piece(LineBuild& b, unsigned long v, int least, char end = ',') {
  Piece p;
  p.hex(v, least);
  p.add(b, end);
}

// "%1.1x," and "%x,".
void lower_hex_piece(LineBuild& b, unsigned long v) {
  Piece p;
  p.number(v, 16, 1, false);
  p.add(b);
}

void decimal_piece(LineBuild& b, unsigned long v) {
  Piece p;
  p.decimal(v);
  p.add(b);
}

void text_piece(LineBuild& b, const char* s, std::size_t most, std::size_t width = 0) {
  Piece p;
  p.text(s, most, width);
  p.add(b);
}

// "%2.2u:%2.2u:%2.2u," and "%2.2u/%2.2u/%2.2u%2.2u,": a date and time as
// the report shows them.
void time_piece(LineBuild& b, const DateTime& t) {
  Piece p;
  p.decimal(t.hours, 2);
  p.put(':');
  p.decimal(t.minutes, 2);
  p.put(':');
  p.decimal(t.seconds, 2);
  p.add(b);
}
void date_piece(LineBuild& b, const DateTime& t) {
  Piece p;
  p.decimal(t.date_1, 2);
  p.put('/');
  p.decimal(t.date_2, 2);
  p.put('/');
  p.decimal(t.century, 2);
  p.decimal(t.year, 2);
  p.add(b);
}

unsigned long number32(const uint8_t (&field)[4]) {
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

  hex_piece(b, iset(raw16(rec.key_word)), 4);  // "%2.4X,"
  hex_piece(b, rec.key_byte, 1);               // "%1.1X,"
  hex_piece(b, rec.aux_1, 1);
  hex_piece(b, rec.aux_2, 1);
  hex_piece(b, rec.aux_3, 1);
  text_piece(b, rec.key_text, sizeof rec.key_text, 1);  // "%1.6s,"
  // Widened with its sign: 0x80 and above print as ffffff80 and so on.
  lower_hex_piece(b, static_cast<unsigned>(static_cast<int>(rec.key_code)));
  decimal_piece(b, rec.key_number);  // "%d,"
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
  lower_hex_piece(b, count);
  for (std::size_t i = 0; i < count; ++i) {
    const UsageEntry& e = rec.entries[i];
    decimal_piece(b, number32(e.value_1));  // "%lu,"
    decimal_piece(b, number32(e.value_2));
    hex_piece(b, e.major_code, 2);                              // "%2.2X,"
    hex_piece(b, e.minor_code, 1, i + 1 < count ? ',' : '\n');  // "%1.1X," or "%1.1X\n"
  }
  // A cut line still ends the way its whole form would.
  if (b.cut > 0 && count > 0) formatter.outptr[line_room - 1] = '\n';
  return b.cut;
}

// What the last checked open refused, when it refused.
static const char* refusal = nullptr;

// The report file and the log: never through a symbolic link, only a regular
// file, emptied (O_TRUNC) only once checked. mode as fopen would give.
static FILE* open_output(const char* path, int flags, const char* stream_mode) {
  int fd = open_checked(path, O_WRONLY | O_CREAT | flags, 0666, FileOwner::anyone, &refusal);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, stream_mode);
  if (f == nullptr) close(fd);
  return f;
}

int append_block() {
  refusal = nullptr;
  formatter.ofp = open_output(formatter.outfile.c_str(), O_APPEND, "ab");
  if (formatter.ofp == nullptr) return refusal != nullptr ? -5 : -1;
  int fd = fileno(formatter.ofp);
  int result = 0;
  // One write past the stream's buffer, so a refused block is known at once
  // and a partial one can be taken back: appended at the end, it is the last
  // n bytes of the file.
  ssize_t n = write(fd, formatter.y_buf.buf, sizeof formatter.y_buf.buf);
  int err = errno;
  if (n < 0) {
    result = -2;
  } else if (n != static_cast<ssize_t>(sizeof formatter.y_buf.buf)) {
    result = -3;
    struct stat st;
    if (fstat(fd, &st) < 0 || ftruncate(fd, st.st_size - n) < 0) result = -4;
  }
  fclose(formatter.ofp);
  formatter.ofp = nullptr;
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
  } else if ((formatter.dpfp = fopen(formatter.datafile.c_str(), "rb")) == nullptr) {
    fputs("error in opening file \n", stdout);
  } else {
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
