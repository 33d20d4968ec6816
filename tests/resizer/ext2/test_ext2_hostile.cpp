// Hostile superblocks and descriptor tables: each gives a clear error of
// its own kind through the read, the check and the relabel, and nothing is
// written.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/endian.h"
#include "fuzz/support/sparse_memory_disk.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/operation_interface.h"
#include "tests/resizer/ext2/ext2_test_support.h"
#include "tests/support/process.h"

namespace {

using namespace Ext2TestSupport;

// Damages freshly made images and holds the library to the error code each damage calls for.
// Helpers poke single words of the group descriptors, and a table of rows pairs each edit with the
// codes expected of a plain read and of the full check. The edit comes before the hash, and the
// hash before the calls under test, so a changed hash means that one of them wrote. Two further
// tests cover an inode total beyond 32 bits and block pointers beyond the volume.
constexpr uint64_t kMiB = 1024 * 1024;

// The first group descriptor of a volume with blocks of `blockSize`, in
// the primary table or (`copy`) in its copy in group 1.
uint64_t DescriptorOffset(uint32_t blockSize, uint32_t group, bool copy = false) {
  // With 1024-byte blocks the superblock is block 1 and the table block 2; group 1 starts at block
  // 8193 with a superblock copy, so the table copy is block 8194. Larger blocks hold the
  // superblock inside block 0, and group 1 starts at 8 x blockSize: for 4096 the copy is block
  // 32769.
  const uint64_t table = copy ? (blockSize == 1024 ? 8194 : blockSize * 8 + 1) : (blockSize == 1024 ? 2 : 1);
  return table * blockSize + 32ull * group;
}

// In both tables: with the copy whole the volume reads from it, as e2fsck
// reads it.
void PutDescriptorWord(const std::string& path, uint32_t blockSize, uint32_t group, uint32_t field, uint32_t value) {
  std::vector<uint8_t> bytes(4);
  Common::PutLE32(bytes.data(), value);
  for (const bool copy : {false, true}) WriteBytes(path, DescriptorOffset(blockSize, group, copy) + field, bytes);
}

uint32_t DescriptorWord(const std::string& path, uint32_t blockSize, uint32_t group, uint32_t field) {
  return Common::GetLE32(ReadBytes(path, DescriptorOffset(blockSize, group) + field, 4).data());
}

// One row: mke2fs options, an edit of the finished image and the codes expected afterwards. A code
// of 0 means that the call must succeed, so a row can say that the plain read does not notice the
// damage.
struct Hostile {
  const char* what;
  const char* type;
  std::vector<std::string> options;
  std::function<void(const std::string&)> make;
  uint32_t readCode;   // ReadInformation and SetLabel
  uint32_t checkCode;  // CheckInformation
};

TEST(Ext2Hostile, StructuresGiveAClearErrorAndNothingIsWritten) {
  const std::vector<std::string> k1 = {"-b", "1024", "-I", "128"};
  // Descriptor fields are byte offsets: 0 is the block bitmap, 4 the inode bitmap, 8 the inode
  // table. Those rows expect 0 from the read, because only the check judges where descriptors
  // point.
  const std::vector<Hostile> rows = {
      {"an inode table outside its group", "ext2", k1,
       [](const std::string& p) { PutDescriptorWord(p, 1024, 0, 8, DescriptorWord(p, 1024, 1, 8)); }, 0,
       resizer::CorruptGroupDescriptor::kCode},
      {"an inode table past the volume", "ext2", k1,
       [](const std::string& p) { PutDescriptorWord(p, 1024, 1, 8, 0xFFFFFF00); }, 0,
       resizer::CorruptGroupDescriptor::kCode},
      {"a block bitmap inside the inode table", "ext2", k1,
       [](const std::string& p) { PutDescriptorWord(p, 1024, 0, 0, DescriptorWord(p, 1024, 0, 8) + 1); }, 0,
       resizer::CorruptGroupDescriptor::kCode},
      {"two groups sharing an inode bitmap", "ext2", k1,
       [](const std::string& p) { PutDescriptorWord(p, 1024, 1, 4, DescriptorWord(p, 1024, 0, 4)); }, 0,
       resizer::CorruptGroupDescriptor::kCode},
      {"a first meta group beyond the descriptor blocks", "ext2", {"-b", "1024", "-O", "meta_bg,^resize_inode"},
       [](const std::string& p) { PutSuperblockWord(p, 260, 1000); }, resizer::InvalidFileSystem::kCode,
       resizer::InvalidFileSystem::kCode},
      {"a journal inode past the inodes", "ext3", k1,
       [](const std::string& p) { PutSuperblockWord(p, 224, SuperblockWord(p, 0) + 1); },
       resizer::InvalidFileSystem::kCode, resizer::InvalidFileSystem::kCode},
      {"a reserved journal inode other than 8", "ext3", k1, [](const std::string& p) { PutSuperblockWord(p, 224, 5); },
       resizer::InvalidFileSystem::kCode, resizer::InvalidFileSystem::kCode},
      {"no journal inode", "ext3", k1, [](const std::string& p) { PutSuperblockWord(p, 224, 0); },
       resizer::InvalidFileSystem::kCode, resizer::InvalidFileSystem::kCode},
      {"blocks per group above 65528", "ext2", {"-b", "8192"},
       [](const std::string& p) {
         // A bitmap block of 8192 bytes has 65536 bits, so the bitmap alone would allow this group
         // size; the limit of 65528 refuses it. Words 32 and 36 change together so that they still
         // agree.
         PutSuperblockWord(p, 32, 65536);
         PutSuperblockWord(p, 36, 65536);
       },
       resizer::InvalidFileSystem::kCode, resizer::InvalidFileSystem::kCode},
      {"an inode table as large as its group", "ext2", k1,
       [](const std::string& p) {
         // 8192 inodes of 128 bytes take all 1024 blocks of a group.
         const uint32_t groups = (SuperblockWord(p, 4) - 2) / 1024 + 1;
         // The 32768 blocks make (32768 - 2) / 1024 + 1 = 32 groups. The inode total below is set
         // to 8192 x 32 to match, so that a wrong total is not what gets refused.
         PutSuperblockWord(p, 32, 1024);
         PutSuperblockWord(p, 36, 1024);
         PutSuperblockWord(p, 40, 8192);
         PutSuperblockWord(p, 0, 8192 * groups);
       },
       resizer::InvalidFileSystem::kCode, resizer::InvalidFileSystem::kCode},
  };
  TestSupport::TempDir dir("ext2-hostile");
  for (const Hostile& row : rows) {
    std::vector<std::string> options = {"-t", row.type};
    options.insert(options.end(), row.options.begin(), row.options.end());
    const std::string path = MakeImage(dir.Path(), "hostile", 32 * kMiB, options);
    row.make(path);
    const std::string before = Sha256(path);
    const uint32_t kind = std::string(row.type) == "ext3" ? 5 : 6;
    const Read read = ReadImage(path, kind);
    EXPECT_EQ(read.error.Code(), row.readCode) << row.what << ": " << TextOf(read.error);
    const Read check = ReadImage(path, kind, Entry::kCheck);
    EXPECT_EQ(check.error.Code(), row.checkCode) << row.what << ": " << TextOf(check.error);
    uint64_t writes = 0;
    const Common::Error error = Relabel(path, kind, u"X", &writes);
    // A volume that reads well may rightly be relabelled, so the code, the write count and the
    // hash are held only where the read itself is refused.
    if (row.readCode != 0) {
      EXPECT_EQ(error.Code(), row.readCode) << row.what;
      EXPECT_EQ(writes, 0u) << row.what;
    }
    if (row.readCode != 0) {
      EXPECT_EQ(Sha256(path), before) << row.what;
    }
  }
}

// A group count whose inode total passes 32 bits, on a region of 2 TiB that
// holds only the superblock.
TEST(Ext2Hostile, InodesCountThatWrapsIn32BitsIsRefused) {
  TestSupport::TempDir dir("ext2-wrap");
  const std::string path = MakeImage(dir.Path(), "seed", 16 * kMiB, {"-t", "ext2", "-b", "4096", "-I", "256"});
  std::vector<uint8_t> super = ReadBytes(path, 1024, 1024);
  const uint32_t groups = 131073;  // x 32768 inodes = 2^32 + 32768
  // This gives 131072 full groups and a last one of 100 blocks. The 32768 inodes of 256 bytes take
  // 8 MiB of a 16 MiB group, so the table would fit and the total is what is wrong.
  const uint32_t perGroup = 4096;
  Common::PutLE32(super.data() + 4, (groups - 1) * perGroup + 100);
  Common::PutLE32(super.data() + 8, 0);
  Common::PutLE32(super.data() + 12, 0);
  Common::PutLE32(super.data() + 16, 0);
  Common::PutLE32(super.data() + 32, perGroup);
  Common::PutLE32(super.data() + 36, perGroup);
  Common::PutLE32(super.data() + 40, 32768);
  // These are the low 32 bits of the true total: a product taken in 32 bits would also give 32768
  // and find the superblock consistent.
  Common::PutLE32(super.data() + 0, 32768);
  resizer::RegisterProcessors();
  // Widened before multiplying, as the region's 4295000864 sectors are themselves just over 2^32.
  FuzzSupport::SparseMemoryDisk disk(512, (uint64_t{groups} * perGroup + 100) * 8 + 64);
  disk.Put(1024, super.data(), super.size());
  resizer::PartitionInformation record;
  record.Drive = &disk;
  record.Size = (uint64_t{groups} * perGroup + 100) * 8;
  record.FSType = 6;
  EXPECT_EQ(resizer::ReadInformation(record).Code(), resizer::InvalidFileSystem::kCode);
  // The same superblock with a total that does not wrap is read.
  Common::PutLE32(super.data() + 40, 32);
  // 32 x 131073 = 4194336 fits in 32 bits, which shows that the refusal above is about the total
  // and not about the number of groups.
  Common::PutLE32(super.data() + 0, 32 * groups);
  disk.Put(1024, super.data(), super.size());
  record = resizer::PartitionInformation();
  record.Drive = &disk;
  record.Size = (uint64_t{groups} * perGroup + 100) * 8;
  record.FSType = 6;
  const Common::Error error = resizer::ReadInformation(record);
  EXPECT_FALSE(error.Failed()) << TextOf(error);
  EXPECT_EQ(record.InodeCount, 32ull * groups);
  EXPECT_TRUE(disk.Writes().empty());
}

// A block map that names a block past the volume is the inode's fault.
TEST(Ext2Hostile, BlockNumberPastTheVolumeIsAnInvalidBlockList) {
  TestSupport::TempDir dir("ext2-pastend");
  TestSupport::ToolOutput({"mkdir", "-p", dir.Path() + "/tree"});
  // Twenty blocks go past the twelve direct ones, so the file has an indirect block for debugfs to
  // redirect. Random data leaves no block of zeros that could become a hole.
  TestSupport::ToolOutput({"dd", "if=/dev/urandom", "of=" + dir.Path() + "/tree/file", "bs=1024", "count=20", "status=none"});
  const std::string path =
      MakeImage(dir.Path(), "pastend", 8 * kMiB, {"-t", "ext2", "-b", "1024", "-d", dir.Path() + "/tree"});
  for (const std::string field : {"block[IND]", "block[3]"}) {
    const TestSupport::RunResult r =
        TestSupport::RunProgram({"debugfs", "-w", "-R", "sif /file " + field + " 4000000", path});
    ASSERT_EQ(r.status, 0) << r.err;
    const Read check = ReadImage(path, 6, Entry::kCheck);
    EXPECT_EQ(check.error.Code(), resizer::InvalidBlockList::kCode) << field << ": " << TextOf(check.error);
    EXPECT_EQ(check.writes, 0u);
  }
}

}  // namespace
