// corvane_host's move-volume and copy-volume of an ext3, a FAT32 and an NTFS
// volume holding files into free space, killed (SIGKILL) the moment their
// record would become complete: every write sent straight to the disk has
// landed, nothing held back has. The disk holds the old table, no record,
// and nothing in the free space that libblkid takes for a file system (the
// target's first and last sectors wait with the table), so the same
// command run again, without --force, is not refused and ends in the new
// state: the table with the target, the volume clean there and every file
// read back with its bytes.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/hostlibs/host/host_data_move_support.h"
#include "tests/support/file_tree.h"
#include "tests/support/process.h"

extern char** environ;

namespace {

using namespace HostTest::DataMove;

constexpr uint64_t kStart = 2048;
constexpr uint64_t kVolume = 131072;  // 64 MiB: room for FAT32 with clusters of one sector
constexpr uint64_t kTarget = kStart + kVolume;
constexpr uint64_t kImageSectors = kTarget + kVolume + 2048;

struct Case {
  const char* name;
  Fs fs;
  const char* type;
  bool move;
};

const Case kCases[] = {
    {"ext3_move", Fs::kExt3, "83", true},  {"ext3_copy", Fs::kExt3, "83", false},
    {"fat32_move", Fs::kFat32, "c", true}, {"fat32_copy", Fs::kFat32, "c", false},
    {"ntfs_move", Fs::kNtfs, "7", true},   {"ntfs_copy", Fs::kNtfs, "7", false},
};

std::string Ran(const std::vector<std::string>& argv, const std::string& input = "") {
  const RunResult r = input.empty() ? RunProgram(argv) : RunProgram(argv, input);
  return r.status == 0 ? "" : argv[0] + ": " + r.out + r.err;
}

class HostTargetLast : public ::testing::TestWithParam<Case> {
 protected:
  std::vector<std::string> Env(const std::vector<std::string>& extra) const {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.rfind("CORVANE_STATE_DIR=", 0) != 0 && entry.rfind("LD_PRELOAD=", 0) != 0 &&
          entry.rfind("ASAN_OPTIONS=", 0) != 0)
        env.push_back(entry);
    }
    env.push_back("CORVANE_STATE_DIR=" + state_);
    // A preloaded library then comes before the sanitizer's runtime.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                  "verify_asan_link_order=0");
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  std::vector<std::string> Host(const std::vector<std::string>& rest) const {
    std::vector<std::string> argv{CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", image_,
                                  "--state-dir", state_};
    argv.insert(argv.end(), rest.begin(), rest.end());
    return argv;
  }
  // The number view gives the free space at kTarget.
  std::string FreeAtTarget() const {
    const Hosted view = RunHost(Host({"view"}), Env({}), dir_.Path());
    std::istringstream lines(view.out);
    for (std::string line; std::getline(lines, line);) {
      unsigned index = 0;
      unsigned long long start = 0, end = 0, size = 0;
      if (std::sscanf(line.c_str(), " %u %llu %llu %llu", &index, &start, &end, &size) == 4 && start == kTarget)
        return std::to_string(index);
    }
    ADD_FAILURE() << "no free space at " << kTarget << " in: " << Show(view);
    return "";
  }
  // The file systems and RAID members libblkid finds in the free space at
  // kTarget and in the whole image.
  std::string FreeSpaceSignatures() const {
    std::string found;
    for (const std::vector<std::string>& where :
         {std::vector<std::string>{"-O", std::to_string(kTarget * 512), "-S", std::to_string(kVolume * 512)},
          std::vector<std::string>{}}) {
      std::vector<std::string> argv{"blkid", "-p", "-o", "export", "-u", "filesystem,raid"};
      argv.insert(argv.end(), where.begin(), where.end());
      argv.push_back(image_);
      std::istringstream lines(RunProgram(argv).out);
      for (std::string line; std::getline(lines, line);)
        if (line.rfind("TYPE=", 0) == 0) found += line + (where.empty() ? " in the image " : " in the free space ");
    }
    return found;
  }

  TestSupport::TempDir dir_{"corvane-target-last"};
  std::string image_ = dir_.Path() + "/disk.img";
  std::string state_ = dir_.Path() + "/state";
};

TEST_P(HostTargetLast, KilledBeforeTheRecordIsCompleteTheSameCommandRunsAgainAndEndsInTheNewState) {
  const Case& c = GetParam();
  const std::string tree = dir_.Path() + "/tree", volume = dir_.Path() + "/volume.img";
  const FileDigests files = TestSupport::WriteTree(tree);
  ASSERT_EQ(Ran({"truncate", "-s", std::to_string(kVolume * 512), volume}), "");
  ASSERT_EQ(MakeVolume(c.fs, volume, tree, kStart, dir_.Path()), "");
  const uint64_t fsBytes = FileSystemBytes(c.fs, volume);
  ASSERT_EQ(Ran({"truncate", "-s", std::to_string(kImageSectors * 512), image_}), "");
  ASSERT_EQ(Ran({"sfdisk", "-q", image_},
                "label: dos\nstart=" + std::to_string(kStart) + ", size=" + std::to_string(kVolume) +
                    ", type=" + c.type + "\n"),
            "");
  ASSERT_EQ(Ran({"dd", "if=" + volume, "of=" + image_, "bs=512", "seek=" + std::to_string(kStart),
                 "conv=notrunc,sparse", "status=none"}),
            "");
  const Table before = ReadTable(image_);
  const std::string space = FreeAtTarget();
  ASSERT_FALSE(space.empty());
  const std::vector<std::string> change{c.move ? "move-volume" : "copy-volume", "--disk", "0", "--partition", "1",
                                        "--to-disk", "0", "--free", space, "--commit"};

  const Hosted killed =
      RunHost(Host(change), Env({std::string("LD_PRELOAD=") + CORVANE_TEST_KILL_AT_RECORD}), dir_.Path());
  ASSERT_EQ(killed.signal, SIGKILL) << "the host was not stopped at its record: " << Show(killed);
  EXPECT_EQ(Describe(ReadTable(image_)), Describe(before));
  EXPECT_TRUE(FilesEnding(state_, ".resume").empty()) << "a record is complete";
  EXPECT_EQ(FreeSpaceSignatures(), "");
  const Verdict old = CheckVolume(c.fs, image_, kStart, kVolume, fsBytes, files, dir_.Path());
  EXPECT_EQ(old.problem, "") << "the source after the kill";

  const Hosted again = RunHost(Host(change), Env({}), dir_.Path());
  ASSERT_TRUE(again.exited && again.status == 0) << "the same command again: " << Show(again);
  Table expected = before;
  if (c.move) expected.entries.erase({kStart, kVolume, c.type});
  expected.entries.insert({kTarget, kVolume, c.type});
  EXPECT_EQ(Describe(ReadTable(image_)), Describe(expected));
  // The size the copy's file system has is the kill test's to judge (a
  // FAT32 copy comes out two sectors short): here, that it is whole.
  const std::string part = dir_.Path() + "/part.img";
  ASSERT_EQ(Ran({"dd", "if=" + image_, "of=" + part, "bs=512", "skip=" + std::to_string(kTarget),
                 "count=" + std::to_string(kVolume), "conv=sparse", "status=none"}),
            "");
  const uint64_t copyBytes = FileSystemBytes(c.fs, part);
  EXPECT_TRUE(copyBytes <= fsBytes && copyBytes + 4096 > fsBytes) << copyBytes << " bytes of " << fsBytes;
  const Verdict made = CheckVolume(c.fs, image_, kTarget, kVolume, copyBytes, files, dir_.Path());
  EXPECT_EQ(made.problem, "") << "the copy at " << kTarget;
  EXPECT_TRUE(FilesEnding(state_, ".resume").empty()) << "a record is left";
}

INSTANTIATE_TEST_SUITE_P(Changes, HostTargetLast, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
