#include "printerapp/job_order_run.h"

#include <pthread.h>

#include "printerapp/job_order.h"

namespace {

// What a printer's active jobs can number and the app still orders them
// (the oldest that many are ordered).
constexpr int max_jobs = 1000;

// The app's order lock, and the jobs and steps of the printer being ordered
// under it.
pthread_mutex_t order_lock = PTHREAD_MUTEX_INITIALIZER;
QueuedJob jobs[max_jobs];
OrderStep steps[max_jobs];
int job_count = 0;

constexpr pappl_jreason_t held_by_us =
    PAPPL_JREASON_JOB_HOLD_UNTIL_SPECIFIED | PAPPL_JREASON_JOB_QUEUED;
constexpr const char* waiting_text = "Waiting for earlier jobs";

// Runs under the printer's lock (papplPrinterIterateActiveJobs); takes only
// each job's own.
void note_job(pappl_job_t* job, void*) {
  if (job_count >= max_jobs) return;
  ipp_jstate_t state = papplJobGetState(job);
  QueuedState queued = QUEUED_OTHER;
  if (state == IPP_JSTATE_PENDING && !papplJobIsCanceled(job))
    queued = QUEUED_PENDING;
  else if (state == IPP_JSTATE_HELD && (papplJobGetReasons(job) & held_by_us) == held_by_us)
    queued = QUEUED_HELD_BY_US;
  jobs[job_count++] = {papplJobGetID(job), queued};
}

// The mark comes before the hold and goes after the release, so that a job
// held by the app never looks held by its user, not even for a moment.
void hold(pappl_printer_t* printer, pappl_job_t* job) {
  papplJobSetReasons(job, PAPPL_JREASON_JOB_QUEUED, PAPPL_JREASON_NONE);
  if (!papplJobHold(job, nullptr, "indefinite", 0)) {  // it started meanwhile
    papplJobSetReasons(job, PAPPL_JREASON_NONE, PAPPL_JREASON_JOB_QUEUED);
    return;
  }
  papplJobSetMessage(job, "%s", waiting_text);
  papplLogJob(job, PAPPL_LOGLEVEL_INFO, "%s: held", waiting_text);
  papplSystemAddEvent(papplPrinterGetSystem(printer), printer, job, PAPPL_EVENT_JOB_STATE_CHANGED,
                      "%s", waiting_text);
}

void release(pappl_printer_t* printer, pappl_job_t* job) {
  bool released = papplJobRelease(job, nullptr);
  papplJobSetReasons(job, PAPPL_JREASON_NONE, PAPPL_JREASON_JOB_QUEUED);
  if (!released) return;  // canceled or released meanwhile
  papplLogJob(job, PAPPL_LOGLEVEL_INFO, "Earlier jobs done: released");
  papplSystemAddEvent(papplPrinterGetSystem(printer), printer, job, PAPPL_EVENT_JOB_STATE_CHANGED,
                      "Next to print");
}

void order(pappl_printer_t* printer, bool stopped) {
  pthread_mutex_lock(&order_lock);
  job_count = 0;
  int active = papplPrinterGetNumberOfActiveJobs(printer);
  // The framework lists them newest first: the oldest are at the end.
  int first = active > max_jobs ? active - max_jobs + 1 : 1;
  papplPrinterIterateActiveJobs(printer, note_job, nullptr, first, max_jobs);
  int n = plan_job_order(jobs, job_count, stopped, steps, max_jobs);
  for (int i = 0; i < n; ++i) {
    pappl_job_t* job = papplPrinterFindJob(printer, steps[i].id);
    if (job == nullptr) continue;
    if (steps[i].action == ORDER_HOLD)
      hold(printer, job);
    else
      release(printer, job);
  }
  pthread_mutex_unlock(&order_lock);
}

void order_printer(pappl_printer_t* printer, void*) { keep_job_order(printer); }

}  // namespace

void keep_job_order(pappl_printer_t* printer) {
  order(printer, papplPrinterGetState(printer) == IPP_PSTATE_STOPPED);
}

void release_job_order(pappl_printer_t* printer) { order(printer, true); }

void keep_all_job_orders(pappl_system_t* system) {
  papplSystemIteratePrinters(system, order_printer, nullptr);
}
