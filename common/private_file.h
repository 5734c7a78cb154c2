// Private files: the files a run makes for itself at paths others can guess
// (the job log, the fallback log, the banner and accounting header files in
// the spool directory, the filter's temporary files, the adapters' lock,
// control and log files), and the files it reads from a shared directory
// that only its own user may have put there (the spool directory's lock,
// control, banner and accounting header files).
//
// A private file is opened mode 0600 when it is created, never through a
// symbolic link, without waiting (a FIFO or device at its name cannot hold
// the open), and only as a regular file that belongs to the running user and
// has no second name. Anything else at its name is refused and left exactly
// as it is. The descriptor is close-on-exec.
#pragma once

#include <cstdio>

enum class PrivateOpen {
  fresh,  // made here and now: any name already there fails (EEXIST)
  reuse,  // an existing file that passes the checks is emptied, through the
          // checked descriptor; its mode stays as it is
  keep,   // an existing file that passes the checks is taken as it is
};

// Opens path for access (O_RDONLY, O_WRONLY or O_RDWR; reuse needs one that
// writes). The descriptor; -1 when the file cannot be opened (errno says
// why); -2 when what stands at path was refused (*why, when given, says what
// it is).
int open_private_as(const char* path, int access, PrivateOpen how, const char** why = nullptr);

// The same for writing only.
int open_private(const char* path, PrivateOpen how, const char** why = nullptr);

// The same as a stream for writing; nullptr when it cannot be opened or was
// refused (*why set then).
FILE* open_private_stream(const char* path, PrivateOpen how, const char** why = nullptr);

// Opens an existing file at path for reading under the same checks, creating
// nothing; what is refused is left as it is. The descriptor, -1 (errno), or
// -2 refused (*why set).
int open_private_input(const char* path, const char** why = nullptr);

// The same as a stream for reading; nullptr when it cannot be opened or was
// refused (*why set then).
FILE* open_private_input_stream(const char* path, const char** why = nullptr);

// Removes path when what stands there is the user's own regular file with
// one name, as a private file is; anything else is left as it is. 0 when
// removed, -1 otherwise.
int remove_private(const char* path);
