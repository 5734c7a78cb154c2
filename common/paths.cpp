/*
 * Joins KOR_ROOT and a built-in path in the caller's buffer.
 */
#include "paths.h"

#include <cstdio>
#include <cstdlib>

int builtin_path(const char* path, char* out, std::size_t cap) {
  const char* root = getenv("KOR_ROOT");
  if (root == nullptr) root = "";
  int n = snprintf(out, cap, "%s%s", root, path);
  // n leaves out the terminator, so n == cap is already truncated.
  if (n < 0 || static_cast<std::size_t>(n) >= cap) {
    if (cap > 0) out[0] = '\0';
    return -1;
  }
  return 0;
}
