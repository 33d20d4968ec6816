// The superblock and descriptor copies in later groups: the driver writes
// only the primary ones (as the kernel does), so the copies keep the counts
// mkfs gave them; e2fsck started from a copy must still recover every file
// the driver wrote.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/fsdrivers/extfs/extfs_write_support.h"

namespace {

using namespace ExtfsTest;

std::string BlocksOf(const std::string& image, uint64_t first, uint32_t count, uint32_t blockSize) {
  std::ifstream in(image, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(first * blockSize));
  std::string out(static_cast<size_t>(count) * blockSize, '\0');
  in.read(&out[0], static_cast<std::streamsize>(out.size()));
  return out;
}

std::string Field(const std::string& dump, const std::string& key) {
  const size_t at = dump.find("\n" + key);
  if (at == std::string::npos) return "";
  const size_t end = dump.find('\n', at + 1);
  return dump.substr(at + 1, end - at - 1);
}

struct Volume {
  const char* what;
  std::vector<std::string> mkfs;
};

class ExtfsSuperblockCopies : public ::testing::TestWithParam<Volume> {};

TEST_P(ExtfsSuperblockCopies, StayAsTheyWereAndStillRecoverTheVolume) {
  TestSupport::TempDir dir("extfs-copies");
  const std::string src = dir / "src";
  std::filesystem::create_directories(src + "/old");
  WriteAt(src + "/old/gone", Random(20000, 1), 0);
  const std::string image = dir / "v.img";
  std::vector<std::string> options = GetParam().mkfs;
  options.insert(options.end(), {"-b", "1024", "-d", src});
  Make(image, 24ull << 20, options);
  // Group 1 holds the first copy: its superblock, then its descriptor block.
  const uint64_t copy = 8193;
  const std::string before = BlocksOf(image, copy, 2, 1024);
  const Bytes a = Random(300000, 2), b = Random(5000, 3);
  {
    WriteSession s(image);
    ASSERT_TRUE(s.Ok());
    EXPECT_EQ(s.Mkdir(u"/new"), 0u);
    EXPECT_EQ(s.Put(u"/new/a", a), 0u);
    EXPECT_EQ(s.Put(u"/b", b), 0u);
    EXPECT_EQ(s.Delete(u"/old/gone"), 0u);
    EXPECT_EQ(s.Flush(), 0u);
  }
  EXPECT_EQ(FsckProblems(image), "");
  EXPECT_EQ(BlocksOf(image, copy, 2, 1024), before);
  // dumpe2fs reads the copy: the same volume, with the counts mkfs left.
  const std::string primary = TestSupport::RunProgram({"dumpe2fs", "-h", image}).out;
  const TestSupport::RunResult backup =
      TestSupport::RunProgram({"dumpe2fs", "-h", "-o", "superblock=8193", "-o", "blocksize=1024", image});
  ASSERT_EQ(backup.status, 0) << backup.err;
  for (const char* key : {"Filesystem UUID:", "Block count:", "Inode count:", "Filesystem features:"})
    EXPECT_EQ(Field(backup.out, key), Field(primary, key)) << key;
  EXPECT_NE(Field(backup.out, "Free blocks:"), Field(primary, "Free blocks:"));
  // From the copy, e2fsck only mends counts; every file comes back.
  const std::string recovered = dir / "recovered.img";
  std::filesystem::copy_file(image, recovered);
  const TestSupport::RunResult fixed = TestSupport::RunProgram({"e2fsck", "-fy", "-b", "8193", "-B", "1024", recovered});
  EXPECT_EQ(fixed.status & ~1, 0) << fixed.out << fixed.err;
  EXPECT_EQ(fixed.out.find("Clear"), std::string::npos) << fixed.out;
  EXPECT_EQ(FsckProblems(recovered), "");
  EXPECT_EQ(DebugfsCat(recovered, "/new/a"), Text(a));
  EXPECT_EQ(DebugfsCat(recovered, "/b"), Text(b));
  EXPECT_EQ(DebugfsNames(recovered, "/old"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Volumes, ExtfsSuperblockCopies,
                         ::testing::Values(Volume{"ext2", {"mkfs.ext2"}},
                                           Volume{"ext4", {"mkfs.ext4", "-O", "^metadata_csum"}}),
                         [](const ::testing::TestParamInfo<Volume>& i) { return std::string(i.param.what); });

}  // namespace
