/*
 * Turns the printer service's command-line values into the one global settings object that the
 * service reads. Each table row pairs a key with a handler that parses the text and writes its
 * setting; main runs the handlers before it forks, so the service's process starts with a filled
 * copy. The parsers return false for a value they refuse, and the list parsers build their result
 * in locals first, so a list with one bad entry changes nothing. Options may come in any order,
 * and a repeated value replaces the earlier one, except for data ports, which add up.
 */
#include "simulator/printer_options.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

PrinterSettings printer_settings;

namespace {

// A short name for the global. Being at namespace scope, it can be used by the table's handlers
// without a capture.
PrinterSettings& cfg = printer_settings;

bool number_value(const char* v, long lo, long hi, long& out) {
  return sim_number(v, lo, hi, 0, out);
}

// A count of bytes of a connection, 0 to 2000000000.
bool byte_count(const char* v, long long& out) {
  // Parsed into a long first, since number_value fills a long while the byte settings are long
  // long. out is written only after the range check has passed.
  long n = 0;
  if (!number_value(v, 0, 2000000000, n)) return false;
  out = n;
  return true;
}

// Reads seconds, with decimals, into whole milliseconds. The added 0.5 rounds to the nearest one:
// 1.5 gives 1500, 0.0006 gives 1 and 0.0004 gives 0.
bool seconds_value(const char* v, Ms& out) {
  if (v == nullptr || *v == '\0') return false;
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so a stale value would
  // refuse a good number.
  errno = 0;
  double s = strtod(v, &end);
  // Text after the number, as in "5s", leaves end short of the NUL and is refused. Writing !(s >=
  // 0) instead of s < 0 also refuses NaN, for which both comparisons are false; infinity fails the
  // upper bound of a year.
  if (errno != 0 || *end != '\0' || !(s >= 0) || s > 86400.0 * 365) return false;
  out = static_cast<Ms>(s * 1000 + 0.5);
  return true;
}

// Texts with the escapes of sim_decode; a NUL is refused,
// since the sender's poll texts end at one.
bool bytes_value(const char* v, FixedText<text_room>& out) {
  if (v == nullptr) return false;
  char tmp[text_room];
  long n = sim_decode(v, tmp, sizeof tmp);
  // A NUL inside the text shows as a length mismatch: "a\x00b" decodes to 3 bytes, but strlen
  // finds 1. The sign is tested first, so that a negative result is never cast to a size.
  return n >= 0 && static_cast<size_t>(n) == strlen(tmp) && out.assign(tmp, static_cast<size_t>(n));
}

// Keeps the text, not the binary address. Whether it is loopback is left to the service's run(),
// because --any-addr may still follow on the command line.
bool address_value(const char* v, FixedText<INET_ADDRSTRLEN>& out) {
  in_addr a{};
  return v != nullptr && inet_pton(AF_INET, v, &a) == 1 && out.assign(v);
}

// Parses comma-separated words into out. endings picks the vocabulary: queue and type belong to
// request answers, callback and delete to job endings, silent and reject to both. An accepted list
// has at least one item, which AnswerList::at relies on when it repeats the item at count - 1.
bool list_value(const char* v, AnswerList& out, bool endings) {
  if (v == nullptr || *v == '\0') return false;
  AnswerList list{};
  const char* p = v;
  while (true) {
    const char* comma = strchr(p, ',');
    size_t len = comma != nullptr ? static_cast<size_t>(comma - p) : strlen(p);
    FixedText<32> word;
    // A seventeenth entry is refused here, before it could be written past item[max_list - 1].
    if (list.count == max_list || !word.assign(p, len)) return false;
    Answer a{};
    long t = 0, r = 0;
    char* colon = strchr(word.buf, ':');
    // Cuts the word in place and steps past the colon: "type:64:3" becomes "type" with colon at
    // "64" and colon2 at "3". "reject:5" leaves colon2 null, which its branch below requires.
    if (colon != nullptr) *colon++ = '\0';
    char* colon2 = colon != nullptr ? strchr(colon, ':') : nullptr;
    if (colon2 != nullptr) *colon2++ = '\0';
    if (!endings && word == "queue" && colon == nullptr) {
      a = {Act::queue, type_queued, 0};
    } else if (word == "silent" && colon == nullptr) {
      a = {Act::silent, 0, 0};
    } else if (word == "reject" && colon != nullptr && colon2 == nullptr &&
               number_value(colon, 0, 255, r)) {
      a = {Act::reject, type_reject, static_cast<int>(r)};
    } else if (!endings && word == "type" && colon != nullptr && colon2 != nullptr &&
               number_value(colon, 0, 255, t) && number_value(colon2, 0, 255, r)) {
      a = {Act::type, static_cast<int>(t), static_cast<int>(r)};
    } else if (endings && word == "callback" && colon == nullptr) {
      a = {Act::callback, 0, 0};
    } else if (endings && word == "delete" && colon == nullptr) {
      a = {Act::remove, type_deleted, 0};
    } else {
      // Reached by an unknown word, a word of the other vocabulary, a number out of range or a
      // surplus part such as "silent:1". An empty word lands here too, so "queue," is refused for
      // its trailing comma.
      return false;
    }
    list.item[list.count++] = a;
    if (comma == nullptr) break;
    p = comma + 1;
  }
  out = list;
  return true;
}

// "S[:P],..." in increasing times: reports at S seconds after the queue
// answer, each naming position P (default: the reports still to come).
bool report_times(const char* v) {
  // Fills times and positions side by side: "5:3,10" gives times 5000 and 10000 with positions 3
  // and -1. Job handling takes a negative position as a request to name the count of reports left.
  if (v == nullptr || *v == '\0') return false;
  int count = 0;
  Ms at[max_list];
  long position[max_list];
  const char* p = v;
  while (true) {
    const char* comma = strchr(p, ',');
    size_t len = comma != nullptr ? static_cast<size_t>(comma - p) : strlen(p);
    FixedText<32> word;
    if (count == max_list || !word.assign(p, len)) return false;
    char* colon = strchr(word.buf, ':');
    if (colon != nullptr) *colon++ = '\0';
    position[count] = -1;
    // The order of the tests matters: seconds_value must fill at[count] before it is compared, and
    // count > 0 keeps the first entry from looking at at[-1]. Equal times pass, but "10,5" is
    // refused. A position goes into a 16-bit report field, hence 65535.
    if (!seconds_value(word.c_str(), at[count]) || (count > 0 && at[count] < at[count - 1]) ||
        (colon != nullptr && !number_value(colon, 0, 65535, position[count])))
      return false;
    ++count;
    if (comma == nullptr) break;
    p = comma + 1;
  }
  // Nothing in cfg changes until the whole list has passed. Entries from report_count on carry no
  // meaning, so the count must be set together with the arrays.
  memcpy(cfg.report_at, at, sizeof at);
  memcpy(cfg.report_position, position, sizeof position);
  cfg.report_count = count;
  return true;
}

// A handler's result says whether the value was accepted. For the plain switches, returning the
// assignment sets the flag and accepts in one step.
const SimOption rows[] = {
    {"queue", nullptr, "serve the queue service on UDP port 2049 of --addr",
     [](const char*) { return cfg.queue = true; }},
    {"queue-port", "N", "serve it on UDP port N instead (implies --queue)",
     [](const char* v) {
       long n = 0;
       // The range keeps the later cast to a 16-bit port from cutting the number. A refused value
       // returns before either the port or the queue switch is touched.
       if (!number_value(v, 1, 65535, n)) return false;
       cfg.queue_port = static_cast<unsigned>(n);
       return cfg.queue = true;
     }},
    {"queue-answer", "LIST",
     "answers to successive requests, the last one\n"
     "repeating: queue, reject:R, silent (no answer) or\n"
     "type:T:R (report type T, reason R); default queue",
     [](const char* v) { return list_value(v, cfg.answers, false); }},
    {"queue-progress", "N",
     "progress reports sent to each queued job while\n"
     "it waits (default 0)",
     [](const char* v) { return number_value(v, 0, 1000, cfg.progress); }},
    {"queue-progress-every", "S", "seconds between progress reports (default 1)",
     [](const char* v) { return seconds_value(v, cfg.progress_every); }},
    {"queue-progress-type", "T", "report type of the progress reports (default 0x10)",
     [](const char* v) { return number_value(v, 0, 255, cfg.progress_type); }},
    {"report-at", "LIST",
     "progress reports at these seconds after the queue\n"
     "answer instead, e.g. 5,10,20 or 5:3,10:2,20:1\n"
     "(S:P names position P; default: the reports still\n"
     "to come); the ending follows the last one after\n"
     "--queue-delay",
     report_times},
    {"queue-delay", "S",
     "seconds a queued job waits after its last progress\n"
     "report before its ending (default 0)",
     [](const char* v) { return seconds_value(v, cfg.queue_delay); }},
    {"queue-end", "LIST",
     "how successive queued jobs end, the last one\n"
     "repeating: callback (call the sender back and take\n"
     "the job), delete (report 0xC0), reject:R (report\n"
     "0x80 with reason R) or silent (forget the job);\n"
     "default callback",
     [](const char* v) { return list_value(v, cfg.endings, true); }},
    {"callback-from", "A",
     "call back from address A instead of --addr\n"
     "(plays a stranger)",
     [](const char* v) { return address_value(v, cfg.callback_from); }},
    {"callback-stranger", "A",
     "before each call-back, call from address A (a\n"
     "stranger) and make the real call only once the\n"
     "sender has closed the stranger's connection",
     [](const char* v) { return address_value(v, cfg.callback_stranger); }},
    {"report-stranger", "A",
     "before each status report of a queued job, send a\n"
     "false \"deleted\" report (0xC0) from address A",
     [](const char* v) { return address_value(v, cfg.report_stranger); }},
    {"data-port", "P",
     "serve a printer data port on TCP port P of\n"
     "--addr (up to 4 times)",
     [](const char* v) {
       long n = 0;
       // The count is tested first, so a fifth port is refused before it could be written past the
       // array; the fourth goes to index 3.
       if (cfg.data_port_count == max_ports || !number_value(v, 1, 65535, n)) return false;
       cfg.data_ports[cfg.data_port_count++] = static_cast<unsigned>(n);
       return true;
     }},
    {"data-greeting", "TEXT",
     "bytes sent on every data connection (and\n"
     "call-back) as soon as it stands",
     [](const char* v) { return bytes_value(v, cfg.greeting); }},
    {"poll-string", "TEXT", "the poll string to watch for in the data",
     [](const char* v) { return bytes_value(v, cfg.poll_string) && !cfg.poll_string.empty(); }},
    {"poll-answer", "TEXT", "bytes sent when the poll string was seen",
     [](const char* v) { return bytes_value(v, cfg.poll_answer); }},
    {"poll-junk", "TEXT", "bytes sent in front of the poll answer",
     [](const char* v) { return bytes_value(v, cfg.poll_junk); }},
    {"poll-delay", "S",
     "seconds between seeing a poll and answering it\n"
     "(default 0)",
     [](const char* v) { return seconds_value(v, cfg.poll_delay); }},
    {"poll-ignore", "N",
     "leave the first N polls of each connection\n"
     "unanswered",
     [](const char* v) { return number_value(v, 0, 1000000, cfg.poll_ignore); }},
    {"poll-drop", nullptr,
     "drop the connection at a poll instead of answering\n"
     "it (a drop option)",
     [](const char*) { return cfg.poll_drop = true; }},
    {"drop-after-bytes", "N",
     "drop a connection once it brought N bytes (those\n"
     "are stored; 0: at once)",
     [](const char* v) { return byte_count(v, cfg.drop_bytes); }},
    {"drop-after-secs", "S", "drop a connection S seconds after it was made",
     [](const char* v) { return seconds_value(v, cfg.drop_after); }},
    {"drop-conns", "K",
     "the drops apply to the first K connections only\n"
     "(default: all)",
     [](const char* v) { return number_value(v, 1, 1000000, cfg.drop_conns); }},
    {"drop-reset", nullptr, "drop by reset instead of an orderly close",
     [](const char*) { return cfg.drop_reset = true; }},
    {"drop-when-idle", "S",
     "drop a connection that brought bytes and then\n"
     "nothing for S seconds (a server stopped in a pause\n"
     "of the job, after its banner)",
     [](const char* v) { return seconds_value(v, cfg.drop_idle); }},
    {"stall-after-bytes", "N",
     "stop taking data once a connection brought N bytes:\n"
     "nothing more is read and the connection stays open\n"
     "(its receive buffer is kept small, so the sender's\n"
     "bytes stay unacknowledged)",
     [](const char* v) { return byte_count(v, cfg.stall_bytes); }},
    {"stall-secs", "S",
     "read a stalled connection again after S seconds (a\n"
     "slow printer; default: never)",
     [](const char* v) { return seconds_value(v, cfg.stall_for); }},
    {"keep-open", "S",
     "when the sender has ended its data, keep the\n"
     "connection open S seconds before closing it\n"
     "(86400: all day)",
     [](const char* v) { return seconds_value(v, cfg.keep_open); }},
    {"refuse", "N",
     "reset the first N connections to the data ports\n"
     "as soon as they are accepted (the connect\n"
     "succeeds, the connection dies at once; a slow\n"
     "client may see the reset in its connect)",
     [](const char* v) { return number_value(v, 0, 1000000, cfg.refuse); }},
    {"refuse-secs", "S",
     "do not listen on the data ports for the first S\n"
     "seconds: the system refuses every connect meanwhile\n"
     "(86400: all day)",
     [](const char* v) { return seconds_value(v, cfg.refuse_for); }},
};

}  // namespace

// A const at namespace scope would be private to its file; the extern declaration in the header is
// what lets the printer service link to this one. The row count comes from sizeof, so a new row
// needs no other change here as long as rows stays an array.
const SimOptionTable printer_options = {
    "Printer service (on when --queue or --data-port is given):\n"
    "  Times S are seconds and may have decimals; TEXT takes the escapes\n"
    "  \\r \\n \\t \\f \\e \\\\ and \\xHH. A call-back is handled like a data\n"
    "  connection. Each connection's bytes go to DIR/data-N.dat (--out).\n",
    rows, sizeof rows / sizeof rows[0]};
