#include "checked_open.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

int refuse(int fd, const char* reason, const char** why) {
  close(fd);
  if (why != nullptr) *why = reason;
  errno = EPERM;
  return -2;
}

// What the checks need of an open file.
struct FileFacts {
  mode_t mode;
  uid_t uid;
  nlink_t nlink;
};

// Asks statx for the kind, owner and names alone. A stat that also reads the
// change time marks it as seen, and a file system with fine-grained stamps
// (ext4 on recent Linux kernels, among others) then gives the next write a
// stamp of its own and writes the inode again, where a write within the same
// clock tick would otherwise leave it as it is: an append after every checked
// open would cost an inode update each time. The descriptor goes without a
// name (a null path, Linux 6.11 on), which spares the kernel copying and
// looking up an empty one; an older kernel refuses that (EFAULT) and is asked
// with "" instead. fstat where statx fails (an old kernel, or a system call
// filter that refuses it) or leaves one out.
int file_facts(int fd, FileFacts& f) {
  constexpr unsigned wanted = STATX_TYPE | STATX_UID | STATX_NLINK;
  struct statx sx;
  // glibc's statx takes no null path; the system call does.
  long r = syscall(SYS_statx, fd, static_cast<const char*>(nullptr), AT_EMPTY_PATH, wanted, &sx);
  if (r != 0 && errno == EFAULT) r = statx(fd, "", AT_EMPTY_PATH, wanted, &sx);
  if (r == 0 && (sx.stx_mask & wanted) == wanted) {
    f = {static_cast<mode_t>(sx.stx_mode), static_cast<uid_t>(sx.stx_uid),
         static_cast<nlink_t>(sx.stx_nlink)};
    return 0;
  }
  struct stat st;
  if (fstat(fd, &st) < 0) return -1;
  f = {st.st_mode, st.st_uid, st.st_nlink};
  return 0;
}

// The same for a descriptor just opened, which is closed when its facts
// cannot be had (errno kept).
int open_file_facts(int fd, FileFacts& f) {
  if (file_facts(fd, f) == 0) return 0;
  int err = errno;
  close(fd);
  errno = err;
  return -1;
}

}  // namespace

int open_checked(const char* path, int flags, mode_t mode, FileOwner owner, const char** why) {
  bool truncate = (flags & O_TRUNC) != 0;
  // Not blocking while opening: a planted FIFO or device must not hold the
  // program before it is looked at.
  int open_flags = (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = open(path, open_flags, mode);
  if (fd < 0) {
    int err = errno;
    // What stands there, when the open failed because of it: a link (which
    // O_NOFOLLOW does not open) or a FIFO without a reader.
    struct stat ls;
    const char* reason = nullptr;
    if ((err == ELOOP || err == ENXIO) && lstat(path, &ls) == 0)
      reason = S_ISLNK(ls.st_mode)   ? "a symbolic link"
               : S_ISREG(ls.st_mode) ? nullptr
                                     : "not a regular file";
    if (reason != nullptr && why != nullptr) *why = reason;
    errno = err;
    return reason != nullptr ? -2 : -1;
  }
  FileFacts st;
  if (open_file_facts(fd, st) < 0) return -1;
  if (!S_ISREG(st.mode)) return refuse(fd, "not a regular file", why);
  if (owner == FileOwner::me) {
    if (st.uid != geteuid()) return refuse(fd, "a file of another user", why);
    if (st.nlink != 1) return refuse(fd, "a file with more than one name", why);
  }
  if (truncate && ftruncate(fd, 0) < 0) {
    int err = errno;
    close(fd);
    errno = err;
    return -3;
  }
  return fd;
}

int open_regular_input(const char* path) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  FileFacts st;
  if (open_file_facts(fd, st) < 0) return -1;
  if (!S_ISREG(st.mode)) {
    close(fd);
    errno = EPERM;
    return -2;
  }
  return fd;
}

int make_blocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  return (flags & O_NONBLOCK) == 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 ? 0 : -1;
}
