// Private files: the files a run makes for itself at paths others can guess
// (the job log, the fallback log, the banner and accounting header files in
// the spool directory, the filter's temporary files).
//
// A private file is opened for writing only, mode 0600 when it is created,
// never through a symbolic link, and only as a regular file that belongs to
// the running user and has no second name. Anything else at its name is
// refused and left exactly as it is.
#pragma once

#include <cstdio>

enum class PrivateOpen {
  fresh,  // made here and now: any name already there fails (EEXIST)
  reuse,  // an existing file that passes the checks is emptied, through the
          // checked descriptor; its mode stays as it is
};

// The descriptor; -1 when the file cannot be opened (errno says why); -2
// when what stands at path was refused (*why, when given, says what it is).
int open_private(const char* path, PrivateOpen how, const char** why = nullptr);

// The same as a stream for writing; nullptr when it cannot be opened or was
// refused (*why set then).
FILE* open_private_stream(const char* path, PrivateOpen how, const char** why = nullptr);
