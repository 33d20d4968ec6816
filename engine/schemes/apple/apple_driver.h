#pragma once
// The driver of disks that carry an Apple partition map: one map object per
// whole disk, whose entries it publishes as portions with Apple locations
// (the map's own entry excepted). Portions of the layer below without a map
// pass through. Requests edit the maps in memory; Store writes them, except
// the disk signatures, which are written at once.
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "engine/core/base/wise_ptr.h"
#include "engine/schemes/apple/apple_map.h"
#include "engine/schemes/detail/signature_counts.h"
#include "engine/schemes/plain_driver.h"
#include "engine/schemes/ps_driver.h"

namespace Fdisk {
namespace PS {

class ApplePTLocation;

class AppleDriver : public PlainDriver {
 public:
  using MapRef = WiseObject<ApplePT::ApplePartitionsBase>;
  // By disk portion id (the raw portion the map lies on).
  using MapSet = std::map<uint32_t, MapRef>;
  // Per disk portion id: first block -> portion id.
  using StartIndex = std::map<uint32_t, std::map<uint64_t, uint32_t>>;

  // The disks found with a map, and the sectors block 0 and the map area
  // take on each.
  class AppleStoreLocation : public TableRecord {
   public:
    PortionMap GetPortions() const override { return disks_; }
    SectorMap GetSectors() const override { return sectors_; }
    // Sectors 0 .. count - 1; a disk already recorded keeps what it had.
    void AddDisk(uint32_t id, const Portion& portion, uint64_t count);

   private:
    PortionMap disks_;
    SectorMap sectors_;
  };

  AppleDriver();
  // The maps are cloned, never shared; released maps and signature counts
  // are not copied.
  AppleDriver(const AppleDriver& other);
  ~AppleDriver() override;

  std::unique_ptr<Driver> Clone() const override;
  void Accept(DriverVisitor& visitor) override { visitor.Visit(*this); }
  void Accept(DriverVisitor& visitor) const override { visitor.Visit(*this); }
  Type GetType() const override { return Type::kApple; }
  const Location* GetSchemeRecord() const override { return store_.get(); }
  const PortionMap& ProcessDisks(const PortionMap& raw, const PortionMap& candidates, bool reread) override;
  // The disks' signatures as decimal text ("" for 0), by disk id; every
  // disk when `disks` is empty. Recounts the signatures in use.
  DiskIdentifierMap GetDiskIdentifiers(const std::list<uint32_t>& disks) const override;
  // New unique signatures for the named disk ids, written at once.
  Common::Error RenewDiskIdentifiers(const std::set<uint32_t>& disks) override;
  // Puts a new empty map on each selected disk, whatever it holds.
  Common::Error CreateScheme(DirectorImpl& director, const PortionMap& raw, const PortionMap& lower,
                             const PortionMap& selected, NamedVars::VarContainer& parameters) override;
  // Takes the selected disks out of the scheme; Store clears their block 0.
  Common::Error RemoveScheme(DirectorImpl& director, const PortionMap& raw, const PortionMap& top,
                             const PortionMap& selected, NamedVars::VarContainer& parameters) override;
  PortionResult Create(NamedVars::VarContainer& parameters) override;
  DeleteResult Delete(NamedVars::VarContainer& parameters) override;
  Common::Error Change(DirectorImpl& director, NamedVars::VarContainer& parameters) override;
  Common::Error Store() override;
  Common::Error Reset() override;
  void CreateStoreLocation() override;

  const MapSet& GetMaps() const noexcept { return maps_; }
  const MapSet& GetReleasedMaps() const noexcept { return released_; }
  const StartIndex& GetStartIndex() const noexcept { return starts_; }
  // The model disk id of disk portion `diskKey`; 0x108C7F when it is not a
  // raw portion of the lower layer.
  uint32_t GetDiskId(uint32_t diskKey) const;

 protected:
  // Writes one map when it holds changes, under the locks of the devices
  // beneath its disk; a driver of no model computer writes directly.
  virtual void StoreMap(uint32_t diskKey, ApplePT::ApplePartitionsBase& map);

 private:
  Common::Error ScanLowerLayer(const PortionMap& layer);
  void RebindMapDevices();
  void DropVanishedPortions();
  void RebuildPortions();
  Common::Error ReleaseDisk(uint32_t diskKey);
  Portion MakePortion(uint32_t diskKey, const ApplePT::ApplePartitionsBase& map,
                      const ApplePT::ApplePartitionEntry& entry) const;
  Portion AddPartition(uint32_t diskKey, uint64_t start, uint64_t size, const char* type,
                       const std::string& name, uint32_t status);
  ApplePT::ApplePartitionsBase& MapOf(uint32_t diskKey);
  // The Apple location of current portion `id`; 0x101C09 thrown as
  // ApplePT::Error when there is none.
  ApplePTLocation& AppleLocationOf(uint32_t id);
  void ChangeLocation(uint32_t id, const NamedVars::VarContainer& bag);
  void ChangeType(uint32_t id, const NamedVars::VarContainer& bag);
  void ChangeAttributes(uint32_t id, const NamedVars::VarContainer& bag);
  void ChangeOrder(uint32_t id, const NamedVars::VarContainer& bag);
  void ChangeName(uint32_t id, const NamedVars::VarContainer& bag);

  StartIndex starts_;
  MapSet maps_;
  MapSet released_;
  mutable Detail::SignatureCounts signatures_;
  std::unique_ptr<AppleStoreLocation> store_;
};

}  // namespace PS
}  // namespace Fdisk
