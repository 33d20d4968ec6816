// The shared routines: the activator header record, reading a whole loader
// file through an iterator, and finding the first BIOS disk.
#include <gtest/gtest.h>

#include <memory>

#include <boost/make_shared.hpp>

#include "boot/activation/activation_errors.h"
#include "boot/activation/activator_header.h"
#include "boot/activation/loader_boot_partition.h"
#include "boot/activation/loader_directory.h"
#include "common/endian.h"
#include "tests/boot/activation/area_test_disk.h"
#include "tests/boot/activation/loader_area_builder.h"
#include "tests/boot/fake_workspace.h"

using namespace LoaderActivator;

namespace {

// Bytes written and read back; a room limit makes writes short.
class MemoryFile : public i_file, public o_file {
 public:
  void Write(const void* buffer, uint32_t size, uint32_t& count) override {
    count = std::min<uint32_t>(size, room - std::min<uint32_t>(room, bytes.size()));
    bytes.insert(bytes.end(), static_cast<const uint8_t*>(buffer), static_cast<const uint8_t*>(buffer) + count);
  }
  void Read(void* buffer, uint32_t size, uint32_t& count) override {
    count = std::min<uint32_t>(size, static_cast<uint32_t>(bytes.size() - position));
    std::memcpy(buffer, bytes.data() + position, count);
    position += count;
  }
  std::vector<uint8_t> bytes;
  uint32_t room = ~0u;
  size_t position = 0;
};

}  // namespace

TEST(ActivatorHeader, SealedRecordsFillTheirBlock) {
  for (uint32_t block : {37u, 512u, 4096u}) {
    ActivatorHeader header;
    header.Init();
    header.SetSectorSize(512);
    header.SetBlockSize(block);
    header.SetFileArea(4096, 65536);
    header.SetBootFile(69632, 12345);
    header.SetTwoCopies(true);
    // Whatever the checksum byte held.
    header.bytes[8] = 0x5A;
    MemoryFile file;
    header.Write(file);
    EXPECT_FALSE(file.HasError()) << block;
    ASSERT_EQ(file.bytes.size(), block);
    EXPECT_TRUE(std::all_of(file.bytes.begin() + 37, file.bytes.end(), [](uint8_t b) { return b == 0; })) << block;
    EXPECT_EQ(std::string(file.bytes.begin(), file.bytes.begin() + 4), "vusk");
    EXPECT_TRUE(header.IsValid());
    ActivatorHeader back;
    back.Read(file);
    EXPECT_FALSE(file.HasError());
    EXPECT_TRUE(back.IsValid());
    EXPECT_EQ(back.BlockSize(), block);
    EXPECT_EQ(back.FileAreaOffset(), 4096u);
    EXPECT_EQ(back.FileAreaLength(), 65536u);
    EXPECT_EQ(back.BootFileOffset(), 69632u);
    EXPECT_EQ(back.BootFileSize(), 12345u);
    EXPECT_TRUE(back.TwoCopies());
    // One changed byte anywhere breaks it.
    for (size_t k = 0; k < ActivatorHeader::kBytes; ++k) {
      ActivatorHeader changed = back;
      changed.bytes[k] ^= 0x10;
      EXPECT_FALSE(changed.IsValid()) << k;
    }
  }
  ActivatorHeader header;
  header.Init();
  header.SetBlockSize(512);
  MemoryFile full;
  full.room = 100;
  header.Write(full);
  EXPECT_EQ(full.LastError().Code(), Common::kErrDiskFull);
  MemoryFile shortFile;
  shortFile.bytes.assign(36, 0);
  ActivatorHeader read;
  read.Read(shortFile);
  EXPECT_EQ(shortFile.LastError().Code(), Common::kErrFileEnd);
}

TEST(ActivationRoutines, ReadEntryContents) {
  auto disk = boost::make_shared<TestSupport::AreaTestDisk>(4096);
  TestSupport::LoaderAreaLayout layout;
  layout.twoCopies = false;
  std::vector<uint8_t> bytes(1500);
  for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<uint8_t>(k * 5);
  layout.files = {{TestSupport::Field("EMPTY", "DAT"), {}}, {TestSupport::Field("FULL", "DAT"), bytes}};
  const TestSupport::LoaderAreaPlan plan = TestSupport::LoaderAreaBuilder::Write(*disk, layout);
  std::unique_ptr<LoaderDirImpl> dir(OpenLoaderDirAt(disk, layout.partitionStart, layout.bootIndex));
  std::vector<uint8_t> contents{1, 2, 3};
  std::unique_ptr<i_dir::iterator> empty(dir->GetEntryIterator(u"empty.dat"));
  EXPECT_FALSE(ReadEntryContents(*dir, empty.get(), contents).Failed());
  EXPECT_TRUE(contents.empty());
  std::unique_ptr<i_dir::iterator> full(dir->GetEntryIterator(u"full.dat"));
  EXPECT_FALSE(ReadEntryContents(*dir, full.get(), contents).Failed());
  EXPECT_EQ(contents, bytes);
  // No iterator: the directory's error, taken out of it.
  std::unique_ptr<i_dir::iterator> missing(dir->GetEntryIterator(u"none.dat"));
  EXPECT_EQ(ReadEntryContents(*dir, missing.get(), contents).Code(), Common::kErrFileEnd);
  EXPECT_FALSE(dir->HasError());
  EXPECT_TRUE(contents.empty());
  // A block that does not read: no bytes and the device's error.
  const uint64_t last = plan.base[0] + plan.data[0].at(plan.firstBlocks[1] + 2);
  disk->failRead = [last](uint64_t first) { return first == last; };
  EXPECT_EQ(ReadEntryContents(*dir, full.get(), contents).Code(), TestSupport::AreaTestDisk::kFailure);
  EXPECT_TRUE(contents.empty());
}

TEST(ActivationRoutines, FindBiosBootDisk) {
  struct Case {
    std::vector<uint32_t> bios;
    int found;  // index of the disk, -1 none
  };
  const Case cases[] = {{{0x81, 0x80}, 1}, {{0x80}, 0}, {{0x81, 0x82}, -1}, {{}, -1}, {{0, 0}, -1}};
  for (const Case& c : cases) {
    auto plan = std::make_shared<TestBoot::FakeComputerPlan>();
    for (size_t k = 0; k < c.bios.size(); ++k) {
      TestBoot::FakeDiskPlan disk;
      disk.number = static_cast<uint32_t>(k);
      disk.id = static_cast<uint32_t>(k + 1);
      disk.bios = c.bios[k];
      plan->disks.push_back(disk);
    }
    const boost::shared_ptr<qir::computer_info> computer = TestBoot::MakeFakeComputer(plan);
    if (c.found < 0) {
      try {
        FindBiosBootDisk(computer);
        ADD_FAILURE() << "found a disk";
      } catch (const Common::Error& error) {
        EXPECT_EQ(error.Code(), Codes::kBiosDiskNotFound);
        EXPECT_EQ(error.Text(), u"Disk with BIOS number 128 not found");
      }
      // The loader directory of such a computer answers that error.
      std::unique_ptr<LoaderDirImpl> dir(CreateLoaderDir(computer));
      EXPECT_EQ(std::unique_ptr<i_dir::iterator>(dir->CreateIterator()), nullptr);
      EXPECT_EQ(dir->LastError().Code(), Codes::kBiosDiskNotFound);
    } else {
      EXPECT_EQ(FindBiosBootDisk(computer)->get_bios_number(), 0x80u);
    }
  }
}

namespace {

// A fake disk with sectors: sector 0 holds what the test put there.
class SectorDisk : public TestBoot::FakeDisk {
 public:
  SectorDisk(TestBoot::PlanPointer plan, size_t at, boost::shared_ptr<TestSupport::AreaTestDisk> sectors)
      : FakeDisk(plan, at), sectors_(std::move(sectors)) {}
  boost::shared_ptr<Fdisk::SimpleDisk> get_simple_disk() const override { return sectors_; }
  boost::shared_ptr<qir::volume_location> get_volume_location_at(uint64_t sector) const override {
    const boost::shared_ptr<qir::partition_info> partition = find_partition_containing(sector);
    if (!partition) return {};
    struct Volume : qir::volume_location_base {
      uint64_t start, size;
      boost::shared_ptr<qir::disk_info> get_disk() const override { return {}; }
      uint64_t get_start() const override { return start; }
      uint64_t get_size() const override { return size; }
    };
    auto volume = boost::make_shared<Volume>();
    volume->start = partition->get_start();
    volume->size = partition->get_size();
    return volume;
  }

 private:
  boost::shared_ptr<TestSupport::AreaTestDisk> sectors_;
};

void PutRecord(TestSupport::AreaTestDisk& disk, uint32_t lba, uint8_t drive) {
  std::array<uint8_t, 512> s{};
  Common::PutLE32(s.data() + 0x1AA, lba);
  s[0x1B2] = drive;
  Common::PutLE16(s.data() + 0x1B6, 14);
  uint8_t sum = 0;
  for (size_t i = 0x1AA; i < 0x1B8; ++i) sum = static_cast<uint8_t>(sum + s[i]);
  s[0x1B4] = static_cast<uint8_t>(0x100 - sum);
  s[510] = 0x55;
  s[511] = 0xAA;
  disk.IoOp(Fdisk::DiskOp::Write, 0, s.data(), 1);
}

}  // namespace

TEST(ActivationRoutines, FindLoaderBootPartitionFollowsTheRecord) {
  struct Case {
    const char* what;
    uint32_t lba;
    uint8_t drive;
    bool record;
    bool failRead;
    uint32_t code;
    uint32_t first, offset;
  };
  const Case cases[] = {
      {"boot sector in the second partition", 6000 + 7, 0x80, true, false, 0, 6000, 7},
      {"on the second BIOS disk", 2048 + 1, 0x81, true, false, 0, 2048, 1},
      {"no record", 0, 0, false, false, Codes::kNotPelmora, 0, 0},
      {"drive without bit 7", 2049, 0x01, true, false, Codes::kNotPelmora, 0, 0},
      {"a BIOS disk that is not there", 2049, 0x83, true, false, Codes::kBiosDiskNotFound, 0, 0},
      {"between the partitions", 5000, 0x80, true, false, Codes::kBootPartitionNotFound, 0, 0},
      {"sector 0 does not read", 2049, 0x80, true, true, Codes::kMbrRead, 0, 0},
  };
  for (const Case& c : cases) {
    auto plan = std::make_shared<TestBoot::FakeComputerPlan>();
    for (uint32_t k = 0; k < 2; ++k) {
      TestBoot::FakeDiskPlan disk;
      disk.number = k;
      disk.id = k + 1;
      disk.bios = 0x80 + k;
      TestBoot::FakePartitionPlan first;
      first.start = 2048;
      first.size = 2048;
      first.number = 1;
      first.id = 10 * (k + 1) + 1;
      TestBoot::FakePartitionPlan second = first;
      second.start = 6000;
      second.number = 2;
      second.id = 10 * (k + 1) + 2;
      disk.partitions = {first, second};
      plan->disks.push_back(disk);
    }
    std::vector<boost::shared_ptr<TestSupport::AreaTestDisk>> sectors{boost::make_shared<TestSupport::AreaTestDisk>(16),
                                                                      boost::make_shared<TestSupport::AreaTestDisk>(16)};
    if (c.record) PutRecord(*sectors[0], c.lba, c.drive);
    if (c.failRead) sectors[0]->failRead = [](uint64_t) { return true; };
    const boost::shared_ptr<qir::computer_info> computer = TestBoot::MakeFakeComputer(plan);
    const BiosDiskLookup lookup = [&](const boost::shared_ptr<qir::computer_info>&, uint32_t number) {
      const uint32_t k = number - 0x80;
      return number >= 0x80 && k < 2 ? boost::shared_ptr<qir::disk_info>(new SectorDisk(plan, k, sectors[k]))
                                     : boost::shared_ptr<qir::disk_info>();
    };
    uint32_t first = 0, offset = 0;
    try {
      const boost::shared_ptr<qir::partition_info> partition = FindLoaderBootPartition(computer, first, offset, lookup);
      EXPECT_EQ(c.code, 0u) << c.what;
      EXPECT_EQ(partition->get_start(), c.first) << c.what;
      EXPECT_EQ(first, c.first) << c.what;
      EXPECT_EQ(offset, c.offset) << c.what;
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.Code(), c.code) << c.what;
    }
    EXPECT_EQ(sectors[0]->Count(Fdisk::DiskOp::Write), c.record ? 1u : 0u) << c.what;
  }
}
