// Path resolution over the driver's directory objects: the prefix cache,
// the idle-object trim and the four path-changing operations.
#include <gtest/gtest.h>

#include "common/mutex.h"
#include "tests/fsdrivers/framework/object_driver_rig.h"

namespace {

using ObjectRig::CodeOf;
using TestFakes::PosixDriver;

struct Resolution : ::testing::Test {
  ObjectRig::Rig<PosixDriver> rig;
  PosixDriver* d() { return rig.driver; }
  FileSystemDriver::DirectoryObject* Resolve(const std::u16string& path) {
    Common::MutexGuard lock(d()->ObjectMutex());
    return d()->GetDirectoryObject(path);
  }
};

TEST_F(Resolution, RootNeedsNoLookupAndPrefixesAreLookedUpOnce) {
  const uint64_t c = d()->AddPath(u"/a/b/c");
  EXPECT_EQ(Resolve(u"/")->Id(), 0u);
  EXPECT_EQ(d()->counters.lookups, 0);
  Resolve(u"/a/b");
  EXPECT_EQ(d()->counters.lookups, 2);
  d()->counters.lookedUp.clear();
  EXPECT_EQ(Resolve(u"/a/b/c")->Id(), c);
  EXPECT_EQ(d()->counters.lookedUp, std::vector<std::u16string>{u"c"});
  // Fully cached: no lookup at all.
  Resolve(u"/a/b/c");
  EXPECT_EQ(d()->counters.lookups, 3);
}

TEST_F(Resolution, MissingComponentsAndEmptyComponentsFailWithTheDriversError) {
  d()->AddPath(u"/a");
  d()->AddPath(u"/f", false);
  struct Case {
    const char16_t* path;
    uint32_t code;
  } cases[] = {{u"/x", Common::kErrFileNotFound}, {u"/f", Common::kErrFileOpen}, {u"/f/g", Common::kErrFileOpen},
               // Names that are no entry are refused before the driver is asked.
               {u"/a//b", Common::kErrFileOpen}, {u"/a/..", Common::kErrFileOpen},
               {u"/a/./b", Common::kErrFileOpen}, {u"/..", Common::kErrFileOpen}, {u"//", Common::kErrFileOpen}};
  for (const auto& c : cases) EXPECT_EQ(CodeOf([&] { Resolve(c.path); }), c.code);
  for (const auto& looked : d()->counters.lookedUp) EXPECT_TRUE(IsValidPosixEntryName(looked.c_str()));
  // The path-changing operations refuse such leaves too, and change nothing.
  EXPECT_EQ(CodeOf([&] { d()->RemoveDirectory(u"/a/.."); }), Common::kErrFileOpen);
  EXPECT_EQ(CodeOf([&] { d()->Rename(u"/a", u"/a/.."); }), Common::kErrFileOpen);
  EXPECT_EQ(CodeOf([&] { d()->CreateHardLink(u"/.", u"/f"); }), Common::kErrFileOpen);
  EXPECT_EQ(CodeOf([&] { d()->CreateSymlink(u"/a/", u"x"); }), Common::kErrFileOpen);
  EXPECT_EQ(d()->counters.changes, 0);
  // What resolved before the failure stays cached.
  const int before = d()->counters.lookups;
  Resolve(u"/a");
  EXPECT_EQ(d()->counters.lookups, before);
}

TEST_F(Resolution, OnlyEightIdleDirectoryObjectsStay) {
  for (int i = 0; i < 9; ++i) d()->AddPath(u"/d" + std::u16string(1, static_cast<char16_t>(u'0' + i)));
  for (int i = 0; i < 9; ++i) Resolve(u"/d" + std::u16string(1, static_cast<char16_t>(u'0' + i)));
  EXPECT_EQ(d()->LiveDirectoryObjects(), 8u);
  // The least recently used went; the newest stays without a new object.
  const int opens = d()->counters.directoryOpens;
  Resolve(u"/d8");
  EXPECT_EQ(d()->counters.directoryOpens, opens);
  // Objects in use are never trimmed.
  FileSystemDriver::DirectoryObject* held = Resolve(u"/d0");
  DirectoryUse keep(held);
  for (int i = 1; i < 9; ++i) Resolve(u"/d" + std::u16string(1, static_cast<char16_t>(u'0' + i)));
  EXPECT_EQ(Resolve(u"/d0"), held);
}

TEST_F(Resolution, The257thPrefixEmptiesTheNameCache) {
  for (int i = 0; i < 257; ++i) d()->AddPath(u"/p" + std::u16string(1, static_cast<char16_t>(0x100 + i)));
  for (int i = 0; i < 256; ++i) Resolve(u"/p" + std::u16string(1, static_cast<char16_t>(0x100 + i)));
  EXPECT_EQ(d()->CachedPrefixes(), 256u);
  Resolve(u"/p" + std::u16string(1, static_cast<char16_t>(0x100 + 256)));
  EXPECT_EQ(d()->CachedPrefixes(), 0u);
}

TEST_F(Resolution, RemoveDirectoryRefusesTheRootANonEmptyAndABusyDirectory) {
  d()->AddPath(u"/full/x");
  d()->AddPath(u"/busy");
  d()->AddPath(u"/gone");
  EXPECT_EQ(CodeOf([&] { d()->RemoveDirectory(u"/"); }), Common::kErrFileDelete);
  EXPECT_EQ(CodeOf([&] { d()->RemoveDirectory(u"/full"); }), Common::kErrFileDelete);
  {
    DirectoryUse use(Resolve(u"/busy"));
    EXPECT_EQ(CodeOf([&] { d()->RemoveDirectory(u"/busy"); }), Common::kErrFileDelete);
  }
  EXPECT_EQ(d()->counters.changes, 0);
  EXPECT_EQ(CodeOf([&] { d()->RemoveDirectory(u"/gone"); }), 0u);
  EXPECT_EQ(d()->Find(u"/gone"), UINT64_MAX);
  EXPECT_EQ(CodeOf([&] { Resolve(u"/gone"); }), Common::kErrFileNotFound);
}

TEST_F(Resolution, RenameKeepsOrEmptiesTheCacheAndRefusesMovesIntoItself) {
  d()->AddPath(u"/a/b/c");
  d()->AddPath(u"/a/x", false);
  d()->AddPath(u"/b");
  Resolve(u"/a/b/c");
  Resolve(u"/b");
  const size_t cached = d()->CachedPrefixes();
  EXPECT_EQ(CodeOf([&] { d()->Rename(u"/a/x", u"/b/y"); }), 0u);
  EXPECT_EQ(d()->CachedPrefixes(), cached);
  EXPECT_NE(d()->Find(u"/b/y"), UINT64_MAX);

  struct Case {
    const char16_t* from;
    const char16_t* to;
  } refused[] = {{u"/a", u"/a/b/c/a"}, {u"/a", u"/a/b/a"}, {u"/", u"/z"}, {u"/a", u"/"}};
  for (const auto& c : refused) EXPECT_EQ(CodeOf([&] { d()->Rename(c.from, c.to); }), Common::kErrFileRename);
  EXPECT_NE(d()->Find(u"/a/b/c"), UINT64_MAX);

  // A directory renamed in its parent: the cache goes, the new name is looked up again.
  EXPECT_EQ(CodeOf([&] { d()->Rename(u"/a/b", u"/a/q"); }), 0u);
  EXPECT_EQ(d()->CachedPrefixes(), 0u);
  d()->counters.lookedUp.clear();
  Resolve(u"/a/q/c");
  EXPECT_EQ(d()->counters.lookedUp, (std::vector<std::u16string>{u"a", u"q", u"c"}));
  EXPECT_EQ(CodeOf([&] { Resolve(u"/a/b"); }), Common::kErrFileNotFound);
}

TEST_F(Resolution, LinksReachTheParentsDirectoryObjects) {
  d()->AddPath(u"/a/f", false);
  d()->AddPath(u"/b");
  EXPECT_EQ(CodeOf([&] { d()->CreateHardLink(u"/b/g", u"/a/f"); }), 0u);
  EXPECT_EQ(d()->Find(u"/b/g"), d()->Find(u"/a/f"));
  EXPECT_EQ(CodeOf([&] { d()->CreateSymlink(u"/b/s", u"../a/f"); }), 0u);
  EXPECT_EQ(d()->nodes[d()->Find(u"/b/s")].target, u"../a/f");
  // The counts raised for the calls are back.
  EXPECT_EQ(Resolve(u"/b")->Uses(), 0u);
}

TEST_F(Resolution, FileObjectControlPassesTimesAndRefusesTheRest) {
  const uint64_t id = d()->AddPath(u"/f", false);
  Common::MutexGuard lock(d()->ObjectMutex());
  std::unique_ptr<FileSystemDriver::FileObject> f(Resolve(u"/")->OpenFile(u"f"));
  uint32_t times[7] = {ControlCode('S', 'F', 'T', 'M'), 1, 0, 2, 0, 3, 1};
  f->Control(times);
  EXPECT_EQ(d()->nodes[id].times[0], 1u);
  EXPECT_EQ(d()->nodes[id].times[2], 3u + (1ull << 32));
  uint32_t map[6] = {ControlCode('A', 'L', 'C', 'M')};
  EXPECT_EQ(CodeOf([&] { f->Control(map); }), Common::kErrNotSupported);
}

}  // namespace
