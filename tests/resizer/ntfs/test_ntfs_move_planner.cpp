// The move planner of a growing cluster over seeded random volumes on one
// drive: every moved block gets its own destination cluster outside the
// exact blocks and the bitmap area, and no destination cluster is written
// before every source cluster it overlays has been read, given the
// read-ahead the plan asks for. Also the case of two drives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "common/text.h"
#include "resizer/framework/errors.h"
#include "resizer/ntfs/ntfs_boot_code.h"
#include "tests/resizer/ntfs/ntfs_growth_support.h"
#include "tests/resizer/ntfs/ntfs_plan_support.h"
#include "tests/support/file_bytes.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace {

using NtfsGrowthSupport::Header;
using NtfsPlanSupport::ErrorTextOf;
using NtfsPlanSupport::PlanProcessor;
using Runs = std::vector<std::pair<uint32_t, uint32_t>>;

struct MoveProcessor : PlanProcessor {
  using NTFSProcessor::bootFileClusters_;
  using NTFSProcessor::fittingDisabled_;
  using NTFSProcessor::deferBootSector_;
  using NTFSProcessor::bootImage_;
  using resizer::FSProcessor::placementSize_;
};

struct Volume {
  MoveProcessor s;
  MoveProcessor d;
  int drive = 0;
  int otherDrive = 0;
  uint32_t growth = 0;
  std::vector<uint32_t> usedList;

  // S: `clusters` clusters of one sector from `sStart`, used clusters in
  // random runs after a boot file of `growth` clusters; files are random
  // pieces of them. D: `growth` sectors per cluster from `dStart`.
  Volume(std::mt19937& random, uint32_t g, uint32_t clusters, uint64_t sStart, uint64_t dStart, bool sameDrive,
         uint32_t bootBlocks = 1) {
    growth = g;
    s.Geometry(512, 1, clusters, sStart);
    const uint32_t dClusters = clusters / g + 8;
    d.Geometry(512, g, dClusters, dStart);
    d.fsSize_ = uint64_t{dClusters} * g + 1;
    d.placementSize_ = d.fsSize_;
    s.drive_ = reinterpret_cast<Fdisk::SimpleDisk*>(&drive);
    d.drive_ = reinterpret_cast<Fdisk::SimpleDisk*>(sameDrive ? &drive : &otherDrive);
    s.LinkDestination(&d);
    s.SetClusterGrowth(g);
    s.bootFileClusters_ = g * bootBlocks;
    s.bytesPerRecord_ = 1024;
    s.sectorsPerRecord_ = 2;
    d.bootFileClusters_ = bootBlocks;
    // No MFT behind the fixture: the boot file stays as it is unless a
    // test says otherwise.
    s.SetBootCode(0, resizer::ntfs::BootLoader::kNone);
    d.fittingDisabled_ = 0;
    // Used clusters: the boot file, then runs of used and free clusters.
    std::vector<std::pair<uint32_t, uint32_t>> pieces;  // {lcn, length}
    pieces.push_back({0, g * bootBlocks});
    for (uint32_t c = g * bootBlocks; c < clusters * 3 / 5;) {
      const uint32_t length = std::min<uint32_t>(1 + random() % (3 * g), clusters * 3 / 5 - c);
      if (random() % 3 != 0) pieces.push_back({c, length});
      c += length;
    }
    std::vector<uint32_t> used;
    for (const auto& p : pieces)
      for (uint32_t i = 0; i < p.second; ++i) used.push_back(p.first + i);
    s.Used(used);
    s.BuildBlockCounter(1);
    usedList = used;
    // Files: the boot file first, then the other pieces shuffled, split
    // into pieces of random length, a few pieces per file.
    std::vector<std::pair<uint32_t, uint32_t>> rest(pieces.begin() + 1, pieces.end());
    std::vector<std::pair<uint32_t, uint32_t>> cut;
    for (const auto& p : rest) {
      uint32_t at = p.first;
      uint32_t left = p.second;
      while (left > 0) {
        const uint32_t n = std::min<uint32_t>(left, 1 + random() % (2 * g));
        cut.push_back({at, n});
        at += n;
        left -= n;
      }
    }
    std::shuffle(cut.begin(), cut.end(), random);
    std::vector<Runs> files = {{pieces[0]}};
    for (size_t i = 0; i < cut.size();) {
      const size_t n = std::min<size_t>(cut.size() - i, 1 + random() % 4);
      Runs runs;
      for (size_t k = 0; k < n; ++k) {
        // Now and then a hole in front of a piece.
        if (random() % 4 == 0) runs.push_back({0xFFFFFFFFu, 1 + random() % (2 * g)});
        runs.push_back(cut[i + k]);
      }
      files.push_back(runs);
      i += n;
    }
    const uint32_t estimate = static_cast<uint32_t>(used.size() + 2 * files.size());
    d.reqBlocks_[0] = estimate;
    d.freeBlocks_ = dClusters - estimate - 3;  // three clusters of bitmaps and log
    s.BlockMap().Reset(estimate * g, static_cast<uint32_t>(used.size()) + 1);
    resizer::Bitmap referenced;
    referenced.Reset(static_cast<uint32_t>(used.size()));
    uint32_t cursor = 0;
    for (const Runs& runs : files) {
      uint64_t vcn = 0;
      uint8_t pending = 0;
      uint64_t length = 0;
      for (const auto& r : runs) length += r.second;
      const std::vector<uint8_t> a = Header(0, 0, 0, length - 1, runs);
      s.MapExtentSlots(cursor, referenced, vcn, pending, a.data(), 1);
      s.CloseAttributeSlots(cursor, 0, pending, 1);
    }
    const uint32_t n = cursor / g;
    d.freeBlocks_ += estimate - n;
    d.reqBlocks_[0] = n;
    s.movedBlocks_ = n;
  }

  // The planner's promises, checked from the plan's own lookups.
  void Check(const char* what) {
    const uint32_t g = growth;
    const uint32_t n = s.MovedBlockCount();
    auto exactAt = [&](uint32_t c) {
      return s.ExactBlockCount() != 0 && c >= s.ExactBase() && c - s.ExactBase() < s.ExactBlocks().BitCount() &&
             s.ExactBlocks().Test(c - s.ExactBase());
    };
    // rank -> moved block index (in the move's order).
    std::map<uint32_t, uint32_t> blockOfRank;
    std::vector<uint32_t> destination(n);
    std::set<uint32_t> taken;
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t head = 0xFFFFFFFFu;
      for (uint32_t k = 0; k < g; ++k) {
        const uint32_t v = s.BlockMap().Get(i * g + k);
        if (v < 2) continue;
        blockOfRank[v - 2] = i;
        if (head == 0xFFFFFFFFu) head = v - 2;
      }
      ASSERT_NE(head, 0xFFFFFFFFu) << what;
      destination[i] = s.RemapBlock(usedList[head]);
      ASSERT_LT(destination[i], d.BlockCount()) << what;
      // The volume bitmap marks up to the placement end.
      ASSERT_LT(destination[i], s.PlacementEnd()) << what << ": block " << i << " past the placement end";
      ASSERT_TRUE(taken.insert(destination[i]).second) << what << ": two blocks at " << destination[i];
      ASSERT_FALSE(exactAt(destination[i])) << what << ": exact cluster " << destination[i] << " written";
      ASSERT_FALSE(destination[i] >= s.BitmapAreaStart() && destination[i] < s.BitmapAreaEnd())
          << what << ": block in the bitmap area";
    }
    // The boot file lands at cluster 0.
    if (n > 0 && blockOfRank.count(0) != 0) {
      EXPECT_EQ(destination[blockOfRank[0]], 0u) << what;
    }
    if (s.Drive() != d.Drive()) return;
    const uint32_t gap = s.GapSize();
    for (uint32_t i = 0; i < n; ++i) {
      const uint64_t first = d.StartSector() + uint64_t{destination[i]} * g;
      for (uint64_t sector = first; sector < first + g; ++sector) {
        if (sector < s.StartSector()) continue;
        const uint64_t c = sector - s.StartSector();
        if (c >= s.BlockCount() || !s.UsedClusters().Test(static_cast<uint32_t>(c))) continue;
        const uint32_t rank = static_cast<uint32_t>(std::lower_bound(usedList.begin(), usedList.end(), c) - usedList.begin());
        const auto owner = blockOfRank.find(rank);
        // An exact block's data never move and its cluster is never written.
        ASSERT_NE(owner, blockOfRank.end()) << what << ": block " << i << " overwrites exact data";
        ASSERT_LE(owner->second, uint64_t{i} + gap)
            << what << ": block " << i << " written over unread block " << owner->second << " (gap " << gap << ")";
      }
    }
  }
};

// An image file of `bytes`, opened writable with every request kept.
std::unique_ptr<TestSupport::FileSimpleDisk> ImageDrive(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  return std::make_unique<TestSupport::FileSimpleDisk>(path, TestSupport::FileSimpleDisk::Options{512, true, false, true});
}

// S on `source`, D on `destination` (S's drive when null); no MFT among
// the blocks.
void PlaceOn(Volume& v, TestSupport::FileSimpleDisk& source, TestSupport::FileSimpleDisk* destination = nullptr) {
  v.s.drive_ = &source;
  v.d.drive_ = destination != nullptr ? destination : &source;
  v.s.placementSize_ = v.s.fsSize_;
  v.s.mftRunlist_.Sort();
}

TEST(NtfsMovePlanner, SeededPlansOnOneDrive) {
  uint32_t overlapping = 0;
  uint32_t withGap = 0;
  uint32_t withExact = 0;
  for (uint32_t seed = 1; seed <= 150; ++seed) {
    std::mt19937 random(seed);
    const uint32_t g = 2u << (random() % 4);
    const uint32_t clusters = 256 + random() % 768;
    const uint64_t sStart = 64;
    // In place, one sector later, or a little before or after.
    const int64_t offsets[] = {0, 1, -static_cast<int64_t>(g) * 3, static_cast<int64_t>(g) * 5 + 1, 17};
    const int64_t offset = offsets[random() % 5];
    Volume v(random, g, clusters, sStart, static_cast<uint64_t>(static_cast<int64_t>(sStart) + offset), true);
    const std::string what = "seed " + std::to_string(seed) + " growth " + std::to_string(g);
    const std::string error = ErrorTextOf([&] {
      v.s.ChooseStartShift();
      v.s.PlanBlockMoves();
    });
    ASSERT_EQ(error, "") << what;
    v.Check(what.c_str());
    if (HasFatalFailure()) return;
    ++overlapping;
    withGap += v.s.GapSize() != 0;
    withExact += v.s.ExactBlockCount() != 0;
  }
  // The seeds reach the interesting plans.
  EXPECT_GT(withGap, 0u);
  EXPECT_GT(withExact, 0u);
  EXPECT_EQ(overlapping, 150u);
}

// Clusters handed out after the plan (for attribute lists that grow): from
// the tail past the bitmap area, the mixed range and exact blocks, then the
// mixed range's free positions; never a cluster the plan gave a block, the
// bitmap area or an exact block, never one twice; once used up, refused at
// once on every later call.
TEST(NtfsMovePlanner, ClustersAllocatedAfterThePlanAreFree) {
  uint32_t fromMixedRange = 0;
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    std::mt19937 random(seed);
    const uint32_t g = 2u << (random() % 3);
    const int64_t offsets[] = {0, 1, static_cast<int64_t>(g) * 5 + 1};
    Volume v(random, g, 256 + random() % 512, 64, static_cast<uint64_t>(64 + offsets[random() % 3]), true);
    const std::string what = "seed " + std::to_string(seed);
    ASSERT_EQ(ErrorTextOf([&] {
                v.s.ChooseStartShift();
                v.s.PlanBlockMoves();
              }),
              "")
        << what;
    std::set<uint32_t> taken;
    for (uint32_t i = 0; i < v.s.MovedBlockCount(); ++i) taken.insert(v.s.MapBlock(i));
    for (uint32_t c = v.s.BitmapAreaStart(); c < v.s.BitmapAreaEnd(); ++c) taken.insert(c);
    for (uint32_t b = 0; b < v.s.ExactBlocks().BitCount(); ++b)
      if (v.s.ExactBlocks().Test(b)) taken.insert(v.s.ExactBase() + b);
    const uint32_t mixedStart = v.s.MixedRangeStart();
    const uint32_t mixedEnd = v.s.MixedRangeEnd();
    uint32_t error = 0;
    for (uint32_t calls = 0; calls <= v.d.BlockCount() && error == 0; ++calls) {
      uint32_t c = 0;
      error = NtfsPlanSupport::ErrorCodeOf([&] { c = v.s.AllocateCluster(); });
      if (error != 0) break;
      ASSERT_LT(c, v.d.BlockCount()) << what;
      ASSERT_TRUE(taken.insert(c).second) << what << ": cluster " << c << " handed out though taken";
      if (c >= mixedStart && c < mixedEnd) ++fromMixedRange;
    }
    EXPECT_EQ(error, 0x70008u) << what << ": never used up";
    EXPECT_EQ(NtfsPlanSupport::ErrorCodeOf([&] { v.s.AllocateCluster(); }), 0x70008u) << what;
  }
  EXPECT_GT(fromMixedRange, 0u);
}

TEST(NtfsMovePlanner, AnotherDriveKeepsTheIdentityPlacement) {
  std::mt19937 random(7);
  Volume v(random, 8, 512, 0, 0, false);
  v.s.ChooseStartShift();
  v.s.PlanBlockMoves();
  EXPECT_EQ(v.s.ExactBlockCount(), 0u);
  EXPECT_EQ(v.s.GapSize(), 0u);
  EXPECT_EQ(v.s.MixedRangeStart(), 0u);
  EXPECT_EQ(v.s.MixedRangeEnd(), 0u);
  // Blocks packed behind the boot cluster around the bitmap area.
  const uint32_t n = v.s.MovedBlockCount();
  const uint32_t area = v.s.BitmapAreaEnd() - v.s.BitmapAreaStart();
  EXPECT_EQ(v.s.PlacementEnd(), n + area);
  v.Check("another drive");
}

// The move itself on a recording drive: every destination cluster gets
// exactly its block's slots (holes as zeros), is written once and only
// after every source cluster under it was read; exact blocks are never
// written apart from their holes, zeroed last.
TEST(NtfsMovePlanner, MoveOnARecordingDrive) {
  TestSupport::TempDir dir("ntfs-growth-move");
  uint32_t moves = 0;
  for (uint32_t seed = 1; seed <= 30; ++seed) {
    std::mt19937 random(seed);
    const uint32_t g = 2u << (random() % 3);
    const uint32_t clusters = 256 + random() % 256;
    const uint64_t sStart = 64;
    const int64_t offsets[] = {0, 1, static_cast<int64_t>(g) * 5 + 1, -static_cast<int64_t>(g) * 3};
    const uint64_t dStart = static_cast<uint64_t>(static_cast<int64_t>(sStart) + offsets[random() % 4]);
    Volume v(random, g, clusters, sStart, dStart, true);
    const std::string what = "seed " + std::to_string(seed);
    const std::string path = dir.Path() + "/" + std::to_string(seed) + ".img";
    const uint64_t sectors = sStart + clusters + 16 * g + 64;
    std::vector<uint8_t> before(sectors * 512);
    for (auto& b : before) b = static_cast<uint8_t>(random());
    const std::unique_ptr<TestSupport::FileSimpleDisk> drive = ImageDrive(path, before);
    TestSupport::FileSimpleDisk& disk = *drive;
    PlaceOn(v, disk);
    ASSERT_EQ(ErrorTextOf([&] {
                v.s.ChooseStartShift();
                v.s.PlanBlockMoves();
              }),
              "")
        << what;
    const uint32_t n = v.s.MovedBlockCount();
    const uint64_t dFirst = v.d.StartSector();
    // What each destination cluster must hold afterwards.
    std::map<uint32_t, std::vector<uint8_t>> expected;
    std::set<uint64_t> sourceSectors;
    for (uint32_t i = 0; i < n; ++i) {
      std::vector<uint8_t> bytes(g * 512, 0);
      uint32_t head = 0xFFFFFFFFu;
      for (uint32_t k = 0; k < g; ++k) {
        const uint32_t value = v.s.BlockMap().Get(i * g + k);
        if (value < 2) continue;
        if (head == 0xFFFFFFFFu) head = value - 2;
        const uint64_t sector = sStart + v.usedList[value - 2];
        sourceSectors.insert(sector);
        std::memcpy(&bytes[k * 512], &before[sector * 512], 512);
      }
      expected[v.s.RemapBlock(v.usedList[head])] = bytes;
    }
    disk.ClearRequests();
    ASSERT_EQ(ErrorTextOf([&] { v.s.MoveGrowingBlocks(); }), "") << what;

    std::set<uint64_t> read;
    std::map<uint64_t, uint32_t> written;
    bool holesStarted = false;
    for (const auto& request : disk.Requests()) {
      for (uint64_t x = request.first; x < request.first + request.count; ++x) {
        if (request.op == Fdisk::DiskOp::Read) {
          read.insert(x);
          continue;
        }
        if (request.op != Fdisk::DiskOp::Write) continue;
        const uint32_t cluster = static_cast<uint32_t>((x - dFirst) / g);
        if (expected.count(cluster) == 0) {
          // Only the holes of exact blocks, after the move.
          holesStarted = true;
          continue;
        }
        ASSERT_FALSE(holesStarted) << what << ": a block written after the holes";
        ASSERT_EQ(++written[x], 1u) << what << ": sector " << x << " written twice";
        if (sourceSectors.count(x) != 0) {
          ASSERT_EQ(read.count(x), 1u) << what << ": sector " << x << " written unread";
        }
      }
    }
    for (const auto& e : expected) {
      std::vector<uint8_t> now(g * 512);
      disk.IoOp(Fdisk::DiskOp::Read, dFirst + uint64_t{e.first} * g, now.data(), g);
      ASSERT_EQ(now, e.second) << what << ": cluster " << e.first;
    }
    // Exact blocks keep their data; their holes read as zeros.
    uint32_t exactIndex = 0;
    for (uint32_t b = 0; b < v.s.ExactBlocks().BitCount(); ++b) {
      if (!v.s.ExactBlocks().Test(b)) continue;
      const uint64_t first = dFirst + uint64_t{v.s.ExactBase() + b} * g;
      for (uint32_t k = 0; k < g; ++k) {
        std::vector<uint8_t> now(512);
        disk.IoOp(Fdisk::DiskOp::Read, first + k, now.data(), 1);
        const bool hole = v.s.ExactHoles().BitCount() != 0 && v.s.ExactHoles().Test(exactIndex * g + k);
        if (hole) {
          ASSERT_EQ(now, std::vector<uint8_t>(512, 0)) << what;
        } else {
          ASSERT_EQ(0, std::memcmp(now.data(), &before[(first + k) * 512], 512)) << what << " exact " << b;
        }
      }
      ++exactIndex;
    }
    ++moves;
  }
  EXPECT_EQ(moves, 30u);
}

// A unit that does not decode refuses an in-place move before its first
// write: the image is unchanged.
TEST(NtfsMovePlanner, MalformedUnitRefusedBeforeAnyWrite) {
  TestSupport::TempDir dir("ntfs-growth-malformed");
  std::mt19937 random(3);
  Volume v(random, 16, 512, 64, 65, true);
  const std::string path = dir.Path() + "/a.img";
  // 0xFF everywhere: a chunk whose first token reaches before its start.
  const std::vector<uint8_t> before((64 + 512 + 16 * 16 + 64) * 512, 0xFF);
  const std::unique_ptr<TestSupport::FileSimpleDisk> drive = ImageDrive(path, before);
  TestSupport::FileSimpleDisk& disk = *drive;
  PlaceOn(v, disk);
  const std::vector<uint8_t> a = Header(4);
  ASSERT_EQ(v.s.PrepareCompressionUnit(a.data()), 16u);
  ASSERT_GT(v.s.MovedBlockCount(), 2u);
  v.s.DecompressMap().Set(v.s.MovedBlockCount() - 1, 1);
  ASSERT_EQ(ErrorTextOf([&] {
              v.s.ChooseStartShift();
              v.s.PlanBlockMoves();
            }),
            "");
  disk.ClearRequests();
  try {
    v.s.MoveGrowingBlocks();
    ADD_FAILURE() << "malformed unit moved";
  } catch (const resizer::CorruptFileRecord& e) {
    EXPECT_NE(Common::ToUtf8(e.Reason().Text()).find("cluster"), std::string::npos);
  } catch (const Common::Error& e) {
    ADD_FAILURE() << Common::ToUtf8(e.Text());
  }
  for (const auto& request : disk.Requests()) EXPECT_NE(request.op, Fdisk::DiskOp::Write);
  const std::vector<uint8_t> after = TestSupport::FileByteVector(path);
  EXPECT_EQ(after, before);
}

// A recognised loader's boot blocks get its image on the move: the jump
// and name and everything from 0x54 on come from the image, the volume's
// parameters (bytes 11 to 0x53) stay, the rest of the boot area is zero.
// A sector 0 held back for the end is converted where it is held and
// reaches the disk as zeros. No loader: the boot file is copied as it is.
struct BootMoveCase {
  const char* what;
  uint32_t growth;
  uint32_t bootBlocks;
  resizer::ntfs::BootLoader loader;
  int64_t offset;  // D's start from S's, in sectors
  bool otherDrive;
  bool held;
};

const BootMoveCase kBootMoves[] = {
    {"BOOTMGR in one cluster, in place", 8, 1, resizer::ntfs::BootLoader::kBootmgr, 0, false, false},
    {"NTLDR over two clusters, one sector on", 4, 2, resizer::ntfs::BootLoader::kNtldr, 1, false, false},
    {"BOOTMGR ending inside the fourth cluster", 2, 4, resizer::ntfs::BootLoader::kBootmgr, 0, true, false},
    {"NTLDR with a cluster past its end", 2, 5, resizer::ntfs::BootLoader::kNtldr, 0, true, false},
    {"NTLDR, sector 0 held back", 8, 1, resizer::ntfs::BootLoader::kNtldr, 0, true, true},
    {"no loader", 8, 2, resizer::ntfs::BootLoader::kNone, 0, false, false},
};

TEST(NtfsMovePlanner, BootCodeOnTheMove) {
  TestSupport::TempDir dir("ntfs-growth-boot");
  uint32_t seed = 40;
  for (const BootMoveCase& c : kBootMoves) {
    std::mt19937 random(++seed);
    const uint32_t g = c.growth;
    const uint64_t sStart = 64;
    const uint32_t clusters = 320;
    const uint64_t dStart = static_cast<uint64_t>(static_cast<int64_t>(sStart) + c.offset);
    Volume v(random, g, clusters, sStart, dStart, true, c.bootBlocks);
    const uint64_t sectors = sStart + clusters + 16 * g + 64;
    std::vector<uint8_t> before(sectors * 512);
    for (auto& b : before) b = static_cast<uint8_t>(random());
    const std::string sourcePath = dir.Path() + "/" + std::to_string(seed) + "-s.img";
    const std::string destinationPath = dir.Path() + "/" + std::to_string(seed) + "-d.img";
    const std::unique_ptr<TestSupport::FileSimpleDisk> sourceDrive = ImageDrive(sourcePath, before);
    const std::unique_ptr<TestSupport::FileSimpleDisk> destinationDrive = ImageDrive(destinationPath, before);
    TestSupport::FileSimpleDisk& source = *sourceDrive;
    TestSupport::FileSimpleDisk& destination = *destinationDrive;
    PlaceOn(v, source, c.otherDrive ? &destination : nullptr);
    if (c.held) {
      v.d.deferBootSector_ = true;
      v.d.bootImage_.clear();
    }
    ASSERT_EQ(ErrorTextOf([&] {
                v.s.ChooseStartShift();
                v.s.PlanBlockMoves();
              }),
              "")
        << c.what;
    v.s.SetBootCode(c.loader == resizer::ntfs::BootLoader::kNone ? 0 : c.bootBlocks, c.loader);
    ASSERT_EQ(ErrorTextOf([&] { v.s.MoveGrowingBlocks(); }), "") << c.what;

    const resizer::ntfs::BootCodeImage image = resizer::ntfs::BootImageOf(c.loader);
    const uint64_t bytes = uint64_t{c.bootBlocks} * g * 512;
    const uint8_t* old = &before[sStart * 512];
    std::vector<uint8_t> expected(old, old + bytes);
    if (c.loader != resizer::ntfs::BootLoader::kNone) {
      for (uint64_t i = 0; i < bytes; ++i) {
        if (i >= 11 && i < 0x54) continue;
        expected[i] = i < image.length ? image.bytes[i] : 0;
      }
    }
    std::vector<uint8_t> now(bytes);
    // The start shift may have moved D's start.
    (c.otherDrive ? destination : source)
        .IoOp(Fdisk::DiskOp::Read, v.d.StartSector(), now.data(), static_cast<uint32_t>(bytes / 512));
    if (c.held) {
      ASSERT_EQ(v.d.bootImage_.size(), 512u) << c.what;
      EXPECT_EQ(0, std::memcmp(v.d.bootImage_.data(), expected.data(), 512)) << c.what;
      EXPECT_EQ(std::vector<uint8_t>(now.begin(), now.begin() + 512), std::vector<uint8_t>(512, 0)) << c.what;
      std::fill(expected.begin(), expected.begin() + 512, 0);
    }
    for (uint64_t i = 0; i < bytes; ++i) ASSERT_EQ(now[i], expected[i]) << c.what << ": byte " << i;
  }
}

// A plan whose boot blocks are not destination clusters 0 onwards is an
// internal fault found before any byte of that batch is written.
TEST(NtfsMovePlanner, MisplacedBootBlocksStopBeforeTheirBatch) {
  TestSupport::TempDir dir("ntfs-growth-boot-misplaced");
  std::mt19937 random(5);
  Volume v(random, 8, 320, 64, 64, true);
  const std::string path = dir.Path() + "/a.img";
  const std::vector<uint8_t> before((64 + 320 + 16 * 8 + 64) * 512, 0x5A);
  const std::unique_ptr<TestSupport::FileSimpleDisk> drive = ImageDrive(path, before);
  TestSupport::FileSimpleDisk& disk = *drive;
  PlaceOn(v, disk);
  v.s.ChooseStartShift();
  v.s.PlanBlockMoves();
  // The plan kept one boot cluster; the loader claims two.
  v.s.SetBootCode(2, resizer::ntfs::BootLoader::kNtldr);
  disk.ClearRequests();
  EXPECT_EQ(ErrorTextOf([&] { v.s.MoveGrowingBlocks(); }), "Internal error: boot code incorrectly relocated");
  for (const auto& request : disk.Requests()) EXPECT_NE(request.op, Fdisk::DiskOp::Write);
}

}  // namespace
