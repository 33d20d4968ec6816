// FAT12, FAT16 and FAT32 partitions cloned through the transmitter and the
// receiver onto targets smaller and larger than the source, each target
// naming the kind it is resized as. The received volume spans its target,
// names the target's start as its hidden sectors, passes fsck.fat -n -v,
// and holds the same tree as the source, byte for byte. The source is
// read in full first, as a copy does: only then does its record carry the
// end of its used clusters, which a smaller target must hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "resizer/clone_transmitter.h"
#include "resizer/volume_description.h"
#include "tests/resizer/clone/clone_test_support.h"
#include "tests/support/scratch_disk.h"

namespace {

using namespace CloneTestSupport;

// Nested folders, long and short names, an empty file, a file of exactly
// 64 KiB (a multiple of every cluster size used here) and odd sizes.
void FillTree(const std::string& dir) {
  Run({"mkdir", "-p", dir + "/Documents and Settings/Deeper Folder/leaf", dir + "/SHORT/X"});
  RawImageSupport::Truncate(dir + "/EMPTY.TXT", 0);
  const std::vector<std::pair<std::string, uint64_t>> files = {
      {"/A Long File Name.data", 70001},
      {"/EXACT.BIN", 65536},
      {"/SHORT/X/F1.TXT", 1},
      {"/SHORT/second file with a long name", 200000},
      {"/Documents and Settings/Deeper Folder/leaf/last one.txt", 33333},
      {"/Documents and Settings/readme", 4097},
  };
  uint32_t seed = 11;
  for (const auto& f : files) {
    RawImageSupport::Truncate(dir + f.first, 0);
    RawImageSupport::WriteBytes(dir + f.first, 0, RawImageSupport::Pattern(f.second, seed++));
  }
}

// The volume's tree copied out with mcopy into `out`.
std::string CopyOut(const std::string& volume, const std::string& out) {
  Run({"mkdir", "-p", out});
  const TestSupport::RunResult r = TestSupport::RunProgram({"mcopy", "-s", "-n", "-m", "-i", volume, "::*", out});
  return r.status == 0 ? "" : "mcopy: " + r.err + r.out;
}

// fsck.fat -n -v: "" when it exits 0 and says nothing but the boot
// sector's description, its passes and the summary.
std::string VerboseFatCheck(const std::string& volume) {
  const TestSupport::RunResult r = TestSupport::RunProgram({"fsck.fat", "-n", "-v", volume});
  if (r.status != 0) return "fsck.fat exit " + std::to_string(r.status) + ": " + r.out + r.err;
  if (!r.err.empty()) return "fsck.fat said: " + r.err;
  std::istringstream in(r.out);
  std::string line;
  bool describing = false, summary = false;
  while (std::getline(in, line)) {
    if (line == "Boot sector contents:") {
      describing = true;
      continue;
    }
    if (line.rfind("Checking ", 0) == 0) {
      describing = false;
      continue;
    }
    if (describing || line.empty() || line.rfind("fsck.fat ", 0) == 0) continue;
    if (line.rfind(volume + ": ", 0) == 0 && line.find(" files, ") != std::string::npos) {
      summary = true;
      continue;
    }
    return "fsck.fat said: " + line;
  }
  return summary ? "" : "fsck.fat gave no summary: " + r.out;
}

struct Case {
  const char* name;
  std::vector<std::string> mkfs;
  uint32_t fsType;
  uint64_t sourceSectors;
  uint64_t targetSectors;
  // The FAT entry widths the received volume may have: kind 13 may come
  // back as FAT12 or FAT16, as its new size allows.
  std::vector<uint32_t> entryBits;
};

TEST(CloneFatResized, FatPartitionsArriveResizedOntoSmallerAndLargerTargets) {
  resizer::RegisterProcessors();
  const std::vector<Case> cases = {
      {"FAT12 shrunk", {"-F", "12", "-s", "8"}, 13, 16384, 12288, {12, 16}},
      {"FAT12 grown", {"-F", "12", "-s", "8"}, 13, 16384, 24576, {12, 16}},
      {"FAT16 shrunk", {"-F", "16", "-s", "4"}, 13, 65536, 49152, {12, 16}},
      {"FAT16 grown", {"-F", "16", "-s", "4"}, 13, 65536, 98304, {12, 16}},
      {"FAT32 shrunk", {"-F", "32", "-s", "1"}, 14, 131072, 100000, {32}},
      {"FAT32 grown", {"-F", "32", "-s", "1"}, 14, 131072, 200000, {32}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestSupport::TempDir dir("clone-fat-resized");
    const std::string content = dir.Path() + "/content";
    FillTree(content);
    const Place from{2048, c.sourceSectors}, to{4096, c.targetSectors};
    const std::string sourceDisk = MakeDisk(dir.Path(), "source.img", from.start + from.sectors, {from}, {true});
    const std::string targetDisk = MakeDisk(dir.Path(), "target.img", to.start + to.sectors, {to}, {true});
    const std::string volume = dir.Path() + "/volume.fat";
    RawImageSupport::Truncate(volume, from.sectors * 512);
    std::vector<std::string> mkfs = {"mkfs.fat", "-n", "CLONED", "-i", "5eed1234"};
    mkfs.insert(mkfs.end(), c.mkfs.begin(), c.mkfs.end());
    mkfs.push_back(volume);
    CloneTestSupport::Run(mkfs);
    CloneTestSupport::Run({"mcopy", "-s", "-i", volume, content + "/Documents and Settings", content + "/SHORT",
                           content + "/EMPTY.TXT", content + "/A Long File Name.data", content + "/EXACT.BIN", "::/"});
    PlaceFile(sourceDisk, volume, from);
    const std::string before = Sha256(sourceDisk);

    TestSupport::FileSimpleDisk source(sourceDisk, 512, false);
    TestSupport::FileSimpleDisk target(targetDisk, TestSupport::ScratchDisk(512));
    resizer::PartitionInformation record;
    record.Drive = &source;
    record.Start = from.start;
    record.Size = from.sectors;
    record.FSType = c.fsType;
    const Common::Error read = resizer::CheckInformation(record);
    ASSERT_FALSE(read.Failed()) << TextOf(read);

    std::unique_ptr<resizer::CloneTransmitter> transmitter;
    ASSERT_FALSE(
        resizer::CloneTransmitter::Create(
            std::unique_ptr<o_file>(new ReceivingSink({Target{&target, to.start, to.sectors, c.fsType}})), transmitter)
            .Failed());
    resizer::VolumeDescription description;
    transmitter->AddImage(1, record, description, false);
    const Common::Error committed = transmitter->Commit(nullptr, nullptr, nullptr);
    transmitter.reset();
    EXPECT_EQ(Sha256(sourceDisk), before);
    EXPECT_FALSE(committed.Failed()) << TextOf(committed) << " / " << TextOf(committed.Reason());
    if (committed.Failed()) continue;

    const std::string received = CutOut(targetDisk, to, dir.Path() + "/received.fat");
    EXPECT_EQ(VerboseFatCheck(received), "");
    const std::string check = TestSupport::RunProgram({"fsck.fat", "-n", "-v", received}).out;
    std::smatch bits;
    ASSERT_TRUE(std::regex_search(check, bits, std::regex(R"(FATs, (\d+) bit entries)"))) << check;
    EXPECT_NE(std::find(c.entryBits.begin(), c.entryBits.end(), std::stoul(bits[1])), c.entryBits.end()) << check;

    // The boot sector spans the target and names where it starts.
    const std::vector<uint8_t> boot = RawImageSupport::ReadBytes(received, 0, 512);
    const uint32_t small = Common::GetLE16(boot.data() + 19);
    const uint64_t total = small != 0 ? small : Common::GetLE32(boot.data() + 32);
    EXPECT_LE(total, to.sectors);
    EXPECT_GT(total, to.sectors - 64);
    EXPECT_EQ(Common::GetLE32(boot.data() + 28), to.start);
    const std::string label = TestSupport::RunProgram({"mlabel", "-s", "-i", received, "::"}).out;
    EXPECT_NE(label.find("CLONED"), std::string::npos) << label;

    ASSERT_EQ(CopyOut(volume, dir.Path() + "/before"), "");
    ASSERT_EQ(CopyOut(received, dir.Path() + "/after"), "");
    const TestSupport::RunResult diff =
        TestSupport::RunProgram({"diff", "-r", dir.Path() + "/before", dir.Path() + "/after"});
    EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
    // The tree copied out is the one that went in.
    const TestSupport::RunResult same = TestSupport::RunProgram({"diff", "-r", content, dir.Path() + "/after"});
    EXPECT_EQ(same.status, 0) << same.out << same.err;
  }
}

}  // namespace
