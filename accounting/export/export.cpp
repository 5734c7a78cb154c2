/*
 * Turns the blocks of an accounting file into CSV, JSON Lines, rows of a SQLite database or a
 * summary. parse_export_arguments has to come first: it fills exporter, the state that the other
 * functions share. run_export then finds the start offset, opens the output, and decodes, filters
 * and exports block by block before closing the output. With --new, the offset reached and the
 * last block's checksum go to the state file as the very last step, so a run that fails earlier
 * leaves the old state and its records are exported again.
 */
#include "accounting/export/export.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

#include "accounting/export/tallyexport_outcome.h"
#include "common/checked_open.h"
#include "common/io.h"
#include "common/paths.h"
#include "common/usage.h"

// One set of state serves one run of the process. A run opens either out or store, not both, and
// close_output tells from store.db and out which one it has to finish.
ExportState exporter;

namespace {

// --- arguments ---------------------------------------------------------

int take_format(const char* v) {
  if (strcmp(v, "csv") == 0)
    exporter.format = ExportFormat::csv;
  else if (strcmp(v, "json") == 0)
    exporter.format = ExportFormat::json;
  else if (strcmp(v, "sqlite") == 0)
    exporter.format = ExportFormat::sqlite;
  else
    return -1;
  return 0;
}
int take_output(const char* v) { return v[0] != '\0' && exporter.outfile.assign(v) ? 0 : -1; }
int take_crlf(const char*) {
  exporter.line_end = "\r\n";
  return 0;
}
int take_no_header(const char*) {
  exporter.header = false;
  return 0;
}
int take_since(const char* v) { return parse_when(v, false, &exporter.since); }
int take_until(const char* v) { return parse_when(v, true, &exporter.until); }
int take_new(const char* v) { return v[0] != '\0' && exporter.statefile.assign(v) ? 0 : -1; }
// A bare --summary arrives here with a null value and leaves the field unset, which gives one line
// of totals for the whole file.
int take_summary(const char* v) {
  exporter.summary = true;
  if (v == nullptr) return 0;
  for (std::size_t i = 0; i < std::size(summary_fields); ++i) {
    if (strcmp(v, summary_fields[i]) == 0) {
      // The index kept here selects the case in summary_value, so the order of summary_fields and
      // of those cases must change together.
      exporter.summary_field = static_cast<int>(i);
      return 0;
    }
  }
  return -1;
}

enum class Value { none, needed, optional };  // optional: only as --name=value

struct OptionRow {
  const char* name;
  Value value;
  // Receives null for an option given without a value, so only handlers of rows marked needed may
  // read it unchecked.
  int (*take)(const char* value);  // 0, or -1: a bad value
  const char* help;
};

// A new option needs only a row here: both the parser and the help text walk this table.
const OptionRow options[] = {
    {"--format", Value::needed, take_format, "csv (the default), json (JSON Lines) or sqlite"},
    {"--output", Value::needed, take_output,
     "FILE: write there (replaced) instead of standard output; the database for sqlite"},
    {"--crlf", Value::none, take_crlf, "end CSV lines with CR LF instead of LF"},
    {"--no-header", Value::none, take_no_header, "no CSV header row"},
    {"--since", Value::needed, take_since, "WHEN: only records whose stamp_1 is at or after it"},
    {"--until", Value::needed, take_until, "WHEN: only records whose stamp_1 is at or before it"},
    {"--new", Value::needed, take_new,
     "STATEFILE: only the records after those an earlier run with it exported"},
    {"--summary", Value::optional, take_summary,
     "[=FIELD]: records, total_1 and total_2 per value of key_text or text_1..text_4"},
};

void print_options(FILE* out) {
  for (const OptionRow& o : options) fprintf(out, "  %-12s %s\n", o.name, o.help);
  fputs(
      "WHEN is YYYY-MM-DD or YYYY-MM-DDThh:mm:ss; a date alone takes its whole day.\n"
      "See tallyexport(8).\n",
      out);
}

const UsageText export_usage = {
    "tallyexport", nullptr, "[options] [accounting-file]",
    "Exports the records of the accounting file (/usr/kor/bin/RA_ACCOUNT, under\n"
    "KOR_ROOT when set) as CSV, JSON Lines or a SQLite database. Options:\n",
    print_options};

int bad_argument(const char* arg, const char* why) {
  fprintf(stderr, "%s: %s: %s\n", exporter.pname, arg, why);
  print_usage_line(stderr, export_usage, exporter.pname);
  return -1;
}

// --- output ------------------------------------------------------------

int say_failure(const char* what, const char* path, const char* why) {
  // Returns the failing exit status so that callers can report and return in one statement. They
  // pass strerror's text already made, so printing here cannot disturb the errno it came from.
  fprintf(stderr, "%s: %s %s: %s\n", exporter.pname, what, path, why);
  return tallyexport_failed;
}

// CSV or JSON output: standard output, or the --output file, never through
// a symbolic link and only a regular file, emptied once checked.
int open_rows_output() {
  // Static because the stream keeps using the buffer after this function returns, and standard
  // output does so until the process ends.
  static char out_buffer[256 * 1024];
  if (exporter.outfile.empty()) {
    exporter.out = stdout;
  } else {
    const char* why = nullptr;
    int fd = open_checked(exporter.outfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644,
                          FileOwner::anyone, &why);
    if (fd == -2) return say_failure("refused output file", exporter.outfile.c_str(), why);
    if (fd < 0 || (exporter.out = fdopen(fd, "w")) == nullptr) {
      // Saved before close, which may set errno itself.
      int err = errno;
      if (fd >= 0) close(fd);
      return say_failure("can't write", exporter.outfile.c_str(), strerror(err));
    }
  }
  // Has to come before the first write to the stream; setvbuf is not defined to work after other
  // operations on it.
  setvbuf(exporter.out, out_buffer, _IOFBF, sizeof out_buffer);
  return 0;
}

// Everything written is on its way to the disk: flushed and, for a regular
// file, synced. Only then may --new count the records as exported.
int finish_rows_output() {
  const char* name = exporter.outfile.empty() ? "standard output" : exporter.outfile.c_str();
  // ferror stays set after a failed write, so this also catches the rows whose write_line result
  // was ignored.
  bool ok = fflush(exporter.out) == 0 && ferror(exporter.out) == 0;
  int err = errno;
  struct stat st;
  // Pipes and terminals are left out because fsync fails on them, which would turn a good export
  // into a failure.
  if (ok && fstat(fileno(exporter.out), &st) == 0 && S_ISREG(st.st_mode) &&
      fsync(fileno(exporter.out)) < 0) {
    ok = false;
    err = errno;
  }
  // Standard output is flushed but not closed. A close error is taken over only when nothing
  // failed before it, so the first reason is the one reported.
  if (exporter.out != stdout && fclose(exporter.out) != 0 && ok) {
    ok = false;
    err = errno;
  }
  exporter.out = nullptr;
  if (!ok) return say_failure("can't write", name, strerror(err));
  return 0;
}

// The length is passed explicitly, and callers may ignore the result: the stream remembers the
// error until finish_rows_output asks for it.
bool write_line() {
  return fwrite(exporter.line.buf, 1, exporter.line.len, exporter.out) == exporter.line.len;
}

// --- summary -----------------------------------------------------------

const char* summary_value(const ExportRecord& r) {
  // Without a field the default case gives every record the same empty value, so they all fall
  // into one group. The pointer returned lies inside the record and is good only until the next
  // block is decoded into it.
  switch (exporter.summary_field) {
    case 0:
      return r.key_text.c_str();
    case 1:
      return r.text_1.c_str();
    case 2:
      return r.text_2.c_str();
    case 3:
      return r.text_3.c_str();
    case 4:
      return r.text_4.c_str();
    default:
      return "";
  }
}

// Runs from close_output after a successful pass, since no group's totals are final before the
// last record. Groups come out in the order their values first appeared in the file. With a field
// and no records, CSV gets at most its header and JSON gets nothing.
void write_summary() {
  RowLine& l = exporter.line;
  const char* field =
      exporter.summary_field >= 0 ? summary_fields[exporter.summary_field] : nullptr;
  if (exporter.format == ExportFormat::csv && exporter.header) {
    row_clear(l);
    csv_summary_header(l, field, exporter.line_end);
    write_line();
  }
  // Without a field, an empty file still has its one line of totals.
  if (field == nullptr && exporter.group_count == 0) {
    exporter.groups[0] = {};
    exporter.group_count = 1;
  }
  for (std::size_t i = 0; i < exporter.group_count; ++i) {
    const SummaryGroup& g = exporter.groups[i];
    SummaryRow row = {field, g.value.c_str(), g.records, g.total_1, g.total_2};
    row_clear(l);
    if (exporter.format == ExportFormat::csv)
      csv_summary_row(l, row, exporter.line_end);
    else
      json_summary_row(l, row);
    write_line();
  }
}

// --- the run -----------------------------------------------------------

// Where this run begins: with --new, after the records the state file
// names, as long as the block before that offset is still the one it
// describes; a file replaced or cut back since is exported from its start.
int find_start() {
  exporter.start_offset = 0;
  exporter.last_checksum = 0;
  if (exporter.statefile.empty()) return 0;
  off_t offset = 0;
  uint64_t checksum = 0;
  int r = read_state(exporter.statefile.c_str(), &offset, &checksum);
  if (r == -1)
    return say_failure("can't read state file", exporter.statefile.c_str(), strerror(errno));
  if (r == -2)
    return say_failure("refused state file", exporter.statefile.c_str(),
                       "a symbolic link or not a regular file");
  if (r == -3)
    return say_failure("bad state file", exporter.statefile.c_str(),
                       "not a state file of tallyexport");
  // Either there is no state file yet or it was written for a file without whole blocks; there is
  // no earlier block to compare in both cases.
  if (offset == 0) return 0;
  unsigned char before[record_size];
  // read_state lets through only multiples of the block size, so the subtraction cannot go below
  // zero here. Offset 1024, for example, checks bytes 512 to 1023, the second record. A file now
  // shorter than the offset gives a short read and counts as changed. pread leaves the
  // descriptor's position alone.
  bool same =
      pread(exporter.reader.fd, before, record_size, offset - static_cast<off_t>(record_size)) ==
          static_cast<ssize_t>(record_size) &&
      block_checksum(before, record_size) == checksum;
  if (!same) {
    fprintf(stderr,
            "%s: %s no longer holds the records %s describes (replaced or cut back): exporting "
            "it from the start\n",
            exporter.pname, exporter.datafile.c_str(), exporter.statefile.c_str());
    return 0;
  }
  if (seek_blocks(exporter.reader, offset) < 0)
    return say_failure("can't read", exporter.datafile.c_str(), strerror(errno));
  exporter.start_offset = offset;
  // Carried over so that a run finding no new records writes back the same offset with its
  // matching checksum, not with 0.
  exporter.last_checksum = checksum;
  return 0;
}

// Both bounds are inclusive and 0 means no bound, a value parse_when cannot produce because it
// requires year 1 or later. stamp_1.order has to be on the same digit scale as parse_when's
// result. Once either bound is set, a record without a valid stamp_1 is left out.
bool taken_by_dates(const ExportRecord& r) {
  if (exporter.since == 0 && exporter.until == 0) return true;
  if (!r.stamp_1.valid) return false;
  if (exporter.since != 0 && r.stamp_1.order < exporter.since) return false;
  if (exporter.until != 0 && r.stamp_1.order > exporter.until) return false;
  return true;
}

// One record onto the output. 0, or the exit status of a failure.
int export_record(const ExportRecord& r) {
  if (exporter.summary) {
    // Indexing summary_fields in the message relies on a field being set: without one there is
    // only a single group, so the limit is not reached.
    if (add_to_summary(r) < 0) {
      fprintf(stderr, "%s: more than %zu values of %s: no summary\n", exporter.pname,
              max_summary_groups, summary_fields[exporter.summary_field]);
      return tallyexport_failed;
    }
    return 0;
  }
  if (exporter.format == ExportFormat::sqlite) {
    int s = store_record(exporter.store, r);
    if (s == -1)
      return say_failure("can't store in", exporter.outfile.c_str(), exporter.store.error.c_str());
    // A conflict is reported but is not a failure: the run goes on, and the state file will later
    // move past this record too.
    if (s == -2)
      fprintf(stderr,
              "%s: record %lu: %s holds another record at this position; the stored one is kept\n",
              exporter.pname, r.position, exporter.outfile.c_str());
    // Only a result of 1 is counted, so exported can be lower than the number of records read.
    if (s == 1) ++exporter.exported;
    return 0;
  }
  row_clear(exporter.line);
  if (exporter.format == ExportFormat::csv)
    csv_row(exporter.line, r, exporter.line_end);
  else
    json_row(exporter.line, r);
  // No record's row comes near the line's size; one that did is not cut.
  if (exporter.line.full) {
    fprintf(stderr, "%s: record %lu: its row does not fit a line\n", exporter.pname, r.position);
    return tallyexport_failed;
  }
  write_line();  // a failed write shows when the output is finished
  ++exporter.exported;
  return 0;
}

// Every record from the start offset on. 0, or the exit status of a failure.
int export_records() {
  // Positions count from the start of the file, not of the run: a start offset of 1024 gives 2,
  // and the first record read becomes number 3.
  unsigned long position = static_cast<unsigned long>(exporter.start_offset / record_size);
  for (;;) {
    std::size_t short_bytes = 0;
    int r = next_block(exporter.reader, exporter.block, &short_bytes);
    if (r == 0) return 0;
    if (r == -1) return say_failure("can't read", exporter.datafile.c_str(), strerror(errno));
    if (r == -2) {
      // Not a record yet: the next run with --new reads it again, whole.
      fprintf(stderr,
              "%s: record %lu (offset %lld): the file ends with %zu bytes, less than a block; "
              "not exported\n",
              exporter.pname, position + 1, static_cast<long long>(exporter.reader.offset),
              short_bytes);
      // A partial tail ends the run successfully. The reader's offset must still be at the start
      // of that tail, because run_export saves it as the next starting point.
      return 0;
    }
    ++position;
    unsigned warnings = decode_block(exporter.block, position, exporter.record);
    // Set before the date filter because it must describe the last whole block read, the one just
    // before the offset that is saved. A record the dates leave out is therefore also behind the
    // state file's offset, and a later run with --new does not see it.
    exporter.last_checksum = exporter.record.checksum;
    if (warnings != 0) {
      // Counts records with warnings, not warnings, and includes records that the date filter then
      // drops.
      ++exporter.warned;
      say_warnings(exporter.pname, exporter.record, warnings);
    }
    if (!taken_by_dates(exporter.record)) continue;
    int status = export_record(exporter.record);
    if (status != 0) return status;
  }
}

int open_output() {
  if (exporter.format == ExportFormat::sqlite && !exporter.summary) {
    int r = open_store(exporter.store, exporter.outfile.c_str());
    if (r == -2)
      return say_failure("refused database", exporter.outfile.c_str(),
                         exporter.store.error.c_str());
    if (r < 0) {
      close_store(exporter.store, false);
      return say_failure("can't open database", exporter.outfile.c_str(),
                         exporter.store.error.c_str());
    }
    return 0;
  }
  int status = open_rows_output();
  if (status != 0) return status;
  // A summary has different columns, so write_summary writes its own header.
  if (exporter.format == ExportFormat::csv && exporter.header && !exporter.summary) {
    row_clear(exporter.line);
    csv_header(exporter.line, exporter.line_end);
    write_line();
  }
  return 0;
}

// ok says whether the run has succeeded so far. After a failure the output is still closed, but no
// summary is written, as its totals would cover only part of the file.
int close_output(bool ok) {
  if (exporter.store.db != nullptr) {
    if (close_store(exporter.store, ok) < 0)
      return say_failure("can't store in", exporter.outfile.c_str(), exporter.store.error.c_str());
    return 0;
  }
  if (exporter.out == nullptr) return 0;
  if (ok && exporter.summary) write_summary();
  return finish_rows_output();
}

}  // namespace

// Packs the time into one decimal number, YYYYMMDDhhmmss, so that comparing numbers compares
// times: 2024-03-05T07:08:09 becomes 20240305070809. That has 14 digits, hence the 64-bit
// arithmetic. *order is left untouched when the text is refused.
int parse_when(const char* text, bool until, uint64_t* order) {
  unsigned y, mo, d, h = 0, mi = 0, s = 0;
  int used = 0;
  // The count of 10 characters insists on full-width fields: 2024-3-5 converts three numbers but
  // uses only 8, and is refused.
  if (sscanf(text, "%4u-%2u-%2u%n", &y, &mo, &d, &used) != 3 || used != 10) return -1;
  const char* rest = text + used;
  if (*rest == '\0') {
    // Second 60 lets a leap second count as part of the day, so --until 2024-03-05 becomes
    // 20240305235960. For --since the zeros already mean the start of the day.
    if (until) h = 23, mi = 59, s = 60;
  } else {
    int more = 0;
    if ((*rest != 'T' && *rest != ' ') ||
        sscanf(rest + 1, "%2u:%2u:%2u%n", &h, &mi, &s, &more) != 3 || more != 8 ||
        rest[1 + more] != '\0')
      return -1;
  }
  // Days are checked against 31 whatever the month. As a bound, 2024-02-31 simply sorts after
  // every time on the 29th and before March.
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return -1;
  *order = ((((uint64_t{y} * 100 + mo) * 100 + d) * 100 + h) * 100 + mi) * 100 + s;
  return 0;
}

// The state file: "tallyexport state\noffset N\nchecksum HEX\n".
int read_state(const char* path, off_t* offset, uint64_t* checksum) {
  *offset = 0;
  *checksum = 0;
  // O_NOFOLLOW makes a symbolic link fail with ELOOP, and O_NONBLOCK keeps the open from waiting
  // for a writer when the name is a FIFO; fstat then turns that away.
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // No state file means a first run: offset 0, everything is exported.
    if (errno == ENOENT) return 0;
    return errno == ELOOP ? -2 : -1;
  }
  struct stat st;
  if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -2;
  }
  // Reading one byte less than the zeroed array leaves a terminator for sscanf. The longest text
  // write_state makes is about 71 bytes, so nothing valid is cut.
  char text[128] = {};
  ssize_t n = read(fd, text, sizeof text - 1);
  int err = errno;
  close(fd);
  if (n < 0) {
    errno = err;
    return -1;
  }
  long long off = -1;
  unsigned long long sum = 0;
  int used = 0;
  // used stays 0 unless the whole pattern matched, and comparing it with n refuses anything left
  // over after the checksum. Offsets must fall between blocks: 1024 passes, 1000 does not.
  if (sscanf(text, "tallyexport state\noffset %lld\nchecksum %llx\n%n", &off, &sum, &used) != 2 ||
      used != n || off < 0 || off % static_cast<long long>(record_size) != 0)
    return -3;
  *offset = static_cast<off_t>(off);
  *checksum = sum;
  return 0;
}

// Writes a temporary file beside the target and renames it over the old one, so a reader or a
// crash meets either the old state or the new, never half of one. The file replaces the name
// itself, so it has mkstemp's owner-only mode whatever the old one had. On failure errno holds the
// first error and the old state stays.
int write_state(const char* path, off_t offset, uint64_t checksum) {
  FixedText<1024 + 8> temp;
  if (!temp.format("%s.XXXXXX", path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  FixedText<128> text;
  text.format("tallyexport state\noffset %lld\nchecksum %016llx\n", static_cast<long long>(offset),
              static_cast<unsigned long long>(checksum));
  // mkstemp makes a name of its own that was not there (O_EXCL): nothing
  // planted at it is followed.
  int fd = mkstemp(temp.data());
  if (fd < 0) return -1;
  // Synced before the rename; otherwise a crash could leave the final name pointing at contents
  // that never reached the disk.
  bool ok = write_all(fd, text.c_str(), text.size()) >= 0 && fsync(fd) == 0;
  int err = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && rename(temp.c_str(), path) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    unlink(temp.c_str());
    errno = err;
    return -1;
  }
  // The rename itself is on disk once the directory is.
  FixedText<1024> dir;
  // The directory is the part before the last slash: "state" gives ".", "/state" gives "/", and
  // "/var/x/state" gives "/var/x".
  const char* slash = strrchr(path, '/');
  if (slash == nullptr)
    dir.assign(".");
  else
    dir.assign(path, slash == path ? 1 : static_cast<std::size_t>(slash - path));
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Done as far as possible: the new state is already in place under its name, so a failure here
  // is not reported.
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return 0;
}

// Finds the record's group through a hash table with linear probing: group_slots holds indexes
// into groups, or -1 for a free slot. There must be more slots than max_summary_groups, since the
// search for a new value ends only at a free one, and group indexes must fit in int16_t.
int add_to_summary(const ExportRecord& rec) {
  constexpr std::size_t slots = std::size(exporter.group_slots);
  const char* value = summary_value(rec);
  uint64_t h = block_checksum(reinterpret_cast<const unsigned char*>(value), strlen(value));
  for (std::size_t i = h % slots;; i = (i + 1) % slots) {
    int16_t at = exporter.group_slots[i];
    if (at < 0) {
      // Reached only for a new value, so records of values already known are still added when the
      // table is full.
      if (exporter.group_count == max_summary_groups) return -1;
      at = static_cast<int16_t>(exporter.group_count++);
      exporter.group_slots[i] = at;
      SummaryGroup& g = exporter.groups[at];
      // The value must fit whole: a shortened copy would not compare equal next time, and each
      // further record with it would open another group.
      g.value.assign(value);
      g.records = g.total_1 = g.total_2 = 0;
    } else if (!(exporter.groups[at].value == value)) {
      // The slot belongs to another value whose hash led here; try the next one, wrapping at the
      // end.
      continue;
    }
    SummaryGroup& g = exporter.groups[at];
    ++g.records;
    g.total_1 += rec.total_1;
    g.total_2 += rec.total_2;
    return 0;
  }
}

int parse_export_arguments(int argc, char** argv) {
  answer_help_or_version(argc, argv, export_usage);
  bool have_file = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (strcmp(arg, "--help") == 0) print_help_and_exit(export_usage);
    if (strcmp(arg, "--version") == 0) print_version_and_exit(export_usage);
    if (arg[0] != '-' || strcmp(arg, "-") == 0) {
      if (have_file) return bad_argument(arg, "one accounting file only");
      if (strcmp(arg, "-") == 0 || !exporter.datafile.assign(arg))
        return bad_argument(arg, "not a usable file name");
      have_file = true;
      continue;
    }
    const OptionRow* row = nullptr;
    const char* value = nullptr;
    for (const OptionRow& o : options) {
      std::size_t n = strlen(o.name);
      // The character after the name must end it, so --newer is not taken for --new, while
      // --new=FILE is.
      if (strncmp(arg, o.name, n) == 0 && (arg[n] == '\0' || arg[n] == '=')) {
        row = &o;
        if (arg[n] == '=') value = arg + n + 1;
        break;
      }
    }
    if (row == nullptr) return bad_argument(arg, "unknown option");
    if (row->value == Value::none && value != nullptr) return bad_argument(arg, "takes no value");
    // The following argument is taken as it stands, even with a leading dash: "--output --crlf"
    // names a file called --crlf. Optional values are not fetched this way, so in "--summary
    // text_1" the second word is the accounting file.
    if (row->value == Value::needed && value == nullptr) {
      if (i + 1 >= argc) return bad_argument(arg, "needs a value");
      value = argv[++i];
    }
    if (row->take(value) < 0) return bad_argument(arg, "not a value it takes");
  }
  // Combinations are checked after the loop because the options may come in any order.
  if (exporter.format == ExportFormat::sqlite && exporter.outfile.empty() && !exporter.summary)
    return bad_argument("--format=sqlite", "needs --output=DATABASE");
  if (exporter.format == ExportFormat::sqlite && exporter.summary)
    return bad_argument("--summary", "writes CSV or JSON, not sqlite");
  if (!have_file && builtin_path("/usr/kor/bin/RA_ACCOUNT", exporter.datafile) < 0)
    return bad_argument("KOR_ROOT", "too long for the built-in paths");
  return 0;
}

int run_export() {
  // An output at its size limit must fail the write, not end the run.
  signal(SIGXFSZ, SIG_IGN);
  memset(exporter.group_slots, 0xFF, sizeof exporter.group_slots);  // every slot free (-1)
  exporter.group_count = 0;
  int r = open_blocks(exporter.reader, exporter.datafile.c_str());
  if (r == -2)
    return say_failure("refused accounting file", exporter.datafile.c_str(), "not a regular file");
  if (r < 0)
    return say_failure("can't open accounting file", exporter.datafile.c_str(), strerror(errno));
  // The state file is examined before the output is opened, so a bad one ends the run while an
  // existing --output file still has its contents.
  int status = find_start();
  if (status == 0) status = open_output();
  if (status == 0) status = export_records();
  // An output that was opened is closed after a failure too, but the earlier failure's status is
  // the one returned.
  if (exporter.out != nullptr || exporter.store.db != nullptr) {
    int closed = close_output(status == 0);
    if (status == 0) status = closed;
  }
  // Taken before the reader is closed. It lies after the last whole block read and belongs with
  // last_checksum.
  off_t end = exporter.reader.offset;
  close_blocks(exporter.reader);
  // Reached with status 0 only after close_output has succeeded, so the state never runs ahead of
  // the output.
  if (status != 0 || exporter.statefile.empty()) return status;
  if (write_state(exporter.statefile.c_str(), end, exporter.last_checksum) < 0) {
    fprintf(stderr,
            "%s: can't write state file %s: %s; the next run with it exports these records "
            "again\n",
            exporter.pname, exporter.statefile.c_str(), strerror(errno));
    return tallyexport_failed;
  }
  return tallyexport_done;
}
