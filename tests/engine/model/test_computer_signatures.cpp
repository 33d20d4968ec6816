// Disk-signature reconciliation: scripted drivers for the choice of the
// disks to repair, two dd-cloned MBR images for the real driver, read
// directly and served by the device-table stand-in to the local computer
// (sfdisk is the oracle), and whole-disk file systems it leaves alone
// (sha256, fsck.fat and fsck.exfat).
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/base/log.h"
#include "engine/core/master.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "engine/platform/platform_computer.h"
#include "engine/schemes/ps_director.h"
#include "tests/engine/model/local_computer_rig.h"
#include "tests/engine/model/directed_computer.h"
#include "tests/engine/platform/platform_images.h"
#include "tests/fakes/fake_signature_driver.h"

namespace ComputerTests {
namespace {

using Fdisk::WiseObject;
namespace DiskKeys = Fdisk::DiskKeys;
namespace PS = Fdisk::PS;

class SignatureTest : public DirectedFixture {
 protected:
  // The bare director's raw driver holds no disk and refuses to be asked
  // about any: a scripted raw driver that claims none takes its place.
  SignatureTest() {
    Fdisk::PS::Director& director = computer->GetDirector();
    director.Process(false);
    for (const uint32_t id : director.GetDriverIds()) {
      if (director.GetDriver(id)->GetType() == PS::Type::kRaw) {
        director.AddDriver(id, std::unique_ptr<PS::Driver>(new Fakes::SignatureDriver(1)));
      }
    }
  }
  // A scripted driver of `type` that claims the disks of `texts`.
  Fakes::SignatureDriver& AddDriver(uint32_t type, const std::map<uint32_t, std::string>& texts) {
    Fakes::SignatureDriver* driver = new Fakes::SignatureDriver(type);
    driver->texts = texts;
    const uint32_t id = Fdisk::NewInternalID().GetNumber();
    computer->GetDirector().AddDriver(id, std::unique_ptr<PS::Driver>(driver));
    return *static_cast<Fakes::SignatureDriver*>(computer->GetDirector().GetDriver(id));
  }
  Fakes::SignatureDriver& RawDriver() {
    Fdisk::PS::Director& director = computer->GetDirector();
    for (const uint32_t id : director.GetDriverIds()) {
      auto* scripted = dynamic_cast<Fakes::SignatureDriver*>(director.GetDriver(id));
      if (scripted != nullptr && scripted->GetType() == PS::Type::kRaw) return *scripted;
    }
    throw std::logic_error("no scripted raw driver");
  }
  uint32_t Id(const ImageDisk& image) const { return image.disk->GetId().GetNumber(); }
  std::string Signature(const ImageDisk& image) const {
    return image.disk->GetProperties().GetOr(DiskKeys::kSignature, std::string("(none)"));
  }
};

TEST_F(SignatureTest, OfTheDisksSharingATextTheHighestIdKeepsIt) {
  ImageDisk& a = AddImage("a");
  ImageDisk& b = AddImage("b");
  ImageDisk& c = AddImage("c");
  ASSERT_LT(Id(a), Id(b));
  ASSERT_LT(Id(b), Id(c));
  Fakes::SignatureDriver& mbr = AddDriver(2, {{Id(a), "100"}, {Id(b), "100"}, {Id(c), "100"}});

  computer->ReconcileDiskSignatures();

  ASSERT_EQ(mbr.renewed.size(), 1u);
  EXPECT_EQ(mbr.renewed.front(), (std::set<uint32_t>{Id(a), Id(b)}));
  EXPECT_EQ(Signature(a), "new-" + std::to_string(Id(a)));
  EXPECT_EQ(Signature(c), "100");
  EXPECT_EQ(c.disk->GetProperties().GetOr(DiskKeys::kNTSerial, Fdisk::ULong32(0)).value, 100u);
}

TEST_F(SignatureTest, MarksAndRecordedSignaturesDecideWhoIsRepaired) {
  struct Case {
    const char* name;
    bool lowMarked, lowRecorded, highRecorded;
    bool lowRenewed, highRenewed;
    uint32_t thrown;
  };
  const Case cases[] = {
      {"neither", false, false, false, true, false, 0},
      {"low opted out", true, false, false, false, false, 0},
      {"low recorded", false, true, false, false, true, 0},
      {"both recorded", false, true, true, false, false, 0x10047F},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    computer->disks.clear();
    ImageDisk& low = AddImage(std::string("low-") + k.name);
    ImageDisk& high = AddImage(std::string("high-") + k.name);
    if (k.lowMarked) (void)low.disk->GetProperties().Set(DiskKeys::kDoNotFixSignature, true);
    if (k.lowRecorded) (void)low.disk->GetProperties().Set(DiskKeys::kSignature, std::string("7"));
    if (k.highRecorded) (void)high.disk->GetProperties().Set(DiskKeys::kSignature, std::string("7"));
    Fakes::SignatureDriver& mbr = AddDriver(2, {{Id(low), "7"}, {Id(high), "7"}});
    EXPECT_EQ(ThrownCode([&] { computer->ReconcileDiskSignatures(); }), k.thrown);
    if (k.thrown != 0) continue;
    std::set<uint32_t> renewed;
    for (const auto& set : mbr.renewed) renewed.insert(set.begin(), set.end());
    EXPECT_EQ(renewed.count(Id(low)) == 1, k.lowRenewed);
    EXPECT_EQ(renewed.count(Id(high)) == 1, k.highRenewed);
    // An opted-out disk keeps the text but records no signature when
    // nothing else was repaired.
    if (k.lowMarked) { EXPECT_EQ(Signature(low), "(none)"); }
    if (!k.highRenewed) { EXPECT_EQ(Signature(high), "7"); }
  }
}

TEST_F(SignatureTest, EmptyTextsAreRepairedExceptTheRawDriversAndUnclaimedDisksLoseTheRecord) {
  ImageDisk& gpt = AddImage("gpt");
  ImageDisk& raw = AddImage("raw");
  ImageDisk& none = AddImage("none");
  (void)raw.disk->GetProperties().Set(DiskKeys::kSignature, std::string("old"));
  (void)none.disk->GetProperties().Set(DiskKeys::kSignature, std::string("old"));
  (void)none.disk->GetProperties().Set(DiskKeys::kNTSerial, Fdisk::ULong32(9));
  Fakes::SignatureDriver& scheme = AddDriver(8, {{Id(gpt), ""}});
  Fakes::SignatureDriver& rawDriver = RawDriver();
  rawDriver.texts = {{Id(raw), ""}};

  computer->ReconcileDiskSignatures();

  EXPECT_EQ(scheme.renewed.size(), 1u);
  EXPECT_TRUE(rawDriver.renewed.empty());
  EXPECT_EQ(Signature(gpt), "new-" + std::to_string(Id(gpt)));
  EXPECT_EQ(Signature(raw), "(none)");
  EXPECT_EQ(Signature(none), "(none)");
  EXPECT_EQ(none.disk->GetProperties().GetOr(DiskKeys::kNTSerial, Fdisk::ULong32(0)).value, 9u);
}

TEST_F(SignatureTest, AGptTextIsRecordedAsTheDiskGuid) {
  ImageDisk& disk = AddImage("gpt");
  const std::string text = "01234567-89ab-cdef-0123-456789abcdef";
  AddDriver(8, {{Id(disk), text}});
  computer->ReconcileDiskSignatures();
  ASSERT_TRUE(disk.disk->GetProperties().Has(DiskKeys::kGptSignature));
  const Common::Guid guid = disk.disk->GetProperties().Get(DiskKeys::kGptSignature);
  EXPECT_EQ(Common::Guid::ToString(guid).size(), text.size());
}

TEST_F(SignatureTest, FixDiskSignatureChangesOnlyTheExpectedText) {
  ImageDisk& disk = AddImage("a");
  Fakes::SignatureDriver& mbr = AddDriver(2, {{Id(disk), "42"}});
  EXPECT_TRUE(computer->FixDiskSignature(Id(disk), "41", "99").Empty());
  EXPECT_EQ(mbr.texts[Id(disk)], "42");
  EXPECT_TRUE(computer->FixDiskSignature(Id(disk), "42", "99").Empty());
  EXPECT_EQ(mbr.texts[Id(disk)], "99");
}

// Two MBR images, the second a dd copy of the first: the disk of the lower
// id gets a new signature on its image, the other keeps it.
TEST_F(SignatureTest, TheRealMbrDriverRenewsTheLowerOfTwoClonedImages) {
  const std::string first = dir / "first";
  const std::string second = dir / "second";
  TestSupport::ToolOutput({"truncate", "-s", "16M", first});
  const TestSupport::RunResult made = TestSupport::RunProgram(
      {"sfdisk", "-q", "--no-reread", first}, "label: dos\nlabel-id: 0x1234abcd\n2048,8192,83\n");
  ASSERT_EQ(made.status, 0) << made.err;
  const TestSupport::RunResult cloned =
      TestSupport::RunProgram({"dd", "if=" + first, "of=" + second, "bs=1M", "status=none"}, "");
  ASSERT_EQ(cloned.status, 0) << cloned.err;
  ImageDisk& low = AddImage("low");
  ImageDisk& high = AddImage("high");
  // The fixture's images are blank: put the two MBR images in their place.
  for (auto pair : {std::make_pair(&low, first), std::make_pair(&high, second)}) {
    std::filesystem::copy_file(pair.second, pair.first->path, std::filesystem::copy_options::overwrite_existing);
  }
  directed->UseRealDirector();
  computer->GetDirector().Process(true);

  computer->ReconcileDiskSignatures();

  const std::string lowId = TestSupport::ToolOutput({"sfdisk", "--disk-id", low.path});
  const std::string highId = TestSupport::ToolOutput({"sfdisk", "--disk-id", high.path});
  EXPECT_EQ(highId.substr(0, 10), "0x1234abcd");
  EXPECT_NE(lowId.substr(0, 10), "0x1234abcd");
  EXPECT_EQ(Signature(high), std::to_string(0x1234abcdu));
  EXPECT_EQ(Signature(low), std::to_string(std::stoul(lowId, nullptr, 16)));
  EXPECT_EQ(low.disk->GetProperties().GetOr(DiskKeys::kNTSerial, Fdisk::ULong32(0)).value,
            static_cast<uint32_t>(std::stoul(lowId, nullptr, 16)));
}

// Two dd-cloned MBR images served by the device-table stand-in: loading the
// local computer refreshes it, and the refresh renews the signature of the
// disk of the lower id on its image only.
class ClonedImagesTest : public PlatformTest::LocalComputerTest<> {
 protected:
  static std::string DiskId(const std::string& path) {
    return TestSupport::ToolOutput({PlatformTest::SbinTool("sfdisk"), "--disk-id", path}).substr(0, 10);
  }
  static std::string SerialText(const std::string& diskId) { return std::to_string(std::stoul(diskId, nullptr, 16)); }
};

TEST_F(ClonedImagesTest, TheRefreshRenewsTheSignatureOfTheLowerDiskOnItsImage) {
  const std::string first = dir_ / "first.img";
  const std::string second = dir_ / "second.img";
  PlatformTest::MakeSparse(first, 16 << 20);
  const TestSupport::RunResult made = TestSupport::RunProgram(
      {PlatformTest::SbinTool("sfdisk"), "-q", "--no-reread", first}, "label: dos\nlabel-id: 0x1234abcd\n2048,8192,83\n");
  ASSERT_EQ(made.status, 0) << made.err;
  const TestSupport::RunResult cloned =
      TestSupport::RunProgram({"dd", "if=" + first, "of=" + second, "bs=1M", "status=none"}, "");
  ASSERT_EQ(cloned.status, 0) << cloned.err;
  SetManifest({first + " 512", second + " 512"});

  OpenLocalComputer();

  const Fdisk::ComputerImpl::DiskIdMap disks = local_->GetDisks();
  ASSERT_EQ(disks.size(), 2u);
  const WiseObject<Fdisk::DiskImpl> lower = disks.begin()->second.Lock();
  const WiseObject<Fdisk::DiskImpl> higher = disks.rbegin()->second.Lock();
  ASSERT_TRUE(lower);
  ASSERT_TRUE(higher);
  const std::string kept = SerialText("0x1234abcd");
  EXPECT_EQ(higher->GetProperties().GetOr(DiskKeys::kSignature, std::string()), kept);
  const std::string renewed = lower->GetProperties().GetOr(DiskKeys::kSignature, std::string());
  EXPECT_NE(renewed, kept);
  EXPECT_FALSE(renewed.empty());
  // One image keeps the shared id; the other carries the lower disk's new one.
  const std::vector<std::string> ids{DiskId(first), DiskId(second)};
  ASSERT_EQ(std::count(ids.begin(), ids.end(), "0x1234abcd"), 1) << ids[0] << " " << ids[1];
  const std::string& changed = ids[0] == "0x1234abcd" ? ids[1] : ids[0];
  EXPECT_EQ(SerialText(changed), renewed);
  EXPECT_EQ(lower->GetProperties().GetOr(DiskKeys::kNTSerial, Fdisk::ULong32(0)).value, std::stoul(changed, nullptr, 16));

  // The signatures are unique now: a further refresh changes none.
  local_->Refresh(nullptr);
  EXPECT_EQ(DiskId(first), ids[0]);
  EXPECT_EQ(DiskId(second), ids[1]);
  EXPECT_EQ(lower->GetProperties().GetOr(DiskKeys::kSignature, std::string()), renewed);
}

// Whole-disk file systems whose boot sector the MBR reader takes for a table
// with no signature (mkfs leaves bytes 440-443 zero), and two FAT images
// that share the same four bytes there: loading the local computer writes
// none of them, and still signs an ordinary dos disk without a signature.
TEST_F(ClonedImagesTest, LoadingWritesNoWholeDiskFileSystemAndStillSignsAnOrdinaryDisk) {
  struct Image {
    std::string name;
    std::vector<std::string> make;
    std::string check;
  };
  const std::vector<Image> images = {
      {"fat12.img", {"mkfs.fat", "-F", "12", "--invariant"}, "fsck.fat"},
      {"fat16.img", {"mkfs.fat", "-F", "16", "--invariant"}, "fsck.fat"},
      {"fat32.img", {"mkfs.fat", "-F", "32", "--invariant"}, "fsck.fat"},
      {"exfat.img", {"mkfs.exfat"}, "fsck.exfat"},
      {"shared-a.img", {"mkfs.fat", "-F", "16", "--invariant"}, "fsck.fat"},
      {"shared-b.img", {"mkfs.fat", "-F", "16", "--invariant"}, "fsck.fat"},
  };
  std::vector<std::string> manifest;
  std::vector<std::string> hashes;
  for (const Image& image : images) {
    const std::string path = dir_ / image.name;
    PlatformTest::MakeSparse(path, 64 << 20);
    std::vector<std::string> argv = image.make;
    argv[0] = PlatformTest::SbinTool(argv[0]);
    argv.push_back(path);
    const TestSupport::RunResult made = TestSupport::RunProgram(argv, "");
    ASSERT_EQ(made.status, 0) << image.name << ": " << made.err;
    // FAT boot code, not a field fsck.fat reads: the two shared images carry
    // one non-zero "signature".
    if (image.name.rfind("shared-", 0) == 0) {
      const TestSupport::RunResult stamped = TestSupport::RunProgram(
          {"dd", "of=" + path, "bs=1", "seek=440", "count=4", "conv=notrunc", "status=none"}, "\x12\x34\x56\x78");
      ASSERT_EQ(stamped.status, 0) << stamped.err;
    }
    manifest.push_back(path + " 512");
    hashes.push_back(TestSupport::ToolOutput({"sha256sum", path}).substr(0, 64));
  }
  const std::string dos = dir_ / "dos.img";
  PlatformTest::MakeSparse(dos, 16 << 20);
  const TestSupport::RunResult laid = TestSupport::RunProgram(
      {PlatformTest::SbinTool("sfdisk"), "-q", "--no-reread", dos}, "label: dos\nlabel-id: 0x00000000\n2048,8192,83\n");
  ASSERT_EQ(laid.status, 0) << laid.err;
  manifest.push_back(dos + " 512");
  SetManifest(manifest);

  OpenLocalComputer();

  EXPECT_EQ(local_->GetDisks().size(), images.size() + 1);
  for (size_t i = 0; i < images.size(); ++i) {
    const std::string path = dir_ / images[i].name;
    EXPECT_EQ(TestSupport::ToolOutput({"sha256sum", path}).substr(0, 64), hashes[i]) << images[i].name;
    const TestSupport::RunResult checked = TestSupport::RunProgram({PlatformTest::SbinTool(images[i].check), "-n", path}, "");
    EXPECT_EQ(checked.status, 0) << images[i].name << ": " << checked.out << checked.err;
  }
  EXPECT_NE(DiskId(dos), "0x00000000") << "an ordinary dos disk without a signature gets one";
}

}  // namespace
}  // namespace ComputerTests
