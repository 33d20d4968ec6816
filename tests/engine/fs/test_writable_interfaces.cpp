// The defaults every directory, iterator and writable file inherits, and
// the release order of a mount's guards.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/file.h"
#include "common/line_tag.h"
#include "engine/fs/mount_wrappers.h"
#include "tests/fakes/fake_directory_base.h"

namespace {

// Counts the BareDirectory objects now alive. The tests compare it with an earlier value to find
// copies that were made and never deleted.
int g_liveDirectories = 0;

// Serves only what the interfaces require; "." opens another of itself.
class BareDirectory : public Fakes::StubDirectory {
 public:
  BareDirectory() { ++g_liveDirectories; }
  ~BareDirectory() override { --g_liveDirectories; }
  // The caller owns the directory it gets and has to delete it. Any name other than "." leaves the
  // file-not-found error and returns null.
  rio_dir* OpenDirectory(const char16_t* name) override {
    if (std::u16string(name) == u".") return new BareDirectory();
    ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileNotFound));
    return nullptr;
  }
  // Fails each time with a disk-full error, so a test can check that a default built on it passes
  // on both the null and that error.
  rio_file* CreateFile(const char16_t*, bool, const void*) override {
    ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrDiskFull));
    return nullptr;
  }
  using StubDirectory::OpenDirectoryPath;
};

// An identifier that cannot be copied, used to make LocateEntry fail after it has been called with
// a valid entry.
class NoCloneId : public file_identifier {
 public:
  file_identifier* Clone() const override { return nullptr; }
  const char16_t* GetName() const override { return u"x"; }
};

// Gives only a name, a size of 42 and a few fixed answers, so anything else read through it comes
// from the interface's own defaults.
class BareIterator : public i_dir::iterator {
 public:
  void Next() override {}
  file_identifier* GetIdentifier() override { return nullptr; }
  const char16_t* GetName() override { return u"name"; }
  uint64_t GetSize() override { return 42; }
  uint32_t GetFileType() override { return 0; }
};

// A file with no data and a single position, which reads, writes and size changes leave as it is.
// Its end is taken to be at 100, so SeekEnd(5) moves to 105.
class BareFile : public rio_file {
 public:
  void Read(void*, uint32_t, uint32_t& count) override { count = 0; }
  void Write(const void*, uint32_t, uint32_t& count) override { count = 0; }
  void SetSize(uint64_t) override {}
  void Seek(uint64_t position) override { at_ = position; }
  // Moves by the offset and returns the new position, so Tell(0) only asks. A negative offset
  // works through unsigned wraparound: from 17, Tell(-7) gives 10.
  uint64_t Tell(int64_t offset) override { return at_ += offset; }
  uint64_t SeekEnd(uint64_t offset) override { return at_ = 100 + offset; }

 private:
  uint64_t at_ = 0;
};

// Each operation that a directory does not provide must report that itself. The casts to o_dir
// reach the writable half, so that Control is checked through both halves of the object.
TEST(WritableInterfaces, NotSupportedDefaultsReplaceTheLastError) {
  BareDirectory dir;
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"SetFileAttributes", [&] { static_cast<o_dir&>(dir).SetFileAttributes(u"a", 1); }},
      {"SetOwner", [&] { dir.SetOwner(u"a", 1, 2); }},
      {"CreateHardLink", [&] { dir.CreateHardLink(u"a", u"b"); }},
      {"CreateSymlink", [&] { dir.CreateSymlink(u"a", u"b", 0, 0); }},
      {"SetAttributes", [&] { dir.SetAttributes(u"a", nullptr); }},
      {"SetPermissions", [&] { dir.SetPermissions(u"a", 0644); }},
      {"CreateNode", [&] { dir.CreateNode(u"a", 3, 0644, 0, 0); }},
      {"Control", [&] { uint32_t request[2] = {0x11223344, 0}; dir.Control(request); }},
      {"writable half's Control", [&] { uint32_t request[2] = {0x11223344, 0}; static_cast<o_dir&>(dir).Control(request); }},
      {"EnableNotification", [&] { dir.EnableNotification(nullptr); }},
      {"RearmNotification", [&] { dir.RearmNotification(); }},
      {"OpenSpecialDirectory", [&] { EXPECT_EQ(dir.OpenSpecialDirectory(3), nullptr); }},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.first);
    // A different error is set before each call. Finding kErrNotSupported afterwards proves that
    // the call replaced it, and not that it was still there from the previous case.
    dir.ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileRead));
    call.second();
    EXPECT_EQ(dir.LastError().Code(), Common::kErrNotSupported);
    EXPECT_EQ(dir.LastError().Text(), u"The operation is not supported.");
  }
}

TEST(WritableInterfaces, ReadSideDefaults) {
  BareDirectory dir;
  EXPECT_EQ(dir.GetCapabilities(), 0x89u);
  // The values start non-zero, so a sum of 0 shows that the default wrote to them even though it
  // also reports an error.
  uint64_t total = 1, free = 2, available = 3;
  dir.GetVolumeInfo(total, free, available);
  EXPECT_EQ(total + free + available, 0u);
  // TakeError returns the error and clears it, so the next check cannot pass on this one.
  EXPECT_EQ(dir.TakeError().Code(), Common::kErrNotSupported);
  char16_t label[4] = {u'a', u'b', 0, 0};
  dir.GetVolumeLabel(label, 4);
  EXPECT_EQ(label[0], 0);
  EXPECT_EQ(dir.TakeError().Code(), Common::kErrNotSupported);
  // A null buffer of length 0 has no room even for the terminator, so the call must return without
  // writing.
  dir.GetVolumeLabel(nullptr, 0);
  EXPECT_TRUE(dir.IsSeparator(u'/') && dir.IsSeparator(u'\\') && !dir.IsSeparator(u':'));
  EXPECT_EQ(dir.GetSeparator(), u'\\');
  EXPECT_EQ(dir.GetReserved() + dir.QueryWord() + dir.QueryEntryWord(u"a", true), 0u);
  EXPECT_EQ(dir.QueryPairWords(nullptr), (std::pair<uint32_t, uint32_t>(0, 0)));

  BareIterator it;
  // The display name falls back on GetName and the allocated size on GetSize, which is why "name"
  // and 42 appear again.
  EXPECT_EQ(std::u16string(it.GetDisplayName()), u"name");
  EXPECT_EQ(it.GetShortName(), nullptr);
  EXPECT_EQ(it.GetAllocatedSize(), 42u);
  EXPECT_EQ(it.GetLinkCount(), 1u);
  EXPECT_EQ(it.GetSubdirectoriesFlag(), 1u);
  EXPECT_EQ(it.GetPrincipalName(), nullptr);
  for (uint32_t word : {it.GetAttributes(), it.GetMode(), it.GetUid(), it.GetGid()}) EXPECT_EQ(word, 0xFFFFFFFFu);
  EXPECT_EQ(it.GetModificationTime() + it.GetChangeTime() + it.GetCreationTime() + it.GetAccessTime(), 0u);
  EXPECT_FALSE(it.IsHidden());
  EXPECT_EQ(it.GetLinkTarget(), nullptr);
  EXPECT_FALSE(it.HasError());
}

// These defaults are built from other methods of the directory, so the checks follow how a null
// result and its error travel through them.
TEST(WritableInterfaces, ComposedDefaults) {
  BareDirectory dir;
  // The writable half's CreateFile over a failing CreateFile: null, not the
  // address of a half of nothing, with CreateFile's error.
  o_dir& writable = dir;
  EXPECT_EQ(writable.CreateFile(u"f", false, nullptr), nullptr);
  EXPECT_EQ(dir.LastError().Code(), Common::kErrDiskFull);
  EXPECT_EQ(writable.OpenDirectory(u"missing"), nullptr);
  EXPECT_EQ(dir.TakeError().Code(), Common::kErrFileNotFound);
  // The same name gives kErrNotSupported here, not the kErrFileNotFound that OpenDirectory leaves
  // for it.
  EXPECT_EQ(writable.OpenDirectoryPath(u"missing"), nullptr);
  EXPECT_EQ(dir.TakeError().Code(), Common::kErrNotSupported);

  // Duplicate opens "." again; the copy goes on its own.
  const int live = g_liveDirectories;
  // Duplicate hands over a new object that the caller has to delete.
  rio_dir* copy = dir.Duplicate();
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, &dir);
  EXPECT_EQ(g_liveDirectories, live + 1);
  delete copy;
  // This copy stays alive until the test ends, so it still counts in the last check below.
  std::unique_ptr<rio_dir> again(dir.Duplicate());
  EXPECT_TRUE(again);

  // A failed Clone leaves two nulls and no directory behind.
  NoCloneId id;
  const std::pair<ri_dir*, file_identifier*> found = dir.LocateEntry(&id);
  EXPECT_EQ(found.first, nullptr);
  EXPECT_EQ(found.second, nullptr);
  EXPECT_EQ(dir.LastError().Code(), Common::kErrNoMemory);
  // The one extra directory is `again`. Any directory that LocateEntry opened before Clone failed
  // must already be deleted.
  EXPECT_EQ(g_liveDirectories, live + 1);
}

// Makes its companion, or fails to.
class Maker : public i_dir::companion_maker {
 public:
  explicit Maker(bool works) : works_(works) {}
  void* MakeCompanion() override { return works_ ? &made : nullptr; }
  int made = 0;

 private:
  bool works_;
};

// Keeps a reference to the test's counter, so the counter has to outlive the sink.
class CountedSink : public i_dir::notification {
 public:
  explicit CountedSink(int& alive) : alive_(alive) { ++alive_; }
  ~CountedSink() override { --alive_; }
  void OnChange(i_dir&) override {}

 private:
  int& alive_;
};

TEST(WritableInterfaces, DirectoryKindsNoticesAndDuplicates) {
  BareDirectory dir;
  EXPECT_EQ(dir.GetFileType(), 137u);
  EXPECT_FALSE(dir.IsHostFileSystem());
  int alive = 0;
  // A new sink starts with one reference. AddRef makes two, the first Release leaves one and the
  // sink alive, and the second deletes it. The count only works out if the refused
  // EnableNotification neither kept nor dropped a reference.
  auto* sink = new CountedSink(alive);
  dir.EnableNotification(sink);
  EXPECT_EQ(dir.TakeError().Code(), Common::kErrNotSupported);
  dir.RearmNotification();
  EXPECT_EQ(dir.TakeError().Code(), Common::kErrNotSupported);
  // The last reference deletes the sink, and only the last.
  sink->AddRef();
  sink->Release();
  EXPECT_EQ(alive, 1);
  sink->Release();
  EXPECT_EQ(alive, 0);

  const int live = g_liveDirectories;
  // Without a maker the directory alone is duplicated and the second half of the pair is null.
  const std::pair<ri_dir*, void*> plain = dir.DuplicateWith(nullptr, 5);
  ASSERT_NE(plain.first, nullptr);
  EXPECT_EQ(plain.second, nullptr);
  delete plain.first;
  Maker works(true);
  const std::pair<ri_dir*, void*> both = dir.DuplicateWith(&works, 0);
  ASSERT_NE(both.first, nullptr);
  EXPECT_EQ(both.second, &works.made);
  delete both.first;
  Maker fails(false);
  // When the maker gives null the duplicated directory must not come back alone: both halves are
  // null and the error is kErrNoMemory.
  const std::pair<ri_dir*, void*> none = dir.DuplicateWith(&fails, 0);
  EXPECT_EQ(none.first, nullptr);
  EXPECT_EQ(none.second, nullptr);
  EXPECT_EQ(dir.TakeError().Code(), Common::kErrNoMemory);
  // The two successful copies were deleted above, so any surplus would be the directory of the
  // failed call.
  EXPECT_EQ(g_liveDirectories, live) << "nothing half-made is left";
}

TEST(WritableInterfaces, FileDefaults) {
  BareFile file;
  file.LockExclusive(0, 10, false);
  const Common::Error first = file.LastError();
  EXPECT_EQ(first.Code(), Common::kErrNotSupported);
  file.LockExclusive(0, 10, true);
  // Equal line tags show that both values of the flag end in the same refusal, raised at one
  // place.
  EXPECT_EQ(file.LastError().LineTag(), first.LineTag());
  // Clears the lock error, so that the last check speaks only for Seek, Tell and Flush.
  file.TakeError();
  // One position, whichever half moves it.
  static_cast<ri_file&>(file).Seek(17);
  EXPECT_EQ(static_cast<ro_file&>(file).Tell(0), 17u);
  static_cast<ro_file&>(file).Flush();
  EXPECT_FALSE(file.HasError());
}

// Writes its number to a shared log when it is destroyed, which makes the order of release
// visible.
struct Recorder : OrvCommon::Guard {
  Recorder(std::vector<int>& log, int n) : log(log), n(n) {}
  ~Recorder() override { log.push_back(n); }
  std::vector<int>& log;
  int n;
};

TEST(WritableInterfaces, GuardsGoFrontToBack) {
  // Declared outside the block, because the guards write to it while the list is being destroyed.
  std::vector<int> log;
  {
    OrvCommon::GuardList list;
    // The list holds the only reference to each guard, so destroying the list is what destroys
    // them.
    for (int n = 1; n <= 3; ++n) list.Append(std::make_shared<Recorder>(log, n));
  }
  // The guards go in the order they were appended, the opposite of how local variables would be
  // destroyed.
  EXPECT_EQ(log, (std::vector<int>{1, 2, 3}));
}

}  // namespace
