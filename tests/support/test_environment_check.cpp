// Linked into every test binary: the binary must have been started with the
// environment the build gives its tests. Without the device-table setting the
// stand-in would serve the machine's real block devices.
//
// The build's folder of resume records is shared by every test process, so
// each process keeps its records in a fresh folder of its own inside it,
// removed when the process ends: records name disks by device and inode, and
// an inode one test's removed image gave up may hold another test's image.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace {

// Plain arrays: they are filled before any dynamic initialisation runs,
// which would reset an object with a constructor.
bool g_manifestSettingGiven = false;
bool g_stateFolderGiven = false;
char g_givenFolder[PATH_MAX] = {};
char g_ownFolder[PATH_MAX] = {};
pid_t g_owner = 0;

// Only by the process that made it: a forked child that exits leaves it.
void RemoveOwnFolder() {
  if (g_ownFolder[0] == '\0' || getpid() != g_owner) return;
  std::error_code ignored;
  std::filesystem::remove_all(g_ownFolder, ignored);
}

// Read before any static object of the binary can set it on its own.
__attribute__((constructor(101))) void ReadStartEnvironment() {
  g_manifestSettingGiven = std::getenv("HALLORN_MANIFEST") != nullptr;
  const char* state = std::getenv("CORVANE_STATE_DIR");
  g_stateFolderGiven = state != nullptr && state[0] != '\0';
  if (!g_stateFolderGiven || std::strlen(state) + sizeof "/run-XXXXXX" > sizeof g_ownFolder) return;
  std::strcpy(g_givenFolder, state);
  // The build's folder may not be there yet; the engine makes only the
  // last part of a path.
  (void)mkdir(state, 0700);
  char made[PATH_MAX];
  std::strcpy(made, state);
  std::strcat(made, "/run-XXXXXX");
  if (mkdtemp(made) == nullptr) return;
  std::strcpy(g_ownFolder, made);
  g_owner = getpid();
  setenv("CORVANE_STATE_DIR", g_ownFolder, 1);
  std::atexit(RemoveOwnFolder);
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

TEST(TestEnvironment, EachProcessKeepsItsRecordsInAPrivateFolderOfItsOwn) {
  if (!g_stateFolderGiven) GTEST_SKIP() << "no folder was given";
  ASSERT_NE(g_ownFolder[0], '\0') << "no folder could be made in " << g_givenFolder;
  const char* now = std::getenv("CORVANE_STATE_DIR");
  ASSERT_NE(now, nullptr);
  EXPECT_STREQ(now, g_ownFolder);
  EXPECT_EQ(std::string(now).rfind(std::string(g_givenFolder) + "/run-", 0), 0u) << now;
  struct stat st {};
  ASSERT_EQ(stat(now, &st), 0) << now;
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
}

}  // namespace
