#pragma once
// The walk of the directory tree that asks a file filter which entries to
// keep, and the per-inode digests an incremental copy compares with those
// of the copy before: the items the walk carries, the visitors that digest
// an inode and turn a directory's entries into items, and the entry shown
// to the filter.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "resizer/ext2/ext2_processor.h"
#include "resizer/ext2/inode_processors.h"
#include "resizer/framework/containers.h"
#include "resizer/framework/file_filter.h"

namespace resizer {

constexpr uint32_t kDigestBytes = 16;

// One directory entry, or a reserved inode the walk starts from.
struct Ext2fsProcessor::TraversalItem {
  // 0: included alone; 1: the root; 2: with everything below, unasked;
  // 3: the filter decides; 4: included when something below is.
  enum Kind : uint32_t { kAlone = 0, kRoot = 1, kSubtree = 2, kAsk = 3, kIfAnyBelow = 4 };

  // The block to read next for this item; 0: nothing, handle at once.
  uint32_t keyBlock = 0;
  uint32_t index = 0;
  uint32_t parent = 0;
  uint32_t kind = 0;
  uint8_t fileType = 0;
  bool loaded = false;
  std::vector<uint8_t> inode;
  bool hasPath = false;
  std::u16string path;
};

// What a walk or a digest run keeps while it runs.
struct Ext2fsProcessor::TraversalState {
  struct Postponed {
    uint32_t parent = 0;
    uint32_t pending = 0;
    uint32_t attributeBlock = 0;
    uint8_t digest[kDigestBytes] = {};
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
  };
  struct DigestRecord {
    uint32_t index;
    uint8_t digest[kDigestBytes];
  };

  FileFilter* filter = nullptr;
  void* context = nullptr;
  // Digests are recorded only inside a digest run.
  bool hashing = false;
  std::vector<uint64_t> changedFiles;
  const Bitmap* previous = nullptr;
  const uint8_t* previousDigests = nullptr;
  std::unique_ptr<BitmapCounter> rank;
  Bitmap* unchanged = nullptr;
  std::vector<DigestRecord> digests;

  Buffer cached;
  uint32_t cachedBlock = 0xFFFFFFFF;
  uint32_t position = 0;
  std::multimap<std::pair<uint32_t, uint32_t>, std::unique_ptr<TraversalItem>> queue;
  std::map<uint32_t, Postponed> postponed;

  // Empties what one walk or run filled; the filter stays.
  void Clear() {
    changedFiles.clear();
    changedFiles.shrink_to_fit();
    previous = nullptr;
    previousDigests = nullptr;
    rank.reset();
    unchanged = nullptr;
    digests.clear();
    digests.shrink_to_fit();
    cached.Free();
    cachedBlock = 0xFFFFFFFF;
    position = 0;
    queue.clear();
    postponed.clear();
    hashing = false;
  }
};

class Ext2fsProcessor::IncrementalHashInodeProcessorBase : public InodeProcessor {
 public:
  IncrementalHashInodeProcessorBase(Ext2fsProcessor& processor, uint32_t index, uint32_t bitmapState,
                                    const uint8_t* inode);
  ~IncrementalHashInodeProcessorBase() override;
  uint32_t ProcessBlock(uint32_t block, const uint8_t* contents) override;
  uint32_t ProcessRun(uint32_t first, uint32_t count, uint8_t unwritten) override;
  void BeginInode(const uint8_t* inode, uint32_t inodeSize) override;
  void InodeStarted() override {}
  void InodeFinished() override {}
  // The digest, when the inode has blocks besides its attribute block.
  bool Finish(uint8_t* digest);

  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  void* md5 = nullptr;
  uint8_t collectMetadata = 0;
};

// The digest run over every inode in use: also marks what each one uses.
class Ext2fsProcessor::IncrementalHashInodeProcessor : public IncrementalHashInodeProcessorBase {
 public:
  using IncrementalHashInodeProcessorBase::IncrementalHashInodeProcessorBase;
  uint32_t ProcessBlock(uint32_t block, const uint8_t* contents) override;
  void InodeStarted() override;
};

// Digests an item's inode and turns a walked directory's entries into items.
class Ext2fsProcessor::TraverseInodeProcessor : public IncrementalHashInodeProcessorBase {
 public:
  TraverseInodeProcessor(Ext2fsProcessor& processor, TraversalItem& item);
  uint32_t ProcessBlock(uint32_t block, const uint8_t* contents) override;

  TraversalItem& item;
  uint8_t childIncluded = 0;
  uint32_t pendingChildren = 0;

 private:
  void WalkDirectoryBlock(uint32_t block);
  Buffer directory_;
};

// One entry as the file filter sees it; the inode is read only when asked
// for something that needs it.
class Ext2fsProcessor::FileInfo : public BackupFileInfo {
 public:
  FileInfo(Ext2fsProcessor& processor, TraversalItem& item) : processor_(processor), item_(item) {}
  void Next() override;
  const char16_t* GetName() override;
  uint64_t GetSize() override;
  uint64_t GetAllocatedSize() override;
  uint32_t IsDirectory() override;
  int64_t GetModificationTime() override;
  int64_t GetCreationTime() override;
  int64_t GetAccessTime() override;
  int32_t GetMode() override;
  bool IsHidden() override;
  int32_t GetUid() override;
  int32_t GetGid() override;
  uint32_t GetLinkCount() override;
  uint32_t GetDeviceMajor() override;
  uint32_t GetDeviceMinor() override;
  uint64_t GetFileId() override;
  uint32_t GetFilterContext() override;
  const char16_t* GetPath() override;

 private:
  // The item's inode, or none when it cannot be read.
  const uint8_t* Inode();
  bool IsDevice();

  Ext2fsProcessor& processor_;
  TraversalItem& item_;
  std::u16string name_;
};

}  // namespace resizer
