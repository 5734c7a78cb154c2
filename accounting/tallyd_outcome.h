// Exit statuses of tallyd, as the init system or the administrator who
// started it reads them. The daemon never ends by itself while it works.
#pragma once

enum CollectorExit {
  tallyd_help = 0,           // a lone --help or --version was answered; nothing started
  tallyd_stopped = 1,        // the log could not be made, the socket not opened or bound, or
                             // the accounting file was refused: standard error says why; mend
                             // that, then start it again
  tallyd_bad_arguments = 2,  // an argument was given (it takes none): fix the command
};
