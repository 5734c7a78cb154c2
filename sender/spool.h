// The printer's spool directory and the entry's decoration keys: steps of
// reading the printer's entry.
#pragma once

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
