/*
 * Opens private files through open_checked() and can wrap the descriptor in a stdio stream.
 */
#include "private_file.h"

#include <fcntl.h>
#include <unistd.h>

#include "checked_open.h"

int open_private(const char* path, PrivateOpen how, const char** why) {
  int flags = O_WRONLY | O_CREAT | (how == PrivateOpen::fresh ? O_EXCL : O_TRUNC);
  const char* reason = nullptr;
  int fd = open_checked(path, flags, 0600, FileOwner::me, &reason);
  if (fd == -2 && why != nullptr) *why = reason;
  // Keeps -2 for a refusal and folds other negative results into -1.
  return fd < 0 && fd != -2 ? -1 : fd;
}

FILE* open_private_stream(const char* path, PrivateOpen how, const char** why) {
  int fd = open_private(path, how, why);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "w");
  // A failed fdopen() leaves the descriptor with the caller, so it is closed here.
  if (f == nullptr) close(fd);
  return f;
}
