#include "spooler/cups/messages.h"

#include <cstdlib>
#include <cstring>

#include "sender/outcome.h"
#include "spooler/sender_run.h"

namespace {

const char fatal_header[] = "FATAL ERROR - ";

// The text after the elapsed-time stamp ("H..H:MM:SS "), or nullptr when the
// line carries none.
const char* after_stamp(const char* line) {
  const char* p = line;
  while (*p >= '0' && *p <= '9') ++p;
  if (p == line || p - line > 9) return nullptr;
  if (p[0] != ':' || p[1] < '0' || p[1] > '9' || p[2] < '0' || p[2] > '9') return nullptr;
  if (p[3] != ':' || p[4] < '0' || p[4] > '9' || p[5] < '0' || p[5] > '9' || p[6] != ' ')
    return nullptr;
  return p + 7;
}

bool starts(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

// text_fitting as printf's precision.
int fitting(const char* text, std::size_t room) {
  return static_cast<int>(text_fitting(text, room));
}

// One message; a text too long for it is cut, never dropped. The messages of
// one log line always fit in out: no more than two of them can be long.
void add(FixedText<1024>& out, const char* kind, const char* text) {
  FixedText<512> line;
  std::size_t room = sizeof line.buf - 1 - strlen(kind) - strlen(": \n");
  if (line.format("%s: %.*s\n", kind, fitting(text, room), text)) out.append(line.c_str());
}

// The value after "Label:" in a report line, read as a number.
long report_number(const char* line, const char* label) {
  const char* p = strstr(line, label);
  return p == nullptr ? -1 : strtol(p + strlen(label), nullptr, 10);
}

// An error as the administrator reads it: the printer's name in front, and
// for a printcap without the entry, the file and why it could not be read.
void error_text(const char* message, const LogReading& r, FixedText<256>& shown) {
  FixedText<256> detail;
  if (strcmp(message, "No printcap entry for device") == 0 && r.printer_name[0] != '\0') {
    if (r.printcap_errno != 0)
      detail.format("%s %s in %s: %s", message, r.printer_name, r.printcap,
                    strerror(r.printcap_errno));
    else
      detail.format("%s %s in %s", message, r.printer_name, r.printcap);
    if (!detail.empty()) {
      shown = detail;
      return;
    }
  }
  if (r.printer_name[0] == '\0' ||
      !shown.format("%s: %.*s", r.printer_name, fitting(message, 200), message))
    shown.assign(message, static_cast<std::size_t>(fitting(message, sizeof shown.buf - 1)));
}

// The last fault and its detail as one text ("FAULT: DETAIL"); false when
// they do not fit together (the detail alone then stands).
bool joined_fault(const LogReading& r, const char* detail, FixedText<256>& out) {
  if (r.last_fault.empty()) return out.assign(detail, strnlen(detail, sizeof out.buf - 1));
  if (out.format("%s: %s", r.last_fault.c_str(), detail)) return true;
  return out.assign(detail, strnlen(detail, sizeof out.buf - 1));
}

void fatal_line(const char* message, LogReading& r, FixedText<1024>& out) {
  // The sender's answer to a cancel, and what fails after it, are no faults.
  if (starts(message, "Received SIGTERM") || r.terminating) {
    add(out, "INFO", message);
    return;
  }
  r.last_fault.assign(message, static_cast<std::size_t>(fitting(message, 255)));
  if (r.first_fault.empty()) r.first_fault = r.last_fault;
  if (r.reason_follows) {
    // The reject reason came as a fatal line: the print server will not
    // take this job, however often it is sent.
    r.reason_follows = false;
    r.rejected_for_good = true;
    r.reject_reason.assign(message, strnlen(message, sizeof r.reject_reason.buf - 1));
  }
  FixedText<256> text, shown;
  if (r.rejected_for_good && (strcmp(message, "connection failed, rejected") == 0 ||
                              strcmp(message, "unable to queue job") == 0)) {
    text.format("The print server rejected the job: %s", r.reject_reason.c_str());
  } else {
    text.assign(message, static_cast<std::size_t>(fitting(message, sizeof text.buf - 1)));
  }
  error_text(text.c_str(), r, shown);
  r.last_error = shown;
  add(out, "ERROR", shown.c_str());
}

void stamped_line(const char* text, LogReading& r, FixedText<1024>& out) {
  if (starts(text, fatal_header)) {
    const char* message = text + strlen(fatal_header);
    while (*message == ' ') ++message;
    fatal_line(message, r, out);
    return;
  }
  if (r.reason_follows) {
    r.reason_follows = false;
    FixedText<256> shown;
    shown.format("The print server refused the job for now: %.*s", fitting(text, 200), text);
    add(out, "INFO", shown.c_str());
    return;
  }
  if (starts(text, "Rpt Type: ")) {
    r.reason_follows = true;
  } else if (starts(text, "========== Server Status Report")) {
    r.in_report = true;
    r.report_type = 0;
    r.report_position = -1;
  } else if (starts(text, "Job request id = ")) {
    add(out, "INFO", "Queueing the job at the print server");
  } else if (starts(text, "Job queued successfully")) {
    // From here the job waits for its turn; nothing connects meanwhile.
    add(out, "STATE", "-connecting-to-device");
    FixedText<64> reason;
    reason.format("+%s", reason_queued);
    add(out, "STATE", reason.c_str());
    r.queued = true;
    add(out, "INFO", "Queued at the print server");
  } else if (starts(text, "timed out, no response")) {
    // The queue service did not answer; the sender asks again after its
    // pause, so the queue would otherwise show the request for minutes.
    add(out, "INFO", "No answer from the print server yet; asking again");
  } else if (starts(text, "Connection Established")) {
    add(out, "STATE", "-connecting-to-device");
    if (r.queued) {
      FixedText<64> reason;
      reason.format("-%s", reason_queued);
      add(out, "STATE", reason.c_str());
      r.queued = false;
    }
    add(out, "INFO", "Connected to the print server");
  } else if (starts(text, "Connect failed.") || starts(text, "Sending Data...") ||
             starts(text, "Transfer complete") || starts(text, "Remote print complete")) {
    add(out, "INFO", text);
  }
}

void report_line(const char* line, LogReading& r, FixedText<1024>& out) {
  if (strstr(line, "Rpt Type     :") != nullptr) {
    const char* p = strchr(line, ':');
    r.report_type = static_cast<unsigned>(strtoul(p + 1, nullptr, 16));
  } else if (strstr(line, "Port Position:") != nullptr) {
    r.report_position = report_number(line, "Port Position:");
  } else if (strstr(line, "End of Status Report") != nullptr) {
    r.in_report = false;
    if (r.report_type == 0x80) {
      r.reason_follows = true;
    } else if (r.report_type != 0xC0) {
      FixedText<128> shown;
      if (r.report_position >= 0)
        shown.format("Queued at the print server, position %ld", r.report_position);
      else
        shown.assign("Queued at the print server");
      add(out, "INFO", shown.c_str());
    }
  }
}

}  // namespace

void backend_messages(const char* line, LogReading& reading, FixedText<1024>& out) {
  out.clear();
  add(out, "DEBUG", line);
  if (const char* text = after_stamp(line)) {
    stamped_line(text, reading, out);
  } else if (reading.in_report) {
    report_line(line, reading, out);
  } else if (starts(line, "         write to the print server failed: ")) {
    // The reason under the fatal line before it: the administrator gets
    // both, and the job's failure names them together.
    const char* detail = line + strlen("         ");
    FixedText<256> both, shown;
    if (joined_fault(reading, detail, both)) reading.last_fault = both;
    error_text(detail, reading, shown);
    reading.last_error = shown;
    add(out, "ERROR", shown.c_str());
  } else if (starts(line, "         Connecting to Server: ")) {
    add(out, "STATE", "+connecting-to-device");
    FixedText<160> shown;
    const char* server = line + strlen("         Connecting to Server: ");
    shown.format("Connecting to the print server %.*s", fitting(server, 120), server);
    add(out, "INFO", shown.c_str());
  }
}

int backend_exit(int sender_status, bool terminated, const LogReading& reading, bool retry_now) {
  // A cancelled (or held) job: the scheduler itself decides what becomes
  // of it, and a stray signal must not stop the queue.
  if (terminated) return BACKEND_OK;
  switch (sender_status) {
    case EXIT_SENT:
      return BACKEND_OK;
    case EXIT_NOT_DELIVERED:
      if (reading.rejected_for_good) return BACKEND_CANCEL;
      return retry_now ? BACKEND_RETRY_CURRENT : BACKEND_RETRY;
    case EXIT_SETUP_FAILED:
      return BACKEND_STOP;
    case RUN_NOT_STARTED:
      return BACKEND_STOP;
    default:
      return BACKEND_FAILED;
  }
}
