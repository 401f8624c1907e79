// The main of every test executable: gives the tests the folders they look things up in, then runs
// GoogleTest. Values already in the environment win, so a test run can point elsewhere.
#include <stdlib.h>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::setenv("QUILM_SOURCE_DIR", QUILM_TEST_SOURCE_DIR, 0);
  ::setenv("QUILM_BUILD_DIR", QUILM_TEST_BUILD_DIR, 0);
  ::setenv("QUILM_TEST_DATA", QUILM_TEST_SOURCE_DIR "/tests/data", 0);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
