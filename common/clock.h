// The programs' one source of wall-clock time and pauses.
//
// Everything that stamps, measures or waits goes through kor_now() and
// kor_sleep(), so tests can put a clock of their own in place (and pause
// without really waiting) by swapping kor_clock.
#pragma once

#include <ctime>

struct Clock {
  time_t (*now)();                   // current time in seconds
  unsigned (*sleep)(unsigned secs);  // pause; returns seconds left unslept
};

extern Clock kor_clock;  // the system clock unless a test replaced it

inline time_t kor_now() { return kor_clock.now(); }
inline unsigned kor_sleep(unsigned secs) { return kor_clock.sleep(secs); }
