// What the decoration tests share: a temporary KOR_ROOT with its spool
// directory, files in and out, a captured log and a clock that stands still.
#pragma once

#include <string>
#include <vector>

#include "tests/support/files.h"

// A fresh directory under /tmp, removed with everything in it at the end.
struct TempDir : kor_test::TempDir {
  TempDir() : kor_test::TempDir("kor-deco") {}
};

// Files written here get mode (0644 unless told) whatever the umask.
inline void write_file(const std::string& path, const std::string& bytes, int mode = 0644) {
  kor_test::write_file(path, bytes, mode);
}
using kor_test::exists;
using kor_test::make_dir;
using kor_test::read_file;

// Puts the process-wide sender record back to its start values, with the
// log going to a file that log_text() reads back and a clock fixed at
// start_time that never really pauses.
constexpr long start_time = 1709647629;  // Tue Mar  5 14:07:09 2024 UTC
void reset_sender(const std::string& log_path);
std::string log_text();

// The log's lines; stamped lines lose their "hh:mm:ss " stamp and come back
// with a leading "@ " instead, so tests can tell them from unstamped ones.
std::vector<std::string> log_lines(const std::string& text);

// Installs the shipped banner templates under root/usr/kor/bin.
void install_templates(const std::string& root);

// An RFC 1179 spool directory: a lock file naming control file cf, and cf
// itself with these lines.
void make_spool(const std::string& dir, const std::string& cf,
                const std::vector<std::string>& lines);
