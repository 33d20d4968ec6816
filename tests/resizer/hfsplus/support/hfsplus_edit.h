#pragma once
// The test side's writer of HFS Plus volumes, from the public format
// description and sharing nothing with the processors: it loads a volume's
// allocation file and the leaf records of its catalog and extents overflow
// trees, edits them, and writes the trees back packed, the allocation file
// and both headers. It grows a volume, fragments a file past the eight
// extents of its record, turns a volume into HFSX with a hot-files tree,
// and makes the damaged volumes the refusals are tested with.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/resizer/hfsplus/support/hfsplus_walk.h"

namespace HfsChecker {

class VolumeEditor {
 public:
  explicit VolumeEditor(const std::string& path);

  // Adds free blocks at the end (moving the alternate header), widening
  // the allocation file when its bits do not reach.
  void Grow(uint32_t extraBlocks);
  // Clears the allocation bits that no structure of the volume owns
  // (xorriso marks its ISO 9660 records inside the HFS+ span as used).
  void FreeUnowned();
  // Moves the file's data fork into `pieces` extents apart from each
  // other, the ones past the eighth in extents overflow records.
  void Fragment(const std::string& path, uint32_t pieces);
  // A resource fork of the file holding bytes, in `pieces` extents apart
  // from each other, those past the eighth in extents overflow records of
  // fork type 0xFF.
  void AddResourceFork(const std::string& path, const std::vector<uint8_t>& bytes, uint32_t pieces);
  // A startup file of `blocks` blocks in `pieces` extents, those past the
  // eighth in extents overflow records.
  void AddStartupFile(uint32_t blocks, uint32_t pieces);
  // An extended attribute of the file or folder at `path`: its value
  // inline, or in a fork of its own cut into `pieces` extents apart from
  // each other, those past the eighth in extents records of the
  // attributes file. The attributes file is made when the volume has none.
  void AddAttribute(const std::string& path, const std::string& name, const std::vector<uint8_t>& value, bool fork,
                    uint32_t pieces = 1);
  // HFSX: signature, version, binary key order (the catalog sorted again);
  // with `hotFiles`, a ".hotfiles.btree" whose records name a few files.
  void MakeHfsx(bool hotFiles);

  enum class Damage {
    BlockInTwoForks,      // one file's extent moved onto another file's blocks
    UnownedAllocation,    // a free block marked in the allocation file
    ForkShortOfOverflow,  // the last overflow record of a fragmented file removed
    CatalogKeyOutOfOrder, // two neighbouring catalog records swapped
    ChildPastTotalNodes,  // an index record of the catalog pointing at totalNodes
    ChildTwice,           // the catalog root's last record pointing at its first record's child
  };
  void Apply(Damage damage);

  // The catalog's leaf records to edit; Save writes them back in this
  // order (SortCatalog puts them in the volume's own order).
  std::vector<Record>& CatalogRecords() {
    catalogTouched_ = true;
    return catalog_.records;
  }
  void SortCatalog();
  // The folder ID of a folder by path; "" is the root.
  uint32_t FolderId(const std::string& path);
  // A file or folder record with empty forks and its thread in folder
  // `parent`, the parent's valence raised; `id` 0 takes nextCatalogID.
  // The catalog is sorted again. Returns the item's ID.
  uint32_t AddItem(uint32_t parent, const std::string& name, bool folder, uint16_t fileMode, const char* fdType = "",
                   const char* fdCreator = "", uint32_t special = 0, uint32_t id = 0);

  // A regular file of `blocks` new contiguous blocks (as they lie) in
  // folder `parent`; returns its ID and, in `start`, its first block.
  uint32_t AddFileWithBlocks(uint32_t parent, const std::string& name, const char* fdType, uint32_t blocks,
                             uint32_t& start);

  // Blocks added to the catalog file until it holds `nodes` nodes; the
  // tree's own count stays, the new nodes lie past it.
  void GrowCatalogFile(uint32_t nodes) { GrowTreeFile(2, nodes); }

  // Writes the trees, the allocation file and both headers.
  void Save();

 private:
  struct Tree {
    BTreeHeader header;
    std::vector<Record> records;
  };
  std::vector<Extent> Allocate(uint32_t count, uint32_t after);
  void GrowTreeFile(int forkIndex, uint32_t nodes);
  // Moves a data fork (80 bytes as on disk) of file `id` into `pieces`
  // extents apart from each other.
  void FragmentFork(uint8_t* fork, uint32_t id, uint32_t pieces, uint8_t forkType = 0);
  // New contiguous blocks at the end of a special file of the header.
  void AppendForkExtent(int forkIndex, uint32_t blocks);
  void WriteTree(int forkIndex, Tree& tree, bool binary);
  void WriteFileBytes(const std::vector<Extent>& extents, uint64_t position, const std::vector<uint8_t>& bytes);
  std::vector<Extent> HeaderForkExtents(int forkIndex) const;
  Record* FindItem(const std::string& path);
  Record* FindById(uint32_t id, int16_t type);
  bool Binary() const;

  std::string path_;
  std::unique_ptr<VolumeFile> volume_;
  std::vector<uint8_t> header_;
  uint32_t blockSize_ = 0;
  uint32_t totalBlocks_ = 0;
  std::vector<bool> bitmap_;
  Tree catalog_, extents_, attributes_;
  bool catalogTouched_ = false, extentsTouched_ = false, attributesTouched_ = false;
};

}  // namespace HfsChecker
