// kor: the CUPS backend that prints a queue's jobs through korsend.
//
// CUPS runs it as "kor job user title copies options [file]" with the
// device URI kor://<printer>[?sender=<build>&retries=N&interval=S&then=W] in
// DEVICE_URI; <printer> is the lp= name of the printer's kor printcap entry.
// Each copy of a job handed over as a file is one run of the sender (a job
// on standard input comes with its copies made by the filters); a run that
// does not deliver is tried again in place by the retry schedule; the job
// log's lines reach the scheduler as they are written, and the sender's exit
// status becomes the backend's (see kor(8)).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "common/fixed_text.h"
#include "common/io.h"
#include "common/paths.h"
#include "common/usage.h"
#include "sender/outcome.h"
#include "sender/printcap.h"
#include "sender/state.h"
#include "spooler/cups/discovery.h"
#include "spooler/cups/job_options.h"
#include "spooler/cups/messages.h"
#include "spooler/cups/spool_job.h"
#include "spooler/device_uri.h"
#include "spooler/retry_schedule.h"
#include "spooler/sender_run.h"

namespace {

const UsageText usage_text = {
    "kor", nullptr, "job-id user title copies options [file]",
    "       kor                (no arguments: the kor devices, for lpinfo -v)\n"
    "The CUPS backend that prints through korsend. Device URI:\n"
    "  kor://PRINTER[?sender=BUILD&retries=N&interval=S&then=later|now]\n"
    "  PRINTER: the lp= name of the kor printcap entry;\n"
    "  BUILD: korsend (default), korsend-4.2, korsend-sock or qensend;\n"
    "  a job not delivered is sent again N times (default 5, or forever) S seconds\n"
    "  apart (default 30), then CUPS retries it later (or now).\n"
    "The job option sender=BUILD chooses the build for one job. See kor(8).\n"};

// One job as CUPS hands it over, and what the backend settles for it.
struct BackendJob {
  const char* job_id = "";
  const char* user = "";
  const char* title = "";
  int copies = 1;  // runs of the sender that each send the whole job
  const char* options = "";
  const char* file = nullptr;
  FixedText<256> printer;
  FixedText<32> build;
  FixedText<256> program;
  FixedText<256> host;
  FixedText<256> spool_dir;  // sd= of the entry, when it asks for decorations
  int input_fd = 0;
  RetrySchedule schedule;
  int tries = 0;            // runs of the sender for the copy being sent
  FixedText<256> warning;   // what went wrong before the sender ran, for a printed job
  FixedText<256> printcap;  // the file the sender searches
  int printcap_errno = 0;   // why it cannot be read, or 0
  LogReading reading;
};

BackendJob job;

void say(const char* kind, const char* text) {
  FixedText<512> line;
  if (line.format("%s: %s\n", kind, text)) write_all(2, line.c_str(), line.size());
}

// kor://PRINTER[?sender=BUILD&retries=N&interval=S&then=later|now]. -1 when
// the URI is not of that form.
int read_uri(const char* uri) { return read_device_uri(uri, job.printer, job.build, job.schedule); }

// The printcap the sender searches, and why it cannot be read when it
// cannot: the detail of a "No printcap entry" message.
void find_printcap() {
  if (printcap_path(job.printcap) < 0) return;
  int fd = open(job.printcap.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    job.printcap_errno = errno;
  else
    close(fd);
}

// The entry's sd= when it asks for a banner or the accounting header (or is
// sent by the build that makes a banner on every queued run).
void find_decorations() {
  sender.lfp = fopen("/dev/null", "w");
  if (sender.lfp == nullptr) return;
  FixedText<256> name, value;
  name.format("lp=%s", job.printer.c_str());
  if (find_printcap_entry(name.c_str()) == 0) {
    bool wanted = job.build == "korsend-sock";
    if (get_string("_ban=", value) > 0 && value == "enabled") wanted = true;
    if (get_string("_rsa=", value) > 0 && value == "enabled") wanted = true;
    if (wanted && get_string("sd=", value) > 0) job.spool_dir = value;
    fclose(sender.pcfp);
    sender.pcfp = nullptr;
  }
  fclose(sender.lfp);
  sender.lfp = nullptr;
}

// A job on standard input that may be sent more than once (another try):
// the data go to a file of our own first, which every run reads from its
// start.
int seekable_input() {
  if (job.file != nullptr) {
    int fd = open(job.file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      FixedText<320> msg;
      msg.format("Cannot read the job's file %s: %s", job.file, strerror(errno));
      say("ERROR", msg.c_str());
    }
    return fd;
  }
  if (job.schedule.retries == 0 || lseek(0, 0, SEEK_CUR) >= 0) return 0;
  const char* tmp = getenv("TMPDIR");
  FixedText<256> path;
  if (tmp == nullptr || !path.format("%s/korXXXXXX", tmp)) path.assign("/tmp/korXXXXXX");
  int fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) {
    FixedText<320> msg;
    msg.format("%s: cannot keep the job for another try in %s: %s", job.printer.c_str(),
               path.c_str(), strerror(errno));
    say("ERROR", msg.c_str());
    return -1;
  }
  unlink(path.c_str());
  char buf[8192];
  for (;;) {
    ssize_t n = read(0, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || write_all(fd, buf, static_cast<std::size_t>(n)) < 0) {
      FixedText<320> msg;
      msg.format("%s: cannot keep the job for another try: %s", job.printer.c_str(),
                 strerror(errno));
      say("ERROR", msg.c_str());
      close(fd);
      return -1;
    }
  }
  return fd;
}

void relay_line(const char* line, void*) {
  FixedText<1024> messages;
  job.reading.terminating = termination_received();
  backend_messages(line, job.reading, messages);
  write_all(2, messages.c_str(), messages.size());
}

void reason(char sign, const char* name) {
  FixedText<64> text;
  text.format("%c%s", sign, name);
  say("STATE", text.c_str());
}

// One run of the sender, reading the job from its start.
int run_once() {
  if (lseek(job.input_fd, 0, SEEK_SET) < 0 && errno != ESPIPE) return RUN_NOT_STARTED;
  const char* tmp = getenv("TMPDIR");
  SenderRun run;
  run.program = job.program.c_str();
  run.printer = job.printer.c_str();
  run.job_id = job.job_id;
  run.input_fd = job.input_fd;
  run.work_base = tmp != nullptr ? tmp : "/tmp";
  run.on_line = relay_line;
  job.reading = LogReading{};
  job.reading.printer_name = job.printer.c_str();
  job.reading.printcap = job.printcap.c_str();
  job.reading.printcap_errno = job.printcap_errno;
  return run_sender(run);
}

// "try 2 of 6", or "try 2" when the schedule has no end.
void try_name(int number, FixedText<48>& out) {
  if (job.schedule.retries == retries_forever)
    out.format("try %d", number);
  else
    out.format("try %d of %d", number, job.schedule.retries + 1);
}

// Sends one copy: the sender again after each run that did not deliver, by
// the schedule, so the jobs behind this one wait for it.
int send_copy() {
  for (int failed = 0;;) {
    job.tries = failed + 1;
    int status = run_once();
    if (status != EXIT_NOT_DELIVERED || job.reading.rejected_for_good || termination_received())
      return status;
    ++failed;
    int pause = retry_pause(job.schedule, failed);
    if (pause < 0) return status;
    FixedText<48> tried, next;
    try_name(failed, tried);
    try_name(failed + 1, next);
    FixedText<512> msg;
    msg.format("%s: not delivered (%s): %s; %s in %d s", job.printer.c_str(), tried.c_str(),
               job.reading.last_fault.empty() ? "no reason given" : job.reading.last_fault.c_str(),
               next.c_str(), pause);
    reason('+', reason_retrying);
    say("INFO", msg.c_str());
    bool waited = pause_unless_terminated(pause);
    reason('-', reason_retrying);
    if (!waited) return status;
  }
}

int print_copies() {
  int status = EXIT_SUCCESS;
  for (int copy = 1; copy <= job.copies && !termination_received(); ++copy) {
    if (job.copies > 1) {
      FixedText<64> msg;
      msg.format("Copy %d of %d", copy, job.copies);
      say("INFO", msg.c_str());
    }
    status = send_copy();
    if (status != 0) break;
  }
  return status;
}

// The job's last word to the scheduler. The reasons set on the way are
// cleared and the state message is either emptied (a job printed or
// cancelled leaves nothing stale behind) or says what the administrator
// must know: why the job failed, as the last ERROR: line, which the queue
// shows once it is stopped, or what went wrong with a job that printed.
void final_state(int status, int exit_code) {
  reason('-', "connecting-to-device");
  reason('-', reason_queued);
  reason('-', reason_retrying);
  FixedText<512> msg;
  if (termination_received()) {
    msg.format("%s: job %s cancelled", job.printer.c_str(), job.job_id);
    say("INFO", msg.c_str());
    say("INFO", "");
    return;
  }
  if (exit_code == BACKEND_OK) {
    const char* fault =
        !job.reading.first_fault.empty() ? job.reading.first_fault.c_str() : job.warning.c_str();
    if (*fault == '\0') {
      say("INFO", "");
      return;
    }
    // The job is printed, without the banner or accounting header it was
    // to have (or with another fault the sender could work around).
    reason('+', reason_warning);
    msg.format("%s: job %s printed, but: %s", job.printer.c_str(), job.job_id, fault);
    say("WARNING", msg.c_str());
    return;
  }
  if (status == RUN_NOT_STARTED) {
    msg.format("%s: cannot run %s", job.printer.c_str(), job.program.c_str());
  } else if (status == RUN_KILLED) {
    msg.format("%s: %s ended abnormally", job.printer.c_str(), job.build.c_str());
  } else if (exit_code == BACKEND_RETRY || exit_code == BACKEND_RETRY_CURRENT) {
    FixedText<48> tried;
    try_name(job.tries, tried);
    msg.format("%s: not delivered (%s): %s; the job is retried %s", job.printer.c_str(),
               tried.c_str(),
               job.reading.last_fault.empty() ? "no reason given" : job.reading.last_fault.c_str(),
               exit_code == BACKEND_RETRY ? "later" : "now");
  } else if (!job.reading.last_error.empty()) {
    msg.assign(job.reading.last_error.c_str());
  } else {
    msg.format("%s: %s ended with exit status %d", job.printer.c_str(), job.build.c_str(), status);
  }
  say("ERROR", msg.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  answer_help_or_version(argc, argv, usage_text);
  if (argc == 1) {
    return list_devices(stdout) == 0 ? BACKEND_OK : BACKEND_FAILED;
  }
  if (argc < 6 || argc > 7) {
    print_usage_line(stderr, usage_text);
    return BACKEND_FAILED;
  }
  job.job_id = argv[1];
  job.user = argv[2];
  job.title = argv[3];
  job.copies = atoi(argv[4]);
  if (job.copies < 1) job.copies = 1;
  job.options = argv[5];
  if (argc == 7) job.file = argv[6];
  // A job on standard input went through the queue's filters, which made
  // its copies; only a file handed over as it is (a raw queue) is ours to
  // send as often as it asks.
  if (job.file == nullptr) job.copies = 1;

  job.build.assign("korsend");
  const char* uri = getenv("DEVICE_URI");
  if (read_uri(uri != nullptr ? uri : argv[0]) < 0) {
    FixedText<320> msg;
    msg.format("Device URI is not kor://PRINTER[?sender=BUILD&retries=N&interval=S&then=W]: %s",
               uri != nullptr ? uri : argv[0]);
    say("ERROR", msg.c_str());
    return BACKEND_STOP;
  }
  // A build the queue's URI names wrongly stops the queue; one a job asks
  // for wrongly ends that job only, so no user can stop a queue for all.
  FixedText<256> chosen;
  bool by_job = option_value(job.options, "sender", chosen) != 0;
  if (by_job && !job.build.assign(chosen.c_str())) job.build.assign("?");
  if (sender_program(job.build.c_str(), job.program) < 0) {
    FixedText<320> msg;
    msg.format("%s: No such sender build: %s (korsend, korsend-4.2, korsend-sock or qensend)",
               job.printer.c_str(), job.build.c_str());
    say("ERROR", msg.c_str());
    return by_job ? BACKEND_CANCEL : BACKEND_STOP;
  }

  // What the last job left to read in the queue's state goes with this one.
  reason('-', reason_warning);
  forward_termination();
  find_printcap();
  job.input_fd = seekable_input();
  if (job.input_fd < 0) return BACKEND_STOP;

  SpoolJob spool;
  find_decorations();
  if (!job.spool_dir.empty()) {
    option_value(job.options, "job-originating-host-name", job.host);
    // A job printed on this host comes from "localhost" as the scheduler
    // sees it; its banner names the host by its own name, as lpr's do.
    if (job.host.empty() || job.host == "localhost" || job.host == "127.0.0.1" ||
        job.host == "::1") {
      job.host.clear();
      if (gethostname(job.host.data(), sizeof job.host.buf - 1) < 0 || job.host.empty())
        job.host.assign("localhost");
    }
    ControlFields fields{job.host.c_str(), job.user, job.title, job.title, atol(job.job_id)};
    FixedText<160> why;
    if (spool_job_begin(job.spool_dir.c_str(), fields, spool, why) < 0) {
      FixedText<256> msg;
      job.warning.format("No banner fields for this job: %s", why.c_str());
      msg.format("%s: %s", job.printer.c_str(), job.warning.c_str());
      say("WARNING", msg.c_str());
    }
  }

  int status = print_copies();
  spool_job_end(spool);
  int exit_code = backend_exit(status, termination_received(), job.reading, job.schedule.retry_now);
  final_state(status, exit_code);
  return exit_code;
}
