// The filter step: the job data through the printer's filter command into
// temporary files beside the log's base name, before any connection is made.
#pragma once

// Runs the configured filter: on return fp is the filtered data, sfp a header
// part or none, tempfile and header the files to remove. Exits on failure.
void access_filters();
