/*
 * Turns one named setting's text into a schedule field, storing it only after the whole value has
 * passed.
 */
#include "spooler/retry_schedule.h"

#include <cstring>

namespace {

// A plain decimal number from 0 to most; -1 for anything else.
long plain_number(const char* text, long most) {
  if (*text == '\0') return -1;
  long n = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return -1;
    n = n * 10 + (*p - '0');
    // Checked after each digit, so n cannot overflow on a long number: with most 86400, "864000"
    // is refused at its last digit.
    if (n > most) return -1;
  }
  return n;
}

}  // namespace

int retry_setting(const char* name, const char* value, RetrySchedule& s) {
  if (strcmp(name, "retries") == 0) {
    // Needs its own test: plain_number refuses a sign, so "-1" cannot stand for retries_forever.
    if (strcmp(value, "forever") == 0) {
      s.retries = retries_forever;
      return 1;
    }
    long n = plain_number(value, most_retries);
    if (n < 0) return -1;
    s.retries = static_cast<int>(n);
    return 1;
  }
  if (strcmp(name, "interval") == 0) {
    long n = plain_number(value, longest_interval);
    if (n < 0) return -1;
    s.interval = static_cast<int>(n);
    return 1;
  }
  if (strcmp(name, "then") == 0) {
    if (strcmp(value, "later") != 0 && strcmp(value, "now") != 0) return -1;
    s.retry_now = strcmp(value, "now") == 0;
    return 1;
  }
  return 0;
}
