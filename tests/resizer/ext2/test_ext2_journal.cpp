// Unclean ext3 volumes made with debugfs's journal writer: every block read
// through the journal equals a copy that e2fsck replayed, and the source
// stays untouched.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/endian.h"
#include "resizer/ext2/ext3_processor.h"
#include "resizer/framework/containers.h"
#include "resizer/framework/errors.h"
#include "tests/resizer/ext2/ext2_test_support.h"
#include "tests/support/process.h"

namespace {

using namespace Ext2TestSupport;

constexpr uint64_t kMiB = 1024 * 1024;

void WriteBlockFile(const std::string& path, uint32_t size, uint32_t seed, bool magicFirst) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = seed;
  for (uint8_t& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  if (magicFirst) Common::PutBE32(bytes.data(), 0xC03B3998);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), size);
}

// Runs debugfs -w with the commands, one a line.
void Journal(const std::string& image, const std::string& dir, const std::string& commands) {
  const std::string file = dir + "/commands";
  std::ofstream(file) << commands;
  const TestSupport::RunResult r = TestSupport::RunProgram({"debugfs", "-w", "-f", file, image});
  ASSERT_EQ(r.status, 0) << r.err;
}

struct Opened {
  explicit Opened(const std::string& path) : disk(path, 512, false) {
    processor.SetPlacement(&disk, 512, 0, disk.SectorCount(), nullptr, nullptr, nullptr, nullptr);
    processor.ReadSuperblock();
    processor.ReadGroupDescriptors();
    processor.ReplayJournal();
  }
  TestSupport::FileSimpleDisk disk;
  resizer::Ext3fsProcessor processor;
};

struct JournalCase {
  const char* name;
  uint32_t blockSize;
  // debugfs commands; B1..B4 name block files of the volume's block size.
  std::string commands;
  std::vector<uint32_t> homes;
};

class UncleanVolumes : public ::testing::TestWithParam<JournalCase> {};

TEST_P(UncleanVolumes, ReadThroughTheJournalEqualsAReplayedCopy) {
  const JournalCase& c = GetParam();
  TestSupport::TempDir dir("ext2-journal");
  const std::string image =
      MakeImage(dir.Path(), "unclean", 32 * kMiB, {"-t", "ext3", "-b", std::to_string(c.blockSize), "-I", "128"});
  for (uint32_t i = 1; i <= 4; ++i)
    WriteBlockFile(dir.Path() + "/B" + std::to_string(i), 2 * c.blockSize, i * 7919, i == 4);
  std::string commands = c.commands;
  for (size_t at = commands.find(" B"); at != std::string::npos; at = commands.find(" B", at + 2))
    commands.replace(at + 1, 0, dir.Path() + "/");
  Journal(image, dir.Path(), commands);
  ASSERT_NE(SuperblockWord(image, 96) & 0x4, 0u) << "debugfs left the volume clean";
  const std::string before = Sha256(image);
  const std::string replayed = dir.Path() + "/replayed";
  TestSupport::ToolOutput({"cp", "--sparse=always", image, replayed});
  const TestSupport::RunResult fsck = TestSupport::RunProgram({"e2fsck", "-E", "journal_only", "-y", replayed});
  ASSERT_EQ(fsck.status & ~1, 0) << fsck.out << fsck.err;

  std::unique_ptr<Opened> opened;
  try {
    opened.reset(new Opened(image));
  } catch (const Common::Error& e) {
    FAIL() << "the journal read failed: " << TextOf(e);
  }
  resizer::Ext3fsProcessor& p = opened->processor;
  ASSERT_EQ(p.JournalList().CommittedCount(), c.homes.size());
  for (uint32_t i = 0; i < c.homes.size(); ++i) EXPECT_EQ(p.JournalList().GetHome(i), c.homes[i]);
  const uint32_t blocks = p.BlockCount();
  const uint32_t superBlock = 1024 / c.blockSize;
  const uint32_t chunk = 256;
  resizer::Buffer buffer;
  resizer::AllocateAlignedBuffer(buffer, chunk * c.blockSize, 512);
  const uint8_t* ours = buffer.data;
  for (uint32_t first = 0; first < blocks; first += chunk) {
    const uint32_t n = std::min(chunk, blocks - first);
    p.ReadBlocks(first, n, buffer.data);
    const std::vector<uint8_t> theirs = ReadBytes(replayed, uint64_t{first} * c.blockSize, uint64_t{n} * c.blockSize);
    for (uint32_t k = 0; k < n; ++k) {
      const uint32_t b = first + k;
      if (b == p.JournalSuperblockBlock()) continue;
      for (uint32_t byte = 0; byte < c.blockSize; ++byte) {
        const uint64_t at = uint64_t{b} * c.blockSize + byte;
        // RECOVER, and the write time and written kilobytes that e2fsck
        // stamps when it writes the superblock back.
        if (b == superBlock && (at == 1120 || (at >= 1024 + 48 && at < 1024 + 52) || (at >= 1024 + 376 && at < 1024 + 384)))
          continue;
        if (ours[size_t{k} * c.blockSize + byte] != theirs[size_t{k} * c.blockSize + byte]) {
          ADD_FAILURE() << "block " << b << " byte " << byte << " differs";
          byte = c.blockSize;
          k = n;
          first = blocks;
        }
      }
    }
  }
  // The volume checks the same as its replayed copy, and is not written.
  const Read unclean = ReadImage(image, 5, Entry::kCheck);
  ASSERT_FALSE(unclean.error.Failed()) << TextOf(unclean.error);
  const Read clean = ReadImage(replayed, 5, Entry::kCheck);
  ASSERT_FALSE(clean.error.Failed()) << TextOf(clean.error);
  EXPECT_EQ(unclean.record.FreeBlockCount, clean.record.FreeBlockCount);
  EXPECT_EQ(unclean.record.FilesCount, clean.record.FilesCount);
  EXPECT_EQ(Sha256(image), before);
}

INSTANTIATE_TEST_SUITE_P(
    Debugfs, UncleanVolumes,
    ::testing::Values(
        JournalCase{"logged_revoked_logged_again", 1024,
                    "jo\njw -b 20000 B1\njw -b 20001,20002 B2\njw -r 20000\njw -b 20000 B3\njc\n", {20000, 20001, 20002}},
        JournalCase{"revoked_stays_home", 1024, "jo\njw -b 20000,20003 B1\njw -r 20000\njc\n", {20003}},
        JournalCase{"logged_and_revoked_at_once", 1024, "jo\njw -b 20000,20001 -r 20000 B1\njc\n", {20001}},
        JournalCase{"escaped_block", 2048, "jo\njw -b 10000,10001 B4\njc\n", {10000, 10001}},
        JournalCase{"several_transactions", 4096, "jo\njw -b 5000 B1\njw -b 5001 B2\njw -b 5000 B3\njc\n", {5000, 5001}}),
    [](const ::testing::TestParamInfo<JournalCase>& info) { return std::string(info.param.name); });

TEST(Ext2Journal, ACleanJournalLeavesTheVolumeAsItIs) {
  TestSupport::TempDir dir("ext2-clean-journal");
  const std::string image = MakeImage(dir.Path(), "clean", 16 * kMiB, {"-t", "ext3", "-b", "1024"});
  // RECOVER over a journal whose log is empty.
  PutSuperblockWord(image, 96, SuperblockWord(image, 96) | 0x4);
  Opened opened(image);
  EXPECT_EQ(opened.processor.JournalList().CommittedCount(), 0u);
  EXPECT_EQ(opened.processor.SuperblockImage()[96] & 0x4, 0);
  for (const auto& request : opened.disk.Requests()) EXPECT_EQ(request.op, Fdisk::DiskOp::Read);
}

}  // namespace
