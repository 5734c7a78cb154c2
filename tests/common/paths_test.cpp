/*
 * Checks when builtin_path puts KOR_ROOT before a path, and that a result too long for its buffer
 * is refused.
 */
#include "common/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>

TEST(BuiltinPath, RootPrefixesOnlyWhenSetAndNotEmpty) {
  char out[64];
  unsetenv("KOR_ROOT");
  ASSERT_EQ(builtin_path("/etc/printcap", out, sizeof out), 0);
  EXPECT_STREQ(out, "/etc/printcap");
  setenv("KOR_ROOT", "", 1);
  ASSERT_EQ(builtin_path("/etc/printcap", out, sizeof out), 0);
  EXPECT_STREQ(out, "/etc/printcap");
  setenv("KOR_ROOT", "/tmp/r", 1);
  ASSERT_EQ(builtin_path("/etc/printcap", out, sizeof out), 0);
  EXPECT_STREQ(out, "/tmp/r/etc/printcap");
  // The path's 13 characters alone would fit; with /tmp/r they are 19.
  FixedText<14> small;
  EXPECT_EQ(builtin_path("/etc/printcap", small), -1);
  EXPECT_TRUE(small.empty());
  unsetenv("KOR_ROOT");
}
