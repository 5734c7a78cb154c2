// kor: the CUPS backend that prints a queue's jobs through korsend.
//
// CUPS runs it as "kor job user title copies options [file]" with the
// device URI kor://<printer>[?sender=<build>] in DEVICE_URI; <printer> is
// the lp= name of the printer's kor printcap entry. Each copy is one run of
// the sender; the job log's lines reach the scheduler as they are written,
// and the sender's exit status becomes the backend's (see kor(8)).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/fixed_text.h"
#include "common/io.h"
#include "common/usage.h"
#include "sender/printcap.h"
#include "sender/state.h"
#include "spooler/cups/discovery.h"
#include "spooler/cups/job_options.h"
#include "spooler/cups/messages.h"
#include "spooler/cups/spool_job.h"
#include "spooler/sender_run.h"

namespace {

const UsageText usage_text = {
    "kor", nullptr, "job-id user title copies options [file]",
    "       kor                (no arguments: the kor devices, for lpinfo -v)\n"
    "The CUPS backend that prints through korsend. Device URI:\n"
    "  kor://PRINTER[?sender=BUILD]   PRINTER: the lp= name of the kor printcap entry;\n"
    "  BUILD: korsend (default), korsend-4.2, korsend-sock or qensend.\n"
    "The job option sender=BUILD chooses the build for one job. See kor(8).\n"};

// One job as CUPS hands it over, and what the backend settles for it.
struct BackendJob {
  const char* job_id = "";
  const char* user = "";
  const char* title = "";
  int copies = 1;
  const char* options = "";
  const char* file = nullptr;
  FixedText<256> printer;
  FixedText<32> build;
  FixedText<256> program;
  FixedText<256> host;
  FixedText<256> spool_dir;  // sd= of the entry, when it asks for decorations
  int input_fd = 0;
  LogReading reading;
};

BackendJob job;

void say(const char* kind, const char* text) {
  FixedText<512> line;
  if (line.format("%s: %s\n", kind, text)) write_all(2, line.c_str(), line.size());
}

// kor://PRINTER[?sender=BUILD]. -1 when the URI is not of that form.
int read_uri(const char* uri) {
  const char scheme[] = "kor://";
  if (uri == nullptr || strncmp(uri, scheme, strlen(scheme)) != 0) return -1;
  const char* name = uri + strlen(scheme);
  const char* query = strchr(name, '?');
  std::size_t len = query != nullptr ? static_cast<std::size_t>(query - name) : strlen(name);
  if (len > 0 && name[len - 1] == '/') --len;
  if (len == 0 || !job.printer.assign(name, len)) return -1;
  for (const char* p = job.printer.c_str(); *p != '\0'; ++p) {
    bool plain = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') ||
                 *p == '.' || *p == '-' || *p == '_';
    if (!plain) return -1;
  }
  if (query != nullptr) {
    FixedText<256> value;
    if (option_value(query + 1, "sender", value, '&') < 0) return -1;
    if (!value.empty() && !job.build.assign(value.c_str())) return -1;
  }
  return 0;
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

// More than one copy of a job on standard input: the data go to a file of
// our own first, which every copy reads from its start.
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
  if (job.copies == 1 || lseek(0, 0, SEEK_CUR) >= 0) return 0;
  const char* tmp = getenv("TMPDIR");
  FixedText<256> path;
  if (tmp == nullptr || !path.format("%s/korXXXXXX", tmp)) path.assign("/tmp/korXXXXXX");
  int fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) {
    say("ERROR", "Cannot make a file for the copies");
    return -1;
  }
  unlink(path.c_str());
  char buf[8192];
  for (;;) {
    ssize_t n = read(0, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || write_all(fd, buf, static_cast<std::size_t>(n)) < 0) {
      say("ERROR", "Cannot keep the job's data for its copies");
      close(fd);
      return -1;
    }
  }
  return fd;
}

void relay_line(const char* line, void*) {
  FixedText<1024> messages;
  backend_messages(line, job.reading, messages);
  write_all(2, messages.c_str(), messages.size());
}

int print_copies() {
  const char* tmp = getenv("TMPDIR");
  int status = EXIT_SUCCESS;
  for (int copy = 1; copy <= job.copies && !termination_received(); ++copy) {
    if (job.copies > 1) {
      FixedText<64> msg;
      msg.format("Copy %d of %d", copy, job.copies);
      say("INFO", msg.c_str());
      if (lseek(job.input_fd, 0, SEEK_SET) < 0) return RUN_NOT_STARTED;
    }
    SenderRun run;
    run.program = job.program.c_str();
    run.printer = job.printer.c_str();
    run.job_id = job.job_id;
    run.input_fd = job.input_fd;
    run.work_base = tmp != nullptr ? tmp : "/tmp";
    run.on_line = relay_line;
    status = run_sender(run);
    if (status != 0) break;
  }
  return status;
}

// The reason the sender gave up, as the last ERROR: line, which the queue
// shows once it is stopped.
void final_reason(int status, int exit_code) {
  if (exit_code == BACKEND_OK) return;
  FixedText<320> msg;
  if (status == RUN_NOT_STARTED)
    msg.format("Cannot run %s", job.program.c_str());
  else if (status == RUN_KILLED)
    msg.format("%s ended abnormally", job.build.c_str());
  else if (!job.reading.last_error.empty())
    msg.assign(job.reading.last_error.c_str());
  else
    msg.format("%s ended with exit status %d", job.build.c_str(), status);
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

  job.build.assign("korsend");
  const char* uri = getenv("DEVICE_URI");
  if (read_uri(uri != nullptr ? uri : argv[0]) < 0) {
    FixedText<320> msg;
    msg.format("Device URI is not kor://PRINTER[?sender=BUILD]: %s",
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
    msg.format("No such sender build: %s (korsend, korsend-4.2, korsend-sock or qensend)",
               job.build.c_str());
    say("ERROR", msg.c_str());
    return by_job ? BACKEND_CANCEL : BACKEND_STOP;
  }

  forward_termination();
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
      msg.format("No banner fields for this job: %s", why.c_str());
      say("WARNING", msg.c_str());
    }
  }

  int status = print_copies();
  spool_job_end(spool);
  int exit_code = backend_exit(status, termination_received(), job.reading);
  // A sender that ended while connecting leaves no reason behind.
  say("STATE", "-connecting-to-device");
  final_reason(status, exit_code);
  return exit_code;
}
