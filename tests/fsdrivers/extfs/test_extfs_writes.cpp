// Changes through the driver on ext2, ext3 and ext4 images without metadata
// checksums: after them e2fsck -fn finds nothing, and debugfs reads the
// files, names, link counts and times the changes made.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fsdrivers/framework/adaptor_directory.h"
#include "fsdrivers/framework/driver_objects.h"
#include "tests/fsdrivers/extfs/extfs_write_support.h"
#include "tests/support/error_testing.h"

namespace {

using namespace ExtfsTest;

// Each test gets its own fixture object, and with it a temporary directory that holds both the
// images and the host trees some tests copy into them.
class ExtfsWrites : public ::testing::Test {
 protected:
  // Makes a new image and returns its path. The counter rises before it is used, so the first is
  // w1.img, and a test that loops over kinds never formats an image it has already used.
  std::string Fresh(const std::vector<std::string>& mkfs, uint64_t bytes = 16ull << 20) {
    const std::string image = dir_ / ("w" + std::to_string(++count_) + ".img");
    Make(image, bytes, mkfs);
    return image;
  }
  TestSupport::TempDir dir_{"extfs-writes"};
  int count_ = 0;
};

// One way to format a volume. The first element of mkfs is the program to run and the rest are its
// arguments; tests may append further arguments to a copy.
struct Kind {
  const char* name;
  std::vector<std::string> mkfs;
  uint64_t bytes = 16ull << 20;
};

// The list is shared by several tests, and its order and names matter: the random edit test takes
// entries 0 and 3 by index, and the unwritten extent test leaves out block maps by comparing the
// name. An entry inserted near the front or renamed changes what those tests cover.
const std::vector<Kind>& Kinds() {
  static const std::vector<Kind> kinds = {
      {"ext2, 1 KiB blocks", {"mkfs.ext2", "-b", "1024"}},
      {"ext2, 4 KiB blocks", {"mkfs.ext2", "-b", "4096"}},
      {"ext3", {"mkfs.ext3"}},
      {"ext4 without metadata checksums", {"mkfs.ext4", "-O", "^metadata_csum"}},
      {"ext4 with descriptor checksums", {"mkfs.ext4", "-O", "^metadata_csum,uninit_bg"}},
      // Eight groups of 8 MiB: new directories go to groups whose bitmaps
      // were never written.
      {"ext4 with descriptor checksums, 1 KiB blocks", {"mkfs.ext4", "-O", "^metadata_csum,uninit_bg", "-b", "1024"},
       64ull << 20},
      {"ext4 with block maps", {"mkfs.ext4", "-O", "^metadata_csum,^extent,^64bit"}},
      // Records spanning a whole block store their length as 65535.
      {"ext4, 64 KiB blocks", {"mkfs.ext4", "-O", "^metadata_csum", "-b", "65536"}, 64ull << 20},
  };
  return kinds;
}

// Runs one script of changes on each kind of volume. The expected contents are built from the same
// random buffers in memory and compared with what debugfs reads, so the driver never vouches for
// its own writes.
TEST_F(ExtfsWrites, EveryChangeLeavesACleanVolumeThatDebugfsReads) {
  for (const Kind& k : Kinds()) {
    SCOPED_TRACE(k.name);
    const std::string image = Fresh(k.mkfs, k.bytes);
    // Taken before the driver touches the image, as the later check compares how many groups carry
    // the uninitialised flags before and after.
    const std::string groupsBefore = TestSupport::RunProgram({"dumpe2fs", image}).out;
    // 3 MiB is 3072 blocks of 1 KiB, while 12 direct and 256 single-indirect blocks cover only
    // 268, so /big needs the double-indirect block there.
    const Bytes big = Random(3 << 20, 1), small = Random(70000, 2), tail = Random(3000, 3);
    // 1 KiB blocks reach the double-indirect level; every other block of a
    // sparse file makes more extents than the inode holds.
    const Bytes piece = Random(4096, 4);
    {
      // The braces end the session before e2fsck and debugfs open the image. The later sessions in
      // this test are scoped the same way.
      WriteSession s(image);
      ASSERT_TRUE(s.Ok());
      EXPECT_FALSE(s.Driver().IsReadOnly());
      ASSERT_EQ(s.Put(u"/big", big), 0u);
      ASSERT_EQ(s.Put(u"/small", small), 0u);
      ASSERT_EQ(s.Mkdir(u"/d"), 0u);
      ASSERT_EQ(s.Mkdir(u"/d/e"), 0u);
      ASSERT_EQ(s.Put(u"/d/e/f", Random(9000, 6)), 0u);
      // Created again: the same file, truncated and written anew.
      ASSERT_EQ(s.Put(u"/d/e/f", tail), 0u);
      // Only the first round creates the file; the others write into it. Pieces lie at 0, 8192,
      // 16384 and so on, each followed by a 4096-byte hole. With 4 KiB blocks that makes 12
      // separate extents against the four an inode holds; with 64 KiB blocks all of them fall into
      // two blocks.
      for (uint64_t i = 0; i < 12; ++i) ASSERT_EQ(s.Put(u"/sparse", piece, i * 8192, i == 0), 0u) << i;
      // Shrunk, then written past its end: the old tail must not come back.
      ASSERT_EQ(s.Truncate(u"/small", 5000), 0u);
      ASSERT_EQ(s.Put(u"/small", tail, 20000, false), 0u);
      // 100000 is not a multiple of any block size used here, so the cut falls inside a block.
      // Growing to 150000 then exposes the rest of that block, which must read as zeros and not as
      // the old bytes.
      ASSERT_EQ(s.Truncate(u"/big", 100000), 0u);
      ASSERT_EQ(s.Truncate(u"/big", 150000), 0u);
      ASSERT_EQ(s.Move(u"/small", u"/d/moved"), 0u);
      ASSERT_EQ(s.Move(u"/d/e", u"/e2"), 0u);
      // The two targets take different forms on disk: seven bytes fit into the inode itself, while
      // 100 exceed its 60-byte block area and need a data block.
      ASSERT_EQ(s.Symlink(u"/fast", u"d/moved"), 0u);
      ASSERT_EQ(s.Symlink(u"/slow", std::u16string(100, u'x')), 0u);
      // The new name comes first and the existing file second. The link is made after /big was
      // resized, so both names must show the 150000-byte content.
      ASSERT_EQ(s.Link(u"/d/hard", u"/big"), 0u);
      ASSERT_EQ(s.Mkdir(u"/gone"), 0u);
      ASSERT_EQ(s.Put(u"/gone/x", tail), 0u);
      ASSERT_EQ(s.Delete(u"/gone/x"), 0u);
      ASSERT_EQ(s.Rmdir(u"/gone"), 0u);
      // Refusals change nothing.
      EXPECT_EQ(s.Mkdir(u"/d"), Common::kErrFileExists);
      // /d is not empty at this point: it holds "moved" and "hard".
      EXPECT_EQ(s.Rmdir(u"/d"), Common::kErrFileDelete);
      EXPECT_EQ(s.Delete(u"/d"), Common::kErrFileDelete);
      EXPECT_EQ(s.Move(u"/d", u"/d/moved-below"), Common::kErrFileRename);
      EXPECT_EQ(s.Flush(), 0u);
    }
    EXPECT_EQ(FsckProblems(image), "");
    EXPECT_EQ(SuperblockCountsAgainstGroups(image), "");
    // Groups whose bitmaps were never written got them.
    if (groupsBefore.find("BLOCK_UNINIT") != std::string::npos) {
      const std::string groupsAfter = TestSupport::RunProgram({"dumpe2fs", image}).out;
      // Counts how often a word occurs in the dumpe2fs text, which is once for each group that
      // carries the flag.
      auto count = [](const std::string& text, const std::string& word) {
        size_t n = 0;
        for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
        return n;
      };
      EXPECT_LT(count(groupsAfter, "BLOCK_UNINIT"), count(groupsBefore, "BLOCK_UNINIT"));
      EXPECT_LT(count(groupsAfter, "INODE_UNINIT"), count(groupsBefore, "INODE_UNINIT"));
    }
    Bytes expectBig(big.begin(), big.begin() + 100000);
    expectBig.resize(150000, 0);
    EXPECT_EQ(DebugfsCat(image, "/big"), Text(expectBig));
    EXPECT_EQ(DebugfsCat(image, "/d/hard"), Text(expectBig));
    // The file is 5000 old bytes, then zeros up to 20000, then the 3000 bytes written there: 23000
    // in all. Old content from beyond 5000 would show up in the zero range.
    Bytes expectSmall(small.begin(), small.begin() + 5000);
    expectSmall.resize(20000, 0);
    expectSmall.insert(expectSmall.end(), tail.begin(), tail.end());
    EXPECT_EQ(DebugfsCat(image, "/d/moved"), Text(expectSmall));
    // The first write to this file was 9000 bytes long, so leftovers of it would show here as 6000
    // extra bytes.
    EXPECT_EQ(DebugfsCat(image, "/e2/f"), Text(tail));
    Bytes expectSparse;
    for (uint64_t i = 0; i < 12; ++i) {
      expectSparse.resize(i * 8192, 0);
      expectSparse.insert(expectSparse.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(DebugfsCat(image, "/sparse"), Text(expectSparse));
    const std::vector<std::string> rootNames = DebugfsNames(image, "/");
    // Compared as sets because the order of entries in a directory does not matter. "small" and
    // "gone" have to be missing, as one was moved and the other removed.
    EXPECT_EQ(std::set<std::string>(rootNames.begin(), rootNames.end()),
              (std::set<std::string>{"lost+found", "big", "d", "sparse", "e2", "fast", "slow"}));
    const std::vector<std::string> dNames = DebugfsNames(image, "/d");
    EXPECT_EQ(std::set<std::string>(dNames.begin(), dNames.end()), (std::set<std::string>{"moved", "hard"}));
    EXPECT_EQ(StatField(image, "/big", "Links: "), "2");
    // A directory's links are its name in the parent, its own "." and the ".." of each
    // subdirectory. /d had three while "e" was in it and drops to two when "e" moves out.
    EXPECT_EQ(StatField(image, "/d", "Links: "), "2");
    // Two for the root itself and one ".." each from lost+found, d and e2. The directory /gone
    // must have given its link back when it was removed.
    EXPECT_EQ(StatField(image, "/", "Links: "), "5");
    EXPECT_NE(Debugfs(image, "stat /fast").find("Fast link dest: \"d/moved\""), std::string::npos);
    EXPECT_EQ(StatField(image, "/e2", "Links: "), "2");
    // A block far out: three levels of indirect blocks on block maps, one
    // extent on extents; then cut back so that nothing of it stays.
    const uint64_t far = (5ull << 30) + 123;
    {
      WriteSession s(image);
      ASSERT_EQ(s.Put(u"/far", piece, far), 0u);
    }
    EXPECT_EQ(FsckProblems(image), "");
    EXPECT_EQ(StatField(image, "/far", "Size: "), std::to_string(far + piece.size()));
    EXPECT_NE(StatField(image, "/far", "Blockcount: "), "0");
    {
      WriteSession s(image);
      // 200 bytes below the piece is 77 bytes short of 5 GiB, so the new end lies in the block
      // before the first written one, which is a hole. No block may remain, and the zero block
      // count below covers the indirect blocks as well.
      ASSERT_EQ(s.Truncate(u"/far", far - 200), 0u);
    }
    EXPECT_EQ(FsckProblems(image), "");
    EXPECT_EQ(StatField(image, "/far", "Blockcount: "), "0");
    // The moved directory's ".." names its new parent.
    EXPECT_NE(Debugfs(image, "ls -p /e2").find("/2/040755/0/0/../"), std::string::npos) << Debugfs(image, "ls -p /e2");
  }
}

// The cases share one image and run in order. That works because each must leave the image as it
// found it; a case that wrote something would fail its own digest comparison and could disturb the
// ones after it.
TEST_F(ExtfsWrites, RefusedChangesWriteNothing) {
  const std::string src = dir_ / "refused";
  mkdir(src.c_str(), 0755);
  mkdir((src + "/d").c_str(), 0755);
  mkdir((src + "/d/sub").c_str(), 0755);
  mkdir((src + "/full").c_str(), 0755);
  mkdir((src + "/empty").c_str(), 0755);
  WriteAt(src + "/full/x", Random(10, 3), 0);
  WriteAt(src + "/d/f", Random(100, 1), 0);
  WriteAt(src + "/g", Random(100, 2), 0);
  // The -d option fills the image from the host tree while formatting, so its files exist without
  // any write by the driver.
  const std::string image = Fresh({"mkfs.ext4", "-O", "^metadata_csum", "-d", src});
  struct Case {
    const char* what;
    // Runs the change on an open session and returns the code it gave.
    std::function<uint32_t(WriteSession&)> change;
    uint32_t code;
  };
  const std::vector<Case> cases = {
      {"a directory moved below itself", [](WriteSession& s) { return s.Move(u"/d", u"/d/sub/d"); },
       Common::kErrFileRename},
      {"a directory moved into itself", [](WriteSession& s) { return s.Move(u"/d", u"/d/sub"); },
       Common::kErrFileRename},
      {"a name taken", [](WriteSession& s) { return s.Mkdir(u"/g"); }, Common::kErrFileExists},
      {"a directory with entries", [](WriteSession& s) { return s.Rmdir(u"/d"); }, Common::kErrFileDelete},
      {"a directory deleted as a file", [](WriteSession& s) { return s.Delete(u"/d/sub"); }, Common::kErrFileDelete},
      {"a file removed as a directory", [](WriteSession& s) { return s.Rmdir(u"/g"); }, Common::kErrFileOpen},
      {"a name of 256 bytes", [](WriteSession& s) { return s.Mkdir(u"/" + std::u16string(256, u'n')); },
       Common::kErrFileCreate},
      {"a hard link to a directory", [](WriteSession& s) { return s.Link(u"/dl", u"/d"); }, Common::kErrFileCreate},
      {"a file over a directory", [](WriteSession& s) { return s.Move(u"/g", u"/d/sub"); }, Common::kErrFileExists},
      {"a directory over a file", [](WriteSession& s) { return s.Move(u"/d/sub", u"/g"); }, Common::kErrFileExists},
      {"a directory over one with entries", [](WriteSession& s) { return s.Move(u"/d/sub", u"/full"); },
       Common::kErrFileExists},
      // An open file keeps its inode: neither deleted nor renamed over.
      {"a file open elsewhere deleted",
       [](WriteSession& s) {
         // The handle lives until the lambda returns, and the result of the deletion is computed
         // before that, so the file is open during the attempt. If it cannot be opened, the case
         // returns 1 and tries no deletion.
         std::unique_ptr<ro_file> open(s.Root().OpenFileForWrite(u"/g", false));
         return open ? s.Delete(u"/g") : 1u;
       },
       Common::kErrAccessDenied},
      {"a file open elsewhere is not renamed over",
       [](WriteSession& s) {
         // The code is the same as for a closed target further down, so this case shows only that
         // an open target is refused too, not that being open is the cause.
         std::unique_ptr<ro_file> open(s.Root().OpenFileForWrite(u"/g", false));
         return open ? s.Move(u"/d/f", u"/g") : 1u;
       },
       Common::kErrFileExists},
      {"a file over a file", [](WriteSession& s) { return s.Move(u"/d/f", u"/g"); }, Common::kErrFileExists},
      {"a directory over an empty one", [](WriteSession& s) { return s.Move(u"/d/sub", u"/empty"); },
       Common::kErrFileExists},
      {"a file onto its own name", [](WriteSession& s) { return s.Move(u"/g", u"/g"); }, Common::kErrFileExists},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The digest is taken before the session opens and again after it has closed, so mounting and
    // closing must leave the image unchanged as well, not just the refused change.
    const std::string before = Digest(image);
    {
      WriteSession s(image);
      ASSERT_TRUE(s.Ok());
      EXPECT_EQ(c.change(s), c.code);
    }
    EXPECT_EQ(Digest(image), before);
  }
  EXPECT_EQ(FsckProblems(image), "");
}

// Writes into a preallocated file: each written block leaves its unwritten
// extent split around it, the rest still reading as zeros.
TEST_F(ExtfsWrites, WritesIntoUnwrittenExtentsSplitThem) {
  // The host files are empty and serve every image in the loop. Their blocks are preallocated
  // later, inside each image.
  const std::string src = dir_ / "prealloc";
  mkdir(src.c_str(), 0755);
  WriteAt(src + "/small", Bytes(), 0);
  WriteAt(src + "/large", Bytes(), 0);
  WriteAt(src + "/random", Bytes(), 0);
  for (const Kind& k : Kinds()) {
    // Unwritten extents need an extent tree, so only ext4 with extents stays. The name is a plain
    // character pointer, and wrapping the literal in a string makes this compare the text instead
    // of the addresses.
    if (k.mkfs[0] != "mkfs.ext4" || k.name == std::string("ext4 with block maps")) continue;
    SCOPED_TRACE(k.name);
    std::vector<std::string> mkfs = k.mkfs;
    mkfs.insert(mkfs.end(), {"-d", src});
    const std::string image = Fresh(mkfs, k.bytes);
    // Some kinds leave the block size to mkfs, so it is read back from the image. The label is 11
    // characters long, and stoul skips the blanks after it and stops at the line's end.
    const std::string header = TestSupport::RunProgram({"dumpe2fs", "-h", image}).out;
    const size_t sizeAt = header.find("Block size:");
    ASSERT_NE(sizeAt, std::string::npos);
    const uint32_t blockSize = static_cast<uint32_t>(std::stoul(header.substr(sizeAt + 11)));
    // Small: the extent sits in the inode; large: every other block split
    // off grows the tree past the inode and fills leaves.
    const uint64_t smallBlocks = 8, largeBlocks = blockSize >= 65536 ? 200 : 700, randomBlocks = 60;
    for (const auto& f : {std::make_pair(std::string("/small"), smallBlocks), std::make_pair(std::string("/large"), largeBlocks),
                          std::make_pair(std::string("/random"), randomBlocks)}) {
      // debugfs takes the first and the last block, both included, so eight blocks are "0 7". The
      // size is then set separately to cover them, which makes their zeros part of the file's
      // content.
      TestSupport::RunProgram({"debugfs", "-w", "-R", "fallocate " + f.first + " 0 " + std::to_string(f.second - 1), image});
      TestSupport::RunProgram({"debugfs", "-w", "-R", "sif " + f.first + " size " + std::to_string(f.second * blockSize), image});
      // The results of the debugfs runs above are not looked at, so this is what shows that the
      // preallocation worked. Without it the writes below would go into holes and the test would
      // pass without testing any split.
      ASSERT_NE(Debugfs(image, "dump_extents " + f.first).find("Uninit"), std::string::npos);
    }
    ASSERT_EQ(FsckProblems(image), "");
    Bytes small(smallBlocks * blockSize, 0), large(largeBlocks * blockSize, 0), random(randomBlocks * blockSize, 0);
    struct Piece {
      uint64_t at;
      uint32_t size;
    };
    // The order matters: block 3 is split off first, then block 0, so that the third piece fills
    // the gap between them.
    std::vector<Piece> smallPieces = {
        {3ull * blockSize + 100, 50},        // inside one block: three pieces
        {0, blockSize},                       // the first block whole
        {blockSize, blockSize + 7},           // on from it: joins it
        {7ull * blockSize + 10, blockSize - 10}, // the last block's end
    };
    std::vector<Piece> largePieces;
    // Nine bytes at offset 1 of every odd block. The rest of each such block turns from unwritten
    // to written and so must be filled with zeros on disk.
    for (uint64_t b = 1; b < largeBlocks; b += 2) largePieces.push_back({b * blockSize + 1, 9});
    // Seeded random pieces, overlapping and crossing blocks, some past the end.
    std::vector<Piece> randomPieces;
    // The fixed seed gives the same pieces on every run with the same block size.
    std::mt19937 pick(83);
    for (int i = 0; i < 40; ++i) {
      // The start may lie up to a block past the current end, which leaves a gap that must read as
      // zeros. The model grows inside this loop, so later pieces can start further out than the
      // preallocated 60 blocks.
      const uint64_t at = pick() % (random.size() + blockSize);
      const uint32_t length = 1 + pick() % (3 * blockSize);
      randomPieces.push_back({at, length});
      // Brings the model to its final size before any write, which the copy into it below depends
      // on.
      if (at + length > random.size()) random.resize(at + length, 0);
    }
    {
      WriteSession s(image);
      ASSERT_TRUE(s.Ok());
      uint32_t seed = 10;
      for (const auto& job : {std::make_tuple(std::u16string(u"/small"), &smallPieces, &small),
                              std::make_tuple(std::u16string(u"/large"), &largePieces, &large),
                              std::make_tuple(std::u16string(u"/random"), &randomPieces, &random)}) {
        for (const Piece& p : *std::get<1>(job)) {
          // Each piece has its own seed, so data landing in the wrong place or overwritten in the
          // wrong order shows up in the comparison.
          const Bytes data = Random(p.size, ++seed);
          ASSERT_EQ(s.Put(std::get<0>(job), data, p.at, false), 0u) << p.at;
          std::copy(data.begin(), data.end(), std::get<2>(job)->begin() + p.at);
        }
      }
      EXPECT_EQ(s.Flush(), 0u);
    }
    EXPECT_EQ(FsckProblems(image), "");
    EXPECT_EQ(SuperblockCountsAgainstGroups(image), "");
    EXPECT_EQ(DebugfsCat(image, "/small"), Text(small));
    EXPECT_EQ(DebugfsCat(image, "/large"), Text(large));
    EXPECT_EQ(DebugfsCat(image, "/random"), Text(random));
    // Blocks never written stay unwritten.
    const std::string extents = Debugfs(image, "dump_extents /small");
    // Writing block 3 leaves 0-2 and 4-7 unwritten, block 0 leaves 1-2, and the third piece takes
    // block 1 and seven bytes of block 2. The last piece takes block 7, so exactly 4-6 remain. The
    // spaces in the text are debugfs's column padding.
    EXPECT_NE(extents.find("4 -     6 "), std::string::npos) << extents;
    EXPECT_NE(extents.find("Uninit"), std::string::npos) << extents;
    // The large one's tree grew below the inode.
    EXPECT_EQ(Debugfs(image, "dump_extents /large").find(" 0/ 0 "), std::string::npos);
  }
}

TEST_F(ExtfsWrites, TimesBeyond2038AndBefore1970RoundTrip) {
  // Times are milliseconds since 1970 in an unsigned field, with earlier dates as wrapped negative
  // numbers. The extra flag says whether the second time word is available, and seconds is what
  // decoding must give.
  struct Case {
    uint64_t ms;
    bool extra;
    int64_t seconds;
  };
  const std::vector<Case> cases = {
      {1700000000123ull, true, 1700000000},
      {2208988800000ull, true, 2208988800},                           // 2040-01-01
      {static_cast<uint64_t>(-315619200000ll), true, -315619200},     // 1960-01-01
      {static_cast<uint64_t>(-1500ll), true, -2},                     // rounds down
      {2208988800000ull, false, 2147483647},                          // clamped
      {static_cast<uint64_t>(-3000000000000ll), false, -2147483648ll},  // clamped
  };
  for (const Case& c : cases) {
    uint32_t low = 0, extra = 0;
    extfs::EncodeInodeTime(c.ms, c.extra, &low, &extra);
    const extfs::InodeTime t = extfs::DecodeInodeTime(low, c.extra ? &extra : nullptr);
    EXPECT_EQ(t.seconds, c.seconds) << c.ms;
    // Without the extra word the milliseconds are lost and the seconds clamped to the signed
    // 32-bit range, so the full round trip is checked only with it. For -1500 that is -2 seconds
    // plus 500 milliseconds.
    if (c.extra) {
      EXPECT_EQ(t.Milliseconds(), c.ms);
    }
  }
  // Through the driver and read back by debugfs.
  const std::string image = Fresh({"mkfs.ext4", "-O", "^metadata_csum", "-I", "256"});
  {
    WriteSession s(image);
    ASSERT_EQ(s.Put(u"/t", Random(10, 1)), 0u);
    SetTimesRequest request{ControlCode('S', 'T', 'M', 'E'), 0, u"t", 2208988800000ull, 2208988800000ull,
                            static_cast<uint64_t>(-315619200000ll)};
    s.Root().Control(&request);
    EXPECT_EQ(s.Code(), 0u);
  }
  EXPECT_EQ(FsckProblems(image), "");
  const std::string stat = Debugfs(image, "stat /t");
  // 2208988800 is 0x83aa7e80, which as a signed 32-bit number is negative. The 1 in the extra word
  // adds 2^32 and brings it back to 2040; its upper 30 bits, the nanoseconds, are zero.
  EXPECT_NE(stat.find("mtime: 0x83aa7e80:00000001"), std::string::npos) << stat;
  EXPECT_NE(stat.find("Jan  1 00:00:00 2040"), std::string::npos) << stat;
  EXPECT_NE(stat.find("1960"), std::string::npos) << stat;
}

// Whether /h carries the hash-index flag, as debugfs shows its flags.
bool Hashed(const std::string& image) { return (std::stoul(StatField(image, "/h", "Flags:"), nullptr, 16) & 0x1000) != 0; }

// The volume blocks one lookup of `name` in /h reads, through a fresh
// mount; 0x40011 counts as found nowhere.
uint64_t LookupReads(const std::string& image, const std::string& name, bool* found) {
  uint64_t reads = 0;
  MountedOnDisk(image, 512, [&](extfs::ExtfsDriver& d, TestSupport::FileSimpleDisk& disk) {
    std::unique_ptr<FileSystemDriver::DirectoryObject> top(d.OpenDirectoryObject(0));
    std::unique_ptr<FileSystemDriver::DirectoryObject> h(d.OpenDirectoryObject(top->LookupDirectory(u"h")));
    // Marked after the root lookup and the opening of /h, so only the requests of the lookup
    // itself are counted.
    const size_t from = disk.Requests().size();
    *found = TestSupport::CodeOf([&] { delete h->GetEntryIterator(std::u16string(name.begin(), name.end())); }) == 0;
    reads = BlocksReadSince(disk, from, d.BlockSize());
  });
  return reads;
}

// Removing an entry keeps the index (read through it after); the first
// entry made clears the flag before it lands, and e2fsck -fD gives the
// index back, read through it again. e2fsck -fn finds nothing after each.
TEST_F(ExtfsWrites, AHashedDirectoryTakesNewEntriesAsAPlainOne) {
  const std::string src = dir_ / "many";
  mkdir(src.c_str(), 0755);
  mkdir((src + "/h").c_str(), 0755);
  // A name of 26 bytes takes a 36-byte record, so a 1 KiB block holds at most 28 and 600 entries
  // spread over more than 20 blocks.
  for (int i = 0; i < 600; ++i) WriteAt(src + "/h/entry-with-a-long-name-" + std::to_string(i), Random(1, i), 0);
  const std::string image = Fresh({"mkfs.ext4", "-O", "^metadata_csum", "-b", "1024", "-d", src});
  TestSupport::RunProgram({"e2fsck", "-fyD", image});
  ASSERT_NE(Debugfs(image, "htree_dump /h").find("Root node dump"), std::string::npos);
  // A plain scan of /h reads every one of its blocks.
  ASSERT_GT(std::stoull(StatField(image, "/h", "Size:")) / 1024, 12u);
  bool found = false;
  {
    WriteSession s(image);
    ASSERT_EQ(s.Delete(u"/h/entry-with-a-long-name-7"), 0u);
  }
  EXPECT_EQ(FsckProblems(image), "");
  EXPECT_TRUE(Hashed(image));
  // The name is gone, so a plain scan would have to read all of the more than 12 blocks before
  // giving up. Three reads or fewer show that the index was used.
  EXPECT_LE(LookupReads(image, "entry-with-a-long-name-7", &found), 3u);
  EXPECT_FALSE(found);
  EXPECT_LE(LookupReads(image, "entry-with-a-long-name-9", &found), 3u);
  EXPECT_TRUE(found);
  {
    WriteSession s(image);
    ASSERT_EQ(s.Put(u"/h/added", Random(10, 9)), 0u);
    ASSERT_EQ(s.Mkdir(u"/h/made"), 0u);
    ASSERT_EQ(s.Move(u"/h/entry-with-a-long-name-8", u"/h/renamed"), 0u);
  }
  EXPECT_EQ(FsckProblems(image), "");
  EXPECT_FALSE(Hashed(image));
  const std::vector<std::string> names = DebugfsNames(image, "/h");
  const std::set<std::string> set(names.begin(), names.end());
  // 600 entries less the deleted one, plus "added" and "made"; the rename keeps the count.
  EXPECT_EQ(set.size(), 601u);
  EXPECT_EQ(set.count("added"), 1u);
  EXPECT_EQ(set.count("made"), 1u);
  EXPECT_EQ(set.count("renamed"), 1u);
  EXPECT_EQ(set.count("entry-with-a-long-name-7"), 0u);
  EXPECT_EQ(set.count("entry-with-a-long-name-8"), 0u);
  EXPECT_EQ(DebugfsCat(image, "/h/added"), Text(Random(10, 9)));
  TestSupport::RunProgram({"e2fsck", "-fyD", image});
  EXPECT_EQ(FsckProblems(image), "");
  ASSERT_TRUE(Hashed(image));
  // One name from each way of making an entry, and an old one that was never touched.
  for (const char* name : {"added", "made", "renamed", "entry-with-a-long-name-599"}) {
    EXPECT_LE(LookupReads(image, name, &found), 3u) << name;
    EXPECT_TRUE(found) << name;
  }
  EXPECT_LE(LookupReads(image, "entry-with-a-long-name-8", &found), 3u);
  EXPECT_FALSE(found);
}

// Each edit is applied both to the volume and to a model in memory. Every batch opens a new
// session, so it has to continue from what the previous one left on disk.
TEST_F(ExtfsWrites, SeededRandomEditsStayCleanBatchByBatch) {
  for (const Kind& k : {Kinds()[0], Kinds()[3]}) {
    SCOPED_TRACE(k.name);
    const std::string image = Fresh(k.mkfs);
    std::mt19937 g(83);
    std::map<std::string, Bytes> files;
    // The root is the empty string, so that parent + "/n5" gives "/n5" there and "/n1/n5" below a
    // directory.
    std::set<std::string> dirs = {""};
    for (int batch = 0; batch < 4; ++batch) {
      {
        WriteSession s(image);
        ASSERT_TRUE(s.Ok());
        for (int step = 0; step < 25; ++step) {
          const int op = static_cast<int>(g() % 6);
          std::vector<std::string> names;
          for (const auto& f : files) names.push_back(f.first);
          std::vector<std::string> dirList(dirs.begin(), dirs.end());
          const std::string parent = dirList[g() % dirList.size()];
          const std::string fresh = parent + "/n" + std::to_string(g() % 1000);
          // A name already in use skips the step, so every edit that runs is expected to succeed
          // and any error code is a failure.
          if (files.count(fresh) || dirs.count(fresh)) continue;
          auto wide = [](const std::string& p) { return std::u16string(p.begin(), p.end()); };
          // With no files yet, any operation turns into a creation, as the later branches pick
          // from the list of names and take a remainder by its size.
          if (op == 0 || names.empty()) {
            const Bytes data = Random(g() % 200000, g());
            ASSERT_EQ(s.Put(wide(fresh), data), 0u) << fresh;
            files[fresh] = data;
          } else if (op == 1) {
            const std::string& name = names[g() % names.size()];
            const uint64_t at = g() % 300000;
            const Bytes data = Random(g() % 20000 + 1, g());
            ASSERT_EQ(s.Put(wide(name), data, at, false), 0u) << name;
            Bytes& f = files[name];
            // A write may start past the end of the file; the model fills the gap with zeros, as
            // the volume must.
            if (f.size() < at + data.size()) f.resize(at + data.size(), 0);
            std::copy(data.begin(), data.end(), f.begin() + static_cast<std::ptrdiff_t>(at));
          } else if (op == 2) {
            const std::string& name = names[g() % names.size()];
            const uint64_t size = g() % 250000;
            ASSERT_EQ(s.Truncate(wide(name), size), 0u) << name;
            files[name].resize(size, 0);
          } else if (op == 3) {
            const std::string name = names[g() % names.size()];
            ASSERT_EQ(s.Delete(wide(name)), 0u) << name;
            files.erase(name);
          } else if (op == 4) {
            ASSERT_EQ(s.Mkdir(wide(fresh)), 0u) << fresh;
            dirs.insert(fresh);
          } else {
            const std::string name = names[g() % names.size()];
            // Only files are moved, and directories are never removed, so the paths in both models
            // stay valid as they are.
            ASSERT_EQ(s.Move(wide(name), wide(fresh)), 0u) << name << " -> " << fresh;
            files[fresh] = files[name];
            files.erase(name);
          }
        }
      }
      ASSERT_EQ(FsckProblems(image), "") << "batch " << batch;
    }
    for (const auto& f : files) EXPECT_EQ(DebugfsCat(image, f.first), Text(f.second)) << f.first;
  }
}

// Blocks written one by one in a shuffled order, each apart from the next:
// every block an extent of its own, so the tree grows levels, splits nodes
// in the middle and at the end, and shrinks back on truncation.
TEST_F(ExtfsWrites, ExtentTreesGrowLevelsAndShrinkBack) {
  const std::string image = Fresh({"mkfs.ext4", "-O", "^metadata_csum,^has_journal", "-b", "1024"});
  const uint32_t pieces = 300;
  std::vector<uint32_t> order(pieces);
  for (uint32_t i = 0; i < pieces; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(5));
  Bytes expected(2048 * pieces, 0);
  {
    WriteSession s(image);
    // One byte at the very end gives the file its full size of 614400 first, so the shuffled
    // writes fill holes and never extend it.
    ASSERT_EQ(s.Put(u"/frag", Bytes(1, 1), 2048 * pieces - 1), 0u);
    expected.back() = 1;
    for (uint32_t i : order) {
      const Bytes piece = Random(1024, i);
      ASSERT_EQ(s.Put(u"/frag", piece, 2048ull * i, false), 0u) << i;
      std::copy(piece.begin(), piece.end(), expected.begin() + 2048 * i);
    }
  }
  EXPECT_EQ(FsckProblems(image), "");
  EXPECT_EQ(DebugfsCat(image, "/frag"), Text(expected));
  const std::string extents = Debugfs(image, "dump_extents /frag");
  // A 1 KiB leaf holds 84 extents and the inode's root four entries, so one level below the inode
  // reaches 336 extents only if its leaves are full. Shuffled inserts leave them partly filled,
  // and the tree needs the second level this looks for.
  EXPECT_NE(extents.find("\n 2/ 2"), std::string::npos) << extents.substr(0, 400);
  // The first size is 100 bytes above the current one and so grows the file by a hole. The second
  // keeps 37 pieces, and the last must free every block, those of the tree included.
  for (uint64_t size : {uint64_t{2048} * 300 + 100, uint64_t{2048} * 37, uint64_t{0}}) {
    {
      WriteSession s(image);
      ASSERT_EQ(s.Truncate(u"/frag", size), 0u);
    }
    expected.resize(size);
    EXPECT_EQ(FsckProblems(image), "") << size;
    EXPECT_EQ(DebugfsCat(image, "/frag"), Text(expected)) << size;
  }
  EXPECT_EQ(StatField(image, "/frag", "Blockcount: "), "0");
}

// A directory filled over many blocks, thinned, and filled again: new
// entries take the room freed in earlier blocks.
TEST_F(ExtfsWrites, ADirectoryFillsThinsAndFillsAgain) {
  const std::string image = Fresh({"mkfs.ext2", "-b", "1024", "-N", "4096"});
  std::set<std::string> expected;
  uint64_t blocksFull = 0;
  {
    WriteSession s(image);
    ASSERT_EQ(s.Mkdir(u"/many"), 0u);
    auto name = [](int i) { return "entry-" + std::to_string(i); };
    auto wide = [](const std::string& n) { return u"/many/" + std::u16string(n.begin(), n.end()); };
    for (int i = 0; i < 600; ++i) {
      ASSERT_EQ(s.Put(wide(name(i)), {}), 0u) << i;
      expected.insert(name(i));
    }
    for (int i = 0; i < 600; i += 3) {
      ASSERT_EQ(s.Delete(wide(name(i))), 0u) << i;
      expected.erase(name(i));
    }
    // debugfs reads the image while the session is still open, so the deletions have to be on disk
    // first. The value read is the directory's size in bytes.
    ASSERT_EQ(s.Flush(), 0u);
    blocksFull = std::stoull(StatField(image, "/many", "Size: "));
    // These 180 entries are fewer than the 200 removed, so the directory must end at the same
    // size; appending them in new blocks would make it larger.
    for (int i = 600; i < 780; ++i) {
      ASSERT_EQ(s.Put(wide(name(i)), {}), 0u) << i;
      expected.insert(name(i));
    }
  }
  EXPECT_EQ(FsckProblems(image), "");
  const std::vector<std::string> names = DebugfsNames(image, "/many");
  const std::set<std::string> listed(names.begin(), names.end());
  std::vector<std::string> extra, missing;
  std::set_difference(listed.begin(), listed.end(), expected.begin(), expected.end(), std::back_inserter(extra));
  std::set_difference(expected.begin(), expected.end(), listed.begin(), listed.end(), std::back_inserter(missing));
  // The streamed part is evaluated only when the check fails, so front() is never called on an
  // empty vector.
  EXPECT_TRUE(extra.empty()) << extra.size() << " " << extra.front();
  EXPECT_TRUE(missing.empty()) << missing.size() << " " << missing.front();
  EXPECT_EQ(std::stoull(StatField(image, "/many", "Size: ")), blocksFull);
}

TEST_F(ExtfsWrites, TheInodeCacheKeepsAtMost32UnusedInodes) {
  const std::string src = dir_ / "cache";
  mkdir(src.c_str(), 0755);
  for (int i = 0; i < 60; ++i) WriteAt(src + "/f" + std::to_string(i), Random(5, i), 0);
  const std::string image = Fresh({"mkfs.ext4", "-O", "^metadata_csum", "-d", src});
  WriteSession s(image);
  std::unique_ptr<i_dir::iterator> it(s.Root().CreateIterator());
  size_t seen = 0;
  for (; it && !it->HasError(); it->Next()) {
    // The returned size is not needed; the call makes the walk ask each entry for its attributes.
    it->GetSize();
    ++seen;
  }
  // The loop also ends on an error, so this makes sure that all 60 files were passed, well above
  // the cache limit. A walk cut short could meet the limit without testing it.
  EXPECT_GE(seen, 60u);
  // The iterator is released first, so that nothing it holds counts as in use. The bound of 33
  // leaves room for one used inode beside the 32 unused ones.
  it.reset();
  EXPECT_LE(s.Driver().CachedInodes(), 33u);
}

}  // namespace
