#pragma once
// Driver of ext2, ext3 and ext4 volumes: the superblock and its feature
// policy, group descriptors, inodes, indirect and extent block maps,
// directories and files. Volumes without metadata checksums are changed:
// on ext3, each sync's metadata is logged and committed in the journal
// before it lands in place; elsewhere in place in the order of the write
// classes, every change ending behind a device barrier. The rest are read
// only. Files back up with their extended attributes and ACLs.
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fsdrivers/extfs/extfs_journal.h"
#include "fsdrivers/framework/posix_adaptor.h"

namespace extfs {

constexpr uint32_t kRootInode = 2;
// Deepest extent tree accepted; the on-disk depth field allows no more in practice.
constexpr uint32_t kMaxExtentDepth = 5;

[[noreturn]] void Fail(uint64_t tag, uint32_t code);
#define EXTFS_FAIL(code) ::extfs::Fail(COMMON_LINE_TAG, code)
#define EXTFS_CORRUPTED() ::extfs::Fail(COMMON_LINE_TAG, Common::kErrFileCorrupted)
// Maps a change would rely on disagree: refused with the message-table text
// that names the checker.
constexpr uint32_t kMsgNeedsCheck = 7845;
[[noreturn]] void NeedsCheck(uint64_t tag);
#define EXTFS_NEEDS_CHECK() ::extfs::NeedsCheck(COMMON_LINE_TAG)
// Bits set among the first `bits` of a bitmap.
uint64_t CountSetBits(const uint8_t* map, uint32_t bits) noexcept;

// Seconds since 1970 (signed) and the nanoseconds of an inode time.
struct InodeTime {
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;
  // Milliseconds since 1970, rounded down; before 1970 as two's complement.
  uint64_t Milliseconds() const noexcept;
};

// An inode time from its 32-bit field and, when the inode has one, its
// extra field (two epoch bits, then nanoseconds).
InodeTime DecodeInodeTime(uint32_t low, const uint32_t* extra) noexcept;
// The inverse: milliseconds (two's complement before 1970) as the 32-bit
// field and the extra field; without one the seconds are clamped to the
// signed 32-bit range.
void EncodeInodeTime(uint64_t milliseconds, bool hasExtra, uint32_t* low, uint32_t* extra) noexcept;

// Classes of the driver's writes, synced in this order so that a cut leaves
// no entry naming a free inode and no inode naming a free block.
enum WriteClass : uint32_t {
  kWriteData = 1,          // file data, new map and directory blocks
  kWriteNewBits = 2,       // bitmaps gaining set bits
  kWriteInodes = 3,        // inodes in use, changed map blocks
  kWriteGainEntries = 4,   // directory blocks gaining entries, a directory grown
  kWriteLoseEntries = 5,   // directory blocks only losing entries
  kWriteReleased = 6,      // inodes released
  kWriteFreedBits = 7,     // bitmaps losing bits
  kWriteCounts = 8         // descriptors and the superblock
};

// The bytes of one on-disk inode, shared by every object over it.
struct InodeRecord {
  std::vector<uint8_t> raw;
};

class ExtfsDriver;

// A copy of one on-disk inode with the fields the readers use.
class ExtfsInode {
 public:
  // Node types shared with the framework's node-creating operations.
  enum Type : uint32_t {
    kRegular = 0,
    kCharDevice = 1,
    kBlockDevice = 2,
    kFifo = 3,
    kSocket = 4,
    kSymlink = 5,
    kDirectory = 128
  };

  ExtfsInode(ExtfsDriver* driver, uint32_t number);
  ExtfsInode(ExtfsDriver* driver, uint32_t number, std::shared_ptr<InodeRecord> record)
      : driver_(driver), number_(number), record_(std::move(record)) {}

  uint32_t Number() const noexcept { return number_; }
  uint16_t Mode() const noexcept;
  // Unknown type bits are corrupt.
  uint32_t NodeType() const;
  bool IsDirectory() const noexcept { return (Mode() & 0xF000) == 0x4000; }
  uint32_t Flags() const noexcept;
  uint64_t Size() const noexcept;
  uint32_t LinkCount() const noexcept;
  uint32_t Uid() const noexcept;
  uint32_t Gid() const noexcept;
  // Bytes the inode holds on the volume.
  uint64_t AllocatedBytes() const;
  // Index 0 access, 1 change, 2 modification, 3 creation.
  InodeTime Time(int index) const noexcept;
  uint64_t XattrBlock() const noexcept;
  void DeviceNumbers(uint32_t* major, uint32_t* minor) const noexcept;
  // Whether the target sits in the block-map area.
  bool IsFastSymlink() const noexcept;
  // The target of a symbolic link, as stored.
  std::string LinkTarget() const;
  const uint8_t* BlockArea() const noexcept { return Raw() + 0x28; }
  const uint8_t* Raw() const noexcept { return record_->raw.data(); }
  uint8_t* MutableBlockArea() noexcept { return record_->raw.data() + 0x28; }
  uint8_t* MutableRaw() noexcept { return record_->raw.data(); }
  // Whether the inode holds 512-byte units on top of its data (map or
  // xattr blocks, data blocks): an inode without any has an empty map.
  uint64_t BlockCount() const noexcept;

  // Changes to the shared copy; `Store` puts it in its inode-table block.
  void SetMode(uint16_t mode) noexcept;
  void SetFlags(uint32_t flags) noexcept;
  void SetSize(uint64_t size) noexcept;
  void SetLinkCount(uint32_t count) noexcept;
  void SetOwner(uint32_t uid, uint32_t gid) noexcept;
  void SetTime(int index, uint64_t milliseconds) noexcept;
  // Modification, creation and access as given; the change time now.
  void SetTimes(uint64_t modification, uint64_t creation, uint64_t access, uint64_t now) noexcept;
  void SetDeletionTime(uint32_t seconds) noexcept;
  // The block holding the attributes that do not fit in the inode (0: none).
  void SetXattrBlock(uint64_t block) noexcept;
  // Volume blocks gained (positive) or given back (negative).
  void AdjustBlocks(int64_t blocks);
  void Store(uint32_t writeClass);

  // The volume block of logical block `logical` (0 for a hole) and how many
  // blocks from there on map the same way (holes included), at least 1.
  uint64_t LookupRun(uint64_t logical, uint64_t* count) const;

 private:
  ExtfsDriver* driver_;
  uint32_t number_;
  std::shared_ptr<InodeRecord> record_;
};

// Maps an inode's logical blocks; one object of each kind serves the volume.
class BlockMap {
 public:
  virtual ~BlockMap() = default;
  virtual uint64_t LookupRun(const ExtfsInode& inode, uint64_t logical, uint64_t* count) = 0;
  // An empty map in the inode's map area.
  virtual void InitMap(ExtfsInode& inode) = 0;
  // Maps hole `logical` to a new block near `goal`; the inode's block count
  // grows by every block taken (map blocks too). Answers the data block.
  virtual uint64_t Map(ExtfsInode& inode, uint64_t logical, uint64_t goal) = 0;
  // Unmaps every block from `first` on, map blocks left empty too, adding
  // the volume runs to `freed`; the caller frees them once the inode is
  // stored. Answers how many blocks were unmapped.
  virtual uint64_t Unmap(ExtfsInode& inode, uint64_t first, std::vector<std::pair<uint64_t, uint64_t>>* freed) = 0;
};

class IndirectBlockMap : public BlockMap {
 public:
  explicit IndirectBlockMap(ExtfsDriver* driver) noexcept : driver_(driver) {}
  uint64_t LookupRun(const ExtfsInode& inode, uint64_t logical, uint64_t* count) override;
  void InitMap(ExtfsInode& inode) override;
  uint64_t Map(ExtfsInode& inode, uint64_t logical, uint64_t goal) override;
  uint64_t Unmap(ExtfsInode& inode, uint64_t first, std::vector<std::pair<uint64_t, uint64_t>>* freed) override;

 private:
  ExtfsDriver* driver_;
};

class ExtentTreeMap : public BlockMap {
 public:
  // A leaf's extent; a length above 32768 marks it unwritten.
  struct Extent {
    uint32_t first;
    uint32_t length;
    uint64_t start;
  };
  // One node on the way from the root: block 0 is the inode's own area;
  // `at` the entry taken there.
  struct Step {
    uint64_t block;
    int32_t at;
  };
  explicit ExtentTreeMap(ExtfsDriver* driver) noexcept : driver_(driver) {}
  uint64_t LookupRun(const ExtfsInode& inode, uint64_t logical, uint64_t* count) override;
  void InitMap(ExtfsInode& inode) override;
  uint64_t Map(ExtfsInode& inode, uint64_t logical, uint64_t goal) override;
  uint64_t Unmap(ExtfsInode& inode, uint64_t first, std::vector<std::pair<uint64_t, uint64_t>>* freed) override;

 private:
  // Puts the 12-byte entries `adds` at `place` of node `level` of `path`,
  // after pointing entry `replace` (when not negative) at `replacement`. A
  // full node grows the tree: every new block is written before a node
  // names it, and a block replaced by two is given back last.
  void PutEntries(ExtfsInode& inode, const std::vector<Step>& path, size_t level, uint32_t place,
                  const std::vector<uint8_t>& adds, int32_t replace, uint64_t replacement, int64_t* taken);

  // Block `want` of extent `unwritten` (the leaf entry `path` ends at)
  // becomes written: the extent splits around it. Answers its volume block.
  uint64_t MarkWritten(ExtfsInode& inode, const std::vector<Step>& path, const Extent& unwritten, uint32_t want);

  ExtfsDriver* driver_;
};

// One group's descriptor fields.
struct GroupDescriptor {
  uint64_t blockBitmap = 0;
  uint64_t inodeBitmap = 0;
  uint64_t inodeTable = 0;
  uint32_t freeBlocks = 0;
  uint32_t freeInodes = 0;
  uint32_t usedDirectories = 0;
  uint16_t flags = 0;
  uint16_t checksum = 0;
  uint32_t unusedInodes = 0;
};

// Holds the journal-replay view a driver reads through; a base listed
// before the driver's own, so that the view outlives the block cache's
// last use of it.
struct ReplayViewHolder {
  std::unique_ptr<Fdisk::SimpleDisk> view;
};

class ExtfsDriver : private ReplayViewHolder, public FileSystemDriverPosix {
 public:
  class ExtfsDirectory;
  class ExtfsIterator;
  class ExtfsFile;

  // Kinds, as the shared file-system type numbers.
  static constexpr uint32_t kExt4 = 4, kExt3 = 5, kExt2 = 6;

  ExtfsDriver(Fdisk::SimpleDisk* device, uint64_t firstSector, uint64_t sectorCount, uint32_t cacheKey,
              const uint8_t* filter, uint32_t filterBits);
  // Over `view`, a journal-replay view of the region (sector 0 its first),
  // which the driver then owns; read-only whatever the features say.
  ExtfsDriver(std::unique_ptr<Fdisk::SimpleDisk> view, uint64_t sectorCount, uint32_t cacheKey,
              const uint8_t* filter, uint32_t filterBits);
  bool ReadsThroughReplay() const noexcept { return replayed_; }
  ~ExtfsDriver() override;

  void FlushAll() override;
  // "BTCH": the changes up to the volume's next flush ("DMNT") may land in
  // one ordered sync, on a journaled volume in transactions of many
  // changes each (word 1, when not 0, bounds the blocks one gathers); a
  // file's flush in between syncs nothing.
  void Control(uint32_t* request) override;
  void GetSpaceInfo(uint64_t* total, uint64_t* free, uint64_t* available) override;
  void GetVolumeLabel(char16_t* buffer, uint32_t size) override;
  bool SupportsBackup() override { return true; }
  DirectoryObject* OpenDirectoryObject(uint64_t id) override;
  const char* GetFileSystemName() override;

  bool IsReadOnly() const noexcept { return readOnly_; }
  uint32_t Kind() const noexcept { return kind_; }
  uint32_t BlockSize() const noexcept { return blockSize_; }
  uint64_t BlocksCount() const noexcept { return blocksCount_; }
  uint64_t FreeBlocks() const noexcept { return freeBlocks_; }
  uint32_t InodesCount() const noexcept { return inodesCount_; }
  uint32_t InodeSize() const noexcept { return inodeSize_; }
  uint32_t GroupCount() const noexcept { return groupCount_; }
  uint32_t IncompatFeatures() const noexcept;
  uint32_t RoCompatFeatures() const noexcept;
  bool HasFileType() const noexcept { return (IncompatFeatures() & 0x0002) != 0; }
  const uint8_t* Superblock() const noexcept { return superblock_; }
  const std::u16string& Label() const noexcept { return label_; }
  const GroupDescriptor& Group(uint32_t group) const;
  // The 16-byte seed and the default hash version.
  const uint8_t* HashSeed() const noexcept { return superblock_ + 0xEC; }
  uint8_t DefaultHashVersion() const noexcept { return superblock_[0xFC]; }
  // Superblock flag 0x0002: names hash with unsigned bytes.
  bool UnsignedHashes() const noexcept;

  // One block through the cache; a block outside the volume is corrupt.
  BlockRef ReadBlock(uint64_t block);
  // A run of blocks into `buffer`, cached ones from the cache.
  void ReadBlocksInto(void* buffer, uint64_t first, uint64_t count);
  // The block and byte offset holding inode `number` (1-based).
  void LocateInode(uint32_t number, uint64_t* block, uint32_t* offset);
  BlockMap& GetBlockMap(uint32_t inodeFlags);
  bool IsInodeExcluded(uint32_t index) const noexcept;

  // Tests and the fuzzer: groups whose descriptor checksum was wrong.
  uint32_t BadGroupChecksums() const noexcept { return badChecksums_; }
  // Whether changes go through the volume's journal (on ext4, those of a
  // batch).
  bool Journaled() const noexcept { return journal_ != nullptr || batchJournal_ != nullptr; }
  // Tests: transactions committed since the mount.
  uint32_t Transactions() const noexcept { return transactions_; }

  // ---- changes ----
  // Fails with "The file is read-only." on a volume that is not changed.
  void RequireWritable() const;
  // The shared copy of inode `number`: from the cache of recent inodes, or
  // read (`fresh`: zeroed, for a new inode).
  std::shared_ptr<InodeRecord> CachedInode(uint32_t number, bool fresh);
  size_t CachedInodes() const noexcept { return inodeCache_.size(); }
  // Whether objects beyond the `mine` copies the caller holds share inode
  // `number` (an open file, a directory object, an iterator on its entry).
  bool InodeHeldElsewhere(uint32_t number, long mine) const noexcept;
  // Block `block` to change in `writeClass`, read first unless `read` is
  // false (then zeroed). A block already dirty in another class is synced
  // first, so that no change reaches the disk before its class.
  BlockRef Modify(uint64_t block, uint32_t writeClass, bool read = true);
  // Whether block `block` waits in the cache to lose entries: gaining one
  // there would sync it first.
  bool PendingLoss(uint64_t block) const {
    const auto found = pending_.find(block);
    return found != pending_.end() && found->second == kWriteLoseEntries;
  }
  // The descriptors and the superblock, then a sync with barriers: the end
  // of every change.
  void Commit();
  // Whole data blocks from `first` on, to the device (or the cached copy).
  void WriteDataBlocks(const void* buffer, uint64_t first, uint64_t count);
  // A commit once the blocks changed since the last one fill half the
  // cache; file writes between end with the file's flush.
  void CommitWhenLarge();
  // How many changed blocks a batch gathers before it commits them.
  size_t BatchTransactionBlocks() const;
  // A free block, the first at or after `goal` (wrapping around the
  // volume); 0x40004 when there is none.
  uint64_t AllocateBlock(uint64_t goal);
  // Blocks and inodes given back go free at the next commit, so that nothing
  // reuses them in the change that let them go.
  void FreeBlocks(uint64_t first, uint64_t count);
  // A free inode for a child of `parent`; 0x40004 when there is none.
  uint32_t AllocateInode(uint32_t parent, bool directory);
  void FreeInode(uint32_t number, bool directory);
  // The first block of the group holding inode `number`: a goal for its data.
  uint64_t InodeGoal(uint32_t number) const;
  uint16_t DefaultExtraInodeSize() const noexcept;
  // Bumped on every change of directory `inode`, so that other objects over
  // it drop their name index.
  uint64_t DirectoryGeneration(uint32_t inode) const;
  void DirectoryChanged(uint32_t inode);
  uint64_t NowMs() const;

 private:
  void Mount();
  void ReadSuperblock();
  void CheckGeometry();
  void LoadGroupDescriptors();
  uint64_t DescriptorBlock(uint32_t block) const;
  bool GroupHasSuperblock(uint32_t group) const noexcept;
  uint16_t DescriptorChecksum(uint32_t group, const uint8_t* descriptor) const;
  // Stores group `g`'s counts and flags into its raw descriptor and marks it.
  void UpdateGroup(uint32_t g);
  void WriteGroupDescriptors();
  void WriteSuperblock();
  void ApplyFrees();
  void ClearBlockBits(uint64_t first, uint64_t count);
  void ClearInodeBit(uint32_t number, bool directory);
  // The block bitmap of a group whose bitmap was never initialised.
  void BuildUninitBlockBitmap(uint32_t group, uint8_t* bitmap) const;
  BlockRef BlockBitmapForChange(uint32_t group, uint32_t writeClass);
  BlockRef InodeBitmapForChange(uint32_t group, uint32_t writeClass);
  bool GdtChecksums() const noexcept { return (RoCompatFeatures() & 0x10) != 0; }
  // ---- checks of the maps a change relies on (extfs_map_checks.cpp) ----
  // The descriptors' and the superblock's counts against the totals, at mount.
  void CheckTotals();
  // Group `g`'s free counts against its bitmaps, once a mount.
  void CheckBlockCount(uint32_t g, const uint8_t* bitmap, uint32_t length);
  void CheckInodeCount(uint32_t g, const uint8_t* bitmap);
  // A block the bitmap calls free that the volume's own structures, the
  // journal or the directory being changed still hold.
  void CheckFreeBlock(uint64_t block);
  // An inode the bitmap calls free that is still linked.
  void CheckFreeInode(uint32_t number, uint32_t group, uint32_t bit);
  void LoadHeldBlocks();
  void AddInodeBlocks(uint32_t number, std::vector<std::pair<uint64_t, uint64_t>>* runs);
  void NoteChangedDirectory(uint32_t directory);
  void ForgetHeldBlock(uint64_t block);
  // The internal journal, when the volume has one and it can be written:
  // a journal of a kind not written here, or holding a log to replay,
  // leaves the volume read-only.
  void OpenJournal();
  // A sync the driver asks for writes every class; one the cache asks for
  // to make room (eviction, a last release) writes the data alone, so that
  // no change lands half made.
  struct WholeSync {
    explicit WholeSync(bool* flag) noexcept : flag_(flag), was_(*flag) { *flag = true; }
    ~WholeSync() { *flag_ = was_; }
    bool* flag_;
    bool was_;
  };
  void SyncWhole() {
    WholeSync whole(&wholeSync_);
    RunSync();
  }
  // With a journal: each transaction's data in place with its logged
  // metadata behind one barrier, its commit behind another, the metadata in
  // place after; the log emptied outside a batch. Without one, the classes
  // in order.
  void SyncCache() override;
  // Logs `headers` (metadata, in class order) as one transaction with
  // `data` in place before its commit, then writes them in place.
  void WriteTransaction(const std::vector<BlockHeader*>& headers, const std::vector<BlockHeader*>& data);
  void WriteInPlace(const std::vector<BlockHeader*>& headers, bool recovering);
  void WriteJournalBlocks(const std::vector<const JournalWrite*>& writes);
  // Lands what the log holds in place and empties it; `last` also clears
  // the volume's recovery flag.
  void EmptyLog(bool last);
  // Whether a block of the sectors is one the log holds a copy of.
  bool LogHoldsAny(uint64_t firstSector, uint64_t sectors) const;
  // The superblock on the device with the journal's recovery flag set or
  // cleared, the rest as it lies there.
  void MarkRecoveryOnDisk(bool needed);

  uint8_t superblock_[1024] = {};
  bool readOnly_ = false;
  bool replayed_ = false;
  const uint8_t* filter_ = nullptr;
  uint32_t filterBits_ = 0;
  uint32_t kind_ = 0;
  std::u16string label_;
  uint32_t blockSize_ = 0;
  uint32_t sectorsPerBlock_ = 0;
  uint64_t blocksCount_ = 0;
  uint64_t freeBlocks_ = 0;
  uint32_t blocksPerGroup_ = 0;
  uint32_t lastReservedInode_ = 0;
  uint32_t inodeSize_ = 0;
  uint32_t inodesPerBlock_ = 0;
  uint32_t inodesPerGroup_ = 0;
  uint32_t inodeTableBlocks_ = 0;
  uint32_t blockCountShift_ = 0;
  uint32_t firstDataBlock_ = 0;
  uint32_t descriptorBlocks_ = 0;
  uint32_t descriptorSize_ = 32;
  uint32_t inodesCount_ = 0;
  uint32_t freeInodes_ = 0;
  uint32_t groupsPerFlex_ = 1;
  uint32_t groupCount_ = 0;
  uint32_t badChecksums_ = 0;
  // Where checksummed metadata starts its crc32c: the stored seed, else
  // the UUID's.
  uint32_t checksumSeed_ = 0;
  std::vector<GroupDescriptor> groups_;
  // The descriptors as they lie on disk, and those changed since the last commit.
  std::vector<uint8_t> table_;
  std::vector<bool> dirtyGroups_;
  bool superblockDirty_ = false;
  std::vector<std::pair<uint64_t, uint64_t>> freedBlocks_;
  std::vector<std::pair<uint32_t, bool>> freedInodes_;
  // Blocks dirtied since the last sync, with their class.
  std::map<uint64_t, uint32_t> pending_;
  // Recent inodes, most recent first; unreferenced ones beyond 32 go.
  std::map<uint32_t, std::pair<std::shared_ptr<InodeRecord>, std::list<uint32_t>::iterator>> inodeCache_;
  std::list<uint32_t> inodeOrder_;
  std::map<uint32_t, uint64_t> directoryGenerations_;
  std::unique_ptr<IndirectBlockMap> indirect_;
  std::unique_ptr<ExtentTreeMap> extents_;
  // Set at mount when a count exceeds its total: every change is refused.
  bool countsBeyondTotals_ = false;
  // Groups whose counts were found to agree with their bitmaps.
  std::vector<bool> blockCountChecked_, inodeCountChecked_;
  // Runs [first, end) of the volume's own structures and the journal, sorted, made at the first allocation.
  bool heldLoaded_ = false;
  std::vector<std::pair<uint64_t, uint64_t>> held_;
  // The blocks of directories recent changes add to, as they were when first seen.
  std::map<uint32_t, std::set<uint64_t>> directoryBlocks_;
  uint32_t changedDirectory_ = 0;
  std::unique_ptr<JournalLog> journal_;
  // ext4's journal between batches: outside one its changes keep the
  // in-place order, so a cut there leaves nothing for a replay this
  // engine does not make for ext4.
  std::unique_ptr<JournalLog> batchJournal_;
  // Home blocks the log's transactions hold, and whether the volume says so.
  std::set<uint64_t> logged_;
  bool recoveryMarked_ = false;
  // Set when a step of the log failed part way: the volume takes no more.
  bool journalFailed_ = false;
  struct JournalStep {
    explicit JournalStep(ExtfsDriver* driver) noexcept : driver_(driver) {}
    ~JournalStep() {
      if (done_) return;
      driver_->journalFailed_ = true;
      driver_->readOnly_ = true;
    }
    void Done() noexcept { done_ = true; }
    ExtfsDriver* driver_;
    bool done_ = false;
  };
  uint32_t transactions_ = 0;
  bool wholeSync_ = false;
  bool batching_ = false;
  uint32_t batchBlocks_ = 0;
};

// A directory: its inode's blocks of entries.
class ExtfsDriver::ExtfsDirectory : public FileSystemDriver::DirectoryObject {
 public:
  // `id` 0 is the root; any other id is the directory's inode number.
  ExtfsDirectory(ExtfsDriver* driver, uint64_t id);

  IteratorObject* CreateIterator() override;
  IteratorObject* GetEntryIterator(const std::u16string& leaf) override;
  IteratorObject* GetEntryIteratorById(const file_identifier* id) override;
  uint64_t LookupDirectory(const std::u16string& leaf) override;
  FileObject* OpenFile(const std::u16string& leaf) override;
  FileObject* OpenFileAt(IteratorObject* entry) override;
  FileObject* OpenFileById(const file_identifier* id) override;
  FileObject* CreateFile(const std::u16string& leaf) override;
  void DeleteFile(const std::u16string& leaf) override;
  void RemoveDirectory(const std::u16string& leaf) override;
  void CreateDirectory(const std::u16string& leaf) override;
  void Rename(const std::u16string& oldLeaf, DirectoryObject* target, const std::u16string& newLeaf) override;
  void CreateHardLink(const std::u16string& newLeaf, DirectoryObject* existingDirectory,
                      const std::u16string& existingLeaf) override;
  void ReplaceFile(const std::u16string& leaf, const std::u16string& replaced) override;
  void CreateSymlink(const std::u16string& leaf, const std::u16string& target) override;
  void SetFileAttributes(const std::u16string& leaf, uint32_t attributes) override;
  void SetPermissions(const std::u16string& leaf, uint32_t mode) override;
  void SetOwner(const std::u16string& leaf, uint32_t uid, uint32_t gid) override;
  void SetTimes(const std::u16string& leaf, uint64_t modification, uint64_t creation, uint64_t access) override;
  void CreateNode(const std::u16string& leaf, uint32_t kind, uint32_t permissions, uint32_t major,
                  uint32_t minor) override;
  BackupObject* CreateBackupObject(IteratorObject* entry, uint32_t flags) override;
  void SetExtendedAttribute(const std::u16string& leaf, const std::string& name, const void* value,
                            uint64_t size) override;

  uint32_t InodeNumber() const noexcept { return inode_.Number(); }

 private:
  struct Place {
    uint64_t block;
    uint32_t offset;
  };
  ExtfsIterator* Positioned(const std::u16string& leaf);
  // Where the entry of `name` starts: through the hash index when the
  // directory has one this reader follows, else through the name index.
  bool Find(const std::string& name, Place* place);
  // The name index, rebuilt when the directory changed under another object.
  void Index();
  // Adds an entry naming `child` of node type `type`; 0x40013 when the name is taken.
  void AddEntry(const std::string& name, uint32_t child, uint32_t type);
  // Drops the entry of `name` (its place found by the index). `withGain`:
  // the entry's block also gains the entry that replaces it in this change,
  // so both land in one write of the gaining class.
  void RemoveEntry(const std::string& name, bool withGain = false);
  // Renames the entry at `place` within its own record when the new name
  // fits there; false (nothing changed) otherwise.
  bool RenameInPlace(const Place& place, const std::string& oldName, const std::string& newName);
  // Points the entry of `name` at another inode.
  // Creates an inode of `type` named `leaf`; answers its number.
  uint32_t CreateObject(const std::u16string& leaf, uint32_t type, uint32_t permissions, const std::string& target,
                        uint32_t major, uint32_t minor);
  // Drops one link of `inode`, releasing it and its blocks at the last.
  void DropLink(ExtfsInode& inode);
  void Touch(uint32_t writeClass);
  ExtfsIterator* Require(const std::string& name);

  ExtfsInode inode_;
  // Where each name's entry starts, made at the first lookup, so that
  // looking up every entry of a big directory stays n log n; kept up to
  // date by this object's changes and rebuilt after another object's.
  bool indexed_ = false;
  uint64_t generation_ = 0;
  // No directory block before this one has room for a new entry, so that
  // filling a big directory does not scan it from the start each time.
  uint64_t roomFrom_ = 0;
  std::map<std::string, Place> places_;
};

// A position in a directory's entries, "." and ".." left out: no entry
// before the first Next and after the last.
class ExtfsDriver::ExtfsIterator : public FileSystemDriver::IteratorObject {
 public:
  ExtfsIterator(ExtfsDriver* driver, const ExtfsInode& directory);

  bool Next() override;
  file_identifier* GetIdentifier() override;
  const char16_t* GetName() override { return name_.c_str(); }
  uint64_t GetSize() override { return Entry().Size(); }
  uint64_t GetAllocatedSize() override { return Entry().AllocatedBytes(); }
  uint32_t GetKind() override;
  uint64_t GetModificationTime() override { return Entry().Time(2).Milliseconds(); }
  uint64_t GetChangeTime() override { return Entry().Time(1).Milliseconds(); }
  uint64_t GetCreationTime() override { return Entry().Time(3).Milliseconds(); }
  uint64_t GetAccessTime() override { return Entry().Time(0).Milliseconds(); }
  bool IsHidden() override { return false; }
  uint64_t GetFileId() override { return inodeNumber_; }
  uint64_t GetVolumeOffset() override;
  uint32_t GetMode() override { return Entry().Mode() & 07777; }
  uint32_t GetLinkCount() override { return Entry().LinkCount(); }
  uint32_t GetUid() override { return Entry().Uid(); }
  uint32_t GetGid() override { return Entry().Gid(); }
  uint32_t GetDeviceMajor() override;
  uint32_t GetDeviceMinor() override;
  const char16_t* GetLinkTarget() override;

  // Stands on the entry whose record starts at `offset` of directory block
  // `block`, as Next found it before.
  void PositionAt(uint64_t block, uint32_t offset);
  // The block and offset of the current entry's record.
  uint64_t EntryBlock() const noexcept { return entryBlock_; }
  uint32_t EntryOffset() const noexcept { return entryOffset_; }
  const std::string& RawName() const noexcept { return rawName_; }
  uint32_t InodeNumber() const noexcept { return inodeNumber_; }
  const ExtfsInode& Entry();

 private:
  bool Step();

  ExtfsDriver* driver_;
  ExtfsInode directory_;
  uint64_t blocks_;
  uint64_t block_ = 0;
  uint32_t offset_ = 0;
  uint64_t entryBlock_ = 0;
  uint32_t entryOffset_ = 0;
  bool started_ = false;
  uint32_t inodeNumber_ = 0;
  std::string rawName_;
  std::u16string name_;
  std::unique_ptr<ExtfsInode> entry_;
  bool targetKnown_ = false;
  std::u16string target_;
};

// One inode's data, read through its block map.
class ExtfsDriver::ExtfsFile : public FileSystemDriver::FileObject {
 public:
  ExtfsFile(ExtfsDriver* driver, const ExtfsInode& inode);

  uint64_t GetSize() override { return inode_.Size(); }
  void GetExtent(uint64_t offset, uint64_t* firstSector, uint64_t* sectorCount) override;
  void ReadAt(void* buffer, uint64_t offset, uint32_t size, uint32_t* done) override;
  void WriteAt(const void* buffer, uint64_t offset, uint32_t size, uint32_t* done) override;
  void SetSize(uint64_t size) override;
  void SetTimes(uint64_t modification, uint64_t creation, uint64_t access) override;
  void Flush() override;
  BackupObject* CreateBackupObject(uint32_t flags) override;

  // Sets the size of `inode`: blocks past a smaller size are released; a
  // larger size zeroes the rest of the block holding the old end.
  static void Resize(ExtfsDriver* driver, ExtfsInode& inode, uint64_t size);

 private:
  ExtfsDriver* driver_;
  ExtfsInode inode_;
};

// Whether the inode has extended attributes, in its own area or a block.
bool HasExtendedAttributes(ExtfsDriver& driver, const ExtfsInode& inode);

// Answers the UTF-8 bytes of an entry name, or fails with 0x40011 when the
// name has none (an unpaired surrogate).
std::string EntryNameBytes(const std::u16string& leaf);

}  // namespace extfs

// Installs the driver as the probe's ext row.
void InstallExtfsDriver() noexcept;
FileSystemMountHandler* CreateExtfsHandler(Fdisk::SimpleDisk* device, uint64_t firstSector, uint64_t sectorCount,
                                           uint32_t cacheKey, const uint8_t* firstSectorBuffer,
                                           const uint8_t* inodeFilter, uint32_t filterBits);
