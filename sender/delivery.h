// The print server has the whole job before the run says so.
//
// A write to the data connection only hands bytes to the host; the host
// sends them later, and a print server that has stopped never takes them.
// So the run waits for the print server's acknowledgement of every byte
// before it reports the data sent, and at the end of the connection it
// ends its sending half and waits for the server to end its own.
//
// The limit: the print server may leave bytes unacknowledged for ack_wait
// seconds ("_ackwait=", 60 by default) without taking any of them; every
// byte it takes starts the count again, so a slow printer that keeps
// reading is waited for. At the end, the server's own end is awaited for
// close_wait_seconds (or ack_wait, when shorter); a server that keeps the
// connection open with every byte acknowledged has the job.
//
// A print server that has not taken the job ends the run with status 1: a
// fatal line that says what was left (see below), the system's reason in
// the line of log_write_failure, and the log kept:
//   "print server took no data for <s> seconds, <n> bytes unacknowledged"
//   "connection failed before the print server took every byte"
#pragma once

// Seconds the end of a connection waits for the print server's end.
constexpr int close_wait_seconds = 5;

// Returns once the print server has acknowledged every byte sent on
// conskt; otherwise ends the run as above.
void confirm_taken();

// The end of the data connection, after its last byte: every byte
// acknowledged (confirm_taken), then the sending half released and the
// print server's orderly end, a reset or the time limit awaited, what the
// server sends meanwhile read and dropped. Returns when the print server
// has the job (its orderly end, or the connection kept open); a reset or a
// failure ends the run as above.
void end_data_connection();
