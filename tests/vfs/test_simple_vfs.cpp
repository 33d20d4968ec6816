// The simple VFS forms over a tree in memory, the filtered views' error
// relay, and the provider registry: the URIs they name places by, what
// they open, and the provider a URI reaches.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/text.h"
#include "tests/mount/unixtree/dmx_fake_mounter.h"
#include "vfs/filtered_views.h"
#include "vfs/provider_registry.h"
#include "vfs/vfs.h"

namespace {

using DmxFakes::Node;

struct Tree {
  Node root{u"", EntryKinds::kDirectory, 0, nullptr, {}};
  DmxFakes::Style style;
  Tree() {
    style.mountPath = u"";
    Node* home = root.Add(u"home", EntryKinds::kDirectory);
    home->Add(u"user", EntryKinds::kDirectory)->Add(u"notes.txt", EntryKinds::kRegular, 4);
    root.Add(u"tmp", EntryKinds::kDirectory)->Add(u"a.txt", EntryKinds::kRegular, 1);
  }
  std::unique_ptr<i_dir> Root() { return std::unique_ptr<i_dir>(new DmxFakes::Dir(&root, style, u"")); }
};

std::unique_ptr<i_dir::iterator> Entry(i_dir& dir, const std::u16string& name) {
  std::unique_ptr<i_dir::iterator> it(dir.CreateIterator());
  for (; it && !it->HasError(); it->Next())
    if (it->GetName() == name) return it;
  return nullptr;
}

TEST(SimpleVfs, NamesDirectoriesAndEntriesByTheirPaths) {
  Tree t;
  std::unique_ptr<FileManagement::VFS> vfs = FileManagement::MakeSimpleVFS(t.Root(), u"avfs:/localos");
  EXPECT_EQ(vfs->GetPrefix(), u"avfs:/localos");
  std::unique_ptr<i_dir> root(vfs->OpenRoot());
  ASSERT_NE(root, nullptr);
  std::unique_ptr<i_dir> home(root->OpenDirectory(u"home"));
  std::unique_ptr<i_dir> user(home->OpenDirectory(u"user"));
  EXPECT_EQ(vfs->MakeUri(user.get()), u"avfs:/localos?/home/user");
  std::unique_ptr<i_dir::iterator> notes = Entry(*user, u"notes.txt");
  ASSERT_NE(notes, nullptr);
  EXPECT_EQ(vfs->GetUri(notes.get()), u"avfs:/localos?notes.txt") << "a plain VFS joins the name to its own query";
  std::unique_ptr<i_dir::iterator> homeEntry = Entry(*root, u"home");
  ASSERT_NE(homeEntry, nullptr);
  EXPECT_EQ(vfs->GetUri(homeEntry.get()), u"avfs:/localos?/home") << "a directory is named by its own path";
}

TEST(SimpleVfs, AStartPathFormOpensTheSubtreeAndNamesEntriesBelowIt) {
  Tree t;
  std::unique_ptr<FileManagement::VFS> vfs = FileManagement::MakeSimpleVFS2(u"avfs:/local", t.Root(), u"/tmp");
  EXPECT_EQ(vfs->GetPrefix(), u"avfs:/local?/tmp");
  std::unique_ptr<i_dir> root(vfs->OpenRoot());
  ASSERT_NE(root, nullptr);
  std::unique_ptr<i_dir::iterator> a = Entry(*root, u"a.txt");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(vfs->GetUri(a.get()), u"avfs:/local?/tmp/a.txt");
  std::unique_ptr<FileManagement::VFS> missing = FileManagement::MakeSimpleVFS2(u"avfs:/local", t.Root(), u"/nope");
  try {
    std::unique_ptr<i_dir> none(missing->OpenRoot());
    ADD_FAILURE() << "opened";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), Common::kErrFileNotFound);
  }
}

TEST(SimpleVfs, CheckOpenedThrowsThePendingErrorOrAnOpenError) {
  Tree t;
  std::unique_ptr<i_dir> root = t.Root();
  struct Row {
    const char* what;
    Common::Error parent, opened;
    bool hasOpened;
    uint32_t thrown;
  };
  const Row rows[] = {
      {"nothing opened, no error", Common::Error(), Common::Error(), false, Common::kErrFileOpen},
      {"nothing opened, the parent's error", Common::FileError(1, Common::kErrAccessDenied), Common::Error(), false,
       Common::kErrAccessDenied},
      {"opened with an error", Common::Error(), Common::FileError(1, Common::kErrFileRead), true,
       Common::kErrFileRead},
      {"opened at the end of a listing", Common::Error(), Common::FileError(1, Common::kErrFileEnd), true, 0},
      {"opened cleanly", Common::Error(), Common::Error(), true, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    root->ReplaceError(row.parent);
    std::unique_ptr<i_dir> opened(row.hasOpened ? root->OpenDirectory(u"tmp") : nullptr);
    if (opened) opened->ReplaceError(row.opened);
    uint32_t code = 0;
    try {
      FileManagement::CheckOpened(*root, opened.get());
    } catch (const Common::Error& e) {
      code = e.Code();
    }
    EXPECT_EQ(code, row.thrown);
    root->TakeError();
  }
}

TEST(FilteredViews, InnerErrorsMoveIntoTheViewAndIteratorsOpenThroughTheirWrappers) {
  Tree t;
  FileManagement::FilteredDir view(new DmxFakes::Dir(&t.root, t.style, u""));
  std::unique_ptr<ri_dir> none(view.OpenDirectory(u"nope"));
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(view.LastError().Code(), Common::kErrFileNotFound);
  EXPECT_FALSE(view.GetDelegate()->HasError()) << "the error moved, it was not copied";
  view.TakeError();
  std::unique_ptr<i_dir::iterator> it(view.CreateIterator());
  ASSERT_NE(it, nullptr);
  FileManagement::FilteredIterator wrapped(it.release());
  std::unique_ptr<ri_dir> home(view.OpenDirectoryAt(&wrapped));
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(std::u16string(home->GetPath()), u"/home");
  for (; !wrapped.HasError(); wrapped.Next()) {
  }
  EXPECT_EQ(wrapped.LastError().Code(), Common::kErrFileEnd);
}

class NamedProvider : public FileManagement::VFSProvider {
 public:
  explicit NamedProvider(std::u16string name) : name_(std::move(name)) {}
  FileManagement::VFS* CreateVFS(const std::u16string& argument) override {
    Tree t;
    return FileManagement::MakeSimpleVFS(t.Root(), name_ + u"|" + argument).release();
  }
  FileManagement::VFS* CreateVFSWith(const std::u16string& argument) override { return CreateVFS(argument); }

 private:
  std::u16string name_;
};

TEST(ProviderRegistry, AUriReachesTheProviderOfItsPrefixUntilItIsReplaced) {
  FileManagement::VfsProviderRegistry registry;
  EXPECT_EQ(registry.Register(u"avfs:/dmx", new NamedProvider(u"first"), 1), nullptr);
  EXPECT_EQ(FileManagement::CreateVfsForUri(registry, u"avfs:/dmx?a=b%26c")->GetPrefix(), u"first|a=b&c");
  std::unique_ptr<FileManagement::VFSProvider> first = registry.Register(u"avfs:/dmx", new NamedProvider(u"second"), 1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(FileManagement::CreateVfsForUri(registry, u"avfs:/dmx")->GetPrefix(), u"second|");
  EXPECT_NE(registry.Register(u"avfs:/dmx", nullptr, 0), nullptr);
  for (const std::u16string uri : {u"avfs:/dmx?x", u"avfs:/local?/", u"smb://host/share"}) {
    try {
      FileManagement::CreateVfsForUri(registry, uri);
      ADD_FAILURE() << Common::ToUtf8(uri);
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.Code(), 0x920014u);
      EXPECT_NE(e.GetWideStringParam("scheme"), nullptr);
    }
  }
}

}  // namespace
