// The printer's "Print Server" page of the web interface: what the print
// server last said about the printer's job ("Queued at the print server,
// position 2", "Sending Data...", the reason it gave up). The framework's
// own printer pages show the job's state and times but not its message.
#pragma once

#include <pappl/pappl.h>

// Keeps word as what the print server said last about job_id (named
// job_name) of printer. Any thread; the text is copied (cut to fit).
void note_server_word(pappl_printer_t* printer, int job_id, const char* job_name, const char* word);

// Adds the page (<printer path>/server, linked from the printer's status
// and navigation) to a printer being made; the framework drops it with the
// printer.
void add_server_page(pappl_printer_t* printer, void* data);
