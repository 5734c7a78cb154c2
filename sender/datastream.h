// The data stream: files sent over the data connection in chunks, with the
// delay and poll triggers, and printer polling.
#pragma once

#include <cstdio>

// Prepares reading a new stream through the chunk readers. A stream that is
// not a file (a pipe, a terminal) is read from its descriptor, so nothing of
// it may have been read through the stream before.
void start_stream(FILE* stream);

// Reads one chunk of at most room bytes (text mode: each line feed followed
// by a carriage return). The number of bytes; 0 at the end of the stream or
// when room is below 2.
int get_line(char* buf, int room, FILE* stream);

// As get_line, but a trigger byte ends the chunk: then the result is the
// one's complement of the bytes stored before it (-1 for a trigger first).
int getline_or_trigger(char* buf, int room, FILE* stream);

// Reads the printer's answer into the sliding window. 1: the poll response
// is there; 0: a byte did not come within seconds; -1: the read failed.
int poll_check(int seconds);

// Polls the printer with a time-out of seconds; -1 when polling failed.
int poll_printer(int seconds);

// Sends the stream to conskt to its end, adding the bytes to wtotal. Exits 1
// on a write or poll failure.
void send_data(FILE* stream);
