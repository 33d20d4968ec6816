// The Windows-style tree over the test driver: drive-letter paths, the
// driver form, navigation, entry operations and hostile names.
#include <gtest/gtest.h>

#include <memory>

#include "tests/fsdrivers/framework/object_driver_rig.h"

namespace {

using ObjectRig::Taken;
using TestFakes::WindowsDriver;

TEST(WindowsPaths, CombineWindowsPath) {
  struct Case {
    const char16_t* base;
    const char16_t* input;
    bool ok;
    const char16_t* result;
  } cases[] = {
      {u"C:\\", u"a", true, u"C:\\a\\"},
      {u"C:\\a\\", u"b/c", true, u"C:\\a\\b\\c\\"},
      {u"C:\\a\\b\\", u"..", true, u"C:\\a\\"},
      {u"C:\\", u"..", true, u""},
      {u"C:\\a\\", u"\\x", true, u"C:\\x\\"},
      {u"C:\\a\\", u".\\b\\\\c\\", true, u"C:\\a\\b\\c\\"},
      {u"C:\\a\\", u"d:\\x", true, u"D:\\x\\"},
      {u"C:\\a\\", u"D:x", true, u"D:\\x\\"},
      {u"C:\\a\\", u"c:x", true, u"C:\\a\\x\\"},
      {u"", u"c:", true, u"C:\\"},
      {u"C:\\", u"x. .", true, u"C:\\x\\"},
      {u"C:\\", u"", false, u""},
      {u"", u"\\x", false, u""},
      {u"", u"a", false, u""},
      {u"C:\\", u"a*b", false, u""},
      {u"C:\\", u"ab:c", false, u""},
      {u"C:\\", u"a:b", true, u"A:\\b\\"},
      {u"C:\\", u"...", false, u""},
      {u"C:\\", u"\\\\?\\C:\\a", true, u"C:\\a\\"},
      {u"C:\\", u"\\\\srv\\share\\a\\..\\b", true, u"\\\\srv\\share\\b\\"},
      {u"\\\\srv\\share\\a\\", u"\\c", true, u"\\\\srv\\share\\c\\"},
  };
  for (const auto& c : cases) {
    std::u16string out = u"unchanged";
    // A good result ends in a backslash. A drive letter equal to the base's, in either case,
    // continues from the base: "c:x" on "C:\a\" gives "C:\a\x\". Another letter starts at that
    // drive's root: "D:x" gives "D:\x\". Climbing above "C:\" gives an empty path, which is still
    // a success. When the call fails, the content of out is not checked.
    EXPECT_EQ(CombineWindowsPath(c.base, out, c.input, false), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.result);
    }
  }
  std::u16string out;
  // One name may have up to 255 characters; 256 is one too many.
  EXPECT_FALSE(CombineWindowsPath(u"C:\\", out, (std::u16string(256, u'n')).c_str(), false));
  EXPECT_TRUE(CombineWindowsPath(u"C:\\", out, (std::u16string(255, u'n')).c_str(), false));
  // The last argument admits a stream name after a colon; without it "ab:c" is refused in the
  // table above.
  EXPECT_TRUE(CombineWindowsPath(u"C:\\", out, u"a:stream", true));
}

TEST(WindowsPaths, FileNamesDriverFormAndLeafSplit) {
  for (const char16_t* bad : {u"", u".", u"..", u" . ", u"a\\b", u"a/b", u"a:b", u"a?", u"\x01"})
    EXPECT_FALSE(IsValidFileName(bad, false));
  // A trailing dot is valid here, whereas names made only of dots and spaces, such as " . ", are
  // not.
  for (const char16_t* good : {u"a", u".a", u"a.", u"a b"}) EXPECT_TRUE(IsValidFileName(good, false));
  // With true the function tests for a drive name instead: one letter and a colon, so "a" is now
  // refused.
  EXPECT_TRUE(IsValidFileName(u"c:", true));
  EXPECT_FALSE(IsValidFileName(u"cc", true));
  EXPECT_FALSE(IsValidFileName(u"a", true));
  struct Form {
    const char16_t* path;
    const char16_t* driver;
  } forms[] = {{u"C:\\", u"/"}, {u"", u"/"}, {u"C:\\Windows\\System32\\", u"/Windows/System32"}, {u"D:\\x\\", u"/x"}};
  // The driver form drops the drive, uses forward slashes and has no trailing one. "D:\x\" becomes
  // "/x" just as "C:\x\" would, so the drive has to be checked before this conversion wherever it
  // matters.
  for (const auto& f : forms) EXPECT_EQ(WindowsToDriverPath(f.path), f.driver);
  std::u16string parent, leaf;
  SplitWindowsPath(u"C:\\a\\b\\", parent, leaf);
  // The parent keeps its trailing backslash and can serve as a base again, while the leaf has
  // none.
  EXPECT_EQ(parent, u"C:\\a\\");
  EXPECT_EQ(leaf, u"b");
}

// The same tree as a driver sees it, with forward slashes, while the opened objects give
// drive-letter paths. root is declared after rig and is therefore destroyed before it.
struct Windows : ::testing::Test {
  ObjectRig::Rig<WindowsDriver> rig;
  WindowsDriver* d() { return rig.driver; }
  std::unique_ptr<rio_dir> root{nullptr};
  void SetUp() override {
    d()->AddPath(u"/a/b");
    d()->AddPath(u"/sub/file.txt", false);
    d()->AddPath(u"/x", false);
    root.reset(d()->OpenRoot());
  }
  std::unique_ptr<rio_dir> Dir(const char16_t* path) { return std::unique_ptr<rio_dir>(d()->OpenDirectory(path)); }
};

TEST_F(Windows, NavigationAndTheDriveTest) {
  EXPECT_EQ(std::u16string(root->GetPath()), u"C:\\");
  // Climbing from the root directory stays at "C:\", while the handler's own open further down
  // turns ".." into an empty path.
  std::unique_ptr<rio_dir> up(root->OpenDirectory(u".."));
  EXPECT_EQ(std::u16string(up->GetPath()), u"C:\\");
  std::unique_ptr<rio_dir> ab(root->OpenDirectory(u"a/b"));
  EXPECT_EQ(std::u16string(ab->GetPath()), u"C:\\a\\b\\");
  EXPECT_EQ(root->OpenDirectory(u"D:\\x"), nullptr);
  EXPECT_EQ(Taken(*root), Common::kErrFileOpen);
  // The handler's own open takes another drive, but nothing resolves there.
  auto other = Dir(u"D:\\x");
  ASSERT_TRUE(other);
  EXPECT_EQ(std::u16string(other->GetPath()), u"D:\\x\\");
  EXPECT_EQ(other->CreateIterator(), nullptr);
  EXPECT_EQ(Taken(*other), Common::kErrFileOpen);
  // Above the root: an empty path, where single names are drive names.
  auto empty = Dir(u"..");
  ASSERT_TRUE(empty);
  EXPECT_EQ(std::u16string(empty->GetPath()), u"");
  EXPECT_EQ(empty->CreateIterator(), nullptr);
  EXPECT_EQ(Taken(*empty), Common::kErrFileOpen);
  EXPECT_EQ(empty->GetEntryIterator(u"a"), nullptr);
  EXPECT_EQ(Taken(*empty), Common::kErrFileOpen);
  std::unique_ptr<rio_dir> drive(empty->OpenDirectory(u"C:"));
  EXPECT_EQ(std::u16string(drive->GetPath()), u"C:\\");
  // A character that no name may hold is refused at once. There is no directory object yet to
  // carry an error, so null is the whole answer.
  EXPECT_EQ(Dir(u"a\x01"), nullptr);

  auto missing = Dir(u"nope");
  // As long as the path is well formed, a missing directory opens; the lookup fails only when its
  // entries are asked for.
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->CreateIterator(), nullptr);
  EXPECT_EQ(Taken(*missing), Common::kErrFileNotFound);
}

TEST_F(Windows, EntriesSelfIteratorLabelAndLocation) {
  for (const char16_t* bad : {u"a\\b", u"..", u"."}) {
    EXPECT_EQ(root->GetEntryIterator(bad), nullptr);
    EXPECT_EQ(Taken(*root), Common::kErrFileOpen);
  }
  // Trailing dots and spaces are cut before the lookup, so "x. " finds the entry "x".
  std::unique_ptr<i_dir::iterator> trimmed(root->GetEntryIterator(u"x. "));
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(std::u16string(trimmed->GetName()), u"x");
  std::unique_ptr<i_dir::iterator> self(root->GetSelfIterator());
  // The root's own entry is named after the drive, without the backslash that its path has.
  EXPECT_EQ(std::u16string(self->GetName()), u"C:");
  EXPECT_EQ(self->GetFileType(), 0x83u);
  self->Next();
  EXPECT_EQ(Taken(*self), Common::kErrNotSupported);
  auto a = Dir(u"a");
  std::unique_ptr<i_dir::iterator> entry(a->GetSelfIterator());
  EXPECT_EQ(std::u16string(entry->GetName()), u"a");
  // Filled so that the check below can tell an emptied buffer from one that was never touched.
  char16_t label[8] = {u'z'};
  a->GetVolumeLabel(label, 8);
  EXPECT_EQ(Taken(*a), Common::kErrNotSupported);
  EXPECT_EQ(label[0], 0);
  // A size of 0 leaves no room even for a terminator, and the call must accept that without an
  // error.
  root->GetVolumeLabel(label, 0);
  EXPECT_FALSE(root->HasError());

  auto ab = Dir(u"a\\b"), again = Dir(u"a"), ab2 = Dir(u"ab");
  // 1 means that the other directory lies below this one, 0 the same place, 2 neither. "C:\ab\"
  // shares its first letters with "C:\a\" but is no child of it, and the answer is not symmetric:
  // b against a gives 2.
  EXPECT_EQ(a->CompareLocation(ab.get()), 1u);
  EXPECT_EQ(a->CompareLocation(again.get()), 0u);
  EXPECT_EQ(a->CompareLocation(ab2.get()), 2u);
  EXPECT_EQ(ab->CompareLocation(a.get()), 2u);
  // A case-blind driver compares the normalised texts.
  d()->upperCase = true;
  auto upper = Dir(u"A\\B");
  // a was opened before the flag was set, so the comparison has to apply the driver's casing when
  // it runs and can't rely on the text fixed at opening.
  EXPECT_EQ(a->CompareLocation(upper.get()), 1u);
}

TEST_F(Windows, OpensCreatesAndUncachedModes) {
  d()->nodes[d()->Find(u"/sub/file.txt")].data = "text";
  std::unique_ptr<ri_file> f(root->OpenFile(u"sub\\file.txt", false));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->GetSize(), 4u);
  f.reset();
  // With the parent missing, an open reports kErrFileNotFound, while creating a file or a
  // directory reports kErrFileCreate.
  EXPECT_EQ(root->OpenFile(u"m\\x", false), nullptr);
  EXPECT_EQ(Taken(*root), Common::kErrFileNotFound);
  EXPECT_EQ(root->CreateFile(u"m\\x", false, nullptr), nullptr);
  EXPECT_EQ(Taken(*root), Common::kErrFileCreate);
  root->CreateDirectory(u"m\\x", nullptr);
  EXPECT_EQ(Taken(*root), Common::kErrFileCreate);
  std::unique_ptr<rio_file> created(root->CreateFile(u"sub/file.txt", false, nullptr));
  ASSERT_TRUE(created);
  // The file held four bytes, so a size of 0 shows that creating over it emptied it.
  EXPECT_EQ(created->GetSize(), 0u);
  created.reset();

  NoCacheRequest request{ControlCode('N', 'C', 'D', 'R'), 0, nullptr};
  root->Control(&request);
  ASSERT_NE(request.part, nullptr);
  d()->nodes[d()->Find(u"/x")].data = "xxxx";
  struct Case {
    uint32_t mode;
    const char16_t* name;
    uint32_t code;
    uint64_t size;
  } cases[] = {{1, u"sub\\file.txt", Common::kErrFileOpen, 4}, {2, u"a/b", Common::kErrFileCreate, 4},
               {1, u"x", 0, 4}, {2, u"x", 0, 4}, {0, u"x", 0, 0}, {2, u"new", 0, 0}};
  // Uncached opens take a single name, so either kind of separator is refused, with a code that
  // depends on the mode. size is that of "/x" after each row: mode 0 cuts it to 0, and the last
  // row, which creates "new", therefore still expects 0.
  for (const auto& c : cases) {
    std::unique_ptr<rio_file> u(request.part->OpenUncached(c.name, c.mode, false));
    EXPECT_EQ(Taken(*root), c.code);
    EXPECT_EQ(d()->nodes[d()->Find(u"/x")].data.size(), c.size);
  }
  EXPECT_NE(d()->Find(u"/new"), UINT64_MAX);
}

TEST_F(Windows, EntryChangesAndControls) {
  root->RemoveDirectory(u".");
  EXPECT_EQ(Taken(*root), Common::kErrFileDelete);
  auto b = Dir(u"a\\b");
  // Here "." means the directory the object stands for, and it goes; on the root above, the same
  // call must fail.
  b->RemoveDirectory(u".");
  EXPECT_FALSE(b->HasError());
  EXPECT_EQ(d()->Find(u"/a/b"), UINT64_MAX);
  // The drive letter is not looked at for the whole-path operations.
  root->Rename(u"D:\\x", u"y");
  EXPECT_FALSE(root->HasError());
  EXPECT_NE(d()->Find(u"/y"), UINT64_MAX);
  root->SetFileAttributes(u"y", 0x20);
  EXPECT_EQ(d()->nodes[d()->Find(u"/y")].attributes, 0x20u);
  root->SetPermissions(u"y", 0600);
  EXPECT_EQ(Taken(*root), Common::kErrNotSupported);
  // The times reach a Windows-style driver too.
  SetTimesRequest times{ControlCode('S', 'T', 'M', 'E'), 0, u"y", 4, 5, 6};
  root->Control(&times);
  EXPECT_FALSE(root->HasError());
  EXPECT_EQ(d()->nodes[d()->Find(u"/y")].times[0], 4u);
  // The three values land in order, 4 to index 0 and 6 to index 2, so checking both ends catches a
  // swap.
  EXPECT_EQ(d()->nodes[d()->Find(u"/y")].times[2], 6u);
  SetTimesRequest missing{ControlCode('S', 'T', 'M', 'E'), 0, u"absent", 4, 5, 6};
  root->Control(&missing);
  EXPECT_EQ(Taken(*root), Common::kErrFileNotFound);

  uint32_t mkff[4] = {ControlCode('M', 'K', 'F', 'F')};
  auto a = Dir(u"a");
  a->Control(mkff);
  EXPECT_EQ(Taken(*a), Common::kErrNotSupported);
  // Only the root takes this request. The driver's count of 1 below proves that the refused call
  // on the subdirectory never reached it.
  root->Control(mkff);
  EXPECT_FALSE(root->HasError());
  EXPECT_EQ(d()->mkff, 1);

  // After a short name is set, resolved paths are walked again.
  auto a2 = Dir(u"a");
  // Listing the directory resolves its path and so fills the prefix cache; without it the check
  // for an empty cache below would prove nothing.
  delete a2->CreateIterator();
  ShortNameRequest shortName{ControlCode('S', 'S', 'F', 'N'), 0, u"a", u"A~1"};
  root->Control(&shortName);
  EXPECT_FALSE(root->HasError());
  EXPECT_EQ(d()->CachedPrefixes(), 0u);
  // The long name must be a single entry name. With a separator in it the request fails with
  // kErrFileRename.
  ShortNameRequest bad{ControlCode('S', 'S', 'F', 'N'), 0, u"a\\b", u"B"};
  root->Control(&bad);
  EXPECT_EQ(Taken(*root), Common::kErrFileRename);
  uint32_t unknown[4] = {ControlCode('Q', 'Q', 'Q', 'Q')};
  root->Control(unknown);
  EXPECT_EQ(Taken(*root), Common::kErrNotSupported);
}

TEST_F(Windows, HostileOnDiskNamesAreNotFollowed) {
  // Added as raw entries under node 0, the root. A path would treat these texts as steps,
  // separators or a drive.
  for (const char16_t* raw : {u"..", u".", u"a\\b", u"a/b", u"c:"}) d()->Add(0, raw, true);
  std::unique_ptr<i_dir::iterator> it(root->CreateIterator());
  int refused = 0;
  // The iterator reports its end as an error, and that ends the loop.
  while (!it->HasError()) {
    const std::u16string name = it->GetName();
    std::unique_ptr<rio_dir> opened(root->OpenDirectoryAt(it.get()));
    if (opened) {
      // Whatever opened stays a child of the root.
      EXPECT_EQ(root->CompareLocation(opened.get()), 1u);
    } else {
      EXPECT_EQ(Taken(*root), Common::kErrFileOpen);
      ++refused;
    }
    it->Next();
  }
  // Every planted name is refused, and the count also proves that the iterator really showed them.
  EXPECT_EQ(refused, 5);
  // A share path has no driver form: the whole-path operations refuse it.
  root->Rename(u"\\\\srv\\share\\x", u"y");
  EXPECT_EQ(Taken(*root), Common::kErrFileRename);
  root->RemoveDirectory(u"\\\\srv\\share\\a");
  EXPECT_EQ(Taken(*root), Common::kErrFileDelete);
  EXPECT_EQ(root->OpenFile(u"\\\\srv\\share\\x", false), nullptr);
  EXPECT_EQ(Taken(*root), Common::kErrFileOpen);
  // None of the refused operations, the rename and the removal included, may have changed the
  // volume.
  EXPECT_EQ(d()->counters.changes, 0);
}

}  // namespace

namespace {

// A plain pointer without a reference of its own, so that the test can read the count of a driver
// it never receives directly. It must not be used once the last object has gone.
WindowsDriver* g_made = nullptr;

FileSystemMountHandler* MakeWindowsDriver(Fdisk::SimpleDisk* device, uint64_t, uint64_t sectors, uint32_t,
                                          const uint8_t*, const uint8_t*, uint32_t) {
  // Returned without taking a reference; the objects opened later are what keep the driver alive.
  g_made = new WindowsDriver(device, sectors);
  g_made->AddPath(u"/docs/readme", false);
  g_made->nodes[g_made->Find(u"/docs/readme")].data = "hello";
  return g_made;
}

TEST(WindowsMount, TheProbesRootKeepsTheDriverUntilTheLastObjectGoes) {
  ObjectRig::Rig<WindowsDriver> rig;  // for its image
  // Only the rig's disk is used. The factory builds a second driver on it, and the root is all the
  // caller gets back.
  std::unique_ptr<rio_dir> root(OpenFileSystemRoot(MakeWindowsDriver, rig.disk.get(), 0, 2048));
  ASSERT_TRUE(root);
  EXPECT_EQ(std::u16string(root->GetPath()), u"C:\\");
  // The root holds the only reference, so nothing remains from the mounting itself.
  EXPECT_EQ(g_made->Count(), 1u);
  std::unique_ptr<rio_dir> docs(root->OpenDirectory(u"docs"));
  std::unique_ptr<i_dir::iterator> it(docs->CreateIterator());
  ASSERT_TRUE(it);
  EXPECT_EQ(std::u16string(it->GetName()), u"readme");
  std::unique_ptr<ri_file> f(docs->OpenFileAt(it.get(), false));
  ASSERT_TRUE(f);
  // Released from the top down, the reverse of the usual order. Each object holds its own
  // reference to the driver, so the file does not depend on the directory or the iterator it was
  // opened through, and the count falls back to 1.
  root.reset();
  docs.reset();
  it.reset();
  EXPECT_EQ(g_made->Count(), 1u);
  char buffer[8] = {};
  uint32_t n = 0;
  // Reading after the directories are gone shows that the file alone keeps the driver working.
  f->Read(buffer, sizeof buffer, n);
  EXPECT_EQ(std::string(buffer, n), "hello");
  f.reset();  // the last object: the driver goes with it (ASan sees any use after)
}

}  // namespace
