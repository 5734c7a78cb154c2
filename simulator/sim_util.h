// Reading korsim's option values.
#pragma once

#include <cstddef>

// A whole decimal (base 10) or C-style (base 0) number within lo..hi.
bool sim_number(const char* text, long lo, long hi, int base, long& out);

// Decodes \r \n \t \f \e \s (blank) \\ and \xHH of text into out (room cap,
// a NUL kept after the bytes). The byte count, or -1 for a bad escape or a
// text too long for out.
long sim_decode(const char* text, char* out, std::size_t cap);
