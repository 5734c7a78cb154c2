#include "sender/queue.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

#include "common/clock.h"
#include "sender/state.h"
#include "sender/timers.h"
#include "transport/transport.h"

namespace {

constexpr uint16_t queue_service_port = 2049;
constexpr int request_size = 62;
constexpr int report_size = 70;
constexpr int answer_wait_seconds = 10;
// Datagrams from others than the print server logged one by one in a wait
// for the answer; the rest are counted.
constexpr unsigned long ignored_logged = 5;

struct RejectReason {
  int code;
  const char* message;
  bool ends;
};

// The -2 row is not a byte from the server: process_server_response gives that value when no
// answer came, so a timeout is logged and retried like a refusal that does not end the attempts.
const RejectReason reject_reasons[] = {
    {2, "server shutdown in progress", false},
    {5, "server queue full", false},
    {6, "resource in use", false},
    {7, "service does not exist", false},
    {8, "connections disabled", false},
    {9, "port not accessible", false},
    {10, "port not found", false},
    {11, "service with telnet enabled", false},
    {12, "job removed by operator", true},
    {14, "access denied", false},
    {15, "queue request corrupt", true},
    {16, "queuing not supported", false},
    {17, "can't start session", false},
    {18, "entry deleted by server", false},
    {19, "illegal request parameters", true},
    {-2, "timed out, no response", false},
};

// A text field of the request: at most 16 characters, NUL-terminated within
// its 17 bytes, its length in the byte before it.
void put_field(unsigned char* req, int length_at, const char* text) {
  // A 20-character text keeps its first 16 characters and gets length 16. No terminator is written
  // here; it comes from the caller clearing the whole request first.
  std::size_t n = strnlen(text, 16);
  req[length_at] = static_cast<unsigned char>(n);
  memcpy(req + length_at + 1, text, n);
}

unsigned number_at(const unsigned char* b, int at) {
  // The high byte comes first: 0x01 0x2C gives 300.
  return static_cast<unsigned>(b[at] << 8 | b[at + 1]);
}

// A text field of a report, read within its 17 bytes whatever it holds.
void field_text(const unsigned char* report, int at, char (&out)[18]) {
  memcpy(out, report + at, 17);
  out[17] = '\0';
}

}  // namespace

// Compares the address alone, so the source port plays no part.
bool from_print_server() { return sender.serv_tmp_addr.sin_addr.s_addr == sender.target_address; }

int print_reject_message(int reason) {
  const char* message = "unknown reject reason";
  bool ends = false;
  // A code without a row, such as 13 or the -1 of a failed receive, keeps the unknown text and
  // does not end the attempts.
  for (const RejectReason& r : reject_reasons)
    if (r.code == reason) {
      message = r.message;
      ends = r.ends;
    }
  if (ends) {
    write_error(message);
    return 1;
  }
  logstamped("%s\n", message);
  logflush();
  return 0;
}

int process_server_response() {
  // Only the print server answers for the print server: a datagram from
  // anyone else, whatever its size, is passed over, and the wait for the
  // answer goes on. The first few are logged one by one, the rest counted
  // in one line when the wait ends, so that a flood cannot grow the log.
  const time_t deadline = kor_now() + answer_wait_seconds;
  unsigned long ignored = 0;
  int n = -1;
  for (;;) {
    zap_string(sender.statblk, sizeof sender.statblk);
    int left = static_cast<int>(deadline - kor_now());
    if (left <= 0) {
      errno = EINTR;
      break;
    }
    n = l___recv_dg(sender.udpskt, sender.statblk, report_size, left);
    if (n < 0 || from_print_server()) break;
    if (++ignored <= ignored_logged) {
      const auto* a = reinterpret_cast<const unsigned char*>(&sender.serv_tmp_addr.sin_addr);
      logprintf("         Ignored datagram from %d.%d.%d.%d\n", a[0], a[1], a[2], a[3]);
    }
  }
  int err = errno;
  if (ignored > ignored_logged)
    logprintf("         Ignored %lu more datagrams from others than the print server\n",
              ignored - ignored_logged);
  if (n < 0 && err == EINTR) return -2;
  // A failed receive, or an empty answer from the print server.
  if (n <= 0) {
    write_error("error on receive from UDP socket");
    return -1;
  }
  return read_queue_answer(sender.statblk);
}

int read_queue_answer(const unsigned char* answer) {
  // queued_answer is larger than a byte can hold, so no reason byte can be mistaken for it.
  if (answer[60] == 0x40) return queued_answer;
  logstamped("Rpt Type: %x, Reject Reason: %x\n", answer[60], answer[61]);
  return answer[61];
}

int queue_print_job(const char* job_id) {
  int start = sender.attempt_number;
  unsigned char* req = sender.queue_req;
  zap_string(req, request_size);

  put_field(req, 20, job_id);
  sender.banner_job.assign(job_id, strnlen(job_id, sizeof sender.banner_job.buf - 1));
  logstamped("Job request id = %s\n", job_id);
  logflush();

  char node[256] = "";
  if (kor::gethostname(node, sizeof node) < 0) node[0] = '\0';
  put_field(req, 2, node);
  put_field(req, 38, sender.target_service.c_str());

  // These ports are already in network byte order, so their bytes are copied without htons.
  memcpy(req + 56, &sender.host_tcp_addr.sin_port, 2);
  memcpy(req + 58, &sender.target_pport, 2);
  memcpy(req + 60, &sender.target_tport, 2);
  if (sender.verbose) {
    logprintf("Queue Request:\n");
    dumphex(req, request_size);
  }

  zap_string(&sender.serv_udp_addr, sizeof sender.serv_udp_addr);
  sender.serv_udp_addr.sin_family = AF_INET;
  sender.serv_udp_addr.sin_port = htons(queue_service_port);
  sender.serv_udp_addr.sin_addr.s_addr = sender.target_address;

  if (udp_endpoint(start) < 0) return -1;

  for (;;) {
    logflush();
    if (l___send_dg(sender.udpskt, req, request_size) < 0) {
      endpoint_close(sender.udpskt);
      sender.udpskt = -1;
      write_error("write failed on UDP socket");
      return -1;
    }
    int answer = process_server_response();
    if (answer == queued_answer) {
      logstamped("Job queued successfully\n");
      logflush();
      return 0;
    }
    // The message is logged before the tries are checked, so the reason for the last refusal is in
    // the log too.
    int ends = print_reject_message(answer);
    if (tries_exhausted() || ends) {
      write_error("unable to queue job");
      return -1;
    }
    wait_time(sender.attempt_number);
  }
}

int report_server_status(const unsigned char* r) {
  char host[18], job[18], service[18];
  // The text fields sit where the request has them, each one byte after its length byte; the
  // length itself is not used.
  field_text(r, 3, host);
  field_text(r, 21, job);
  field_text(r, 39, service);
  logstamped("========== Server Status Report ===========\n");
  logprintf("Host Name    : %-21sRpt Interval : %u\n", host, number_at(r, 0));
  logprintf("Job Number   : %-21sServ TCP Port: %u\n", job, number_at(r, 56));
  logprintf("Service Name : %-21sServ Phy Port: %u\n", service, number_at(r, 58));
  logprintf("Rpt Type     : %-21xRej Reason   : %x\n", r[60], r[61]);
  logprintf("# of Entries : %-21uServ Queue # : %u\n", number_at(r, 62), number_at(r, 64));
  logprintf("Port Position: %-21uGen. Position: %u\n", number_at(r, 66), number_at(r, 68));
  logprintf("         *********** End of Status Report **********\n");
  logflush();
  // Type 0x80 with reason 5 (queue full) gives 0, and with reason 12 (removed by operator) gives
  // -1. For 0xC0 the reason byte is logged but does not affect the result.
  switch (r[60]) {
    case 0x80:
      return print_reject_message(r[61]) ? -1 : 0;
    case 0xC0:
      return -2;
    default:
      return 1;
  }
}
