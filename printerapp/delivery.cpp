#include "printerapp/delivery.h"

#include <poll.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "printerapp/app.h"
#include "printerapp/job_order_run.h"
#include "printerapp/kor_device.h"
#include "printerapp/server_page.h"
#include "sender/outcome.h"
#include "sender/printcap.h"
#include "sender/state.h"
#include "spooler/cups/messages.h"
#include "spooler/cups/spool_job.h"
#include "spooler/sender_run.h"

namespace {

// One job's run of the sender, as the log follower sees it.
struct JobRun {
  pappl_job_t* job;
  pappl_printer_t* printer;
  LogReading reading;
  FixedText<256> printcap;  // the file the sender searches, for its messages
};

// The framework's printer-state-message says only "Idle.", "Printing." or
// "Stopped.", and it keeps no job-printer-state-message: the sender's words
// go to the job's job-state-message and, as they come, to the clients that
// subscribed to the job's or the printer's events, as the notify-text of a
// job-progress, job-state-changed or printer-state-changed event.

__attribute__((format(printf, 2, 3))) void say(pappl_job_t* job, const char* fmt, ...) {
  FixedText<512> text;
  va_list ap;
  va_start(ap, fmt);
  bool whole = text.vformat(fmt, ap);
  va_end(ap);
  const char* was = papplJobGetMessage(job);
  if (!whole || (was != nullptr && text == was)) return;
  papplJobSetMessage(job, "%s", text.c_str());
  pappl_printer_t* printer = papplJobGetPrinter(job);
  papplSystemAddEvent(papplPrinterGetSystem(printer), printer, job, PAPPL_EVENT_JOB_PROGRESS, "%s",
                      text.c_str());
}

void set_job_reasons(pappl_job_t* job, pappl_jreason_t add, pappl_jreason_t remove,
                     const char* why) {
  pappl_jreason_t was = papplJobGetReasons(job);
  papplJobSetReasons(job, add, remove);
  if (papplJobGetReasons(job) == was) return;
  pappl_printer_t* printer = papplJobGetPrinter(job);
  papplSystemAddEvent(papplPrinterGetSystem(printer), printer, job, PAPPL_EVENT_JOB_STATE_CHANGED,
                      "%s", why);
}

void set_printer_reasons(pappl_printer_t* printer, pappl_preason_t add, pappl_preason_t remove,
                         const char* why) {
  pappl_preason_t was = papplPrinterGetReasons(printer);
  papplPrinterSetReasons(printer, add, remove);
  if (papplPrinterGetReasons(printer) == was) return;
  papplSystemAddEvent(papplPrinterGetSystem(printer), printer, nullptr,
                      PAPPL_EVENT_PRINTER_STATE_CHANGED, "%s", why);
}

void follow_line(const char* line, void* context) {
  auto* run = static_cast<JobRun*>(context);
  FixedText<1024> messages;
  backend_messages(line, run->reading, messages);
  LogEffect effect;
  job_log_effect(messages.c_str(), effect);
  const char* why = effect.message.c_str();
  if (!effect.message.empty()) {
    say(run->job, "%s", why);
    note_server_word(run->printer, papplJobGetID(run->job), papplJobGetName(run->job), why);
  }
  if (effect.queued_at_server)
    set_job_reasons(run->job, PAPPL_JREASON_QUEUED_IN_DEVICE, PAPPL_JREASON_NONE, why);
  if (effect.printing)
    set_job_reasons(run->job, PAPPL_JREASON_JOB_PRINTING, PAPPL_JREASON_QUEUED_IN_DEVICE, why);
  if (effect.server_unreachable)
    set_printer_reasons(run->printer, PAPPL_PREASON_OFFLINE, PAPPL_PREASON_NONE, why);
  if (effect.server_reached)
    set_printer_reasons(run->printer, PAPPL_PREASON_NONE, PAPPL_PREASON_OFFLINE, why);
}

// The sender is ended when its job is canceled and when the application
// shuts down: a sender left behind would go on retrying with nobody to
// hear of it.
bool job_canceled(void* context) {
  auto* run = static_cast<JobRun*>(context);
  return papplJobIsCanceled(run->job) || papplSystemIsShutdown(papplPrinterGetSystem(run->printer));
}

// Waits seconds, or until the job is canceled. false: canceled.
bool pause_unless_canceled(pappl_job_t* job, int seconds) {
  for (int tenth = 0; tenth < seconds * 10; ++tenth) {
    if (papplJobIsCanceled(job)) return false;
    poll(nullptr, 0, 100);
  }
  return !papplJobIsCanceled(job);
}

// The entry's sd= when it asks for a banner or the accounting header (or is
// sent by the build that makes a banner on every queued run): the job's
// fields then go there as a control file, as from CUPS.
void find_spool_dir(const KorDevice& device, FixedText<256>& spool_dir) {
  spool_dir.clear();
  pthread_mutex_lock(&app.printcap_lock);
  sender.lfp = fopen("/dev/null", "we");
  if (sender.lfp != nullptr) {
    FixedText<256> name, value;
    name.format("lp=%s", device.printer.c_str());
    if (find_printcap_entry(name.c_str()) == 0) {
      bool wanted = device.build == "korsend-sock";
      if (get_string("_ban=", value) > 0 && value == "enabled") wanted = true;
      if (get_string("_rsa=", value) > 0 && value == "enabled") wanted = true;
      if (wanted && get_string("sd=", value) > 0) spool_dir = value;
      fclose(sender.pcfp);
      sender.pcfp = nullptr;
    }
    fclose(sender.lfp);
    sender.lfp = nullptr;
  }
  pthread_mutex_unlock(&app.printcap_lock);
}

const char* job_text(pappl_job_t* job, const char* name, const char* fallback) {
  ipp_attribute_t* attr = papplJobGetAttribute(job, name);
  const char* value = attr != nullptr ? ippGetString(attr, 0, nullptr) : nullptr;
  return value != nullptr && *value != '\0' ? value : fallback;
}

// The job's own host, user and title for the banner and accounting header.
void begin_spool_job(pappl_job_t* job, const char* dir, SpoolJob& spool) {
  FixedText<256> host;
  host.assign(job_text(job, "job-originating-host-name", ""));
  // A job from this host names it by its own name, as lpr's banners do.
  if (host.empty() || host == "localhost" || host == "127.0.0.1" || host == "::1") {
    host.clear();
    if (gethostname(host.data(), sizeof host.buf - 1) < 0 || host.empty()) host.assign("localhost");
  }
  const char* user = papplJobGetUsername(job);
  ControlFields fields{host.c_str(), user != nullptr ? user : "guest", papplJobGetName(job),
                       papplJobGetName(job), papplJobGetID(job)};
  FixedText<160> why;
  if (spool_job_begin(dir, fields, spool, why) < 0)
    papplLogJob(job, PAPPL_LOGLEVEL_WARN, "No banner fields for this job: %s", why.c_str());
}

int run_once(pappl_job_t* job, const KorDevice& device, const char* program, JobRun& run) {
  if (lseek(device.fd, 0, SEEK_SET) < 0) return RUN_NOT_STARTED;
  FixedText<16> job_id;
  job_id.format("%d", papplJobGetID(job));
  SenderRun sr;
  sr.program = program;
  sr.printer = device.printer.c_str();
  sr.job_id = job_id.c_str();
  sr.input_fd = device.fd;
  sr.work_base = app.spool_dir.size() <= 40 ? app.spool_dir.c_str() : "/tmp";
  sr.on_line = follow_line;
  sr.context = &run;
  sr.should_stop = job_canceled;
  run.reading = LogReading{};
  run.reading.printer_name = device.printer.c_str();
  run.reading.printcap = run.printcap.c_str();
  papplLogJob(job, PAPPL_LOGLEVEL_DEBUG, "Running %s %s %s", program, sr.printer, sr.job_id);
  int status = run_sender(sr);
  papplLogJob(job, PAPPL_LOGLEVEL_DEBUG, "%s exited %d", program, status);
  return status;
}

int deliver(pappl_job_t* job, KorDevice& device) {
  pappl_printer_t* printer = papplJobGetPrinter(job);
  FixedText<256> program;
  if (sender_program(device.build.c_str(), program) < 0) return DELIVERY_SETUP;
  FixedText<256> spool_dir;
  find_spool_dir(device, spool_dir);
  SpoolJob spool;
  if (!spool_dir.empty()) begin_spool_job(job, spool_dir.c_str(), spool);

  // A job runs on a stopped printer only once its administrator has resumed
  // it: the reason of an earlier set-up failure no longer holds (the run
  // gives it again if the cause is still there).
  set_printer_reasons(printer, PAPPL_PREASON_NONE, PAPPL_PREASON_OTHER, "Printer resumed");
  JobRun run{job, printer, {}, {}};
  printcap_path(run.printcap);
  int result = DELIVERY_SETUP;
  for (int failures = 1;; ++failures) {
    int status = run_once(job, device, program.c_str(), run);
    if (papplJobIsCanceled(job)) {
      result = DELIVERY_CANCELED;
      break;
    }
    if (status == EXIT_SENT) {
      say(job, "Remote print complete");
      set_printer_reasons(printer, PAPPL_PREASON_NONE, PAPPL_PREASON_OFFLINE,
                          "Remote print complete");
      result = DELIVERED;
      break;
    }
    if (status == EXIT_NOT_DELIVERED && run.reading.rejected_for_good) {
      say(job, "%s", run.reading.last_error.c_str());
      result = DELIVERY_REJECTED;
      break;
    }
    if (status == EXIT_NOT_DELIVERED) {
      const char* why =
          run.reading.last_fault.empty() ? "no reason given" : run.reading.last_fault.c_str();
      int pause = retry_pause(device.schedule, failures);
      if (pause < 0) {
        say(job, "Not delivered after %d tries: %s", failures, why);
        result = DELIVERY_REJECTED;
        break;
      }
      say(job, "Not delivered (try %d): %s; trying again in %d s", failures, why, pause);
      set_printer_reasons(printer, PAPPL_PREASON_OFFLINE, PAPPL_PREASON_NONE,
                          papplJobGetMessage(job));
      papplLogJob(job, PAPPL_LOGLEVEL_WARN, "Not delivered (try %d): %s; trying again in %d s",
                  failures, why, pause);
      note_server_word(printer, papplJobGetID(job), papplJobGetName(job), papplJobGetMessage(job));
      if (!pause_unless_canceled(job, pause)) {
        result = DELIVERY_CANCELED;
        break;
      }
      continue;
    }
    // Set-up failed (or the sender could not run): this printer cannot
    // print until its administrator has looked.
    if (status == RUN_NOT_STARTED)
      say(job, "Cannot run %s", program.c_str());
    else if (!run.reading.last_error.empty())
      say(job, "%s", run.reading.last_error.c_str());
    else
      say(job, "%s ended with exit status %d", device.build.c_str(), status);
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Set-up failed: %s", papplJobGetMessage(job));
    set_printer_reasons(printer, PAPPL_PREASON_OTHER, PAPPL_PREASON_NONE, papplJobGetMessage(job));
    papplPrinterPause(printer);
    release_job_order(printer);
    result = DELIVERY_SETUP;
    break;
  }
  spool_job_end(spool);
  const char* last = papplJobGetMessage(job);
  if (last != nullptr) note_server_word(printer, papplJobGetID(job), papplJobGetName(job), last);
  return result;
}

bool starts(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

}  // namespace

void job_log_effect(const char* messages, LogEffect& effect) {
  effect = LogEffect{};
  for (const char* line = messages; *line != '\0';) {
    const char* end = strchr(line, '\n');
    std::size_t len = end != nullptr ? static_cast<std::size_t>(end - line) : strlen(line);
    FixedText<512> one;
    one.assign(line, len < sizeof one.buf ? len : sizeof one.buf - 1);
    const char* text = one.c_str();
    if (starts(text, "INFO: ") || starts(text, "ERROR: ")) {
      const char* shown = strchr(text, ' ') + 1;
      effect.message.assign(shown);
      if (starts(shown, "Queued at the print server")) effect.queued_at_server = true;
      if (starts(shown, "Sending Data")) effect.printing = true;
      if (starts(shown, "Connect failed") || starts(shown, "No answer from the print server"))
        effect.server_unreachable = true;
      if (starts(shown, "Connected to the print server") ||
          starts(shown, "Queueing the job at the print server"))
        effect.server_reached = true;
    }
    line += len;
    if (*line == '\n') ++line;
  }
}

int deliver_job(pappl_job_t* job, pappl_device_t* device) {
  KorDevice* d = kor_device(device);
  if (d == nullptr) {
    papplJobSetMessage(job, "Not a kor device");
    return DELIVERY_SETUP;
  }
  papplDeviceFlush(device);
  int result = deliver(job, *d);
  // The device may stay open for the printer's next job.
  if (ftruncate(d->fd, 0) < 0 || lseek(d->fd, 0, SEEK_SET) < 0)
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Cannot empty the job's data file");
  return result;
}
