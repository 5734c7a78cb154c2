// One run per job. libpappl 1.3 starts a printer's next job from whichever
// thread looks for one, and looks without holding the printer: when a job
// ends at the moment another is submitted, both threads can find the same
// job pending and start it twice, two threads printing one job on the one
// device. The driver's callbacks let the first run of a job go on and stop
// every other (see run_once_per_job in drivers.cpp).
#pragma once

// What a run of a job is, as the table of runs sees it.
enum JobRunKind {
  RUN_FIRST = 0,          // no run of the job before: this one prints it
  RUN_AGAIN_RUNNING = 1,  // the job's first run is still in the driver
  RUN_AGAIN_DONE = 2,     // the job's first run has left the driver
};

// A job is told by its job-uuid, which the framework makes unique for
// every job (a job number comes again on a printer made anew).

// Enters a run of job uuid into the table; what it is.
JobRunKind begin_job_run(const char* uuid);

// The first run of job uuid leaves the driver with result (true: printed).
void end_job_run(const char* uuid, bool result);

// The result the first run of job uuid left with (false while it runs or
// when the table no longer knows it).
bool job_run_result(const char* uuid);
