// Grows and shrinks in place ext3 volumes made by mkfs.ext3 whose files use
// indirect blocks (small, large, sparse, and some deleted again), with
// groups of any size and a partial last group, beside resize2fs on a copy:
// e2fsck finds the result clean, every file dumped by debugfs has its
// source's sha256, the deleted ones are gone, and dumpe2fs counts what
// resize2fs counts, group by group, with the same free blocks and inodes in
// each group's bitmaps. Every resize keeps the volume's group size and
// inodes per group, as the tool does, and the groups that stay keep their
// bitmaps and tables where the tool keeps them, so every inode they hold
// keeps its number.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/resizer/ext2/ext2_resize_support.h"
#include "tests/support/io_log.h"

namespace {

using namespace Ext2ResizeSupport;

constexpr uint32_t kExt3 = 5;
constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;

struct GrowRow {
  const char* name;
  uint32_t blockSize;
  std::vector<std::string> options;  // more mkfs.ext3 options
  uint64_t sourceMiB;
  uint64_t targetMiB;
  // The free blocks and inodes of each group are the tool's. A shrink
  // places what it moves out of the groups it drops as it likes; there each
  // group is checked against its own count and the checker.
  bool toolsLayout;
  // The target ends in a group with room for its metadata and a few blocks
  // more: the tool, which keeps blocks for the descriptors' growth there,
  // drops that group; this volume keeps no such blocks and keeps it.
  bool shortLastGroup = false;
};

// The files written into the volume, by path in the volume.
struct Written {
  std::map<std::string, std::string> sha;  // the ones that stay
  std::vector<std::string> deleted;
};

// Small files in their inodes' direct blocks, files large enough for one
// and two levels of indirect blocks, files with holes before and between
// their data, and files written then removed (their inodes and indirect
// blocks freed with their old bytes still on disk).
Written FillVolume(const std::string& image, const std::string& work, uint32_t blockSize) {
  Written written;
  const uint64_t perIndirect = blockSize / 4;
  struct File {
    std::string path;
    uint64_t bytes;
    uint64_t dataAt;  // a sparse file's one stretch of data; 0: dense
    bool removed;
  };
  const uint64_t twoLevels = (12 + perIndirect + 40) * blockSize;
  std::vector<File> files = {
      {"/small/one", 1, 0, false},
      {"/small/direct", 11 * blockSize + 5, 0, false},
      {"/large/indirect", (12 + perIndirect / 2) * blockSize, 0, false},
      {"/large/double", twoLevels + 3 * perIndirect * blockSize + 17, 0, false},
      {"/large/removed", twoLevels + 123, 0, true},
      {"/sparse/past-direct", 40 * blockSize, 30 * blockSize, false},
      {"/sparse/past-indirect", twoLevels + 5000, twoLevels, false},
      {"/small/removed", 3000, 0, true},
  };
  for (uint32_t i = 0; i < 60; ++i)
    files.push_back({"/many/f" + std::to_string(i), (i * 733) % (20 * blockSize) + 1, 0, i % 7 == 3});
  std::ostringstream script;
  for (const char* folder : {"/small", "/large", "/sparse", "/many"}) script << "mkdir " << folder << "\n";
  for (size_t i = 0; i < files.size(); ++i) {
    const File& f = files[i];
    const std::string local = work + "/file-" + std::to_string(i);
    const uint32_t seed = 500 + static_cast<uint32_t>(i);
    if (f.dataAt != 0)
      WriteSparse(local, f.bytes, f.dataAt, seed);
    else
      WriteFile(local, f.bytes, seed);
    script << "write " << local << " " << f.path << "\n";
    if (f.removed)
      written.deleted.push_back(f.path);
    else
      written.sha[f.path] = Sha256(local);
  }
  for (const std::string& path : written.deleted) script << "rm " << path << "\n";
  const std::string commands = work + "/fill.cmds";
  std::ofstream(commands) << script.str();
  const TestSupport::RunResult r = TestSupport::RunProgram({"debugfs", "-w", "-f", commands, image});
  EXPECT_EQ(r.status, 0) << r.err;
  for (size_t i = 0; i < files.size(); ++i) TestSupport::ToolOutput({"rm", "-f", work + "/file-" + std::to_string(i)});
  return written;
}

// Each file as debugfs dumps it, by sha256; "" for one it cannot dump.
std::map<std::string, std::string> DumpedSha(const std::string& image, const std::string& work,
                                             const std::vector<std::string>& paths) {
  std::map<std::string, std::string> sha;
  const std::string out = work + "/dumped";
  for (const std::string& path : paths) {
    TestSupport::ToolOutput({"rm", "-f", out});
    TestSupport::RunProgram({"debugfs", "-R", "dump " + path + " " + out, image});
    std::ifstream probe(out);
    sha[path] = probe.good() ? Sha256(out) : "";
  }
  TestSupport::ToolOutput({"rm", "-f", out});
  return sha;
}

// The inode number debugfs gives each path.
std::map<std::string, uint64_t> InodeNumbers(const std::string& image, const std::vector<std::string>& paths) {
  std::map<std::string, uint64_t> numbers;
  for (const std::string& path : paths) {
    const std::string out = TestSupport::RunProgram({"debugfs", "-R", "stat " + path, image}).out;
    const size_t at = out.find("Inode: ");
    numbers[path] = at == std::string::npos ? 0 : std::stoull(out.substr(at + 7));
  }
  return numbers;
}

// One group as dumpe2fs lists it: its free-block count and bitmap (the
// "Free blocks:" ranges), the blocks it keeps for the descriptors' growth,
// its free inodes as listed, and where its bitmaps and inode table lie.
struct GroupView {
  uint64_t freeCount = 0;
  std::set<uint64_t> freeBlocks;
  std::set<uint64_t> reserved;
  std::string freeInodes;
  std::string places;
};

// "a-b, c, ..." as the numbers it names.
void AddRanges(const std::string& list, std::set<uint64_t>& into) {
  std::istringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (item.find_first_of("0123456789") == std::string::npos) continue;
    const uint64_t first = std::stoull(item);
    const size_t dash = item.find('-');
    const uint64_t last = dash == std::string::npos ? first : std::stoull(item.substr(dash + 1));
    for (uint64_t b = first; b <= last; ++b) into.insert(b);
  }
}

std::vector<GroupView> Groups(const std::string& image) {
  std::vector<GroupView> groups;
  std::istringstream in(TestSupport::RunProgram({"dumpe2fs", image}).out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Group ", 0) == 0) groups.emplace_back();
    if (groups.empty()) continue;
    GroupView& group = groups.back();
    const size_t text = line.find_first_not_of(' ');
    if (text == std::string::npos) continue;
    const std::string body = line.substr(text);
    if (body.rfind("Reserved GDT blocks at ", 0) == 0) AddRanges(body.substr(23), group.reserved);
    if (body.find(" free blocks, ") != std::string::npos) group.freeCount = std::stoull(body);
    if (body.rfind("Free blocks: ", 0) == 0) AddRanges(body.substr(13), group.freeBlocks);
    if (body.rfind("Free inodes: ", 0) == 0) group.freeInodes = body.substr(13);
    for (const char* place : {"Block bitmap at ", "Inode bitmap at ", "Inode table at "})
      if (body.rfind(place, 0) == 0) group.places += body.substr(0, body.find(" (")) + "; ";
  }
  return groups;
}

// The resize inode's double indirect block, 0 where it has none.
uint64_t ResizeInodeBlock(const std::string& image) {
  const std::string out = TestSupport::RunProgram({"debugfs", "-R", "stat <7>", image}).out;
  const size_t at = out.find("(DIND):");
  return at == std::string::npos ? 0 : std::stoull(out.substr(at + 7));
}

class Ext3GrowBesideTool : public ::testing::TestWithParam<GrowRow> {};

TEST_P(Ext3GrowBesideTool, FilesAndCountsMatchTheTool) {
  const GrowRow& row = GetParam();
  const TestSupport::TempDir dir("corvane-ext3-grow-beside-tool");
  const uint64_t sourceBytes = row.sourceMiB * kMiB;
  const std::string pristine = dir / "pristine.img";
  TestSupport::ToolOutput({"truncate", "-s", std::to_string(sourceBytes), pristine});
  std::vector<std::string> make = {"mkfs.ext3", "-q", "-F", "-b", std::to_string(row.blockSize)};
  make.insert(make.end(), row.options.begin(), row.options.end());
  make.push_back(pristine);
  const TestSupport::RunResult made = TestSupport::RunProgram(make);
  ASSERT_EQ(made.status, 0) << made.err;
  const Written written = FillVolume(pristine, dir.Path(), row.blockSize);
  ASSERT_TRUE(FsckClean(CheckVolume(pristine))) << CheckVolume(pristine).out;
  std::vector<std::string> kept, all;
  for (const auto& [path, sha] : written.sha) kept.push_back(path);
  all = kept;
  all.insert(all.end(), written.deleted.begin(), written.deleted.end());
  const std::map<std::string, uint64_t> numbers = InodeNumbers(pristine, kept);

  const uint64_t targetBytes = row.targetMiB * kMiB;
  const bool grow = targetBytes > sourceBytes;
  const uint64_t targetBlocks = targetBytes / row.blockSize;
  // The tool's grow of a copy.
  const std::string theirs = dir / "theirs.img";
  TestSupport::ToolOutput({"cp", "--sparse=always", pristine, theirs});
  if (grow) TestSupport::ToolOutput({"truncate", "-s", std::to_string(targetBytes), theirs});
  const TestSupport::RunResult tool = TestSupport::RunProgram({"resize2fs", "-f", theirs, std::to_string(targetBlocks)});
  ASSERT_EQ(tool.status, 0) << tool.out << tool.err;

  // Ours, in place on a disk whose room behind the volume is not zero
  // where the first new groups put their tables.
  const std::string disk = dir / "disk.img";
  TestSupport::ToolOutput({"truncate", "-s", std::to_string(std::max(targetBytes, sourceBytes)), disk});
  if (grow) {
    WriteFile(dir / "junk", std::min<uint64_t>(targetBytes - sourceBytes, 48 * kMiB), 77);
    TestSupport::ToolOutput({"dd", "if=" + (dir / "junk"), "of=" + disk, "bs=1M",
                             "seek=" + std::to_string(row.sourceMiB), "conv=notrunc", "status=none"});
    TestSupport::ToolOutput({"rm", "-f", dir / "junk"});
  }
  TestSupport::ToolOutput({"dd", "if=" + pristine, "of=" + disk, "bs=1M", "conv=notrunc,sparse", "status=none"});
  resizer::PartitionInformation planned;
  const Common::Error error = ResizeVolume(Region{disk, 0, sourceBytes / 512}, kExt3,
                                           Region{disk, 0, targetBytes / 512}, kExt3, 512, nullptr, &planned);
  ASSERT_FALSE(error.Failed()) << TextOf(error);
  ASSERT_EQ(planned.Start, 0u);

  const Fsck fsck = CheckVolume(disk);
  EXPECT_TRUE(FsckClean(fsck)) << fsck.out;
  const std::map<std::string, std::string> ours = DumpedSha(disk, dir.Path(), all);
  const std::map<std::string, std::string> tools = DumpedSha(theirs, dir.Path(), all);
  for (const std::string& path : kept) {
    EXPECT_EQ(ours.at(path), written.sha.at(path)) << path;
    EXPECT_EQ(tools.at(path), written.sha.at(path)) << path;
  }
  for (const std::string& path : written.deleted) {
    EXPECT_EQ(ours.at(path), "") << path << " came back";
    EXPECT_EQ(tools.at(path), "") << path;
  }
  const auto mine = DumpFields(disk);
  const auto peer = DumpFields(theirs);
  const auto origin = DumpFields(pristine);
  for (const char* field : {"Blocks per group", "Inodes per group", "Inode blocks per group"}) {
    EXPECT_EQ(Number(mine, field), Number(origin, field)) << field;
    EXPECT_EQ(Number(mine, field), Number(peer, field)) << field;
  }
  const uint64_t extraGroups = row.shortLastGroup ? 1 : 0;
  if (row.shortLastGroup) {
    EXPECT_EQ(Number(mine, "Block count"), targetBlocks);
    EXPECT_EQ((Number(peer, "Block count") - Number(peer, "First block")) % Number(peer, "Blocks per group"), 0u);
    EXPECT_LT(Number(peer, "Block count"), targetBlocks);
  } else {
    EXPECT_EQ(Number(mine, "Block count"), Number(peer, "Block count"));
  }
  for (const char* field : {"Inode count", "Free inodes"})
    EXPECT_EQ(Number(mine, field), Number(peer, field) + extraGroups * Number(peer, "Inodes per group")) << field;
  // Every inode in a group that stays keeps its number; a shrink renumbers
  // those of the groups it drops, as the tool does.
  const std::map<std::string, uint64_t> ourNumbers = InodeNumbers(disk, kept), toolNumbers = InodeNumbers(theirs, kept);
  for (const auto& [path, number] : numbers) {
    ASSERT_NE(number, 0u) << path;
    if (grow) {
      EXPECT_LE(number, Number(mine, "Inode count")) << path;
    }
    if (number > Number(mine, "Inode count")) continue;
    EXPECT_EQ(ourNumbers.at(path), number) << path;
    EXPECT_EQ(toolNumbers.at(path), number) << path;
  }
  // Group by group: each count is its bitmap's.
  const std::vector<GroupView> ourGroups = Groups(disk), toolGroups = Groups(theirs);
  ASSERT_FALSE(ourGroups.empty());
  ASSERT_EQ(ourGroups.size(), toolGroups.size() + extraGroups);
  const std::vector<GroupView> madeGroups = Groups(pristine);
  const size_t oldGroups = madeGroups.size();
  ASSERT_GT(oldGroups, 0u);
  uint64_t ourFree = 0;
  for (size_t g = 0; g < ourGroups.size(); ++g) {
    EXPECT_EQ(ourGroups[g].freeCount, ourGroups[g].freeBlocks.size()) << "group " << g;
    EXPECT_TRUE(ourGroups[g].reserved.empty()) << "group " << g;
    ourFree += ourGroups[g].freeCount;
    // A group that was there keeps its bitmaps and table, as there.
    if (g >= oldGroups) continue;
    EXPECT_EQ(ourGroups[g].places, madeGroups[g].places) << "group " << g;
    EXPECT_EQ(ourGroups[g].places, toolGroups[g].places) << "group " << g;
  }
  EXPECT_EQ(ourFree, Number(mine, "Free blocks"));
  if (!row.toolsLayout) return;
  // The tool keeps blocks for later growth in every group with a copy of
  // the descriptors, owned by its resize inode with one block of its own;
  // this volume lets them go and counts them free.
  const uint64_t reserved = Number(peer, "Reserved GDT blocks");
  uint64_t copies = 0;
  const TestSupport::RunResult groups = TestSupport::RunProgram({"dumpe2fs", theirs});
  for (size_t at = groups.out.find("superblock at "); at != std::string::npos;
       at = groups.out.find("superblock at ", at + 1))
    ++copies;
  EXPECT_EQ(Number(mine, "Free blocks"), Number(peer, "Free blocks") + reserved * copies + (reserved != 0 ? 1 : 0) +
                                             (row.shortLastGroup ? ourGroups.back().freeCount : 0));

  // A group's free blocks are the tool's plus the blocks its resize inode
  // holds there (its reserve, and in one group the inode's own block), and
  // its free inodes are the tool's. The groups that were there keep their
  // metadata, so the same blocks are free; a new group's metadata follows
  // its descriptors here and the tool's reserve there, so its count is
  // compared.
  const uint64_t resizeBlock = ResizeInodeBlock(theirs);
  for (size_t g = 0; g < toolGroups.size(); ++g) {
    const GroupView& toolGroup = toolGroups[g];
    EXPECT_EQ(toolGroup.freeCount, toolGroup.freeBlocks.size()) << "group " << g;
    std::set<uint64_t> expected = toolGroup.freeBlocks;
    expected.insert(toolGroup.reserved.begin(), toolGroup.reserved.end());
    if (resizeBlock != 0 && (resizeBlock - Number(peer, "First block")) / Number(peer, "Blocks per group") == g)
      expected.insert(resizeBlock);
    EXPECT_EQ(ourGroups[g].freeCount, expected.size()) << "group " << g;
    EXPECT_EQ(ourGroups[g].freeInodes, toolGroup.freeInodes) << "group " << g;
    if (g >= oldGroups) continue;
    std::vector<uint64_t> apart;
    std::set_symmetric_difference(ourGroups[g].freeBlocks.begin(), ourGroups[g].freeBlocks.end(), expected.begin(),
                                  expected.end(), std::back_inserter(apart));
    EXPECT_TRUE(apart.empty()) << "group " << g << ": " << apart.size() << " blocks free in one only, from "
                               << (apart.empty() ? 0 : apart.front());
  }
}

const GrowRow kGrowRows[] = {
    {"blocks_1k_twice", 1024, {}, 32, 64, true},
    // More groups than one descriptor block holds: the descriptors grow
    // into the room the old volume kept for them.
    {"blocks_1k_sixteen_times", 1024, {}, 24, 384, true},
    {"blocks_4k_twice", 4096, {}, 160, 320, true},
    // Groups whose size is no multiple of 64 blocks, so that no group
    // starts on a word of the bitmaps, and a last group cut short, before
    // and after.
    {"groups_of_7000_1k_twice", 1024, {"-g", "7000"}, 20, 40, true},
    {"groups_of_20000_4k_twice", 4096, {"-g", "20000"}, 96, 203, true},
    {"groups_of_7000_1k_shrunk", 1024, {"-g", "7000"}, 40, 27, false},
    {"groups_of_20000_4k_shrunk", 4096, {"-g", "20000"}, 200, 121, false},
    // Down to one group shorter than the group size, which stays.
    {"groups_of_7000_1k_to_one_group", 1024, {"-g", "7000"}, 20, 6, false},
    // One group, of the size mkfs gives it, grown into many.
    {"one_group_1k_grown", 1024, {}, 6, 40, true},
    // A last group of 487 blocks, 430 of them its metadata.
    {"groups_of_7000_1k_short_last_group", 1024, {"-g", "7000"}, 20, 62, true, true},
    {"blocks_1k_shrunk", 1024, {}, 32, 21, false},
};

INSTANTIATE_TEST_SUITE_P(Table, Ext3GrowBesideTool, ::testing::ValuesIn(kGrowRows),
                         [](const ::testing::TestParamInfo<GrowRow>& info) { return std::string(info.param.name); });

// Where each group's block and inode bitmaps lie, as dumpe2fs names them.
std::vector<std::pair<uint64_t, uint64_t>> BitmapBlocks(const std::string& image) {
  std::vector<std::pair<uint64_t, uint64_t>> places;
  std::istringstream in(TestSupport::RunProgram({"dumpe2fs", image}).out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Group ", 0) == 0) places.emplace_back(0, 0);
    if (places.empty()) continue;
    for (const auto& [marker, into] : {std::pair<const char*, uint64_t*>{"Block bitmap at ", &places.back().first},
                                       std::pair<const char*, uint64_t*>{"Inode bitmap at ", &places.back().second}}) {
      const size_t at = line.find(marker);
      if (at != std::string::npos) *into = std::stoull(line.substr(at + std::string(marker).size()));
    }
  }
  return places;
}

std::string BlockBytes(const std::string& image, uint64_t block, uint32_t blockSize) {
  std::ifstream in(image, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(block * blockSize));
  std::string bytes(blockSize, '\0');
  in.read(&bytes[0], blockSize);
  return in ? bytes : std::string();
}

// Makes `dir`/pristine.img (mkfs.ext3 of `sourceMiB`, `groupBlocks` per
// group or mkfs's own, filled), resizes a copy of it in place,
// `dir`/disk.img, to `targetMiB` and keeps what reached the image; the
// checker and every file must agree with the source.
void ResizeFilledCopy(const std::string& dir, uint32_t blockSize, uint32_t groupBlocks, uint64_t sourceMiB,
                      uint64_t targetMiB, std::vector<TestSupport::FileSimpleDisk::Request>& requests) {
  const std::string pristine = dir + "/pristine.img", disk = dir + "/disk.img";
  TestSupport::ToolOutput({"truncate", "-s", std::to_string(sourceMiB * kMiB), pristine});
  std::vector<std::string> mkfs = {"mkfs.ext3", "-q", "-F", "-b", std::to_string(blockSize)};
  if (groupBlocks != 0) mkfs.insert(mkfs.end(), {"-g", std::to_string(groupBlocks)});
  mkfs.push_back(pristine);
  const TestSupport::RunResult made = TestSupport::RunProgram(mkfs);
  ASSERT_EQ(made.status, 0) << made.err;
  const Written written = FillVolume(pristine, dir, blockSize);
  TestSupport::ToolOutput({"cp", "--sparse=always", pristine, disk});
  TestSupport::ToolOutput({"truncate", "-s", std::to_string(std::max(sourceMiB, targetMiB) * kMiB), disk});
  const Common::Error error = ResizeVolume(Region{disk, 0, sourceMiB * kMiB / 512}, kExt3,
                                           Region{disk, 0, targetMiB * kMiB / 512}, kExt3, 512, nullptr, nullptr,
                                           &requests);
  ASSERT_FALSE(error.Failed()) << TextOf(error);
  const Fsck fsck = CheckVolume(disk);
  EXPECT_TRUE(FsckClean(fsck)) << fsck.out;
  std::vector<std::string> kept;
  for (const auto& [path, sha] : written.sha) kept.push_back(path);
  const std::map<std::string, std::string> ours = DumpedSha(disk, dir, kept);
  for (const std::string& path : kept) EXPECT_EQ(ours.at(path), written.sha.at(path)) << path;
}

struct KeptGroupsRow {
  const char* name;
  uint32_t blockSize;
  uint64_t sourceMiB;
  uint64_t targetMiB;
};

class Ext3ResizeKeptGroups : public ::testing::TestWithParam<KeptGroupsRow> {};

// In place, a group that keeps its bitmaps' blocks and whose bitmaps come
// out as they were is not written again; every other bitmap is, and the
// checker and every file agree with the source.
TEST_P(Ext3ResizeKeptGroups, BitmapsThatComeOutTheSameAreNotWritten) {
  const KeptGroupsRow& row = GetParam();
  const TestSupport::TempDir dir("corvane-ext3-kept-groups");
  const std::string pristine = dir / "pristine.img", disk = dir / "disk.img";
  std::vector<TestSupport::FileSimpleDisk::Request> requests;
  ResizeFilledCopy(dir.Path(), row.blockSize, 0, row.sourceMiB, row.targetMiB, requests);
  if (HasFatalFailure()) return;
  const std::vector<std::pair<uint64_t, uint64_t>> before = BitmapBlocks(pristine);
  ASSERT_FALSE(before.empty());

  const uint64_t perBlock = row.blockSize / 512;
  auto written_to = [&](uint64_t block) {
    for (const auto& r : requests)
      if (r.op == Fdisk::DiskOp::Write && r.first < (block + 1) * perBlock && block * perBlock < r.first + r.count)
        return true;
    return false;
  };
  const std::vector<std::pair<uint64_t, uint64_t>> after = BitmapBlocks(disk);
  uint32_t untouched = 0, changed = 0;
  for (size_t g = 0; g < std::min(before.size(), after.size()); ++g) {
    if (before[g] != after[g]) continue;
    for (const uint64_t block : {before[g].first, before[g].second}) {
      const std::string was = BlockBytes(pristine, block, row.blockSize);
      const std::string is = BlockBytes(disk, block, row.blockSize);
      ASSERT_FALSE(was.empty() || is.empty()) << "group " << g;
      if (was == is) {
        EXPECT_FALSE(written_to(block)) << "group " << g << ": block " << block << " written with the bytes it held";
        ++untouched;
      } else {
        ++changed;
      }
    }
  }
  // The volumes are chosen so that both kinds occur.
  EXPECT_GT(untouched, 0u);
  EXPECT_GT(changed, 0u);
}

const KeptGroupsRow kKeptGroupsRows[] = {
    {"grow_1k", 1024, 64, 128},
    {"grow_4k", 4096, 1024, 1536},
    {"shrink_1k", 1024, 64, 40},
};

INSTANTIATE_TEST_SUITE_P(Table, Ext3ResizeKeptGroups, ::testing::ValuesIn(kKeptGroupsRows),
                         [](const ::testing::TestParamInfo<KeptGroupsRow>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Each block of the volume's metadata that a resize may read, by what it is:
// the bitmaps, the inode tables and the blocks kept for the descriptors'
// growth, from dumpe2fs.
std::map<uint64_t, std::string> MetadataBlocks(const std::string& image) {
  std::map<uint64_t, std::string> kinds;
  std::istringstream in(TestSupport::RunProgram({"dumpe2fs", image}).out);
  for (std::string line; std::getline(in, line);) {
    const size_t text = line.find_first_not_of(' ');
    if (text == std::string::npos || line.rfind("Group ", 0) == 0) continue;
    const std::string body = line.substr(text);
    for (const char* place : {"Block bitmap at ", "Inode bitmap at ", "Inode table at ", "Reserved GDT blocks at "}) {
      if (body.rfind(place, 0) != 0) continue;
      std::set<uint64_t> blocks;
      const std::string tail = body.substr(std::string(place).size());
      AddRanges(tail.substr(0, tail.find(' ')), blocks);
      for (const uint64_t b : blocks) kinds[b] = std::string(place).substr(0, std::string(place).size() - 4);
    }
  }
  return kinds;
}

struct ReadOnceRow {
  const char* name;
  uint32_t blockSize;
  uint32_t groupBlocks;  // 0: mkfs's own
  uint64_t sourceMiB;
  uint64_t targetMiB;
};

class Ext3GrowReads : public ::testing::TestWithParam<ReadOnceRow> {};

std::string RowName(const ::testing::TestParamInfo<ReadOnceRow>& info) { return info.param.name; }

// A grow in place reads each bitmap, each inode-table block and each block
// kept for the descriptors' growth at most once before it writes there,
// its check before writing included: what the check read is what the
// rebuild compares and releases. The one exception is the table block of
// the journal's inode, read once more to find the journal before the check.
// The volume has deleted files, whose old inodes in free slots of tables in
// use are cleared, so the results are checked too.
TEST_P(Ext3GrowReads, EachBitmapTableAndReservedBlockIsReadOnce) {
  const ReadOnceRow& row = GetParam();
  const TestSupport::TempDir dir("corvane-ext3-grow-reads");
  const std::string pristine = dir / "pristine.img";
  std::vector<TestSupport::FileSimpleDisk::Request> requests;
  ResizeFilledCopy(dir.Path(), row.blockSize, row.groupBlocks, row.sourceMiB, row.targetMiB, requests);
  if (HasFatalFailure()) return;
  const std::map<uint64_t, std::string> metadata = MetadataBlocks(pristine);
  ASSERT_FALSE(metadata.empty());

  const std::string header = TestSupport::RunProgram({"dumpe2fs", "-h", pristine}).out;
  const size_t sizeAt = header.find("Inode size:");
  ASSERT_NE(sizeAt, std::string::npos);
  const uint64_t inodeSize = std::stoull(header.substr(header.find_first_of("0123456789", sizeAt)));
  uint64_t firstTable = 0;
  for (const auto& [block, kind] : metadata)
    if (kind == "Inode table") {
      firstTable = block;
      break;
    }
  const uint64_t journalTableBlock = firstTable + 7 * inodeSize / row.blockSize;

  const uint64_t perBlock = row.blockSize / 512;
  std::map<uint64_t, uint32_t> reads;
  std::set<uint64_t> written_blocks;
  for (const auto& r : requests) {
    for (uint64_t b = r.first / perBlock; b < (r.first + r.count + perBlock - 1) / perBlock; ++b) {
      if (metadata.count(b) == 0) continue;
      if (r.op == Fdisk::DiskOp::Write) written_blocks.insert(b);
      if (r.op == Fdisk::DiskOp::Read && written_blocks.count(b) == 0) ++reads[b];
    }
  }
  std::map<std::string, uint32_t> readKinds;
  for (const auto& [block, times] : reads) {
    const std::string& kind = metadata.at(block);
    ++readKinds[kind];
    EXPECT_LE(times, block == journalTableBlock ? 2u : 1u) << kind << " block " << block << " read " << times << " times";
  }
  // The check reads every kind; a row that read none would test nothing.
  for (const char* kind : {"Block bitmap", "Inode bitmap", "Inode table", "Reserved GDT blocks"})
    EXPECT_GT(readKinds[kind], 0u) << kind;
}

const ReadOnceRow kReadOnceRows[] = {
    {"grow_1k", 1024, 0, 64, 128},
    {"grow_4k", 4096, 0, 1024, 1536},
    {"grow_1k_g2048", 1024, 2048, 32, 48},
};

INSTANTIATE_TEST_SUITE_P(Table, Ext3GrowReads, ::testing::ValuesIn(kReadOnceRows), RowName);

}  // namespace

namespace {

class Ext3HostGrowReads : public ::testing::TestWithParam<ReadOnceRow> {};

// A grow through the host program, on a disk image whose partition holds a
// half-full ext3: from the commit's exclusive lock until its record is
// complete the run reads each block bitmap of the volume exactly once
// before it writes there. The change reads them to learn the old volume's
// free blocks and the resize reads them again to check and rebuild them:
// the second read takes what the first found. The checker finds the grown
// volume clean and every file keeps its sha256.
TEST_P(Ext3HostGrowReads, EachBlockBitmapIsReadOnceFromTheLockToTheRecord) {
  const ReadOnceRow& row = GetParam();
  const TestSupport::TempDir dir("corvane-ext3-host-grow-reads");
  const std::string disk = dir / "disk.img";
  constexpr uint64_t kStart = 2048;
  const std::string volume = disk + "?offset=" + std::to_string(kStart * 512);
  TestSupport::ToolOutput({"truncate", "-s", std::to_string((row.targetMiB + 2) * kMiB), disk});
  TestSupport::ToolOutput({"sfdisk", "-q", disk}, "label: dos\nstart=" + std::to_string(kStart) + ", size=" +
                                                      std::to_string(row.sourceMiB * kMiB / 512) + ", type=83\n");
  std::vector<std::string> mkfs = {"mkfs.ext3", "-q", "-F", "-b", std::to_string(row.blockSize),
                                   "-E", "offset=" + std::to_string(kStart * 512)};
  if (row.groupBlocks != 0) mkfs.insert(mkfs.end(), {"-g", std::to_string(row.groupBlocks)});
  mkfs.insert(mkfs.end(), {disk, std::to_string(row.sourceMiB) + "M"});
  const TestSupport::RunResult made = TestSupport::RunProgram(mkfs);
  ASSERT_EQ(made.status, 0) << made.err;
  Written written = FillVolume(volume, dir.Path(), row.blockSize);
  // Distinct files of 4 MiB up to half the volume, written in batches so
  // that the scratch stays small.
  const uint64_t fillers = row.sourceMiB / 2 / 4;
  for (uint64_t first = 0; first < fillers; first += 16) {
    std::ostringstream script;
    if (first == 0) script << "mkdir /fill\n";
    std::vector<std::string> locals;
    for (uint64_t i = first; i < std::min(fillers, first + 16); ++i) {
      const std::string local = dir / ("fill-" + std::to_string(i));
      WriteFile(local, 4 * kMiB - 3 * i, 9000 + static_cast<uint32_t>(i));
      script << "write " << local << " /fill/f" << i << "\n";
      written.sha["/fill/f" + std::to_string(i)] = Sha256(local);
      locals.push_back(local);
    }
    const std::string commands = dir / "fill.cmds";
    std::ofstream(commands) << script.str();
    const TestSupport::RunResult r = TestSupport::RunProgram({"debugfs", "-w", "-f", commands, volume});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string& local : locals) TestSupport::ToolOutput({"rm", "-f", local});
  }
  const Fsck before = CheckVolume(volume);
  ASSERT_TRUE(FsckClean(before)) << before.out;
  std::set<uint64_t> bitmaps;
  for (const auto& place : BitmapBlocks(volume)) bitmaps.insert(place.first);
  ASSERT_GT(bitmaps.size(), 1u);

  const std::string log = dir / "io.log";
  std::vector<std::string> grow = TestSupport::IoLogEnvironment(CORVANE_TEST_IO_LOG, log, disk);
  grow.insert(grow.end(), {CORVANE_TEST_HOST, "--image", disk, "resize-volume", "--disk", "0", "--partition", "1",
                           "--size", std::to_string(row.targetMiB) + "M", "--commit"});
  const TestSupport::RunResult run = TestSupport::RunProgram(grow);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("changed partition 1 of disk 0"), std::string::npos) << run.out;

  const Fsck after = CheckVolume(volume);
  EXPECT_TRUE(FsckClean(after)) << after.out;
  const std::string header = TestSupport::RunProgram({"dumpe2fs", "-h", volume}).out;
  const size_t countAt = header.find("Block count:");
  ASSERT_NE(countAt, std::string::npos) << header;
  EXPECT_GT(std::stoull(header.substr(header.find_first_of("0123456789", countAt))) * row.blockSize,
            row.sourceMiB * kMiB);
  std::vector<std::string> kept;
  for (const auto& [path, sha] : written.sha) kept.push_back(path);
  const std::map<std::string, std::string> ours = DumpedSha(volume, dir.Path(), kept);
  for (const std::string& path : kept) EXPECT_EQ(ours.at(path), written.sha.at(path)) << path;

  const std::vector<TestSupport::LoggedIo> io = TestSupport::ReadIoLog(log);
  const TestSupport::ChangeSpan span = TestSupport::SpanOfChange(io);
  ASSERT_TRUE(span.Found()) << "no exclusive lock on the image followed by a completed record";
  for (const uint64_t block : bitmaps) {
    const uint64_t from = kStart * 512 + block * row.blockSize;
    EXPECT_EQ(TestSupport::ReadsBeforeWritten(span, from, from + row.blockSize), 1u) << "block bitmap at " << block;
  }
}

const ReadOnceRow kHostReadsRows[] = {
    {"grow_4k_1g", 4096, 0, 1024, 1536},
    {"grow_1k_g2048", 1024, 2048, 32, 48},
};

INSTANTIATE_TEST_SUITE_P(Table, Ext3HostGrowReads, ::testing::ValuesIn(kHostReadsRows), RowName);

}  // namespace

namespace {

struct ShiftReadsRow {
  const char* name;
  uint32_t blockSize;
  uint64_t start, newStart;  // sectors; the volume is 20 MiB
  uint32_t fillMiB;           // files of 1 MiB beside FillVolume's
};

class Ext3HostShiftReads : public ::testing::TestWithParam<ShiftReadsRow> {};

// A shift of a half-full ext3 along its disk through the host program (old
// and new extents overlap, so most of what it writes is held back): while
// the change holds its writes back, from its record begun to its record
// complete, no sector of either extent is read more than twice before a
// write there. A held write is compared with the disk under it and with
// the sectors a shift's distance before it (and a copy with the sectors it
// read), which the change has just read: those comparisons take what the
// change read, not the disk again. The checker finds the shifted volume
// clean and every file keeps its sha256.
TEST_P(Ext3HostShiftReads, NoSectorIsReadMoreThanTwiceWhileWritesAreHeldBack) {
  const ShiftReadsRow& row = GetParam();
  const TestSupport::TempDir dir("corvane-ext3-host-shift-reads");
  const std::string disk = dir / "disk.img";
  constexpr uint64_t kSectors = 40960;
  TestSupport::ToolOutput({"truncate", "-s", std::to_string(64 * kMiB), disk});
  TestSupport::ToolOutput({"sfdisk", "-q", disk}, "label: dos\nstart=" + std::to_string(row.start) + ", size=" +
                                                      std::to_string(kSectors) + ", type=83\n");
  const TestSupport::RunResult made =
      TestSupport::RunProgram({"mkfs.ext3", "-q", "-F", "-b", std::to_string(row.blockSize), "-E",
                               "offset=" + std::to_string(row.start * 512), disk, "20M"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string before = disk + "?offset=" + std::to_string(row.start * 512);
  Written written = FillVolume(before, dir.Path(), row.blockSize);
  // Distinct files of 1 MiB, to half the volume or more.
  std::ostringstream script;
  script << "mkdir /fill\n";
  for (uint32_t i = 0; i < row.fillMiB; ++i) {
    const std::string local = dir / ("fill-" + std::to_string(i));
    WriteFile(local, kMiB - 5 * i, 7000 + i);
    script << "write " << local << " /fill/f" << i << "\n";
    written.sha["/fill/f" + std::to_string(i)] = Sha256(local);
  }
  const std::string commands = dir / "fill.cmds";
  std::ofstream(commands) << script.str();
  const TestSupport::RunResult filled = TestSupport::RunProgram({"debugfs", "-w", "-f", commands, before});
  ASSERT_EQ(filled.status, 0) << filled.err;
  for (uint32_t i = 0; i < row.fillMiB; ++i) TestSupport::ToolOutput({"rm", "-f", dir / ("fill-" + std::to_string(i))});
  ASSERT_TRUE(FsckClean(CheckVolume(before)));
  std::vector<std::string> kept;
  for (const auto& [path, sha] : written.sha) kept.push_back(path);
  ASSERT_EQ(DumpedSha(before, dir.Path(), kept), written.sha);

  const std::string log = dir / "io.log";
  std::vector<std::string> shift = TestSupport::IoLogEnvironment(CORVANE_TEST_IO_LOG, log, disk);
  shift.insert(shift.end(), {CORVANE_TEST_HOST, "--image", disk, "resize-volume", "--disk", "0", "--partition", "1",
                             "--start", std::to_string(row.newStart), "--commit"});
  const TestSupport::RunResult run = TestSupport::RunProgram(shift);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("\non disk: start=" + std::to_string(row.newStart) + " size=" + std::to_string(kSectors)),
            std::string::npos)
      << run.out;
  const std::string after = disk + "?offset=" + std::to_string(row.newStart * 512);
  const Fsck checked = CheckVolume(after);
  EXPECT_TRUE(FsckClean(checked)) << checked.out;
  const std::map<std::string, std::string> ours = DumpedSha(after, dir.Path(), kept);
  for (const std::string& path : kept) EXPECT_EQ(ours.at(path), written.sha.at(path)) << path;

  const std::vector<TestSupport::LoggedIo> io = TestSupport::ReadIoLog(log);
  const TestSupport::ChangeSpan span = TestSupport::SpanOfHeldChange(io);
  ASSERT_TRUE(span.Found()) << "no record begun after an exclusive lock on the image and completed";
  const uint64_t from = std::min(row.start, row.newStart), to = std::max(row.start, row.newStart) + kSectors;
  std::map<uint64_t, uint32_t> reads;
  uint64_t readSectors = 0;
  for (auto e = span.begin; e != span.end; ++e) {
    if (e->op != 'R' && e->op != 'W') continue;
    for (uint64_t s = std::max(from, e->byte / 512); s < std::min(to, (e->byte + e->bytes + 511) / 512); ++s) {
      if (e->op == 'W') {
        reads.erase(s);
        continue;
      }
      ++readSectors;
      EXPECT_LE(++reads[s], 2u) << "sector " << s << " read again";
    }
  }
  // The change read the volume: a row that read nothing would test nothing.
  EXPECT_GT(readSectors, 2000u);
}

const ShiftReadsRow kShiftReadsRows[] = {
    {"down_1k", 1024, 4096, 2048, 8},
    {"up_1k", 1024, 4096, 6144, 8},
};

INSTANTIATE_TEST_SUITE_P(Table, Ext3HostShiftReads, ::testing::ValuesIn(kShiftReadsRows),
                         [](const ::testing::TestParamInfo<ShiftReadsRow>& info) { return std::string(info.param.name); });

}  // namespace
