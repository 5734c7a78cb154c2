// The kor:// device: one per kor printcap entry, kor://<printer> with the
// entry's lp= name (kor://<printer>?sender=<build> chooses the sender
// build, korsend by default, as the CUPS backend's URI does).
//
// The framework opens the device for a job and writes the job's data, in
// the printer's language, into it; the device keeps them in an unnamed file
// of the spool directory, and deliver_job hands them to the sender.
#pragma once

#include <pappl/pappl.h>

#include "common/fixed_text.h"

// Registers the kor scheme with the framework.
void add_kor_scheme();

// What an open kor device holds.
struct KorDevice {
  bool used = false;
  FixedText<128> printer;  // the printcap's lp= name
  FixedText<32> build;     // the sender build
  int fd = -1;             // the job's data so far
};

// The device's record; nullptr when device is not a kor device.
KorDevice* kor_device(pappl_device_t* device);

// The printer name and sender build in uri. 0: done; -1: not
// kor://PRINTER[?sender=BUILD] with a plain printer name.
int parse_kor_uri(const char* uri, FixedText<128>& printer, FixedText<32>& build);

// Calls each(name) for every printer of the printcap (its lp= fields, in
// file order). The number of printers; -1: no printcap that can be read.
int list_printcap_printers(void (*each)(const char* name, void* context), void* context);
