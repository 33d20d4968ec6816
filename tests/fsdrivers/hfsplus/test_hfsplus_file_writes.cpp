// Files made, written and resized on a writable mount: the checker finds
// the volume sound afterwards (bitmap against extents, counts, threads) and
// 7-Zip gives back the bytes written; power cuts leave the old or the new
// volume, or an unsound one carrying the in-use mark.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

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
#include "btree_test_support.h"

namespace {

using hfsplus::HFSPlusDriver;
using hfsplus_test::CodeOf;
using Bytes = std::vector<uint8_t>;

using hfsplus_test::kInconsistent;
using hfsplus_test::kUnmounted;

uint32_t DiskAttributes(const std::string& path) { return hfsplus_test::DiskAttributes(path, false); }

using hfsplus_test::AsString;
using hfsplus_test::Extracted;
using hfsplus_test::Mount;
using hfsplus_test::U;
using hfsplus_test::WriteAll;
using hfsplus_test::WriteWithRoom;

// Sizes around the block edges, a write past the end leaving a zeroed
// gap, a grow and a shrink, and two files grown in turns so one of them
// needs more than eight extents; with small and large blocks.
TEST(HfsPlusFileWrites, WrittenFilesReadBackThroughSevenZip) {
  const struct {
    uint32_t blockSize;
    bool hfsx;
  } volumes[] = {{2048, false}, {512, false}, {2048, true}};
  for (const auto& v : volumes) {
    const uint32_t blockSize = v.blockSize;
    SCOPED_TRACE("blocks of " + std::to_string(blockSize) + (v.hfsx ? ", HFSX" : ""));
    TestSupport::TempDir dir("hfsplus-write");
    const std::string path = dir / "volume";
    WriteWithRoom(path, 4096, blockSize, v.hfsx);
    const HfsChecker::Walk before = HfsChecker::WalkVolume(path);
    const uint32_t block = before.header.blockSize;
    struct Case {
      std::string name;
      uint64_t size;
    } cases[] = {{"zero", 0}, {"one", 1}, {"under", block - 1u}, {"block", block}, {"mib", (1u << 20) + 1}};
    std::map<std::string, Bytes> expected;
    {
      Mount m(path);
      ASSERT_NE(m.driver, nullptr);
      ASSERT_FALSE(m.driver->IsVolumeReadOnly());
      std::unique_ptr<FileSystemDriver::DirectoryObject> root(m.driver->OpenDirectoryObject(0));
      uint32_t seed = 1;
      for (const Case& c : cases) {
        std::unique_ptr<FileSystemDriver::FileObject> f(root->CreateFile(U(c.name)));
        ASSERT_NE(f, nullptr);
        expected[c.name] = HfsImages::Pattern(c.size, seed++);
        if (c.size) WriteAll(*f, expected[c.name], 0);
        EXPECT_EQ(f->GetSize(), c.size);
        Bytes back(c.size);
        uint32_t done = 0;
        f->ReadAt(back.data(), 0, static_cast<uint32_t>(back.size()), &done);
        EXPECT_EQ(back, expected[c.name]) << c.name;
      }
      // Names differing in case only are one name on HFS+, two on HFSX.
      EXPECT_EQ(CodeOf([&] { delete root->CreateFile(u"ONE"); }), v.hfsx ? 0u : 0x40013u);
      if (v.hfsx) expected["ONE"] = {};
      EXPECT_EQ(CodeOf([&] { root->CreateFile(u"a/b"); }), 0x4000Au);
      {
        // A gap before a write past the end reads as zeros; then a grow, a
        // shrink inside a block and a shrink that gives blocks back.
        std::unique_ptr<FileSystemDriver::FileObject> f(root->CreateFile(u"gap"));
        const Bytes tail = HfsImages::Pattern(10, 9);
        WriteAll(*f, tail, 3 * block + 5);
        Bytes want(3 * block + 5, 0);
        want.insert(want.end(), tail.begin(), tail.end());
        f->SetSize(want.size() + 2 * block);
        want.resize(want.size() + 2 * block, 0);
        expected["gap"] = want;
        std::unique_ptr<FileSystemDriver::FileObject> g(root->CreateFile(u"shrunk"));
        Bytes s = HfsImages::Pattern(8 * block, 11);
        WriteAll(*g, s, 0);
        g->SetSize(block + 7);
        s.resize(block + 7);
        expected["shrunk"] = s;
      }
      {
        std::unique_ptr<FileSystemDriver::FileObject> a(root->CreateFile(u"frag"));
        std::unique_ptr<FileSystemDriver::FileObject> b(root->CreateFile(u"other"));
        // Steps larger than a clump keep each growth a new extent.
        const uint32_t step = std::max<uint32_t>(before.header.dataClumpSize, block) + block;
        Bytes fa, fb;
        for (int i = 0; i < 12; ++i) {
          const Bytes pa = HfsImages::Pattern(step, 100 + i), pb = HfsImages::Pattern(step, 200 + i);
          WriteAll(*a, pa, fa.size());
          WriteAll(*b, pb, fb.size());
          fa.insert(fa.end(), pa.begin(), pa.end());
          fb.insert(fb.end(), pb.begin(), pb.end());
        }
        expected["frag"] = fa;
        expected["other"] = fb;
      }
    }
    const HfsChecker::Walk walk = HfsChecker::WalkVolume(path);
    EXPECT_TRUE(walk.problems.empty()) << walk.problems.front();
    EXPECT_EQ(walk.fileCount, before.fileCount + expected.size());
    EXPECT_EQ(walk.binaryOrder, v.hfsx);
    const HfsChecker::Item* frag = walk.Find("frag");
    ASSERT_NE(frag, nullptr);
    EXPECT_GT(frag->dataExtents.size(), 8u) << "the overflow file was not reached";
    EXPECT_EQ(DiskAttributes(path) & (kUnmounted | kInconsistent), kUnmounted);
    for (const auto& e : expected) EXPECT_TRUE(Extracted(dir, path, e.first) == AsString(e.second)) << e.first;
  }
}

// On HFSX names differing in case only are separate entries through every
// change: made, written, renamed into another folder, deleted, and the
// catalog stays in binary order.
TEST(HfsPlusFileWrites, HfsxKeepsNamesThatDifferInCaseApart) {
  TestSupport::TempDir dir("hfsplus-hfsx-write");
  const std::string path = dir / "volume";
  WriteWithRoom(path, 4096, 2048, true);
  const Bytes upper = HfsImages::Pattern(4000, 1), lower = HfsImages::Pattern(7000, 2);
  {
    Mount m(path);
    ASSERT_NE(m.driver, nullptr);
    ASSERT_TRUE(m.driver->IsHfsx());
    std::unique_ptr<FileSystemDriver::DirectoryObject> root(m.driver->OpenDirectoryObject(0));
    std::unique_ptr<FileSystemDriver::FileObject> a(root->CreateFile(u"Mixed"));
    std::unique_ptr<FileSystemDriver::FileObject> b(root->CreateFile(u"mixed"));
    WriteAll(*a, upper, 0);
    WriteAll(*b, lower, 0);
    a.reset();
    b.reset();
    EXPECT_EQ(CodeOf([&] { root->CreateDirectory(u"MIXED"); }), 0u);
    std::unique_ptr<FileSystemDriver::DirectoryObject> many(
        m.driver->OpenDirectoryObject(root->LookupDirectory(u"many")));
    EXPECT_EQ(CodeOf([&] { root->Rename(u"mixed", many.get(), u"MiXeD"); }), 0u);
    EXPECT_EQ(CodeOf([&] { root->Rename(u"Mixed", root.get(), u"MIXED"); }), 0x40013u);
    EXPECT_EQ(CodeOf([&] { root->DeleteFile(u"mixed"); }), 0x40008u);
    EXPECT_EQ(CodeOf([&] { root->RemoveDirectory(u"MIXED"); }), 0u);
    EXPECT_EQ(CodeOf([&] { delete root->CreateFile(u"readme.txt"); }), 0u);
  }
  const HfsChecker::Walk walk = HfsChecker::WalkVolume(path);
  EXPECT_TRUE(walk.problems.empty()) << walk.problems.front();
  EXPECT_TRUE(walk.binaryOrder);
  EXPECT_EQ(walk.Find("MIXED"), nullptr);
  ASSERT_NE(walk.Find("readme.txt"), nullptr);
  ASSERT_NE(walk.Find("README.txt"), nullptr);
  EXPECT_TRUE(Extracted(dir, path, "Mixed") == AsString(upper));
  EXPECT_TRUE(Extracted(dir, path, "many/MiXeD") == AsString(lower));
}

// HFS+ keeps no holes: every byte a growth adds reads as zero, though every
// free block holds old bytes, whether the growth is a
// size set, a write past the end, a regrowth into a block cut short
// earlier or a resource fork's.
TEST(HfsPlusFileWrites, GrowthNeverShowsStaleBytes) {
  TestSupport::TempDir dir("hfsplus-growth-zeros");
  const std::string path = dir / "volume";
  WriteWithRoom(path, 512);
  const uint32_t block = HfsChecker::WalkVolume(path).header.blockSize;
  {
    // Every free block holds old bytes, as a deleted file leaves them.
    const HfsChecker::Walk walk = HfsChecker::WalkVolume(path);
    HfsChecker::VolumeFile volume(path, true);
    const Bytes old(block, 0xAB);
    for (size_t b = 1; b + 2 < walk.allocated.size(); ++b)
      if (!walk.allocated[b]) volume.Write(static_cast<uint64_t>(b) * block, old.data(), old.size());
  }
  std::map<std::string, Bytes> expected;
  {
    Mount m(path);
    std::unique_ptr<FileSystemDriver::DirectoryObject> root(m.driver->OpenDirectoryObject(0));
    const struct {
      const char* name;
      std::function<Bytes(FileSystemDriver::DirectoryObject&, FileSystemDriver::FileObject&)> grow;
    } growths[] = {
        {"sized", [&](FileSystemDriver::DirectoryObject&, FileSystemDriver::FileObject& f) {
           f.SetSize(10 * block + 5);
           return Bytes(10 * block + 5, 0);
         }},
        {"written-past", [&](FileSystemDriver::DirectoryObject&, FileSystemDriver::FileObject& f) {
           WriteAll(f, Bytes(1, 'w'), 6 * block + 7);
           Bytes want(6 * block + 7, 0);
           want.push_back('w');
           return want;
         }},
        {"regrown", [&](FileSystemDriver::DirectoryObject&, FileSystemDriver::FileObject& f) {
           WriteAll(f, Bytes(block, 'r'), 0);
           f.SetSize(100);
           f.SetSize(block + 9);
           Bytes want(100, 'r');
           want.resize(block + 9, 0);
           return want;
         }},
        {"forked", [&](FileSystemDriver::DirectoryObject& d, FileSystemDriver::FileObject&) {
           std::unique_ptr<FileSystemDriver::FileObject> r(
               static_cast<HFSPlusDriver::HFSPlusDirectoryObject&>(d).OpenResourceFork(u"forked"));
           r->SetSize(8 * block);
           Bytes back(8 * block, 1);
           uint32_t done = 0;
           r->ReadAt(back.data(), 0, static_cast<uint32_t>(back.size()), &done);
           EXPECT_EQ(done, back.size());
           EXPECT_TRUE(back == Bytes(8 * block, 0)) << "the resource fork shows stale bytes";
           return Bytes();
         }},
    };
    for (const auto& g : growths) {
      std::unique_ptr<FileSystemDriver::FileObject> f(root->CreateFile(U(g.name)));
      expected[g.name] = g.grow(*root, *f);
      Bytes back(expected[g.name].size());
      uint32_t done = 0;
      if (!back.empty()) f->ReadAt(back.data(), 0, static_cast<uint32_t>(back.size()), &done);
      EXPECT_TRUE(back == expected[g.name]) << g.name;
    }
  }
  const HfsChecker::Walk walk = HfsChecker::WalkVolume(path);
  EXPECT_TRUE(walk.problems.empty()) << walk.problems.front();
  for (const auto& e : expected) EXPECT_TRUE(Extracted(dir, path, e.first) == AsString(e.second)) << e.first;
}

// A fork hemmed in on both sides moves whole into the hole another file
// left, also under power cuts; a volume without room says so and keeps
// the file as it was.
TEST(HfsPlusFileWrites, AHemmedInForkMovesAndAFullVolumeRefuses) {
  TestSupport::TempDir dir("hfsplus-relocate");
  const std::string path = dir / "volume";
  WriteWithRoom(path, 512);
  const HfsChecker::Walk before = HfsChecker::WalkVolume(path);
  const uint32_t block = before.header.blockSize;
  const uint32_t clump = std::max<uint32_t>(before.header.dataClumpSize, block);
  Bytes a = HfsImages::Pattern(clump, 1);
  {
    Mount m(path);
    ASSERT_NE(m.driver, nullptr);
    std::unique_ptr<FileSystemDriver::DirectoryObject> root(m.driver->OpenDirectoryObject(0));
    std::unique_ptr<FileSystemDriver::FileObject> fa(root->CreateFile(u"a"));
    std::unique_ptr<FileSystemDriver::FileObject> fb(root->CreateFile(u"b"));
    WriteAll(*fa, a, 0);
    WriteAll(*fb, HfsImages::Pattern(6 * clump, 2), 0);
    const Bytes more = HfsImages::Pattern(clump, 3);
    WriteAll(*fa, more, a.size());
    a.insert(a.end(), more.begin(), more.end());
    // Everything else is taken.
    uint64_t total = 0, free = 0, available = 0;
    m.driver->GetSpaceInfo(&total, &free, &available);
    std::unique_ptr<FileSystemDriver::FileObject> fill(root->CreateFile(u"fill"));
    ASSERT_EQ(CodeOf([&] { fill->SetSize(free); }), 0u);
    std::unique_ptr<FileSystemDriver::FileObject> late(root->CreateFile(u"late"));
    EXPECT_EQ(CodeOf([&] { late->SetSize(free); }), 0x40004u);
    fb.reset();
    ASSERT_EQ(CodeOf([&] { root->DeleteFile(u"b"); }), 0u);
    ASSERT_EQ(CodeOf([&] { m.driver->FlushAll(); }), 0u);
    const Bytes clean = HfsChecker::ReadFile(path);
    EXPECT_EQ(CodeOf([&] { fa->SetSize(a.size() + 10 * clump); }), 0x40004u);
    EXPECT_TRUE(HfsChecker::ReadFile(path) == clean) << "a refused growth wrote to the disk";
    EXPECT_EQ(fa->GetSize(), a.size());
  }
  const std::string hemmed = dir / "hemmed";
  HfsChecker::WriteFile(hemmed, HfsChecker::ReadFile(path));
  const Bytes tail = HfsImages::Pattern(block + 1, 4);
  const auto grow = [&](FileSystemDriver::DirectoryObject& root) {
    std::unique_ptr<FileSystemDriver::FileObject> fa(root.OpenFile(u"a"));
    WriteAll(*fa, tail, 2 * clump);
  };
  {
    Mount m(path);
    ASSERT_NE(m.driver, nullptr);
    std::unique_ptr<FileSystemDriver::DirectoryObject> root(m.driver->OpenDirectoryObject(0));
    ASSERT_EQ(CodeOf([&] { grow(*root); }), 0u);
    a.insert(a.end(), tail.begin(), tail.end());
  }
  // Cut anywhere in the move: the old fork or the new one, never a record
  // naming a freed block.
  TestSupport::PowerCutEdit edit;
  edit.name = "a fork moved";
  edit.image = hemmed;
  edit.writeCache = true;
  edit.run = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) {
    return hfsplus_test::ChangeOnDevice(device, grow);
  };
  edit.verify = [&](const std::string& image) {
    const HfsChecker::Walk w = HfsChecker::WalkVolume(image);
    if (!w.problems.empty()) return w.problems.front();
    const HfsChecker::Item* moved = w.Find("a");
    if (moved == nullptr || moved->dataSize != a.size()) return std::string("the fork did not grow");
    return std::string();
  };
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {{"hfsplus", hfsplus_test::ReadAfterCut}});
  for (const std::string& p : report.problems) ADD_FAILURE() << p;
  EXPECT_GT(report.writes, 0u);
  const HfsChecker::Walk walk = HfsChecker::WalkVolume(path);
  EXPECT_TRUE(walk.problems.empty()) << walk.problems.front();
  const HfsChecker::Item* item = walk.Find("a");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->dataExtents.size(), 1u) << "the fork did not move into one run";
  EXPECT_EQ(walk.Find("b"), nullptr);
  EXPECT_TRUE(Extracted(dir, path, "a") == AsString(a));
}

// A cut anywhere in a create, a write past the first clump and a shrink:
// the old volume, the new one, or one marked in use.
TEST(HfsPlusFileWrites, PowerCutsOverACreateAndAWrite) {
  TestSupport::TempDir dir("hfsplus-write-cut");
  const std::string image = dir / "volume";
  WriteWithRoom(image);
  const uint32_t block = HfsChecker::WalkVolume(image).header.blockSize;
  const uint64_t size = block + 1;
  TestSupport::PowerCutEdit edit;
  edit.name = "create and write";
  edit.image = image;
  edit.writeCache = true;
  edit.run = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) {
    return hfsplus_test::ChangeOnDevice(device, [&](FileSystemDriver::DirectoryObject& root) {
      std::unique_ptr<FileSystemDriver::FileObject> f(root.CreateFile(u"cut"));
      const Bytes bytes = HfsImages::Pattern(5 * block + 3, 5);
      uint32_t done = 0;
      f->WriteAt(bytes.data(), 0, static_cast<uint32_t>(bytes.size()), &done);
      f->SetSize(size);
    });
  };
  edit.verify = [&](const std::string& image) {
    const HfsChecker::Walk walk = HfsChecker::WalkVolume(image);
    if (!walk.problems.empty()) return walk.problems.front();
    const HfsChecker::Item* item = walk.Find("cut");
    if (item == nullptr) return std::string("the file is missing");
    if (item->dataSize != size) return std::string("the file has the wrong size");
    return std::string();
  };
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {{"hfsplus", hfsplus_test::ReadAfterCut}});
  for (const std::string& p : report.problems) ADD_FAILURE() << p;
  EXPECT_GT(report.writes, 0u);
}

}  // namespace
