// The queue service: asking the print server to queue the job and call back.
#pragma once

// Queues the job. 0 when the server queued it; -1 when it did not or the
// exchange failed (logged). udpskt stays open for the later status reports.
int queue_print_job(const char* job_id);

// The answer to a request: queued_answer, the reject reason byte (0..255),
// -2 when none came within 10 seconds, -1 when the receive failed (logged).
constexpr int queued_answer = 0x1000;
int process_server_response();

// What a 70-byte answer from the print server says: queued_answer, or the
// reject reason byte (the report type and reason logged).
int read_queue_answer(const unsigned char* answer);

// Logs the reason's message; 1 when the reason ends the attempts, else 0.
int print_reject_message(int reason);

// Logs a 70-byte status report and classifies it: 1 progress, 0 rejected for
// now, -1 rejected for good, -2 deleted by the operator.
int report_server_status(const unsigned char* report);

// true when the last datagram received came from the print server.
bool from_print_server();
