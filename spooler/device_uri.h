// The kor device URI, as the CUPS backend and the printer application read
// it: kor://PRINTER[?sender=BUILD&retries=N&interval=S&then=later|now].
// PRINTER is the lp= name of a kor printcap entry; BUILD the sender build
// (see sender_program); the rest sets the retry schedule
// (spooler/retry_schedule.h).
#pragma once

#include "common/fixed_text.h"
#include "spooler/retry_schedule.h"

// A printer name fit for the URI: letters, digits, '.', '-' and '_', at
// least one.
bool plain_printer_name(const char* name);

// Reads uri into printer, build (set only when the URI names one) and
// schedule (the settings it names). 0: done; -1: not of that form, a
// printer name that is not plain or does not fit, or a bad setting.
int read_device_uri(const char* uri, FixedText<256>& printer, FixedText<32>& build,
                    RetrySchedule& schedule);
