// The driver as the probe makes it, over volumes xorriso made: folders,
// entries and file bytes through its own objects against 7-Zip's listing
// and the source tree, a pending journal's copies seen through it, and
// hostile volumes refused; no request ever writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "btree_test_support.h"
#include "common/endian.h"
#include "common/file.h"
#include "common/text.h"
#include "fsdrivers/framework/mount_handler.h"
#include "fsdrivers/hfsplus/hfsplus_backup.h"
#include "fsdrivers/hfsplus/hfsplus_driver.h"
#include "tests/fsdrivers/hfsplus/compact_volumes.h"
#include "tests/fsdrivers/hfsplus/four_k_volume.h"
#include "tests/resizer/hfsplus/support/hfsplus_edit.h"
#include "tests/resizer/hfsplus/support/hfsplus_images.h"
#include "tests/resizer/hfsplus/support/hfsplus_journal_writer.h"
#include "tests/resizer/hfsplus/support/hfsplus_synthetic_volume.h"
#include "tests/resizer/hfsplus/support/hfsplus_tools.h"
#include "tests/resizer/hfsplus/support/hfsplus_walk.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace {

using hfsplus::HFSPlusDriver;
using hfsplus_test::CodeOf;

// Handlers are reference counted, so the owner gives its reference back with Release instead of
// deleting. A Held must be matched by an AddRef made before it.
struct Counted {
  void operator()(FileSystemMountHandler* h) const noexcept { h->Release(); }
};
using Held = std::unique_ptr<FileSystemMountHandler, Counted>;

// What the walk records of one entry. Folders get size -1 so that the sizes can be compared
// directly with the 7-Zip listing; bytes stays empty for them, and target is filled only for
// links.
struct Shown {
  int64_t size;  // -1 folder
  uint32_t kind;
  std::vector<uint8_t> bytes;
  std::u16string target;
};

// Every entry below the folder through the driver's objects.
void WalkDriver(HFSPlusDriver& driver, uint64_t id, const std::string& prefix, std::map<std::string, Shown>& out) {
  // ID 0 opens the root folder; deeper IDs come from LookupDirectory.
  std::unique_ptr<FileSystemDriver::DirectoryObject> dir(driver.OpenDirectoryObject(id));
  std::unique_ptr<FileSystemDriver::IteratorObject> it(dir->CreateIterator());
  // A new iterator already stands on its first entry, and an empty folder gives a null one.
  // Calling Next before the first use would lose an entry.
  for (bool more = it != nullptr; more; more = it->Next()) {
    const std::string path = prefix + Common::ToUtf8(it->GetName());
    Shown s{0, it->GetKind(), {}, {}};
    // Kinds from 128 up are folders. They are recorded, walked at once under a longer prefix, and
    // skip the file reads below.
    if (s.kind >= 128) {
      s.size = -1;
      out[path] = s;
      WalkDriver(driver, dir->LookupDirectory(it->GetName()), path + "/", out);
      continue;
    }
    if (s.kind == 5) s.target = it->GetLinkTarget();
    std::unique_ptr<FileSystemDriver::FileObject> file(dir->OpenFileAt(it.get()));
    EXPECT_EQ(file->GetSize(), it->GetSize()) << path;
    s.bytes.resize(file->GetSize());
    // Odd-sized pieces cross block and extent ends.
    for (uint64_t at = 0; at < s.bytes.size();) {
      // The loop advances by what was really read, so a read that yields nothing must fail the
      // test here or the loop would never end. The assertion leaves only this level of the walk,
      // and the entry is then missing from the map.
      uint32_t done = 0;
      file->ReadAt(s.bytes.data() + at, at, static_cast<uint32_t>(std::min<uint64_t>(70001, s.bytes.size() - at)),
                   &done);
      ASSERT_GT(done, 0u) << path;
      at += done;
    }
    // Again into sector-aligned memory, in whole-sector pieces that cross
    // block and extent ends, as the copy out reads: the same bytes.
    for (const uint32_t piece : {6656u, (1u << 20) + 512}) {
      // aligned_alloc wants a size that is a multiple of the alignment, so 6656 is rounded up to
      // 8192 and 1,049,088 to 1,052,672. The memory must go back through free, hence the deleter.
      std::unique_ptr<uint8_t, decltype(&std::free)> aligned(
          static_cast<uint8_t*>(std::aligned_alloc(4096, (piece + 4095) / 4096 * 4096)), &std::free);
      for (uint64_t at = 0; at < s.bytes.size();) {
        uint32_t done = 0;
        // The full piece is requested even at the end of the file, so the last read has to come
        // back short: a 10,000-byte file gives 6656 and then 3344 bytes.
        file->ReadAt(aligned.get(), at, piece, &done);
        ASSERT_GT(done, 0u) << path;
        ASSERT_EQ(done, std::min<uint64_t>(piece, s.bytes.size() - at)) << path;
        ASSERT_EQ(std::memcmp(aligned.get(), s.bytes.data() + at, done), 0) << path << " at " << at;
        at += done;
      }
    }
    // Starts at 1 so that a driver leaving the count untouched at the end of the file would fail
    // the check.
    uint32_t past = 1;
    file->ReadAt(s.bytes.data(), s.bytes.size(), 1, &past);
    EXPECT_EQ(past, 0u) << "read at the end of " << path;
    s.size = static_cast<int64_t>(s.bytes.size());
    out[path] = s;
  }
}

// Runs `use` over the driver the probe makes of the volume; nothing is
// written.
void Mounted(const std::string& volume, const std::function<void(HFSPlusDriver&)>& use) {
  // A failed assertion inside `use` only returns from that callback; the release and the write
  // check below still run. The disk is declared before the handle, so on an early return the
  // driver is let go first.
  TestSupport::FileSimpleDisk disk(volume, 512, false);
  FileSystemMountHandler* h = OpenFileSystemHandler(&disk, 0, disk.SectorCount(), 0, nullptr, nullptr, 0);
  ASSERT_NE(h, nullptr) << volume;
  h->AddRef();
  Held held(h);
  // The probe may hand the volume to another file system's handler, which would make the tests
  // below meaningless.
  auto* driver = dynamic_cast<HFSPlusDriver*>(h);
  ASSERT_NE(driver, nullptr) << "another row took the volume";
  use(*driver);
  // Released before the requests are inspected, so that a write made while closing would be seen
  // too.
  held.reset();
  for (const auto& r : disk.Requests()) EXPECT_NE(r.op, Fdisk::DiskOp::Write);
}

TEST(HfsPlusDriver, FoldersEntriesAndBytesAsSevenZipAndTheSourceShowThem) {
  HfsImages::Volumes& volumes = HfsImages::Shared();
  for (auto kind : {HfsImages::Volumes::kSmall512, HfsImages::Volumes::kSmall2048}) {
    const std::string volume = volumes.Get(kind);
    ASSERT_FALSE(volume.empty());
    SCOPED_TRACE(volume);
    // A digest from an outside tool, compared again at the end, shows the file unchanged
    // independently of the disk's own request list.
    const std::string before = TestSupport::ToolOutput({"sha256sum", volume});
    std::map<std::string, Shown> shown;
    Mounted(volume, [&](HFSPlusDriver& driver) {
      EXPECT_STREQ(driver.GetFileSystemName(), "HFS+");
      char16_t label[16];
      driver.GetVolumeLabel(label, 16);
      EXPECT_EQ(std::u16string(label), u"WALKED");
      // The length counts the terminator: 4 units leave room for three letters, "WAL".
      driver.GetVolumeLabel(label, 4);
      EXPECT_EQ(std::u16string(label), u"WAL");
      uint64_t total = 0, free = 0, available = 0;
      driver.GetSpaceInfo(&total, &free, &available);
      EXPECT_GT(total, free);
      EXPECT_EQ(free, available);
      WalkDriver(driver, 0, "", shown);
      // Misses, a folder opened as a file, a file as a folder, hidden
      // and dot names.
      std::unique_ptr<FileSystemDriver::DirectoryObject> root(driver.OpenDirectoryObject(0));
      // Absent, dot and hidden names all look the same to the caller, as not found. An entry of
      // the wrong kind gives an open error in both directions, and changes are refused as
      // read-only even when the entry exists.
      struct Refusal {
        std::function<void()> call;
        uint32_t code;
      } refusals[] = {
          {[&] { root->GetEntryIterator(u"absent"); }, Common::kErrFileNotFound},
          {[&] { root->OpenFile(u"many"); }, Common::kErrFileOpen},
          {[&] { root->LookupDirectory(u"empty"); }, Common::kErrFileOpen},
          {[&] { root->GetEntryIterator(u".."); }, Common::kErrFileNotFound},
          {[&] { root->GetEntryIterator(u".journal"); }, Common::kErrFileNotFound},
          {[&] { root->GetEntryIterator(u"HFS+ Private Data"); }, Common::kErrFileNotFound},
          {[&] { root->CreateFile(u"new"); }, Common::kErrReadOnly},
          {[&] { root->DeleteFile(u"empty"); }, Common::kErrReadOnly},
          {[&] { root->Rename(u"empty", root.get(), u"full"); }, Common::kErrReadOnly},
          {[&] { driver.OpenDirectoryObject(0x7FFFFFF0); }, Common::kErrFileNotFound},
      };
      for (const Refusal& r : refusals) EXPECT_EQ(CodeOf(r.call), r.code);
      // A name in other letter case finds the entry on HFS+.
      std::unique_ptr<FileSystemDriver::IteratorObject> frag(root->GetEntryIterator(u"FRAG.BIN"));
      // The entry reports the name as stored, not the spelling that was asked for.
      EXPECT_EQ(std::u16string(frag->GetName()), u"frag.bin");
      EXPECT_EQ(frag->GetSize(), HfsImages::kFragmentedBytes);
      EXPECT_GT(frag->GetModificationTime(), 1600000000000ull);
    });
    std::map<std::string, int64_t> sizes;
    // Only path and size go into the comparison with 7-Zip; comparing whole maps catches extra
    // entries as well as missing ones.
    for (const auto& e : shown) sizes[e.first] = e.second.size;
    EXPECT_EQ(sizes, HfsImages::SevenZipListing(volume, "WALKED"));
    // Contents against the source tree (xorriso renamed one of the
    // case-only pair).
    const std::string tree = volumes.Dir() / "tree";
    size_t compared = 0;
    for (const auto& e : shown) {
      // Non-ASCII names are stored decomposed, the source's composed.
      const bool ascii = std::all_of(e.first.begin(), e.first.end(), [](char ch) { return (ch & 0x80) == 0; });
      // Folders have no bytes, and the other two exclusions have no source file under the same
      // path.
      if (e.second.size < 0 || e.first == "Readme.TXT_" || !ascii) continue;
      EXPECT_TRUE(HfsChecker::ReadFile(tree + "/" + e.first) == e.second.bytes) << e.first;
      ++compared;
    }
    // Guards the loop above: if the filters skipped nearly everything, the comparisons would pass
    // without proving much.
    EXPECT_GT(compared, 1000u);
    EXPECT_EQ(TestSupport::ToolOutput({"sha256sum", volume}), before);
  }
}

TEST(HfsPlusDriver, PendingJournalCopiesAreReadAndNothingIsWritten) {
  const std::string source = HfsCompact::Shared().Get(2048);
  ASSERT_FALSE(source.empty());
  std::vector<uint8_t> bytes = HfsChecker::ReadFile(source);
  // The volume header lies 1024 bytes into the volume and is big-endian; its block size is at
  // offset 40. The tests below read it from the same place.
  const uint32_t blockSize = Common::GetBE32(bytes.data() + 1024 + 40);
  const HfsChecker::Walk walk = HfsChecker::WalkVolume(source);
  const HfsChecker::Item* frag = walk.Find(HfsImages::kFragmentedFile);
  ASSERT_NE(frag, nullptr);
  // Widened before the multiplication, since a 32-bit product could wrap on a large volume.
  const uint64_t dataAt = static_cast<uint64_t>(frag->dataExtents[0].start) * blockSize;
  // The volume grows by an info block and an 8 MiB journal behind its old
  // end, and the alternate header moves to the new end.
  const uint64_t infoAt = (bytes.size() + blockSize - 1) / blockSize * blockSize;
  // The info block was rounded up to a block boundary, so a 10,000-byte volume with 4096-byte
  // blocks would put it at 12,288. The journal takes the block after it.
  const uint64_t journalAt = infoAt + blockSize;
  // The journal needs 8 MiB; the ninth leaves room behind it for the alternate header, which sits
  // 1024 bytes before the end.
  const uint64_t volumeBytes = journalAt + 9 * 1024 * 1024;
  HfsChecker::JournalWriter writer(bytes, volumeBytes, static_cast<uint32_t>(infoAt / blockSize), journalAt,
                                   8 * 1024 * 1024, 512);
  // Seeded differently from the file's own pattern, so the test can tell the journal's copy from
  // the block on disk.
  const std::vector<uint8_t> copy = HfsImages::Pattern(blockSize, 99);
  // The transaction addresses its target in 512-byte sectors, matching the size given to the
  // writer, not in allocation blocks.
  writer.AddTransaction({{dataAt / 512, copy}}, true);
  writer.Finish();
  // Done after Finish so that the alternate header repeats the primary one as the writer left it.
  // The buffer must have grown to volumeBytes by now.
  std::memcpy(bytes.data() + volumeBytes - 1024, bytes.data() + 1024, 512);
  TestSupport::TempDir dir("hfsplus-journaled");
  const std::string path = dir / "volume";
  HfsChecker::WriteFile(path, bytes);
  Mounted(path, [&](HFSPlusDriver& driver) {
    EXPECT_TRUE(driver.HasPendingJournal());
    std::unique_ptr<FileSystemDriver::DirectoryObject> root(driver.OpenDirectoryObject(0));
    std::unique_ptr<FileSystemDriver::FileObject> file(root->OpenFile(u"frag.bin"));
    std::vector<uint8_t> read(HfsImages::kFragmentedBytes);
    uint32_t done = 0;
    file->ReadAt(read.data(), 0, static_cast<uint32_t>(read.size()), &done);
    ASSERT_EQ(done, read.size());
    // Only the first block comes from the journal; the rest must still be the file's own bytes.
    std::vector<uint8_t> want = HfsImages::Pattern(HfsImages::kFragmentedBytes, 7);
    std::memcpy(want.data(), copy.data(), blockSize);
    EXPECT_TRUE(read == want);
  });
  // The old block is still in place on disk, so the new content above came from the driver's view
  // of the journal and not from a replay into the volume.
  EXPECT_TRUE(HfsChecker::ReadFile(path) == bytes);
}

TEST(HfsPlusDriver, HostileVolumesAreRefusedWithoutAWrite) {
  const std::string source = HfsCompact::Shared().Get(512);
  ASSERT_FALSE(source.empty());
  // Each damage edits header fields in place. The catalog case moves that file's first extent to
  // the volume's last block, so an extent longer than one block runs off the end; the total-blocks
  // case doubles the count while the disk keeps its size.
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
  } cases[] = {
      {"signature", [](std::vector<uint8_t>& v) { v[1024] = 'X'; }},
      {"catalog past the volume",
       [](std::vector<uint8_t>& v) { Common::PutBE32(&v[1024 + 272 + 16], Common::GetBE32(&v[1024 + 44]) - 1); }},
      {"total blocks past the disk",
       [](std::vector<uint8_t>& v) { Common::PutBE32(&v[1024 + 44], Common::GetBE32(&v[1024 + 44]) * 2); }},
      {"journal info block past the volume",
       [](std::vector<uint8_t>& v) {
         // Sets the journaled attribute bit, then points the info block at the total block count.
         // Blocks count from 0, so that number is the first one outside the volume.
         Common::PutBE32(&v[1024 + 4], Common::GetBE32(&v[1024 + 4]) | 0x2000);
         Common::PutBE32(&v[1024 + 12], Common::GetBE32(&v[1024 + 44]));
       }},
  };
  TestSupport::TempDir dir("hfsplus-hostile");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Read afresh for each case so that damages do not add up.
    std::vector<uint8_t> bytes = HfsChecker::ReadFile(source);
    c.damage(bytes);
    const std::string path = dir / "volume";
    HfsChecker::WriteFile(path, bytes);
    TestSupport::FileSimpleDisk disk(path, 512, false);
    FileSystemMountHandler* h = OpenFileSystemHandler(&disk, 0, disk.SectorCount(), 0, nullptr, nullptr, 0);
    // A null handler and one of another file system both count as refusal by this driver.
    EXPECT_EQ(dynamic_cast<HFSPlusDriver*>(h), nullptr);
    // A handler of another kind still has to be given back, so a reference is taken and released.
    if (h) {
      h->AddRef();
      h->Release();
    }
    for (const auto& r : disk.Requests()) EXPECT_NE(r.op, Fdisk::DiskOp::Write);
    EXPECT_TRUE(HfsChecker::ReadFile(path) == bytes);
  }
}

// A link whose target is longer than any path, and a folder holding its
// own ancestor: both corrupted, and walks end.
TEST(HfsPlusDriver, LongLinkTargetsAndFolderCyclesAreCorrupted) {
  const std::string source = HfsCompact::Shared().Get(512);
  ASSERT_FALSE(source.empty());
  TestSupport::TempDir dir("hfsplus-hostile-tree");
  const std::string volume = dir / "volume";
  // The shared volume serves other tests as well, so the edits go to a copy.
  TestSupport::ToolOutput({"cp", "--sparse=always", source, volume});
  {
    HfsChecker::VolumeEditor e(volume);
    e.Grow(8192);
    // Only shortAt and nulAt are needed later for writing contents; the two over-long links share
    // start and keep whatever their blocks hold, as their size alone must refuse them.
    uint32_t start = 0, shortAt = 0, nulAt = 0;
    // Targets of 1 MiB, 1,025 and 1,024 bytes (the first bytes of their
    // blocks), and one of 5 bytes holding a NUL.
    std::map<uint32_t, uint64_t> sizes = {{e.AddFileWithBlocks(2, "hugelink", "", 2048, start), 1u << 20},
                                          {e.AddFileWithBlocks(2, "edgelink", "", 3, start), 1025}};
    // The map goes from file ID to the size the record will claim. With 512-byte blocks, 2048
    // blocks hold exactly 1 MiB and 2 blocks exactly 1024 bytes.
    sizes[e.AddFileWithBlocks(2, "shortlink", "", 2, shortAt)] = 1024;
    sizes[e.AddFileWithBlocks(2, "nullink", "", 1, nulAt)] = 5;
    for (HfsChecker::Record& r : e.CatalogRecords())
      if (r.data.size() >= 248 && Common::GetBE16(r.data.data()) == 2 && sizes.count(Common::GetBE32(r.data.data() + 8))) {
        // In a file record (type 2, ID at byte 8) the mode is at 42 and the data fork's logical
        // size at 88. The mode 0xA1FF makes the file a symbolic link.
        Common::PutBE16(r.data.data() + 42, 0xA1FF);
        Common::PutBE64(r.data.data() + 88, sizes.at(Common::GetBE32(r.data.data() + 8)));
      }
    // The new folder inside d1/d2 is given d1's own ID, so entering it leads back to its ancestor.
    e.AddItem(e.FolderId("d1/d2"), "loop", true, 0x41ED, "", "", 0, e.FolderId("d1"));
    e.Save();
    // The contents go straight into the file once the editor has saved, at the start blocks it
    // handed out.
    const int fd = open(volume.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    uint8_t header[4];
    ASSERT_EQ(pread(fd, header, 4, 1024 + 40), 4);
    const uint64_t blockSize = Common::GetBE32(header);
    const std::string shortTarget(1024, 'a');
    EXPECT_EQ(pwrite(fd, shortTarget.data(), shortTarget.size(), static_cast<off_t>(shortAt * blockSize)), 1024);
    // The length is given as 5 because the NUL lies inside the target; measuring it as a C string
    // would stop after "ab".
    EXPECT_EQ(pwrite(fd, "ab\0cd", 5, static_cast<off_t>(nulAt * blockSize)), 5);
    close(fd);
  }
  Mounted(volume, [&](HFSPlusDriver& driver) {
    std::unique_ptr<FileSystemDriver::DirectoryObject> root(driver.OpenDirectoryObject(0));
    struct Case {
      const char16_t* name;
      uint32_t code;
    } links[] = {{u"hugelink", Common::kErrFileCorrupted},
                 {u"edgelink", Common::kErrFileCorrupted},
                 {u"shortlink", 0},
                 {u"nullink", Common::kErrFileCorrupted}};
    // The entry itself can still be looked up and shows as a link; only asking for the target
    // fails. The limit is inclusive: 1024 bytes pass and 1025 do not.
    for (const auto& l : links) {
      std::unique_ptr<FileSystemDriver::IteratorObject> it(root->GetEntryIterator(l.name));
      EXPECT_EQ(it->GetKind(), 5u);
      EXPECT_EQ(CodeOf([&] { it->GetLinkTarget(); }), l.code);
    }
    // d1 and d2/loop share d1's thread: the cycle is refused where it is
    // first met, at d1 when the thread found names d2, else at the loop.
    EXPECT_EQ(CodeOf([&] {
                // The whole descent sits in one call because the refusal may come from any of
                // these steps, and either place gives the same code.
                const uint64_t d1 = root->LookupDirectory(u"d1");
                std::unique_ptr<FileSystemDriver::DirectoryObject> one(driver.OpenDirectoryObject(d1));
                std::unique_ptr<FileSystemDriver::DirectoryObject> two(
                    driver.OpenDirectoryObject(one->LookupDirectory(u"d2")));
                two->LookupDirectory(u"loop");
              }),
              Common::kErrFileCorrupted);
  });
}

// A hard link: its inode in the hidden private folder, its size, bytes and
// link count through the link; the private folder never listed.
TEST(HfsPlusDriver, HardLinksReadTheirInodeAndThePrivateFolderStaysHidden) {
  const std::string source = HfsCompact::Shared().Get(512);
  ASSERT_FALSE(source.empty());
  TestSupport::TempDir dir("hfsplus-hard-links");
  const std::string volume = dir / "volume";
  TestSupport::ToolOutput({"cp", "--sparse=always", source, volume});
  uint32_t start = 0, blockSize = 0;
  {
    HfsChecker::VolumeEditor e(volume);
    e.Grow(1024);
    // The folder's name begins with four NULs, so the length 21 (4 + 17) is passed; without it the
    // string would end at the first NUL and be empty.
    const uint32_t hidden = e.AddItem(2, std::string("\0\0\0\0HFS+ Private Data", 21), true, 0x41ED);
    const uint32_t inode = e.AddFileWithBlocks(hidden, "iNode77", "", 3, start);
    // Two links in different folders carry the same inode, so one file must be reachable by two
    // paths.
    e.AddItem(2, "hardlink", false, 0x81A4, "hlnk", "hfs+", inode);
    e.AddItem(e.FolderId("many"), "second", false, 0x81A4, "hlnk", "hfs+", inode);
    for (HfsChecker::Record& r : e.CatalogRecords())
      if (r.data.size() >= 248 && Common::GetBE16(r.data.data()) == 2 && Common::GetBE32(r.data.data() + 8) == inode) {
        // The link count is at byte 44 of the inode's record. The size 1234 is less than its three
        // blocks hold, so a read that ran on to the block end would not match the pattern.
        Common::PutBE32(r.data.data() + 44, 2);
        Common::PutBE64(r.data.data() + 88, 1234);
      }
    e.Save();
    blockSize = Common::GetBE32(HfsChecker::ReadFile(volume).data() + 1024 + 40);
  }
  const std::vector<uint8_t> pattern = HfsImages::Pattern(1234, 5);
  {
    HfsChecker::VolumeFile file(volume, true);
    file.Write(static_cast<uint64_t>(start) * blockSize, pattern.data(), pattern.size());
  }
  Mounted(volume, [&](HFSPlusDriver& driver) {
    // The driver must find the private folder to resolve the links, yet the walk below may not
    // show it under any path.
    EXPECT_NE(driver.PrivateFolderId(), 0u);
    std::map<std::string, Shown> shown;
    WalkDriver(driver, 0, "", shown);
    for (const auto& e : shown) EXPECT_EQ(e.first.find("Private"), std::string::npos) << e.first;
    for (const char* path : {"hardlink", "many/second"}) {
      ASSERT_TRUE(shown.count(path)) << path;
      EXPECT_TRUE(shown.at(path).bytes == pattern) << path;
    }
    std::unique_ptr<FileSystemDriver::DirectoryObject> root(driver.OpenDirectoryObject(0));
    std::unique_ptr<FileSystemDriver::IteratorObject> link(root->GetEntryIterator(u"hardlink"));
    // Count and size come from the inode's record, and the kind is 0, a regular file, so a hard
    // link does not look like a symbolic link (kind 5).
    EXPECT_EQ(link->GetLinkCount(), 2u);
    EXPECT_EQ(link->GetSize(), 1234u);
    EXPECT_EQ(link->GetKind(), 0u);
  });
}

// Backup streams: the pieces each kind of entry gives, in order, and the
// data chunks, which stop at the logical size and end with kind 0.
// A backup stream's pieces: kind and bytes, to the end.
struct Piece {
  uint32_t kind;
  std::vector<uint8_t> bytes;
};

// Takes ownership of the raw object. Its kind and size describe the piece that the next Read will
// give, and kind 0 marks the end. The cap of 100 pieces keeps a stream that never ends from
// hanging the test.
std::vector<Piece> Drain(FileSystemDriver::BackupObject* raw) {
  std::unique_ptr<FileSystemDriver::BackupObject> o(raw);
  std::vector<Piece> pieces;
  while (o->kind != 0 && pieces.size() < 100) {
    // Saved first, because Read moves the object on to its next piece and changes both kind and
    // size.
    const uint32_t kind = o->kind;
    std::vector<uint8_t> buffer(o->size);
    const uint32_t n = o->Read(buffer.data());
    EXPECT_LE(n, buffer.size());
    // The announced size is only an upper bound; the piece is cut to the bytes really given.
    buffer.resize(n);
    pieces.push_back(Piece{kind, buffer});
  }
  // With no piece left there is nothing to store, so no buffer is needed.
  EXPECT_EQ(o->Read(nullptr), 0u) << "an ended stream stays ended";
  return pieces;
}

std::vector<uint32_t> KindsOf(const std::vector<Piece>& pieces) {
  std::vector<uint32_t> k;
  for (const Piece& p : pieces) k.push_back(p.kind);
  return k;
}

// The data pieces' bytes, one after the other.
std::vector<uint8_t> ContentOf(const std::vector<Piece>& pieces) {
  std::vector<uint8_t> all;
  for (const Piece& p : pieces)
    if (p.kind == 4) all.insert(all.end(), p.bytes.begin(), p.bytes.end());
  return all;
}

TEST(HfsPlusDriver, BackupStreamsGiveTheirPiecesInOrder) {
  const std::string volume = HfsCompact::Shared().Get(2048);
  ASSERT_FALSE(volume.empty());
  Mounted(volume, [&](HFSPlusDriver& driver) {
    EXPECT_TRUE(driver.SupportsBackup());
    std::unique_ptr<FileSystemDriver::DirectoryObject> root(driver.OpenDirectoryObject(0));
    auto entry = [&](const char16_t* name) {
      return std::unique_ptr<FileSystemDriver::IteratorObject>(root->GetEntryIterator(name));
    };
    // A 96 KiB file: 64 KiB, then 32 KiB.
    std::vector<Piece> frag = Drain(root->CreateBackupObject(entry(u"frag.bin").get(), 0));
    // Kind 1 holds the file attributes, 4 data, 6 the POSIX attributes, and 7 comes in pairs of an
    // attribute's header and its value.
    EXPECT_EQ(KindsOf(frag), (std::vector<uint32_t>{1, 4, 4, 6, 5, 7, 7}));
    EXPECT_EQ(frag[1].bytes.size(), 65536u);
    EXPECT_TRUE(ContentOf(frag) == HfsImages::Pattern(HfsImages::kFragmentedBytes, 7));
    EXPECT_EQ(Common::GetLE32(frag[0].bytes.data()), 0u);
    // This little-endian piece starts with its own size, then the POSIX type, 0 for a regular
    // file; the mode is at 16. Masking it with 0xF000 keeps the file type, and 0x8000 is a regular
    // file.
    ASSERT_EQ(frag[3].bytes.size(), 20u);
    EXPECT_EQ(Common::GetLE32(frag[3].bytes.data()), 20u);
    EXPECT_EQ(Common::GetLE32(frag[3].bytes.data() + 4), 0u);
    EXPECT_EQ(Common::GetLE32(frag[3].bytes.data() + 16) & 0xF000, 0x8000u);
    // The Finder information: its header, then 32 bytes.
    EXPECT_EQ(frag[5].bytes.size(), 11u + 20);
    // The header is two bytes of name length, eight of value size, the name and one closing byte:
    // 10 + 20 + 1 = 31.
    EXPECT_EQ(std::string(frag[5].bytes.begin() + 10, frag[5].bytes.end() - 1), "com.apple.FinderInfo");
    EXPECT_EQ(frag[6].bytes.size(), 32u);
    // Data left out with flag 4.
    EXPECT_EQ(KindsOf(Drain(root->CreateBackupObject(entry(u"frag.bin").get(), 4))),
              (std::vector<uint32_t>{1, 6, 5, 7, 7}));
    // An empty file has no data piece; a short one a chunk of its bytes only.
    EXPECT_EQ(KindsOf(Drain(root->CreateBackupObject(entry(u"empty").get(), 0))), (std::vector<uint32_t>{1, 6, 5, 7, 7}));
    const uint64_t many = root->LookupDirectory(u"many");
    std::unique_ptr<FileSystemDriver::DirectoryObject> folder(driver.OpenDirectoryObject(many));
    std::unique_ptr<FileSystemDriver::IteratorObject> small(folder->GetEntryIterator(u"f1001"));
    std::vector<Piece> shortFile = Drain(folder->CreateBackupObject(small.get(), 0));
    // Asserted first so that the size check below looks at the data piece.
    ASSERT_EQ(KindsOf(shortFile)[1], 4u);
    EXPECT_EQ(shortFile[1].bytes.size(), 302u);
    // A folder: attributes 0x10, POSIX type 128.
    std::vector<Piece> dir = Drain(folder->CreateBackupObject(nullptr, 0));
    // A null entry asks for the folder's own stream, which has no data piece.
    EXPECT_EQ(KindsOf(dir), (std::vector<uint32_t>{1, 6, 5, 7, 7}));
    EXPECT_EQ(Common::GetLE32(dir[0].bytes.data()), 0x10u);
    EXPECT_EQ(Common::GetLE32(dir[1].bytes.data() + 4), 128u);
    // The file object gives the same stream as its entry.
    std::unique_ptr<FileSystemDriver::FileObject> file(root->OpenFile(u"frag.bin"));
    EXPECT_TRUE(ContentOf(Drain(file->CreateBackupObject(0))) == ContentOf(frag));
  });
}

// A fork holding more blocks than its logical size (as writes in clump
// granules leave it): the data pieces end at the logical size, whatever
// the blocks beyond hold.
TEST(HfsPlusDriver, BackupDataStopsAtTheLogicalSize) {
  const std::string source = HfsCompact::Shared().Get(512);
  ASSERT_FALSE(source.empty());
  TestSupport::TempDir dir("hfsplus-backup-size");
  const std::string volume = dir / "volume";
  TestSupport::ToolOutput({"cp", "--sparse=always", source, volume});
  // With 512-byte blocks this is 153,600 bytes, enough for the largest size below to need three
  // data pieces: 65,536, 65,536 and 22,019 bytes.
  constexpr uint32_t kBlocks = 300;
  uint32_t start = 0, id = 0;
  {
    HfsChecker::VolumeEditor e(volume);
    e.Grow(1024);
    id = e.AddFileWithBlocks(2, "padded", "", kBlocks, start);
    e.Save();
  }
  std::vector<uint8_t> bytes = HfsChecker::ReadFile(volume);
  const uint32_t blockSize = Common::GetBE32(bytes.data() + 1024 + 40);
  // Every block gets known content, including those beyond the logical size, so bytes given too
  // far would show up in the comparison.
  const std::vector<uint8_t> blocks = HfsImages::Pattern(static_cast<size_t>(kBlocks) * blockSize, 11);
  std::copy(blocks.begin(), blocks.end(), bytes.begin() + static_cast<size_t>(start) * blockSize);
  HfsChecker::WriteFile(volume, bytes);
  // One below, at and one above a block and then a 64 KiB piece, where an off-by-one would show,
  // and last a size that ends three bytes into the final block.
  for (const uint64_t size : {uint64_t(1), uint64_t(blockSize) - 1, uint64_t(blockSize), uint64_t(blockSize) + 1,
                              uint64_t(65536) - 1, uint64_t(65536), uint64_t(65536) + 1,
                              uint64_t(kBlocks - 1) * blockSize + 3}) {
    SCOPED_TRACE(size);
    {
      // Only the logical size changes between rounds; the 300 allocated blocks stay. The editor's
      // scope closes before the volume is mounted.
      HfsChecker::VolumeEditor e(volume);
      for (HfsChecker::Record& r : e.CatalogRecords())
        if (r.data.size() >= 248 && Common::GetBE16(r.data.data()) == 2 && Common::GetBE32(r.data.data() + 8) == id)
          Common::PutBE64(r.data.data() + 88, size);
      e.Save();
    }
    Mounted(volume, [&](HFSPlusDriver& driver) {
      std::unique_ptr<FileSystemDriver::DirectoryObject> root(driver.OpenDirectoryObject(0));
      std::unique_ptr<FileSystemDriver::IteratorObject> entry(root->GetEntryIterator(u"padded"));
      const std::vector<Piece> pieces = Drain(root->CreateBackupObject(entry.get(), 0));
      // Equality checks the length as well, so both a missing tail and spare bytes fail.
      EXPECT_TRUE(ContentOf(pieces) == std::vector<uint8_t>(blocks.begin(), blocks.begin() + static_cast<long>(size)));
      for (const Piece& p : pieces)
        if (p.kind == 4) EXPECT_LE(p.bytes.size(), 65536u);
    });
  }
}

TEST(HfsPlusBackupItems, FixedItemsAndTheirLimits) {
  // Bare catalog records with just the fields these items use: type at 0, owner at 32, group at 36
  // and mode at 42. The file's mode 0xA1ED marks a symbolic link.
  hfsplus::Record file(248, 0), folder(88, 0);
  Common::PutBE16(file.data(), 2);
  Common::PutBE16(file.data() + 42, 0xA1ED);
  Common::PutBE32(file.data() + 32, 501);
  Common::PutBE32(file.data() + 36, 20);
  Common::PutBE16(folder.data(), 1);
  Common::PutBE16(folder.data() + 42, 0x41ED);
  // A code of 0 means the item could be made. Each limit appears as its last good and first bad
  // value: 512 and 513 units for a target, 127 and 128 bytes for a name.
  struct Case {
    const char* what;
    std::function<void()> make;
    uint32_t code;
  } cases[] = {
      {"512-unit target", [&] { hfsplus::HFSPlusBackupSymlinkTarget(file, std::u16string(512, u'a')); }, 0},
      {"513-unit target", [&] { hfsplus::HFSPlusBackupSymlinkTarget(file, std::u16string(513, u'a')); },
       Common::kErrBackup},
      {"empty target", [&] { hfsplus::HFSPlusBackupSymlinkTarget(file, u""); }, Common::kErrBackup},
      {"127-byte name", [] { hfsplus::HFSPlusBackupPosixExtendedAttributes(std::string(127, 'n'), 1); }, 0},
      {"128-byte name", [] { hfsplus::HFSPlusBackupPosixExtendedAttributes(std::string(128, 'n'), 1); },
       Common::kErrBackup},
      {"folder attributes", [&] { hfsplus::HFSPlusBackupPosixAttributes(folder); }, 0},
      {"device of a folder", [&] { hfsplus::HFSPlusBackupDeviceNodeContent(folder); }, Common::kErrBackup},
      {"thread record", [] { hfsplus::HFSPlusBackupAttributes(hfsplus::Record(88, 3)); }, Common::kErrBackup},
  };
  for (const Case& c : cases) EXPECT_EQ(CodeOf(c.make), c.code) << c.what;
  auto link = hfsplus::HFSPlusBackupSymlinkTarget(file, std::u16string(512, u'a'));
  // 512 units take 1024 bytes, and 24 bytes of fixed fields make 1048.
  EXPECT_EQ(link->size, 1048u);
  std::vector<uint8_t> out(link->size);
  EXPECT_EQ(link->Read(out.data()), 1048u);
  EXPECT_EQ(Common::GetLE32(out.data() + 4), 5u);
  EXPECT_EQ(Common::GetLE32(out.data() + 8), 501u);
  // The target's length is stored in bytes, not in units.
  EXPECT_EQ(Common::GetLE16(out.data() + 20), 1024u);
  // A fixed item is a single piece, so one Read ends it.
  EXPECT_EQ(link->kind, 0u);
  auto empty = hfsplus::HFSPlusBackupPosixExtendedAttributes("", 7);
  // With an empty name only the length and value-size fields remain, 2 + 8 bytes, without the
  // closing byte a named header has.
  EXPECT_EQ(empty->size, 10u);
}

// Named attributes travel after the Finder information: each a header
// with its UTF-8 name and size, then its value, inline or read from its
// own fork (past eight extents through the attributes file's records).
TEST(HfsPlusDriver, BackupCarriesNamedAttributes) {
  const std::string source = HfsCompact::Shared().Get(2048);
  ASSERT_FALSE(source.empty());
  TestSupport::TempDir dir("hfsplus-attributes");
  const std::string volume = dir / "volume";
  TestSupport::ToolOutput({"cp", "--sparse=always", source, volume});
  // The second value is larger than 64 KiB, so it also tests a value longer than one data piece of
  // a file would be.
  const std::vector<uint8_t> small = HfsImages::Pattern(100, 1), big = HfsImages::Pattern(70000, 2);
  {
    HfsChecker::VolumeEditor e(volume);
    e.Grow(4096);
    // The first value is stored inline. The second gets its own fork of 12 extents, four more than
    // the eight its record can hold.
    e.AddAttribute("empty", "com.example.small", small, false);
    e.AddAttribute("empty", "com.example.big", big, true, 12);
    e.Save();
  }
  Mounted(volume, [&](HFSPlusDriver& driver) {
    ASSERT_NE(driver.Attributes(), nullptr);
    std::unique_ptr<FileSystemDriver::DirectoryObject> root(driver.OpenDirectoryObject(0));
    std::unique_ptr<FileSystemDriver::IteratorObject> it(root->GetEntryIterator(u"empty"));
    std::unique_ptr<FileSystemDriver::BackupObject> o(root->CreateBackupObject(it.get(), 0));
    std::vector<std::vector<uint8_t>> sevens;
    while (o->kind != 0) {
      const uint32_t kind = o->kind;
      std::vector<uint8_t> buffer(o->size);
      buffer.resize(o->Read(buffer.data()));
      // Only the attribute pieces matter here; the others are read to move the stream on and then
      // dropped.
      if (kind == 7) sevens.push_back(buffer);
    }
    // Finder information (2), then big (header, chunks), then small.
    ASSERT_GE(sevens.size(), 6u);
    auto name = [](const std::vector<uint8_t>& header) {
      return std::string(header.begin() + 10, header.begin() + 10 + Common::GetLE16(header.data()));
    };
    EXPECT_EQ(name(sevens[0]), "com.apple.FinderInfo");
    // "big" was added second but comes first, so the stream follows the order of the names and not
    // that of insertion.
    EXPECT_EQ(name(sevens[2]), "com.example.big");
    EXPECT_EQ(Common::GetLE64(sevens[2].data() + 2), big.size());
    std::vector<uint8_t> value;
    // Index 3 is the first piece after big's header. Pieces are joined until the value is
    // complete, so the test does not fix how many there are, and i then stands on the next header.
    size_t i = 3;
    for (; i < sevens.size() && value.size() < big.size(); ++i)
      value.insert(value.end(), sevens[i].begin(), sevens[i].end());
    EXPECT_TRUE(value == big);
    // Exactly one header and one value may remain; a surplus piece for either attribute would
    // shift this count.
    ASSERT_EQ(sevens.size(), i + 2);
    EXPECT_EQ(name(sevens[i]), "com.example.small");
    EXPECT_TRUE(sevens[i + 1] == small);
  });
}

// A volume of 4096-byte blocks laid out by hand, read on a disk of
// 4096-byte sectors (the primary header at 1024 inside sector 0, the
// alternate at 3072 inside the last); xorriso's 2048-byte blocks cannot
// serve such a disk and are refused there, unwritten.
TEST(HfsPlusDriver, FourKibibyteSectors) {
  const std::vector<uint8_t> content = hfsplus_test::FourKHelloBytes();
  TestSupport::TempDir dir("hfsplus-4k");
  const std::string path = dir / "volume";
  hfsplus_test::SaveFourKVolume(path);
  {
    // Mounted always uses 512-byte sectors, so the same steps are repeated here with a 4096-byte
    // disk.
    TestSupport::FileSimpleDisk disk(path, 4096, false);
    FileSystemMountHandler* h = OpenFileSystemHandler(&disk, 0, disk.SectorCount(), 0, nullptr, nullptr, 0);
    ASSERT_NE(h, nullptr);
    h->AddRef();
    Held held(h);
    auto* driver = dynamic_cast<HFSPlusDriver*>(h);
    ASSERT_NE(driver, nullptr);
    char16_t label[8];
    driver->GetVolumeLabel(label, 8);
    EXPECT_EQ(std::u16string(label), u"FOURK");
    std::map<std::string, Shown> shown;
    WalkDriver(*driver, 0, "", shown);
    // The volume holds a single file, so anything else the walk turned up would be an error.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_TRUE(shown.at("hello").bytes == content);
    // As in Mounted, the driver goes before the request list is read.
    held.reset();
    for (const auto& r : disk.Requests()) EXPECT_NE(r.op, Fdisk::DiskOp::Write);
  }
  const std::string xorriso = HfsCompact::Shared().Get(2048);
  ASSERT_FALSE(xorriso.empty());
  TestSupport::FileSimpleDisk disk(xorriso, 4096, false);
  FileSystemMountHandler* h = OpenFileSystemHandler(&disk, 0, disk.SectorCount(), 0, nullptr, nullptr, 0);
  // Either no handler or one of another file system is accepted, and whichever comes back is
  // released below.
  EXPECT_EQ(dynamic_cast<HFSPlusDriver*>(h), nullptr);
  if (h) {
    h->AddRef();
    h->Release();
  }
  for (const auto& r : disk.Requests()) EXPECT_NE(r.op, Fdisk::DiskOp::Write);
}

}  // namespace
