// Getting the data connection: the server's call-back in queued mode, or a
// direct connection to the printer's TCP port.
#pragma once

// 0 with conskt connected to the print server; negative when no connection
// could be made (logged). In queued mode may exit 1 itself.
int get_connected();
