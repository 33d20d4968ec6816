#pragma once
// The three B-tree special files: a special file joined to the tree file
// layer, reading nodes from its fork, writing modified nodes and the map to
// its working place, and growing the file; the key order of each tree
// picks the tree file's search. The record conversion of the catalog,
// extents overflow and attributes files lives beside them.
#include <cstdint>

#include "resizer/hfsplus/btree/btree_file.h"
#include "resizer/hfsplus/btree/btree_keys.h"
#include "resizer/hfsplus/specialfiles/special_file.h"

namespace resizer {
namespace hfsplus {

class JournalSpecialFile;

// Attribute record types and the layout of the ones with extents.
constexpr uint32_t kAttrInlineData = 0x10;
constexpr uint32_t kAttrForkData = 0x20;
constexpr uint32_t kAttrExtents = 0x30;
constexpr uint32_t kAttrForkDataBytes = 88;
constexpr uint32_t kAttrExtentsBytes = 72;
// keyLength, pad, fileID, startBlock, name length.
constexpr uint32_t kAttrKeyFixedBytes = 14;

// The tree-file base goes by its namespace here: the special file's hook
// BTreeFile() hides the class name inside.
class SpecialFileWithBTree : public SpecialFileConvertor, public hfsplus::BTreeFile {
 public:
  SpecialFileWithBTree(uint32_t fileID, HFSPlusRawVolumeManipulator& manipulator, VolumeBitmapConverter& allocation,
                       uint8_t* forkData, SpecialFilesContext& context, uint16_t nodeSize, uint32_t maxKeySize,
                       uint32_t maxRecordSize);
  ~SpecialFileWithBTree() override;

  void UpdateClumpSize() override;
  // The tree's changes, to the working place only.
  void Commit() override;

  virtual void ConvertForkRecords() = 0;
  virtual bool ConvertFork(uint32_t fileID, uint8_t forkType, uint8_t* forkData) = 0;

  void Grow() override;

  // The tree has its header node (a fork without blocks has none).
  bool HasTree() const { return !headerNode_.IsEmpty(); }

 protected:
  SpecialFileWithBTree* BTreeFile() override { return this; }
  uint32_t NodeBytes() const override { return nodeSize_; }

  // Nodes are read through the working extents and written to the working
  // place: never back into the source tree, which a copy must leave as it
  // was. Before the place is planned there is nowhere to write, and the
  // write refuses.
  void ReadNodeBytes(uint32_t number, uint8_t* buffer) override;
  void WriteNodeBytes(uint32_t number, const uint8_t* buffer) override;
  // Node bytes moved run by run through a list: a node of a source tree
  // may cross an extent boundary.
  void ReadNodeBytes(const ExtentsDescriptorArray& list, uint64_t position, uint8_t* target);
  void WriteNodeBytes(const ExtentsDescriptorArray& list, uint64_t position, const uint8_t* bytes);

 private:
  uint32_t BlockBytes(const ExtentsDescriptorArray& list) const;
};

class ExtentsOverflowFileInterface : public SpecialFileWithBTree {
 public:
  using SpecialFileWithBTree::SpecialFileWithBTree;

  virtual void LoadOverflowExtents(SpecialFile& file) = 0;
  virtual void CollectExtents(uint32_t fileID, uint8_t forkType, ExtentsDescriptorArray& list) = 0;
  virtual void DeleteExtentRecords(uint32_t fileID, uint8_t forkType) = 0;
  virtual void InsertExtentRecord(uint32_t fileID, uint8_t forkType, uint32_t startBlock, const uint8_t* record) = 0;
};

class ExtentsOverflowFile : public ExtentsOverflowFileInterface {
 public:
  ExtentsOverflowFile(HFSPlusRawVolumeManipulator& manipulator, VolumeBitmapConverter& allocation, uint8_t* forkData,
                      uint16_t nodeSize, SpecialFilesContext& context);

  void ConvertForkRecords() override;
  bool ConvertFork(uint32_t fileID, uint8_t forkType, uint8_t* forkData) override;
  bool IsNodeFull(uint32_t number) override {
    return IsFullAsViews<ExtentsOverflowFileLeafNode, ExtentsOverflowFileIndexNode>(number);
  }

  void LoadOverflowExtents(SpecialFile& file) override;
  void CollectExtents(uint32_t fileID, uint8_t forkType, ExtentsDescriptorArray& list) override;
  void DeleteExtentRecords(uint32_t fileID, uint8_t forkType) override;
  void InsertExtentRecord(uint32_t fileID, uint8_t forkType, uint32_t startBlock, const uint8_t* record) override;

  RecordPosition FindFirstExtentRecord(uint32_t fileID, uint8_t forkType);
  void UpdateDestinationForkData(SpecialFile& file);
  void ConvertBadBlockFile();

};

// Extent classes of a fork under conversion.
constexpr uint32_t kKeepClass = 0;
constexpr uint32_t kTranslateClass = 1;
constexpr uint32_t kPartlyOverlapClass = 2;
constexpr uint32_t kMapOverlapClass = 3;
constexpr uint32_t kRelocateClass = 4;

// Tags every extent of the list with its class, splits extents that reach
// out of the overlap area, and makes the list one class: the class its
// handler is chosen by.
uint32_t ClassifyExtents(const HFSPlusRawVolumeManipulator& manipulator, ExtentsDescriptorArray& list);

class CatalogFile : public SpecialFileWithBTree {
 public:
  CatalogFile(HFSPlusRawVolumeManipulator& manipulator, VolumeBitmapConverter& allocation,
              ExtentsOverflowFileInterface& extentsFile, JournalSpecialFile* journalFiles, uint8_t* forkData,
              uint16_t nodeSize, SpecialFilesContext& context);

  bool KeepExtents(uint32_t fileID, ExtentsDescriptorArray& oldList, ExtentsDescriptorArray& newList) override;
  bool TranslateExtents(uint32_t fileID, ExtentsDescriptorArray& oldList, ExtentsDescriptorArray& newList) override;
  bool MapOverlapExtents(uint32_t fileID, ExtentsDescriptorArray& oldList, ExtentsDescriptorArray& newList) override;
  bool RelocateExtents(uint32_t fileID, ExtentsDescriptorArray& oldList, ExtentsDescriptorArray& newList) override;

  void ConvertForkRecords() override;
  bool ConvertFork(uint32_t fileID, uint8_t forkType, uint8_t* forkData) override;
  bool IsNodeFull(uint32_t number) override {
    return IsFullAsViews<CatalogFileLeafNode, CatalogFileIndexNode>(number);
  }

  ExtentsOverflowFileInterface* extentsOverflowFile;
  JournalSpecialFile* journalFiles;

 private:
  // The journal file of this CNID when both journal IDs are known.
  SpecialFile* JournalFileOf(uint32_t fileID);
  bool TakeJournalPlace(SpecialFile& file, ExtentsDescriptorArray& newList);
};

// The attributes tree. Besides rewriting fork records in place it continues
// an attribute fork in extents records of the same file and name when its
// new extents pass eight, so it is searched by key and split like the
// others.
class AttributesFile : public SpecialFileWithBTree {
 public:
  AttributesFile(HFSPlusRawVolumeManipulator& manipulator, VolumeBitmapConverter& allocation,
                 ExtentsOverflowFileInterface& extentsFile, uint8_t* forkData, uint16_t nodeSize,
                 SpecialFilesContext& context);

  void ConvertForkRecords() override;
  bool ConvertFork(uint32_t fileID, uint8_t forkType, uint8_t* forkData) override;
  bool IsNodeFull(uint32_t number) override;

  // Free nodes the conversion may need at most for extents records, from
  // a walk that writes nothing; the constructor refuses the resize when
  // the tree has fewer.
  uint32_t WorstCaseExtraNodes();

  ExtentsOverflowFileInterface* extentsOverflowFile;

 private:
  // The extents records that continue the fork whose record is at
  // (node, index), appended to the list; their number.
  uint32_t GatherContinuation(uint32_t node, uint32_t index, const uint8_t* headKey, ExtentsDescriptorArray& list);
  void DeleteContinuation(const uint8_t* headKey);
  void InsertContinuation(const uint8_t* headKey, uint32_t headStart, ExtentsDescriptorArray& list);
  // The fork's extents as ConvertFork finds them past the record's own.
  ExtentsDescriptorArray continuation_;
};

// Same file and name, whatever the start block.
bool SameAttribute(const uint8_t* a, const uint8_t* b);

}  // namespace hfsplus
}  // namespace resizer
