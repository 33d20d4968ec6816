// The host's create-volume with an HFS+ file system on an sfdisk image: a
// plan writes nothing, and a commit makes a volume, named as asked or
// "untitled", that blkid, the test walk and the host's view agree on.
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "tests/resizer/hfsplus/support/hfsplus_test_support.h"
#include "tests/resizer/hfsplus/support/hfsplus_tools.h"
#include "tests/resizer/hfsplus/support/hfsplus_walk.h"

namespace {

// The value goes in as it stands, so a text value must bring its own quotes: Field("label",
// "\"untitled\"") gives "label": "untitled", with exactly one space after the colon.
std::string Field(const std::string& name, const std::string& value) { return "\"" + name + "\": " + value; }

TestSupport::RunResult Host(const std::string& image, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {CORVANE_TEST_HOST, "--image", image};
  argv.insert(argv.end(), args.begin(), args.end());
  return TestSupport::RunProgram(argv);
}

TEST(HfsUserPath, CreateVolumeFormatsHfsPlusOnlyWhenCommittedWithTheLabelAsked) {
  TestSupport::TempDir dir("hfs-create-volume");
  // An empty label leaves --label off the command line. The other is UTF-8 with two accented
  // letters, é as C3 A9 and Ä as C3 84, so the name has to survive the way to the volume and back.
  for (const std::string label : {"", "Caf\xC3\xA9 \xC3\x84rger"}) {
    SCOPED_TRACE(label);
    const std::string image = dir / "disk.img";
    // Both passes use the same path, and the second must not start with the partition made by the
    // first; -f accepts that the first pass finds no file.
    TestSupport::ToolOutput({"rm", "-f", image});
    TestSupport::ToolOutput({"truncate", "-s", std::to_string(64ull << 20), image});
    TestSupport::ToolOutput({"sfdisk", "-q", image}, "label: dos\n");
    // Hashed after sfdisk has written its empty table, so the plan is compared with exactly the
    // image it was given.
    const std::string empty = HfsTestSupport::Sha256(image);
    std::vector<std::string> create = {"create-volume", "--disk", "0", "--free", "0", "--fs", "hfsplus"};
    if (!label.empty()) {
      create.push_back("--label");
      create.push_back(label);
    }
    const std::string named = label.empty() ? "untitled" : label;

    const TestSupport::RunResult planned = Host(image, create);
    EXPECT_EQ(planned.status, 0) << planned.err;
    EXPECT_NE(planned.out.find("fs=hfsplus"), std::string::npos) << planned.out;
    EXPECT_EQ(HfsTestSupport::Sha256(image), empty);

    std::vector<std::string> committed = create;
    committed.push_back("--commit");
    const TestSupport::RunResult made = Host(image, committed);
    // Fatal, because everything below reads the partition this call creates.
    ASSERT_EQ(made.status, 0) << made.err << made.out;
    const std::string table = TestSupport::ToolOutput({"sfdisk", "-d", image});
    std::smatch m;
    // The groups are the partition's first sector and its length in sectors, which dd takes below
    // as skip and count in units of 512 bytes. The matches point into table, so it has to outlive
    // m.
    ASSERT_TRUE(std::regex_search(table, m, std::regex("start=\\s*(\\d+), size=\\s*(\\d+), type=af"))) << table;
    const std::string volume = dir / "volume.img";
    TestSupport::ToolOutput({"dd", "if=" + image, "of=" + volume, "bs=512", "skip=" + m[1].str(),
                             "count=" + m[2].str(), "conv=sparse", "status=none"});
    const HfsChecker::Walk walk = HfsChecker::WalkVolume(volume);
    EXPECT_TRUE(walk.problems.empty()) << HfsImages::Problems(walk);
    EXPECT_EQ(walk.label, named);
    const std::string type = TestSupport::ToolOutput({"blkid", "-p", "-s", "TYPE", "-o", "value", volume});
    // Cuts the output at its first newline; without one, find gives npos and the whole text is
    // compared.
    EXPECT_EQ(type.substr(0, type.find('\n')), "hfsplus");
    EXPECT_EQ(HfsImages::BlkidLabel(volume), named);

    const std::string written = HfsTestSupport::Sha256(image);
    const TestSupport::RunResult view = Host(image, {"view", "--json"});
    EXPECT_EQ(view.status, 0) << view.err;
    // The expected numbers come from the walk of the copied partition, not from constants, so the
    // view has to match an independent reading of the same volume.
    for (const std::string& field :
         {Field("filesystem", "\"FS_HFSPLUS\""), Field("label", "\"" + named + "\""),
          Field("blocksize", std::to_string(walk.header.blockSize)),
          Field("blocks", std::to_string(walk.header.totalBlocks)),
          Field("freeblocks", std::to_string(walk.freeBlocks)), Field("fserror", "\"\"")})
      EXPECT_NE(view.out.find(field), std::string::npos) << field << "\n" << view.out;
    EXPECT_EQ(HfsTestSupport::Sha256(image), written);
  }
}

}  // namespace
