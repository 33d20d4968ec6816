#pragma once
// The driver of GUID partition tables. It stands on the MBR driver's layer:
// a GPT disk shows there as a protective partition (type 0xEE), which this
// driver replaces by the partitions and free spaces of the disk's GPT; the
// other MBR partitions of such a disk (a hybrid MBR) leave the layer. A disk
// whose GPT cannot be read keeps its protective partition. Nothing reaches a
// disk before Store.
#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "engine/schemes/gpt/gpt_partitions.h"
#include "engine/schemes/plain_driver.h"
#include "engine/schemes/ps_aligner_range.h"
#include "engine/schemes/ps_driver.h"

namespace Fdisk {
namespace PS {

class GptDriver : public PlainDriver {
 public:
  // Per lower key (the id of the disk's raw portion): the disk's table.
  using Tables = std::map<uint32_t, std::shared_ptr<Gpt::GptPartitions>>;
  using GuidBytes = std::array<uint8_t, 16>;
  // The GUIDs of every disk's entries, as a set. A copy shares the set of
  // the driver it was made from and keeps its own changes beside it, so a
  // rehearsal copy that frees or takes a GUID or two never copies every
  // disk's; a holder alone changes the set in place. Copies are taken and
  // changes made under the director's lock, as for the portion maps.
  class UsedGuids {
   public:
    size_t count(const GuidBytes& guid) const;
    // False when `guid` was held already (insert) or not held (erase).
    bool insert(const GuidBytes& guid);
    bool erase(const GuidBytes& guid);
    void clear() noexcept;
    size_t size() const noexcept { return (shared_ ? shared_->size() : 0) - freed_.size() + taken_.size(); }
    bool empty() const noexcept { return size() == 0; }
    bool SharesWith(const UsedGuids& other) const noexcept { return shared_ && shared_ == other.shared_; }

   private:
    // Held by this side alone: the changes kept beside it go in first.
    bool Alone();
    std::shared_ptr<std::set<GuidBytes>> shared_;
    // Beside a set other copies hold: the GUIDs taken that it lacks and
    // those of it freed.
    std::set<GuidBytes> taken_;
    std::set<GuidBytes> freed_;
  };

  // Which disks the driver owns (per GPT disk its first MBR-layer portion,
  // normally the protective partition) and which sectors hold its tables.
  class StoreGptContext : public TableRecord {
   public:
    // Both are the driver's own members, read anew on every question.
    StoreGptContext(const Tables* tables, const SharedPortionMap* lower) : tables_(tables), lower_(lower) {}
    // 0x10047F thrown for a GPT disk without an MBR-layer portion.
    PortionMap GetPortions() const override;
    // Per owning portion: header and array sectors of both copies, taken
    // pairwise from each header outwards; disks without a portion are left
    // out.
    SectorMap GetSectors() const override;

   private:
    // Lower key -> first portion of the lower layer with an MBR location.
    std::map<uint32_t, const Portion*> FirstMbrPortions() const;

    const Tables* tables_;
    const SharedPortionMap* lower_;
  };

  GptDriver();
  GptDriver(const GptDriver& other);
  ~GptDriver() override;

 private:
  // The copy of the disk `lowerKey` alone.
  GptDriver(const GptDriver& other, uint32_t lowerKey);

 public:

  std::unique_ptr<Driver> Clone() const override;
  // A copy of the portion's disk alone (its table, portions and lower
  // portions, with every used GUID): a request on a GPT partition or free
  // space reaches no other disk. Any other portion gets a Clone.
  std::unique_ptr<Driver> CloneForPortion(uint32_t portion) const override;
  void Accept(DriverVisitor& visitor) override { visitor.Visit(*this); }
  void Accept(DriverVisitor& visitor) const override { visitor.Visit(*this); }
  Type GetType() const override { return Type::kGpt; }
  const Location* GetSchemeRecord() const override { return store_.get(); }
  const PortionMap& ProcessDisks(const PortionMap& raw, const PortionMap& candidates, bool reread) override;
  // The disk GUIDs as upper-case text without braces, by disk id; every
  // GPT disk when `disks` is empty, else only the listed ones that have one.
  DiskIdentifierMap GetDiskIdentifiers(const std::list<uint32_t>& disks) const override;
  // A disk GUID is never handed out anew here: answers (never throws)
  // 0x100401, and the disks keep their GUIDs.
  Common::Error RenewDiskIdentifiers(const std::set<uint32_t>& disks) override;
  // By disk id, the disks whose two GPT copies did not agree when read and
  // have not been written whole since, with how they stood: the copy in
  // use is the one Store writes both from.
  std::map<uint32_t, Gpt::CopyState> GetCopyStates() const;

  // ---- Partition requests (gpt_driver_ops.cpp) ----
  // Each sets the changed flag first, edits the disk's table in memory and
  // ends with a rebuild; failures come back as records, edits made before
  // the failure stay. Create fills a GPT free portion (the placeholder
  // portion on failure); Delete answers the free portion that then covers
  // the deleted range (0 when none).
  PortionResult Create(NamedVars::VarContainer& parameters) override;
  DeleteResult Delete(NamedVars::VarContainer& parameters) override;
  Common::Error Change(DirectorImpl& director, NamedVars::VarContainer& parameters) override;
  // The place a move or resize would give, found on a scratch copy of the
  // table; the driver stays as it is. 0x100C06 thrown for a portion that is
  // not a GPT entry.
  Common::Error FitPortionExtent(uint32_t portion, uint64_t& start, uint64_t& length,
                                 NamedVars::VarContainer& parameters) override;
  // The current portion "PortionID" names (Gpt::Error 0x101C09 when none).
  const Portion& FindPortion(const NamedVars::VarContainer& parameters) const;
  // The halves of Change: the move or resize (true when "Start" or "Size"
  // asked for another extent), then type, attributes, name and unique GUID.
  bool ChangeExtent(const NamedVars::VarContainer& parameters);
  void ChangeEntry(const NamedVars::VarContainer& parameters);
  // Fits [start, start + length) into `region` with the request's aligner
  // (none when "BeginAligned" is false); 0x108001 when nothing fits.
  void Place(const Gpt::GptPartitions& table, SectorRange region, uint64_t& start, uint64_t& length,
             const NamedVars::VarContainer& parameters) const;
  // Enters `wanted` into the used unique GUIDs; a GUID already used, or the
  // all-zero one, gives way to new random ones until one is free.
  Gpt::Guid ClaimUniqueGuid(Gpt::Guid wanted);
  // Claims the unique GUID of a new entry at `start` for `length` sectors
  // of `table`: drawn from the disk's GUID and the place, so every replay
  // of the same request (the planning copies, the commit's rerun, another
  // process) names the entry the same way.
  Gpt::Guid ClaimPlaceGuid(const Gpt::GptPartitions& table, uint64_t start, uint64_t length, const Gpt::Guid& type);

  // ---- Scheme requests (gpt_driver_import.cpp) ----
  // Importing empty disks: the MBR driver below gets a protective partition
  // over each disk of `selected` (lower key -> whole-disk portion), each
  // disk a new empty GPT, and, unless "CreateMsReserved" says no, a
  // Microsoft reserved partition. A disk with an MBR partition is refused
  // with 0x108002 before anything changes; later failures leave the disks
  // handled before as they are.
  Common::Error CreateScheme(DirectorImpl& director, const PortionMap& raw, const PortionMap& lower,
                             const PortionMap& selected, NamedVars::VarContainer& parameters) override;
  // Releasing disks: per disk of `selected`, once every check of the disk
  // passed, both header sectors are zeroed in the disk portion's cache, the
  // table is dropped and the MBR driver deletes the protective partition.
  // A disk with a data partition is refused with 0x108002; disks released
  // before a failure stay released.
  Common::Error RemoveScheme(DirectorImpl& director, const PortionMap& raw, const PortionMap& top,
                             const PortionMap& selected, NamedVars::VarContainer& parameters) override;
  // Gives the partition "PortionID" an MBR twin ("FSType", "ActiveFlag",
  // "SlotIndex"); the GPT itself stays as it is.
  Common::Error ConvertPortion(DirectorImpl& director, NamedVars::VarContainer& parameters) override;
  // A Microsoft reserved partition at the start of the first free portion
  // of each disk, else at the end of the last one (0x108804 when neither
  // has room).
  Common::Error CreateMsReservedPartitions(const NamedVars::VarContainer& parameters, const PortionMap& disks);
  // The driver of the first MBR portion (in id order) on each disk; the one
  // found for the last disk. A disk without one: 0x101C0A thrown.
  static uint32_t FindMbrDriverId(const PortionMap& portions, const PortionMap& disks);
  // The first portion in id order with an MBR location on `lowerKey`; 0
  // when none.
  static uint32_t FindMbrPortionId(const PortionMap& portions, uint32_t lowerKey);
  // Portions and disks the scheme requests' lookups have stepped over, for
  // tests of how they grow.
  static uint64_t LookupSteps() noexcept;

  // Writes the protective-MBR snapshots, then every modified table (both
  // copies), then the caches of the disk portions and of the lower
  // portions. A failed snapshot, table or cache write ends the store and is
  // answered. A snapshot whose MBR driver is still at hand in the director
  // is written as that driver stands now, so MBR edits made after the
  // import are never written over.
  Common::Error Store() override;
  // Drops the tables, the used GUIDs and the snapshots; the disk portions
  // and the store context stay.
  Common::Error Reset() override;
  void CreateStoreLocation() override;
  // The same after a pass that changed only the disks `lowerKeys`: the
  // stored ids are looked for among those disks' portions alone, as no
  // portion matches one of another disk.
  void CreateStoreLocation(const std::set<uint32_t>& lowerKeys);

  // Rebuilds the layer from the current portions and the tables; always
  // the null record.
  Common::Error Rebuild();
  // As Rebuild after a request that changed only the table of the disk
  // `lowerKey`: the other disks' portions stay as they are.
  Common::Error RebuildDisk(uint32_t lowerKey);
  // Per disk key (the lower key of an MBR or GPT entry, 0 for any other
  // portion), the ids of the current portions on that disk in id order: a
  // request on one disk finds its portions without a walk of the layer.
  // It holds while the current portions have not changed since it was made
  // (CurrentEdits); a change that keeps it in step puts it back.
  using DiskIndex = std::map<uint32_t, std::vector<uint32_t>>;
  static uint32_t IndexedDiskOf(const Portion& portion);
  DiskIndex MakeDiskIndex() const;
  // The index to change along with the layer: the one held when it still
  // holds, else made anew; none is held until KeepDiskIndex.
  DiskIndex TakeDiskIndex();
  void KeepDiskIndex(DiskIndex index);
  // As RebuildDisk(lowerKey) after the partition `gone` at [start, start +
  // length) left the disk's table and the layer, when the change is sure to
  // stay local: the free portions beside it give way to the one free space
  // now covering them, every other portion and stored portion stays. False,
  // with nothing changed, when the disk's portions are not as a rebuild
  // leaves them or the table's layout changed elsewhere. `index` is the
  // disk index with `gone` already out of it; on true the driver keeps it,
  // in step with the layer.
  bool FollowDelete(uint32_t lowerKey, uint64_t start, uint64_t length, uint32_t gone, DiskIndex& index);
  // The GPT portions in the layer of each disk of `lowerKeys`, in id order,
  // found in one walk of the layer.
  using DiskPortions = std::map<uint32_t, std::vector<PortionMap::iterator>>;
  DiskPortions PortionsOnDisks(const std::set<uint32_t>& lowerKeys);
  // The MBR entries of one disk by start and length.
  using MbrEntries = std::map<std::pair<uint64_t, uint64_t>, const MbrLocation*>;
  // Adds the portions of the disk `lowerKey`'s GPT (read now unless a table
  // is held) to `layer`, each with its twin among `mbrEntries` (the disk's
  // MBR entries); the reason when the disk is not taken as GPT.
  Common::Error AttachGpt(PortionMap& layer, uint32_t lowerKey, const MbrEntries& mbrEntries);
  // Gives every table the device of its disk portion (0x10047F thrown when
  // a table's disk portion is missing).
  void BindTablesToDevices();
  // The disk id of the raw portion `lowerKey` (0x10047F thrown when none).
  uint32_t GetLowerDiskId(uint32_t lowerKey) const;

  const Tables& GetTables() const noexcept { return tables_; }
  Tables& GetTables() noexcept { return tables_; }
  const PortionMap& GetDiskPortions() const noexcept { return diskPortions_; }
  const UsedGuids& GetUsedGuids() const noexcept { return usedGuids_; }
  // Lower-driver copies holding protective-MBR changes, written by Store.
  void AddLowerSnapshot(std::shared_ptr<Driver> snapshot) { snapshots_.push_back(std::move(snapshot)); }
  size_t GetLowerSnapshotCount() const noexcept { return snapshots_.size(); }

  static GuidBytes BytesOf(const Common::Guid& guid);

 protected:
  // Writes one table under the locks of the devices beneath its disk.
  virtual void StoreTable(uint32_t lowerKey, Gpt::GptPartitions& table);

 private:
  std::unique_ptr<GptLocation> MakeGptLocation(uint32_t lowerKey, const Gpt::GptPartitions& table,
                                               const Gpt::GptEntry& entry, const Portion::Location* companion) const;
  Portion MakeGptPortion(uint32_t lowerKey, const Gpt::GptPartitions& table, const Gpt::GptEntry& entry,
                         const Portion::Location* companion) const;
  // A disk's free portions taken out of the layer, by start and length.
  using SpareFree = std::map<std::pair<uint64_t, uint64_t>, std::vector<const Portion*>>;
  // Brings the disk `key`'s portions in `layer` (`mine`, its portions
  // there) in line with its table: free spaces derived afresh, each taking
  // the id of an equal one of `spare`; a moved partition follows its entry.
  void FollowTable(PortionMap& layer, uint32_t key, const Gpt::GptPartitions& table,
                   std::vector<PortionMap::iterator>& mine, const SpareFree& spare) const;
  // RebuildDisk's work on the disk `key`, `held` being its portions in the
  // layer; the store ids are left to the caller.
  void FollowDisk(uint32_t key, const Gpt::GptPartitions& table, const std::vector<PortionMap::iterator>& held);
  // Create. With `held` (PortionsOnDisks of the disks a request creates on,
  // taken before its first create) the disk is followed from its held
  // portions instead of a walk of the layer, and the caller makes the
  // store location of the disks followed: a create on one disk leaves the
  // other disks' portions where they are.
  PortionResult CreateEntry(NamedVars::VarContainer& parameters, DiskPortions* held);
  static void NoteLookupSteps(uint64_t count) noexcept;
  // Derives again, as the full pass would, the portions of the disks whose
  // tables requests changed since the last pass.
  void RederiveChangedDisks();
  // True when the portions of the disks `keys` in the layer are, field by
  // field, what RederiveChangedDisks would make of their tables, and their
  // stored portions stand under the same ids: deriving them again would
  // change nothing. Any doubt (a hybrid twin, two records at one place, a
  // portion of another driver, a disk touched but not listed) says no.
  bool ChangedDisksStand(const std::set<uint32_t>& keys) const;
  // Drops the tables of disks that have left the raw layer.
  void DropVanishedTables();
  // Keeps `director` when it is the one that holds this driver.
  void NoteDirector(DirectorImpl& director);
  // The disk portions become the raw layer's; an unchanged one keeps its
  // object (and its write cache).
  void MergeDiskPortions(const PortionMap& raw);

  PortionMap diskPortions_;
  Tables tables_;
  std::vector<std::shared_ptr<Driver>> snapshots_;
  std::unique_ptr<StoreGptContext> store_;
  UsedGuids usedGuids_;
  // The director that owns this driver, known once a request that carries
  // it (an import, a release, a twin, a change) reached the driver; Store
  // finds the live MBR driver there. Not copied: a copy belongs to another
  // director.
  DirectorImpl* director_ = nullptr;
  // The layer is what the last pass over the lower layer made of it, but
  // for the disks in touched_, which requests changed since.
  bool settled_ = false;
  std::set<uint32_t> touched_;
  // Shared with copies, never changed once made.
  std::shared_ptr<const DiskIndex> diskIndex_;
  uint64_t diskIndexEdits_ = 0;
};

}  // namespace PS
}  // namespace Fdisk
