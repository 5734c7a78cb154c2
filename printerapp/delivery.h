// Handing a job's converted data to the sender, and the sender's job log
// made into the job's and the printer's IPP state while it runs.
#pragma once

#include <pappl/pappl.h>

#include "common/fixed_text.h"

// What a line of the job log changes, as job_log_effect reads it.
struct LogEffect {
  FixedText<512> message;         // the job's new state message ("" none)
  bool queued_at_server = false;  // the job waits in the print server's queue
  bool printing = false;          // data flow to the printer
  bool server_unreachable = false;
  bool server_reached = false;
};

// Turns the CUPS backend's messages for one log line (INFO:, STATE:,
// ERROR: lines, see spooler/cups/messages.h) into a LogEffect.
void job_log_effect(const char* messages, LogEffect& effect);

// How a delivery ended, as the framework takes it.
enum Delivery {
  DELIVERED = 0,           // the sender exited 0: the job is completed
  DELIVERY_CANCELED = -1,  // the job was canceled; the sender was ended
  DELIVERY_REJECTED = -2,  // the print server will never take the job, or the tries
                           // are used up: aborted
  DELIVERY_SETUP = -3,     // set-up failed: the job is aborted, the printer stopped
};

// Runs the device's sender build once with everything written to device so
// far as the job's data, the printcap printer and the IPP job id. A run
// that did not deliver is run again in place by the device's retry
// schedule, so the printer's later jobs wait and stay in order; once the
// tries are used up the job is aborted with the reason. The data written
// so far are dropped afterwards.
int deliver_job(pappl_job_t* job, pappl_device_t* device);
