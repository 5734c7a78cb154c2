// Opening a file for writing at a path someone else could have prepared.
//
// The programs write files at built-in or guessable paths (a log in /tmp, the
// accounting files, files in the spool directory). Whoever can create a name
// there could plant a symbolic link or a file of their own and make the
// program empty or fill a file it was never meant to touch. A checked open
// never follows a final symbolic link, takes nothing but a regular file, and
// truncates only the file it has checked, through its descriptor.
#pragma once

#include <sys/types.h>

// Who may own the file.
enum class FileOwner {
  anyone,  // the directory is the program's own; only the kind of file matters
  me,      // a shared directory such as /tmp: the file must belong to the
           // running user and have no second name (no hard link into it)
};

// Opens path with flags (O_RDONLY, O_WRONLY or O_RDWR, and O_CREAT, O_EXCL, O_APPEND,
// O_TRUNC as wanted) and mode for a new file. O_TRUNC is applied only after
// the checks, so a refused file keeps every byte. The descriptor is
// close-on-exec and keeps the O_NONBLOCK it was opened with, so that a FIFO
// or device could not hold the open: on a regular file, the only kind taken,
// the flag changes no read or write on Linux (mandatory locks, the one case
// where it did, are gone since 5.15), so no call is spent clearing it. A
// descriptor handed on to another program goes through make_blocking first.
// Returns it, or:
//   -1 the open failed (errno says why; nothing was there to refuse)
//   -2 refused: *why names what stood there ("a symbolic link", ...)
//   -3 the checked file could not be truncated (errno says why)
int open_checked(const char* path, int flags, mode_t mode, FileOwner owner, const char** why);

// Opens path for reading where the name is the administrator's own (the
// printcap, the accounting file): links are followed, but only a regular
// file is taken, opened without waiting, so that a FIFO or device there
// cannot hold the reader for ever. The descriptor (close-on-exec, keeping
// O_NONBLOCK, which changes no read of a regular file), or -1 when it cannot
// be opened (errno says why), or -2 when it is not a regular file.
int open_regular_input(const char* path);

// Clears O_NONBLOCK on fd (for a checked descriptor that becomes another
// program's standard output, which may look at its flags). 0, or -1 with errno.
int make_blocking(int fd);
