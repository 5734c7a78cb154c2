// Banner pages and the accounting job header, built from the job's control
// file in the printer's spool directory. None of these ends the run: every
// failure is logged and the job goes on without the file.
#pragma once

#include <cstddef>
#include <cstdio>

// How one build writes its banner pages and accounting header.
struct BannerForm {
  const char* const* tray;  // PCL paper-source commands, by tray number
  int tray_count;
  const char* const* pstray;  // B_tray values of the PostScript banner; none when 0
  int pstray_count;
  bool job_tray_at_end;  // the text banner ends with tray[dtray_index], else tray[0]
  bool lf_text;          // the text banner of the sockets build: ESC E first, lines
                         // ended by LF alone, tray[0] and "E" at the end
  bool duplex_template;  // a two-sided PostScript banner uses psbsd3
  bool header_lines;     // the accounting header as four lines with the job name
};

extern const BannerForm korsend_banner;     // the current revision
extern const BannerForm korsend_42_banner;  // revision 4.2
extern const BannerForm korsend_40_banner;  // revision 4.0, the sockets build

// Removes the command letter (first character) and the line end (last
// character, when it is a newline) of b_temp, in place.
void get_bd();

// Writes the banner file banner_p from the banner_... fields: the text banner
// when ban_type is exactly "PCL", else the PostScript banner.
void make_ban();

// Reads the job's control file named by the spooler's lock file and writes
// the banner file (and the accounting header file). Never ends the run.
void make_banner();

// Writes the accounting job header file rsa_p when local_rsa is 1.
void make_rsa();

// The next character of a banner value as the PostScript templates show it,
// in Latin-1; p moves past it. A UTF-8 character that Latin-1 has gives its
// byte; any other character, and every control character from 0x80 to
// 0x9F, gives the substitute "?". A byte that does not start a valid UTF-8
// sequence (a value already in Latin-1, an overlong form, a surrogate, a
// sequence cut short) stands for the Latin-1 character of that byte alone.
// ASCII stays as it is. p must not point at the terminating NUL.
char latin1_char(const char*& p);

// Sets count bytes at buf to zero.
void clean_buf(void* buf, std::size_t count);
