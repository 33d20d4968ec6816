#pragma once
// The driver of disks that carry a master boot record: one table set per
// disk, whose data partitions and usable free spaces it publishes as
// portions with MBR locations. Portions of the layer below that hold no MBR
// pass through. Nothing reaches a disk before Store, except the disk
// signature operations, which write at once.
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/core/base/wise_ptr.h"
#include "engine/schemes/detail/signature_counts.h"
#include "engine/schemes/mbr/mbr_partitions.h"
#include "engine/schemes/plain_driver.h"
#include "engine/schemes/ps_driver.h"

namespace Fdisk {
namespace PS {

class MbrLocation;

class MbrDriver : public PlainDriver {
 public:
  using TableSets = std::map<uint32_t, WiseObject<Mbr::Partitions>>;
  // Per disk key: start sector -> portion id.
  using StartIndex = std::map<uint32_t, std::map<uint64_t, uint32_t>>;

  // Which disks the driver owns and which of their sectors hold tables.
  class StoreMbrLocation : public TableRecord {
   public:
    // Both are the driver's own members, read anew on every question.
    StoreMbrLocation(const TableSets* sets, const SharedPortionMap* lower) : sets_(sets), lower_(lower) {}
    PortionMap GetPortions() const override;
    SectorMap GetSectors() const override;

   private:
    const TableSets* sets_;
    const SharedPortionMap* lower_;
  };

  MbrDriver();
  MbrDriver(const MbrDriver& other);
  ~MbrDriver() override;

  std::unique_ptr<Driver> Clone() const override;
  // A copy of the portion's disk alone (its table set, start records and
  // portions): a request on an MBR partition or free space reaches no other
  // disk. Any other portion gets a Clone.
  std::unique_ptr<Driver> CloneForPortion(uint32_t portion) const override;
  void Accept(DriverVisitor& visitor) override { visitor.Visit(*this); }
  void Accept(DriverVisitor& visitor) const override { visitor.Visit(*this); }
  Type GetType() const override { return Type::kMbr; }
  const Location* GetSchemeRecord() const override { return store_.get(); }
  const PortionMap& ProcessDisks(const PortionMap& raw, const PortionMap& candidates, bool reread) override;
  // The disk signatures as decimal text ("" for 0), by disk id; every disk
  // when `disks` is empty.
  DiskIdentifierMap GetDiskIdentifiers(const std::list<uint32_t>& disks) const override;
  // New unique signatures for the named disk ids, written at once; a disk
  // whose sector 0 is a file system's boot sector is left as it is.
  Common::Error RenewDiskIdentifiers(const std::set<uint32_t>& disks) override;
  Common::Error SetDiskIdentifier(InternalID disk, const std::string& identifier) override;
  // Portion of `first` -> the touching MBR portion of `second` with the
  // lowest start.
  PortionIdMap MapPortions(const PortionMap& first, const PortionMap& second) const override;
  // Gives each selected raw disk a new empty table.
  Common::Error CreateScheme(DirectorImpl& director, const PortionMap& raw, const PortionMap& lower,
                             const PortionMap& selected, NamedVars::VarContainer& parameters) override;
  // Drops the tables of the selected disks and clears their sector 0.
  Common::Error RemoveScheme(DirectorImpl& director, const PortionMap& raw, const PortionMap& top,
                             const PortionMap& selected, NamedVars::VarContainer& parameters) override;
  PortionResult Create(NamedVars::VarContainer& parameters) override;
  DeleteResult Delete(NamedVars::VarContainer& parameters) override;
  Common::Error Change(DirectorImpl& director, NamedVars::VarContainer& parameters) override;
  Common::Error Store() override;
  Common::Error Reset() override;
  Common::Error FitPortionExtent(uint32_t portion, uint64_t& start, uint64_t& length,
                                 NamedVars::VarContainer& parameters) override;
  void CreateStoreLocation() override;
  // The type a partition gets for the file-system kind `fs` of a request
  // ("FSSize", else `length`, and "FSOptions" of `bag`): the LBA types for
  // a primary one that reaches past cylinder 1023 of `device`'s geometry
  // (`device` is read only for a primary partition).
  // Sector 0 is a file system's boot sector that names no partition: the
  // disk is one whole-disk volume, not a table to put partitions in.
  static bool IsBareFileSystem(const uint8_t* sector);
  static uint32_t TypeForFileSystem(const NamedVars::VarContainer& bag, uint32_t fs, uint64_t start,
                                    uint64_t length, bool primary, const SimpleDisk* device);

  const TableSets& GetTableSets() const noexcept { return sets_; }
  const StartIndex& GetStartIndex() const noexcept { return starts_; }

  // Every disk's portions made again from its table, each kept under its
  // id by its start.
  void RebuildPortions();
  // The same for the disk `diskKey` alone, which a request changed; the
  // other disks' portions stay as they are. A disk without a table set
  // rebuilds every disk.
  void RebuildDisk(uint32_t diskKey);

 protected:
  uint32_t GetDiskIdOf(uint32_t diskKey) const;
  // Writes one table set under the locks of the devices beneath its disk.
  virtual void StoreDisk(uint32_t diskKey, Mbr::Partitions& set);

 private:
  // The copy of the disk `diskKey` alone.
  MbrDriver(const MbrDriver& other, uint32_t diskKey);
  Common::Error ScanDisks(const PortionMap& layer);
  // The portions of one disk's table into `fresh` and their starts into
  // `now`, under the ids the start records and the current portions keep.
  void DeriveDisk(uint32_t diskKey, Mbr::Partitions& set, PortionMap& fresh, std::map<uint64_t, uint32_t>& now);
  void CreateEmptyTable(uint32_t diskKey);
  Common::Error RemoveTable(uint32_t diskKey);
  void DropVanishedPortions();
  uint32_t NewUniqueSignature();
  void ReleaseSignature(uint32_t signature);
  Mbr::Partitions& TableSetOf(uint32_t diskKey);

  MbrLocation& MbrLocationOf(uint32_t portion);
  Portion MakePortion(uint32_t diskKey, const Mbr::Partitions& set, const Mbr::Entry& entry, uint64_t length,
                      uint32_t& mask, InternalID id) const;
  Portion CreateEntry(uint32_t diskKey, uint64_t start, uint64_t size, uint32_t type, bool primary,
                      const WiseObject<PSAlignerFactory>& factory, int32_t slot);
  uint32_t ChooseTypeId(const NamedVars::VarContainer& bag);
  WiseObject<PSAlignerFactory> SelectAlignerFactory(const NamedVars::VarContainer& bag,
                                                    const WiseObject<PSAlignerFactory>& os) const;
  WiseObject<PSAlignerFactory> AlignerFactoryForEntry(const NamedVars::VarContainer& bag,
                                                      const Mbr::Partitions& set, uint64_t start) const;
  void ApplyActiveFlag(uint32_t portion, const NamedVars::VarContainer& bag);
  void ApplyHiddenMode(uint32_t portion, const NamedVars::VarContainer& bag);
  void ChangeType(uint32_t portion, const NamedVars::VarContainer& bag);
  void ChangePrimaryFlag(uint32_t portion, const NamedVars::VarContainer& bag);
  void ChangeStartAndSize(uint32_t portion, const NamedVars::VarContainer& bag);
  void RecordStart(uint32_t diskKey, uint64_t start, uint32_t portion);

  StartIndex starts_;
  TableSets sets_;
  mutable Detail::SignatureCounts signatureCounts_;
  std::unique_ptr<StoreMbrLocation> store_;
};

}  // namespace PS
}  // namespace Fdisk
