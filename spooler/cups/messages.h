// What the CUPS backend tells the scheduler: the job log's lines turned into
// the backend's status messages, and the sender's exit status turned into
// the backend's.
#pragma once

#include "common/fixed_text.h"

// Exit statuses of a CUPS backend, each with what the scheduler then does.
enum BackendExit {
  BACKEND_OK = 0,             // the job is done
  BACKEND_FAILED = 1,         // the queue's error policy decides (by default: stop the queue)
  BACKEND_STOP = 4,           // the queue stops; the job stays, the last ERROR: line says why
  BACKEND_CANCEL = 5,         // the job is cancelled; the queue goes on with the next
  BACKEND_RETRY = 6,          // the job is tried again later; the queue goes on
  BACKEND_RETRY_CURRENT = 7,  // the job is tried again at once, before any other
};

// The printer-state-reasons the backend sets while a job runs, each cleared
// again before it ends (connecting-to-device is the standard one).
constexpr const char* reason_queued = "kor-queued-report";      // waiting at the print server
constexpr const char* reason_retrying = "kor-retrying-report";  // pausing before the next try
constexpr const char* reason_warning = "kor-job-warning";  // the last job printed, with a fault

// What the log has said so far, across lines.
struct LogReading {
  // Set by the caller: whose log it is, for the messages an administrator
  // reads. printer_name empty: messages name no printer.
  const char* printer_name = "";
  const char* printcap = "";       // the printcap file the sender searched
  int printcap_errno = 0;          // why it could not be read, or 0
  bool terminating = false;        // a cancel came: fatal lines are its echo, not errors
  bool in_report = false;          // inside a status report block
  unsigned report_type = 0;        // its "Rpt Type"
  long report_position = -1;       // its "Port Position"
  bool reason_follows = false;     // the next stamped line is a reject reason
  bool rejected_for_good = false;  // the print server will never take this job
  FixedText<160> reject_reason;
  FixedText<256> last_error;   // the last fatal line's message
  FixedText<256> first_fault;  // the first fatal line's message (a sent job's warning)
  FixedText<256> last_fault;   // the last one, as the sender wrote it
  bool queued = false;         // reason_queued is set
};

// The messages for one line of the job log (without its line end), each
// ending in a line end: always a DEBUG: copy, and INFO:, STATE: or ERROR:
// lines for what the scheduler should show (ERROR: lines name the printer).
// A text too long for one message
// (511 bytes with its kind and line end) is cut at a character, never left
// out.
void backend_messages(const char* line, LogReading& reading, FixedText<1024>& out);

// The backend's exit status for the sender's: 0 sent, 1 not delivered, 2
// set-up failed or terminated, or a negative RunFailure of run_sender.
// retry_now: a job not delivered is to be retried at once, not later.
int backend_exit(int sender_status, bool terminated, const LogReading& reading,
                 bool retry_now = false);
