// Keeping a printer's waiting jobs in the order they were sent
// (job_order.h), on the framework's jobs.
//
// A job the app holds is held with job-hold-until "indefinite" and carries
// job-state-reason job-queued besides, which a user's hold never has, and
// the job-state-message "Waiting for earlier jobs". The mark is part of the
// job's state that the framework saves, so keep_all_job_orders finds such
// jobs again after a restart. Jobs a user held are never touched; a job the
// app holds can be canceled, or released by a user, like any held job.
//
// Locks: both are called with no framework lock held: from a job's run in
// the driver (at its start and at its end, before the framework looks for
// the next job), and at the start before the system runs. They take the
// app's order lock, and under it the framework's printer and job locks
// through its public calls, in the framework's own order (printer, then
// job). The framework's callbacks that run under its locks (events) never
// come here, so no lock is ever taken the other way round.
#pragma once

#include <pappl/pappl.h>

// Leaves only the oldest of the printer's waiting jobs pending, holds the
// later ones, and releases the oldest held by the app when no older job
// waits.
void keep_job_order(pappl_printer_t* printer);

// Releases every job of printer the app holds: the printer stops, and a
// stopped printer starts no run that would release them.
void release_job_order(pappl_printer_t* printer);

// keep_job_order on every printer, at the start (jobs kept across a
// restart).
void keep_all_job_orders(pappl_system_t* system);
