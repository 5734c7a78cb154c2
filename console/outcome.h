// How a console session ended: the exit status of korcon and qencon.
//
// A script or an operator reads it to tell a finished session from one that
// never got going or that was left hanging.
#pragma once

enum ConsoleExit {
  con_done = 0,           // input ended and the logout went out, or the server closed
                          // the connection after a line was sent: nothing to do
  con_bad_arguments = 1,  // an option value, the server address or the -f file is bad
                          // or missing, or the escape definition is bad: fix the command
  con_no_endpoint = 2,    // no socket or transport endpoint could be opened or bound
  con_no_connection = 3,  // the console refused or could not be reached (qencon: or the
                          // read/write module could not be pushed): retry later
  con_no_prompt = 4,      // connected, but the console never showed a prompt
  con_timeout = 5,        // a prompt time-out was answered with control-C, or hit a script
  con_at_password = 6,    // the session ended while the console waited at "Password> " or
                          // "# ": it replaces 0 and 5, as the server may be left half-logged-in
};
