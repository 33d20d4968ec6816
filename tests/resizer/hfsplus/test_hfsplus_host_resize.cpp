// resize-volume and copy-volume (raw) of an HFS+ partition on an sfdisk image,
// through the host and the plug-in: without --commit nothing is written;
// with it the view shows the new size and free blocks, and 7z, the test
// walk and our full check read every file intact; a refused resize prints
// the engine's error, exits non-zero and writes nothing.
#include <string>

#include <gtest/gtest.h>

#include "tests/resizer/hfsplus/support/hfsplus_edit.h"
#include "tests/resizer/hfsplus/support/hfsplus_images.h"
#include "tests/resizer/hfsplus/support/hfsplus_resize_rig.h"
#include "tests/resizer/hfsplus/support/hfsplus_test_support.h"

namespace {

using namespace HfsResizeRig;
using HfsTestSupport::Sha256;

TestSupport::RunResult Host(const std::string& image, std::vector<std::string> args) {
  args.insert(args.begin(), {CORVANE_TEST_HOST, "--image", image});
  return TestSupport::RunProgram(args);
}

// Start and size of partition `number` as sfdisk lists it.
Place PartitionOf(const std::string& image, int number) {
  const std::string dump = TestSupport::ToolOutput({"sfdisk", "-d", image});
  const std::string name = image + std::to_string(number) + " :";
  const size_t at = dump.find(name);
  Place p{image, 0, 0};
  if (at == std::string::npos) {
    ADD_FAILURE() << "no partition " << number << "\n" << dump;
    return p;
  }
  const std::string line = dump.substr(at, dump.find('\n', at) - at);
  p.start = std::stoull(line.substr(line.find("start=") + 6));
  p.size = std::stoull(line.substr(line.find("size=") + 5));
  return p;
}

std::string Field(const std::string& name, const std::string& value) { return "\"" + name + "\": " + value; }

TEST(HfsHostResize, ResizeAndCopyWriteOnlyWithCommitAndKeepEveryFile) {
  const TestSupport::TempDir dir("hfs-host-resize");
  const std::string shared = HfsImages::Shared().Get(HfsImages::Volumes::kSmall512);
  ASSERT_FALSE(shared.empty());
  const std::string volume = dir / "source.vol";
  TestSupport::ToolOutput({"cp", "--sparse=always", shared, volume});
  {
    HfsChecker::VolumeEditor editor(volume);
    editor.Grow(3000);
    editor.Fragment(HfsImages::kFragmentedFile, 12);
    editor.Save();
  }
  const std::string originalFiles = dir / "original.files";
  ExtractFiles(volume, originalFiles);
  const uint64_t sectors = FileBytes(volume) / 512;
  const std::string image = dir / "disk.img";
  TestSupport::ToolOutput({"truncate", "-s", std::to_string((sectors * 6 + 4096) * 512), image});
  TestSupport::ToolOutput({"sfdisk", "-q", image},
                          "label: dos\nstart=2048, size=" + std::to_string(sectors) + ", type=af\n");
  TestSupport::ToolOutput(
      {"dd", "if=" + volume, "of=" + image, "bs=512", "seek=2048", "conv=notrunc,sparse", "status=none"});

  // Each step dry first, then with --commit; the partition it leaves.
  struct Step {
    const char* name;
    std::vector<std::string> args;
    int partition;
  };
  const uint64_t grown = (sectors * 2 + 2047) / 2048 * 2048;
  const std::vector<Step> steps = {
      {"grow", {"resize-volume", "--disk", "0", "--partition", "1", "--size", std::to_string(grown)}, 1},
      {"copy", {"copy-volume", "--disk", "0", "--partition", "1", "--to-disk", "0", "--free", "1"}, 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::string before = Sha256(image);
    const TestSupport::RunResult dry = Host(image, step.args);
    ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
    EXPECT_NE(dry.err.find("nothing was written"), std::string::npos) << dry.err;
    EXPECT_EQ(Sha256(image), before);
    std::vector<std::string> commit = step.args;
    commit.push_back("--commit");
    const TestSupport::RunResult done = Host(image, commit);
    ASSERT_EQ(done.status, 0) << done.out << done.err;
    const Place p = PartitionOf(image, step.partition);
    EXPECT_EQ(OurCheck(p, 7), "");
    const std::string copy = Extract(p, dir / (std::string(step.name) + ".vol"));
    ExpectSameFiles(originalFiles, copy, "WALKED");
    const HfsChecker::Walk walk = HfsChecker::WalkVolume(copy);
    const TestSupport::RunResult view = Host(image, {"view", "--json"});
    EXPECT_EQ(view.status, 0) << view.err;
    for (const std::string& field : {Field("blocks", std::to_string(walk.header.totalBlocks)),
                                     Field("freeblocks", std::to_string(walk.freeBlocks))})
      EXPECT_NE(view.out.find(field), std::string::npos) << field << "\n" << view.out;
    if (std::string(step.name) == "grow") EXPECT_EQ(uint64_t{walk.header.totalBlocks}, grown);
  }

  // Below what the files need: refused with the engine's error.
  const std::string before = Sha256(image);
  const TestSupport::RunResult refused =
      Host(image, {"resize-volume", "--disk", "0", "--partition", "1", "--size", "1M", "--commit"});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("requires more free space on the volume"), std::string::npos) << refused.out << refused.err;
  EXPECT_EQ(Sha256(image), before);
}

}  // namespace
