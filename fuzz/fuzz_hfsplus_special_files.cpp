// libFuzzer target of the HFS+ B-tree special files and their record
// conversion: the input picks the node size and a model of files, attribute
// forks and bad blocks, which are laid into sound trees on a source drive;
// then it patches bytes of the trees and converts every fork onto a smaller
// destination. Every run ends within a bound of sector accesses, fails only
// with the resizer's own errors, writes nothing on the source, and writes on
// the destination only the trees' working places and the blocks handed out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "fuzz/hfsplus_fuzz_input.h"
#include "resizer/hfsplus/relocation/volume_manipulator.h"
#include "resizer/hfsplus/specialfiles/special_file_with_btree.h"
#include "tests/fakes/fake_btree_file.h"
#include "tests/resizer/hfsplus/support/manipulator_rig.h"

namespace {

using namespace resizer::hfsplus;
using resizer::HFSPlusRawVolumeManipulator;
using HfsTestSupport::RecordingDisk;
using HfsTestSupport::RigProcessor;

using HfsFuzz::Check;
using HfsFuzz::Input;

// One sector makes one block, so block numbers serve directly as sector numbers, both in Sector()
// calls and in the check of the logged writes.
constexpr uint32_t kBlock = 512;
constexpr uint32_t kSourceBlocks = 4096;
constexpr uint32_t kDestinationBlocks = 2048;
constexpr size_t kAccessBound = 4000000;

// Hands out one-block runs from block 600 and records them.
class Allocation : public VolumeBitmapConverter {
 public:
  Allocation(HFSPlusRawVolumeManipulator& m, SpecialFilesContext& context)
      : VolumeBitmapConverter(kAllocationFileID, m, Zero(), context) {}
  // No bitmap is kept here. Blocks come only from GrowFile and AllocateExtents, and the trees'
  // places are set by WorkInPlace instead of PlaceOnDestination.
  void Commit() override {}
  void PlaceOnDestination(SpecialFile&) override {}
  // Growth arrives as one contiguous run, since the run limit equals the request, and the list
  // keeps the numbering it already has.
  void GrowFile(SpecialFile& file, uint32_t blocks) override { Add(file.WorkingExtents(), blocks, blocks); }
  void AllocateSpecialExtents(uint32_t, ExtentsDescriptorArray&, ExtentNumbering, uint32_t, uint32_t) override {}
  void AllocateExtents(uint32_t blocks, ExtentsDescriptorArray& list, ExtentNumbering numbering, uint32_t) override {
    list.SetNumbering(numbering);
    Add(list, blocks, 1);
  }
  uint32_t FindFreeRun(uint32_t, uint32_t&, const BlockArea&, ExtentNumbering, uint32_t) override { return 0; }
  void MarkExtent(const uint8_t*, bool, ExtentNumbering) override {}
  void SetBlocks(ConverterBitmap, uint32_t, uint32_t, bool) override {}

  // Every block handed out, kept so that the final check can tell allowed writes on the
  // destination from stray ones.
  std::set<uint64_t> given;

 private:
  // Static, because it is called in the base class initializer, before this object's own members
  // exist.
  static uint8_t* Zero() {
    static uint8_t fork[80] = {};
    return fork;
  }
  // Refuses what the destination cannot hold, as the allocation file does.
  void Add(ExtentsDescriptorArray& list, uint32_t blocks, uint32_t run) {
    while (blocks != 0) {
      const uint32_t n = blocks < run ? blocks : run;
      // The limit of 1400 keeps handed-out blocks below 1500, where the model's extents begin.
      // With one-block runs from 600 this allows 400 runs; the next request throws, and the runs
      // already loaded stay in the list.
      if (next_ + n + 1 > 1400)
        resizer::ThrowInternal(COMMON_LINE_TAG, "Internal error: Destination volume is too low");
      uint8_t d[8];
      Common::PutBE32(d, next_);
      Common::PutBE32(d + 4, n);
      list.LoadExtents(d, 1);
      for (uint32_t b = next_; b < next_ + n; ++b) given.insert(b);
      // The extra block leaves a gap, so two runs never adjoin: single blocks come out as 600,
      // 602, 604.
      next_ += n + 1;
      blocks -= n;
    }
  }
  uint32_t next_ = 600;
};

// Builds the 80-byte HFS+ fork data, big-endian: logical size at 0, total blocks at 12, and the
// first of eight extent descriptors at 16. The clump size and the other seven descriptors stay
// zero.
std::vector<uint8_t> ForkData(uint32_t start, uint32_t blocks) {
  std::vector<uint8_t> fork(80, 0);
  Common::PutBE32(fork.data() + 16, start);
  Common::PutBE32(fork.data() + 20, blocks);
  Common::PutBE32(fork.data() + 12, blocks);
  Common::PutBE64(fork.data(), static_cast<uint64_t>(blocks) * kBlock);
  return fork;
}

struct Tree {
  uint32_t start;
  uint32_t blocks;
};

void Lay(RecordingDisk& disk, const Tree& tree, uint16_t nodeSize, uint32_t maxKey, uint8_t compare) {
  TestFakes::FakeTreeShape shape;
  shape.nodeSize = nodeSize;
  shape.totalNodes = tree.blocks * kBlock / nodeSize;
  shape.maxKeySize = maxKey;
  std::vector<uint8_t> file = TestFakes::MakeEmptyTreeFile(shape);
  // The header node starts with a 14-byte node descriptor; the key compare type is byte 37 of the
  // header record behind it.
  file[14 + 37] = compare;
  // The tree file must hold at least blocks * 512 bytes, as the copy takes one sector for each
  // block of the tree.
  for (uint32_t b = 0; b < tree.blocks; ++b) std::memcpy(disk.Sector(tree.start + b).data(), file.data() + b * kBlock, kBlock);
}

// Returns a full 64-byte extent record with unused descriptors zero. The block counts are added to
// total, not assigned, so the caller sets it to zero first and can sum over several records.
// Starts run from 1500 to 3999 and counts from 1 to 6, so the last block is at most 4004: inside
// the source and clear of the trees, though extents may overlap each other.
std::vector<uint8_t> Descriptors(Input& in, uint32_t count, uint32_t& total) {
  std::vector<uint8_t> d(64, 0);
  for (uint32_t i = 0; i < count && i < 8; ++i) {
    const uint32_t c = 1 + in.Byte() % 6;
    Common::PutBE32(d.data() + 8 * i, 1500 + in.Word() % 2500);
    Common::PutBE32(d.data() + 8 * i + 4, c);
    total += c;
  }
  return d;
}

// Each tree works at its own block numbers, on the source or on the
// destination.
void WorkInPlace(std::initializer_list<SpecialFileWithBTree*> trees, bool destination) {
  for (SpecialFileWithBTree* t : trees) {
    t->alternateExtents = t->currentExtents;
    if (destination) t->alternateExtents.SetNumbering(ExtentNumbering::DestinationVolume);
    t->MoveToWorkingPlace();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  const uint16_t nodeSize = in.Byte() & 1 ? 1024 : 512;
  const uint32_t perNode = nodeSize / kBlock;
  RecordingDisk source(kBlock, kSourceBlocks), destination(kBlock, kDestinationBlocks);
  // The model's own writes to the source must not be logged, or the check for a read-only source
  // would fail on them.
  source.record = false;
  RigProcessor from, to;
  from.Place(&source, kBlock, 1, kSourceBlocks, 0);
  to.Place(&destination, kBlock, 1, kDestinationBlocks, 0);
  from.dataClumpSize = 4 * nodeSize;
  std::unique_ptr<HFSPlusRawVolumeManipulator> manipulator;
  try {
    manipulator.reset(new HFSPlusRawVolumeManipulator(from, to));
  } catch (const Common::Error&) {
    return 0;
  }
  // Scaling by perNode keeps the node counts at 40, 80 and 40 for either node size. With 1024-byte
  // nodes the trees take blocks 10 to 89, 100 to 259 and 300 to 379, apart from each other and
  // below the allocations at 600.
  const Tree trees[3] = {{10, 40 * perNode}, {100, 80 * perNode}, {300, 40 * perNode}};
  Lay(source, trees[0], nodeSize, 12, 0);
  Lay(source, trees[1], nodeSize, 518, in.Byte() & 1 ? kBinaryKeyCompare : 0xCF);
  Lay(source, trees[2], nodeSize, 268, 0);
  std::vector<uint8_t> forks[3];
  for (int i = 0; i < 3; ++i) forks[i] = ForkData(trees[i].start, trees[i].blocks);

  // A sound model first, through the engine.
  try {
    SpecialFilesContext context;
    Allocation allocation(*manipulator, context);
    // The extents file comes before the catalog and attributes files, which both hold on to it as
    // a constructor argument.
    ExtentsOverflowFile extents(*manipulator, allocation, forks[0].data(), nodeSize, context);
    CatalogFile catalog(*manipulator, allocation, extents, nullptr, forks[1].data(), nodeSize, context);
    AttributesFile attributes(*manipulator, allocation, extents, forks[2].data(), nodeSize, context);
    WorkInPlace({&extents, &catalog, &attributes}, false);
    const uint32_t files = in.Byte() % 40;
    for (uint32_t f = 0; f < files; ++f) {
      const uint32_t id = 16 + in.Word() % 500;
      std::vector<uint8_t> key(8 + 4, 0);
      // The key length leaves out its own two bytes: 4 for the parent, 2 for the name length and 4
      // for two UTF-16 characters.
      Common::PutBE16(key.data(), 10);
      Common::PutBE32(key.data() + 2, 2);
      Common::PutBE16(key.data() + 6, 2);
      // The name follows from the id, so id 100 gives "wd". Ids stay below 516, hence different
      // ids have different names, while an id drawn twice repeats its key.
      Common::PutBE16(key.data() + 8, 'a' + id % 26);
      Common::PutBE16(key.data() + 10, 'a' + id / 26 % 26);
      std::vector<uint8_t> record(248, 0);
      Common::PutBE16(record.data(), 2);
      Common::PutBE32(record.data() + 8, id);
      uint32_t total = 0;
      const uint32_t count = 1 + in.Byte() % 8;
      std::vector<uint8_t> d = Descriptors(in, count, total);
      // The data fork lies at 88 in the file record, with its extents 16 bytes further in. The
      // resource fork behind it stays empty.
      std::memcpy(record.data() + 88 + 16, d.data(), 64);
      uint32_t further = 0;
      // A fork goes on in the overflow file only once its eight inline descriptors are full.
      const uint32_t more = count == 8 ? in.Byte() % 3 : 0;
      std::vector<std::vector<uint8_t>> overflow;
      for (uint32_t m = 0; m < more; ++m) overflow.push_back(Descriptors(in, 1 + in.Byte() % 8, further));
      Common::PutBE32(record.data() + 88 + 12, total + further);
      try {
        // A refused catalog record skips its overflow records too, as both share this try block.
        catalog.InsertRecord(key.data(), static_cast<uint32_t>(key.size()), record.data(), 248, 1);
        // An overflow record is keyed by the fork block at which it begins. With 24 inline blocks
        // and a first overflow record of 10, the two records start at 24 and 34.
        uint32_t start = total;
        for (const auto& o : overflow) {
          extents.InsertExtentRecord(id, 0, start, o.data());
          for (uint32_t i = 0; i < 8; ++i) start += Common::GetBE32(o.data() + 8 * i + 4);
        }
      } catch (const Common::Error&) {
      }
      if (in.Byte() & 1) {
        std::vector<uint8_t> akey(14 + 2, 0);
        Common::PutBE16(akey.data(), 14);
        Common::PutBE32(akey.data() + 4, id);
        Common::PutBE16(akey.data() + 12, 1);
        Common::PutBE16(akey.data() + 14, 'x');
        std::vector<uint8_t> head(88, 0);
        // An 8-byte header precedes the fork, which gives the offsets 8 + 12 and 8 + 16 and the
        // record size of 88.
        Common::PutBE32(head.data(), kAttrForkData);
        uint32_t atotal = 0;
        const std::vector<uint8_t> ad = Descriptors(in, 1 + in.Byte() % 8, atotal);
        std::memcpy(head.data() + 8 + 16, ad.data(), 64);
        Common::PutBE32(head.data() + 8 + 12, atotal);
        try {
          attributes.InsertRecord(akey.data(), static_cast<uint32_t>(akey.size()), head.data(), 88, 1);
        } catch (const Common::Error&) {
        }
      }
    }
    const uint32_t bad = in.Byte() % 4;
    for (uint32_t b = 0; b < bad; ++b) {
      uint32_t total = 0;
      const std::vector<uint8_t> d = Descriptors(in, 1 + in.Byte() % 8, total);
      try {
        // A record holds at most 48 blocks, so steps of 1000 give distinct keys and ranges that
        // cannot overlap.
        extents.InsertExtentRecord(kBadBlockFileID, 0, b * 1000, d.data());
      } catch (const Common::Error&) {
      }
    }
    // The trees have to be on the source before the patches, because the conversion opens them
    // again through new objects.
    extents.Commit();
    catalog.Commit();
    attributes.Commit();
  } catch (const Common::Error&) {
    return 0;
  }

  // Hostile bytes in the trees.
  while (in.More()) {
    const Tree& tree = trees[in.Byte() % 3];
    const uint32_t at = in.Word() % (tree.blocks * kBlock);
    // The patch goes straight into sector memory and stays within the tree's blocks. Offset 1300
    // in the first tree is byte 276 of sector 12.
    source.Sector(tree.start + at / kBlock)[at % kBlock] = in.Byte();
  }

  // The conversion onto the destination.
  source.record = true;
  source.log.clear();
  destination.log.clear();
  std::set<uint64_t> writable;
  for (const Tree& tree : trees)
    for (uint32_t b = 0; b < tree.blocks; ++b) writable.insert(tree.start + b);
  SpecialFilesContext context;
  // Declared outside the try block so that the list of given blocks survives an error thrown
  // during the conversion.
  Allocation allocation(*manipulator, context);
  try {
    ExtentsOverflowFile extents(*manipulator, allocation, forks[0].data(), nodeSize, context);
    CatalogFile catalog(*manipulator, allocation, extents, nullptr, forks[1].data(), nodeSize, context);
    AttributesFile attributes(*manipulator, allocation, extents, forks[2].data(), nodeSize, context);
    WorkInPlace({&extents, &catalog, &attributes}, true);
    extents.ConvertBadBlockFile();
    catalog.ConvertForkRecords();
    attributes.ConvertForkRecords();
    extents.Commit();
    catalog.Commit();
    attributes.Commit();
  } catch (const Common::Error&) {
  }
  // The checks from here on also run after a failed conversion, whose partial writes must keep to
  // the same places.
  writable.insert(allocation.given.begin(), allocation.given.end());
  Check(source.log.size() + destination.log.size() < kAccessBound);
  for (const auto& a : source.log) Check(!a.write);
  for (const auto& a : destination.log)
    if (a.write) Check(writable.count(a.sector) == 1);
  return 0;
}
