// The NFS exports' VFS on the boot media over the browse tree's "NFS"
// entry (no server answers: the tree is only its top): "." and ".." at the
// top answer the top again, credentials change nothing, an "nfs://" URI is
// the subpath as given, other schemes are refused without their password.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/probes.h"
#include "common/text.h"
#include "tests/mount/unixtree/unix_tree_fixture.h"
#include "vfs/provider_registry.h"
#include "vfs/vfs.h"

namespace NfsVfsMediaTest {

std::string Utf8(const char16_t* text) { return text ? Common::ToUtf8(text) : std::string("(null)"); }

class NfsVfsMedia : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media_ = new UnixTreeTest::ScopedMedia(true);
    setenv("CORVANE_NFS_RESPONDERS", "", 1);
  }
  static void TearDownTestSuite() {
    delete media_;
    media_ = nullptr;
    unsetenv("CORVANE_NFS_RESPONDERS");
  }
  void SetUp() override {
    if (!Common::IsMediaForLinux()) GTEST_SKIP() << "the process probed the boot media before this test set it up";
  }
  static UnixTreeTest::ScopedMedia* media_;
};
UnixTreeTest::ScopedMedia* NfsVfsMedia::media_ = nullptr;

TEST_F(NfsVfsMedia, TheTopStaysTheTopAndCredentialsChangeNothing) {
  std::unique_ptr<FileManagement::VFS> vfs = FileManagement::OpenVfs(u"avfs:/nfs", u"avfs:/nfs");
  std::unique_ptr<i_dir> top(vfs->OpenRoot());
  ASSERT_NE(top, nullptr);
  ASSERT_FALSE(top->HasError()) << top->LastError().Code();
  const std::string path = Utf8(top->GetPath());
  for (const char16_t* name : {u".", u".."}) {
    std::unique_ptr<i_dir> again(top->OpenDirectory(name));
    ASSERT_NE(again, nullptr) << Utf8(name);
    EXPECT_EQ(Utf8(again->GetPath()), path) << Utf8(name);
    EXPECT_EQ(top->CompareLocation(again.get()), 0u) << Utf8(name);
  }
  vfs->SetLoginCredentials({u"joe", u"secret"});
  std::unique_ptr<i_dir> withUser(vfs->OpenRoot());
  ASSERT_NE(withUser, nullptr);
  EXPECT_EQ(Utf8(withUser->GetPath()), path);
  FileManagement::PropertyList properties;
  vfs->FillProperties(properties);
  ASSERT_EQ(properties.Items().size(), 2u);
  EXPECT_EQ(Common::ToUtf8(properties.Items()[0].first), "net");
}

TEST_F(NfsVfsMedia, UrisPassThroughAndOtherSchemesAreRefused) {
  struct Row {
    std::u16string uri;
    std::string prefix;  // empty: refused
    std::string traced;
  };
  const Row rows[] = {
      {u"nfs://127.0.0.1/export/sub", "avfs:/nfs?nfs://127.0.0.1/export/sub", ""},
      {u"smb://joe:secret@host/share", "", "smb://joe@host/share"},
      {u"file:///tmp", "", "file:///tmp"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Common::ToUtf8(row.uri));
    try {
      std::unique_ptr<FileManagement::VFS> vfs = FileManagement::OpenVfs(u"avfs:/nfs", row.uri);
      EXPECT_EQ(Common::ToUtf8(vfs->GetPrefix()), row.prefix);
    } catch (const Common::Error& e) {
      EXPECT_TRUE(row.prefix.empty()) << e.Code();
      EXPECT_EQ(e.Code(), Common::kErrFileOpen);
      EXPECT_EQ(Utf8(e.GetWideStringParam("uri")), row.traced);
    }
  }
}

}  // namespace NfsVfsMediaTest
