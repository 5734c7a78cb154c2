// Log writers shared by the sender and the accounting collector.
//
// A log is a buffered stream plus the time its run started; stamps are the
// time elapsed since then.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <ctime>

// Writes "%02d:%02d:%02d " (hours, minutes, seconds since start; hours never
// wrap and grow past two digits when needed). No line end, no flush.
void logtime(FILE* lfp, time_t start);

// Writes a fatal line: the stamp, error_header, one space, the message and a
// line end; then flushes. Says nothing about whether the run ends.
void write_error(FILE* lfp, time_t start, const char* error_header, const char* message);

// The same fatal line with the message formatted from fmt and ap (a path
// and what happened to it, usually); flushed.
__attribute__((format(printf, 4, 0))) void vwrite_errorf(FILE* lfp, time_t start,
                                                         const char* error_header, const char* fmt,
                                                         va_list ap);

// Writes a hex dump of length bytes, 16 to a row ("%02x " each, then two
// spaces and the printable text column), then flushes. length <= 0 writes
// nothing.
void dumphex(FILE* lfp, const unsigned char* bytes, int length);
