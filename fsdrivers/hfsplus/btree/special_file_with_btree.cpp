/*
 * Joins a special file to the B-tree stored in it and keeps one clean bit in step with the tree's
 * state. The tree's change hook clears the bit, and Flush sets it again after the write-back. The
 * factory opens each fork, attaches overflow extent handling where an extents file is given, and
 * checks the header sector of the tree files before a tree is built over them. The extents
 * overflow file therefore has to be created first.
 */
#include "fsdrivers/hfsplus/btree/special_file_with_btree.h"

#include <algorithm>

#include "common/endian.h"
#include "fsdrivers/hfsplus/btree/errors.h"
#include "fsdrivers/hfsplus/btree/extents_overflow_file.h"

namespace hfsplus {

SpecialFileWithBTree::SpecialFileWithBTree(SpecialFile& file, KeyOrder order) : file_(file) { Build(order); }

SpecialFileWithBTree::SpecialFileWithBTree(std::unique_ptr<SpecialFile> file, KeyOrder order, uint8_t cleanBit,
                                           uint8_t* cleanFlags)
    : owned_(std::move(file)), file_(*owned_), cleanBit_(cleanBit), cleanFlags_(cleanFlags) {
  Build(order);
  if (cleanFlags_) *cleanFlags_ |= cleanBit_;
}

SpecialFileWithBTree::~SpecialFileWithBTree() = default;

void SpecialFileWithBTree::Build(KeyOrder order) {
  // A volume's fork without blocks holds no tree; a stand-in has no fork.
  if (file_.HasFork() && file_.ForkTotalBlocks() == 0) return;
  tree_ = std::make_unique<BTree>(file_, order);
  // The hook keeps this object's address, which stays right because the class cannot be copied.
  tree_->SetChangeHook([this] { MarkDirty(); });
}

BTree& SpecialFileWithBTree::Tree() {
  if (!tree_) HFSPLUS_CORRUPTED();
  return *tree_;
}

void SpecialFileWithBTree::Flush() {
  if (!tree_) return;
  // Must finish before the flags change: if it fails, the file stays marked dirty and the clean
  // bit stays clear.
  tree_->Flush();
  file_.ClearDirty();
  if (cleanFlags_) *cleanFlags_ |= cleanBit_;
}

void SpecialFileWithBTree::MarkDirty() {
  // Only this file's bit is cleared: with a bit of 0x04, flags of 0x07 become 0x03.
  if (cleanFlags_) *cleanFlags_ &= static_cast<uint8_t>(~cleanBit_);
  file_.MarkDirty();
}

std::unique_ptr<SpecialFile> SpecialFileWithBTreeFactory::OpenFork(uint32_t fileId, ExtentsOverflowFile* extents) {
  auto file = std::make_unique<SpecialFile>(volume_, fileId);
  if (extents) {
    extents->LoadOverflowExtents(*file);
    // Both callbacks keep the bare pointer, so the extents file must outlive the file returned
    // here.
    file->SetOverflowSaver([extents](SpecialFile& f) { extents->SaveOverflowExtents(f); });
    file->SetOverflowFlusher([extents] { extents->Flush(); });
  }
  return file;
}

uint8_t SpecialFileWithBTreeFactory::CheckHeaderNode(SpecialFile& file) {
  if (file.ForkTotalBlocks() == 0) return 0;
  // The node size is not known yet; 512 bytes is the smallest one accepted, so this much is there
  // in any valid header node.
  uint8_t sector[512] = {};
  file.Read(sector, 0, sizeof sector);
  const uint16_t nodeSize = Common::GetBE16(sector + 14 + 18);
  // The forward link names the first map node of a big tree; the map's
  // load checks it.
  if (Common::GetBE32(sector + 4) != 0 || static_cast<int8_t>(sector[8]) != 1 ||
      sector[9] != 0 || Common::GetBE16(sector + 10) != 3)
    HFSPLUS_CORRUPTED();
  // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 6144 & 6143 is
  // 4096 and is refused.
  if (nodeSize < 512 || nodeSize > 32768 || (nodeSize & (nodeSize - 1)) != 0) HFSPLUS_CORRUPTED();
  // Whole nodes take whole granules of the allocation file.
  const uint32_t blockSize = Common::GetBE32(volume_.VolumeHeader() + kHeaderBlockSize);
  // Nodes of 8192 bytes on 4096-byte blocks give a granule of 2. Nodes smaller than a block divide
  // to 0, which is raised to 1.
  file.SetAllocationGranule(std::max<uint32_t>(1, nodeSize / blockSize));
  return sector[14 + 37];
}

std::unique_ptr<ExtentsOverflowFile> SpecialFileWithBTreeFactory::CreateExtentsOverflowFile() {
  // No extents file is passed, since this is the file that holds the overflow records of the
  // others.
  std::unique_ptr<SpecialFile> file = OpenFork(kExtentsOverflowFileId, nullptr);
  CheckHeaderNode(*file);
  return std::make_unique<ExtentsOverflowFile>(std::move(file), &volume_.CleanFlags());
}

std::unique_ptr<SpecialFile> SpecialFileWithBTreeFactory::CreateAllocationFile(ExtentsOverflowFile& extents) {
  std::unique_ptr<SpecialFile> file = OpenFork(kAllocationFileId, &extents);
  // Has to follow OpenFork, which adds the overflow extents. No header check is made, as this file
  // is a bitmap and not a tree.
  file->CheckForkComplete();
  return file;
}

std::unique_ptr<SpecialFileWithBTree> SpecialFileWithBTreeFactory::CreateCatalogFile(ExtentsOverflowFile& extents) {
  std::unique_ptr<SpecialFile> file = OpenFork(kCatalogFileId, &extents);
  const uint8_t compareType = CheckHeaderNode(*file);
  const bool hfsx = Common::GetBE16(volume_.VolumeHeader()) == 0x4858;
  const KeyOrder order = hfsx && compareType == 0xBC ? KeyOrder::kCatalogBinary : KeyOrder::kCatalogCaseInsensitive;
  return std::make_unique<SpecialFileWithBTree>(std::move(file), order, kCleanCatalog, &volume_.CleanFlags());
}

std::unique_ptr<SpecialFileWithBTree> SpecialFileWithBTreeFactory::CreateAttributesFile(
    ExtentsOverflowFile& extents) {
  if (Common::GetBE64(volume_.VolumeHeader() + kAttributesForkAt) == 0) {
    // No SpecialFileWithBTree will exist to set this bit, so it is set here.
    volume_.CleanFlags() |= kCleanAttributes;
    return nullptr;
  }
  std::unique_ptr<SpecialFile> file = OpenFork(kAttributesFileId, &extents);
  CheckHeaderNode(*file);
  return std::make_unique<SpecialFileWithBTree>(std::move(file), KeyOrder::kAttributes, kCleanAttributes,
                                                &volume_.CleanFlags());
}

}  // namespace hfsplus
