// Grow, shrink to the smallest size, moves overlapping and not, and copies
// to another image of HFS+ volumes with many files, one fragmented past
// eight extents: our full check, the test walk, blkid and 7z accept each
// result, and 7z extracts the same files with the same bytes as from the
// source.
#include <gtest/gtest.h>

#include <string>

#include "common/endian.h"
#include "resizer/framework/errors.h"
#include "tests/resizer/hfsplus/support/hfsplus_journal_writer.h"
#include "tests/support/held_back_run.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/resume_record_catcher.h"
#include "tests/resizer/hfsplus/support/hfsplus_edit.h"
#include "tests/resizer/hfsplus/support/hfsplus_images.h"
#include "tests/resizer/hfsplus/support/hfsplus_resize_rig.h"
#include "tests/resizer/hfsplus/support/hfsplus_test_support.h"
#include "tests/support/scratch_disk.h"

namespace {

using namespace HfsResizeRig;
using HfsTestSupport::Sha256;

// The shared xorriso volume of that kind grown by 3000 blocks, with its test
// file fragmented past eight extents, as a file of its own.
std::string FragmentedVolume(HfsImages::Volumes::Kind kind, const TestSupport::TempDir& dir, const std::string& name) {
  const std::string shared = HfsImages::Shared().Get(kind);
  if (shared.empty()) return "";
  const std::string path = dir / name;
  TestSupport::ToolOutput({"cp", "--sparse=always", shared, path});
  HfsChecker::VolumeEditor editor(path);
  editor.Grow(3000);
  editor.Fragment(HfsImages::kFragmentedFile, 12);
  editor.Save();
  return path;
}

struct Move {
  const char* name;
  // Where the result starts, in sectors against the source's start; a
  // shift of kPastEnd puts it just past the source.
  int64_t shift;
  bool grow;
  bool otherImage;
  // Blocks over the smallest size the plan offers; -1 keeps the size.
  int32_t overMinimum;
};

constexpr int64_t kPastEnd = 1ll << 40;
constexpr uint64_t kBase = 65536;

void RunMoves(const std::string& volume, uint32_t kind, uint32_t sectorSize, uint32_t blockBytes,
              const std::string& label, const Move* moves, size_t count) {
  const TestSupport::TempDir dir("hfs-resize");
  const uint64_t sectors = FileBytes(volume) / sectorSize;
  const uint32_t spb = blockBytes / sectorSize;
  const std::string originalFiles = dir / "original.files";
  ExtractFiles(volume, originalFiles);
  for (size_t i = 0; i < count; ++i) {
    const Move& m = moves[i];
    SCOPED_TRACE(m.name);
    const uint64_t imageBytes = (kBase * 2 + sectors * 4) * sectorSize;
    const Place from = PlaceVolume(volume, dir / "disk.img", imageBytes, kBase, sectorSize);
    uint64_t size = m.grow ? sectors * 2 : sectors;
    if (m.overMinimum >= 0) size = MinimumSectors(from, kind, sectorSize) + static_cast<uint64_t>(m.overMinimum) * spb;
    const int64_t shift = m.shift == kPastEnd ? static_cast<int64_t>(sectors + 8) : m.shift;
    Place to{from.image, static_cast<uint64_t>(static_cast<int64_t>(kBase) + shift), size};
    if (m.otherImage) {
      to.image = dir / "other.img";
      TestSupport::ToolOutput({"rm", "-f", to.image});
      TestSupport::ToolOutput({"truncate", "-s", std::to_string((kBase + size) * sectorSize), to.image});
      to.start = kBase;
    }
    const std::string before = Sha256(from.image);
    resizer::PartitionInformation record;
    const Common::Error e = ResizeVolume(from, to, kind, sectorSize, nullptr, &record);
    ASSERT_FALSE(e.Failed()) << Text(e);
    if (m.otherImage) EXPECT_EQ(Sha256(from.image), before) << "the source of a copy changed";
    // A misaligned overlapping move lands on the source's block grid.
    Place result = to;
    result.start = record.Start;
    result.size = record.FSSize;
    const bool overlapping = !m.otherImage && to.start < from.start + from.size && from.start < to.start + to.size;
    if (overlapping) EXPECT_EQ((result.start - from.start) % spb, 0u);
    EXPECT_GE(result.start, to.start);
    EXPECT_LT(result.start, to.start + spb);
    EXPECT_EQ(OurCheck(result, kind, sectorSize), "");
    const std::string copy = Extract(result, dir / "result.vol", sectorSize);
    // The boot blocks travel with the header, whatever overwrote them.
    EXPECT_EQ(TestSupport::ToolOutput({"head", "-c", "1024", copy}),
              TestSupport::ToolOutput({"head", "-c", "1024", volume}));
    ExpectSameFiles(originalFiles, copy, label);
  }
}

const Move kMoves[] = {
    {"grown twice in place", 0, true, false, -1},
    {"shrunk to the smallest size", 0, false, false, 0},
    {"shrunk to the smallest size and a block", 0, false, false, 1},
    {"moved up a sector, overlapping", 1, false, false, -1},
    {"moved down 1000 sectors, overlapping", -1000, false, false, -1},
    {"moved past its end", kPastEnd, false, false, -1},
    {"copied to another image, grown", 0, true, true, -1},
};

// Where the catalog follows the header block at once, a shrink in place
// to the smallest size leaves no room for working places and every special
// file stays where it is: the catalog's new place must not take the
// extents tree's blocks before the tree has moved.
const Move kMovesKeepingTheStart[] = {
    {"grown twice in place", 0, true, false, -1},
    {"moved up a sector, overlapping", 1, false, false, -1},
    {"moved down 7 sectors, overlapping", -7, false, false, -1},
    {"moved up 1000 sectors, overlapping", 1000, false, false, -1},
    {"moved down past its start", -static_cast<int64_t>(kBase) + 7, false, false, -1},
    {"shrunk to the smallest size", 0, false, false, 0},
    {"shrunk to the smallest size and a block", 0, false, false, 1},
    {"copied to another image at the smallest size", 0, false, true, 0},
    {"copied to another image at the smallest size and a block", 0, false, true, 1},
};

TEST(HfsResize, XorrisoVolumeOf512ByteBlocksGrowsShrinksMovesAndCopies) {
  const TestSupport::TempDir dir("hfs-resize-source");
  const std::string volume = FragmentedVolume(HfsImages::Volumes::kSmall512, dir, "source.vol");
  ASSERT_FALSE(volume.empty());
  RunMoves(volume, 7, 512, 512, "WALKED", kMoves, sizeof kMoves / sizeof kMoves[0]);
}

TEST(HfsResize, XorrisoVolumeOf2048ByteBlocksShrinksInPlaceAndMovesOntoItsBlockGrid) {
  const TestSupport::TempDir dir("hfs-resize-source");
  const std::string volume = FragmentedVolume(HfsImages::Volumes::kSmall2048, dir, "source.vol");
  ASSERT_FALSE(volume.empty());
  RunMoves(volume, 7, 512, 2048, "WALKED", kMovesKeepingTheStart,
           sizeof kMovesKeepingTheStart / sizeof kMovesKeepingTheStart[0]);
}

}  // namespace

namespace {

constexpr uint64_t kMiB = 1ull << 20;

// Our own format of that kind and size, with 40 files of patterned bytes
// and one of them fragmented past eight extents.
std::string FormattedVolume(const TestSupport::TempDir& dir, const std::string& name, uint32_t kind,
                            uint64_t bytes, uint32_t sectorSize) {
  const std::string path = dir / name;
  TestSupport::ToolOutput({"truncate", "-s", std::to_string(bytes), path});
  {
    resizer::RegisterProcessors();
    TestSupport::FileSimpleDisk disk(path, TestSupport::ScratchDisk(sectorSize));
    resizer::PartitionInformation record;
    record.Drive = &disk;
    record.SectorSize = sectorSize;
    record.Size = bytes / sectorSize;
    record.FSType = kind;
    resizer::OperationParameters p(kind);
    const Common::Error e = resizer::Format(record, p);
    EXPECT_FALSE(e.Failed()) << Text(e);
    if (e.Failed()) return "";
  }
  std::vector<std::pair<uint32_t, uint32_t>> files;  // first block, blocks
  uint32_t blockBytes = 0;
  {
    HfsChecker::VolumeEditor editor(path);
    for (uint32_t i = 0; i < 40; ++i) {
      uint32_t start = 0;
      const uint32_t blocks = i == 39 ? 12 : 1 + i % 5;
      editor.AddFileWithBlocks(2, "file" + std::to_string(i), "data", blocks, start);
      files.push_back({start, blocks});
    }
    editor.Save();
    blockBytes = HfsChecker::WalkVolume(path).header.blockSize;
  }
  {
    HfsChecker::VolumeFile volume(path, true);
    for (size_t i = 0; i < files.size(); ++i) {
      const std::vector<uint8_t> bytes =
          HfsImages::Pattern(static_cast<size_t>(files[i].second) * blockBytes, static_cast<uint32_t>(i + 1));
      volume.Write(uint64_t{files[i].first} * blockBytes, bytes.data(), bytes.size());
    }
  }
  HfsChecker::VolumeEditor editor(path);
  editor.Grow(64);
  editor.Fragment("file39", 10);
  editor.Save();
  return path;
}

TEST(HfsResize, OwnFormatsJournaledHfsxAndFourKibSectorsMoveAndCopy) {
  struct Case {
    const char* name;
    uint32_t kind;
    uint64_t bytes;
    uint32_t sectorSize;
  };
  const Case cases[] = {
      {"HFSX journaled", 8, 16 * kMiB, 512},
      {"HFS+ on 4096-byte sectors", 7, 16 * kMiB, 4096},
  };
  const Move moves[] = {
      {"moved up 7 sectors, overlapping", 7, false, false, -1},
      {"copied to another image at the smallest size", 0, false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TestSupport::TempDir dir("hfs-resize-own");
    const std::string volume = FormattedVolume(dir, "own.vol", c.kind, c.bytes, c.sectorSize);
    ASSERT_FALSE(volume.empty());
    const uint32_t blockBytes = HfsChecker::WalkVolume(volume).header.blockSize;
    RunMoves(volume, c.kind, c.sectorSize, blockBytes, "untitled", moves, sizeof moves / sizeof moves[0]);
  }
}

}  // namespace

namespace {

// A plan made from the partition record the check leaves, as the engine
// plans before anything is queued: the grown size, and the smallest one.
TEST(HfsResize, PlanFromThePartitionRecord) {
  const TestSupport::TempDir dir("hfs-resize-plan");
  const std::string volume = FragmentedVolume(HfsImages::Volumes::kSmall512, dir, "source.vol");
  ASSERT_FALSE(volume.empty());
  const uint64_t sectors = FileBytes(volume) / 512;
  resizer::RegisterProcessors();
  TestSupport::FileSimpleDisk disk(volume, TestSupport::FileSimpleDisk::Options{512, false, false, true});
  resizer::PartitionInformation src = RecordOf(&disk, Place{volume, 0, sectors}, 7, 512);
  const Common::Error read = resizer::CheckInformation(src);
  ASSERT_FALSE(read.Failed()) << Text(read);
  for (const bool minimise : {false, true}) {
    SCOPED_TRACE(minimise ? "smallest" : "grown");
    resizer::OperationParameters parameters(7);
    parameters.MinimizeSize = minimise ? 1 : 0;
    resizer::PartitionInformation plan;
    plan.SectorSize = 512;
    plan.Size = sectors * 2;
    const Common::Error planned = resizer::CalculateResize(plan, src, parameters);
    ASSERT_FALSE(planned.Failed()) << Text(planned);
    if (minimise) {
      EXPECT_EQ(plan.FSSize, MinimumSectors(Place{volume, 0, sectors}, 7));
    } else {
      EXPECT_EQ(plan.BlockCount, sectors * 2);
    }
  }
}

}  // namespace

namespace {

// A shrink below the smallest size and a misaligned overlapping move to
// sector 0 are refused as impossible, before any byte is written.
TEST(HfsResize, ImpossibleResizesWriteNothing) {
  const TestSupport::TempDir dir("hfs-resize-refused");
  const std::string small = FragmentedVolume(HfsImages::Volumes::kSmall512, dir, "small.vol");
  const std::string large = FragmentedVolume(HfsImages::Volumes::kSmall2048, dir, "large.vol");
  ASSERT_FALSE(small.empty());
  ASSERT_FALSE(large.empty());
  {
    SCOPED_TRACE("a block below the smallest size");
    const Place from = PlaceVolume(small, dir / "disk.img", FileBytes(small) + kBase * 512, kBase);
    const uint64_t minimum = MinimumSectors(from, 7);
    const std::string before = Sha256(from.image);
    const Common::Error e = ResizeVolume(from, Place{from.image, from.start, minimum - 1}, 7);
    EXPECT_EQ(e.Code(), resizer::ResizeImpossible::kCode) << Text(e);
    EXPECT_EQ(Text(e), "Resize impossible");
    EXPECT_EQ(Sha256(from.image), before);
  }
  {
    SCOPED_TRACE("off the block grid onto sector 0");
    const Place from = PlaceVolume(large, dir / "disk.img", FileBytes(large) + kBase * 512, 1);
    const std::string before = Sha256(from.image);
    const Common::Error e = ResizeVolume(from, Place{from.image, 0, from.size}, 7);
    EXPECT_EQ(e.Code(), resizer::ResizeImpossible::kCode) << Text(e);
    EXPECT_EQ(Sha256(from.image), before);
  }
}

// A copy from a drive opened read-only: the source stays byte for byte.
TEST(HfsResize, CopyFromAReadOnlySourceKeepsItByteIdentical) {
  const TestSupport::TempDir dir("hfs-resize-read-only");
  const std::string volume = FragmentedVolume(HfsImages::Volumes::kSmall512, dir, "source.vol");
  ASSERT_FALSE(volume.empty());
  const uint64_t sectors = FileBytes(volume) / 512;
  const Place from{volume, 0, sectors};
  const std::string target = dir / "target.img";
  TestSupport::ToolOutput({"truncate", "-s", std::to_string(sectors * 2 * 512), target});
  const std::string before = Sha256(volume);
  resizer::PartitionInformation record;
  const Common::Error e = ResizeVolume(from, Place{target, 0, sectors * 2}, 7, 512, nullptr, &record, true);
  ASSERT_FALSE(e.Failed()) << Text(e);
  EXPECT_EQ(Sha256(volume), before);
  const Place result{target, 0, record.FSSize};
  EXPECT_EQ(OurCheck(result, 7), "");
  const std::string files = dir / "source.files";
  ExtractFiles(volume, files);
  ExpectSameFiles(files, Extract(result, dir / "result.vol"), "WALKED");
}

// A journaled source whose journal holds a newer header and newer bytes of
// a file is copied as the journal would leave it; the source is never
// written, and the copy's journal is set up empty.
TEST(HfsResize, JournaledSourceIsCopiedWithItsNewestMetadata) {
  const TestSupport::TempDir dir("hfs-resize-journal");
  const std::string volume = FormattedVolume(dir, "own.vol", 7, 16 * kMiB, 512);
  ASSERT_FALSE(volume.empty());
  std::vector<uint8_t> bytes = HfsChecker::ReadFile(volume);
  const HfsChecker::Walk walk = HfsChecker::WalkVolume(volume);
  const uint32_t blockBytes = walk.header.blockSize;
  const uint32_t infoBlock = Common::GetBE32(bytes.data() + 1024 + 12);
  ASSERT_NE(infoBlock, 0u);
  const uint8_t* info = bytes.data() + uint64_t{infoBlock} * blockBytes;
  const uint64_t journalOffset = Common::GetBE64(info + 36);
  const uint64_t journalBytes = Common::GetBE64(info + 44);
  const HfsChecker::Item* file = walk.Find("file0");
  ASSERT_NE(file, nullptr);
  const uint64_t fileSector = uint64_t{file->dataExtents[0].start} * blockBytes / 512;
  HfsChecker::JournalWriter writer(bytes, bytes.size(), infoBlock, journalOffset, journalBytes, 512);
  std::vector<uint8_t> header(bytes.begin() + 1024, bytes.begin() + 1536);
  const uint32_t newerBackupDate = Common::GetBE32(header.data() + 20) - 86400;
  Common::PutBE32(header.data() + 24, newerBackupDate);
  const std::vector<uint8_t> newer = HfsImages::Pattern(512, 99);
  writer.AddTransaction({{2, header}, {fileSector, newer}}, true);
  writer.Finish();
  HfsChecker::WriteFile(volume, bytes);
  const std::string files = dir / "replayed.files";
  {
    // What the journal leaves, as 7z reads it once replayed.
    const std::string replayed = dir / "replayed.vol";
    HfsChecker::WriteFile(replayed, writer.Replayed());
    ExtractFiles(replayed, files);
  }
  const std::string before = Sha256(volume);
  const uint64_t sectors = bytes.size() / 512;
  const std::string target = dir / "target.img";
  TestSupport::ToolOutput({"truncate", "-s", std::to_string(sectors * 512), target});
  resizer::PartitionInformation record;
  const Common::Error e = ResizeVolume(Place{volume, 0, sectors}, Place{target, 0, sectors}, 7, 512, nullptr,
                                       &record, true);
  ASSERT_FALSE(e.Failed()) << Text(e);
  EXPECT_EQ(Sha256(volume), before);
  const Place result{target, 0, record.FSSize};
  EXPECT_EQ(OurCheck(result, 7), "");
  const std::string copy = Extract(result, dir / "result.vol");
  ExpectSameFiles(files, copy, "untitled");
  const std::vector<uint8_t> out = HfsChecker::ReadFile(copy);
  EXPECT_EQ(Common::GetBE32(out.data() + 1024 + 24), newerBackupDate);
  const std::vector<uint8_t> data = HfsChecker::VolumeFile(copy).Read(
      uint64_t{HfsChecker::WalkVolume(copy).Find("file0")->dataExtents[0].start} * blockBytes, 512);
  EXPECT_EQ(data, newer);
  // The copy's journal: its header says start equals end.
  const uint32_t copyInfo = Common::GetBE32(out.data() + 1024 + 12);
  ASSERT_NE(copyInfo, 0u);
  const uint8_t* copyInfoBlock = out.data() + uint64_t{copyInfo} * blockBytes;
  const uint8_t* journal = out.data() + Common::GetBE64(copyInfoBlock + 36);
  EXPECT_EQ(Common::GetBE64(journal + 8), Common::GetBE64(journal + 16));
}

}  // namespace

namespace {

// One reader's view of both places: a text per place it accepts.
TestSupport::PartitionSet Views(const std::string& image, const Place& source, const Place& copy, bool walk) {
  TestSupport::PartitionSet seen;
  for (const auto& place : {std::make_pair("source", source), std::make_pair("copy", copy)}) {
    Place p = place.second;
    p.image = image;
    if (walk) {
      const HfsChecker::Walk w =
          HfsChecker::WalkVolume(HfsChecker::VolumeFile(image, false, p.start * 512, p.size * 512));
      if (!w.problems.empty() || w.header.signature != "H+") continue;
      seen.insert(std::string(place.first) + " blocks " + std::to_string(w.header.totalBlocks) + " free " +
                  std::to_string(w.freeBlocks) + " files " + std::to_string(w.fileCount));
    } else {
      resizer::PartitionInformation record;
      if (!OurCheck(p, 7, 512, &record).empty()) continue;
      seen.insert(std::string(place.first) + " blocks " + std::to_string(record.BlockCount) + " free " +
                  std::to_string(record.FreeBlockCount) + " files " + std::to_string(record.FilesCount));
    }
  }
  return seen;
}

// The framework's resize from one place to another of the edit's device,
// under the drive's write cache.
TestSupport::PowerCutEdit ResizeEdit(const std::string& name, const Place& from, const Place& to) {
  TestSupport::PowerCutEdit edit;
  edit.name = name;
  edit.image = from.image;
  edit.writeCache = true;
  edit.run = [from, to](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
    resizer::RegisterProcessors();
    resizer::PartitionInformation src = RecordOf(device.get(), from, 7, 512);
    resizer::PartitionInformation dst = RecordOf(device.get(), to, 7, 512);
    resizer::OperationParameters parameters(7);
    uint8_t damaged = 0;
    const Common::Error error = resizer::Resize(dst, src, parameters, &damaged);
    return error.Failed() ? Text(error) : "";
  };
  return edit;
}

// A copy to a place apart on the same disk, cut at every write and with
// the drive's cache holding writes until a barrier: the source reads the
// same at every cut, and the copy is refused by both readers or complete.
// Its header goes last, behind a barrier.
TEST(HfsResizePowerCuts, CopyApartLeavesTheSourceAndNoCopyOrAWholeOne) {
  const TestSupport::TempDir dir("hfs-resize-cuts");
  const std::string volume = FormattedVolume(dir, "own.vol", 7, 2 * kMiB, 512);
  ASSERT_FALSE(volume.empty());
  const uint64_t sectors = FileBytes(volume) / 512;
  const Place from = PlaceVolume(volume, dir / "disk.img", (sectors * 3 + 8192) * 512, 2048);
  const Place to{from.image, 2048 + sectors + 2048, sectors + 1024};
  TestSupport::PowerCutEdit edit = ResizeEdit("copy apart", from, to);
  edit.verify = [&](const std::string& image) -> std::string {
    return Views(image, from, to, false).size() == 2 && Views(image, from, to, true).size() == 2
               ? ""
               : "the copy is not whole";
  };
  const TestSupport::PowerCutReader ours{"our check",
                                         [&](const std::string& image) { return Views(image, from, to, false); }};
  const TestSupport::PowerCutReader walker{"test walk",
                                           [&](const std::string& image) { return Views(image, from, to, true); }};
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {ours, walker});
  std::string text = report.Writes() + "\n";
  size_t tooMany = 0;
  const uint64_t firstBarrier = report.barriers.empty() ? report.writes : report.barriers.front();
  for (const std::string& p : report.problems) {
    // The data go in one run before the barrier that precedes the headers:
    // no subset of them holds a header, so every one leaves the copy
    // refused, as the prefix cuts over that run show.
    if (p.find("too many to try every subset") != std::string::npos) {
      ++tooMany;
      continue;
    }
    // The copy reads back the trees it wrote to their working places; a
    // replay that drops those writes fails there, as a real cut would have
    // stopped it. The readers still see every such cut, and none of them
    // may lie past the barrier before the headers.
    if (p.rfind("cut at ", 0) == 0 && p.find("the run failed") != std::string::npos) {
      if (std::stoull(p.substr(7)) < firstBarrier) continue;
    }
    if (p.rfind("cut at ", 0) == 0 && p.find(" uncut") != std::string::npos) {
      if (std::stoull(p.substr(7)) < firstBarrier) continue;
    }
    text += p + "\n";
  }
  EXPECT_LE(tooMany, 1u) << text;
  EXPECT_EQ(text, report.Writes() + "\n");
  EXPECT_TRUE(report.misreadCuts.empty()) << report.Windows();
  // The headers: primary and alternate after the last data barrier.
  ASSERT_GE(report.barriers.size(), 2u) << text;
  EXPECT_EQ(report.writes - firstBarrier, 2u) << text;
  EXPECT_EQ(report.barriers.back(), report.writes) << text;
}

}  // namespace

namespace {

// A move by a block over its own place, cut at every write, with its
// writes held back as the engine holds a data-moving change's: what it
// writes over the old place waits in a resume record until the move has
// run whole, so every cut leaves the old volume or, from the complete
// record, the moved one; no cut loses the volume.
TEST(HfsResizePowerCuts, OverlappingMoveNoCutLosesTheVolume) {
  const TestSupport::TempDir dir("hfs-resize-move-cuts");
  const std::string volume = FormattedVolume(dir, "own.vol", 7, 2 * kMiB, 512);
  ASSERT_FALSE(volume.empty());
  const uint64_t sectors = FileBytes(volume) / 512;
  const Place from = PlaceVolume(volume, dir / "disk.img", (sectors * 2 + 8192) * 512, 2048);
  const Place to{from.image, 2048 + 8, sectors};
  TestSupport::PowerCutEdit edit = ResizeEdit("overlapping move", from, to);
  TestSupport::ResumeRecordCatcher catcher;
  edit.record = catcher.Record();
  edit.run = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
    catcher.Watch(device);
    return TestSupport::RunHeldBack(device, TestSupport::AllBut(*device, from.start, from.size),
                                    [&](Fdisk::SimpleDisk& through) {
                                      resizer::RegisterProcessors();
                                      resizer::PartitionInformation src = RecordOf(&through, from, 7, 512);
                                      resizer::PartitionInformation dst = RecordOf(&through, to, 7, 512);
                                      uint8_t damaged = 0;
                                      const Common::Error error =
                                          resizer::Resize(dst, src, resizer::OperationParameters(7), &damaged);
                                      return error.Failed() ? Text(error) : "";
                                    });
  };
  // Only the copy's place is read: the source is given up by the move.
  const Place none{from.image, 0, 0};
  edit.verify = [&](const std::string& image) -> std::string {
    return Views(image, none, to, false).size() == 1 ? "" : "the moved volume is not whole";
  };
  const TestSupport::PowerCutReader ours{"our check",
                                         [&](const std::string& image) { return Views(image, from, to, false); }};
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {ours}, false);
  std::string text = report.Writes() + "\n";
  for (const std::string& p : report.problems) {
    // The data go in runs longer than the subsets tried; their cuts are tried.
    if (p.find("too many to try every subset") != std::string::npos) continue;
    text += p + "\n";
  }
  EXPECT_EQ(text, report.Writes() + "\n");
  EXPECT_EQ(report.barriers.back(), report.writes) << text;
  std::printf("overlapping move: %s\n", report.Writes().c_str());
  EXPECT_TRUE(report.misreadCuts.empty()) << report.Windows();
}

}  // namespace
