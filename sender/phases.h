// Steps of the job run that live in their own parts of the sender.
#pragma once

#include <cstdio>

// Runs the configured filter: on return fp is the filtered data, sfp a header
// part or none, tempfile and header the files to remove. Exits on failure.
void access_filters();

// 0 with conskt connected to the print server; negative when no connection
// could be made (logged). In queued mode may exit 1 itself.
int get_connected();

// Polls the printer with a time-out of seconds; -1 when polling failed.
int poll_printer(int seconds);

// Sends the stream to conskt to its end, adding the bytes to wtotal. Exits 1
// on a write or poll failure.
void send_data(FILE* stream);

// Fills the spool-directory settings (banner_p, rsa_p, control, spooling,
// post_delay, funny_filter) from the open printcap entry. 0, or -1 after a
// fatal line (the lookup then fails).
int spool_directory_settings();

// "_post" (with "sh"): the pause between files and the header-splitting
// filter mode. 0, or -1 after a fatal line.
int pause_step(const char* key);

// "_fp=": whether the "-fp" parameters reach a filter from the printcap.
// 0, or -1 after a fatal line.
int filter_parms_step(const char* key);

// Writes the banner file (and the accounting header file). Never ends the run.
void make_banner();
