#pragma once
// Volumes over sparse member images in a fresh folder: each member a
// file-backed device behind a switch that makes all of its I/O fail, the
// bag and the plexes built as a driver builds them, and checks that read
// the member images directly.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/core/base/wise_ptr.h"
#include "engine/core/property_keys.h"
#include "engine/schemes/dm/column_io.h"
#include "engine/schemes/dm/device_mapper.h"
#include "engine/schemes/dm/parity_plex_io.h"
#include "engine/schemes/dm/plextor_io.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace DmTest {

using Fdisk::DiskOp;
using Fdisk::WiseObject;
namespace DM = Fdisk::DM;

// Forwards to its image unless switched to failing.
class SwitchDisk : public Fdisk::SimpleDisk {
 public:
  explicit SwitchDisk(const std::string& path, uint32_t sectorSize)
      : image(path, sectorSize, true) {
    SetGeometry(sectorSize, image.GetMaxAbsSector(), *image.GetMaxLocus());
  }
  Common::Error IoOp(DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    if (failing) return Common::Error(COMMON_LINE_TAG, 0x100BAD, "member switched off");
    return image.IoOp(op, first, buffer, count);
  }
  TestSupport::FileSimpleDisk image;
  bool failing = false;
};

struct Rig {
  // `members` images of `sectors` sectors each; disk ids 1..members.
  Rig(uint32_t members, uint64_t sectors, uint32_t sectorSize = 512) : sectorSize(sectorSize) {
    for (uint32_t i = 0; i < members; ++i) {
      const std::string path = dir.Path() + "/member" + std::to_string(i) + ".img";
      const int fd = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
      EXPECT_GE(fd, 0);
      EXPECT_EQ(ftruncate(fd, static_cast<off_t>(sectors * sectorSize)), 0);
      close(fd);
      WiseObject<SwitchDisk> disk(new SwitchDisk(path, sectorSize));
      disks.push_back(disk);
      map[i + 1] = Fdisk::WeakObject<Fdisk::SimpleDisk>(WiseObject<Fdisk::SimpleDisk>(disk));
    }
  }

  Fdisk::NamedVars::VarContainer Bag(DM::PlexType type, uint32_t chunk = 16,
                                     DM::LayoutType layout = DM::LayoutType::kLeftAsymmetric) const {
    Fdisk::NamedVars::VarContainer bag;
    bag.Set(DM::Keys::kPlexTypeName, type);
    bag.Set(DM::Keys::kChunkSize, chunk);
    bag.Set(DM::Keys::kLayoutName, layout);
    bag.Set(DM::Keys::kSectorSize, uint64_t(sectorSize));
    return bag;
  }

  // One plex with a column per member, or (kSimple) a plex per member.
  // A member listed in `unusable` is built already failed.
  void Build(const Fdisk::NamedVars::VarContainer& bag, uint64_t length, uint64_t start = 0,
             const std::vector<uint32_t>& unusable = {}) {
    DM::DeviceMapper::Holder made;
    DM::DeviceMapper::Create(bag, map, made);
    const bool mirror = bag.Get(DM::Keys::kPlexTypeName) == DM::PlexType::kSimple;
    uint32_t plex = mirror ? 0 : made->AddPlex(bag);
    for (uint32_t i = 0; i < disks.size(); ++i) {
      if (mirror) plex = made->AddPlex(bag);
      plexes.push_back(plex);
      const bool usable = std::find(unusable.begin(), unusable.end(), i) == unusable.end();
      made->BuildSubDisk(plex, mirror ? 0 : i, start, length, i + 1, usable);
    }
    DM::DeviceMapper::Take(volume, made);
  }

  DM::FastPlextorIO& IO() { return volume->GetPlextor().GetFastIO(); }

  Common::Error Volume(DiskOp op, uint64_t first, std::vector<uint8_t>& bytes) {
    return IO().IoOp(op, first, bytes.data(), bytes.size() / sectorSize);
  }

  std::vector<uint8_t> Member(uint32_t index, uint64_t first, uint64_t count) {
    std::vector<uint8_t> bytes(count * sectorSize);
    EXPECT_FALSE(disks[index]->image.IoOp(DiskOp::Read, first, bytes.data(), count).Failed());
    return bytes;
  }

  TestSupport::TempDir dir{"corvane-dm"};
  uint32_t sectorSize;
  std::vector<WiseObject<SwitchDisk>> disks;
  DM::DiskMap map;
  DM::DeviceMapper::Holder volume;
  std::vector<uint32_t> plexes;
};

inline std::vector<uint8_t> RandomBytes(std::mt19937& random, size_t size) {
  std::vector<uint8_t> bytes(size);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

// Every sector of the members' first `sectors` XORs to zero across the
// members: the parity of each stripe equals the XOR of its data.
inline void ExpectParityHolds(Rig& rig, uint64_t sectors) {
  std::vector<uint8_t> sum(sectors * rig.sectorSize, 0);
  for (uint32_t i = 0; i < rig.disks.size(); ++i) {
    const std::vector<uint8_t> bytes = rig.Member(i, 0, sectors);
    for (size_t b = 0; b < sum.size(); ++b) sum[b] ^= bytes[b];
  }
  for (uint64_t s = 0; s < sectors; ++s) {
    bool zero = true;
    for (uint32_t b = 0; b < rig.sectorSize; ++b) zero = zero && sum[s * rig.sectorSize + b] == 0;
    ASSERT_TRUE(zero) << "parity broken at member sector " << s;
  }
}

}  // namespace DmTest
