// Resizes cut at every write. A copy to another image never writes the
// source, and until its last write our read refuses the target with an
// error record. In place the writes are held back as the engine holds a
// data-moving change's: at every cut our read, which never writes and
// never fails inside itself, reads the old volume whole (e2fsck -fn finds
// it clean), or the complete record's replay gives the new one; no cut
// loses the volume. On a device that caches writes until a flush the same
// holds for every subset of the writes between two flushes, and every
// file reads back with its bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "resizer/framework/operation_interface.h"
#include "resizer/framework/processor_factory.h"
#include "tests/resizer/ext2/ext2_resize_support.h"
#include "tests/support/held_back_run.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"
#include "tests/support/resume_record_catcher.h"

namespace {

using namespace Ext2ResizeSupport;

constexpr uint64_t kMiB = 1024 * 1024;

struct Place {
  uint64_t start;
  uint64_t sectors;
};

// e2fsck -fn finds the volume at `at` clean.
bool ToolsAccept(const std::string& image, const Place& at, const std::string& scratch) {
  const std::string cut = scratch + "/cut.img";
  TestSupport::ToolOutput({"rm", "-f", cut});
  TestSupport::ToolOutput({"dd", "if=" + image, "of=" + cut, "bs=512", "skip=" + std::to_string(at.start),
                           "count=" + std::to_string(at.sectors), "conv=sparse", "status=none"});
  return FsckClean(CheckVolume(cut));
}

// The sha256 of each file debugfs dumps from the volume at `at`.
std::string FileDigests(const std::string& image, const Place& at, const std::string& scratch) {
  const std::string cut = scratch + "/files.img", commands = scratch + "/dump.cmds";
  TestSupport::ToolOutput({"rm", "-f", cut});
  TestSupport::ToolOutput({"dd", "if=" + image, "of=" + cut, "bs=512", "skip=" + std::to_string(at.start),
                           "count=" + std::to_string(at.sectors), "conv=sparse", "status=none"});
  const std::vector<std::string> paths = {"/a/f3", "/a/f11", "/b/big", "/b/f3", "/late/a", "/late/b", "/late-a-link"};
  {
    std::ofstream script(commands);
    for (size_t i = 0; i < paths.size(); ++i) script << "dump " << paths[i] << " " << scratch << "/dumped-" << i << "\n";
  }
  TestSupport::RunProgram({"debugfs", "-f", commands, cut});
  std::string digests;
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string out = scratch + "/dumped-" + std::to_string(i);
    std::ifstream probe(out);
    digests += " " + paths[i] + "=" + (probe.good() ? Sha256(out) : "none");
    TestSupport::ToolOutput({"rm", "-f", out});
  }
  TestSupport::ToolOutput({"rm", "-f", cut, commands});
  return digests;
}

// What our read and e2fsck find at one place of the image.
enum class Found { kClean, kRefused, kDamaged };

// The sectors the volume read there covers go to `covered`.
Found Look(const std::string& image, const Place& at, uint32_t kind, const std::string& scratch, uint64_t* covered) {
  const Read r = ReadRegion(image, 512, at.start, at.sectors, kind, Entry::kCheck);
  EXPECT_EQ(r.writes, 0u) << "our read wrote";
  if (r.error.Failed()) {
    EXPECT_NE(r.error.Code(), 0x70001u) << TextOf(r.error);
    return Found::kRefused;
  }
  *covered = r.record.FSSize;
  return ToolsAccept(image, Place{at.start, r.record.FSSize}, scratch) ? Found::kClean : Found::kDamaged;
}

struct Row {
  const char* name;
  uint32_t kind;
  uint64_t sourceMiB;
  Place from;
  Place to;
  bool otherImage;
  bool smallGroups = false;  // 1 MiB groups, and files in the last ones
  // A device that caches writes until a flush; each state also names the
  // digest of every file.
  bool writeCache = false;
};

class Ext2ResizePowerCuts : public ::testing::TestWithParam<Row> {};

TEST_P(Ext2ResizePowerCuts, NoCutLeavesAVolumeMisread) {
  const Row& row = GetParam();
  const TestSupport::TempDir dir("ext2-cut-resize");
  const std::string tree = dir / "tree";
  TestSupport::ToolOutput({"mkdir", "-p", tree + "/a", tree + "/b"});
  for (uint32_t i = 0; i < 12; ++i) WriteFile(tree + "/a/f" + std::to_string(i), 1500 * i + 1, i);
  WriteFile(tree + "/b/big", 200 * 1024, 99);
  TestSupport::ToolOutput({"ln", tree + "/a/f3", tree + "/b/f3"});
  std::vector<std::string> options = {"-t", row.kind == 5 ? "ext3" : "ext2", "-b", "1024", "-N", "64", "-d", tree};
  if (row.smallGroups) options.insert(options.end(), {"-g", "1024"});
  const std::string made = MakeImage(dir.Path(), "made.img", row.sourceMiB * kMiB, options);
  if (row.smallGroups) AddLateFiles(made, dir.Path(), row.sourceMiB * kMiB / 2);
  const uint64_t diskSectors = std::max(row.from.start + row.from.sectors, row.to.start + row.to.sectors) + 64;
  const std::string disk = dir / "disk.img";
  TestSupport::ToolOutput({"truncate", "-s", std::to_string(diskSectors * 512), disk});
  TestSupport::ToolOutput({"dd", "if=" + made, "of=" + disk, "bs=512", "seek=" + std::to_string(row.from.start),
                           "conv=sparse,notrunc", "status=none"});
  const std::string target = dir / "target.img";
  if (row.otherImage) TestSupport::ToolOutput({"truncate", "-s", std::to_string(row.to.sectors * 512), target});
  const std::string sourceDigest = Sha256(disk);

  TestSupport::ResumeRecordCatcher catcher;
  TestSupport::PowerCutEdit edit;
  // The reader lists each state's outcome in read order.
  edit.readEveryState = true;
  edit.name = row.name;
  edit.image = row.otherImage ? target : disk;
  edit.record = catcher.Record();
  edit.writeCache = row.writeCache;
  if (row.writeCache) {
    // Every cut; every subset of a segment of a few writes, a seeded sample
    // of those of a longer one.
    edit.pick = [](const std::vector<TestSupport::PowerCutDisk::Write>& writes, const std::vector<size_t>& barriers) {
      std::vector<TestSupport::CutPick> picks(writes.size(), TestSupport::CutPick::kCut);
      size_t begin = 0;
      for (size_t end : barriers) {
        if (end > begin && end <= writes.size())
          picks[begin] = end - begin <= 4 ? TestSupport::CutPick::kCutAndSubsets
                                          : TestSupport::CutPick::kCutAndSampledSubsets;
        begin = std::max(begin, end);
      }
      if (begin < writes.size())
        picks[begin] = writes.size() - begin <= 4 ? TestSupport::CutPick::kCutAndSubsets
                                                  : TestSupport::CutPick::kCutAndSampledSubsets;
      return picks;
    };
    edit.sampledSubsets = 24;
    edit.subsetSeed = 114;
  }
  edit.run = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
    resizer::RegisterProcessors();
    catcher.Watch(device);
    const auto resize = [&](Fdisk::SimpleDisk& through) -> std::string {
      std::unique_ptr<TestSupport::FileSimpleDisk> source;
      resizer::PartitionInformation src;
      if (row.otherImage) {
        source.reset(new TestSupport::FileSimpleDisk(disk, 512, false));
        src.Drive = source.get();
      } else {
        src.Drive = &through;
      }
      src.SectorSize = 512;
      src.Start = row.from.start;
      src.Size = row.from.sectors;
      src.FSType = row.kind;
      resizer::PartitionInformation dst;
      dst.Drive = &through;
      dst.SectorSize = 512;
      dst.Start = row.otherImage ? 0 : row.to.start;
      dst.Size = row.to.sectors;
      resizer::OperationParameters parameters;
      parameters.FSType = row.kind;
      uint8_t damaged = 0;
      const Common::Error error = resizer::Resize(dst, src, parameters, &damaged);
      return error.Failed() ? TextOf(error) : "";
    };
    if (row.otherImage) return resize(*device);
    return TestSupport::RunHeldBack(device, TestSupport::AllBut(*device, row.from.start, row.from.sectors), resize);
  };
  const Place oldPlace = row.from;
  const Place newPlace{row.otherImage ? 0 : row.to.start, row.to.sectors};
  // One text per image state: which volume survives, or that our read
  // refuses, or that neither survives though our read accepts one.
  std::vector<std::string> outcomes;
  const TestSupport::PowerCutReader volumes{"our read and e2fsck -fn", [&](const std::string& image) {
                                              uint64_t freshSize = 0, oldSize = 0;
                                              const Found fresh =
                                                  Look(image, newPlace, row.kind, dir.Path(), &freshSize);
                                              const Found old =
                                                  row.otherImage ? Found::kRefused
                                                                 : Look(image, oldPlace, row.kind, dir.Path(), &oldSize);
                                              // The old volume read at its own start and length.
                                              const bool oldThere = old == Found::kClean && oldSize == oldPlace.sectors;
                                              const bool freshThere = fresh == Found::kClean &&
                                                                      !(newPlace.start == oldPlace.start &&
                                                                        freshSize == oldPlace.sectors);
                                              std::string state = "lost";
                                              if (freshThere)
                                                state = "new";
                                              else if (oldThere)
                                                state = "old";
                                              else if (fresh == Found::kRefused && old == Found::kRefused)
                                                // Whether the real tools still accept the old volume.
                                                state = row.otherImage || ToolsAccept(image, oldPlace, dir.Path())
                                                            ? "refused"
                                                            : "refused+lost";
                                              outcomes.push_back(state);
                                              if (row.writeCache && (state == "new" || state == "old"))
                                                return TestSupport::PartitionSet{
                                                    state + FileDigests(image, state == "new" ? Place{newPlace.start, freshSize} : oldPlace,
                                                                        dir.Path())};
                                              return TestSupport::PartitionSet{state};
                                            }};
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {volumes}, false);
  std::string problems;
  for (const std::string& p : report.problems) problems += p + "\n";
  EXPECT_TRUE(report.problems.empty()) << problems;
  ASSERT_GE(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0], row.otherImage ? "refused" : "old");
  EXPECT_EQ(outcomes[1], "new");
  // Reads come as: before, uncut, then per cut the cut state and the state
  // with the rest landed; at the cut where the record became complete the
  // state without it comes first, and must be the old volume.
  const TestSupport::RecordReplay record = catcher.First();
  EXPECT_EQ(record.completed, !row.otherImage);
  std::string lost, states;
  size_t read = 2;
  for (size_t k = 0; k < report.writes && read + 1 < outcomes.size(); ++k) {
    if (record.completed && k == record.completedAt) {
      EXPECT_EQ(outcomes[read], "old") << "cut " << k << " before the record was complete";
      ++read;
    }
    ASSERT_LT(read + 1, outcomes.size());
    const std::string& state = outcomes[read];
    states += " " + state;
    EXPECT_EQ(outcomes[read + 1], "new") << "cut " << k;
    read += 2;
    // The target's primary superblock is its last write.
    if (row.otherImage) EXPECT_EQ(state, "refused") << "cut " << k;
    if (!row.otherImage) EXPECT_TRUE(state == "old" || state == "new") << "cut " << k << ": " << state;
    if (state.find("lost") != std::string::npos) lost += (lost.empty() ? "" : " ") + std::to_string(k);
  }
  // The subsets between two flushes come after the cuts.
  for (; read < outcomes.size(); ++read)
    EXPECT_TRUE(outcomes[read] == "old" || outcomes[read] == "new") << "a subset state: " << outcomes[read];
  if (row.otherImage) EXPECT_EQ(Sha256(disk), sourceDigest);
  std::string writes;
  for (const std::string& w : report.sectors) writes += " " + w;
  std::printf("%s: %s (sectors%s); cuts that lose the volume: %s; by cut:%s\n", row.name, report.Writes().c_str(),
              writes.c_str(), lost.empty() ? "none" : lost.c_str(), states.c_str());
}

const Row kRows[] = {
    {"grow_in_place", 6, 3, {0, 6144}, {0, 12288}, false},
    {"shrink_in_place", 6, 4, {0, 8192}, {0, 5120}, false},
    {"move_up_in_place", 6, 3, {64, 6144}, {1088, 6144}, false},
    {"ext3_grow_in_place", 5, 3, {0, 6144}, {0, 12288}, false},
    {"copy_to_another_image", 6, 3, {0, 6144}, {0, 8192}, true},
    {"shrink_removing_groups", 6, 4, {0, 8192}, {0, 4096}, false, true},
    {"move_down_shrinking", 6, 4, {2048, 8192}, {1024, 5120}, false, true},
    {"ext3_move_up_growing", 5, 4, {0, 8192}, {2048, 10240}, false, true},
    // Groups of another size than the block size's: kept by the resize.
    {"ext3_small_groups_grown_cached", 5, 4, {0, 8192}, {0, 12288}, false, true, true},
    {"ext3_small_groups_shrunk_cached", 5, 4, {0, 8192}, {0, 5120}, false, true, true},
};

INSTANTIATE_TEST_SUITE_P(Table, Ext2ResizePowerCuts, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
