#pragma once
// The processor of ReFS volumes (kind 11): recognises the boot sector,
// follows the superblock to the newest valid checkpoint, checks every
// metadata page it visits against its reference's CRC-64, reads the label
// and the allocator's usage bitmaps, and copies the volume block for block
// with the boot sector's copy in the last sector.
#include <cstdint>
#include <set>

#include "resizer/framework/limited_processors.h"
#include "resizer/refs/refs_page_reference.h"
#include "resizer/refs/refs_structures.h"

namespace resizer {

class ReFSProcessor : public NoResizeFSProcessor {
 public:
  static constexpr uint32_t kKind = 11;

  ReFSProcessor();
  ~ReFSProcessor() override;

  uint32_t GetFSType() const override { return kKind; }
  bool RulesOut() noexcept override;
  // What RulesOut answers, with no processor made.
  static bool Glance(const GlanceRegion& region) noexcept;
  void ReadSuperblock() override;
  void ReadControlStructures(uint32_t mode, const PartitionInformation* known) override;
  void Resize(FSProcessor& source) override;
  void GetBitmap(Bitmap& bitmap) override;

  static FSProcessor* Create();
  static void Register();

  // One leaf or inner entry of a tree node, bounds already checked.
  struct Entry {
    const uint8_t* key;
    uint32_t keyLength;
    uint32_t keyOffset;
    const uint8_t* value;
    uint32_t valueLength;
    uint32_t valueOffset;
    uint16_t flags;
  };

  // Walks one tree depth-first in entry order and shows every leaf record
  // to Visit until it asks to stop.
  class BTreeTraverser {
   public:
    BTreeTraverser(ReFSProcessor& processor, uint64_t identityHigh, uint64_t identityLow)
        : processor_(processor), identityHigh_(identityHigh), identityLow_(identityLow) {}
    virtual ~BTreeTraverser() = default;
    BTreeTraverser(const BTreeTraverser&) = delete;
    BTreeTraverser& operator=(const BTreeTraverser&) = delete;

    // True when a visit asked to stop.
    bool Walk(const refs::PageReference& root);

   protected:
    virtual bool Visit(const Entry& entry) = 0;
    ReFSProcessor& processor_;

   private:
    bool WalkPage(const refs::PageReference& reference, uint32_t depth);

    uint64_t identityHigh_;
    uint64_t identityLow_;
    // Pages met on this walk: a page reached twice is a loop, not a tree.
    std::set<uint64_t> seen_;
  };

  class DataTreeTraverser;
  class VolumeInformationTraverser;
  class ClusterAllocatorTraverser;
  class FreeSpaceCalculator;
  class BitmapCollector;

  uint64_t PageCount() const { return static_cast<uint64_t>(blockCount_) * refs::kPagesPerCluster; }
  const refs::PageReference& TableReference(uint32_t index) const { return tables_[index]; }
  // Page `page` into a sector-aligned 16 KiB buffer.
  void ReadPage(uint64_t page, uint8_t* buffer);

 private:
  void ReadSuperblockPage(uint8_t* superblock);
  void ReadBestCheckpoint(const uint8_t* superblock, uint8_t* best, uint8_t* candidate);
  void TakeTableReferences(const uint8_t* checkpoint);
  void ReadLabel();
  void CountFreeClusters();

  // A copy keeps the source's boot sector out of the copied blocks and
  // writes it last, once everything it describes is on the drive.
  void BlocksRead(const uint32_t* blocks, uint32_t n, uint8_t* buffer) override;

  refs::PageReference tables_[refs::kTableReferences];
  bool holdBootSector_ = false;
  bool bootSectorHeld_ = false;
  Buffer heldBootSector_;
};

}  // namespace resizer
