// NDAS devices through the virtual file system over the host services'
// scripted devices and a drive list of folders: the connection table, the
// device list, a device's root with only its own drives, the locations and
// URIs, and connections and listings on many threads at once.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/probes.h"
#include "common/text.h"
#include "engine/platform/linux_probe_hooks.h"
#include "filecopy/posix/posix_dir.h"
#include "hostlibs/meskiv/meskiv.h"
#include "mount/drivetree/drive_tree_root.h"
#include "tests/support/process.h"
#include "vfs/filtered_views.h"
#include "vfs/network/ndas_vfs.h"
#include "vfs/provider_registry.h"
#include "vfs/uri.h"
#include "vfs/vfs.h"

namespace NdasVfsTest {

using FileManagement::IteratorDelegate;

constexpr uint32_t kNdasError = 0x40007;

template <class Call>
uint32_t CodeOf(Call call) {
  try {
    call();
  } catch (const Common::Error& e) {
    return e.Code();
  }
  return 0;
}

std::string Utf8(const char16_t* text) { return text ? Common::ToUtf8(text) : std::string("(null)"); }

// The drive list stand-in: the folders named "driveN" of a temporary folder
// are drives (kind 131) on disk N; everything else is as the folder has it.
class DriveKindIterator : public IteratorDelegate {
 public:
  using IteratorDelegate::IteratorDelegate;
  uint32_t GetFileType() override {
    const std::string name = Utf8(GetName());
    return name.rfind("drive", 0) == 0 ? 131 : IteratorDelegate::GetFileType();
  }
};

class ListSelfIterator : public IteratorDelegate {
 public:
  using IteratorDelegate::IteratorDelegate;
  uint32_t GetFileType() override { return 138; }
};

// A drive: "GSYP" answers the disk it stands on.
class FakeDrive : public posix_dir {
 public:
  FakeDrive(const std::string& path, uint32_t disk) : posix_dir(path), disk_(disk) {}
  void Control(void* request) override {
    auto* asked = static_cast<Common::DirectoryDeviceRequest*>(request);
    if (asked->code != Common::DirectoryDeviceRequestCode()) return posix_dir::Control(request);
    asked->device = disk_;
  }

 private:
  uint32_t disk_;
};

std::string g_driveFolder;

class FakeDriveList : public posix_dir {
 public:
  FakeDriveList() : posix_dir(g_driveFolder) {}
  // The drive list is no place of a file system.
  const char16_t* GetPath() override { return nullptr; }
  i_dir::iterator* CreateIterator() override {
    i_dir::iterator* inner = posix_dir::CreateIterator();
    return inner ? new DriveKindIterator(inner) : nullptr;
  }
  i_dir::iterator* GetSelfIterator() override {
    i_dir::iterator* inner = posix_dir::GetSelfIterator();
    return inner ? new ListSelfIterator(inner) : nullptr;
  }
  rio_dir* OpenDirectoryAt(const i_dir::iterator* entry) override {
    const i_dir::iterator* inner = FileManagement::InnerIterator(entry);
    const std::string name = Utf8(const_cast<i_dir::iterator*>(inner)->GetName());
    if (name.rfind("drive", 0) == 0)
      return new FakeDrive(g_driveFolder + "/" + name, static_cast<uint32_t>(std::stoul(name.substr(5))));
    return posix_dir::OpenDirectoryAt(inner);
  }
};

// The drive tree's root: its special directory 138 is the fake list.
class FakeTreeRoot : public posix_dir {
 public:
  FakeTreeRoot() : posix_dir(g_driveFolder) {}
  rio_dir* OpenSpecialDirectory(int32_t selector) override {
    if (selector == 138) return new FakeDriveList;
    return posix_dir::OpenSpecialDirectory(selector);
  }
};

bool DiskOfHandler(uint32_t device, uint32_t& disk) {
  disk = device;
  return true;
}
bool DiskName(uint32_t disk, uint32_t, std::string& text) {
  text = "/dev/ndas-" + std::to_string(disk);
  return true;
}

class NdasVfs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TestSupport::TempDir("corvane-ndas");
    g_driveFolder = folder_->Path();
    for (const char* d : {"drive1", "drive2", "drive3", "plain"}) mkdir((g_driveFolder + "/" + d).c_str(), 0755);
    mkdir((g_driveFolder + "/drive1/inside").c_str(), 0755);
    std::ofstream(g_driveFolder + "/f.txt") << "x";
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  void SetUp() override {
    SetDriveLetterTreeOpener([](bool) -> rio_dir* { return new FakeTreeRoot; });
    Common::PlatformProbeHooks hooks{nullptr, nullptr, nullptr, nullptr};
    Fdisk::Platform::FillLinuxProbeHooks(hooks);
    hooks.DiskIndexOfVolumeHandler = &DiskOfHandler;
    hooks.DiskIdentity = &DiskName;
    Common::SetPlatformProbeHooks(hooks);
    MeskivSetNdasDevices("A=/dev/ndas-1,B=/dev/ndas-2,*C=/dev/ndas-3");
  }
  void TearDown() override {
    SetDriveLetterTreeOpener(nullptr);
    Common::PlatformProbeHooks hooks{nullptr, nullptr, nullptr, nullptr};
    Fdisk::Platform::FillLinuxProbeHooks(hooks);
    Common::SetPlatformProbeHooks(hooks);
    MeskivSetNdasDevices(nullptr);
  }

  static std::unique_ptr<FileManagement::VFS> Open(const std::u16string& location) {
    return FileManagement::OpenVfs(u"avfs:/ndas", location);
  }
  static TestSupport::TempDir* folder_;
};
TestSupport::TempDir* NdasVfs::folder_ = nullptr;

std::vector<std::string> Names(i_dir::iterator* it) {
  std::vector<std::string> out;
  for (; it && !it->HasError(); it->Next()) out.push_back(Utf8(it->GetName()));
  return out;
}

TEST_F(NdasVfs, TheConnectionTableFillsTheDeviceList) {
  // Nothing connected yet in this process: the device list has no listing.
  std::unique_ptr<FileManagement::VFS> list = Open(u"avfs:/ndas");
  std::unique_ptr<i_dir> top(list->OpenRoot());
  std::unique_ptr<i_dir::iterator> none(top->CreateIterator());
  EXPECT_EQ(none, nullptr);
  EXPECT_FALSE(top->HasError());

  struct Row {
    std::u16string location;
    uint32_t code;  // of CreateVFS
  };
  const uint32_t before = MeskivNdasConnectCount();
  const Row rows[] = {
      {u"ndas:/A?pa", 0},
      {u"ndas:/B?pb#/x", 0},
      {u"ndas:/C?pc", 0},           // already connected: no entry of its own
      {u"ndas:/Z?pz", kNdasError},  // the host services know no such device
      {u"ndas:/", 0},               // no id: the device list, nothing connected
      {u"smb://h/s", kNdasError},
  };
  for (const Row& row : rows)
    EXPECT_EQ(CodeOf([&] { Open(row.location); }), row.code) << Common::ToUtf8(row.location);
  EXPECT_EQ(MeskivNdasConnectCount() - before, 4u) << "each location with an id connects once";

  std::unique_ptr<i_dir::iterator> it(top->CreateIterator());
  ASSERT_NE(it, nullptr);
  std::vector<std::string> seen;
  for (; !it->HasError(); it->Next()) {
    EXPECT_EQ(it->GetFileType(), 146u);
    EXPECT_EQ(Utf8(it->GetDisplayName()), Utf8(it->GetName()));
    seen.push_back(Utf8(it->GetName()));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(it->LastError().Code(), Common::kErrFileEnd);
  it->Next();
  EXPECT_EQ(it->LastError().Code(), Common::kErrFileEnd);

  // Prefixes carry the table's parameter and the inner path; one that was
  // connected already has no entry, so its URIs cannot be made.
  EXPECT_EQ(Utf8(Open(u"ndas:/A?pa")->GetPrefix().c_str()), "avfs:/ndas?ndas:/A?pa");
  EXPECT_EQ(Utf8(Open(u"ndas:/B?pb#/x")->GetPrefix().c_str()), "avfs:/ndas?ndas:/B?pb%23/x");
  EXPECT_EQ(Utf8(list->GetPrefix().c_str()), "avfs:/ndas");
  std::unique_ptr<FileManagement::VFS> c = Open(u"ndas:/C?pc");
  EXPECT_EQ(CodeOf([&] { c->GetPrefix(); }), kNdasError);

  // A fresh connection of a known id takes the new parameter.
  MeskivSetNdasDevices("A=/dev/ndas-1,B=/dev/ndas-2");
  Open(u"ndas:/A?again");
  EXPECT_EQ(Utf8(Open(u"ndas:/A?ignored")->GetPrefix().c_str()), "avfs:/ndas?ndas:/A?again")
      << "an already connected device keeps what the table has";
}

TEST_F(NdasVfs, ADeviceRootListsOnlyItsOwnDrives) {
  std::unique_ptr<FileManagement::VFS> a = Open(u"ndas:/A?pa");
  Open(u"ndas:/B?pb");
  std::unique_ptr<i_dir> root(a->OpenRoot());
  ASSERT_FALSE(root->HasError()) << root->LastError().Code();
  EXPECT_EQ(Utf8(root->GetPath()), "ndas:/A?pa");
  std::unique_ptr<i_dir::iterator> self(root->GetSelfIterator());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(Utf8(self->GetName()), "A");
  EXPECT_EQ(self->GetFileType(), 146u);

  std::unique_ptr<i_dir::iterator> it(root->CreateIterator());
  std::vector<std::string> names = Names(it.get());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"drive1", "f.txt", "plain"}));

  // The device list's entry opens the device root; "..", up again.
  std::unique_ptr<i_dir> top(Open(u"avfs:/ndas")->OpenRoot());
  std::unique_ptr<i_dir::iterator> entry(top->CreateIterator());
  ASSERT_NE(entry, nullptr);
  std::unique_ptr<i_dir> opened(top->OpenDirectoryAt(entry.get()));
  ASSERT_NE(opened, nullptr) << top->LastError().Code();
  EXPECT_EQ(Utf8(opened->GetPath()), "ndas:/A?pa");
  std::unique_ptr<i_dir> up(root->OpenDirectory(u".."));
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(Utf8(up->GetPath()), "ndas:/");
  // "." is the same place again (the add-on lists through it).
  std::unique_ptr<i_dir> again(root->OpenDirectory(u"."));
  ASSERT_NE(again, nullptr) << root->LastError().Code();
  EXPECT_EQ(Utf8(again->GetPath()), "ndas:/A?pa");
  EXPECT_EQ(root->CompareLocation(again.get()), 0u);
  std::unique_ptr<i_dir> list(top->OpenDirectory(u"."));
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(Utf8(list->GetPath()), "ndas:/");
  EXPECT_EQ(CodeOf([&] { delete root->OpenDirectory(u"no-location"); }), kNdasError);

  std::unique_ptr<i_dir> b(Open(u"ndas:/B?pb")->OpenRoot());
  struct Row {
    i_dir* from;
    i_dir* other;
    uint32_t answer;
  };
  const Row rows[] = {{top.get(), root.get(), 1}, {root.get(), b.get(), 2}, {root.get(), opened.get(), 0},
                      {top.get(), up.get(), 0},   {root.get(), top.get(), 2}};
  for (const Row& row : rows) EXPECT_EQ(row.from->CompareLocation(row.other), row.answer);

  // URIs: the device list's own, an entry's, a drive's and a folder's.
  EXPECT_EQ(Utf8(a->MakeUri(up.get()).c_str()), "avfs:/ndas");
  EXPECT_EQ(Utf8(Open(u"avfs:/ndas")->GetUri(entry.get()).c_str()), "avfs:/ndas?ndas:/A?pa");
  std::unique_ptr<i_dir::iterator> drive(root->CreateIterator());
  while (drive && !drive->HasError() && Utf8(drive->GetName()) != "drive1") drive->Next();
  ASSERT_TRUE(drive && !drive->HasError());
  const std::string driveUri = Common::ToUtf8(a->GetUri(drive.get()));
  EXPECT_EQ(driveUri, "avfs:/ndas?ndas:/A?pa%23" + g_driveFolder + "/drive1/");
  std::unique_ptr<i_dir> inDrive(root->OpenDirectoryAt(drive.get()));
  ASSERT_NE(inDrive, nullptr) << root->LastError().Code();
  // Places are opened by entry; a name must be a location.
  EXPECT_EQ(CodeOf([&] { delete inDrive->OpenDirectory(u"inside"); }), kNdasError);
  std::unique_ptr<i_dir::iterator> insideEntry(inDrive->CreateIterator());
  ASSERT_NE(insideEntry, nullptr);
  EXPECT_EQ(Utf8(insideEntry->GetName()), "inside");
  std::unique_ptr<i_dir> inside(inDrive->OpenDirectoryAt(insideEntry.get()));
  ASSERT_NE(inside, nullptr) << inDrive->LastError().Code();
  EXPECT_EQ(Utf8(inside->GetPath()), "ndas:/A?pa#" + g_driveFolder + "/drive1/inside/");
  EXPECT_EQ(root->CompareLocation(inside.get()), 1u);
}

TEST_F(NdasVfs, LocationsReadBackAsWritten) {
  struct Row {
    std::u16string text;
    uint32_t code;
    std::string id, parameter, path;
  };
  const Row rows[] = {
      {u"ndas:/A?p#/x/y", 0, "A", "p", "/x/y"},
      {u"ndas:/dev%C3%A9?k=v", 0, "dev\xC3\xA9", "k=v", ""},
      {u"ndas:/", 0, "", "", ""},
      {u"nfs://h/x", kNdasError, "", "", ""},
      {u"ndas:x", kNdasError, "", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Common::ToUtf8(row.text));
    FileManagement::NdasLocation location;
    EXPECT_EQ(CodeOf([&] { location = FileManagement::ParseNdasLocationText(row.text); }), row.code);
    if (row.code) continue;
    EXPECT_EQ(location.id, row.id);
    EXPECT_EQ(location.parameter, row.parameter);
    EXPECT_EQ(Common::ToUtf8(location.path), row.path);
    const std::u16string avfs = FileManagement::MakeAvfsNdasUri(location.id, location.parameter, location.path);
    if (location.id.empty()) {
      EXPECT_EQ(Common::ToUtf8(avfs), "avfs:/ndas");
      continue;
    }
    const FileManagement::NdasLocation back =
        FileManagement::ParseNdasLocationText(FileManagement::URI(avfs).GetQuery());
    EXPECT_EQ(back.id, location.id);
    EXPECT_EQ(back.parameter, location.parameter);
    EXPECT_EQ(back.path, location.path);
  }
}

TEST_F(NdasVfs, ConnectionsAndListingsOnManyThreads) {
  std::string script;
  for (int i = 0; i < 16; ++i) script += (i ? "," : "") + std::string("T") + std::to_string(i) + "=/dev/ndas-9";
  MeskivSetNdasDevices(script.c_str());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &failures] {
      try {
        for (int round = 0; round < 20; ++round) {
          const std::u16string id = u"T" + Common::ToUtf16(std::to_string((t * 2 + round) % 16));
          std::unique_ptr<FileManagement::VFS> one = Open(u"ndas:/" + id + u"?r" + Common::ToUtf16(std::to_string(round)));
          (void)one->GetPrefix();
          std::unique_ptr<i_dir> top(Open(u"avfs:/ndas")->OpenRoot());
          std::unique_ptr<i_dir::iterator> it(top->CreateIterator());
          std::string last;
          for (; it && !it->HasError(); it->Next()) {
            const std::string name = Utf8(it->GetName());
            if (!last.empty() && name <= last) ++failures;
            last = name;
          }
        }
      } catch (const Common::Error&) {
        ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace NdasVfsTest
