#include "accounting/collector.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/clock.h"
#include "common/logwriter.h"
#include "common/paths.h"

CollectorState collector;

static void log_error(const char* message) {
  write_error(collector.lfp, collector.timestamp, collector_error_header, message);
}

// An error line naming the accounting file and the system's reason. A path
// too long for the line is left out rather than the reason.
static void log_file_error(const char* what, int err) {
  FixedText<256> line;
  if (!line.format("qe_echo: %s %s: %s; record not acknowledged", what,
                   collector.datafile.c_str(), strerror(err)))
    line.format("qe_echo: %s the accounting file: %s; record not acknowledged", what,
                strerror(err));
  log_error(line.c_str());
}

int collector_start(const char* pname) {
  collector.pname = pname;
  if (builtin_path("/tmp/KORACC.log", collector.logfile) < 0 ||
      builtin_path("/usr/kor/bin/RA_ACCOUNT", collector.datafile) < 0) {
    fprintf(stderr, "%s: KOR_ROOT is too long for the built-in paths\n", pname);
    return -1;
  }
  collector.lfp = fopen(collector.logfile.c_str(), "w");
  if (collector.lfp == nullptr) {
    fprintf(stderr, "%s: can't create log %s: %s\n", pname, collector.logfile.c_str(),
            strerror(errno));
    return -1;
  }
  fputs("Accounting log Established\n", collector.lfp);
  collector.timestamp = kor_now();
  signal(SIGTERM, SIG_IGN);
  // A write past the file size limit must come back as a failed write that
  // the loop can undo, not kill the daemon in the middle of a block.
  signal(SIGXFSZ, SIG_IGN);
  logtime(collector.lfp, collector.timestamp);
  fputs("Accounting log Established\n", collector.lfp);
  return 0;
}

int open_collector_socket() {
  int sock = socket(AF_INET, SOCK_DGRAM, 0);
  if (sock < 0) {
    int err = errno;
    log_error("server: can't open datagram socket");
    fprintf(stderr, "%s: can't open datagram socket: %s\n", collector.pname, strerror(err));
    return -1;
  }
  sockaddr_in local;
  memset(&local, 0, sizeof local);
  local.sin_family = AF_INET;
  local.sin_port = htons(accounting_port);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
    int err = errno;
    log_error("server: can't bind local address");
    fprintf(stderr, "%s: can't bind UDP port %u: %s\n", collector.pname, accounting_port,
            strerror(err));
    close(sock);
    return -2;
  }
  return sock;
}

void qen_work(const unsigned char* record, unsigned char* ack) {
  AccountingAck a;
  make_ack(record, a);
  memcpy(ack, &a, ack_size);
}

// Takes back the bytes a failed append left behind, so the file stays a
// sequence of whole blocks.
static void cut_back(int fd, off_t size) {
  if (ftruncate(fd, size) < 0) log_file_error("can't remove a partial block from", errno);
}

int store_record(const unsigned char* block) {
  int fd = open(collector.datafile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    log_file_error("can't open accounting file", errno);
    return -1;
  }
  collector.dpfp = fdopen(fd, "a");
  if (collector.dpfp == nullptr) {
    log_file_error("can't open accounting file", errno);
    close(fd);
    return -1;
  }
  // Only this daemon appends (it holds the port), so the size now is where
  // this block begins.
  struct stat st;
  off_t before = fstat(fd, &st) == 0 ? st.st_size : -1;

  int result = 0;
  // One write, past the stream's buffer: the block reaches the file whole or
  // the call says it did not.
  ssize_t n = write(fd, block, record_size);
  if (n != static_cast<ssize_t>(record_size)) {
    if (n < 0) {
      log_file_error("can't write accounting file", errno);
    } else {
      FixedText<256> line;
      if (!line.format("qe_echo: accounting file %s took %zd of %zu bytes; record not "
                       "acknowledged",
                       collector.datafile.c_str(), n, record_size))
        line.format("qe_echo: accounting file took %zd of %zu bytes; record not acknowledged",
                    n, record_size);
      log_error(line.c_str());
      if (before >= 0) cut_back(fd, before);
    }
    result = -2;
  } else if (fsync(fd) < 0) {
    log_file_error("can't flush accounting file", errno);
    if (before >= 0) cut_back(fd, before);
    result = -3;
  }
  // The block is on stable storage by now; a failing close cannot lose it.
  fclose(collector.dpfp);
  collector.dpfp = nullptr;
  return result;
}

int echo_one(int sock, sockaddr* from, socklen_t fromlen) {
  memset(collector.mesg, 0, sizeof collector.mesg);
  socklen_t len = fromlen;
  // A longer datagram is cut to the buffer: its first 512 bytes are the record.
  ssize_t n = recvfrom(sock, collector.mesg, sizeof collector.mesg, 0, from, &len);
  if (n < 0) {
    log_error("qe_echo: recvfrom error");
    return -1;
  }
  qen_work(collector.mesg, collector.mesg1);
  if (store_record(collector.mesg) < 0) return -2;
  ssize_t sent = sendto(sock, collector.mesg1, sizeof collector.mesg1, 0, from, len);
  if (sent != static_cast<ssize_t>(sizeof collector.mesg1)) {
    log_error("qe_echo: sendto error");
    return -3;
  }
  return 0;
}

void qe_echo(int sock, sockaddr* from, socklen_t fromlen) {
  for (;;) echo_one(sock, from, fromlen);
}
