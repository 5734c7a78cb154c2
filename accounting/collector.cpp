#include "accounting/collector.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/checked_open.h"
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
  if (!line.format("qe_echo: %s %s: %s; record not acknowledged", what, collector.datafile.c_str(),
                   strerror(err)))
    line.format("qe_echo: %s the accounting file: %s; record not acknowledged", what,
                strerror(err));
  log_error(line.c_str());
}

// The refusal of the accounting file, in the log and on standard error.
// where names the step as the log's other lines do ("server", "qe_echo").
static void log_refusal(const char* where, const char* why, const char* after) {
  FixedText<256> line;
  if (!line.format("%s: refused accounting file %s: %s%s", where, collector.datafile.c_str(), why,
                   after))
    line.format("%s: refused the accounting file: %s%s", where, why, after);
  log_error(line.c_str());
  fprintf(stderr, "%s: refused accounting file %s: %s\n", collector.pname,
          collector.datafile.c_str(), why);
}

// The log lives in a directory everyone can write: it is taken only as a
// regular file of this user's with no other name, and emptied only once
// checked. Anything else at its name is refused, never replaced, so no file
// of someone else's is touched.
static FILE* open_log(const char* pname) {
  const char* why = nullptr;
  int fd = open_checked(collector.logfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666,
                        FileOwner::me, &why);
  if (fd == -2) {
    fprintf(stderr, "%s: refused log %s: %s\n", pname, collector.logfile.c_str(), why);
    return nullptr;
  }
  FILE* f = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (f == nullptr) {
    fprintf(stderr, "%s: can't create log %s: %s\n", pname, collector.logfile.c_str(),
            strerror(errno));
    if (fd >= 0) close(fd);
  }
  return f;
}

// Whatever stands at the accounting file's name before the first record must
// be one the daemon may append to; it is looked at, not created or changed.
static int check_accounting_file() {
  const char* why = nullptr;
  int fd =
      open_checked(collector.datafile.c_str(), O_WRONLY | O_APPEND, 0, FileOwner::anyone, &why);
  if (fd >= 0) close(fd);
  if (fd != -2) return 0;
  log_refusal("server", why, "; not started");
  return -1;
}

int collector_start(const char* pname) {
  collector.pname = pname;
  if (builtin_path("/tmp/KORACC.log", collector.logfile) < 0 ||
      builtin_path("/usr/kor/bin/RA_ACCOUNT", collector.datafile) < 0) {
    fprintf(stderr, "%s: KOR_ROOT is too long for the built-in paths\n", pname);
    return -1;
  }
  collector.lfp = open_log(pname);
  if (collector.lfp == nullptr) return -1;
  fputs("Accounting log Established\n", collector.lfp);
  collector.timestamp = kor_now();
  signal(SIGTERM, SIG_IGN);
  // SIGINT is how tallyd is stopped, even when it was started from a shell
  // that left it ignored (a command run with & in a script).
  signal(SIGINT, SIG_DFL);
  // A write past the file size limit must come back as a failed write that
  // the loop can undo, not kill the daemon in the middle of a block.
  signal(SIGXFSZ, SIG_IGN);
  logtime(collector.lfp, collector.timestamp);
  fputs("Accounting log Established\n", collector.lfp);
  return check_accounting_file();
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

// Takes back the n bytes a failed append left at the end of the file, so
// that it stays a sequence of whole blocks. Only this daemon appends (it
// holds the port), so they are the file's last n bytes.
static void cut_back(int fd, ssize_t n) {
  struct stat st;
  if (fstat(fd, &st) < 0 || ftruncate(fd, st.st_size - n) < 0)
    log_file_error("can't remove a partial block from", errno);
}

int store_records(const iovec* blocks, unsigned count) {
  const char* why = nullptr;
  int fd = open_checked(collector.datafile.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0666,
                        FileOwner::anyone, &why);
  if (fd == -2) {
    log_refusal("qe_echo", why, "; record not acknowledged");
    return -4;
  }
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
  int result = 0;
  // One write, past the stream's buffer: the blocks reach the file whole and
  // in order, or the call says they did not.
  size_t want = count * record_size;
  ssize_t n = writev(fd, blocks, static_cast<int>(count));
  if (n != static_cast<ssize_t>(want)) {
    if (n < 0) {
      log_file_error("can't write accounting file", errno);
    } else {
      FixedText<256> line;
      if (!line.format("qe_echo: accounting file %s took %zd of %zu bytes; record not "
                       "acknowledged",
                       collector.datafile.c_str(), n, want))
        line.format("qe_echo: accounting file took %zd of %zu bytes; record not acknowledged", n,
                    want);
      log_error(line.c_str());
      cut_back(fd, n);
    }
    result = -2;
    // The blocks and the file's new size reach stable storage before any
    // acknowledgement leaves; the file's times need not wait for them.
  } else if (fdatasync(fd) < 0) {
    log_file_error("can't flush accounting file", errno);
    cut_back(fd, n);
    result = -3;
  }
  // The blocks are on stable storage by now; a failing close cannot lose them.
  fclose(collector.dpfp);
  collector.dpfp = nullptr;
  return result;
}

int store_record(const unsigned char* block) {
  iovec one = {const_cast<unsigned char*>(block), record_size};
  return store_records(&one, 1);
}

// The batch's slot i: its record, its acknowledgement and its sender's
// address. Slot 0 is the record being handled in mesg and mesg1.
static unsigned char* record_at(unsigned i) {
  return i == 0 ? collector.mesg : collector.more[i - 1];
}
static unsigned char* ack_at(unsigned i) {
  return i == 0 ? collector.mesg1 : collector.more_acks[i - 1];
}

int echo_batch(int sock, sockaddr* from, socklen_t fromlen) {
  iovec blocks[batch_records], acks[batch_records];
  mmsghdr msgs[batch_records];
  memset(msgs, 0, sizeof msgs);
  for (unsigned i = 0; i < batch_records; ++i) {
    blocks[i] = {record_at(i), record_size};
    msgs[i].msg_hdr.msg_iov = &blocks[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = i == 0 ? static_cast<void*>(from) : &collector.more_from[i - 1];
    msgs[i].msg_hdr.msg_namelen = i == 0 ? fromlen : sizeof collector.more_from[0];
  }
  // Waits for the first record only; those already behind it come along. A
  // longer datagram is cut to its slot: its first 512 bytes are the record.
  int got = recvmmsg(sock, msgs, batch_records, MSG_WAITFORONE, nullptr);
  if (got <= 0) {
    log_error("qe_echo: recvfrom error");
    return -1;
  }
  unsigned count = static_cast<unsigned>(got);
  for (unsigned i = 0; i < count; ++i) {
    // The block is the datagram's bytes, then zeros up to 512.
    unsigned char* rec = record_at(i);
    memset(rec + msgs[i].msg_len, 0, record_size - msgs[i].msg_len);
    qen_work(rec, ack_at(i));
  }
  int stored = store_records(blocks, count);
  if (stored == -4) return -4;
  if (stored < 0) return -2;
  for (unsigned i = 0; i < count; ++i) {
    acks[i] = {ack_at(i), ack_size};
    msgs[i].msg_hdr.msg_iov = &acks[i];
  }
  // The acknowledgements leave in the order their records came; one that
  // does not go out whole is said in the log and the rest still go.
  int result = 0;
  for (unsigned at = 0; at < count;) {
    int sent = sendmmsg(sock, msgs + at, count - at, 0);
    unsigned through = sent > 0 ? at + static_cast<unsigned>(sent) : at + 1;
    for (unsigned i = at; i < through; ++i) {
      if (sent > 0 && msgs[i].msg_len == ack_size) continue;
      log_error("qe_echo: sendto error");
      result = -3;
    }
    at = through;
  }
  return result;
}

int qe_echo(int sock, sockaddr* from, socklen_t fromlen) {
  while (echo_batch(sock, from, fromlen) != -4) {}
  return -1;
}
