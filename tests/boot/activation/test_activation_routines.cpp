// The shared routines: the activator header record, reading a whole loader
// file through an iterator, and finding the first BIOS disk.
#include <gtest/gtest.h>

#include <memory>

#include <boost/make_shared.hpp>

#include "boot/activation/activation_errors.h"
#include "boot/activation/activator_header.h"
#include "boot/activation/loader_boot_partition.h"
#include "boot/activation/loader_directory.h"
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
