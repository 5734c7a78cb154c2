// Built-in paths and the KOR_ROOT setting.
//
// The programs' built-in absolute paths ("/etc/printcap", "/tmp",
// "/usr/kor/bin/RA_ACCOUNT", ...) are defaults. When the environment variable
// KOR_ROOT is set and not empty, each of them is taken under that directory
// instead. Paths given on a command line or in a printcap are never changed.
#pragma once

#include <cstddef>

#include "fixed_text.h"

// Puts the built-in path into out (room cap bytes, terminator included).
// 0: done; -1: the result would not fit (out is then empty).
int builtin_path(const char* path, char* out, std::size_t cap);

template <std::size_t N>
int builtin_path(const char* path, FixedText<N>& out) {
  return builtin_path(path, out.buf, N);
}
