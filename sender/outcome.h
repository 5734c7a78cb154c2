// Exit statuses of the sender, as the print spooler reads them.
#pragma once

enum SenderExit {
  EXIT_SENT = 0,           // the job was sent: the spooler marks it done
  EXIT_NOT_DELIVERED = 1,  // no connection, write or poll failure, dropped connection: retry later
  EXIT_SETUP_FAILED = 2,   // arguments, printer lookup, missing control file, or terminated
};
