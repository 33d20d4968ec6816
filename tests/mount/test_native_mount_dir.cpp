// The directory view over a temporary tree standing in for a mount
// directory: paths seen from there, names that never lead out of it, the
// handler's answers, and the write notice before every change.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mount/unixtree/native_mount_dir.h"
#include "tests/support/file_digest.h"
#include "tests/support/process.h"

namespace {

// Supplies only the answers a directory view asks its handler for. The views themselves are real
// MountedDir objects over a plain directory, so no mount and no privileges are needed.
class FakeHandler : public UnixNativeMount::MountHandler {
 public:
  FakeHandler(std::string dir, int* destroyed) : dir_(std::move(dir)), destroyed_(destroyed) {}
  // The counter belongs to the fixture and can therefore still be read after the handler has gone.
  ~FakeHandler() override { ++*destroyed_; }
  rio_dir* OpenRoot() override { return new UnixNativeMount::MountedDir(dir_, this); }
  rio_dir* OpenDirectory(const char16_t*) override { return nullptr; }
  const std::string& GetMountDirectory() const override { return dir_; }
  const char16_t* GetVolumeLabel() override { return label.c_str(); }
  uint32_t GetFileSystemType() override { return fsType; }
  void PrepareForWrite() override { ++prepared; }

  // The label is longer than the buffer offered in the label test, so that the cut can be seen.
  std::u16string label = u"ABCDEF";
  uint32_t fsType = 9;
  int prepared = 0;

 private:
  std::string dir_;
  int* destroyed_;
};

// The tree "root" plays the mounted volume, and "outside" is its neighbour in the same temporary
// directory. A view that climbed one level too far would find the canary file there.
class NativeMountDir : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp / "root";
    mkdir(root.c_str(), 0755);
    mkdir((root + "/docs").c_str(), 0755);
    Write(root + "/docs/readme", "inside");
    canaryDir = tmp / "outside";
    mkdir(canaryDir.c_str(), 0755);
    canary = canaryDir + "/canary";
    Write(canary, "keep me");
    // The mode is set explicitly so that the umask has no say in it. It differs from the 0777 and
    // 0600 used later, so a change that got through would show.
    chmod(canary.c_str(), 0640);
    handler = new FakeHandler(root, &destroyed);
    handler->AddRef();  // the prober's reference
    view.reset(handler->OpenRoot());
    ASSERT_NE(view, nullptr);
  }
  void TearDown() override {
    // The view goes first, then the fixture's own reference. A test that has already given that
    // reference up sets the handler to null.
    view.reset();
    if (handler) handler->Release();
  }
  static void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  static bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
  }

  TestSupport::TempDir tmp;
  std::string root, canaryDir, canary;
  int destroyed = 0;
  FakeHandler* handler = nullptr;
  std::unique_ptr<rio_dir> view;
};

TEST_F(NativeMountDir, PathsAreSeenFromTheMountDirectory) {
  EXPECT_EQ(std::u16string(view->GetPath()), u"/");
  std::unique_ptr<rio_dir> docs(view->OpenDirectory(u"docs"));
  ASSERT_NE(docs, nullptr);
  EXPECT_EQ(std::u16string(docs->GetPath()), u"/docs/");
  struct Case {
    rio_dir* from;
    const char16_t* name;
    const char16_t* path;
  };
  // ".." at the top stays at the top, however often it is repeated. From docs, "../docs/./" goes
  // up, comes down again and drops the ".", which gives "/docs/".
  const Case cases[] = {
      {view.get(), u"..", u"/"},        {view.get(), u"../../..", u"/"}, {docs.get(), u"..", u"/"},
      {docs.get(), u"/docs", u"/docs/"}, {docs.get(), u"../docs/./", u"/docs/"}, {view.get(), u"/", u"/"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<rio_dir> d(c.from->OpenDirectory(c.name));
    ASSERT_NE(d, nullptr) << std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name));
    EXPECT_EQ(std::u16string(d->GetPath()), c.path);
  }
  // The mount directory's own entry answers as a drive and ends at once.
  std::unique_ptr<i_dir::iterator> self(view->GetSelfIterator());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->GetFileType(), 131u);
  self->Next();
  EXPECT_EQ(self->LastError().Code(), 0x40002u);
  EXPECT_EQ(view->OpenSpecialDirectory(143), nullptr);
  EXPECT_EQ(view->TakeError().Code(), 0x4000Eu);

  // A leading '/' counts from the mount directory for entries as well.
  std::unique_ptr<i_dir::iterator> found(docs->GetEntryIterator(u"/docs"));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->GetFileType(), 0x80u);
  // Both calls start from docs. The leading '/' puts the first directory at the root of the tree;
  // the second lands beside readme.
  docs->CreateDirectory(u"/a", nullptr);
  docs->CreateDirectory(u"a", nullptr);
  EXPECT_FALSE(docs->HasError());
  EXPECT_TRUE(Exists(root + "/a"));
  EXPECT_TRUE(Exists(root + "/docs/a"));
  // Fails only if "/a" exists on the host while the tree has none, that is, if the directory was
  // made in the wrong place. A host that happens to have an "/a" does no harm.
  EXPECT_FALSE(Exists("/a") && !Exists(root + "/a"));
}

TEST_F(NativeMountDir, HandlerAnswersNameLabelAndKey) {
  struct Fs {
    uint32_t type;
    const char16_t* name;
  };
  const Fs kinds[] = {{9, u"XFS"}, {21, u"UNKNOWN"}, {0, u"NONE"}, {16, u"LINUXSWAP"}, {20, u"VINUM_VM"}};
  for (const Fs& k : kinds) {
    handler->fsType = k.type;
    // Four bytes for the code, then room for 12 UTF-16 units. The longest name here, LINUXSWAP,
    // needs 9 and a closing zero.
    uint8_t request[4 + 2 * 12];
    // The fill leaves no zero behind, so the loop below can end only at a terminator the call has
    // written.
    memset(request, 0xEE, sizeof request);
    const uint32_t code = ControlCode('G', 'F', 'S', 'T');
    memcpy(request, &code, 4);
    view->Control(request);
    ASSERT_FALSE(view->HasError());
    std::u16string got;
    for (size_t i = 0;; ++i) {
      char16_t unit;
      // The units are copied out with memcpy because a byte array need not be aligned for wider
      // types.
      memcpy(&unit, request + 4 + 2 * i, 2);
      if (!unit) break;
      got += unit;
    }
    EXPECT_EQ(got, k.name);
  }
  char16_t label[4] = {1, 1, 1, 1};
  // The size counts units including the closing zero, so 4 leaves room for three letters of
  // "ABCDEF".
  view->GetVolumeLabel(label, 4);
  EXPECT_EQ(std::u16string(label), u"ABC");

  // Key 0: the POSIX directory answers with its file system's numbers.
  SystemPathRequest gsyp = {ControlCode('G', 'S', 'Y', 'P'), {0xEEEE, 0xEEEE}, nullptr, 0xEEEE, 0xEEEE};
  view->Control(&gsyp);
  ASSERT_FALSE(view->HasError());
  struct stat st;
  ASSERT_EQ(stat(root.c_str(), &st), 0);
  EXPECT_EQ(gsyp.major, major(st.st_dev));
  EXPECT_EQ(gsyp.minor, minor(st.st_dev));
  // With a key set, the answer no longer comes from the directory's device numbers: the key itself
  // is returned.
  handler->SetOwnerCookie(77);
  view->Control(&gsyp);
  EXPECT_FALSE(view->HasError());
  EXPECT_EQ(gsyp.unused[0], 77u) << "the registry key in the second word";
  // Codes neither knows.
  uint32_t other[2] = {ControlCode('X', 'Y', 'Z', 'W'), 0};
  view->Control(other);
  EXPECT_EQ(view->TakeError().Code(), 0x4000Eu);
}

TEST_F(NativeMountDir, WriteNoticeComesBeforeEveryChangeAndNeverForReads) {
  std::unique_ptr<ri_file> reader(view->OpenFile(u"docs/readme", false));
  ASSERT_NE(reader, nullptr);
  char buffer[16] = {};
  uint32_t n = 0;
  reader->Read(buffer, sizeof buffer, n);
  EXPECT_EQ(std::string(buffer, n), "inside");
  reader.reset();
  std::unique_ptr<i_dir::iterator> it(view->CreateIterator());
  ASSERT_NE(it, nullptr);
  it.reset();
  EXPECT_EQ(handler->prepared, 0);

  struct Change {
    const char* name;
    std::function<void(rio_dir&)> call;
  };
  std::unique_ptr<rio_file> file;
  // The steps share one file and one tree, so their order matters. The first opens the file that
  // the next three use, "sub" is made, renamed and removed in turn, and "hard" must exist before
  // it is deleted. The owner is set to the current user, which needs no privileges.
  const Change changes[] = {
      {"create", [&](rio_dir& d) { file.reset(d.CreateFile(u"new", false, nullptr)); }},
      {"write", [&](rio_dir&) { file->Write("abc", 3, n); }},
      {"write again", [&](rio_dir&) { file->Write("d", 1, n); }},
      {"set size", [&](rio_dir&) { file->SetSize(2); }},
      {"mkdir", [&](rio_dir& d) { d.CreateDirectory(u"sub", nullptr); }},
      {"rename", [&](rio_dir& d) { d.Rename(u"sub", u"sub2"); }},
      {"rmdir", [&](rio_dir& d) { d.RemoveDirectory(u"sub2"); }},
      {"permissions", [&](rio_dir& d) { d.SetPermissions(u"new", 0600); }},
      {"owner", [&](rio_dir& d) { d.SetOwner(u"new", getuid(), getgid()); }},
      {"hard link", [&](rio_dir& d) { d.CreateHardLink(u"hard", u"new"); }},
      {"symlink", [&](rio_dir& d) { d.CreateSymlink(u"soft", u"new", 0, 0); }},
      {"node", [&](rio_dir& d) { d.CreateNode(u"fifo", 3, 0600, 0, 0); }},
      {"delete", [&](rio_dir& d) { d.DeleteFile(u"hard"); }},
  };
  int expected = 0;
  for (const Change& c : changes) {
    c.call(*view);
    // Each step must raise the count by exactly one, so a second write to the same open file gives
    // its own notice.
    EXPECT_EQ(handler->prepared, ++expected) << c.name;
    EXPECT_FALSE(view->HasError()) << c.name << ": " << view->LastError().Code();
  }
  file.reset();
  struct stat st;
  ASSERT_EQ(stat((root + "/new").c_str(), &st), 0);
  // Four bytes were written in two calls, "abc" and "d", and then cut to two.
  EXPECT_EQ(st.st_size, 2);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(NativeMountDir, HostileNamesLeaveTheHostTreeAlone) {
  const std::string digest = TestSupport::FileSha256(canary);
  // These links stand for what a volume from elsewhere may contain: absolute targets that,
  // followed by the host's rules, would lead out of the tree.
  ASSERT_EQ(symlink(canaryDir.c_str(), (root + "/outlink").c_str()), 0);
  ASSERT_EQ(symlink(canary.c_str(), (root + "/pw").c_str()), 0);
  ASSERT_EQ(symlink("/etc", (root + "/etc").c_str()), 0);
  uint32_t n = 0;
  // "../outside/canary" is the canary's own place as seen from the tree.
  const std::vector<std::u16string> names = {u"/etc/corvane-hostile", u"etc/corvane-hostile", u"../outside/canary",
                                             u"../../outside/canary", u"/../outside/canary",
                                             u"outlink/canary", u"pw", u"docs/../../outside/canary"};
  for (const std::u16string& name : names) {
    SCOPED_TRACE(std::string(name.begin(), name.end()));
    // Whether a call succeeds does not matter here, since several names are valid inside the tree.
    // The error is taken after each step so that it cannot carry over into the next one.
    std::unique_ptr<rio_file> created(view->CreateFile(name.c_str(), false, nullptr));
    if (created) created->Write("evil", 4, n);
    created.reset();
    view->TakeError();
    std::unique_ptr<ro_file> w(view->OpenFileForWrite(name.c_str(), false));
    if (w) w->Write("evil", 4, n);
    w.reset();
    view->TakeError();
    view->SetPermissions(name.c_str(), 0777);
    view->TakeError();
    view->SetOwner(name.c_str(), 12345, 12345);
    view->TakeError();
    view->CreateNode(name.c_str(), 3, 0600, 0, 0);
    view->TakeError();
    view->CreateSymlink(name.c_str(), u"x", 0, 0);
    view->TakeError();
    // A hard link would give the canary's own inode a second name inside the tree, through which
    // later changes would reach it.
    view->CreateHardLink(u"hl", name.c_str());
    view->TakeError();
    view->DeleteFile(u"hl");
    view->TakeError();
    view->Rename(name.c_str(), u"moved");
    view->TakeError();
    view->Rename(u"moved", name.c_str());
    view->TakeError();
    view->DeleteFile(name.c_str());
    view->TakeError();
    EXPECT_EQ(TestSupport::FileSha256(canary), digest);
    struct stat st;
    // The digest covers only the content, so mode and owner are checked as well. The owner check
    // matters most when the test runs as root, where the host would let the change to 12345
    // through.
    ASSERT_EQ(stat(canary.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(st.st_uid, getuid());
    EXPECT_FALSE(Exists("/etc/corvane-hostile"));
  }
  // Reads stay inside as well: the link to the canary's folder leads to the
  // tree's own "/outside", which does not exist.
  std::unique_ptr<ri_file> r(view->OpenFile(u"outlink/canary", false));
  EXPECT_EQ(r, nullptr);
  view->TakeError();
  // A directory object is made for any name; listing it finds nothing
  // outside either.
  std::unique_ptr<rio_dir> d(view->OpenDirectory(u"outlink"));
  if (d) {
    std::unique_ptr<i_dir::iterator> listed(d->CreateIterator());
    EXPECT_EQ(listed, nullptr);
  }
  view->TakeError();
  // The names landed inside the tree instead.
  EXPECT_TRUE(Exists(root + "/outside") || Exists(root + "/etc"));

  // A link's target is stored as given.
  view->CreateSymlink(u"lib", u"/usr/lib/x", 0, 0);
  ASSERT_FALSE(view->HasError());
  char target[64] = {};
  // readlink adds no closing zero; the cleared buffer and the byte held back supply it.
  ASSERT_GT(readlink((root + "/lib").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "/usr/lib/x");
}

TEST_F(NativeMountDir, ObjectsHoldTheHandlerUntilTheLastGoes) {
  std::unique_ptr<rio_dir> docs(view->OpenDirectory(u"docs"));
  std::unique_ptr<ri_file> file(docs->OpenFile(u"readme", false));
  ASSERT_NE(file, nullptr);
  // The four are the fixture's own reference, the view, docs and the open file.
  EXPECT_EQ(handler->Count(), 4u);
  view.reset();
  docs.reset();
  handler->Release();
  // The copy can still be used while the file holds its reference. Setting the member to null
  // keeps TearDown from releasing the handler a second time.
  FakeHandler* kept = handler;
  handler = nullptr;
  EXPECT_EQ(destroyed, 0) << "an open file keeps the volume";
  EXPECT_EQ(kept->Count(), 1u);
  file.reset();
  EXPECT_EQ(destroyed, 1);
}

TEST_F(NativeMountDir, ListingMatchesTheTree) {
  Write(root + "/b", "1");
  mkdir((root + "/c").c_str(), 0700);
  std::unique_ptr<i_dir::iterator> it(view->CreateIterator());
  ASSERT_NE(it, nullptr);
  std::set<std::u16string> names;
  // Names are gathered in a set because directory order is not defined. The end must be the
  // ordinary 0x40002 and not another error, and "." and ".." must not appear.
  for (; !it->HasError(); it->Next()) names.insert(it->GetName());
  EXPECT_EQ(it->LastError().Code(), 0x40002u);
  EXPECT_EQ(names, (std::set<std::u16string>{u"docs", u"b", u"c"}));
}

}  // namespace
