// Persistent identifiers over the local computer: an MBR image laid out by
// sfdisk and a GPT image laid out by sgdisk, served by the device-table
// stand-in. Every computer, device, portion and group answers its text, the
// disks and partitions as sfdisk reads them, and a second load answers the
// same texts.
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.h"
#include "engine/model/computer.h"
#include "engine/model/os_manager.h"
#include "tests/engine/model/local_computer_rig.h"
#include "tests/engine/platform/platform_images.h"
#include "tests/support/process.h"

namespace {

using Fdisk::WiseObject;
using TestSupport::RunProgram;
using TestSupport::RunResult;

// What one load answers, held as plain strings so it outlives the objects it was read from. Sets
// make the comparison independent of enumeration order; a new field must join operator== too, or a
// change in it goes unseen.
struct Texts {
  std::string computer;
  std::set<std::string> devices, portions, groups, systems;
  bool operator==(const Texts& o) const {
    return computer == o.computer && devices == o.devices && portions == o.portions && groups == o.groups &&
           systems == o.systems;
  }
};

// Returns void because gtest's ASSERT macros require it. A handle that no longer locks fails the
// test but ends only this call, so the caller goes on with a partly filled set.
template <class Map, class Set>
void Collect(const Map& handles, Set& into) {
  for (const auto& entry : handles) {
    const auto object = entry.second.Lock();
    ASSERT_TRUE(object);
    const std::string text = object->GetPersistentID();
    EXPECT_FALSE(text.empty());
    // insert reports false for a text already there, so two objects sharing one text fail instead
    // of merging into one entry.
    EXPECT_TRUE(into.insert(text).second) << "a text answered twice: " << text;
  }
}

class PersistentIdTest : public PlatformTest::LocalComputerTest<> {
 protected:
  void SetUp() override {
    ImageTableTest::SetUp();
    mbr_ = dir_ / "mbr.img";
    gpt_ = dir_ / "gpt.img";
    PlatformTest::MakeSparse(mbr_, 32u << 20);
    PlatformTest::MakeSparse(gpt_, 32u << 20);
    // The third entry starts at 12288, inside the extended one that spans sectors 10240 to 30719,
    // so it is a logical partition.
    const RunResult mbr = RunProgram({PlatformTest::SbinTool("sfdisk"), "-q", "--no-reread", mbr_},
                                     "label: dos\nlabel-id: 0x1234abcd\n\nstart=2048, size=8192, type=83\n"
                                     "start=10240, size=20480, type=5\nstart=12288, size=4096, type=7\n");
    ASSERT_EQ(mbr.status, 0) << mbr.err;
    // A start of 0 lets sgdisk choose the place; +4M and +8M are lengths, 8192 and 16384 sectors
    // of 512 bytes.
    const RunResult gpt = RunProgram({PlatformTest::SbinTool("sgdisk"), "-U", "6B1F3C2A-9D4E-4F10-8A2B-3C4D5E6F7081",
                                      "-n", "1:2048:+4M", "-n", "2:0:+8M", gpt_});
    ASSERT_EQ(gpt.status, 0) << gpt.err;
    SetManifest({mbr_ + " 512", gpt_ + " 512"});
  }

  // Fatal assertions cannot be used in a function returning a value, so a failed open gives back
  // empty texts and the caller has to check local_ itself. Each call opens the computer again.
  Texts Load() {
    OpenLocalComputer();
    Texts texts;
    if (!local_) return texts;
    texts.computer = local_->GetPersistentID();
    Collect(local_->EnumerateDevices(), texts.devices);
    Collect(local_->EnumeratePortions(), texts.portions);
    Collect(local_->EnumeratePortionGroups(), texts.groups);
    for (const auto& system : local_->GetOSManager().GetOperatingSystems()) {
      const std::string text = system->GetPersistentID();
      EXPECT_FALSE(text.empty());
      texts.systems.insert(text);
    }
    return texts;
  }

  std::string Marker() const { return "marker=( " + Common::ToUtf8(local_->GetName()) + " ) "; }

  // sfdisk's partitions of an image: start and size in sectors.
  static std::vector<std::pair<uint64_t, uint64_t>> Partitions(const std::string& image) {
    // Python turns the JSON into lines such as 2048 8192, which the stream reads in pairs; a table
    // without partitions gives no rows.
    const RunResult r = RunProgram({"python3", "-c",
                                    "import json,sys\n"
                                    "t=json.load(sys.stdin)['partitiontable']\n"
                                    "for p in t.get('partitions',[]): print(p['start'], p['size'])\n"},
                                   TestSupport::ToolOutput({PlatformTest::SbinTool("sfdisk"), "--json", image}));
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::pair<uint64_t, uint64_t>> rows;
    std::istringstream in(r.out);
    uint64_t start = 0, size = 0;
    while (in >> start >> size) rows.emplace_back(start, size);
    return rows;
  }
  // The trailing newline is cut because the id goes between brackets in an expected text. The MBR
  // image's 0x1234abcd, read by stoul in base 16 with its prefix, becomes 305441741 there.
  static std::string DiskId(const std::string& image) {
    std::string id = TestSupport::ToolOutput({PlatformTest::SbinTool("sfdisk"), "--disk-id", image});
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return id;
  }

  std::string mbr_, gpt_;
};

TEST_F(PersistentIdTest, EveryObjectAnswersItsTextAndASecondLoadAnswersTheSame) {
  const Texts first = Load();
  ASSERT_TRUE(local_);
  const std::string marker = Marker();
  EXPECT_EQ(first.computer, marker + "item={ type=[ computer ] }");

  // The disks by their signatures: the MBR's as a decimal number, the GPT's
  // disk GUID as sfdisk prints it.
  const std::string mbrDisk = "item={ type=[ disk ] serial=[ " +
                              std::to_string(std::stoul(DiskId(mbr_), nullptr, 16)) + " ] }";
  const std::string gptDisk = "item={ type=[ disk ] serial=[ " + DiskId(gpt_) + " ] }";
  // Whole sets are compared, so an extra device fails as well as a missing one.
  EXPECT_EQ(first.devices, (std::set<std::string>{marker + mbrDisk, marker + gptDisk}));

  // Every partition sfdisk lists is a portion of its scheme on its disk.
  const auto portion = [&](uint32_t ps, const std::string& disk, uint64_t start, uint64_t size) {
    return marker + "item={ type=[ portion ] ps=[ " + std::to_string(ps) + " ] subs_count=[ 1 ] sub=[ device=[ " +
           disk + " ] start=[ " + std::to_string(start) + " ] size=[ " + std::to_string(size) + " ] ] }";
  };
  size_t listed = 0;
  for (const auto& [image, ps, disk] : std::vector<std::tuple<std::string, uint32_t, std::string>>{
           {mbr_, 2, mbrDisk}, {gpt_, 8, gptDisk}}) {
    for (const auto& row : Partitions(image)) {
      if (ps == 2 && row.first == 10240) continue;  // the extended container holds the logical
      EXPECT_EQ(first.portions.count(portion(ps, disk, row.first, row.second)), 1u)
          << image << " " << row.first << "+" << row.second;
      ++listed;
    }
  }
  // Guards against loops that compared nothing: two rows remain for the MBR image, at 2048 and
  // 12288, once the container is skipped, and two for the GPT image.
  EXPECT_EQ(listed, 4u);
  // rfind with position 0 matches only at the start. Portions sfdisk does not list may be present;
  // only this prefix is asked of them.
  for (const std::string& text : first.portions) EXPECT_EQ(text.rfind(marker + "item={ type=[ portion ] ps=[ ", 0), 0u);

  // Each disk's scheme group names the disk.
  EXPECT_EQ(first.groups.count(marker + "item={ type=[ group ] device=[ " + mbrDisk + " ] }"), 1u);
  EXPECT_EQ(first.groups.count(marker + "item={ type=[ group ] device=[ " + gptDisk + " ] }"), 1u);

  const Texts second = Load();
  EXPECT_TRUE(second == first) << "a second load answers other texts";
}

}  // namespace
