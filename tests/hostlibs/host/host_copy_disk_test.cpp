// copy-disk end to end over the real plug-in: an MBR disk with a primary
// ext4 (active) and a logical FAT32, in entries whose type names no file
// system, copied onto an empty image of the same size. Without --commit neither image changes; after it sfdisk
// reads the source's entries (sizes, types, boot flag, primary or logical)
// on the target at the places the engine aligned them to and verifies the
// table, each copy cut out passes e2fsck or fsck.fat, the raw one holds the
// source's bytes, and --exact gives the target the source's disk id.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/hostlibs/host/host_file_system_tools.h"
#include "tests/hostlibs/host/host_image_test.h"

namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;

constexpr uint64_t kImageBytes = 96ull << 20;
constexpr uint64_t kExtStart = 2048, kExtSectors = 32768;
// A FAT32 needs its clusters: 40 MiB at one sector each.
constexpr uint64_t kFatStart = 38912, kFatSectors = 81920;

class HostCopyDisk : public TestSupport::HostImageTest {
 protected:
  void Layout(const std::string& extType, const std::string& fatType) {
    target_ = dir_ / "target.img";
    for (const std::string& image : {image_, target_}) {
      ASSERT_EQ(RunProgram({"truncate", "-s", "0", image}).status, 0);
      ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(kImageBytes), image}).status, 0);
    }
    const std::string script = "label: dos\nstart=" + std::to_string(kExtStart) + ", size=" +
                               std::to_string(kExtSectors) + ", type=" + extType + ", bootable\nstart=36864, type=5\n" +
                               "start=" + std::to_string(kFatStart) + ", size=" + std::to_string(kFatSectors) +
                               ", type=" + fatType + "\n";
    RunResult r = RunProgram({"sfdisk", "-q", image_}, script);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string content = dir_ / "content";
    ASSERT_EQ(RunProgram({"mkdir", "-p", content}).status, 0);
    ASSERT_EQ(RunProgram({"sh", "-c", "seq 1 20000 > '" + content + "/numbers.txt'"}).status, 0);
    r = RunProgram({"mkfs.ext4", "-q", "-F", "-d", content, "-E", "offset=" + std::to_string(kExtStart * 512), image_,
                    std::to_string(kExtSectors / 2) + "k"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = RunProgram({"mkfs.fat", "-F", "32", "-S", "512", "-s", "1", "--offset", std::to_string(kFatStart), image_,
                    std::to_string(kFatSectors / 2)});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  RunResult Copy(bool exact, bool commit) {
    std::vector<std::string> args = {"--image", target_, "copy-disk", "--disk", "0", "--to-disk", "1"};
    if (exact) args.push_back("--exact");
    if (commit) args.push_back("--commit");
    return Host(args);
  }
  struct Entry {
    int number = 0;
    uint64_t start = 0, size = 0;
    std::string type;
    bool bootable = false;
  };
  // sfdisk's entries of an image, and its disk id.
  static std::vector<Entry> Entries(const std::string& image, std::string* id = nullptr) {
    std::vector<Entry> entries;
    std::istringstream in(RunProgram({"sfdisk", "--dump", image}).out);
    for (std::string line; std::getline(in, line);) {
      if (line.compare(0, 10, "label-id: ") == 0 && id != nullptr) *id = line.substr(10);
      if (line.compare(0, image.size(), image) != 0 || line.find(" : start=") == std::string::npos) continue;
      Entry e;
      e.number = std::stoi(line.substr(image.size()));
      e.start = std::stoull(line.substr(line.find("start=") + 6));
      e.size = std::stoull(line.substr(line.find("size=") + 5));
      const size_t type = line.find("type=") + 5;
      e.type = line.substr(type, line.find_first_of(", ", type) - type);
      e.bootable = line.find("bootable") != std::string::npos;
      entries.push_back(e);
    }
    return entries;
  }
  std::string Cut(const std::string& image, uint64_t start, uint64_t sectors, const std::string& name) {
    const std::string copy = dir_ / name;
    std::remove(copy.c_str());
    HostTest::CopyPartition(image, start, sectors, copy);
    return copy;
  }
  std::string Sha(const std::string& file) { return RunProgram({"sha256sum", file}).out.substr(0, 64); }
  std::string target_;
};

TEST_F(HostCopyDisk, AnMbrCopyQueuesWithoutWritingAndCommitsTheSourcesEntries) {
  // exact: the target takes the source's disk id as well.
  for (const bool exact : {false, true}) {
    SCOPED_TRACE(exact ? "--exact" : "own disk id");
    Layout(HostTest::kRawDosType, HostTest::kRawDosType);
    const std::string source = Sha(image_), target = Sha(target_);

    const RunResult queued = Copy(exact, false);
    ASSERT_EQ(queued.status, 0) << queued.out << queued.err;
    EXPECT_NE(queued.out.find("copy-disk: will copy disk 0 (dos, 3 partitions) onto disk 1"), std::string::npos)
        << queued.out;
    EXPECT_NE(queued.err.find("nothing was written"), std::string::npos) << queued.err;
    EXPECT_EQ(Sha(image_), source);
    EXPECT_EQ(Sha(target_), target);

    const RunResult done = Copy(exact, true);
    // Two disks with one identifier: the engine asks for the machine to be
    // switched off, which the host only reports over images.
    ASSERT_EQ(done.status, exact ? 3 : 0) << done.out << done.err;
    EXPECT_EQ(done.err.find("the engine asks to power off the machine: ") != std::string::npos, exact) << done.err;
    EXPECT_FALSE(Recorded()) << Record();
    EXPECT_NE(done.out.find("copy-disk: copied disk 0"), std::string::npos) << done.out;
    EXPECT_EQ(Sha(image_), source) << "the source is never written";
    std::string sourceId, targetId;
    const std::vector<Entry> from = Entries(image_, &sourceId);
    const std::vector<Entry> onto = Entries(target_, &targetId);
    const std::string dump = RunProgram({"sfdisk", "--dump", target_}).out;
    ASSERT_EQ(onto.size(), from.size()) << dump;
    for (size_t i = 0; i < from.size(); ++i) {
      EXPECT_EQ(onto[i].number, from[i].number) << dump;
      EXPECT_EQ(onto[i].type, from[i].type) << dump;
      EXPECT_EQ(onto[i].bootable, from[i].bootable) << dump;
      // The extended container is laid out anew around its logicals.
      if (from[i].type != "5") EXPECT_EQ(onto[i].size, from[i].size) << dump;
    }
    EXPECT_EQ(targetId == sourceId, exact) << sourceId << " " << targetId;
    const RunResult verified = RunProgram({"sfdisk", "--verify", target_});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;

    // Each copy, cut out where the target's table puts it.
    struct Copied {
      int number;
      uint64_t start, sectors;
      bool fat;
    };
    for (const Copied& c : {Copied{1, kExtStart, kExtSectors, false}, Copied{5, kFatStart, kFatSectors, true}}) {
      SCOPED_TRACE(c.number);
      const Entry* placed = nullptr;
      for (const Entry& e : onto)
        if (e.number == c.number) placed = &e;
      ASSERT_NE(placed, nullptr) << dump;
      const std::string copy = Cut(target_, placed->start, c.sectors, "copy.img");
      const RunResult fsck = c.fat ? RunProgram({"fsck.fat", "-n", copy}) : RunProgram({"e2fsck", "-fn", copy});
      EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
      // The ext4 travels as raw sectors, byte for byte; the engine knows
      // the FAT32 by its boot sector whatever the entry's type and copies it
      // through its own processor, which rewrites its tables.
      if (!c.fat) {
        const RunResult compared = RunProgram({"cmp", copy, Cut(image_, c.start, c.sectors, "original.img")});
        EXPECT_EQ(compared.status, 0) << compared.out << compared.err;
      }
    }
  }
}

TEST_F(HostCopyDisk, UsageAndDisksTheViewLacksAreRefusedWithoutWriting) {
  Layout("83", "c");
  const std::string source = Sha(image_), target = Sha(target_);
  struct Refusal {
    std::vector<std::string> args;
    const char* said;
  };
  for (const Refusal& r : {Refusal{{"copy-disk", "--disk", "0"}, "--to-disk"},
                           Refusal{{"copy-disk", "--disk", "0", "--to-disk", "0", "--commit"}, "same disk"},
                           Refusal{{"copy-disk", "--disk", "0", "--to-disk", "7", "--commit"}, "no disk 7"}}) {
    std::vector<std::string> args = {"--image", target_};
    args.insert(args.end(), r.args.begin(), r.args.end());
    const RunResult refused = Host(args);
    EXPECT_NE(refused.status, 0) << refused.out;
    EXPECT_NE(refused.err.find(r.said), std::string::npos) << refused.err;
  }
  EXPECT_EQ(Sha(image_), source);
  EXPECT_EQ(Sha(target_), target);
}

}  // namespace
