// The B-tree special files over two recording drives: trees laid on a
// source volume through the engine, converted onto a smaller destination
// through a scripted allocation, and read back with the checker written
// from the format. Every fork's new extents must carry the old fork's
// bytes block for block, attribute forks past eight extents continue in
// extents records, nodes that cross an extent boundary are read and written
// run by run, and a conversion that could need more attribute nodes than
// the tree has free is refused before anything is written.
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/hfsplus/relocation/volume_manipulator.h"
#include "resizer/hfsplus/specialfiles/special_file_with_btree.h"
#include "tests/fakes/fake_btree_file.h"
#include "tests/resizer/hfsplus/support/btree_node_check.h"
#include "tests/resizer/hfsplus/support/hfsplus_test_support.h"
#include "tests/resizer/hfsplus/support/hfsplus_synthetic_volume.h"
#include "tests/resizer/hfsplus/support/manipulator_rig.h"
#include "tests/resizer/hfsplus/support/scripted_allocation.h"
#include "tests/resizer/hfsplus/support/special_files_rig.h"

namespace {

using namespace resizer::hfsplus;
using HfsTestSupport::RecordingDisk;
using HfsTestSupport::RigProcessor;
using HfsTestSupport::ScriptedAllocation;
using HfsTestSupport::TextOfCall;
using resizer::HFSPlusRawVolumeManipulator;
using Bytes = std::vector<uint8_t>;
using Extents = std::vector<std::pair<uint32_t, uint32_t>>;

// Sectors and blocks have the same size, and most volumes here are placed from sector 0, so a
// block number can index RecordingDisk::Sector directly. A larger block size would break
// WriteBlocks, ReadThrough and the checks on the drive logs, which all compare block numbers with
// sector numbers.
constexpr uint32_t kSector = 512;
constexpr uint32_t kBlock = 512;


// Builds the 80 bytes of big-endian fork data: byte size at 0, clump size at 8 (left zero), block
// count at 12, and the descriptors from 16. Only eight extents fit (16 + 8 * 8 = 80), so callers
// with longer lists cut them to eight first. {{10, 4}, {20, 4}} gives 8 blocks and 4096 bytes.
Bytes ForkData(const Extents& extents) {
  Bytes fork(80, 0);
  uint32_t total = 0;
  for (size_t i = 0; i < extents.size(); ++i) {
    Common::PutBE32(fork.data() + 16 + 8 * i, extents[i].first);
    Common::PutBE32(fork.data() + 20 + 8 * i, extents[i].second);
    total += extents[i].second;
  }
  Common::PutBE32(fork.data() + 12, total);
  Common::PutBE64(fork.data(), static_cast<uint64_t>(total) * kBlock);
  return fork;
}

// The byte at fork block p, byte i of a file's fork: position-unique.
uint8_t Pattern(uint32_t id, uint8_t fork, uint32_t p, uint32_t i) {
  // The sum is taken modulo 256. Neighbouring fork blocks differ by 13 at the same offset, so two
  // swapped blocks of one fork are noticed. The value depends on the position in the fork and not
  // on the disk block, which lets the same formula check a fork after it has moved. For id 20,
  // fork 0, block 2, byte 0 it gives 140 + 26 = 166.
  return static_cast<uint8_t>(id * 7 + fork + p * 13 + i);
}

void WriteBlocks(RecordingDisk& disk, uint32_t block, const uint8_t* bytes, uint32_t count) {
  for (uint32_t b = 0; b < count; ++b) std::memcpy(disk.Sector(block + b).data(), bytes + b * kBlock, kBlock);
}

// Joins the blocks in extent order, so a node cut by an extent boundary comes out in one piece and
// the checker can treat the result as a plain tree file.
Bytes ReadThrough(RecordingDisk& disk, const Extents& extents) {
  Bytes bytes;
  for (const auto& e : extents)
    for (uint32_t b = 0; b < e.second; ++b) {
      const std::vector<uint8_t>& s = disk.Sector(e.first + b);
      bytes.insert(bytes.end(), s.begin(), s.end());
    }
  return bytes;
}

Bytes CatalogKey(uint32_t parent, const std::string& name) {
  return HfsSynthetic::CatalogKey(parent, std::u16string(name.begin(), name.end()));
}

// The length field does not count its own two bytes. For "big" the key takes 14 + 6 = 20 bytes and
// the field says 18. The start block at offset 8 is 0 for the fork record and the fork position of
// the first block for each extents record that follows it.
Bytes AttrKey(uint32_t file, const std::string& name, uint32_t start) {
  Bytes key(14 + 2 * name.size(), 0);
  Common::PutBE16(key.data(), static_cast<uint16_t>(12 + 2 * name.size()));
  Common::PutBE32(key.data() + 4, file);
  Common::PutBE32(key.data() + 8, start);
  Common::PutBE16(key.data() + 12, static_cast<uint16_t>(name.size()));
  for (size_t i = 0; i < name.size(); ++i) Common::PutBE16(key.data() + 14 + 2 * i, static_cast<uint8_t>(name[i]));
  return key;
}

// Fills one record's eight descriptors from position `from` on and leaves the rest zero. With 12
// extents and from = 8, four are filled, and the zero pair after them is where AppendDescriptors
// stops.
Bytes Descriptors(const Extents& extents, size_t from) {
  Bytes d(64, 0);
  for (size_t i = from; i < extents.size() && i < from + 8; ++i) {
    Common::PutBE32(d.data() + 8 * (i - from), extents[i].first);
    Common::PutBE32(d.data() + 8 * (i - from) + 4, extents[i].second);
  }
  return d;
}

// Adds up the first upTo extents, stopping at the end of the list, so a limit that is too large is
// harmless. With upTo = 8 it gives the start block that belongs in the key of the first overflow
// record: for eleven extents of 2 blocks that is 16.
uint32_t BlocksOf(const Extents& extents, size_t upTo) {
  uint32_t sum = 0;
  for (size_t i = 0; i < upTo && i < extents.size(); ++i) sum += extents[i].second;
  return sum;
}

void AppendDescriptors(Extents& list, const uint8_t* d) {
  for (uint32_t i = 0; i < 8; ++i) {
    const uint32_t s = Common::GetBE32(d + 8 * i);
    const uint32_t c = Common::GetBE32(d + 8 * i + 4);
    // Only a pair with both fields zero ends the list. A descriptor with a zero in just one field
    // is still taken, so it shows up as a difference when the lists are compared.
    if (s == 0 && c == 0) break;
    list.push_back({s, c});
  }
}

// One fork of the test's model: a file's data or resource fork, or an
// attribute's.
struct Fork {
  // A file with a resource fork needs a data fork entry of the same id in the model too, because
  // Populate writes the catalog record only when it meets the data fork.
  uint32_t id;
  uint8_t type;  // 0x00, 0xFF; attributes use 0x00
  std::string attribute;  // empty for catalog forks
  // The whole list, which may be longer than eight. Populate splits it into the first record and
  // the overflow records.
  Extents extents;
};

// A source of 4096 blocks and a destination of 2048 on drives of their own;
// the three trees, each in extents that cut nodes apart.
struct Volumes {
  static constexpr uint32_t kSourceBlocks = 4096;
  static constexpr uint32_t kDestinationBlocks = 2048;

  Volumes(uint16_t nodeSize, uint32_t attributeNodes, uint32_t extentsNodes = 27, uint32_t catalogNodes = 60)
      : sourceDisk(kSector, kSourceBlocks), destinationDisk(kSector, kDestinationBlocks), nodeSize(nodeSize) {
    source.Place(&sourceDisk, kSector, 1, kSourceBlocks, 0);
    destination.Place(&destinationDisk, kSector, 1, kDestinationBlocks, 0);
    manipulator.reset(new HFSPlusRawVolumeManipulator(source, destination));
    const uint32_t perNode = nodeSize / kBlock;
    // Odd first extents: with nodes of several blocks, a node straddles
    // each extent boundary.
    extentsTree = {{10, 5 * perNode + 1}, {60, extentsNodes * perNode - 1}};
    catalogTree = {{40, 3 * perNode + perNode / 2}, {200, catalogNodes * perNode - perNode / 2}};
    attributesTree = {{330, 2 * perNode + 1}, {450, (attributeNodes - 2) * perNode - 1}};
    Lay(extentsTree, false, 0);
    // The catalog header asks for binary key comparison, which matches the CatalogBinary kind that
    // the checker is later given for this tree.
    Lay(catalogTree, false, kBinaryKeyCompare);
    Lay(attributesTree, true, 0);
    // The trees work directly on these buffers: Grow and UpdateClumpSize change them in place. The
    // vectors must therefore not be resized while a Trees object holds their data pointers.
    extentsFork = ForkData(extentsTree);
    catalogFork = ForkData(catalogTree);
    attributesFork = ForkData(attributesTree);
  }

  void Lay(const Extents& extents, bool attributes, uint8_t compare) {
    TestFakes::FakeTreeShape shape;
    shape.nodeSize = nodeSize;
    shape.totalNodes = BlocksOf(extents, extents.size()) * kBlock / nodeSize;
    shape.maxKeySize = attributes ? 268 : 518;
    Bytes file = TestFakes::MakeEmptyTreeFile(shape);
    // The header record follows the 14-byte node descriptor, and its key compare type is at offset
    // 37.
    file[14 + 37] = compare;
    // `at` runs through the file while the extents jump across the disk, so the second extent
    // continues at the file byte where the first one stopped, even in the middle of a node.
    size_t at = 0;
    for (const auto& e : extents) {
      WriteBlocks(sourceDisk, e.first, file.data() + at, e.second);
      at += static_cast<size_t>(e.second) * kBlock;
    }
  }

  // The trees opened over the source, working in place.
  struct Trees {
    // With working false the alternate place is the source's own extents, so Commit writes back
    // into the source tree, as Populate needs. With working true the same block numbers are read
    // as destination blocks, so the nodes are loaded from the source and written to the
    // destination drive.
    explicit Trees(Volumes& v, bool working)
        : allocation(*v.manipulator, context, 600, 1),
          extents(*v.manipulator, allocation, v.extentsFork.data(), v.nodeSize, context),
          catalog(*v.manipulator, allocation, extents, nullptr, v.catalogFork.data(), v.nodeSize, context),
          attributes(*v.manipulator, allocation, extents, v.attributesFork.data(), v.nodeSize, context) {
      for (SpecialFileWithBTree* t : {static_cast<SpecialFileWithBTree*>(&extents),
                                      static_cast<SpecialFileWithBTree*>(&catalog),
                                      static_cast<SpecialFileWithBTree*>(&attributes)}) {
        // The copy must come before SetNumbering, and both before MoveToWorkingPlace. Without a
        // planned alternate place a later Commit with modified nodes is refused, as MoreRefusals
        // shows.
        t->alternateExtents = t->currentExtents;
        if (working) t->alternateExtents.SetNumbering(ExtentNumbering::DestinationVolume);
        t->MoveToWorkingPlace();
      }
    }
    // Members are built in the order of declaration, and each one takes references to those above
    // it: the allocation needs the context, and the catalog and attributes trees need the extents
    // tree. Reordering them would hand out references to objects not yet built.
    SpecialFilesContext context;
    ScriptedAllocation allocation;
    ExtentsOverflowFile extents;
    CatalogFile catalog;
    AttributesFile attributes;
  };

  // Fork data in a catalog file record or an attribute fork record.
  Bytes FileRecord(const Fork& data, const Fork* resource) const {
    Bytes r(248, 0);
    Common::PutBE16(r.data(), 2);
    Common::PutBE32(r.data() + 8, data.id);
    std::memcpy(r.data() + 88, ForkData(Extents(data.extents.begin(), data.extents.begin() +
                                                 std::min<size_t>(8, data.extents.size())))
                                   .data(),
                80);
    // ForkData counted only the eight extents it was given, so the block count is replaced by that
    // of the whole fork. For nine one-block extents it would say 8 instead of 9, and the overflow
    // records would not fit the total.
    Common::PutBE32(r.data() + 88 + 12, BlocksOf(data.extents, data.extents.size()));
    if (resource != nullptr) {
      const Extents& e = resource->extents;
      std::memcpy(r.data() + 168, ForkData(Extents(e.begin(), e.begin() + std::min<size_t>(8, e.size()))).data(), 80);
      Common::PutBE32(r.data() + 168 + 12, BlocksOf(e, e.size()));
    }
    return r;
  }

  // Lays the model into the source trees and every fork's bytes into its
  // blocks.
  void Populate(const std::vector<Fork>& forks) {
    // Opened in place on the source, so the commits at the end put the model into the very trees
    // that the conversion reads later.
    Trees t(*this, false);
    // The resource forks are gathered first because one catalog record holds both forks of a file,
    // and the model may list the resource fork after the data fork. The pointers refer to elements
    // of `forks`, which does not change here.
    std::map<uint32_t, const Fork*> resources;
    for (const Fork& f : forks)
      if (f.attribute.empty() && f.type == kResourceFork) resources[f.id] = &f;
    for (const Fork& f : forks) {
      // p counts fork blocks across all extents and does not restart at an extent boundary. The
      // pattern thus follows the fork position, which is what ConvertAndCheck recomputes for the
      // new place.
      uint32_t p = 0;
      for (const auto& e : f.extents)
        for (uint32_t b = 0; b < e.second; ++b, ++p) {
          Bytes block(kBlock);
          for (uint32_t i = 0; i < kBlock; ++i) block[i] = Pattern(f.id, f.type, p, i);
          WriteBlocks(sourceDisk, e.first + b, block.data(), 1);
        }
      if (f.attribute.empty() && f.type == kResourceFork) {
        // The first eight descriptors go into the catalog record with the data fork, so only the
        // rest is written here, eight to a record. Ten one-block extents give one record with
        // start block 8 and two filled descriptors.
        for (size_t k = 8; k < f.extents.size(); k += 8) {
          const Bytes ekey = ExtentKeyOf(f.id, f.type, BlocksOf(f.extents, k));
          const Bytes d = Descriptors(f.extents, k);
          t.extents.InsertRecord(ekey.data(), 12, d.data(), 64, 1);
        }
        continue;
      }
      if (f.attribute.empty()) {
        const Bytes key = CatalogKey(2, "f" + std::to_string(f.id));
        auto r = resources.find(f.id);
        const Bytes record = FileRecord(f, r == resources.end() ? nullptr : r->second);
        t.catalog.InsertRecord(key.data(), static_cast<uint32_t>(key.size()), record.data(), 248, 1);
        for (size_t k = 8; k < f.extents.size(); k += 8) {
          const Bytes ekey = ExtentKeyOf(f.id, f.type, BlocksOf(f.extents, k));
          const Bytes d = Descriptors(f.extents, k);
          t.extents.InsertRecord(ekey.data(), 12, d.data(), 64, 1);
        }
        continue;
      }
      // The fork record has its type in the first four bytes and the fork data from byte 8, which
      // makes 8 + 80 = 88 bytes. Its descriptors therefore start at byte 24, where ForksOnDisk
      // reads them.
      Bytes head(88, 0);
      Common::PutBE32(head.data(), kAttrForkData);
      std::memcpy(head.data() + 8, ForkData(Extents(f.extents.begin(),
                                                    f.extents.begin() + std::min<size_t>(8, f.extents.size())))
                                       .data(),
                  80);
      Common::PutBE32(head.data() + 8 + 12, BlocksOf(f.extents, f.extents.size()));
      const Bytes key = AttrKey(f.id, f.attribute, 0);
      t.attributes.InsertRecord(key.data(), static_cast<uint32_t>(key.size()), head.data(), 88, 1);
      for (size_t k = 8; k < f.extents.size(); k += 8) {
        // An extents record has no fork data, just the type and eight descriptors from byte 8: 8 +
        // 64 = 72 bytes. Its key repeats the file and name and differs from the fork record's key
        // only in the start block.
        Bytes more(72, 0);
        Common::PutBE32(more.data(), kAttrExtents);
        const Bytes d = Descriptors(f.extents, k);
        std::memcpy(more.data() + 8, d.data(), 64);
        const Bytes akey = AttrKey(f.id, f.attribute, BlocksOf(f.extents, k));
        t.attributes.InsertRecord(akey.data(), static_cast<uint32_t>(akey.size()), more.data(), 72, 1);
      }
    }
    // An inline attribute the conversion leaves alone.
    Bytes inlineData(24, 0);
    Common::PutBE32(inlineData.data(), kAttrInlineData);
    const Bytes ikey = AttrKey(1, "inline", 0);
    t.attributes.InsertRecord(ikey.data(), static_cast<uint32_t>(ikey.size()), inlineData.data(), 24, 1);
    // The records live in cached nodes until the commits. All three trees must reach the source
    // drive before `t` goes away, since ForksOnDisk and the next Trees object read them from
    // there.
    t.extents.Commit();
    t.catalog.Commit();
    t.attributes.Commit();
  }

  // Takes the id before the fork type, while HfsSynthetic::ExtentKey wants the type first. Both
  // are integers, so a swapped call would compile.
  static Bytes ExtentKeyOf(uint32_t id, uint8_t type, uint32_t start) {
    return HfsSynthetic::ExtentKey(type, id, start);
  }

  // The order matters: the processors keep pointers to the drives and the manipulator is built
  // over the processors. Destruction runs backwards, so the manipulator goes first and the drives
  // last.
  RecordingDisk sourceDisk, destinationDisk;
  RigProcessor source, destination;
  std::unique_ptr<HFSPlusRawVolumeManipulator> manipulator;
  uint16_t nodeSize;
  Extents extentsTree, catalogTree, attributesTree;
  Bytes extentsFork, catalogFork, attributesFork;
};

// A fork's place as its eight descriptors give it.
Extents PlaceOf(const Bytes& fork) {
  Extents place;
  AppendDescriptors(place, fork.data() + 16);
  return place;
}

// The forks as the trees on one drive describe them, read with the
// format checker.
std::map<std::pair<std::string, std::pair<uint32_t, uint8_t>>, Extents> ForksOnDisk(Volumes& v, RecordingDisk& disk,
                                                                                   std::string& error) {
  // Keyed by attribute name, then file id and fork type. The empty name stands for catalog forks,
  // so the data fork of file 25 and its attributes "big" and "kept" stay apart.
  std::map<std::pair<std::string, std::pair<uint32_t, uint8_t>>, Extents> forks;
  // Through the forks as they stand: a tree that grew has more extents.
  const BTreeCheck::TreeReport ext = BTreeCheck::CheckTree(ReadThrough(disk, PlaceOf(v.extentsFork)), v.nodeSize,
                                                           BTreeCheck::KeyKind::Extents);
  const BTreeCheck::TreeReport cat = BTreeCheck::CheckTree(ReadThrough(disk, PlaceOf(v.catalogFork)), v.nodeSize,
                                                           BTreeCheck::KeyKind::CatalogBinary);
  const BTreeCheck::TreeReport attr = BTreeCheck::CheckTree(ReadThrough(disk, PlaceOf(v.attributesFork)),
                                                            v.nodeSize, BTreeCheck::KeyKind::Attributes);
  error = ext.error + cat.error + attr.error;
  // After a checker error the leaves cannot be relied on, so the map comes back empty. Callers
  // have to look at `error` before they compare forks.
  if (!error.empty()) return forks;
  // The catalog goes first because its eight descriptors open each list. The overflow leaves then
  // follow in key order, by file, fork and start block, so each one continues its list where the
  // last ended.
  for (const auto& leaf : cat.leaves) {
    const Bytes& d = leaf.second;
    if (Common::GetBE16(d.data()) != 2) continue;
    const uint32_t id = Common::GetBE32(d.data() + 8);
    AppendDescriptors(forks[{"", {id, 0x00}}], d.data() + 88 + 16);
    AppendDescriptors(forks[{"", {id, 0xFF}}], d.data() + 168 + 16);
  }
  for (const auto& leaf : ext.leaves) {
    const uint32_t id = Common::GetBE32(leaf.first.data() + 4);
    Extents& list = forks[{"", {id, leaf.first[2]}}];
    // The start block in the key must equal the blocks gathered so far. After eight one-block
    // extents from the catalog the first overflow record has to say 8 and the next one 16. A lost,
    // doubled or shifted record breaks this sum.
    if (BlocksOf(list, list.size()) != Common::GetBE32(leaf.first.data() + 8)) error += "overflow start block; ";
    AppendDescriptors(list, leaf.second.data());
  }
  for (const auto& leaf : attr.leaves) {
    const uint32_t id = Common::GetBE32(leaf.first.data() + 4);
    std::string name;
    for (uint32_t i = 0; i < Common::GetBE16(leaf.first.data() + 12); ++i)
      name += static_cast<char>(Common::GetBE16(leaf.first.data() + 14 + 2 * i));
    const uint32_t type = Common::GetBE32(leaf.second.data());
    // Inline data has no extents. Skipping it also keeps the extra attribute that Populate adds
    // out of the count that is compared with the model's size.
    if (type == kAttrInlineData) continue;
    Extents& list = forks[{name, {id, 0x00}}];
    if (BlocksOf(list, list.size()) != Common::GetBE32(leaf.first.data() + 8)) error += "attribute start block; ";
    // A fork record has 8 bytes of header and 16 bytes of size, clump and count before its
    // descriptors, while an extents record has only the 8.
    AppendDescriptors(list, leaf.second.data() + (type == kAttrForkData ? 24 : 8));
  }
  // Each catalog file record created an entry for both of its forks, even where the resource fork
  // has no extents. The empty ones are dropped so that the number of forks equals the number in
  // the model. erase returns the next iterator, which keeps the loop valid.
  for (auto it = forks.begin(); it != forks.end();) it = it->second.empty() ? forks.erase(it) : std::next(it);
  return forks;
}

// The gap keeps neighbouring extents from touching, so the list cannot be read as one longer run.
// Spread(1500, 3, 4) gives {1500, 4}, {1505, 4}, {1510, 4}.
Extents Spread(uint32_t start, uint32_t extents, uint32_t each, uint32_t gap = 1) {
  Extents list;
  for (uint32_t i = 0; i < extents; ++i) list.push_back({start + i * (each + gap), each});
  return list;
}

// Converts the model's forks onto the destination and checks every one:
// kept forks keep their extents, moved forks carry their old bytes block for
// block in blocks given once, and the trees pass the format checker.
void ConvertAndCheck(Volumes& v, const std::vector<Fork>& model,
                     std::map<std::pair<std::string, std::pair<uint32_t, uint8_t>>, Extents>& after) {
  v.Populate(model);
  std::string error;
  auto before = ForksOnDisk(v, v.sourceDisk, error);
  ASSERT_EQ(error, "");
  ASSERT_EQ(before.size(), model.size());

  // Laying the model and checking it came before this point. From here on the logs hold the
  // conversion's own accesses, which the checks at the end depend on.
  v.sourceDisk.log.clear();
  v.destinationDisk.log.clear();
  Volumes::Trees t(v, true);
  // Both conversions come before any commit, because converting forks can add and remove records
  // in the shared extents tree. A commit in between would leave later changes out of the tree on
  // the destination.
  t.catalog.ConvertForkRecords();
  t.attributes.ConvertForkRecords();
  t.extents.Commit();
  t.catalog.Commit();
  t.attributes.Commit();
  after = ForksOnDisk(v, v.destinationDisk, error);
  ASSERT_EQ(error, "");
  ASSERT_EQ(after.size(), model.size());

  // A kept fork must lie wholly in [lower, limit). With a first usable block of 3 the limit is
  // 2048 - 3 = 2045, so block 2044 is the last that may stay. A span flagged by the manipulator
  // raises the lower bound past its end.
  const uint32_t lower = std::max<uint32_t>(v.manipulator->FirstUsableBlock(),
                                            v.manipulator->FlaggedSpan(0).IsEmpty()
                                                ? 0
                                                : v.manipulator->FlaggedSpan(0).end + 1);
  const uint32_t limit = Volumes::kDestinationBlocks - v.manipulator->FirstUsableBlock();
  // Shared by all forks of the model, so a block handed to two different forks is caught as well
  // as one used twice within a fork.
  std::set<uint32_t> used;
  for (const Fork& f : model) {
    SCOPED_TRACE(std::to_string(f.id) + " " + f.attribute + " " + std::to_string(f.type));
    const auto key = std::make_pair(f.attribute, std::make_pair(f.id, f.type));
    ASSERT_EQ(before[key], f.extents);
    const Extents& now = after[key];
    bool keep = true;
    // One extent out of range moves the whole fork: {1600, 2}, {3000, 2} counts as relocated
    // although its first extent would fit.
    for (const auto& e : f.extents) keep = keep && e.first >= lower && e.first + e.second <= limit;
    ASSERT_EQ(BlocksOf(now, now.size()), BlocksOf(f.extents, f.extents.size()));
    if (keep) {
      EXPECT_EQ(now, f.extents);
      for (const auto& e : f.extents) EXPECT_EQ(t.allocation.bits[3].count(e.first), 1u);
      continue;
    }
    // Block for block: fork position p holds the old fork's block p.
    uint32_t p = 0;
    for (const auto& e : now) {
      EXPECT_LT(e.first + e.second, Volumes::kDestinationBlocks + 1);
      for (uint32_t b = 0; b < e.second; ++b, ++p) {
        EXPECT_TRUE(used.insert(e.first + b).second) << "block given twice " << e.first + b;
        const std::vector<uint8_t>& block = v.destinationDisk.Sector(e.first + b);
        // The wrong bytes are counted and tested once per block, so a bad block gives one message
        // and not up to 512.
        uint32_t wrong = 0;
        for (uint32_t i = 0; i < kBlock; ++i) wrong += block[i] != Pattern(f.id, f.type, p, i);
        ASSERT_EQ(wrong, 0u) << "fork block " << p;
      }
    }
    for (const auto& e : f.extents) EXPECT_EQ(t.allocation.bits[0].count(e.first), 0u);
  }
  // Reads stayed inside the trees and the forks; nothing read or written
  // past an extent of a tree whose nodes cross extent boundaries.
  std::set<uint64_t> readable, writable;
  // A tree that grew while it was laid holds more blocks on both drives.
  for (const Bytes* fork : {&v.extentsFork, &v.catalogFork, &v.attributesFork})
    for (const auto& e : PlaceOf(*fork))
      for (uint32_t b = 0; b < e.second; ++b) readable.insert(e.first + b), writable.insert(e.first + b);
  for (const Fork& f : model)
    for (const auto& e : f.extents)
      for (uint32_t b = 0; b < e.second; ++b) readable.insert(e.first + b);
  writable.insert(used.begin(), used.end());
  // Trees that grew took blocks of the allocation too.
  writable.insert(t.allocation.given.begin(), t.allocation.given.end());
  // The conversion has to leave the source as it was, so even a flush there counts as a failure,
  // and reads must stay within the trees and the model's forks.
  for (const auto& a : v.sourceDisk.log) {
    EXPECT_FALSE(a.flush) << "barrier on the source";
    EXPECT_FALSE(a.write) << "source sector " << a.sector << " written";
    EXPECT_EQ(readable.count(a.sector), 1u) << "source sector " << a.sector << " read";
  }
  for (const auto& a : v.destinationDisk.log)
    if (!a.flush) EXPECT_EQ(writable.count(a.sector), 1u) << "destination sector " << a.sector;
}

TEST(HfsBTreeSpecialFiles, ConvertsEveryForkThroughAKnownMapping) {
  // With 512 bytes a node is one block and cannot be cut by an extent. With 2048 it takes four
  // blocks, and nodes of the trees straddle extent boundaries.
  for (uint16_t nodeSize : {512, 2048}) {
    SCOPED_TRACE(nodeSize);
    Volumes v(nodeSize, 40);
    // Kept: below the destination's end; relocated: past it or across it.
    const std::vector<Fork> model = {
        {20, 0x00, "", Spread(1500, 3, 4)},         // kept, three extents
        {20, 0xFF, "", Spread(1950, 9, 1)},         // kept resource fork past eight
        {21, 0x00, "", Spread(1520, 11, 2)},        // kept, overflow records stay
        {22, 0x00, "", Spread(2100, 10, 3)},        // relocated: 30 one-block extents
        {22, 0xFF, "", Spread(2200, 10, 1)},        // its resource fork, overflow records of its own
        {23, 0x00, "", {{2040, 10}}},               // across the end: relocated
        {24, 0x00, "", {{1600, 2}, {3000, 2}}},     // mixed: relocated as a whole
        {25, 0x00, "", Spread(1700, 6, 1)},         // attribute forks below
        {25, 0x00, "big", Spread(2500, 2, 6)},      // 12 blocks: passes eight
        {25, 0x00, "kept", Spread(1800, 10, 1)},    // kept with extents records
        {26, 0x00, "moved", Spread(2600, 12, 2)},   // 12 extents, 24 one-block after
        {26, 0x00, "small", {{2700, 3}}},           // three extents after
    };
    std::map<std::pair<std::string, std::pair<uint32_t, uint8_t>>, Extents> after;
    ConvertAndCheck(v, model, after);
    // An attribute fork past eight extents continues in extents records
    // of its own file and name.
    EXPECT_EQ((after[{"big", {25, 0}}].size()), 12u);
    // 12 extents of 2 blocks become 24 of 1: eight in the fork record, then two extents records of
    // eight that start at blocks 8 and 16.
    EXPECT_EQ((after[{"moved", {26, 0}}].size()), 24u);
  }
}

TEST(HfsBTreeSpecialFiles, ConvertsTreesOfSeveralLevels) {
  // Seeded: many files, a third of them moved into one-block extents, so
  // the catalog has several levels and the extents tree splits and grows
  // levels while records go in and out.
  for (uint32_t seed : {1u, 2u, 3u, 4u, 12u}) {
    SCOPED_TRACE(seed);
    Volumes v(512, 120, 130, 120);
    // The output of std::mt19937 is fixed by the standard, and the code takes remainders instead
    // of using a distribution, so a seed gives the same model on every platform. Adding, removing
    // or reordering a draw changes everything that follows it, including the tree depths expected
    // at the end.
    std::mt19937 random(seed);
    std::vector<Fork> model;
    // Two cursors for the next free source block. Kept forks are laid from 1200 and must end
    // inside the destination, while moved forks start at 2100, past its 2048 blocks.
    uint32_t kept = 1200, moved = 2100;
    for (uint32_t id = 100; id < 250; ++id) {
      const bool move = random() % 3 == 0;
      const uint32_t extents = 1 + random() % (move ? 12 : 10);
      // Drops about three quarters of the long kept forks, so that the kept area does not run past
      // the destination's end. The last draw happens only when the first two conditions hold.
      if (!move && extents > 4 && random() % 4 != 0) continue;
      const uint32_t each = 1;
      uint32_t& at = move ? moved : kept;
      model.push_back({id, 0x00, "", Spread(at, extents, each)});
      at += extents * (each + 1);
      if (random() % 8 == 0) {
        // Ten blocks in two extents become ten one-block extents, which is past eight, so each of
        // these attributes also needs an extents record. The cursor moves on by 2 * (5 + 1) = 12.
        model.push_back({id, 0x00, "x", Spread(moved, 2, 5)});
        moved += 12;
      }
    }
    // These guard the model and not the code under test: a kept fork too near the destination's
    // end would be relocated, and a moved one past block 4096 would not exist on the source.
    ASSERT_LT(kept, 2040u);
    ASSERT_LT(moved, 4096u);
    std::map<std::pair<std::string, std::pair<uint32_t, uint8_t>>, Extents> after;
    ConvertAndCheck(v, model, after);
    EXPECT_GE(BTreeCheck::CheckTree(ReadThrough(v.destinationDisk, PlaceOf(v.catalogFork)), 512,
                                    BTreeCheck::KeyKind::CatalogBinary)
                  .depth,
              3u);
    EXPECT_GE(BTreeCheck::CheckTree(ReadThrough(v.destinationDisk, PlaceOf(v.extentsFork)), 512, BTreeCheck::KeyKind::Extents)
                  .depth,
              2u);
  }
}

TEST(HfsBTreeSpecialFiles, AttributeTreeShortOfNodesIsRefusedBeforeAnyWrite) {
  // The need follows from the worst case of one extent per block. Four extents of 10 blocks may
  // come back as 40: eight in the fork record and 32 in four extents records, which must have
  // nodes planned for them. Two extents of 4 blocks give at most eight, which the existing record
  // holds.
  const struct {
    const char* name;
    uint32_t attributeNodes;
    Extents fork;
    bool refused;
  } cases[] = {
      {"a relocated fork that may come back in 40 extents, 6 free nodes", 8, Spread(3000, 4, 10), true},
      {"the same fork with room planned", 80, Spread(3000, 4, 10), false},
      {"a kept fork needs no node", 8, Spread(1500, 12, 1), false},
      {"eight blocks cannot pass eight extents", 8, Spread(3000, 2, 4), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Volumes v(512, c.attributeNodes);
    v.Populate({{30, 0x00, "a", c.fork}});
    v.sourceDisk.log.clear();
    v.destinationDisk.log.clear();
    std::unique_ptr<Volumes::Trees> trees;
    // The objects are only constructed here, and nothing is converted or committed. The refusal
    // must therefore come from a constructor, and the drive logs below show that it came before
    // any write.
    try {
      SpecialFilesContext context;
      ScriptedAllocation allocation(*v.manipulator, context, 600, 1);
      ExtentsOverflowFile extents(*v.manipulator, allocation, v.extentsFork.data(), 512, context);
      AttributesFile attributes(*v.manipulator, allocation, extents, v.attributesFork.data(), 512, context);
      EXPECT_FALSE(c.refused);
    } catch (const resizer::ResizeImpossible& e) {
      EXPECT_TRUE(c.refused);
      EXPECT_EQ(e.Code(), resizer::ResizeImpossible::kCode);
      EXPECT_EQ(HfsTestSupport::TextOf(e), "Resize impossible");
    }
    for (const auto& a : v.sourceDisk.log) EXPECT_FALSE(a.write);
    EXPECT_TRUE(v.destinationDisk.log.empty());
    // A refused case ends here. The others are opened again with a working place and really
    // converted, and the growth count must stay 0.
    if (c.refused) continue;
    // Where it is taken, the conversion needs no node it does not have.
    Volumes::Trees t(v, true);
    t.attributes.ConvertForkRecords();
    t.attributes.Commit();
    t.extents.Commit();
    EXPECT_EQ(t.allocation.grows, 0u);
    std::string error;
    auto after = ForksOnDisk(v, v.destinationDisk, error);
    ASSERT_EQ(error, "");
    // The limit of 100 is beyond any list in these cases, so the whole fork is summed. The number
    // of extents may change, but not the number of blocks.
    EXPECT_EQ((BlocksOf(after[{"a", {30, 0}}], 100)), BlocksOf(c.fork, c.fork.size()));
  }
}

// Node n of a tree whose fork is laid out in `extents`: where its bytes
// come from, read through the special file, against the bytes the test
// placed there.
TEST(HfsBTreeSpecialFiles, NodesAreReadRunByRunThroughTheFork) {
  // With 4096-byte nodes a node is 8 fork blocks, so node 1 is fork blocks 8 to 15. Over {100,
  // 12}, {300, 20} these are blocks 108 to 111 and 300 to 303. Over {100, 9}, {200, 2}, {300, 21}
  // they are 108, 200, 201 and 300 to 304.
  const struct {
    const char* name;
    uint16_t nodeSize;
    Extents extents;
    uint32_t node;
  } cases[] = {
      {"node 3 of 4096 bytes in 512-byte blocks: fork block 24", 4096, {{100, 32}}, 3},
      {"a node across two extents", 4096, {{100, 12}, {300, 20}}, 1},
      {"a node across three extents", 4096, {{100, 9}, {200, 2}, {300, 21}}, 1},
      {"a node of one block", 512, {{100, 3}, {200, 5}}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingDisk sourceDisk(kSector, 4096), destinationDisk(kSector, 4096);
    RigProcessor source, destination;
    source.Place(&sourceDisk, kSector, 1, 4096, 0);
    destination.Place(&destinationDisk, kSector, 1, 4096, 0);
    HFSPlusRawVolumeManipulator manipulator(source, destination);
    TestFakes::FakeTreeShape shape;
    shape.nodeSize = c.nodeSize;
    shape.totalNodes = BlocksOf(c.extents, c.extents.size()) * kBlock / c.nodeSize;
    Bytes file = TestFakes::MakeEmptyTreeFile(shape);
    // Node c.node: a leaf with one extents record, bytes that say where
    // they lie.
    uint8_t* node = file.data() + static_cast<size_t>(c.node) * c.nodeSize;
    // The fill comes first, because the key length at 14 and the record offsets at the node's end
    // are then written over it. In the other order the fill would destroy them.
    for (uint32_t i = 14; i < c.nodeSize; ++i) node[i] = static_cast<uint8_t>(i * 3);
    node[8] = 0xFF;
    node[9] = 1;
    Common::PutBE16(node + 10, 1);
    Common::PutBE16(node + 14, 10);
    // Record offsets are stored backwards from the node's end. The record starts at 14, and the
    // free space at 14 + 76 = 90, after a 12-byte key and 64 bytes of descriptors.
    Common::PutBE16(node + c.nodeSize - 2, 14);
    Common::PutBE16(node + c.nodeSize - 4, 14 + 76);
    size_t at = 0;
    for (const auto& e : c.extents) {
      WriteBlocks(sourceDisk, e.first, file.data() + at, e.second);
      at += static_cast<size_t>(e.second) * kBlock;
    }
    Bytes fork = ForkData(c.extents);
    SpecialFilesContext context;
    ScriptedAllocation allocation(manipulator, context, 600, 1);
    sourceDisk.log.clear();
    ExtentsOverflowFile tree(manipulator, allocation, fork.data(), c.nodeSize, context);
    // Opening the tree reads from the source too. Clearing the log here leaves just the sectors
    // that GetNode asks for.
    sourceDisk.log.clear();
    NodeBlock& loaded = tree.GetNode(c.node);
    EXPECT_EQ(Bytes(loaded.GetBuffer(), loaded.GetBuffer() + c.nodeSize), Bytes(node, node + c.nodeSize));
    // The sectors read are the node's, in fork order, each inside an
    // extent.
    std::vector<uint64_t> expected;
    const uint32_t first = c.node * c.nodeSize / kBlock;
    for (uint32_t p = first; p < first + c.nodeSize / kBlock; ++p) {
      // Finds the disk block of fork block p by taking off the length of each extent it passes.
      // For p = 4 over {100, 3}, {200, 5}: 4 is not below 3, so q becomes 1 and the block is 201.
      uint32_t q = p;
      for (const auto& e : c.extents) {
        if (q < e.second) {
          expected.push_back(e.first + q);
          break;
        }
        q -= e.second;
      }
    }
    std::vector<uint64_t> read;
    for (const auto& a : sourceDisk.log)
      if (!a.flush) read.push_back(a.sector);
    EXPECT_EQ(read, expected);
    // Written back to a working place of the same shape on the other
    // drive: the same sectors, nothing else.
    tree.alternateExtents = tree.currentExtents;
    tree.alternateExtents.SetNumbering(ExtentNumbering::DestinationVolume);
    destinationDisk.log.clear();
    // Byte 20 lies inside the record that starts at 14. The change is made in the buffer directly,
    // so the node has to be marked as modified for Commit to write it. The comparison below then
    // expects the sectors of this one node and no others.
    loaded.GetBuffer()[20] ^= 0xFF;
    loaded.SetModified(true);
    tree.Commit();
    std::vector<uint64_t> written;
    for (const auto& a : destinationDisk.log)
      if (a.write) written.push_back(a.sector);
    EXPECT_EQ(written, expected);
    Bytes back;
    for (uint64_t s : expected) {
      const std::vector<uint8_t>& sector = destinationDisk.Sector(s);
      back.insert(back.end(), sector.begin(), sector.end());
    }
    EXPECT_EQ(back[20], static_cast<uint8_t>(node[20] ^ 0xFF));
  }
}

TEST(HfsBTreeSpecialFiles, Refusals) {
  Volumes v(512, 20);
  v.Populate({{40, 0x00, "", Spread(1500, 2, 1)}});
  Volumes::Trees t(v, true);
  uint8_t record[64] = {};
  // The key sizes are part of the cases. A catalog key for "a" takes 10 bytes, so the level 0 call
  // has a proper key and fails on the level alone. The key for "abc" takes 14 bytes but is
  // announced as 8.
  const struct {
    const char* name;
    std::function<void()> call;
    const char* text;
  } cases[] = {
      {"the extents file converts no forks", [&] { t.extents.ConvertForkRecords(); }, "Internal error: Not implemented"},
      {"nor one fork", [&] { t.extents.ConvertFork(20, 0, record); }, "Internal error: Not implemented"},
      {"no overflow record for the extents file",
       [&] { t.extents.InsertExtentRecord(3, 0, 8, record); },
       "Internal error: Invalid file ID"},
      {"level 0", [&] { t.catalog.FindRecordPosition(CatalogKey(2, "a").data(), 10, 0); },
       "Internal error: Invalid btree level"},
      {"a key larger than its size", [&] { t.catalog.FindRecordPosition(CatalogKey(2, "abc").data(), 8, 1); },
       "Internal error: Buffer has no free space"},
      {"last node of a level below 1", [&] { t.extents.LastNodeAtLevel(0); }, "Internal error: Invalid btree level"},
      {"a missing level of an empty tree", [&] { t.extents.LastNodeAtLevel(2); }, "Internal error: Invalid btree level"},
      {"extents file past eight extents",
       [&] {
         t.extents.destinationExtents.Clear();
         t.extents.destinationExtents.SetNumbering(ExtentNumbering::DestinationVolume);
         // Nine extents are one more than the fork data holds, and the extents file cannot have
         // overflow records of its own. The step of 2 between the starts leaves a free block after
         // each, so the nine cannot be joined into fewer.
         for (uint32_t i = 0; i < 9; ++i) {
           uint8_t d[8];
           Common::PutBE32(d, 100 + 2 * i);
           Common::PutBE32(d + 4, 1);
           t.extents.destinationExtents.LoadExtents(d, 1);
         }
         t.extents.UpdateDestinationForkData(t.extents);
       },
       "Internal error: Destination volume is too low"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TextOfCall(c.call), c.text);
  }
  // A special file's fork that says fewer blocks than its extents.
  Bytes fork = ForkData({{10, 4}, {20, 4}});
  Common::PutBE32(fork.data() + 12, 12);
  Common::PutBE64(fork.data(), 12ull * kBlock);
  struct Probe : SpecialFile {
    Probe(HFSPlusRawVolumeManipulator& m, uint8_t* f, SpecialFilesContext& c) : SpecialFile(7, m, f, c) {}
    void Commit() override {}
  } probe(*v.manipulator, fork.data(), t.context);
  // The fork data states 12 blocks, and the probe's extents now add up to 4 + 10 = 14. The change
  // is made after construction, so it is LoadOverflowExtents that meets the mismatch.
  probe.currentExtents.SetExtent(1, 20, 10);
  EXPECT_EQ(TextOfCall([&] { t.extents.LoadOverflowExtents(probe); }),
            "Internal error: Special file of the volume is corrupted");
  // A leaf chain that reaches an index node.
  const uint32_t first = t.catalog.FirstLeafNode();
  ASSERT_NE(first, 0u);
  // Byte 8 of the node descriptor is the node kind: 0 marks an index node and 0xFF a leaf. It is
  // changed in the cached node and set back after the check, so the tree is well formed again.
  t.catalog.GetNode(first).GetNodeDescriptor()[8] = 0;
  EXPECT_EQ(TextOfCall([&] { t.catalog.ConvertForkRecords(); }), "Internal error: Catalog file is corrupted");
  t.catalog.GetNode(first).GetNodeDescriptor()[8] = 0xFF;
}

TEST(HfsBTreeSpecialFiles, BadBlocksAreCutToTheDestination) {
  Volumes v(512, 20);
  v.Populate({});
  {
    // The scope ends before the second Trees object is made, so the conversion starts from what
    // was committed to the source drive and not from cached nodes.
    Volumes::Trees t(v, false);
    const Extents bad = {{1, 3}, {1000, 4}, {2030, 4}, {2044, 2}, {2045, 3}, {3000, 5}, {3100, 1}, {3200, 1},
                         {3300, 1}};
    // Nine extents need two records for file 5. The key of the second has the start block 3 + 4 +
    // 4 + 2 + 3 + 5 + 1 + 1 = 23.
    for (size_t k = 0; k < bad.size(); k += 8) {
      const Bytes d = Descriptors(bad, k);
      t.extents.InsertExtentRecord(5, 0, BlocksOf(bad, k), d.data());
    }
    t.extents.Commit();
  }
  Volumes::Trees t(v, true);
  t.extents.ConvertBadBlockFile();
  ExtentsDescriptorArray now;
  now.SetNumbering(ExtentNumbering::DestinationVolume);
  t.extents.CollectExtents(5, 0, now);
  const Extents got = HfsTestSupport::ListOf(now);
  // Usable: [3, 2044]. A block shared at an edge counts as shared.
  const Extents expected = {{3, 1}, {1000, 4}, {2030, 4}, {2044, 1}};
  EXPECT_EQ(got, expected);
  for (const auto& e : expected)
    for (uint32_t b = 0; b < e.second; ++b) EXPECT_EQ(t.allocation.bits[1].count(e.first + b), 1u);
}

TEST(HfsBTreeSpecialFiles, JournalFilesTakeTheirDestinationPlaces) {
  Volumes v(512, 20);
  // The journal shrinks from 8 blocks to 6 and moves; its info block moves.
  v.Populate({{16, 0x00, "", {{1600, 8}}}, {17, 0x00, "", {{1610, 1}}}, {18, 0x00, "", {{1620, 2}}}});
  Bytes journalFork = ForkData({{1600, 8}}), infoFork = ForkData({{1610, 1}});
  SpecialFilesContext context;
  ScriptedAllocation allocation(*v.manipulator, context, 600, 1);
  // The places are scripted by file id, so the test knows exactly what the catalog records of
  // files 16 and 17 must say afterwards. File 18 has no entry and is an ordinary file that keeps
  // its place.
  allocation.destinations[16] = {{30, 6}};
  allocation.destinations[17] = {{29, 1}};
  // The journal file has no index in the context until the JournalSpecialFile is constructed, so
  // that must happen before the catalog is converted.
  EXPECT_EQ(context.SpecialFileIndex(16), kNoSpecialFileIndex);
  JournalSpecialFile journal(17, infoFork.data(), 16, journalFork.data(), *v.manipulator, allocation,
                             v.destination.Journal(), context);
  EXPECT_EQ(context.SpecialFileIndex(16), 2u);
  ExtentsOverflowFile extents(*v.manipulator, allocation, v.extentsFork.data(), 512, context);
  CatalogFile catalog(*v.manipulator, allocation, extents, &journal, v.catalogFork.data(), 512, context);
  // Only the catalog gets a working place, because it is the only tree committed here.
  catalog.alternateExtents = catalog.currentExtents;
  catalog.alternateExtents.SetNumbering(ExtentNumbering::DestinationVolume);
  catalog.MoveToWorkingPlace();
  catalog.ConvertForkRecords();
  catalog.Commit();
  EXPECT_EQ(allocation.placed, (std::vector<uint32_t>{16, 17}));
  const BTreeCheck::TreeReport report = BTreeCheck::CheckTree(ReadThrough(v.destinationDisk, v.catalogTree), 512,
                                                              BTreeCheck::KeyKind::CatalogBinary);
  ASSERT_EQ(report.error, "");
  const struct {
    uint32_t id;
    Extents extents;
    uint32_t totalBlocks;
  } expected[] = {{16, {{30, 6}}, 6}, {17, {{29, 1}}, 1}, {18, {{1620, 2}}, 2}};
  ASSERT_EQ(report.leaves.size(), 3u);
  for (const auto& e : expected) {
    SCOPED_TRACE(e.id);
    const Bytes* data = nullptr;
    for (const auto& leaf : report.leaves)
      if (Common::GetBE32(leaf.second.data() + 8) == e.id) data = &leaf.second;
    ASSERT_NE(data, nullptr);
    Extents got;
    AppendDescriptors(got, data->data() + 88 + 16);
    EXPECT_EQ(got, e.extents);
    EXPECT_EQ(Common::GetBE32(data->data() + 88 + 12), e.totalBlocks);
    // The byte size has to follow the new place as well: the journal's record goes from 4096 to 6
    // * 512 = 3072 bytes.
    EXPECT_EQ(Common::GetBE64(data->data() + 88), uint64_t{e.totalBlocks} * kBlock);
  }
}

TEST(HfsBTreeSpecialFiles, ClumpSizesAndGrowth) {
  const struct {
    const char* name;
    Extents destination;
    uint32_t clump;  // 0: unchanged
  } cases[] = {
      {"one extent: the whole file", {{100, 10}}, 10 * kBlock},
      {"two extents: the volume's clump in whole nodes", {{100, 6}, {120, 4}}, (65536 / 2048) * 65536},
      {"no destination place", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Volumes v(2048, 40);
    v.source.dataClumpSize = 65536;
    v.Populate({});
    Volumes::Trees t(v, true);
    // A marker in the clump field of the fork. With no destination place it must still be there
    // afterwards, and nothing may have been written to the destination.
    Common::PutBE32(v.catalogFork.data() + 8, 1234);
    HfsTestSupport::LoadList(t.catalog.destinationExtents, c.destination, ExtentNumbering::DestinationVolume);
    v.destinationDisk.log.clear();
    t.catalog.UpdateClumpSize();
    if (c.clump == 0) {
      EXPECT_EQ(Common::GetBE32(v.catalogFork.data() + 8), 1234u);
      EXPECT_TRUE(v.destinationDisk.log.empty());
      continue;
    }
    EXPECT_EQ(Common::GetBE32(v.catalogFork.data() + 8), c.clump);
    // The header node went to the destination place's first node.
    const std::vector<uint8_t>& first = v.destinationDisk.Sector(c.destination[0].first);
    // The clump size is also kept in the tree's header record, at offset 32 after the 14-byte
    // descriptor. A kind byte of 1 confirms that the sector holds the header node.
    EXPECT_EQ(Common::GetBE32(first.data() + 14 + 32), c.clump);
    EXPECT_EQ(first[8], 1);
  }

  // Growth by one clump of eight nodes: the header and the fork follow.
  Volumes v(2048, 40);
  v.Populate({});
  Volumes::Trees t(v, true);
  // 16384 bytes are 8 nodes or 32 blocks. Grow must add the same amount to the node counts in the
  // header and to the blocks and bytes in the fork.
  const uint32_t clump = 8 * 2048;
  Common::PutBE32(v.extentsFork.data() + 8, clump);
  const uint32_t nodes = t.extents.TotalNodes(), freeNodes = t.extents.FreeNodes();
  const uint32_t blocks = Common::GetBE32(v.extentsFork.data() + 12);
  const uint64_t bytes = Common::GetBE64(v.extentsFork.data());
  t.extents.Grow();
  EXPECT_EQ(t.extents.TotalNodes(), nodes + 8);
  EXPECT_EQ(t.extents.FreeNodes(), freeNodes + 8);
  EXPECT_EQ(t.extents.NodeCount(), nodes + 8);
  EXPECT_EQ(Common::GetBE32(v.extentsFork.data() + 12), blocks + clump / kBlock);
  EXPECT_EQ(Common::GetBE64(v.extentsFork.data()), bytes + clump);
  EXPECT_EQ(t.allocation.grows, 1u);
  Extents record;
  AppendDescriptors(record, v.extentsFork.data() + 16);
  // The tree was laid in two extents, so the growth came as a single third one of 32 blocks.
  EXPECT_EQ(record.size(), 3u);
  EXPECT_EQ(record.back().second, clump / kBlock);
  // More records than the old nodes hold: the tree takes the new nodes
  // and grows again when they run short.
  for (uint32_t i = 0; i < 1500; ++i) {
    const Bytes d(64, static_cast<uint8_t>(i));
    t.extents.InsertExtentRecord(100 + i, 0, 8, d.data());
  }
  t.extents.Commit();
  EXPECT_GE(t.allocation.grows, 2u);
  // Read again from the fork, because the growth during the inserts added extents that `record`
  // does not have.
  Extents place;
  AppendDescriptors(place, v.extentsFork.data() + 16);
  const BTreeCheck::TreeReport report =
      BTreeCheck::CheckTree(ReadThrough(v.destinationDisk, place), 2048, BTreeCheck::KeyKind::Extents);
  EXPECT_EQ(report.error, "");
  EXPECT_EQ(report.leaves.size(), 1500u);
}

TEST(HfsBTreeSpecialFiles, ExtentClassesOverAnOverlap) {
  // The destination 100 blocks above the source on one drive: the shared
  // window keeps its place (area 1), the rest is paired (area 2).
  RecordingDisk disk(kSector, 12000);
  RigProcessor source, destination;
  source.Place(&disk, kSector, 1, 4096, 0, 100, 4096);
  destination.Place(&disk, kSector, 1, 4096, 100, 0, 3996);
  HFSPlusRawVolumeManipulator m(source, destination);
  ASSERT_FALSE(m.NoOverlap());
  const BlockArea a1 = m.Scheme().areas[1].area[0];
  const BlockArea a2 = m.Scheme().areas[2].area[0];
  ASSERT_FALSE(a1.IsEmpty());
  ASSERT_GT(a1.Size(), 40u);
  // The window has more than 40 blocks, so the extents at mid and mid + 10 both lie well inside
  // it.
  const uint32_t mid = a1.begin + 10;
  struct Case {
    const char* name;
    Extents extents;
    uint32_t cls;
    // An area's end is its last block. {end - 1, 4} thus has two blocks inside and two outside,
    // and is split into {end - 1, 2} and {end + 1, 2}. Both pieces still get the class of the
    // whole list.
    Extents after;  // the list once split; empty: unchanged
  };
  std::vector<Case> cases = {
      {"inside the shared window", {{mid, 5}, {mid + 10, 3}}, kTranslateClass, {}},
      {"across the window's end", {{a1.end - 1, 4}}, kRelocateClass, {{a1.end - 1, 2}, {a1.end + 1, 2}}},
      {"across its start", {{a1.begin - 2, 4}}, kRelocateClass, {{a1.begin - 2, 2}, {a1.begin, 2}}},
      {"shared and not", {{mid, 2}, {a1.end + 5, 1}}, kRelocateClass, {}},
  };
  // The overlap may leave no paired area, or a tiny one. The case takes three blocks after the
  // first, so it is added only when there is room for them.
  if (!a2.IsEmpty() && a2.Size() > 4) cases.push_back({"paired area", {{a2.begin + 1, 3}}, kMapOverlapClass, {}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExtentsDescriptorArray list;
    HfsTestSupport::LoadList(list, c.extents, ExtentNumbering::SourceVolume);
    EXPECT_EQ(ClassifyExtents(m, list), c.cls);
    for (uint32_t i = 0; i < list.ExtentCount(); ++i) EXPECT_EQ(list.GetType(i), c.cls) << i;
    EXPECT_EQ(HfsTestSupport::ListOf(list), c.after.empty() ? c.extents : c.after);
  }
}

TEST(HfsBTreeSpecialFiles, MoreRefusals) {
  Volumes v(512, 20);
  v.Populate({{40, 0x00, "", Spread(1500, 2, 1)}, {41, 0x00, "a", Spread(1600, 2, 1)}});
  Volumes::Trees t(v, true);
  TemplatePtr<NodeBlock> none;
  // The length field says 10, which with its own two bytes makes a 12-byte key. Size 12 is
  // therefore right, and the call below with size 8 is refused because the two disagree.
  const uint8_t key[12] = {0, 10};
  EXPECT_EQ(TextOfCall([&] { t.extents.LoadNode(1, none); }), "Internal error: Node object is not constructed");
  EXPECT_EQ(TextOfCall([&] { t.extents.UpdateParentKeys(1, 1, nullptr, 12); }),
            "Internal error: Pointer has NULL value");
  EXPECT_EQ(TextOfCall([&] { t.extents.UpdateParentKeys(1, 0, key, 12); }), "Internal error: Invalid btree level");
  EXPECT_EQ(TextOfCall([&] { t.extents.UpdateParentKeys(1, 1, key, 8); }), "Internal error: Invalid record key");
  EXPECT_EQ(TextOfCall([&] { t.extents.IsEndPosition(RecordPosition(), 0); }), "Internal error: Invalid btree level");
  const uint32_t first = t.attributes.FirstLeafNode();
  ASSERT_NE(first, 0u);
  t.attributes.GetNode(first).GetNodeDescriptor()[8] = 0;
  EXPECT_EQ(TextOfCall([&] { t.attributes.ConvertForkRecords(); }), "Internal error: Attributes file is corrupted");
  t.attributes.GetNode(first).GetNodeDescriptor()[8] = 0xFF;

  // Modified nodes with no working place planned: nothing goes back into
  // the source tree.
  {
    SpecialFilesContext context;
    ScriptedAllocation allocation(*v.manipulator, context, 600, 1);
    // No alternate extents are set, unlike in Trees. The insert still succeeds, since it changes
    // cached nodes only, and it is Commit that has to refuse.
    ExtentsOverflowFile extents(*v.manipulator, allocation, v.extentsFork.data(), 512, context);
    v.sourceDisk.log.clear();
    const Bytes d(64, 1);
    extents.InsertExtentRecord(50, 0, 8, d.data());
    EXPECT_EQ(TextOfCall([&] { extents.Commit(); }), "Internal error: Extent is corrupted");
    for (const auto& a : v.sourceDisk.log) EXPECT_FALSE(a.write) << a.sector;
  }

  // A header claiming more nodes than its fork holds, or another node size:
  // the volume is refused as such.
  for (const uint32_t offset : {14u + 22u, 14u + 18u}) {
    SCOPED_TRACE(offset);
    Volumes w(512, 20);
    w.Populate({});
    std::vector<uint8_t>& header = w.sourceDisk.Sector(w.catalogTree[0].first);
    // The catalog's fork has 63 blocks and so 63 nodes of 512 bytes, far fewer than 4000. In the
    // other case the count is put back to 20, which fits, so that the node size is the only thing
    // wrong.
    Common::PutBE32(header.data() + 14 + 22, 4000);
    if (offset == 14 + 18) {
      Common::PutBE32(header.data() + 14 + 22, 20);
      Common::PutBE16(header.data() + 14 + 18, 1024);
    }
    SpecialFilesContext context;
    ScriptedAllocation allocation(*w.manipulator, context, 600, 1);
    // The extents tree is left intact and is opened outside the try block. The exception can then
    // only come from the catalog's constructor.
    ExtentsOverflowFile extents(*w.manipulator, allocation, w.extentsFork.data(), 512, context);
    try {
      CatalogFile catalog(*w.manipulator, allocation, extents, nullptr, w.catalogFork.data(), 512, context);
      ADD_FAILURE() << "constructed";
    } catch (const resizer::InvalidFileSystem& e) {
      EXPECT_EQ(e.Code(), resizer::InvalidFileSystem::kCode);
      EXPECT_EQ(HfsTestSupport::TextOf(e), "Invalid format");
    }
  }
}

}  // namespace
