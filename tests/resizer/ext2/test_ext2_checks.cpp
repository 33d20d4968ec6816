// The full read of filled mke2fs volumes: the file statistics against a
// count made with debugfs, and the defects made with debugfs -w that the
// read refuses or flags, each also flagged by e2fsck.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "resizer/framework/containers.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/fs_processor.h"
#include "resizer/framework/processor_factory.h"
#include "tests/resizer/ext2/ext2_test_support.h"
#include "tests/support/process.h"

namespace {

using namespace Ext2TestSupport;

constexpr uint64_t kMiB = 1024 * 1024;

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// bind creates the socket's inode in the folder, and closing the descriptor leaves that inode
// there for mke2fs -d to copy. The address starts zeroed and strncpy stops one byte short of the
// array, so the path stays terminated. MakeTree ignores the answer.
bool MakeSocket(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// A tree with every kind of inode the statistics count. Answers whether
// the folder kept the extended attributes.
bool MakeTree(const std::string& root) {
  TestSupport::ToolOutput({"mkdir", "-p", root + "/docs/deep/deeper", root + "/empty"});
  WriteFile(root + "/docs/readme", "some text\n");
  // At 1 KiB blocks this file takes 300 data blocks. An inode maps 12 directly and 256 more
  // through one indirect block, 268 in all, so the file also needs the double indirect level. With
  // larger blocks it stays within the first two levels.
  WriteFile(root + "/docs/deep/big", std::string(300 * 1024, 'x'));
  // With these two links the readme inode has three names, which the statistics report as one file
  // and two hard links.
  link((root + "/docs/readme").c_str(), (root + "/docs/deep/readme.link").c_str());
  link((root + "/docs/readme").c_str(), (root + "/readme.again").c_str());
  // The first target, 11 bytes long, fits in the 60 bytes of the inode's block array. The 200-byte
  // one does not and takes a data block.
  symlink("docs/readme", (root + "/fast").c_str());
  symlink(std::string(200, 'y').c_str(), (root + "/slow").c_str());
  mkfifo((root + "/fifo").c_str(), 0644);
  // Making device nodes needs privileges the test may not have. A refusal goes unnoticed here and
  // does no harm to the comparison, because the expected counts are taken from the finished image
  // and not from this list.
  mknod((root + "/chr").c_str(), S_IFCHR | 0600, makedev(1, 3));
  mknod((root + "/blk").c_str(), S_IFBLK | 0600, makedev(7, 0));
  MakeSocket(root + "/sock");
  TestSupport::ToolOutput({"truncate", "-s", "10M", root + "/sparse"});
  // Three blocks of 4096 bytes land at offset 100 * 4096 = 409600. Without notrunc dd would cut
  // the file there and the 10 MiB length with its trailing hole would be lost.
  TestSupport::ToolOutput({"dd", "if=/dev/urandom", "of=" + root + "/sparse", "bs=4096", "count=3", "seek=100",
                           "conv=notrunc", "status=none"});
  // The length is 2147483649 bytes, just past what a signed 32-bit size holds, so the volume needs
  // the large file feature. Only the last byte, at offset 2^31, is written; the rest stays a hole
  // and the image can be far smaller than the file.
  TestSupport::ToolOutput({"truncate", "-s", std::to_string((2ull << 30) + 1), root + "/huge"});
  TestSupport::ToolOutput({"dd", "if=/dev/urandom", "of=" + root + "/huge", "bs=1", "count=1",
                           "seek=" + std::to_string(2ull << 30), "conv=notrunc", "status=none"});
  WriteFile(root + "/attributed", "with attributes\n");
  const char value[] = "a value kept in an attribute block";
  // A host filesystem without user attributes makes this fail. The tree is still usable then, and
  // only the defect that needs an attribute block has to be skipped. With 128-byte inodes the
  // attribute has no room in the inode and goes to a block of its own.
  return setxattr((root + "/attributed").c_str(), "user.note", value, sizeof value, 0) == 0;
}

// Totals in the terms of the volume's statistics: hardLinks holds the names beyond the first of
// each regular file, and useful the sum of file lengths in bytes, holes included.
struct Counted {
  uint64_t files = 0, directories = 0, hardLinks = 0, symlinks = 0, blockDevices = 0, charDevices = 0;
  uint64_t sockets = 0, fifos = 0, useful = 0;
};

// Walks the volume's directories with debugfs and counts its inodes.
Counted CountWithDebugfs(const std::string& image) {
  // What one directory entry tells of its inode; names counts the entries found so far that point
  // to it.
  struct Inode {
    uint32_t mode;
    uint64_t size;
    uint32_t names;
  };
  // Keyed by inode number, so that a file reached through several names is counted once.
  std::map<uint32_t, Inode> inodes;
  // The root is put in by hand: the entries that name it are "." and "..", which the walk skips.
  inodes[2] = Inode{040755, 0, 1};
  std::deque<std::string> folders = {"/"};
  while (!folders.empty()) {
    const std::string folder = folders.front();
    folders.pop_front();
    // Each entry comes as /inode/mode/uid/gid/name/size/. Split at the slashes,
    // "/12/100644/0/0/readme/10/" gives an empty part 0, the inode in part 1, the octal mode in
    // part 2, the name in part 5 and the size in part 6. A directory's size part is empty and is
    // taken as 0.
    const std::string out = TestSupport::RunProgram({"debugfs", "-R", "ls -p " + folder, image}).out;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
      std::vector<std::string> parts;
      std::stringstream fields(line);
      std::string part;
      while (std::getline(fields, part, '/')) parts.push_back(part);
      if (parts.size() < 6 || parts[5] == "." || parts[5] == "..") continue;
      const uint32_t number = static_cast<uint32_t>(std::stoul(parts[1]));
      const uint32_t mode = static_cast<uint32_t>(std::stoul(parts[2], nullptr, 8));
      const uint64_t size = parts.size() > 6 && !parts[6].empty() ? std::stoull(parts[6]) : 0;
      // emplace leaves an inode that is already known as it was and hands back its record, so the
      // next line adds a name in both cases. Only a fresh directory is queued, which keeps the
      // walk from visiting one twice.
      auto [at, fresh] = inodes.emplace(number, Inode{mode, size, 0});
      ++at->second.names;
      if (fresh && (mode & 0170000) == 040000) folders.push_back(folder + parts[5] + "/");
    }
  }
  Counted c;
  for (const auto& [number, inode] : inodes) {
    switch (inode.mode & 0170000) {
      case 0100000:
        // Inode numbers 1 to 10 are reserved for the filesystem's own use and are not counted as
        // user files.
        if (number >= 11) {
          ++c.files;
          c.useful += inode.size;
        }
        // Three names for one inode add 2 here; a file with a single name adds nothing.
        c.hardLinks += inode.names - 1;
        break;
      case 040000: ++c.directories; break;
      case 0120000: ++c.symlinks; break;
      case 060000: ++c.blockDevices; break;
      case 020000: ++c.charDevices; break;
      case 0140000: ++c.sockets; break;
      case 010000: ++c.fifos; break;
    }
  }
  return c;
}

std::string Debugfs(const std::string& image, const std::string& command) {
  return TestSupport::RunProgram({"debugfs", "-R", command, image}).out;
}

// Reads a decimal field from debugfs's stat output. The field name goes into the pattern as it is,
// and the first match wins where a label appears more than once. A missing field fails the test
// but returns 0, so the caller runs on with that value.
uint64_t StatNumber(const std::string& image, const std::string& what, const std::string& field) {
  const std::string out = Debugfs(image, "stat " + what);
  std::smatch m;
  const std::regex pattern(field + R"(:\s*(\d+))");
  if (!std::regex_search(out, m, pattern)) {
    ADD_FAILURE() << "debugfs stat " << what << " shows no " << field;
    return 0;
  }
  return std::stoull(m[1]);
}

struct FilledCase {
  const char* name;
  std::vector<std::string> options;
};

class FilledVolumes : public ::testing::TestWithParam<FilledCase> {};

// Fills a volume from the host tree, has e2fsck confirm it is sound, then compares the record of a
// checking read with figures obtained from debugfs and dumpe2fs.
TEST_P(FilledVolumes, StatisticsMatchADebugfsCount) {
  const FilledCase& c = GetParam();
  TestSupport::TempDir dir("ext2-filled");
  MakeTree(dir.Path() + "/tree");
  std::vector<std::string> options = c.options;
  options.insert(options.end(), {"-d", dir.Path() + "/tree"});
  const std::string image = MakeImage(dir.Path(), "filled", 96 * kMiB, options);
  const TestSupport::RunResult fsck = TestSupport::RunProgram({"e2fsck", "-fn", image});
  ASSERT_EQ(fsck.status, 0) << fsck.out;
  const auto fields = DumpFields(image);
  const bool ext3 = Field(fields, "Filesystem features").find("has_journal") != std::string::npos;
  const uint32_t kind = ext3 ? 5 : 6;

  for (const uint32_t sectorSize : {512u, 4096u}) {
    // A block cannot be smaller than a sector, so the 1 KiB and 2 KiB volumes are read with
    // 512-byte sectors only.
    if (Number(fields, "Block size") < sectorSize) continue;
    const Read r = ReadImage(image, kind, Entry::kCheck, sectorSize);
    ASSERT_FALSE(r.error.Failed()) << TextOf(r.error);
    EXPECT_EQ(r.writes, 0u);
    const resizer::PartitionInformation& record = r.record;
    EXPECT_EQ(record.Checked, 1);
    const Counted counted = CountWithDebugfs(image);
    EXPECT_EQ(record.FilesCount, counted.files);
    EXPECT_EQ(record.DirectoriesCount, counted.directories);
    EXPECT_EQ(record.HardLinkCount, counted.hardLinks);
    EXPECT_EQ(record.SymLinkCount, counted.symlinks);
    EXPECT_EQ(record.BlockDeviceCount, counted.blockDevices);
    EXPECT_EQ(record.CharDeviceCount, counted.charDevices);
    EXPECT_EQ(record.SocketCount, counted.sockets);
    EXPECT_EQ(record.FifoCount, counted.fifos);
    EXPECT_EQ(record.UsefulInformation, counted.useful);
    EXPECT_EQ(record.FreeBlockCount, Number(fields, "Free blocks"));
    EXPECT_EQ(record.FreeInodeCount, Number(fields, "Free inodes"));
    EXPECT_EQ(record.AuxiliaryValue, 0u);
    EXPECT_EQ(record.PrivatePart[12], 1) << "a file of 2 GiB + 1 byte needs large files";
    const uint64_t blockSize = Number(fields, "Block size");
    // debugfs gives Blockcount in 512-byte units. At 1 KiB blocks it is divided by 2, at 4 KiB by
    // 8. Inode 7 is the resize inode, which holds the reserved descriptor blocks; without that
    // feature it contributes nothing.
    const uint64_t resizeBlocks = StatNumber(image, "<7>", "Blockcount") / (blockSize / 512);
    // The first eight bytes of the private part hold the blocks in use, less the listed metadata
    // and less what the resize inode holds.
    EXPECT_EQ(Common::GetLE64(record.PrivatePart),
              Number(fields, "Block count") - Number(fields, "Free blocks") -
                  MetadataBlocksListed(image, Number(fields, "First block")) - resizeBlocks);
    if (ext3) {
      // The journal is measured twice. JournalSize follows the length of inode 8, while the
      // private field follows its Blockcount, which also includes the indirect blocks that map the
      // journal.
      EXPECT_EQ(record.JournalSize, StatNumber(image, "<8>", "Size") / blockSize);
      EXPECT_EQ(Common::GetLE32(record.PrivatePart + 8), StatNumber(image, "<8>", "Blockcount") / (blockSize / 512));
    } else {
      EXPECT_EQ(record.JournalSize, 0u);
    }
    EXPECT_GT(record.SafeShrinkSize, 0u);
    EXPECT_LE(record.SafeShrinkSize, record.FSSize);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Mke2fs, FilledVolumes,
    ::testing::Values(FilledCase{"ext2_1k_128", {"-t", "ext2", "-b", "1024", "-I", "128"}},
                      FilledCase{"ext2_4k_256", {"-t", "ext2", "-b", "4096", "-I", "256"}},
                      FilledCase{"ext3_2k_128", {"-t", "ext3", "-b", "2048", "-I", "128"}},
                      FilledCase{"ext3_4k_plain", {"-t", "ext3", "-b", "4096", "-O", "^dir_index,^filetype,^resize_inode"}}),
    [](const ::testing::TestParamInfo<FilledCase>& info) { return std::string(info.param.name); });

// Returns 0 when debugfs prints no block number, as for a file without blocks.
uint32_t FirstBlockOf(const std::string& image, const std::string& file) {
  std::istringstream out(Debugfs(image, "blocks " + file));
  uint32_t block = 0;
  out >> block;
  return block;
}

uint32_t InodeOf(const std::string& image, const std::string& file) {
  const std::string out = Debugfs(image, "stat " + file);
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(R"(Inode:\s*(\d+))"))) return 0;
  return static_cast<uint32_t>(std::stoul(m[1]));
}

// ASSERT_EQ needs a function that returns void, and its failure leaves only this helper: the
// caller goes on to its next command.
void DebugfsWrite(const std::string& image, const std::string& command) {
  const TestSupport::RunResult r = TestSupport::RunProgram({"debugfs", "-w", "-R", command, image});
  ASSERT_EQ(r.status, 0) << command << ": " << r.err;
}

// One damage to make on a fresh image and what the read must answer: an error with the given code,
// or, when code is 0, success with flag set in the record.
struct Defect {
  const char* what;
  const char* type;
  std::function<void(const std::string& image, uint32_t blockSize)> make;
  uint32_t code;  // 0: read succeeds and sets `flag`
  uint32_t flag;
};

// Each defect gets its own newly made image, so none builds on another. e2fsck must object to it
// too, which shows that the debugfs edit took effect.
TEST(Ext2Checks, DefectsAreRefusedOrFlaggedAsE2fsckFindsThem) {
  const std::vector<Defect> defects = {
      {"a block shared by two files", "ext2",
       [](const std::string& image, uint32_t) {
         // The readme is 10 bytes long and has one block. Pointing it at the first block of the
         // larger file gives that block two owners.
         DebugfsWrite(image, "sif /docs/readme block[0] " + std::to_string(FirstBlockOf(image, "/docs/deep/big")));
       },
       resizer::InvalidBlockList::kCode, 0},
      // Both files' blocks follow one another: whichever comes second is
      // checked as a run, and they meet inside it.
      {"two files' runs of blocks overlapping", "ext2",
       [](const std::string& image, uint32_t blockSize) {
         const uint32_t big = FirstBlockOf(image, "/docs/deep/big");
         for (int k = 0; k < 4; ++k)
           DebugfsWrite(image, "sif /docs/readme block[" + std::to_string(k) + "] " + std::to_string(big + 4 + k));
         // Four blocks of 1024 bytes make a size of 4096 and a count of 8 sectors. Both are set to
         // fit the new pointers, otherwise the read could stop at a wrong size or count before it
         // met the shared blocks.
         DebugfsWrite(image, "sif /docs/readme size " + std::to_string(4 * blockSize));
         DebugfsWrite(image, "sif /docs/readme blocks " + std::to_string(4 * blockSize / 512));
       },
       resizer::InvalidBlockList::kCode, 0},
      {"a looping orphan chain", "ext3",
       [](const std::string& image, uint32_t) {
         const uint32_t a = InodeOf(image, "/docs/readme");
         const uint32_t b = InodeOf(image, "/docs/deep/big");
         // An orphan's dtime field holds the number of the next orphan, and 0 ends the chain. Here
         // each of the two inodes names the other and the superblock points at the first, so
         // following the chain would never end.
         DebugfsWrite(image, "sif <" + std::to_string(a) + "> dtime " + std::to_string(b));
         DebugfsWrite(image, "sif <" + std::to_string(b) + "> dtime " + std::to_string(a));
         DebugfsWrite(image, "ssv last_orphan " + std::to_string(a));
       },
       resizer::CorruptInode::kCode, 0},
      {"a \".\" naming another inode", "ext2",
       [](const std::string& image, uint32_t blockSize) {
         // A directory's first block opens with the entry for ".", whose first four bytes are its
         // inode number. Writing 2 makes it name the root.
         const uint32_t block = FirstBlockOf(image, "/docs");
         std::vector<uint8_t> number(4);
         Common::PutLE32(number.data(), 2);
         WriteBytes(image, uint64_t{block} * blockSize, number);
       },
       resizer::CorruptDirectory::kCode, 0},
      {"a wrong attribute reference count", "ext2",
       [](const std::string& image, uint32_t blockSize) {
         const uint64_t block = StatNumber(image, "/attributed", "File ACL");
         // With block 0 the write below would land near the start of the volume, in no attribute
         // block at all.
         ASSERT_NE(block, 0u) << "no attribute block";
         std::vector<uint8_t> count(4);
         Common::PutLE32(count.data(), 2);
         // The reference count follows the four-byte magic number of the attribute block. It now
         // says 2 while a single inode uses the block.
         WriteBytes(image, block * blockSize + 4, count);
       },
       resizer::InconsistentLinkCount::kCode, 0},
      {"a link count above the names", "ext2",
       [](const std::string& image, uint32_t) { DebugfsWrite(image, "sif /docs/deep/big links_count 2"); },
       resizer::InconsistentLinkCount::kCode, 0},
      {"a directory size beyond its blocks", "ext2",
       [](const std::string& image, uint32_t blockSize) {
         // The empty directory has one block, while its size now claims three, 3072 bytes.
         DebugfsWrite(image, "sif /empty size " + std::to_string(3 * blockSize));
       },
       resizer::InvalidFileSize::kCode, 0},
      {"a block in use that nothing uses", "ext2",
       [](const std::string& image, uint32_t blockSize) {
         const auto fields = DumpFields(image);
         const uint64_t block = Number(fields, "Block count") - 10;
         DebugfsWrite(image, "setb " + std::to_string(block));
         // Its group counts it as used, as a leak leaves it: only the
         // bitmap and the files disagree.
         const uint64_t group = (block - Number(fields, "First block")) / Number(fields, "Blocks per group");
         // The descriptor table starts in the block after the superblock, each descriptor takes 32
         // bytes, and the free block count sits at offset 12. With 65536 blocks of 1 KiB, block
         // 65526 is in group (65526 - 1) / 8192 = 7, so the count is at 1024 * 2 + 32 * 7 + 12 =
         // 2284.
         const uint64_t at = uint64_t{blockSize} * (Number(fields, "First block") + 1) + 32 * group + 12;
         std::vector<uint8_t> count = ReadBytes(image, at, 2);
         Common::PutLE16(count.data(), static_cast<uint16_t>(Common::GetLE16(count.data()) - 1));
         WriteBytes(image, at, count);
       },
       0, 0x8},
      {"a fast symbolic link longer than its text", "ext2",
       [](const std::string& image, uint32_t) { DebugfsWrite(image, "sif /fast size 40"); }, 0, 0x10},
  };
  TestSupport::TempDir dir("ext2-defects");
  const bool attributes = MakeTree(dir.Path() + "/tree");
  for (const Defect& d : defects) {
    if (!attributes && std::string(d.what).find("attribute") != std::string::npos) continue;
    const std::string image = MakeImage(dir.Path(), "defect", 64 * kMiB,
                                        {"-t", d.type, "-b", "1024", "-I", "128", "-d", dir.Path() + "/tree"});
    d.make(image, 1024);
    const TestSupport::RunResult fsck = TestSupport::RunProgram({"e2fsck", "-fn", image});
    EXPECT_NE(fsck.status, 0) << d.what << ": e2fsck found nothing";
    const Read r = ReadImage(image, std::string(d.type) == "ext3" ? 5 : 6, Entry::kCheck);
    EXPECT_EQ(r.writes, 0u);
    if (d.code != 0) {
      EXPECT_EQ(r.error.Code(), d.code) << d.what << ": " << TextOf(r.error);
    } else {
      ASSERT_FALSE(r.error.Failed()) << d.what << ": " << TextOf(r.error);
      // Only the two bits that these defects raise are compared, and exactly one may be set: 0x8
      // for the block nothing uses, 0x10 for the link whose size says 40 while its text has 11
      // bytes.
      EXPECT_EQ(r.record.AuxiliaryValue & 0x18, d.flag) << d.what;
    }
  }
}

}  // namespace

namespace {

// Backup superblocks, descriptor copies and reserved descriptor blocks of
// the groups after the first, as dumpe2fs lists them.
uint64_t BackupHeadBlocks(const std::string& image) {
  const std::string out = TestSupport::ToolOutput({"dumpe2fs", image});
  const std::regex group(R"(^Group (\d+):)");
  // The first group matches a superblock, which is one block. The other alternative captures the
  // two ends of a range, both included, so 8195-8450 counts as 256 blocks.
  const std::regex range(R"((Backup superblock at \d+)|(?:Group descriptors|Reserved GDT blocks) at (\d+)-(\d+))");
  std::istringstream in(out);
  std::string line;
  std::smatch m;
  uint64_t current = 0;
  uint64_t count = 0;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, group)) current = std::stoull(m[1]);
    // Text before the first group's heading and the first group itself are passed over: its
    // superblock and descriptors are the primary ones.
    if (current == 0) continue;
    for (auto it = std::sregex_iterator(line.begin(), line.end(), range); it != std::sregex_iterator(); ++it)
      count += (*it)[1].matched ? 1 : std::stoull((*it)[3]) - std::stoull((*it)[2]) + 1;
  }
  return count;
}

// The blocks of every group's inode table, as dumpe2fs lists them.
std::vector<std::pair<uint64_t, uint64_t>> InodeTables(const std::string& image) {
  const std::string out = TestSupport::ToolOutput({"dumpe2fs", image});
  const std::regex table(R"(Inode table at (\d+)-(\d+))");
  std::vector<std::pair<uint64_t, uint64_t>> tables;
  // dumpe2fs gives the last block of a table; one is added so that the pairs are half-open, as the
  // overlap computation in the bitmap test expects.
  for (auto it = std::sregex_iterator(out.begin(), out.end(), table); it != std::sregex_iterator(); ++it)
    tables.emplace_back(std::stoull((*it)[1]), std::stoull((*it)[2]) + 1);
  return tables;
}

// The blocks handed out for a copy: what the on-disk bitmaps mark, less the
// group copies and reserved descriptor blocks the destination writes anew;
// the read takes of the inode tables only the few blocks that hold inodes
// in use.
TEST(Ext2Bitmap, CopiedBlocksAreTheUsedOnesLessTheBackupHeads) {
  TestSupport::TempDir dir("ext2-bitmap");
  MakeTree(dir.Path() + "/tree");
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"-t", "ext2", "-b", "1024", "-I", "128"},
        std::vector<std::string>{"-t", "ext3", "-b", "4096", "-O", "^resize_inode"}}) {
    std::vector<std::string> all = options;
    all.insert(all.end(), {"-d", dir.Path() + "/tree"});
    const std::string image = MakeImage(dir.Path(), "bitmap", 96 * kMiB, all);
    const auto fields = DumpFields(image);
    resizer::RegisterProcessors();
    // The processor keeps using this disk through the pointer it is given, so the disk is declared
    // first and outlives it. Its request log is examined once the read is over.
    TestSupport::FileSimpleDisk disk(image, 512, false);
    std::unique_ptr<resizer::FSProcessor> p(resizer::CreateProcessor(options[1] == "ext3" ? 5 : 6));
    resizer::Bitmap copied;
    try {
      p->SetPlacement(&disk, 512, 0, disk.SectorCount(), nullptr, nullptr, nullptr, nullptr);
      p->ReadSuperblock();
      // The order matters: the placement tells the processor where the volume lies, the superblock
      // gives its layout, and the control structures are read before the map is asked for.
      p->ReadControlStructures(0, nullptr);
      p->GetBitmap(copied);
    } catch (const Common::Error& e) {
      FAIL() << TextOf(e);
    }
    ASSERT_EQ(copied.BitCount(), Number(fields, "Block count"));
    EXPECT_EQ(resizer::CountBitsInRange(copied.Bytes(), 0, copied.BitCount()),
              Number(fields, "Block count") - Number(fields, "Free blocks") - BackupHeadBlocks(image))
        << options[1];
    for (const auto& request : disk.Requests()) EXPECT_EQ(request.op, Fdisk::DiskOp::Read);
    const uint64_t blockSize = Number(fields, "Block size");
    uint64_t tableBlocks = 0, tableBlocksRead = 0;
    for (const auto& table : InodeTables(image)) {
      tableBlocks += table.second - table.first;
      for (const auto& request : disk.Requests()) {
        // Requests are in 512-byte sectors and are turned into blocks before being cut to the
        // table. At 4 KiB blocks a request of 16 sectors from sector 80 covers blocks 10 and 11,
        // so it runs from 10 up to 12. A block read twice counts twice.
        const uint64_t from = std::max(request.first * 512 / blockSize, table.first);
        const uint64_t to = std::min((request.first + request.count) * 512 / blockSize, table.second);
        if (from < to) tableBlocksRead += to - from;
      }
    }
    // If no inode table was recognised in dumpe2fs's output, the comparison below would say
    // nothing about the read.
    ASSERT_GT(tableBlocks, 0u) << options[1];
    // Fewer than one table block in ten may be read: 99 of 1000 passes, 100 does not.
    EXPECT_LT(tableBlocksRead * 10, tableBlocks) << options[1] << ": " << tableBlocksRead << " of " << tableBlocks;
  }
}

}  // namespace
