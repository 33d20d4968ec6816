// UEFI loaders on ESPs made by mkfs.fat, mmd and mcopy on sfdisk images:
// detection over the loader-file table (the kind, volume and configuration
// path each directory gives), GRUB 2 activation re-pointing the image's
// prefix (read back by pefile's field and by mcopy), and the fallback
// copies the ELILO, Red Hat and GRUB 2 fixers leave (mtype, fsck.fat -n).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "boot/grub/elilo_uefi.h"
#include "boot/grub/grub_esp_fixers.h"
#include "boot/grub/grub_files.h"
#include "boot/grub/grub_uefi_loaders.h"
#include "boot/grub/uefi_loader_detection.h"
#include "boot/workspace/linux_device_names.h"
#include "boot/workspace/workspace_wrappers.h"
#include "common/file.h"
#include "common/text.h"
#include "tests/boot/esp/esp_images.h"
#include "tests/support/file_digest.h"

namespace {

using boost::shared_ptr;
using EspTest::kEspStart;

using EspTest::kSecond;
using EspTest::kThird;

std::string ThreeFats() {
  return "start=2048, size=40960, type=" + std::string(EspTest::kEspType) +
         "\nstart=43008, size=40960, type=" + EspTest::kLinuxType + "\nstart=83968, size=40960, type=" +
         EspTest::kLinuxType + "\n";
}

class UefiLoaders : public EspTest::EspImageTest {
 protected:
  void MakeThree() {
    MakeDisk("gpt", ThreeFats(), {kEspStart, kSecond, kThird}, "16", 128u << 20);
  }
  // An ESP image and a second one with a Linux partition, FAT16 both.
  void MakeEspAndLinuxDisks() {
    const std::string esp = "start=2048, size=40960, type=" + std::string(EspTest::kEspType) + "\n";
    const std::string linux = "start=2048, size=40960, type=" + std::string(EspTest::kLinuxType) + "\n";
    OpenImages("gpt", {esp, linux}, 64u << 20);
    MakeFatAt(0, kEspStart, "16");
    MakeFatAt(1, kEspStart, "16");
  }
  shared_ptr<qir::GrubLayout> Layout() {
    const shared_ptr<qir::partition_info> esp = PartitionAt(kEspStart);
    return qir::CreateRegularGrubLayout(esp->get_disk(), esp->get_writable_simple_disk());
  }
  // Runs `body` over the ESP's directory `path` ("" the root).
  template <class Body>
  void InDirectory(const std::u16string& path, Body body) {
    const shared_ptr<qir::partition_info> esp = PartitionAt(kEspStart);
    qir::OwnedDirHandle handle(esp);
    ASSERT_NE(handle.Root(), nullptr);
    std::unique_ptr<rio_dir> folder;
    if (path.empty()) {
      folder.reset(handle.Root()->Duplicate());
    } else {
      const std::u16string withSlash = path + u"/";
      const char16_t* rest = withSlash.c_str();
      folder.reset(handle.Root()->OpenDirectoryPath(&rest));
    }
    ASSERT_NE(folder, nullptr) << Common::ToUtf8(path);
    body(*folder);
  }
  std::string Image(const std::string& format, const std::string& prefix, const std::string& name) {
    return MakeGrubImage(format, prefix, name);
  }
  std::string Prefix(const std::string& path) {
    const shared_ptr<qir::Grub2::Grub2UefiImage> image =
        qir::Grub2::Grub2UefiImage::Create(PartitionAt(kEspStart), Common::ToUtf16(path));
    return image->GetPrefix();
  }
};

TEST_F(UefiLoaders, EachDirectoryOfTheTableGivesItsKindVolumeAndPath) {
  MakeThree();
  const std::string x64 = Image("x86_64-efi", "(hd0,gpt2)/boot/grub", "x64.efi");
  const std::string ia32 = Image("i386-efi", "/EFI/ia32", "ia32.efi");
  const std::string far = Image("x86_64-efi", "(hd3,2)/boot/grub", "far.efi");
  const std::string zero = Image("x86_64-efi", "(hd0,0)/boot/grub", "zero.efi");
  const std::string bigDisk = Image("x86_64-efi", "(hd200,1)/grub", "big.efi");
  const std::string noCfg = Image("x86_64-efi", "(hd0,gpt3)/boot/grub", "nocfg.efi");
  const std::string only = Image("x86_64-efi", "(hd0,2)", "only.efi");
  Mmd({"EFI", "EFI/debian", "EFI/redhat", "EFI/ia32", "EFI/elilo", "EFI/far", "EFI/zero", "EFI/big", "EFI/nocfg",
       "EFI/only", "EFI/\xCE\xA9mega", "EFI/a\xC4\x80" "b"});
  PutFile(x64, "EFI/debian/grubx64.efi");
  Put("EFI/debian/elilo.efi", "MZ elilo");
  PutFile(x64, "EFI/redhat/grubx64.efi");
  Put("EFI/redhat/grub.conf", "default=0\n");
  PutFile(ia32, "EFI/ia32/grubia32.efi");
  Put("EFI/ia32/grub.cfg", "set timeout=1\n");
  Put("EFI/elilo/elilo.efi", "MZ elilo");
  PutFile(far, "EFI/far/grubx64.efi");
  PutFile(zero, "EFI/zero/grubx64.efi");
  PutFile(bigDisk, "EFI/big/grubx64.efi");
  PutFile(noCfg, "EFI/nocfg/grubx64.efi");
  PutFile(only, "EFI/only/grubx64.efi");
  Put("EFI/\xCE\xA9mega/elilo.efi", "MZ elilo");
  Put("EFI/a\xC4\x80" "b/elilo.efi", "MZ elilo");
  Put("grub.efi", "MZ legacy");
  Put("grub.conf", "default=0\n");
  Mmd({"boot", "boot/grub"}, kSecond);
  Put("boot/grub/grub.cfg", "set timeout=1\n", kSecond);
  Put("grub.cfg", "set timeout=1\n", kSecond);
  UseBiosDrive(0);
  Open();
  const std::string before = TestSupport::FileSha256(images[0]);

  struct Row {
    std::u16string directory;
    bool found;
    Grub::ConfigType type;
    bool activated;
    uint64_t partition;
    std::string config;
    uint32_t error;   // the reason of the 4607 error, 0 for none
  };
  const std::vector<Row> rows = {
      // grubx64.efi is taken before elilo.efi; no grub.conf: GRUB 2, whose
      // prefix names the second partition.
      {u"EFI/debian", true, Grub::kGrub2, true, kSecond, "boot/grub/grub.cfg", 0},
      {u"EFI/redhat", true, Grub::kGrubLegacy, true, kEspStart, "EFI/redhat/grub.conf", 0},
      {u"EFI/ia32", true, Grub::kGrub2, true, kEspStart, "EFI/ia32/grub.cfg", 0},
      // elilo.efi without elilo.conf is still ELILO, naming the missing file.
      {u"EFI/elilo", true, Grub::kElilo, true, kEspStart, "EFI/elilo/elilo.conf", 0},
      {u"", true, Grub::kGrubLegacy, true, kEspStart, "grub.conf", 0},
      // A fourth BIOS disk is not there: a loader that is not activated.
      {u"EFI/far", true, Grub::kGrub2, false, 0, "", 0},
      {u"EFI/zero", false, Grub::kGrub2, false, 0, "", 0x4000E},
      {u"EFI/big", false, Grub::kGrub2, false, 0, "", 0x4000E},
      {u"EFI/nocfg", false, Grub::kGrub2, false, 0, "", 0x39001E},
      // Only a device: grub.cfg at the root of the partition.
      {u"EFI/only", true, Grub::kGrub2, true, kSecond, "grub.cfg", 0},
      // Low bytes of each unit; U+0100 ends the path.
      {u"EFI/\u03A9mega", true, Grub::kElilo, true, kEspStart, "EFI/\xA9mega/elilo.conf", 0},
      {u"EFI/a\u0100b", true, Grub::kElilo, true, kEspStart, "EFI/a", 0},
      {u"EFI", false, Grub::kGrub2, false, 0, "", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Common::ToUtf8(row.directory));
    InDirectory(row.directory, [&](rio_dir& directory) {
      Common::Error error;
      const shared_ptr<qir::GrubLoader> loader =
          qir::DetectUefiGrubLoader(Layout(), PartitionAt(kEspStart), directory, &error);
      ASSERT_EQ(loader != nullptr, row.found) << error.Code();
      EXPECT_EQ(error.Code(), row.error ? 0x390007u : 0u);
      if (row.error) {
        EXPECT_EQ(error.Reason().Code(), row.error);
        // A null error argument gives only the empty answer.
        EXPECT_EQ(qir::DetectUefiGrubLoader(Layout(), PartitionAt(kEspStart), directory, nullptr), nullptr);
      }
      if (!loader) return;
      EXPECT_EQ(loader->GetType(), row.type);
      EXPECT_EQ(loader->IsActivated(), row.activated);
      if (!row.activated) return;
      ASSERT_NE(loader->GetPartition(), nullptr);
      EXPECT_EQ(loader->GetPartition()->get_start(), row.partition);
      EXPECT_EQ(loader->GetConfigPath(), row.config);
    });
  }
  EXPECT_EQ(TestSupport::FileSha256(images[0]), before);
}

TEST_F(UefiLoaders, Grub2ActivationRewritesThePrefixAndInstallsTheFallback) {
  MakeThree();
  const std::string x64 = Image("x86_64-efi", "(hd0,gpt2)/boot/grub", "x64.efi");
  // grub-mkimage gives a 6-character prefix an 8-byte field.
  const std::string tiny = Image("x86_64-efi", "/ggggg", "tiny.efi");
  Mmd({"EFI", "EFI/debian", "EFI/tiny"});
  PutFile(x64, "EFI/debian/grubx64.efi");
  PutFile(tiny, "EFI/tiny/grubx64.efi");
  Mmd({"ggggg"});
  Put("ggggg/grub.cfg", "");
  for (uint64_t start : {kSecond, kThird}) {
    Mmd({"boot", "boot/grub"}, start);
    Put("boot/grub/grub.cfg", "set timeout=1\n", start);
  }
  UseBiosDrive(0);
  Open();

  shared_ptr<qir::GrubActivator> activator;
  InDirectory(u"EFI/debian", [&](rio_dir& directory) {
    activator = qir::DetectUefiGrubActivator(Layout(), PartitionAt(kEspStart), directory);
  });
  ASSERT_NE(activator, nullptr);
  EXPECT_EQ(activator->GetPartition()->get_start(), kSecond);
  const Common::Error activated = activator->Activate(PartitionAt(kThird));
  ASSERT_FALSE(activated.Failed()) << Common::ToUtf8(activated.Text()) << " " << std::hex << activated.Reason().Code();
  EXPECT_EQ(Prefix("EFI/debian/grubx64.efi"), "(,3)/boot/grub");
  bool found = false;
  const std::string fallback = Get("EFI/Boot/bootx64.efi", &found);
  ASSERT_TRUE(found);
  EXPECT_EQ(fallback, Get("EFI/debian/grubx64.efi"));
  EXPECT_EQ(Fsck(), "");

  // A second activation keeps the fallback there: only the image changes.
  const std::string keptFallback = fallback;
  ASSERT_FALSE(activator->Activate(PartitionAt(kSecond)).Failed());
  EXPECT_EQ(Prefix("EFI/debian/grubx64.efi"), "(,2)/boot/grub");
  EXPECT_EQ(Get("EFI/Boot/bootx64.efi"), keptFallback);

  // A prefix longer than the field fails before anything is written.
  shared_ptr<qir::GrubActivator> small;
  InDirectory(u"EFI/tiny", [&](rio_dir& directory) {
    small = qir::DetectUefiGrubActivator(Layout(), PartitionAt(kEspStart), directory);
  });
  ASSERT_NE(small, nullptr);
  const std::string before = TestSupport::FileSha256(images[0]);
  const Common::Error refused = small->Activate(PartitionAt(kThird));
  EXPECT_EQ(refused.Code(), 0x390007u);
  EXPECT_EQ(refused.Reason().Code(), 0x4000Eu);
  EXPECT_NE(Common::ToUtf8(refused.Text()).find("Failed to activate GRUB 2 EFI loader."), std::string::npos);
  EXPECT_EQ(TestSupport::FileSha256(images[0]), before);
  EXPECT_EQ(Prefix("EFI/tiny/grubx64.efi"), "/ggggg");
}

TEST_F(UefiLoaders, AnotherDiskIsNamedByItsBiosNumber) {
  MakeEspAndLinuxDisks();
  const std::string x64 = Image("x86_64-efi", "/boot/grub", "x64.efi");
  Mmd({"EFI", "EFI/debian", "boot", "boot/grub"});
  PutFile(x64, "EFI/debian/grubx64.efi");
  Put("boot/grub/grub.cfg", "");
  Open();
  shared_ptr<qir::GrubActivator> activator;
  InDirectory(u"EFI/debian", [&](rio_dir& directory) {
    activator = qir::DetectUefiGrubActivator(Layout(), PartitionAt(kEspStart), directory);
  });
  ASSERT_NE(activator, nullptr);
  const shared_ptr<qir::partition_info> target = PartitionAt(kEspStart, 1);
  ASSERT_NE(target, nullptr);
  const uint32_t bios = target->get_disk()->get_bios_number();
  const std::string before = TestSupport::FileSha256(images[0]);
  const Common::Error activated = activator->Activate(target);
  if (bios >= 0x80) {
    ASSERT_FALSE(activated.Failed()) << Common::ToUtf8(activated.Text());
    EXPECT_EQ(Prefix("EFI/debian/grubx64.efi"), "(hd" + std::to_string(bios - 0x80) + ",1)/boot/grub");
    return;
  }
  // The device table here gives the images no BIOS numbers: the other
  // disk cannot be named, inside the 4643 error, before any write.
  EXPECT_EQ(activated.Code(), 0x390007u);
  EXPECT_NE(Common::ToUtf8(activated.Text()).find("Failed to activate GRUB 2 EFI loader."), std::string::npos);
  EXPECT_EQ(activated.Reason().Code(), 0x390007u);
  EXPECT_EQ(Common::ToUtf8(activated.Reason().Text()), "Invalid boot volume for GRUB2.");
  EXPECT_EQ(TestSupport::FileSha256(images[0]), before);
  EXPECT_EQ(Prefix("EFI/debian/grubx64.efi"), "/boot/grub");
}

// A volume the machine knows by a device node of its own (an md array, a
// logical volume), over a partition of an image.
class NodeNamedVolume : public qir::PartitionInfoWrapper {
 public:
  NodeNamedVolume(const shared_ptr<qir::partition_info>& wrapped, const std::u16string& node)
      : PartitionInfoWrapper(&Creator(), wrapped), node_(node) {}
  std::u16string get_text_b() const override { return node_; }

 private:
  static qir::SimpleWrapperObjectCreator& Creator() {
    static qir::SimpleWrapperObjectCreator creator;
    return creator;
  }
  std::u16string node_;
};

// A layout that also finds `volume` by its Linux name.
class LayoutWithVolume : public qir::GrubLayout {
 public:
  LayoutWithVolume(const shared_ptr<qir::GrubLayout>& base, const shared_ptr<qir::partition_info>& volume)
      : base_(base), volume_(volume) {}
  Fdisk::SimpleDisk* GetDevice() const override { return base_->GetDevice(); }
  shared_ptr<qir::disk_info> GetDisk() const override { return base_->GetDisk(); }
  shared_ptr<qir::partition_info> GetBiosBootPartition() const override { return base_->GetBiosBootPartition(); }
  shared_ptr<qir::disk_info> GetDiskByBiosNumber(uint8_t drive) const override {
    return base_->GetDiskByBiosNumber(drive);
  }
  shared_ptr<qir::partition_info> GetPartitionAtSector(const shared_ptr<qir::disk_info>& disk,
                                                       uint64_t sector) const override {
    return base_->GetPartitionAtSector(disk, sector);
  }
  shared_ptr<qir::partition_info> GetPartitionByGrubNumber(const shared_ptr<qir::disk_info>& disk,
                                                           uint32_t number) const override {
    return base_->GetPartitionByGrubNumber(disk, number);
  }
  shared_ptr<qir::disk_info> GetPartitionDisk(const shared_ptr<qir::partition_info>& partition) const override {
    return base_->GetPartitionDisk(partition);
  }
  Common::Error FindPartitionByLinuxName(const std::string& name,
                                         shared_ptr<qir::partition_info>& out) const override {
    asked.push_back(name);
    if (qir::GetLinuxDeviceName(*volume_) == name) {
      out = volume_;
      return Common::Error();
    }
    return base_->FindPartitionByLinuxName(name, out);
  }
  mutable std::vector<std::string> asked;

 private:
  shared_ptr<qir::GrubLayout> base_;
  shared_ptr<qir::partition_info> volume_;
};

TEST_F(UefiLoaders, AnMdArrayOrALogicalVolumeOnAnotherDiskIsNamedAsGrub2NamesIt) {
  MakeEspAndLinuxDisks();
  // grub-mkimage sizes the field to the prefix: room for the longest row.
  // No disk answers to hd117: the loader starts out not activated.
  const std::string x64 = Image("x86_64-efi", "(hd117,gpt100)/boot/grub", "x64.efi");
  Mmd({"EFI", "EFI/debian"});
  PutFile(x64, "EFI/debian/grubx64.efi");
  for (const char* folder : {"::/boot", "::/boot/grub"}) ASSERT_EQ(Mtools("mmd", {folder}, kEspStart, 1).status, 0);
  const std::string cfg = dir_ / "grub.cfg";
  EspTest::WriteAll(cfg, "set timeout=1\n");
  ASSERT_EQ(Mtools("mcopy", {cfg, "::/boot/grub/grub.cfg"}, kEspStart, 1).status, 0);
  Open();
  const shared_ptr<qir::partition_info> plain = PartitionAt(kEspStart, 1);
  ASSERT_NE(plain, nullptr);

  struct Row {
    const char16_t* node;
    const char* device;
    std::vector<std::string> asked;
  };
  const Row rows[] = {
      {u"/dev/md0", "(md/0)", {"md0"}},
      {u"/dev/md127", "(md/127)", {"md127"}},
      {u"/dev/mapper/vg-root", "(lvm/vg-root)", {"mapper/vg-root"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.device);
    const shared_ptr<qir::partition_info> volume(new NodeNamedVolume(plain, row.node));
    PutFile(x64, "EFI/debian/grubx64.efi");
    // The fixer keeps a fallback it finds: each row starts without one.
    (void)Mtools("mdel", {"::/EFI/Boot/bootx64.efi"});
    shared_ptr<qir::GrubActivator> activator;
    InDirectory(u"EFI/debian", [&](rio_dir& directory) {
      activator = qir::DetectUefiGrubActivator(Layout(), PartitionAt(kEspStart), directory);
    });
    ASSERT_NE(activator, nullptr);
    const Common::Error activated = activator->Activate(volume);
    ASSERT_FALSE(activated.Failed()) << Common::ToUtf8(activated.Text()) << " " << std::hex
                                     << activated.Reason().Code();
    EXPECT_EQ(Prefix("EFI/debian/grubx64.efi"), std::string(row.device) + "/boot/grub");
    // mtools' copy holds the new field, ended by its 0, the fallback alike.
    for (const char* path : {"EFI/debian/grubx64.efi", "EFI/Boot/bootx64.efi"})
      EXPECT_NE(Get(path).find(row.device + std::string("/boot/grub") + '\0'), std::string::npos) << path;
    EXPECT_EQ(Fsck(), "");

    // Read back, the prefix names the volume by its Linux name first.
    const shared_ptr<LayoutWithVolume> layout(new LayoutWithVolume(Layout(), volume));
    shared_ptr<qir::GrubActivator> again;
    InDirectory(u"EFI/debian", [&](rio_dir& directory) {
      again = qir::DetectUefiGrubActivator(layout, PartitionAt(kEspStart), directory);
    });
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(layout->asked, row.asked);
    EXPECT_EQ(again->GetPartition(), volume);
    EXPECT_TRUE(again->IsActivated());
    EXPECT_EQ(again->GetConfigPath(), "boot/grub/grub.cfg");
  }
  // Unknown to the layout, the name is no BIOS disk's either.
  try {
    qir::Grub2::Grub2UefiLoader loader(Layout(), PartitionAt(kEspStart), u"EFI/debian/grubx64.efi");
    ADD_FAILURE() << "an unknown logical volume was taken";
  } catch (const Common::Error& refused) {
    EXPECT_EQ(refused.Code(), 0x4000Eu);
  }
}

TEST_F(UefiLoaders, EliloAndRedHatFixersCopyTheirFilesBesideTheFallback) {
  MakeDisk("gpt", "start=2048, size=40960, type=" + std::string(EspTest::kEspType) + "\n", {kEspStart});
  Mmd({"EFI", "EFI/elilo", "EFI/elilo/sub", "EFI/redhat"});
  Put("EFI/elilo/elilo.efi", "MZ elilo loader");
  Put("EFI/elilo/elilo.conf", "image=vmlinuz\n");
  Put("EFI/elilo/vmlinuz", std::string(70000, 'k'));
  Put("EFI/elilo/sub/deep", "not copied");
  Put("EFI/redhat/grub.efi", "MZ red hat");
  Open();
  const shared_ptr<qir::partition_info> esp = PartitionAt(kEspStart);

  // grub.efi without grub.conf: nothing to fix, nothing written.
  {
    const std::string before = TestSupport::FileSha256(images[0]);
    qir::Grub1::RhelEspFixer fixer(esp);
    bool applies = true;
    ASSERT_FALSE(fixer.Applies(applies).Failed());
    EXPECT_FALSE(applies);
    EXPECT_FALSE(fixer.Fix().Failed());
    EXPECT_EQ(TestSupport::FileSha256(images[0]), before);
  }
  const shared_ptr<qir::GrubActivator> elilo =
      qir::Lilo::CreateELiloUefiActivator(Layout(), esp, u"EFI/elilo/elilo.conf");
  EXPECT_EQ(elilo->GetConfigPath(), "EFI/elilo/elilo.conf");
  ASSERT_FALSE(elilo->Activate(esp).Failed());
  EXPECT_EQ(Get("EFI/Boot/bootx64.efi"), "MZ elilo loader");
  EXPECT_EQ(Get("EFI/Boot/elilo.conf"), "image=vmlinuz\n");
  EXPECT_EQ(Get("EFI/Boot/vmlinuz"), std::string(70000, 'k'));
  bool found = true;
  Get("EFI/Boot/deep", &found);
  EXPECT_FALSE(found);
  Get("EFI/Boot/elilo.efi.new", &found);
  EXPECT_FALSE(found);
  EXPECT_EQ(Fsck(), "");

  // With the fallback present the Red Hat fixer copies nothing; without
  // it bootx64.efi and bootx64.conf come from grub.efi and grub.conf.
  Put("EFI/redhat/grub.conf", "default=0\n");
  {
    const std::string before = TestSupport::FileSha256(images[0]);
    EXPECT_FALSE(qir::Grub1::RhelEspFixer(esp).Fix().Failed());
    EXPECT_EQ(TestSupport::FileSha256(images[0]), before);
  }
  ASSERT_EQ(Mtools("mdel", {"::/EFI/Boot/bootx64.efi"}).status, 0);
  const shared_ptr<qir::GrubActivator> redHat =
      qir::Grub1::CreateGrub1UefiActivator(Layout(), esp, u"EFI/redhat/grub.conf");
  ASSERT_FALSE(redHat->Activate(esp).Failed());
  EXPECT_EQ(Get("EFI/Boot/bootx64.efi"), "MZ red hat");
  EXPECT_EQ(Get("EFI/Boot/bootx64.conf"), "default=0\n");
  EXPECT_EQ(Fsck(), "");
}

TEST(EspFixerNames, DescriptionsAndLoaderPathsFollowTheVendorFolder) {
  struct Row {
    std::u16string path;
    std::u16string vendor;
  };
  const Row rows[] = {
      {u"\\EFI\\ubuntu\\grubx64.efi", u"ubuntu"}, {u"EFI/redhat/elilo.efi", u"redhat"},
      {u"\\EFI\\grubx64.efi", u""},               {u"\\EFI\\", u""},
      {u"\\EFI\\\\x.efi", u""},                   {u"elilo.efi", u""},
      {u"\\boot\\EFI\\fedora\\x", u"fedora"},
  };
  for (const Row& row : rows) EXPECT_EQ(qir::GetLoaderDistributionName(row.path), row.vendor) << Common::ToUtf8(row.path);
  EXPECT_EQ(qir::Grub2::Grub2EspFixer(nullptr, u"EFI/ubuntu/grubx64.efi").GetDisplayName(), u"ubuntu GRUB 2 Loader");
  EXPECT_EQ(qir::Grub2::Grub2EspFixer(nullptr, u"EFI/grubx64.efi").GetDisplayName(), u"GRUB 2 Loader");
  EXPECT_EQ(qir::Lilo::ELiloEspFixer(nullptr, u"EFI/redhat/elilo.conf").GetDisplayName(), u"redhat ELILO Loader");
  // The first "elilo.conf" decides the loader path; none leaves it empty.
  EXPECT_EQ(qir::Lilo::ELiloEspFixer(nullptr, u"EFI/elilo.conf/elilo.conf").GetLoaderPath(), u"EFI/elilo.efi");
  EXPECT_EQ(qir::Lilo::ELiloEspFixer(nullptr, u"EFI/x/loader.conf").GetLoaderPath(), u"");
  EXPECT_EQ(qir::Lilo::ELiloEspFixer(nullptr, u"elilo.conf").GetDisplayName(), u"ELILO Loader");
  EXPECT_EQ(qir::EspEntryPath(u"EFI/debian/grubx64.efi"), u"\\EFI\\debian\\grubx64.efi");
  EXPECT_EQ(qir::Grub1::GetRhelLoaderPath(), u"\\EFI\\redhat\\grub.efi");
}

}  // namespace
