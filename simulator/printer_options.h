// The options of korsim's printer service: the settings they fill and the
// table that reads them (sim_util.h) and prints them for --help.
#pragma once

#include <netinet/in.h>

#include <cstddef>

#include "common/fixed_text.h"
#include "simulator/sim_util.h"

using Ms = long long;  // milliseconds of the monotonic clock

// Report types of the queue service's status reports.
constexpr int type_queued = 0x40;
constexpr int type_reject = 0x80;
constexpr int type_deleted = 0xC0;

enum class Act { queue, reject, type, silent, callback, remove };

struct Answer {
  Act act;
  int type;
  int reason;
};

constexpr int max_list = 16;

// One answer per request (or one ending per job), the last repeating.
struct AnswerList {
  Answer item[max_list];
  int count;
  const Answer& at(int n) const { return item[n < count ? n : count - 1]; }
};

constexpr int max_ports = 4;
constexpr size_t text_room = 65;  // poll texts: 64 bytes after escapes

struct PrinterSettings {
  bool queue = false;
  unsigned queue_port = 2049;
  AnswerList answers{{{Act::queue, type_queued, 0}}, 1};
  AnswerList endings{{{Act::callback, 0, 0}}, 1};
  long progress = 0;         // progress reports per queued job
  Ms progress_every = 1000;  // between them
  long progress_type = 0x10;
  // Progress reports at chosen times instead (--report-at): ms after the
  // queue answer, and the position each names (-1: the reports still due).
  Ms report_at[max_list] = {};
  long report_position[max_list] = {};
  int report_count = 0;
  Ms queue_delay = 0;                        // after the last progress report, before the ending
  FixedText<INET_ADDRSTRLEN> callback_from;  // empty: --addr
  FixedText<INET_ADDRSTRLEN> callback_stranger;  // calls first from there
  FixedText<INET_ADDRSTRLEN> report_stranger;    // sends false reports from there

  unsigned data_ports[max_ports] = {};
  int data_port_count = 0;
  FixedText<text_room> greeting;
  FixedText<text_room> poll_string;
  FixedText<text_room> poll_answer;
  FixedText<text_room> poll_junk;
  Ms poll_delay = 0;
  long poll_ignore = 0;
  bool poll_drop = false;

  long long drop_bytes = -1;  // drop a connection once it brought this many
  Ms drop_after = -1;         // drop a connection this long after it was made
  long drop_conns = -1;       // drops apply to the first this many; -1: all
  bool drop_reset = false;
  Ms drop_idle = -1;           // drop a connection silent this long after its first byte
  long long stall_bytes = -1;  // stop reading a connection once it brought this many
  Ms stall_for = -1;           // read a stalled connection again after this long; -1: never
  Ms keep_open = 0;            // keep a connection open this long after its sender's end
  long refuse = 0;             // reset the first this many data connections
  Ms refuse_for = 0;           // data ports listen only after this long
};

extern PrinterSettings printer_settings;
extern const SimOptionTable printer_options;
