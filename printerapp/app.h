// kor-printer-app: every kor printer as an IPP Everywhere printer.
//
// The framework (libpappl) serves IPP, the web interface and the standard
// sub-commands; this program brings the kor:// device, which runs a sender
// build once per job, and one driver per printer language. What the
// sender's job log says while it runs becomes the job's and the printer's
// IPP state.
#pragma once

#include <pthread.h>

#include "common/fixed_text.h"

// The program's one process-wide record: settings read at the start, and
// the lock of what every job thread shares.
struct AppState {
  FixedText<256> spool_dir;   // the framework's spool directory; job data live here
  FixedText<256> state_file;  // printers and jobs kept across restarts
  bool serving = false;       // the sub-command is "server" (or the server a client starts)
  FixedText<16> gs_program{"gs"};
  unsigned gs_seconds = 600;          // a conversion's bound in wall-clock time
  unsigned long gs_memory_mb = 2048;  // and in address space
  // The sender's printcap reader keeps its place in the sender's state
  // record; job threads and device lists take turns with it.
  pthread_mutex_t printcap_lock = PTHREAD_MUTEX_INITIALIZER;
};

extern AppState app;

// The program's name as the framework shows it, and its version.
inline constexpr const char* app_name = "kor-printer-app";
inline constexpr const char* app_version = "1.0.0";
