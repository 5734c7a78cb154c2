// The kor:// device: one per kor printcap entry, kor://<printer> with the
// entry's lp= name. As in the CUPS backend's URI,
// kor://<printer>?sender=<build>&retries=<n>&interval=<s> chooses the sender
// build (korsend by default) and the schedule by which a job that was not
// delivered is sent again (spooler/retry_schedule.h).
//
// The framework opens the device for a job and writes the job's data, in
// the printer's language, into it; the device keeps them in an unnamed file
// of the spool directory, and deliver_job hands them to the sender.
#pragma once

#include <pappl/pappl.h>

#include "common/fixed_text.h"
#include "spooler/retry_schedule.h"

// Registers the kor scheme with the framework.
void add_kor_scheme();

// What an open kor device holds.
struct KorDevice {
  bool used = false;
  FixedText<256> printer;  // the printcap's lp= name
  FixedText<32> build;     // the sender build
  RetrySchedule schedule;
  int fd = -1;  // the job's data so far
};

// The device's record; nullptr when device is not a kor device.
KorDevice* kor_device(pappl_device_t* device);

// The printer name, sender build (korsend unless the URI names another) and
// retry schedule in uri, as read_device_uri (spooler/device_uri.h) reads
// them. 0: done; -1: not a kor device URI.
int parse_kor_uri(const char* uri, FixedText<256>& printer, FixedText<32>& build,
                  RetrySchedule& schedule);
