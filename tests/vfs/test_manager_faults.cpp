// The manager where the tree fails under it: an entry whose own look-up
// fails, and a first open of an existing file that fails for a passing
// reason. A provider over a local folder injects the failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/line_tag.h"
#include "common/text.h"
#include "filecopy/posix/posix_dir.h"
#include "tests/support/process.h"
#include "vfs/addon/addon.h"
#include "vfs/filtered_views.h"
#include "vfs/provider_registry.h"

namespace manager_fault_cases {

using namespace FileManagement::Addon;
namespace fs = std::filesystem;

// What the injected tree does; set by each case.
struct Faults {
  std::string folder;
  uint32_t selfError = 0;
  uint32_t openExistingError = 0;
  int createdNew = 0;
};
Faults faults;

// The folder's directory whose self iterator carries the injected error.
class FaultyDir : public FileManagement::FilteredDir {
 public:
  using FilteredDir::FilteredDir;
  iterator* GetSelfIterator() override {
    iterator* self = FilteredDir::GetSelfIterator();
    if (self && faults.selfError) self->ReplaceError(Common::FileError(COMMON_LINE_TAG, faults.selfError));
    return self;
  }
};

class FaultyVfs : public FileManagement::SimpleVFSBase {
 public:
  std::u16string GetPrefix() override { return u"avfs:/faulty"; }
  i_dir* OpenRoot() override {
    std::unique_ptr<posix_dir> cwd(posix_dir::OpenCurrentDirectory());
    return new FaultyDir(cwd->OpenDirectory(Common::ToUtf16(faults.folder).c_str()));
  }
  ro_file* Open(bool existing) override {
    if (existing && faults.openExistingError)
      throw Common::FileError(COMMON_LINE_TAG, faults.openExistingError);
    if (!existing) ++faults.createdNew;
    return SimpleVFSBase::Open(existing);
  }
};

class FaultyProvider : public FileManagement::VFSProvider {
 public:
  FileManagement::VFS* CreateVFS(const std::u16string&) override { return new FaultyVfs; }
  FileManagement::VFS* CreateVFSWith(const std::u16string&) override { return new FaultyVfs; }
};

struct NoCredentials : CredentialsSource {
  FileManagement::LoginCredentials GetCredentials(const std::u16string&) override { return {}; }
};

class ManagerFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)FileManagement::RegisterVfsProvider(u"avfs:/faulty", new FaultyProvider, 0);
    faults = Faults();
    faults.folder = dir_.Path() + "/tree";
    fs::create_directories(faults.folder + "/sub");
    std::ofstream(faults.folder + "/sub/a") << "a";
  }
  void TearDown() override { (void)FileManagement::RegisterVfsProvider(u"avfs:/faulty", nullptr, 0); }

  boost::shared_ptr<VfsManager> Manager() {
    VfsProviderImpl provider(u"avfs:/faulty", 0);
    boost::shared_ptr<Vfs> vfs;
    boost::shared_ptr<VfsManager> manager;
    EXPECT_FALSE(provider.CreateVfs(boost::shared_ptr<CredentialsSource>(new NoCredentials), vfs).Failed());
    EXPECT_FALSE(vfs->CreateManager(manager).Failed());
    return manager;
  }

  TestSupport::TempDir dir_{"corvane-vfs-faults"};
};

TEST_F(ManagerFaults, DeleteAnswersTheEntrysOwnFailureAndKeepsTheTree) {
  struct Row {
    uint32_t selfError;
    uint32_t code;
  };
  // A vanished entry is deleted already; any other failure is the answer,
  // never a success that deleted nothing.
  const Row rows[] = {{0x40001, 0x40001}, {0x40014, 0x40014}, {0x40011, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.selfError);
    faults.selfError = row.selfError;
    EXPECT_EQ(Manager()->Delete(u"avfs:/faulty", true).Code(), row.code);
    EXPECT_TRUE(fs::exists(faults.folder + "/sub/a"));
  }
  faults.selfError = 0;
  EXPECT_EQ(Manager()->Delete(u"avfs:/faulty", true).Code(), 0u);
  EXPECT_FALSE(fs::exists(faults.folder)) << "with nothing injected the tree goes";
}

TEST_F(ManagerFaults, CreateFileMakesANewFileOnlyWhenTheOldOneIsMissing) {
  struct Row {
    uint32_t openError;
    uint32_t code;
    int createdNew;
  };
  const Row rows[] = {{0x40001, 0x40001, 0}, {0x40014, 0x40014, 0}, {0x40011, 0, 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.openError);
    faults.openExistingError = row.openError;
    faults.createdNew = 0;
    boost::shared_ptr<File> file;
    // The injected VFS stands for its folder: the create goes to its parent.
    const Common::Error made = Manager()->CreateFile(u"avfs:/faulty", file);
    if (row.code == 0) {
      EXPECT_NE(made.Code(), 0x40001u);
    } else {
      EXPECT_EQ(made.Code(), row.code);
      EXPECT_FALSE(file);
    }
    EXPECT_EQ(faults.createdNew, row.createdNew);
    EXPECT_TRUE(fs::exists(faults.folder + "/sub/a"));
  }
}

}  // namespace manager_fault_cases
