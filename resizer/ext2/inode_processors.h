#pragma once
// The visitors that every inode pass of the ext2 processor hands to the
// block-map walk: what a pass does with a file's blocks lives in its
// visitor.
#include <cstdint>
#include <vector>

#include "resizer/ext2/block_list.h"
#include "resizer/ext2/ext2_processor.h"

namespace resizer {

class Ext2fsProcessor::InodeBlocksProcessor {
 public:
  explicit InodeBlocksProcessor(Ext2fsProcessor& processor) : processor(processor) {}
  virtual ~InodeBlocksProcessor() = default;
  InodeBlocksProcessor(const InodeBlocksProcessor&) = delete;
  InodeBlocksProcessor& operator=(const InodeBlocksProcessor&) = delete;

  // Contents are given for an indirect block, none for a data block.
  virtual uint32_t ProcessBlock(uint32_t block, const uint8_t* contents) = 0;
  virtual uint32_t ProcessRun(uint32_t first, uint32_t count, uint8_t unwritten);
  virtual void ProcessAttributeBlock(uint32_t block);
  virtual void BeginInode(const uint8_t* inode, uint32_t inodeSize);

  uint32_t logicalBlock = 0;
  uint32_t visitedBlocks = 0;
  uint32_t dataBlocks = 0;
  // Where set, the walk notes every block it hands on (block << 1, and 1
  // for an indirect block), or hands on such a list instead of reading
  // the block map again.
  std::vector<uint64_t>* recorded = nullptr;
  const std::vector<uint64_t>* replay = nullptr;
  Ext2fsProcessor& processor;
};

class Ext2fsProcessor::InodeLocationProcessor : public InodeBlocksProcessor {
 public:
  InodeLocationProcessor(Ext2fsProcessor& processor, BlockList& result, uint8_t check)
      : InodeBlocksProcessor(processor), result(result), check(check) {}
  uint32_t ProcessBlock(uint32_t block, const uint8_t* contents) override;
  uint32_t ProcessRun(uint32_t first, uint32_t count, uint8_t unwritten) override;

  BlockList& result;
  uint8_t check;
};

class Ext2fsProcessor::InodeProcessor : public InodeBlocksProcessor {
 public:
  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kInUse = 1;
  static constexpr uint32_t kDeletedOrphan = 2;

  InodeProcessor(Ext2fsProcessor& processor, uint32_t index, uint32_t bitmapState, const uint8_t* inode)
      : InodeBlocksProcessor(processor), index(index), bitmapState(bitmapState), inode(inode) {}
  virtual void InodeStarted() = 0;
  virtual void InodeFinished() = 0;

  uint32_t index;
  uint32_t bitmapState;
  const uint8_t* inode;
};

class Ext2fsProcessor::FreeBlocksInodeProcessor : public InodeProcessor {
 public:
  using InodeProcessor::InodeProcessor;
  uint32_t ProcessBlock(uint32_t block, const uint8_t* contents) override;
  void InodeStarted() override {}
  void InodeFinished() override {}
};

class Ext2fsProcessor::FreeLeafsInodeProcessor : public InodeProcessor {
 public:
  using InodeProcessor::InodeProcessor;
  uint32_t ProcessBlock(uint32_t block, const uint8_t* contents) override;
  void InodeStarted() override {}
  void InodeFinished() override {}
};

// Block ownership, attribute blocks, statistics and size checks.
class Ext2fsProcessor::FastCheckInodeProcessor : public InodeProcessor {
 public:
  using InodeProcessor::InodeProcessor;
  uint32_t ProcessBlock(uint32_t block, const uint8_t* contents) override;
  // The data blocks [first, first + count) at once, as ProcessBlock would
  // take them one by one.
  uint32_t ProcessRun(uint32_t first, uint32_t count, uint8_t unwritten) override;
  void InodeStarted() override;
  void InodeFinished() override;

  uint32_t logicalSize = 0;
};

// Adds the parsing of directory blocks and the counting of links.
class Ext2fsProcessor::DirectoryCheckInodeProcessor : public FastCheckInodeProcessor {
 public:
  using FastCheckInodeProcessor::FastCheckInodeProcessor;
  uint32_t ProcessBlock(uint32_t block, const uint8_t* contents) override;
  // A directory's or a symbolic link's blocks one by one (their contents
  // are read); a file's at once.
  uint32_t ProcessRun(uint32_t first, uint32_t count, uint8_t unwritten) override;
  void InodeStarted() override;
  virtual void WriteDirectoryBlock(uint32_t index, uint32_t block, const uint8_t* contents) = 0;
};

// Adds the text of slow symbolic links; changed directory blocks stay in
// memory.
class Ext2fsProcessor::FullCheckInodeProcessor : public DirectoryCheckInodeProcessor {
 public:
  using DirectoryCheckInodeProcessor::DirectoryCheckInodeProcessor;
  uint32_t ProcessBlock(uint32_t block, const uint8_t* contents) override;
  void WriteDirectoryBlock(uint32_t, uint32_t, const uint8_t*) override {}
};

// Writes changed directory blocks back: the entries that named inodes left
// out of a selection are gone on disk.
class Ext2fsProcessor::FixCheckInodeProcessor : public DirectoryCheckInodeProcessor {
 public:
  using DirectoryCheckInodeProcessor::DirectoryCheckInodeProcessor;
  void WriteDirectoryBlock(uint32_t index, uint32_t block, const uint8_t* contents) override;
};

class Ext2fsProcessor::IndirectsBuilder : public InodeBlocksProcessor {
 public:
  IndirectsBuilder(Ext2fsProcessor& processor, uint8_t* inode, BlockList& list, uint8_t dryRun)
      : InodeBlocksProcessor(processor), inode(inode), list(list), dryRun(dryRun) {}
  // Writes an indirect block unless this is a dry run.
  uint32_t ProcessBlock(uint32_t block, const uint8_t* contents) override;
  virtual uint32_t GetIndirectCount() const = 0;
  virtual void Build(const uint32_t* indirects, uint32_t count) = 0;

  uint8_t* inode;
  uint32_t blockSize = 0;
  BlockList& list;
  uint8_t dryRun;
  uint32_t indirectCount = 0;
};

// Data-block numbers in logical order under the single-indirect block and
// the blocks after it, which the double- and triple-indirect blocks name.
class Ext2fsProcessor::LegacyIndirectsBuilder : public IndirectsBuilder {
 public:
  LegacyIndirectsBuilder(Ext2fsProcessor& processor, uint8_t* inode, BlockList& list, uint8_t dryRun);
  uint32_t GetIndirectCount() const override { return indirectCount; }
  void Build(const uint32_t* indirects, uint32_t count) override;
};

}  // namespace resizer
