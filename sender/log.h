// The job log: naming, opening, start lines and disposal.
#pragma once

// Names the run's unique base name and opens the log (falling back to the
// built-in fallback log, then to standard error). Never fails.
void open_log();

// The two start lines; argv0 is the program path as invoked.
void write_start_lines(const char* argv0);

// Flushes and closes the log; removes it when killlog is set.
void dispose_log();

// A private file of the run (see common/private_file.h) was refused: what
// ("banner file", ...) at path, and why, as a fatal line in the log and on
// standard error. The file is left as it is; the caller goes on without it.
void refuse_file(const char* what, const char* path, const char* why);
