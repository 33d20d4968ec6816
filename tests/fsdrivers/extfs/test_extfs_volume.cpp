// Mounting: the superblocks the driver refuses, the volumes it opens
// read-only (and that every change there is refused with the image kept),
// and damaged directories, extent trees and block maps met while reading.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/file.h"
#include "fsdrivers/extfs/extfs_driver.h"
#include "fsdrivers/framework/driver_objects.h"
#include "resizer/framework/processor_factory.h"
#include "tests/fsdrivers/extfs/extfs_test_support.h"
#include "tests/support/error_testing.h"
#include "tests/support/process.h"
#include "tests/support/test_utf8.h"

namespace {

using namespace ExtfsTest;

// Makes small volumes with mkfs, changes chosen bytes or inode fields in the image, and checks how
// the driver mounts and reads the result. Raw edits go through Patch, with Read32 fetching the old
// value and LE16 or LE32 laying out the new one, while debugfs edits inodes and the journal.
// Changes are made before the mount, so the driver meets them as they stand on disk. Tests of
// refusals compare digests of the image from before and after, and tests of sound volumes compare
// the driver's figures with those of dumpe2fs and debugfs.
void Patch(const std::string& image, uint64_t at, const std::vector<uint8_t>& bytes) {
  const int fd = open(image.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
  close(fd);
}
// Fields on the volume are little-endian whatever the host is, so the bytes are laid out by hand:
// the low one first.
std::vector<uint8_t> LE32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
std::vector<uint8_t> LE16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
// Answers 0 when nothing can be read, and marks the test as failed. Callers patching a 16-bit
// field read four bytes here and keep the low half, which is the field itself because the low
// bytes come first.
uint32_t Read32(const std::string& image, uint64_t at) {
  uint8_t b[4] = {};
  const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(pread(fd, b, 4, static_cast<off_t>(at)), 4);
  close(fd);
  return Common::GetLE32(b);
}

// The mount's failure, or none, with the image unchanged.
Common::Error MountError(const std::string& image, uint32_t sectorSize = 512) {
  const std::string before = Digest(image);
  Common::Error e;
  {
    // The disk lives in this inner block so that it is closed before the second digest is taken.
    TestSupport::FileSimpleDisk disk(image, sectorSize, false);
    e = TestSupport::ErrorOf([&] {
      std::unique_ptr<extfs::ExtfsDriver> d(new extfs::ExtfsDriver(&disk, 0, disk.SectorCount(), 0, nullptr, 0));
    });
    // The probe row declines what the constructor refuses.
    FileSystemMountHandler* h = CreateExtfsHandler(&disk, 0, disk.SectorCount(), 0, nullptr, nullptr, 0);
    // The handler must be null exactly when the constructor failed, so the two ways of mounting
    // can't disagree about a volume.
    EXPECT_EQ(h == nullptr, e.Failed());
    if (h) {
      h->AddRef();
      h->Release();
    }
  }
  EXPECT_EQ(Digest(image), before);
  return e;
}

// Every test gets its own directory, and the counter gives every image and source tree in it a
// different name.
class ExtfsVolume : public ::testing::Test {
 protected:
  // Fills a volume with /f, 20000 bytes, and /d/g, 300 bytes. Other tests rely on both: they
  // compare /f with Random(20000, 7) and damage the blocks of /d. At 1 KiB a block /f takes 20
  // blocks, more than the 12 an inode maps directly, so an ext2 volume needs an indirect block for
  // it.
  std::string Image(const std::vector<std::string>& mkfs, uint64_t bytes = 8ull << 20) {
    // The counter is raised here, and the next line uses the same number for the source directory,
    // so the order of the two matters.
    const std::string image = dir_ / ("v" + std::to_string(++count_) + ".img");
    const std::string src = dir_ / ("s" + std::to_string(count_));
    mkdir(src.c_str(), 0755);
    mkdir((src + "/d").c_str(), 0755);
    WriteAt(src + "/f", Random(20000, 7), 0);
    WriteAt(src + "/d/g", Random(300, 8), 0);
    std::vector<std::string> argv = mkfs;
    argv.insert(argv.end(), {"-d", src});
    Make(image, bytes, argv);
    return image;
  }
  TestSupport::TempDir dir_{"extfs-volume"};
  int count_ = 0;
};

// The superblock starts at byte 1024 whatever the block size. The offsets added to this are those
// of its fields.
constexpr uint64_t kSb = 1024;

// Each row makes a new volume, spoils one thing and names the code the mount must fail with.
// kErrFileCorrupted stands for values that can't be right for the volume, kErrNotSupported for
// forms the driver doesn't take.
TEST_F(ExtfsVolume, RefusedSuperblocks) {
  struct Case {
    const char* name;
    std::vector<std::string> mkfs;
    // May be null, as in the row where the sector size alone makes the mount fail.
    std::function<void(const std::string&)> damage;
    uint32_t sectorSize;
    uint32_t code;
  };
  const std::vector<std::string> ext2 = {"mkfs.ext2", "-b", "1024"};
  // The block size is 1024 shifted left by the stored value, so 7 means 128 KiB, one step past the
  // limit. Rows that add, subtract or flip one bit start from the value on the volume, so the new
  // value is sure to differ. The rows on checksummed metadata change either a covered field or the
  // checksum, never both, so the two no longer agree. With 4 KiB blocks the descriptors start at
  // byte 4096, with 1 KiB blocks at 2048.
  const std::vector<Case> cases = {
      {"bad magic", ext2, [](const std::string& i) { Patch(i, kSb + 0x38, LE16(0x1234)); }, 512,
       Common::kErrFileCorrupted},
      {"inline data", ext2,
       [](const std::string& i) { Patch(i, kSb + 0x60, LE32(Read32(i, kSb + 0x60) | 0x8000)); }, 512,
       Common::kErrNotSupported},
      {"multiple-mount protection", ext2,
       [](const std::string& i) { Patch(i, kSb + 0x60, LE32(Read32(i, kSb + 0x60) | 0x0100)); }, 512,
       Common::kErrNotSupported},
      {"revision 2", ext2, [](const std::string& i) { Patch(i, kSb + 0x4C, LE32(2)); }, 512,
       Common::kErrNotSupported},
      {"creator other than Linux", ext2, [](const std::string& i) { Patch(i, kSb + 0x48, LE32(3)); }, 512,
       Common::kErrNotSupported},
      {"block size above 64 KiB", ext2, [](const std::string& i) { Patch(i, kSb + 0x18, LE32(7)); }, 512,
       Common::kErrFileCorrupted},
      {"1 KiB blocks with first data block 0", ext2, [](const std::string& i) { Patch(i, kSb + 0x14, LE32(0)); },
       512, Common::kErrNotSupported},
      {"4 KiB blocks with first data block 1", {"mkfs.ext2", "-b", "4096"},
       [](const std::string& i) { Patch(i, kSb + 0x14, LE32(1)); }, 512, Common::kErrNotSupported},
      {"blocks past the region", ext2,
       [](const std::string& i) { Patch(i, kSb + 0x04, LE32(Read32(i, kSb + 0x04) + 1)); }, 512,
       Common::kErrFileCorrupted},
      {"inodes count off the groups", ext2,
       [](const std::string& i) { Patch(i, kSb + 0x00, LE32(Read32(i, kSb + 0x00) + 1)); }, 512,
       Common::kErrFileCorrupted},
      {"reserved descriptor blocks without the resize inode", ext2,
       [](const std::string& i) { Patch(i, kSb + 0x5C, LE32(Read32(i, kSb + 0x5C) & ~0x10u)); }, 512,
       Common::kErrFileCorrupted},
      {"zero inodes per group", ext2, [](const std::string& i) { Patch(i, kSb + 0x28, LE32(0)); }, 512,
       Common::kErrFileCorrupted},
      {"1 KiB blocks on 4096-byte sectors", ext2, nullptr, 4096, Common::kErrFileCorrupted},
      {"a descriptor checksum off", {"mkfs.ext4", "-b", "4096", "-O", "^metadata_csum,uninit_bg"},
       [](const std::string& i) { Patch(i, 4096 + 0x1E, LE16(static_cast<uint16_t>(Read32(i, 4096 + 0x1E) + 1))); },
       512, Common::kErrFileCorrupted},
      // Checksummed metadata: mkfs.ext4's defaults, 1 KiB blocks (the
      // superblock at 1024, the descriptors in block 2).
      {"a checksummed descriptor changed", {"mkfs.ext4", "-b", "1024"},
       [](const std::string& i) { Patch(i, 2048 + 0x0E, LE16(static_cast<uint16_t>(Read32(i, 2048 + 0x0E) - 1))); },
       512, Common::kErrFileCorrupted},
      {"a descriptor's crc32c off", {"mkfs.ext4", "-b", "1024", "-O", "^64bit"},
       [](const std::string& i) { Patch(i, 2048 + 0x1E, LE16(static_cast<uint16_t>(Read32(i, 2048 + 0x1E) ^ 1))); },
       512, Common::kErrFileCorrupted},
      {"a checksummed superblock changed", {"mkfs.ext4", "-b", "1024"},
       [](const std::string& i) { Patch(i, kSb + 0x78, {'x'}); }, 512, Common::kErrFileCorrupted},
      {"a checksum kind other than crc32c", {"mkfs.ext4", "-b", "1024"},
       [](const std::string& i) { Patch(i, kSb + 0x175, {2}); }, 512, Common::kErrNotSupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new image for each row, so one row's damage can't be what another row fails on.
    const std::string image = Image(c.mkfs);
    if (c.damage) c.damage(image);
    const Common::Error e = MountError(image, c.sectorSize);
    EXPECT_EQ(e.Code(), c.code);
  }
  // The undamaged descriptor checksums pass, of both kinds and with a
  // stored seed.
  for (const std::vector<std::string>& mkfs :
       {std::vector<std::string>{"mkfs.ext4", "-O", "^metadata_csum,uninit_bg"},
        std::vector<std::string>{"mkfs.ext4", "-b", "1024"}, std::vector<std::string>{"mkfs.ext4", "-O", "^64bit"},
        std::vector<std::string>{"mkfs.ext4", "-O", "metadata_csum_seed"}})
    EXPECT_FALSE(MountError(Image(mkfs)).Failed()) << mkfs.back();
}

// Volumes opened read-only, and volumes whose free counts pass their totals
// (read, but never written over: they need the checker first).
TEST_F(ExtfsVolume, ReadOnlyVolumesRefuseEveryChange) {
  struct Case {
    const char* name;
    std::vector<std::string> mkfs;
    std::function<void(const std::string&)> change;
    bool filtered;
    // True unless a row says otherwise. The rows that set it to false are those with impossible
    // free counts: they don't report read-only, yet must refuse changes all the same, with another
    // code.
    bool readOnly = true;
  };
  // An 8 MiB volume of 1 KiB blocks has 8192 of them, and its one group has 8191 because block 0
  // lies outside it. A free count of 9000 there is impossible, and so is a free count equal to all
  // blocks, since the metadata takes some.
  const std::vector<Case> cases = {
      {"metadata checksums (the default ext4)", {"mkfs.ext4"}, nullptr, false},
      {"an unknown read-only-compatible bit", {"mkfs.ext2"},
       [](const std::string& i) { Patch(i, kSb + 0x64, LE32(Read32(i, kSb + 0x64) | 0x8000)); }, false},
      {"a journal needing recovery", {"mkfs.ext3"},
       [](const std::string& i) { Patch(i, kSb + 0x60, LE32(Read32(i, kSb + 0x60) | 0x0004)); }, false},
      {"an inode filter", {"mkfs.ext2"}, nullptr, true},
      {"free blocks as many as blocks", {"mkfs.ext2", "-b", "1024"},
       [](const std::string& i) { Patch(i, kSb + 0x0C, LE32(Read32(i, kSb + 0x04))); }, false, false},
      {"free inodes past the inodes", {"mkfs.ext2"},
       [](const std::string& i) { Patch(i, kSb + 0x10, LE32(Read32(i, kSb + 0x00) + 1)); }, false, false},
      {"a group with more free blocks than blocks", {"mkfs.ext2", "-b", "1024"},
       [](const std::string& i) { Patch(i, 2048 + 0x0C, LE16(9000)); }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = Image(c.mkfs);
    if (c.change) c.change(image);
    // Taken after the row's own change, so any difference later comes from the driver.
    const std::string before = Digest(image);
    {
      TestSupport::FileSimpleDisk disk(image, 512, false);
      // Every inode passes the filter, so only the read-only flag differs.
      std::vector<uint8_t> filter(1 << 16, 0xFF);
      // The filter is one bit per inode, so 65536 bytes cover 524288 inodes, which is why the size
      // is passed as bytes times 8.
      FileSystemMountHandler* h = CreateExtfsHandler(&disk, 0, disk.SectorCount(), 0, nullptr,
                                                     c.filtered ? filter.data() : nullptr,
                                                     c.filtered ? static_cast<uint32_t>(filter.size() * 8) : 0);
      ASSERT_NE(h, nullptr);
      h->AddRef();
      Held held(h);
      auto* d = static_cast<extfs::ExtfsDriver*>(h);
      EXPECT_EQ(d->IsReadOnly(), c.readOnly);
      std::unique_ptr<rio_dir> root(d->OpenRoot());
      ASSERT_NE(root, nullptr);
      // Every change must leave its error on `root`, where the loop below takes it. Since all are
      // refused, /f is still there for the later ones, even after DeleteFile.
      const std::vector<std::function<void()>> changes = {
          [&] { delete root->CreateFile(u"new", false, nullptr); },
          [&] {
            // Opening for writing is allowed; the write itself is refused.
            std::unique_ptr<ro_file> w(root->OpenFileForWrite(u"f", false));
            ASSERT_NE(w, nullptr);
            uint32_t done = 0;
            w->Write("x", 1, done);
            EXPECT_EQ(done, 0u);
            // The error belongs to the file object, so it is moved to the root to be checked with
            // the others.
            root->ReplaceError(w->TakeError());
          },
          [&] { root->CreateSymlink(u"s", u"f", 0, 0); },
          [&] { root->RemoveDirectory(u"lost+found"); },
          [&] { root->CreateDirectory(u"nd", nullptr); },
          [&] { root->DeleteFile(u"f"); },
          [&] { root->Rename(u"f", u"g"); },
      };
      for (size_t i = 0; i < changes.size(); ++i) {
        changes[i]();
        const Common::Error e = root->TakeError();
        // A read-only volume and one with impossible counts are told apart by code, and the second
        // kind also has to name the tool that mends it.
        EXPECT_EQ(e.Code(), c.readOnly ? Common::kErrReadOnly : Common::kErrFileCorrupted) << i;
        if (!c.readOnly) {
          EXPECT_EQ(TestSupport::Utf8(e.Text()), "the volume needs a check (e2fsck)") << i;
        }
      }
      // Reading still works.
      std::unique_ptr<ri_file> f(root->OpenFile(u"f", false));
      ASSERT_NE(f, nullptr);
      // Larger than the file, so the read has to stop at 20000 by itself.
      std::vector<uint8_t> data(30000);
      uint32_t got = 0;
      f->Read(data.data(), static_cast<uint32_t>(data.size()), got);
      data.resize(got);
      EXPECT_EQ(data, Random(20000, 7));
      // Let go before the requests are looked at, so a write made at that moment would be seen
      // too.
      held.reset();
      // Stricter than the digest below, which can't show a write that put back the same bytes.
      for (const auto& r : disk.Requests()) EXPECT_NE(r.op, Fdisk::DiskOp::Write);
    }
    EXPECT_EQ(Digest(image), before);
  }
}

// The first volume block debugfs lists for `path`.
uint64_t FirstBlock(const std::string& image, const std::string& path) {
  // debugfs prints the block numbers in file order, and the first is taken. If there is no number
  // to read, the result stays 0 and the check below fails.
  std::istringstream in(Debugfs(image, "blocks " + path));
  uint64_t b = 0;
  in >> b;
  EXPECT_NE(b, 0u) << path;
  return b;
}

// The volume itself mounts, and the damage must show when the named path is read. Each row returns
// that path, which also picks the way it is read: "/d" is listed, anything else is read as the
// file f.
TEST_F(ExtfsVolume, DamagedStructuresReadAsCorrupt) {
  struct Case {
    const char* name;
    std::vector<std::string> mkfs;
    // Damages the image; answers the path whose reading must fail.
    std::function<std::string(const std::string&)> damage;
  };
  const std::vector<std::string> ext2 = {"mkfs.ext2", "-b", "1024"};
  const std::vector<std::string> ext4 = {"mkfs.ext4", "-b", "1024", "-O", "^metadata_csum"};
  const std::vector<Case> cases = {
      {"entry of record length 0", ext2,
       [](const std::string& i) {
         // An entry begins with a 4-byte inode number followed by its 16-bit record length, hence
         // the 4. With a length of 0 a walk would stay on the same entry for ever.
         Patch(i, FirstBlock(i, "/d") * 1024 + 4, LE16(0));
         return std::string("/d");
       }},
      {"entry running past its block", ext2,
       [](const std::string& i) {
         // Twice the 1024-byte block, so the next entry would lie outside it.
         Patch(i, FirstBlock(i, "/d") * 1024 + 4, LE16(2048));
         return std::string("/d");
       }},
      {"entry naming an inode past the count", ext2,
       [](const std::string& i) {
         // The entry after "." and "..": the file g.
         Patch(i, FirstBlock(i, "/d") * 1024 + 24, LE32(0x7FFFFFFF));
         return std::string("/d");
       }},
      {"indirect map past the volume", ext2,
       [](const std::string& i) {
         // Block 16777215, on a volume of 8192 blocks. The inode's first map slot is the one
         // changed, so the read meets it at once.
         Debugfs(i, "sif /f block[0] 0xFFFFFF", true);
         return std::string("/f");
       }},
      {"extent header without its magic", ext4,
       [](const std::string& i) {
         // With extents, the first word of the inode's map area is the start of the header: the
         // magic and the number of entries. Clearing it wipes out both.
         Debugfs(i, "sif /f block[0] 0", true);
         return std::string("/f");
       }},
      {"extent tree naming itself", ext4,
       [](const std::string& i) {
         // A node of depth 1 whose one index names its own block, below a
         // root of depth 2 naming it.
         const uint64_t b = FirstBlock(i, "/f");
         // A header with the magic F30A, one entry used, room for 4, and depth 1. The last four
         // zeros are the first logical block of the index that follows, and the lines below add
         // the block it names and the unused high part.
         std::vector<uint8_t> node = {0x0A, 0xF3, 1, 0, 4, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
         const std::vector<uint8_t> self = LE32(static_cast<uint32_t>(b));
         node.insert(node.end(), self.begin(), self.end());
         node.insert(node.end(), {0, 0, 0, 0});
         Patch(i, b * 1024, node);
         // This word and the next give the root the same header at depth 2: magic and one entry,
         // then room for 4 and the depth. Going down, depth 2 leads to the node at depth 1, and
         // that leads back to itself where a leaf of depth 0 is due. The depth is what gives the
         // loop away.
         Debugfs(i, "sif /f block[0] 0x0001F30A", true);
         Debugfs(i, "sif /f block[1] 0x00020004", true);
         Debugfs(i, "sif /f block[3] 0", true);
         Debugfs(i, "sif /f block[4] " + std::to_string(b), true);
         Debugfs(i, "sif /f block[5] 0", true);
         return std::string("/f");
       }},
      {"extent past the volume", ext4,
       [](const std::string& i) {
         // In a leaf this word is the low part of the extent's first block on the volume.
         // 0x7FFFFFF is block 134217727, far past the 8192 there are.
         Debugfs(i, "sif /f block[5] 0x7FFFFFF", true);
         return std::string("/f");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = Image(c.mkfs);
    const std::string path = c.damage(image);
    Mounted(image, 512, [&](extfs::ExtfsDriver& d) {
      const Common::Error e = TestSupport::ErrorOf([&] {
        std::unique_ptr<FileSystemDriver::DirectoryObject> root(d.OpenDirectoryObject(0));
        if (path == "/d") {
          const uint64_t id = root->LookupDirectory(u"d");
          std::unique_ptr<FileSystemDriver::DirectoryObject> dir(d.OpenDirectoryObject(id));
          std::unique_ptr<FileSystemDriver::IteratorObject> it(dir->CreateIterator());
          // Nothing is done with the entries: the walk goes on until the damage raises an error or
          // the list ends. An end without an error fails the check below.
          while (it && it->Next()) {
          }
        } else {
          std::unique_ptr<FileSystemDriver::FileObject> f(root->OpenFile(u"f"));
          std::vector<uint8_t> data(30000);
          uint32_t done = 0;
          // Asks for more than the file holds, so all of its block map has to be gone through.
          f->ReadAt(data.data(), 0, static_cast<uint32_t>(data.size()), &done);
        }
      });
      EXPECT_EQ(e.Code(), Common::kErrFileCorrupted);
    });
  }
}

}  // namespace

namespace {

// A dumpe2fs -h field as a number.
uint64_t HeaderField(const std::string& header, const std::string& field) {
  // The line break before the name and the colon after it keep a field from matching in the middle
  // of a line or as the start of a longer name. The number is read from just past both, hence the
  // 2, and stoull skips the spaces.
  const size_t at = header.find("\n" + field + ":");
  EXPECT_NE(at, std::string::npos) << field;
  // Without this, adding to npos would wrap round and a number would be sought near the start of
  // the text.
  if (at == std::string::npos) return 0;
  return std::stoull(header.substr(at + field.size() + 2));
}

TEST_F(ExtfsVolume, GeometryAndSpaceMatchDumpe2fsOverSizesAndSectors) {
  struct Case {
    const char* name;
    std::vector<std::string> mkfs;
    uint64_t bytes;
    uint32_t sectorSize;
    const char* kind;
  };
  // Leaves the inode tables and the journal unwritten, so that even the 64 GiB volumes are made
  // quickly and take little room on the host.
  const std::string lazy = "lazy_itable_init=1,lazy_journal_init=1";
  const std::vector<Case> cases = {
      {"8 MiB ext2", {"mkfs.ext2", "-L", "small"}, 8ull << 20, 512, "Ext2"},
      {"1 GiB ext3, 4096-byte sectors", {"mkfs.ext3", "-L", "middle", "-E", lazy}, 1ull << 30, 4096, "Ext3"},
      {"64 GiB ext4 with descriptor checksums",
       {"mkfs.ext4", "-L", "big-volume", "-E", lazy, "-O", "^metadata_csum,uninit_bg"}, 64ull << 30, 512, "Ext4"},
      {"64 GiB ext4 defaults, 4096-byte sectors", {"mkfs.ext4", "-L", "big-volume", "-E", lazy}, 64ull << 30, 4096,
       "Ext4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = Image(c.mkfs, c.bytes);
    const std::string header = TestSupport::ToolOutput({"dumpe2fs", "-h", image});
    // The word after "-L", so a new row has to keep the label as its third argument.
    const std::string label = c.mkfs[2];
    Mounted(image, c.sectorSize, [&](extfs::ExtfsDriver& d) {
      EXPECT_STREQ(d.GetFileSystemName(), c.kind);
      EXPECT_EQ(d.BlockSize(), HeaderField(header, "Block size"));
      EXPECT_EQ(d.BlocksCount(), HeaderField(header, "Block count"));
      EXPECT_EQ(d.InodesCount(), HeaderField(header, "Inode count"));
      EXPECT_EQ(d.FreeBlocks(), HeaderField(header, "Free blocks"));
      const uint64_t perGroup = HeaderField(header, "Blocks per group");
      // Rounds up to whole groups. With 1 KiB blocks, block 0 comes before the first group and is
      // not counted. A 64 GiB volume of 4 KiB blocks with 32768 to a group gives (16777216 +
      // 32767) / 32768 = 512.
      EXPECT_EQ(d.GroupCount(), (d.BlocksCount() - (d.BlockSize() == 1024 ? 1 : 0) + perGroup - 1) / perGroup);
      EXPECT_EQ(d.BadGroupChecksums(), 0u);
      // The descriptors' free counts sum to the superblock's.
      uint64_t freeBlocks = 0;
      for (uint32_t g = 0; g < d.GroupCount(); ++g) freeBlocks += d.Group(g).freeBlocks;
      EXPECT_EQ(freeBlocks, d.FreeBlocks());
      uint64_t total = 0, free = 0, available = 0;
      d.GetSpaceInfo(&total, &free, &available);
      EXPECT_EQ(total, d.BlocksCount() * d.BlockSize());
      EXPECT_EQ(free, d.FreeBlocks() * d.BlockSize());
      // The driver reports all free blocks as available and takes nothing off for the blocks
      // reserved for root.
      EXPECT_EQ(available, free);
      char16_t buffer[32];
      d.GetVolumeLabel(buffer, 32);
      std::u16string expected;
      for (char ch : label) expected.push_back(static_cast<char16_t>(ch));
      EXPECT_EQ(std::u16string(buffer), expected);
      // The length given counts the terminator. A length of 1 leaves room for that alone and gives
      // an empty string, and 4 gives the label's first three characters.
      d.GetVolumeLabel(buffer, 1);
      EXPECT_EQ(buffer[0], 0);
      d.GetVolumeLabel(buffer, 4);
      EXPECT_EQ(std::u16string(buffer), expected.substr(0, 3));
    });
  }
}

// A superblock whose free count passes the volume is read as the descriptors
// count, and never as all of the volume free, however far they pass it too.
TEST_F(ExtfsVolume, FreeCountsPastTheTotalsReadAsLessThanTheVolume) {
  struct Case {
    const char* name;
    bool descriptorAll;  // the one group's descriptor counts every block free
  };
  for (const Case& c : {Case{"descriptor as made", false}, Case{"descriptor counting every block", true}}) {
    SCOPED_TRACE(c.name);
    // 4 KiB blocks: one group, block 0 holds the superblock, the descriptors
    // follow in block 1.
    const std::string image = Image({"mkfs.ext2", "-b", "4096"});
    // Read before the counts are patched, so `made` is the true figure from mkfs.
    const std::string header = TestSupport::ToolOutput({"dumpe2fs", "-h", image});
    const uint64_t blocks = HeaderField(header, "Block count");
    const uint64_t made = HeaderField(header, "Free blocks");
    // An 8 MiB volume has 2048 blocks of 4 KiB, so the superblock now claims 2053 free.
    Patch(image, kSb + 0x0C, LE32(static_cast<uint32_t>(blocks + 5)));
    // The group's own count now says 2048 free, so adding up the descriptors would still give the
    // whole volume.
    if (c.descriptorAll) Patch(image, 4096 + 0x0C, LE16(static_cast<uint16_t>(blocks)));
    Mounted(image, 512, [&](extfs::ExtfsDriver& d) {
      uint64_t total = 0, free = 0, available = 0;
      d.GetSpaceInfo(&total, &free, &available);
      EXPECT_EQ(total, blocks * 4096);
      // With both counts spoiled there is no right figure left to expect, so only the bound is
      // checked. With a sound descriptor the exact count is known and is checked next.
      EXPECT_LT(free, total);
      if (!c.descriptorAll) EXPECT_EQ(free, made * 4096);
      EXPECT_EQ(available, free);
    });
  }
}

// Where a file's data lies: each block the driver names against debugfs's bmap.
TEST_F(ExtfsVolume, ExtentsMatchDebugfsBmap) {
  const std::vector<std::vector<std::string>> volumes = {
      {"mkfs.ext2", "-b", "1024"}, {"mkfs.ext4", "-b", "1024", "-O", "^metadata_csum"}, {"mkfs.ext4"}};
  for (const auto& mkfs : volumes) {
    SCOPED_TRACE(mkfs[0] + (mkfs.size() > 1 ? " " + mkfs.back() : ""));
    const std::string image = Image(mkfs);
    Mounted(image, 512, [&](extfs::ExtfsDriver& d) {
      std::unique_ptr<FileSystemDriver::DirectoryObject> root(d.OpenDirectoryObject(0));
      std::unique_ptr<FileSystemDriver::FileObject> f(root->OpenFile(u"f"));
      const uint32_t bs = d.BlockSize();
      // GetExtent answers in sectors of 512 bytes, debugfs in blocks.
      const uint64_t perBlock = bs / 512;
      for (uint64_t logical = 0; logical * bs < f->GetSize(); ++logical) {
        std::istringstream out(Debugfs(image, "bmap /f " + std::to_string(logical)));
        uint64_t physical = 0;
        out >> physical;
        uint64_t first = 0, count = 0;
        // Asks from the second sector of the block, to show that the answer starts at the offset
        // asked for and not at the block. With 1 KiB blocks and data in block 100, that is sector
        // 201. Even in the last such block, 19456 + 512 = 19968 is still inside the file's 20000
        // bytes.
        f->GetExtent(logical * bs + 512, &first, &count);
        EXPECT_EQ(first, physical * perBlock + 1) << logical;
        // At least the rest of this block. The count may be larger when the following blocks lie
        // next to it.
        EXPECT_GE(count, perBlock - 1);
      }
      uint64_t first = 0, count = 0;
      // The file's size is the first offset past its end, so there is no extent to give.
      EXPECT_EQ(TestSupport::ErrorOf([&] { f->GetExtent(f->GetSize(), &first, &count); }).Code(),
                Common::kErrFileEnd);
    });
  }
}

}  // namespace

namespace {

// A transaction debugfs commits to the journal and leaves there: the
// volume reads as replayed, opens read-only, and keeps every byte.
TEST_F(ExtfsVolume, ACommittedTransactionReadsReplayed) {
  // The plug-in enters the processors when it loads; this binary does it here.
  resizer::RegisterProcessors();
  for (const uint32_t blockSize : {1024u, 4096u}) {
    SCOPED_TRACE(blockSize);
    const std::string image = dir_ / ("journalled" + std::to_string(blockSize) + ".img");
    Make(image, 32ull << 20, {"mkfs.ext3", "-b", std::to_string(blockSize), "-I", "128"});
    WriteAt(dir_ / "f", Random(20000, 7), 0);
    Debugfs(image, "write " + (dir_ / "f") + " f", true);
    const uint64_t block = FirstBlock(image, "/f");
    // Another seed than the file's, so the logged block can't be mistaken for the one on the
    // volume.
    const Bytes logged = Random(blockSize, 99);
    const std::string data = dir_ / "logged";
    WriteAt(data, logged, 0);
    const std::string script = dir_ / "journal";
    WriteAt(script, {}, 0);
    {
      // Opens the journal, logs the file's first block with the new bytes, and closes the journal.
      // The three commands go into one script because the opened journal lasts only as long as the
      // debugfs run.
      const std::string text = "jo\njw -b " + std::to_string(block) + " " + data + "\njc\n";
      WriteAt(script, Bytes(text.begin(), text.end()), 0);
    }
    const TestSupport::RunResult r = TestSupport::RunProgram({"debugfs", "-w", "-f", script, image});
    ASSERT_EQ(r.status, 0) << r.err;
    // The flag for a journal that needs recovery. Without it there would be nothing to replay, and
    // the checks below would not test the replay.
    ASSERT_NE(Read32(image, kSb + 0x60) & 0x0004u, 0u) << "debugfs left no transaction";
    // The file's first block on the volume itself is still the old one.
    const Bytes old = Random(20000, 7);
    Mounted(image, 512, [&](extfs::ExtfsDriver& d) {
      EXPECT_TRUE(d.ReadsThroughReplay());
      EXPECT_TRUE(d.IsReadOnly());
      std::unique_ptr<FileSystemDriver::DirectoryObject> root(d.OpenDirectoryObject(0));
      std::unique_ptr<FileSystemDriver::FileObject> f(root->OpenFile(u"f"));
      Bytes got(20000);
      uint32_t done = 0;
      f->ReadAt(got.data(), 0, static_cast<uint32_t>(got.size()), &done);
      ASSERT_EQ(done, got.size());
      // The first block must come from the journal, and the rest, which the transaction doesn't
      // touch, from the volume. A driver that ignored the journal would give the old bytes here.
      EXPECT_EQ(Bytes(got.begin(), got.begin() + blockSize), logged);
      EXPECT_EQ(Bytes(got.begin() + blockSize, got.end()), Bytes(old.begin() + blockSize, old.end()));
      uint32_t wrote = 1;
      EXPECT_EQ(TestSupport::ErrorOf([&] { f->WriteAt("x", 0, 1, &wrote); }).Code(), Common::kErrReadOnly);
    });
  }
}

}  // namespace
