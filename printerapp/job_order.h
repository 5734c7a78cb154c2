// The order a printer's waiting jobs print in: the order they were sent.
//
// libpappl 1.3 keeps a printer's active jobs newest first and starts the
// first pending one it finds, so jobs waiting behind a long one (one held
// minutes in the print server's queue, or tried again while the print
// server is down) would print newest first. The app keeps at most one of a
// printer's waiting jobs pending, the oldest; it holds the others itself
// and releases them one by one, oldest first (job_order_run.h does that on
// the framework's jobs; this is the plan, apart so it can be tested).
#pragma once

// A job of a printer as the plan sees it.
enum QueuedState {
  QUEUED_PENDING = 0,  // the framework may start it
  QUEUED_HELD_BY_US,   // held by the app for earlier jobs
  QUEUED_OTHER,        // processing, held by a user, or ending: left alone
};

struct QueuedJob {
  int id;  // job ids grow in the order jobs were sent
  QueuedState state;
};

enum OrderAction { ORDER_HOLD, ORDER_RELEASE };

struct OrderStep {
  int id;
  OrderAction action;
};

// The steps that leave jobs[0..count) with only their oldest waiting job
// (pending or held by us) pending, and every later waiting one held by us.
// printer_stopped: the printer takes no job now; then every job held by us
// is released instead, so that none stays held while nothing would release
// it (a stopped printer starts no run, and runs are where the app looks).
// jobs is sorted by id here. Returns the number of steps written to steps
// (at most capacity; the oldest first).
int plan_job_order(QueuedJob* jobs, int count, bool printer_stopped, OrderStep* steps,
                   int capacity);
