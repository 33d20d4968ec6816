// A processor rules a region out at a glance only where its ReadSuperblock
// refuses the region as no file system of its kind: over file systems the
// real tools make, regions damaged from them, seeded noise with each kind's
// magic planted, reads that fail, and placements too small for a head.
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/endian.h"
#include "common/text.h"
#include "fuzz/support/sparse_memory_disk.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/fs_processor.h"
#include "resizer/framework/operation_interface.h"
#include "resizer/framework/processor_factory.h"
#include "resizer/reiserfs/reiserfs_processor.h"
#include "tests/resizer/framework/raw_image_support.h"
#include "tests/support/process.h"

namespace {

using namespace resizer;

constexpr uint64_t kRegionStart = 64;
constexpr uint64_t kHeadBytes = 72 * 1024;

enum class Outcome { kRuledOut, kRefused, kOtherError, kRead };

std::string Name(Outcome o) {
  switch (o) {
    case Outcome::kRuledOut:
      return "ruled out";
    case Outcome::kRefused:
      return "refused";
    case Outcome::kOtherError:
      return "other error";
    case Outcome::kRead:
      return "read";
  }
  return "?";
}

// What the kind's processor makes of the head bytes at the region: the
// glance first, then ReadSuperblock on a fresh processor whatever the glance
// said, so the two can be compared.
struct Verdict {
  bool ruledOut = false;
  Outcome superblock = Outcome::kRead;
};

Verdict Judge(uint32_t kind, const std::vector<uint8_t>& head, uint32_t sectorSize, uint64_t regionSectors,
              uint64_t diskSectors = 1 << 20) {
  FuzzSupport::SparseMemoryDisk disk(sectorSize, diskSectors);
  disk.Put(kRegionStart * sectorSize, head.data(), head.size());
  auto place = [&](FSProcessor& p) {
    p.SetPlacement(&disk, sectorSize, kRegionStart, regionSectors, nullptr, nullptr, nullptr, nullptr);
  };
  Verdict v;
  std::unique_ptr<FSProcessor> glance(CreateProcessor(kind));
  place(*glance);
  v.ruledOut = glance->RulesOut();
  // The glance registered for the kind, made without a processor, answers alike.
  if (const ProcessorGlance registered = GetProcessorGlance(kind)) {
    EXPECT_EQ(registered(GlanceRegion(&disk, sectorSize, kRegionStart, regionSectors, nullptr)), v.ruledOut);
  }
  std::unique_ptr<FSProcessor> reader(CreateProcessor(kind));
  place(*reader);
  try {
    reader->ReadSuperblock();
  } catch (const InvalidFileSystem&) {
    v.superblock = Outcome::kRefused;
  } catch (...) {
    v.superblock = Outcome::kOtherError;
  }
  EXPECT_TRUE(disk.Writes().empty());
  return v;
}

std::vector<uint32_t> Kinds() {
  RegisterProcessors();
  std::vector<uint32_t> kinds;
  for (uint32_t kind = 1; kind < 32; ++kind)
    if (HasProcessor(kind)) kinds.push_back(kind);
  return kinds;
}

// The first bytes of a file system a real tool made on a file of `bytes`.
std::vector<uint8_t> Made(const std::vector<std::string>& tool, uint64_t bytes) {
  TestSupport::TempDir dir("rules-out");
  const std::string path = dir.Path() + "/fs.img";
  RawImageSupport::Truncate(path, bytes);
  std::vector<std::string> argv = tool;
  argv.push_back(path);
  TestSupport::ToolOutput(argv);
  return RawImageSupport::ReadBytes(path, 0, kHeadBytes);
}

struct Image {
  std::string name;
  std::vector<uint8_t> head;
};

std::vector<Image> ToolImages() {
  const uint64_t mib = 1 << 20;
  return {
      {"ext2", Made({"mkfs.ext2", "-q", "-F"}, 16 * mib)},
      {"ext3", Made({"mkfs.ext3", "-q", "-F"}, 16 * mib)},
      {"ext4", Made({"mkfs.ext4", "-q", "-F"}, 16 * mib)},
      {"fat12", Made({"mkfs.fat", "-F", "12"}, 4 * mib)},
      {"fat16", Made({"mkfs.fat", "-F", "16", "-s", "1"}, 16 * mib)},
      {"fat32", Made({"mkfs.fat", "-F", "32", "-s", "1"}, 40 * mib)},
      {"ntfs", Made({"mkntfs", "-F", "-Q"}, 16 * mib)},
      {"exfat", Made({"mkfs.exfat"}, 16 * mib)},
      {"swap", Made({"mkswap"}, 16 * mib)},
      {"xfs", Made({"mkfs.xfs", "-q", "-f"}, 320 * mib)},
      {"reiserfs", Made({"mkfs.reiserfs", "-q", "-f"}, 40 * mib)},
      {"reiser4", Made({"mkfs.reiser4", "-y", "-f"}, 64 * mib)},
  };
}

// The tool images and a blank head.
std::vector<Image> ToolImagesAndZeros() {
  std::vector<Image> images = ToolImages();
  images.push_back({"zeros", std::vector<uint8_t>(8192, 0)});
  return images;
}

// Each kind's magic written into seeded noise, one at a time and all at once.
std::vector<Image> PlantedNoise() {
  std::vector<Image> images;
  for (uint32_t seed = 1; seed <= 24; ++seed) {
    std::vector<uint8_t> head = RawImageSupport::Pattern(8192, seed);
    const uint32_t plant = seed % 5;
    if (plant == 1 || plant == 0) Common::PutLE16(head.data() + 1024 + 56, 0xEF53);
    if (plant == 2 || plant == 0) {
      head[0] = seed % 2 ? 0xEB : 0xE9;
      Common::PutLE16(head.data() + 510, 0xAA55);
    }
    if (plant == 3 || plant == 0) {
      std::memcpy(head.data() + 3, "NTFS    ", 8);
      Common::PutLE16(head.data() + 510, 0xAA55);
    }
    if (plant == 4 || plant == 0) {
      std::memcpy(head.data() + 54, "HPFS    ", 8);
      Common::PutLE16(head.data() + 510, 0xAA55);
    }
    images.push_back({"noise seed " + std::to_string(seed), head});
  }
  // The magics that lie past a region's first sector, each alone and all
  // together: HFS+ and HFSX at 1 KiB, swap at the first page's end,
  // ReiserFS at 8 KiB and 64 KiB, Reiser4 at 64 KiB; XFS at 0 besides.
  struct Place {
    const char* name;
    size_t at;
    std::vector<uint8_t> bytes;
  };
  const auto text = [](const char* t) { return std::vector<uint8_t>(t, t + std::strlen(t)); };
  const Place places[] = {
      {"HFS+", 1024, {'H', '+', 0, 4}},
      {"HFSX", 1024, {'H', 'X', 0, 5}},
      {"swap", 4086, text("SWAPSPACE2")},
      {"old swap", 4086, text("SWAP-SPACE")},
      {"ReiserFS at 8 KiB", 8192 + 52, text("ReIsErFs")},
      {"ReiserFS at 8 KiB, byte 20", 8192 + 20, text("ReIsErFs")},
      {"ReiserFS at 64 KiB", 65536 + 52, text("ReIsEr2Fs")},
      {"Reiser4", 65536, {'R', 'e', 'I', 's', 'E', 'r', '4', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x10}},
      {"XFS", 0, text("XFSB")},
  };
  std::vector<uint8_t> all = RawImageSupport::Pattern(72 * 1024, 99);
  uint32_t seed = 100;
  for (const Place& place : places) {
    std::vector<uint8_t> head = RawImageSupport::Pattern(72 * 1024, ++seed);
    std::copy(place.bytes.begin(), place.bytes.end(), head.begin() + place.at);
    images.push_back({std::string("noise with the ") + place.name + " magic", head});
    // The HFSX and old swap magics take the places of the HFS+ and swap ones.
    if (std::strcmp(place.name, "HFSX") != 0 && std::strcmp(place.name, "old swap") != 0)
      std::copy(place.bytes.begin(), place.bytes.end(), all.begin() + place.at);
  }
  images.push_back({"noise with the magics past the first sector", all});
  return images;
}

// Bytes of a real file system changed one field at a time.
std::vector<Image> Damaged(const std::vector<Image>& made) {
  std::vector<Image> images;
  std::mt19937 random(54);
  for (const Image& image : made) {
    for (int round = 0; round < 12; ++round) {
      std::vector<uint8_t> head = image.head;
      const size_t at = round < 6 ? random() % 64 : 1024 + random() % 128;
      head[at] ^= static_cast<uint8_t>(1 + random() % 255);
      images.push_back({image.name + " damaged at " + std::to_string(at), head});
    }
  }
  return images;
}

TEST(ProcessorGlance, RulesOutOnlyWhatReadSuperblockRefuses) {
  const std::vector<uint32_t> kinds = Kinds();
  ASSERT_FALSE(kinds.empty());
  const std::vector<Image> made = ToolImages();
  std::vector<Image> images = made;
  for (const Image& i : PlantedNoise()) images.push_back(i);
  for (const Image& i : Damaged(made)) images.push_back(i);
  images.push_back({"zeros", std::vector<uint8_t>(8192, 0)});
  const struct {
    uint32_t sectorSize;
    uint64_t regionSectors;
  } placements[] = {{512, 32768}, {512, 81920}, {512, 3}, {512, 1}, {4096, 4096}, {1024, 16384}};
  for (uint32_t kind : kinds)
    for (const auto& place : placements)
      for (const Image& image : images) {
        SCOPED_TRACE("kind " + std::to_string(kind) + ", sectors of " + std::to_string(place.sectorSize) + " x " +
                     std::to_string(place.regionSectors) + ", " + image.name);
        const Verdict v = Judge(kind, image.head, place.sectorSize, place.regionSectors);
        if (v.ruledOut) {
          EXPECT_EQ(Name(v.superblock), Name(Outcome::kRefused));
        }
      }
}

TEST(ProcessorGlance, EveryKindRulesOutZerosAndKeepsItsOwnFileSystems) {
  const std::vector<uint32_t> kinds = Kinds();
  const std::vector<Image> made = ToolImages();
  size_t readSomewhere = 0;
  for (uint32_t kind : kinds) {
    SCOPED_TRACE("kind " + std::to_string(kind));
    const Verdict zeros = Judge(kind, std::vector<uint8_t>(8192, 0), 512, 32768);
    EXPECT_TRUE(zeros.ruledOut);
    for (const Image& image : made) {
      const Verdict v = Judge(kind, image.head, 512, 81920);
      // A file system some kind reads is never ruled out by that kind.
      if (v.superblock == Outcome::kRead) {
        ++readSomewhere;
        EXPECT_FALSE(v.ruledOut) << image.name;
      }
    }
  }
  EXPECT_GE(readSomewhere, 5u) << "ext2, ext3, FAT16, FAT32 and NTFS are each read by some kind";
}

TEST(ProcessorGlance, AFailedReadRulesNothingOut) {
  // The region lies past the disk's end: every read of it fails.
  for (uint32_t kind : Kinds()) {
    SCOPED_TRACE("kind " + std::to_string(kind));
    const Verdict v = Judge(kind, {}, 512, 1000, kRegionStart);
    EXPECT_FALSE(v.ruledOut);
    EXPECT_EQ(Name(v.superblock), Name(Outcome::kOtherError));
  }
}

// The ReiserFS glance keeps a region exactly where one of its superblock
// places holds a magic the full read looks at: the new place at 64 KiB takes
// "ReIsErFs", "ReIsEr2Fs" and "ReIsEr3Fs" at byte 52, the old place at 8 KiB
// takes "ReIsErFs" at byte 52 or 20. The heads come from mkfs.reiserfs with
// their magics moved, cleared and planted, over regions that reach both
// places, one, or neither, on sectors of 512 bytes to 16 KiB, and over reads
// that fail; the expected answer is worked out here from those places.
TEST(ProcessorGlance, TheReiserFSGlanceKeepsEveryMagicAtEitherPlace) {
  RegisterProcessors();
  constexpr uint32_t kNewPlace = 65536;
  constexpr uint32_t kOldPlace = 8192;
  constexpr uint32_t kMagicAt = 52;
  const std::string m35 = "ReIsErFs", m36 = "ReIsEr2Fs", m3j = "ReIsEr3Fs";
  const std::vector<uint8_t> made = Made({"mkfs.reiserfs", "-q", "-f"}, 40 << 20);
  ASSERT_GE(made.size(), kNewPlace + 1024u);
  const auto holds = [](const std::vector<uint8_t>& head, size_t at, const std::string& magic) {
    return at + magic.size() <= head.size() && std::memcmp(head.data() + at, magic.data(), magic.size()) == 0;
  };
  ASSERT_TRUE(holds(made, kNewPlace + kMagicAt, m36) || holds(made, kNewPlace + kMagicAt, m3j) ||
              holds(made, kNewPlace + kMagicAt, m35));
  const auto put = [](std::vector<uint8_t>& head, size_t at, const std::string& bytes) {
    std::memcpy(head.data() + at, bytes.data(), bytes.size());
  };
  const std::string blank(10, '\0');
  struct Head {
    std::string name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Head> heads{{"made", made}, {"zeros", std::vector<uint8_t>(made.size(), 0)}};
  const auto edited = [&](const std::string& name, const std::vector<std::pair<size_t, std::string>>& edits) {
    std::vector<uint8_t> head = made;
    for (const auto& edit : edits) put(head, edit.first, edit.second);
    heads.push_back({name, head});
  };
  const size_t newMagic = kNewPlace + kMagicAt;
  edited("3.5 magic at 64 KiB", {{newMagic, blank}, {newMagic, m35}});
  edited("3.6 magic at 64 KiB", {{newMagic, blank}, {newMagic, m36}});
  edited("journalled magic at 64 KiB", {{newMagic, blank}, {newMagic, m3j}});
  edited("no magic", {{newMagic, blank}});
  edited("3.6 magic a byte late", {{newMagic, blank}, {newMagic + 1, m36}});
  edited("3.6 magic a byte early", {{newMagic, blank}, {newMagic - 1, m36}});
  edited("3.6 magic's last byte changed", {{newMagic, blank}, {newMagic, "ReIsEr2Fx"}});
  edited("3.5 magic at 8 KiB + 52", {{newMagic, blank}, {kOldPlace + kMagicAt, m35}});
  edited("3.5 magic at 8 KiB + 20", {{newMagic, blank}, {kOldPlace + 20, m35}});
  edited("3.6 magic at 8 KiB + 52", {{newMagic, blank}, {kOldPlace + kMagicAt, m36}});
  edited("journalled magic at 8 KiB + 20", {{newMagic, blank}, {kOldPlace + 20, m3j}});
  edited("3.5 magic at 8 KiB + 36", {{newMagic, blank}, {kOldPlace + 36, m35}});
  edited("both places", {{kOldPlace + kMagicAt, m35}});
  edited("3.5 magic at 8 KiB beside a cleared 64 KiB", {{newMagic, blank}, {kOldPlace + 20, m35}, {kNewPlace, blank}});

  const struct {
    uint32_t sectorSize;
    uint64_t regionSectors;
  } placements[] = {
      {512, 81920}, {512, 129}, {512, 128}, {512, 17}, {512, 16}, {1024, 65}, {1024, 64},
      {4096, 20480}, {4096, 17}, {4096, 16}, {4096, 3}, {4096, 2}, {16384, 5120}, {16384, 4},
  };
  const uint32_t kind = ReiserFSProcessor::kFSType;
  size_t kept = 0, ruledOut = 0;
  for (const auto& place : placements)
    for (const Head& head : heads)
      for (const bool failing : {false, true}) {
        const uint32_t s = place.sectorSize;
        SCOPED_TRACE(head.name + ", sectors of " + std::to_string(s) + " x " + std::to_string(place.regionSectors) +
                     (failing ? ", reads failing" : ""));
        const auto reaches = [&](uint32_t offset, uint32_t bytes) {
          return offset % s == 0 && place.regionSectors >= offset / s + (bytes + s - 1) / s;
        };
        const bool atNew = reaches(kNewPlace, kMagicAt + 9);
        const bool atOld = reaches(kOldPlace, kMagicAt + 8);
        bool keep = false;
        if (atNew)
          keep = failing || holds(head.bytes, newMagic, m35) || holds(head.bytes, newMagic, m36) ||
                 holds(head.bytes, newMagic, m3j);
        if (!keep && atOld)
          keep = failing || holds(head.bytes, kOldPlace + kMagicAt, m35) || holds(head.bytes, kOldPlace + 20, m35);
        // A failing drive ends before the region starts.
        const uint64_t diskSectors = failing ? kRegionStart : kRegionStart + place.regionSectors + 64;
        const Verdict v = Judge(kind, head.bytes, s, place.regionSectors, diskSectors);
        EXPECT_EQ(v.ruledOut, !keep);
        if (v.ruledOut) {
          EXPECT_EQ(Name(v.superblock), Name(Outcome::kRefused));
        }
        // Through a probe's cache, after the kinds before it read there.
        FuzzSupport::SparseMemoryDisk disk(s, diskSectors);
        if (!failing) disk.Put(kRegionStart * s, head.bytes.data(), std::min<size_t>(head.bytes.size(), place.regionSectors * s));
        PartitionInformation record;
        record.Drive = &disk;
        record.SectorSize = s;
        record.Start = kRegionStart;
        record.Size = place.regionSectors;
        ProbeReadCache cache;
        for (uint32_t before = 1; before < kind; ++before)
          if (GetProcessorGlance(before) != nullptr) (void)cache.RulesOut(before, record);
        EXPECT_EQ(cache.RulesOut(kind, record), !keep);
        (keep ? kept : ruledOut) += 1;
      }
  EXPECT_GT(kept, 100u);
  EXPECT_GT(ruledOut, 100u);
}

// A disk that counts the read requests reaching it, by first sector and
// count.
class CountingDisk : public FuzzSupport::SparseMemoryDisk {
 public:
  using SparseMemoryDisk::SparseMemoryDisk;
  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    if (op == Fdisk::DiskOp::Read) ++reads[{first, count}];
    return SparseMemoryDisk::IoOp(op, first, buffer, count);
  }
  std::map<std::pair<uint64_t, uint64_t>, int> reads;
};

// The glances of every kind at one region, through one cache: each sector
// range reaches the drive once, every kind says what it says alone, a
// second drive is never answered from the first one's sectors, and a read
// outside the cache's glances goes to the drive.
TEST(ProcessorGlance, GlancesThroughOneCacheReadEachRangeOnce) {
  const std::vector<uint32_t> kinds = Kinds();
  std::vector<Image> images = ToolImagesAndZeros();
  for (const uint32_t sectorSize : {512u, 4096u})
    for (const Image& image : images) {
      SCOPED_TRACE(image.name + ", sectors of " + std::to_string(sectorSize));
      const uint64_t regionSectors = (64ull << 20) / sectorSize;
      // Through the cache: the image and a blank drive; alone: their twins.
      CountingDisk shared(sectorSize, 1 << 18), blank(sectorSize, 1 << 18);
      CountingDisk twin(sectorSize, 1 << 18), blankTwin(sectorSize, 1 << 18);
      shared.Put(kRegionStart * sectorSize, image.head.data(), image.head.size());
      twin.Put(kRegionStart * sectorSize, image.head.data(), image.head.size());
      auto placed = [&](uint32_t kind, CountingDisk& on) {
        std::unique_ptr<FSProcessor> p(CreateProcessor(kind));
        p->SetPlacement(&on, sectorSize, kRegionStart, regionSectors, nullptr, nullptr, nullptr, nullptr);
        return p;
      };
      ProbeReadCache cache;
      for (uint32_t kind : kinds) {
        SCOPED_TRACE("kind " + std::to_string(kind));
        EXPECT_EQ(cache.RulesOut(*placed(kind, shared)), placed(kind, twin)->RulesOut());
        EXPECT_EQ(cache.RulesOut(*placed(kind, blank)), placed(kind, blankTwin)->RulesOut());
      }
      for (const CountingDisk* on : {&shared, &blank}) {
        EXPECT_FALSE(on->reads.empty());
        for (const auto& read : on->reads)
          EXPECT_EQ(read.second, 1) << "sector " << read.first.first << " x " << read.first.second;
      }
      EXPECT_TRUE(shared.Writes().empty());
      std::vector<uint8_t> buffer(2 * sectorSize);
      const size_t misalign = reinterpret_cast<uintptr_t>(buffer.data()) % sectorSize;
      uint8_t* aligned = buffer.data() + (misalign == 0 ? 0 : sectorSize - misalign);
      const std::pair<uint64_t, uint64_t> first(kRegionStart, 1);
      const int before = shared.reads[first];
      ASSERT_TRUE(placed(0, shared)->TryReadSectors(0, 1, aligned));
      EXPECT_EQ(shared.reads[first], before + 1);
      EXPECT_TRUE(std::equal(aligned, aligned + sectorSize, image.head.begin()));
    }
}

// Each kind's factory wrapped to count the processors a probe makes.
uint32_t gMade[kFactoryTableSize];
ProcessorFactory gWrapped[kFactoryTableSize];
template <uint32_t Kind>
FSProcessor* CountingFactory() {
  ++gMade[Kind];
  return gWrapped[Kind]();
}
template <uint32_t... Kinds>
ProcessorFactory CountingFactoryOf(uint32_t kind, std::integer_sequence<uint32_t, Kinds...>) {
  constexpr ProcessorFactory table[] = {&CountingFactory<Kinds>...};
  return table[kind];
}

class CountedFactories {
 public:
  CountedFactories() {
    for (uint32_t kind = 1; kind < kFactoryTableSize; ++kind) {
      gWrapped[kind] = GetProcessorFactory(kind);
      glances_[kind] = GetProcessorGlance(kind);
      if (gWrapped[kind] != nullptr)
        SetProcessorFactory(kind, CountingFactoryOf(kind, std::make_integer_sequence<uint32_t, kFactoryTableSize>()),
                            glances_[kind]);
    }
  }
  ~CountedFactories() {
    for (uint32_t kind = 1; kind < kFactoryTableSize; ++kind)
      if (gWrapped[kind] != nullptr) SetProcessorFactory(kind, gWrapped[kind], glances_[kind]);
  }
  static void Clear() { std::fill(std::begin(gMade), std::end(gMade), 0u); }

 private:
  ProcessorGlance glances_[kFactoryTableSize] = {};
};

// A probe over every candidate makes a processor only for the kinds whose
// glance keeps the region, and finds what it found before: over blank
// regions none is made at all.
TEST(ProcessorGlance, AProbeMakesProcessorsOnlyForKindsItsGlanceKeeps) {
  const std::vector<uint32_t> kinds = Kinds();
  size_t glancing = 0;
  for (uint32_t kind : kinds)
    if (GetProcessorGlance(kind) != nullptr) ++glancing;
  EXPECT_GE(glancing, 12u) << "every kind of the probe glances without a processor";
  std::vector<Image> images = ToolImagesAndZeros();
  for (const Image& i : PlantedNoise()) images.push_back(i);
  const CountedFactories counted;
  for (const Image& image : images) {
    SCOPED_TRACE(image.name);
    FuzzSupport::SparseMemoryDisk disk(512, 1 << 18);
    disk.Put(kRegionStart * 512, image.head.data(), image.head.size());
    PartitionInformation record;
    record.Drive = &disk;
    record.Start = kRegionStart;
    record.Size = 81920;
    record.CandidateTypes = 0x1FFFFE;
    CountedFactories::Clear();
    const Common::Error error = ReadInformation(record);
    uint32_t made = 0;
    for (uint32_t kind : kinds) {
      SCOPED_TRACE("kind " + std::to_string(kind));
      EXPECT_LE(gMade[kind], 1u);
      made += gMade[kind];
      const ProcessorGlance glance = GetProcessorGlance(kind);
      if (glance == nullptr) continue;
      if (glance(GlanceRegion(&disk, 512, kRegionStart, record.Size, nullptr))) {
        EXPECT_EQ(gMade[kind], 0u);
      }
    }
    // What was read is the kind of the one processor kept, or raw sectors.
    if (!error.Failed() && record.FSType != 0) {
      EXPECT_EQ(gMade[record.FSType], 1u);
    }
    if (image.name == "zeros") {
      EXPECT_EQ(made, 0u);
      EXPECT_EQ(record.FSType, 0u);
    }
    EXPECT_TRUE(disk.Writes().empty());
  }
}

// A probe of every kind reads a region's head from the drive once for all
// the kinds' glances: the first glance there takes the first 4 KiB, and
// every kind's head glance is served from them; what the probe finds is
// what the kinds find one by one.
TEST(ProcessorGlance, AProbeReadsTheRegionsHeadOnce) {
  const std::vector<uint32_t> kinds = Kinds();
  std::vector<Image> images = ToolImagesAndZeros();
  for (const uint32_t sectorSize : {512u, 4096u})
    for (const Image& image : images) {
      SCOPED_TRACE(image.name + ", sectors of " + std::to_string(sectorSize));
      CountingDisk disk(sectorSize, 1 << 18), twin(sectorSize, 1 << 18);
      disk.Put(kRegionStart * sectorSize, image.head.data(), image.head.size());
      twin.Put(kRegionStart * sectorSize, image.head.data(), image.head.size());
      PartitionInformation record;
      record.Drive = &disk;
      record.Start = kRegionStart;
      record.Size = (64ull << 20) / sectorSize;
      record.CandidateTypes = 0x1FFFFE;
      PartitionInformation alone = record;
      alone.Drive = &twin;
      const Common::Error error = ReadInformation(record);
      // Where no kind's glance keeps the region, nothing but the glances
      // reads it (a kept kind's superblock read goes to the drive).
      if (image.name == "zeros") {
        int atTheHead = 0;
        for (const auto& read : disk.reads)
          if (read.first.first == kRegionStart) atTheHead += read.second;
        EXPECT_EQ(atTheHead, 1);
      }
      // Kind by kind without a shared cache, the same answer.
      uint32_t found = 0;
      for (uint32_t kind : kinds) {
        std::unique_ptr<FSProcessor> p(CreateProcessor(kind));
        p->SetPlacement(&twin, sectorSize, kRegionStart, alone.Size, nullptr, nullptr, nullptr, nullptr);
        if (p->RulesOut()) continue;
        try {
          p->ReadSuperblock();
          found = kind;
          break;
        } catch (...) {
        }
      }
      EXPECT_EQ(error.Failed() ? 0u : record.FSType, found);
      EXPECT_TRUE(disk.Writes().empty());
    }
}


// A glance several kinds share (the ext family, the FAT sizes) runs once per
// region under one probe's cache: every kind's answer through the cache is
// its glance's answer alone, over tool images, noise and blank heads; a
// second region is glanced at afresh, and a cancelled glance is not kept.
int gCountedGlances = 0;
bool gCountedAnswer = false;
bool CountedGlance(const GlanceRegion& region) noexcept {
  (void)region;
  ++gCountedGlances;
  return gCountedAnswer;
}

TEST(ProcessorGlance, AGlanceSharedByKindsAnswersOncePerRegion) {
  const std::vector<uint32_t> kinds = Kinds();
  std::vector<Image> images = ToolImagesAndZeros();
  for (const Image& i : PlantedNoise()) images.push_back(i);
  for (const Image& image : images) {
    SCOPED_TRACE(image.name);
    FuzzSupport::SparseMemoryDisk disk(512, 1 << 18), other(512, 1 << 18);
    disk.Put(kRegionStart * 512, image.head.data(), image.head.size());
    PartitionInformation record;
    record.Drive = &disk;
    record.Start = kRegionStart;
    record.Size = 81920;
    PartitionInformation blank = record;
    blank.Drive = &other;
    ProbeReadCache cache;
    // Twice round, each kind on the image and on a blank drive in turn.
    for (int round = 0; round < 2; ++round)
      for (uint32_t kind : kinds) {
        const ProcessorGlance glance = GetProcessorGlance(kind);
        if (glance == nullptr) continue;
        SCOPED_TRACE("kind " + std::to_string(kind));
        EXPECT_EQ(cache.RulesOut(kind, record), glance(GlanceRegion(&disk, 512, kRegionStart, record.Size, nullptr)));
        EXPECT_EQ(cache.RulesOut(kind, blank), glance(GlanceRegion(&other, 512, kRegionStart, blank.Size, nullptr)));
      }
  }
  struct Case {
    const char* name;
    bool cancelled;
    bool answer;
    int runs;  // of three asks for one region, then one for another
  };
  const Case cases[] = {{"kept, rules out", false, true, 2}, {"kept, keeps", false, false, 2},
                        {"cancelled", true, false, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FuzzSupport::SparseMemoryDisk disk(512, 1 << 12);
    const volatile bool cancel = c.cancelled;
    const GlanceRegion region(&disk, 512, 8, 64, &cancel), shifted(&disk, 512, 16, 64, &cancel);
    gCountedGlances = 0;
    gCountedAnswer = c.answer;
    ProbeReadCache cache;
    for (int ask = 0; ask < 3; ++ask) EXPECT_EQ(cache.RulesOut(&CountedGlance, region), c.answer);
    EXPECT_EQ(cache.RulesOut(&CountedGlance, shifted), c.answer);
    EXPECT_EQ(gCountedGlances, c.runs);
  }
}

// Seeded reads of many sizes and places under one probe's cache, some of
// them again: every read gives the drive's bytes, a range kept once is
// never read from the drive again, and once the cache holds as many ranges
// or bytes as it keeps, later reads still give the drive's bytes.
struct CachedReads {
  const GlanceRegion* region = nullptr;
  const std::vector<uint8_t>* image = nullptr;
  uint32_t sectorSize = 0;
  uint64_t seed = 0;
  int rounds = 0;
  int wrong = 0;
  int failed = 0;
};
CachedReads gCachedReads;

bool ReadRandomly(const GlanceRegion& region) noexcept {
  CachedReads& c = gCachedReads;
  std::mt19937_64 random(c.seed);
  std::vector<std::pair<uint64_t, uint32_t>> done;
  std::vector<uint8_t> storage((160 + 1) * static_cast<size_t>(c.sectorSize));
  const size_t misalign = reinterpret_cast<uintptr_t>(storage.data()) % c.sectorSize;
  uint8_t* buffer = storage.data() + (misalign == 0 ? 0 : c.sectorSize - misalign);
  for (int round = 0; round < c.rounds; ++round) {
    uint64_t first = 0;
    uint32_t count = 0;
    if (!done.empty() && random() % 3 == 0) {
      // A range read before, or a part of one.
      const auto& earlier = done[random() % done.size()];
      const uint32_t skip = static_cast<uint32_t>(random() % earlier.second);
      first = earlier.first + skip;
      count = 1 + static_cast<uint32_t>(random() % (earlier.second - skip));
    } else {
      first = random() % 4 == 0 ? 0 : random() % (region.Sectors() - 160);
      count = 1 + static_cast<uint32_t>(random() % (c.rounds > 24 && random() % 5 == 0 ? 160 : 9));
    }
    if (!region.TryReadSectors(first, count, buffer)) {
      ++c.failed;
      continue;
    }
    const uint8_t* expected = c.image->data() + (kRegionStart + first) * c.sectorSize;
    if (std::memcmp(buffer, expected, count * c.sectorSize) != 0) ++c.wrong;
    done.emplace_back(first, count);
  }
  return true;
}

TEST(ProcessorGlance, ReadsThroughTheCacheGiveTheDrivesBytes) {
  for (const uint32_t sectorSize : {512u, 4096u})
    for (uint64_t seed = 1; seed <= 6; ++seed) {
      SCOPED_TRACE("sectors of " + std::to_string(sectorSize) + ", seed " + std::to_string(seed));
      const uint64_t diskSectors = (24ull << 20) / sectorSize;
      std::vector<uint8_t> image(diskSectors * sectorSize);
      std::mt19937_64 fill(seed * 977);
      for (size_t i = 0; i < image.size(); i += 8) {
        const uint64_t word = fill();
        std::memcpy(image.data() + i, &word, 8);
      }
      CountingDisk disk(sectorSize, diskSectors);
      disk.Put(0, image.data(), image.size());
      const GlanceRegion region(&disk, sectorSize, kRegionStart, diskSectors - kRegionStart - 1, nullptr);
      gCachedReads = CachedReads{&region, &image, sectorSize, seed, seed % 2 ? 24 : 400, 0, 0};
      ProbeReadCache cache;
      cache.RulesOut(&ReadRandomly, region);
      EXPECT_EQ(gCachedReads.wrong, 0);
      EXPECT_EQ(gCachedReads.failed, 0);
      // The drive saw each range at most once while the cache had room (the
      // short runs); the long runs fill it, and past that reads still come
      // right from the drive.
      int again = 0;
      for (const auto& read : disk.reads)
        if (read.second > 1) again += read.second - 1;
      if (gCachedReads.rounds == 24) EXPECT_EQ(again, 0);
      EXPECT_TRUE(disk.Writes().empty());
    }
}

// Peek answers as TryReadSectors does, with and without a probe's cache:
// the drive's bytes where the read succeeds, null where it would be false
// (outside the region, past the drive's end, cancelled). Under the cache no
// range reaches the drive twice, and what the cache holds is handed out in
// place, not copied into the glance's buffer.
struct PeekCheck {
  const std::vector<uint8_t>* image = nullptr;
  uint32_t sectorSize = 0;
  std::vector<std::pair<uint64_t, uint32_t>> ranges;
  int wrong = 0;      // bytes or answer unlike TryReadSectors' or the drive's
  int answered = 0;   // peeks that gave bytes
  int inBuffer = 0;   // of them, in the glance's own buffer
};
PeekCheck gPeekCheck;

bool PeekEach(const GlanceRegion& region) noexcept {
  PeekCheck& c = gPeekCheck;
  const uint32_t s = c.sectorSize;
  for (const auto& range : c.ranges) {
    const uint64_t first = range.first;
    const uint32_t count = range.second;
    GlanceBuffer buffer(count * s, s);
    const uint8_t* const peeked = region.Peek(first, count, buffer);
    std::vector<uint8_t> storage((count + 1) * static_cast<size_t>(s));
    const size_t misalign = reinterpret_cast<uintptr_t>(storage.data()) % s;
    uint8_t* const read = storage.data() + (misalign == 0 ? 0 : s - misalign);
    const bool ok = region.TryReadSectors(first, count, read);
    if ((peeked != nullptr) != ok) {
      ++c.wrong;
      continue;
    }
    if (peeked == nullptr) continue;
    ++c.answered;
    if (peeked == buffer.data) ++c.inBuffer;
    const uint8_t* expected = c.image->data() + (kRegionStart + first) * s;
    if (std::memcmp(peeked, read, count * s) != 0 || std::memcmp(peeked, expected, count * s) != 0) ++c.wrong;
  }
  return true;
}

TEST(ProcessorGlance, PeekAnswersAsTryReadSectorsDoes) {
  struct Case {
    const char* name;
    uint32_t sectorSize;
    uint64_t regionSectors;
    uint64_t diskSectors;
    bool cancelled;
    int answered;  // of the ranges below
  };
  // Ranges in bytes; the last three leave the region, and the last but
  // three is its last sector.
  const Case cases[] = {
      {"512-byte sectors", 512, 1024, 4096, false, 9},
      {"4 KiB sectors", 4096, 64, 512, false, 9},
      {"a region past the drive's end", 512, 1024, kRegionStart + 512, false, 8},
      {"cancelled", 512, 1024, 4096, true, 0},
  };
  for (const Case& c : cases)
    for (const bool cached : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (cached ? ", through a probe's cache" : ", alone"));
      const uint32_t s = c.sectorSize;
      std::vector<uint8_t> image = RawImageSupport::Pattern(c.diskSectors * s, 54 + s);
      CountingDisk disk(s, c.diskSectors);
      disk.Put(0, image.data(), image.size());
      const auto at = [&](uint64_t bytes) { return bytes / s; };
      const uint64_t last = c.regionSectors - 1;
      gPeekCheck = PeekCheck{&image, s, {}, 0, 0, 0};
      gPeekCheck.ranges = {{0, 1}, {0, static_cast<uint32_t>(at(4096) ? at(4096) : 1)}, {at(1024), 1},
                           {at(4096) ? at(4096) - 1 : 1, 2}, {at(65536), 1}, {at(65536), 1}, {at(8192), 1},
                           {at(2048), 2}, {last, 1}, {c.regionSectors, 1}, {last, 2}, {0, static_cast<uint32_t>(c.regionSectors + 1)}};
      const volatile bool cancel = c.cancelled;
      const GlanceRegion region(&disk, s, kRegionStart, c.regionSectors, &cancel);
      if (cached) {
        ProbeReadCache cache;
        cache.RulesOut(&PeekEach, region);
      } else {
        PeekEach(region);
      }
      EXPECT_EQ(gPeekCheck.wrong, 0);
      EXPECT_EQ(gPeekCheck.answered, c.answered);
      // A failed read is not kept: only a drive that holds the region
      // answers each range once.
      if (cached && c.diskSectors >= kRegionStart + c.regionSectors) {
        for (const auto& read : disk.reads)
          EXPECT_EQ(read.second, 1) << "sector " << read.first.first << " x " << read.first.second;
        if (s == 512) EXPECT_EQ(gPeekCheck.inBuffer, 0);
      }
      if (!cached) EXPECT_EQ(gPeekCheck.inBuffer, gPeekCheck.answered);
      EXPECT_TRUE(disk.Writes().empty());
    }
}

// A glance's buffer is aligned as asked and holds what was asked; one the
// stack cannot hold comes from the heap, just as aligned.
TEST(ProcessorGlance, GlanceBuffersAreAlignedAndWhole) {
  struct Case {
    uint32_t bytes;
    uint32_t alignment;
  };
  const Case cases[] = {{512, 512}, {2048, 4}, {4096, 4096}, {1024, 512}, {4097, 512}, {8192, 8192}, {512, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes at " + std::to_string(c.alignment));
    GlanceBuffer buffer(c.bytes, c.alignment);
    ASSERT_NE(buffer.data, nullptr);
    if ((c.alignment & (c.alignment - 1)) == 0) EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.data) % c.alignment, 0u);
    std::memset(buffer.data, 0xA5, c.bytes);
    EXPECT_EQ(buffer.data[c.bytes - 1], 0xA5);
  }
}

// A probe's glances at one region through one cache, as a probe of every
// kind makes them: the region's first 8 KiB and the sector there reach the
// drive in one read, cut at the region's end and the drive's; every other
// read is one the kind's glance makes alone too; and every kind answers as
// it does alone.
TEST(ProcessorGlance, AProbeReadsItsGlanceWindowOnce) {
  struct Case {
    const char* name;
    uint32_t sectorSize;
    uint64_t regionSectors;
    uint64_t diskSectors;    // from the region's start
    uint64_t windowSectors;  // the one read expected first; 0: none
  };
  const Case cases[] = {
      {"512-byte sectors", 512, 131072, 262144, 17},
      {"4 KiB sectors", 4096, 16384, 32768, 3},
      {"a region shorter than the window", 512, 10, 4096, 10},
      {"a region ending at the window's last sector", 512, 17, 4096, 17},
      {"a region ending at the furthest superblock's sector", 512, 129, 4096, 17},
      {"a region running past the drive's end", 512, 4096, 12, 12},
      {"a drive ending in the region's window", 4096, 64, 2, 2},
      {"sectors the window is no multiple of", 16384, 4096, 8192, 0},
  };
  const std::vector<uint32_t> kinds = Kinds();
  std::vector<Image> images = ToolImagesAndZeros();
  for (const Image& i : PlantedNoise()) images.push_back(i);
  for (const Case& c : cases)
    for (const Image& image : images) {
      SCOPED_TRACE(std::string(c.name) + ", " + image.name);
      const uint32_t s = c.sectorSize;
      CountingDisk shared(s, kRegionStart + c.diskSectors), twin(s, kRegionStart + c.diskSectors);
      const size_t inRegion = std::min<size_t>(image.head.size(), c.regionSectors * s);
      for (CountingDisk* on : {&shared, &twin}) {
        on->Put(kRegionStart * s, image.head.data(), inRegion);
        // The same bytes again just past the region: no glance may see them.
        on->Put((kRegionStart + c.regionSectors) * s, image.head.data(), image.head.size());
      }
      PartitionInformation record;
      record.Drive = &shared;
      record.SectorSize = s;
      record.Start = kRegionStart;
      record.Size = c.regionSectors;
      ProbeReadCache cache;
      for (const uint32_t kind : kinds) {
        SCOPED_TRACE("kind " + std::to_string(kind));
        std::unique_ptr<FSProcessor> alone(CreateProcessor(kind));
        alone->SetPlacement(&twin, s, kRegionStart, c.regionSectors, nullptr, nullptr, nullptr, nullptr);
        const ProcessorGlance glance = GetProcessorGlance(kind);
        const bool expected =
            glance != nullptr ? glance(GlanceRegion(&twin, s, kRegionStart, c.regionSectors, nullptr)) : alone->RulesOut();
        if (glance != nullptr) {
          EXPECT_EQ(cache.RulesOut(kind, record), expected);
        } else {
          std::unique_ptr<FSProcessor> placed(CreateProcessor(kind));
          placed->SetPlacement(record);
          EXPECT_EQ(cache.RulesOut(*placed), expected);
        }
      }
      const std::pair<uint64_t, uint64_t> window(kRegionStart, c.windowSectors);
      if (c.windowSectors != 0) EXPECT_EQ(shared.reads[window], 1);
      for (const auto& read : shared.reads) {
        if (read.first == window) continue;
        EXPECT_EQ(twin.reads.count(read.first), 1u) << "sector " << read.first.first << " x " << read.first.second;
        EXPECT_GE(read.first.first, kRegionStart + c.windowSectors) << "inside the window, read again";
      }
      // Over zeros, at most the sector at 64 KiB is read besides.
      if (image.name == "zeros" && c.windowSectors != 0 && c.regionSectors <= c.diskSectors) {
        EXPECT_LE(shared.reads.size(), 2u);
      }
      EXPECT_TRUE(shared.Writes().empty());
    }
}

}  // namespace

namespace {

// Every field of a record, the error's code and text among them.
std::string Describe(const PartitionInformation& r) {
  std::string out;
  const auto put = [&](const char* name, uint64_t value) { out += std::string(name) + "=" + std::to_string(value) + " "; };
  put("drive", reinterpret_cast<uintptr_t>(r.Drive));
  put("sectorSize", r.SectorSize);
  put("start", r.Start);
  put("size", r.Size);
  for (uint64_t word : r.PlacementData) put("placement", word);
  put("cancel", reinterpret_cast<uintptr_t>(r.CancelFlag));
  put("type", r.FSType);
  put("candidates", r.CandidateTypes);
  put("auxiliary", r.AuxiliaryValue);
  put("fsSize", r.FSSize);
  put("reported", r.ReportedSize);
  put("blockSize", r.BlockSize);
  put("blocks", r.BlockCount);
  put("free", r.FreeBlockCount);
  put("reserved", r.ReservedSectors);
  put("options", r.FSOptions);
  put("fatSize", r.FATSize);
  put("fats", r.FATCount);
  put("root", r.RootSize);
  put("rootEntries", r.UsedRootEntries);
  put("inodeSize", r.InodeSize);
  put("inodes", r.InodeCount);
  put("bytesPerInode", r.BytesPerInode);
  for (char16_t unit : r.VolumeLabel) put("label", unit);
  for (uint8_t byte : r.SerialNumber) put("serial", byte);
  put("writeCounter", r.WriteCounter);
  put("dataAreaEnd", r.DataAreaEnd);
  put("checked", r.Checked);
  put("useful", r.UsefulInformation);
  put("bad", r.BadBlockCount);
  put("freeInodes", r.FreeInodeCount);
  put("files", r.FilesCount);
  put("directories", r.DirectoriesCount);
  put("hardLinks", r.HardLinkCount);
  put("symLinks", r.SymLinkCount);
  put("blockDevices", r.BlockDeviceCount);
  put("charDevices", r.CharDeviceCount);
  put("sockets", r.SocketCount);
  put("fifos", r.FifoCount);
  put("journal", r.JournalSize);
  put("safeShrink", r.SafeShrinkSize);
  for (uint8_t byte : r.PrivatePart) put("private", byte);
  put("error", r.Error.Code());
  for (char16_t unit : r.Error.Text()) put("errorText", unit);
  return out;
}

// Kind 0's factory wrapped while it lives: a probe then makes the raw
// processor as it did before regions without a kind were described alone.
ProcessorFactory gRawFactory = nullptr;
uint32_t gRawMade = 0;
FSProcessor* WrappedRawFactory() {
  ++gRawMade;
  return gRawFactory();
}
class RawFactoryWrapped {
 public:
  RawFactoryWrapped() {
    gRawFactory = GetProcessorFactory(0);
    SetProcessorFactory(0, &WrappedRawFactory);
  }
  ~RawFactoryWrapped() { SetProcessorFactory(0, gRawFactory); }
};

}  // namespace

// A read of a region no kind holds describes it as raw sectors without a
// processor; the record and error are the ones the raw processor gives,
// over blank and noisy heads, both sector sizes, regions cut short or
// running past the drive, sector sizes given, taken from the drive or
// unlike it, cancel bytes, placement words, a record known already, a hint,
// and the three depths of read.
TEST(ProcessorGlance, ARegionOfNoKindReadsAsTheRawProcessorDescribesIt) {
  RegisterProcessors();
  struct Case {
    const char* name;
    uint32_t sectorSize;    // the drive's
    uint32_t givenSectors;  // the record's sector size; 0: the drive's
    uint64_t regionSectors;
    uint64_t diskSectors;  // from the region's start
    bool noise;
    int cancel;  // 0: none, 1: a byte left clear, 2: the never-set byte
    bool placed;
    bool known;
    uint32_t hint;
  };
  const Case cases[] = {
      {"blank, 512-byte sectors", 512, 0, 81920, 1 << 18, false, 0, false, false, 0},
      {"blank, 4 KiB sectors", 4096, 0, 16384, 1 << 16, false, 0, false, false, 0},
      {"noise", 512, 0, 81920, 1 << 18, true, 0, false, false, 0},
      {"the sector size given", 4096, 4096, 16384, 1 << 16, false, 0, false, false, 0},
      {"a sector size unlike the drive's", 512, 4096, 8192, 1 << 16, false, 0, false, false, 0},
      {"one sector", 512, 0, 1, 1 << 12, false, 0, false, false, 0},
      {"shorter than the window", 512, 0, 10, 1 << 12, false, 0, false, false, 0},
      {"running past the drive's end", 512, 0, 4096, 12, false, 0, false, false, 0},
      {"more sectors than 32 bits count", 512, 0, 0x1'0000'0100ull, 1 << 12, false, 0, false, false, 0},
      {"a cancel byte", 512, 0, 81920, 1 << 18, false, 1, false, false, 0},
      {"the never-set cancel byte", 512, 0, 81920, 1 << 18, false, 2, false, false, 0},
      {"placement words", 512, 0, 81920, 1 << 18, false, 0, true, false, 0},
      {"known already", 512, 0, 81920, 1 << 18, false, 0, true, true, 0},
      {"a hint", 512, 0, 81920, 1 << 18, false, 0, false, false, 5},
  };
  using Read = Common::Error (*)(PartitionInformation&);
  const struct {
    const char* name;
    Read read;
  } reads[] = {{"identify", &ReadInformation}, {"quick read", &ReadInformationQuick}, {"check", &CheckInformation}};
  for (const Case& c : cases)
    for (const auto& r : reads) {
      SCOPED_TRACE(std::string(c.name) + ", " + r.name);
      const uint32_t s = c.sectorSize;
      std::vector<uint8_t> head = c.noise ? RawImageSupport::Pattern(72 * 1024, 54) : std::vector<uint8_t>(72 * 1024, 0);
      FuzzSupport::SparseMemoryDisk disk(s, kRegionStart + c.diskSectors);
      disk.Put(kRegionStart * s, head.data(), std::min<size_t>(head.size(), c.diskSectors * s));
      const volatile bool clear = false;
      PartitionInformation record;
      record.Drive = &disk;
      record.SectorSize = c.givenSectors;
      record.Start = kRegionStart;
      record.Size = c.regionSectors;
      record.CandidateTypes = 0xFFFFFFFFu;
      record.FSType = c.hint;
      record.CancelFlag = c.cancel == 1 ? &clear : c.cancel == 2 ? &kNeverCancelled : nullptr;
      if (c.placed)
        for (uint32_t i = 0; i < PartitionInformation::kPlacementWords; ++i) record.PlacementData[i] = kRegionStart + 7 * i;
      if (c.known) {
        record.Checked = 1;
        record.BlockCount = 77;
        record.FilesCount = 3;
      }
      PartitionInformation described = record, made = record;
      const Common::Error describedError = r.read(described);
      {
        const RawFactoryWrapped wrapped;
        gRawMade = 0;
        const Common::Error madeError = r.read(made);
        EXPECT_EQ(describedError.Code(), madeError.Code());
        // The twin's answer came from a raw processor.
        if (!madeError.Failed() && c.hint == 0) {
          EXPECT_EQ(made.FSType, 0u);
          EXPECT_EQ(gRawMade, 1u);
        }
      }
      EXPECT_EQ(Describe(described), Describe(made));
      EXPECT_TRUE(disk.Writes().empty());
    }
}
