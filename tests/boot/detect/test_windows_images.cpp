// Windows installations on images made at test time, through the detection
// the master installs: each image one record of the right type, name,
// partitions (starts against sfdisk) and boot configuration; the model's
// system of the same kind with the root as Windows writes it; one system
// named by a BIOS and a UEFI store is one record, the EFI pass's; beside a
// corrupt BCD the other disk's system is still found; nothing written.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "boot/detect/os_iterators.h"
#include "boot/workspace/zo2_computers_workspace.h"
#include "engine/model/os_kinds.h"
#include "tests/boot/detect/detection_test_support.h"
#include "tests/boot/detect/windows_images.h"
#include "tests/engine/operations/operations_testing.h"
#include "tests/support/file_digest.h"

namespace {

using WinImages::SfdiskStart;

class WindowsImages : public OperationsTesting::ImageComputerTest {
 protected:
  using Maker = std::function<std::string(const TestSupport::TempDir&, const std::string&)>;

  // The images made by `makers`, served with their sector sizes; false
  // after a skip or a failure.
  bool Serve(const std::vector<std::pair<Maker, uint32_t>>& makers) {
    images_.clear();
    std::vector<std::string> lines;
    for (size_t i = 0; i < makers.size(); ++i) {
      const std::string image = dir_ / ("win" + std::to_string(made_++) + ".img");
      const std::string why = makers[i].first(dir_, image);
      if (why.rfind("ntfs-3g cannot mount", 0) == 0) {
        [&why] { GTEST_SKIP() << why; }();
        return false;
      }
      EXPECT_EQ(why, "");
      if (!why.empty() || HasFatalFailure()) return false;
      images_.push_back(image);
      lines.push_back(image + " " + std::to_string(makers[i].second));
    }
    SetManifest(lines);
    // The table reads the manifest afresh.
    HallornReset();
    return true;
  }
  // The local computer opened over the served images, and what the
  // detection finds there.
  std::vector<boost::shared_ptr<qir::os_info>> OpenAndDetect() {
    OpenLocalComputer();
    if (HasFatalFailure()) return {};
    const boost::shared_ptr<qir::os_iterator> found = qir::CreateOsIterator(
        qir::CreateComputersWorkspace(real_, false)->get_current_computer(), qir::DiskFilter());
    std::vector<boost::shared_ptr<qir::os_info>> records;
    for (; found->IsValid(); found->Next()) records.push_back(found->Current());
    return records;
  }
  std::vector<Fdisk::WiseObject<Fdisk::OperatingSystemImpl>> OfflineSystems() {
    std::vector<Fdisk::WiseObject<Fdisk::OperatingSystemImpl>> systems;
    for (const auto& entry : local_->GetOSManagerImpl().GetOperatingSystemImpls()) {
      const Fdisk::WiseObject<Fdisk::OperatingSystemImpl> system = entry.second.Lock();
      if (system && system->GetSystemPortion()) systems.push_back(system);
    }
    return systems;
  }

  std::vector<std::string> images_;
  int made_ = 0;
};

TEST_F(WindowsImages, EachImageGivesItsOneSystem) {
  struct Row {
    const char* what;
    Maker make;
    uint32_t sectorSize;
    uint32_t type;
    const char* name;
    int boot;
    int system;
    const char* root;
  };
  const Row rows[] = {
      {"XP through boot.ini on NTFS", WinImages::MakeXp, 512, 20, "Microsoft Windows XP Professional", 1, 1,
       "\\WINDOWS"},
      {"XP through boot.ini on a GPT disk, its entry the first",
       [](const TestSupport::TempDir& d, const std::string& i) { return WinImages::MakeXpOnGpt(d, i, 1); }, 512, 20,
       "Microsoft Windows XP Professional", 1, 1, "\\WINDOWS"},
      {"XP on a GPT disk, its entry the second though first on the disk",
       [](const TestSupport::TempDir& d, const std::string& i) { return WinImages::MakeXpOnGpt(d, i, 2); }, 512, 20,
       "Microsoft Windows XP Professional", 2, 2, "\\WINDOWS"},
      {"7 with System Reserved and a BCD",
       [](const TestSupport::TempDir& d, const std::string& i) { return WinImages::Make7(d, i, 512); }, 512, 23,
       "Windows 7", 1, 2, "\\Windows"},
      {"7 on 4096-byte sectors",
       [](const TestSupport::TempDir& d, const std::string& i) { return WinImages::Make7(d, i, 4096); }, 4096, 23,
       "Windows 7", 1, 2, "\\Windows"},
      {"10 on UEFI", WinImages::Make10, 512, 26, "Windows 10", 1, 3, "\\Windows"},
      {"one 7 in a BIOS and a UEFI store", WinImages::MakeBiosAndUefi, 512, 23, "Windows 7 (UEFI)", 1, 3,
       "\\Windows"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (!Serve({{row.make, row.sectorSize}})) return;
    const std::string before = TestSupport::FileSha256(images_[0]);
    DetectTest::TraceCapture trace;
    const std::vector<boost::shared_ptr<qir::os_info>> found = OpenAndDetect();
    ASSERT_EQ(found.size(), 1u);
    const qir::os_info& os = *found[0];
    EXPECT_EQ(os.GetOsType(), row.type);
    EXPECT_EQ(Common::ToUtf8(os.GetName()), row.name);
    ASSERT_TRUE(os.GetBootPartition());
    ASSERT_TRUE(os.GetSystemPartition());
    EXPECT_EQ(os.GetBootPartition()->get_start(), SfdiskStart(images_[0], row.boot));
    EXPECT_EQ(os.GetSystemPartition()->get_start(), SfdiskStart(images_[0], row.system));
    EXPECT_TRUE(qir::EqualsNoCase(u"\\" + os.GetSystemRoot(), Common::ToUtf16(row.root)))
        << Common::ToUtf8(os.GetSystemRoot());
    EXPECT_TRUE(trace.Skipped().empty());

    // The model keeps the system with the detection's kind, and shows its
    // root as Windows writes it.
    const auto systems = OfflineSystems();
    ASSERT_EQ(systems.size(), 1u);
    EXPECT_EQ(systems[0]->GetKind(), row.type);
    EXPECT_TRUE(Fdisk::IsWindowsOsKind(systems[0]->GetKind()));
    EXPECT_EQ(Common::ToUtf8(systems[0]->GetDescription().GetShownRoot()), row.root);
    CloseLocalComputer();
    EXPECT_EQ(TestSupport::FileSha256(images_[0]), before);
  }
}

// A store whose root cell lies past its end fails its own partition's
// detection only: the XP on the other disk is found, nothing is written.
TEST_F(WindowsImages, ACorruptBcdIsTracedAndTheOtherSystemFound) {
  // A sealed base block whose root cell lies far past the hive's end.
  const Maker corrupt = [](const TestSupport::TempDir& d, const std::string& i) {
    const std::string store = WinImages::BcdStore(
        d, WinImages::LoaderStore(WinImages::kLoader7, "Windows 7", WinImages::Device7(), false));
    HiveTest::Bytes bytes(store.begin(), store.end());
    HiveTest::Put32(bytes, 0x24, 0x7FFFFFF0u);
    HiveTest::SealBaseBlock(bytes);
    return WinImages::Make7(d, i, 512, std::string(bytes.begin(), bytes.end()));
  };
  if (!Serve({{corrupt, 512}, {WinImages::MakeXp, 512}})) return;
  const std::string before = TestSupport::FileSha256(images_[0]);
  DetectTest::TraceCapture trace;
  const std::vector<boost::shared_ptr<qir::os_info>> found = OpenAndDetect();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->GetOsType(), 20u);
  EXPECT_EQ(Common::ToUtf8(found[0]->GetName()), "Microsoft Windows XP Professional");
  // The store was opened and gave no system; a failure it threw would be
  // traced at level 3 as a skipped detector call.
  EXPECT_TRUE(trace.Has("Open BCD parser using raw registry parser"));
  for (const DetectTest::TracedError& e : trace.Skipped()) EXPECT_EQ(e.level, 3);
  CloseLocalComputer();
  EXPECT_EQ(TestSupport::FileSha256(images_[0]), before);
}

}  // namespace

namespace {

// Outsized or looping input on one disk, a 10 on UEFI on the other: the run
// ends, writes nothing and still finds the other disk's system.
TEST_F(WindowsImages, OutsizedOrLoopingInputLeavesTheOtherSystemFound) {
  const auto manyObjects = [](const TestSupport::TempDir& d, const std::string& i) {
    std::vector<BcdTest::Object> objects =
        WinImages::LoaderStore(WinImages::kLoader7, "Windows 7", WinImages::Device7(), false);
    // hivexregedit grows a store with the square of its objects (5,000 of
    // them make 112 MB): a thousand stand for many.
    for (int n = 0; objects.size() < 1000; ++n) {
      char id[40];
      std::snprintf(id, sizeof id, "{%08x-0000-4000-8000-000000000000}", n);
      objects.push_back({id, 0x20100000, {{0x12000004, BcdTest::Sz("settings")}}});
    }
    return WinImages::Make7(d, i, 512, WinImages::BcdStore(d, objects));
  };
  const auto loopingKernel = [](const TestSupport::TempDir& d, const std::string& i) {
    TestPe::PeShape shape;
    shape.dataPointsBack = true;
    const std::vector<uint8_t> pe = TestPe::MakePe(shape);
    return WinImages::Make7(d, i, 512, "", std::string(pe.begin(), pe.end()));
  };
  const auto crowdedEsp = [](const TestSupport::TempDir& d, const std::string& i) {
    std::vector<std::string> directories{"EFI"};
    for (int n = 0; n < 1000; ++n) directories.push_back("EFI/d" + std::to_string(n));
    return WinImages::Make10With(d, i, directories);
  };
  // The other disk's system is of a kind the outsized one is not.
  const Maker xp = WinImages::MakeXp;
  const Maker ten = WinImages::Make10;
  const struct {
    const char* what;
    Maker make;
    Maker other;
    uint32_t otherType;
    size_t records;
  } cases[] = {
      {"a boot.ini of 10,000 entries naming one system",
       [](const TestSupport::TempDir& d, const std::string& i) {
         return WinImages::MakeXpWith(d, i, WinImages::XpBootIni(9999));
       },
       ten, 26, 2},
      {"a BCD of 1,000 objects", manyObjects, ten, 26, 2},
      {"a kernel whose resource tree loops", loopingKernel, ten, 26, 1},
      {"an ESP with 1,000 folders in EFI", crowdedEsp, xp, 20, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!Serve({{c.make, 512}, {c.other, 512}})) return;
    const std::string before = TestSupport::FileSha256(images_[0]);
    const std::string other = TestSupport::FileSha256(images_[1]);
    const std::vector<boost::shared_ptr<qir::os_info>> found = OpenAndDetect();
    size_t others = 0;
    for (const auto& os : found) others += os->GetOsType() == c.otherType ? 1 : 0;
    EXPECT_EQ(others, 1u);
    EXPECT_EQ(found.size(), c.records);
    CloseLocalComputer();
    EXPECT_EQ(TestSupport::FileSha256(images_[0]), before);
    EXPECT_EQ(TestSupport::FileSha256(images_[1]), other);
  }
}

}  // namespace
