/*
 * Puts elapsed-time stamps, fatal lines and hex dumps on a stdio stream; both fatal-line writers
 * start with logtime().
 */
#include "logwriter.h"

#include "clock.h"

void logtime(FILE* lfp, time_t start) {
  long e = static_cast<long>(kor_now() - start);
  if (e < 0) e = 0;  // a clock set back must not print negative stamps
  // 3725 seconds elapsed gives 01:02:05.
  fprintf(lfp, "%02ld:%02ld:%02ld ", e / 3600, (e % 3600) / 60, e % 60);
}

void write_error(FILE* lfp, time_t start, const char* error_header, const char* message) {
  logtime(lfp, start);
  fprintf(lfp, "%s %s\n", error_header, message);
  fflush(lfp);
}

void vwrite_errorf(FILE* lfp, time_t start, const char* error_header, const char* fmt, va_list ap) {
  logtime(lfp, start);
  fprintf(lfp, "%s ", error_header);
  vfprintf(lfp, fmt, ap);
  fputc('\n', lfp);
  fflush(lfp);
}

void dumphex(FILE* lfp, const unsigned char* bytes, int length) {
  if (length <= 0) return;
  // Rounds up to whole rows so that the last one is padded: length 20 gives 32 positions, 12 of
  // them blank.
  int positions = (length + 15) / 16 * 16;
  char text[17];
  for (int p = 0; p < positions; ++p) {
    if (p < length) {
      unsigned char c = bytes[p];
      fprintf(lfp, "%02x ", c);
      // Bytes outside printable ASCII become dots, so that they cannot break the row.
      text[p % 16] = (c < 0x20 || c > 0x7e) ? '.' : static_cast<char>(c);
    } else {
      fputs("   ", lfp);
      text[p % 16] = ' ';
    }
    if (p % 16 == 15) {
      text[16] = '\0';
      fprintf(lfp, "  %s\n", text);
    }
  }
  fflush(lfp);
}
