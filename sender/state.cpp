#include "sender/state.h"

#include <cstdarg>
#include <cstring>

#include "common/logwriter.h"

SenderState sender;

void logtime() { ::logtime(sender.lfp, sender.timestamp); }

void write_error(const char* message) {
  ::write_error(sender.lfp, sender.timestamp, sender.error_header.c_str(), message);
}

void write_errorf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vwrite_errorf(sender.lfp, sender.timestamp, sender.error_header.c_str(), fmt, ap);
  va_end(ap);
}

void refuse_value(const char* what) {
  // The fixed words take 19 of the 63 usable characters, which leaves 44 for the key.
  FixedText<64> msg;
  msg.format("value too long for %s", what);
  write_error(msg.c_str());
}

void log_write_failure(int err) {
  logprintf("         write to the print server failed: %s\n", strerror(err));
  logflush();
}

void dumphex(const unsigned char* bytes, int length) { ::dumphex(sender.lfp, bytes, length); }

void logprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(sender.lfp, fmt, ap);
  va_end(ap);
}

void logstamped(const char* fmt, ...) {
  logtime();
  va_list ap;
  va_start(ap, fmt);
  vfprintf(sender.lfp, fmt, ap);
  va_end(ap);
}

void logflush() { fflush(sender.lfp); }
