// Exit statuses of tallyexport, as the script or cron job that runs it reads
// them.
#pragma once

enum ExportExit {
  tallyexport_done = 0,           // every record taken is in the output (warnings about bad
                                  // records, if any, are on standard error), or a lone --help
                                  // or --version was answered
  tallyexport_failed = 1,         // the accounting file, the output, the database or the state
                                  // file could not be read or written, or was refused: with
                                  // --new the state file is as it was, so the next run exports
                                  // the same records again; see standard error
  tallyexport_bad_arguments = 2,  // an option or its value is not understood: fix the command
};
