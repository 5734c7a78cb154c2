// korlpd: the BSD lpd input filter (if=) that prints through korsend.
//
// lpd runs it once per data file and copy, in the printer's spool directory,
// with the job on standard input and "-wW -lL -iI -n user -j job -h host"
// as arguments, and with lp= opened as standard output. The entry's lp= is
// the kor printer's name, a plain file in the spool directory: korlpd takes
// that name from its standard output, so lpd's device and korsend's printcap
// lookup (the field lp=NAME) are the same field. The job id is the number of
// the control file the lock file names. See korlpd(8).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/fixed_text.h"
#include "common/io.h"
#include "common/paths.h"
#include "common/private_file.h"
#include "common/usage.h"
#include "sender/outcome.h"
#include "sender/printcap.h"
#include "sender/state.h"
#include "spooler/cups/messages.h"
#include "spooler/sender_run.h"

namespace {

// Exit statuses that lpd reads from an input filter.
enum FilterExit {
  FILTER_DONE = 0,   // the file is printed
  FILTER_RETRY = 1,  // lpd runs the filter again
  FILTER_DROP = 2,   // lpd gives the job up
};

const UsageText usage_text = {
    "korlpd", nullptr,
    "[-wWIDTH] [-lLENGTH] [-iINDENT] [-n user] [-j job] [-h host] [accounting-file]",
    "The lpd input filter (if=/usr/kor/bin/korlpd) that prints through korsend.\n"
    "lpd runs it in the spool directory; lp= names the kor printer and a plain\n"
    "file of that name in the spool directory. See korlpd(8).\n"};

struct FilterJob {
  FixedText<256> printer;
  FixedText<32> job_id;
  FixedText<256> control_file;  // lpd's, named by its lock file
  FixedText<256> program;
  FixedText<256> status_file;  // st= of the entry (lpd's default: status)
  FixedText<256> log_file;     // lf= of the entry, or empty
  FixedText<256> printcap;
  int printcap_errno = 0;
  bool banner = false;        // _ban=enabled: korsend makes a banner of the control file
  FixedText<256> own_file;    // the N line of the data file on standard input
  FixedText<256> first_file;  // the control file's first N line, which the banner names
  LogReading reading;
  FixedText<256> shown;  // what the status file says now
};

FilterJob job;

void complain(const char* text) {
  FixedText<512> line;
  if (line.format("korlpd: %s%s%s\n", job.printer.c_str(), job.printer.empty() ? "" : ": ", text))
    write_all(2, line.c_str(), line.size());
}

// The kor printer: the name of the plain file in the working (spool)
// directory that standard output is. -1 when standard output is no such file.
int printer_from_output() {
  char target[512];
  ssize_t n = readlink("/proc/self/fd/1", target, sizeof target - 1);
  if (n <= 0) return -1;
  target[n] = '\0';
  const char* slash = strrchr(target, '/');
  const char* name = slash != nullptr ? slash + 1 : target;
  struct stat out, named;
  if (name[0] == '\0' || fstat(1, &out) < 0 || !S_ISREG(out.st_mode)) return -1;
  if (lstat(name, &named) < 0 || named.st_dev != out.st_dev || named.st_ino != out.st_ino)
    return -1;
  return job.printer.assign(name) ? 0 : -1;
}

// Opens lpd's lock or control file for reading: only lpd's own regular file
// with one name, opened without waiting, so that a FIFO, a link or another
// user's file planted at the name is left as it is and said, and the job
// goes on without it. nullptr when it is missing or refused.
FILE* open_spool_file(const char* name, const char* what) {
  const char* why = nullptr;
  FILE* f = open_private_input_stream(name, &why);
  if (f == nullptr && why != nullptr) {
    FixedText<512> msg;
    msg.format("refused %s %s: %s", what, name, why);
    complain(msg.c_str());
  }
  return f;
}

// The control file the lock file's second line names, a plain name in the
// spool directory ("" when there is none).
void read_lock() {
  FILE* lock = open_spool_file("lock", "spool file");
  if (lock == nullptr) return;
  char line[256] = "";
  bool named =
      fgets(line, sizeof line, lock) != nullptr && fgets(line, sizeof line, lock) != nullptr;
  fclose(lock);
  line[strcspn(line, "\n")] = '\0';
  if (named && strncmp(line, "cf", 2) == 0 && line[2] != '\0' && strchr(line, '/') == nullptr)
    job.control_file.assign(line);
}

// The job id: the number in the name of the control file ("cfA012host"
// gives 12); "job=#" (the sender makes one of its own) when there is none.
void job_from_lock() {
  job.job_id.assign("job=#");
  read_lock();
  if (job.control_file.empty()) return;
  const char* digits = job.control_file.c_str() + 3;
  std::size_t count = 0;
  while (digits[count] >= '0' && digits[count] <= '9') ++count;
  if (count == 0) return;
  while (count > 1 && *digits == '0') {
    ++digits;
    --count;
  }
  job.job_id.assign(digits, count);
}

// Puts text as the one line of lpd's status file, which lpq shows; an empty
// text empties it. The file is never written through a link.
void show_status(const char* text) {
  if (job.shown == text) return;
  job.shown.assign(text, strnlen(text, sizeof job.shown.buf - 1));
  int fd =
      open(job.status_file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0664);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(fd, 0) == 0 && *text != '\0') {
    FixedText<320> line;
    if (line.format("%s\n", text)) write_all(fd, line.c_str(), line.size());
  }
  close(fd);
}

// The entry's settings that lpd and korlpd share: st=, lf=, and whether
// korsend makes a banner.
void read_entry() {
  job.status_file.assign("status");
  if (printcap_path(job.printcap) < 0) return;
  sender.lfp = fopen("/dev/null", "w");
  if (sender.lfp == nullptr) return;
  FixedText<256> name, value;
  name.format("lp=%s", job.printer.c_str());
  if (find_printcap_entry(name.c_str()) == 0) {
    if (get_string("st=", value) > 0) job.status_file = value;
    if (get_string("lf=", value) > 0) job.log_file = value;
    job.banner = get_string("_ban=", value) > 0 && value == "enabled";
    fclose(sender.pcfp);
    sender.pcfp = nullptr;
  } else {
    int fd = open(job.printcap.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
      job.printcap_errno = errno;
    else
      close(fd);
  }
  fclose(sender.lfp);
  sender.lfp = nullptr;
}

// lpd hands the filter lf= as standard error only when that file existed
// as the job began (else the messages are lost): korlpd makes a missing one
// and appends to it when standard error is another file, never through a
// link planted at its name and only to a regular file.
void open_log_file() {
  if (job.log_file.empty()) return;
  int fd = open(job.log_file.c_str(),
                O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0664);
  if (fd < 0) return;
  struct stat log, err;
  bool other = fstat(fd, &log) == 0 && S_ISREG(log.st_mode) &&
               (fstat(2, &err) < 0 || err.st_dev != log.st_dev || err.st_ino != log.st_ino);
  if (other) dup2(fd, 2);
  close(fd);
}

// Which of the job's files this run prints: lpd gives the data file (dfA...)
// as standard input, and the control file names its source with the N line
// after it. korsend's banner takes the control file's first N line.
void find_own_file() {
  char target[512];
  ssize_t n = readlink("/proc/self/fd/0", target, sizeof target - 1);
  if (n <= 0) return;
  target[n] = '\0';
  const char* slash = strrchr(target, '/');
  const char* data_file = slash != nullptr ? slash + 1 : target;
  if (job.control_file.empty()) return;
  FILE* cf = open_spool_file(job.control_file.c_str(), "control file");
  if (cf == nullptr) return;
  char line[256] = "";
  bool ours = false;
  while (fgets(line, sizeof line, cf) != nullptr) {
    line[strcspn(line, "\n")] = '\0';
    if (line[0] == 'N') {
      if (job.first_file.empty()) job.first_file.assign(line + 1, strnlen(line + 1, 255));
      if (ours && job.own_file.empty()) job.own_file.assign(line + 1, strnlen(line + 1, 255));
    } else if (line[0] >= 'a' && line[0] <= 'z') {
      ours = strcmp(line + 1, data_file) == 0;
    }
  }
  fclose(cf);
}

void relay_line(const char* line, void*) {
  job.reading.terminating = termination_received();
  FixedText<1024> messages;
  backend_messages(line, job.reading, messages);
  // The scheduler's INFO: and ERROR: messages are lpq's state and the
  // administrator's log here.
  for (const char* p = messages.c_str(); *p != '\0';) {
    const char* end = strchr(p, '\n');
    std::size_t len = end != nullptr ? static_cast<std::size_t>(end - p) : strlen(p);
    FixedText<512> text;
    if (strncmp(p, "INFO: ", 6) == 0 && text.assign(p + 6, len - 6)) {
      show_status(text.c_str());
    } else if (strncmp(p, "ERROR: ", 7) == 0 && text.assign(p + 7, len - 7)) {
      show_status(text.c_str());
      FixedText<520> line_out;
      if (line_out.format("korlpd: %s\n", text.c_str()))
        write_all(2, line_out.c_str(), line_out.size());
    }
    p += len + (end != nullptr ? 1 : 0);
  }
}

int filter_exit(int status) {
  if (termination_received()) return FILTER_DROP;
  switch (status) {
    case EXIT_SENT:
      return FILTER_DONE;
    case EXIT_SETUP_FAILED:
      return FILTER_DROP;
    default:
      return FILTER_RETRY;
  }
}

}  // namespace

int main(int argc, char** argv) {
  answer_help_or_version(argc, argv, usage_text);
  if (printer_from_output() < 0) {
    complain(
        "standard output is not a file in the spool directory: lp= must name the kor printer, "
        "a plain file in the spool directory");
    return FILTER_DROP;
  }
  job_from_lock();
  read_entry();
  open_log_file();
  if (job.banner) {
    find_own_file();
    if (!job.own_file.empty() && !(job.own_file == job.first_file.c_str())) {
      FixedText<640> msg;
      msg.format(
          "the banner of %s names the job's first file, %s: korsend takes the file name of the "
          "control file's first file",
          job.own_file.c_str(), job.first_file.c_str());
      complain(msg.c_str());
    }
  }
  job.reading.printer_name = job.printer.c_str();
  job.reading.printcap = job.printcap.c_str();
  job.reading.printcap_errno = job.printcap_errno;
  if (sender_program("korsend", job.program) < 0) {
    complain("no room for the sender's path");
    return FILTER_DROP;
  }
  forward_termination();
  SenderRun run;
  run.program = job.program.c_str();
  run.printer = job.printer.c_str();
  run.job_id = job.job_id.c_str();
  run.input_fd = 0;
  run.on_line = relay_line;
  FixedText<80> tmp;
  run.work_base = builtin_path("/tmp", tmp) == 0 ? tmp.c_str() : "/tmp";
  int status = run_sender(run);
  // The print server's last word goes with the run, unless it is the
  // reason the job failed or a fault of a job that printed.
  if (status == EXIT_SENT && !job.reading.first_fault.empty()) {
    FixedText<400> fault, shown;
    fault.format("job %s printed, but: %s", job.job_id.c_str(), job.reading.first_fault.c_str());
    shown.format("%s: %s", job.printer.c_str(), fault.c_str());
    show_status(shown.c_str());
    complain(fault.c_str());
  } else if (status == EXIT_SENT || termination_received()) {
    show_status("");
  }
  if (status == RUN_NOT_STARTED) {
    FixedText<320> msg;
    msg.format("cannot run %s", job.program.c_str());
    complain(msg.c_str());
  } else if (status == RUN_KILLED) {
    complain("korsend ended abnormally");
  }
  return filter_exit(status);
}
