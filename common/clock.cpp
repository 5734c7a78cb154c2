/*
 * Backs the replaceable clock with the system's time() and sleep().
 */
#include "clock.h"

#include <unistd.h>

static time_t system_now() { return time(nullptr); }
static unsigned system_sleep(unsigned secs) { return ::sleep(secs); }

Clock kor_clock = {system_now, system_sleep};
