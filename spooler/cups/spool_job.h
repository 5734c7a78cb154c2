// The spool directory's lock file and control file for a job that CUPS
// prints, so that the sender's banner page and accounting header carry the
// job's own host, user, title and file name.
//
// The sender reads the lock file's second line as the control file's name
// and takes the job's fields from that control file. CUPS writes neither, so
// the backend writes both while the job runs, in the shape a BSD lpr writes
// for a printer without its own header page: the lines H, P, J, C, f, U and
// N, one field each. Neither file is ever written through a link; both are
// removed at the end. The lock file is also held locked (flock) for the
// whole job, so jobs of queues that share a spool directory take turns.
#pragma once

#include "common/fixed_text.h"

struct ControlFields {
  const char* host;   // H, and C (the class, as lpr sets it)
  const char* user;   // P
  const char* title;  // J
  const char* name;   // N, the source file's name
  long job_number;    // the job id; its last three digits name the files
};

struct SpoolJob {
  int lock_fd = -1;
  FixedText<256> lock_path;
  FixedText<256> control_path;
};

// Writes dir/lock (this process's id, then the control file's name) and the
// control file dir/cfA<nnn><host>, waiting for the lock when another job
// holds it. 0: done, job holds both; -1: not written (why says what
// failed), nothing left behind.
int spool_job_begin(const char* dir, const ControlFields& fields, SpoolJob& job,
                    FixedText<160>& why);

// Removes the control file and the lock file and releases the lock.
void spool_job_end(SpoolJob& job);

// A field value as the control file can hold it: control characters (a line
// end among them) become blanks, and a value longer than max bytes is cut
// at a character boundary.
void control_value(const char* value, std::size_t max, FixedText<256>& out);
