// An ext4 (made by mkfs.ext4 -O ^metadata_csum -d) shrinks in place through
// resize-volume on a dos image sfdisk made: a dry run writes nothing and
// names the planned extent; a commit leaves the entry at the new size, the
// block count dumpe2fs -h reads matches it, e2fsck -fn finds the volume
// clean and debugfs reads every file back with the source's bytes, links,
// symlink and attribute. A shrink the engine does not do fails naming the
// image and the reason, with nothing written.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tests/hostlibs/host/host_file_system_tools.h"
#include "tests/hostlibs/host/host_image_test.h"
#include "tests/support/sfdisk_entries.h"

namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;

constexpr uint64_t kShrinkStart = 2048;
constexpr uint64_t kShrinkSectorsPerMiB = 2048;
// The ext4 fills its partition; 1 KiB blocks, so 8 MiB groups.
constexpr uint64_t kShrinkVolumeMiB = 48;
constexpr uint64_t kShrinkImageBytes = 80ull << 20;

// `bytes` of a pattern seeded by `seed`.
std::string ShrinkPattern(uint64_t bytes, uint32_t seed) {
  std::string data(bytes, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : data) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return data;
}

void WriteShrinkFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  ASSERT_TRUE(out.good()) << path;
}

class HostExt4Shrink : public TestSupport::HostImageTest {
 protected:
  // The source tree and, by ext4 path, the bytes each file must hold.
  void MakeTree(int files) {
    tree_ = dir_ / "tree";
    ASSERT_EQ(RunProgram({"mkdir", "-p", tree_ + "/docs/deep", tree_ + "/links", tree_ + "/many"}).status, 0);
    const std::vector<std::pair<std::string, uint64_t>> sized = {
        {"/docs/empty", 0}, {"/docs/one", 1}, {"/docs/twelve", 12 * 1024}, {"/docs/deep/medium", 300 * 1024 + 11},
        {"/large", 2 * 1024 * 1024 + 77}};
    uint32_t seed = 1;
    for (const auto& [path, bytes] : sized) Add(path, ShrinkPattern(bytes, seed++));
    for (int i = 0; i < files; ++i) Add("/many/f" + std::to_string(i), ShrinkPattern((i * 37) % 3000, 100 + i));
    ASSERT_EQ(RunProgram({"ln", tree_ + "/docs/twelve", tree_ + "/links/twelve-again"}).status, 0);
    expected_["/links/twelve-again"] = expected_["/docs/twelve"];
    ASSERT_EQ(RunProgram({"ln", "-s", "../docs/deep/medium", tree_ + "/links/medium"}).status, 0);
  }
  void Add(const std::string& path, const std::string& data) {
    WriteShrinkFile(tree_ + path, data);
    expected_[path] = data;
  }
  // The ext4 made from the tree, written into partition 1 of a fresh dos
  // table whose entry fills it.
  void MakeImage(const std::vector<std::string>& options) {
    ASSERT_EQ(RunProgram({"truncate", "-s", "0", image_}).status, 0);
    ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(kShrinkImageBytes), image_}).status, 0);
    const std::string entry = "start=" + std::to_string(kShrinkStart) +
                              ", size=" + std::to_string(kShrinkVolumeMiB * kShrinkSectorsPerMiB) + ", type=83\n";
    const RunResult table = RunProgram({"sfdisk", "-q", image_}, "label: dos\n" + entry);
    ASSERT_EQ(table.status, 0) << table.err;
    volume_ = dir_ / "volume.img";
    std::remove(volume_.c_str());
    ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(kShrinkVolumeMiB << 20), volume_}).status, 0);
    std::vector<std::string> argv = {"mkfs.ext4", "-q", "-F", "-b", "1024", "-L", "SHRINK", "-d", tree_};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(volume_);
    const RunResult made = RunProgram(argv);
    ASSERT_EQ(made.status, 0) << made.out << made.err;
  }
  void Debugfs(const std::vector<std::string>& lines) {
    const std::string script = dir_ / "debugfs.cmds";
    {
      std::ofstream out(script);
      for (const std::string& l : lines) out << l << "\n";
    }
    const RunResult r = RunProgram({"debugfs", "-w", "-f", script, volume_});
    ASSERT_EQ(r.status, 0) << r.err;
    std::remove(script.c_str());
  }
  // An attribute, and a file of many extents high on the volume: written
  // into the holes left by removing every other one of many small files
  // that lie behind a filler taken away afterwards.
  void AddAttributeAndFragmentedFile(uint64_t fillerMiB) {
    const std::string filler = dir_ / "filler", small = dir_ / "small", fragmented = dir_ / "fragmented";
    WriteShrinkFile(filler, ShrinkPattern(fillerMiB << 20, 700));
    WriteShrinkFile(small, ShrinkPattern(4096, 701));
    const std::string frag = ShrinkPattern(1500 * 1024 + 3, 702);
    WriteShrinkFile(fragmented, frag);
    std::vector<std::string> lines = {"ea_set /docs/twelve user.note kept-through-the-shrink",
                                      "write " + filler + " /filler", "mkdir /frag"};
    constexpr int kSmall = 400;
    for (int i = 0; i < kSmall; ++i) lines.push_back("write " + small + " /frag/s" + std::to_string(i));
    for (int i = 0; i < kSmall; i += 2) lines.push_back("rm /frag/s" + std::to_string(i));
    lines.push_back("write " + fragmented + " /frag/file");
    lines.push_back("rm /filler");
    Debugfs(lines);
    expected_["/frag/file"] = frag;
    for (int i = 1; i < kSmall; i += 2) expected_["/frag/s" + std::to_string(i)] = ShrinkPattern(4096, 701);
    for (const std::string& f : {filler, small, fragmented}) std::remove(f.c_str());
  }
  void PlaceVolume() {
    HostTest::PutVolume(image_, volume_, kShrinkStart);
    std::remove(volume_.c_str());
  }
  std::string CutOut(uint64_t sectors) {
    const std::string copy = dir_ / "cut.img";
    std::remove(copy.c_str());
    HostTest::CopyPartition(image_, kShrinkStart, sectors, copy);
    return copy;
  }
  RunResult Resize(const std::string& size, bool commit) {
    std::vector<std::string> args = {"resize-volume", "--disk", "0", "--partition", "1", "--size", size};
    if (commit) args.push_back("--commit");
    return Host(args);
  }
  uint64_t EntrySize() {
    const std::vector<TestSupport::SfdiskDumpEntry> entries = TestSupport::SfdiskDumpEntries(image_);
    EXPECT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.empty() ? 0 : entries[0].start, kShrinkStart);
    return entries.empty() ? 0 : entries[0].size;
  }
  // The volume of `sectors` at partition 1: clean, of that many blocks, and
  // holding every file of the source with its bytes, links and attribute.
  void ExpectShrunkVolume(uint64_t sectors) {
    const std::string cut = CutOut(sectors);
    const RunResult checked = RunProgram({"e2fsck", "-fn", cut});
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    const std::map<std::string, std::string> fields = HostTest::Dumpe2fs(cut);
    ASSERT_EQ(fields.count("Block count"), 1u);
    EXPECT_EQ(std::stoull(fields.at("Block count")) * 2, sectors);
    EXPECT_EQ(fields.count("Filesystem volume name") ? fields.at("Filesystem volume name") : "", "SHRINK");
    const std::string out = dir_ / "dumped";
    for (const auto& [path, data] : expected_) {
      SCOPED_TRACE(path);
      std::remove(out.c_str());
      const RunResult dumped = RunProgram({"debugfs", "-R", "dump " + path + " " + out, cut});
      ASSERT_EQ(dumped.status, 0) << dumped.err;
      std::ifstream in(out, std::ios::binary);
      const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_TRUE(got == data) << got.size() << " bytes, not " << data.size();
    }
    std::remove(out.c_str());
    EXPECT_NE(RunProgram({"debugfs", "-R", "stat /docs/twelve", cut}).out.find("Links: 2"), std::string::npos);
    EXPECT_NE(RunProgram({"debugfs", "-R", "ea_get /docs/twelve user.note", cut}).out.find("kept-through-the-shrink"),
              std::string::npos);
    const RunResult link = RunProgram({"debugfs", "-R", "stat /links/medium", cut});
    EXPECT_NE(link.out.find("Type: symlink"), std::string::npos) << link.out;
    EXPECT_NE(link.out.find("../docs/deep/medium"), std::string::npos) << link.out;
  }

  std::string tree_;
  std::string volume_;
  std::map<std::string, std::string> expected_;
};

// 48 MiB to 32 MiB, with the fragmented file past the new end; then a grow
// back to 40 MiB and a shrink to 24 MiB again.
TEST_F(HostExt4Shrink, ShrinksWithEveryFileAndGrowsBack) {
  MakeTree(60);
  MakeImage({"-O", "^metadata_csum"});
  AddAttributeAndFragmentedFile(30);
  PlaceVolume();
  ASSERT_EQ(EntrySize(), kShrinkVolumeMiB * kShrinkSectorsPerMiB);

  struct Step {
    const char* size;
    uint64_t sectors;
  };
  const Step steps[] = {
      {"32M", 32 * kShrinkSectorsPerMiB}, {"40M", 40 * kShrinkSectorsPerMiB}, {"24M", 24 * kShrinkSectorsPerMiB}};
  uint64_t now = kShrinkVolumeMiB * kShrinkSectorsPerMiB;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.size);
    const std::string before = Sha256();
    const RunResult dry = Resize(step.size, false);
    ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
    EXPECT_NE(dry.out.find("will change partition 1 of disk 0 (start=2048 size=" + std::to_string(now)),
              std::string::npos)
        << dry.out;
    EXPECT_NE(dry.out.find("to start=2048 size=" + std::to_string(step.sectors) + " (" + step.size + ")"),
              std::string::npos)
        << dry.out;
    EXPECT_NE(dry.err.find("nothing was written"), std::string::npos) << dry.err;
    EXPECT_EQ(Sha256(), before);

    const RunResult done = Resize(step.size, true);
    ASSERT_EQ(done.status, 0) << done.out << done.err;
    EXPECT_EQ(EntrySize(), step.sectors);
    ExpectShrunkVolume(step.sectors);
    now = step.sectors;
  }
}

// What the engine does not shrink is refused, by the dry run as by the
// commit: the answer names the image and why on stderr, stdout stays empty
// and the image keeps its sha256.
TEST_F(HostExt4Shrink, RefusedShrinksNameTheImageAndTheReasonAndWriteNothing) {
  const char* const kInodesReason = "ext4 whose files use inodes in the groups a shrink removes is not shrunk here";
  const struct {
    const char* name;
    int files;
    std::vector<std::string> options;
    // debugfs marks the volume's last inode in use in the inode bitmap only.
    bool markLastInode;
    const char* size;
    const char* reason;
  } cases[] = {
      // Few inodes a group: the tree's files take inodes in the groups a
      // shrink to 24 MiB removes.
      {"inodes_in_removed_groups", 300, {"-O", "^metadata_csum", "-N", "384"}, false, "24M", kInodesReason},
      // The last group's count says free; its bitmap holds an inode.
      {"inode_in_the_last_groups_bitmap", 20, {"-O", "^metadata_csum,^uninit_bg"}, true, "32M", kInodesReason},
      {"metadata_csum", 20, {"-O", "metadata_csum"}, false, "32M",
       "ext4 with metadata_csum or bigalloc is not shrunk here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expected_.clear();
    ASSERT_EQ(RunProgram({"rm", "-rf", dir_ / "tree"}).status, 0);
    MakeTree(c.files);
    MakeImage(c.options);
    if (c.markLastInode) {
      const std::map<std::string, std::string> fields = HostTest::Dumpe2fs(volume_);
      ASSERT_EQ(fields.count("Inode count"), 1u);
      const std::string last = fields.at("Inode count");
      Debugfs({"seti <" + last + ">"});
      const RunResult tested = RunProgram({"debugfs", "-R", "testi <" + last + ">", volume_});
      ASSERT_NE(tested.out.find("is marked in use"), std::string::npos) << tested.out << tested.err;
    }
    PlaceVolume();
    const std::string before = Sha256();
    for (bool commit : {false, true}) {
      SCOPED_TRACE(commit ? "--commit" : "dry run");
      const RunResult run = Resize(c.size, commit);
      EXPECT_EQ(run.status, 1) << run.out << run.err;
      EXPECT_EQ(run.out, "");
      EXPECT_NE(run.err.find("disk.img"), std::string::npos) << run.err;
      EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
      EXPECT_EQ(Sha256(), before);
    }
    EXPECT_EQ(EntrySize(), kShrinkVolumeMiB * kShrinkSectorsPerMiB);
  }
}

}  // namespace
