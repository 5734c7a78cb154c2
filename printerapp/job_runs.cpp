#include "printerapp/job_runs.h"

#include <pthread.h>

#include "common/fixed_text.h"

namespace {

// The runs seen last, oldest overwritten first: a second run of a job
// starts within moments of the first, long before as many other jobs as
// the table holds have started.
constexpr int max_runs = 256;

struct JobRun {
  FixedText<64> uuid;
  bool done = false;
  bool result = false;
};

JobRun runs[max_runs];
int next_run = 0;
pthread_mutex_t runs_lock = PTHREAD_MUTEX_INITIALIZER;

JobRun* find_run(const char* uuid) {
  for (JobRun& r : runs)
    if (!r.uuid.empty() && r.uuid == uuid) return &r;
  return nullptr;
}

}  // namespace

JobRunKind begin_job_run(const char* uuid) {
  pthread_mutex_lock(&runs_lock);
  JobRunKind kind = RUN_FIRST;
  if (const JobRun* r = find_run(uuid)) {
    kind = r->done ? RUN_AGAIN_DONE : RUN_AGAIN_RUNNING;
  } else {
    JobRun& fresh = runs[next_run];
    fresh.uuid.assign(uuid);
    fresh.done = false;
    fresh.result = false;
    next_run = (next_run + 1) % max_runs;
  }
  pthread_mutex_unlock(&runs_lock);
  return kind;
}

void end_job_run(const char* uuid, bool result) {
  pthread_mutex_lock(&runs_lock);
  if (JobRun* r = find_run(uuid)) {
    r->done = true;
    r->result = result;
  }
  pthread_mutex_unlock(&runs_lock);
}

bool job_run_result(const char* uuid) {
  pthread_mutex_lock(&runs_lock);
  const JobRun* r = find_run(uuid);
  bool result = r != nullptr && r->done && r->result;
  pthread_mutex_unlock(&runs_lock);
  return result;
}
