#include "spooler/cups/spool_job.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/io.h"
#include "common/private_file.h"

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens the lock file, never through a link, and takes its lock. A lock file
// another job removed while we waited is opened afresh. -1: errno tells.
int take_lock(const char* path) {
  for (;;) {
    // Only a plain file of our own, with no second name, is the lock.
    int fd = open_private_as(path, O_RDWR, PrivateOpen::keep);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) < 0) {
      if (fd >= 0) close(fd);
      return -1;
    }
    int r;
    do r = flock(fd, LOCK_EX);
    while (r < 0 && errno == EINTR);
    struct stat now;
    if (r == 0 && lstat(path, &now) == 0 && same_file(st, now)) return fd;
    close(fd);
    if (r < 0) return -1;
  }
}

// Creates the control file with nothing in its place; a control file of
// the same name is a leftover of a job that ended without cleaning up (we
// hold the lock), and gives way.
int create_control(const char* path) {
  for (int tries = 0; tries < 2; ++tries) {
    int fd = open_private(path, PrivateOpen::fresh);
    if (fd >= 0 || errno != EEXIST) return fd < 0 ? -1 : fd;
    unlink(path);
  }
  return -1;
}

// The host part of the files' names: letters, digits, dots and dashes.
void name_host(const char* host, FixedText<40>& out) {
  std::size_t n = 0;
  for (const char* p = host; *p != '\0' && n < sizeof out.buf - 1; ++p) {
    char c = *p;
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '.' || c == '-';
    if (plain) out.buf[n++] = c;
  }
  out.buf[n] = '\0';
  if (n == 0) out.assign("localhost");
}

void fail(FixedText<160>& why, const char* what, const char* path) {
  why.format("%s %s: %s", what, path, strerror(errno));
}

}  // namespace

void control_value(const char* value, std::size_t max, FixedText<256>& out) {
  if (max > sizeof out.buf - 1) max = sizeof out.buf - 1;
  std::size_t n = text_fitting(value, max);
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    out.buf[i] = (c < 0x20 || c == 0x7F) ? ' ' : value[i];
  }
  out.buf[n] = '\0';
}

int spool_job_begin(const char* dir, const ControlFields& fields, SpoolJob& job,
                    FixedText<160>& why) {
  FixedText<40> host;
  name_host(fields.host, host);
  FixedText<64> control_name;
  control_name.format("cfA%03ld%s", fields.job_number % 1000, host.c_str());
  if (!job.lock_path.format("%s/lock", dir) ||
      !job.control_path.format("%s/%s", dir, control_name.c_str())) {
    why.format("spool directory name too long: %s", dir);
    return -1;
  }

  job.lock_fd = take_lock(job.lock_path.c_str());
  if (job.lock_fd < 0) {
    fail(why, "cannot lock", job.lock_path.c_str());
    return -1;
  }
  FixedText<128> lock_text;
  lock_text.format("%ld\n%s\n", static_cast<long>(getpid()), control_name.c_str());
  if (ftruncate(job.lock_fd, 0) < 0 ||
      write_all(job.lock_fd, lock_text.c_str(), lock_text.size()) < 0) {
    fail(why, "cannot write", job.lock_path.c_str());
    spool_job_end(job);
    return -1;
  }

  int cf = create_control(job.control_path.c_str());
  if (cf < 0) {
    fail(why, "cannot create", job.control_path.c_str());
    job.control_path.clear();
    spool_job_end(job);
    return -1;
  }
  FixedText<256> h, p, j, n;
  control_value(fields.host, 99, h);
  control_value(fields.user, 99, p);
  control_value(fields.title, 99, j);
  control_value(fields.name, 131, n);
  FixedText<64> data_name;
  data_name.format("df%s", control_name.c_str() + 2);
  FixedText<1024> text;
  text.format("H%s\nP%s\nJ%s\nC%s\nf%s\nU%s\nN%s\n", h.c_str(), p.c_str(), j.c_str(), h.c_str(),
              data_name.c_str(), data_name.c_str(), n.c_str());
  bool written = write_all(cf, text.c_str(), text.size()) >= 0;
  if (close(cf) < 0) written = false;
  if (!written) {
    fail(why, "cannot write", job.control_path.c_str());
    spool_job_end(job);
    return -1;
  }
  return 0;
}

void spool_job_end(SpoolJob& job) {
  if (!job.control_path.empty()) unlink(job.control_path.c_str());
  job.control_path.clear();
  if (job.lock_fd >= 0) {
    // The name goes while we still hold the lock; a job waiting for it then
    // finds the name gone and makes a fresh lock file.
    unlink(job.lock_path.c_str());
    close(job.lock_fd);
  }
  job.lock_fd = -1;
}
