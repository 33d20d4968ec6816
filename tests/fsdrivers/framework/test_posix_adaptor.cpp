// The POSIX-style tree over the test driver: path arithmetic, navigation,
// enumeration, entry operations, hostile names and a failing driver.

#include <gtest/gtest.h>

#include <memory>

#include "tests/fakes/fake_fs_driver.h"
#include "tests/fsdrivers/framework/object_driver_rig.h"

namespace {

using ObjectRig::Taken;
using TestFakes::PosixDriver;

// The base is taken by value because AppendPosixPath edits its first argument in place; the copy
// is what a table row compares.
std::u16string Appended(std::u16string base, const char16_t* relative) {
  AppendPosixPath(base, relative);
  return base;
}

TEST(PosixPaths, AppendPosixPath) {
  struct Case {
    const char16_t* base;
    const char16_t* relative;
    const char16_t* result;
  } cases[] = {
      {u"/", u"a", u"/a"},          {u"/a", u"b/c", u"/a/b/c"},   {u"/a/b", u"..", u"/a"},
      {u"/a", u"..", u"/"},         {u"/", u"../..", u"/"},        {u"/a", u"/x", u"/x"},
      {u"/a", u"./b//c/", u"/a/b/c"}, {u"/a", u"..x", u"/a/..x"}, {u"/a", u"", u"/a"},
      {u"", u"a", u"a"},            {u"/a", u"...", u"/a/..."},   {u"/a/b", u"../../../c", u"/c"},
      {u"/a", u"//", u"/"},
  };
  // Worked row: "/a/b" with "../../../c" drops b, then a, then stays at "/" since nothing lies
  // above it, and c gives "/c". A relative part that starts with a slash replaces the base, so
  // "/a" with "//" gives "/". Empty and "." pieces vanish. Only a piece that is exactly ".."
  // climbs; "..x" and "..." are kept as names.
  for (const auto& c : cases) EXPECT_EQ(Appended(c.base, c.relative), c.result);
}

TEST(PosixPaths, EntryNamesAndLeafSplit) {
  for (const char16_t* bad : {u"", u".", u"..", u"a/b", u"/a", u"a/"}) EXPECT_FALSE(IsValidPosixEntryName(bad));
  EXPECT_FALSE(IsValidPosixEntryName(nullptr));
  // A backslash is an ordinary character in this tree, so "a\b" is one name and not two.
  for (const char16_t* good : {u"a", u".a", u"..a", u"...", u"a\\b"}) EXPECT_TRUE(IsValidPosixEntryName(good));
  struct Case {
    const char16_t* path;
    const char16_t* parent;
    const char16_t* leaf;
  } cases[] = {{u"/a/b", u"/a", u"b"}, {u"/a", u"/", u"a"}, {u"/", u"/", u""}, {u"a", u"", u"a"}};
  // The root splits into itself and an empty leaf, so a caller can't climb out of it by splitting
  // again. A text without a slash has an empty parent, which differs from the parent "/" of "/a".
  for (const auto& c : cases) {
    std::u16string parent, leaf;
    SplitPosixPath(c.path, parent, leaf);
    EXPECT_EQ(parent, c.parent);
    EXPECT_EQ(leaf, c.leaf);
  }
}

// Every test gets its own driver and an opened root. root is declared after rig, so it is
// destroyed first, while the rig it came from still exists.
struct Posix : ::testing::Test {
  ObjectRig::Rig<PosixDriver> rig;
  PosixDriver* d() { return rig.driver; }
  std::unique_ptr<rio_dir> root{nullptr};
  void SetUp() override {
    d()->AddPath(u"/a/b");
    // The second argument false makes a file; without it the last piece is a directory. The
    // missing parents are made as well, which is why "/a" and "/sub" can be used without being
    // added.
    d()->AddPath(u"/sub/f", false);
    d()->AddPath(u"/x", false);
    root.reset(d()->OpenRoot());
  }
  // Asks the driver itself rather than root, and takes ownership of the raw pointer it returns.
  std::unique_ptr<rio_dir> Dir(const char16_t* path) { return std::unique_ptr<rio_dir>(d()->OpenDirectory(path)); }
};

TEST_F(Posix, NavigationIsPathArithmetic) {
  EXPECT_EQ(std::u16string(root->GetPath()), u"/");
  std::unique_ptr<rio_dir> up(root->OpenDirectory(u".."));
  EXPECT_EQ(std::u16string(up->GetPath()), u"/");
  std::unique_ptr<rio_dir> ab(root->OpenDirectory(u"a/b"));
  EXPECT_EQ(std::u16string(ab->GetPath()), u"/a/b/");
  // This compares two pointers, not two texts: the path has to be stored in the directory object,
  // as a text built anew for each call could have another address.
  EXPECT_EQ(ab->GetPath(), ab->GetPath());
  // A refused call returns null, and the reason is read from the object the call was made on.
  EXPECT_EQ(root->OpenDirectory(u""), nullptr);
  EXPECT_EQ(Taken(*root), Common::kErrFileOpen);
  // A missing directory opens; the first call that needs it fails.
  std::unique_ptr<rio_dir> missing(root->OpenDirectory(u"nope"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->CreateIterator(), nullptr);
  EXPECT_EQ(Taken(*missing), Common::kErrFileNotFound);
  EXPECT_EQ(d()->counters.changes, 0);

  struct Case {
    const char16_t* path;
    const char16_t* opened;
    const char16_t* leaf;
  } cases[] = {{u"x", u"/", u"x"}, {u"a/b/x", u"/a/b/", u"x"}, {u"a/", u"/a/", u""}, {u"/a/y", u"/a/", u"y"}};
  for (const auto& c : cases) {
    const char16_t* p = c.path;
    // The call moves p forward inside the caller's own string. For "a/b/x" it opens "/a/b/" and
    // leaves p at "x"; for "a/" nothing is left, so p ends at an empty text. A name without a
    // slash opens the starting directory itself.
    std::unique_ptr<rio_dir> opened(root->OpenDirectoryPath(&p));
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::u16string(opened->GetPath()), c.opened);
    EXPECT_EQ(std::u16string(p), c.leaf);
  }
}

TEST_F(Posix, CompareLocationAndNames) {
  auto a = Dir(u"/a"), ab = Dir(u"/a/b"), ab2 = Dir(u"/ab"), again = Dir(u"/a");
  // Nothing is added to this second driver, yet "/a/b" opens because a directory isn't looked up
  // on opening. Its path equals that of ab, so only the driver tells the two apart.
  ObjectRig::Rig<PosixDriver> other;
  std::unique_ptr<rio_dir> foreign(other->OpenDirectory(u"/a/b"));
  struct Case {
    i_dir* self;
    i_dir* other;
    uint32_t answer;
  } cases[] = {{root.get(), a.get(), 1},  {a.get(), ab.get(), 1},  {a.get(), ab2.get(), 2}, {ab.get(), a.get(), 2},
               {a.get(), again.get(), 0}, {a.get(), a.get(), 0},   {a.get(), foreign.get(), 2},
               {a.get(), nullptr, 2}};
  // The answer is 0 for the same place, 1 when the other directory lies below this one and 2
  // otherwise, which covers another driver and null. "/a" against "/ab" must give 2: a bare text
  // prefix is not enough, the match has to end at a slash.
  for (const auto& c : cases) EXPECT_EQ(c.self->CompareLocation(c.other), c.answer);
  TestFakes::NamedId lowerA(u"a"), upperB(u"B"), ab3(u"ab"), abc(u"abc");
  // Names are ordered by character value without folding case: 'a' is 0x61 and 'B' is 0x42, so "a"
  // sorts after "B". A case-blind order would give the opposite sign.
  EXPECT_GT(root->CompareNames(&lowerA, &upperB), 0);
  EXPECT_LT(root->CompareNames(&ab3, &abc), 0);
}

TEST_F(Posix, SelfIteratorsAndVolumeQueries) {
  // A self iterator describes the directory it was asked of, not its contents, so there is no next
  // entry and Next fails with kErrNotSupported.
  std::unique_ptr<i_dir::iterator> self(root->GetSelfIterator());
  EXPECT_EQ(std::u16string(self->GetName()), u"/");
  EXPECT_EQ(self->GetSize(), 0u);
  EXPECT_EQ(self->GetFileType(), 131u);
  self->Next();
  EXPECT_EQ(Taken(*self), Common::kErrNotSupported);
  std::unique_ptr<file_identifier> id(self->GetIdentifier());
  // The identifier of the root has an empty name, although the iterator shows "/".
  EXPECT_EQ(std::u16string(id->GetName()), u"");
  auto a = Dir(u"/a");
  std::unique_ptr<i_dir::iterator> entry(a->GetSelfIterator());
  EXPECT_EQ(std::u16string(entry->GetName()), u"a");

  // The first character is set so that the check below proves the failing call still empties the
  // buffer; a caller who ignores the error then prints nothing.
  char16_t label[10] = {u'z'};
  a->GetVolumeLabel(label, 10);
  EXPECT_EQ(Taken(*a), Common::kErrNotSupported);
  EXPECT_EQ(label[0], 0);
  root->GetVolumeLabel(label, 10);
  EXPECT_EQ(std::u16string(label), u"LABEL");
  uint64_t total = 0, free = 0, available = 0;
  // Unlike the label, which only the root gives, the volume sizes can be asked of a subdirectory.
  a->GetVolumeInfo(total, free, available);
  EXPECT_EQ(total, 1000u);
  EXPECT_EQ(available, 500u);
}

TEST_F(Posix, FilesOpenByRelativeNamesAndCreateTruncates) {
  // Find returns an index into nodes, which lets the test plant contents without going through the
  // tree under test.
  d()->nodes[d()->Find(u"/sub/f")].data = "data";
  std::unique_ptr<ri_file> f(root->OpenFile(u"sub/f", false));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->GetSize(), 4u);
  f.reset();
  auto a = Dir(u"/a");
  // From "/a" the name "../x" climbs to the root and reaches "/x", so files take relative paths
  // just as directories do.
  std::unique_ptr<ri_file> x(a->OpenFile(u"../x", false));
  EXPECT_TRUE(x);
  x.reset();
  EXPECT_EQ(root->OpenFile(u"", false), nullptr);
  EXPECT_EQ(Taken(*root), Common::kErrFileOpen);
  // The code follows the operation: the same empty name gives kErrFileOpen on an open and
  // kErrFileDelete on a delete.
  root->DeleteFile(u"");
  EXPECT_EQ(Taken(*root), Common::kErrFileDelete);

  // The parent "/m" does not exist. A create reports that as kErrFileCreate, not as a missing
  // file.
  EXPECT_EQ(root->CreateFile(u"m/x", false, nullptr), nullptr);
  EXPECT_EQ(Taken(*root), Common::kErrFileCreate);
  // The file exists with four bytes, so a size of 0 afterwards shows that creating over it
  // succeeds and empties it.
  std::unique_ptr<rio_file> created(root->CreateFile(u"sub/f", false, nullptr));
  ASSERT_TRUE(created);
  EXPECT_EQ(created->GetSize(), 0u);
  EXPECT_FALSE(root->HasError());
  // The write half of the same object.
  created.reset();
  std::unique_ptr<ro_file> w(root->OpenFileForWrite(u"x", false));
  EXPECT_TRUE(w);
  // w is still alive here and holds "/x" for writing, so a second open that could write is
  // refused.
  EXPECT_EQ(root->OpenFileReadWrite(u"x", false), nullptr);
  EXPECT_EQ(Taken(*root), Common::kErrFileOpen);
}

TEST_F(Posix, UncachedOpensTakePlainNamesOnly) {
  d()->nodes[d()->Find(u"/x")].data = "xxxx";
  struct Case {
    uint32_t mode;
    const char16_t* name;
    uint32_t code;
    uint64_t sizeAfter;
  } cases[] = {{1, u"sub/f", Common::kErrFileOpen, 4},  {0, u"sub/f", Common::kErrFileCreate, 4},
               {2, u"..", Common::kErrFileCreate, 4},   {1, u".", Common::kErrFileOpen, 4},
               {1, u"x", 0, 4},                          {2, u"x", 0, 4},
               {0, u"x", 0, 0},                          {1, u"new", Common::kErrFileNotFound, 0}};
  nocache_dir* part = nullptr;
  NoCacheRequest request{ControlCode('N', 'C', 'D', 'R'), 0, nullptr};
  // The answer comes back in request.part. The test never deletes it, and its failures are read
  // from root, the directory that handed it out.
  root->Control(&request);
  part = request.part;
  ASSERT_NE(part, nullptr);
  EXPECT_FALSE(root->HasError());
  EXPECT_EQ(part->GetSectorSize(), 512u);
  // Mode 1 opens an existing file, mode 0 creates or empties one, and mode 2 keeps existing
  // contents. sizeAfter is the size of "/x" whatever name the row opens, so the refused rows prove
  // it untouched. Row order matters: {0, "x"} cuts it from 4 to 0, and the row after it therefore
  // expects 0.
  for (const auto& c : cases) {
    std::unique_ptr<rio_file> f(part->OpenUncached(c.name, c.mode, false));
    EXPECT_EQ(Taken(*root), c.code);
    EXPECT_EQ(f != nullptr, c.code == 0);
    EXPECT_EQ(d()->nodes[d()->Find(u"/x")].data.size(), c.sizeAfter);
  }
}

TEST_F(Posix, HostileNamesAreRefusedAndNothingIsWritten) {
  // Names a damaged volume may hold, met through an iterator or an identifier.
  const char16_t nulName[] = {u'a', 0, u'b', 0};
  // Add puts each text under node 0, the root, exactly as given, so names that a path could not
  // express end up as real entries.
  for (const char16_t* raw : {u"..", u".", u"a/b", u"/", u""}) d()->Add(0, raw, true);
  std::unique_ptr<i_dir::iterator> it(root->CreateIterator());
  int refused = 0;
  // The iterator signals its end through its error state, so the loop runs until Next has gone
  // past the last entry.
  while (!it->HasError()) {
    const std::u16string name = it->GetName();
    std::unique_ptr<rio_dir> opened(root->OpenDirectoryAt(it.get()));
    if (!IsValidPosixEntryName(name.c_str())) {
      EXPECT_EQ(opened, nullptr);
      EXPECT_EQ(Taken(*root), Common::kErrFileOpen);
      ++refused;
    } else {
      // The valid names include the file "x": opening an entry as a directory does not check its
      // type.
      EXPECT_NE(opened, nullptr);
    }
    TestFakes::NamedId id(name);
    std::unique_ptr<rio_dir> byId(root->OpenDirectoryById(&id));
    EXPECT_EQ(byId == nullptr, !IsValidPosixEntryName(name.c_str()));
    it->Next();
  }
  // Five raw names were planted. Without this count the loop would also pass if the iterator never
  // showed them.
  EXPECT_EQ(refused, 5);
  for (const char16_t* name : {u"", u".", u"..", u"a/b", nulName}) {
    std::unique_ptr<i_dir::iterator> entry(root->GetEntryIterator(name));
    // An address comparison that picks out the one array, not a comparison of texts.
    if (name == nulName) continue;  // the name ends at its NUL: "a" is a plain name
    EXPECT_EQ(entry, nullptr);
    EXPECT_EQ(Taken(*root), Common::kErrFileOpen);
  }
  for (const char16_t* name : {u"", u".", u".."}) {
    root->CreateDirectory(name, nullptr);
    // Only a failure is required here; the exact code is fixed for the removal alone.
    EXPECT_NE(Taken(*root), 0u);
    root->RemoveDirectory(name);
    EXPECT_EQ(Taken(*root), Common::kErrFileDelete);
  }
  // The counter stays at zero, so the refusals came before anything reached the driver as a
  // change. Entries planted with Add are not counted.
  EXPECT_EQ(d()->counters.changes, 0);
}

TEST_F(Posix, IteratorsOfAnotherDriverOrPastTheirEndAreRefused) {
  ObjectRig::Rig<PosixDriver> other;
  // The other driver gets the same "/x", so an iterator that was matched by name alone would
  // wrongly open the local file.
  other->AddPath(u"/x", false);
  std::unique_ptr<rio_dir> otherRoot(other->OpenRoot());
  std::unique_ptr<i_dir::iterator> foreign(otherRoot->CreateIterator());
  ASSERT_TRUE(foreign);
  EXPECT_EQ(root->OpenFileAt(foreign.get(), false), nullptr);
  EXPECT_EQ(Taken(*root), Common::kErrFileOpen);
  std::unique_ptr<i_dir::iterator> self(root->GetSelfIterator());
  // A self iterator stands for a directory, and the root in this case, so it can't name a file to
  // open.
  EXPECT_EQ(root->OpenFileReadWrite(self.get(), false), nullptr);
  EXPECT_EQ(Taken(*root), Common::kErrFileOpen);
  FirstSectorRequest request{ControlCode('G', 'P', 'H', 'L'), 0, foreign.get(), 0};
  root->Control(&request);
  EXPECT_EQ(Taken(*root), Common::kErrFileOpen);

  std::unique_ptr<i_dir::iterator> own(root->GetEntryIterator(u"x"));
  request.entry = own.get();
  root->Control(&request);
  EXPECT_FALSE(root->HasError());
  // The test driver reports 100 plus the node index as first sector, which proves that the request
  // reached the right node.
  EXPECT_EQ(request.sector, 100 + d()->Find(u"/x"));
  std::unique_ptr<ri_file> f(root->OpenFileAt(own.get(), false));
  EXPECT_TRUE(f);
  // Once moved past its end, the iterator is refused with kErrFileEnd, a different code from the
  // kErrFileOpen given for a foreign one.
  own->Next();
  EXPECT_EQ(root->OpenFileAt(own.get(), false), nullptr);
  EXPECT_EQ(Taken(*root), Common::kErrFileEnd);
}

TEST_F(Posix, EntryChangesReachTheDriver) {
  root->Rename(u"x", u"a/y");
  EXPECT_FALSE(root->HasError());
  EXPECT_NE(d()->Find(u"/a/y"), UINT64_MAX);
  // Moving "a" to "a/b/a" would put a directory inside itself and cut it off from the root, so it
  // has to fail.
  root->Rename(u"a", u"a/b/a");
  EXPECT_EQ(Taken(*root), Common::kErrFileRename);
  // The target is stored as written and not resolved, since a link's target is read relative to
  // where the link lies.
  root->CreateSymlink(u"a/s", u"../x", 0, 0);
  EXPECT_EQ(d()->nodes[d()->Find(u"/a/s")].target, u"../x");
  // The new name comes first, the existing file second. Both names then lead to one node, so the
  // changes made through "h" below also apply to "a/y".
  root->CreateHardLink(u"h", u"a/y");
  EXPECT_EQ(d()->Find(u"/h"), d()->Find(u"/a/y"));
  root->SetPermissions(u"h", 0640);
  EXPECT_EQ(d()->nodes[d()->Find(u"/h")].mode, 0640u);
  SetTimesRequest times{ControlCode('S', 'T', 'M', 'E'), 0, u"h", 1, 2, 3};
  root->Control(&times);
  EXPECT_FALSE(root->HasError());
  EXPECT_EQ(d()->nodes[d()->Find(u"/h")].times[2], 3u);
  root->SetOwner(u"h", 1, 2);
  EXPECT_EQ(Taken(*root), Common::kErrNotSupported);
  // A named fork opens as a file of its own where the driver keeps it.
  d()->nodes[d()->Find(u"/h")].data = "forked";
  const struct {
    const char16_t* name;
    const char16_t* fork;
    uint32_t code;
  } forks[] = {
      {u"h", u"alt", 0},
      {u"a/y", u"alt", 0},
      {u"h", u"rsrc", Common::kErrNotSupported},
      {u"h", u"", Common::kErrFileOpen},
      {u"h", nullptr, Common::kErrFileOpen},
      {u"absent", u"alt", Common::kErrFileNotFound},
      {nullptr, u"alt", Common::kErrFileOpen},
  };
  for (const auto& f : forks) {
    OpenForkRequest open{ControlCode('O', 'F', 'R', 'K'), 0, f.name, f.fork, nullptr};
    // The opened file comes back in open.file and belongs to the caller; it stays null on failure,
    // and the unique_ptr can take it either way.
    root->Control(&open);
    std::unique_ptr<rio_file> file(open.file);
    EXPECT_EQ(Taken(*root), f.code) << (f.name ? std::string(f.name, f.name + 1) : "null");
    EXPECT_EQ(file != nullptr, f.code == 0);
    if (!file) continue;
    char got[6] = {};
    uint32_t n = 0;
    file->Read(got, sizeof got, n);
    // got has room for exactly the six bytes of "forked" and no terminator, so the length has to
    // come from n.
    EXPECT_EQ(std::string(got, n), "forked");
  }
  std::unique_ptr<rio_dir> b(root->OpenDirectory(u"a/b"));
  // "." removes the directory that the object itself stands for. The same name on the root is
  // refused.
  b->RemoveDirectory(u".");
  EXPECT_FALSE(b->HasError());
  EXPECT_EQ(d()->Find(u"/a/b"), UINT64_MAX);
  uint32_t unknown[4] = {ControlCode('Z', 'Z', 'Z', 'Z')};
  root->Control(unknown);
  EXPECT_EQ(Taken(*root), Common::kErrNotSupported);
}

bool MutexFree(Common::Mutex& m) { return TestFakes::FreeForOthers(m); }

TEST_F(Posix, ADriverThrowingOnEveryCallLeavesAClearErrorAndNoLock) {
  d()->nodes[d()->Find(u"/x")].data = "x";
  // The iterator and the file are opened while the driver still works, because their own calls are
  // to be tested once it fails.
  std::unique_ptr<i_dir::iterator> it(root->GetEntryIterator(u"x"));
  std::unique_ptr<rio_file> f(root->OpenFileReadWrite(u"x", false));
  ASSERT_TRUE(it && f);
  // Emptied so that names resolved during the setup can't spare the calls below a visit to the
  // driver.
  d()->ClearNameCache();
  d()->failAll = true;
  // This succeeds with a failing driver because opening a directory only computes its path.
  auto sub = Dir(u"/sub");
  // Each call is paired with the object that must carry its error. Deleting the results frees
  // anything that was returned by mistake, and does nothing for null.
  std::vector<std::pair<file_object*, std::function<void()>>> calls = {
      {sub.get(), [&] { delete sub->CreateIterator(); }},
      {sub.get(), [&] { delete sub->OpenFile(u"f", false); }},
      {root.get(), [&] { delete root->CreateFile(u"n", false, nullptr); }},
      {root.get(), [&] { root->CreateDirectory(u"n", nullptr); }},
      {root.get(), [&] { root->Rename(u"x", u"y"); }},
      {root.get(), [&] {
         uint64_t t, fr, av;
         root->GetVolumeInfo(t, fr, av);
       }},
      {it.get(), [&] { it->GetSize(); }},
      {f.get(), [&] {
         uint32_t n = 0;
         f->Write("a", 1, n);
       }},
  };
  for (auto& c : calls) {
    c.second();
    // The error is taken after each call, since root appears in several rows and one left over
    // could hide a missing error in the next.
    const uint32_t code = c.first->TakeError().Code();
    EXPECT_NE(code, 0u);
    EXPECT_TRUE(MutexFree(d()->ObjectMutex()));
  }
  EXPECT_EQ(d()->counters.changes, 0);
  // Switched off before the file, the iterator and the rig are destroyed at the end of the test,
  // so closing them meets a working driver.
  d()->failAll = false;
}

}  // namespace

namespace {

TEST_F(Posix, BackupAndRestoreOfOneEntry) {
  d()->nodes[d()->Find(u"/x")].data = "payload";
  TestFakes::RecordingSinks sinks;
  BackupControlRequest request{ControlCode('B', 'K', 'U', 'P'), 0, {&sinks, nullptr, 0}, nullptr};
  root->Control(&request);
  EXPECT_FALSE(root->HasError());
  TestFakes::NamedId x(u"x");
  request.entry = &x;
  // With a null entry the directory itself is backed up; with an identifier it is the named child.
  // The sinks are shared by the three requests, so the log also checks their order.
  root->Control(&request);
  EXPECT_FALSE(root->HasError());
  auto a = Dir(u"/a");
  request.entry = nullptr;
  a->Control(&request);
  EXPECT_FALSE(a->HasError());
  // The text after "dir" is the node index: 0 for the root, then that of "/a". It is built as one
  // digit, which holds only for indexes up to 9.
  EXPECT_EQ(sinks.log, (std::vector<std::string>{"1:dir0", "4:payload", "1:dir" + std::string(1, char('0' + d()->Find(u"/a")))}));
  EXPECT_TRUE(MutexFree(d()->ObjectMutex()));

  // The length is given because the text holds NUL bytes; without it the string would end after
  // the first byte.
  TestFakes::ScriptedSource source({{BackupPieceKind::kAttributes, std::string("\x20\0\0\0", 4)},
                                    {BackupPieceKind::kContent, "restored"}});
  RestoreControlRequest restore{ControlCode('R', 'S', 'T', 'R'), 0, {&source, nullptr, 0}, u".."};
  // A restore names a new child of the directory, so ".." is refused. The same request then
  // succeeds when only its name is changed.
  a->Control(&restore);
  EXPECT_EQ(Taken(*a), Common::kErrFileNotFound);
  restore.name = u"r";
  a->Control(&restore);
  EXPECT_FALSE(a->HasError());
  EXPECT_EQ(d()->nodes[d()->Find(u"/a/r")].data, "restored");
  // Backup and restore open driver files of their own, and none may stay open after the calls.
  EXPECT_EQ(d()->liveFiles, 0);
}

}  // namespace
