// The real-spooler tests run in namespaces of their own: each test program
// gets its own loopback (korsim's fixed ports meet nobody), its own mounts
// (lpd's fixed paths) and its own process tree, which ends with it.
#include <gtest/gtest.h>

#include "tests/spooler/spoolers.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!::testing::GTEST_FLAG(list_tests)) {
    std::string why;
    kor_test::enter_namespaces(why);
  }
  return RUN_ALL_TESTS();
}
