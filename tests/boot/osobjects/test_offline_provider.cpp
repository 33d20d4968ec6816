// The offline provider over hive files in host folders, and the dynamic-disk
// boot records written through it, read back by hivexget and hivexml.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "boot/osobjects/dynamic_boot_info.h"
#include "boot/osobjects/registry_access.h"
#include "boot/osobjects/registry_functions.h"
#include "common/text.h"
#include "tests/boot/registry/hive_test_support.h"
#include "tests/support/error_testing.h"
#include "tests/support/file_digest.h"

namespace {

using namespace Fdisk::WinRegistry;
using Fdisk::WiseObject;

// A host folder whose subfolders open by a backslash-separated name.
class FolderTree : public HiveTest::HostDirectory {
 public:
  FolderTree(const std::string& path, int* writes) : HostDirectory(path, writes), path_(path), writes_(writes) {}
  rio_dir* OpenDirectory(const char16_t* name) override {
    std::string sub = Common::ToUtf8(name);
    for (char& c : sub)
      if (c == '\\') c = '/';
    const std::string path = sub == "." ? path_ : path_ + "/" + sub;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileNotFound));
      return nullptr;
    }
    return new FolderTree(path, writes_);
  }

 private:
  std::string path_;
  int* writes_;
};

const char kSystemReg[] =
    "[\\Select]\n\"Current\"=dword:00000001\n\n"
    "[\\ControlSet001]\n\n[\\ControlSet001\\Services]\n\n"
    "[\\ControlSet001\\Services\\dmboot]\n\"Start\"=dword:00000004\n\n"
    "[\\ControlSet002]\n\n[\\ControlSet002\\Services]\n\n"
    "[\\ControlSet002\\Services\\dmboot]\n\"Start\"=dword:00000004\n";

class OfflineProvider : public ::testing::Test {
 protected:
  // The installation's root with SYSTEM32/CONFIG/SYSTEM, and a stray hive
  // beside it that must not be the one opened.
  void SetUp() override {
    config_ = dir_ / "SYSTEM32";
    ::mkdir(config_.c_str(), 0755);
    config_ += "/CONFIG";
    ::mkdir(config_.c_str(), 0755);
    hive_ = config_ + "/SYSTEM";
    HiveTest::WriteFile(hive_, HiveTest::SmallestHive(3));
    HiveTest::Merge(hive_, kSystemReg, dir_);
    HiveTest::WriteFile(dir_ / "SYSTEM", HiveTest::SmallestHive(3));
  }
  WiseObject<rio_dir> Root() { return WiseObject<rio_dir>(new FolderTree(dir_.Path(), &writes_)); }
  std::string Get(const std::string& key, const std::string& value) {
    const TestSupport::RunResult run = TestSupport::RunProgram({"hivexget", hive_, key, value});
    return run.status == 0 ? run.out : "<" + run.err + ">";
  }

  TestSupport::TempDir dir_{"corvane-offline-provider"};
  std::string config_;
  std::string hive_;
  int writes_ = 0;
};

Fdisk::WinRegistry::DynamicBootInfo Group() {
  uint8_t bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(0xA0 + i);
  return {Common::GuidTemplate<true>::FromBytes(bytes), u"WinDg0"};
}

TEST_F(OfflineProvider, HivesComeFromTheConfigurationFolderOrTheRootItself) {
  OfflineAccessProvider provider(Root(), false);
  EXPECT_EQ(GetData(OpenValue(OpenKey(provider.OpenHive(u"SYSTEM"), u"Select"), u"Current")).which(),
            Common::RegValue::kU32);
  // Without the folder, the hive beside the root is the one.
  ASSERT_EQ(::rename(config_.c_str(), (dir_ / "elsewhere").c_str()), 0);
  OfflineAccessProvider flat(Root(), false);
  EXPECT_EQ(TestSupport::CodeOf([&] { GetData(OpenValue(OpenKey(flat.OpenHive(u"SYSTEM"), u"Select"), u"Current")); }),
            Common::RegistryCodes::kReadValue);
  // A hive that is not there.
  const Common::Error missing = TestSupport::ErrorOf([&] { flat.OpenHive(u"SOFTWARE"); });
  EXPECT_EQ(missing.Code(), Common::RegistryCodes::kOpenHive);
  EXPECT_TRUE(missing.Reason().Failed());
}

TEST_F(OfflineProvider, AReadOnlyProviderKeepsItsChangesInMemory) {
  const std::string before = TestSupport::FileSha256(hive_);
  {
    OfflineAccessProvider provider(Root(), false);
    const KeyPtr first = provider.OpenHive(u"SYSTEM");
    const KeyPtr second = provider.OpenHive(u"SYSTEM");
    EXPECT_NE(first.get(), second.get());
    SetDword(OpenValue(OpenKey(first, u"ControlSet001\\Services\\dmboot"), u"Start"), 0);
    // Each open is its own hive in memory.
    EXPECT_EQ(boost::get<uint32_t>(GetData(OpenValue(OpenKey(second, u"ControlSet001\\Services\\dmboot"), u"Start"))),
              4u);
    EXPECT_FALSE(ReadDynamicBootInfo(provider, 20));
    EnableDynamicBootDriver(provider, 20);
  }
  EXPECT_EQ(writes_, 0);
  EXPECT_EQ(TestSupport::FileSha256(hive_), before);
  EXPECT_EQ(Get("\\ControlSet001\\Services\\dmboot", "Start"), "4\n");
}

TEST_F(OfflineProvider, TheBootRecordsReachTheFileWhereTheToolsFindThem) {
  struct Case {
    uint32_t kind;
    bool packId;
  };
  for (const Case& c : {Case{20, false}, Case{23, true}}) {
    SCOPED_TRACE(c.kind);
    SetUp();
    {
      OfflineAccessProvider provider(Root(), true);
      WriteDynamicBootInfo(provider, Group(), c.kind);
      EnableDynamicBootDriver(provider, c.kind);
    }
    const std::string id = "a3a2a1a0-a5a4-a7a6-a8a9-aaabacadaeaf";
    if (c.packId) {
      EXPECT_EQ(Get("\\ControlSet001\\Services\\volmgrx", "PrimaryPackId"), "{" + id + "}\n");
      EXPECT_EQ(Get("\\ControlSet001\\Services\\dmboot", "Start"), "4\n");
    } else {
      EXPECT_EQ(Get("\\ControlSet001\\Services\\dmio\\Boot Info\\Primary Disk Group", "ID"), id + "\n");
      EXPECT_EQ(Get("\\ControlSet001\\Services\\dmio\\Boot Info\\Primary Disk Group", "Name"), "WinDg0\n");
      EXPECT_EQ(Get("\\ControlSet001\\Services\\dmboot", "Start"), "0\n");
    }
    const HiveTest::View view = HiveTest::HivexmlView(hive_);
    EXPECT_EQ(view.count("V ControlSet001\\Services\\dmboot|Start|int32|" + std::string(c.packId ? "4" : "0")), 1u)
        << HiveTest::Join(view);
    EXPECT_EQ(view.count("V ControlSet002\\Services\\dmboot|Start|int32|4"), 1u);
    EXPECT_EQ(view.count(c.packId ? "V ControlSet001\\Services\\volmgrx|PrimaryPackId|string|{" + id + "}"
                                  : "V ControlSet001\\Services\\dmio\\Boot Info\\Primary Disk Group|ID|string|" + id),
              1u);

    // Reading back changes no byte.
    const std::string written = TestSupport::FileSha256(hive_);
    OfflineAccessProvider reader(Root(), false);
    {
      const std::optional<DynamicBootInfo> read = ReadDynamicBootInfo(reader, c.kind);
      ASSERT_TRUE(read);
      EXPECT_EQ(read->groupId, Group().groupId);
      EXPECT_EQ(read->groupName, c.packId ? u"" : u"WinDg0");
    }
    EXPECT_EQ(TestSupport::FileSha256(hive_), written);

    {
      OfflineAccessProvider provider(Root(), true);
      ClearDynamicBootInfo(provider, c.kind);
      DisableDynamicBootDriver(provider, c.kind);
    }
    EXPECT_FALSE(ReadDynamicBootInfo(reader, c.kind));
    EXPECT_EQ(Get("\\ControlSet001\\Services\\dmboot", "Start"), "4\n");
    const HiveTest::View cleared = HiveTest::HivexmlView(hive_);
    for (const std::string& line : cleared) {
      EXPECT_EQ(line.find("Primary Disk Group"), std::string::npos) << line;
      EXPECT_EQ(line.find("PrimaryPackId"), std::string::npos) << line;
    }
  }
}

}  // namespace
