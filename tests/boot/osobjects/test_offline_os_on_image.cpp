// An installed Windows XP on an NTFS volume of an image: converting its disk
// to a dynamic one and back on the real stage writes its primary group and
// the dynamic-disk boot driver's start type into the SYSTEM hive on the
// volume (read back with ntfscat, hivexget and ldmtool); the virtual run,
// and reading the group when the system is made, change no byte.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "boot/os/os_objects.h"
#include "engine/core/engine_keys.h"
#include "engine/core/property_keys.h"
#include "engine/model/group_types.h"
#include "engine/model/portion_group.h"
#include "engine/operations/disk_operations.h"
#include "fsdrivers/framework/driver_mounter.h"
#include "fsdrivers/ntfs/ntfs_driver.h"
#include "tests/boot/osobjects/windows_volume.h"
#include "tests/boot/registry/hive_test_support.h"
#include "tests/engine/operations/resize_image_rig.h"

namespace {

using Bag = Fdisk::NamedVars::VarContainer;
using Fdisk::WiseObject;

constexpr uint64_t kStart = 2048;
constexpr uint64_t kSectors = 40960;
constexpr uint32_t kWindowsXp = 20;
constexpr uint32_t kWindows7 = 23;
const char kGroupKey[] = "\\ControlSet001\\Services\\dmio\\Boot Info\\Primary Disk Group";
const char kPackKey[] = "\\ControlSet001\\Services\\volmgrx";

class OfflineSystemOnImage : public ResizeTesting::ResizeImageTest {
 protected:
  // One NTFS volume, made apart with its SYSTEM hive, then put in place on
  // the image. False when the volume cannot be made here (the test skips).
  bool MakeImage() {
    // The plug-in installs its drivers' mounter when it loads; a test
    // program links only what it calls.
    FsDrivers::InstallDriverMounter();
    ntfs::InstallNTFSDriver();
    OpenImages("dos", {std::to_string(kStart) + "," + std::to_string(kSectors) + ",7\n"}, 64u << 20);
    const std::string volume = dir_ / "volume.img";
    skipped_ = WindowsVolume::Make(dir_, volume, kSectors, kStart);
    if (!skipped_.empty()) return false;
    EXPECT_EQ(TestSupport::RunProgram({"dd", "if=" + volume, "of=" + images[0], "bs=512",
                                       "seek=" + std::to_string(kStart), "conv=notrunc,sparse", "status=none"})
                  .status,
              0);
    return true;
  }
  // The hive as ntfscat reads it from the volume's sectors.
  std::string HiveOut() {
    const std::string volume = dir_ / "out.img";
    EXPECT_EQ(TestSupport::RunProgram({"dd", "if=" + images[0], "of=" + volume, "bs=512",
                                       "skip=" + std::to_string(kStart), "count=" + std::to_string(kSectors),
                                       "status=none"})
                  .status,
              0);
    const std::string hive = dir_ / "SYSTEM.out";
    std::string why;
    EXPECT_TRUE(WindowsVolume::HiveOut(volume, hive, &why)) << why;
    return hive;
  }
  static std::string Get(const std::string& hive, const std::string& key, const std::string& value) {
    const TestSupport::RunResult run = TestSupport::RunProgram({"hivexget", hive, key, value});
    return run.status == 0 ? run.out : "<" + run.err + ">";
  }
  // The system on the portion whose volume begins at the NTFS's sector,
  // made the way the OS reader makes it, in the computer's manager.
  WiseObject<Fdisk::OperatingSystemImpl> AddSystem(Fdisk::ComputerImpl& on, uint32_t kind) {
    const WiseObject<Fdisk::PortionImpl> portion = PortionAt(on, kStart);
    EXPECT_TRUE(portion);
    if (!portion) return WiseObject<Fdisk::OperatingSystemImpl>();
    const WiseObject<Fdisk::OperatingSystemImpl> system(new Fdisk::OperatingSystemOfflineOsReal(
        &on, Fdisk::OperatingSystemDescription(u"Windows XP", {portion->GetId(), u"\\WINDOWS"}, portion->GetId(),
                                               kind, {}, false)));
    on.GetOSManagerImpl().AddOperatingSystem(system);
    return system;
  }
  static Common::Error Convert(Fdisk::StageImpl& stage, Fdisk::ComputerImpl& on, Fdisk::PS::Type to) {
    Bag bag;
    Fdisk::SetComputerVars(bag, on);
    (void)bag.Set(Fdisk::EngineKeys::DeviceHandle, OnlyDisk(on));
    (void)bag.Set(Fdisk::EngineKeys::PSType, to);
    (void)bag.Set(Fdisk::AlignmentKeys::kOSRecommendedAlignmentFactory,
                  WiseObject<Fdisk::PSAlignerFactory>(new Fdisk::VistaAlignerFactory(Fdisk::kStandardVistaAlignmentTable)));
    std::unique_ptr<Fdisk::Operations::Convert> convert = stage.MakeConvert(bag, nullptr);
    if (!convert) return Common::Error(1, 0x10047F);
    return convert->Execute();
  }
  // The one dynamic group ldmtool reads on the image, as its GUID text.
  std::string LdmtoolGroup() {
    const TestSupport::RunResult scan = TestSupport::RunProgram({"ldmtool", "-d", images[0], "scan"}, std::string());
    EXPECT_EQ(scan.status, 0) << scan.err;
    boost::property_tree::ptree tree;
    std::istringstream in(scan.out);
    boost::property_tree::read_json(in, tree);
    return tree.empty() ? "" : tree.begin()->second.get_value<std::string>();
  }
  static std::string Text(const Common::Error& error) { return Fdisk::Log::ErrorToString(error); }

  std::string skipped_;
};

// Windows XP keeps the group's id and name under dmio and has the boot
// driver switched; Windows 7 keeps only the id, in braces, under volmgrx,
// and has no such driver.
TEST_F(OfflineSystemOnImage, ConvertingItsDiskSwitchesTheDynamicBootInItsRegistry) {
  struct Case {
    uint32_t kind;
    bool packId;
  };
  for (const Case& c : {Case{kWindowsXp, false}, Case{kWindows7, true}}) {
    SCOPED_TRACE(c.kind);
    if (!MakeImage()) GTEST_SKIP() << skipped_;
    Open();
    ASSERT_TRUE(AddSystem(*local_, c.kind));
    // Reading the system's records when it was made wrote nothing.
    const std::string before = OperationsTesting::Sha256(images[0]);
    {
      const WiseObject<Fdisk::ComputerImpl> planned = OpenVirtual();
      ASSERT_TRUE(planned);
      const Common::Error error = Convert(*planning, *planned, Fdisk::PS::kLdm);
      ASSERT_FALSE(error.Failed()) << Text(error);
      EXPECT_EQ(OperationsTesting::Sha256(images[0]), before) << "a virtual run writes nothing";
      planning.reset();
    }

    Common::Error error = Convert(*real_, *local_, Fdisk::PS::kLdm);
    ASSERT_FALSE(error.Failed()) << Text(error);
    std::string hive = HiveOut();
    const std::string group = LdmtoolGroup();
    ASSERT_FALSE(group.empty());
    std::string name;
    for (const auto& entry : local_->GetPortionGroups()) {
      const WiseObject<Fdisk::PortionGroupImpl> g = entry.second.Lock();
      Fdisk::Detector::GroupImplDetector<Fdisk::LdmGroupImpl> ldm;
      if (g) g->GetTypeImpl().Accept(ldm);
      if (ldm.found != nullptr) name = ldm.found->GetName();
    }
    ASSERT_FALSE(name.empty());
    const HiveTest::View view = HiveTest::HivexmlView(hive);
    if (c.packId) {
      EXPECT_EQ(Get(hive, kPackKey, "PrimaryPackId"), "{" + group + "}\n");
      EXPECT_EQ(view.count("V ControlSet001\\Services\\dmboot|Start|int32|4"), 1u) << HiveTest::Join(view);
      for (const std::string& line : view) EXPECT_EQ(line.find(name), std::string::npos) << line;
    } else {
      EXPECT_EQ(Get(hive, kGroupKey, "ID"), group + "\n");
      EXPECT_EQ(Get(hive, kGroupKey, "Name"), name + "\n");
      EXPECT_EQ(view.count("V ControlSet001\\Services\\dmboot|Start|int32|0"), 1u) << HiveTest::Join(view);
    }

    // A fresh read of the computer: the system finds its primary group in
    // its registry, and only looks.
    Open();
    const std::string converted = OperationsTesting::Sha256(images[0]);
    const WiseObject<Fdisk::OperatingSystemImpl> again = AddSystem(*local_, c.kind);
    ASSERT_TRUE(again);
    const WiseObject<Fdisk::PortionGroupImpl> primary = again->GetPortionGroup();
    ASSERT_TRUE(primary);
    Fdisk::Detector::GroupImplDetector<Fdisk::LdmGroupImpl> ldm;
    primary->GetTypeImpl().Accept(ldm);
    ASSERT_NE(ldm.found, nullptr);
    EXPECT_EQ(ldm.found->GetName(), name);
    EXPECT_EQ(OperationsTesting::Sha256(images[0]), converted);

    // Back to a basic disk: the group has gone, and so has its record.
    error = Convert(*real_, *local_, Fdisk::PS::kMbr);
    ASSERT_FALSE(error.Failed()) << Text(error);
    hive = HiveOut();
    EXPECT_EQ(Get(hive, "\\ControlSet001\\Services\\dmboot", "Start"), "4\n");
    const HiveTest::View back = HiveTest::HivexmlView(hive);
    EXPECT_EQ(back.count("V ControlSet001\\Services\\dmboot|Start|int32|4"), 1u) << HiveTest::Join(back);
    for (const std::string& line : back) {
      EXPECT_EQ(line.find("Primary Disk Group"), std::string::npos) << line;
      EXPECT_EQ(line.find("PrimaryPackId"), std::string::npos) << line;
    }
    // The volume stays a clean NTFS that ntfs-3g's checker accepts.
    const TestSupport::RunResult fix = TestSupport::RunProgram({"ntfsfix", "-n", dir_ / "out.img"});
    EXPECT_EQ(fix.status, 0) << fix.out << fix.err;
    CloseLocalComputer();
  }
}

}  // namespace
