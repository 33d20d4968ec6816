// The ext2 and ext3 writers cut at every write (and, between two flushes,
// with any subset of the writes landed where there are few enough; the
// relabel and the journal's move home also on a device that caches writes
// until a flush): the label is the old or the new one; a journal moved home holds the files
// the uncut move leaves, once e2fsck has replayed what is left; the fix
// pass of a selection leaves the selected files whole for e2fsck -fy, and
// our read of a cut volume writes nothing and fails, if it fails, with a
// clear error rather than an internal one.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "resizer/ext2/block_remap_disk.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/operation_interface.h"
#include "resizer/framework/processor_factory.h"
#include "tests/resizer/ext2/ext2_selection_support.h"
#include "tests/resizer/ext2/ext2_test_support.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"

namespace {

using namespace Ext2TestSupport;
using namespace Ext2SelectionSupport;

// Runs three writers under a power-cut harness: the relabel, the journal's move home and the fix
// pass of a file selection. Each test makes an image and describes the edit as a function of a
// device that returns an error text, empty on success. Readers turn an image into a set of
// strings: what e2fsck says, what our own check says, or which files survive a repair. The harness
// gets the edit and the readers, and its report must list no problem. A bound on the number of
// writes shows that the edit really wrote.
constexpr uint64_t kMiB = 1024 * 1024;

resizer::PartitionInformation Region(Fdisk::SimpleDisk* drive, uint32_t kind) {
  resizer::PartitionInformation record;
  record.Drive = drive;
  record.Size = drive->GetMaxAbsSector() + 1;
  record.FSType = kind;
  return record;
}

// Our read of the image: what it reports, or the kind of error.
TestSupport::PartitionSet OurRead(const std::string& image, uint32_t kind, uint32_t sectorSize, bool details) {
  // Runs the full check and notes two things whatever the caller asks: a write made by the read,
  // and an internal error. With `details` it adds the reason of a refusal or the label and counts.
  // Without them an ordinary refusal leaves no entry and so counts as acceptable.
  const Read r = ReadImage(image, kind, Entry::kCheck, sectorSize);
  TestSupport::PartitionSet seen;
  if (r.writes != 0) seen.insert("our read wrote " + std::to_string(r.writes) + " times");
  if (r.error.Failed()) {
    if (r.error.Code() == 0x70001) seen.insert("internal error: " + TextOf(r.error));
    if (details) seen.insert("refused: " + TextOf(r.error));
    return seen;
  }
  if (!details) return seen;
  seen.insert("label " + Common::ToUtf8(std::u16string(r.record.VolumeLabel)));
  seen.insert("free blocks " + std::to_string(r.record.FreeBlockCount) + ", free inodes " +
              std::to_string(r.record.FreeInodeCount) + ", files " + std::to_string(r.record.FilesCount) +
              ", folders " + std::to_string(r.record.DirectoriesCount));
  return seen;
}

// e2fsck -fn's answer, with the label and whether the journal waits.
TestSupport::PartitionSet E2fsckView(const std::string& image) {
  TestSupport::PartitionSet seen;
  const std::string features = Field(DumpFields(image), "Filesystem features");
  // With -n e2fsck may not replay, so its complaints about a volume with a waiting journal would
  // describe stale blocks. Such a volume is reported by its state alone.
  if (features.find("needs_recovery") != std::string::npos) {
    seen.insert("needs recovery");
  } else {
    int status = 0;
    const std::string complaints = E2fsckComplaints(image, &status);
    seen.insert(status == 0 && complaints.empty() ? "clean" : "e2fsck -fn: " + complaints);
  }
  seen.insert("label " + TestSupport::RunProgram({"e2label", image}).out);
  return seen;
}

// The files a copy holds once e2fsck -fy has replayed and mended it.
TestSupport::PartitionSet FilesAfterRepair(const std::string& image, const std::string& scratch,
                                           const std::vector<std::string>& paths, const std::string& presence) {
  // The repair works on a copy, as the other readers must see the image just as the cut left it.
  const std::string copy = scratch + "/repaired";
  TestSupport::ToolOutput({"cp", "--sparse=always", image, copy});
  const TestSupport::RunResult fsck = TestSupport::RunProgram({"e2fsck", "-fy", copy});
  TestSupport::PartitionSet seen;
  // Statuses are bits: 1, 2 and 4 tell of errors corrected or left, and 8 and above mean that
  // e2fsck could not do its work. Whether the repair was good enough is judged by the file
  // contents below.
  if (fsck.status >= 8) seen.insert("e2fsck -fy failed: " + fsck.out);
  for (const std::string& path : paths)
    seen.insert(path + " " + std::to_string(std::hash<std::string>()(Debugfs(copy, "cat " + path))));
  // Tells whether a path is still there, for an edit that may drop it; an empty path skips the
  // question.
  if (!presence.empty() && Debugfs(copy, "stat " + presence).find("Inode:") != std::string::npos)
    seen.insert(presence + " present");
  return seen;
}

std::string ReportText(const TestSupport::PowerCutReport& report) {
  std::string text;
  for (const std::string& p : report.problems) text += p + "\n";
  return text;
}

TEST(Ext2PowerCuts, SetLabelShowsTheOldOrTheNewLabel) {
  // The superblock lies at byte 1024. With 4096-byte sectors that is inside sector 0, so the label
  // can only be written together with the bytes around it.
  for (const uint32_t sectorSize : {512u, 4096u}) {
    SCOPED_TRACE(sectorSize);
    TestSupport::TempDir dir("ext2-cut-label");
    const std::string image = MakeImage(dir.Path(), "label", 16 * kMiB, {"-t", "ext3", "-b", "4096", "-L", "OLD"});
    TestSupport::PowerCutEdit edit;
    edit.name = "set label";
    edit.image = image;
    edit.sectorSize = sectorSize;
    edit.writeCache = true;
    edit.run = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
      resizer::RegisterProcessors();
      resizer::PartitionInformation record = Region(device.get(), 5);
      resizer::OperationParameters parameters;
      parameters.LabelGiven = 1;
      const std::u16string label = u"NEW";
      std::copy(label.begin(), label.end(), parameters.VolumeLabel);
      const Common::Error error = resizer::SetLabel(record, parameters, nullptr);
      return error.Failed() ? TextOf(error) : "";
    };
    const TestSupport::PowerCutReader fsck{"e2fsck -fn", E2fsckView};
    const TestSupport::PowerCutReader ours{
        "our read", [&](const std::string& path) { return OurRead(path, 5, sectorSize, true); }};
    const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {fsck, ours});
    EXPECT_TRUE(report.problems.empty()) << ReportText(report);
    // One write carries the whole change, so no order between writes has to be kept for the label
    // to be the old or the new one.
    EXPECT_EQ(report.writes, 1u);
  }
}

TEST(Ext2PowerCuts, JournalMovedHomeHoldsTheReplayedFiles) {
  for (const uint32_t blockSize : {1024u, 4096u}) {
    // 4096-byte blocks on 4096-byte sectors: every write is whole blocks.
    const uint32_t sectorSize = blockSize == 4096 ? 4096 : 512;
    SCOPED_TRACE(blockSize);
    TestSupport::TempDir dir("ext2-cut-home");
    MakeSelectionTree(dir.Path() + "/tree");
    const std::string image = MakeImage(dir.Path(), "home", 16 * kMiB,
                                        {"-t", "ext3", "-b", std::to_string(blockSize), "-d", dir.Path() + "/tree"});
    // Two transactions: new first blocks for two files, one of them logged
    // twice.
    const std::string commands = dir.Path() + "/commands";
    WriteFile(dir.Path() + "/B1", Pattern(blockSize, 11));
    WriteFile(dir.Path() + "/B2", Pattern(blockSize, 12));
    WriteFile(dir.Path() + "/B3", Pattern(blockSize, 13));
    const std::string a = std::to_string(BlockOf(image, "/keep/a", 0));
    const std::string x = std::to_string(BlockOf(image, "/drop/x", 0));
    // Logs /keep/a with seed 11, /drop/x with seed 12 and then /keep/a again with seed 13. The
    // replay must leave seed 13 in /keep/a, so a move that took the earlier copy would be noticed.
    WriteFile(commands, "jo\njw -b " + a + " " + dir.Path() + "/B1\njw -b " + x + " " + dir.Path() + "/B2\njw -b " + a +
                            " " + dir.Path() + "/B3\njc\n");
    ASSERT_EQ(TestSupport::RunProgram({"debugfs", "-w", "-f", commands, image}).status, 0);
    ASSERT_NE(SuperblockWord(image, 96) & 0x4, 0u) << "debugfs left the volume clean";
    const std::vector<std::string> paths = {"/keep/a", "/drop/x", "/keep/sub/c"};
    TestSupport::TempDir scratch("ext2-cut-home-scratch");

    TestSupport::PowerCutEdit edit;
    edit.name = "journal moved home";
    edit.image = image;
    edit.sectorSize = sectorSize;
    // On a device with a write cache the order of writes holds only across a flush. If the log
    // were emptied before the copies had surely landed, a cut could leave old blocks with nothing
    // left to replay, and the files reader would show it.
    edit.writeCache = true;
    edit.run = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
      resizer::RegisterProcessors();
      resizer::PartitionInformation record = Region(device.get(), 5);
      Fdisk::SimpleDisk* replay = nullptr;
      const Common::Error made = resizer::GetJournalReplayDisk(record, &replay);
      if (made.Failed()) return TextOf(made);
      std::unique_ptr<resizer::JournalReplayDisk> disk(static_cast<resizer::JournalReplayDisk*>(replay));
      const Common::Error moved = disk->WriteBlocksHome();
      return moved.Failed() ? TextOf(moved) : "";
    };
    edit.verify = [&](const std::string& path) -> std::string {
      // Only the first block was logged, so only that much of the file is compared, and with the
      // last contents logged.
      if (Debugfs(path, "cat /keep/a").substr(0, blockSize) != Pattern(blockSize, 13))
        return "the last copy of /keep/a is not home";
      return E2fsckComplaints(path);
    };
    const TestSupport::PowerCutReader fsck{"e2fsck -fn", E2fsckView};
    const TestSupport::PowerCutReader files{"files after e2fsck -fy", [&](const std::string& path) {
                                              return FilesAfterRepair(path, scratch.Path(), paths, "");
                                            }};
    const TestSupport::PowerCutReader ours{"our read",
                                           [&](const std::string& path) { return OurRead(path, 5, sectorSize, true); }};
    const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {fsck, files, ours});
    EXPECT_TRUE(report.problems.empty()) << ReportText(report);
    // The lower bound keeps the test from passing on a move that wrote next to nothing.
    EXPECT_GE(report.writes, 3u);
  }
}

TEST(Ext2PowerCuts, TheFixPassLeavesTheSelectedFilesForE2fsck) {
  struct Row {
    const char* type;
    // A transaction in the journal gives /keep/a a new first block, which
    // the pass moves home before anything else.
    bool unclean;
  };
  for (const Row& row : {Row{"ext2", false}, Row{"ext3", false}, Row{"ext3", true}}) {
    SCOPED_TRACE(std::string(row.type) + (row.unclean ? " unclean" : ""));
    TestSupport::TempDir dir("ext2-cut-fix");
    MakeSelectionTree(dir.Path() + "/tree");
    const std::string image = MakeImage(dir.Path(), "fix", 16 * kMiB,
                                        {"-t", row.type, "-b", "1024", "-I", "128", "-d", dir.Path() + "/tree"});
    if (row.unclean) {
      WriteFile(dir.Path() + "/B1", Pattern(1024, 21));
      WriteFile(dir.Path() + "/commands",
                "jo\njw -b " + std::to_string(BlockOf(image, "/keep/a", 0)) + " " + dir.Path() + "/B1\njc\n");
      ASSERT_EQ(TestSupport::RunProgram({"debugfs", "-w", "-f", dir.Path() + "/commands", image}).status, 0);
      ASSERT_NE(SuperblockWord(image, 96) & 0x4, 0u) << "debugfs left the volume clean";
    }
    const uint32_t kind = std::string(row.type) == "ext3" ? 5 : 6;
    const std::set<uint32_t> kept = KeptInodes(image);
    const std::vector<std::string> paths = {"/keep/a", "/keep/sub/c", "/keep/shared", "/keep/attributed"};
    TestSupport::TempDir scratch("ext2-cut-fix-scratch");

    TestSupport::PowerCutEdit edit;
    edit.name = "fix pass";
    edit.image = image;
    edit.run = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
      // The ext3 processor is needed for kind 5, as it is the one that knows the journal.
      std::unique_ptr<resizer::Ext2fsProcessor> p(kind == 5 ? new resizer::Ext3fsProcessor
                                                            : new resizer::Ext2fsProcessor);
      try {
        p->SetPlacement(device.get(), 512, 0, device->GetMaxAbsSector() + 1, nullptr, nullptr, nullptr, nullptr);
        // Comes before the bitmap, which is sized by the inode count found in the superblock.
        p->ReadSuperblock();
        resizer::Bitmap selection;
        selection.Reset(p->InodesCount());
        // Inodes are numbered from 1 and bits from 0, so the root directory, inode 2, is bit 1.
        for (const uint32_t n : kept) selection.Set(n - 1, true);
        p->SetFileFilter(selection);
        p->FinishPass(resizer::OperationParameters());
      } catch (const Common::Error& e) {
        // The edit reports failure as text, so the processor's exception is turned into its
        // message here.
        return TextOf(e);
      }
      return "";
    };
    // The file has 5000 bytes. In the unclean row the first 1024 come from the journal's block and
    // the other 3976 are the original ones.
    const std::string expectedA = row.unclean ? Pattern(1024, 21) + Pattern(5000, 1).substr(1024) : Pattern(5000, 1);
    edit.verify = [&](const std::string& path) -> std::string {
      if (Debugfs(path, "cat /keep/a") != expectedA) return "/keep/a is not as the journal left it";
      return E2fsckComplaints(path);
    };
    const TestSupport::PowerCutReader files{"files after e2fsck -fy", [&](const std::string& path) {
                                              // The files named must keep their contents at every
                                              // cut, while /drop is only reported as present or
                                              // not, since it is not among the selected files.
                                              return FilesAfterRepair(path, scratch.Path(), paths, "/drop");
                                            }};
    // A volume cut in the middle of the pass may have errors that -fy will mend, so complaints are
    // not recorded. What counts is that e2fsck is still able to examine it.
    const TestSupport::PowerCutReader fsck{"e2fsck -fn", [&](const std::string& path) {
                                             TestSupport::PartitionSet seen;
                                             const TestSupport::RunResult r =
                                                 TestSupport::RunProgram({"e2fsck", "-fn", path});
                                             if (r.status >= 8) seen.insert("e2fsck -fn could not check: " + r.out);
                                             return seen;
                                           }};
    // Asked without details: a half-done pass may be refused, but the read must not write and must
    // not end in an internal error.
    const TestSupport::PowerCutReader ours{"our read",
                                           [&](const std::string& path) { return OurRead(path, kind, 512, false); }};
    // Too many writes between the flushes for every subset; the prefixes
    // are what a device that keeps the order leaves.
    const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {files, fsck, ours}, false);
    EXPECT_TRUE(report.problems.empty()) << ReportText(report);
    // The pass takes many steps, and a count below this would mean that most of the cuts meant to
    // be tried never came up.
    EXPECT_GE(report.writes, 8u);
  }
}

}  // namespace
