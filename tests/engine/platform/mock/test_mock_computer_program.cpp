// A program linked with the engine, copied into a scratch folder and run
// there: list files named after it make the mock computer stand in for the
// machine; without them the device table's disks are seen.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/engine/platform/mock/mock_test_support.h"
#include "tests/engine/platform/platform_images.h"
#include "tests/support/process.h"

namespace {

// The environment variable wins over the build folder, so the probe can be found when the tests
// run away from the build tree. Only an unset variable falls back; one set to an empty text is
// used and gives "/mock_computer_probe".
std::string ProbeSource() {
  const char* bin = std::getenv("CORVANE_BIN_DIR");
  return std::string(bin != nullptr ? bin : CORVANE_BUILD_DIR "/bin") + "/mock_computer_probe";
}

// Keeps the prefix in the lines it returns, so callers compare whole lines. A line shorter than
// the prefix compares unequal and is dropped.
std::vector<std::string> Lines(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, prefix.size(), prefix) == 0) lines.push_back(line);
  return lines;
}

// The folder /tmp is shared with other programs, so a caller compares the sets from before and
// after a run instead of expecting an empty one.
std::set<std::string> ScratchFolders() {
  std::set<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/tmp")) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("dazev2.mock.", 0) == 0) found.insert(name);
  }
  return found;
}

class MockComputerProgramTest : public ::testing::Test {
 protected:
  // The list files are looked for under the program's own path, which is why each test runs a
  // private copy. The empty manifest leaves the device table without disks until a test writes
  // one.
  void SetUp() override {
    program_ = dir_ / "probe";
    std::filesystem::copy_file(ProbeSource(), program_);
    setenv("CORVANE_TRACE_FILE", (dir_ / "trace.txt").c_str(), 1);
    const std::string manifest = dir_ / "manifest";
    MockTest::WriteFile(manifest, "");
    setenv("HALLORN_MANIFEST", manifest.c_str(), 1);
  }
  // A failing exit status is recorded but does not stop the test, so the output is still returned
  // and the checks on it show how far the program got.
  TestSupport::RunResult Run(const std::string& mode = "list") {
    const TestSupport::RunResult run = TestSupport::RunProgram({program_, mode});
    EXPECT_EQ(run.status, 0) << run.err;
    return run;
  }

  TestSupport::TempDir dir_{"corvane-mock-program"};
  std::string program_;
};

TEST_F(MockComputerProgramTest, AListFileBesideTheProgramMakesTheMockComputerWithItsDisksInEntryTextOrder) {
  // Entries give bytes: 1048576 / 512 = 2048 sectors and 2097152 / 512 = 4096. "&1048576" sorts
  // before "&2097152", so the smaller disk is number 0 although the file lists it second.
  MockTest::WriteFile(program_ + ".mock.txt", "&2097152\n# two disks and a bad entry\n&1048576\n&12a\n");
  const TestSupport::RunResult run = Run();
  EXPECT_EQ(Lines(run.out, "computer "),
            std::vector<std::string>{"computer 3DBB9343-E4B6-415C-9A18-AD58E360F184 refresh 0x0"});
  EXPECT_EQ(Lines(run.out, "disk "), (std::vector<std::string>{"disk 0 size 2048 sector 512 model Mock disk",
                                                                "disk 1 size 4096 sector 512 model Mock disk"}));
  const std::vector<std::string> failed = Lines(run.out, "debug 1 16 Failed to add mock disk: ");
  EXPECT_EQ(failed, std::vector<std::string>{"debug 1 16 Failed to add mock disk: &12a"});
  EXPECT_EQ(Lines(run.out, "debug 1 16 |ERROR:    0x00100C04").size(), 1u) << run.out;

  const std::string trace = PlatformTest::ReadAll(dir_ / "trace.txt");
  EXPECT_NE(trace.find(program_ + ".mock.txt"), std::string::npos) << trace;
  EXPECT_NE(trace.find(program_ + ".mock.persistent.txt"), std::string::npos) << trace;
  EXPECT_NE(trace.find("2 disks"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("Failed to add mock disk"), std::string::npos) << "debug lines stay below the threshold";

  const std::vector<std::string> scratch = Lines(run.out, "scratch ");
  ASSERT_EQ(scratch.size(), 1u);
  // The 8 characters cut off are "scratch ", which leaves the folder's path.
  EXPECT_FALSE(std::filesystem::exists(scratch.front().substr(8))) << "the scratch folder goes with the reader";
}

TEST_F(MockComputerProgramTest, WritesToMemoryDisksLastOnlyAsLongAsTheLibrary) {
  MockTest::WriteFile(program_ + ".mock.persistent.txt", "&1048576\n");
  // 171 is 0xAB. The second run is a new process with a new memory disk, so the same byte is back
  // to 0 although the list file is unchanged.
  EXPECT_EQ(Lines(Run("write").out, "byte "), std::vector<std::string>{"byte 171"});
  EXPECT_EQ(Lines(Run("read").out, "byte "), std::vector<std::string>{"byte 0"});
}

TEST_F(MockComputerProgramTest, WithoutADiskFromTheListFilesTheDeviceTablesDisksAreSeen) {
  const std::string image = dir_ / "disk.img";
  // 8 << 20 bytes are 8388608, which at 512 bytes a sector gives the 16384 sectors expected below.
  PlatformTest::MakeSparse(image, 8 << 20);
  MockTest::WriteFile(dir_ / "manifest", image + " 512 model=Imaged\n");
  // A list file of another program changes nothing.
  MockTest::WriteFile(dir_ / "other.mock.txt", "&1048576\n");
  struct Case {
    const char* what;
    const char* list;  // null: no list file
    // How many entries are reported as failed; comments are no entries and count for nothing.
    size_t failures;
  };
  const std::vector<Case> cases{
      {"no list file", nullptr, 0},
      {"only comments", "#&1048576\n# none\n", 0},
      {"every entry fails", "&12a\n&511\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears away the previous case's list, since a case with a null list writes none. Removing a
    // file that is not there is no error.
    std::filesystem::remove(program_ + ".mock.txt");
    if (c.list != nullptr) MockTest::WriteFile(program_ + ".mock.txt", c.list);
    // Emptied for each case, so that the search for "mock computer" below sees no text from an
    // earlier run.
    MockTest::WriteFile(dir_ / "trace.txt", "");
    const std::set<std::string> before = ScratchFolders();
    const TestSupport::RunResult run = Run();
    EXPECT_EQ(Lines(run.out, "computer "), std::vector<std::string>{"computer local_computer refresh 0x0"});
    const std::vector<std::string> disks = Lines(run.out, "disk ");
    ASSERT_EQ(disks.size(), 1u) << run.out;
    EXPECT_NE(disks.front().find("size 16384 sector 512 model Imaged"), std::string::npos) << disks.front();
    EXPECT_EQ(Lines(run.out, "debug 1 16 Failed to add mock disk: ").size(), c.failures);
    EXPECT_TRUE(Lines(run.out, "scratch ").empty());
    // No scratch folder is made, or the one made went with the reader.
    EXPECT_EQ(ScratchFolders(), before);
    const std::string trace = PlatformTest::ReadAll(dir_ / "trace.txt");
    EXPECT_EQ(trace.find("mock computer"), std::string::npos) << trace;
  }
}

}  // namespace
