#pragma once
// A sector device that shows a journalled volume as it will be after its
// journal is replayed: blocks whose newest committed copies sit in the
// journal are read from there. Only reads are accepted, and the copies go
// home only when asked.
#include <cstdint>

#include "common/error.h"
#include "engine/platform/simple_disk.h"
#include "resizer/ext2/journal_block_list.h"

namespace resizer {

class JournalReplayDisk : public Fdisk::SimpleDisk {
 public:
  // Writes every remapped block to its home location; the list is then empty.
  virtual Common::Error WriteBlocksHome() = 0;
  // Gives an escaped block back its first four bytes.
  virtual void UnescapeBlock(uint8_t* block) = 0;
};

class BlockRemapDisk : public JournalReplayDisk {
 public:
  // `start`: the absolute sector of the volume's block 0 on `inner`, which
  // must outlive this device. Takes the list's entries.
  BlockRemapDisk(Fdisk::SimpleDisk* inner, uint64_t start, uint32_t sectorsPerBlock, JournalBlockList& list);

  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override;
  Common::Error WriteBlocksHome() override;
  void UnescapeBlock(uint8_t* block) override;

  const JournalBlockList& List() const { return list_; }

 protected:
  void Read(uint64_t first, void* buffer, uint64_t count);
  void ReadInner(uint64_t first, void* buffer, uint64_t count);
  void WriteInner(uint64_t first, const void* buffer, uint64_t count);
  void MoveHome();
  void Barrier();

  uint32_t sectorsPerBlock_;
  uint64_t start_;
  Fdisk::SimpleDisk* inner_;
  JournalBlockList list_;
};

class Ext3BlockRemapDisk : public BlockRemapDisk {
 public:
  Ext3BlockRemapDisk(Fdisk::SimpleDisk* inner, uint64_t start, uint32_t sectorsPerBlock, JournalBlockList& list,
                     uint32_t journalSuperblockBlock, uint32_t nextSequence);

  Common::Error WriteBlocksHome() override;
  void UnescapeBlock(uint8_t* block) override;

 private:
  uint32_t journalSuperblockBlock_;
  uint32_t nextSequence_;
};

}  // namespace resizer
