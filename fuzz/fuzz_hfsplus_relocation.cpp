// libFuzzer target of the HFS+ fork relocation: the input picks the
// geometry, whether the two placements share the disk, and the extents of
// a fork's old and new places as a volume's records would hold them. The
// iterator over them ends within a bound of steps, fails only with the
// resizer's own errors, hands out only blocks of the two extent lists, each
// at most once, in pairs of equal length no longer than the transfer
// buffer, and reads or writes nothing.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <set>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "resizer/hfsplus/relocation/fork_relocation.h"
#include "resizer/hfsplus/relocation/volume_manipulator.h"
#include "fuzz/hfsplus_fuzz_input.h"
#include "tests/resizer/hfsplus/support/manipulator_rig.h"

namespace {

using HfsFuzz::Check;
using HfsFuzz::Input;

using resizer::hfsplus::BlockArea;
using resizer::hfsplus::ExtentNumbering;
using resizer::hfsplus::ExtentsDescriptorArray;

// Up to 24 descriptors as a record holds them; loading stops where the
// array would refuse or the fork would pass the volume.
void LoadFork(Input& in, ExtentsDescriptorArray& array, ExtentNumbering numbering, uint32_t blocks) {
  array.SetNumbering(numbering);
  const uint32_t count = in.Byte() % 25;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t descriptor[8];
    Common::PutBE32(descriptor, in.Word() % (blocks + 8));
    Common::PutBE32(descriptor + 4, 1 + in.Byte() % 40);
    try {
      if (array.LoadExtents(descriptor, 1) == 0) return;
    } catch (const Common::Error&) {
      return;
    }
  }
}

std::set<uint32_t> BlocksOf(const ExtentsDescriptorArray& array) {
  std::set<uint32_t> blocks;
  for (uint32_t i = 0; i < array.ExtentCount(); ++i) {
    const uint32_t start = Common::GetBE32(array.GetExtent(i));
    const uint32_t count = Common::GetBE32(array.GetExtent(i) + 4);
    for (uint32_t k = 0; k < count; ++k) blocks.insert(start + k);
  }
  return blocks;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  const uint32_t sectorSize = in.Byte() & 1 ? 4096 : 512;
  const uint32_t spb = 1u << (in.Byte() % 6);
  const uint32_t blocks = 64 + in.Word() % 2000;
  const uint8_t mode = in.Byte() % 3;  // in place, shifted and shared, apart
  const uint32_t shift = mode == 0 ? 0 : (mode == 1 ? 1 + in.Byte() % 200 : blocks);
  HfsTestSupport::RecordingDisk disk(sectorSize, static_cast<uint64_t>(blocks) * spb * 3);
  HfsTestSupport::RigProcessor source, destination;
  source.Place(&disk, sectorSize, spb, blocks, 0, mode == 2 ? 0 : (mode == 0 ? 1 : shift), mode == 2 ? 0 : blocks);
  destination.Place(&disk, sectorSize, spb, blocks, static_cast<uint64_t>(shift) * spb, 0,
                    mode == 1 ? blocks - shift : 0);
  const bool inPlace = mode == 0;

  ExtentsDescriptorArray old, placed;
  LoadFork(in, old, ExtentNumbering::SourceVolume, blocks);
  LoadFork(in, placed, inPlace ? ExtentNumbering::SourceVolume : ExtentNumbering::DestinationVolume, blocks);
  const std::set<uint32_t> oldBlocks = BlocksOf(old);
  const std::set<uint32_t> newBlocks = BlocksOf(placed);

  const bool distinct = oldBlocks.size() == old.TotalBlocks() && newBlocks.size() == placed.TotalBlocks();
  disk.log.clear();
  try {
    resizer::HFSPlusRawVolumeManipulator m(source, inPlace ? source : destination);
    const uint32_t longest = std::max<uint32_t>(1, m.SectorsPerBuffer() / spb);
    resizer::hfsplus::BuffersPoolForMoveOperation pool;
    std::set<uint32_t> handedOld, handedNew;
    uint64_t steps = 0;
    for (resizer::AreaPartsIterator it(m, old, placed, pool); !it.Done(); it.Next()) {
      Check(++steps <= static_cast<uint64_t>(old.TotalBlocks()) + 1);
      const BlockArea from = it.Current().first;
      const BlockArea to = it.Current().second;
      Check(from.Size() == to.Size() && from.Size() >= 1 && from.Size() <= longest);
      for (uint32_t k = 0; k < from.Size(); ++k) {
        Check(oldBlocks.count(from.begin + k) == 1 && newBlocks.count(to.begin + k) == 1);
        // Once each, where the lists name each block once.
        const bool once = handedOld.insert(from.begin + k).second && handedNew.insert(to.begin + k).second;
        Check(once || !distinct);
      }
    }
  } catch (const Common::Error&) {
  }
  Check(disk.log.empty());
  return 0;
}
