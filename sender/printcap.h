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

// The printcap file of this host: the suite's own, kor_printcap_file
// (/etc/kor/printcap), whenever that path exists, else printcap_file
// (/etc/printcap); each under KOR_ROOT when it is set. Only the one file is
// read: a kor printcap that cannot be read is not made up for by the other.
// 0: path holds it; -1: the path would not fit.
int printcap_path(FixedText<256>& path);

// name is "lp=" followed by the printer name, looked for in the file of
// printcap_path. 0: found, pcfp stays open and
// device_offset marks the entry; -1: no printcap, one that is not a regular
// file, or no such field (closed).
int find_printcap_entry(const char* name);

// The search itself, from the start of the stream already open in pcfp
// (any readable, seekable stream): results as above.
int search_printcap_entry(const char* name);

// The printers of the printcap, one per call, in file order, for listing
// them: from file offset *from (0 at first) the next field "lp=NAME" whose
// entry find_printcap_entry finds for that name (a later field of a name
// already met is passed over). 0: NAME is in name (room cap bytes), the
// entry is open as find_printcap_entry leaves it (get_string reads its keys)
// and *from is past the field; -1: no more printers (the file is closed).
// A NAME that does not fit in name is passed over.
int next_printcap_printer(long* from, char* name, std::size_t cap);

template <std::size_t N>
int next_printcap_printer(long* from, FixedText<N>& name) {
  return next_printcap_printer(from, name.buf, N);
}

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
