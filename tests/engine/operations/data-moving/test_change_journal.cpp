// The journal of a real data-moving change: which sectors it lets through
// (free space, never a table or a partition), the record it completes (the
// change and the disk named as the view and the host need them) and removes
// once written, the refusal of a change on a disk whose interrupted change
// still waits in the folder, and a failed change that leaves the old state
// and no record; and the free blocks of the volume's own file system,
// which go straight on as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "common/endian.h"
#include "common/resume_record.h"
#include "engine/core/base/log.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/model/portion.h"
#include "engine/operations/change_journal.h"
#include "engine/operations/mbr_gpt_resize.h"
#include "engine/platform/held_back_writes.h"
#include "engine/platform/resume_folder.h"
#include "engine/schemes/plain_default_parameters.h"
#include "engine/schemes/ps_aligner_factory.h"
#include "resizer/framework/processor_factory.h"
#include "tests/engine/model/directed_computer.h"
#include "tests/engine/operations/data-moving/image_bytes.h"
#include "tests/engine/platform/platform_images.h"
#include "tests/support/cut_volume_check.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"
#include "tests/support/scratch_disk.h"

namespace {

using Bag = Fdisk::NamedVars::VarContainer;
using Fdisk::WiseObject;

const bool kRegistered = (resizer::RegisterProcessors(), true);
constexpr uint64_t kSectors = 32768;

using DataMovingTesting::ReadBytes;

// The EBRs of the image's extended chain, walked here on their own.
std::set<uint64_t> ChainLinks(const std::string& image) {
  std::set<uint64_t> links;
  const std::string mbr = ReadBytes(image, 0, 512);
  for (int slot = 0; slot < 4; ++slot) {
    const uint8_t* entry = reinterpret_cast<const uint8_t*>(&mbr[446 + 16 * slot]);
    if (entry[4] != 0x05 && entry[4] != 0x0F) continue;
    const uint64_t base = Common::GetLE32(entry + 8);
    for (uint64_t link = base; link != 0 && links.insert(link).second;) {
      const std::string ebr = ReadBytes(image, link * 512, 512);
      const uint8_t* next = reinterpret_cast<const uint8_t*>(&ebr[446 + 16]);
      link = next[4] == 0 ? 0 : base + Common::GetLE32(next + 8);
    }
  }
  return links;
}

std::string Folder(const TestSupport::TempDir& dir) {
  const std::string folder = dir / "records";
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  return folder;
}

// The files of the folder, by name.
std::set<std::string> FolderFiles(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

class ChangeJournalTest : public ComputerTests::DirectedFixture {
 protected:
  ~ChangeJournalTest() override {
    Fdisk::Resume::SetFolder("");
    Fdisk::HeldBack::SetCompletionObserver(nullptr);
  }
  WiseObject<Fdisk::PortionImpl> At(uint64_t start) const {
    for (const auto& entry : computer->GetPortions()) {
      const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
      if (!portion || portion->IsFree() || !portion->HasLocation()) continue;
      const auto extents = portion->GetExtents();
      if (extents.size() == 1 && extents.begin()->GetBegin() == start) return portion;
    }
    return WiseObject<Fdisk::PortionImpl>();
  }
  // A FAT16 of 8192 sectors at 2048 of a dos image, and the model over it.
  ComputerTests::ImageDisk& FatImage() {
    ComputerTests::ImageDisk& image = AddMbrImage("fat.img", "label: dos\nstart=2048, size=8192, type=6\n");
    EXPECT_EQ(TestSupport::RunProgram({PlatformTest::SbinTool("mkfs.fat"), "-F", "16", "-s", "1", "--offset", "2048",
                                       "-n", "JOURNAL", image.path, "4096"})
                  .status,
              0);
    const std::string path = image.path;
    return Over(path, WiseObject<Fdisk::SimpleDisk>(new TestSupport::FileSimpleDisk(path, TestSupport::ScratchDisk(512))));
  }
  // The real MBR resize of the entry at 2048; "" or its failure.
  std::string Grow(uint64_t size) {
    const WiseObject<Fdisk::PortionImpl> portion = At(2048);
    if (!portion) return "no partition at 2048";
    Bag bag;
    Fdisk::SetComputerVars(bag, *computer);
    (void)bag.Set(Fdisk::ObjectKeys::kPortionHandle, portion->GetHandle());
    (void)bag.Set(Fdisk::ObjectKeys::kPortionID, portion->GetId());
    (void)bag.Set(Fdisk::AlignmentKeys::kOSRecommendedAlignmentFactory,
                  WiseObject<Fdisk::PSAlignerFactory>(
                      new Fdisk::VistaAlignerFactory(Fdisk::kStandardVistaAlignmentTable)));
    Bag request;
    (void)request.Set(Fdisk::PS::DefaultKeys::kStart, uint64_t{2048});
    (void)request.Set(Fdisk::PS::DefaultKeys::kSize, size);
    try {
      Fdisk::Operations::MbrResizeReal resize(stage.get(), bag, request);
      resize.Resize();
    } catch (const Common::Error& error) {
      return Fdisk::Log::ErrorToString(error);
    }
    return "";
  }
};

// Safe: every sector of a free portion the model lists, but for the EBRs
// of the chain and what lies before the first partition or outside the
// GPT's usable range; nothing else.
TEST_F(ChangeJournalTest, OnlyFreeSpaceIsSafeNeverATableOrAPartition) {
  struct Row {
    const char* name;
    bool gpt;
    const char* script;
    std::vector<std::pair<uint64_t, uint64_t>> partitions;  // every listed sector range
    std::pair<uint64_t, uint64_t> gap;                       // a free run between partitions
  };
  const std::vector<Row> rows{
      {"dos with an extended chain",
       false,
       "label: dos\nstart=2048, size=4096, type=83\nstart=8192, size=16384, type=5\nstart=10240, size=2048, "
       "type=83\nstart=14336, size=2048, type=83\n",
       {{2048, 4096}, {10240, 2048}, {14336, 2048}},
       {6144, 2048}},
      {"gpt", true, "label: gpt\nstart=2048, size=4096\nstart=16384, size=4096\n", {{2048, 4096}, {16384, 4096}},
       {6144, 16384 - 6144}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    images.clear();
    ComputerTests::ImageDisk& made = AddMbrImage(std::string(row.gpt ? "gpt" : "dos") + ".img", row.script);
    const std::string path = made.path;
    const WiseObject<Fdisk::SimpleDisk> device(new TestSupport::FileSimpleDisk(path, 512, false));
    ComputerTests::ImageDisk& image = Over(path, device);
    const uint32_t disk = image.disk->GetId().GetNumber();
    const Fdisk::HeldBack::SectorSet safe = Fdisk::Operations::SafeSectors(*computer, disk, *device);
    Fdisk::HeldBack::SectorSet free;
    for (const auto& entry : computer->GetPortions()) {
      const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
      if (portion && portion->IsFree())
        for (const Fdisk::Platform::DiskRange& e : portion->GetExtents())
          if (e.GetDisk() == disk) free.Add(e.GetBegin(), e.GetSize());
    }
    const std::set<uint64_t> links = ChainLinks(path);
    if (!row.gpt) EXPECT_EQ(links.size(), 2u);
    for (uint64_t s = 0; s < kSectors; ++s) {
      const bool table = s < 2048 || links.count(s) != 0 || (row.gpt && s >= kSectors - 33);
      if (!safe.Contains(s)) {
        ASSERT_TRUE(!free.Contains(s) || table) << "free sector " << s << " held back";
        continue;
      }
      ASSERT_TRUE(free.Contains(s)) << "not free: " << s;
      ASSERT_FALSE(table) << "a table's sector: " << s;
      for (const auto& p : row.partitions) ASSERT_FALSE(s >= p.first && s < p.first + p.second) << "in a partition: " << s;
    }
    for (uint64_t s = row.gap.first; s < row.gap.first + row.gap.second; ++s) ASSERT_TRUE(safe.Contains(s)) << s;
  }
}

TEST_F(ChangeJournalTest, TheRecordNamesTheChangeAndGoesOnceItIsWritten) {
  const std::string folder = Folder(dir);
  Fdisk::Resume::SetFolder(folder);
  ComputerTests::ImageDisk& image = FatImage();
  const std::string headDigest = TestSupport::ToolOutput(
      {"sh", "-c", "dd if='" + image.path + "' bs=512 skip=2048 count=136 status=none | sha256sum"}).substr(0, 64);
  const std::string kept = dir / "kept.resume";
  std::set<std::string> atCompletion;
  Fdisk::HeldBack::SetCompletionObserver([&](const std::string& path) {
    std::filesystem::copy_file(path, kept);
    atCompletion = FolderFiles(folder);
  });
  ASSERT_EQ(Grow(16384), "");

  // Complete, named so, and alone in the folder when it was told.
  ASSERT_EQ(atCompletion.size(), 1u);
  const std::string name = *atCompletion.begin();
  EXPECT_EQ(name.rfind("resize-", 0), 0u) << name;
  EXPECT_EQ(name.substr(name.size() - 7), ".resume");
  // Written, it is gone, and no part file stays.
  EXPECT_TRUE(FolderFiles(folder).empty());

  Common::Resume::Record record;
  ASSERT_FALSE(Common::Resume::ReadRecord(kept, record).Failed());
  EXPECT_EQ(record.operation, "resize");
  EXPECT_EQ(record.step, 1u);
  EXPECT_EQ(record.steps, 1u);
  EXPECT_EQ(record.partitionNumber, 1u);
  EXPECT_EQ(record.oldStart, 2048u);
  EXPECT_EQ(record.oldSize, 8192u);
  EXPECT_EQ(record.newStart, 2048u);
  EXPECT_EQ(record.newSize, 16384u);
  EXPECT_EQ(record.fsKind, "fat16");
  std::string digest;
  for (uint8_t b : record.headDigest) {
    char hex[3];
    std::snprintf(hex, sizeof(hex), "%02x", b);
    digest += hex;
  }
  EXPECT_EQ(digest, headDigest);
  ASSERT_EQ(record.disks.size(), 1u);
  const Common::Resume::Disk& disk = record.disks.front();
  const Fdisk::SectorOrigin origin = image.sectors->GetOrigin();
  EXPECT_EQ(disk.originKind, static_cast<uint32_t>(Fdisk::SectorOrigin::Kind::kFile));
  EXPECT_EQ(disk.originFirst, origin.first);
  EXPECT_EQ(disk.originSecond, origin.second);
  EXPECT_EQ(disk.sectorSize, 512u);
  EXPECT_EQ(disk.sectorCount, kSectors);
  boost::property_tree::ptree json;
  std::istringstream in(TestSupport::ToolOutput({"sfdisk", "--json", image.path}));
  boost::property_tree::read_json(in, json);
  EXPECT_EQ(disk.tableId, "dos:" + json.get<std::string>("partitiontable.id"));
  // The table's sector and the old volume's structures, nothing of the
  // free space the volume grew into: held whole or as patches.
  std::vector<std::pair<uint64_t, uint64_t>> held;
  for (const Common::Resume::Run& run : disk.runs) held.emplace_back(run.first, run.count);
  for (const Common::Resume::Patch& patch : disk.patches) held.emplace_back(patch.first, patch.count);
  std::sort(held.begin(), held.end());
  ASSERT_FALSE(held.empty());
  EXPECT_EQ(held.front().first, 0u);
  for (const auto& [first, count] : held) EXPECT_LE(first + count, 2048u + 8192u);
  EXPECT_EQ(TestSupport::CheckCutVolume(image.path, 2048, 16384, dir / "cut.img",
                                        {PlatformTest::SbinTool("fsck.fat"), "-n"}),
            "");
}

TEST_F(ChangeJournalTest, APendingRecordRefusesAChangeOnItsDiskOnly) {
  const std::string folder = Folder(dir);
  Fdisk::Resume::SetFolder(folder);
  ComputerTests::ImageDisk& image = FatImage();
  const std::string before = TestSupport::ToolOutput({"sha256sum", image.path}).substr(0, 64);
  // A sector unlike the disk's: a record of the disk's own bytes is one
  // whose change had finished.
  const auto pending = [&](const std::string& name, const Fdisk::SectorOrigin& origin, uint8_t fill = 0x5A) {
    Common::Resume::RecordWriter writer;
    writer.Begin(folder, name);
    const std::vector<uint8_t> sector(512, fill);
    Common::Resume::Record record;
    record.operation = "move";
    record.step = 2;
    record.steps = 3;
    Common::Resume::Disk disk;
    disk.originKind = static_cast<uint32_t>(origin.kind);
    disk.originFirst = origin.first;
    disk.originSecond = origin.second;
    disk.sectorSize = 512;
    disk.sectorCount = kSectors;
    disk.runs.push_back(Common::Resume::Run{30000, 1, writer.Append(sector.data(), sector.size())});
    record.disks.push_back(disk);
    return writer.Complete(record);
  };
  // Another image's record names other storage.
  const std::string other = dir / "other.img";
  TestSupport::ToolOutput({"truncate", "-s", std::to_string(kSectors * 512), other});
  const Fdisk::SectorOrigin otherOrigin = TestSupport::FileSimpleDisk(other, 512, false).GetOrigin();
  (void)pending("other", otherOrigin);
  const std::string ours = pending("ours", image.sectors->GetOrigin());

  const std::string refused = Grow(16384);
  EXPECT_NE(refused.find("0x" + std::string("0010CA04")), std::string::npos) << refused;
  EXPECT_NE(refused.find("interrupted move (step 2 of 3)"), std::string::npos) << refused;
  EXPECT_NE(refused.find(ours), std::string::npos) << refused;
  EXPECT_EQ(TestSupport::ToolOutput({"sha256sum", image.path}).substr(0, 64), before);
  EXPECT_EQ(FolderFiles(folder), (std::set<std::string>{"other.resume", "ours.resume"}));

  ASSERT_FALSE(Common::Resume::RemoveRecord(ours).Failed());
  // What a cut that lost the removal of a finished change leaves: known
  // finished and removed, not refusing.
  ASSERT_EQ(ReadBytes(image.path, 30000 * 512, 512), std::string(512, '\0'));
  (void)pending("finished", image.sectors->GetOrigin(), 0);
  EXPECT_EQ(Grow(16384), "");
  EXPECT_EQ(FolderFiles(folder), (std::set<std::string>{"other.resume"}));
}

TEST_F(ChangeJournalTest, AFailedChangeLeavesTheOldStateAndNoRecord) {
  const std::string folder = Folder(dir);
  Fdisk::Resume::SetFolder(folder);
  ComputerTests::ImageDisk& made = AddMbrImage("fat.img", "label: dos\nstart=2048, size=8192, type=6\n");
  ASSERT_EQ(TestSupport::RunProgram({PlatformTest::SbinTool("mkfs.fat"), "-F", "16", "-s", "1", "--offset", "2048",
                                     "-n", "JOURNAL", made.path, "4096"})
                .status,
            0);
  const std::string path = made.path;
  const std::string table = ReadBytes(path, 0, 512), volume = ReadBytes(path, 2048 * 512, 8192 * 512);
  auto* failing = new TestSupport::FileSimpleDisk(path, TestSupport::ScratchDisk(512));
  Over(path, WiseObject<Fdisk::SimpleDisk>(failing));
  failing->FailFlushes();
  EXPECT_NE(Grow(16384), "");
  EXPECT_TRUE(ReadBytes(path, 0, 512) == table);
  EXPECT_TRUE(ReadBytes(path, 2048 * 512, 8192 * 512) == volume);
  EXPECT_TRUE(FolderFiles(folder).empty());
}

// A folder others may write is refused before anything is written.
TEST_F(ChangeJournalTest, AFolderOthersMayWriteIsRefused) {
  const std::string folder = Folder(dir);
  std::filesystem::permissions(folder, std::filesystem::perms::others_write, std::filesystem::perm_options::add);
  Fdisk::Resume::SetFolder(folder);
  ComputerTests::ImageDisk& image = FatImage();
  const std::string before = TestSupport::ToolOutput({"sha256sum", image.path}).substr(0, 64);
  const std::string refused = Grow(16384);
  EXPECT_NE(refused.find("0010CA03"), std::string::npos) << refused;
  EXPECT_EQ(TestSupport::ToolOutput({"sha256sum", image.path}).substr(0, 64), before);
  EXPECT_TRUE(FolderFiles(folder).empty());
}

// The free blocks of a file system on its own image, as its own tools list
// them: dumpe2fs's "Free blocks" of every group, or the bits of NTFS's
// $Bitmap (record 6) over its `clusters` clusters; (first, count) blocks.
std::vector<std::pair<uint64_t, uint64_t>> ToolFreeBlocks(const std::string& kind, const std::string& fs,
                                                          uint64_t clusters) {
  std::vector<std::pair<uint64_t, uint64_t>> free;
  if (kind == "ntfs") {
    const std::string bitmap = TestSupport::ToolOutput({"ntfscat", "-i", "6", fs});
    for (uint64_t c = 0; c < clusters && c / 8 < bitmap.size(); ++c)
      if (((static_cast<uint8_t>(bitmap[c / 8]) >> (c % 8)) & 1) == 0) free.emplace_back(c, 1);
    return free;
  }
  std::istringstream lines(TestSupport::ToolOutput({PlatformTest::SbinTool("dumpe2fs"), fs}));
  const std::string marker = "  Free blocks: ";
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(marker, 0) != 0) continue;
    std::istringstream runs(line.substr(marker.size()));
    for (std::string run; std::getline(runs, run, ',');) {
      uint64_t first = 0, last = 0;
      const int got = std::sscanf(run.c_str(), " %" SCNu64 "-%" SCNu64, &first, &last);
      if (got == 1) last = first;
      if (got >= 1) free.emplace_back(first, last - first + 1);
    }
  }
  return free;
}

// A volume's own free blocks are safe as well, as its file system's map
// stood when the change began: exactly those its tools list free, less the
// volume's first 68 KiB (its boot sector or superblock, the head the record
// digests) and what lies past its last block (NTFS's backup boot sector).
// A write there goes straight to the disk; one to a used block or the boot
// sector is held back. A kind without a map (FAT) keeps its whole volume
// held.
TEST_F(ChangeJournalTest, WhatTheOldFileSystemMarksFreeGoesStraightOn) {
  Fdisk::Resume::SetFolder(Folder(dir));
  struct Row {
    const char* kind;
    const char* type;
    uint32_t blockSectors;
    std::vector<std::string> make;  // the fs image's path goes last
  };
  const std::vector<Row> rows{
      {"ext2", "83", 2, {PlatformTest::SbinTool("mke2fs"), "-q", "-F", "-t", "ext2", "-b", "1024"}},
      {"ext3", "83", 8, {PlatformTest::SbinTool("mke2fs"), "-q", "-F", "-t", "ext3", "-b", "4096"}},
      {"ntfs", "7", 8, {PlatformTest::SbinTool("mkntfs"), "-q", "-F", "-Q", "-c", "4096", "-s", "512", "-p", "2048",
                         "-H", "0", "-S", "0"}},
      {"fat16", "6", 0, {PlatformTest::SbinTool("mkfs.fat"), "-F", "16", "-s", "1"}},
  };
  constexpr uint64_t kStart = 2048, kSize = 16384, kHead = 136;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    images.clear();
    const std::string fs = dir / (std::string(row.kind) + ".fs");
    std::remove(fs.c_str());
    ASSERT_EQ(TestSupport::RunProgram({"truncate", "-s", std::to_string(kSize * 512), fs}).status, 0);
    std::vector<std::string> make = row.make;
    make.push_back(fs);
    const TestSupport::RunResult made = TestSupport::RunProgram(make);
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    ComputerTests::ImageDisk& blank = AddMbrImage(std::string(row.kind) + ".img", "label: dos\nstart=2048, size=16384, type=" +
                                                                                   std::string(row.type) + "\n");
    const std::string path = blank.path;
    ASSERT_EQ(TestSupport::RunProgram({"dd", "if=" + fs, "of=" + path, "bs=512", "seek=" + std::to_string(kStart),
                                       "conv=notrunc,sparse", "status=none"})
                  .status,
              0);
    const WiseObject<Fdisk::SimpleDisk> device(new TestSupport::FileSimpleDisk(path, TestSupport::ScratchDisk(512)));
    ComputerTests::ImageDisk& image = Over(path, device);
    const WiseObject<Fdisk::PortionImpl> volume = At(kStart);
    ASSERT_TRUE(volume);
    ASSERT_TRUE(volume->GetFileSystemImpl());

    Fdisk::HeldBack::SectorSet expected;
    if (row.blockSectors != 0)
      for (const auto& run : ToolFreeBlocks(row.kind, fs, (kSize - 1) / row.blockSectors)) {
        const uint64_t from = run.first * row.blockSectors;
        const uint64_t until = std::min(kSize, (run.first + run.second) * row.blockSectors);
        if (from < until) expected.Add(kStart + from, until - from);
      }
    expected.Remove(kStart, kHead);
    if (row.blockSectors != 0) ASSERT_GT(expected.Sectors(), kSize / 4);
    const Fdisk::HeldBack::SectorSet free = Fdisk::Operations::OldFileSystemFree(*volume, *device);
    EXPECT_EQ(free.Runs(), expected.Runs());
    EXPECT_EQ(free.Sectors(), expected.Sectors());

    // Through the journal: a free block waits while the change has held
    // little inside the volume (a grow's tables never read the map), and
    // goes on once it has held more than a MiB there; a used one and the
    // boot sector wait. Left without Commit, only the free block is written.
    const std::string before = ReadBytes(path, 0, kSectors * 512);
    {
      Fdisk::Operations::ChangeJournal journal("resize", {{computer.get(), volume.get()}}, *volume);
      ASSERT_TRUE(journal.IsActive());
      Fdisk::HeldBack::GateDisk gate{Fdisk::WeakObject<Fdisk::SimpleDisk>(image.sectors)};
      std::vector<uint8_t> bytes(512, 0xA5);
      // The last sectors, rewritten as they are, cross the threshold.
      constexpr uint64_t kRewrite = 4096;
      const uint64_t rewriteFrom = kStart + kSize - kRewrite;
      std::vector<uint64_t> direct, held{kStart};
      for (const auto& run : free.Runs())
        if (run.first < rewriteFrom) {
          direct.push_back(run.first);
          break;
        }
      for (uint64_t s = kStart + kHead; s < rewriteFrom && held.size() < 2; ++s)
        if (!free.Contains(s)) held.push_back(s);
      for (const uint64_t s : direct) ASSERT_FALSE(gate.IoOp(Fdisk::DiskOp::Write, s, bytes.data(), 1).Failed());
      for (const uint64_t s : held) ASSERT_FALSE(gate.IoOp(Fdisk::DiskOp::Write, s, bytes.data(), 1).Failed());
      EXPECT_EQ(journal.DirectSectors(), 0u);
      EXPECT_EQ(journal.HeldSectors(), held.size() + direct.size());
      std::vector<uint8_t> same(before.begin() + rewriteFrom * 512, before.begin() + (rewriteFrom + kRewrite) * 512);
      ASSERT_FALSE(gate.IoOp(Fdisk::DiskOp::Write, rewriteFrom, same.data(), kRewrite).Failed());
      uint64_t freeRewritten = 0;
      for (uint64_t s = rewriteFrom; s < rewriteFrom + kRewrite; ++s) freeRewritten += free.Contains(s) ? 1 : 0;
      EXPECT_EQ(journal.DirectSectors(), freeRewritten);
      // The free block again: straight on now, its held copy forgotten.
      for (const uint64_t s : direct) ASSERT_FALSE(gate.IoOp(Fdisk::DiskOp::Write, s, bytes.data(), 1).Failed());
      EXPECT_EQ(journal.DirectSectors(), freeRewritten + direct.size());
      EXPECT_EQ(journal.HeldSectors(), held.size());
      std::string after = ReadBytes(path, 0, kSectors * 512);
      for (const uint64_t s : direct) {
        EXPECT_EQ(after.substr(s * 512, 512), std::string(512, '\xA5')) << s;
        after.replace(s * 512, 512, before.substr(s * 512, 512));
      }
      EXPECT_TRUE(after == before) << "a held-back sector reached the disk";
    }
  }
}

}  // namespace
