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
#include <string>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "engine/platform/simple_disk.h"
#include "fsdrivers/framework/mount_handler.h"

// The links of an element of an intrusive list; the list's head is an
// element too, and an empty list's head points at itself.
template <class T>
class LRUList {
 public:
  LRUList() noexcept : prev_(this), next_(this) {}
  LRUList(const LRUList&) = delete;
  LRUList& operator=(const LRUList&) = delete;
  ~LRUList() { Unlink(); }

  bool Linked() const noexcept { return next_ != this; }
  void Unlink() noexcept {
    prev_->next_ = next_;
    next_->prev_ = prev_;
    prev_ = next_ = this;
  }
  // Links `item` right after this node (at the front when this is the head).
  void PushFront(LRUList* item) noexcept {
    item->Unlink();
    item->next_ = next_;
    item->prev_ = this;
    next_->prev_ = item;
    next_ = item;
  }
  LRUList* Next() const noexcept { return next_; }
  LRUList* Prev() const noexcept { return prev_; }
  T* Get() noexcept { return static_cast<T*>(this); }

 private:
  LRUList* prev_;
  LRUList* next_;
};

class FileSystemDriver : public FileSystemMountHandler {
 public:
  // Accounted bytes above which a cache evicts unused blocks.
  static constexpr uint32_t kCacheBudget = 0x400000;

  struct BlockHeader;
  class BackupObject;
  class RestoreObject;
  class DirectoryObject;
  class IteratorObject;
  class FileObject;
  class FileReference;
  class IteratorReference;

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
  virtual void GetSpaceInfo(uint64_t* total, uint64_t* free, uint64_t* available) = 0;
  // `size` counts characters with the terminating zero.
  virtual void GetVolumeLabel(char16_t* buffer, uint32_t size) = 0;
  virtual int32_t CompareNames(const file_identifier* first, const file_identifier* second) = 0;
  // Brings a driver path (or a part of one) to the form lookups compare.
  virtual void NormalizeName(std::u16string& name) { (void)name; }
  virtual bool SupportsBackup() { return false; }
  virtual bool SupportsRestore() { return false; }
  // A new directory object for `id`; 0 is the root.
  virtual DirectoryObject* OpenDirectoryObject(uint64_t id) = 0;

  // Directory resolution. The caller holds the object mutex; the objects
  // stay the driver's.
  DirectoryObject* GetDirectoryObjectById(uint64_t id);
  DirectoryObject* GetDirectoryObject(const std::u16string& path);
  // These take the object mutex themselves.
  void RemoveDirectory(const std::u16string& path);
  void Rename(const std::u16string& oldPath, const std::u16string& newPath);
  void CreateHardLink(const std::u16string& linkPath, const std::u16string& existingPath);
  // One file's spare name and the name it takes, both in `folder`.
  struct FolderRename {
    DirectoryObject* folder;
    std::u16string from, to;
    bool placed;
  };
  // Renames files as one batch, each within its folder, under the held
  // object mutex: every file whole first, then every spare name gone, then
  // the names, which land with the caller's next flush. Moves a driver
  // cannot take stay unplaced; the default takes none (0x4000E).
  virtual void RenameInFolders(std::vector<FolderRename>& moves);
  void CreateSymlink(const std::u16string& linkPath, const std::u16string& target);
  void DestroyOpenObjects() noexcept;
  // For checks: directory objects alive and prefixes cached.
  uint32_t LiveDirectoryObjects() const noexcept { return liveDirectoryObjects_; }
  size_t CachedPrefixes() const noexcept { return nameCache_.size(); }
  void ClearNameCache() noexcept { nameCache_.clear(); }

  // References over driver objects, owned by the caller; made with the
  // object mutex held. A refused open (0x40007) changes no counter.
  static FileReference* MakeFileReference(FileSystemDriver* driver, FileObject* object, bool writable, bool noLock);
  // Takes the iterator object; null makes an ended iterator.
  static IteratorReference* MakeIteratorReference(FileSystemDriver* driver, IteratorObject* object);

  // Back up the entry `entry` of `directory` (the directory itself when
  // null) and restore an entry named `leaf` into `directory`; called and
  // returning with the object mutex held, which they let go of meanwhile.
  void BackupEntry(DirectoryObject* directory, IteratorObject* entry, const struct BackupEntryRequest& request);
  void RestoreEntry(DirectoryObject* directory, const std::u16string& leaf, const struct RestoreEntryRequest& request);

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

  // Whether a block of `first` is cached, and its state (the class it is
  // dirty in among them).
  bool IsCached(uint64_t first, bool* dirty = nullptr, uint32_t* uses = nullptr, uint32_t* writeClass = nullptr);

 protected:
  // Writes every dirty block; the caller holds the cache mutex. A block whose
  // write fails stays dirty; the first failure is thrown as 0x40003 once the
  // class it belongs to is done, and later classes wait for the next sync.
  virtual void SyncCache();
  // Flushes the file objects open for writing, newest first.
  virtual void FlushOpenFiles();
  // A sync writes the adjacent dirty blocks of one class with one write,
  // so a structure cached as several blocks lands as it was written.
  void SetJoinedWrites(bool joined) noexcept { joinedWrites_ = joined; }
  // Classes below `below` name nothing written straight to the device (new
  // bits, say), so a sync may land them in one step with such writes.
  void SetClassesBesideDirectWrites(uint32_t below) noexcept { besideDirect_ = below; }
  // For a driver that logs its changes before they land, from its own
  // SyncCache (the cache mutex held): the dirty blocks in sector order,
  // sectors read and written straight on the device, and its flush.
  std::vector<BlockHeader*> DirtyBlocks() const;
  static uint8_t* BlockData(BlockHeader* header) noexcept {
    return reinterpret_cast<uint8_t*>(header) + sizeof(BlockHeader);
  }
  // `buffer` is aligned to the sector size.
  void ReadSectorsNow(void* buffer, uint64_t first, uint64_t count);
  void WriteSectorsNow(const void* buffer, uint64_t first, uint64_t count);
  void FlushDevice();

 private:
  static void ReturnBlockToCache(FileSystemDriver* driver, BlockHeader* header) noexcept;
  static void DropBlock(FileSystemDriver* driver, BlockHeader* header) noexcept;
  static BlockHeader* HeaderOf(uint8_t* data) noexcept;
  uint32_t AccountedSize(const BlockHeader* header) const noexcept;
  void EvictFromOldest() noexcept;
  // A sync whose failure is kept for the next FlushAll.
  void RunSyncKeepingError() noexcept;
  void KeepError(const Common::Error& e) noexcept;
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
  // Writes sent straight to the device since its last flush, and the lowest
  // class they were sent in: no cached class above it may share their step.
  bool directUnflushed_ = false;
  uint32_t directClass_ = 0;
  uint32_t besideDirect_ = 0;
  Common::Mutex objectMutex_;
  Common::Mutex cacheMutex_;
  bool syncing_;
  bool joinedWrites_ = false;
  Common::Error keptError_;
  FileSystemCache* cache_;

  friend class DirectoryObject;
  friend class FileReference;
  // Directory objects by id, the same most recently used first, and how many exist.
  std::map<uint64_t, DirectoryObject*> directoryObjects_;
  LRUList<DirectoryObject> directoryList_;
  uint32_t liveDirectoryObjects_ = 0;
  std::map<std::u16string, uint64_t> nameCache_;
  LRUList<FileObject> writeOpenList_;
};
