#include "private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "checked_open.h"

int open_private_as(const char* path, int access, PrivateOpen how, const char** why) {
  int flags = access | O_CREAT;
  if (how == PrivateOpen::fresh) flags |= O_EXCL;
  if (how == PrivateOpen::reuse) flags |= O_TRUNC;
  const char* reason = nullptr;
  int fd = open_checked(path, flags, 0600, FileOwner::me, &reason);
  if (fd == -2 && why != nullptr) *why = reason;
  return fd < 0 && fd != -2 ? -1 : fd;
}

int open_private(const char* path, PrivateOpen how, const char** why) {
  return open_private_as(path, O_WRONLY, how, why);
}

FILE* open_private_stream(const char* path, PrivateOpen how, const char** why) {
  int fd = open_private(path, how, why);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "w");
  // A failed fdopen() leaves the descriptor with the caller, so it is closed here.
  if (f == nullptr) close(fd);
  return f;
}

int open_private_input(const char* path, const char** why) {
  const char* reason = nullptr;
  int fd = open_checked(path, O_RDONLY, 0, FileOwner::me, &reason);
  if (fd == -2 && why != nullptr) *why = reason;
  return fd < 0 && fd != -2 ? -1 : fd;
}

FILE* open_private_input_stream(const char* path, const char** why) {
  int fd = open_private_input(path, why);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "r");
  if (f == nullptr) close(fd);
  return f;
}

int remove_private(const char* path) {
  struct stat st;
  if (lstat(path, &st) < 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1)
    return -1;
  return unlink(path);
}
