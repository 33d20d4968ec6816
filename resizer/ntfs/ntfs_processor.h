#pragma once
// The processor of NTFS volumes (kind 10): it reads and checks the boot
// sector, the MFT, the cluster and record bitmaps and every directory index,
// counts what a copy at each larger cluster size needs, relabels and marks a
// volume dirty, and formats new volumes. Records are read and written only
// through the record access here, files through FileRecord and AttrSet,
// runlists through the runlist classes.
#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "resizer/framework/containers.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/fs_processor.h"
#include "resizer/ntfs/ntfs_attr_split.h"
#include "resizer/ntfs/ntfs_boot_code.h"
#include "resizer/ntfs/ntfs_file_record.h"
#include "resizer/ntfs/ntfs_resize_state.h"
#include "resizer/ntfs/ntfs_runlist.h"
#include "resizer/ntfs/ntfs_start_shift.h"

namespace resizer {

class NTFSProcessor : public FSProcessor {
 public:
  static constexpr uint32_t kKind = 10;
  static constexpr uint32_t kScales = 8;
  static constexpr uint32_t kIndexLevels = 7;
  static constexpr uint32_t kPendingIndexCapacity = 32768;
  // Bytes a record scan or an index batch reads at once.
  static constexpr uint32_t kBatchBytes = 0x40000;

  // A layout that cannot be produced in place.
  class FullCopyingRequired : public ResizeImpossible {
   public:
    explicit FullCopyingRequired(uint64_t lineTag) : ResizeImpossible(lineTag) {}
  };

  // Sees every entry of an index, root first, then the in-use blocks.
  class IndexTraverser {
   public:
    virtual ~IndexTraverser() = default;
    // `blockVcn` 0xFFFFFFFF: an entry of the root.
    virtual void OnEntry(uint32_t blockVcn, const uint8_t* entry) = 0;
    // The entries passed so far are about to be overwritten.
    virtual void OnFlush() {}
    virtual void OnAttribute(const uint8_t* attribute) { (void)attribute; }
  };

  class FileList {
   public:
    void Append(uint64_t reference);
    void Sort();
    uint64_t Get(uint32_t index) const;
    bool Contains(uint64_t reference) const;
    uint32_t Count() const { return static_cast<uint32_t>(references_.size()); }

   private:
    std::vector<uint64_t> references_;
  };

  // Called by the loaders in place of a throw of their own.
  using ErrorRoutine = void (*)();
  [[noreturn]] static void ThrowCorruptBlockBitmap();
  [[noreturn]] static void ThrowCorruptMftBitmap();
  [[noreturn]] static void ThrowCorruptIndex();
  [[noreturn]] static void ThrowCorruptAttributeList();
  [[noreturn]] static void ThrowCorruptFileRecordRoutine();

  NTFSProcessor();
  ~NTFSProcessor() override;

  static void Register();
  static FSProcessor* Create();

  // The operations of every processor.
  uint32_t GetFSType() const override;
  void ReadSuperblock() override;
  bool RulesOut() noexcept override;
  // What RulesOut answers, with no processor made.
  static bool Glance(const GlanceRegion& region) noexcept;
  void ReadControlStructures(uint32_t mode, const PartitionInformation* known) override;
  void ReadControlStructuresChecked() override;
  void CalculateParameters(const OperationParameters& parameters, FSProcessor* source) override;
  void Resize(FSProcessor& source) override;
  void CheckResizeSupported() const override;
  void Format() override;
  void GetPartitionInformation(PartitionInformation& record) override;
  void SetPartitionInformation(const PartitionInformation& record) override;
  void SetLabel(const OperationParameters& parameters) override;
  void GetBitmap(Bitmap& bitmap) override;
  bool GetAllocationMap(Bitmap& used, uint64_t& firstSector) override;
  void GetIncremetalHash(Bitmap& hashBitmap, uint8_t** buffer, Bitmap& hashBitmap2) override;
  void GetMetadataBitmap(Bitmap& bitmap) override;
  // Page-file exclusion and the one excluded file.
  void SetBackupFlag(uint8_t flag) override;
  void SetBackupValue(uint64_t value) override;

  // Shared rules of the boot sector.
  static bool IsValidClusterFactor(uint32_t count);
  uint32_t SectorsPerRecord(int8_t sizeByte) const;
  int8_t EncodeMftRecordSize(uint32_t bytes) const;
  int8_t EncodeIndexRecordSize(uint32_t sectors) const;
  uint32_t IndexBlockUnits(uint32_t bytes) const;
  uint32_t GetCompressionUnit(const uint8_t* attribute) const;

  // Record access.
  uint64_t MapVirtualSector(const StoredRunlist& runlist, uint64_t sector, uint64_t& sectorsLeft) const;
  void ReadRunSectors(void* buffer, const StoredRunlist& runlist, uint64_t first, uint32_t count);
  void WriteRunSectors(const void* buffer, const StoredRunlist& runlist, uint64_t first, uint32_t count);
  void ReadMftRecord(uint8_t* buffer, uint32_t number);
  void WriteMftRecord(const uint8_t* buffer, uint32_t number);
  static bool ApplyFixups(uint8_t* buffer, uint32_t smallestOffset, uint32_t size);
  static void PrepareFixups(uint8_t* buffer);
  static uint32_t RecordNumberOf(uint64_t reference);
  static uint64_t MakeFileReference(uint32_t number, uint16_t sequence);
  static bool NameEquals(const char16_t* a, uint32_t length, const char16_t* b);
  static bool NameEquals(const uint8_t* a, uint32_t length, const char16_t* b);
  static bool NameMatches(const char16_t* a, uint32_t lengthA, const char16_t* b, uint32_t lengthB);

  // MFT loading and bitmaps.
  void LoadMft();
  // The label from $Volume alone, for a read of the boot sector.
  void ReadVolumeName();
  void TakeVolumeName(FileRecord& volume);
  void LoadMftBitmap();
  void LoadAttributeBitmap(Bitmap& bitmap, uint32_t bits, bool residentAllowed, AttrSet& set, uint32_t type,
                           const char16_t* name, uint32_t nameLength, ErrorRoutine error);
  void LoadBitmapRunlist(StoredRunlist& runlist, FileRecord& record, uint32_t type, uint32_t bits,
                         ErrorRoutine error);
  uint64_t LoadRunlist(StoredRunlist& runlist, AttrSet& set, uint32_t type, const char16_t* name,
                       uint32_t nameLength, ErrorRoutine error);
  std::vector<uint64_t> CollectFileRecords(AttrSet& set);

  // Control-structure reading.
  uint32_t ExcludeAttribute(AttrSet& set, bool countersOnly, uint32_t type, const char16_t* name,
                            uint32_t nameLength);
  void NoteFileName(const uint8_t* attribute, uint32_t base);
  void AddDataSize(const uint8_t* attribute);
  bool NeedsRewrite(FileRecord& record);
  void CheckDirectoryIndex(const uint8_t* root, AttrSet& set);
  void CheckPendingIndexBlocks();

  // Index format and traversal.
  void TraverseIndex(AttrSet& set, const char16_t* name, uint32_t nameLength, IndexTraverser& traverser);
  uint32_t CheckIndexRoot(const uint8_t* root) const;
  uint32_t CheckIndexHeader(const uint8_t* header, uint32_t allocatedLength, uint32_t blockStep) const;
  void EstimateRecordIndexes(AttrSet& set);
  void EstimateIndex(AttrSet& set, const char16_t* name, uint32_t nameLength);
  static uint64_t FileReferenceOfNameEntry(const uint8_t* entry);
  static uint64_t FileReferenceOfObjectIdEntry(const uint8_t* entry);
  static uint64_t FileReferenceOfReparseEntry(const uint8_t* entry);

  // Label and dirty mark.
  bool SetVolumeName(const char16_t* label);
  // Bytes of a label up to its first zero unit, at most 32 units.
  static uint32_t LabelByteLength(const char16_t* label);
  void MarkVolumeDirty();
  // The log's restart area says nothing is left to replay.
  bool IsLogFileClean();

  // Change digests and the snapshot check.
  struct DigestContext;
  void HashFile(DigestContext& context, FileRecord& base);
  void HashRecordImage(DigestContext& context, FileRecord& record);
  void LoadExtensionRecord(FileRecord& record, uint64_t reference, DigestContext& context, FileRecord& base);
  void MarkAttributeClusters(FileRecord& record, Bitmap& bitmap, bool (*selector)(const uint8_t*, uint32_t));
  void CheckRecordsForSnapshot(uint64_t reference, bool lookup, const uint8_t* images, uint32_t count);

  // What the reads found.
  uint32_t MftRecordCount() const { return mftRecordCount_; }
  uint32_t BytesPerMftRecord() const { return bytesPerRecord_; }
  uint32_t SectorsPerMftRecord() const { return sectorsPerRecord_; }
  uint32_t MftCluster() const { return mftCluster_; }
  uint32_t MftMirrCluster() const { return mftMirrCluster_; }
  uint32_t MirrorRecordCount() const { return mirrorRecordCount_; }
  uint32_t FreeRecordCount() const { return freeRecordCount_; }
  uint32_t ExtraNameCount() const { return extraNameCount_; }
  uint32_t ReqBlocks(uint32_t k) const { return reqBlocks_[k]; }
  uint64_t IndexRewriteEstimate(uint32_t j) const { return indexRewrite_[j]; }
  uint64_t TotalSectors() const { return totalSectors_; }
  uint32_t BootFileClusters() const { return bootFileClusters_; }
  uint32_t FirstRunRecords() const { return firstRunRecords_; }
  uint32_t LogFileClusters() const { return logFileClusters_; }
  bool MiddleBackup() const { return middleBackup_ != 0; }
  uint32_t ConditionFlags() const { return auxiliaryWord_; }
  uint32_t ObjIdRecord() const { return objIdRecord_; }
  uint32_t ReparseRecord() const { return reparseRecord_; }
  uint32_t FileCount() const { return files_; }
  uint32_t DirectoryCount() const { return directories_; }
  uint64_t TotalDataSize() const { return usefulInformation_; }
  uint64_t MinimumSize() const { return dataAreaEnd_; }
  uint32_t FreeClusters() const { return freeBlocks_; }
  uint32_t BadClusters() const { return badBlocks_; }
  uint64_t IndexEstimate() const { return indexEstimate_; }
  uint64_t IndexRounding(uint32_t j) const { return indexRounding_[j]; }
  const Bitmap& UsedClusters() const { return usedClusters_; }
  const Bitmap& MftBitmap() const { return mftBitmap_; }
  const Bitmap& RewriteRecords() const { return rewriteRecords_; }
  const StoredRunlist& MftRunlist() const { return mftRunlist_; }
  uint32_t ClusterBytes() const { return sectorsPerBlock_ * sectorSize_; }

  // ---- Resize: state, block plan, record rewriting, data move, driver ----
  // The driver runs on the source (S); the destination (D) is reached
  // through destination_. A block is a piece of S of D's cluster size (S's
  // cluster when clusters grow); a packed index numbers the moved blocks in
  // plan order, the system streams following them.
  void ClearPendingWrites();
  // Sectors the two pending lists will write on D.
  uint64_t CountPendingSectors() const;
  // Sectors that k records of this volume occupy.
  uint64_t RecordSectors(uint64_t records) const;

  // Block plan lookups (pure functions of the plan fields).
  uint32_t MapBlock(uint32_t index) const;
  uint32_t RemapBlock(uint32_t block) const;
  uint32_t FindUsedBlock(uint32_t from, uint32_t n, uint32_t limit) const;
  uint32_t FindFreeBlock(uint32_t from, uint32_t n) const;
  uint32_t RemapContiguous(uint32_t sourceCluster, uint32_t records) const;
  void RemapMftPlacement();
  void FinishBlockPlan();
  uint64_t CountRemapSectors() const;
  // Builds the used-cluster counter and the block counter for `ratio`.
  void BuildBlockCounter(uint32_t ratio);

  // Record rewriting for the plan: a copy of a source record in memory,
  // not saved here. `removed` null: a piece that vanishes is a refusal;
  // else it is removed and counted.
  bool RewriteRecord(FileRecord& record, uint32_t* removed);
  // True when the filter is on and the $FILE_NAME at `attribute` names a
  // parent directory that the copy leaves out.
  bool IsNameOfDroppedParent(const uint8_t* attribute) const;
  static void LowerLinkCount(FileRecord& record, uint32_t names);
  // On D: list entries of names the rewrite dropped from their records go,
  // and the links with them; the base is saved. Returns the names dropped.
  uint32_t DropDanglingNameEntries(AttrSet& set);
  // The base record's attribute list becomes `fresh` (no longer than it
  // was), in the record or in its clusters; the record is not saved.
  void ReplaceAttributeList(AttrSet& set, const std::vector<uint8_t>& fresh);
  // Fix-pass conversions on D (this = D).
  void ReaddressAttrList(AttrSet& set);
  void ReaddressIndexBlocks(uint8_t* root, AttrSet& set);

  // The data move when clusters shrink or stay.
  void CopyRemappedBlocks();
  void ReadRemappedBlocks(uint32_t* list, uint32_t count, uint8_t* buffer, uint32_t& rewritten);
  void WriteMovedBlocks(uint32_t* list, uint32_t count, uint8_t* buffer);
  void RewriteRecordBatch(uint32_t* numbers, uint32_t count, uint8_t* buffer);

  // The driver and its deferred writes.
  void RunResize();
  void FlushPendingWrites();

  // Plan and state access for the planners and tests.
  NTFSProcessor* Destination() const { return destination_; }
  NTFSProcessor* Source() const { return source_; }
  void LinkDestination(NTFSProcessor* destination) {
    destination_ = destination;
    if (destination != nullptr) destination->source_ = this;
  }
  uint32_t BlockRatio() const { return blockRatio_; }
  uint32_t ClusterGrowth() const { return clusterGrowth_; }
  const ntfs::BlockCounter* BlockCounterOf() const { return blockCounter_.get(); }

  // File filter, finish pass and index rebuild.
  class FileInfo;
  class FileFilterTraverser;
  class DeleteFromIndexTraverser;
  // The file reference an index entry names.
  using ReferenceReader = uint64_t (*)(const uint8_t* entry);
  // Walks the tree through the filter (a FileFilter*); the context is the
  // value handed to every file object. The result becomes the kept records.
  void CollectFileInfo(void* filter, void* context, uint32_t firstPass) override;
  // Exchanges the kept-records bitmap with the caller's.
  void TakeUsedInodeBitmap(Bitmap& bitmap) override;
  void SetFileFilter(Bitmap& filter) override;
  void FinishPass(const OperationParameters& parameters) override;
  // Files left out by name or reference, sorted; null when none.
  std::unique_ptr<FileList> BuildExcludedFileList();
  void ApplyFileFilterToVolume();
  bool IsRecordKept(uint32_t number) const {
    return number < keptRecords_.BitCount() && keptRecords_.Test(number);
  }
  bool RecordFilteringOn() const { return keptRecordsOn_ != 0; }
  const Bitmap& KeptRecords() const { return keptRecords_; }
  const Bitmap& FixPassRecords() const { return fixPassRecords_; }
  // Drops every entry of a left-out file from the named index of the
  // record in `set` and repacks the rest; a record without it is left alone.
  void RebuildIndex(AttrSet& set, const char16_t* name, uint32_t nameLength, ReferenceReader reader);
  // $I30, and $O / $R of the noted object-id and reparse records.
  void RebuildRecordIndexes(AttrSet& set);
  // A small index loses its left-out entries in the record (true: the
  // caller saves it); a large one only marks the record for the fix pass.
  bool PruneIndexRoot(FileRecord& record, uint8_t* root);
  // The bitmap into the attribute's value or clusters; the rest takes
  // `fill`. `error` throws for a missing or too small attribute.
  void WriteBitmapAttribute(const Bitmap& bitmap, uint8_t fill, AttrSet& set, uint32_t type, const char16_t* name,
                            uint32_t nameLength, ErrorRoutine error);
  // Drops every $FILE_NAME of the file in `set` whose parent is left out,
  // with its attribute-list entry, lowering the link count. Records it
  // changes are saved; returns the number of names dropped.
  uint32_t DropNamesOfExcludedParents(AttrSet& set);

 protected:
  // Records whose indexes the fix pass rebuilds.
  Bitmap fixPassRecords_;

 public:

 protected:
  void ReadRecordBatch(uint8_t* buffer, uint32_t first, uint32_t count);
  void FullScan(const PartitionInformation* known);
  void ScanRecord(uint32_t number, const uint8_t* image, FileRecord& record, Bitmap& referenced);
  void CompareBitmaps(const Bitmap& referenced);
  uint32_t UsedBelowClusterCount() const;
  void AddPendingIndexBlock(uint64_t vcn, uint64_t sector);
  void CheckIndexBlock(uint8_t* block, uint64_t vcn, uint32_t blockBytes, uint32_t blockStep) const;

  // Boot sector and MFT.
  uint32_t mftRecordCount_ = 0;
  Bitmap usedClusters_;
  Bitmap mftBitmap_;
  uint8_t excludePagefiles_ = 0;
  Bitmap keptRecords_;
  uint8_t keptRecordsOn_ = 0;
  uint64_t totalSectors_ = 0;
  uint32_t mftCluster_ = 0;
  uint32_t mftMirrCluster_ = 0;
  uint32_t mirrorRecordCount_ = 0;
  uint32_t freeRecordCount_ = 0;
  // The snapshot check's processed blocks and record states.
  Bitmap processedBlocks_;
  NumberArray recordStates_;
  uint32_t extraNameCount_ = 0;
  uint32_t reqBlocks_[kScales] = {};
  uint32_t sectorsPerRecord_ = 0;
  uint32_t bytesPerRecord_ = 0;
  StoredRunlist mftRunlist_;
  uint64_t excludedFile_ = 0;
  Bitmap rewriteRecords_;
  uint32_t bootFileClusters_ = 0;
  uint32_t firstRunRecords_ = 0;
  uint32_t logFileClusters_ = 0;
  uint8_t middleBackup_ = 0;
  std::vector<uint64_t> pendingIndex_;  // {VCN, sector} pairs
  uint8_t previousInformation_ = 0;
  uint64_t indexRewrite_[kIndexLevels] = {};
  uint32_t objIdRecord_ = 0xFFFFFFFFu;
  uint32_t reparseRecord_ = 0xFFFFFFFFu;
  uint64_t indexEstimate_ = 0;
  uint64_t indexRounding_[kIndexLevels] = {};
  uint32_t sectorsPerIndexBlock_ = 0;
  Bitmap metadataClusters_;
  bool mftLoaded_ = false;

  // Planning and format state (parameter calculation and format).
  uint8_t fittingDisabled_ = 1;
  uint8_t markDirty_ = 0;
  uint8_t minimalVolume_ = 0;
  uint32_t hiddenSectors_ = 0;
  uint32_t requestedMftRecords_ = 0;
  uint32_t minimumSectorsPerCluster_ = 0;
  uint32_t indexBlockSectors_ = 0;
  uint64_t formatTime_ = 0;
  uint32_t blockRatio_ = 1;
  uint32_t clusterGrowth_ = 1;

  // ---- Resize state ----
  NTFSProcessor* destination_ = nullptr;  // on S, not owned
  NTFSProcessor* source_ = nullptr;       // on D, not owned
  std::unique_ptr<BitmapCounter> usedCounter_;
  std::unique_ptr<ntfs::BlockCounter> blockCounter_;
  // D's required clusters, less the blocks that keep their place.
  uint32_t movedBlocks_ = 0;
  // On S in source blocks; on D the same sectors in D's clusters.
  uint32_t intersectionStart_ = 0;
  uint32_t intersectionEnd_ = 0;
  uint32_t tailIndexBase_ = 0;
  uint32_t holeCount_ = 0;
  // D clusters; the placement end is also the allocation cursor.
  uint32_t mixedRangeStart_ = 0;
  uint32_t mixedRangeEnd_ = 0;
  uint32_t placementEnd_ = 0;
  // Both as the plan closed, before clusters were allocated.
  uint32_t plannedMixedStart_ = 0;
  uint32_t plannedPlacementEnd_ = 0;
  ntfs::PendingList<ntfs::PendingRecordImage> pendingRecords_;
  ntfs::PendingList<ntfs::AttrListPatch> attrListPatches_;
  // On D, for a move that does not overlap its source: sector 0 is written
  // last, from this image.
  bool deferBootSector_ = false;
  std::vector<uint8_t> bootImage_;

 public:
  // ---- Resize: record pass, file rebuild, list patches, intersection ----
  static constexpr uint64_t kNoCut = ~uint64_t{0};

  // Cuts the non-resident attribute whose pieces follow `position` (the
  // link holding the first node to look at) into pieces of at most
  // `budget` bytes each, one cut forced at `forcedCut`. The new pieces
  // stand where the first old one stood; `position` then holds the last.
  void SplitAttribute(ntfs::AttrLink*& position, uint32_t budget, uint64_t forcedCut);
  // The link holding the piece of `attribute`'s type and name that starts
  // at `vcn`, among the nodes of that type from `start`; null when the
  // attribute has no piece there at all.
  ntfs::AttrLink* FindAttributePiece(ntfs::AttrLink& start, const uint8_t* attribute, uint64_t vcn);
  // A new piece of [firstVcn, endVcn) modelled on `firstPiece`, linked in
  // at `link`.
  void InsertAttributePiece(ntfs::AttrLink*& link, const uint8_t* firstPiece, const uint8_t* runlist,
                            uint32_t runlistLength, uint64_t firstVcn, uint64_t endVcn);

  // Queues the clusters of a rebuilt attribute list: `newList` (a link
  // holding a resident list node, or null) becomes non-resident on the old
  // list's clusters and new ones; `oldList` (non-resident, or null) gives
  // its clusters up. Returns the list data inside the patch, null without
  // a new list.
  uint8_t* MakeAttrlistPatch(ntfs::AttrLink* newList, const uint8_t* oldList);
  // A free destination cluster: from the tail after the placed data, then
  // from the holes of the mixed range.
  uint32_t AllocateCluster();
  uint32_t AllocateGrowingCluster();

  // The record pass: every marked record tried against the plan, files
  // that no longer fit rebuilt. `systemMode` limits it to the system files
  // when the cluster size stays and no filter is on.
  void CheckFileRecords(bool systemMode, Bitmap* limit);
  void CheckFileRecord(FileRecord& record, Bitmap* limit);
  void RebuildFile(uint64_t baseReference);
  void WriteFileRecords(std::vector<uint64_t>& references, uint32_t oldCount, uint32_t newCount,
                        ntfs::AttrChain& chain, const uint8_t* baseHeader);
  void QueueRecordImage(FileRecord& record);
  static uint64_t MakeRecordReference(const FileRecord& record);
  const ntfs::PendingList<ntfs::PendingRecordImage>& PendingRecords() const { return pendingRecords_; }
  const ntfs::PendingList<ntfs::AttrListPatch>& AttrListPatches() const { return attrListPatches_; }

  // Chooses the range of used blocks that keep their place on one drive,
  // slides D's cluster grid onto S's sectors and runs the record pass;
  // with a plan that fails, retries once or falls back to no range.
  void PlanIntersection();

  // Plan fields for the planners' tests.
  struct PlanFields {
    uint32_t movedBlocks, intersectionStart, intersectionEnd, tailIndexBase, holeCount;
    uint32_t mixedRangeStart, mixedRangeEnd, placementEnd;
  };
  PlanFields GetPlanFields() const;
  void SetPlanFields(const PlanFields& fields);

 private:
  // Queues an image already protected by its update sequence.
  void QueueProtectedImage(uint32_t number, std::vector<uint8_t> image);
  // Lays a chain too large for one record out over the file's records.
  void LayOutFile(std::vector<uint64_t>& references, uint32_t oldCount, ntfs::AttrChain& chain,
                  const uint8_t* oldList, uint32_t room, uint32_t mftPieces, const uint8_t* baseHeader);

  // The mixed-range cursor of a growing cluster; kNone when used up.
  uint32_t mixedCursor_ = 0;
  // Record numbers of the pending images, for the rebuilt-twice check.
  std::unordered_set<uint32_t> queuedRecords_;
  // No record below this one (from 24) is free in the MFT bitmap.
  uint32_t nextFreeRecord_ = 24;

 public:
  // ---- Growing clusters: block map, compressed units, order, move ----
  // A slot is one source cluster's part of a destination block; its value
  // is 0 (empty), 1 (hole) or 2 + the rank of a used source cluster.
  static constexpr uint32_t kEmptySlot = 0;
  static constexpr uint32_t kHoleSlot = 1;
  static constexpr uint32_t kFirstRankSlot = 2;
  struct CompressedSizeException {
    uint32_t record;
    uint16_t instance;
    uint32_t size;  // destination clusters
  };

  // The attribute's compression unit in source clusters (1 uncompressed);
  // the first compressed attribute builds the unit-size codes.
  uint32_t PrepareCompressionUnit(const uint8_t* attribute);
  // Decompress codes of the blocks of one attribute's slots.
  void SetDecompressCodes(uint32_t slotStart, uint32_t slotCursor, uint32_t unit);
  // Replaces `size` bytes of compressed data by their decoded form; a
  // malformed unit is a damaged file record naming `firstCluster`.
  static void DecompressUnitInPlace(uint8_t* data, uint32_t size, uint32_t firstCluster);
  // Decodes the units of blocks [first, first + count) held at `data`.
  void DecompressBlocks(uint8_t* data, uint32_t first, uint32_t count);
  // Converts one non-resident header of a record image to D's cluster and
  // appends its runs to `builder`; false when no cluster of its own is left.
  bool ConvertExtentForGrowth(FileRecord& record, uint8_t* attribute, RunlistEncoder& builder);
  // Fills the block map from every file's runlists; updates D's first
  // required-clusters entry and the moved block count.
  void BuildBlockMap();
  // Appends one extent's slots to the current attribute's.
  void MapExtentSlots(uint32_t& slotCursor, Bitmap& referenced, uint64_t& vcnCursor, uint8_t& pending,
                      const uint8_t* attribute, uint32_t unit);
  // Pads the attribute's last block and sets its blocks' decompress codes.
  void CloseAttributeSlots(uint32_t& slotCursor, uint32_t slotStart, uint8_t pending, uint32_t unit);
  uint32_t MovedBlockCount() const { return movedBlocks_; }
  // The source cluster of used-cluster rank `rank`; kNoCluster when none.
  static constexpr uint32_t kNoCluster = 0xFFFFFFFFu;
  uint32_t RankToCluster(uint32_t rank) const;

  // Moves D's start onto the source's grid where that keeps the most data
  // in place, marks those exact blocks and drops them from the block map.
  void ChooseStartShift();
  // The source cluster just after block `block` when its slots lie in
  // order at the clusters before it; kNoCluster when it cannot stay.
  uint32_t GetBlockSourceEnd(uint32_t block, uint32_t low, uint32_t high, uint32_t residue) const;
  // D's cluster at sector `offset` of the source cluster of `rank`.
  uint32_t RankToDestinationCluster(uint32_t rank, uint32_t offset) const;
  // Reorders the moved blocks: boot file, then blocks with source data in
  // the ranks [rankLow, rankHigh) outside exact blocks, then the rest.
  void OrderBlocks(uint32_t rankLow, uint32_t rankHigh);
  // Gives every moved block its destination cluster and the read-ahead
  // the data move must keep.
  void PlanBlockMoves();
  // For positions [z0, z1): the moved block whose source data lie there.
  void FillOccupancyTable(NumberArray& table, uint32_t rankLow, uint32_t rankHigh, uint32_t z0, uint32_t z1);
  // The plan lookups of a growing cluster.
  uint32_t MapGrowingBlock(uint32_t index) const;
  uint32_t RemapGrowingBlock(uint32_t block) const;
  // Whether used source cluster `cluster` is the first data cluster of a
  // moved block.
  bool IsBlockHead(uint32_t cluster) const;
  // The driver's plan-and-move phase when D's cluster is larger: block
  // map, start shift, move plan, MFT placement, record pass, data move.
  void RunGrowthPhase();
  // Whether D lies on S's drive over S's sectors.
  bool OverlapsDestination() const;
  // Without overlap: D's boot sector and backup are zeroed now and written
  // last, so that no prefix of the writes reads as a volume.
  void HideDestinationUntilDone();
  // In place, D larger than S from the same start: S's boot sector
  // copied to D's last sector, then a barrier, before any other write.
  void CopyBootSectorToGrownEnd();
  // D's boot sector and its backups, last: a barrier, the backups (D's
  // last sector, and S's when D shrank in place), a barrier, the boot
  // sector, a barrier.
  void WriteBootSectors(const uint8_t* sector);
  // D's boot sector from the one the move wrote (or held back) with D's
  // geometry, size and MFT placement.
  void ComposeBootSector(uint8_t* sector);
  // The label and dirty mark on D, then the boot sectors, last.
  void FinishDestination(const uint8_t* boot);
  // A grow in place that keeps the start and the cluster size, on a volume
  // whose log is clean: every cluster stays where it is, the log is left
  // as it lies, and only $Bitmap's new bytes, the $Bitmap and $BadClus
  // records and the boot sectors are written. False, with nothing
  // written, when the volume asks for the full plan instead.
  bool RunPlainGrow();
  // Keeps the first sector of the block bound for D's cluster 0 for the
  // end (when D is hidden) and zeroes it in the buffer.
  void HoldBackBootSector(uint8_t* sector);
  // Copies every moved block to its destination cluster, decoding units
  // on the way, then zeroes the holes of exact blocks.
  void MoveGrowingBlocks();
  // Decodes every unit to decode in a read-only pass: a malformed one
  // refuses the move before anything is written.
  void CheckCompressedUnits();
  // The source slots of blocks [first, first + count), holes as zeros.
  void ReadBlockSlots(uint32_t first, uint32_t count, uint8_t* data);
  // Which loader's boot code the first boot blocks get when the root's
  // index records become smaller than the new cluster; none keeps the
  // boot file as it is. The move runs it when nothing chose before.
  void ChooseBootCode();
  void SetBootCode(uint32_t blocks, ntfs::BootLoader loader) {
    bootCodeBlocks_ = blocks;
    bootLoader_ = loader;
    bootCodeChosen_ = true;
  }
  uint32_t BootCodeBlocks() const { return bootCodeBlocks_; }
  ntfs::BootLoader BootCodeLoader() const { return bootLoader_; }
  uint32_t GapSize() const { return gapSize_; }
  uint32_t PlacementEnd() const { return placementEnd_; }
  uint32_t MixedRangeStart() const { return mixedRangeStart_; }
  uint32_t MixedRangeEnd() const { return mixedRangeEnd_; }
  uint32_t ExactBlockCount() const { return exactBlockCount_; }
  uint32_t ExactBase() const { return exactBase_; }
  const Bitmap& ExactBlocks() const { return exactBitmap_; }
  const Bitmap& ExactHoles() const { return exactHoles_; }
  const ExactBitmapCounter& ExactCounter() const { return exactCounter_; }
  uint32_t BitmapAreaStart() const { return bitmapAreaStart_; }
  uint32_t BitmapAreaEnd() const { return bitmapAreaEnd_; }
  uint32_t BitmapAreaFree() const { return bitmapAreaFree_; }

  NumberArray& BlockMap() { return blockMap_; }
  NumberArray& DecompressMap() { return decompressMap_; }
  bool CompressedDataSeen() const { return compressedDataSeen_ != 0; }
  bool HasContinuationCode() const { return compressedDataSeen_ != 0 && unitCodes_[2] == 2; }
  uint8_t UnitCode(uint32_t code) const { return code < kUnitCodes ? unitCodes_[code] : 0; }
  std::vector<CompressedSizeException>& SizeExceptions() { return sizeExceptions_; }
  void SetClusterGrowth(uint32_t growth) { clusterGrowth_ = growth; }

 private:
  static constexpr uint32_t kUnitCodes = 8;
  NumberArray blockMap_;
  NumberArray decompressMap_;
  uint8_t compressedDataSeen_ = 0;
  uint8_t unitCodes_[kUnitCodes] = {};
  uint32_t largestUnitCode_ = 0;
  std::vector<CompressedSizeException> sizeExceptions_;
  uint32_t exactBlockCount_ = 0;
  uint32_t exactBase_ = 0;
  Bitmap exactBitmap_;
  Bitmap exactHoles_;
  ExactBitmapCounter exactCounter_;
  uint32_t bitmapAreaStart_ = 0;
  uint32_t bitmapAreaEnd_ = 0;
  uint32_t bitmapAreaFree_ = 0;
  Bitmap blockHeads_;
  std::unique_ptr<BitmapCounter> headCounter_;
  NumberArray placementTable_;
  uint8_t placementValid_ = 0;
  uint32_t gapSize_ = 0;
  uint32_t bootCodeBlocks_ = 0;
  ntfs::BootLoader bootLoader_ = ntfs::BootLoader::kNone;
  bool bootCodeChosen_ = false;
  // The last rank RankToCluster answered, and its cluster.
  mutable uint32_t selectRank_ = 0xFFFFFFFFu;
  mutable uint32_t selectCluster_ = 0xFFFFFFFFu;
};

}  // namespace resizer
