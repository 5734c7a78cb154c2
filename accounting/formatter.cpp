#include "accounting/formatter.h"

#include <cerrno>
#include <cstdarg>
#include <csignal>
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

struct LineBuild {
  std::size_t cut = 0;  // characters that did not fit
};

// Formats one piece into wk_buf and appends it to y_buf. Once the line is
// full, the rest of the piece (and every later one) only counts as cut.
__attribute__((format(printf, 2, 3))) void piece(LineBuild& b, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  bool whole = formatter.wk_buf.vformat(fmt, ap);
  va_end(ap);
  // No piece comes near 512 characters; a failure here would be a format bug.
  if (!whole) formatter.wk_buf.clear();
  std::size_t n = formatter.wk_buf.size();
  formatter.len = static_cast<int>(n + 1);
  if (b.cut > 0 || !formatter.y_buf.append(formatter.wk_buf.c_str())) {
    std::size_t have = formatter.y_buf.size();
    std::size_t fits = line_room - have;
    if (fits > n) fits = n;
    memcpy(formatter.outptr + have, formatter.wkptr, fits);
    formatter.outptr[have + fits] = '\0';
    b.cut += n - fits;
  }
}

// "%2.2u" pieces of a date and time, as the report shows them.
void time_piece(LineBuild& b, const DateTime& t) {
  piece(b, "%2.2u:%2.2u:%2.2u,", t.hours, t.minutes, t.seconds);
}
void date_piece(LineBuild& b, const DateTime& t) {
  piece(b, "%2.2u/%2.2u/%2.2u%2.2u,", t.date_1, t.date_2, t.century, t.year);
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

  piece(b, "%2.4X,", iset(raw16(rec.key_word)));
  piece(b, "%1.1X,", rec.key_byte);
  piece(b, "%1.1X,", rec.aux_1);
  piece(b, "%1.1X,", rec.aux_2);
  piece(b, "%1.1X,", rec.aux_3);
  piece(b, "%1.6s,", rec.key_text);
  // Widened with its sign: 0x80 and above print as ffffff80 and so on.
  piece(b, "%1.1x,", static_cast<unsigned>(static_cast<int>(rec.key_code)));
  piece(b, "%d,", rec.key_number);
  // Texts that fill their field have no NUL: read to the field's end only.
  piece(b, "%.*s,", static_cast<int>(sizeof rec.text_1), rec.text_1);
  piece(b, "%.*s,", static_cast<int>(sizeof rec.text_2), rec.text_2);
  piece(b, "%.*s,", static_cast<int>(sizeof rec.text_3), rec.text_3);
  // An unnamed application keeps the three columns of "name,number,number".
  if (strncmp(rec.text_4, "unkn", 4) == 0)
    piece(b, "%s", "unknown,0,0,");
  else
    piece(b, "%.*s,", static_cast<int>(sizeof rec.text_4), rec.text_4);
  piece(b, "%1.1x,", rec.state_code);
  time_piece(b, rec.stamp_1);
  date_piece(b, rec.stamp_1);
  time_piece(b, rec.stamp_2);
  date_piece(b, rec.stamp_2);
  piece(b, "%lu,", number32(rec.total_1));
  piece(b, "%lu,", number32(rec.total_2));
  std::size_t count = entries_in(rec);
  piece(b, "%x,", static_cast<unsigned>(count));
  for (std::size_t i = 0; i < count; ++i) {
    const UsageEntry& e = rec.entries[i];
    piece(b, "%lu,", number32(e.value_1));
    piece(b, "%lu,", number32(e.value_2));
    piece(b, "%2.2X,", e.major_code);
    piece(b, i + 1 < count ? "%1.1X," : "%1.1X\n", e.minor_code);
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
  struct stat st;
  off_t before = fstat(fd, &st) == 0 ? st.st_size : -1;
  int result = 0;
  // One write past the stream's buffer, so a refused block is known at once
  // and a partial one can be taken back.
  ssize_t n = write(fd, formatter.y_buf.buf, sizeof formatter.y_buf.buf);
  int err = errno;
  if (n < 0) {
    result = -2;
  } else if (n != static_cast<ssize_t>(sizeof formatter.y_buf.buf)) {
    result = -3;
    if (before >= 0 && ftruncate(fd, before) < 0) result = -4;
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
  int fd = open_checked(formatter.outfile.c_str(), O_WRONLY | O_APPEND, 0, FileOwner::anyone,
                        &refusal);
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
        log_line("record %lu: entry_count %u limited to the %zu entries a block holds\n",
                 number, claimed, max_entries);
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
