// Banner pages and the accounting job header, built from the job's control
// file in the printer's spool directory. None of these ends the run: every
// failure is logged and the job goes on without the file.
#pragma once

#include <cstddef>
#include <cstdio>

// Removes the command letter (first character) and the line end (last
// character, when it is a newline) of b_temp, in place.
void get_bd();

// Writes the banner file banner_p from the banner_... fields: the text banner
// when ban_type is exactly "PCL", else the PostScript banner.
void make_ban();

// Writes the accounting job header file rsa_p when local_rsa is 1.
void make_rsa();

// Sets count bytes at buf to zero.
void clean_buf(void* buf, std::size_t count);

// Opens path for writing, truncating an earlier file; mode 0600 when new,
// never through a symbolic link. nullptr when it cannot be created.
FILE* create_spool_file(const char* path);
