// Linked into every test binary: the binary must have been started with the
// environment the build gives its tests. Without the device-table setting the
// stand-in would serve the machine's real block devices.
#include <cstdlib>

#include <gtest/gtest.h>

namespace {

// Read before any static object of the binary can set it on its own.
bool g_manifestSettingGiven = false;
bool g_stateFolderGiven = false;
__attribute__((constructor(101))) void ReadStartEnvironment() {
  g_manifestSettingGiven = std::getenv("HALLORN_MANIFEST") != nullptr;
  const char* state = std::getenv("CORVANE_STATE_DIR");
  g_stateFolderGiven = state != nullptr && state[0] != '\0';
}

TEST(TestEnvironment, TheBinaryStartsWithTheDeviceTableSettingSet) {
  EXPECT_TRUE(g_manifestSettingGiven)
      << "HALLORN_MANIFEST was not set when this test binary started: run it through ctest, or set it "
         "(empty, or naming a manifest of image files) so that no test can reach a real disk";
}

TEST(TestEnvironment, TheBinaryStartsWithAFolderOfResumeRecordsOfItsOwn) {
  EXPECT_TRUE(g_stateFolderGiven)
      << "CORVANE_STATE_DIR was not set when this test binary started: run it through ctest, or set it to a "
         "folder of the build's, so that no test writes the machine's resume records";
}

}  // namespace
