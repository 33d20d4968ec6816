// resize-volume and copy-volume of an HFS+ partition on sfdisk images,
// through the host and the plug-in: without --commit nothing is written;
// with it the view shows the new size and free blocks, and 7z, the test
// walk and our full check read every file intact; a refused resize or copy prints
// the engine's error, exits non-zero and writes nothing.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/resizer/hfsplus/support/hfsplus_edit.h"
#include "tests/resizer/hfsplus/support/hfsplus_images.h"
#include "tests/resizer/hfsplus/support/hfsplus_resize_rig.h"
#include "tests/resizer/hfsplus/support/hfsplus_test_support.h"

namespace {

using namespace HfsResizeRig;
using HfsTestSupport::Sha256;

TestSupport::RunResult Host(const std::vector<std::string>& images, std::vector<std::string> args) {
  std::vector<std::string> head = {CORVANE_TEST_HOST};
  for (const std::string& image : images) head.insert(head.end(), {"--image", image});
  args.insert(args.begin(), head.begin(), head.end());
  return TestSupport::RunProgram(args);
}

TestSupport::RunResult Host(const std::string& image, std::vector<std::string> args) {
  return Host(std::vector<std::string>{image}, std::move(args));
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

  // A second disk whose only free space holds the volume as it was before
  // the grow: the copy there shrinks to the space.
  const std::string second = dir / "second.img";
  TestSupport::ToolOutput({"truncate", "-s", std::to_string((sectors + 2048 + 2048) * 512), second});
  TestSupport::ToolOutput({"sfdisk", "-q", second}, "label: dos\n");
  // A third as large as the volume, for the copy moved there.
  const std::string third = dir / "third.img";
  TestSupport::ToolOutput({"truncate", "-s", std::to_string((sectors * 2 + 4096) * 512), third});
  TestSupport::ToolOutput({"sfdisk", "-q", third}, "label: dos\n");
  const std::vector<std::string> disks = {image, second, third};

  // Each step dry first, then with --commit; the image and partition it
  // leaves. A copy leaves its source's bytes as they were.
  struct Step {
    const char* name;
    std::vector<std::string> args;
    size_t disk;
    int partition;
  };
  const uint64_t grown = (sectors * 2 + 2047) / 2048 * 2048;
  const std::vector<Step> steps = {
      {"grow", {"resize-volume", "--disk", "0", "--partition", "1", "--size", std::to_string(grown)}, 0, 1},
      {"copy", {"copy-volume", "--disk", "0", "--partition", "1", "--to-disk", "0", "--free", "1"}, 0, 2},
      {"shrinking copy", {"copy-volume", "--disk", "0", "--partition", "1", "--to-disk", "1", "--free", "0"}, 1, 1},
      // The moved partition keeps its table entry.
      {"move", {"move-volume", "--disk", "0", "--partition", "2", "--to-disk", "2", "--free", "0"}, 2, 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const bool copies = std::string(step.name) != "grow";
    const std::string before = Sha256(image), secondBefore = Sha256(second), thirdBefore = Sha256(third);
    const TestSupport::RunResult dry = Host(disks, step.args);
    ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
    EXPECT_NE(dry.err.find("nothing was written"), std::string::npos) << dry.err;
    EXPECT_EQ(Sha256(image), before);
    EXPECT_EQ(Sha256(second), secondBefore);
    EXPECT_EQ(Sha256(third), thirdBefore);
    const std::string sourceBefore = copies ? Sha256(Extract(PartitionOf(image, 1), dir / "source-before.vol")) : "";
    std::vector<std::string> commit = step.args;
    commit.push_back("--commit");
    const TestSupport::RunResult done = Host(disks, commit);
    ASSERT_EQ(done.status, 0) << done.out << done.err;
    const Place p = PartitionOf(disks[step.disk], step.partition);
    EXPECT_EQ(OurCheck(p, 7), "");
    const std::string copy = Extract(p, dir / (std::string(step.name) + ".vol"));
    ExpectSameFiles(originalFiles, copy, "WALKED");
    const HfsChecker::Walk walk = HfsChecker::WalkVolume(copy);
    const TestSupport::RunResult view = Host(disks, {"view", "--json"});
    EXPECT_EQ(view.status, 0) << view.err;
    for (const std::string& field : {Field("blocks", std::to_string(walk.header.totalBlocks)),
                                     Field("freeblocks", std::to_string(walk.freeBlocks))})
      EXPECT_NE(view.out.find(field), std::string::npos) << field << "\n" << view.out;
    if (std::string(step.name) == "grow") EXPECT_EQ(uint64_t{walk.header.totalBlocks}, grown);
    if (copies) {
      EXPECT_EQ(Sha256(Extract(PartitionOf(image, 1), dir / "source-after.vol")), sourceBefore);
      // The copy fills its partition, up to less than one block.
      const uint64_t covered = uint64_t{walk.header.totalBlocks} * walk.header.blockSize / 512;
      EXPECT_LE(covered, p.size);
      EXPECT_GT(covered + walk.header.blockSize / 512, p.size);
    }
    if (step.disk == 1) EXPECT_EQ(Sha256(image), before);
    if (std::string(step.name) == "move")
      EXPECT_EQ(TestSupport::ToolOutput({"sfdisk", "-d", image}).find(image + "2 :"), std::string::npos);
  }

  // Below what the files need: refused with the engine's error.
  const std::string before = Sha256(image);
  const TestSupport::RunResult refused =
      Host(image, {"resize-volume", "--disk", "0", "--partition", "1", "--size", "1M", "--commit"});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("requires more free space on the volume"), std::string::npos) << refused.out << refused.err;
  EXPECT_EQ(Sha256(image), before);

  // A copy into a space below what the files need: refused, nothing written.
  const std::string tiny = dir / "tiny.img";
  TestSupport::ToolOutput({"truncate", "-s", std::to_string((2048 + 2048) * 512), tiny});
  TestSupport::ToolOutput({"sfdisk", "-q", tiny}, "label: dos\n");
  const std::string tinyBefore = Sha256(tiny);
  const TestSupport::RunResult tooSmall = Host(
      {image, tiny}, {"copy-volume", "--disk", "0", "--partition", "1", "--to-disk", "1", "--free", "0", "--commit"});
  EXPECT_NE(tooSmall.status, 0);
  // The engine refuses it as it refuses an ext2 that does not fit.
  EXPECT_NE(tooSmall.err.find("(0x100404)"), std::string::npos) << tooSmall.out << tooSmall.err;
  EXPECT_EQ(Sha256(image), before);
  EXPECT_EQ(Sha256(tiny), tinyBefore);
}

}  // namespace
