// The loader script and the loader area written into containers held in
// memory: the script's lines for each set-up, the container wrapper's
// error hand-over, and the area the writer lays out read back through the
// loader directory over a disk whose clusters the container scatters; the
// writer's refusals come before sector 0 is touched.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "boot/activation/activation_errors.h"
#include "boot/activation/activator_bios.h"
#include "boot/activation/loader_directory.h"
#include "boot/activation/rio_file_wrapper.h"
#include "boot/activation/script_writer.h"
#include <boost/make_shared.hpp>

#include "common/endian.h"
#include "common/text.h"
#include "common/line_tag.h"
#include "mount/unixtree/memory_file.h"
#include "tests/boot/activation/disks_in_order.h"
#include "tests/boot/fake_workspace.h"
#include "tests/support/memory_simple_disk.h"

namespace script_writer_test {

using LoaderActivator::FileSource;
using LoaderActivator::LoaderPlacement;
using LoaderActivator::ScriptWriter;
using LoaderActivator::StrFileImpl;
namespace Kinds = LoaderActivator::Kinds;

// A container's position and size; what it holds is the derived file's.
class PositionedFile : public rio_file {
 public:
  void SetSize(uint64_t size) override { size_ = size; }
  void Seek(uint64_t position) override { position_ = position; }
  uint64_t Tell(int64_t offset) override { return position_ += offset; }
  uint64_t SeekEnd(uint64_t offset) override { return position_ = size_ + offset; }
 protected:
  // Moves the position past `count` written bytes.
  void Advance(uint32_t count) {
    position_ += count;
    size_ = std::max(size_, position_);
  }
  uint64_t position_ = 0, size_ = 0;
};

// A container whose clusters lie on `disk` in reverse order from sector
// `base`, and which answers the sector of a position as the FAT driver
// does. Positions past `stored` bytes are mapped but keep no bytes.
class ScatteredContainer : public PositionedFile {
 public:
  ScatteredContainer(Fdisk::SimpleDisk* disk, uint32_t base, uint32_t clusterSectors, uint32_t clusters)
      : disk_(disk), base_(base), spc_(clusterSectors), clusters_(clusters) {}

  void Read(void* buffer, uint32_t size, uint32_t& count) override {
    count = 0;
    if (HasError()) return;
    count = static_cast<uint32_t>(std::min<uint64_t>(size, size_ > position_ ? size_ - position_ : 0));
    for (uint32_t k = 0; k < count; ++k) static_cast<uint8_t*>(buffer)[k] = Byte(position_ + k);
    position_ += count;
  }
  void Write(const void* buffer, uint32_t size, uint32_t& count) override {
    count = 0;
    if (HasError()) return;
    if (failWrites_) {
      SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileWrite));
      return;
    }
    for (uint32_t k = 0; k < size; ++k) Put(position_ + k, static_cast<const uint8_t*>(buffer)[k]);
    Advance(size);
    count = size;
  }
  void Control(void* request) override {
    uint32_t* words = static_cast<uint32_t*>(request);
    if (words[0] != ControlCode('G', 'S', 'E', 'C')) return file_object::Control(request);
    const uint64_t sector = Sector(position_);
    Common::PutLE64(reinterpret_cast<uint8_t*>(words + 1), sector);
    reinterpret_cast<uint8_t*>(request)[20] = 0;
  }

  uint64_t Sector(uint64_t position) const {
    const uint64_t cluster = position / (spc_ * 512ull);
    return base_ + (clusters_ - 1 - cluster) * spc_ + (position / 512) % spc_;
  }
  void FailWrites() { failWrites_ = true; }

 private:
  uint8_t Byte(uint64_t at) {
    std::vector<uint8_t> sector(512);
    disk_->IoOp(Fdisk::DiskOp::Read, Sector(at), sector.data(), 1);
    return sector[at % 512];
  }
  void Put(uint64_t at, uint8_t value) {
    std::vector<uint8_t> sector(512);
    disk_->IoOp(Fdisk::DiskOp::Read, Sector(at), sector.data(), 1);
    sector[at % 512] = value;
    disk_->IoOp(Fdisk::DiskOp::Write, Sector(at), sector.data(), 1);
  }

  Fdisk::SimpleDisk* disk_;
  uint32_t base_, spc_, clusters_;
  bool failWrites_ = false;
};

std::string Bytes(size_t size, uint8_t seed) {
  std::string bytes(size, '\0');
  for (size_t k = 0; k < size; ++k) bytes[k] = static_cast<char>(seed + k * 13 + k / 509);
  return bytes;
}

// A string file reads the caller's bytes in place: they are kept here for
// the whole run, since the tests pass temporaries.
const std::string& Kept(const std::string& bytes) {
  static std::deque<std::string> kept;
  kept.push_back(bytes);
  return kept.back();
}

FileSource Source(uint32_t kind, const std::string& bytes, const char* options = nullptr, const char* name = "") {
  FileSource source;
  source.kind = kind;
  const std::string& held = Kept(bytes);
  source.Define(std::unique_ptr<si_file>(new StrFileImpl(held.data(), static_cast<uint32_t>(held.size()))), options);
  source.targetName = name;
  return source;
}

// The script text of a run: set-up, then the placed files' directives.
struct ScriptCase {
  const char* what;
  uint32_t flags;
  bool active;
  bool partition;
  bool kernel, ramdisk, run, image, config;
  std::vector<std::string> echoes;
  std::string expected;  // "%RUN%" stands for the run file's generated name
};

class ScriptWriterTest : public testing::Test {
 protected:
  void SetUp() override {
    placement_.sectorSize = 512;
    placement_.blockSize = 512;
    placement_.container.reset(CreateMemoryFile());
  }
  LoaderPlacement placement_;
  ScriptWriter writer_;
};

TEST_F(ScriptWriterTest, ScriptLinesFollowTheSetUp) {
  const std::string tail = "[BOOTMGR]\r\nAUTOMATIC OFF\r\nQUIET OFF\r\nBOOTMENU OFF\r\nEMERGENCY OFF\r\n";
  const std::vector<ScriptCase> cases = {
      {"nothing set", 0, false, false, false, false, false, false, false, {},
       "[28-3-28]\r\nRESTART\r\n" + tail},
      {"echo lines and the partition", 0, false, true, false, false, false, false, false, {"one", "two"},
       "[28-3-28]\r\nECHO one\r\nECHO two\r\nSYSBOOT 2-2\r\n" + tail},
      {"the active partition wins", 0, true, true, false, false, false, false, false, {},
       "[28-3-28]\r\nSYSBOOT /ACTIVE\r\n" + tail},
      {"ramdisk then kernel with options", 0, true, false, true, true, false, false, false, {},
       "[28-3-28]\r\nSYSBOOT /ACTIVE\r\nVGA VESA\r\nMBRCRCS ON\r\nINITRD ramdisk.dat /S\r\n"
       "KERNEL kernel.dat quiet root=/dev/sda1\r\n" + tail},
      {"a program and a sector image", 0, false, false, false, false, true, true, false, {},
       "[28-3-28]\r\nRUN %RUN%\r\nWRITEMBR prev_mbr.dat\r\nRESTART\r\n" + tail},
      {"no sector image line with 0x10000", 0x10000, false, false, false, false, true, true, false, {},
       "[28-3-28]\r\nRUN %RUN%\r\nRESTART\r\n" + tail},
      {"the post-commit flags", 0x10003, false, false, false, false, false, false, false, {},
       "[28-3-28]\r\nRESTART\r\n[BOOTMGR]\r\nAUTOMATIC ON\r\nQUIET ON\r\nBOOTMENU OFF\r\nEMERGENCY OFF\r\n"},
      {"a given configuration", 0, true, false, true, false, false, false, true, {"hidden"}, "OWN CONFIG\r\n"},
  };
  TestBoot::FakeComputerPlan plan;
  TestBoot::FakeDiskPlan disk;
  disk.bios = 129;
  TestBoot::FakePartitionPlan part;
  part.number = 2;
  disk.partitions.push_back(part);
  plan.disks.push_back(disk);
  const boost::shared_ptr<qir::disk_info> fake = TestBoot::MakeFakeDisk(TestBoot::Share(plan), 0);
  const boost::shared_ptr<qir::partition_info> partition = fake->get_partitions()->get();
  for (const ScriptCase& c : cases) {
    SCOPED_TRACE(c.what);
    placement_.bootActive = c.active;
    placement_.bootPartition = c.partition ? partition : nullptr;
    placement_.container.reset(CreateMemoryFile());
    writer_.Begin(placement_, c.flags);
    for (const std::string& e : c.echoes) writer_.AddEchoLine(e);
    writer_.AddBootLine(placement_);
    std::string runName;
    if (c.ramdisk) {
      FileSource s = Source(Kinds::kRamdisk, "initrd");
      writer_.PlaceFile(s, placement_);
    }
    if (c.kernel) {
      FileSource s = Source(Kinds::kKernel, "kernel", "root=/dev/sda1");
      writer_.PlaceFile(s, placement_);
    }
    if (c.run) {
      FileSource s = Source(Kinds::kProgram, "program");
      writer_.PlaceFile(s, placement_);
      runName = writer_.Placed().back().targetName;
      EXPECT_TRUE(std::regex_match(runName, std::regex("file[0-9]{4}\\.dat"))) << runName;
    }
    if (c.image) {
      FileSource s = Source(Kinds::kSectorImage, std::string(512, 'M'), nullptr, "prev_mbr.dat");
      writer_.PlaceFile(s, placement_);
    }
    const std::string own = "OWN CONFIG\r\n";
    FileSource config;
    if (c.config) config = Source(Kinds::kPlain, own);
    writer_.WriteConfiguration(config, placement_);
    std::string expected = c.expected;
    const size_t at = expected.find("%RUN%");
    if (at != std::string::npos) expected.replace(at, 5, runName);
    // The script is the last file placed, named pelmora.cfg, read back
    // from the container as written.
    const LoaderActivator::PlacedFile& cfg = writer_.Placed().back();
    EXPECT_EQ(cfg.kind, Kinds::kConfiguration);
    EXPECT_EQ(cfg.targetName, "pelmora.cfg");
    ASSERT_EQ(cfg.size, expected.size());
    std::string stored(cfg.size, '\0');
    uint32_t got = 0;
    placement_.container->Seek(cfg.start);
    placement_.container->Read(&stored[0], cfg.size, got);
    EXPECT_EQ(stored, expected);
  }
}

TEST_F(ScriptWriterTest, BootPartitionWithoutDiskOrNumberIsRefused) {
  struct Case {
    uint32_t bios;
    bool noDisk;
    uint32_t code;
  };
  for (const Case c : {Case{0, false, LoaderActivator::Codes::kDiskWithoutBiosNumber}}) {
    TestBoot::FakeComputerPlan plan;
    TestBoot::FakeDiskPlan disk;
    disk.bios = c.bios;
    disk.partitions.push_back(TestBoot::FakePartitionPlan());
    plan.disks.push_back(disk);
    placement_.bootPartition = TestBoot::MakeFakeDisk(TestBoot::Share(plan), 0)->get_partitions()->get();
    writer_.Begin(placement_, 0);
    try {
      writer_.AddBootLine(placement_);
      ADD_FAILURE() << "no refusal";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.Code(), c.code);
      EXPECT_EQ(Common::ToUtf8(e.Text()), "Disk have not bios number");
    }
  }
}

// The boot line numbers the disk as the loader record does: its BIOS
// number, or its place in the machine's order when it has none and the
// placement's lookup gives one.
TEST_F(ScriptWriterTest, BootLineNumbersTheDiskAsThePlacementReachesIt) {
  struct Case {
    const char* what;
    uint32_t bios;  // of both disks
    bool inOrder;   // the placement looks disks up in their order
    const char* line;
  };
  const Case cases[] = {
      {"numbered disks", 0x83, false, "SYSBOOT 5-3\r\n"},
      {"numbered disks, looked up in order", 0x83, true, "SYSBOOT 5-3\r\n"},
      {"disks without numbers, in order", 0, true, "SYSBOOT 2-3\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestBoot::FakeComputerPlan plan;
    for (uint32_t n = 0; n < 2; ++n) {
      TestBoot::FakeDiskPlan disk;
      disk.number = n + 1;
      disk.id = n + 1;
      disk.bios = c.bios + (c.bios != 0 ? n : 0);
      TestBoot::FakePartitionPlan partition;
      partition.number = 3;
      disk.partitions.push_back(partition);
      plan.disks.push_back(disk);
    }
    const TestBoot::PlanPointer shared = TestBoot::Share(plan);
    placement_.computer = TestBoot::MakeFakeComputer(shared);
    if (c.inOrder) placement_.biosLookup = TestSupport::DiskInOrder;
    placement_.bootPartition = TestBoot::MakeFakeDisk(shared, 1)->get_partitions()->get();
    writer_.Begin(placement_, 0);
    try {
      writer_.AddBootLine(placement_);
    } catch (const Common::Error& e) {
      ADD_FAILURE() << Common::ToUtf8(e.Text());
    }
    EXPECT_NE(writer_.Script().find(c.line), std::string::npos) << writer_.Script();
  }
}

TEST(StrFileImpl, ReadsItsBytesOrZerosAndRewinds) {
  StrFileImpl zeros(5);
  char buffer[8];
  uint32_t got = 0;
  std::fill(buffer, buffer + 8, 'x');
  zeros.Read(buffer, 8, got);
  EXPECT_EQ(got, 5u);
  EXPECT_EQ(std::string(buffer, 5), std::string(5, '\0'));
  zeros.Read(buffer, 8, got);
  EXPECT_EQ(got, 0u);
  zeros.Rewind();
  zeros.Read(buffer, 3, got);
  EXPECT_EQ(got, 3u);
  const std::string text = "abcdef";
  StrFileImpl over(text.data(), 6);
  over.Read(buffer, 4, got);
  EXPECT_EQ(std::string(buffer, got), "abcd");
  over.Read(buffer, 4, got);
  EXPECT_EQ(std::string(buffer, got), "ef");
  EXPECT_EQ(over.GetSize(), 6u);
}

TEST(FileIterator, EmptyListHasNoCurrentAndAListIsWalkedInOrder) {
  LoaderActivator::FileIteratorImpl empty({});
  EXPECT_FALSE(empty.HasCurrent());
  LoaderActivator::FileIteratorImpl two({{nullptr, u"x0000001.bin"}, {nullptr, u"qir.bin"}});
  ASSERT_TRUE(two.HasCurrent());
  EXPECT_EQ(two.GetPath(), u"x0000001.bin");
  EXPECT_EQ(two.OpenDirectory(), nullptr);
  two.Next();
  EXPECT_EQ(two.GetPath(), u"qir.bin");
  two.Next();
  EXPECT_FALSE(two.HasCurrent());
}

TEST(RioFileWrapper, CarriesTheWrappedFilesErrorsAsItsOwn) {
  TestSupport::MemorySimpleDisk disk(64);
  ScatteredContainer inner(&disk, 0, 1, 64);
  {
    qir::RioFileWrapper wrapper(&inner);
    uint32_t done = 0;
    wrapper.Write("abcd", 4, done);
    EXPECT_EQ(done, 4u);
    EXPECT_FALSE(wrapper.HasError());
    inner.FailWrites();
    wrapper.Write("efgh", 4, done);
    EXPECT_EQ(wrapper.LastError().Code(), Common::kErrFileWrite);
    EXPECT_FALSE(inner.HasError());
    // A checking call does nothing while the wrapper holds an error.
    inner.Seek(0);
    wrapper.Read(nullptr, 4, done);
    EXPECT_EQ(wrapper.LastError().Code(), Common::kErrFileWrite);
    // Size and position always reach the wrapped file.
    EXPECT_EQ(wrapper.GetSize(), 4u);
    EXPECT_FALSE(wrapper.HasError());
    EXPECT_EQ(wrapper.Tell(0), 0u);
    char back[4];
    wrapper.Read(back, 4, done);
    EXPECT_EQ(std::string(back, done), "abcd");
  }
  // The wrapped file outlives its wrapper.
  EXPECT_EQ(inner.Tell(0), 4u);
  EXPECT_EQ(inner.GetSize(), 4u);
}

TEST(ContainerNames, OnlyXSevenDigitsDotBin) {
  const std::pair<const char16_t*, bool> names[] = {
      {u"x0000001.bin", true}, {u"X0000012.BIN", true}, {u"x1234567.Bin", true}, {u"x000001.bin", false},
      {u"x00000012.bin", false}, {u"y0000012.bin", false}, {u"x000001a.bin", false}, {u"x0000001.bim", false},
      {u"x0000001_bin", false}};
  for (const auto& n : names) EXPECT_EQ(LoaderActivator::IsContainerName(n.first), n.second) << Common::ToUtf8(n.first);
}

// The area the writer lays out, read back by the loader directory over the
// disk the container scatters its clusters on.
class AreaWriterTest : public testing::Test {
 protected:
  static constexpr uint32_t kBase = 100;
  static constexpr uint32_t kClusterSectors = 2;
  static constexpr uint32_t kClusters = 400;

  void SetUp() override {
    placement_.sectorSize = 512;
    placement_.blockSize = kClusterSectors * 512;
    placement_.dataStart = kBase;
    placement_.volumeStart = 0;
    container_ = new ScatteredContainer(disk_.get(), kBase, kClusterSectors, kClusters);
    placement_.container.reset(container_);
  }

  // A whole run of the writer without the disk's sector 0.
  void Write(uint32_t flags, const std::string& kernel, const std::string& boot) {
    writer_.Begin(placement_, flags);
    writer_.ReserveFirstBlock(placement_);
    writer_.PlaceDataFile(placement_);
    FileSource k = Source(Kinds::kKernel, kernel);
    writer_.PlaceFile(k, placement_);
    FileSource empty = Source(Kinds::kPlain, "", nullptr, "empty.dat");
    writer_.PlaceFile(empty, placement_);
    FileSource none;
    writer_.WriteConfiguration(none, placement_);
    writer_.PlaceDirectory(placement_);
    FileSource b = Source(Kinds::kBootFile, boot);
    writer_.PlaceFile(b, placement_);
    writer_.PlaceMapsAndBootRecord(placement_);
  }
  uint32_t BootRecordSector() {
    for (const auto& f : writer_.Placed())
      if (f.kind == Kinds::kBootRecord) return static_cast<uint32_t>(container_->Sector(f.start));
    return 0;
  }

  boost::shared_ptr<TestSupport::MemorySimpleDisk> disk_ = boost::make_shared<TestSupport::MemorySimpleDisk>(1024);
  ScatteredContainer* container_ = nullptr;
  LoaderPlacement placement_;
  ScriptWriter writer_;
};

TEST_F(AreaWriterTest, TheDirectoryReadsEveryFileFromEachCopy) {
  const std::string kernel = Bytes(5000, 1);
  const std::string boot = Bytes(1536, 2);
  for (const uint32_t flags : {0u, 0x20000u}) {
    SCOPED_TRACE(flags);
    SetUp();
    Write(flags, kernel, boot);
    const LoaderActivator::PatchFields& fields = writer_.Fields();
    if (flags == 0) {
      // One copy: only slot 0, the sector list and the geometry word.
      for (uint32_t k = 0; k < 18; ++k) EXPECT_EQ(fields.w[k], 0u) << k;
      EXPECT_NE(fields.w[18], 0u);
      EXPECT_NE(fields.w[19], 0u);
      EXPECT_FALSE(fields.IsComplete());
    } else {
      EXPECT_TRUE(fields.IsComplete());
      for (uint32_t k = 0; k < 8; ++k) EXPECT_EQ(fields.Slot(k), fields.Slot(0));
      for (uint32_t k = 8; k < 16; ++k) EXPECT_EQ(fields.Slot(k), fields.Slot(8));
      EXPECT_NE(fields.Slot(0), fields.Slot(8));
      EXPECT_EQ(fields.w[15], fields.w[19]);
      EXPECT_EQ(fields.w[16], fields.w[17]);
      EXPECT_NE(fields.w[17], fields.w[19]);
    }
    std::unique_ptr<LoaderActivator::LoaderDirImpl> dir(LoaderActivator::OpenLoaderDirAt(disk_, 0, BootRecordSector()));
    EXPECT_EQ(dir->Copies(), flags == 0 ? 1u : 2u);
    const std::map<std::u16string, std::string> expected = {
        {u"kernel.dat", kernel}, {u"empty.dat", ""}, {u"pelmora.dat", std::string(1024, '\0')}};
    for (const auto& file : expected) {
      std::unique_ptr<ri_file> f(dir->OpenFile(file.first.c_str(), false));
      ASSERT_TRUE(f) << Common::ToUtf8(file.first);
      std::string back(file.second.size() + 10, '\0');
      uint32_t got = 0;
      f->Read(&back[0], static_cast<uint32_t>(back.size()), got);
      back.resize(got);
      EXPECT_EQ(back, file.second) << Common::ToUtf8(file.first);
    }
    // The boot file through its sector list, sector by sector.
    std::vector<uint8_t> list(512);
    disk_->IoOp(Fdisk::DiskOp::Read, fields.w[19], list.data(), 1);
    std::string read;
    for (uint32_t s = 0; s < 3; ++s) {
      std::vector<uint8_t> sector(512);
      disk_->IoOp(Fdisk::DiskOp::Read, Common::GetLE32(list.data() + 4 * s), sector.data(), 1);
      read.append(sector.begin(), sector.end());
    }
    EXPECT_EQ(read, boot);
    // The header names the extents the recovery rebuilds from.
    EXPECT_EQ(writer_.Header().BootFileSize(), boot.size());
    EXPECT_EQ(writer_.Header().FileAreaOffset(), placement_.blockSize);
  }
}

TEST_F(AreaWriterTest, RefusalsComeBeforeAnythingIsWritten) {
  struct Case {
    const char* what;
    uint32_t code;
    const char* text;
  };
  writer_.Begin(placement_, 0);
  writer_.ReserveFirstBlock(placement_);
  const uint64_t size = placement_.container->GetSize();
  auto refused = [&](const Case& c, const std::function<void()>& step) {
    SCOPED_TRACE(c.what);
    try {
      step();
      ADD_FAILURE() << "no refusal";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.Code(), c.code);
      EXPECT_EQ(Common::ToUtf8(e.Text()), c.text);
    }
    EXPECT_EQ(placement_.container->GetSize(), size);
  };
  refused({"a source of 2 GiB", 0x5F000D, "File size 2147483648 is too large"}, [&] {
    FileSource huge;
    huge.kind = Kinds::kKernel;
    huge.Define(std::unique_ptr<si_file>(new StrFileImpl(0x80000000u)), nullptr);
    writer_.PlaceFile(huge, placement_);
  });
  refused({"a source without a file", 0x5F0006, "Invalid source file"}, [&] {
    FileSource none;
    writer_.PlaceFile(none, placement_);
  });
  // A container whose end would pass 4 GiB: the placement names that end.
  placement_.container->SetSize(0xFFFFF000u);
  const uint64_t large = placement_.container->GetSize();
  try {
    FileSource far = Source(Kinds::kPlain, std::string(8192, 'f'));
    writer_.PlaceFile(far, placement_);
    ADD_FAILURE() << "no refusal";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), 0x5F000Du);
    EXPECT_EQ(Common::ToUtf8(e.Text()), "File size 4294971392 is too large");
  }
  EXPECT_EQ(placement_.container->GetSize(), large);
}

// A container of sparse sectors whose positions map one to one onto the
// disk from sector `base`: large placements cost only what is written.
class SparseContainer : public PositionedFile {
 public:
  explicit SparseContainer(uint64_t base) : base_(base) {}
  void Read(void* buffer, uint32_t size, uint32_t& count) override {
    count = static_cast<uint32_t>(std::min<uint64_t>(size, size_ > position_ ? size_ - position_ : 0));
    for (uint32_t k = 0; k < count;) {
      const uint64_t at = position_ + k;
      const auto found = sectors_.find(at / 512);
      const uint32_t part = std::min<uint32_t>(count - k, 512 - at % 512);
      if (found == sectors_.end())
        std::memset(static_cast<uint8_t*>(buffer) + k, 0, part);
      else
        std::memcpy(static_cast<uint8_t*>(buffer) + k, found->second.data() + at % 512, part);
      k += part;
    }
    position_ += count;
  }
  void Write(const void* buffer, uint32_t size, uint32_t& count) override {
    for (uint32_t k = 0; k < size;) {
      const uint64_t at = position_ + k;
      std::vector<uint8_t>& sector = sectors_[at / 512];
      sector.resize(512, 0);
      const uint32_t part = std::min<uint32_t>(size - k, 512 - at % 512);
      std::memcpy(sector.data() + at % 512, static_cast<const uint8_t*>(buffer) + k, part);
      k += part;
    }
    Advance(size);
    count = size;
  }
  void Control(void* request) override {
    uint32_t* words = static_cast<uint32_t*>(request);
    Common::PutLE64(reinterpret_cast<uint8_t*>(words + 1), base_ + position_ / 512);
    reinterpret_cast<uint8_t*>(request)[20] = 0;
  }

 private:
  uint64_t base_;
  std::map<uint64_t, std::vector<uint8_t>> sectors_;
};

// Files of more blocks than 122 second-level map blocks address.
TEST(AreaWriterLimits, MoreThan122SecondLevelBlocksOverflow) {
  LoaderPlacement placement;
  placement.sectorSize = 512;
  placement.blockSize = 512;
  placement.dataStart = 64;
  placement.container.reset(new SparseContainer(64));
  ScriptWriter writer;
  writer.Begin(placement, 0);
  writer.ReserveFirstBlock(placement);
  // 122 second-level blocks name 122 * 128 third-level blocks of 128
  // entries each; one block more needs a 123rd.
  const uint32_t blocks = 122u * 128u * 128u + 1u;
  FileSource area;
  area.kind = Kinds::kDataFile;
  writer.PlaceFile(area, placement, 512, blocks * 512u);
  FileSource boot = Source(Kinds::kBootFile, std::string(1024, 'b'));
  writer.PlaceFile(boot, placement);
  try {
    writer.PlaceMapsAndBootRecord(placement);
    ADD_FAILURE() << "no refusal";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), 0x5F000Eu);
    EXPECT_EQ(Common::ToUtf8(e.Text()), "File system overflow");
  }
  for (const auto& file : writer.Placed()) EXPECT_NE(file.kind, Kinds::kAreaHeader);
}

}  // namespace script_writer_test
