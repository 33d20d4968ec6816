#pragma once
// The special files of one resize over a recording drive: the volume
// rewritten in place, copied to a place apart, or moved so that source and
// destination share sectors; the allocation file over a source bitmap the
// test fills, and a stamp per sector so that moves can be checked from the
// log alone.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/endian.h"
#include "resizer/framework/containers.h"
#include "resizer/hfsplus/relocation/volume_manipulator.h"
#include "resizer/hfsplus/specialfiles/allocation_file.h"
#include "tests/resizer/hfsplus/support/manipulator_rig.h"

namespace HfsTestSupport {

using ExtentList = std::vector<std::pair<uint32_t, uint32_t>>;

inline void LoadList(resizer::hfsplus::ExtentsDescriptorArray& array, const ExtentList& extents,
                     resizer::hfsplus::ExtentNumbering numbering) {
  array.Clear();
  array.SetNumbering(numbering);
  for (const auto& e : extents) {
    uint8_t d[8];
    Common::PutBE32(d, e.first);
    Common::PutBE32(d + 4, e.second);
    array.LoadExtents(d, 1);
  }
}

inline ExtentList ListOf(const resizer::hfsplus::ExtentsDescriptorArray& array) {
  ExtentList list;
  for (uint32_t i = 0; i < array.ExtentCount(); ++i)
    list.push_back({Common::GetBE32(array.GetExtent(i)), Common::GetBE32(array.GetExtent(i) + 4)});
  return list;
}

// A special file of any ID with nothing of its own; with node bytes it
// poses as a file of nodes without being a tree.
class PlainSpecialFile : public resizer::hfsplus::SpecialFile {
 public:
  PlainSpecialFile(uint32_t id, resizer::HFSPlusRawVolumeManipulator& m, uint8_t* fork,
                   resizer::hfsplus::SpecialFilesContext& c, uint32_t nodeBytes = 0)
      : SpecialFile(id, m, fork, c), nodeBytes_(nodeBytes) {}
  void Commit() override {}

 protected:
  uint32_t NodeBytes() const override { return nodeBytes_; }

 private:
  uint32_t nodeBytes_;
};

// An 80-byte fork: the extents (at most eight), totalBlocks their sum and
// logicalSize that many blocks of `blockBytes`.
struct Fork {
  Fork(const ExtentList& extents = {}, uint64_t blockBytes = 512) { Set(extents, blockBytes); }
  void Set(const ExtentList& extents, uint64_t blockBytes) {
    std::fill(bytes, bytes + sizeof bytes, 0);
    uint32_t total = 0;
    for (size_t i = 0; i < extents.size() && i < 8; ++i) {
      Common::PutBE32(bytes + 16 + 8 * i, extents[i].first);
      Common::PutBE32(bytes + 20 + 8 * i, extents[i].second);
      total += extents[i].second;
    }
    Common::PutBE32(bytes + 12, total);
    Common::PutBE64(bytes, total * blockBytes);
  }
  uint8_t bytes[80];
};

struct SpecialFilesRig {
  enum Mode { kInPlace, kApart, kShifted };

  // kShifted: the destination starts `shift` blocks after the source, both
  // `blocks` long, sharing the sectors in between.
  // `prepare` sets up the source's header before the manipulator reads it.
  SpecialFilesRig(Mode mode, uint32_t sectorSize, uint32_t spb, uint32_t blocks, uint32_t shift = 0,
                  const std::function<void(RigProcessor&)>& prepare = {})
      : sectorSize(sectorSize),
        spb(spb),
        disk(sectorSize, (static_cast<uint64_t>(blocks) * 2 + shift + 16) * spb) {
    switch (mode) {
      case kInPlace:
        source.Place(&disk, sectorSize, spb, blocks, 0, 1, blocks);
        break;
      case kApart:
        source.Place(&disk, sectorSize, spb, blocks, 0);
        destination.Place(&disk, sectorSize, spb, blocks, (static_cast<uint64_t>(blocks) + 8) * spb);
        break;
      case kShifted:
        source.Place(&disk, sectorSize, spb, blocks, 0, shift, blocks);
        destination.Place(&disk, sectorSize, spb, blocks, static_cast<uint64_t>(shift) * spb, 0, blocks - shift);
        break;
    }
    if (prepare) prepare(source);
    manipulator.reset(new resizer::HFSPlusRawVolumeManipulator(source, mode == kInPlace ? source : destination));
    sourceBitmap.Reset(blocks);
    // The source's allocation file: one block after the header.
    allocationFork.Set({{manipulator->FirstUsableBlock(), 1}}, BlockBytes());
    allocation.reset(new resizer::hfsplus::AllocationFile(*manipulator, allocationFork.bytes, sourceBitmap, blocks,
                                                          blocks, context));
  }
  uint64_t BlockBytes() const { return static_cast<uint64_t>(sectorSize) * spb; }
  // The physical sector of a block of side 0 (source) or 1 (destination).
  uint64_t SectorOf(uint32_t block, uint32_t side) const {
    const resizer::HFSPlusProcessor& p = side == 0 ? manipulator->Source() : manipulator->Destination();
    return p.StartSector() + static_cast<uint64_t>(block) * spb;
  }
  // Each sector of the blocks, in fork order, gets (fork position, sector
  // within the block); the map of stamped sectors is returned.
  std::map<uint64_t, uint32_t> Stamp(const ExtentList& extents, uint32_t side) {
    std::map<uint64_t, uint32_t> stamped;
    uint32_t position = 0;
    for (const auto& e : extents)
      for (uint32_t k = 0; k < e.second; ++k, ++position)
        for (uint32_t i = 0; i < spb; ++i) {
          const uint64_t sector = SectorOf(e.first + k, side) + i;
          std::vector<uint8_t>& bytes = disk.Sector(sector);
          Common::PutBE32(&bytes[0], position);
          Common::PutBE32(&bytes[bytes.size() - 4], i);
          stamped[sector] = position * spb + i;
        }
    return stamped;
  }
  // The physical sector of every stamp the extents hold.
  std::map<uint32_t, uint64_t> Places(const ExtentList& extents, uint32_t side) const {
    std::map<uint32_t, uint64_t> places;
    uint32_t position = 0;
    for (const auto& e : extents)
      for (uint32_t k = 0; k < e.second; ++k, ++position)
        for (uint32_t i = 0; i < spb; ++i) places[position * spb + i] = SectorOf(e.first + k, side) + i;
    return places;
  }
  // The stamp a sector holds now.
  uint32_t StampAt(uint64_t sector) {
    const std::vector<uint8_t>& bytes = disk.Sector(sector);
    return Common::GetBE32(&bytes[0]) * spb + Common::GetBE32(&bytes[bytes.size() - 4]);
  }

  uint32_t sectorSize, spb;
  RecordingDisk disk;
  RigProcessor source, destination;
  std::unique_ptr<resizer::HFSPlusRawVolumeManipulator> manipulator;
  resizer::Bitmap sourceBitmap;
  Fork allocationFork;
  resizer::hfsplus::SpecialFilesContext context;
  std::unique_ptr<resizer::hfsplus::AllocationFile> allocation;
};

// What a move logged, checked against where its stamps were and must go:
// no stamped sector is written before it was read, a barrier lies between
// the write of a stamp's new copy and any later write over its old one
// (so that a write cache that reorders keeps one of them), and every stamp
// ends at its new place.
struct MoveCheck {
  uint32_t barriers = 0;
  // Stamps whose old sector was overwritten in the same transfer that
  // wrote their new copy: no barrier can order those.
  uint32_t withinOneTransfer = 0;
};

inline MoveCheck CheckMove(SpecialFilesRig& rig, const std::map<uint64_t, uint32_t>& stamped,
                           const std::map<uint32_t, uint64_t>& places) {
  MoveCheck check;
  std::map<uint64_t, size_t> firstRead;
  std::map<uint64_t, size_t> lastWrite;
  size_t lastBarrier = 0;
  bool anyBarrier = false;
  size_t lastRead = 0;
  bool anyRead = false;
  const auto& log = rig.disk.log;
  for (size_t t = 0; t < log.size(); ++t) {
    const RecordingDisk::Access& a = log[t];
    if (a.flush) {
      ++check.barriers;
      lastBarrier = t;
      anyBarrier = true;
      continue;
    }
    if (!a.write) {
      firstRead.emplace(a.sector, t);
      lastRead = t;
      anyRead = true;
      continue;
    }
    auto old = stamped.find(a.sector);
    if (old != stamped.end()) {
      EXPECT_TRUE(firstRead.count(a.sector)) << "sector " << a.sector << " overwritten before it was read";
      auto place = places.find(old->second);
      if (place != places.end() && place->second != a.sector) {
        auto copy = lastWrite.find(place->second);
        // No read between the copy and this write: both in one transfer.
        if (copy == lastWrite.end() || !anyRead || lastRead < copy->second)
          ++check.withinOneTransfer;
        else
          EXPECT_TRUE(anyBarrier && lastBarrier > copy->second)
              << "sector " << a.sector << " overwritten with no barrier after its copy reached " << place->second;
      }
    }
    lastWrite[a.sector] = t;
  }
  for (const auto& p : places) EXPECT_EQ(rig.StampAt(p.second), p.first) << "sector " << p.second;
  return check;
}

}  // namespace HfsTestSupport
