#pragma once
// The partition-scheme director of a computer: the only road between the
// computer and its scheme drivers. It owns the drivers (through its drivers
// factory), keeps the layers of scheme portions they found, rebuilds them
// after every change so that they show the pending state, and writes the
// changes only on Store. Queries take the director's mutex shared; rebuilds,
// copies, stores and changes take it exclusively and call the drivers while
// holding it, so a driver may call back into the queries.
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "common/error.h"
#include "common/thread.h"
#include "engine/core/base/id_object.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/schemes/ps_driver.h"
#include "engine/schemes/ps_drivers_factory.h"
#include "engine/schemes/ps_portion.h"

namespace Fdisk {

class ComputerImpl;

namespace PS {

class DirectorImpl;

// Each driver's layer, by driver id; searched in ascending driver id.
using DirectorLayerMap = std::map<uint32_t, PortionMap>;

// The layers as one rebuild (or change) left them, or one layer of them,
// held alive for as long as the snapshot is: a later rebuild gives the
// director new layers and never changes or frees the ones handed out, so a
// snapshot costs one count, not a copy.
template <class Map>
class LayerSnapshot {
 public:
  using const_iterator = typename Map::const_iterator;
  using key_type = typename Map::key_type;
  using mapped_type = typename Map::mapped_type;

  LayerSnapshot() = default;
  LayerSnapshot(WiseObject<const DirectorLayerMap> owner, const Map& map) : map_(owner, &map) {}

  const Map& operator*() const noexcept { return *map_; }
  const Map* operator->() const noexcept { return map_.get(); }
  const_iterator begin() const { return map_->begin(); }
  const_iterator end() const { return map_->end(); }
  const_iterator find(const key_type& key) const { return map_->find(key); }
  size_t count(const key_type& key) const { return map_->count(key); }
  const mapped_type& at(const key_type& key) const { return map_->at(key); }
  size_t size() const noexcept { return map_->size(); }
  bool empty() const noexcept { return map_->empty(); }

 private:
  WiseObject<const Map> map_;
};

using LayersSnapshot = LayerSnapshot<DirectorLayerMap>;
using PortionMapSnapshot = LayerSnapshot<PortionMap>;

class DirectorView {
 public:
  virtual ~DirectorView();
  // Snapshots, taken under the shared lock; no layer yet: 0x101C0B.
  virtual PortionMapSnapshot GetTopLayer() const = 0;
  virtual PortionMapSnapshot GetBottomLayer() const = 0;
  virtual LayersSnapshot GetLayers() const = 0;
  // The driver ids in the order their layers were built, raw first.
  virtual std::list<uint32_t> GetDriverOrder() const = 0;
  // 0x101C0A when no driver has the id.
  virtual Driver* GetDriver(uint32_t id) const = 0;
  virtual Driver* GetRawDriver() const = 0;
};

class DirectorOp : public DirectorView {
 public:
  // A copy for `computer` (a virtual copy of this director's computer):
  // copies of every driver with its pending changes, of the layers and of
  // the order, every driver bound to `computer`.
  virtual std::unique_ptr<DirectorImpl> CloneFor(ComputerImpl& computer) const = 0;
  virtual bool IsProcessed() const = 0;
  // Rebuilds every layer from the disks and the drivers.
  virtual void Process(bool reread) = 0;
  // The next rebuild reads the disks again.
  virtual void RequestReread() = 0;
  virtual Driver* LookupDriver(uint32_t id) const = 0;
};

class DirectorExec : public DirectorOp {
 public:
  // The portion operations. The committing ones take the caller's bag (the
  // driver may write it) and rebuild whatever the driver answered; the
  // previews work on a private copy and leave the director as it was.
  virtual PortionResult CreatePortion(NamedVars::VarContainer& parameters) = 0;
  virtual PortionResult PreviewCreatePortion(const NamedVars::VarContainer& parameters, Driver* driver) const = 0;
  virtual DeleteResult DeletePortion(NamedVars::VarContainer& parameters) = 0;
  virtual PortionResult PreviewDeletePortion(const NamedVars::VarContainer& parameters, Driver* driver) const = 0;
  virtual Common::Error ChangePortion(NamedVars::VarContainer& parameters) = 0;
  virtual Common::Error ConvertPortion(NamedVars::VarContainer& parameters) = 0;
  // The portion's driver's retain request, then the rebuild.
  virtual Common::Error RetainPortion(NamedVars::VarContainer& parameters) = 0;
  // Driver id 0 means the portion's own driver.
  virtual PortionResult PreviewChangePortion(const NamedVars::VarContainer& parameters, uint32_t driverId) const = 0;
  // The scheme operations over the selected portions.
  virtual Common::Error StripLayers(NamedVars::VarContainer& parameters) = 0;
  virtual Common::Error CreateScheme(NamedVars::VarContainer& parameters) = 0;
  virtual Common::Error RemoveScheme(NamedVars::VarContainer& parameters) = 0;
  // A further scheme-level request over the pending state: the layers are
  // rebuilt under the exclusive lock. No request kind is defined yet, so it
  // changes nothing else and answers no error.
  virtual Common::Error ApplyRequest(NamedVars::VarContainer& parameters) = 0;
  // Every driver's Store in ascending id, up to the first failure.
  virtual Common::Error Store() = 0;
};

class DirectorImpl : public DirectorExec {
 public:
  // Scheme portions by number: all of the computer's by portion id, or the
  // ones of one device by their number on it.
  using PortionMap = PS::PortionMap;
  // The portions of each device, by device key.
  using DevicePortionMap = std::map<uint32_t, SharedPortionMap>;

  // Reads "StageID" and "ComputerID" of `properties` (the computer's own
  // bag); a missing one throws 0x101C03 and no director is made. The
  // computer may be null for a director that reads no disks.
  DirectorImpl(ComputerImpl* computer, const NamedVars::VarContainer& properties, uint32_t driverMode,
               uint32_t typeMask, DriversFactory::DriverMakers makers = DriversFactory::StandardDriverMakers());
  // A director of no computer, with the real computer's mode and mask.
  DirectorImpl();
  // A copy over the same computer, as CloneFor makes it, without binding
  // the drivers anew.
  DirectorImpl(const DirectorImpl& other);
  DirectorImpl& operator=(const DirectorImpl&) = delete;
  ~DirectorImpl() override;

  PortionMapSnapshot GetTopLayer() const override;
  PortionMapSnapshot GetBottomLayer() const override;
  LayersSnapshot GetLayers() const override;
  std::list<uint32_t> GetDriverOrder() const override;
  Driver* GetDriver(uint32_t id) const override;
  Driver* GetRawDriver() const override;

  std::unique_ptr<DirectorImpl> CloneFor(ComputerImpl& computer) const override;
  bool IsProcessed() const override { return processed_ != 0; }
  void Process(bool reread) override;
  void RequestReread() override { rereadRequested_ = 1; }
  Driver* LookupDriver(uint32_t id) const override;

  PortionResult CreatePortion(NamedVars::VarContainer& parameters) override;
  PortionResult PreviewCreatePortion(const NamedVars::VarContainer& parameters, Driver* driver) const override;
  DeleteResult DeletePortion(NamedVars::VarContainer& parameters) override;
  PortionResult PreviewDeletePortion(const NamedVars::VarContainer& parameters, Driver* driver) const override;
  Common::Error ChangePortion(NamedVars::VarContainer& parameters) override;
  Common::Error ConvertPortion(NamedVars::VarContainer& parameters) override;
  Common::Error RetainPortion(NamedVars::VarContainer& parameters) override;
  PortionResult PreviewChangePortion(const NamedVars::VarContainer& parameters, uint32_t driverId) const override;
  Common::Error StripLayers(NamedVars::VarContainer& parameters) override;
  Common::Error CreateScheme(NamedVars::VarContainer& parameters) override;
  Common::Error RemoveScheme(NamedVars::VarContainer& parameters) override;
  Common::Error ApplyRequest(NamedVars::VarContainer& parameters) override;
  Common::Error Store() override;

  // The last layer built, as the model's rescan names it: GetTopLayer.
  PortionMapSnapshot GetHeadLayer() const { return GetTopLayer(); }

  // The disks whose layers changed since the last call, into `disks`; false
  // when any disk may have (a pass other than a table request on one
  // disk). Either way the record starts anew: nothing changed.
  bool TakeChangedDisks(std::set<uint32_t>& disks);
  // The next TakeChangedDisks answers false.
  void MarkAllDisksChanged();
  // Full layer passes made by every director so far, for tests that tell
  // a request's pass over one disk from a pass over all.
  static uint64_t LayerPasses() noexcept;

  // The computer the director belongs to; null for a director of none.
  ComputerImpl* GetComputer() const noexcept { return computer_; }
  const DriversFactory& GetFactory() const noexcept { return *factory_; }

  // The model's name for GetDriverOrder: the drivers whose layers are
  // built, in the director's order.
  std::list<uint32_t> GetDriverIds() const;

  // Takes a driver made elsewhere under `id` (replacing one of that id) with
  // its portions as its layer, as if a rebuild had run it last.
  void AddDriver(uint32_t id, std::unique_ptr<Driver> driver);

  // The director's portions, filled anew by every processing pass: all
  // portions are the raw layer's, one per disk, which the disk devices
  // stand for; by device, every portion of every layer under the disk its
  // first extent lies on (device key 0 for one without extents), so a
  // lookup by portion id finds lower-layer portions that the head layer
  // no longer shows. The maps are handed out by reference, so a caller
  // reads them while it holds the computer and keeps nothing of them
  // across a re-read.
  const PortionMap& GetAllPortions() const;
  // The raw layer's portions, one per disk: the first map above.
  const PortionMap& GetRawPortions() const { return GetAllPortions(); }
  const DevicePortionMap& GetPortionsByDevice() const;
  // Takes a copy of the portion as number `number` of the device
  // `deviceKey`. It replaces the entry of the same id among all portions
  // and the entry of the same number on that device.
  void AddPortion(uint32_t deviceKey, uint32_t number, const Portion& portion);
  void ClearPortions();

 private:
  struct SchemeTypePlan;
  class LockExclusive;
  class LockShared;

  // A committing portion operation: the portion's driver is called, then
  // the layers are rebuilt, under the exclusive lock.
  template <class Call>
  auto Commit(NamedVars::VarContainer& parameters, bool oneDisk, Call&& call)
      -> decltype(call(std::declval<Driver&>()));
  // The layer rebuild; the caller holds the mutex exclusively.
  void RebuildLayers(bool reread);
  // What RebuildLayers would make after a request of the top layer's
  // driver `driverId` that changed only `disks`: that driver runs again
  // over the same layer and the maps of those disks follow. False, with
  // nothing but the driver's run done, when a full pass is needed (a new
  // portion announces a scheme to search for, or the layers are not a
  // pass's own).
  bool RebuildTopLayer(uint32_t driverId, const std::set<uint32_t>& disks);
  // The portion maps from the layers just built; the same lock.
  void FillPortionMaps();
  void ClearLayers();
  const DirectorLayerMap& Layers() const noexcept { return *layers_; }
  // The layers to change in place; a copy first when a snapshot of them is
  // out, so that no snapshot ever changes.
  DirectorLayerMap& MutableLayers();
  static std::set<uint32_t> CollectFileSystemPortions(const PortionMap& layer);
  static void PlanSchemeTypes(SchemeTypePlan& plan, const PortionMap& layer, const std::set<uint32_t>& fileSystems);
  void RunDriver(uint32_t id, DriversFactory::DriverProxy& proxy, const PortionMap& raw, const PortionMap& current,
                 const std::set<uint32_t>& fileSystems, bool reread);
  void InsertLayer(uint32_t id, PortionMap layer);

  const PortionMap& FindLayer(uint32_t driverId) const;
  const Portion& FindPortion(const NamedVars::VarContainer& parameters) const;
  const PortionMap& TopLayer() const;
  const PortionMap& BottomLayer() const;

  // The preview's private bag: "PortionHandle" turned into "PortionID".
  NamedVars::VarContainer PreviewParameters(const NamedVars::VarContainer& parameters) const;
  // The driver a preview works on: the one given, else a throw-away copy
  // of the portion's driver.
  WiseObject<Driver> PreviewDriver(const NamedVars::VarContainer& parameters, Driver* given) const;

  PortionMap CollectSelectedPortions(const NamedVars::VarContainer& parameters) const;
  std::set<uint32_t> SearchRawPortions(const Portion& portion) const;
  Common::Error CheckSelectedDisks(const PortionMap& selected) const;

  WeakObject<ComputerImpl> WeakComputer() const;
  // Layers, order, positions and flags of this director into a copy.
  void CopyStateInto(DirectorImpl& copy) const;
  // The copy of CloneFor; a null computer keeps the factory's ids.
  std::unique_ptr<DirectorImpl> CopyFor(ComputerImpl* computer) const;

  ComputerImpl* computer_;
  // Never null.
  WiseObject<DirectorLayerMap> layers_{new DirectorLayerMap()};
  std::list<uint32_t> order_;
  std::list<uint32_t> pending_;
  // Driver ids of the raw and the top layer; 0 while there is none.
  uint32_t bottom_ = 0;
  uint32_t top_ = 0;
  std::unique_ptr<DriversFactory> factory_;
  mutable Common::SharedMutex mutex_;
  uint8_t processed_ = 0;
  uint8_t rereadRequested_ = 0;

  PortionMap allPortions_;
  DevicePortionMap portionsByDevice_;
  // The input of the last pass's last driver run, the top layer's: the
  // layer it ran over and the portions passed over as file systems. Id 0
  // when the layers or the portion maps are not what that pass left.
  uint32_t topInput_ = 0;
  std::set<uint32_t> topFileSystems_;
  // What TakeChangedDisks answers: the disks MBR and GPT requests on one
  // disk changed since, unless anyDiskChanged_.
  std::set<uint32_t> changedDisks_;
  bool anyDiskChanged_ = true;
  // Its own lock: the computer asks while it may hold the layers.
  mutable std::mutex changedMutex_;
};

// The director under its older name.
using Director = DirectorImpl;

// A new director for `computer`; the real computer passes mode 0 and the
// mask 0x805F, the archive rescan mode 1 and 0x807F.
std::unique_ptr<DirectorImpl> MakeDirector(ComputerImpl* computer, const NamedVars::VarContainer& properties,
                                           uint32_t driverMode, uint32_t typeMask,
                                           DriversFactory::DriverMakers makers = DriversFactory::StandardDriverMakers());

// A driver copy held so that its pending changes are dropped (its Reset,
// whose answer is ignored) before it is destroyed.
struct PsDriverSoftDeleter {
  void operator()(Driver* driver) const noexcept;
};
// Puts `driver` into `holder` with the soft deleter, releasing what the
// holder held before.
void MakeSoftDriverPtr(WiseObject<Driver>& holder, Driver* driver);

}  // namespace PS
}  // namespace Fdisk
