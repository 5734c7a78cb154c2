// Tools from Debian's packages that some tests run (Ghostscript, cupsd, lpd,
// telnet, ...). A test whose tool is missing skips, naming the package that
// brings it; where every tool must be there (KOR_CI set and not empty, as
// .ci/run sets it) it fails instead.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

namespace kor_test {

// Whether missing tools fail the tests (KOR_CI set and not empty).
inline bool tools_required() {
  const char* ci = getenv("KOR_CI");
  return ci != nullptr && ci[0] != '\0';
}

}  // namespace kor_test

// In a test or its SetUp: skips (or, under KOR_CI, fails) the test unless
// the program at path can be run; package is the Debian package to install.
#define KOR_NEED_TOOL(path, package)                                            \
  do {                                                                          \
    if (access(path, X_OK) != 0) {                                              \
      if (kor_test::tools_required())                                           \
        FAIL() << path << " is not installed (Debian package " << package       \
               << "; .ci/run must install it)";                                 \
      GTEST_SKIP() << path << " is not installed: apt-get install " << package; \
    }                                                                           \
  } while (0)
