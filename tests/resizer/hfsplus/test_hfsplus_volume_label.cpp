// The label change over xorriso volumes and our own: the root folder and
// its thread carry the new name as blkid, 7z, the test walk and our check
// read it; cmp finds only the nodes the rename may touch, the journal area
// and the two header sectors changed; refusals write nothing; power cuts
// leave the old or the new label on a sound volume, or one both readers
// refuse.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/endian.h"
#include "common/text.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/operation_interface.h"
#include "resizer/framework/processor_factory.h"
#include "tests/resizer/hfsplus/support/hfsplus_compare.h"
#include "tests/resizer/hfsplus/support/hfsplus_edit.h"
#include "tests/resizer/hfsplus/support/hfsplus_images.h"
#include "tests/resizer/hfsplus/support/hfsplus_journal_writer.h"
#include "tests/resizer/hfsplus/support/hfsplus_test_support.h"
#include "tests/resizer/hfsplus/support/hfsplus_tools.h"
#include "tests/resizer/hfsplus/support/hfsplus_walk.h"
#include "tests/support/power_cut_harness.h"

namespace {

// Joins the error and its reason with a colon, the form the expected texts have: "Unable to set
// volume label" and "The catalog has no free node for the new volume name." become one line.
std::string Text(const Common::Error& e) {
  std::string text = Common::ToUtf8(e.Text());
  if (e.Reason().Failed()) text += ": " + Common::ToUtf8(e.Reason().Text());
  return text;
}

// Pairs joined, as the walk and the tools print names.
std::string Utf8(const std::u16string& units) { return HfsChecker::Utf8Of(HfsChecker::Name(units.begin(), units.end())); }

// Describes the drive as one partition. Size counts sectors, and the highest sector number is one
// less than their count: a last sector of 1023 gives 1024. The candidate mask has bits 7 and 8
// set, the kinds the tests format as HFS+ and HFSX, so one record serves both.
resizer::PartitionInformation Whole(Fdisk::SimpleDisk* drive, uint32_t sectorSize) {
  resizer::PartitionInformation record;
  record.Drive = drive;
  record.SectorSize = sectorSize;
  record.Size = drive->GetMaxAbsSector() + 1;
  record.FSType = 7;
  record.CandidateTypes = (1u << 7) | (1u << 8);
  return record;
}

// Copies up to 256 units, one more than a volume name may have, so that the refusal test can hand
// over a name just past the limit. Anything longer is cut to 256, and no terminator is added here.
resizer::OperationParameters LabelParameters(uint32_t kind, const std::u16string& name) {
  resizer::OperationParameters p(kind);
  p.LabelGiven = 1;
  std::copy(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(name.size(), 256)),
            p.VolumeLabel);
  return p;
}

// Reads the volume as the engine does, then relabels it.
Common::Error Relabel(Fdisk::SimpleDisk* drive, uint32_t sectorSize, const std::u16string& name,
                      uint8_t* damaged = nullptr) {
  // The processors have to be registered before the check and the label change are called.
  resizer::RegisterProcessors();
  resizer::PartitionInformation record = Whole(drive, sectorSize);
  // The label change gets the same record the check was given, and its FSType is read only
  // afterwards; a volume that fails the check is returned with that error and no change is tried.
  const Common::Error checked = resizer::CheckInformation(record);
  if (checked.Failed()) return checked;
  // Stands in when the caller doesn't ask for the damage flag, so SetLabel gets a valid pointer
  // either way.
  uint8_t spoiled = 0;
  return resizer::SetLabel(record, LabelParameters(record.FSType, name), damaged != nullptr ? damaged : &spoiled);
}

Common::Error RelabelFile(const std::string& path, uint32_t sectorSize, const std::u16string& name) {
  TestSupport::FileSimpleDisk disk(path, TestSupport::FileSimpleDisk::Options{sectorSize, true, false, true});
  return Relabel(&disk, sectorSize, name);
}

// Our full check: refused, or the label and counts.
std::string OurCheck(const std::string& path, uint32_t sectorSize) {
  resizer::PartitionInformation record;
  const Common::Error error = HfsTestSupport::CheckWholeVolume(path, sectorSize, record);
  // OurView recognises a refusal by this prefix, so the two must be changed together.
  if (error.Failed()) return "refused: " + Text(error);
  // The label is read up to its first zero unit. The line has the same form as the one WalkView
  // builds from the test walk.
  return "label " + Utf8(std::u16string(record.VolumeLabel)) + " free " + std::to_string(record.FreeBlockCount) +
         " files " + std::to_string(record.FilesCount);
}

constexpr auto FormatFile = HfsTestSupport::FormatWholeFile;

// The catalog as its nodes lie on the volume: where each node's bytes are,
// and the parent of every node the index levels reach.
struct CatalogShape {
  // Node, VolumeByte and NodeOf all divide by the block size or the node size, so ShapeOf sets
  // blockSize, extents and header.nodeSize before it calls them.
  uint32_t blockSize = 0;
  HfsChecker::BTreeHeader header;
  // In fork order: the position of a block in the file is found by adding up the counts of the
  // extents before it.
  std::vector<HfsChecker::Extent> extents;
  std::map<uint32_t, uint32_t> parent;  // the root is its own parent
  uint32_t firstLeaf = 0, secondLeaf = 0;
  // The leaves in their chain's order.
  std::vector<uint32_t> chain;
  // The nodes of each height in key order, the leaves' at 1.
  std::map<uint32_t, std::vector<uint32_t>> levels;

  // Reads a node block by block, as neighbouring blocks of the catalog file may lie far apart on
  // the volume. A node of 4096 bytes on 512-byte blocks takes eight reads.
  std::vector<uint8_t> Node(const HfsChecker::VolumeFile& volume, uint32_t number) const {
    std::vector<uint8_t> bytes;
    const uint64_t first = uint64_t{number} * header.nodeSize;
    for (uint64_t at = first; at < first + header.nodeSize;) {
      const uint64_t byte = VolumeByte(at);
      // A piece ends at the end of the block or of the node, whichever comes first, so nodes
      // smaller than a block work too.
      const uint64_t n = std::min<uint64_t>(first + header.nodeSize - at, blockSize - at % blockSize);
      const std::vector<uint8_t> piece = volume.Read(byte, static_cast<size_t>(n));
      bytes.insert(bytes.end(), piece.begin(), piece.end());
      at += n;
    }
    return bytes;
  }
  // Maps a byte of the catalog file to the volume. With 512-byte blocks and extents of 4 blocks at
  // 100 and 8 at 300, file byte 2600 is byte 40 of block 5; the first extent covers blocks 0 to 3,
  // so it lies in volume block 301, at byte 154152.
  uint64_t VolumeByte(uint64_t fileByte) const {
    uint64_t covered = 0;
    const uint64_t block = fileByte / blockSize;
    for (const HfsChecker::Extent& e : extents) {
      if (block < covered + e.count) return (e.start + (block - covered)) * blockSize + fileByte % blockSize;
      covered += e.count;
    }
    // The failure is recorded but doesn't stop the caller, which goes on with volume byte 0.
    ADD_FAILURE() << "catalog byte " << fileByte << " past its extents";
    return 0;
  }
  // The catalog node holding a volume byte, or -1.
  int64_t NodeOf(uint64_t volumeByte) const {
    // The reverse of VolumeByte: with the same two extents and nodes of 1024 bytes, volume byte
    // 154152 is file byte 2600 again and so in node 2.
    uint64_t covered = 0;
    const uint64_t block = volumeByte / blockSize;
    for (const HfsChecker::Extent& e : extents) {
      if (block >= e.start && block < uint64_t{e.start} + e.count)
        return static_cast<int64_t>(((covered + block - e.start) * blockSize + volumeByte % blockSize) /
                                    header.nodeSize);
      covered += e.count;
    }
    return -1;
  }
  std::set<uint32_t> PathUp(uint32_t node) const {
    std::set<uint32_t> path;
    for (auto it = parent.find(node); it != parent.end() && path.insert(it->first).second; it = parent.find(it->second))
      ;
    return path;
  }
  // Every node linked from the root has an entry in parent, the root included; the header node and
  // free nodes have none. The rename test takes added and freed nodes from the difference of two
  // such sets.
  std::set<uint32_t> Reached() const {
    std::set<uint32_t> all;
    for (const auto& entry : parent) all.insert(entry.first);
    return all;
  }
};

// Goes from the volume header to the catalog's extents, from there to the tree's header node, and
// then down the index records level by level to the leaves.
CatalogShape ShapeOf(const std::string& path) {
  CatalogShape shape;
  const HfsChecker::VolumeFile volume(path);
  // The volume header lies 1024 bytes into the volume.
  const HfsChecker::Header h = HfsChecker::ParseHeader(volume.Read(1024, 512).data());
  shape.blockSize = h.blockSize;
  // Fork 2 of the header is the catalog and 4 its file ID; the final 0 selects the data fork. The
  // lookup yields the extents past the eight in the header as well.
  shape.extents = HfsChecker::ForkExtents(volume, h, h.forks[2], 4, 0);
  // Node needs a node size before the real one is known. 512 is the smallest a tree can have, and
  // the first 512 bytes of node 0 hold the header record, which then replaces this value.
  shape.header.nodeSize = 512;
  const std::vector<uint8_t> first = shape.Node(volume, 0);
  // The header record follows the 14 bytes of the node descriptor.
  shape.header = HfsChecker::ParseBTreeHeader(first.data() + 14);
  shape.firstLeaf = shape.header.firstLeafNode;
  shape.parent[shape.header.rootNode] = shape.header.rootNode;
  // Pairs of node number and height: the root has the tree's depth and each step down takes one
  // off, so leaves come out at 1.
  std::vector<std::pair<uint32_t, uint32_t>> level = {{shape.header.rootNode, shape.header.treeDepth}};
  // Takes a whole level from left to right before the one below. Index records are in key order,
  // so the nodes in levels are too, which the rename test relies on when it counts from the first
  // node.
  while (!level.empty()) {
    std::vector<std::pair<uint32_t, uint32_t>> below;
    for (const auto& entry : level) {
      shape.levels[entry.second].push_back(entry.first);
      // Leaf records hold catalog data and not child numbers, so the descent ends here.
      if (entry.second <= 1) continue;
      const HfsChecker::Node node = HfsChecker::ParseNode(shape.Node(volume, entry.first));
      for (uint16_t r = 0; r < node.numRecords; ++r) {
        const uint8_t* record = node.bytes.data() + node.Offset(r);
        // The stored key length leaves out its own two bytes. The child number follows the key at
        // an even offset: a key of 14 bytes in all puts it at 14, one of 15 would put it at 16.
        const uint32_t keyBytes = 2u + Common::GetBE16(record);
        const uint32_t child = Common::GetBE32(record + ((keyBytes + 1) & ~1u));
        shape.parent[child] = entry.first;
        below.push_back({child, entry.second - 1});
      }
    }
    level.swap(below);
  }
  // Link 0 ends the chain. The bound by the number of nodes ends the loop even if the links run in
  // a circle.
  for (uint32_t leaf = shape.firstLeaf; leaf != 0 && shape.chain.size() < shape.header.totalNodes;
       leaf = HfsChecker::ParseNode(shape.Node(volume, leaf)).fLink)
    shape.chain.push_back(leaf);
  if (shape.chain.size() > 1) shape.secondLeaf = shape.chain[1];
  return shape;
}

// What cmp -l finds changed, sorted into the header sectors, the journal
// area and catalog nodes; anything else is named.
struct Changes {
  bool primary = false, alternate = false, journal = false, allocation = false;
  std::set<uint32_t> nodes;
  std::vector<std::string> elsewhere;
};

Changes Compare(const std::string& before, const std::string& after, const CatalogShape& shape,
                const std::vector<std::pair<uint64_t, uint64_t>>& journalAreas, const HfsChecker::Fork& allocation) {
  Changes changes;
  // cmp -l prints a line for each differing byte: its position, counted from 1, and the two
  // values. Status 1 only means that the files differ; anything above is trouble.
  const TestSupport::RunResult cmp = TestSupport::RunProgram({"cmp", "-l", before, after});
  EXPECT_LE(cmp.status, 1) << cmp.err;
  const uint64_t size = HfsChecker::VolumeFile(after).Size();
  std::istringstream lines(cmp.out);
  uint64_t position = 0;
  std::string rest;
  while (lines >> position) {
    // Drops the two byte values, so that the next read finds a position again.
    std::getline(lines, rest);
    const uint64_t at = position - 1;
    // The header takes 512 bytes from 1024 on, and the alternate one 512 bytes from 1024 before
    // the end. The first region that matches takes the byte, so the catalog is asked only after
    // the headers, the journal and the allocation file.
    if (at >= 1024 && at < 1536) {
      changes.primary = true;
    } else if (at >= size - 1024 && at < size - 512) {
      changes.alternate = true;
    } else if (std::any_of(journalAreas.begin(), journalAreas.end(),
                           [&](const std::pair<uint64_t, uint64_t>& a) { return at >= a.first && at < a.second; })) {
      changes.journal = true;
    } else if (std::any_of(std::begin(allocation.extents), std::end(allocation.extents),
                           [&](const HfsChecker::Extent& e) {
                             // An empty extent has count 0 and gives an empty range, so the spare
                             // entries of the eight match nothing.
                             return at >= uint64_t{e.start} * shape.blockSize &&
                                    at < (uint64_t{e.start} + e.count) * shape.blockSize;
                           })) {
      changes.allocation = true;
    } else if (shape.NodeOf(at) >= 0) {
      changes.nodes.insert(static_cast<uint32_t>(shape.NodeOf(at)));
    } else if (changes.elsewhere.size() < 8) {
      // Eight positions are enough to show where a stray write went; more would only swamp the
      // output.
      changes.elsewhere.push_back("byte " + std::to_string(at));
    }
  }
  return changes;
}

// Gives byte ranges with the end excluded, as Compare tests them. The block size is held in 64
// bits so that the products don't overflow.
std::vector<std::pair<uint64_t, uint64_t>> JournalAreas(const HfsChecker::Walk& walk) {
  std::vector<std::pair<uint64_t, uint64_t>> areas;
  const uint64_t b = walk.header.blockSize;
  // Attribute bit 0x2000 marks a journaled volume. Without it the list stays empty, and a change
  // where a journal might lie is sorted like any other byte.
  if ((walk.header.attributes & 0x2000) == 0) return areas;
  areas.push_back({walk.header.journalInfoBlock * b, (walk.header.journalInfoBlock + 1) * b});
  for (const char* name : {".journal", ".journal_info_block"})
    if (const HfsChecker::Item* item = walk.Find(name))
      for (const HfsChecker::Extent& e : item->dataExtents) areas.push_back({e.start * b, (e.start + e.count) * b});
  return areas;
}

// Repeats the piece, not single units: U+1D11E takes two units, so 120 times make 240, and the 15
// letters after them bring the long name to 255.
std::u16string Units(const std::u16string& piece, size_t times) {
  std::u16string all;
  for (size_t i = 0; i < times; ++i) all += piece;
  return all;
}

struct Name {
  const char* what;
  std::u16string units;
};

// 27 units: folded letters, a space, non-BMP pairs; 255: pairs and
// letters up to the limit.
const Name kNames[] = {
    {"27 units", u"Caf\u00E9 \u00C4RGER \u03C9mega \U0001D11E\U0001F600stra\u00DFe"},
    {"255 units", Units(u"\U0001D11E", 120) + u"\u00C4\u00E4\u00D6\u00F6\u00DC\u00FC\u00DFABCabc12"},
    {"1 unit", u"A"},
    {"0 units", u""},
};

// The text in what is more than a trace label: the rename test looks for "xorriso" in it to decide
// whether the 255-unit name must have taken a new node.
struct VolumeCase {
  const char* what;
  uint32_t sectorSize;
  // A transaction waits in the journal: the first change replays it.
  bool journalPending;
  // Too few free blocks for the node more a 255-unit name needs.
  bool longNameRefused;
  // Makes the volume at the path; false after a failure.
  std::function<bool(const TestSupport::TempDir&, const std::string&)> make;
};

// Works on a copy, as the shared image serves other tests too and the rename writes to its volume.
bool CopyShared(HfsImages::Volumes::Kind kind, const std::string& path) {
  const std::string shared = HfsImages::Shared().Get(kind);
  if (shared.empty()) return false;
  TestSupport::ToolOutput({"cp", "--sparse=always", shared, path});
  return true;
}

// One transaction on the journal that rewrites block 0 with a new
// writeCount: the label change replays it first.
bool AddJournalTransaction(const std::string& path, uint32_t sectorSize) {
  const HfsChecker::Walk walk = HfsChecker::WalkVolume(path);
  const HfsChecker::Item* journal = walk.Find(".journal");
  if (journal == nullptr) {
    ADD_FAILURE() << "no journal on the formatted volume";
    return false;
  }
  // The writer works on this copy in memory, and the file changes only with WriteFile at the end.
  std::vector<uint8_t> volume = HfsChecker::ReadFile(path);
  const uint32_t b = walk.header.blockSize;
  const uint32_t info = walk.header.journalInfoBlock;
  // The journal is taken to begin in the block right after the journal info block, which is how
  // the formatted volumes are laid out for this helper.
  HfsChecker::JournalWriter writer(volume, volume.size(), info, uint64_t{info + 1} * b, journal->dataSize, sectorSize);
  // The transaction carries block 0 whole, so a replay puts back all its bytes with only
  // writeCount changed. The block must be at least 1096 bytes long, as the count lies at 68 within
  // the header at 1024.
  std::vector<uint8_t> head(volume.begin(), volume.begin() + b);
  HfsChecker::PutBe32(head.data() + 1024 + 68, walk.header.writeCount + 1);
  writer.AddTransaction({{0, head}}, true);
  writer.Finish();
  HfsChecker::WriteFile(path, volume);
  return true;
}

const VolumeCase kVolumes[] = {
    {"xorriso, 512-byte blocks, a small tree with extended attributes", 512, false, false,
     [](const TestSupport::TempDir& dir, const std::string& path) {
       if (HfsTestSupport::MakeXorrisoVolume(dir, 512, 512, "WALKED", path).empty()) return false;
       HfsChecker::VolumeEditor editor(path);
       editor.FreeUnowned();
       // The free blocks gained here let the catalog grow when the 255-unit name needs another
       // node.
       editor.Grow(200);
       editor.AddAttribute("a.txt", "user.inline", {'v'}, false);
       editor.AddAttribute("sub/b.bin", "user.fork", HfsImages::Pattern(3000, 5), true, 3);
       editor.Save();
       return true;
     }},
    {"xorriso, 512-byte blocks, 1000 files", 512, false, false,
     [](const TestSupport::TempDir&, const std::string& path) { return CopyShared(HfsImages::Volumes::kSmall512, path); }},
    {"xorriso, 2048-byte blocks, 1000 files", 512, false, true,
     [](const TestSupport::TempDir&, const std::string& path) {
       return CopyShared(HfsImages::Volumes::kSmall2048, path);
     }},
    {"xorriso, 2048-byte blocks, 1000 files, room to grow", 512, false, false,
     [](const TestSupport::TempDir&, const std::string& path) {
       if (!CopyShared(HfsImages::Volumes::kSmall2048, path)) return false;
       HfsChecker::VolumeEditor editor(path);
       // This growth is the only difference from the volume before it, and it turns the refusal of
       // the 255-unit name into a success.
       editor.Grow(64);
       editor.Save();
       return true;
     }},
    {"our HFS+", 512, false, false,
     [](const TestSupport::TempDir&, const std::string& path) {
       return !FormatFile(path, 0x80000, 7, 512).Failed();
     }},
    {"our HFSX, journaled", 512, false, false,
     [](const TestSupport::TempDir&, const std::string& path) {
       return !FormatFile(path, 0x880000, 8, 512).Failed();
     }},
    {"our HFS+, journaled, 4096-byte sectors, a transaction pending", 4096, true, false,
     [](const TestSupport::TempDir&, const std::string& path) {
       // The transaction is added only if formatting succeeded, since it needs the journal that
       // formatting made.
       return !FormatFile(path, 0x880000, 7, 4096).Failed() && AddJournalTransaction(path, 4096);
     }},
};

TEST(HfsVolumeLabel, RenamesTheRootFolderAndItsThreadTouchingOnlyItsNodesTheJournalAndTheHeaders) {
  TestSupport::TempDir dir("hfs-label");
  int v = 0;
  for (const VolumeCase& volume : kVolumes) {
    SCOPED_TRACE(volume.what);
    const std::string path = dir / ("v" + std::to_string(v++) + ".img");
    ASSERT_TRUE(volume.make(dir, path));
    const HfsChecker::Walk original = HfsChecker::WalkVolume(path);
    ASSERT_TRUE(original.problems.empty()) << HfsImages::Problems(original);
    const std::map<std::string, int64_t> files = HfsImages::WalkListing(original);
    // Set once a 255-unit name has taken a new node, and tested after all names; a run in which no
    // node was added would leave the splitting untried.
    bool split = false;
    // The names go onto the same image one after another, so each rename starts from the result of
    // the last: the 1-unit name, for one, shrinks a label of 255 units.
    for (const Name& name : kNames) {
      SCOPED_TRACE(name.what);
      const std::string label = Utf8(name.units);
      const std::string before = path + ".before";
      // The state just before this rename; the comparison, the old tree and the byte changes are
      // all measured against it.
      TestSupport::ToolOutput({"cp", "--sparse=always", path, before});
      const HfsChecker::Walk old = HfsChecker::WalkVolume(before);
      const CatalogShape oldShape = ShapeOf(before);

      const std::string sha = HfsTestSupport::Sha256(path);
      const Common::Error error = RelabelFile(path, volume.sectorSize, name.units);
      // The refusal must leave the image byte for byte as it was, and the shorter names that
      // follow are then tried on it.
      if (volume.longNameRefused && name.units.size() == 255) {
        EXPECT_EQ(error.Code(), resizer::UnableToSetVolumeLabel::kCode);
        EXPECT_EQ(Text(error), "Unable to set volume label: The catalog has no free node for the new volume name.");
        EXPECT_EQ(HfsTestSupport::Sha256(path), sha);
        continue;
      }
      if (error.Failed()) {
        ADD_FAILURE() << Text(error);
        continue;
      }

      const HfsChecker::Walk walk = HfsChecker::WalkVolume(path);
      EXPECT_TRUE(walk.problems.empty()) << HfsImages::Problems(walk);
      EXPECT_EQ(walk.label, label);
      // Compared with the listing from before the first rename, so a loss can't creep in over
      // several names.
      EXPECT_EQ(HfsImages::WalkListing(walk), files);
      // Every file's bytes, names, dates and attributes as before.
      const std::vector<std::string> differences = HfsChecker::CompareVolumes(before, path);
      EXPECT_TRUE(differences.empty()) << differences.front();
      EXPECT_EQ(walk.freeBlocks, walk.header.freeBlocks);
      // nextAllocation is the first free block; the alternate header is
      // the primary's bytes at volume size - 1024, the rest of its sector
      // zero.
      const auto firstFree = std::find(walk.allocated.begin(), walk.allocated.end(), false);
      // A full volume has no free block to compare with.
      if (firstFree != walk.allocated.end())
        EXPECT_EQ(walk.header.nextAllocation, static_cast<uint32_t>(firstFree - walk.allocated.begin()));
      {
        const HfsChecker::VolumeFile file(path);
        const uint64_t size = file.Size();
        EXPECT_EQ(file.Read(size - 1024, 512), file.Read(1024, 512));
        // With 4096-byte sectors, sectorStart is size - 4096: 3072 zero bytes come before the
        // alternate header and 512 after it. With 512-byte sectors the header fills its own sector
        // and there is no rest to test.
        const uint64_t sectorStart = (size - 1024) / volume.sectorSize * volume.sectorSize;
        if (volume.sectorSize > 1024) {
          EXPECT_EQ(file.Read(sectorStart, volume.sectorSize - 1024), std::vector<uint8_t>(volume.sectorSize - 1024, 0));
          EXPECT_EQ(file.Read(size - 512, 512), std::vector<uint8_t>(512, 0));
        }
      }
      EXPECT_EQ(OurCheck(path, volume.sectorSize),
                "label " + label + " free " + std::to_string(walk.freeBlocks) + " files " +
                    std::to_string(walk.header.fileCount));
      EXPECT_EQ(HfsImages::BlkidLabel(path), label);
      if (!label.empty()) EXPECT_EQ(HfsImages::SevenZipListing(path, label), files);

      const CatalogShape shape = ShapeOf(path);
      // Nodes are placed by the new shape, so that blocks a grown catalog has just taken count as
      // catalog nodes. The journal and the allocation file are placed as they were before the
      // rename.
      const Changes changes = Compare(before, path, shape, JournalAreas(old), old.header.forks[0]);
      EXPECT_TRUE(changes.elsewhere.empty()) << changes.elsewhere.front();
      // The pending transaction is replayed by the first rename only, so from the second name on
      // the journal area must stay unchanged. Comparing addresses works because the loop refers to
      // the elements of kNames themselves.
      EXPECT_EQ(changes.journal, volume.journalPending && &name == &kNames[0]);
      // Nodes the rename may touch: on each level, the nodes from the first
      // one up to the last one changed (a node pushes its tail in front of
      // the next, a changed first key goes up to the parent), in the old
      // tree and the new; nodes taken from the free ones or freed (a first
      // leaf left empty), and the header node with them. Nothing else.
      std::set<uint32_t> allowed;
      for (const CatalogShape* s : {&oldShape, &shape})
        for (const auto& level : s->levels) {
          // The first node of each level may change in any case. If a level holds nodes 1, 4, 6
          // and 9 and 6 is the last one changed, the prefix is 3 and node 9 stays forbidden.
          size_t prefix = 1;
          for (const CatalogShape* t : {&oldShape, &shape}) {
            const auto same = t->levels.find(level.first);
            // A tree that gained or lost a level has no counterpart at that height.
            if (same == t->levels.end()) continue;
            for (size_t i = 0; i < same->second.size(); ++i)
              if (changes.nodes.count(same->second[i])) prefix = std::max(prefix, i + 1);
          }
          // The prefix is the longer of the two trees' and may exceed the number of nodes this one
          // has on the level.
          allowed.insert(level.second.begin(), level.second.begin() + std::min(prefix, level.second.size()));
        }
      const std::set<uint32_t> oldReached = oldShape.Reached();
      const std::set<uint32_t> reached = shape.Reached();
      std::set<uint32_t> added, freed;
      for (uint32_t n : reached)
        if (oldReached.count(n) == 0) added.insert(n);
      for (uint32_t n : oldReached)
        if (reached.count(n) == 0) freed.insert(n);
      allowed.insert(added.begin(), added.end());
      allowed.insert(freed.begin(), freed.end());
      const uint32_t grownNodes = shape.header.totalNodes - oldShape.header.totalNodes;
      // The header node keeps the count of free nodes and the map of used ones, so it changes
      // whenever a node is taken or given back.
      if (!added.empty() || !freed.empty()) allowed.insert(0);
      // The free count must account for each node taken. If none was free, the catalog grew by 8
      // nodes and one was added, 7 are free after: 0 + 8 + 0 - 7 = 1.
      EXPECT_EQ(oldShape.header.freeNodes + grownNodes + freed.size() - shape.header.freeNodes, added.size());
      for (uint32_t n : changes.nodes) EXPECT_TRUE(allowed.count(n)) << "node " << n << " changed";
      // A catalog that grew took blocks: the allocation file and both
      // headers (its fork) say so.
      EXPECT_EQ(changes.allocation, grownNodes != 0);
      if (grownNodes != 0) EXPECT_TRUE(changes.primary && changes.alternate);
      // Dates count whole seconds, so two renames in the same second may carry the same one.
      EXPECT_GE(walk.header.modifyDate, old.header.modifyDate);
      split = split || (name.units.size() == 255 && !added.empty());
      // The root folder's record has the lowest key in the catalog and so lies in the first leaf,
      // which must change unless the name stays the same.
      EXPECT_TRUE(changes.nodes.count(oldShape.firstLeaf) || old.label == label);
    }
    // Full first leaves take the long name only with a node more.
    if (std::string(volume.what).find("xorriso") != std::string::npos && !volume.longNameRefused) EXPECT_TRUE(split);
  }
}

}  // namespace

namespace {

// The walk's reading: label and counts; nothing when it finds a problem.
TestSupport::PartitionSet WalkView(const std::string& path) {
  const HfsChecker::Walk walk = HfsChecker::WalkVolume(path);
  // A walk with problems, or a signature that is neither HFS+ nor HFSX, gives an empty set, which
  // stands for a refused volume.
  if (!walk.problems.empty() || (walk.header.signature != "H+" && walk.header.signature != "HX")) return {};
  return {"label " + walk.label + " free " + std::to_string(walk.freeBlocks) + " files " +
          std::to_string(walk.fileCount)};
}

TestSupport::PartitionSet OurView(const std::string& path, uint32_t sectorSize) {
  const std::string seen = OurCheck(path, sectorSize);
  // Tests only the start of the text. A sound volume's line starts with "label", so a volume named
  // "refused" isn't mistaken for one.
  if (seen.rfind("refused", 0) == 0) return {};
  return {seen};
}

struct CutCase {
  const char* what;
  uint32_t sectorSize;
  std::function<bool(const TestSupport::TempDir&, const std::string&)> make;
  std::u16string name;
};

TEST(HfsVolumeLabelPowerCuts, EveryCutLeavesTheOldOrTheNewLabelOrAVolumeBothRefuse) {
  TestSupport::TempDir dir("hfs-label-cuts");
  const CutCase cases[] = {
      {"one root leaf of our own", 512,
       [](const TestSupport::TempDir&, const std::string& path) { return !FormatFile(path, 0x80000, 7, 512).Failed(); },
       kNames[0].units},
      {"journaled on 4096-byte sectors with a transaction pending", 4096,
       [](const TestSupport::TempDir&, const std::string& path) {
         return !FormatFile(path, 0x880000, 7, 4096).Failed() && AddJournalTransaction(path, 4096);
       },
       kNames[0].units},
      {"a long name that grows a full xorriso catalog", 512, kVolumes[0].make, kNames[1].units},
      // 2200 files fill the catalog's index root to its last two bytes; the
      // first leaf keeps room for a name 10 units longer, whose index record
      // then splits the root.
      {"a longer name under a full catalog index root", 512,
       [](const TestSupport::TempDir&, const std::string& path) {
         if (FormatFile(path, 0x4000000, 7, 512).Failed()) return false;
         HfsChecker::VolumeEditor editor(path);
         // The padded numbers give all names the same six units, so their index records are
         // equally long and the root fills up evenly. Parent 2 is the root folder.
         for (uint32_t i = 0; i < 2200; ++i) {
           char name[8];
           std::snprintf(name, sizeof name, "f%05u", i);
           editor.AddItem(2, name, false, 0100644);
         }
         editor.Save();
         const CatalogShape shape = ShapeOf(path);
         const HfsChecker::Node root =
             HfsChecker::ParseNode(shape.Node(HfsChecker::VolumeFile(path), shape.header.rootNode));
         // What is left between the records and the offset table, which has two bytes for each
         // record and two more for the free space. In a node of 4096 bytes with 100 records the
         // table takes 202, so records ending at 3892 leave 2. The name's 10 extra units need 20
         // bytes more in the first index record, and the root must split.
         const uint32_t free = shape.header.nodeSize - 2u * (root.numRecords + 1u) - root.Offset(root.numRecords);
         EXPECT_EQ(shape.header.treeDepth, 2u);
         EXPECT_EQ(free, 2u);
         // The expectations show which figure has moved; the result stops the test, as without a
         // full root the case would no longer reach the split.
         return shape.header.treeDepth == 2 && free == 2;
       },
       u"untitled and more!"},
  };
  int n = 0;
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = dir / ("cut" + std::to_string(n++) + ".img");
    ASSERT_TRUE(c.make(dir, image));
    const std::string label = Utf8(c.name);
    TestSupport::PowerCutEdit edit;
    edit.name = "set label";
    edit.image = image;
    edit.sectorSize = c.sectorSize;
    edit.writeCache = true;
    // An empty string reports success, as it does in verify below; anything else is the error's
    // text.
    edit.run = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
      const Common::Error error = Relabel(device.get(), c.sectorSize, c.name);
      return error.Failed() ? Text(error) : "";
    };
    edit.verify = [&](const std::string& path) -> std::string {
      const TestSupport::PartitionSet walk = WalkView(path);
      // The space after the label closes it, so that a new name "A" isn't taken as found in "Abc".
      if (walk.size() != 1 || walk.begin()->rfind("label " + label + " ", 0) != 0) return "the walk misses the new label";
      return OurView(path, c.sectorSize).size() == 1 ? "" : "our check refuses the relabelled volume";
    };
    const TestSupport::PowerCutReader walker{"test walk", WalkView};
    const TestSupport::PowerCutReader ours{"our check", [&](const std::string& p) { return OurView(p, c.sectorSize); }};
    const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {walker, ours});
    // Gathers the writes, their sectors and the problems as the message for the expectations
    // below.
    std::string text = report.Writes() + "\n";
    for (const std::string& s : report.sectors) text += s + " ";
    text += "\n";
    for (const std::string& p : report.problems) text += p + "\n";
    EXPECT_TRUE(report.problems.empty()) << text;
    // No cut misreads: a node rewritten before its parents leaves keys the
    // walk finds out of step, headers before the catalog cannot happen.
    EXPECT_TRUE(report.misreadCuts.empty()) << report.Windows();
    // The two headers come last, behind a barrier that covers the catalog.
    ASSERT_GE(report.writes, 3u) << text;
    ASSERT_GE(report.barriers.size(), 2u) << text;
    // With 10 writes, the last barrier but one must stand at 8, so that only the two headers
    // follow it. The two assertions before this keep the unsigned subtractions from wrapping.
    EXPECT_EQ(report.barriers[report.barriers.size() - 2], report.writes - 2) << text;
    const uint64_t sectors = HfsChecker::VolumeFile(image).Size() / c.sectorSize;
    // Sectors are given as start+count. The primary header's write begins at sector 0, although
    // the header itself lies at byte 1024.
    EXPECT_EQ(report.sectors[report.writes - 2].rfind("0+", 0), 0u) << text;
    // The alternate header lies 1024 bytes before the end. That makes it the last two sectors at
    // 512 bytes each, and a single one at 4096, where the whole last sector is written.
    EXPECT_EQ(report.sectors.back(), std::to_string(sectors - (c.sectorSize == 512 ? 2 : 1)) + "+" +
                                          std::to_string(c.sectorSize == 512 ? 2 : 1))
        << text;
  }
}

}  // namespace

namespace {

// Refusals carry their class, code and text and leave every byte; a change
// without a label given is no change.
TEST(HfsVolumeLabel, RefusalsAndNoLabelWriteNothing) {
  TestSupport::TempDir dir("hfs-label-refusals");
  const std::string base = dir / "base.img";
  ASSERT_FALSE(FormatFile(base, 0x80000, 7, 512).Failed());
  {
    // Records enough for the damages below.
    HfsChecker::VolumeEditor editor(base);
    for (int i = 0; i < 3; ++i) editor.AddItem(2, "file" + std::to_string(i), false, 0100644);
    editor.Save();
  }
  // A null damage leaves the copy as it is, and code 0 with an empty text means success.
  const struct {
    const char* what;
    std::function<void(const std::string&)> damage;
    std::u16string label;
    bool given;
    uint32_t code;
    std::string text;
  } cases[] = {
      {"256 units", nullptr, std::u16string(256, u'n'), true, resizer::UnableToSetVolumeLabel::kCode,
       "Unable to set volume label: An HFS Plus volume name holds at most 255 UTF-16 units."},
      {"no label given", nullptr, u"NEVER", false, 0, ""},
      {"catalog keys out of order",
       [](const std::string& p) {
         HfsChecker::VolumeEditor editor(p);
         editor.Apply(HfsChecker::VolumeEditor::Damage::CatalogKeyOutOfOrder);
         editor.Save();
       },
       u"X", true, resizer::kInternalErrorCode, "Internal error: Invalid record key"},
      {"a block marked that nothing owns",
       [](const std::string& p) {
         HfsChecker::VolumeEditor editor(p);
         editor.Apply(HfsChecker::VolumeEditor::Damage::UnownedAllocation);
         editor.Save();
       },
       u"X", true, resizer::kInternalErrorCode, "Internal error: Bitmap formed by check differs from original"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir / ("v" + std::to_string(n++) + ".img");
    TestSupport::ToolOutput({"cp", "--sparse=always", base, path});
    if (c.damage) c.damage(path);
    // Taken after the damage, so that only what SetLabel writes can change the sum.
    const std::string sha = HfsTestSupport::Sha256(path);
    TestSupport::FileSimpleDisk disk(path, TestSupport::FileSimpleDisk::Options{512, true, false, true});
    resizer::RegisterProcessors();
    // The record goes to SetLabel without the separate check that Relabel makes first, so the
    // refusals of the damaged volumes come from the label change itself.
    resizer::PartitionInformation record = Whole(&disk, 512);
    resizer::OperationParameters p = LabelParameters(7, c.label);
    // LabelParameters marks the label as given, so the mark is set again here from the case;
    // "NEVER" is then present in the parameters but not asked for.
    p.LabelGiven = c.given ? 1 : 0;
    uint8_t damaged = 0;
    const Common::Error error = resizer::SetLabel(record, p, &damaged);
    EXPECT_EQ(error.Code(), c.code);
    EXPECT_EQ(error.Failed() ? Text(error) : "", c.text);
    // The flag must stay 0, since nothing was written that could have harmed the volume.
    EXPECT_EQ(damaged, 0);
    EXPECT_EQ(HfsTestSupport::Sha256(path), sha);
  }
}

}  // namespace
