// The whole-disk location's probe of sector 0, over images laid out by
// sfdisk, sgdisk and parted, with stand-ins for the file-system processors.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <fstream>
#include <string>
#include <vector>

#include "common/trace.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/model/disk.h"
#include "engine/platform/byte_buffer.h"
#include "engine/schemes/ps_decorated_location.h"
#include "engine/schemes/ps_location.h"
#include "tests/fakes/fake_fs_processor.h"
#include "tests/fakes/fake_platform_disk.h"
#include "tests/support/error_testing.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace {

using Fdisk::WeakObject;
using Fdisk::WiseObject;
namespace PS = Fdisk::PS;

constexpr uint32_t kNtfs = 10, kFat32 = 14, kExt4 = 4;
constexpr uint32_t kSignedKinds = 0x6400;

// An image file and the engine disk over it.
class Image {
 public:
  Image(const TestSupport::TempDir& dir, const std::string& name, const std::string& size = "8M",
        uint32_t sectorSize = 512)
      : path_(dir / name), sectorSize_(sectorSize) {
    TestSupport::ToolOutput({"truncate", "-s", size, path_});
  }

  const std::string& Path() const { return path_; }

  void Sfdisk(const std::string& script) {
    // sfdisk lays a file out in 512-byte sectors; sector 0 of a 4096-byte
    // device starts with those same bytes.
    const TestSupport::RunResult result =
        TestSupport::RunProgram({"sfdisk", "--no-reread", "--no-tell-kernel", "-q", path_}, script);
    ASSERT_EQ(result.status, 0) << result.err;
  }

  void PutBytes(uint64_t offset, const std::vector<uint8_t>& bytes) {
    std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  // The engine disk, over a platform disk over the file.
  const WiseObject<Fdisk::DiskImpl>& Disk() {
    if (!disk_) {
      file_ = WiseObject<TestSupport::FileSimpleDisk>(new TestSupport::FileSimpleDisk(path_, sectorSize_));
      platform_ = WiseObject<Fakes::FakePlatformDisk>(new Fakes::FakePlatformDisk(WiseObject<Fdisk::SimpleDisk>(file_)));
      disk_ = WiseObject<Fdisk::DiskImpl>(new Fdisk::DiskImpl(WeakObject<Fdisk::Platform::Disk>(platform_)));
    }
    return disk_;
  }
  TestSupport::FileSimpleDisk& File() {
    Disk();
    return *file_;
  }
  void DropDisk() { disk_.reset(); }

 private:
  std::string path_;
  uint32_t sectorSize_;
  WiseObject<TestSupport::FileSimpleDisk> file_;
  WiseObject<Fakes::FakePlatformDisk> platform_;
  WiseObject<Fdisk::DiskImpl> disk_;
};

// The warnings the probe traces: level, code, inner code and text.
struct Traced {
  int32_t level;
  uint32_t code, inner;
  std::u16string text;
};
std::vector<Traced> gTraced;
void SinkTrace(int32_t, uint32_t, uint32_t, const char16_t*) {}
void SinkTraceEx(int32_t, uint32_t, uint32_t, const char16_t*, uint32_t, uint32_t) {}
void SinkTraceError(int32_t level, const Common::Error* error) {
  if (error != nullptr) gTraced.push_back({level, error->Code(), error->Reason().Code(), error->Text()});
}

std::string OnePartition(const std::string& type) { return "label: dos\nstart=2048, size=4096, type=" + type + "\n"; }

// The kinds of a candidate mask in the order detection tries them, then the
// raw processor every unrecognised region falls back to.
std::vector<uint32_t> TriedKinds(uint32_t mask) {
  std::vector<uint32_t> kinds;
  for (uint32_t kind = 1; kind <= 20; ++kind)
    if ((mask & (1u << kind)) != 0) kinds.push_back(kind);
  kinds.push_back(0);
  return kinds;
}

class RawProbe : public ::testing::Test {
 protected:
  RawProbe() {
    Fakes::FakeProcessorScript refusing;
    refusing.recognise = false;
    for (uint32_t kind = 0; kind <= 20; ++kind) {
      Fakes::FakeProcessorScript script = kind == 0 ? Fakes::FakeProcessorScript() : refusing;
      fakes_.emplace_back(new Fakes::ScopedFakeProcessor(kind, script));
    }
    Log().Clear();
  }
  static Fakes::FakeProcessorLog& Log() { return Fakes::FakeProcessorLog::Get(); }
  // Makes `kind` recognise its file system with `identifier`.
  void Recognise(uint32_t kind, const uint8_t* identifier = nullptr) {
    Fakes::FakeProcessorScript& script = fakes_[kind]->Script();
    script.recognise = true;
    if (identifier != nullptr) std::memcpy(script.identifier, identifier, 16);
  }

  TestSupport::TempDir dir_{"corvane-raw"};
  std::vector<std::unique_ptr<Fakes::ScopedFakeProcessor>> fakes_;
};

struct Expected {
  uint32_t flags;
  uint32_t specialCode;
  uint32_t innerTypes;
  PS::Type schemeType;
};

void ExpectProbe(const PS::RawLocation& raw, const Expected& expected) {
  EXPECT_EQ(raw.GetFlags(), expected.flags);
  EXPECT_EQ(raw.GetSpecialCode(), expected.specialCode);
  EXPECT_EQ(raw.GetInnerTypes(), expected.innerTypes);
  EXPECT_EQ(raw.GetSchemeType(), expected.schemeType);
  EXPECT_EQ(raw.HasFileSystem(), (expected.flags & PS::RawLocation::kFileSystem) != 0);
  EXPECT_FALSE(raw.GetReadError().Failed());
}

TEST_F(RawProbe, MbrImagesOfSfdiskGiveTheSignatureAndTheSpecialCodeOfTheFirstSpecialEntry) {
  struct Case {
    const char* name;
    std::string script;
    uint32_t specialCode;
  };
  const Case cases[] = {
      {"ntfs type", OnePartition("07"), 0},
      {"fat16 lba type", OnePartition("0E"), 0},
      {"dynamic disk", OnePartition("42"), 1},
      {"protective", OnePartition("EE"), 5},
      {"ez-drive", OnePartition("55"), 4},
      {"disk manager", OnePartition("54"), 3},
      {"07 before 42", "label: dos\nstart=2048, size=2048, type=07\nstart=4096, size=2048, type=42\n", 1},
      {"55 in the last slot", "label: dos\nstart=2048, size=2048, type=07\nstart=4096, size=1024, type=83\n"
                              "start=5120, size=1024, type=0C\nstart=6144, size=1024, type=55\n", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image image(dir_, std::string(c.name) + ".img");
    image.Sfdisk(c.script);
    const PS::RawLocation raw(image.Disk());
    ExpectProbe(raw, {PS::RawLocation::kMbrSignature, c.specialCode, PS::kMbr, PS::kMbr});
    EXPECT_EQ(raw.GetFileSystemHint(), 0u);
    EXPECT_TRUE(raw.GetIdentifier().empty());
    // Entries that describe partitions make it the table's disk: no
    // whole-disk file system is tried.
    EXPECT_TRUE(Log().ProbedKinds().empty());
    Log().Clear();
  }
}

TEST_F(RawProbe, FourKilobyteSectors) {
  Image image(dir_, "4k.img", "16M", 4096);
  image.Sfdisk("label: dos\nstart=2048, size=8192, type=42\n");
  const PS::RawLocation raw(image.Disk());
  ExpectProbe(raw, {PS::RawLocation::kMbrSignature, 1, PS::kMbr, PS::kMbr});
  EXPECT_EQ(raw.GetSize(), 4096u);
  EXPECT_EQ(Log().ProbedKinds(), TriedKinds(kSignedKinds));
  EXPECT_EQ(Log().probeSectorSize, 4096u);
  EXPECT_EQ(Log().probeSize, 4096u);
}

TEST_F(RawProbe, SgdiskParteMacAndAZeroedFile) {
  Image gpt(dir_, "gpt.img");
  TestSupport::ToolOutput({"sgdisk", "-o", gpt.Path()});
  ExpectProbe(PS::RawLocation(gpt.Disk()), {PS::RawLocation::kMbrSignature, 5, PS::kMbr, PS::kMbr});

  Image mac(dir_, "mac.img");
  TestSupport::ToolOutput({"parted", "-s", mac.Path(), "mklabel", "mac"});
  Log().Clear();
  ExpectProbe(PS::RawLocation(mac.Disk()), {PS::RawLocation::kAppleMap, 0, PS::kApple, PS::kApple});
  // An Apple map ends the probe before any file system is tried.
  EXPECT_TRUE(Log().ProbedKinds().empty());

  Image zeroed(dir_, "zero.img");
  const PS::RawLocation blank(zeroed.Disk());
  ExpectProbe(blank, {0, 0, 0, PS::kNone});
  // Without the signature every kind but the signed ones is tried.
  EXPECT_EQ(Log().ProbedKinds(), TriedKinds(~kSignedKinds));
}

TEST_F(RawProbe, AWholeDiskFileSystemComesFromItsProcessorWithItsIdentifier) {
  const uint8_t id[16] = {0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0xDE, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  Recognise(kFat32, id);
  Recognise(kExt4);

  // A signed sector 0 (as a FAT boot sector carries) and no partitions.
  Image fat(dir_, "fat.img", "8M", 4096);
  fat.PutBytes(510, {0x55, 0xAA});
  const PS::RawLocation onFat(fat.Disk());
  ExpectProbe(onFat, {PS::RawLocation::kFileSystem, 0, 0, PS::kNone});
  EXPECT_EQ(onFat.GetFileSystemHint(), kFat32);
  EXPECT_EQ(onFat.GetIdentifier(), "12345678-9ABC-DEF0-0123-456789ABCDEF");
  // NTFS is tried and refuses, FAT32 answers; the whole disk is read.
  EXPECT_EQ(Log().ProbedKinds(), (std::vector<uint32_t>{kNtfs, 13, kFat32}));
  EXPECT_EQ(Log().probeSectorSize, 4096u);
  EXPECT_EQ(Log().probeStart, 0u);
  EXPECT_EQ(Log().probeSize, 2048u);
  EXPECT_EQ(Log().probeDrive, onFat.GetDisk().Lock().get());
  EXPECT_EQ(Log().live, 0);

  // Unsigned: ext4 is found, FAT is not even asked for.
  Image linux(dir_, "ext4.img");
  const PS::RawLocation onExt4(linux.Disk());
  ExpectProbe(onExt4, {PS::RawLocation::kFileSystem, 0, 0, PS::kNone});
  EXPECT_EQ(onExt4.GetFileSystemHint(), kExt4);
  EXPECT_EQ(onExt4.GetIdentifier(), "00000000-0000-0000-0000-000000000000");

  // Processors that know nothing leave an MBR disk an MBR disk.
  fakes_[kFat32]->Script().recognise = false;
  fakes_[kExt4]->Script().recognise = false;
  Image mbr(dir_, "mbr.img");
  mbr.Sfdisk(OnePartition("0C"));
  ExpectProbe(PS::RawLocation(mbr.Disk()), {PS::RawLocation::kMbrSignature, 0, PS::kMbr, PS::kMbr});
}

TEST_F(RawProbe, AnAppleDriverBlockThatIsNoMultipleOfTheSectorIsNoMap) {
  struct Case {
    const char* name;
    std::vector<uint8_t> header;
    bool mapSignature;
    uint32_t flags;
  };
  const Case cases[] = {
      {"512-byte blocks", {0x45, 0x52, 0x02, 0x00}, true, PS::RawLocation::kAppleMap},
      {"1024-byte blocks", {0x45, 0x52, 0x04, 0x00}, true, PS::RawLocation::kAppleMap},
      {"768-byte blocks", {0x45, 0x52, 0x03, 0x00}, true, 0},
      {"block size 0", {0x45, 0x52, 0x00, 0x00}, true, 0},
      {"no PM", {0x45, 0x52, 0x02, 0x00}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image image(dir_, std::string(c.name) + ".img");
    image.PutBytes(0, c.header);
    if (c.mapSignature) image.PutBytes(512, {0x50, 0x4D});
    EXPECT_EQ(PS::RawLocation(image.Disk()).GetFlags(), c.flags);
  }
}

TEST_F(RawProbe, AnUnreadableSectorZeroIsKeptNotThrown) {
  Image image(dir_, "bad.img");
  image.Sfdisk(OnePartition("07"));
  image.File().FailSector(0);
  gTraced.clear();
  Common::AddTraceSink(SinkTrace, SinkTraceEx, SinkTraceError);
  const PS::RawLocation raw(image.Disk());
  Common::RemoveTraceSink(SinkTrace);
  ASSERT_EQ(gTraced.size(), 1u);
  EXPECT_EQ(gTraced[0].level, 3);
  EXPECT_EQ(gTraced[0].code, 0x100408u);
  EXPECT_EQ(gTraced[0].text, u"An unknown error.");
  EXPECT_EQ(gTraced[0].inner, TestSupport::FileSimpleDisk::kInjectedFailure);
  EXPECT_EQ(raw.GetFlags(), 0u);
  EXPECT_EQ(raw.GetInnerTypes(), 0u);
  EXPECT_TRUE(raw.GetReadError().Failed());
  EXPECT_EQ(raw.GetReadError().Code(), TestSupport::FileSimpleDisk::kInjectedFailure);
  EXPECT_TRUE(Log().ProbedKinds().empty());

  // The copy keeps the error; probing again once the sector reads clears it.
  std::unique_ptr<PS::Location> copy = raw.Clone();
  PS::RawLocation& again = static_cast<PS::RawLocation&>(*copy);
  EXPECT_TRUE(again.GetReadError().Failed());
  image.File().HealSector(0);
  again.Probe();
  EXPECT_FALSE(again.GetReadError().Failed());
  EXPECT_EQ(again.GetFlags(), PS::RawLocation::kMbrSignature);
}

TEST_F(RawProbe, SchemeTypeAnswersAndOverrides) {
  Recognise(kNtfs);
  Image image(dir_, "ntfs.img");
  image.PutBytes(510, {0x55, 0xAA});
  PS::RawLocation raw(image.Disk());
  ASSERT_TRUE(raw.HasFileSystem());
  raw.SetSchemeType(PS::kApple);
  EXPECT_EQ(raw.GetFlags(), PS::RawLocation::kAppleMap);
  EXPECT_EQ(raw.GetInnerTypes(), PS::kApple);
  EXPECT_EQ(raw.GetFileSystemHint(), 0u);
  EXPECT_EQ(raw.GetIdentifier(), "00000000-0000-0000-0000-000000000000");
  raw.SetSchemeType(PS::kMbr);
  EXPECT_EQ(raw.GetSchemeType(), PS::kMbr);
  raw.SetSchemeType(PS::kGpt);
  EXPECT_EQ(raw.GetFlags(), 0u);
  EXPECT_EQ(raw.GetSchemeType(), PS::kNone);
}

TEST_F(RawProbe, AnswersOverTheDiskAndItsDisappearance) {
  Image image(dir_, "disk.img", "4M");
  const Fdisk::InternalID id = image.Disk()->GetId();
  PS::RawLocation raw(image.Disk());
  EXPECT_EQ(raw.GetDiskId(), id);
  EXPECT_EQ(raw.GetType(), PS::kRaw);
  EXPECT_EQ(raw.GetSize(), 8192u);
  EXPECT_EQ(raw.GetDiskSectorCount(), 8192u);
  EXPECT_EQ(raw.GetRelativeStart(), 0u);
  EXPECT_EQ(raw.GetExtents(),
            (std::set<Fdisk::Platform::DiskRange>{Fdisk::Platform::DiskRange(id.GetNumber(), 0, 8192)}));
  // GetDisk is the engine disk's own device, not a window of its own.
  EXPECT_EQ(raw.GetDisk().Lock().get(), image.Disk()->GetSimpleDisk().Lock().get());

  // Equal by disk id, to any raw location, also through a decoration.
  const PS::RawLocation sameDisk(id, 5);
  const PS::RawLocation otherDisk(Fdisk::InternalID(id.GetNumber() + 1000), 5);
  EXPECT_TRUE(raw == sameDisk);
  EXPECT_FALSE(raw == otherDisk);
  std::unique_ptr<Fdisk::SimpleDiskDecorated> decorated(new Fdisk::SimpleDiskDecorated(raw.GetDisk()));
  const PS::LocationDecorated wrapped(sameDisk, decorated);
  EXPECT_TRUE(raw == wrapped);
  EXPECT_FALSE(raw == PS::PlainLocation(0, 8192, 0));

  // Once the disk has gone, questions that need it fail as an expired
  // reference; a clone made before still knows the disk's id.
  std::unique_ptr<PS::Location> clone = raw.Clone();
  image.DropDisk();
  EXPECT_EQ(TestSupport::CodeOf([&] { raw.GetDiskSectorCount(); }), 0x100C01u);
  EXPECT_EQ(TestSupport::CodeOf([&] { raw.GetDisk(); }), 0x100C01u);
  EXPECT_EQ(TestSupport::CodeOf([&] { raw.Probe(); }), 0x100C01u);
  EXPECT_EQ(static_cast<PS::RawLocation&>(*clone).GetDiskId(), id);
  // A portion cannot be built over it: the location has no device to give.
  EXPECT_EQ(TestSupport::CodeOf([&] { PS::Portion portion(1, raw.Clone(), 0, PS::Portion::kViewFull); }),
            0x100C01u);
}

TEST(RawLocation, AGoneDiskIsRefusedAtConstruction) {
  WeakObject<Fdisk::DiskImpl> gone;
  {
    WiseObject<Fdisk::DiskImpl> disk(new Fdisk::DiskImpl());
    gone = disk;
  }
  EXPECT_EQ(TestSupport::CodeOf([&] { PS::RawLocation raw(gone); }), 0x100C01u);
  EXPECT_EQ(TestSupport::CodeOf([&] { PS::RawLocation raw{WeakObject<Fdisk::DiskImpl>()}; }), 0x100C01u);
}

}  // namespace
