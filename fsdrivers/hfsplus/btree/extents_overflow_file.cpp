/*
 * Maps a fork's extents to and from runs of neighbouring B-tree records, which loading and removal
 * read through one checked, ordered walk. Loading trims what it finds to the fork's block count;
 * saving deletes the old records and then inserts the new groups. The extents file itself is left
 * out of both, since its own extents would be needed to read the tree that held them.
 */
#include "fsdrivers/hfsplus/btree/extents_overflow_file.h"

#include <vector>

#include "common/endian.h"
#include "fsdrivers/hfsplus/btree/btree_keys.h"
#include "fsdrivers/hfsplus/btree/errors.h"

namespace hfsplus {

namespace {

// Visits the fork's records in order until visit says stop.
template <typename Visit>
void ForEachRecord(BTree& tree, uint32_t fileId, uint8_t forkType, Visit visit) {
  // Start block 0 makes this the lowest key of the fork, so the walk begins at the fork's first
  // record or, if it has none, at whatever follows.
  const ExtentsOverflowFileKey first(forkType, fileId, 0);
  bool seen = false;
  uint32_t lastStart = 0;
  tree.WalkFrom(first.Raw(), [&](const uint8_t* key, uint16_t keySize, const uint8_t* data, uint16_t dataSize) {
    // The size includes the length field: 2 + 10.
    if (keySize != 12) HFSPLUS_CORRUPTED();
    const ExtentsOverflowFileKey k(key);
    if (k.FileId() != fileId || k.ForkType() != forkType) {
      if (k.Compare(first) < 0) HFSPLUS_CORRUPTED();
      return false;
    }
    // Without seen, a first record at block 0 would fail against the initial lastStart of 0.
    if (seen && k.StartBlock() <= lastStart) HFSPLUS_CORRUPTED();
    seen = true;
    lastStart = k.StartBlock();
    // Eight descriptors of eight bytes each, which the visitors read without a check of their own.
    if (dataSize < 64) HFSPLUS_CORRUPTED();
    return visit(k, data);
  });
}

}  // namespace

RecordPosition ExtentsOverflowFile::FindFirstExtentRecord(uint32_t fileId, uint8_t forkType) {
  const ExtentsOverflowFileKey key(forkType, fileId, 0);
  return Tree().Find(key.Raw());
}

void ExtentsOverflowFile::AppendForkExtents(uint32_t fileId, uint8_t forkType, ExtentsDescriptorArray& list) {
  if (fileId == kExtentsFileId) return;
  ForEachRecord(Tree(), fileId, forkType, [&](const ExtentsOverflowFileKey&, const uint8_t* data) {
    list.AppendDescriptors(data, 8);
    return true;
  });
}

void ExtentsOverflowFile::AddExtentRecord(uint32_t fileId, uint8_t forkType, uint32_t startBlock,
                                          const uint8_t* descriptors) {
  if (fileId == kExtentsFileId) HFSPLUS_NOT_SUPPORTED();
  const ExtentsOverflowFileKey key(forkType, fileId, startBlock);
  Tree().InsertRecord(key.Raw(), 12, descriptors, 64);
}

void ExtentsOverflowFile::RemoveExtentRecords(uint32_t fileId, uint8_t forkType) {
  if (fileId == kExtentsFileId) return;
  // The keys first, then the deletions: a deletion may free the node the
  // walk stands on.
  std::vector<ExtentsOverflowFileKey> keys;
  ForEachRecord(Tree(), fileId, forkType, [&](const ExtentsOverflowFileKey& k, const uint8_t*) {
    keys.push_back(k);
    return true;
  });
  // These keys were just read from the tree, so one that cannot be found again means the tree
  // contradicts itself.
  for (const ExtentsOverflowFileKey& k : keys)
    if (!Tree().DeleteRecord(k.Raw())) HFSPLUS_CORRUPTED();
}

void ExtentsOverflowFile::LoadOverflowExtents(SpecialFile& file) {
  if (file.FileId() == kExtentsFileId) return;
  const uint32_t total = file.ForkTotalBlocks();
  if (file.Extents().TotalBlocks() >= total) {
    if (file.Extents().TotalBlocks() > total) HFSPLUS_CORRUPTED();
    return;
  }
  ExtentsDescriptorArray found, more;
  AppendForkExtents(file.FileId(), kDataForkType, found);
  // The fork's block count rules: records go out before the volume header
  // counts their blocks, so a cut leaves records that map more.
  uint64_t left = total - file.Extents().TotalBlocks();
  // Each extent is a copy, so trimming leaves found alone. With 20 blocks left, extents of 15 and
  // 10 blocks are appended as 15 and 5.
  for (ExtentDescriptor e : found.Extents()) {
    if (left == 0) break;
    if (e.blockCount > left) e.blockCount = static_cast<uint32_t>(left);
    more.Append(e);
    left -= e.blockCount;
  }
  file.AppendExtents(more);
}

void ExtentsOverflowFile::SaveOverflowExtents(SpecialFile& file) {
  const ExtentsDescriptorArray& list = file.Extents();
  if (file.FileId() == kExtentsFileId) {
    if (list.Extents().size() > 8) HFSPLUS_CORRUPTED();
    return;
  }
  // The new groups may start at other blocks than the old records, so inserting alone could leave
  // stale records between them.
  RemoveExtentRecords(file.FileId(), kDataForkType);
  uint8_t group[64];
  // Group 0 stays in the fork data; with 20 extents, groups 1 and 2 become records.
  for (uint32_t g = 1; g < list.GroupCount(); ++g) {
    list.GetGroup(g, group);
    AddExtentRecord(file.FileId(), kDataForkType, list.GroupStart(g), group);
  }
}

}  // namespace hfsplus
