// The filter step: the job data through the printer's filter command into
// temporary files beside the log's base name, before any connection is made.
#pragma once

// Runs the configured filter: on return fp is the filtered data, sfp a header
// part or none, tempfile and header the files to remove. Exits on failure.
void access_filters();

// Runs the filter command (filter_name, with the filter parameters as its
// arguments) through /bin/sh with in_fd as its standard input (-1: the
// sender's own) and out_fd as its standard output, and waits for it. SIGCHLD
// has its default action from before the fork until the filter has been
// waited for, so that the filter starts with it and its exit status comes
// back even where the sender was started with SIGCHLD ignored. Returns the
// wait status (0 when the filter succeeded); -1 when it could not be started.
int run_filter(int in_fd, int out_fd);
