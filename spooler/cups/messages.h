// What the CUPS backend tells the scheduler: the job log's lines turned into
// the backend's status messages, and the sender's exit status turned into
// the backend's.
#pragma once

#include "common/fixed_text.h"

// Exit statuses of a CUPS backend, each with what the scheduler then does.
enum BackendExit {
  BACKEND_OK = 0,      // the job is done
  BACKEND_FAILED = 1,  // the queue's error policy decides (by default: stop the queue)
  BACKEND_STOP = 4,    // the queue stops; the job stays, the last ERROR: line says why
  BACKEND_CANCEL = 5,  // the job is cancelled; the queue goes on with the next
  BACKEND_RETRY = 6,   // the job is tried again later; the queue goes on
};

// What the log has said so far, across lines.
struct LogReading {
  bool in_report = false;          // inside a status report block
  unsigned report_type = 0;        // its "Rpt Type"
  long report_position = -1;       // its "Port Position"
  bool reason_follows = false;     // the next stamped line is a reject reason
  bool rejected_for_good = false;  // the print server will never take this job
  FixedText<160> reject_reason;
  FixedText<256> last_error;  // the last fatal line's message
};

// The messages for one line of the job log (without its line end), each
// ending in a line end: always a DEBUG: copy, and INFO:, STATE: or ERROR:
// lines for what the scheduler should show. A text too long for one message
// (511 bytes with its kind and line end) is cut at a character, never left
// out.
void backend_messages(const char* line, LogReading& reading, FixedText<1024>& out);

// The backend's exit status for the sender's: 0 sent, 1 not delivered, 2
// set-up failed or terminated, or a negative RunFailure of run_sender.
int backend_exit(int sender_status, bool terminated, const LogReading& reading);
