// Ghostscript conversions and the job's document as the printer language
// carries copies, sides and media.
#pragma once

#include <pappl/pappl.h>

#include "common/fixed_text.h"

// Runs Ghostscript (-dSAFER, bounded by app.gs_seconds of wall-clock time
// and app.gs_memory_mb of address space) with args after its own, the
// output going to out_fd. 0: converted; -1: it failed, ran out of time or
// memory, or could not be run (logged for the job); -2: the job was
// canceled meanwhile.
int run_ghostscript(pappl_job_t* job, const char* const* args, int out_fd);

// A file (a descriptor, read from its start) sent to device copies times;
// setup, when not nullptr, goes in after the PostScript header comments of
// each copy, and between copies goes separator (nullptr: nothing). false:
// a read or write failed.
bool send_copies(pappl_device_t* device, int fd, int copies, const char* setup,
                 const char* separator);

// The PostScript that asks for the job's sides and media size.
void postscript_setup(const pappl_pr_options_t* options, FixedText<256>& text);
