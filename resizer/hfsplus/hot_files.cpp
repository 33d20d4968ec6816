// The HFSX hot-files B-tree: found in the root folder, read through the
// read side, and checked so that every hot-file record has its thread.
#include <cstring>
#include <vector>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/hfsplus/btree/btree_keys.h"
#include "resizer/hfsplus/btree/node_block.h"
#include "resizer/hfsplus/btree_node_view.h"
#include "resizer/hfsplus/hfsplus_processor.h"

namespace resizer {

namespace {

constexpr uint32_t kRootFolderId = 2;
constexpr uint16_t kFileRecord = 2;
// The highest temperature there is. As keys are ordered by temperature first, the threads come
// after the other records in the tree.
constexpr uint32_t kThreadTemperature = 0xFFFFFFFFu;
// The length leaves out the two bytes that hold it, so a whole key takes 12 bytes, the number
// copied and compared below.
constexpr uint32_t kHotFileKeyLength = 10;
// Offsets in a catalog file record.
constexpr uint32_t kFileIdOffset = 8;
constexpr uint32_t kDataForkOffset = 88;

// Orders by temperature, then file ID, then the fork byte at 2. Values are compared rather than
// subtracted, because a difference of unsigned 32-bit values such as 0xFFFFFFFF and 1 does not fit
// an int.
int CompareHotFileKeys(const uint8_t* a, const uint8_t* b) {
  const uint32_t ta = Common::GetBE32(a + 4), tb = Common::GetBE32(b + 4);
  if (ta != tb) return ta < tb ? -1 : 1;
  const uint32_t fa = Common::GetBE32(a + 8), fb = Common::GetBE32(b + 8);
  if (fa != fb) return fa < fb ? -1 : 1;
  return a[2] < b[2] ? -1 : (a[2] > b[2] ? 1 : 0);
}

[[noreturn]] void SpecialFileCorrupted() {
  ThrowInternal(COMMON_LINE_TAG, "Internal error: Special file of the volume is corrupted");
}

}  // namespace

void HFSXProcessor::ReleaseNodeBuffers() {
  HFSPlusProcessor::ReleaseNodeBuffers();
  hotFilesTree.ReleaseBuffers();
}

// A volume without the file is normal: the search fails and the method returns with the hot-files
// members untouched. The name is built as the catalog stores it, a big-endian count of 15 followed
// by 15 big-endian UTF-16 units, 32 bytes in all.
void HFSXProcessor::ReadOptionalSpecialFiles() {
  static const char16_t kName[] = u".hotfiles.btree";
  uint8_t name[2 + 2 * 15];
  Common::PutBE16(name, 15);
  for (uint32_t i = 0; i < 15; ++i) Common::PutBE16(name + 2 + 2 * i, kName[i]);
  const hfsplus::CatalogFileKey key(kRootFolderId, name, catalogTree.keyCompareType);
  hfsplus::SearchPosition at;
  if (!Search(catalogTree, key.Bytes(), at)) return;
  NodeBuffer& buffer = GetNodeBuffer(catalogTree, at.node, at.level);
  const hfsplus::NodeView view(buffer.Data(), catalogTree.nodeSize);
  const uint8_t* record = buffer.Data() + at.dataOffset;
  // The size is tested first, so that the type, the file ID and the whole data fork are known to
  // lie inside the record before they are read.
  if (view.DataSize(static_cast<uint16_t>(at.recordIndex)) < kDataForkOffset + hfsplus::kForkBytes ||
      Common::GetBE16(record) != kFileRecord)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: Catalog file is corrupted");
  std::memcpy(hotFilesFork, record + kDataForkOffset, hfsplus::kForkBytes);
  hotFilesFileId = Common::GetBE32(record + kFileIdOffset);
  // Offset 16 of the fork is the start block of its first extent. The tree needs its file set
  // before its header can be read, and CheckHotFiles relies on the depth, root and node count from
  // that header.
  hotFilesTree.SetFile(hotFilesFileId, Common::GetBE32(hotFilesFork + 16));
  ReadBTreeHeader(hotFilesTree);
  CheckHotFiles();
}

void HFSXProcessor::CheckHotFiles() {
  if (hotFilesTree.treeDepth == 0 || hotFilesTree.rootNode == 0) return;
  std::vector<uint8_t> previous;
  Bitmap walked;
  walked.Reset(hotFilesTree.totalNodes, 0);
  WalkHotFiles(hotFilesTree.rootNode, hotFilesTree.treeDepth, previous, walked);
  // Equal sizes keep t inside its map while r runs through the other.
  if (hotFileRecords.size() != hotFileThreads.size()) SpecialFileCorrupted();
  for (auto r = hotFileRecords.begin(), t = hotFileThreads.begin(); r != hotFileRecords.end(); ++r, ++t) {
    // A copy, so that putting in the thread temperature leaves the map's entry alone. A record key
    // with temperature 7 and file 40 must match a thread key with temperature 0xFFFFFFFF and file
    // 40.
    hfsplus::HotFileEntry expected = r->second;
    // A record's thread is its key with the thread's temperature.
    for (uint8_t* copy : {expected.dataKey, expected.resourceKey}) {
      static const uint8_t kEmpty[12] = {};
      // A slot still all zero means the file has no record for that fork. It stays zero so that it
      // equals the thread's unused slot.
      if (std::memcmp(copy, kEmpty, sizeof kEmpty) != 0) Common::PutBE32(copy + 4, kThreadTemperature);
    }
    if (expected.fileId != t->second.fileId || std::memcmp(expected.dataKey, t->second.dataKey, 12) != 0 ||
        std::memcmp(expected.resourceKey, t->second.resourceKey, 12) != 0)
      SpecialFileCorrupted();
  }
  // The maps serve this comparison only; entries left behind would mix with those of a later
  // check.
  hotFileRecords.clear();
  hotFileThreads.clear();
}

void HFSXProcessor::WalkHotFiles(uint32_t node, uint32_t level, std::vector<uint8_t>& previous, Bitmap& walked) {
  // Each node has one parent: a node met twice is a damaged tree, and
  // walking it again could fan out without end under empty leaves.
  if (node >= walked.BitCount() || walked.Test(node)) ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid node number");
  walked.Set(node, true);
  NodeBuffer& buffer = GetNodeBuffer(hotFilesTree, node, level);
  // The view and the key pointers are used again after the recursive call, which fetches other
  // nodes, so this buffer has to stay in place until the loop ends.
  const NodeBufferReference pin(buffer);
  const hfsplus::NodeView view(buffer.Data(), hotFilesTree.nodeSize);
  // Each step down expects a height one lower, so a tree of depth 3 is walked at 3, 2 and 1, and
  // the recursion cannot go deeper than the header's depth.
  if (view.Height() != level) ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid btree level");
  const int8_t kind = view.Kind();
  for (uint16_t i = 0; i < view.Count(); ++i) {
    if (view.KeyLength(i) != kHotFileKeyLength) ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid record key");
    const uint8_t* key = view.Record(i);
    if (!previous.empty() && CompareHotFileKeys(previous.data(), key) >= 0)
      ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid record key");
    if (kind == hfsplus::kLeafNode) {
      auto& map = Common::GetBE32(key + 4) == kThreadTemperature ? hotFileThreads : hotFileRecords;
      const uint32_t fileId = Common::GetBE32(key + 8);
      hfsplus::HotFileEntry& entry = map[fileId];
      entry.fileId = fileId;
      // One file may have a key for each fork; both land in the same entry, in separate slots.
      std::memcpy(key[2] == 0 ? entry.dataKey : entry.resourceKey, key, 12);
    } else if (kind == hfsplus::kIndexNode) {
      const uint32_t child = view.ChildPointer(i);
      if (child == 0 || child >= hotFilesTree.totalNodes)
        ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid node number");
      WalkHotFiles(child, static_cast<uint32_t>(view.Height()) - 1, previous, walked);
    } else {
      ThrowInternal(COMMON_LINE_TAG, "Internal error: BTree node descriptor is corrupted");
    }
    // Set only after the descent. A child's first key normally equals its index key, so storing
    // that key earlier would fail the strict comparison. With index keys 10 and 50, the second
    // child is walked with 10 as previous, and its first key 50 passes.
    previous.assign(key, key + 12);
  }
}

}  // namespace resizer
