// Running one sender build for a spooler adapter, and following the job log
// the sender writes while it runs.
//
// The adapters (the CUPS backend and the lpd input filter) run the sender
// once per job or copy. The sender keeps its log in a file; the adapter
// gives it a private folder for that log and its temporary files and hands
// every line to the caller as soon as the sender has written it, so the
// spooler hears what happens while it happens.
#pragma once

#include <cstddef>

#include "common/fixed_text.h"

// The sender builds an adapter may run, by name; the installed programs
// live in /usr/kor/bin (KOR_ROOT applies).
// 0: out holds the program's path; -1: no build of that name; -2: the path
// does not fit.
int sender_program(const char* build, FixedText<256>& out);

// Called with each line of the job log, without its line end.
using LogLineHandler = void (*)(const char* line, void* context);

struct SenderRun {
  const char* program = nullptr;   // the sender's path (sender_program)
  const char* printer = nullptr;   // first argument: the printcap's lp= name
  const char* job_id = nullptr;    // second argument
  int input_fd = 0;                // the job data, the sender's standard input
  const char* work_base = "/tmp";  // where the private log folder is made
  LogLineHandler on_line = nullptr;
  void* context = nullptr;
  // Asked every few tenths of a second while the sender runs (nullptr:
  // never); once it says true, the sender gets SIGTERM, as a spooler's
  // cancel sends it. A daemon that runs several senders at once ends one
  // job's sender this way without signals of its own.
  bool (*should_stop)(void* context) = nullptr;
};

// What ended a run besides the sender's own exit status.
enum RunFailure {
  RUN_NOT_STARTED = -1,  // no log folder, no process, or the program could not be run
  RUN_KILLED = -2,       // the sender ended by a signal
};

// Runs the sender to its end and relays its log meanwhile. The sender gets
// input_fd as standard input, the adapter's standard output and error, and
// no other descriptor of the adapter's. The sender's exit
// status (0 sent, 1 not delivered, 2 set-up failed or terminated), or a
// RunFailure. The private folder and the log are removed afterwards.
int run_sender(const SenderRun& run);

// From now on SIGTERM (and SIGINT) are passed on to the sender that runs at
// the time, and remembered; the adapter itself goes on to its end.
void forward_termination();
// true once SIGTERM or SIGINT came.
bool termination_received();
// Waits seconds (through kor_sleep, so a test's clock applies), ended early
// by a SIGTERM or SIGINT that forward_termination catches. true: the whole
// pause passed; false: a termination came first.
bool pause_unless_terminated(int seconds);
