#pragma once
// The base of every in-program file-system driver: the binding to a run of
// sectors of a device and the block cache through which drivers read and
// change their structures. Drivers made with one cache key share one budget
// and one list of blocks, oldest first.
//
// Dirty blocks carry the driver's write class. A sync writes the classes in
// ascending order, each ascending by first sector, with a device flush after
// each class, so that a cut never lands a class before every earlier one.
#include <atomic>
#include <cstdint>
#include <map>

#include "common/error.h"
#include "common/mutex.h"
#include "engine/platform/simple_disk.h"
#include "fsdrivers/framework/mount_handler.h"

class FileSystemDriver : public FileSystemMountHandler {
 public:
  // Accounted bytes above which a cache evicts unused blocks.
  static constexpr uint32_t kCacheBudget = 0x400000;

  struct BlockHeader;
  class BackupObject;
  class RestoreObject;

  // A counted use of one cached block; copies count once more.
  class BlockRef {
   public:
    BlockRef() noexcept : data_(nullptr) {}
    BlockRef(const BlockRef& other) noexcept;
    BlockRef(BlockRef&& other) noexcept : data_(other.data_) { other.data_ = nullptr; }
    BlockRef& operator=(const BlockRef& other) noexcept;
    BlockRef& operator=(BlockRef&& other) noexcept;
    ~BlockRef() { Reset(); }

    uint8_t* Data() const noexcept { return data_; }
    explicit operator bool() const noexcept { return data_ != nullptr; }
    uint64_t First() const noexcept;
    uint32_t Count() const noexcept;
    // The driver's bytes after the data, zeroed when the block was made.
    uint8_t* Extra() const noexcept;
    void Reset() noexcept;

   private:
    friend class FileSystemDriver;
    explicit BlockRef(uint8_t* data) noexcept : data_(data) {}
    uint8_t* data_;
  };

  // Sits right before a block's data.
  struct BlockHeader {
    BlockHeader* next;
    BlockHeader* prev;
    std::atomic<uint32_t> uses;
    uint8_t dirty;
    uint32_t writeClass;
    FileSystemDriver* owner;
    uint64_t first;
    uint32_t count;
    uint8_t* raw;
  };
  static_assert(sizeof(std::atomic<uint32_t>) == 4, "use counts keep their four bytes");

  // Shared by the drivers of one cache key.
  class FileSystemCache : public ReferenceCount {
   public:
    explicit FileSystemCache(uint32_t key) noexcept;
    uint32_t Key() const noexcept { return key_; }
    uint32_t Bytes() const noexcept { return bytes_; }

   private:
    friend class FileSystemDriver;
    uint32_t key_;
    uint32_t bytes_;
    BlockHeader head_;  // LRU sentinel: head_.next is the oldest
    Common::Mutex mutex_;
  };

  FileSystemDriver(Fdisk::SimpleDisk* device, uint64_t firstSector, uint64_t sectorCount, uint32_t cacheKey);
  ~FileSystemDriver() override;

  void Flush() override { FlushAll(); }
  // Flushes the files open for writing, then syncs; reports a write that
  // failed earlier where no caller could be told.
  virtual void FlushAll();
  virtual const char* GetFileSystemName() = 0;
  virtual uint32_t GetBlockCacheExtraBytes() { return 0; }
  // The request's first word is a four-character code, first character in
  // the lowest byte.
  virtual void Control(uint32_t* request);

  uint64_t SectorCount() const noexcept { return sectorCount_; }
  uint32_t SectorSize() const noexcept { return sectorSize_; }
  uint64_t FirstSector() const noexcept { return firstSector_; }
  FileSystemCache* Cache() const noexcept { return cache_; }
  Common::Mutex& ObjectMutex() noexcept { return objectMutex_; }

  BlockRef GetBlock(uint64_t first, uint64_t count, bool noRead);
  static void ReleaseBlock(BlockRef* block) noexcept;
  // Re-files the block under `newFirst` and marks it dirty in `writeClass`.
  void MarkBlockDirty(BlockRef* block, uint64_t newFirst, uint32_t writeClass = 0);
  void DiscardCachedBlock(uint64_t first);
  void ReadBlocks(void* buffer, uint64_t first, uint64_t count, uint64_t blockSectors, uint64_t blockBase);
  // The buffer is aligned to the sector size.
  void ReadSectors(void* buffer, uint64_t first, uint64_t count);
  // Cached sectors become dirty in `writeClass`; the rest go to the device.
  void WriteBlocks(const void* buffer, uint64_t first, uint64_t count, uint32_t writeClass = 0);
  void RunSync();

  // Whether a block of `first` is cached, and its state; for checks.
  bool IsCached(uint64_t first, bool* dirty = nullptr, uint32_t* uses = nullptr);

 protected:
  // Writes every dirty block; the caller holds the cache mutex. A block whose
  // write fails stays dirty; the first failure is thrown as 0x40003 once the
  // class it belongs to is done, and later classes wait for the next sync.
  virtual void SyncCache();
  // Drivers flush their files open for writing here.
  virtual void FlushOpenFiles() {}

 private:
  static void ReturnBlockToCache(FileSystemDriver* driver, BlockHeader* header) noexcept;
  static void DropBlock(FileSystemDriver* driver, BlockHeader* header) noexcept;
  static BlockHeader* HeaderOf(uint8_t* data) noexcept;
  uint32_t AccountedSize(const BlockHeader* header) const noexcept;
  void EvictFromOldest() noexcept;
  // A sync whose failure is kept for the next FlushAll.
  void RunSyncKeepingError() noexcept;
  void KeepError(const Common::Error& e) noexcept;
  void FlushDevice();
  void FreeBlock(BlockHeader* header) noexcept;
  // Under the cache mutex: the cached block holding `pos` with the sectors of
  // it to use, or null with the sectors up to the next cached block.
  BlockHeader* CoveringBlock(uint64_t pos, uint64_t left, uint64_t& run);

  uint64_t sectorCount_;
  uint32_t sectorSize_;
  std::map<uint64_t, BlockHeader*> blocks_;
  Fdisk::SimpleDisk* io_;
  Fdisk::SimpleDisk* device_;
  uint64_t firstSector_;
  bool writtenOnce_;
  // Writes that reached the device since its last flush.
  bool unflushed_;
  Common::Mutex objectMutex_;
  Common::Mutex cacheMutex_;
  bool syncing_;
  Common::Error keptError_;
  FileSystemCache* cache_;
};
