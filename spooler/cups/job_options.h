// The option list CUPS hands a backend (its fifth argument): name=value
// pairs separated by blanks, a value possibly quoted ('...' or "...") or
// with backslash escapes, as the scheduler writes them.
#pragma once

#include "common/fixed_text.h"

// The value of the first option called name, unquoted, into out (emptied
// first). 1: found; 0: no such option; -1: found but too long for out.
// separator ends a pair besides the blank (the device URI's query uses '&').
int option_value(const char* options, const char* name, FixedText<256>& out, char separator = ' ');
