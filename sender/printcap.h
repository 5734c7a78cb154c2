// Reading the printer's entry out of the printcap file.
//
// Entries are colon-separated fields; a backslash before a line end continues
// an entry; a line beginning with "#" is a comment wherever it stands. The
// entry of printer P is the one holding the field "lp=P". Every lookup scans
// the entry afresh from device_offset, the start of the line after the last
// line that ended in ":" before the matched field.
#pragma once

#include <cstddef>

#include "common/fixed_text.h"

// The next character outside comment lines, counted in pc_pos; EOF at the end.
int get_pc_char();

// name is "lp=" followed by the printer name. 0: found, pcfp stays open and
// device_offset marks the entry; -1: no printcap, one that is not a regular
// file, or no such field (closed).
int find_printcap_entry(const char* name);

// The search itself, from the start of the stream already open in pcfp
// (any readable, seekable stream): results as above.
int search_printcap_entry(const char* name);

// Looks key up in the entry and puts its value into dest (room cap bytes).
// dest is emptied first in every case.
// n > 0: the value's length; 0: present but empty, or format error (logged);
// -1: not in the entry, or seek failure (logged); -2: value longer than dest.
int get_string(const char* key, char* dest, std::size_t cap);

template <std::size_t N>
int get_string(const char* key, FixedText<N>& dest) {
  return get_string(key, dest.buf, N);
}

// Decodes the escapes of a control string in place: "0x.." as one byte,
// backslash escapes (octal, E, \\, \^, b, f, n, r, t) and ^letter controls.
void convert_string(char* text);
