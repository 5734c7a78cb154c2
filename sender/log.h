// The job log: naming, opening, start lines and disposal; and the other files
// a run writes for itself, opened the same careful way.
#pragma once

#include <cstdio>

// Names the run's unique base name and opens the log (falling back to the
// built-in fallback log, then to standard error). Never fails.
void open_log();

// The log is moving to a name of its own (linked there already): its first
// name goes, at once, or at exit where it holds the run's base name.
void leave_first_log_name();

// The two start lines; argv0 is the program path as invoked.
void write_start_lines(const char* argv0);

// Flushes and closes the log; removes it when killlog is set.
void dispose_log();

// Opens path as a private file of the run (common/private_file.h), an
// earlier one of its own emptied. When it cannot be: the fatal line
// "<failed>: <path>", and when something stood there that was refused, the
// fatal line "refused <what> <path>: <why>", also on standard error (the
// file is left as it is); nullptr then, and the caller goes on without it.
FILE* open_run_file(const char* path, const char* failed, const char* what);

// Opens path for reading where only the run's own user may have put it (the
// spool directory's lock, control, banner and accounting header files): only
// that user's regular file with one name, opened without waiting, is read
// (common/private_file.h). Something else standing there is left as it is,
// said by the fatal line "refused <what> <path>: <why>", also on standard
// error; nullptr then, as when the file is missing, and the caller goes on
// without it.
FILE* read_run_file(const char* path, const char* what);
