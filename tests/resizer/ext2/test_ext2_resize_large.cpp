// An 8 GiB ext3 volume, 95% full, shrunk and grown in place: it holds a
// file of 2 GiB + 1 byte at the top of the volume (in the groups a shrink
// removes), hard links across folders and the generated tree of the resize
// table. The bulk of the files is placed by the test itself (block
// pointers, indirect blocks and bitmap bits through debugfs and raw writes,
// e2fsck then fixing the free counts), so that only a stamp every 64 blocks
// takes room in the sparse image. The 2 GiB file is compared by the md5
// of what debugfs reads, the bulk block by block.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "tests/resizer/ext2/ext2_resize_support.h"
#include "tests/support/sanitizer.h"

namespace {

using namespace Ext2ResizeSupport;

constexpr uint32_t kExt3 = 5;
constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kGiB = 1024 * kMiB;
constexpr uint32_t kBlock = 4096;
constexpr uint32_t kPointers = kBlock / 4;
constexpr uint64_t kStampEvery = 64;

struct FreeRun {
  uint64_t first;
  uint64_t count;
};

// The free blocks of every group, as dumpe2fs lists them.
std::deque<FreeRun> FreeRuns(const std::string& image) {
  const std::string out = TestSupport::RunProgram({"dumpe2fs", image}).out;
  std::deque<FreeRun> runs;
  std::istringstream in(out);
  std::string line;
  bool groups = false;
  const std::string key = "  Free blocks: ";
  while (std::getline(in, line)) {
    if (line.rfind("Group ", 0) == 0) groups = true;
    if (!groups || line.rfind(key, 0) != 0) continue;
    std::istringstream list(line.substr(key.size()));
    std::string item;
    while (std::getline(list, item, ',')) {
      const size_t begin = item.find_first_not_of(' ');
      if (begin == std::string::npos) continue;
      item = item.substr(begin);
      const size_t dash = item.find('-');
      const uint64_t first = std::stoull(item.substr(0, dash));
      const uint64_t last = dash == std::string::npos ? first : std::stoull(item.substr(dash + 1));
      runs.push_back({first, last - first + 1});
    }
  }
  return runs;
}

// `n` free blocks from the bottom or the top of the volume, ascending.
std::vector<uint32_t> Take(std::deque<FreeRun>& runs, uint64_t n, bool fromTop) {
  std::vector<FreeRun> taken;
  while (n != 0 && !runs.empty()) {
    FreeRun& run = fromTop ? runs.back() : runs.front();
    const uint64_t k = std::min(n, run.count);
    if (fromTop) {
      taken.push_back({run.first + run.count - k, k});
    } else {
      taken.push_back({run.first, k});
      run.first += k;
    }
    run.count -= k;
    n -= k;
    if (run.count == 0) fromTop ? runs.pop_back() : runs.pop_front();
  }
  EXPECT_EQ(n, 0u) << "the volume has too few free blocks";
  if (fromTop) std::reverse(taken.begin(), taken.end());
  std::vector<uint32_t> blocks;
  for (const FreeRun& run : taken)
    for (uint64_t b = run.first; b < run.first + run.count; ++b) blocks.push_back(static_cast<uint32_t>(b));
  return blocks;
}

uint64_t IndirectBlocks(uint64_t data) {
  if (data <= 12) return 0;
  data -= 12;
  if (data <= kPointers) return 1;
  data -= kPointers;
  EXPECT_LE(data, uint64_t{kPointers} * kPointers) << "no triple indirection here";
  return 2 + (data + kPointers - 1) / kPointers;
}

// What logical block `k` of file `seed` holds when it is stamped.
std::string Stamp(uint32_t seed, uint64_t k) {
  std::string block(kBlock, '\0');
  uint32_t x = seed * 2654435761u + static_cast<uint32_t>(k) * 40503u + 1;
  for (char& c : block) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return block;
}

// Places a regular file of `bytes` at `path` on blocks taken from `runs`:
// indirect blocks and stamps written straight into the image, the inode's
// pointers, size and block count and the bitmap bits through debugfs (whose
// commands go to `script`).
void PlaceFile(const std::string& image, int fd, std::ofstream& script, const std::string& path, uint64_t bytes,
               uint32_t seed, std::deque<FreeRun>& runs, bool fromTop) {
  const uint64_t data = (bytes + kBlock - 1) / kBlock;
  const uint64_t total = data + IndirectBlocks(data);
  const std::vector<uint32_t> blocks = Take(runs, total, fromTop);
  ASSERT_EQ(blocks.size(), total) << image;
  size_t cursor = 0;
  uint64_t logical = 0;
  auto pwriteBlock = [&](uint32_t block, const void* bytesOut) {
    ASSERT_EQ(pwrite(fd, bytesOut, kBlock, static_cast<off_t>(uint64_t{block} * kBlock)), static_cast<ssize_t>(kBlock));
  };
  auto nextData = [&]() {
    const uint32_t block = blocks[cursor++];
    if (logical % kStampEvery == 0) pwriteBlock(block, Stamp(seed, logical).data());
    ++logical;
    return block;
  };
  script << "write /dev/null " << path << "\n";
  for (uint32_t k = 0; k < 12 && logical < data; ++k) script << "sif " << path << " block[" << k << "] " << nextData() << "\n";
  std::vector<uint8_t> pointers(kBlock);
  auto fillIndirect = [&](uint32_t at) {
    std::fill(pointers.begin(), pointers.end(), 0);
    for (uint32_t i = 0; i < kPointers && logical < data; ++i) Common::PutLE32(pointers.data() + 4 * i, nextData());
    pwriteBlock(at, pointers.data());
  };
  if (logical < data) {
    const uint32_t single = blocks[cursor++];
    fillIndirect(single);
    script << "sif " << path << " block[IND] " << single << "\n";
  }
  if (logical < data) {
    const uint32_t dbl = blocks[cursor++];
    std::vector<uint8_t> top(kBlock, 0);
    for (uint32_t i = 0; i < kPointers && logical < data; ++i) {
      const uint32_t single = blocks[cursor++];
      Common::PutLE32(top.data() + 4 * i, single);
      fillIndirect(single);
    }
    pwriteBlock(dbl, top.data());
    script << "sif " << path << " block[DIND] " << dbl << "\n";
  }
  ASSERT_EQ(cursor, blocks.size());
  script << "sif " << path << " size " << bytes << "\n";
  script << "sif " << path << " blocks " << total * (kBlock / 512) << "\n";
  for (size_t i = 0; i < blocks.size();) {
    size_t j = i + 1;
    while (j < blocks.size() && blocks[j] == blocks[j - 1] + 1) ++j;
    script << "setb " << blocks[i] << " " << (j - i) << "\n";
    i = j;
  }
}

std::string Md5OfFile(const std::string& image, const std::string& path) {
  const TestSupport::RunResult r =
      TestSupport::RunProgram({"sh", "-c", "debugfs -R 'cat " + path + "' '" + image + "' 2>/dev/null | md5sum"});
  return r.out.substr(0, 32);
}

// The data blocks of a file as debugfs lists them, in file order.
std::vector<uint64_t> DataBlocks(const std::string& image, const std::string& path) {
  std::istringstream in(TestSupport::RunProgram({"debugfs", "-R", "blocks " + path, image}).out);
  std::vector<uint64_t> blocks;
  uint64_t b = 0;
  while (in >> b) blocks.push_back(b);
  return blocks;
}

// Where a sparse image holds data; the rest reads as zeros.
class DataRanges {
 public:
  explicit DataRanges(int fd) {
    off_t at = 0;
    for (;;) {
      const off_t data = lseek(fd, at, SEEK_DATA);
      if (data < 0) break;
      const off_t hole = lseek(fd, data, SEEK_HOLE);
      if (hole <= data) break;
      ranges_.push_back({static_cast<uint64_t>(data), static_cast<uint64_t>(hole)});
      at = hole;
    }
  }
  bool IsHole(uint64_t first, uint64_t end) const {
    auto it = std::upper_bound(ranges_.begin(), ranges_.end(), first,
                               [](uint64_t value, const Range& r) { return value < r.end; });
    return it == ranges_.end() || it->first >= end;
  }

 private:
  struct Range {
    uint64_t first;
    uint64_t end;
  };
  std::vector<Range> ranges_;
};

// Every block of `path` holds in `result` what it held in `source`, read
// straight from the images along the two block lists; a block that is a
// hole in both images holds zeros in both.
void ExpectSameBlocks(const std::string& source, const std::string& result, const std::string& path) {
  const std::vector<uint64_t> from = DataBlocks(source, path), to = DataBlocks(result, path);
  ASSERT_EQ(from.size(), to.size()) << path;
  ASSERT_FALSE(from.empty()) << path;
  const int a = open(source.c_str(), O_RDONLY), b = open(result.c_str(), O_RDONLY);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  const DataRanges inA(a), inB(b);
  std::vector<char> x(kBlock), y(kBlock);
  size_t differing = 0, read = 0;
  for (size_t i = 0; i < from.size(); ++i) {
    const uint64_t p = from[i] * kBlock, q = to[i] * kBlock;
    if (inA.IsHole(p, p + kBlock) && inB.IsHole(q, q + kBlock)) continue;
    ASSERT_EQ(pread(a, x.data(), kBlock, static_cast<off_t>(p)), static_cast<ssize_t>(kBlock));
    ASSERT_EQ(pread(b, y.data(), kBlock, static_cast<off_t>(q)), static_cast<ssize_t>(kBlock));
    if (std::memcmp(x.data(), y.data(), kBlock) != 0) ++differing;
    ++read;
  }
  // At least the stamps were compared.
  EXPECT_GE(read, from.size() / kStampEvery) << path;
  close(a);
  close(b);
  EXPECT_EQ(differing, 0u) << path;
}

uint64_t ToolMinimumBlocks(const std::string& image) {
  const std::string out = TestSupport::RunProgram({"resize2fs", "-P", image}).out;
  const size_t colon = out.rfind(':');
  return colon == std::string::npos ? 0 : std::stoull(out.substr(colon + 1));
}

// About 30 s, most of it in the real tools reading 8 GiB; the sanitized
// tree runs the resize table's smaller cases of the same paths instead.
TEST(Ext2ResizeLarge, NearlyFull8GiBShrinksAndGrows) {
  if (TestSupport::kSanitized) GTEST_SKIP() << "runs in the unsanitized tree only: too slow under the sanitizers";
  const TestSupport::TempDir dir("corvane-ext2-large");
  const uint64_t bytes = 8 * kGiB;
  MakeTree(dir / "tree", 300, 4 * kMiB);
  const std::string pristine =
      MakeImage(dir.Path(), "pristine.img", bytes, {"-t", "ext3", "-b", std::to_string(kBlock), "-d", dir / "tree"});
  TestSupport::ToolOutput({"rm", "-rf", dir / "tree"});
  AddSpecials(pristine);

  // The large file at the top, the bulk from the bottom up to 95%.
  const uint64_t blockCount = bytes / kBlock;
  const auto header = DumpFields(pristine);
  const uint64_t used = Number(header, "Block count") - Number(header, "Free blocks");
  std::deque<FreeRun> runs = FreeRuns(pristine);
  const uint64_t large = 2 * kGiB + 1;
  const uint64_t largeBlocks = (large + kBlock - 1) / kBlock;
  const uint64_t goal = blockCount * 95 / 100;
  ASSERT_GT(goal, used + largeBlocks + IndirectBlocks(largeBlocks));
  uint64_t bulk = goal - used - largeBlocks - IndirectBlocks(largeBlocks);
  std::vector<std::string> bulkPaths;
  {
    const int fd = open(pristine.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    std::ofstream script(dir / "place.cmds");
    script << "mkdir /huge\nmkdir /bulk\nmkdir /bulk-links\n";
    PlaceFile(pristine, fd, script, "/huge/two-gib-and-one", large, 1, runs, true);
    for (uint32_t n = 0; bulk > 4; ++n) {
      const uint64_t data = std::min<uint64_t>(bulk - 4, 256 * 1024);
      const std::string path = "/bulk/f" + std::to_string(n);
      PlaceFile(pristine, fd, script, path, data * kBlock - n * 7, 10 + n, runs, false);
      bulkPaths.push_back(path);
      bulk -= std::min(bulk, data + IndirectBlocks(data));
    }
    // Hard links across folders for the large file and the last bulk one.
    script << "ln /huge/two-gib-and-one /bulk-links/two\nsif /huge/two-gib-and-one links_count 2\n";
    script << "ln " << bulkPaths.back() << " /bulk-links/last\nsif " << bulkPaths.back() << " links_count 2\n";
    close(fd);
  }
  const TestSupport::RunResult placed = TestSupport::RunProgram({"debugfs", "-w", "-f", dir / "place.cmds", pristine});
  ASSERT_EQ(placed.status, 0) << placed.err;
  // The free counts are the tool's to settle.
  const TestSupport::RunResult settled = TestSupport::RunProgram({"e2fsck", "-fy", pristine});
  ASSERT_LE(settled.status, 1) << settled.out;
  const Fsck sourceCheck = CheckVolume(pristine);
  ASSERT_TRUE(FsckClean(sourceCheck)) << sourceCheck.out;
  const auto filled = DumpFields(pristine);
  const uint64_t usedNow = Number(filled, "Block count") - Number(filled, "Free blocks");
  EXPECT_GE(usedNow, blockCount * 94 / 100);
  EXPECT_NE(Field(filled, "Filesystem features").find("large_file"), std::string::npos);
  const std::string largeMd5 = Md5OfFile(pristine, "/huge/two-gib-and-one");
  ASSERT_EQ(largeMd5.size(), 32u);

  const std::vector<std::string> roots = {"/docs", "/media", "/many", "/links", "/lost+found"};
  std::vector<std::string> bigPaths = bulkPaths;
  bigPaths.insert(bigPaths.end(), {"/huge/two-gib-and-one", "/bulk-links/two", "/bulk-links/last"});
  const View bigBefore = Describe(pristine, bigPaths);
  ASSERT_EQ(bigBefore.stats.size(), bigPaths.size());
  EXPECT_NE(bigBefore.stats.at("/huge/two-gib-and-one").find("Size: 2147483649"), std::string::npos);

  const uint64_t minimum = ToolMinimumBlocks(pristine);
  ASSERT_GT(minimum, 0u);
  struct Row {
    const char* name;
    bool grow;
  };
  for (const Row& row : {Row{"shrink", false}, Row{"grow", true}}) {
    SCOPED_TRACE(row.name);
    const std::string work = dir / (std::string(row.name) + ".img");
    TestSupport::ToolOutput({"cp", "--sparse=always", pristine, work});
    resizer::OperationParameters parameters;
    uint64_t targetSectors = bytes / 512;
    if (row.grow) {
      targetSectors = 2 * bytes / 512;
      TestSupport::ToolOutput({"truncate", "-s", std::to_string(2 * bytes), work});
    } else if (minimum + minimum / 100 + 1 < blockCount) {
      targetSectors = (minimum + minimum / 100 + 1) * (kBlock / 512);
    } else {
      // The tool asks for more than the volume: ours goes lower.
      parameters.MinimizeSize = 1;
    }
    resizer::PartitionInformation planned;
    const Common::Error error =
        ResizeVolume({work, 0, bytes / 512}, kExt3, {work, 0, targetSectors}, kExt3, 512, &parameters, &planned);
    ASSERT_FALSE(error.Failed()) << TextOf(error);
    const Fsck fsck = CheckVolume(work);
    EXPECT_TRUE(FsckClean(fsck)) << fsck.out;
    const auto fields = DumpFields(work);
    EXPECT_EQ(Number(fields, "Block count"), planned.BlockCount);
    EXPECT_EQ(Number(fields, "Inode count"), planned.InodeCount);
    if (row.grow)
      EXPECT_EQ(Number(fields, "Block count"), 2 * blockCount);
    else
      EXPECT_LT(Number(fields, "Block count"), blockCount);
    EXPECT_NE(Field(fields, "Filesystem features").find("has_journal"), std::string::npos);

    ExpectSameFiles(pristine, work, dir.Path(), false, roots);
    const View bigAfter = Describe(work, bigPaths);
    EXPECT_EQ(bigAfter.stats, bigBefore.stats);
    EXPECT_EQ(LinkGroups(bigAfter), LinkGroups(bigBefore));
    // The shrink moves the large file; the grow leaves it where it was.
    if (!row.grow)
      EXPECT_EQ(Md5OfFile(work, "/huge/two-gib-and-one"), largeMd5);
    else
      ExpectSameBlocks(pristine, work, "/huge/two-gib-and-one");
    for (const std::string& path : bulkPaths) ExpectSameBlocks(pristine, work, path);
  }
}

}  // namespace
