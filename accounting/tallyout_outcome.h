// Exit statuses of tallyout, as the script or cron job that runs it reads
// them.
#pragma once

enum FormatterExit {
  tallyout_done = 0,           // every record is in the report (also when there was no
                               // accounting file), or a lone --help or --version was answered
  tallyout_failed = 1,         // the log could not be made or closed, the log or the report
                               // file was refused, or a block could not be appended: the report
                               // holds the records before it; see standard error
  tallyout_bad_arguments = 2,  // an argument was given (it takes none): fix the command
};
