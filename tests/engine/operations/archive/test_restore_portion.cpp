// The restore of one archived partition over a recording reader: an sfdisk
// image with a FAT16 made by mkfs.fat is the archive's disk, and sfdisk
// images are the target computer's. The reader is asked once, with the
// new-serial flag exactly when a partition of the target already carries
// the source's file system; a region too small for the archived file
// system, and a table store that fails, end the restore before the reader
// is asked (the first leaves the target image as it was; a replacement's
// failed store leaves the old table, also in the model). A whole disk onto
// a larger one gets a new table with its partitions stretched. Progress
// reaches its end once, when the data is in and every file system grown.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/parameter_keys.h"
#include "engine/schemes/plain_default_parameters.h"
#include "tests/engine/operations/operations_testing.h"
#include "tests/fakes/fake_backup_image_reader.h"
#include "tests/fakes/fake_platform_computer.h"
#include "tests/fakes/fake_platform_disk.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace {

using Fdisk::ObjectHandle;
using Fdisk::WiseObject;
using Fdisk::NamedVars::VarContainer;


const Fdisk::NamedVars::VarKey<VarContainer> kPortionSource("Source");
constexpr uint64_t kImageBytes = 16u << 20;
constexpr uint64_t kFatStart = 2048, kFatSectors = 8192;
constexpr uint64_t kOtherStart = 12288, kOtherSectors = 4096;

std::string MakeImage(const std::string& path, const std::string& table) {
  EXPECT_EQ(TestSupport::RunProgram({"truncate", "-s", std::to_string(kImageBytes), path}).status, 0);
  const TestSupport::RunResult r = TestSupport::RunProgram({"sfdisk", "-q", path}, table);
  EXPECT_EQ(r.status, 0) << r.err;
  return path;
}

uint64_t StartOf(const Fdisk::PortionImpl& portion) {
  const std::set<Fdisk::Platform::DiskRange> extents = portion.GetExtents();
  return extents.empty() ? 0 : extents.begin()->GetBegin();
}

// The FAT's sector count from its boot sector in `image` at `start`.
uint64_t FatSectorsAt(const std::string& image, uint64_t start) {
  std::FILE* file = std::fopen(image.c_str(), "rb");
  if (file == nullptr) return 0;
  unsigned char boot[512] = {};
  const bool read = std::fseek(file, static_cast<long>(start * 512), SEEK_SET) == 0 &&
                    std::fread(boot, 1, sizeof boot, file) == sizeof boot;
  std::fclose(file);
  if (!read) return 0;
  const uint64_t small = boot[19] | (boot[20] << 8);
  return small != 0 ? small : (uint64_t{boot[32]} | uint64_t{boot[33]} << 8 | uint64_t{boot[34]} << 16 |
                               uint64_t{boot[35]} << 24);
}

// Starts and sizes of the partitions `sfdisk --dump` lists.
std::vector<std::pair<uint64_t, uint64_t>> DumpedParts(const std::string& image) {
  const TestSupport::RunResult dump = TestSupport::RunProgram({"sfdisk", "--dump", image});
  std::vector<std::pair<uint64_t, uint64_t>> parts;
  std::istringstream lines(dump.out);
  for (std::string line; std::getline(lines, line);) {
    unsigned long long start = 0, size = 0;
    const size_t at = line.find("start=");
    if (at != std::string::npos && std::sscanf(line.c_str() + at, "start= %llu, size= %llu", &start, &size) == 2)
      parts.emplace_back(start, size);
  }
  return parts;
}

class RestorePortion : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = MakeImage(dir_ / "source.img",
                        "label: dos\nstart=2048, size=8192, type=6\nstart=12288, size=4096, type=83\n");
    reader_.kinds.push_back(BackupImageReader::kVolume);
    const TestSupport::RunResult r = TestSupport::RunProgram({"mkfs.fat", "-F", "16", "-S", "512", "-s", "1", "--offset",
                                                 std::to_string(kFatStart), source_, std::to_string(kFatSectors / 2)});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  void TearDown() override {
    real_.reset();
    Fdisk::DestroyMaster();
    fakes_.reset();
  }

  // The real stage over `target` as the local computer's one disk, and the
  // archive whose disk is the source image and whose volume record 2 is
  // its FAT.
  void Open(const std::string& target) {
    Fdisk::DestroyMaster();
    fakes_.reset(new Fakes::ScopedFakeLocalPlatform());
    real_ = Fdisk::DynamicPointerCast<Fdisk::StageImpl>(Fdisk::GetMaster()->GetRealStage());
    ASSERT_TRUE(real_);
    ASSERT_EQ(real_->OpenLocalComputer(nullptr).Code(), 0u);
    const WiseObject<Fdisk::ComputerImpl> local = real_->GetLocalComputerImpl().Lock();
    TestSupport::FileSimpleDisk::Options writable;
    writable.writable = true;
    targetDisk_ = WiseObject<TestSupport::FileSimpleDisk>(new TestSupport::FileSimpleDisk(target, writable));
    Fakes::ScopedFakeLocalPlatform::LastLocal()->disks.push_back(
        WiseObject<Fdisk::Platform::Disk>(new Fakes::FakePlatformDisk(WiseObject<Fdisk::SimpleDisk>(targetDisk_))));
    local->Refresh(nullptr);
    computer_ = local->GetHandle();

    stored_.reset(new TestSupport::FileSimpleDisk(source_, TestSupport::FileSimpleDisk::Options()));
    reader_.disks[1] = stored_.get();
    reader_.volumes[2] = {1, kFatStart, kFatSectors};
    reader_.volumes[3] = {1, kOtherStart, kOtherSectors};
    const auto opened = real_->OpenArchive(Fakes::ArchiveBag(&reader_));
    ASSERT_EQ(opened.error.Code(), 0u);
    const WiseObject<Fdisk::ArchiveImpl> archive = Fdisk::FindStageArchive(*real_, opened.handle).Lock();
    ASSERT_EQ(archive->GetComputers().size(), 1u);
    const WiseObject<Fdisk::ComputerArchiveImpl> stored = archive->GetComputers().begin()->second.Lock();
    stored->Refresh(nullptr);
    archiveComputer_ = stored->GetHandle();
    sourceDevice_ = stored->GetDevices().begin()->second.Lock()->GetHandle();
    for (const auto& entry : stored->GetPortions()) {
      const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
      if (portion && !portion->IsFree() && StartOf(*portion) == kFatStart) sourcePortion_ = portion->GetHandle();
    }
    ASSERT_TRUE(sourcePortion_.IsValid());
  }

  // The target's free space that starts at or after `from`.
  ObjectHandle FreeFrom(uint64_t from) {
    const WiseObject<Fdisk::ComputerImpl> local = real_->GetLocalComputerImpl().Lock();
    for (const auto& entry : local->GetPortions()) {
      const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
      if (portion && portion->IsFree() && StartOf(*portion) >= from) return portion->GetHandle();
    }
    return ObjectHandle();
  }

  // The restore of the archived FAT (or with `wholeSource` its disk) onto
  // the target partition or free space (or with `diskTarget` disk).
  VarContainer Bag(const ObjectHandle& target, bool wholeSource = false, bool diskTarget = false) const {
    VarContainer source;
    source.Set(Fdisk::EngineKeys::ComputerHandle, archiveComputer_);
    if (wholeSource)
      source.Set(Fdisk::EngineKeys::DeviceHandle, sourceDevice_);
    else
      source.Set(Fdisk::EngineKeys::PortionHandle, sourcePortion_);
    VarContainer bag;
    bag.Set(Fdisk::EngineKeys::ComputerHandle, computer_);
    bag.Set(diskTarget ? Fdisk::EngineKeys::DeviceHandle : Fdisk::EngineKeys::PortionHandle, target);
    bag.Set(kPortionSource, source);
    return bag;
  }

  TestSupport::TempDir dir_;
  std::string source_;
  std::unique_ptr<Fakes::ScopedFakeLocalPlatform> fakes_;
  WiseObject<TestSupport::FileSimpleDisk> targetDisk_;
  std::unique_ptr<TestSupport::FileSimpleDisk> stored_;
  Fakes::FakeBackupImageReader reader_{std::vector<uint8_t>{0x11}};
  WiseObject<Fdisk::StageImpl> real_;
  ObjectHandle computer_, archiveComputer_, sourcePortion_, sourceDevice_;
};

TEST_F(RestorePortion, TheReaderHearsOfANewSerialOnlyWhereTheTargetHoldsTheSourcesFileSystem) {
  struct Row {
    const char* what;
    std::function<std::string()> image;
    uint64_t freeFrom;
    bool newSerial;
  };
  const std::vector<Row> rows = {
      {"a blank dos disk", [&] { return MakeImage(dir_ / "blank.img", "label: dos\n"); }, 0, false},
      {"a copy of the source disk",
       [&] {
         const std::string copy = dir_ / "twin.img";
         EXPECT_EQ(TestSupport::RunProgram({"cp", "--sparse=always", source_, copy}).status, 0);
         return copy;
       },
       kOtherStart + kOtherSectors, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    reader_.volumeRestores.clear();
    const std::string image = row.image();
    Open(image);
    const ObjectHandle space = FreeFrom(row.freeFrom);
    ASSERT_TRUE(space.IsValid());
    std::unique_ptr<Fdisk::Operations::Restore> restore = real_->MakeRestore(Bag(space), nullptr);
    ASSERT_EQ(OperationsTesting::Chain(restore->Execute()), std::vector<uint32_t>{});
    ASSERT_EQ(reader_.volumeRestores.size(), 1u);
    EXPECT_EQ(reader_.volumeRestores[0].record, 2u);
    EXPECT_EQ(reader_.volumeRestores[0].newSerial, row.newSerial);
    EXPECT_GE(reader_.volumeRestores[0].targetSectors, kFatSectors);
    ASSERT_EQ(restore->GetResult().size(), 1u);
    // The table the engine stored names the new partition.
    const TestSupport::RunResult listed = TestSupport::RunProgram({"sfdisk", "--dump", image});
    EXPECT_NE(listed.out.find("type=6"), std::string::npos) << listed.out;
    TearDown();
  }
}

TEST_F(RestorePortion, WhatCannotHoldTheFileSystemOrStoreTheTableEndsBeforeTheReaderIsAsked) {
  struct Row {
    const char* what;
    const char* table;
    bool failFlushes;
    std::vector<uint32_t> chain;
    bool unchanged;
  };
  const std::vector<Row> rows = {
      // The free space after the partition holds 4720 sectors.
      {"a free space below the file system's size", "label: dos\nstart=2048, size=26000, type=83\n", false,
       {0x10301E, 0x103003}, true},
      // The store's own failure under the restore's.
      {"a table store that fails", "label: dos\n", true, {0x10301E}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    reader_.volumeRestores.clear();
    const std::string image = MakeImage(dir_ / "target.img", row.table);
    const std::string before = TestSupport::FileSha256(image);
    Open(image);
    const ObjectHandle space = FreeFrom(row.table == std::string("label: dos\n") ? 0 : 28048);
    ASSERT_TRUE(space.IsValid());
    if (row.failFlushes) targetDisk_->FailFlushes();
    std::unique_ptr<Fdisk::Operations::Restore> restore = real_->MakeRestore(Bag(space), nullptr);
    const std::vector<uint32_t> chain = OperationsTesting::Chain(restore->Execute());
    ASSERT_GE(chain.size(), row.chain.size());
    EXPECT_EQ(std::vector<uint32_t>(chain.begin(), chain.begin() + row.chain.size()), row.chain);
    EXPECT_TRUE(reader_.volumeRestores.empty()) << "no data after a refusal";
    EXPECT_TRUE(restore->GetResult().empty());
    if (row.unchanged) EXPECT_EQ(TestSupport::FileSha256(image), before);
    TearDown();
    std::remove(image.c_str());
  }
}

// The archived FAT kept at its size onto a smaller partition of another
// kind at kFatStart replaces it: deletion and creation go in one store. A
// store whose writes to the table fail ends the restore before the
// reader is asked, and the model is read from the disk again: it shows the
// old partition, and a later store, the disk healed, writes nothing of the
// half-made layout.
TEST_F(RestorePortion, AReplacementWhoseStoreFailsLeavesTheOldLayoutOnTheDiskAndInTheModel) {
  struct Row {
    const char* what;
    const char* table;
    uint64_t tableSector;  // the sector of the table that holds the replaced entry
    bool logical;          // the client keeps the new partition logical
  };
  const std::vector<Row> rows = {
      {"a primary partition", "label: dos\nstart=2048, size=4096, type=83\n", 0, false},
      // Kept logical beside another in its container, which the new one
      // changes in the MBR.
      {"a logical partition",
       "label: dos\nstart=1024, size=30720, type=5\nstart=2048, size=4096, type=83\nstart=16384, size=4096, "
       "type=83\n",
       0, true},
      {"a gpt partition", "label: gpt\nstart=2048, size=4096, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n", 1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    reader_.volumeRestores.clear();
    const std::string image = MakeImage(dir_ / "replaced.img", row.table);
    const std::string before = TestSupport::RunProgram({"sfdisk", "--dump", image}).out;
    Open(image);
    const auto oldAtStart = [&]() -> std::vector<uint64_t> {
      std::vector<uint64_t> sizes;
      for (const auto& entry : real_->GetLocalComputerImpl().Lock()->GetPortions()) {
        const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
        if (portion && !portion->IsFree() && StartOf(*portion) == kFatStart)
          sizes.push_back(portion->GetExtents().begin()->GetSize());
      }
      return sizes;
    };
    ObjectHandle replaced;
    for (const auto& entry : real_->GetLocalComputerImpl().Lock()->GetPortions()) {
      const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
      if (portion && !portion->IsFree() && StartOf(*portion) == kFatStart) replaced = portion->GetHandle();
    }
    ASSERT_TRUE(replaced.IsValid());
    targetDisk_->FailWritesTo(row.tableSector);
    VarContainer bag = Bag(replaced);
    bag.Set(Fdisk::OperationKeys::NoStretch, true);
    if (row.logical) bag.Set(Fdisk::PS::DefaultKeys::kPrimaryFlag, false);
    std::unique_ptr<Fdisk::Operations::Restore> restore = real_->MakeRestore(bag, nullptr);
    const std::vector<uint32_t> chain = OperationsTesting::Chain(restore->Execute());
    ASSERT_FALSE(chain.empty());
    EXPECT_EQ(chain.front(), 0x10301Eu);
    EXPECT_TRUE(reader_.volumeRestores.empty()) << "no data after a failed store";
    EXPECT_EQ(TestSupport::RunProgram({"sfdisk", "--dump", image}).out, before);
    EXPECT_EQ(oldAtStart(), std::vector<uint64_t>{4096});
    targetDisk_->FailWritesTo(row.tableSector, 0);
    EXPECT_EQ(real_->GetLocalComputerImpl().Lock()->StoreChanges().Code(), 0u);
    EXPECT_EQ(TestSupport::RunProgram({"sfdisk", "--dump", image}).out, before) << "a later store";
    TearDown();
    std::remove(image.c_str());
  }
}

// On a virtual stage nothing is read: the model shows the new partition,
// stretched over the free space, with the archived file system on it grown
// to fill it as the commit grows it.
TEST_F(RestorePortion, AVirtualStageShowsTheSourcesFileSystemWithoutAskingTheReader) {
  Open(MakeImage(dir_ / "blank.img", "label: dos\n"));
  const WiseObject<Fdisk::StageImpl> planning =
      Fdisk::DynamicPointerCast<Fdisk::StageImpl>(Fdisk::GetMaster()->CloneStage(*real_, 1));
  ASSERT_TRUE(planning);
  std::unique_ptr<Fdisk::Operations::Restore> restore = planning->MakeRestore(Bag(FreeFrom(0)), nullptr);
  ASSERT_EQ(OperationsTesting::Chain(restore->Execute()), std::vector<uint32_t>{});
  EXPECT_TRUE(reader_.volumeRestores.empty());
  ASSERT_EQ(restore->GetResult().size(), 1u);
  const WiseObject<Fdisk::ComputerImpl> local = planning->GetLocalComputerImpl().Lock();
  const WiseObject<Fdisk::PortionImpl> made = local->FindPortion(restore->GetResult().front()).Lock();
  ASSERT_TRUE(made);
  ASSERT_TRUE(made->GetFileSystem());
  ASSERT_EQ(made->GetExtents().size(), 1u);
  EXPECT_GT(made->GetExtents().begin()->GetSize(), kFatSectors);
  EXPECT_EQ(made->GetFileSystem()->GetSize(), made->GetExtents().begin()->GetSize());
  EXPECT_NE(made->GetFileSystem()->GetType(), 0u) << "the archived kind, not none";
}

// A disk's partitions into one free space: each at its distance from the
// first, at its own size, in disk order. The table holding them all is on
// the disk before the reader is first asked.
TEST_F(RestorePortion, ADisksPartitionsGoIntoAFreeSpaceAsTheyLay) {
  const std::string image = MakeImage(dir_ / "blank.img", "label: dos\n");
  Open(image);
  std::vector<std::vector<std::pair<uint64_t, uint64_t>>> tablesAtWrites;
  reader_.volumeWriter = [&](uint32_t, Fdisk::SimpleDisk&) {
    tablesAtWrites.push_back(DumpedParts(image));
    return Common::Error();
  };
  std::unique_ptr<Fdisk::Operations::Restore> restore = real_->MakeRestore(Bag(FreeFrom(0), true), nullptr);
  ASSERT_EQ(OperationsTesting::Chain(restore->Execute()), std::vector<uint32_t>{});
  ASSERT_EQ(reader_.volumeRestores.size(), 2u);
  EXPECT_EQ(reader_.volumeRestores[0].record, 2u);
  EXPECT_EQ(reader_.volumeRestores[1].record, 3u);
  EXPECT_EQ(restore->GetResult().size(), 2u);
  const TestSupport::RunResult listed = TestSupport::RunProgram({"sfdisk", "--dump", image});
  EXPECT_NE(listed.out.find("start=        2048, size=        8192, type=6"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("start=       12288, size=        4096, type=83"), std::string::npos) << listed.out;
  const std::vector<std::pair<uint64_t, uint64_t>> final = DumpedParts(image);
  ASSERT_EQ(tablesAtWrites.size(), 2u);
  for (const auto& table : tablesAtWrites) EXPECT_EQ(table, final);
}

// A whole dos disk onto a larger blank one: a new dos table, the archived
// partitions in disk order from a MiB boundary, stretched beyond their
// sizes, each through the reader's partition restore and none through its
// disk restore. The whole new table is on the disk before the reader is
// first asked: each partition's data goes in under the final layout.
TEST_F(RestorePortion, ADiskOntoALargerOneIsLaidOutAfreshAndStretched) {
  const std::string image = dir_ / "larger.img";
  ASSERT_EQ(TestSupport::RunProgram({"truncate", "-s", std::to_string(2 * kImageBytes), image}).status, 0);
  Open(image);
  std::vector<std::vector<std::pair<uint64_t, uint64_t>>> tablesAtWrites;
  reader_.volumeWriter = [&](uint32_t, Fdisk::SimpleDisk&) {
    tablesAtWrites.push_back(DumpedParts(image));
    return Common::Error();
  };
  const WiseObject<Fdisk::ComputerImpl> local = real_->GetLocalComputerImpl().Lock();
  ASSERT_EQ(local->GetDevices().size(), 1u);
  const ObjectHandle disk = local->GetDevices().begin()->second.Lock()->GetHandle();
  std::unique_ptr<Fdisk::Operations::Restore> restore = real_->MakeRestore(Bag(disk, true, true), nullptr);
  ASSERT_EQ(OperationsTesting::Chain(restore->Execute()), std::vector<uint32_t>{});
  ASSERT_EQ(reader_.volumeRestores.size(), 2u);
  EXPECT_EQ(reader_.volumeRestores[0].record, 2u);
  EXPECT_EQ(reader_.volumeRestores[1].record, 3u);
  ASSERT_EQ(restore->GetResult().size(), 3u);
  EXPECT_EQ(restore->GetResult().front(), disk);
  const TestSupport::RunResult listed = TestSupport::RunProgram({"sfdisk", "--json", image});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("\"label\": \"dos\""), std::string::npos) << listed.out;
  const TestSupport::RunResult dump = TestSupport::RunProgram({"sfdisk", "--dump", image});
  const std::vector<std::pair<uint64_t, uint64_t>> parts = DumpedParts(image);
  ASSERT_EQ(parts.size(), 2u) << dump.out;
  EXPECT_EQ(parts[0].first % 2048, 0u);
  EXPECT_GE(parts[0].second, kFatSectors);
  EXPECT_GE(parts[1].first, parts[0].first + parts[0].second);
  EXPECT_GE(parts[1].second, kOtherSectors);
  EXPECT_GT(parts[0].second + parts[1].second, 3 * (kFatSectors + kOtherSectors) / 2) << dump.out;
  EXPECT_NE(dump.out.find("type=6"), std::string::npos) << "the archived type: " << dump.out;
  reader_.volumeWriter = nullptr;
  ASSERT_EQ(tablesAtWrites.size(), 2u);
  for (const auto& table : tablesAtWrites) EXPECT_EQ(table, parts) << dump.out;
}

// Progress ends once, after the data and the grows: a one-partition restore
// passes the reader's own report on between 0/100 and 100/100; a restore of
// several puts each partition's copy on its share of a scale with a share
// to spare, so nothing reaches the end before the last grow. The reader
// writes the archived FAT here, so the grows run for real; at 100/100 the
// restored FAT already spans its final partition.
TEST_F(RestorePortion, ProgressReachesItsEndOnlyOnceEveryFileSystemIsGrown) {
  class AtTheEnd : public OperationsTesting::RecordingObserver {
   public:
    std::function<void()> reached;
    void OnProgress(uint64_t done, uint64_t total) override {
      RecordingObserver::OnProgress(done, total);
      if (done == 100 && total == 100 && reached) reached();
    }
  };
  using Steps = std::vector<std::pair<uint64_t, uint64_t>>;
  struct Row {
    const char* what;
    uint64_t imageBytes;
    bool wholeSource;
    bool diskTarget;
    size_t partitions;
    Steps progress;
  };
  const std::vector<Row> rows = {
      {"one partition stretched into a free space", kImageBytes, false, false, 1,
       {{0, 100}, {1, 2}, {2, 2}, {100, 100}}},
      {"a disk's partitions into a free space", kImageBytes, true, false, 2,
       {{0, 100}, {1, 6}, {2, 6}, {3, 6}, {4, 6}, {100, 100}}},
      {"a disk stretched onto a larger one", 2 * kImageBytes, true, true, 2,
       {{0, 100}, {1, 6}, {2, 6}, {3, 6}, {4, 6}, {100, 100}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    reader_.volumeRestores.clear();
    const std::string image = dir_ / "progress.img";
    ASSERT_EQ(TestSupport::RunProgram({"truncate", "-s", std::to_string(row.imageBytes), image}).status, 0);
    if (!row.diskTarget) ASSERT_EQ(TestSupport::RunProgram({"sfdisk", "-q", image}, "label: dos\n").status, 0);
    Open(image);
    reader_.volumeWriter = [this](uint32_t record, Fdisk::SimpleDisk& target) {
      const BackupImageReader::VolumeImage& archived = reader_.volumes.at(record);
      std::vector<uint8_t> bytes(archived.sectors * 512);
      const Common::Error read = stored_->IoOp(Fdisk::DiskOp::Read, archived.start, bytes.data(), archived.sectors);
      if (read.Failed()) return read;
      const Common::Error written = target.IoOp(Fdisk::DiskOp::Write, 0, bytes.data(), archived.sectors);
      if (written.Failed()) return written;
      return target.IoOp(Fdisk::DiskOp::Flush, 0, nullptr, 0);
    };
    ObjectHandle onto = FreeFrom(0);
    if (row.diskTarget) {
      const WiseObject<Fdisk::ComputerImpl> local = real_->GetLocalComputerImpl().Lock();
      onto = local->GetDevices().begin()->second.Lock()->GetHandle();
    }
    ASSERT_TRUE(onto.IsValid());
    AtTheEnd observer;
    std::vector<uint64_t> atTheEnd;
    observer.reached = [&] { atTheEnd.push_back(FatSectorsAt(image, DumpedParts(image).at(0).first)); };
    std::unique_ptr<Fdisk::Operations::Restore> restore =
        real_->MakeRestore(Bag(onto, row.wholeSource, row.diskTarget), &observer);
    ASSERT_EQ(OperationsTesting::Chain(restore->Execute()), std::vector<uint32_t>{});
    reader_.volumeWriter = nullptr;
    EXPECT_EQ(reader_.volumeRestores.size(), row.partitions);
    EXPECT_EQ(observer.progress, row.progress);
    ASSERT_EQ(observer.events.size(), row.partitions);
    for (const auto& event : observer.events) EXPECT_EQ(event.first, 11u);
    const std::vector<std::pair<uint64_t, uint64_t>> parts = DumpedParts(image);
    ASSERT_EQ(parts.size(), row.partitions);
    ASSERT_EQ(atTheEnd.size(), 1u);
    EXPECT_EQ(atTheEnd[0], parts[0].second) << "the FAT spans its partition at 100/100";
    if (row.wholeSource && !row.diskTarget) EXPECT_EQ(parts[0].second, kFatSectors);
    else EXPECT_GT(parts[0].second, kFatSectors) << "grown";
    TearDown();
    std::remove(image.c_str());
  }
}

}  // namespace

namespace {

// The portion of the archive computer built from volume record `record`
// alone (a linked record: its disk's sectors are not read); none when
// there is none.
ObjectHandle LinkedPortionOf(const Fdisk::ComputerArchiveImpl& computer, uint32_t record) {
  for (const auto& entry : computer.GetPortions()) {
    const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
    if (!portion || portion->IsFree()) continue;
    uint32_t index = 0;
    uint64_t sectors = 0;
    if (computer.FindVolumeRecord(*portion, index, sectors) && index == record) return portion->GetHandle();
  }
  return ObjectHandle();
}

}  // namespace

// A partition whose volume record follows a group record has its portion
// from the record alone; restored, it goes into the target's free space
// through the reader under its own record, byte for byte over its file
// system's size; a reader that fails it ends the restore with its reason
// under the restore's, after the layout was made.
TEST_F(RestorePortion, APartitionOfAGroupRecordIsRestoredUnderItsOwnRecord) {
  // Records 4 (group) and 5 (its volume, the FAT's sectors).
  reader_.kinds.push_back(BackupImageReader::kGroupParameters);
  reader_.kinds.push_back(BackupImageReader::kVolume);
  Fakes::FakeBackupImageReader::VolumeRecordAnswer linked;
  linked.partition.Start = kFatStart;
  linked.partition.Size = kFatSectors;
  linked.partition.FSSize = kFatSectors;
  linked.partition.SectorSize = 512;
  Common::PartitionRecord entry;
  entry.kind = Common::kSchemeMbr;
  entry.primary = true;
  entry.typeId = 6;
  linked.information = Common::EncodePartitionRecord(entry);
  reader_.volumeRecords[5] = linked;
  const std::string sourceFat = TestSupport::FileRangeSha256(source_, kFatStart * 512, kFatSectors * 512);
  struct Row {
    const char* what;
    Common::Error answer;
    std::vector<uint32_t> chain;
  };
  const std::vector<Row> rows = {
      {"the reader restores it", Common::Error(), {}},
      // The operation wraps what the restore raised.
      {"the reader fails", Common::Error(0, 0x70003, u"Read error"), {0x10040A, 0x10301E, 0x70003}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    reader_.volumeRestores.clear();
    reader_.volumeRestore = row.answer;
    reader_.volumeWriter = [&](uint32_t, Fdisk::SimpleDisk& target) {
      std::vector<uint8_t> data(kFatSectors * 512);
      const Common::Error read = stored_->IoOp(Fdisk::DiskOp::Read, kFatStart, data.data(), kFatSectors);
      if (read.Failed()) return read;
      return target.IoOp(Fdisk::DiskOp::Write, 0, data.data(), kFatSectors);
    };
    const std::string image = MakeImage(dir_ / "linked-target.img", "label: dos\n");
    Open(image);
    const WiseObject<Fdisk::ComputerArchiveImpl> stored =
        Fdisk::DynamicPointerCast<Fdisk::ComputerArchiveImpl>(Fdisk::FindStageComputer(*real_, archiveComputer_).Lock());
    ASSERT_TRUE(stored);
    ASSERT_TRUE(stored->IsLinkedRecord(5));
    const ObjectHandle from = LinkedPortionOf(*stored, 5);
    ASSERT_TRUE(from.IsValid()) << "the linked record's portion is a restore's source";
    EXPECT_EQ(stored->GetArchiveIndex(stored->FindPortion(from).Lock()->GetId()), 5u);
    VarContainer bag = Bag(FreeFrom(0));
    VarContainer source = bag.Get(kPortionSource);
    source.Set(Fdisk::EngineKeys::PortionHandle, from);
    bag.Set(kPortionSource, source);
    std::unique_ptr<Fdisk::Operations::Restore> restore = real_->MakeRestore(bag, nullptr);
    const std::vector<uint32_t> chain = OperationsTesting::Chain(restore->Execute());
    ASSERT_GE(chain.size(), row.chain.size());
    EXPECT_EQ(std::vector<uint32_t>(chain.begin(), chain.begin() + row.chain.size()), row.chain);
    ASSERT_EQ(reader_.volumeRestores.size(), 1u);
    EXPECT_EQ(reader_.volumeRestores[0].record, 5u);
    const std::vector<std::pair<uint64_t, uint64_t>> parts = DumpedParts(image);
    const TestSupport::RunResult listed = TestSupport::RunProgram({"sfdisk", "--dump", image});
    ASSERT_EQ(parts.size(), 1u) << "the layout is made before the data:\n" << listed.out;
    EXPECT_NE(listed.out.find("type=6"), std::string::npos) << "a primary entry of the record's type: " << listed.out;
    EXPECT_GE(parts[0].second, kFatSectors);
    if (row.chain.empty())
      EXPECT_EQ(TestSupport::FileRangeSha256(image, parts[0].first * 512, kFatSectors * 512), sourceFat);
    TearDown();
    std::remove(image.c_str());
  }
}
