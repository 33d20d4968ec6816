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
#include <vector>

#include "engine/schemes/gpt_partitions.h"
#include "engine/schemes/plain_driver.h"
#include "engine/schemes/ps_driver.h"

namespace Fdisk {
namespace PS {

class GptDriver : public PlainDriver {
 public:
  // Per lower key (the id of the disk's raw portion): the disk's table.
  using Tables = std::map<uint32_t, std::shared_ptr<Gpt::GptPartitions>>;
  using GuidBytes = std::array<uint8_t, 16>;

  // Which disks the driver owns (per GPT disk its first MBR-layer portion,
  // normally the protective partition) and which sectors hold its tables.
  class StoreGptContext : public Driver::Location {
   public:
    StoreGptContext(const Tables* tables, const PortionMap* lower) : tables_(tables), lower_(lower) {}
    // 0x10047F thrown for a GPT disk without an MBR-layer portion.
    PortionMap GetPortions() const override;
    DiskMap GetDisks() const override { return DiskMap(); }
    // Per owning portion: header and array sectors of both copies, taken
    // pairwise from each header outwards; disks without a portion are left
    // out.
    std::map<uint32_t, std::vector<uint64_t>> GetSectors() const;

   private:
    // Lower key -> first portion of the lower layer with an MBR location.
    std::map<uint32_t, const Portion*> FirstMbrPortions() const;

    const Tables* tables_;
    const PortionMap* lower_;
  };

  GptDriver();
  GptDriver(const GptDriver& other);
  ~GptDriver() override;

  std::unique_ptr<Driver> Clone() const override;
  void Accept(DriverVisitor& visitor) override { visitor.Visit(*this); }
  void Accept(DriverVisitor& visitor) const override { visitor.Visit(*this); }
  Type GetType() const override { return Type::kGpt; }
  const Location* GetSchemeRecord() const override { return store_.get(); }
  const PortionMap& ProcessDisks(const PortionMap& raw, const PortionMap& candidates, bool reread) override;
  const PortionMap& GetPortions() const override { return CurrentPortions(); }
  // The disk GUIDs as upper-case text without braces, by disk id; every
  // GPT disk when `disks` is empty, else only the listed ones that have one.
  DiskIdentifierMap GetDiskIdentifiers(const std::list<uint32_t>& disks) const override;
  bool IsAvailable() const override { return true; }
  // The partition and scheme requests are not served yet: 0x100401.
  Common::Error CreateScheme(DirectorImpl& director, const PortionMap& raw, const PortionMap& lower,
                             const PortionMap& selected, NamedVars::VarContainer& parameters) override;
  Common::Error RemoveScheme(DirectorImpl& director, const PortionMap& raw, const PortionMap& top,
                             const PortionMap& selected, NamedVars::VarContainer& parameters) override;
  PortionResult Create(NamedVars::VarContainer& parameters) override;
  DeleteResult Delete(NamedVars::VarContainer& parameters) override;
  Common::Error Change(DirectorImpl& director, NamedVars::VarContainer& parameters) override;
  // Writes the protective-MBR snapshots, then every modified table (both
  // copies), then the lower portions' caches. A failed snapshot or table
  // write ends the store and is answered.
  Common::Error Store() override;
  // Drops the tables, the used GUIDs and the snapshots; the disk portions
  // and the store context stay.
  Common::Error Reset() override;
  void CreateStoreLocation() override;

  // Rebuilds the layer from the current portions and the tables; always
  // the null record.
  Common::Error Rebuild();
  // Adds the portions of the disk `lowerKey`'s GPT (read now unless a table
  // is held) to `layer`; the reason when the disk is not taken as GPT.
  Common::Error AttachGpt(PortionMap& layer, uint32_t lowerKey);
  // Gives every table the device of its disk portion (0x10047F thrown when
  // a table's disk portion is missing).
  void BindTablesToDevices();
  // The disk id of the raw portion `lowerKey` (0x10047F thrown when none).
  uint32_t GetLowerDiskId(uint32_t lowerKey) const;

  const Tables& GetTables() const noexcept { return tables_; }
  Tables& GetTables() noexcept { return tables_; }
  const PortionMap& GetDiskPortions() const noexcept { return diskPortions_; }
  const std::set<GuidBytes>& GetUsedGuids() const noexcept { return usedGuids_; }
  // Lower-driver copies holding protective-MBR changes, written by Store.
  void AddLowerSnapshot(std::shared_ptr<Driver> snapshot) { snapshots_.push_back(std::move(snapshot)); }
  size_t GetLowerSnapshotCount() const noexcept { return snapshots_.size(); }

  static GuidBytes BytesOf(const Common::Guid& guid);

 protected:
  // Writes one table under the locks of the devices beneath its disk.
  virtual void StoreTable(uint32_t lowerKey, Gpt::GptPartitions& table);

 private:
  Portion MakeGptPortion(uint32_t lowerKey, const Gpt::GptPartitions& table, const Gpt::GptEntry& entry,
                         const Portion::Location* companion) const;
  // Drops the tables of disks that have left the raw layer.
  void DropVanishedTables();

  PortionMap diskPortions_;
  Tables tables_;
  std::vector<std::shared_ptr<Driver>> snapshots_;
  std::unique_ptr<StoreGptContext> store_;
  std::set<GuidBytes> usedGuids_;
};

}  // namespace PS
}  // namespace Fdisk
