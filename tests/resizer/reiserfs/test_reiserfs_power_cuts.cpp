// The ReiserFS writers cut at every write (and, between two flushes, with
// any subset landed, on a device that caches writes until a flush): a
// relabel shows the old or the new label; a format shows the old volume,
// the new one, or a region our reader refuses; a grow in place shows the
// old or the new size; a journal written home before a resize reads the
// same through the journal at every cut. The resizes in place run with
// their writes held back as the engine holds a data-moving change's: a cut
// leaves the old volume, or a complete record whose replay gives the new.
#include <gtest/gtest.h>

#include <functional>
#include <iostream>

#include "resizer/framework/errors.h"
#include "tests/resizer/reiserfs/reiserfs_test_support.h"
#include "tests/support/held_back_run.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/resume_record_catcher.h"
#include "tests/support/scratch_disk.h"

namespace {

using namespace ReiserTestSupport;

resizer::PartitionInformation Whole(Fdisk::SimpleDisk* drive) {
  resizer::PartitionInformation record;
  record.Drive = drive;
  record.Size = drive->GetMaxAbsSector() + 1;
  record.FSType = kKind;
  return record;
}

TestSupport::PartitionSet OurRead(const std::string& image, uint64_t sectors) {
  const Read r = ReadRegion(image, 0, sectors, 512, true);
  TestSupport::PartitionSet seen;
  if (r.writes != 0) seen.insert("our read wrote");
  if (r.error.Failed()) {
    seen.insert(r.error.Code() == 0x70001 ? "internal error: " + TextOf(r.error) : "refused");
    return seen;
  }
  seen.insert("label " + Common::ToUtf8(std::u16string(r.record.VolumeLabel)) + " blocks " +
              std::to_string(r.record.BlockCount) + " free " + std::to_string(r.record.FreeBlockCount) + " files " +
              std::to_string(r.record.FilesCount));
  return seen;
}

TestSupport::PartitionSet FsckView(const std::string& image) {
  const Fsck f = CheckVolume(image);
  const auto fields = DebugFields(image);
  return {std::string(f.Clean() ? "clean" : "reiserfsck complains"),
          "label " + (fields.count("LABEL") ? fields.at("LABEL") : std::string("-"))};
}

std::string ReportText(const TestSupport::PowerCutReport& report) {
  std::string text = report.Writes() + "\n";
  for (const std::string& p : report.problems) text += p + "\n";
  return text;
}

// A resize in place from the first `oldSectors` to the whole device.
std::string GrowOver(Fdisk::SimpleDisk* drive, uint64_t oldSectors) {
  resizer::RegisterProcessors();
  resizer::PartitionInformation src = Whole(drive);
  src.Size = oldSectors;
  resizer::PartitionInformation dst = Whole(drive);
  uint8_t damaged = 0;
  const Common::Error error = resizer::Resize(dst, src, resizer::OperationParameters(kKind), &damaged);
  return error.Failed() ? TextOf(error) : "";
}

std::function<std::string(const Fdisk::WiseObject<Fdisk::SimpleDisk>&)> GrowToTheWholeImage(uint64_t oldSectors) {
  return [oldSectors](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) { return GrowOver(device.get(), oldSectors); };
}

resizer::OperationParameters Labelled(const std::u16string& label) {
  resizer::OperationParameters p(kKind);
  p.LabelGiven = 1;
  std::copy(label.begin(), label.end(), p.VolumeLabel);
  return p;
}

TEST(ReiserPowerCuts, RelabelShowsTheOldOrTheNewLabel) {
  TestSupport::TempDir dir("reiserfs-cut-label");
  const std::string image = MakeImage(dir.Path(), "v.img", 40ull << 20, {"-b", "1024", "-l", "OLD"});
  const uint64_t sectors = FileSize(image) / 512;
  TestSupport::PowerCutEdit edit;
  edit.name = "set label";
  edit.image = image;
  edit.writeCache = true;
  edit.run = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
    resizer::RegisterProcessors();
    resizer::PartitionInformation record = Whole(device.get());
    const Common::Error error = resizer::SetLabel(record, Labelled(u"NEW"), nullptr);
    return error.Failed() ? TextOf(error) : "";
  };
  const TestSupport::PowerCutReader fsck{"reiserfsck", FsckView};
  const TestSupport::PowerCutReader ours{"our read", [&](const std::string& p) { return OurRead(p, sectors); }};
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {fsck, ours});
  EXPECT_TRUE(report.problems.empty()) << ReportText(report);
  EXPECT_EQ(report.writes, 1u);
}

TEST(ReiserPowerCuts, FormatLeavesTheOldVolumeTheNewOneOrARefusedRegion) {
  TestSupport::TempDir dir("reiserfs-cut-format");
  // The smallest layout keeps the writes few: every cut is read.
  const std::string image = MakeImage(dir.Path(), "v.img", 4ull << 20, {"-b", "1024", "-s", "600", "-l", "OLD"});
  const uint64_t sectors = FileSize(image) / 512;
  auto format = [&](Fdisk::SimpleDisk* drive) {
    resizer::RegisterProcessors();
    resizer::PartitionInformation record = Whole(drive);
    resizer::OperationParameters p = Labelled(u"NEW");
    p.MinimizeSize = 1;
    return resizer::Format(record, p);
  };
  // The writes of an uncut run on a copy: every cut after the first and
  // before the last leaves a region without a superblock.
  uint64_t writes = 0;
  {
    const std::string copy = dir / "count.img";
    TestSupport::ToolOutput({"cp", "--sparse=always", image, copy});
    TestSupport::FileSimpleDisk disk(copy, TestSupport::ScratchDisk(512));
    ASSERT_FALSE(format(&disk).Failed());
    for (const auto& r : disk.Requests())
      if (r.op == Fdisk::DiskOp::Write) ++writes;
  }
  TestSupport::PowerCutEdit edit;
  edit.name = "format";
  edit.image = image;
  edit.writeCache = true;
  edit.misreadWindows = {{1, writes - 1}};
  edit.run = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
    const Common::Error error = format(device.get());
    return error.Failed() ? TextOf(error) : "";
  };
  // Inside the window our reader must refuse rather than take a half-made
  // volume for a whole one.
  const TestSupport::PowerCutReader ours{"our read", [&](const std::string& p) {
                                           TestSupport::PartitionSet seen = OurRead(p, sectors);
                                           const bool whole = seen.size() == 1 &&
                                                              (seen.begin()->rfind("label OLD", 0) == 0 ||
                                                               seen.begin()->rfind("label NEW", 0) == 0);
                                           if (!whole && !seen.count("refused")) seen.insert("misread");
                                           return seen;
                                         }};
  edit.verify = [&](const std::string& path) -> std::string {
    const TestSupport::PartitionSet seen = OurRead(path, sectors);
    return seen.size() == 1 && seen.begin()->rfind("label NEW", 0) == 0 ? "" : "the new volume does not read back";
  };
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {ours});
  for (const std::string& p : report.problems) EXPECT_EQ(p.find("misread"), std::string::npos) << p;
  EXPECT_TRUE(report.problems.empty()) << ReportText(report);
}

TEST(ReiserPowerCuts, GrowInPlaceShowsTheOldOrTheNewSize) {
  TestSupport::TempDir dir("reiserfs-cut-grow");
  // 2 KiB blocks: one bitmap before, two after, so few writes to cut.
  const std::string image = MakeImage(dir.Path(), "v.img", 24ull << 20, {"-b", "2048", "-l", "GROW"});
  AddFiles(image, SampleFiles(2048, 20), 2, true, 5);
  RawImageSupport::Truncate(image, 40ull << 20);
  const uint64_t oldSectors = (24ull << 20) / 512;
  TestSupport::ResumeRecordCatcher catcher;
  TestSupport::PowerCutEdit edit;
  edit.name = "grow in place";
  edit.image = image;
  edit.writeCache = true;
  // New bitmap, barrier, superblock, barrier, the shared bitmap block: the
  // new bitmap lies beyond the old end and goes first; the superblock and
  // the bitmap block after it are held back and land from the record, the
  // sectors between them that already hold their bytes left out, so as two
  // writes.
  edit.record = catcher.Record();
  edit.run = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
    catcher.Watch(device);
    return TestSupport::RunHeldBack(device, TestSupport::AllBut(*device, 0, oldSectors),
                                    [&](Fdisk::SimpleDisk& through) { return GrowOver(&through, oldSectors); });
  };
  const TestSupport::PowerCutReader fsck{"reiserfsck", FsckView};
  const TestSupport::PowerCutReader ours{"our read", [&](const std::string& p) {
                                           return OurRead(p, FileSize(p) / 512);
                                         }};
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {fsck, ours});
  EXPECT_TRUE(report.problems.empty()) << ReportText(report);
  EXPECT_EQ(report.writes, 3u) << ReportText(report);
  EXPECT_EQ(report.Windows(), "none") << ReportText(report);
}

TEST(ReiserPowerCuts, JournalWrittenHomeReadsTheSameAtEveryCut) {
  TestSupport::TempDir dir("reiserfs-cut-journal");
  const std::string image = MakeImage(dir.Path(), "v.img", 24ull << 20, {"-b", "1024", "-l", "OLD"});
  const Volume v(image);
  // A committed transaction that relabels the volume, behind the header.
  std::vector<uint8_t> s = v.Superblock();
  std::memset(s.data() + 100, 0, 16);
  std::memcpy(s.data() + 100, "JOURNAL", 7);
  const uint32_t d = 40;
  std::vector<uint8_t> desc(v.blockSize, 0), commit(v.blockSize, 0);
  Common::PutLE32(desc.data(), 6);
  Common::PutLE32(desc.data() + 4, 1);
  Common::PutLE32(desc.data() + 8, 3);
  Common::PutLE32(desc.data() + 12, v.SuperblockBlock());
  std::memcpy(desc.data() + v.blockSize - 12, "ReIsErLB", 8);
  Common::PutLE32(commit.data(), 6);
  Common::PutLE32(commit.data() + 4, 1);
  v.Put(v.journalFirst + d, desc);
  v.Put(v.journalFirst + d + 1, s);
  v.Put(v.journalFirst + d + 2, commit);
  std::vector<uint8_t> header = v.Block(v.journalFirst + v.journalSize);
  Common::PutLE32(header.data(), 5);
  Common::PutLE32(header.data() + 4, d);
  Common::PutLE32(header.data() + 8, 3);
  v.Put(v.journalFirst + v.journalSize, header);
  RawImageSupport::Truncate(image, 32ull << 20);
  const uint64_t oldSectors = (24ull << 20) / 512;

  TestSupport::PowerCutEdit edit;
  edit.name = "journal home, then grow";
  edit.image = image;
  edit.writeCache = true;
  edit.run = GrowToTheWholeImage(oldSectors);
  // The label through the journal, whatever the size.
  const TestSupport::PowerCutReader ours{"our read label", [&](const std::string& p) {
                                           const Read r = ReadRegion(p, 0, FileSize(p) / 512, 512, true);
                                           if (r.error.Failed()) return TestSupport::PartitionSet{"refused: " + TextOf(r.error)};
                                           return TestSupport::PartitionSet{
                                               "label " + Common::ToUtf8(std::u16string(r.record.VolumeLabel))};
                                         }};
  edit.verify = [&](const std::string& path) -> std::string {
    const Volume after(path);
    const std::vector<uint8_t> h = after.Block(after.journalFirst + after.journalSize);
    if (Common::GetLE32(h.data()) != 6 || Common::GetLE32(h.data() + 4) != d + 3) return "journal header not updated";
    const auto fields = DebugFields(path);
    if (!fields.count("LABEL") || fields.at("LABEL") != "JOURNAL") return "the journalled label is not home";
    const Fsck f = CheckVolume(path);
    return f.Clean() ? "" : "reiserfsck: " + f.out;
  };
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {ours});
  // The label is the same before and after, so the harness finds no
  // change to see; every cut must show it.
  for (const std::string& p : report.problems)
    EXPECT_NE(p.find("changed nothing"), std::string::npos) << ReportText(report);
  EXPECT_GE(report.writes, 3u);
}

// A move on one drive that keeps the blocks of the overlap in place: at
// every cut our reader finds the old volume at the old place, the new one
// at the new place, or refuses both with an error; it never takes a
// damaged volume for a whole one. The cuts that lose the volume are
// listed in the test's output.
struct ZoneMove {
  const char* name;
  uint64_t from;  // sectors
  uint64_t to;
  uint64_t toSize;  // sectors; 0: the source's size
};

class ReiserZonePowerCuts : public ::testing::TestWithParam<ZoneMove> {};

TEST_P(ReiserZonePowerCuts, MoveShowsTheOldOrTheNewVolumeOrRefuses) {
  const ZoneMove& c = GetParam();
  TestSupport::TempDir dir("reiserfs-cut-zone");
  // Our own format's small journal keeps the writes few enough to try
  // every subset, and each read short.
  const std::string volume = MakeImage(dir.Path(), "v.img", 4ull << 20, {"-b", "1024", "-s", "600"});
  {
    TestSupport::FileSimpleDisk disk(volume, TestSupport::ScratchDisk(512));
    resizer::RegisterProcessors();
    resizer::PartitionInformation record = Whole(&disk);
    // The smallest volume, then grown in place to the whole region.
    resizer::OperationParameters p = Labelled(u"ZONE");
    p.MinimizeSize = 1;
    p.BlockSize = 2;
    Common::Error e = resizer::Format(record, p);
    ASSERT_FALSE(e.Failed()) << TextOf(e);
    resizer::PartitionInformation small = Whole(&disk);
    small.Size = record.FSSize;
    resizer::PartitionInformation grown = Whole(&disk);
    uint8_t damaged = 0;
    e = resizer::Resize(grown, small, resizer::OperationParameters(kKind), &damaged);
    ASSERT_FALSE(e.Failed()) << TextOf(e);
    record.Drive = small.Drive = grown.Drive = nullptr;
  }
  AddFiles(volume, SampleFiles(1024, 20), 2, true, 7);
  const uint64_t sectors = FileSize(volume) / 512;
  const std::string image = dir / "disk.img";
  RawImageSupport::Truncate(image, 5ull << 20);
  TestSupport::ToolOutput({"dd", "if=" + volume, "of=" + image, "bs=512", "seek=" + std::to_string(c.from),
                           "conv=sparse,notrunc", "status=none"});
  const Read before = ReadRegion(image, c.from, sectors, 512, true);
  ASSERT_FALSE(before.error.Failed()) << TextOf(before.error);
  const uint64_t files = before.record.FilesCount;
  auto move = [&](Fdisk::SimpleDisk* drive, resizer::PartitionInformation* out) {
    resizer::RegisterProcessors();
    resizer::PartitionInformation src = Whole(drive);
    src.Start = c.from;
    src.Size = sectors;
    resizer::PartitionInformation dst = Whole(drive);
    dst.Start = c.to;
    dst.Size = c.toSize != 0 ? c.toSize : sectors;
    uint8_t damaged = 0;
    const Common::Error error = resizer::Resize(dst, src, resizer::OperationParameters(kKind), &damaged);
    if (out != nullptr) *out = dst;
    return error;
  };
  // Where the uncut run puts the volume, and that it keeps blocks in place.
  resizer::PartitionInformation placed;
  {
    const std::string copy = dir / "count.img";
    TestSupport::ToolOutput({"cp", "--sparse=always", image, copy});
    TestSupport::FileSimpleDisk disk(copy, TestSupport::ScratchDisk(512));
    const Common::Error e = move(&disk, &placed);
    ASSERT_FALSE(e.Failed()) << TextOf(e);
    placed.Drive = nullptr;
    // A move of every block writes each used block once.
    uint64_t written = 0;
    for (const auto& r : disk.Requests())
      if (r.op == Fdisk::DiskOp::Write) written += r.count;
    EXPECT_LT(written, (before.record.BlockCount - before.record.FreeBlockCount) * 2);
  }
  const uint64_t newStart = placed.Start;
  const uint64_t newSize = placed.FSSize;
  TestSupport::ResumeRecordCatcher catcher;
  TestSupport::PowerCutEdit edit;
  edit.name = c.name;
  edit.image = image;
  edit.writeCache = true;
  edit.record = catcher.Record();
  edit.run = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
    catcher.Watch(device);
    return TestSupport::RunHeldBack(device, TestSupport::AllBut(*device, c.from, sectors),
                                    [&](Fdisk::SimpleDisk& through) -> std::string {
                                      const Common::Error error = move(&through, nullptr);
                                      return error.Failed() ? TextOf(error) : "";
                                    });
  };
  auto whole = [&](const Read& r) { return !r.error.Failed() && r.writes == 0 && r.record.FilesCount == files; };
  const TestSupport::PowerCutReader ours{"our read", [&](const std::string& p) {
                                           const Read o = ReadRegion(p, c.from, sectors, 512, true);
                                           const Read n = ReadRegion(p, newStart, newSize, 512, true);
                                           TestSupport::PartitionSet seen;
                                           if (whole(n)) seen.insert("new volume");
                                           // The old superblock may outlive the move; the new one wins.
                                           else if (whole(o)) seen.insert("old volume");
                                           for (const Read* r : {&o, &n}) {
                                             if (r->writes != 0) seen.insert("our read wrote");
                                             if (!r->error.Failed() && r->record.FilesCount != files)
                                               seen.insert("misread");
                                             if (r->error.Failed() && r->error.Code() == 0) seen.insert("no record");
                                           }
                                           if (seen.empty()) seen.insert("lost, refused with an error");
                                           return seen;
                                         }};
  edit.verify = [&](const std::string& path) -> std::string {
    return whole(ReadRegion(path, newStart, newSize, 512, true)) ? "" : "the moved volume does not read back";
  };
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {ours});
  for (const std::string& p : report.problems) {
    EXPECT_EQ(p.find("misread"), std::string::npos) << p;
    EXPECT_EQ(p.find("our read wrote"), std::string::npos) << p;
    EXPECT_EQ(p.find("no record"), std::string::npos) << p;
  }
  EXPECT_TRUE(report.problems.empty()) << ReportText(report);
  EXPECT_EQ(report.Windows(), "none") << ReportText(report);
  std::cout << c.name << ": " << report.Writes() << "\n";
}

INSTANTIATE_TEST_SUITE_P(Moves, ReiserZonePowerCuts,
                         ::testing::Values(ZoneMove{"up", 0, 64, 0}, ZoneMove{"downPartBlock", 64, 3, 0},
                                           // Blocks beyond the new end move into the free ones below it.
                                           ZoneMove{"shrinkInPlace", 0, 0, 3 * 2048}),
                         [](const ::testing::TestParamInfo<ZoneMove>& info) { return std::string(info.param.name); });

}  // namespace
