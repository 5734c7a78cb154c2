/*
 * Checks that a FixedText keeps room for its terminator, and that a refused assign, append or
 * format returns false and leaves the old text whole.
 */
#include "common/fixed_text.h"

#include <gtest/gtest.h>

TEST(FixedText, AssignRefusesWhatDoesNotFitAndKeepsOldValue) {
  FixedText<5> t;
  EXPECT_TRUE(t.assign("abcd"));  // 4 characters + terminator fill it exactly
  EXPECT_STREQ(t.c_str(), "abcd");
  EXPECT_FALSE(t.assign("abcde"));
  EXPECT_STREQ(t.c_str(), "abcd");
}

TEST(FixedText, AppendAndFormatAreBounded) {
  FixedText<8> t;
  ASSERT_TRUE(t.assign("abc"));
  EXPECT_TRUE(t.append("defg"));
  // Seven characters and the terminator already fill all 8 places.
  EXPECT_FALSE(t.append("h"));
  EXPECT_STREQ(t.c_str(), "abcdefg");
  EXPECT_TRUE(t.format("%d-%d", 12, 34));
  EXPECT_STREQ(t.c_str(), "12-34");
  EXPECT_FALSE(t.format("%s", "123456789"));
  EXPECT_STREQ(t.c_str(), "12-34");
}
