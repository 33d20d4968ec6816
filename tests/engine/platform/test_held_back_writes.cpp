// The held-back writes of a data-moving change, against plain models: the
// sector set and the run index agree with one flag or one offset per
// sector; an overlay over a disk in memory reads back what was written,
// sends only safe sectors to the disk, leaves every other sector as it was
// (so a discarded change leaves the old bytes), and its runs, written out,
// give exactly what was read; a write of the bytes a held sector already
// holds keeps nothing; the gate finds the overlay by storage from
// any device object over it; a flush reaches a disk only where a barrier
// needs it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/resume_record.h"
#include "engine/platform/held_back_writes.h"
#include "engine/platform/kept_disk_bytes.h"
#include "engine/platform/resume_folder.h"
#include "tests/support/cached_bytes_disk.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/memory_simple_disk.h"
#include "tests/support/power_cut_disk.h"
#include "tests/support/process.h"
#include "tests/support/scratch_disk.h"

namespace {

using Fdisk::DiskOp;
using Fdisk::HeldBack::HeldRuns;
using Fdisk::HeldBack::Overlay;
using Fdisk::HeldBack::SectorSet;

constexpr uint32_t kSector = 512;

// The spill as a byte vector; Append can be made to fail.
class MemorySpill : public Fdisk::HeldBack::Spill {
 public:
  uint64_t Append(const void* bytes, uint64_t size) override {
    if (failAppends) throw Common::Error(COMMON_LINE_TAG, 0x100BAD, "spill full");
    const uint64_t at = data.size();
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    data.insert(data.end(), p, p + size);
    return at;
  }
  void Read(uint64_t dataOffset, void* bytes, uint64_t size) override {
    ASSERT_LE(dataOffset + size, data.size());
    std::memcpy(bytes, data.data() + dataOffset, size);
  }
  std::vector<uint8_t> data;
  bool failAppends = false;
};

std::vector<uint8_t> Bytes(Fdisk::SimpleDisk& disk, uint64_t first, uint64_t count) {
  std::vector<uint8_t> bytes(count * kSector);
  EXPECT_FALSE(disk.IoOp(DiskOp::Read, first, bytes.data(), count).Failed());
  return bytes;
}

// A few random runs of a disk of `sectors`: a change's safe set.
SectorSet RandomSafeSet(std::mt19937& random, uint64_t sectors) {
  SectorSet safe;
  for (int i = 0; i < 6; ++i) safe.Add(random() % sectors, random() % 120 + 1);
  safe.Remove(sectors, UINT64_MAX - sectors);
  return safe;
}

// The disk holds `old` outside the safe set and `model` inside it.
void ExpectOnlySafeSectorsWritten(Fdisk::SimpleDisk& disk, const SectorSet& safe, const std::vector<uint8_t>& old,
                                  const std::vector<uint8_t>& model) {
  const uint64_t sectors = old.size() / kSector;
  const std::vector<uint8_t> onDisk = Bytes(disk, 0, sectors);
  for (uint64_t s = 0; s < sectors; ++s) {
    const std::vector<uint8_t>& expected = safe.Contains(s) ? model : old;
    ASSERT_EQ(0, std::memcmp(&onDisk[s * kSector], &expected[s * kSector], kSector)) << s;
  }
}

// `disk`'s first `sectors` filled with random bytes, which it returns.
std::vector<uint8_t> FillRandomly(Fdisk::SimpleDisk& disk, std::mt19937& random, uint64_t sectors) {
  std::vector<uint8_t> old(sectors * kSector);
  for (auto& b : old) b = static_cast<uint8_t>(random());
  EXPECT_FALSE(disk.IoOp(DiskOp::Write, 0, old.data(), sectors).Failed());
  return old;
}

// Through `overlay` onto `disk`: `bytes` written at `first` (zeros when
// `zero`), and `model` takes them.
void WriteThrough(Overlay& overlay, Fdisk::SimpleDisk& disk, uint64_t first, std::vector<uint8_t>& bytes, bool zero,
                  std::vector<uint8_t>& model) {
  const uint64_t count = bytes.size() / kSector;
  if (zero) {
    ASSERT_FALSE(overlay.ZeroSectors(disk, first, count).Failed());
    std::fill(bytes.begin(), bytes.end(), 0);
  } else {
    ASSERT_FALSE(overlay.IoOp(disk, DiskOp::Write, first, bytes.data(), count).Failed());
  }
  std::memcpy(&model[first * kSector], bytes.data(), bytes.size());
}

// A read through `overlay` at `first` gives what `model` holds there.
void ReadMatches(Overlay& overlay, Fdisk::SimpleDisk& disk, uint64_t first, std::vector<uint8_t>& bytes,
                 const std::vector<uint8_t>& model) {
  const uint64_t count = bytes.size() / kSector;
  ASSERT_FALSE(overlay.IoOp(disk, DiskOp::Read, first, bytes.data(), count).Failed());
  ASSERT_EQ(0, std::memcmp(bytes.data(), &model[first * kSector], bytes.size())) << first << "+" << count;
}

// A disk of `sectors` filled at random, a random safe set, and an
// overlay over them spilling into memory.
struct RandomOverlay {
  RandomOverlay(uint32_t seed, uint64_t sectors)
      : random(seed),
        disk(sectors),
        old(FillRandomly(disk, random, sectors)),
        safe(RandomSafeSet(random, sectors)),
        overlay(spill, safe, kSector) {}
  std::mt19937 random;
  TestSupport::MemorySimpleDisk disk;
  std::vector<uint8_t> old;
  SectorSet safe;
  MemorySpill spill;
  Overlay overlay;
};

// Commits `change` as a resize of one step.
void CommitAsResize(Fdisk::HeldBack::HeldChange& change) {
  Common::Resume::Record header;
  header.operation = "resize";
  header.step = header.steps = 1;
  change.Commit(header);
}

// Every cut of the replay of `disk` from the record `caught` (copied to
// `cut` before each try) over a disk holding `before`, the writes since
// the last barrier landed all, none, every other one or the last: the
// replay run again gives `expected`.
void ExpectEveryCutResumed(const std::string& caught, const std::string& cut, const Common::Resume::Disk& disk,
                           const std::vector<uint8_t>& before, const std::vector<uint8_t>& expected) {
  using Cached = TestSupport::CachedBytesDisk;
  const auto replay = [&](Cached& on) {
    return Common::Resume::ReplayDisk(
        cut, disk, [&](uint64_t f, uint64_t n, const void* b) { return on.Write(f, n, b); }, [&] { return on.Flush(); },
        [&](uint64_t f, uint64_t n, void* b) { return on.Read(f, n, b); });
  };
  std::filesystem::copy_file(caught, cut, std::filesystem::copy_options::overwrite_existing);
  Cached whole;
  whole.landed = before;
  ASSERT_FALSE(replay(whole).Failed());
  ASSERT_TRUE(whole.landed == expected);
  for (uint64_t at = 0; at < whole.writes; ++at)
    for (int pick = 0; pick < 4; ++pick) {
      SCOPED_TRACE("cut " + std::to_string(at) + " pick " + std::to_string(pick));
      std::filesystem::copy_file(caught, cut, std::filesystem::copy_options::overwrite_existing);
      Cached on;
      on.landed = before;
      on.cutAt = at;
      ASSERT_TRUE(replay(on).Failed());
      const size_t unflushed = on.pending.size();
      on.Land([&](size_t i) { return pick == 1 || (pick == 2 && i % 2 == 0) || (pick == 3 && i + 1 == unflushed); });
      on.cutAt = UINT64_MAX;
      ASSERT_FALSE(replay(on).Failed());
      ASSERT_TRUE(on.landed == expected);
    }
}

TEST(HeldBackSectorSet, AgreesWithAFlagPerSectorOverRandomAddsAndRemoves) {
  constexpr uint64_t kSectors = 700;
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    SectorSet set;
    std::vector<bool> model(kSectors, false);
    for (int step = 0; step < 200; ++step) {
      const uint64_t first = random() % kSectors;
      const uint64_t count = random() % std::min<uint64_t>(kSectors - first, 90) + 1;
      const bool add = random() % 3 != 0;
      if (add)
        set.Add(first, count);
      else
        set.Remove(first, count);
      for (uint64_t s = first; s < first + count; ++s) model[s] = add;
    }
    uint64_t members = 0;
    for (uint64_t s = 0; s < kSectors; ++s) {
      ASSERT_EQ(set.Contains(s), model[s]) << s;
      members += model[s] ? 1 : 0;
      bool inside = false;
      const uint64_t span = set.Span(s, kSectors - s, inside);
      ASSERT_EQ(inside, model[s]) << s;
      uint64_t expected = 0;
      while (s + expected < kSectors && model[s + expected] == model[s]) ++expected;
      ASSERT_EQ(span, expected) << s;
    }
    EXPECT_EQ(set.Sectors(), members);
    // Runs are disjoint and never touch: merged as they were added.
    uint64_t end = 0;
    bool firstRun = true;
    for (const auto& run : set.Runs()) {
      if (!firstRun) EXPECT_GT(run.first, end);
      EXPECT_LT(run.first, run.second);
      end = run.second;
      firstRun = false;
    }
  }
}

TEST(HeldBackRuns, AgreeWithAnOffsetPerSectorAndKeepASequentialWriteOnePiece) {
  constexpr uint64_t kSectors = 500;
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    HeldRuns runs(kSector);
    std::map<uint64_t, uint64_t> model;  // sector -> byte of its newest bytes
    uint64_t spilled = 0;
    for (int step = 0; step < 300; ++step) {
      const uint64_t first = random() % kSectors;
      const uint64_t count = random() % std::min<uint64_t>(kSectors - first, 60) + 1;
      if (random() % 4 == 0) {
        runs.Drop(first, count);
        for (uint64_t s = first; s < first + count; ++s) model.erase(s);
      } else {
        runs.Put(first, count, spilled);
        for (uint64_t s = first; s < first + count; ++s) model[s] = spilled + (s - first) * kSector;
        spilled += count * kSector;
      }
    }
    EXPECT_EQ(runs.Sectors(), model.size());
    std::map<uint64_t, uint64_t> seen;
    for (const HeldRuns::Piece& piece : runs.Within(0, kSectors))
      for (uint64_t s = piece.first; s < piece.first + piece.count; ++s) seen[s] = piece.dataOffset + (s - piece.first) * kSector;
    EXPECT_EQ(seen, model);
    // A window cuts the pieces to itself.
    const uint64_t from = random() % kSectors, to = from + random() % (kSectors - from) + 1;
    for (const HeldRuns::Piece& piece : runs.Within(from, to - from)) {
      EXPECT_GE(piece.first, from);
      EXPECT_LE(piece.first + piece.count, to);
      EXPECT_EQ(piece.dataOffset, model.at(piece.first));
    }
  }
  // Appended run after run, a long write stays one entry.
  HeldRuns sequential(kSector);
  for (uint64_t i = 0; i < 10000; ++i) sequential.Put(1000 + 8 * i, 8, 8 * i * kSector);
  EXPECT_EQ(sequential.Size(), 1u);
  EXPECT_EQ(sequential.Sectors(), 80000u);
}

// Random writes, zeroings and reads through an overlay, beside a plain copy
// of what every sector should read as.
TEST(HeldBackOverlay, ReadsItsWritesSendsOnlySafeSectorsOnAndItsRunsGiveTheNewState) {
  constexpr uint64_t kSectors = 1024;
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    RandomOverlay rig(seed, kSectors);
    auto& [random, disk, old, safe, spill, overlay] = rig;
    std::vector<uint8_t> model = old;
    std::vector<bool> held(kSectors, false);
    const auto written = [&](uint64_t first, uint64_t count) {
      for (uint64_t s = first; s < first + count; ++s)
        if (!safe.Contains(s)) held[s] = true;
    };

    for (int step = 0; step < 400; ++step) {
      const uint64_t first = random() % kSectors;
      const uint64_t count = random() % std::min<uint64_t>(kSectors - first, 100) + 1;
      std::vector<uint8_t> bytes(count * kSector);
      switch (random() % 3) {
        case 0:
          for (auto& b : bytes) b = static_cast<uint8_t>(random());
          ASSERT_NO_FATAL_FAILURE(WriteThrough(overlay, disk, first, bytes, false, model));
          written(first, count);
          break;
        case 1:
          ASSERT_NO_FATAL_FAILURE(WriteThrough(overlay, disk, first, bytes, true, model));
          written(first, count);
          break;
        default:
          ASSERT_NO_FATAL_FAILURE(ReadMatches(overlay, disk, first, bytes, model));
      }
    }
    // Safe sectors hold the new bytes; every other one is as it was.
    ExpectOnlySafeSectorsWritten(disk, safe, old, model);
    EXPECT_EQ(overlay.HeldSectors(), static_cast<uint64_t>(std::count(held.begin(), held.end(), true)));
    // The runs, written out as a resume writes them, give the new state.
    uint64_t previousEnd = 0;
    for (const Common::Resume::Run& run : overlay.Runs()) {
      EXPECT_GE(run.first, previousEnd);
      previousEnd = run.first + run.count;
      for (uint64_t s = run.first; s < run.first + run.count; ++s) ASSERT_FALSE(safe.Contains(s)) << s;
      ASSERT_FALSE(disk.IoOp(DiskOp::Write, run.first, &spill.data[run.dataOffset], run.count).Failed());
    }
    EXPECT_TRUE(Bytes(disk, 0, kSectors) == model);
    EXPECT_FALSE(overlay.Failure().Failed());
  }
}

// The safe set widened once a change has held enough inside a range:
// asked once at most, and only past the threshold; what it adds, less what
// was held back late, goes straight on from then, what was held before
// stays held until written again, reads give the newest bytes throughout,
// and the runs written out give the new state.
TEST(HeldBackOverlay, WidensItsSafeSetOnceAChangeHasHeldEnoughInsideTheRange) {
  constexpr uint64_t kSectors = 1024;
  for (uint32_t seed = 1; seed <= 16; ++seed) {
    SCOPED_TRACE(seed);
    RandomOverlay rig(seed, kSectors);
    auto& [random, disk, old, safe, spill, overlay] = rig;
    const uint64_t rangeFirst = random() % 512, rangeEnd = rangeFirst + 256 + random() % 256;
    // Some seeds never reach it.
    const uint64_t threshold = seed % 4 == 0 ? 1u << 20 : random() % 600;
    SectorSet added = RandomSafeSet(random, kSectors), late;
    late.Add(random() % kSectors, 40);
    int asked = 0;
    overlay.WidenWhenHeld(rangeFirst, rangeEnd - rangeFirst, threshold,
                          [&](std::vector<Fdisk::HeldBack::KeptRead>&) {
                            ++asked;
                            return added;
                          });
    for (const auto& run : late.Runs()) overlay.HoldBack(run.first, run.second - run.first);
    SectorSet now = safe;
    for (const auto& run : late.Runs()) now.Remove(run.first, run.second - run.first);
    std::vector<uint8_t> model = old;
    // The sectors that ever went straight: the disk holds their new bytes.
    SectorSet straight;
    uint64_t insideHeld = 0;
    bool widened = false;
    for (int step = 0; step < 400; ++step) {
      const uint64_t first = random() % kSectors;
      const uint64_t count = random() % std::min<uint64_t>(kSectors - first, 100) + 1;
      std::vector<uint8_t> bytes(count * kSector);
      const int kind = static_cast<int>(random() % 3);
      if (kind == 2) {
        ASSERT_NO_FATAL_FAILURE(ReadMatches(overlay, disk, first, bytes, model));
        continue;
      }
      for (auto& b : bytes) b = static_cast<uint8_t>(random());
      // The model of the overlay: each span outside the safe set counts
      // toward the threshold until it would pass it.
      for (uint64_t done = 0; done < count;) {
        bool inside = false;
        const uint64_t n = now.Span(first + done, count - done, inside);
        if (inside) {
          straight.Add(first + done, n);
        } else if (!widened) {
          const uint64_t from = std::max(first + done, rangeFirst), to = std::min(first + done + n, rangeEnd);
          const uint64_t there = to > from ? to - from : 0;
          if (insideHeld + there > threshold) {
            for (const auto& run : added.Runs()) now.Add(run.first, run.second - run.first);
            for (const auto& run : late.Runs()) now.Remove(run.first, run.second - run.first);
            widened = true;
            continue;
          }
          insideHeld += there;
        }
        done += n;
      }
      ASSERT_NO_FATAL_FAILURE(WriteThrough(overlay, disk, first, bytes, kind == 1, model));
      ASSERT_EQ(asked, widened ? 1 : 0) << "step " << step;
    }
    if (seed % 4 == 0) {
      EXPECT_EQ(asked, 0);
    }
    // Never written straight (the late sectors among them): as it was.
    const std::vector<uint8_t> onDisk = Bytes(disk, 0, kSectors);
    for (uint64_t s = 0; s < kSectors; ++s) {
      if (!straight.Contains(s)) {
        ASSERT_EQ(0, std::memcmp(&onDisk[s * kSector], &old[s * kSector], kSector)) << s;
      }
    }
    for (const Common::Resume::Run& run : overlay.Runs())
      ASSERT_FALSE(disk.IoOp(DiskOp::Write, run.first, &spill.data[run.dataOffset], run.count).Failed());
    EXPECT_TRUE(Bytes(disk, 0, kSectors) == model);
    EXPECT_FALSE(overlay.Failure().Failed());
  }
}

// Writes and zeroings that give many sectors back the bytes the disk holds
// (a rewrite of an unchanged block, zeros over zeros), mixed sector by
// sector with changed ones: only the changed sectors are kept, a sector
// written back to its old bytes is kept no more, and still nothing but safe
// sectors reaches the disk and the runs give the new state.
TEST(HeldBackOverlay, KeepsOnlyTheSectorsAWriteChanges) {
  constexpr uint64_t kSectors = 1024;
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    TestSupport::MemorySimpleDisk disk(kSectors);
    // Random sectors and runs of zeros.
    std::vector<uint8_t> old(kSectors * kSector, 0);
    for (uint64_t s = 0; s < kSectors; ++s)
      if ((s / 16) % 3 != 0)
        for (uint32_t b = 0; b < kSector; ++b) old[s * kSector + b] = static_cast<uint8_t>(random());
    ASSERT_FALSE(disk.IoOp(DiskOp::Write, 0, old.data(), kSectors).Failed());
    const SectorSet safe = RandomSafeSet(random, kSectors);
    MemorySpill spill;
    Overlay overlay(spill, safe, kSector);
    std::vector<uint8_t> model = old;
    uint64_t keptBytes = 0;
    for (int step = 0; step < 400; ++step) {
      const uint64_t first = random() % kSectors;
      const uint64_t count = random() % std::min<uint64_t>(kSectors - first, 100) + 1;
      std::vector<uint8_t> bytes(count * kSector);
      const uint64_t before = spill.data.size();
      switch (random() % 3) {
        case 0:
          // Each sector either its old bytes, new ones, or (rarely) what
          // it reads as now.
          for (uint64_t i = 0; i < count; ++i) {
            uint8_t* sector = &bytes[i * kSector];
            const uint32_t pick = random() % 5;
            if (pick < 2)
              std::memcpy(sector, &old[(first + i) * kSector], kSector);
            else if (pick == 2)
              std::memcpy(sector, &model[(first + i) * kSector], kSector);
            else
              for (uint32_t b = 0; b < kSector; ++b) sector[b] = static_cast<uint8_t>(random());
          }
          ASSERT_FALSE(overlay.IoOp(disk, DiskOp::Write, first, bytes.data(), count).Failed());
          std::memcpy(&model[first * kSector], bytes.data(), bytes.size());
          break;
        case 1:
          ASSERT_FALSE(overlay.ZeroSectors(disk, first, count).Failed());
          std::memset(&model[first * kSector], 0, count * kSector);
          std::memset(bytes.data(), 0, bytes.size());
          break;
        default:
          ASSERT_FALSE(overlay.IoOp(disk, DiskOp::Read, first, bytes.data(), count).Failed());
          ASSERT_EQ(0, std::memcmp(bytes.data(), &model[first * kSector], bytes.size())) << first << "+" << count;
          continue;
      }
      // What went to the record is exactly the held sectors that differ
      // from the disk's old bytes.
      uint64_t changed = 0;
      for (uint64_t s = first; s < first + count; ++s)
        if (!safe.Contains(s) && std::memcmp(&bytes[(s - first) * kSector], &old[s * kSector], kSector) != 0)
          ++changed;
      ASSERT_EQ(spill.data.size() - before, changed * kSector) << first << "+" << count;
      keptBytes += changed * kSector;
    }
    EXPECT_EQ(spill.data.size(), keptBytes);
    ExpectOnlySafeSectorsWritten(disk, safe, old, model);
    uint64_t differing = 0;
    for (uint64_t s = 0; s < kSectors; ++s)
      if (!safe.Contains(s) && std::memcmp(&model[s * kSector], &old[s * kSector], kSector) != 0) ++differing;
    EXPECT_EQ(overlay.HeldSectors(), differing);
    for (const Common::Resume::Run& run : overlay.Runs())
      ASSERT_FALSE(disk.IoOp(DiskOp::Write, run.first, &spill.data[run.dataOffset], run.count).Failed());
    EXPECT_TRUE(Bytes(disk, 0, kSectors) == model);
    EXPECT_FALSE(overlay.Failure().Failed());
  }
}

// A disk in memory that counts the reads of each sector.
class CountingDisk : public TestSupport::MemorySimpleDisk {
 public:
  explicit CountingDisk(uint64_t sectors) : MemorySimpleDisk(sectors), reads(sectors, 0) {}
  Common::Error IoOp(DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    if (op == DiskOp::Read)
      for (uint64_t s = first; s < first + count && s < reads.size(); ++s) ++reads[s];
    return MemorySimpleDisk::IoOp(op, first, buffer, count);
  }
  std::vector<uint32_t> reads;
};

// A held write of several comparison pieces (a log reset, a table written
// whole) keeps only the sectors it changes, in a shift too, where the rest
// are as the disk holds them or as it holds their sources; moved data that
// matches the disk nowhere is compared over a short probe only, however
// many free blocks cut it into pieces, and so is a shift's write of data
// that is not its source's (a table laid out again) with that source.
TEST(HeldBackOverlay, LargeHeldWritesKeepOnlyWhatTheyChangeAndStopComparingMovedData) {
  constexpr uint64_t kSectors = 16384;
  constexpr uint64_t kFirst = 4096, kCount = 6144;  // 3 MiB
  constexpr uint64_t kPiece = (1u << 20) / kSector, kProbe = (64u << 10) / kSector;
  enum class Content { kAsOnDisk, kFewChanged, kLastPieceNew, kAllNew, kFewUnchanged, kShiftedMix, kAllMoved };
  struct Row {
    const char* name;
    Content content;
    int64_t delta;  // a shift kept as moves; 0: none
    // Of the disk under the write, read for the comparison at most (0: no
    // bound).
    uint64_t maxReads;
    // Of the write's sources in a shift that lie apart from it, read at
    // most (0: no bound).
    uint64_t maxSourceReads;
    // Every other run of 100 sectors under the write is free in the old
    // file system (safe), so the write is held in many pieces.
    bool gaps;
  };
  const Row rows[] = {
      {"a log rewritten as it was", Content::kAsOnDisk, 0, 0, 0, false},
      {"a table with a few sectors changed", Content::kFewChanged, 0, 0, 0, false},
      {"a table whose last piece changed", Content::kLastPieceNew, 0, 0, 0, false},
      {"a table with a few sectors changed, around free blocks", Content::kFewChanged, 0, 0, 0, true},
      {"moved data", Content::kAllNew, 0, kProbe, 0, false},
      {"moved data around free blocks", Content::kAllNew, 0, kProbe, 0, true},
      {"moved data, a few sectors as the disk holds them", Content::kFewUnchanged, 0, kProbe, 0, false},
      {"a shift's write, as the disk, as its source or new", Content::kShiftedMix, -1000, 0, 0, false},
      {"a shift's write of new data", Content::kAllNew, -6144, kProbe, kProbe, false},
      {"a shift's write of new data around free blocks", Content::kAllNew, -6144, kProbe, kProbe, true},
      // Its sources read whole: every sector is a move.
      {"a shift's write of its sources' data", Content::kAllMoved, -6144, kProbe, 0, false},
  };
  for (const Row& row : rows) {
    for (uint32_t seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(std::string(row.name) + ", seed " + std::to_string(seed));
      std::mt19937 random(seed);
      CountingDisk disk(kSectors);
      const std::vector<uint8_t> old = FillRandomly(disk, random, kSectors);
      std::fill(disk.reads.begin(), disk.reads.end(), 0);
      SectorSet safe;
      if (row.gaps)
        for (uint64_t s = kFirst + 100; s < kFirst + kCount; s += 200) safe.Add(s, 100);
      MemorySpill spill;
      Overlay overlay(spill, safe, kSector);
      if (row.delta != 0) overlay.MoveBy(row.delta);
      const auto oldAt = [&old](uint64_t sector) { return &old[sector * kSector]; };
      std::vector<uint8_t> bytes(kCount * kSector);
      uint64_t held = 0, moved = 0;
      for (uint64_t i = 0; i < kCount; ++i) {
        const uint64_t s = kFirst + i;
        uint8_t* sector = &bytes[i * kSector];
        uint32_t pick = 0;  // 0 as on disk, 1 as its source, 2 new
        switch (row.content) {
          case Content::kAsOnDisk: pick = 0; break;
          case Content::kFewChanged: pick = random() % 50 == 0 ? 2 : 0; break;
          case Content::kLastPieceNew: pick = i >= kCount - kPiece ? 2 : 0; break;
          case Content::kAllNew: pick = 2; break;
          case Content::kFewUnchanged: pick = random() % 50 == 0 ? 0 : 2; break;
          case Content::kShiftedMix: pick = random() % 3; break;
          case Content::kAllMoved: pick = 1; break;
        }
        if (pick == 0) {
          std::memcpy(sector, oldAt(s), kSector);
        } else if (pick == 1) {
          std::memcpy(sector, oldAt(s - static_cast<uint64_t>(row.delta)), kSector);
          moved += safe.Contains(s) ? 0 : 1;
        } else {
          for (uint32_t b = 0; b < kSector; ++b) sector[b] = static_cast<uint8_t>(random());
          held += safe.Contains(s) ? 0 : 1;
        }
      }
      ASSERT_FALSE(overlay.IoOp(disk, DiskOp::Write, kFirst, bytes.data(), kCount).Failed());
      // Past the probe the few unchanged sectors are held with the rest.
      if (row.content == Content::kFewUnchanged) {
        EXPECT_GE(overlay.HeldSectors(), held);
        EXPECT_LE(overlay.HeldSectors(), kCount);
      } else {
        EXPECT_EQ(overlay.HeldSectors(), held);
      }
      EXPECT_EQ(spill.data.size(), overlay.HeldSectors() * kSector);
      EXPECT_EQ(overlay.MovedSectors(), moved);
      if (row.maxReads != 0) {
        uint64_t reads = 0;
        for (uint64_t s = kFirst; s < kFirst + kCount; ++s) reads += disk.reads[s];
        EXPECT_LE(reads, row.maxReads);
      }
      if (row.maxSourceReads != 0) {
        uint64_t reads = 0;
        const uint64_t from = kFirst - static_cast<uint64_t>(row.delta);
        for (uint64_t s = from; s < from + kCount; ++s) reads += disk.reads[s];
        EXPECT_LE(reads, row.maxSourceReads) << "the sources of rewritten data read";
      }
      // Only the free blocks reached the disk; read through the overlay the
      // write is there, and its runs and moves carried out give it.
      std::vector<uint8_t> direct = old;
      for (uint64_t s = kFirst; s < kFirst + kCount; ++s)
        if (safe.Contains(s)) std::memcpy(&direct[s * kSector], &bytes[(s - kFirst) * kSector], kSector);
      EXPECT_TRUE(Bytes(disk, 0, kSectors) == direct);
      std::vector<uint8_t> back(kCount * kSector);
      ASSERT_FALSE(overlay.IoOp(disk, DiskOp::Read, kFirst, back.data(), kCount).Failed());
      EXPECT_TRUE(back == bytes);
      std::vector<uint8_t> done = direct;
      for (const auto& run : overlay.MovedRuns())
        std::memcpy(&done[run.first * kSector], oldAt(run.first - static_cast<uint64_t>(row.delta)),
                    run.second * kSector);
      for (const Common::Resume::Run& run : overlay.Runs())
        std::memcpy(&done[run.first * kSector], &spill.data[run.dataOffset], run.count * kSector);
      EXPECT_EQ(0, std::memcmp(&done[kFirst * kSector], bytes.data(), bytes.size()));
    }
  }
}

struct KeptReadsRow {
  const char* name;
  int64_t delta;  // a shift the overlay keeps as moves; 0: none
  // What the overlay remembers of its own reads (Overlay::RememberReads):
  // 0 nothing; kAll more than the disk holds, so nothing is forgotten.
  uint64_t rememberBytes;
};

constexpr uint64_t kAll = UINT64_MAX;

class HeldBackKeptReads : public ::testing::TestWithParam<KeptReadsRow> {};

// An overlay handed what reads just before it took from the disk (pieces
// that overlap and touch) reads none of those sectors from the disk again,
// for what it is asked and for its own comparisons, until a direct write or
// zeroing reaches them; every read gives the newest bytes, whether a held
// write, a direct write over part of a kept piece or nothing came since,
// and still only safe sectors reach the disk. One that remembers its reads
// reads no sector again that a read it was asked for took from the disk,
// until a direct write or zeroing reaches it (the comparisons of the held
// writes, a shift's sources, a copy's references take what that read
// found); with a bound of a few sectors it forgets, and still never
// answers bytes older than the newest write.
TEST_P(HeldBackKeptReads, KeptSectorsAreNotReadAgainUntilADirectWriteReachesThem) {
  const KeptReadsRow& row = GetParam();
  constexpr uint64_t kSectors = 1024;
  uint64_t rememberedReads = 0;
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    CountingDisk disk(kSectors);
    const std::vector<uint8_t> old = FillRandomly(disk, random, kSectors);
    const SectorSet safe = RandomSafeSet(random, kSectors);
    MemorySpill spill;
    Overlay overlay(spill, safe, kSector);
    if (row.delta != 0) overlay.MoveBy(row.delta);
    if (row.rememberBytes != 0) overlay.RememberReads(row.rememberBytes);
    std::vector<bool> kept(kSectors, false);
    std::vector<Fdisk::HeldBack::KeptRead> reads;
    for (int i = 0; i < 10; ++i) {
      const uint64_t first = random() % kSectors;
      const uint64_t count = random() % std::min<uint64_t>(kSectors - first, 90) + 1;
      reads.push_back(Fdisk::HeldBack::KeptRead{
          first, std::vector<uint8_t>(old.begin() + static_cast<std::ptrdiff_t>(first * kSector),
                                      old.begin() + static_cast<std::ptrdiff_t>((first + count) * kSector))});
      for (uint64_t s = first; s < first + count; ++s) kept[s] = true;
    }
    overlay.KeepDiskBytes(std::move(reads));
    std::fill(disk.reads.begin(), disk.reads.end(), 0u);
    std::vector<uint8_t> model = old;
    // Sectors a read asked of the overlay took from the disk, no direct
    // write there since.
    std::vector<bool> remembered(kSectors, false);
    for (int step = 0; step < 400; ++step) {
      const uint64_t first = random() % kSectors;
      const uint64_t count = random() % std::min<uint64_t>(kSectors - first, 100) + 1;
      std::vector<uint8_t> bytes(count * kSector);
      const std::vector<uint32_t> before = disk.reads;
      const uint32_t kind = random() % 4;
      if (kind == 3) {
        ASSERT_NO_FATAL_FAILURE(ReadMatches(overlay, disk, first, bytes, model));
      } else {
        if (kind == 0) {
          for (auto& b : bytes) b = static_cast<uint8_t>(random());
        } else if (kind == 1) {
          // The old bytes of the sectors `delta` before (a shift's copy, a
          // move), else of the same ones (nothing changed), so that the
          // overlay compares with the disk.
          const uint64_t source = first - static_cast<uint64_t>(row.delta);
          const bool inside = source < kSectors && count <= kSectors - source;
          std::memcpy(bytes.data(), &old[(inside ? source : first) * kSector], bytes.size());
        }
        ASSERT_NO_FATAL_FAILURE(WriteThrough(overlay, disk, first, bytes, kind == 2, model));
      }
      for (uint64_t s = 0; s < kSectors; ++s) {
        // A sector this step writes straight may be read once it is.
        if (kind != 3 && s >= first && s < first + count && safe.Contains(s)) {
          kept[s] = remembered[s] = false;
          continue;
        }
        if (kept[s]) ASSERT_EQ(disk.reads[s], 0u) << "kept sector " << s << " read from the disk, step " << step;
        if (row.rememberBytes != kAll) continue;
        if (remembered[s])
          ASSERT_EQ(disk.reads[s], before[s]) << "remembered sector " << s << " read from the disk, step " << step;
        if (kind == 3 && s >= first && s < first + count) rememberedReads += remembered[s] ? 1 : 0;
        if (kind == 3 && disk.reads[s] > before[s]) remembered[s] = true;
      }
    }
    ExpectOnlySafeSectorsWritten(disk, safe, old, model);
    std::vector<uint8_t> all(kSectors * kSector);
    ASSERT_FALSE(overlay.IoOp(disk, DiskOp::Read, 0, all.data(), kSectors).Failed());
    EXPECT_TRUE(all == model);
    EXPECT_FALSE(overlay.Failure().Failed());
  }
  // The rows that remember met sectors read again.
  if (row.rememberBytes == kAll) EXPECT_GT(rememberedReads, 5000u);
}

const KeptReadsRow kKeptReadsRows[] = {
    {"plain", 0, 0},
    {"shift_down", -37, 0},
    {"shift_up", 23, 0},
    {"remembered", 0, kAll},
    {"remembered_shift_down", -37, kAll},
    {"remembered_shift_up", 23, kAll},
    // Less than most reads: what is remembered is forgotten soon.
    {"few_remembered_shift_down", -37, 40 * kSector},
};

INSTANTIATE_TEST_SUITE_P(Table, HeldBackKeptReads, ::testing::ValuesIn(kKeptReadsRows),
                         [](const ::testing::TestParamInfo<KeptReadsRow>& info) { return std::string(info.param.name); });

// What a change asks to read is remembered up to the size of the largest
// write compared with the disk; a larger read is remembered only in a
// shift, whose moves and references are checked against what it read.
// Outside a shift such a read is data on its way elsewhere (a shrink's
// clusters leaving the end), and copying it would cost more than reading
// it again. Each read twice: the second reaches the disk only where the
// first was not remembered, and both give the disk's bytes.
TEST(HeldBackKeptReads, ReadsLargerThanACompareAreRememberedOnlyInAShift) {
  constexpr uint64_t kLargest = (1u << 20) / kSector;  // the largest compared write, in sectors
  constexpr uint64_t kSectors = 3 * kLargest;
  struct Case {
    const char* name;
    int64_t delta;
    uint64_t count;
    bool remembered;
  } cases[] = {
      {"a compare's size", 0, kLargest, true},
      {"a sector more", 0, kLargest + 1, false},
      {"twice it", 0, 2 * kLargest, false},
      {"twice it in a shift down", -8, 2 * kLargest, true},
      {"twice it in a shift up", 8, 2 * kLargest, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 random(static_cast<uint32_t>(c.count + 17));
    CountingDisk disk(kSectors);
    const std::vector<uint8_t> old = FillRandomly(disk, random, kSectors);
    MemorySpill spill;
    Overlay overlay(spill, SectorSet(), kSector);
    if (c.delta != 0) overlay.MoveBy(c.delta);
    overlay.RememberReads(kAll);
    const uint64_t first = 16;
    for (int pass = 0; pass < 2; ++pass) {
      std::vector<uint8_t> bytes(c.count * kSector);
      ASSERT_FALSE(overlay.IoOp(disk, DiskOp::Read, first, bytes.data(), c.count).Failed());
      EXPECT_EQ(0, std::memcmp(bytes.data(), &old[first * kSector], bytes.size()));
    }
    for (uint64_t s = first; s < first + c.count; s += c.count - 1)
      EXPECT_EQ(disk.reads[s], c.remembered ? 1u : 2u) << "sector " << s;
  }
}

// What the overlay knows of its disk: kept pieces stay until dropped; reads
// are remembered up to the bound, the oldest forgotten first (a read
// larger than the bound not at all), a drop cuts what it meets and leaves
// the rest as old as it was; every read gives the disk's bytes, and reads
// from the disk only what is not known.
TEST(HeldBackKnownBytes, RemembersUpToItsBoundForgettingTheOldestFirst) {
  CountingDisk disk(64);
  std::mt19937 random(7);
  const std::vector<uint8_t> old = FillRandomly(disk, random, 64);
  Fdisk::HeldBack::KeptDiskBytes known(kSector);
  known.Keep(40, std::vector<uint8_t>(old.begin() + 40 * kSector, old.begin() + 44 * kSector));
  known.RememberReads(8 * kSector);
  struct Step {
    char op;  // 'r' read and remember, 'l' look (read, not remembered), 'd' drop, 'b' a new bound
    uint64_t first, count;
    std::set<uint64_t> fromDisk;  // the sectors the step reads from the disk
    uint64_t remembered;          // sectors remembered after it
  };
  const Step steps[] = {
      {'r', 0, 4, {0, 1, 2, 3}, 4},
      {'r', 4, 4, {4, 5, 6, 7}, 8},
      {'r', 0, 8, {}, 8},
      {'l', 2, 8, {8, 9}, 8},
      {'r', 8, 4, {8, 9, 10, 11}, 8},   // [0, 4) forgotten
      {'r', 0, 2, {0, 1}, 6},           // and [4, 8)
      {'l', 3, 5, {3, 4, 5, 6, 7}, 6},
      {'r', 38, 8, {38, 39, 44, 45}, 6},  // around the kept piece; [8, 12) forgotten
      {'r', 10, 9, {10, 11, 12, 13, 14, 15, 16, 17, 18}, 6},  // more than the bound
      {'r', 0, 2, {}, 6},
      {'d', 1, 38, {}, 4},              // [0, 1) and [39, 40) stay, and [44, 46)
      {'r', 0, 2, {1}, 5},
      {'r', 39, 1, {}, 5},
      {'d', 42, 1, {}, 5},              // of the kept piece
      {'r', 40, 4, {42}, 6},
      {'r', 48, 4, {48, 49, 50, 51}, 8},  // [0, 1) and [39, 40) gone, the oldest
      {'r', 0, 1, {0}, 7},              // and [44, 46)
      {'r', 44, 1, {44}, 8},
      {'b', 0, 0, {}, 0},
      {'r', 40, 2, {}, 0},              // kept outlasts remembering
      {'r', 48, 2, {48, 49}, 0},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(i);
    const std::vector<uint32_t> before = disk.reads;
    if (step.op == 'd') {
      known.Drop(step.first, step.count);
    } else if (step.op == 'b') {
      known.RememberReads(step.first * kSector);
    } else {
      std::vector<uint8_t> bytes(step.count * kSector);
      ASSERT_FALSE(known.Read(disk, step.first, bytes.data(), step.count, step.op == 'r').Failed());
      EXPECT_EQ(0, std::memcmp(bytes.data(), &old[step.first * kSector], bytes.size()));
    }
    std::set<uint64_t> fromDisk;
    for (uint64_t s = 0; s < 64; ++s)
      if (disk.reads[s] != before[s]) fromDisk.insert(s);
    EXPECT_EQ(fromDisk, step.fromDisk);
    EXPECT_EQ(known.RememberedBytes(), step.remembered * kSector);
  }
}

// The commit's replay, past the overlay's detach: its reads take what the
// change read and the sources of the moves it kept (read for its own
// comparison, too large to be remembered as a look), its own writes drop
// that first, and once the overlay forgets, everything comes from the
// disk again.
TEST(HeldBackOverlay, TheReplaysReadsTakeWhatTheChangeReadUntilItsOwnWritesReachIt) {
  constexpr uint64_t kSectors = 1024, kShift = 300, kMoved = 256;
  CountingDisk disk(kSectors);
  std::mt19937 random(1140);
  const std::vector<uint8_t> old = FillRandomly(disk, random, kSectors);
  MemorySpill spill;
  Overlay overlay(spill, SectorSet(), kSector);
  overlay.MoveBy(-static_cast<int64_t>(kShift));
  overlay.RememberReads(UINT64_MAX);
  std::vector<uint8_t> newest = old;
  const std::vector<uint8_t> fresh(4 * kSector, 0xC3);
  struct Step {
    char op;  // 'a' read asked of the overlay, 'm' a shift's write, 'r' ReadKnown,
              // 'w' WriteDropping, 'f' ForgetDiskBytes
    uint64_t first, count;
    // The sectors read from the disk, as runs (first, count).
    std::vector<std::pair<uint64_t, uint64_t>> fromDisk;
  };
  const Step steps[] = {
      {'a', 0, 16, {{0, 16}}},
      // The sectors under it and its source, each read once; moves all.
      {'m', 100, kMoved, {{100, kMoved}, {100 + kShift, kMoved}}},
      {'r', 100 + kShift, kMoved, {}},
      {'r', 0, 16, {}},
      {'w', 4, 4, {}},
      {'r', 0, 16, {{4, 4}}},
      {'r', 14, 4, {{16, 2}}},
      {'w', 100 + kShift + 10, 4, {}},
      {'r', 100 + kShift, 20, {{100 + kShift + 10, 4}}},
      {'f', 0, 0, {}},
      {'r', 0, 2, {{0, 2}}},
      {'r', 100 + kShift, 2, {{100 + kShift, 2}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(1, step.op) + std::to_string(step.first));
    const std::vector<uint32_t> before = disk.reads;
    std::vector<uint8_t> got(step.count * kSector);
    if (step.op == 'a') {
      ASSERT_FALSE(overlay.IoOp(disk, DiskOp::Read, step.first, got.data(), step.count).Failed());
      EXPECT_EQ(0, std::memcmp(got.data(), &newest[step.first * kSector], got.size()));
    } else if (step.op == 'm') {
      std::vector<uint8_t> bytes(&old[(step.first + kShift) * kSector], &old[(step.first + kShift + step.count) * kSector]);
      ASSERT_FALSE(overlay.IoOp(disk, DiskOp::Write, step.first, bytes.data(), step.count).Failed());
      EXPECT_EQ(overlay.MovedSectors(), kMoved);
    } else if (step.op == 'w') {
      ASSERT_FALSE(overlay.WriteDropping(disk, step.first, fresh.data(), step.count).Failed());
      std::memcpy(&newest[step.first * kSector], fresh.data(), fresh.size());
    } else if (step.op == 'f') {
      overlay.ForgetDiskBytes();
    } else {
      ASSERT_FALSE(overlay.ReadKnown(disk, step.first, got.data(), step.count).Failed());
      EXPECT_EQ(0, std::memcmp(got.data(), &newest[step.first * kSector], got.size()));
    }
    std::vector<uint32_t> expected = before;
    for (const auto& run : step.fromDisk)
      for (uint64_t s = run.first; s < run.first + run.second; ++s) ++expected[s];
    for (uint64_t s = 0; s < kSectors; ++s) ASSERT_EQ(disk.reads[s], expected[s]) << "sector " << s;
  }
  EXPECT_TRUE(Bytes(disk, 0, kSectors) == newest);
}

TEST(HeldBackOverlay, AWriteTheSpillCannotTakeFailsAndStaysFailed) {
  TestSupport::MemorySimpleDisk disk(64);
  MemorySpill spill;
  SectorSet safe;
  safe.Add(32, 32);
  Overlay overlay(spill, safe, kSector);
  std::vector<uint8_t> bytes(8 * kSector, 0x5A);
  ASSERT_FALSE(overlay.IoOp(disk, DiskOp::Write, 0, bytes.data(), 8).Failed());
  spill.failAppends = true;
  const Common::Error failed = overlay.IoOp(disk, DiskOp::Write, 28, bytes.data(), 8);
  EXPECT_EQ(failed.Code(), Fdisk::HeldBack::Codes::kSpillFailed);
  EXPECT_EQ(overlay.Failure().Code(), Fdisk::HeldBack::Codes::kSpillFailed);
  // A safe write still goes on; the failure is kept for the commit.
  EXPECT_FALSE(overlay.IoOp(disk, DiskOp::Write, 40, bytes.data(), 8).Failed());
  EXPECT_EQ(overlay.Failure().Code(), Fdisk::HeldBack::Codes::kSpillFailed);
  // What was held before still reads back.
  std::vector<uint8_t> read(8 * kSector);
  ASSERT_FALSE(overlay.IoOp(disk, DiskOp::Read, 0, read.data(), 8).Failed());
  EXPECT_TRUE(read == bytes);
  EXPECT_TRUE(Bytes(disk, 0, 8) == std::vector<uint8_t>(8 * kSector, 0));
}

// Two device objects over one image file name the same storage: the gate
// over either finds the overlay, and once it is detached both pass through.
TEST(HeldBackGate, FindsTheOverlayByStorageFromAnyDeviceOverIt) {
  const TestSupport::TempDir dir("corvane-held-back-gate");
  const std::string image = dir.Path() + "/disk.img";
  TestSupport::ToolOutput({"truncate", "-s", std::to_string(256 * kSector), image});
  const Fdisk::WiseObject<Fdisk::SimpleDisk> one(new TestSupport::FileSimpleDisk(image, TestSupport::ScratchDisk(kSector)));
  const Fdisk::WiseObject<Fdisk::SimpleDisk> two(new TestSupport::FileSimpleDisk(image, TestSupport::ScratchDisk(kSector)));
  Fdisk::HeldBack::GateDisk gateOne{Fdisk::WeakObject<Fdisk::SimpleDisk>(one)};
  Fdisk::HeldBack::GateDisk gateTwo{Fdisk::WeakObject<Fdisk::SimpleDisk>(two)};
  EXPECT_EQ(gateOne.GetMaxAbsSector(), 255u);

  MemorySpill spill;
  SectorSet safe;
  safe.Add(128, 128);
  const auto overlay = std::make_shared<Overlay>(spill, safe, kSector);
  Fdisk::HeldBack::Attach(one->GetOrigin(), overlay);
  EXPECT_TRUE(Fdisk::HeldBack::IsAttached(two->GetOrigin()));
  // A second change over the same storage is refused.
  EXPECT_THROW(Fdisk::HeldBack::Attach(two->GetOrigin(), overlay), Common::Error);

  std::vector<uint8_t> bytes(4 * kSector, 0xC3);
  ASSERT_FALSE(gateOne.IoOp(DiskOp::Write, 10, bytes.data(), 4).Failed());
  ASSERT_FALSE(gateOne.IoOp(DiskOp::Write, 200, bytes.data(), 4).Failed());
  ASSERT_FALSE(gateTwo.ZeroSectors(11, 1).Failed());
  std::vector<uint8_t> expected = bytes;
  std::memset(&expected[kSector], 0, kSector);
  std::vector<uint8_t> read(4 * kSector);
  ASSERT_FALSE(gateTwo.IoOp(DiskOp::Read, 10, read.data(), 4).Failed());
  EXPECT_TRUE(read == expected);
  // Only the safe run reached the file.
  EXPECT_TRUE(Bytes(*one, 10, 4) == std::vector<uint8_t>(4 * kSector, 0));
  EXPECT_TRUE(Bytes(*one, 200, 4) == bytes);

  Fdisk::HeldBack::Detach(one->GetOrigin());
  EXPECT_FALSE(Fdisk::HeldBack::IsAttached(two->GetOrigin()));
  ASSERT_FALSE(gateTwo.IoOp(DiskOp::Read, 10, read.data(), 4).Failed());
  EXPECT_TRUE(read == std::vector<uint8_t>(4 * kSector, 0));
}

// The record writer as the spill: offsets it answers read back its bytes.
TEST(HeldBackOverlay, SpillsIntoTheResumeRecordsPartFile) {
  const TestSupport::TempDir dir("corvane-held-back-record");
  TestSupport::MemorySimpleDisk disk(64);
  Common::Resume::RecordWriter writer;
  writer.Begin(dir.Path(), "overlay");
  Fdisk::HeldBack::RecordSpill spill(writer);
  Overlay overlay(spill, SectorSet(), kSector);
  std::vector<uint8_t> first(3 * kSector, 0x11), second(2 * kSector, 0x22);
  ASSERT_FALSE(overlay.IoOp(disk, DiskOp::Write, 5, first.data(), 3).Failed());
  ASSERT_FALSE(overlay.IoOp(disk, DiskOp::Write, 6, second.data(), 2).Failed());
  std::vector<uint8_t> read(4 * kSector);
  ASSERT_FALSE(overlay.IoOp(disk, DiskOp::Read, 4, read.data(), 4).Failed());
  std::vector<uint8_t> expected(4 * kSector, 0);
  std::memset(&expected[kSector], 0x11, kSector);
  std::memset(&expected[2 * kSector], 0x22, 2 * kSector);
  EXPECT_TRUE(read == expected);
  EXPECT_EQ(overlay.Runs().size(), 2u);
  EXPECT_EQ(access((dir.Path() + "/overlay.part").c_str(), F_OK), 0);
  writer.Discard();
  EXPECT_NE(access((dir.Path() + "/overlay.part").c_str(), F_OK), 0);
}

// A flush through an overlay: passed on only after a direct write since
// the last one (any flush, for an overlay that cannot know what came
// before it), and never for a change's own overlay, whose commit holds the
// one barrier its direct writes need.
TEST(HeldBackBarriers, AFlushReachesTheDiskOnlyAfterADirectWriteAndAChangeKeepsItsOwnForTheCommit) {
  using Fdisk::HeldBack::Barriers;
  struct Case {
    const char* name;
    Barriers barriers;
    // f: a flush, d: a direct write, z: direct zeros, h: a held-back write.
    const char* steps;
    uint64_t passed;
  };
  const Case cases[] = {
      {"a first flush passes", Barriers::kPassed, "f", 1},
      {"a second one with nothing between does not", Barriers::kPassed, "ff", 1},
      {"a held-back write needs none", Barriers::kPassed, "fhhf", 1},
      {"a direct write does", Barriers::kPassed, "fdff", 2},
      {"direct zeros do", Barriers::kPassed, "fzfhf", 2},
      {"a change's overlay keeps every one", Barriers::kAtCommit, "fdfzfhf", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fdisk::WiseObject<Fdisk::SimpleDisk> memory(new TestSupport::MemorySimpleDisk(64));
    TestSupport::PowerCutDisk disk(memory);
    MemorySpill spill;
    SectorSet safe;
    safe.Add(32, 32);
    Overlay overlay(spill, safe, kSector, c.barriers);
    EXPECT_EQ(overlay.Unflushed(), c.barriers == Barriers::kPassed);
    std::vector<uint8_t> bytes(2 * kSector, 0x3C);
    bool direct = false;
    for (const char* step = c.steps; *step != 0; ++step) {
      switch (*step) {
        case 'f': ASSERT_FALSE(overlay.IoOp(disk, DiskOp::Flush, 0, nullptr, 0).Failed()); break;
        case 'd': ASSERT_FALSE(overlay.IoOp(disk, DiskOp::Write, 40, bytes.data(), 2).Failed()); break;
        case 'z': ASSERT_FALSE(overlay.ZeroSectors(disk, 50, 2).Failed()); break;
        default: ASSERT_FALSE(overlay.IoOp(disk, DiskOp::Write, 4, bytes.data(), 2).Failed());
      }
      direct = direct || *step == 'd' || *step == 'z';
    }
    EXPECT_EQ(disk.FlushesPassed(), c.passed);
    // A change's overlay still says what its commit must flush.
    if (c.barriers == Barriers::kAtCommit) {
      EXPECT_EQ(overlay.Unflushed(), direct);
    }
  }
}

// The commit of a change over three disks: those with direct or held-back
// writes get the barrier before the record and the one after their held
// sectors, one written to not at all none; the flushes the change asked
// for on the way reach no disk.
TEST(HeldBackBarriers, ACommitFlushesOnlyTheDisksItWritesOrHolds) {
  const TestSupport::TempDir dir("corvane-held-back-barriers");
  std::vector<TestSupport::PowerCutDisk*> cuts;
  std::vector<Fdisk::WiseObject<Fdisk::SimpleDisk>> memories, devices;
  for (int i = 0; i < 3; ++i) {
    memories.emplace_back(new TestSupport::MemorySimpleDisk(64));
    cuts.push_back(new TestSupport::PowerCutDisk(memories.back()));
    devices.emplace_back(cuts.back());
  }
  std::vector<std::string> completed;
  Fdisk::HeldBack::SetCompletionObserver([&](const std::string& path) { completed.push_back(path); });
  {
    Fdisk::HeldBack::HeldChange change(dir.Path(), "barriers");
    for (const auto& device : devices) {
      SectorSet safe;
      safe.Add(32, 32);
      change.Hold(device, safe, Fdisk::HeldBack::DiskEntryOf(*device));
    }
    std::vector<uint8_t> bytes(4 * kSector, 0x9E);
    Fdisk::HeldBack::GateDisk both{Fdisk::WeakObject<Fdisk::SimpleDisk>(devices[0])};
    Fdisk::HeldBack::GateDisk held{Fdisk::WeakObject<Fdisk::SimpleDisk>(devices[1])};
    Fdisk::HeldBack::GateDisk untouched{Fdisk::WeakObject<Fdisk::SimpleDisk>(devices[2])};
    ASSERT_FALSE(both.IoOp(DiskOp::Write, 40, bytes.data(), 4).Failed());
    ASSERT_FALSE(both.IoOp(DiskOp::Write, 2, bytes.data(), 4).Failed());
    ASSERT_FALSE(held.IoOp(DiskOp::Write, 8, bytes.data(), 4).Failed());
    for (Fdisk::SimpleDisk* gate : std::vector<Fdisk::SimpleDisk*>{&both, &held, &untouched})
      ASSERT_FALSE(Fdisk::FlushWrites(*gate).Failed());
    for (const TestSupport::PowerCutDisk* cut : cuts) EXPECT_EQ(cut->FlushesPassed(), 0u);
    CommitAsResize(change);
  }
  Fdisk::HeldBack::SetCompletionObserver(nullptr);
  ASSERT_EQ(completed.size(), 1u);
  // Barriers by the number of writes before each.
  EXPECT_EQ(cuts[0]->Barriers(), (std::vector<size_t>{1, 2}));
  EXPECT_EQ(cuts[1]->Barriers(), (std::vector<size_t>{0, 1}));
  EXPECT_TRUE(cuts[2]->Barriers().empty());
  EXPECT_TRUE(cuts[2]->Writes().empty());
  std::vector<uint8_t> read(kSector);
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(memories[i]->IoOp(DiskOp::Read, i == 0 ? 2 : 8, read.data(), 1).Failed());
    EXPECT_EQ(read[0], 0x9E) << i;
  }
}

TEST(HeldBackMoves, AShiftAlongTheDiskIsKeptAsMovesAndCommittedInPlace) {
  // A volume at [40, 140) shifted down by 30 and up by 30; its last 20
  // sectors are free in the old file system (safe), and half of those
  // are written directly after their move was kept.
  for (const int64_t delta : {int64_t{-30}, int64_t{30}}) {
    SCOPED_TRACE(delta);
    const TestSupport::TempDir dir("corvane-held-back-moves");
    constexpr uint64_t kSectors = 256;
    auto* memory = new TestSupport::MemorySimpleDisk(kSectors);
    const Fdisk::WiseObject<Fdisk::SimpleDisk> memoryObject(memory);
    auto* cut = new TestSupport::PowerCutDisk(memoryObject);
    const Fdisk::WiseObject<Fdisk::SimpleDisk> device(cut);
    std::vector<uint8_t> old(kSectors * kSector);
    std::mt19937 random(static_cast<uint32_t>(delta + 77));
    for (auto& b : old) b = static_cast<uint8_t>(random());
    ASSERT_FALSE(memory->IoOp(DiskOp::Write, 0, old.data(), kSectors).Failed());
    const uint64_t from = 40, count = 100, to = from + static_cast<uint64_t>(delta);
    std::vector<std::string> completed;
    Common::Resume::Record seen;
    Fdisk::HeldBack::SetCompletionObserver([&](const std::string& path) {
      completed.push_back(path);
      EXPECT_FALSE(Common::Resume::ReadRecord(path, seen).Failed());
    });
    std::vector<uint8_t> expected = old;
    {
      Fdisk::HeldBack::HeldChange change(dir.Path(), "shift", Common::Resume::kMoveVersion);
      SectorSet safe;
      safe.Add(from + count - 20, 20);
      change.Hold(device, safe, Fdisk::HeldBack::DiskEntryOf(*device));
      ASSERT_TRUE(change.MoveBy(device->GetOrigin(), delta));
      Fdisk::HeldBack::GateDisk gate{Fdisk::WeakObject<Fdisk::SimpleDisk>(device)};
      // The volume's bytes at their new place, one sector changed.
      std::vector<uint8_t> shifted(old.begin() + static_cast<std::ptrdiff_t>(from * kSector),
                                   old.begin() + static_cast<std::ptrdiff_t>((from + count) * kSector));
      std::memset(&shifted[10 * kSector], 0xC3, kSector);
      // Up the disk the copy goes back to front, as a mover would.
      for (uint64_t i = 0; i < count; i += 10) {
        const uint64_t at = delta < 0 ? i : count - 10 - i;
        ASSERT_FALSE(gate.IoOp(DiskOp::Write, to + at, &shifted[at * kSector], 10).Failed());
      }
      std::memcpy(&expected[to * kSector], shifted.data(), shifted.size());
      // Sources not yet overwritten on the disk; only the safe ones may be.
      std::vector<uint8_t> onDisk = Bytes(*memory, 0, kSectors);
      for (uint64_t s = 0; s < kSectors; ++s)
        if (!safe.Contains(s)) ASSERT_EQ(0, std::memcmp(&onDisk[s * kSector], &old[s * kSector], kSector)) << s;
      // A direct write over sources of kept moves: their bytes stay.
      std::vector<uint8_t> fresh(10 * kSector, 0x11);
      ASSERT_FALSE(gate.IoOp(DiskOp::Write, from + count - 10, fresh.data(), 10).Failed());
      const uint64_t freshAt = from + count - 10;
      // Where a target lies on the fresh sectors, the later direct write wins.
      for (uint64_t s = freshAt; s < freshAt + 10; ++s)
        if (!(s >= to && s < to + count) || safe.Contains(s))
          std::memcpy(&expected[s * kSector], &fresh[(s - freshAt) * kSector], kSector);
      EXPECT_EQ(Bytes(gate, to, count), std::vector<uint8_t>(expected.begin() + static_cast<std::ptrdiff_t>(to * kSector),
                                                              expected.begin() + static_cast<std::ptrdiff_t>((to + count) * kSector)));
      // Moved sectors are not in the record.
      EXPECT_LT(change.HeldSectors(), 25u);
      CommitAsResize(change);
    }
    Fdisk::HeldBack::SetCompletionObserver(nullptr);
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(seen.version, Common::Resume::kMoveVersion);
    ASSERT_EQ(seen.disks.size(), 1u);
    EXPECT_FALSE(seen.disks[0].moves.empty());
    uint64_t moved = 0;
    for (const auto& m : seen.disks[0].moves) {
      moved += m.count;
      EXPECT_EQ(m.source + static_cast<uint64_t>(delta), m.target);
    }
    EXPECT_GT(moved, 50u);
    EXPECT_TRUE(Bytes(*memory, 0, kSectors) == expected);
    // A barrier after every batch of at most 30 targets, and one at the end.
    EXPECT_GE(cut->Barriers().size(), 4u);
    EXPECT_TRUE(Common::Resume::ListRecords(dir.Path()).empty());
  }
}

// In a shift down by 30 the targets of sectors 30 to 59 lie at 0 to 29. A
// direct write or zeroing that begins less than 30 sectors from the disk's
// start and covers such sources keeps their old bytes for the moves that
// read them, as one that begins further on does.
TEST(HeldBackMoves, ADirectWriteBeginningWithinTheShiftOfTheDisksStartKeepsTheSourcesItCovers) {
  struct Case {
    uint64_t first;
    uint64_t count;
    bool zero;
  };
  // The last begins at the first source: no target of it lies before 0.
  const Case cases[] = {{15, 30, false}, {20, 30, false}, {29, 12, false}, {16, 40, true}, {30, 20, false}};
  constexpr uint64_t kSectors = 256;
  constexpr uint64_t kMoved = 15;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + "+" + std::to_string(c.count) + (c.zero ? " zeroed" : ""));
    TestSupport::MemorySimpleDisk disk(kSectors);
    std::vector<uint8_t> old(kSectors * kSector);
    std::mt19937 random(static_cast<uint32_t>(c.first * 7 + c.count));
    for (auto& b : old) b = static_cast<uint8_t>(random());
    ASSERT_FALSE(disk.IoOp(DiskOp::Write, 0, old.data(), kSectors).Failed());
    // Targets 0 to 14 are held back, the rest goes straight on.
    SectorSet safe;
    safe.Add(kMoved, kSectors - kMoved);
    MemorySpill spill;
    Overlay overlay(spill, safe, kSector);
    overlay.MoveBy(-30);
    for (uint64_t t = 0; t < kMoved; ++t)
      ASSERT_FALSE(overlay.IoOp(disk, DiskOp::Write, t, &old[(t + 30) * kSector], 1).Failed());
    ASSERT_EQ(overlay.MovedSectors(), kMoved);
    if (c.zero) {
      ASSERT_FALSE(overlay.ZeroSectors(disk, c.first, c.count).Failed());
    } else {
      std::vector<uint8_t> fresh(c.count * kSector);
      for (auto& b : fresh) b = static_cast<uint8_t>(random() | 1);
      ASSERT_FALSE(overlay.IoOp(disk, DiskOp::Write, c.first, fresh.data(), c.count).Failed());
    }
    std::vector<uint8_t> targets(kMoved * kSector);
    ASSERT_FALSE(overlay.IoOp(disk, DiskOp::Read, 0, targets.data(), kMoved).Failed());
    for (uint64_t t = 0; t < kMoved; ++t)
      EXPECT_EQ(0, std::memcmp(&targets[t * kSector], &old[(t + 30) * kSector], kSector)) << "target " << t;
  }
}

// A shift down by 30 that also copies blocks inside the volume, as a file
// system's mover does: into the room the shift opens, gathered from two
// places, after reading something else first. Those copies are kept as
// references to the sectors they came from, not as bytes; a sector
// changed on the way, copies whose source a direct write then takes, and
// a copy onto a sector a move reads go into the record as bytes. The
// references come first in the record, the commit gives what was written,
// and a replay of the record cut at every write (none, all, every other or
// the last cached write landed), then resumed from its mark, gives it too.
// Sectors written as one byte value throughout (a log cleared, a table
// zeroed) are kept as fills.
TEST(HeldBackReferences, BlockCopiesInAShiftAreKeptAsReferencesAndEveryCutIsResumed) {
  const TestSupport::TempDir dir("corvane-held-back-references");
  constexpr uint64_t kSectors = 256, kFrom = 60, kCount = 100;
  constexpr int64_t kDelta = -30;
  constexpr uint64_t kTo = kFrom - 30;
  auto* memory = new TestSupport::MemorySimpleDisk(kSectors);
  const Fdisk::WiseObject<Fdisk::SimpleDisk> device(memory);
  std::vector<uint8_t> old(kSectors * kSector);
  std::mt19937 random(114);
  for (auto& b : old) b = static_cast<uint8_t>(random());
  ASSERT_FALSE(memory->IoOp(DiskOp::Write, 0, old.data(), kSectors).Failed());
  const std::string caught = dir / "caught.resume";
  std::vector<uint8_t> before;
  Fdisk::HeldBack::SetCompletionObserver([&](const std::string& path) {
    std::filesystem::copy_file(path, caught, std::filesystem::copy_options::overwrite_existing);
    before = Bytes(*memory, 0, kSectors);
  });
  std::vector<uint8_t> expected = old;
  SectorSet safe;
  safe.Add(kFrom + kCount - 10, 10);
  {
    Fdisk::HeldBack::HeldChange change(dir.Path(), "shift", Common::Resume::kFillVersion);
    change.Hold(device, safe, Fdisk::HeldBack::DiskEntryOf(*device));
    ASSERT_TRUE(change.MoveBy(device->GetOrigin(), kDelta));
    Fdisk::HeldBack::GateDisk gate{Fdisk::WeakObject<Fdisk::SimpleDisk>(device)};
    const auto write = [&](uint64_t at, std::vector<uint8_t> bytes) {
      ASSERT_FALSE(gate.IoOp(DiskOp::Write, at, bytes.data(), bytes.size() / kSector).Failed());
      std::memcpy(&expected[at * kSector], bytes.data(), bytes.size());
    };
    // Reads `runs` (first, count) one after the other into one buffer.
    const auto gather = [&](std::vector<std::pair<uint64_t, uint64_t>> runs) {
      std::vector<uint8_t> bytes;
      for (const auto& run : runs) {
        const std::vector<uint8_t> read = Bytes(gate, run.first, run.second);
        bytes.insert(bytes.end(), read.begin(), read.end());
      }
      return bytes;
    };
    write(30, gather({{100, 8}}));
    write(38, gather({{120, 4}, {140, 4}}));
    // A sector looked up first: the copy is the last four read.
    std::vector<uint8_t> tail = gather({{61, 1}, {110, 4}});
    write(46, std::vector<uint8_t>(tail.begin() + kSector, tail.end()));
    std::vector<uint8_t> changed = gather({{112, 4}});
    changed[kSector + 7] ^= 0x5A;
    write(50, changed);
    // A copy out of the old file system's free sectors, half of whose
    // source a direct write then takes.
    write(54, gather({{150, 4}}));
    write(150, std::vector<uint8_t>(2 * kSector, 0x11));
    // The shift itself, front to back, over the rest of the new volume.
    for (uint64_t t = 58; t < kTo + kCount; t += 8) {
      const uint64_t n = std::min<uint64_t>(8, kTo + kCount - t);
      write(t, std::vector<uint8_t>(old.begin() + static_cast<std::ptrdiff_t>((t + 30) * kSector),
                                    old.begin() + static_cast<std::ptrdiff_t>((t + 30 + n) * kSector)));
    }
    // A copy onto 92 and 93, which the move to 62 and 63 reads.
    write(92, gather({{64, 2}}));
    // A log cleared to 0xFF with one sector of it written again, and a
    // table zeroed: one write, four pieces.
    std::vector<uint8_t> cleared(8 * kSector, 0xFF);
    std::memset(&cleared[2 * kSector], 0, 2 * kSector);
    cleared[5 * kSector + 100] = 0x42;
    write(10, cleared);
    // What is held reads as written; the disk holds only safe sectors new.
    EXPECT_TRUE(Bytes(gate, 0, kSectors) == expected);
    const std::vector<uint8_t> onDisk = Bytes(*memory, 0, kSectors);
    for (uint64_t s = 0; s < kSectors; ++s)
      if (!safe.Contains(s)) ASSERT_EQ(0, std::memcmp(&onDisk[s * kSector], &old[s * kSector], kSector)) << s;
    // The changed sector, the taken sources, the moves whose source the
    // direct write took and the cleared sectors: thirteen held; the copy
    // onto a move's source joins them at the commit.
    EXPECT_EQ(change.HeldSectors(), 13u);
    CommitAsResize(change);
  }
  Fdisk::HeldBack::SetCompletionObserver(nullptr);
  ASSERT_TRUE(Bytes(*memory, 0, kSectors) == expected);
  Common::Resume::Record record;
  ASSERT_FALSE(Common::Resume::ReadRecord(caught, record).Failed());
  ASSERT_EQ(record.disks.size(), 1u);
  const Common::Resume::Disk& disk = record.disks[0];
  std::set<uint64_t> held, referenced;
  for (const auto& run : disk.runs)
    for (uint64_t k = 0; k < run.count; ++k) held.insert(run.first + k);
  EXPECT_EQ(held, (std::set<uint64_t>{15, 51, 54, 55, 92, 93, 120, 121}));
  std::vector<std::array<uint64_t, 3>> fills;
  for (const auto& fill : disk.fills) fills.push_back({fill.first, fill.count, fill.byte});
  EXPECT_EQ(fills, (std::vector<std::array<uint64_t, 3>>{{10, 2, 0xFF}, {12, 2, 0}, {14, 1, 0xFF}, {16, 2, 0xFF}}));
  // Every reference before every move of the shift, and its source the
  // sector its bytes came from.
  bool shifting = false;
  for (const auto& move : disk.moves) {
    const bool reference = move.source != move.target + 30;
    EXPECT_FALSE(reference && shifting) << move.target;
    shifting = shifting || !reference;
    if (!reference) continue;
    for (uint64_t k = 0; k < move.count; ++k) {
      referenced.insert(move.target + k);
      EXPECT_EQ(0, std::memcmp(&expected[(move.target + k) * kSector], &old[(move.source + k) * kSector], kSector));
    }
  }
  EXPECT_TRUE(shifting);
  std::set<uint64_t> copies;
  for (uint64_t s = 30; s < 58; ++s)
    if (held.count(s) == 0) copies.insert(s);
  EXPECT_EQ(referenced, copies);

  // Every cut of the commit's replay, resumed.
  ExpectEveryCutResumed(caught, dir / "cut.resume", disk, before, expected);
}

// N direct writes over the sources of N references or N moves, one source
// each: the lookups step over what each write takes and about one more a
// level of the index, so four times the copies cost about four times the
// steps (a walk over all of them would cost sixteen times), and every copy
// reads the bytes its source had, held back.
TEST(HeldBackReferences, DirectWritesOverManySourcesStepOverWhatTheyTakeNotOverEveryCopy) {
  struct Case {
    const char* name;
    bool references;
  };
  for (const Case& c : {Case{"references", true}, Case{"moves", false}}) {
    SCOPED_TRACE(c.name);
    std::vector<uint64_t> steps;
    for (const uint64_t n : {uint64_t{256}, uint64_t{1024}}) {
      SCOPED_TRACE(n);
      // Sources one sector apart, free in the old layout (so no two
      // copies join); the copies as far apart behind them.
      const uint64_t block = c.references ? 2 : 1, stride = block + 1, targets = n * stride;
      const uint64_t sectors = 2 * targets;
      TestSupport::MemorySimpleDisk disk(sectors);
      std::vector<uint8_t> old(sectors * kSector);
      std::mt19937 random(static_cast<uint32_t>(n));
      for (auto& b : old) b = static_cast<uint8_t>(random());
      ASSERT_FALSE(disk.IoOp(DiskOp::Write, 0, old.data(), sectors).Failed());
      MemorySpill spill;
      SectorSet safe;
      safe.Add(0, targets);
      Overlay overlay(spill, safe, kSector);
      const auto read = [&](uint64_t first, uint64_t count) {
        std::vector<uint8_t> bytes(count * kSector);
        EXPECT_FALSE(overlay.IoOp(disk, DiskOp::Read, first, bytes.data(), count).Failed());
        return bytes;
      };
      const auto oldAt = [&](uint64_t first, uint64_t count) {
        return std::vector<uint8_t>(old.begin() + static_cast<std::ptrdiff_t>(first * kSector),
                                    old.begin() + static_cast<std::ptrdiff_t>((first + count) * kSector));
      };
      // References are kept under a shift past the disk's end (so none is
      // a move), moves under the copies' own distance.
      overlay.MoveBy(c.references ? int64_t{1} << 62 : static_cast<int64_t>(targets));
      for (uint64_t i = 0; i < n; ++i) {
        std::vector<uint8_t> bytes = c.references ? read(i * stride, block) : oldAt(i * stride, block);
        ASSERT_FALSE(overlay.IoOp(disk, DiskOp::Write, targets + i * stride, bytes.data(), block).Failed());
      }
      ASSERT_EQ(c.references ? overlay.ReferencedSectors() : overlay.MovedSectors(), n * block);
      ASSERT_EQ(overlay.HeldSectors(), 0u);
      const uint64_t before = overlay.SourceSteps();
      std::vector<uint8_t> fresh(block * kSector, 0x11);
      for (uint64_t i = 0; i < n; ++i)
        ASSERT_FALSE(overlay.IoOp(disk, DiskOp::Write, i * stride, fresh.data(), block).Failed());
      steps.push_back(overlay.SourceSteps() - before);
      EXPECT_EQ(overlay.ReferencedSectors() + overlay.MovedSectors(), 0u);
      EXPECT_EQ(overlay.HeldSectors(), n * block);
      for (uint64_t i = 0; i < n; ++i)
        ASSERT_TRUE(read(targets + i * stride, block) == oldAt(i * stride, block)) << i;
      EXPECT_TRUE(Bytes(disk, 0, block) == fresh);
      // A write finds one copy, and steps one past it in the order of the
      // sources and at most one more a level: no more levels than the
      // sector numbers have bits.
      uint64_t bits = 0;
      while ((uint64_t{1} << bits) < sectors) ++bits;
      EXPECT_LE(steps.back(), n * (2 + bits));
    }
    // The levels grow with the logarithm of the copies.
    EXPECT_LT(steps[1], 6 * steps[0]) << steps[0];
  }
}

// Random copies inside a shifted volume (plain, gathered, the last sectors
// read, changed on the way, the shift's own), writes, zeroings and direct
// writes over what copies read, beside a model of where the newest bytes
// of each sector lie: on the disk at the sector itself, at the sector a
// move or a reference reads, or in the record. The model follows the
// overlay's rules: a held sector written as the disk holds it is itself,
// as the disk holds it `delta` before a move, as the disk holds the sector
// read at its place among those read since the last write (or, failing
// that, among the last ones read) a reference; anything else, and whatever
// a direct write would take from a move or a reference, goes to the
// record. Every read, the counts of held, moved and referenced sectors
// after every step, and the disk after the commit agree with it. The
// commit's replay reads no move's source from the disk that the change
// read from it with no direct write there since: it has those bytes.
TEST(HeldBackReferences, RandomCopiesAndDirectWritesAgreeWithAModelOfWhereEachSectorLies) {
  constexpr uint64_t kSectors = 160, kRecord = UINT64_MAX;
  uint64_t referencesTaken = 0, referencesMade = 0, knownSources = 0;
  for (uint32_t seed = 1; seed <= 48; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    const int64_t delta = seed % 2 == 0 ? -12 : 12;
    const TestSupport::TempDir dir("corvane-held-back-model");
    auto* memory = new CountingDisk(kSectors);
    const Fdisk::WiseObject<Fdisk::SimpleDisk> device(memory);
    // Sectors the change read from the disk, no direct write there since.
    std::vector<bool> readBefore(kSectors, false);
    std::vector<uint8_t> old(kSectors * kSector);
    for (auto& b : old) b = static_cast<uint8_t>(random());
    // Some sectors alike, so that copies meet equal bytes elsewhere (not
    // of one value: those are fills, wherever else they lie).
    for (uint64_t s = 9; s < kSectors; s += 9) std::memcpy(&old[s * kSector], old.data(), kSector);
    ASSERT_FALSE(memory->IoOp(DiskOp::Write, 0, old.data(), kSectors).Failed());
    const SectorSet safe = RandomSafeSet(random, kSectors);

    // The model.
    std::vector<uint8_t> disk = old;
    std::vector<uint64_t> where(kSectors);
    for (uint64_t s = 0; s < kSectors; ++s) where[s] = s;
    std::vector<std::vector<uint8_t>> record(kSectors);
    std::vector<uint64_t> history;  // sectors read since the last write (kRecord: from the record)
    uint64_t used = 0;
    bool wrote = false;
    const auto sector = [](const std::vector<uint8_t>& bytes, uint64_t at) {
      return std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at * kSector),
                                  bytes.begin() + static_cast<std::ptrdiff_t>((at + 1) * kSector));
    };
    const auto view = [&](uint64_t s) { return where[s] == kRecord ? record[s] : sector(disk, where[s]); };
    const auto modelRead = [&](uint64_t first, uint64_t count) {
      if (wrote) history.clear(), used = 0, wrote = false;
      std::vector<uint8_t> bytes;
      for (uint64_t s = first; s < first + count; ++s) {
        history.push_back(where[s]);
        const std::vector<uint8_t> one = view(s);
        bytes.insert(bytes.end(), one.begin(), one.end());
      }
      return bytes;
    };
    const auto direct = [&](uint64_t p, const std::vector<uint8_t>& bytes) {
      for (uint64_t x = 0; x < kSectors; ++x)
        if (x != p && where[x] == p) {
          referencesTaken += x - static_cast<uint64_t>(delta) != p ? 1 : 0;
          record[x] = sector(disk, p);
          where[x] = kRecord;
        }
      std::memcpy(&disk[p * kSector], bytes.data(), kSector);
    };
    // A held sector: `a` and `b` its places among the sectors read
    // (kRecord: none); `movable` whether the sources of the whole run of
    // held sectors it is written with lie on the disk.
    // `zeroing`: a zeroing, which is held without a look at the disk.
    const auto held = [&](uint64_t s, const std::vector<uint8_t>& bytes, uint64_t a, uint64_t b, bool movable,
                          bool zeroing) {
      const auto onDisk = [&](uint64_t p) { return p < kSectors && sector(disk, p) == bytes; };
      const auto readAt = [&](uint64_t at) { return at < history.size() ? history[at] : kRecord; };
      // Of one byte value throughout: a fill, whatever else holds it.
      const bool fill = std::all_of(bytes.begin(), bytes.end(), [&](uint8_t b) { return b == bytes[0]; });
      if (onDisk(s) && !zeroing) {
        where[s] = s;
      } else if (fill) {
        record[s] = bytes;
        where[s] = kRecord;
      } else if (movable && onDisk(s - static_cast<uint64_t>(delta))) {
        where[s] = s - static_cast<uint64_t>(delta);
      } else if (onDisk(readAt(a))) {
        where[s] = readAt(a);
        ++referencesMade;
      } else if (onDisk(readAt(b))) {
        where[s] = readAt(b);
        ++referencesMade;
      } else {
        record[s] = bytes;
        where[s] = kRecord;
      }
    };
    // Sector by sector, each run of safe or held sectors as a whole.
    const auto byRuns = [&](uint64_t first, uint64_t count, const std::function<void(uint64_t, bool)>& each) {
      for (uint64_t i = 0; i < count;) {
        const bool isSafe = safe.Contains(first + i);
        uint64_t n = 1;
        while (i + n < count && safe.Contains(first + i + n) == isSafe) ++n;
        const uint64_t source = first + i - static_cast<uint64_t>(delta);
        const bool wraps = delta > 0 ? source > first + i : source < first + i;
        const bool movable = !isSafe && !wraps && source < kSectors && n <= kSectors - source;
        for (uint64_t k = i; k < i + n; ++k) each(k, movable);
        i += n;
      }
    };
    const auto modelWrite = [&](uint64_t first, const std::vector<uint8_t>& bytes) {
      const uint64_t count = bytes.size() / kSector, total = history.size(), at = used;
      const uint64_t tail = total >= count && total - count != at ? total - count : kRecord;
      used += count;
      wrote = true;
      byRuns(first, count, [&](uint64_t i, bool movable) {
        if (safe.Contains(first + i))
          direct(first + i, sector(bytes, i));
        else
          held(first + i, sector(bytes, i), at + i, tail == kRecord ? kRecord : tail + i, movable, false);
      });
    };
    const auto modelZero = [&](uint64_t first, uint64_t count) {
      const std::vector<uint8_t> zeros(kSector, 0);
      byRuns(first, count, [&](uint64_t i, bool movable) {
        if (safe.Contains(first + i))
          direct(first + i, zeros);
        else
          held(first + i, zeros, kRecord, kRecord, movable, true);
      });
    };

    Fdisk::HeldBack::SetMoveBatchBytes(8 * kSector);
    {
      Fdisk::HeldBack::HeldChange change(dir.Path(), "model", Common::Resume::kFillVersion);
      change.Hold(device, safe, Fdisk::HeldBack::DiskEntryOf(*device));
      ASSERT_TRUE(change.MoveBy(device->GetOrigin(), delta));
      const std::shared_ptr<Overlay> overlay = Fdisk::HeldBack::Find(device->GetOrigin());
      ASSERT_TRUE(overlay);
      Fdisk::HeldBack::GateDisk gate{Fdisk::WeakObject<Fdisk::SimpleDisk>(device)};
      const auto read = [&](uint64_t first, uint64_t count) {
        const std::vector<uint8_t> bytes = Bytes(gate, first, count);
        const std::vector<uint8_t> expected = modelRead(first, count);
        EXPECT_TRUE(bytes == expected) << first << "+" << count;
        return bytes;
      };
      const auto write = [&](uint64_t first, const std::vector<uint8_t>& bytes) {
        std::vector<uint8_t> copy = bytes;
        ASSERT_FALSE(gate.IoOp(DiskOp::Write, first, copy.data(), copy.size() / kSector).Failed());
        modelWrite(first, bytes);
      };
      const auto runAt = [&](uint64_t most) {
        const uint64_t count = random() % most + 1;
        return std::make_pair(random() % (kSectors - count + 1), count);
      };
      for (int step = 0; step < 300; ++step) {
        SCOPED_TRACE(step);
        const std::vector<uint32_t> readsBefore = memory->reads;
        uint64_t written = 0, writtenCount = 0;
        const uint32_t pick = random() % 12;
        if (pick < 5) {
          // A copy: one or two runs gathered (after a lookup, now and
          // then), a sector changed on the way now and then, or the
          // shift's own copy of a run.
          std::vector<uint8_t> bytes;
          uint64_t target = 0;
          if (pick == 4) {
            const auto run = runAt(8);
            target = run.first;
            const uint64_t source = target - static_cast<uint64_t>(delta);
            if (source >= kSectors || source + run.second > kSectors) continue;
            bytes = read(source, run.second);
          } else {
            if (pick == 1) read(random() % kSectors, 1);
            for (int part = 0; part < (pick == 2 ? 2 : 1); ++part) {
              const auto run = runAt(6);
              const std::vector<uint8_t> got = read(run.first, run.second);
              bytes.insert(bytes.end(), got.begin(), got.end());
            }
            if (pick == 3) bytes[(random() % (bytes.size() / kSector)) * kSector + 5] ^= 0x5A;
            const uint64_t count = bytes.size() / kSector;
            target = random() % (kSectors - count + 1);
          }
          write(target, bytes);
          written = target, writtenCount = bytes.size() / kSector;
        } else if (pick < 7) {
          // New bytes, or one byte value throughout.
          const auto run = runAt(8);
          std::vector<uint8_t> bytes(run.second * kSector, 0xFF);
          if (pick == 5)
            for (auto& b : bytes) b = static_cast<uint8_t>(random());
          write(run.first, bytes);
          written = run.first, writtenCount = run.second;
        } else if (pick == 7) {
          const auto run = runAt(8);
          ASSERT_FALSE(gate.ZeroSectors(run.first, run.second).Failed());
          modelZero(run.first, run.second);
          written = run.first, writtenCount = run.second;
        } else if (pick < 10) {
          // A direct write over a sector some move or reference reads.
          std::vector<uint64_t> sources;
          for (uint64_t x = 0; x < kSectors; ++x)
            if (where[x] != x && where[x] != kRecord && safe.Contains(where[x])) sources.push_back(where[x]);
          if (sources.empty()) continue;
          const uint64_t p = sources[random() % sources.size()];
          std::vector<uint8_t> bytes(kSector);
          for (auto& b : bytes) b = static_cast<uint8_t>(random());
          write(p, bytes);
          written = p, writtenCount = 1;
        } else {
          const auto run = runAt(40);
          read(run.first, run.second);
        }
        // A step's reads come before its write, which reads nothing after.
        for (uint64_t x = 0; x < kSectors; ++x)
          if (memory->reads[x] > readsBefore[x]) readBefore[x] = true;
        for (uint64_t x = written; x < written + writtenCount; ++x)
          if (safe.Contains(x)) readBefore[x] = false;
        uint64_t inRecord = 0, moved = 0, referenced = 0;
        for (uint64_t x = 0; x < kSectors; ++x) {
          if (where[x] == kRecord)
            ++inRecord;
          else if (where[x] == x - static_cast<uint64_t>(delta))
            ++moved;
          else if (where[x] != x)
            ++referenced;
        }
        ASSERT_EQ(overlay->HeldSectors(), inRecord);
        ASSERT_EQ(overlay->MovedSectors(), moved);
        ASSERT_EQ(overlay->ReferencedSectors(), referenced);
      }
      // Nothing but safe sectors reached the disk.
      const std::vector<uint8_t> onDisk = Bytes(*memory, 0, kSectors);
      for (uint64_t s = 0; s < kSectors; ++s)
        ASSERT_TRUE(sector(onDisk, s) == (safe.Contains(s) ? sector(disk, s) : sector(old, s))) << s;
      // The sources of the record's moves and references that the change read.
      Fdisk::HeldBack::SetCompletionObserver([&](const std::string& path) {
        Common::Resume::Record record;
        ASSERT_FALSE(Common::Resume::ReadRecord(path, record).Failed());
        for (const Common::Resume::Disk& entry : record.disks)
          for (const Common::Resume::Move& move : entry.moves)
            for (uint64_t x = move.source; x < move.source + move.count; ++x) knownSources += readBefore[x] ? 1 : 0;
      });
      const std::vector<uint32_t> readsBefore = memory->reads;
      CommitAsResize(change);
      Fdisk::HeldBack::SetCompletionObserver(nullptr);
      for (uint64_t x = 0; x < kSectors; ++x)
        if (readBefore[x]) {
          EXPECT_EQ(memory->reads[x], readsBefore[x]) << "sector " << x << " read again by the commit";
        }
    }
    Fdisk::HeldBack::SetMoveBatchBytes(0);
    for (uint64_t s = 0; s < kSectors; ++s) ASSERT_TRUE(Bytes(*memory, s, 1) == view(s)) << s;
    EXPECT_TRUE(Common::Resume::ListRecords(dir.Path()).empty());
  }
  // The model met what the test is about.
  EXPECT_GT(referencesMade, 100u);
  EXPECT_GT(referencesTaken, 20u);
  EXPECT_GT(knownSources, 50u);
}

// In a shift, a block cleared to zeros whose source holds zeros too and a
// copy of a block of one value read just before are fills, not a move and
// a reference: the replay reads nothing for them and the commit keeps no
// copy of a source. A zeroing of held sectors reads nothing under it. The
// commit clears the fills of zeros with the device's own zeroing; a real
// move stays a move, and every cut of the replay is resumed.
TEST(HeldBackFills, SectorsOfOneValueAreFillsNotMovesAndTheCommitZeroesThem) {
  class ZeroCountingDisk : public CountingDisk {
   public:
    using CountingDisk::CountingDisk;
    Common::Error ZeroSectors(uint64_t first, uint64_t count) override {
      zeroed.emplace_back(first, count);
      return CountingDisk::ZeroSectors(first, count);
    }
    std::vector<std::pair<uint64_t, uint64_t>> zeroed;
  };
  constexpr uint64_t kSectors = 256;
  constexpr int64_t kDelta = -30;
  const TestSupport::TempDir dir("corvane-held-back-fills");
  auto* memory = new ZeroCountingDisk(kSectors);
  const Fdisk::WiseObject<Fdisk::SimpleDisk> device(memory);
  std::mt19937 random(41);
  std::vector<uint8_t> old(kSectors * kSector);
  for (auto& b : old) b = static_cast<uint8_t>(random());
  std::memset(&old[100 * kSector], 0, 10 * kSector);
  std::memset(&old[130 * kSector], 0x77, 10 * kSector);
  ASSERT_FALSE(memory->IoOp(DiskOp::Write, 0, old.data(), kSectors).Failed());
  const std::vector<uint8_t> before = old;
  std::vector<uint8_t> expected = old;
  const std::string caught = dir / "caught.resume";
  Common::Resume::Record record;
  Fdisk::HeldBack::SetCompletionObserver([&](const std::string& path) {
    std::filesystem::copy_file(path, caught, std::filesystem::copy_options::overwrite_existing);
    EXPECT_FALSE(Common::Resume::ReadRecord(path, record).Failed());
  });
  {
    Fdisk::HeldBack::HeldChange change(dir.Path(), "fills", Common::Resume::kPatchVersion);
    change.Hold(device, SectorSet(), Fdisk::HeldBack::DiskEntryOf(*device));
    ASSERT_TRUE(change.MoveBy(device->GetOrigin(), kDelta));
    const std::shared_ptr<Overlay> overlay = Fdisk::HeldBack::Find(device->GetOrigin());
    ASSERT_TRUE(overlay);
    Fdisk::HeldBack::GateDisk gate{Fdisk::WeakObject<Fdisk::SimpleDisk>(device)};
    const auto write = [&](uint64_t first, std::vector<uint8_t> bytes) {
      ASSERT_FALSE(gate.IoOp(DiskOp::Write, first, bytes.data(), bytes.size() / kSector).Failed());
      std::memcpy(&expected[first * kSector], bytes.data(), bytes.size());
    };
    // Zeros at 70, whose shift's source (100) holds zeros.
    write(70, std::vector<uint8_t>(10 * kSector, 0));
    // The 0x77 block read and written at 20, as a copy.
    write(20, Bytes(gate, 130, 10));
    // A real move: the bytes of 180 written at 150.
    write(150, Bytes(gate, 180, 10));
    // A zeroing of held sectors.
    const std::vector<uint32_t> readsBefore = memory->reads;
    ASSERT_FALSE(gate.ZeroSectors(40, 10).Failed());
    std::memset(&expected[40 * kSector], 0, 10 * kSector);
    EXPECT_TRUE(memory->reads == readsBefore);
    EXPECT_EQ(overlay->MovedSectors(), 10u);
    EXPECT_EQ(overlay->ReferencedSectors(), 0u);
    std::vector<std::array<uint64_t, 3>> fills;
    for (const auto& fill : overlay->Fills()) fills.push_back({fill.first, fill.count, fill.byte});
    EXPECT_EQ(fills, (std::vector<std::array<uint64_t, 3>>{{20, 10, 0x77}, {40, 10, 0}, {70, 10, 0}}));
    EXPECT_TRUE(Bytes(gate, 0, kSectors) == expected);
    // Nothing reached the disk yet.
    EXPECT_TRUE(Bytes(*memory, 0, kSectors) == old);
    CommitAsResize(change);
  }
  Fdisk::HeldBack::SetCompletionObserver(nullptr);
  EXPECT_TRUE(Bytes(*memory, 0, kSectors) == expected);
  ASSERT_EQ(record.disks.size(), 1u);
  const Common::Resume::Disk& disk = record.disks[0];
  EXPECT_TRUE(disk.runs.empty());
  uint64_t moved = 0;
  for (const auto& move : disk.moves) {
    EXPECT_EQ(move.source, move.target + 30);
    moved += move.count;
  }
  EXPECT_EQ(moved, 10u);
  EXPECT_EQ(memory->zeroed, (std::vector<std::pair<uint64_t, uint64_t>>{{40, 10}, {70, 10}}));
  ExpectEveryCutResumed(caught, dir / "cut.resume", disk, before, expected);
}

TEST(HeldBackRemoval, ARecordACutBringsBackIsKnownFinishedOnlyWhereTheDiskIsFinished) {
  // A change's record goes without a flush of its folder, so a cut may
  // bring it back over the disk the change finished: it is then removed,
  // not named. Changed by one sector of what it writes (a move's target,
  // a held run), the disk is not finished and the record is named.
  struct Case {
    const char* name;
    int64_t delta;  // 0: held runs only
  } cases[] = {{"a shift down", -24}, {"a shift up", 24}, {"held sectors alone", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TestSupport::TempDir dir("corvane-held-back-removal");
    constexpr uint64_t kSectors = 200;
    const std::string image = dir / "disk.img";
    std::vector<uint8_t> old(kSectors * kSector);
    std::mt19937 random(static_cast<uint32_t>(c.delta + 500));
    for (auto& b : old) b = static_cast<uint8_t>(random());
    {
      std::ofstream out(image, std::ios::binary);
      out.write(reinterpret_cast<const char*>(old.data()), static_cast<std::streamsize>(old.size()));
    }
    const Fdisk::WiseObject<Fdisk::SimpleDisk> device(new TestSupport::FileSimpleDisk(image, TestSupport::ScratchDisk(kSector)));
    const std::string kept = dir / "kept.copy";
    std::string completed;
    Common::Resume::Record seen;
    Fdisk::HeldBack::SetCompletionObserver([&](const std::string& path) {
      completed = path;
      EXPECT_FALSE(Common::Resume::ReadRecord(path, seen).Failed());
      // A second name for the file: it sees the marks the commit writes,
      // and outlives the removal, as a cut could leave the file.
      EXPECT_EQ(link(path.c_str(), kept.c_str()), 0);
    });
    std::vector<uint8_t> expected = old;
    const uint64_t from = 60, count = 80, table = 3;
    {
      Fdisk::HeldBack::HeldChange change(dir / "state", "change", Common::Resume::kMoveVersion);
      change.Hold(device, SectorSet(), Fdisk::HeldBack::DiskEntryOf(*device));
      Fdisk::HeldBack::GateDisk gate{Fdisk::WeakObject<Fdisk::SimpleDisk>(device)};
      if (c.delta != 0) {
        ASSERT_TRUE(change.MoveBy(device->GetOrigin(), c.delta));
        const uint64_t to = from + static_cast<uint64_t>(c.delta);
        const std::vector<uint8_t> shifted(old.begin() + static_cast<std::ptrdiff_t>(from * kSector),
                                           old.begin() + static_cast<std::ptrdiff_t>((from + count) * kSector));
        for (uint64_t i = 0; i < count; i += 8) {
          const uint64_t at = c.delta < 0 ? i : count - 8 - i;
          ASSERT_FALSE(gate.IoOp(DiskOp::Write, to + at, const_cast<uint8_t*>(&shifted[at * kSector]), 8).Failed());
        }
        std::memcpy(&expected[to * kSector], shifted.data(), shifted.size());
      }
      // A table sector, held.
      std::vector<uint8_t> entry(kSector, 0x7E);
      ASSERT_FALSE(gate.IoOp(DiskOp::Write, table, entry.data(), 1).Failed());
      std::memcpy(&expected[table * kSector], entry.data(), kSector);
      CommitAsResize(change);
    }
    Fdisk::HeldBack::SetCompletionObserver(nullptr);
    ASSERT_FALSE(completed.empty());
    ASSERT_EQ(seen.disks.size(), 1u);
    EXPECT_EQ(seen.disks[0].moves.empty(), c.delta == 0);
    EXPECT_TRUE(Bytes(*device, 0, kSectors) == expected);
    EXPECT_TRUE(Common::Resume::ListRecords(dir / "state").empty());
    EXPECT_TRUE(Common::Resume::RemovalsUnflushed());

    const auto bringBack = [&] { ASSERT_EQ(TestSupport::RunProgram({"cp", kept, completed}).status, 0); };
    bringBack();
    EXPECT_TRUE(Fdisk::Resume::PendingRecordsFor(dir / "state", device->GetOrigin(), device.get()).empty());
    EXPECT_TRUE(Common::Resume::ListRecords(dir / "state").empty());
    EXPECT_TRUE(Bytes(*device, 0, kSectors) == expected);
    // One sector the replay writes, unlike its bytes: named, with the
    // disk at hand or without it, and nothing written.
    const uint64_t changed = c.delta != 0 ? seen.disks[0].moves.back().target : table;
    std::vector<uint8_t> other = Bytes(*device, changed, 1);
    other[7] ^= 0xFF;
    ASSERT_FALSE(device->IoOp(DiskOp::Write, changed, other.data(), 1).Failed());
    const std::vector<uint8_t> before = Bytes(*device, 0, kSectors);
    bringBack();
    EXPECT_EQ(Fdisk::Resume::PendingRecordsFor(dir / "state", device->GetOrigin(), device.get()),
              std::vector<std::string>{completed});
    EXPECT_EQ(Fdisk::Resume::PendingRecordsFor(dir / "state", device->GetOrigin()),
              std::vector<std::string>{completed});
    EXPECT_TRUE(Bytes(*device, 0, kSectors) == before);
    ASSERT_FALSE(Common::Resume::RemoveRecord(completed).Failed());

    // A write to any disk through the gate first flushes the folder of a
    // record dropped before it; a read does not.
    ASSERT_FALSE(Common::Resume::DropRecord(dir / "gone.resume").Failed());
    ASSERT_TRUE(Common::Resume::RemovalsUnflushed());
    Fdisk::HeldBack::GateDisk gate{Fdisk::WeakObject<Fdisk::SimpleDisk>(device)};
    std::vector<uint8_t> sector = Bytes(gate, 0, 1);
    EXPECT_TRUE(Common::Resume::RemovalsUnflushed());
    ASSERT_FALSE(gate.IoOp(DiskOp::Write, 0, sector.data(), 1).Failed());
    EXPECT_FALSE(Common::Resume::RemovalsUnflushed());
    // So does a write after a listing: its flush runs beside the caller
    // until then.
    EXPECT_TRUE(Fdisk::Resume::PendingRecordsFor(dir / "state", device->GetOrigin(), device.get()).empty());
    EXPECT_TRUE(Common::Resume::RemovalsUnflushed());
    sector = Bytes(gate, 0, 1);
    EXPECT_TRUE(Common::Resume::RemovalsUnflushed());
    ASSERT_FALSE(gate.IoOp(DiskOp::Write, 0, sector.data(), 1).Failed());
    EXPECT_FALSE(Common::Resume::RemovalsUnflushed());
  }
}

// A sector is kept as a patch while its changes cost at most a quarter of
// it (8 bytes an entry and its new bytes; equal bytes closer than 8 between
// two changes join them), and whole otherwise; either way the commit gives
// the new bytes.
TEST(HeldBackPatches, ASectorIsAPatchWhileItsChangesCostAtMostAQuarterOfIt) {
  struct Case {
    const char* name;
    uint32_t changes;  // changed bytes
    uint32_t stride;   // from one to the next
    bool patch;
  };
  const Case cases[] = {
      {"one stretch costing a quarter", 120, 1, true},
      {"one stretch a byte longer", 121, 1, false},
      {"fourteen bytes apart", 14, 16, true},
      {"fifteen bytes apart", 15, 16, false},
      {"fifteen bytes joined over gaps of seven", 15, 8, true},
      {"fifteen bytes over gaps of eight", 15, 9, false},
      {"a byte in the last place", 1, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TestSupport::TempDir dir("corvane-held-back-patch-cost");
    auto* memory = new TestSupport::MemorySimpleDisk(8);
    const Fdisk::WiseObject<Fdisk::SimpleDisk> device(memory);
    std::mt19937 random(c.changes * 31 + c.stride);
    const std::vector<uint8_t> old = FillRandomly(*memory, random, 8);
    std::vector<uint8_t> sector(old.begin() + 3 * kSector, old.begin() + 4 * kSector);
    const uint32_t from = std::string(c.name) == "a byte in the last place" ? kSector - 1 : 40;
    for (uint32_t k = 0; k < c.changes; ++k) sector[from + k * c.stride] ^= 0xFF;
    std::vector<uint8_t> expected = old;
    std::copy(sector.begin(), sector.end(), expected.begin() + 3 * kSector);
    {
      Fdisk::HeldBack::HeldChange change(dir.Path(), "cost", Common::Resume::kPatchVersion);
      change.Hold(device, SectorSet(), Fdisk::HeldBack::DiskEntryOf(*device));
      const std::shared_ptr<Overlay> overlay = Fdisk::HeldBack::Find(device->GetOrigin());
      ASSERT_TRUE(overlay);
      Fdisk::HeldBack::GateDisk gate{Fdisk::WeakObject<Fdisk::SimpleDisk>(device)};
      ASSERT_FALSE(gate.IoOp(DiskOp::Write, 3, sector.data(), 1).Failed());
      EXPECT_TRUE(Bytes(gate, 0, 8) == expected);
      EXPECT_EQ(overlay->Patches().size(), c.patch ? 1u : 0u);
      EXPECT_EQ(overlay->Runs().size(), c.patch ? 0u : 1u);
      CommitAsResize(change);
    }
    EXPECT_TRUE(Bytes(*memory, 0, 8) == expected);
  }
}

// Records rewritten one by one side by side are listed as one patch, up to
// a replay's piece, where their bytes follow one another in the record; a
// patch whose bytes lie elsewhere stays apart. The commit gives the new
// bytes either way.
TEST(HeldBackPatches, NeighboursWhoseBytesFollowOneAnotherAreOnePatchUpToAPiece) {
  const uint64_t piece = Common::Resume::kReplayPiece / kSector;
  const uint64_t sectors = piece + 64;
  const TestSupport::TempDir dir("corvane-held-back-patch-joins");
  auto* memory = new TestSupport::MemorySimpleDisk(sectors);
  const Fdisk::WiseObject<Fdisk::SimpleDisk> device(memory);
  std::mt19937 random(7);
  const std::vector<uint8_t> old = FillRandomly(*memory, random, sectors);
  std::vector<uint8_t> expected = old;
  std::string listed;
  {
    Fdisk::HeldBack::HeldChange change(dir.Path(), "joins", Common::Resume::kPatchVersion);
    change.Hold(device, SectorSet(), Fdisk::HeldBack::DiskEntryOf(*device));
    const std::shared_ptr<Overlay> overlay = Fdisk::HeldBack::Find(device->GetOrigin());
    ASSERT_TRUE(overlay);
    Fdisk::HeldBack::GateDisk gate{Fdisk::WeakObject<Fdisk::SimpleDisk>(device)};
    // A byte changed in each of `count` sectors from `first`, one write.
    const auto touch = [&](uint64_t first, uint64_t count) {
      std::vector<uint8_t> bytes(old.begin() + static_cast<std::ptrdiff_t>(first * kSector),
                                 old.begin() + static_cast<std::ptrdiff_t>((first + count) * kSector));
      for (uint64_t s = 0; s < count; ++s) bytes[s * kSector + 100] ^= 0x42;
      ASSERT_FALSE(gate.IoOp(DiskOp::Write, first, bytes.data(), count).Failed());
      std::copy(bytes.begin(), bytes.end(), expected.begin() + static_cast<std::ptrdiff_t>(first * kSector));
    };
    // A piece and a sector more, a sector a write: one patch of a piece,
    // then one of the sector left.
    for (uint64_t s = 0; s <= piece; ++s) touch(s, 1);
    // Three records of two sectors, one by one.
    for (uint64_t s : {piece + 10, piece + 12, piece + 14}) touch(s, 2);
    // Beside them, but its bytes come after another patch's.
    touch(piece + 30, 2);
    touch(piece + 16, 2);
    for (const Common::Resume::Patch& patch : overlay->Patches()) {
      listed += std::to_string(patch.first) + "+" + std::to_string(patch.count) + ":";
      for (const Common::Resume::Change& c : patch.changes) listed += std::to_string(c.offset) + ",";
      listed += " ";
    }
    CommitAsResize(change);
  }
  const std::string p = std::to_string(piece);
  const auto at = [](uint64_t sector) { return std::to_string(sector * kSector + 100) + ","; };
  std::string first;
  for (uint64_t s = 0; s < piece; ++s) first += at(s);
  EXPECT_EQ(listed, "0+" + p + ":" + first + " " + p + "+1:100, " + std::to_string(piece + 10) + "+6:" + at(0) +
                        at(1) + at(2) + at(3) + at(4) + at(5) + " " + std::to_string(piece + 16) + "+2:" + at(0) +
                        at(1) + " " + std::to_string(piece + 30) + "+2:" + at(0) + at(1) + " ");
  EXPECT_TRUE(Bytes(*memory, 0, sectors) == expected);
}

// Record rewrites (a few bytes a sector changed against the disk), new
// bytes, fills, rewrites of what reads give, direct writes and sectors
// held back late, seeded: reads give the newest bytes, a sector changed a
// little is a patch and one changed throughout a run, the commit leaves
// the model's bytes, and every cut of the record's replay is resumed to
// them.
TEST(HeldBackPatches, RandomRewritesAgreeWithAModelAndEveryCutOfTheirReplayIsResumed) {
  constexpr uint64_t kSectors = 96;
  uint64_t patchedSectors = 0, latePatches = 0, crossing = 0;
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    const TestSupport::TempDir dir("corvane-held-back-patches");
    auto* memory = new TestSupport::MemorySimpleDisk(kSectors);
    const Fdisk::WiseObject<Fdisk::SimpleDisk> device(memory);
    const std::vector<uint8_t> old = FillRandomly(*memory, random, kSectors);
    SectorSet safe;
    for (int i = 0; i < 3; ++i) safe.Add(random() % kSectors, random() % 20 + 1);
    safe.Remove(kSectors, UINT64_MAX - kSectors);
    const SectorSet safeAtFirst = safe;
    SectorSet late;
    std::vector<uint8_t> model = old;
    // How each sector was last written: 'n' the disk's bytes with a few
    // changed, 'w' new bytes throughout, 'o' otherwise.
    std::vector<char> how(kSectors, 'o');
    // Copies of the record where the change keeps none.
    const TestSupport::TempDir copies("corvane-held-back-patch-copies");
    const std::string caught = copies / "caught.resume";
    std::vector<uint8_t> before;
    Fdisk::HeldBack::SetCompletionObserver([&](const std::string& path) {
      std::filesystem::copy_file(path, caught, std::filesystem::copy_options::overwrite_existing);
      before = Bytes(*memory, 0, kSectors);
    });
    {
      Fdisk::HeldBack::HeldChange change(dir.Path(), "patches", Common::Resume::kPatchVersion);
      change.Hold(device, safe, Fdisk::HeldBack::DiskEntryOf(*device));
      const std::shared_ptr<Overlay> overlay = Fdisk::HeldBack::Find(device->GetOrigin());
      ASSERT_TRUE(overlay);
      Fdisk::HeldBack::GateDisk gate{Fdisk::WeakObject<Fdisk::SimpleDisk>(device)};
      const auto write = [&](uint64_t first, std::vector<uint8_t> bytes, char kind) {
        const uint64_t count = bytes.size() / kSector;
        ASSERT_FALSE(gate.IoOp(DiskOp::Write, first, bytes.data(), count).Failed());
        std::memcpy(&model[first * kSector], bytes.data(), bytes.size());
        for (uint64_t s = first; s < first + count; ++s) how[s] = kind;
      };
      for (int step = 0; step < 120; ++step) {
        SCOPED_TRACE(step);
        const uint64_t count = random() % 10 + 1;
        const uint64_t first = random() % (kSectors - count + 1);
        const uint32_t pick = random() % 8;
        if (pick < 3) {
          // One change now and then crosses into the next sector.
          std::vector<uint8_t> bytes = Bytes(*memory, first, count);
          for (uint64_t s = 0; s < count; ++s)
            for (uint32_t k = random() % 4 + 1; k-- > 0;) bytes[s * kSector + random() % kSector] ^= 0x5A;
          if (count > 1 && pick == 2) bytes[kSector - 1] ^= 0x11, bytes[kSector] ^= 0x22;
          write(first, bytes, 'n');
        } else if (pick == 3) {
          // What a read gives with a byte changed: over patches, in part.
          std::vector<uint8_t> bytes = Bytes(gate, first, count);
          bytes[random() % bytes.size()] ^= 0x01;
          write(first, bytes, 'o');
        } else if (pick == 4) {
          std::vector<uint8_t> bytes(count * kSector);
          for (auto& b : bytes) b = static_cast<uint8_t>(random());
          write(first, bytes, 'w');
        } else if (pick == 5) {
          // Back to what the disk holds, or one byte value throughout.
          write(first, random() % 2 == 0 ? Bytes(*memory, first, count) : std::vector<uint8_t>(count * kSector, 0xE5),
                'o');
        } else if (pick == 6) {
          const uint64_t n = std::min<uint64_t>(count, 4);
          overlay->HoldBack(first, n);
          safe.Remove(first, n);
          late.Add(first, n);
        } else {
          const std::vector<uint8_t> got = Bytes(gate, first, count);
          ASSERT_EQ(0, std::memcmp(got.data(), &model[first * kSector], got.size())) << first << "+" << count;
        }
        // Held: every sector outside the safe set the disk holds otherwise.
        const std::vector<uint8_t> onDisk = Bytes(*memory, 0, kSectors);
        uint64_t differ = 0;
        for (uint64_t s = 0; s < kSectors; ++s) {
          const bool same = std::memcmp(&onDisk[s * kSector], &model[s * kSector], kSector) == 0;
          if (safe.Contains(s))
            ASSERT_TRUE(same) << s;
          else
            differ += same ? 0 : 1;
        }
        ASSERT_EQ(overlay->HeldSectors(), differ);
      }
      ASSERT_TRUE(Bytes(gate, 0, kSectors) == model);
      const std::vector<uint8_t> onDisk = Bytes(*memory, 0, kSectors);
      for (uint64_t s = 0; s < kSectors; ++s)
        if (!safeAtFirst.Contains(s)) ASSERT_EQ(0, std::memcmp(&onDisk[s * kSector], &old[s * kSector], kSector)) << s;
      CommitAsResize(change);
    }
    Fdisk::HeldBack::SetCompletionObserver(nullptr);
    ASSERT_TRUE(Bytes(*memory, 0, kSectors) == model);
    EXPECT_TRUE(Common::Resume::ListRecords(dir.Path()).empty());
    Common::Resume::Record record;
    ASSERT_FALSE(Common::Resume::ReadRecord(caught, record).Failed());
    ASSERT_EQ(record.disks.size(), 1u);
    const Common::Resume::Disk& disk = record.disks[0];
    // The changes hold every byte that differs and no more than a change's
    // entry of equal bytes between two; each sector changed a little is a
    // patch, each changed throughout a run.
    std::vector<char> kept(kSectors, 0);
    for (const Common::Resume::Patch& patch : disk.patches) {
      std::vector<bool> covered(patch.count * kSector, false);
      uint64_t end = 0;
      for (const Common::Resume::Change& change : patch.changes) {
        if (end != 0) EXPECT_GE(change.offset - end, 8u);
        end = change.offset + change.length;
        for (uint64_t b = change.offset; b < end; ++b) covered[b] = true;
        if (change.offset / kSector != (end - 1) / kSector) ++crossing;
      }
      for (uint64_t b = 0; b < patch.count * kSector; ++b) {
        const uint64_t at = patch.first * kSector + b;
        if (model[at] != before[at]) ASSERT_TRUE(covered[b]) << patch.first << "+" << b;
      }
      bool inside = false;
      if (late.Span(patch.first, patch.count, inside) == patch.count && inside) ++latePatches;
      for (uint64_t s = patch.first; s < patch.first + patch.count; ++s) kept[s] = 'p';
      patchedSectors += patch.count;
    }
    for (const Common::Resume::Run& run : disk.runs)
      for (uint64_t s = run.first; s < run.first + run.count; ++s) kept[s] = 'r';
    for (uint64_t s = 0; s < kSectors; ++s) {
      if (safe.Contains(s) || std::memcmp(&model[s * kSector], &before[s * kSector], kSector) == 0) continue;
      if (how[s] == 'n') EXPECT_EQ(kept[s], 'p') << s;
      if (how[s] == 'w') EXPECT_EQ(kept[s], 'r') << s;
    }

    // Every cut of the replay, resumed.
    ExpectEveryCutResumed(caught, copies / "cut.resume", disk, before, model);
  }
  // The seeds met what the test is about.
  EXPECT_GT(patchedSectors, 100u);
  EXPECT_GT(latePatches, 0u);
  EXPECT_GT(crossing, 0u);
}

}  // namespace
