#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The cases let exceptions escape on purpose, on the forked child's main
  // thread too: the test runner must not catch them.
  GTEST_FLAG_SET(catch_exceptions, false);
  return RUN_ALL_TESTS();
}
