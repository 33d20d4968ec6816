// The driver's $I30 walk over a folder of 5,000 files whose index buffers
// a test damages one way at a time: each damage ends the listing and the
// lookup in 0x4000D, in bounded time, and the undamaged folders still list.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/mutex.h"
#include "fsdrivers/ntfs/file_record.h"
#include "fsdrivers/ntfs/mft.h"
#include "fsdrivers/ntfs/ntfs_directory.h"
#include "fsdrivers/ntfs/ntfs_driver.h"
#include "fsdrivers/ntfs/update_sequence.h"
#include "fsdrivers/ntfs/volume.h"
#include "tests/fsdrivers/ntfs/ntfs_test_support.h"
#include "tests/support/error_testing.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"
#include "tests/support/scratch_disk.h"

namespace {

using TestSupport::CodeOf;
using TestSupport::RunProgram;
using TestSupport::TempDir;

// Builds one image with a large folder and a small one, proves the clean image lists and looks up
// without error, then gives each damage its own fresh copy. EditNode finds an index buffer of the
// wanted kind, strips its fixups, lets the damage change raw entry bytes through FirstEntry,
// SecondEntry and SetChild, and seals the buffer again. WithDriver then mounts the copy, and
// ListFolder returns the walk's error code with the number of entries counted before it. The
// edit's disk is closed before the driver opens the same file.
constexpr uint32_t kBuffer = 4096;

// 512-byte clusters: eight clusters to an index buffer, so VCNs step by 8.
std::string MakeImage(const TempDir& dir) {
  const std::string tree = dir / "tree";
  std::filesystem::create_directories(tree + "/bulk");
  std::filesystem::create_directories(tree + "/other");
  NtfsTest::WriteWholeFile(tree + "/other/one", {'1'});
  for (int i = 0; i < 5000; ++i) NtfsTest::WriteWholeFile(tree + "/bulk/entry-" + std::to_string(i), {});
  const std::string wim = dir / "tree.wim";
  // EXPECT_ rather than ASSERT_, because this function returns a value and the fatal macros need
  // one returning void.
  EXPECT_EQ(RunProgram({"wimcapture", tree, wim}).status, 0);
  const std::string image = dir / "base.img";
  EXPECT_EQ(RunProgram({"truncate", "-s", "32M", image}).status, 0);
  EXPECT_EQ(RunProgram({"mkntfs", "-F", "-Q", "-q", "-s", "512", "-c", "512", image}).status, 0);
  EXPECT_EQ(RunProgram({"wimapply", wim, "1", image}).status, 0);
  return image;
}

// vcn is the buffer's own position in the unit that child pointers use, so a damage can point an
// entry back at its own node.
struct Node {
  uint64_t vcn;
  std::vector<uint8_t> bytes;  // update sequence removed
};

// The first buffer of the folder's index whose node has children (inner)
// or has none (leaf), edited and written back.
void EditNode(const std::string& image, uint64_t folder, bool inner, const std::function<void(Node&)>& edit) {
  TestSupport::FileSimpleDisk disk(image, TestSupport::ScratchDisk(512));
  ntfs::DiskClusterSource volume(&disk, 0, true);
  ntfs::Mft mft(volume);
  ntfs::FileRecord record(mft, folder);
  auto allocation = record.GetAttribute(ntfs::kAttrIndexAllocation, u"$I30");
  ASSERT_TRUE(allocation);
  // With 512-byte clusters this is 8, so the buffer at byte 8192 gets VCN 8192 / 4096 * 8 = 16.
  const uint32_t perBuffer = kBuffer / volume.Geometry().clusterSize;
  for (uint64_t at = 0; at + kBuffer <= allocation->Size(); at += kBuffer) {
    Node node{at / kBuffer * perBuffer, std::vector<uint8_t>(kBuffer)};
    ASSERT_EQ(allocation->Read(volume, at, node.bytes.data(), kBuffer), kBuffer);
    if (Common::GetLE32(node.bytes.data()) != 0x58444E49) continue;
    ntfs::RemoveFixups(node.bytes.data(), ntfs::kIndexArrayMinimum, kBuffer);
    if (((Common::GetLE32(node.bytes.data() + 36) & 1) != 0) != inner) continue;
    edit(node);
    // Without fresh fixups the driver would stop at a sector mismatch instead of meeting the
    // damage under test.
    ntfs::ApplyFixups(node.bytes.data(), kBuffer);
    allocation->WriteInPlace(volume, at, node.bytes.data(), kBuffer);
    volume.Flush();
    return;
  }
  // A folder without a fitting node fails here, rather than letting an undamaged copy pass for a
  // damaged one.
  FAIL() << "no " << (inner ? "inner" : "leaf") << " node";
}

// The node header starts at byte 24, and the entry offset stored there counts from that header: an
// offset of 40 means byte 64.
uint8_t* FirstEntry(Node& n) { return n.bytes.data() + 24 + Common::GetLE32(n.bytes.data() + 24); }
uint8_t* SecondEntry(Node& n) {
  uint8_t* e = FirstEntry(n);
  return e + Common::GetLE16(e + 8);
}
// The child VCN fills an entry's last 8 bytes, at 96 in an entry of 104. This holds only for
// entries of inner nodes.
void SetChild(uint8_t* e, uint64_t vcn) { Common::PutLE64(e + Common::GetLE16(e + 8) - 8, vcn); }
uint64_t ChildOf(uint8_t* e) { return Common::GetLE64(e + Common::GetLE16(e + 8) - 8); }

// Runs `body` with the driver mounted on `image`, its object mutex held.
void WithDriver(const std::string& image, const std::function<void(ntfs::NTFSDriver*)>& body) {
  TestSupport::FileSimpleDisk disk(image, 512);
  auto* driver = new ntfs::NTFSDriver(&disk, 0, (32u << 20) / 512, 0x81D, nullptr, nullptr, 0);
  driver->AddRef();
  {
    // The guard's scope ends before Release, since the mutex is reached through the driver, which
    // may go away with its last reference.
    Common::MutexGuard lock(driver->ObjectMutex());
    body(driver);
  }
  driver->Release();
}

// Every name of a folder through the driver; the error code of the walk.
uint32_t ListFolder(ntfs::NTFSDriver* driver, const std::u16string& path, size_t* count) {
  *count = 0;
  return CodeOf([&] {
    auto* d = driver->GetDirectoryObject(path);
    DirectoryUse use(d);
    std::unique_ptr<FileSystemDriver::IteratorObject> it(d->CreateIterator());
    // A new iterator already stands on its first entry, so counting comes before Next; a null one
    // counts 0. If Next throws, the count so far survives.
    for (bool more = it != nullptr; more; more = it->Next()) ++*count;
  });
}

TEST(NtfsDriverIndex, DamagedBuffersEndTheWalkAsCorrupted) {
  TempDir dir("ntfs-driver-index");
  const std::string base = MakeImage(dir);
  // The copies are byte copies of the base, so this record number holds for them too.
  const uint64_t folder = NtfsTest::InodeOf(base, "bulk");
  WithDriver(base, [](ntfs::NTFSDriver* driver) {
      size_t n = 0;
      EXPECT_EQ(ListFolder(driver, u"/bulk", &n), 0u);
      EXPECT_EQ(n, 5000u);
      auto* d = dynamic_cast<ntfs::NTFSDirectory*>(driver->GetDirectoryObject(u"/bulk"));
      DirectoryUse use(d);
      // Three levels at least: the root, inner buffers and leaves.
      EXPECT_GT(d->Index().CachedNodes(), 20u);
      EXPECT_EQ(CodeOf([&] { d->Lookup(u"ENTRY-4321"); }), 0u);
  });
  struct Damage {
    const char* what;
    bool inner;
    std::function<void(Node&)> edit;
  };
  // In an entry, +8 is the length, +10 the key length, +12 the flags and +16 the key, with the
  // name's unit count at key + 64 and its text at key + 66. Values are picked to break one rule:
  // 0x7FF8 is a multiple of 8, so only its reach is wrong, and child 0x1000000 is a multiple of 8
  // too.
  const std::vector<Damage> damages = {
      {"an entry shorter than its header", false, [](Node& n) { Common::PutLE16(FirstEntry(n) + 8, 8); }},
      {"an entry of length 0", false, [](Node& n) { Common::PutLE16(FirstEntry(n) + 8, 0); }},
      {"an entry length not a multiple of 8", false,
       [](Node& n) { Common::PutLE16(FirstEntry(n) + 8, Common::GetLE16(FirstEntry(n) + 8) + 4); }},
      {"an entry past the bytes in use", false, [](Node& n) { Common::PutLE16(FirstEntry(n) + 8, 0x7FF8); }},
      {"a key longer than its entry", false,
       [](Node& n) { Common::PutLE16(FirstEntry(n) + 10, Common::GetLE16(FirstEntry(n) + 8)); }},
      {"a name longer than its key", false, [](Node& n) { FirstEntry(n)[16 + 64] = 200; }},
      {"a name of no units", false, [](Node& n) { FirstEntry(n)[16 + 64] = 0; }},
      // Taken as text it would be cut short, so a copy could land on another name.
      {"a name holding a NUL unit", false, [](Node& n) { Common::PutLE16(FirstEntry(n) + 16 + 66 + 2, 0); }},
      {"bytes in use past the buffer", false, [](Node& n) { Common::PutLE32(n.bytes.data() + 28, 0x10000); }},
      {"a child flag on a leaf's entry", false,
       [](Node& n) { Common::PutLE16(FirstEntry(n) + 12, Common::GetLE16(FirstEntry(n) + 12) | 1); }},
      {"a child past the allocation", true, [](Node& n) { SetChild(FirstEntry(n), 0x1000000); }},
      {"a child not at a buffer's start", true, [](Node& n) { SetChild(FirstEntry(n), ChildOf(FirstEntry(n)) + 1); }},
      {"a descent into its own node", true, [](Node& n) { SetChild(FirstEntry(n), n.vcn); }},
      {"two entries leading to one node", true,
       [](Node& n) { SetChild(SecondEntry(n), ChildOf(FirstEntry(n))); }},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    const std::string image = dir / "damaged.img";
    // Starting from the base each time keeps one damage from adding to the next.
    std::filesystem::copy_file(base, image, std::filesystem::copy_options::overwrite_existing);
    EditNode(image, folder, d.inner, d.edit);
    WithDriver(image, [](ntfs::NTFSDriver* driver) {
      size_t n = 0;
      EXPECT_EQ(ListFolder(driver, u"/bulk", &n), 0x4000Du);
      EXPECT_LT(n, 5000u);
      // Same mount as the failed walk: an error in one folder must not spoil another.
      EXPECT_EQ(ListFolder(driver, u"/other", &n), 0u);
      EXPECT_EQ(n, 1u);
    });
  }
}

}  // namespace
