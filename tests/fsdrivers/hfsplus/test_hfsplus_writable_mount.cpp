// A writable mount: the in-use mark reaches the disk behind a barrier before
// any other write, the flush at unmount writes the clean mark only after
// everything else landed, and volumes that must stay read-only are never
// written.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "btree_test_support.h"
#include "common/endian.h"
#include "common/text.h"
#include "fsdrivers/framework/mount_handler.h"
#include "fsdrivers/hfsplus/hfsplus_driver.h"
#include "tests/fsdrivers/hfsplus/compact_volumes.h"
#include "tests/fsdrivers/hfsplus/file_write_support.h"
#include "tests/fsdrivers/hfsplus/writable_support.h"
#include "tests/resizer/hfsplus/support/hfsplus_checker.h"
#include "tests/resizer/hfsplus/support/hfsplus_edit.h"
#include "tests/resizer/hfsplus/support/hfsplus_images.h"
#include "tests/resizer/hfsplus/support/hfsplus_tools.h"
#include "tests/resizer/hfsplus/support/hfsplus_walk.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"

namespace {

using hfsplus::HFSPlusDriver;
using hfsplus_test::CodeOf;

using hfsplus_test::DiskAttributes;
using hfsplus_test::kInconsistent;
using hfsplus_test::kUnmounted;


using Mount = hfsplus_test::MountedVolume;
using Bytes = std::vector<uint8_t>;

// Every row puts its marks into both headers of a fresh copy, mounts it and makes a first change.
// A writable volume must show one header write and one barrier for that change, and a clean mark
// in both headers after unmount; a read-only one must come out byte for byte as it went in.
TEST(HfsPlusWritableMount, TheInUseMarkGoesOutFirstAndTheCleanMarkLast) {
  struct Case {
    const char* what;
    // Bits to set and to clear in the attributes, and the first Finder word, where a nonzero value
    // makes the volume count as blessed.
    uint32_t setAttributes, clearAttributes, finderWord0;
    bool readOnly;
    uint32_t mountedMarks;  // on the disk after the first change
  } cases[] = {
      {"unblessed", 0, 0, 0, false, kInconsistent},
      {"blessed keeps its clean mark", 0, 0, 2, false, kInconsistent | kUnmounted},
      {"software lock", 0x8000, 0, 0, true, 0},
      {"hardware lock", 0x80, 0, 0, true, 0},
      {"left in use", kInconsistent, kUnmounted, 0, true, 0},
      {"journaled", 0x2000, 0, 0, true, 0},
  };
  const std::string source = HfsCompact::Shared().Get(2048);
  ASSERT_FALSE(source.empty());
  TestSupport::TempDir dir("hfsplus-writable");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = HfsChecker::ReadFile(source);
    // The primary header is at byte 1024 and the alternate 1024 bytes before the end; both get the
    // same marks so that they agree.
    for (const size_t at : {size_t(1024), bytes.size() - 1024}) {
      // xorriso locks its volumes as read-only media.
      const uint32_t a = ((Common::GetBE32(&bytes[at + 4]) & ~0x8000u) | c.setAttributes) & ~c.clearAttributes;
      // The lock bit 0x8000 is taken out before the row's bits go in, so only the "software lock"
      // row has it. The attributes are at offset 4 of the header, the Finder words at 80.
      Common::PutBE32(&bytes[at + 4], a);
      Common::PutBE32(&bytes[at + 80], c.finderWord0);
    }
    const std::string path = dir / "volume";
    HfsChecker::WriteFile(path, bytes);
    Mount m(path);
    // No driver at all is accepted only for a row that is read-only anyway, and even then the
    // image must be untouched.
    if (!m.driver) {
      // A journaled flag without a journal is refused at mount.
      EXPECT_TRUE(c.readOnly);
      EXPECT_TRUE(HfsChecker::ReadFile(path) == bytes);
      continue;
    }
    EXPECT_EQ(m.driver->IsVolumeReadOnly(), c.readOnly);
    if (c.readOnly) {
      // Refusing the change is not enough: the comparison after the unmount shows that neither the
      // mount, the refusal nor the unmount wrote a byte.
      EXPECT_EQ(CodeOf([&] { m.driver->BeginChange(); }), 0x4000Cu);
      m.Unmount();
      EXPECT_TRUE(HfsChecker::ReadFile(path) == bytes);
      continue;
    }
    // Drops what the mount itself asked for, so the list holds only what BeginChange causes.
    m.disk.ClearRequests();
    m.driver->BeginChange();
    // One write of the header's sector, then the barrier (reads aside).
    std::vector<TestSupport::FileSimpleDisk::Request> r;
    for (const auto& q : m.disk.Requests())
      if (q.op != Fdisk::DiskOp::Read) r.push_back(q);
    // Fatal, because the next lines index both requests.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].op, Fdisk::DiskOp::Write);
    // Sector 2 is byte 1024, the primary header. The alternate is not touched at this point.
    EXPECT_EQ(r[0].first, 2u);
    EXPECT_EQ(r[1].op, Fdisk::DiskOp::Flush);
    // Read from the image while the volume is still mounted: this is what a crash right now would
    // leave behind.
    EXPECT_EQ(DiskAttributes(path, false) & (kUnmounted | kInconsistent), c.mountedMarks);
    m.Unmount();
    // Both headers must end with the clean mark alone, for the blessed row too, which had both
    // marks while mounted.
    for (const bool alternate : {false, true})
      EXPECT_EQ(DiskAttributes(path, alternate) & (kUnmounted | kInconsistent), kUnmounted) << alternate;
    const HfsChecker::Walk walk = HfsChecker::WalkVolume(path);
    EXPECT_TRUE(walk.problems.empty()) << walk.problems.front();
  }
}

// An unlocked copy of the compact volume.
std::vector<uint8_t> Unlocked(const std::string& source) {
  // Clears the software lock in both headers; with it the driver would mount the volume read-only
  // and every change would be refused.
  std::vector<uint8_t> bytes = HfsChecker::ReadFile(source);
  for (const size_t at : {size_t(1024), bytes.size() - 1024})
    Common::PutBE32(&bytes[at + 4], Common::GetBE32(&bytes[at + 4]) & ~0x8000u);
  return bytes;
}

// The unlocked copy with room for the trees to grow.
void WriteWithRoom(const std::string& path, const std::string& source) {
  // The 512 added blocks are 1 MiB on the 2048-byte volumes the callers pass. The editor works on
  // the file itself, so the unlocked copy must be written before it opens.
  HfsChecker::WriteFile(path, Unlocked(source));
  HfsChecker::VolumeEditor editor(path);
  editor.Grow(512);
  editor.Save();
}

// A failed write or barrier keeps the clean mark off the disk: the volume
// stays marked in use until a flush gets everything out.
TEST(HfsPlusWritableMount, AFailedFlushNeverMarksTheVolumeClean) {
  const std::string source = HfsCompact::Shared().Get(2048);
  ASSERT_FALSE(source.empty());
  TestSupport::TempDir dir("hfsplus-writable-fail");
  const std::string path = dir / "volume";
  HfsChecker::WriteFile(path, Unlocked(source));
  {
    Mount m(path);
    ASSERT_NE(m.driver, nullptr);
    // The first barrier fails, so the first change is refused although the mark may have been
    // written. The second call has to send the mark out again and not take it as done.
    m.disk.FailFlushes(1);
    EXPECT_NE(CodeOf([&] { m.driver->BeginChange(); }), 0u);
    m.driver->BeginChange();
    // Two sectors before the end is 1024 bytes, where the alternate header lies.
    const uint64_t alternate = m.disk.SectorCount() - 2;
    m.disk.FailSector(alternate);
    // 0x40003 is the code a failed write comes back with. The alternate is the last to be written,
    // so everything before it has gone out by now.
    EXPECT_EQ(CodeOf([&] { m.driver->FlushAll(); }), 0x40003u);
    EXPECT_EQ(DiskAttributes(path, true) & kUnmounted, kUnmounted) << "the alternate was never written";
    m.disk.HealSector(alternate);
    // The same flush is tried again on the healed disk, and it must still know that it has work
    // left.
    m.driver->FlushAll();
    EXPECT_EQ(DiskAttributes(path, false) & (kUnmounted | kInconsistent), kUnmounted);
  }
  {
    // The primary header's write fails: the disk keeps the in-use mark and
    // the next mount is read-only.
    Mount m(path);
    // The first block left the volume clean, so this mount is writable again.
    ASSERT_NE(m.driver, nullptr);
    m.driver->BeginChange();
    // Sector 2 is the primary header, the one that would carry the clean mark.
    m.disk.FailSector(2);
    EXPECT_EQ(CodeOf([&] { m.driver->FlushAll(); }), 0x40003u);
    EXPECT_EQ(DiskAttributes(path, false) & (kUnmounted | kInconsistent), kInconsistent);
    // Set once more before the unmount, so that its own flush cannot write the clean mark either.
    m.disk.FailSector(2);
    m.Unmount();
    EXPECT_EQ(DiskAttributes(path, false) & (kUnmounted | kInconsistent), kInconsistent);
  }
  // Only the in-use mark is left, and this mount has to notice it and refuse to write.
  Mount again(path);
  ASSERT_NE(again.driver, nullptr);
  EXPECT_TRUE(again.driver->IsVolumeReadOnly());
}

// Whether block `b` is set in the allocation file as it lies on the disk.
bool BitOnDisk(const std::vector<uint8_t>& volume, const HfsChecker::Header& header, uint32_t b) {
  // Finds the byte by walking the extents of the allocation file, taking off the length of each
  // one passed. In a byte the highest bit is the lowest block: block 10 is in byte 1 under the
  // mask 0x80 >> 2 = 0x20.
  uint64_t byte = b / 8;
  for (const HfsChecker::Extent& e : header.forks[0].extents) {
    const uint64_t bytes = uint64_t(e.count) * header.blockSize;
    if (byte < bytes) return (volume.at(uint64_t(e.start) * header.blockSize + byte) & (0x80u >> (b % 8))) != 0;
    byte -= bytes;
  }
  // A block the bitmap does not cover is a failure of the test, not merely a clear bit.
  ADD_FAILURE() << "block " << b << " past the allocation file";
  return false;
}

// A change that frees blocks and takes others: after the in-use mark, the
// file data, the allocation file with the new bits set and the freed ones
// still set, the tree nodes, the allocation file with the freed bits
// cleared, the primary header, the alternate, each behind a barrier (a
// tree that grew named in the header before its nodes). When
// the nodes cannot be written the disk holds the data and both sets of
// bits, and no record names a free block.
TEST(HfsPlusWritableMount, WritesGoOutInTheirClasses) {
  // Two runs of one change on equal copies. The first succeeds and teaches the test where the data
  // and the nodes land; the second fails at the first node sector found and looks at what the disk
  // then holds.
  const std::string source = HfsCompact::Shared().Get(2048);
  ASSERT_FALSE(source.empty());
  TestSupport::TempDir dir("hfsplus-write-classes");
  const std::string base = dir / "base";
  WriteWithRoom(base, source);
  // Taken before the change: it is the only record of which blocks frag.bin had and how large the
  // trees were.
  const HfsChecker::Walk before = HfsChecker::WalkVolume(base);
  const HfsChecker::Item* gone = before.Find("frag.bin");
  ASSERT_NE(gone, nullptr);
  // 196613 bytes take 97 blocks of 2048, the last one holding 5 bytes.
  const Bytes data = HfsImages::Pattern(3 * 65536 + 5, 9);
  // The delete comes first, so freed blocks are waiting while the new file takes its own. Both
  // objects are closed when the lambda ends, before any flush the test asks for.
  const auto change = [&](Mount& m) {
    std::unique_ptr<FileSystemDriver::DirectoryObject> root(m.driver->OpenDirectoryObject(0));
    root->DeleteFile(u"frag.bin");
    std::unique_ptr<FileSystemDriver::FileObject> file(root->CreateFile(u"new.bin"));
    hfsplus_test::WriteAll(*file, data, 0);
  };
  // Extents count blocks and requests count sectors; with 2048-byte blocks there are 4 sectors in
  // each.
  const uint32_t spb = before.header.blockSize / 512;
  auto inExtents = [&](const std::vector<HfsChecker::Extent>& extents, uint64_t sector) {
    for (const HfsChecker::Extent& e : extents)
      if (sector >= uint64_t(e.start) * spb && sector < uint64_t(e.start + e.count) * spb) return true;
    return false;
  };
  // All eight slots are taken; an unused one has a count of 0 and matches no sector.
  auto forkExtents = [](const HfsChecker::Fork& f) { return std::vector<HfsChecker::Extent>(f.extents, f.extents + 8); };

  const std::string path = dir / "volume";
  // Both runs start from the same bytes. The second relies on that to put the file and the nodes
  // where the first did.
  HfsChecker::WriteFile(path, HfsChecker::ReadFile(base));
  std::vector<TestSupport::FileSimpleDisk::Request> requests;
  uint64_t sectors = 0;
  {
    Mount m(path);
    ASSERT_NE(m.driver, nullptr);
    m.disk.ClearRequests();
    change(m);
    m.driver->FlushAll();
    // Copied before the scope ends, so the writes of the unmount are not in the list.
    requests = m.disk.Requests();
    sectors = m.disk.SectorCount();
  }
  // The requests are named by the layout after the change, since new.bin and any room a tree
  // gained exist only there.
  const HfsChecker::Walk after = HfsChecker::WalkVolume(path);
  ASSERT_TRUE(after.problems.empty()) << after.problems.front();
  const HfsChecker::Item* made = after.Find("new.bin");
  ASSERT_NE(made, nullptr);
  // Each write named by what it lands on; runs of one kind joined, and a
  // barrier required between kinds.
  std::vector<std::string> kinds;
  uint64_t firstNode = 0;
  // Starts as true because nothing has to come before the first write.
  bool flushed = true;
  for (const auto& q : requests) {
    if (q.op == Fdisk::DiskOp::Flush) flushed = true;
    if (q.op != Fdisk::DiskOp::Write) continue;
    std::string kind;
    // The primary header is written more than once: as the very first write it is the in-use mark,
    // and later it is the header proper.
    if (q.first == 2) kind = kinds.empty() ? "mark" : "header";
    else if (q.first == sectors - 2) kind = "alternate";
    else if (inExtents(forkExtents(after.header.forks[0]), q.first)) kind = "bitmap";
    else if (inExtents(made->dataExtents, q.first)) kind = "data";
    else if (inExtents(forkExtents(after.header.forks[1]), q.first) || inExtents(forkExtents(after.header.forks[2]), q.first) ||
             inExtents(forkExtents(after.header.forks[3]), q.first)) kind = "nodes";
    else kind = "elsewhere " + std::to_string(q.first);
    // Remembered as the sector that has to fail in the second run.
    if (kind == "nodes" && firstNode == 0) firstNode = q.first;
    // Writes that follow one of the same kind belong to one class and need no barrier between
    // them.
    if (!kinds.empty() && kinds.back() == kind) continue;
    EXPECT_TRUE(flushed) << kind << " follows " << (kinds.empty() ? "nothing" : kinds.back()) << " without a barrier";
    kinds.push_back(kind);
    flushed = false;
  }
  EXPECT_TRUE(flushed) << "the last write is not behind a barrier";
  // A tree that grew is named in the header before its nodes use the room.
  bool grew = false;
  // A tree has grown when its fork has more blocks than before; one of the three is enough.
  for (int f = 1; f <= 3; ++f) grew |= after.header.forks[f].totalBlocks > before.header.forks[f].totalBlocks;
  std::vector<std::string> order = {"mark", "data", "bitmap", "nodes", "bitmap", "header", "alternate"};
  // Index 3 is just behind the first bitmap, which gives mark, data, bitmap, header, nodes and
  // then the rest. The blocks are thus marked used before the header names them, and named before
  // nodes go into them.
  if (grew) order.insert(order.begin() + 3, "header");
  EXPECT_EQ(kinds, order);
  // 0 would mean that no node was written, and the second run would have nothing to fail.
  ASSERT_NE(firstNode, 0u);

  // Again, the nodes' first sector failing.
  HfsChecker::WriteFile(path, HfsChecker::ReadFile(base));
  {
    Mount m(path);
    ASSERT_NE(m.driver, nullptr);
    change(m);
    // Set only after the change, so the change itself runs undisturbed and the flush meets the bad
    // sector.
    m.disk.FailSector(firstNode);
    EXPECT_EQ(CodeOf([&] { m.driver->FlushAll(); }), 0x40003u);
    // The unmount tries to flush again. Whatever it manages, the checks below must hold.
    m.Unmount();
  }
  const Bytes cut = HfsChecker::ReadFile(path);
  // `made` comes from the first run; its blocks are valid here because the second run began from
  // the same image. The new bits must be set already, as they go out before the nodes.
  for (const HfsChecker::Extent& e : made->dataExtents)
    for (uint32_t b = e.start; b < e.start + e.count; ++b) EXPECT_TRUE(BitOnDisk(cut, before.header, b)) << "new " << b;
  // The old records still name these blocks, so their bits may be cleared only once the nodes are
  // out.
  for (const HfsChecker::Extent& e : gone->dataExtents)
    for (uint32_t b = e.start; b < e.start + e.count; ++b) EXPECT_TRUE(BitOnDisk(cut, before.header, b)) << "freed " << b;
  const HfsChecker::Walk left = HfsChecker::WalkVolume(path);
  ASSERT_NE(left.Find("frag.bin"), nullptr) << "the old records are still there";
  EXPECT_EQ(left.Find("new.bin"), nullptr);
  // An empty string means that no record was found naming a block marked free. Used blocks that
  // nobody names are the price of the cut and do no harm to the files.
  EXPECT_EQ(hfsplus_test::NamesFreeSpace(left), "");
  EXPECT_EQ(DiskAttributes(path, false) & (kUnmounted | kInconsistent), kInconsistent);
}

// New folders, nested, some removed again (by another case), with refusals
// that change nothing; after unmount the checker finds the volume sound
// and 7-Zip lists what is left.
TEST(HfsPlusWritableMount, NewFoldersAreSoundAndListed) {
  const std::string source = HfsCompact::Shared().Get(2048);
  ASSERT_FALSE(source.empty());
  TestSupport::TempDir dir("hfsplus-mkdir");
  const std::string path = dir / "volume";
  WriteWithRoom(path, source);
  // Taken before the mount, so the expected listing can be built from it step by step.
  const std::map<std::string, int64_t> before = HfsImages::SevenZipListing(path, "COMPACT");
  {
    Mount m(path);
    ASSERT_NE(m.driver, nullptr);
    std::unique_ptr<FileSystemDriver::DirectoryObject> root(m.driver->OpenDirectoryObject(0));
    ASSERT_EQ(CodeOf([&] { root->CreateDirectory(u"made"); }), 0u);
    std::unique_ptr<FileSystemDriver::DirectoryObject> made(
        m.driver->OpenDirectoryObject(root->LookupDirectory(u"made")));
    // Creates inner0 to inner39, enough entries to remove some, move some and keep the rest.
    for (int i = 0; i < 40; ++i) {
      const std::string n = std::to_string(i);
      made->CreateDirectory(u"inner" + std::u16string(n.begin(), n.end()));
    }
    // HFS+ stores such letters taken apart into base letter and accent; the listing at the end
    // must show the name as it was given.
    made->CreateDirectory(u"\u00e9t\u00e9");
    // The code depends on what is in the way: 0x4000A for a folder of that name in any letter case
    // and for a name that is not valid, 0x40013 for a file.
    struct Refusal {
      std::u16string leaf;
      uint32_t code;
    } refusals[] = {{u"made", 0x4000A}, {u"MADE", 0x4000A}, {u"empty", 0x40013}, {u"..", 0x4000A},
                    {u"", 0x4000A},     {u"a/b", 0x4000A}};
    for (const Refusal& r : refusals)
      EXPECT_EQ(CodeOf([&] { root->CreateDirectory(r.leaf); }), r.code) << Common::ToUtf8(r.leaf);
    // Every other inner folder goes again; a folder with entries stays.
    for (int i = 0; i < 40; i += 2) {
      const std::string n = std::to_string(i);
      // Takes away the even ones and leaves the 20 odd ones. The name in capitals shows that
      // removal folds case as well.
      made->RemoveDirectory(u"INNER" + std::u16string(n.begin(), n.end()));
    }
    // 0x40008 here means the folder still has entries.
    EXPECT_EQ(CodeOf([&] { root->RemoveDirectory(u"made"); }), 0x40008u);
    // Renames within and across folders; a folder may not go into itself
    // or below itself, nor over another entry.
    std::unique_ptr<FileSystemDriver::DirectoryObject> inner1(
        m.driver->OpenDirectoryObject(made->LookupDirectory(u"inner1")));
    // Three moves of an empty folder: within its parent, up to the root and down into a sibling.
    // The target is given as an open folder object, which may be the source object itself.
    made->Rename(u"inner3", made.get(), u"Renamed");
    made->Rename(u"inner5", root.get(), u"moved");
    made->Rename(u"inner7", inner1.get(), u"deeper");
    root->Rename(u"d1", inner1.get(), u"d1");  // a folder with entries of its own
    std::unique_ptr<FileSystemDriver::DirectoryObject> inner11(
        m.driver->OpenDirectoryObject(made->LookupDirectory(u"inner11")));
    // 0x40009 stands for a folder going into itself or below itself and for a new name that is not
    // valid, 0x40013 for a new name already taken, 0x40011 for a source that does not exist.
    struct BadMove {
      FileSystemDriver::DirectoryObject* from;
      std::u16string leaf;
      FileSystemDriver::DirectoryObject* to;
      std::u16string newLeaf;
      uint32_t code;
    } bad[] = {
        {root.get(), u"made", made.get(), u"x", 0x40009},
        {root.get(), u"made", inner1.get(), u"x", 0x40009},
        {made.get(), u"inner9", made.get(), u"inner11", 0x40013},
        {made.get(), u"absent", made.get(), u"x", 0x40011},
        {made.get(), u"inner9", made.get(), u"..", 0x40009},
        // An empty folder into itself.
        {made.get(), u"inner11", inner11.get(), u"x", 0x40009},
    };
    for (const BadMove& b : bad)
      EXPECT_EQ(CodeOf([&] { b.from->Rename(b.leaf, b.to, b.newLeaf); }), b.code) << Common::ToUtf8(b.leaf);
    // Removing a folder that does not exist gives the same code as renaming one.
    EXPECT_EQ(CodeOf([&] { root->RemoveDirectory(u"absent"); }), 0x40011u);
  }
  const HfsChecker::Walk walk = HfsChecker::WalkVolume(path);
  EXPECT_TRUE(walk.problems.empty()) << walk.problems.front();
  // The expected listing repeats the successful steps on the old one. The refused ones appear
  // nowhere in it, so any trace they left breaks the comparison.
  std::map<std::string, int64_t> expected = before;
  expected["made"] = -1;
  for (int i = 1; i < 40; i += 2) expected["made/inner" + std::to_string(i)] = -1;
  expected.erase("made/inner3");
  expected.erase("made/inner5");
  expected.erase("made/inner7");
  expected["made/Renamed"] = -1;
  expected["moved"] = -1;
  expected["made/inner1/deeper"] = -1;
  // Walks `before` and not `expected`, which is being changed in the loop.
  for (auto it = before.begin(); it != before.end(); ++it) {
    // rfind at position 0 tests for a prefix. With the slash in it, only d1 itself and what lies
    // below it match, not a name that merely starts with "d1".
    if (it->first != "d1" && it->first.rfind("d1/", 0) != 0) continue;
    expected.erase(it->first);
    // "d1/d2" turns into "made/inner1/d1/d2"; sizes stay as they were.
    expected["made/inner1/" + it->first] = it->second;
  }
  expected["made/\u00e9t\u00e9"] = -1;
  EXPECT_EQ(HfsImages::SevenZipListing(path, "COMPACT"), expected);
  EXPECT_EQ(DiskAttributes(path, false) & (kUnmounted | kInconsistent), kUnmounted);
}

// Deleted files leave the listing and give their blocks back, the
// fragmented one (overflow records) included; a folder is not a file.
TEST(HfsPlusWritableMount, DeletedFilesGiveTheirBlocksBack) {
  const std::string source = HfsCompact::Shared().Get(2048);
  ASSERT_FALSE(source.empty());
  TestSupport::TempDir dir("hfsplus-delete");
  const std::string path = dir / "volume";
  WriteWithRoom(path, source);
  const HfsChecker::Walk walkBefore = HfsChecker::WalkVolume(path);
  std::map<std::string, int64_t> expected = HfsImages::SevenZipListing(path, "COMPACT");
  std::vector<std::string> gone = {"empty", "link", HfsImages::kFragmentedFile};
  // Every third of the 40 files, f1000, f1003 and so on to f1039: 14 in all.
  for (int i = 0; i < 40; i += 3) gone.push_back("many/f" + std::to_string(1000 + i));
  // Counts the blocks of both forks while the old walk still knows them; after the delete nothing
  // names them any more.
  uint64_t freed = 0;
  for (const std::string& g : gone) {
    const HfsChecker::Item* item = walkBefore.Find(g);
    ASSERT_NE(item, nullptr) << g;
    for (const auto& e : item->dataExtents) freed += e.count;
    for (const auto& e : item->rsrcExtents) freed += e.count;
    expected.erase(g);
  }
  // If the chosen files had no blocks, the balance at the end would prove nothing.
  ASSERT_GT(freed, 0u);
  {
    Mount m(path);
    ASSERT_NE(m.driver, nullptr);
    std::unique_ptr<FileSystemDriver::DirectoryObject> root(m.driver->OpenDirectoryObject(0));
    std::unique_ptr<FileSystemDriver::DirectoryObject> many(
        m.driver->OpenDirectoryObject(root->LookupDirectory(u"many")));
    for (const std::string& g : gone) {
      const bool inMany = g.rfind("many/", 0) == 0;
      // Drops the five characters of "many/". The names are plain ASCII, so each char widens to
      // one UTF-16 unit.
      const std::string leaf = inMany ? g.substr(5) : g;
      ASSERT_EQ(CodeOf([&] { (inMany ? many : root)->DeleteFile(std::u16string(leaf.begin(), leaf.end())); }), 0u) << g;
    }
    // A folder, and a file that is already gone, are both refused with 0x40008.
    EXPECT_EQ(CodeOf([&] { root->DeleteFile(u"many"); }), 0x40008u);
    EXPECT_EQ(CodeOf([&] { root->DeleteFile(u"empty"); }), 0x40008u);
  }
  const HfsChecker::Walk walk = HfsChecker::WalkVolume(path);
  EXPECT_TRUE(walk.problems.empty()) << walk.problems.front();
  // The trees may have grown meanwhile.
  uint64_t grown = 0;
  // Adds up the growth of all five special files, as they draw on the same free blocks.
  for (int f = 0; f < 5; ++f) grown += walk.header.forks[f].totalBlocks - walkBefore.header.forks[f].totalBlocks;
  // If the files gave back 30 blocks and a tree took 4, the free count is up by 26, and adding the
  // 4 again makes both sides equal.
  EXPECT_EQ(walk.header.freeBlocks + grown, walkBefore.header.freeBlocks + freed);
  EXPECT_EQ(HfsImages::SevenZipListing(path, "COMPACT"), expected);
}

// A file opened through a folder object outlives it: the file keeps
// nothing of the folder.
TEST(HfsPlusWritableMount, AnOpenFileOutlivesItsFolderObject) {
  const std::string source = HfsCompact::Shared().Get(2048);
  ASSERT_FALSE(source.empty());
  TestSupport::FileSimpleDisk disk(source, 512, false);
  FileSystemMountHandler* h = OpenFileSystemHandler(&disk, 0, disk.SectorCount(), 0, nullptr, nullptr, 0);
  ASSERT_NE(h, nullptr);
  // The test takes a reference of its own and gives it back with Release at the end; the driver
  // pointer below is the same object and is not deleted.
  h->AddRef();
  auto* driver = dynamic_cast<HFSPlusDriver*>(h);
  ASSERT_NE(driver, nullptr);
  std::unique_ptr<FileSystemDriver::FileObject> file;
  {
    // Both folder objects end with this block, while the file opened through `many` lives on
    // outside it.
    std::unique_ptr<FileSystemDriver::DirectoryObject> root(driver->OpenDirectoryObject(0));
    std::unique_ptr<FileSystemDriver::DirectoryObject> many(driver->OpenDirectoryObject(root->LookupDirectory(u"many")));
    file.reset(many->OpenFile(u"f1001"));
  }
  ASSERT_NE(file, nullptr);
  std::vector<uint8_t> bytes(file->GetSize());
  uint32_t done = 0;
  file->ReadAt(bytes.data(), 0, static_cast<uint32_t>(bytes.size()), &done);
  EXPECT_EQ(done, bytes.size());
  // f1001 is number 1 of the series, so it has 1 * 301 + 1 = 302 bytes of the pattern with seed 1.
  EXPECT_TRUE(bytes == HfsImages::Pattern(1 * 301 + 1, 1));
  // The file is closed before the handler is released, as it still reads through the driver.
  file.reset();
  h->Release();
}

// Far earlier than any date HfsNow returns, so an access date still holding it was not stamped.
constexpr uint32_t kOldAccess = 0x20000000;

// Every folder's access date set to kOldAccess.
void AgeFolders(const std::string& path) {
  HfsChecker::VolumeEditor e(path);
  // Record type 1 is a folder, whose record is 88 bytes long with the access date at offset 24.
  // Files and thread records are left as they are.
  for (HfsChecker::Record& r : e.CatalogRecords())
    if (r.data.size() >= 88 && Common::GetBE16(r.data.data()) == 1) Common::PutBE32(r.data.data() + 24, kOldAccess);
  e.Save();
}

// Folder access dates by folder id, read from the catalog.
std::map<uint32_t, uint32_t> FolderAccess(const std::string& path) {
  std::map<uint32_t, uint32_t> dates;
  // The editor is used only to read here; without Save nothing goes back to the volume.
  HfsChecker::VolumeEditor e(path);
  for (const HfsChecker::Record& r : e.CatalogRecords())
    if (r.data.size() >= 88 && Common::GetBE16(r.data.data()) == 1)
      dates[Common::GetBE32(r.data.data() + 8)] = Common::GetBE32(r.data.data() + 24);
  return dates;
}

// The driver stamps from the precise clock; time() reads the coarse one, which
// can still show the last second for a few milliseconds after it ended.
uint32_t HfsNow() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // The sum is made in 64 bits and then cut to the unsigned 32 bits an HFS+ date has.
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count() + 2082844800ll);
}

// A change through a folder object stamps that folder's access date with
// its first write, and no other folder's; looking and refused changes
// write nothing at all.
TEST(HfsPlusWritableMount, ChangesTouchTheirFolderAndLookingWritesNothing) {
  // The first part mounts once and does everything that must not write; the second runs each
  // change on its own fresh copy and looks at the access dates of all folders.
  const std::string source = HfsCompact::Shared().Get(2048);
  ASSERT_FALSE(source.empty());
  TestSupport::TempDir dir("hfsplus-touch");
  const std::string base = dir / "base";
  WriteWithRoom(base, source);
  // The dates are aged after the volume has been grown, and the result is kept in memory as the
  // starting point of every mount below.
  AgeFolders(base);
  const std::vector<uint8_t> aged = HfsChecker::ReadFile(base);
  const std::string path = dir / "volume";
  using Directory = FileSystemDriver::DirectoryObject;

  {
    HfsChecker::WriteFile(path, aged);
    Mount m(path);
    ASSERT_NE(m.driver, nullptr);
    std::unique_ptr<Directory> root(m.driver->OpenDirectoryObject(0));
    std::unique_ptr<Directory> many(m.driver->OpenDirectoryObject(root->LookupDirectory(u"many")));
    // Looking: listing, lookups, reading, a backup object.
    std::unique_ptr<FileSystemDriver::IteratorObject> it(many->CreateIterator());
    // The limit of 50 is above the 40 entries of the folder and ends the loop even if the iterator
    // never does.
    for (int n = 0; it && n < 50 && it->Next(); ++n) EXPECT_EQ(it->GetAccessTime() > 0, true);
    std::unique_ptr<FileSystemDriver::IteratorObject> one(root->GetEntryIterator(u"FRAG.BIN"));
    std::unique_ptr<FileSystemDriver::FileObject> file(root->OpenFile(u"frag.bin"));
    std::vector<uint8_t> bytes(4096);
    uint32_t done = 0;
    file->ReadAt(bytes.data(), 0, static_cast<uint32_t>(bytes.size()), &done);
    EXPECT_EQ(done, bytes.size());
    file.reset();
    // A backup object is opened and dropped without use, which also counts as looking.
    std::unique_ptr<FileSystemDriver::BackupObject> backup(root->CreateBackupObject(nullptr, 0));
    backup.reset();
    // Refused changes, each before anything goes out.
    struct Refusal {
      const char* what;
      std::function<void()> call;
      uint32_t code;
    } refusals[] = {
        {"mkdir over a folder", [&] { root->CreateDirectory(u"MANY"); }, 0x4000A},
        {"mkdir over a file", [&] { root->CreateDirectory(u"empty"); }, 0x40013},
        {"mkdir ..", [&] { many->CreateDirectory(u".."); }, 0x4000A},
        {"create over a file", [&] { many->CreateFile(u"f1000"); }, 0x40013},
        {"rmdir of a full folder", [&] { root->RemoveDirectory(u"many"); }, 0x40008},
        {"delete of a folder", [&] { root->DeleteFile(u"many"); }, 0x40008},
        {"delete of nothing", [&] { many->DeleteFile(u"absent"); }, 0x40008},
        {"delete of ..", [&] { many->DeleteFile(u".."); }, 0x40008},
        {"delete of the journal's name", [&] { root->DeleteFile(u".journal"); }, 0x40008},
        {"rename onto another entry", [&] { many->Rename(u"f1000", many.get(), u"f1001"); }, 0x40013},
        {"a folder below itself", [&] { root->Rename(u"many", many.get(), u"x"); }, 0x40009},
        {"link over a name", [&] { many->CreateHardLink(u"f1002", root.get(), u"frag.bin"); }, 0x40008},
        {"symbolic link over a name (done, nothing made)", [&] { many->CreateSymlink(u"f1003", u"x"); }, 0},
        {"owner of nothing", [&] { many->SetOwner(u"absent", 1, 2); }, 0x40011},
    };
    for (const Refusal& r : refusals) EXPECT_EQ(CodeOf(r.call), r.code) << r.what;
    // The folder objects are closed before the driver they came from goes away.
    many.reset();
    root.reset();
    m.Unmount();
    // The request list was not cleared after the mount, so it covers mounting, looking, refusals
    // and unmounting together. A single barrier would fail it as well.
    for (const auto& q : m.disk.Requests()) EXPECT_EQ(q.op, Fdisk::DiskOp::Read);
    EXPECT_TRUE(HfsChecker::ReadFile(path) == aged) << "looking or a refused change wrote";
  }

  // `in` is the folder the change goes through and the one whose date must move. In "rename
  // across" the entry lands in the root, yet only `many` is stamped; in "hard link" the target's
  // folder is likewise left alone.
  struct Case {
    const char* what;
    const char* folder;  // the folder object the change goes through; "" the root
    std::function<void(Directory& in, Directory& root)> change;
    const char* made;  // an entry the change leaves, or null
  } cases[] = {
      {"mkdir", "many", [](Directory& in, Directory&) { in.CreateDirectory(u"sub"); }, "many/sub"},
      {"create", "", [](Directory& in, Directory&) { delete in.CreateFile(u"new.txt"); }, "new.txt"},
      {"delete", "many", [](Directory& in, Directory&) { in.DeleteFile(u"f1004"); }, nullptr},
      {"mkdir and rmdir", "d1/d2",
       [](Directory& in, Directory&) {
         in.CreateDirectory(u"gone");
         in.RemoveDirectory(u"gone");
       },
       nullptr},
      {"rename across", "many", [](Directory& in, Directory& root) { in.Rename(u"f1005", &root, u"out"); }, "out"},
      {"hard link", "many", [](Directory& in, Directory& root) { in.CreateHardLink(u"linked", &root, u"frag.bin"); },
       "many/linked"},
      {"symbolic link", "", [](Directory& in, Directory&) { in.CreateSymlink(u"sym", u"many/f1000"); }, "sym"},
      {"mode", "many", [](Directory& in, Directory&) { in.SetPermissions(u"f1006", 0600); }, nullptr},
      {"owner", "many", [](Directory& in, Directory&) { in.SetOwner(u"f1006", 501, 20); }, nullptr},
      {"times", "", [](Directory& in, Directory&) { in.SetTimes(u"empty", 0, 0, 0); }, nullptr},
  };
  const std::map<uint32_t, uint32_t> before = FolderAccess(base);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HfsChecker::WriteFile(path, aged);
    // 2 is the root, which stays the answer when the row's path is empty.
    uint32_t folderId = 2;
    // Opens the time window in which the stamp must fall; it closes after the unmount. Both ends
    // are inclusive, as dates are whole seconds.
    const uint32_t from = HfsNow();
    {
      Mount m(path);
      ASSERT_NE(m.driver, nullptr);
      std::unique_ptr<Directory> root(m.driver->OpenDirectoryObject(0));
      std::unique_ptr<Directory> in;
      std::string walked;
      // Opens the path one leaf at a time. For "d1/d2" the first pass takes "d1" and moves on to
      // 3, the second takes "d2", finds no more slash and ends the loop. An empty path skips the
      // loop and leaves `in` null.
      for (size_t at = 0; *c.folder && at != std::string::npos;) {
        const size_t slash = std::string(c.folder).find('/', at);
        const std::string leaf = std::string(c.folder).substr(at, slash == std::string::npos ? slash : slash - at);
        // The lookup starts at the root and then goes on from the folder opened last; its result
        // is also the id the dates are checked under.
        folderId = static_cast<uint32_t>((in ? in : root)->LookupDirectory(std::u16string(leaf.begin(), leaf.end())));
        in.reset(m.driver->OpenDirectoryObject(folderId));
        at = slash == std::string::npos ? slash : slash + 1;
      }
      // The change is done when this returns, but the volume is unmounted only at the end of the
      // scope, after both folder objects are gone.
      ASSERT_EQ(CodeOf([&] { c.change(in ? *in : *root, *root); }), 0u);
    }
    const uint32_t to = HfsNow();
    const HfsChecker::Walk walk = HfsChecker::WalkVolume(path);
    EXPECT_TRUE(walk.problems.empty()) << walk.problems.front();
    // Only rows that leave an entry name one; this shows that the change really happened.
    if (c.made) {
      EXPECT_NE(walk.Find(c.made), nullptr) << c.made;
    }
    // Goes over every folder now on the volume. One that did not exist before, such as the new
    // "sub", has no old date and is not compared.
    for (const auto& folder : FolderAccess(path)) {
      if (folder.first == folderId) {
        EXPECT_GE(folder.second, from);
        EXPECT_LE(folder.second, to);
      } else if (before.count(folder.first)) {
        // The private folder a first hard link makes is new.
        EXPECT_EQ(folder.second, kOldAccess) << "folder " << folder.first;
      }
    }
  }
}

// Runs each change against a disk that loses power at different points of its writes and checks
// the volume found afterwards.
TEST(HfsPlusWritableMount, PowerCutsOverFoldersMadeFilesDeletedAndRenames) {
  const std::string source = HfsCompact::Shared().Get(2048);
  ASSERT_FALSE(source.empty());
  TestSupport::TempDir dir("hfsplus-write-cuts");
  const std::string image = dir / "volume";
  WriteWithRoom(image, source);
  using Dir = FileSystemDriver::DirectoryObject;
  struct Case {
    const char* name;
    hfsplus_test::DriverChange change;
    // Tells from a walk of the volume whether the change is there in full. The renames ask for
    // both halves, the new name present and the old one gone, so an entry under two names does not
    // pass as done.
    std::function<bool(const HfsChecker::Walk&)> done;
  } cases[] = {
      {"a new folder", [](HFSPlusDriver&, Dir& root) { root.CreateDirectory(u"made"); },
       [](const HfsChecker::Walk& w) { return w.Find("made") != nullptr; }},
      {"a fragmented file deleted", [](HFSPlusDriver&, Dir& root) { root.DeleteFile(u"frag.bin"); },
       [](const HfsChecker::Walk& w) { return w.Find("frag.bin") == nullptr; }},
      {"a file renamed in its folder", [](HFSPlusDriver&, Dir& root) { root.Rename(u"empty", &root, u"renamed"); },
       [](const HfsChecker::Walk& w) { return w.Find("renamed") != nullptr && w.Find("empty") == nullptr; }},
      {"a folder with entries moved across",
       [](HFSPlusDriver& driver, Dir& root) {
         // The target folder has to be opened as an object of its own; it is closed again when the
         // change returns.
         std::unique_ptr<Dir> many(driver.OpenDirectoryObject(root.LookupDirectory(u"many")));
         root.Rename(u"d1", many.get(), u"moved");
       },
       [](const HfsChecker::Walk& w) { return w.Find("many/moved/d2") != nullptr && w.Find("d1") == nullptr; }},
      {"a file moved out of its folder",
       [](HFSPlusDriver& driver, Dir& root) {
         std::unique_ptr<Dir> many(driver.OpenDirectoryObject(root.LookupDirectory(u"many")));
         many->Rename(u"f1003", &root, u"out");
       },
       [](const HfsChecker::Walk& w) { return w.Find("out") != nullptr && w.Find("many/f1003") == nullptr; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The check returns an empty string for a good result and a message otherwise. It refers to
    // `c`, which outlives `edit` as both belong to this pass of the loop.
    const TestSupport::PowerCutEdit edit =
        hfsplus_test::CutChange(c.name, image, c.change, [&c](const HfsChecker::Walk& walk, const std::string&) {
          return c.done(walk) ? std::string() : std::string("the change is missing");
        });
    // ReadAfterCut is run on the volumes after a cut, under the name "hfsplus" in the report.
    const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {{"hfsplus", hfsplus_test::ReadAfterCut}});
    for (const std::string& p : report.problems) ADD_FAILURE() << p;
    // A change that wrote nothing would have no point to cut at and would pass without having been
    // tested.
    EXPECT_GT(report.writes, 0u);
    // Printed for the reader of the log only; a state that is neither old nor new is counted here
    // and does not by itself fail the test.
    std::cout << "[ note     ] " << c.name << ": " << report.Writes() << "; neither old nor new after "
              << report.Windows() << "\n";
  }
}

}  // namespace
