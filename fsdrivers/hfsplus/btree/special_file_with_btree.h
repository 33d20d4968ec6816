#pragma once
// A special file whose content is a B-tree: the fork and the engine over
// it, with the driver's clean bit of the file. The factory opens the three
// trees of a volume from its volume header's fork data.
#include <cstdint>
#include <memory>

#include "fsdrivers/hfsplus/btree/btree.h"
#include "fsdrivers/hfsplus/special_file.h"
#include "fsdrivers/hfsplus/volume_io.h"

namespace hfsplus {

class SpecialFileWithBTree {
 public:
  // Over a file owned elsewhere, no clean bit (test doubles).
  SpecialFileWithBTree(SpecialFile& file, KeyOrder order);
  // Owning the file. A fork of no blocks holds no tree: nothing is read
  // and Flush does nothing. cleanFlags may be null.
  SpecialFileWithBTree(std::unique_ptr<SpecialFile> file, KeyOrder order, uint8_t cleanBit, uint8_t* cleanFlags);
  virtual ~SpecialFileWithBTree();
  SpecialFileWithBTree(const SpecialFileWithBTree&) = delete;
  SpecialFileWithBTree& operator=(const SpecialFileWithBTree&) = delete;

  SpecialFile& File() { return file_; }
  bool HasTree() const { return tree_ != nullptr; }
  // 0x4000D when the file holds no tree.
  BTree& Tree();
  // The tree's write-back; the clean bit is set once it is whole.
  void Flush();
  // Clears the clean bit and marks the file dirty; every change of the
  // tree does it before its first byte changes.
  void MarkDirty();
  bool IsClean() const { return cleanFlags_ && (*cleanFlags_ & cleanBit_) != 0; }

 private:
  void Build(KeyOrder order);

  std::unique_ptr<SpecialFile> owned_;
  SpecialFile& file_;
  std::unique_ptr<BTree> tree_;
  uint8_t cleanBit_ = 0;
  uint8_t* cleanFlags_ = nullptr;
};

class ExtentsOverflowFile;

// Opens the trees of a volume in the order the driver needs them: the
// extents overflow file, then the allocation file's fork completed from
// it, then the catalog and the attributes files. Each header sector is
// checked before the file is built: backward link 0, kind 1, height 0,
// 3 records and a node size of 512 to 32,768 bytes, a power of two (else 0x4000D).
class SpecialFileWithBTreeFactory {
 public:
  explicit SpecialFileWithBTreeFactory(VolumeIo& volume) : volume_(volume) {}

  std::unique_ptr<ExtentsOverflowFile> CreateExtentsOverflowFile();
  // The plain special file of the allocation bitmap, its extents complete.
  std::unique_ptr<SpecialFile> CreateAllocationFile(ExtentsOverflowFile& extents);
  // The catalog orders names in binary on an HFSX volume whose catalog
  // says so (0xBC), by folded case otherwise.
  std::unique_ptr<SpecialFileWithBTree> CreateCatalogFile(ExtentsOverflowFile& extents);
  // Null when the volume has none (a fork of logical size 0); its clean
  // bit is set then.
  std::unique_ptr<SpecialFileWithBTree> CreateAttributesFile(ExtentsOverflowFile& extents);

 private:
  // The file with its overflow extents loaded and its overflow records
  // kept by the extents file from now on.
  std::unique_ptr<SpecialFile> OpenFork(uint32_t fileId, ExtentsOverflowFile* extents);
  // The checked header sector's compare type (0 when the fork is empty).
  uint8_t CheckHeaderNode(SpecialFile& file);

  VolumeIo& volume_;
};

}  // namespace hfsplus
