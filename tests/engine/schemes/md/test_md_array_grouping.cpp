// The grouping of md members into arrays against the plain rule it stands
// for: each member joins the first array, in the order they were opened,
// whose superblock is of the same array, else opens one. Seeded random
// devices in memory with blocks of every version, and counts of the
// comparisons as the candidates grow.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "engine/core/base/wise_ptr.h"
#include "engine/platform/simple_disk.h"
#include "engine/schemes/md/md_arrays.h"
#include "tests/engine/schemes/md/md_images.h"

namespace {

using namespace Fdisk::MD;

// A device of zeros but for the 4096-byte blocks put on it.
class BlockDisk : public Fdisk::SimpleDisk {
 public:
  explicit BlockDisk(uint64_t sectors) { SetGeometry(512, sectors - 1, Fdisk::Locus{63, 255, 0}); }
  void Put(uint64_t sector, const std::vector<uint8_t>& block) { blocks_[sector] = block; }
  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    if (op != Fdisk::DiskOp::Read) return Common::Error();
    uint8_t* out = static_cast<uint8_t*>(buffer);
    std::memset(out, 0, count * 512);
    for (const auto& block : blocks_) {
      const uint64_t begin = std::max(first, block.first);
      const uint64_t end = std::min(first + count, block.first + block.second.size() / 512);
      if (begin < end)
        std::memcpy(out + (begin - first) * 512, block.second.data() + (begin - block.first) * 512,
                    (end - begin) * 512);
    }
    return Common::Error();
  }

 private:
  std::map<uint64_t, std::vector<uint8_t>> blocks_;
};

constexpr uint64_t kSectors = 20480;

class DeviceMaker {
 public:
  DeviceMaker(uint32_t seed, uint32_t uuids) : random_(seed), uuids_(uuids) {}

  // Candidates with ids in ascending order and gaps; the devices are kept
  // alive by the maker.
  CandidateMap Candidates(uint32_t count, uint32_t after = 0) {
    CandidateMap candidates;
    uint32_t id = after;
    for (uint32_t i = 0; i < count; ++i) {
      id += 1 + random_() % 3;
      Fdisk::WiseObject<BlockDisk> disk(new BlockDisk(kSectors));
      // Up to two blocks, of any version, so the probe order decides.
      const uint32_t blocks = random_() % 3;
      for (uint32_t b = 0; b < blocks; ++b) PutBlock(*disk);
      disks_.push_back(disk);
      MDDiskEntry entry;
      entry.tag = i;
      entry.length = kSectors;
      entry.disk = Fdisk::WeakObject<Fdisk::SimpleDisk>(Fdisk::WiseObject<Fdisk::SimpleDisk>(disk));
      candidates.emplace(id, entry);
    }
    return candidates;
  }

 private:
  void PutBlock(BlockDisk& disk) {
    // Both versions draw their UUID from the same few bytes, so only the
    // version tells some of them apart.
    const uint32_t u = random_() % uuids_;
    const int version = int(random_() % 4);
    if (version == 3) {
      MdTest::Member90 m;
      m.uuid[0] = u;
      m.uuid[1] = m.uuid[2] = m.uuid[3] = 0;
      m.level = random_() % 2 == 0 ? 5 : 1;
      m.layout = random_() % 2;
      m.number = random_() % 3;
      disk.Put((kSectors & ~uint64_t(127)) - 128, MdTest::Block90(m, kSectors));
      return;
    }
    MdTest::Member1 m;
    std::memset(m.uuid, 0, sizeof m.uuid);
    std::memcpy(m.uuid, &u, sizeof u);
    m.minor = version;
    m.dataOffset = version == 0 ? 0 : 2048;
    // Fields the grouping does not read.
    m.level = random_() % 2 == 0 ? 5 : 0;
    m.devNumber = random_() % 3;
    disk.Put(MdTest::Place1(m.minor, kSectors), MdTest::Block1(m, kSectors));
  }

  std::mt19937 random_;
  uint32_t uuids_;
  std::vector<Fdisk::WiseObject<BlockDisk>> disks_;
};

// The rule itself: every array opened so far tried in turn.
std::vector<std::vector<uint32_t>> Pairwise(const CandidateMap& candidates) {
  std::list<MDArray> arrays;
  for (const auto& entry : candidates) {
    auto make = [&entry](MDSuperWrapper* super, MDSuperPlaceWrapper* place) {
      return MDMember(std::unique_ptr<MDSuperWrapper>(super), std::unique_ptr<MDSuperPlaceWrapper>(place),
                      entry.first, entry.second);
    };
    MDMember probes[] = {make(new MDSuper90Wrapper(), new MDSuperPlace90Wrapper()),
                         make(new MDSuper1Wrapper(), new MDSuperPlace100Wrapper()),
                         make(new MDSuper1Wrapper(), new MDSuperPlace110Wrapper()),
                         make(new MDSuper1Wrapper(), new MDSuperPlace120Wrapper())};
    for (MDMember& probe : probes) {
      if (!probe.ReadSuperblock()) continue;
      auto same = std::find_if(arrays.begin(), arrays.end(),
                               [&probe](const MDArray& array) { return array.IsSameArray(probe); });
      if (same == arrays.end()) same = arrays.emplace(arrays.end(), probe);
      same->AddMember(probe);
      break;
    }
  }
  std::vector<std::vector<uint32_t>> out;
  for (const MDArray& array : arrays) {
    out.emplace_back();
    for (const MDMember& member : array.GetMembers()) out.back().push_back(member.GetPortionId());
  }
  return out;
}

std::vector<std::vector<uint32_t>> Grouped(MDArraySet& set) {
  std::vector<std::vector<uint32_t>> out;
  for (const MDArray& array : set.GetArrays()) {
    out.emplace_back();
    for (const MDMember& member : array.GetMembers()) out.back().push_back(member.GetPortionId());
  }
  return out;
}

TEST(MdArrayGrouping, GroupsAsTheRuleOnRandomDevices) {
  uint64_t arrays = 0, joined = 0;
  for (const uint32_t uuids : {1u, 3u, 50u}) {
    for (uint32_t seed = 1; seed <= 40; ++seed) {
      DeviceMaker maker(seed * 7919 + uuids, uuids);
      const CandidateMap first = maker.Candidates(30);
      const CandidateMap second = maker.Candidates(30, first.rbegin()->first);
      MDArraySet set;
      set.Collect(first);
      ASSERT_EQ(Grouped(set), Pairwise(first)) << "uuids " << uuids << " seed " << seed;
      // A second collection appends to the arrays already found.
      set.Collect(second);
      CandidateMap both = first;
      both.insert(second.begin(), second.end());
      ASSERT_EQ(Grouped(set), Pairwise(both)) << "appended, uuids " << uuids << " seed " << seed;
      for (const std::vector<uint32_t>& array : Grouped(set)) {
        ++arrays;
        joined += array.size() - 1;
      }
    }
  }
  // The devices gave many arrays, and many members joined one.
  EXPECT_GT(arrays, 1000u);
  EXPECT_GT(joined, 1000u);
}

// Members of many arrays: each is compared with its own array's opener
// alone, never with the other arrays.
TEST(MdArrayGrouping, ComparisonsGrowWithTheCandidates) {
  for (const uint32_t count : {200u, 800u}) {
    for (const uint32_t uuids : {count, 40u}) {
      DeviceMaker maker(count + uuids, uuids);
      const CandidateMap candidates = maker.Candidates(count);
      MDArraySet set;
      const uint64_t before = MDArraySet::ArrayComparisons();
      set.Collect(candidates);
      uint64_t joined = 0;
      for (const MDArray& array : set.GetArrays()) joined += array.GetMembers().size() - 1;
      EXPECT_EQ(MDArraySet::ArrayComparisons() - before, joined) << count << " candidates, " << uuids << " uuids";
      EXPECT_GT(set.GetArrays().size(), uuids < count ? 10u : count / 2);
    }
  }
}

}  // namespace
