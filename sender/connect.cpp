// Getting the data connection: the server's call-back in queued mode, or a
// direct connection to the printer's TCP port.
#include "sender/connect.h"

#include <arpa/inet.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>

#include "common/clock.h"
#include "sender/outcome.h"
#include "sender/queue.h"
#include "sender/state.h"
#include "sender/timers.h"
#include "transport/transport.h"

namespace {

constexpr int callback_wait_seconds = 60;
constexpr int report_wait_seconds = 1;
// The print server's silence a queue cycle bears: five waits for a call-back
// and a report, counted in time since the server's last word.
constexpr long silence_limit = 5L * (callback_wait_seconds + report_wait_seconds);

void close_queue_endpoints() {
  if (sender.udpskt >= 0) endpoint_close(sender.udpskt);
  if (sender.tcpskt >= 0) endpoint_close(sender.tcpskt);
  sender.udpskt = sender.tcpskt = -1;
}

constexpr int stranger_refused = -2;

// Waits up to seconds for the call-back and accepts it when it comes from
// the print server itself. A call from any other address is closed at once:
// only the server may take the job. -1 when no call came, stranger_refused
// when a stranger's was closed.
int accept_callback(int seconds) {
  int len = sizeof(sockaddr_in);
  int fd = l___accept(sender.tcpskt, &sender.host_tmp_addr, &len, seconds);
  if (fd < 0) return -1;
  if (sender.host_tmp_addr.sin_addr.s_addr != sender.target_address) {
    const auto* a = reinterpret_cast<const unsigned char*>(&sender.host_tmp_addr.sin_addr);
    logstamped("Refused call from %d.%d.%d.%d: not the print server\n", a[0], a[1], a[2], a[3]);
    logflush();
    endpoint_close(fd);
    return stranger_refused;
  }
  return fd;
}

// Seconds the server has been silent since last_word; a clock set back
// starts the count again rather than stretching it.
long silence_since(time_t& last_word) {
  time_t now = kor_now();
  if (now < last_word) last_word = now;
  return static_cast<long>(now - last_word);
}

// What a status report from the print server does to the cycle: 2 when it
// was progress (the wait goes on), else the cycle's result.
constexpr int keep_waiting = 2;
int act_on_report() {
  int status = report_server_status(sender.statblk);
  if (status == 1) return keep_waiting;
  if (status == 0) return 1;
  if (status == -2) {
    write_error("connection failed, operator deleted");
    return 1;
  }
  write_error("connection failed, rejected");
  return -1;
}

// One queue cycle. 0: connected; 1: try another cycle; -1: give up.
int queue_cycle() {
  if (tcp_open() < 0) exit(EXIT_NOT_DELIVERED);
  if (queue_print_job(sender.job_id) < 0) exit(EXIT_NOT_DELIVERED);
  listen_for_callback(sender.tcpskt);
  // One wait on the listener and the datagram endpoint together: a call or
  // a report is taken the moment it arrives. The server's last word is its
  // answer to the request, then each progress report. A stranger's call or
  // datagram ends a wait early, but the time it took counts as the server's
  // silence all the same, so strangers can neither hold the cycle open nor
  // end it sooner. No wait reaches past the end of the silence the cycle
  // bears.
  time_t last_word = kor_now();
  for (;;) {
    long left = silence_limit - silence_since(last_word);
    if (left <= 0) {
      write_error("connection failed, timeout");
      return 1;
    }
    int wait = left < callback_wait_seconds ? static_cast<int>(left) : callback_wait_seconds;
    int ready = wait_call_or_datagram(sender.tcpskt, sender.udpskt, wait);
    if (ready < 0) {
      if (errno != EINTR) kor_sleep(report_wait_seconds);  // no busy loop on a failing wait
      continue;
    }
    // A report that came with the call is read first: what the server said
    // before it called is logged and obeyed.
    if (ready & datagram_waiting) {
      int n =
          l___recv_dg(sender.udpskt, sender.statblk, sizeof sender.statblk, report_wait_seconds);
      if (n >= 0 && from_print_server()) {
        int acted = act_on_report();
        if (acted != keep_waiting) return acted;
        last_word = kor_now();
      }
    }
    if ((ready & call_waiting) == 0) continue;
    int fd = accept_callback(report_wait_seconds);
    if (fd >= 0) {
      sender.conskt = fd;
      catch_signal(SIGPIPE, keep_fail);
      return 0;
    }
  }
}

int queued_connection() {
  while (sender.do_queue) {
    int r = queue_cycle();
    if (r <= 0) return r;
    if (tries_exhausted()) {
      write_error("qensend termination: cannot connect");
      return -1;
    }
    close_queue_endpoints();
    wait_time(sender.attempt_number);
  }
  return -1;
}

int direct_connection() {
  zap_string(&sender.serv_tmp_addr, sizeof sender.serv_tmp_addr);
  sender.serv_tmp_addr.sin_family = AF_INET;
  sender.serv_tmp_addr.sin_addr.s_addr = sender.target_address;
  sender.serv_tmp_addr.sin_port = sender.target_tport;
  if (sender.target_tport == 0) {
    write_error("no TCP port specified");
    return -1;
  }
  for (;;) {
    if (direct_endpoint() < 0) return -1;
    if (connect_endpoint(sender.conskt, &sender.serv_tmp_addr) < 0) {
      logstamped("Connect failed. errno = %d.\n", errno);
    } else {
      after_direct_connect();
      if (sender.connection_delay <= 0) return 0;
      // The printer may drop a connection it has just accepted; only one that
      // stays up, or has already said something, counts.
      char junk[1024];
      if (netread(sender.conskt, junk, sizeof junk, sender.connection_delay) > 0 || errno == EINTR)
        return 0;
      logstamped("Stability read failed. errno = %d.\n", errno);
    }
    if (tries_exhausted()) {
      write_error("can't connect to the printer. retries exhausted");
      return -1;
    }
    logflush();
    endpoint_close(sender.conskt);
    sender.conskt = -1;
    wait_time(sender.attempt_number);
  }
}

}  // namespace

int get_connected() { return sender.do_queue ? queued_connection() : direct_connection(); }
