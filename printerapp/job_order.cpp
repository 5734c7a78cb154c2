/*
 * Sorts a printer's jobs by id, then walks them once to decide which one stays pending.
 */
#include "printerapp/job_order.h"

#include <algorithm>

int plan_job_order(QueuedJob* jobs, int count, bool printer_stopped, OrderStep* steps,
                   int capacity) {
  std::sort(jobs, jobs + count, [](const QueuedJob& a, const QueuedJob& b) { return a.id < b.id; });
  int n = 0;
  bool first_waiting = true;
  for (int i = 0; i < count && n < capacity; ++i) {
    const QueuedJob& job = jobs[i];
    if (job.state == QUEUED_OTHER) continue;
    bool release = printer_stopped || first_waiting;
    // A processing job never gets here, so with 4 processing, 5 held and 6 pending, 5 is released
    // and 6 held.
    first_waiting = false;
    if (release && job.state == QUEUED_HELD_BY_US) steps[n++] = {job.id, ORDER_RELEASE};
    if (!release && job.state == QUEUED_PENDING) steps[n++] = {job.id, ORDER_HOLD};
  }
  return n;
}
