// korsim's printer service: the print server's queue service and its
// printer data ports.
//
// Queue service (UDP, port 2049 of --addr): each 62-byte queue request is
// answered with a 70-byte status report as the answer list says (queued,
// a reject with a reason, another report type, or nothing). A queued job
// then waits: it gets the progress reports asked for, and when its turn
// comes it ends as the ending list says — korsim calls the sender back
// from its own address on the port the request names and takes the job over
// that connection, or it reports the job deleted or rejected, or it forgets
// it without a word.
//
// Printer data ports (TCP, --data-port): every connection, and every
// call-back, stores the bytes it receives in a file of its own under --out,
// answers the poll string with the poll answer (after junk bytes, late, or
// not at all for the first polls), and can be refused, reset or dropped
// after some bytes or some time, so that every failure a sender must
// survive can be provoked on demand.
//
// Everything runs in one poll() loop in the service's own process; the
// datagrams are parsed within their sizes, and one event line is printed per
// event.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fixed_text.h"
#include "common/io.h"
#include "simulator/outcome.h"
#include "simulator/printer_options.h"
#include "simulator/service.h"
#include "simulator/sim_util.h"

namespace {

const char* const svc = "printer";

Ms now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<Ms>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// ---------------------------------------------------------------------------
// Wire layouts.

constexpr size_t request_len = 62;
constexpr size_t report_len = 70;

// Byte offsets shared by the request and the report.
constexpr size_t off_interval = 0;
constexpr size_t off_host_len = 2, off_host = 3;
constexpr size_t off_job_len = 20, off_job = 21;
constexpr size_t off_service_len = 38, off_service = 39;
constexpr size_t field_room = 17;  // 16 characters and a NUL
constexpr size_t off_callback_port = 56;
constexpr size_t off_phys_port = 58;
constexpr size_t off_tcp_port = 60;
// Report only.
constexpr size_t off_type = 60, off_reason = 61;
constexpr size_t off_entries = 62, off_queue_no = 64, off_port_pos = 66, off_gen_pos = 68;

constexpr int reason_queue_full = 5;

unsigned get16(const unsigned char* p) { return (unsigned{p[0]} << 8) | p[1]; }
void put16(unsigned char* p, unsigned v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}

// A text field of a request: its length byte must say how long the text
// is, and the field's last byte is always 0.
// nullptr: sound; else what is wrong with it.
const char* check_field(const unsigned char* d, size_t off_len, size_t off) {
  size_t len = d[off_len];
  if (len > field_room - 1) return "length byte above 16";
  if (d[off + field_room - 1] != 0) return "field not NUL-terminated";
  if (strnlen(reinterpret_cast<const char*>(d + off), field_room) != len)
    return "length byte does not match the text";
  return nullptr;
}

const char* check_request(const unsigned char* d) {
  const char* why = check_field(d, off_host_len, off_host);
  if (why != nullptr) return why;
  why = check_field(d, off_job_len, off_job);
  if (why != nullptr) return why;
  return check_field(d, off_service_len, off_service);
}

// A field's text for an event line, non-printing bytes shown as '?'.
FixedText<field_room> shown(const unsigned char* d, size_t off) {
  FixedText<field_room> t;
  size_t n = strnlen(reinterpret_cast<const char*>(d + off), field_room - 1);
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = d[off + i];
    t.buf[i] = (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
  }
  t.buf[n] = '\0';
  return t;
}

FixedText<32> addr_text(const sockaddr_in& sa) {
  char ip[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
  FixedText<32> t;
  t.format("%s:%u", ip, ntohs(sa.sin_port));
  return t;
}

// The settings live in printer_options.cpp, with the table that reads them.
PrinterSettings& cfg = printer_settings;

bool enabled() { return cfg.queue || cfg.data_port_count > 0; }

// ---------------------------------------------------------------------------
// The running service.

constexpr int max_jobs = 16;
constexpr int max_conns = 16;

struct Job {
  bool used;
  int number;
  sockaddr_in sender;  // where the request came from
  unsigned char req[request_len];
  long progress_left;
  int reports_sent;
  Ms answered;  // when the request was answered
  Ms due;       // next progress report or the ending
  Answer ending;
};

struct Conn {
  bool used;
  int fd;
  int number;
  int job;          // 0: a connection to a data port
  unsigned port;    // data port, or the call-back port
  bool connecting;  // call-back not yet connected
  bool drops;       // the drop options apply to it
  int file;
  FixedText<320> path;
  long long stored;
  size_t match;  // bytes of the poll string matched so far
  long polls;
  int answers_due;
  Ms answer_at;  // -1: no answer due
  Ms drop_at;    // -1: no timed drop
  Ms idle_at;    // -1: no drop for silence due
  bool stalled;  // takes no data now (--stall-after-bytes)
  bool stall_done;
  Ms stall_until;  // -1: stalled for good
  Ms close_at;     // the sender ended its data; kept open until then (-1: not ended)
  Ms started;
  sockaddr_in peer;
  bool stranger;  // a stranger's call-back: the real one follows its end
  sockaddr_in callback_to;
  in_addr callback_from;
  int tries;  // call-backs made for this job so far
};

// A call-back to make again: the sender may not listen yet when its job
// comes up at once (a sockets sender listens only after the queue answer).
struct Retry {
  bool used;
  int job;
  sockaddr_in to;
  in_addr from;
  bool stranger;
  int tries;
  Ms due;
};
constexpr int callback_tries = 30;
constexpr Ms callback_retry_ms = 100;

struct Listener {
  int fd;
  unsigned port;
  bool listening;
};

struct Service {
  const SimCommon* common;
  sockaddr_in self;  // --addr, port 0
  in_addr callback_addr;
  in_addr stranger_addr;
  in_addr report_stranger_addr;
  int stranger_udp = -1;  // --report-stranger
  int udp = -1;
  Listener listeners[max_ports];
  int listener_count = 0;
  Ms listen_at = 0;
  Job jobs[max_jobs];
  Conn conns[max_conns];
  Retry retries[max_jobs];
  int requests = 0;
  int jobs_made = 0;
  int conns_made = 0;  // numbers connections that are taken
  long refused = 0;
  size_t fail[text_room];  // poll string's failure table (longest proper border)
};

Service sv;

void compute_failure_table() {
  const char* s = cfg.poll_string.c_str();
  size_t n = cfg.poll_string.size();
  if (n == 0) return;
  sv.fail[0] = 0;
  size_t k = 0;
  for (size_t i = 1; i < n; ++i) {
    while (k > 0 && s[i] != s[k]) k = sv.fail[k - 1];
    if (s[i] == s[k]) ++k;
    sv.fail[i] = k;
  }
}

// A stalling server keeps its receive buffer small, so that what it does
// not read stays unacknowledged at the sender rather than in a buffer.
void small_receive_buffer(int fd) {
  if (cfg.stall_bytes < 0) return;
  int size = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

void reset_close(int fd) {
  linger lg{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close(fd);
}

int waiting_jobs() {
  int n = 0;
  for (const Job& j : sv.jobs)
    if (j.used) ++n;
  return n;
}

// Sends a status report built on the request's first 60 bytes.
void send_report(const unsigned char* req, const sockaddr_in& to, int type, int reason,
                 unsigned position) {
  unsigned char rep[report_len] = {};
  memcpy(rep, req, off_type);
  put16(rep + off_interval, 0);
  rep[off_type] = static_cast<unsigned char>(type);
  rep[off_reason] = static_cast<unsigned char>(reason);
  put16(rep + off_entries, static_cast<unsigned>(waiting_jobs()));
  put16(rep + off_queue_no, 1);
  put16(rep + off_port_pos, position);
  put16(rep + off_gen_pos, position);
  if (sv.stranger_udp >= 0) {
    // The same report, but saying "deleted", from an address that is not
    // the server's: a sender must not believe it.
    unsigned char forged[report_len];
    memcpy(forged, rep, sizeof forged);
    forged[off_type] = type_deleted;
    forged[off_reason] = 0;
    if (sendto(sv.stranger_udp, forged, sizeof forged, MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0)
      sim_event(svc, "false report to %s not sent: %s", addr_text(to).c_str(), strerror(errno));
    else
      sim_event(svc, "false report type 0x%02x from %s to %s", type_deleted,
                cfg.report_stranger.c_str(), addr_text(to).c_str());
  }
  if (sendto(sv.udp, rep, sizeof rep, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
             sizeof to) < 0)
    sim_event(svc, "status report to %s not sent: %s", addr_text(to).c_str(), strerror(errno));
}

void schedule_next(Job& j, Ms now) {
  if (cfg.report_count > 0 && j.reports_sent < cfg.report_count)
    j.due = j.answered + cfg.report_at[j.reports_sent];
  else
    j.due = now + (j.progress_left > 0 ? cfg.progress_every : cfg.queue_delay);
}

void answer_request(const unsigned char* req, const sockaddr_in& from, int number) {
  const Answer& a = cfg.answers.at(number - 1);
  switch (a.act) {
    case Act::silent:
      sim_event(svc, "request %d: not answered", number);
      return;
    case Act::reject:
    case Act::type:
      send_report(req, from, a.type, a.reason, 0);
      sim_event(svc, "request %d: answered type 0x%02x reason %d", number, a.type, a.reason);
      return;
    default:
      break;
  }
  Job* slot = nullptr;
  for (Job& j : sv.jobs)
    if (!j.used) {
      slot = &j;
      break;
    }
  if (slot == nullptr) {
    send_report(req, from, type_reject, reason_queue_full, 0);
    sim_event(svc, "request %d: answered type 0x%02x reason %d (queue full)", number, type_reject,
              reason_queue_full);
    return;
  }
  Job& j = *slot;
  j = Job{};
  j.used = true;
  j.number = ++sv.jobs_made;
  j.sender = from;
  memcpy(j.req, req, request_len);
  j.progress_left = cfg.report_count > 0 ? cfg.report_count : cfg.progress;
  j.ending = cfg.endings.at(j.number - 1);
  j.answered = now_ms();
  schedule_next(j, j.answered);
  send_report(req, from, type_queued, 0, static_cast<unsigned>(j.progress_left));
  sim_event(svc, "request %d: answered type 0x%02x (queued as job %d)", number, type_queued,
            j.number);
}

void on_datagram() {
  unsigned char d[2048];
  sockaddr_in from{};
  socklen_t flen = sizeof from;
  ssize_t n = recvfrom(sv.udp, d, sizeof d, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &flen);
  if (n < 0) {
    if (errno != EINTR && errno != EAGAIN)
      sim_event(svc, "queue service receive failed: %s", strerror(errno));
    return;
  }
  if (static_cast<size_t>(n) != request_len) {
    sim_event(svc, "ignored datagram of %zd bytes from %s (a queue request has %zu)", n,
              addr_text(from).c_str(), request_len);
    return;
  }
  const char* why = check_request(d);
  if (why != nullptr) {
    sim_event(svc, "ignored malformed request from %s: %s", addr_text(from).c_str(), why);
    return;
  }
  int number = ++sv.requests;
  sim_event(svc,
            "request %d from %s: host \"%s\" job \"%s\" service \"%s\" call-back port %u "
            "printer port %u tcp port %u",
            number, addr_text(from).c_str(), shown(d, off_host).c_str(), shown(d, off_job).c_str(),
            shown(d, off_service).c_str(), get16(d + off_callback_port), get16(d + off_phys_port),
            get16(d + off_tcp_port));
  answer_request(d, from, number);
}

Conn* free_conn() {
  for (Conn& c : sv.conns)
    if (!c.used) return &c;
  return nullptr;
}

// The connection stands: open its file, greet, arm its drops.
void begin_conn(Conn& c) {
  Ms now = now_ms();
  c.started = now;
  c.connecting = false;
  c.drops = cfg.drop_conns < 0 || c.number <= cfg.drop_conns;
  c.path.format("%s/data-%d.dat", sv.common->out_dir, c.number);
  c.file = open(c.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (c.job != 0)
    sim_event(svc, "connection %d (job %d call-back to %s): storing in %s", c.number, c.job,
              addr_text(c.peer).c_str(), c.path.c_str());
  else
    sim_event(svc, "connection %d from %s on port %u: storing in %s", c.number,
              addr_text(c.peer).c_str(), c.port, c.path.c_str());
  if (c.file < 0) sim_event(svc, "connection %d: cannot store: %s", c.number, strerror(errno));
  if (!cfg.greeting.empty()) send(c.fd, cfg.greeting.c_str(), cfg.greeting.size(), MSG_NOSIGNAL);
  if (c.drops && cfg.drop_after >= 0) c.drop_at = now + cfg.drop_after;
}

void start_callback(int job, const sockaddr_in& to, in_addr from_addr, bool stranger,
                    int tries = 0);

// true when the refused call-back of c will be made again.
bool retry_callback(const Conn& c, int err) {
  if (err != ECONNREFUSED || c.tries + 1 >= callback_tries) return false;
  for (Retry& r : sv.retries) {
    if (r.used) continue;
    r = {true,
         c.job,
         c.callback_to,
         c.callback_from,
         c.stranger,
         c.tries + 1,
         now_ms() + callback_retry_ms};
    return true;
  }
  return false;
}

void end_conn(Conn& c, const char* how, bool reset);

// Ends a call-back that could not be made, or arranges to make it again.
void callback_failed(Conn& c, int err) {
  if (retry_callback(c, err)) {
    close(c.fd);
    c = Conn{};
    return;
  }
  FixedText<96> how;
  how.format("call-back failed: %s", strerror(err));
  end_conn(c, how.c_str(), false);
}

void end_conn(Conn& c, const char* how, bool reset) {
  if (reset)
    reset_close(c.fd);
  else
    close(c.fd);
  if (c.file >= 0) close(c.file);
  if (c.connecting)
    sim_event(svc, "connection %d (job %d): %s", c.number, c.job, how);
  else
    sim_event(svc, "connection %d: %s, %lld bytes stored in %s", c.number, how, c.stored,
              c.path.c_str());
  bool follow = c.stranger;
  int job = c.job;
  sockaddr_in to = c.callback_to;
  c = Conn{};
  if (follow) start_callback(job, to, sv.callback_addr, false);
}

void drop_conn(Conn& c, const char* why) {
  FixedText<96> how;
  how.format("dropped (%s, %s)", why, cfg.drop_reset ? "reset" : "closed");
  end_conn(c, how.c_str(), cfg.drop_reset);
}

// Calls the sender back for job, to its call-back address, from address
// from_addr. A stranger's call is followed by the real one once it ended.
void start_callback(int job, const sockaddr_in& to, in_addr from_addr, bool stranger, int tries) {
  Conn* c = free_conn();
  if (c == nullptr) {
    sim_event(svc, "job %d: no room for the call-back to %s", job, addr_text(to).c_str());
    return;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    sim_event(svc, "job %d: no socket for the call-back: %s", job, strerror(errno));
    return;
  }
  // The sender takes the call-back only from the print server's address, so
  // the call leaves from that address, not from whatever the routing picks.
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr = from_addr;
  char ip[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
  small_receive_buffer(fd);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) < 0) {
    sim_event(svc, "job %d: cannot call back from %s: %s", job, ip, strerror(errno));
    close(fd);
    return;
  }
  if (tries == 0)
    sim_event(svc, "job %d: calling back %s from %s%s", job, addr_text(to).c_str(), ip,
              stranger ? " (a stranger)" : "");
  *c = Conn{};
  c->used = true;
  c->fd = fd;
  c->number = ++sv.conns_made;
  c->job = job;
  c->stranger = stranger;
  c->callback_to = to;
  c->callback_from = from_addr;
  c->tries = tries;
  c->port = ntohs(to.sin_port);
  c->connecting = true;
  c->file = -1;
  c->answer_at = -1;
  c->drop_at = -1;
  c->idle_at = -1;
  c->close_at = -1;
  c->peer = to;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0)
    begin_conn(*c);
  else if (errno != EINPROGRESS)
    callback_failed(*c, errno);
}

void job_due(Job& j, Ms now) {
  if (j.progress_left > 0) {
    --j.progress_left;
    long position = j.progress_left;
    if (cfg.report_count > 0 && cfg.report_position[j.reports_sent] >= 0)
      position = cfg.report_position[j.reports_sent];
    ++j.reports_sent;
    send_report(j.req, j.sender, static_cast<int>(cfg.progress_type), 0,
                static_cast<unsigned>(position));
    sim_event(svc, "job %d: progress report type 0x%02lx (position %ld)", j.number,
              cfg.progress_type, position);
    schedule_next(j, now);
    return;
  }
  j.used = false;  // every ending takes the job off the queue
  switch (j.ending.act) {
    case Act::callback: {
      sockaddr_in to = j.sender;
      memcpy(&to.sin_port, j.req + off_callback_port, 2);  // network order as it stands
      if (cfg.callback_stranger.empty())
        start_callback(j.number, to, sv.callback_addr, false);
      else
        start_callback(j.number, to, sv.stranger_addr, true);
      break;
    }
    case Act::remove:
      send_report(j.req, j.sender, type_deleted, 0, 0);
      sim_event(svc, "job %d: deleted (report type 0x%02x)", j.number, type_deleted);
      break;
    case Act::reject:
      send_report(j.req, j.sender, type_reject, j.ending.reason, 0);
      sim_event(svc, "job %d: rejected (report type 0x%02x reason %d)", j.number, type_reject,
                j.ending.reason);
      break;
    default:
      sim_event(svc, "job %d: forgotten without a word", j.number);
      break;
  }
}

void on_accept(Listener& l) {
  sockaddr_in peer{};
  socklen_t plen = sizeof peer;
  int fd = accept4(l.fd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED)
      sim_event(svc, "data port %u: accept failed: %s", l.port, strerror(errno));
    return;
  }
  if (sv.refused < cfg.refuse) {
    ++sv.refused;
    reset_close(fd);
    sim_event(svc, "connection from %s on port %u refused (reset at once, %ld of %ld)",
              addr_text(peer).c_str(), l.port, sv.refused, cfg.refuse);
    return;
  }
  Conn* c = free_conn();
  if (c == nullptr) {
    reset_close(fd);
    sim_event(svc, "connection from %s on port %u reset: no room for more connections",
              addr_text(peer).c_str(), l.port);
    return;
  }
  *c = Conn{};
  c->used = true;
  c->fd = fd;
  c->number = ++sv.conns_made;
  c->port = l.port;
  c->file = -1;
  c->answer_at = -1;
  c->drop_at = -1;
  c->idle_at = -1;
  c->close_at = -1;
  c->peer = peer;
  begin_conn(*c);
  if (c->drops && cfg.drop_bytes == 0) drop_conn(*c, "after 0 bytes");
}

void on_connected(Conn& c) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
  if (err != 0) {
    callback_failed(c, err);
    return;
  }
  begin_conn(c);
  if (c.drops && cfg.drop_bytes == 0) drop_conn(c, "after 0 bytes");
}

// A poll ended at byte number at of the connection.
// false: the connection is to be dropped here instead of answering.
bool poll_seen(Conn& c, Ms now, long long at) {
  ++c.polls;
  if (c.polls <= cfg.poll_ignore) {
    sim_event(svc, "connection %d: poll %ld at byte %lld left unanswered", c.number, c.polls, at);
    return true;
  }
  if (cfg.poll_drop && c.drops) {
    sim_event(svc, "connection %d: poll %ld at byte %lld, dropping instead of answering", c.number,
              c.polls, at);
    return false;
  }
  if (cfg.poll_answer.empty() && cfg.poll_junk.empty()) {
    sim_event(svc, "connection %d: poll %ld at byte %lld (no answer configured)", c.number, c.polls,
              at);
    return true;
  }
  ++c.answers_due;
  if (c.answer_at < 0) c.answer_at = now + cfg.poll_delay;
  sim_event(svc, "connection %d: poll %ld at byte %lld, answer in %lld ms", c.number, c.polls, at,
            c.answer_at - now);
  return true;
}

void send_answer(Conn& c, Ms now) {
  char out[2 * text_room];
  size_t n = 0;
  memcpy(out, cfg.poll_junk.c_str(), cfg.poll_junk.size());
  n += cfg.poll_junk.size();
  memcpy(out + n, cfg.poll_answer.c_str(), cfg.poll_answer.size());
  n += cfg.poll_answer.size();
  ssize_t w = send(c.fd, out, n, MSG_NOSIGNAL);
  if (w < 0)
    sim_event(svc, "connection %d: poll answer not sent: %s", c.number, strerror(errno));
  else
    sim_event(svc, "connection %d: sent poll answer (%zu junk bytes, %zu answer bytes)", c.number,
              cfg.poll_junk.size(), cfg.poll_answer.size());
  --c.answers_due;
  c.answer_at = c.answers_due > 0 ? now + cfg.poll_delay : -1;
}

// Stores what came and watches it for the poll string. false: the
// connection was ended here.
bool take_bytes(Conn& c, const unsigned char* d, size_t n) {
  size_t take = n;
  FixedText<64> why;  // not empty: drop the connection after the bytes taken
  if (c.drops && cfg.drop_bytes >= 0 && c.stored + static_cast<long long>(n) >= cfg.drop_bytes) {
    take = static_cast<size_t>(cfg.drop_bytes - c.stored);
    why.format("after %lld bytes", cfg.drop_bytes);
  }
  size_t plen = cfg.poll_string.size();
  if (plen > 0) {
    Ms now = now_ms();
    const char* ps = cfg.poll_string.c_str();
    for (size_t i = 0; i < take; ++i) {
      char b = static_cast<char>(d[i]);
      while (c.match > 0 && b != ps[c.match]) c.match = sv.fail[c.match - 1];
      if (b == ps[c.match]) ++c.match;
      if (c.match < plen) continue;
      c.match = sv.fail[plen - 1];
      if (!poll_seen(c, now, c.stored + static_cast<long long>(i) + 1)) {
        take = i + 1;
        why.format("at poll %ld", c.polls);
        break;
      }
    }
  }
  if (c.file >= 0 && take > 0 && write_all(c.file, d, take) < 0) {
    sim_event(svc, "connection %d: storing failed: %s", c.number, strerror(errno));
    close(c.file);
    c.file = -1;
  }
  c.stored += static_cast<long long>(take);
  if (!why.empty()) {
    drop_conn(c, why.c_str());
    return false;
  }
  Ms now = now_ms();
  if (c.drops && cfg.drop_idle >= 0 && take > 0) c.idle_at = now + cfg.drop_idle;
  if (c.drops && !c.stall_done && cfg.stall_bytes >= 0 && c.stored >= cfg.stall_bytes) {
    c.stalled = c.stall_done = true;
    c.idle_at = -1;
    c.stall_until = cfg.stall_for >= 0 ? now + cfg.stall_for : -1;
    if (c.stall_until >= 0)
      sim_event(svc, "connection %d: stalled after %lld bytes, reading again in %lld ms", c.number,
                c.stored, cfg.stall_for);
    else
      sim_event(svc, "connection %d: stalled after %lld bytes, reading no more", c.number,
                c.stored);
  }
  return true;
}

// The bytes the next read may take: up to a stall or a drop, when one is
// due, so that what korsim does not take stays unread (a drop with bytes
// unread makes the system reset the connection, as a stopped server's).
size_t read_room(const Conn& c, size_t room) {
  if (!c.drops) return room;
  long long limit = -1;
  if (!c.stall_done && cfg.stall_bytes >= 0) limit = cfg.stall_bytes;
  if (cfg.drop_bytes >= 0 && (limit < 0 || cfg.drop_bytes < limit)) limit = cfg.drop_bytes;
  if (limit < 0) return room;
  long long left = limit - c.stored;
  return left < static_cast<long long>(room) ? static_cast<size_t>(left > 0 ? left : 0) : room;
}

void on_readable(Conn& c) {
  static unsigned char d[16384];
  size_t room = read_room(c, sizeof d);
  if (room == 0) {  // the stall begins before any byte (--stall-after-bytes=0)
    take_bytes(c, d, 0);
    return;
  }
  ssize_t n = recv(c.fd, d, room, 0);
  if (n > 0) {
    take_bytes(c, d, static_cast<size_t>(n));
    return;
  }
  if (n == 0 && cfg.keep_open > 0) {
    c.close_at = now_ms() + cfg.keep_open;
    c.idle_at = -1;
    sim_event(svc, "connection %d: the sender ended its data, %lld bytes stored; kept open %lld ms",
              c.number, c.stored, cfg.keep_open);
  } else if (n == 0) {
    end_conn(c, "closed by the peer", false);
  } else if (errno != EAGAIN && errno != EINTR) {
    FixedText<96> how;
    how.format("ended by the peer (%s)", strerror(errno));
    end_conn(c, how.c_str(), false);
  }
}

void run_timers(Ms now) {
  if (sv.listen_at > 0 && now >= sv.listen_at) {
    sv.listen_at = 0;
    for (int i = 0; i < sv.listener_count; ++i) {
      Listener& l = sv.listeners[i];
      if (listen(l.fd, 8) == 0) {
        l.listening = true;
        sim_event(svc, "data port %u: listening", l.port);
      } else {
        sim_event(svc, "data port %u: listen failed: %s", l.port, strerror(errno));
      }
    }
  }
  for (Job& j : sv.jobs)
    if (j.used && now >= j.due) job_due(j, now);
  for (Retry& r : sv.retries)
    if (r.used && now >= r.due) {
      r.used = false;
      start_callback(r.job, r.to, r.from, r.stranger, r.tries);
    }
  for (Conn& c : sv.conns) {
    if (!c.used || c.connecting) continue;
    if (c.answer_at >= 0 && now >= c.answer_at) send_answer(c, now);
    if (c.drop_at >= 0 && now >= c.drop_at) {
      FixedText<64> why;
      why.format("after %lld ms", cfg.drop_after);
      drop_conn(c, why.c_str());
      continue;
    }
    if (c.idle_at >= 0 && now >= c.idle_at) {
      FixedText<64> why;
      why.format("after %lld ms without data, %lld bytes", cfg.drop_idle, c.stored);
      drop_conn(c, why.c_str());
      continue;
    }
    if (c.stalled && c.stall_until >= 0 && now >= c.stall_until) {
      c.stalled = false;
      sim_event(svc, "connection %d: reading again", c.number);
    }
    if (c.close_at >= 0 && now >= c.close_at) end_conn(c, "closed after being kept open", false);
  }
}

int next_timeout(Ms now) {
  Ms next = -1;
  auto consider = [&](Ms at) {
    if (at >= 0 && (next < 0 || at < next)) next = at;
  };
  if (sv.listen_at > 0) consider(sv.listen_at);
  for (const Job& j : sv.jobs)
    if (j.used) consider(j.due);
  for (const Retry& r : sv.retries)
    if (r.used) consider(r.due);
  for (const Conn& c : sv.conns)
    if (c.used && !c.connecting) {
      consider(c.answer_at);
      consider(c.drop_at);
      consider(c.idle_at);
      consider(c.close_at);
      if (c.stalled) consider(c.stall_until);
    }
  if (next < 0) return -1;
  Ms wait = next - now;
  if (wait < 0) wait = 0;
  if (wait > 60000) wait = 60000;
  return static_cast<int>(wait);
}

int open_udp() {
  sv.udp = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (sv.udp < 0) {
    fprintf(stderr, "korsim: queue service: socket: %s\n", strerror(errno));
    return -1;
  }
  sockaddr_in at = sv.self;
  at.sin_port = htons(static_cast<uint16_t>(cfg.queue_port));
  if (bind(sv.udp, reinterpret_cast<sockaddr*>(&at), sizeof at) < 0) {
    fprintf(stderr, "korsim: queue service: cannot bind %s: %s\n", addr_text(at).c_str(),
            strerror(errno));
    return -1;
  }
  sim_event(svc, "queue service on %s", addr_text(at).c_str());
  if (!cfg.report_stranger.empty()) {
    sv.stranger_udp = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in from = at;
    from.sin_addr = sv.report_stranger_addr;
    if (sv.stranger_udp < 0 ||
        bind(sv.stranger_udp, reinterpret_cast<sockaddr*>(&from), sizeof from) < 0) {
      fprintf(stderr, "korsim: --report-stranger: cannot bind %s: %s\n", addr_text(from).c_str(),
              strerror(errno));
      return -1;
    }
  }
  return 0;
}

int open_listeners() {
  for (int i = 0; i < cfg.data_port_count; ++i) {
    Listener& l = sv.listeners[sv.listener_count];
    l.port = cfg.data_ports[i];
    l.listening = false;
    l.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (l.fd < 0) {
      fprintf(stderr, "korsim: data port %u: socket: %s\n", l.port, strerror(errno));
      return -1;
    }
    ++sv.listener_count;
    int one = 1;
    setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    small_receive_buffer(l.fd);
    sockaddr_in at = sv.self;
    at.sin_port = htons(static_cast<uint16_t>(l.port));
    if (bind(l.fd, reinterpret_cast<sockaddr*>(&at), sizeof at) < 0) {
      fprintf(stderr, "korsim: data port: cannot bind %s: %s\n", addr_text(at).c_str(),
              strerror(errno));
      return -1;
    }
    // A bound socket that does not listen makes the system refuse every
    // connect to it, which is what a server that is not ready does.
    if (cfg.refuse_for > 0) {
      sim_event(svc, "data port %u on %s: refusing connections for %lld ms", l.port,
                sv.common->addr, cfg.refuse_for);
      continue;
    }
    if (listen(l.fd, 8) < 0) {
      fprintf(stderr, "korsim: data port %u: listen: %s\n", l.port, strerror(errno));
      return -1;
    }
    l.listening = true;
    sim_event(svc, "data port %u on %s: listening", l.port, sv.common->addr);
  }
  return 0;
}

int run(const SimCommon& common) {
  sv.common = &common;
  sv.self = sockaddr_in{};
  sv.self.sin_family = AF_INET;
  if (inet_pton(AF_INET, common.addr, &sv.self.sin_addr) != 1) {
    fprintf(stderr, "korsim: printer service: bad address %s\n", common.addr);
    return sim_bad_setup;
  }
  sv.callback_addr = sv.self.sin_addr;
  struct {
    const char* option;
    const FixedText<INET_ADDRSTRLEN>& text;
    in_addr& addr;
  } others[] = {
      {"callback-from", cfg.callback_from, sv.callback_addr},
      {"callback-stranger", cfg.callback_stranger, sv.stranger_addr},
      {"report-stranger", cfg.report_stranger, sv.report_stranger_addr},
  };
  for (auto& o : others) {
    if (o.text.empty()) continue;
    inet_pton(AF_INET, o.text.c_str(), &o.addr);
    if (!common.any_addr && (ntohl(o.addr.s_addr) >> 24) != 127) {
      fprintf(stderr, "korsim: --%s=%s is not a loopback address; add --any-addr\n", o.option,
              o.text.c_str());
      return sim_bad_setup;
    }
  }
  struct stat st {};
  if (stat(common.out_dir, &st) < 0 || !S_ISDIR(st.st_mode) || access(common.out_dir, W_OK) != 0) {
    fprintf(stderr, "korsim: printer service: --out=%s is not a writable directory\n",
            common.out_dir);
    return sim_bad_setup;
  }
  compute_failure_table();
  if (cfg.queue && open_udp() < 0) return sim_bad_setup;
  if (open_listeners() < 0) return sim_bad_setup;
  if (cfg.refuse_for > 0) sv.listen_at = now_ms() + cfg.refuse_for;
  sim_event(svc, "ready");

  // poll() entries: the queue service, the listeners, the connections.
  constexpr int max_fds = 1 + max_ports + max_conns;
  pollfd fds[max_fds];
  enum class What { udp, listener, conn };
  struct Owner {
    What what;
    int index;
    int number;  // the connection's number, to tell a slot taken over since
  } owners[max_fds];

  while (true) {
    Ms now = now_ms();
    run_timers(now);
    int n = 0;
    if (sv.udp >= 0) {
      fds[n] = {sv.udp, POLLIN, 0};
      owners[n++] = {What::udp, 0, 0};
    }
    for (int i = 0; i < sv.listener_count; ++i)
      if (sv.listeners[i].listening) {
        fds[n] = {sv.listeners[i].fd, POLLIN, 0};
        owners[n++] = {What::listener, i, 0};
      }
    // A stalled connection, or one kept open after its sender's end, is not
    // read: its bytes wait, its end is not seen.
    for (int i = 0; i < max_conns; ++i)
      if (sv.conns[i].used && !sv.conns[i].stalled && sv.conns[i].close_at < 0) {
        fds[n] = {sv.conns[i].fd, static_cast<short>(sv.conns[i].connecting ? POLLOUT : POLLIN), 0};
        owners[n++] = {What::conn, i, sv.conns[i].number};
      }
    int ready = poll(fds, static_cast<nfds_t>(n), next_timeout(now_ms()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      fprintf(stderr, "korsim: printer service: poll: %s\n", strerror(errno));
      return sim_failed;
    }
    for (int i = 0; i < n && ready > 0; ++i) {
      if (fds[i].revents == 0) continue;
      --ready;
      switch (owners[i].what) {
        case What::udp:
          on_datagram();
          break;
        case What::listener:
          on_accept(sv.listeners[owners[i].index]);
          break;
        case What::conn: {
          Conn& c = sv.conns[owners[i].index];
          // A slot ended earlier in this round may hold a new connection by now.
          if (!c.used || c.number != owners[i].number) break;
          if (c.connecting)
            on_connected(c);
          else
            on_readable(c);
          break;
        }
      }
    }
  }
}

}  // namespace

const SimService printer_service = {"printer", &printer_options, enabled, run};
