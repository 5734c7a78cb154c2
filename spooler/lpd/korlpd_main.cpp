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

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/fixed_text.h"
#include "common/io.h"
#include "common/paths.h"
#include "common/usage.h"
#include "sender/outcome.h"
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
  FixedText<256> program;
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

// The job id: the number in the name of the control file that the lock
// file's second line names ("cfA012host" gives 12); "job=#" (the sender
// makes one of its own) when there is none.
void job_from_lock() {
  job.job_id.assign("job=#");
  FILE* lock = fopen("lock", "r");
  if (lock == nullptr) return;
  char line[256] = "";
  bool named =
      fgets(line, sizeof line, lock) != nullptr && fgets(line, sizeof line, lock) != nullptr;
  fclose(lock);
  if (!named || strncmp(line, "cf", 2) != 0 || line[2] == '\0') return;
  const char* digits = line + 3;
  std::size_t count = 0;
  while (digits[count] >= '0' && digits[count] <= '9') ++count;
  if (count == 0) return;
  while (count > 1 && *digits == '0') {
    ++digits;
    --count;
  }
  job.job_id.assign(digits, count);
}

void relay_line(const char* line, void*) {
  const char* fatal = strstr(line, "FATAL ERROR - ");
  if (fatal == nullptr) return;
  fatal += strlen("FATAL ERROR - ");
  while (*fatal == ' ') ++fatal;
  complain(fatal);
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
  if (status == RUN_NOT_STARTED) {
    FixedText<320> msg;
    msg.format("cannot run %s", job.program.c_str());
    complain(msg.c_str());
  } else if (status == RUN_KILLED) {
    complain("korsend ended abnormally");
  }
  return filter_exit(status);
}
