#include "engine/model/detection.h"

#include <algorithm>
#include <set>
#include <vector>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/model/computer.h"
#include "engine/model/detail/computer_scheme_locations.h"
#include "engine/model/detail/layout_errors.h"
#include "engine/model/device_kinds.h"

namespace Fdisk {

using Detail::ThrowDeviceNotFound;
using Detail::ThrowIdNotFound;
using Detail::ThrowLayerNotFound;
using Detail::ThrowNotImplemented;
using Detail::ThrowPartitionNotFound;

namespace {

// One step of the walk down: either the bottom or the next container.
class MinerStep : public PS::LocationVisitor {
 public:
  explicit MinerStep(uint32_t current) : current_(current) {}

  void Visit(const PS::PlainLocation& location) override {
    next = true;
    container = location.GetContainerId();
  }
  void Visit(const PS::RawLocation& location) override { Found(current_, location.GetDiskId().GetNumber()); }
  void Visit(const PS::MDLocation&) override { Found(current_, current_); }
  void Visit(const PS::MissingLocation& location) override {
    Found(location.GetDeviceId(), location.GetDeviceId());
  }
  void Visit(const PS::LdmLocation&) override { ThrowNotImplemented(COMMON_LINE_TAG); }
  void Visit(const PS::MDLiveLocation&) override { ThrowNotImplemented(COMMON_LINE_TAG); }

  bool found = false;
  bool next = false;
  uint32_t container = 0;
  MinedRawPortion result;

 private:
  void Found(uint32_t raw, uint32_t device) {
    found = true;
    result.rawPortion = raw;
    result.deviceNumber = device;
  }
  uint32_t current_;
};

}  // namespace

namespace {

// The portions a walk has passed: a short chain is searched in place, a
// long one (only a damaged layout makes one) through a set.
class PassedPortions {
 public:
  // False when `number` was passed before.
  bool Insert(uint32_t number) {
    if (!many_.empty() || few_.size() == kFew) {
      if (many_.empty()) many_.insert(few_.begin(), few_.end());
      return many_.insert(number).second;
    }
    for (uint32_t seen : few_)
      if (seen == number) return false;
    few_.push_back(number);
    return true;
  }

 private:
  static constexpr size_t kFew = 16;
  std::vector<uint32_t> few_;
  std::set<uint32_t> many_;
};

// The walk down from `portion` (number `number`); `holder` names the driver
// whose layer holds a container number.
template <class Holder>
MinedRawPortion MineFrom(const SchemeLayers& layers, const PS::Portion* portion, uint32_t number, Holder&& holder) {
  if (portion == nullptr) ThrowIdNotFound(COMMON_LINE_TAG);
  // The walk is a loop, not a recursion, and remembers where it has been:
  // containers that name each other would otherwise never end it.
  PassedPortions passed;
  uint32_t current = number;
  for (;;) {
    if (!passed.Insert(current)) ThrowIdNotFound(COMMON_LINE_TAG);
    MinerStep step(current);
    portion->AcceptLocation(step);
    if (step.found) return step.result;
    if (!step.next) ThrowIdNotFound(COMMON_LINE_TAG);

    uint32_t driver = 0;
    if (!holder(step.container, driver)) ThrowPartitionNotFound(COMMON_LINE_TAG);
    const auto layer = layers.find(driver);
    if (layer == layers.end()) ThrowLayerNotFound(COMMON_LINE_TAG);
    const auto container = layer->second.find(step.container);
    if (container == layer->second.end()) ThrowPartitionNotFound(COMMON_LINE_TAG);
    current = step.container;
    portion = &container->second;
  }
}

const PS::Portion* FindPortionById(const SchemeLayers& layers, uint32_t number) {
  for (const auto& layer : layers) {
    const auto found = layer.second.find(number);
    if (found != layer.second.end()) return &found->second;
  }
  return nullptr;
}

}  // namespace

MinedRawPortion MineRawPortion(const SchemeLayers& layers, uint32_t number) {
  // A later driver wins a number that two drivers hold.
  std::map<uint32_t, uint32_t> index;
  for (const auto& layer : layers)
    for (const auto& entry : layer.second) index[entry.first] = layer.first;
  return MineFrom(layers, FindPortionById(layers, number), number, [&](uint32_t container, uint32_t& driver) {
    const auto found = index.find(container);
    if (found == index.end()) return false;
    driver = found->second;
    return true;
  });
}

MinedRawPortion MineRawPortion(const LayoutIndex& index, uint32_t number) {
  return MineFrom(index.GetLayers(), index.FindFirst(number), number,
                  [&](uint32_t container, uint32_t& driver) { return index.FindHolder(container, driver); });
}

namespace {

class RawPortionsSearcher : public PS::LocationVisitor {
 public:
  RawPortionsSearcher(const SchemeLayers& layers, uint32_t current, const RawPortionFilter& filter)
      : layers_(layers), current_(current), filter_(filter) {}

  void Visit(const PS::RawLocation& location) override {
    if (Accepts(location.GetDiskId().GetNumber())) result.push_back(current_);
  }
  void Visit(const PS::PlainLocation&) override { Mine(current_); }
  void Visit(const PS::LdmLocation& location) override {
    for (const PS::LdmLocation::Extent& extent : location.GetLdmExtents()) Mine(extent.GetDiskId());
  }
  void Visit(const PS::MDLocation& location) override {
    for (const PS::MDLocation::Member& member : location.GetMembers()) Mine(member.number);
  }
  void Visit(const PS::MissingLocation& location) override {
    if (Accepts(location.GetDeviceId())) result.push_back(location.GetRawNumber());
  }
  void Visit(const PS::MDLiveLocation&) override { ThrowNotImplemented(COMMON_LINE_TAG); }

  std::list<uint32_t> result;

 private:
  bool Accepts(uint32_t device) const { return !filter_ || filter_(device); }
  void Mine(uint32_t number) {
    const MinedRawPortion mined = MineRawPortion(layers_, number);
    if (Accepts(mined.deviceNumber)) result.push_back(mined.rawPortion);
  }

  const SchemeLayers& layers_;
  uint32_t current_;
  const RawPortionFilter& filter_;
};

}  // namespace

std::list<uint32_t> FindRawPortions(const SchemeLayers& layers, const PS::Portion& portion,
                                    const RawPortionFilter& filter) {
  RawPortionsSearcher searcher(layers, portion.GetId().GetNumber(), filter);
  portion.AcceptLocation(searcher);
  return searcher.result;
}

std::list<uint32_t> FindRawPortions(const void*, const PS::Director& director, const PS::Portion& portion,
                                    const RawPortionFilter& filter) {
  return FindRawPortions(*director.GetLayers(), portion, filter);
}

namespace {

// The numbers a scheme location links to.
class LinksCollector : public PS::LocationVisitor {
 public:
  void Visit(const PS::PlainLocation& location) override { links.push_back(location.GetContainerId()); }
  void Visit(const PS::RawLocation& location) override { links.push_back(location.GetDiskId().GetNumber()); }
  void Visit(const PS::LdmLocation& location) override {
    for (const PS::LdmLocation::Extent& extent : location.GetLdmExtents()) links.push_back(extent.GetDiskId());
  }
  void Visit(const PS::MDLocation& location) override {
    for (const PS::MDLocation::Member& member : location.GetMembers()) links.push_back(member.number);
  }
  void Visit(const PS::MissingLocation& location) override { links.push_back(location.GetDeviceId()); }
  void Visit(const PS::MDLiveLocation&) override { ThrowNotImplemented(COMMON_LINE_TAG); }

  std::vector<uint32_t> links;
};

// Moves `current` one link down towards the device `target`.
class QueueStep : public PS::LocationVisitor {
 public:
  QueueStep(const LayoutIndex& index, uint32_t target, uint32_t current)
      : index_(index), target_(target), current(current) {}

  void Visit(const PS::PlainLocation& location) override { current = location.GetContainerId(); }
  void Visit(const PS::MDLocation& location) override {
    for (const PS::MDLocation::Member& member : location.GetMembers()) {
      if (MineRawPortion(index_, member.number).deviceNumber == target_) {
        current = member.number;
        return;
      }
    }
  }
  // The extent on the target is sought, but the walk ends at the
  // dynamic-disk layer: where it should go on from there is still open.
  void Visit(const PS::LdmLocation& location) override {
    for (const PS::LdmLocation::Extent& extent : location.GetLdmExtents())
      if (extent.device == target_) return;
  }
  void Visit(const PS::MDLiveLocation&) override { ThrowNotImplemented(COMMON_LINE_TAG); }

 private:
  const LayoutIndex& index_;
  uint32_t target_;

 public:
  uint32_t current;
};

// The step an index checks for every entry of its layers. Only an md
// array's step depends on the device a queue walks to: it is marked, not
// taken.
class CheckedStep : public QueueStep {
 public:
  using QueueStep::QueueStep;
  using QueueStep::Visit;
  void Visit(const PS::MDLocation&) override { md = true; }
  bool md = false;
};

}  // namespace

std::list<uint32_t> CollectDeviceSchemeTypes(const PS::Director& director, uint32_t device) {
  std::set<uint32_t> known;
  std::list<uint32_t> drivers;
  for (uint32_t id : director.GetDriverIds()) {
    const PS::Driver* driver = director.GetDriver(id);
    if (driver == nullptr) continue;
    // Read in place: a copy of each table per device made a load cost
    // disks times portions in allocations.
    const PS::Director::PortionMap& portions = driver->GetPortions();
    for (const auto& entry : portions) {
      if (entry.second.GetDriverId() != id) continue;
      LinksCollector collector;
      entry.second.AcceptLocation(collector);
      for (uint32_t link : collector.links) {
        if (link != device && known.count(link) == 0) continue;
        known.insert(entry.first);
        if (drivers.empty() || drivers.front() != id) drivers.push_front(id);
      }
    }
  }
  std::list<uint32_t> types;
  for (uint32_t id : drivers) types.push_back(director.GetDriver(id)->GetType());
  return types;
}

std::list<uint32_t> CollectDeviceSchemeTypes(const ComputerImpl& computer, uint32_t device) {
  return CollectDeviceSchemeTypes(computer.GetDirector(), device);
}

namespace {

// The devices each walked portion counts for: runs in one pool, found
// through a table per driver in the order of its portion numbers (the
// order a layer is walked in). A lookup searches the few tables; no
// portion costs an allocation of its own.
class ReachedDevices {
 public:
  void StartDriver(size_t portions) {
    tables_.emplace_back();
    tables_.back().reserve(portions);
  }
  // Appends to `out` the devices the portions numbered `number` met so far
  // count for.
  void AppendOf(uint32_t number, std::vector<uint32_t>& out) const {
    for (const std::vector<Entry>& table : tables_) {
      const auto found = std::lower_bound(table.begin(), table.end(), number,
                                          [](const Entry& entry, uint32_t wanted) { return entry.number < wanted; });
      if (found == table.end() || found->number != number) continue;
      out.insert(out.end(), pool_.begin() + static_cast<std::ptrdiff_t>(found->begin),
                 pool_.begin() + static_cast<std::ptrdiff_t>(found->end));
    }
  }
  // The portion `number` of the current driver counts for `devices`; numbers
  // come in rising order. Runs alike follow each other: the last is shared.
  void Add(uint32_t number, const std::vector<uint32_t>& devices) {
    const size_t size = devices.size();
    if (pool_.size() - lastBegin_ != size ||
        !std::equal(devices.begin(), devices.end(), pool_.begin() + static_cast<std::ptrdiff_t>(lastBegin_))) {
      lastBegin_ = pool_.size();
      pool_.insert(pool_.end(), devices.begin(), devices.end());
    }
    tables_.back().push_back(Entry{number, lastBegin_, pool_.size()});
  }

 private:
  struct Entry {
    uint32_t number;
    size_t begin;
    size_t end;
  };
  std::vector<uint32_t> pool_;
  size_t lastBegin_ = 0;
  std::vector<std::vector<Entry>> tables_;
};

}  // namespace

// A portion counts for a device when one of its links is the device or a
// portion met earlier that counts for it: each portion keeps the devices it
// counts for, so the walk is made once for all devices.
std::map<uint32_t, std::list<uint32_t>> CollectSchemeTypesByDevice(const PS::Director& director,
                                                                    const std::set<uint32_t>& devices) {
  ReachedDevices reached;
  std::map<uint32_t, std::list<uint32_t>> drivers;
  std::vector<uint32_t> here;
  LinksCollector collector;
  // A table's entries mostly link to one container: what that link brings
  // is kept until a portion of its number is met again.
  bool linkKept = false;
  uint32_t keptLink = 0;
  std::vector<uint32_t> keptDevices;
  // A table's portions mostly lie on its one device: the device's list is
  // not sought again while the run lasts.
  uint32_t lastDevice = 0;
  std::list<uint32_t>* lastList = nullptr;
  for (uint32_t id : director.GetDriverIds()) {
    const PS::Driver* driver = director.GetDriver(id);
    if (driver == nullptr) continue;
    const auto& portions = driver->GetPortions();
    reached.StartDriver(portions.size());
    for (const auto& entry : portions) {
      if (entry.second.GetDriverId() != id) continue;
      collector.links.clear();
      entry.second.AcceptLocation(collector);
      // What a link brings, in order and each device once.
      const auto bring = [&](uint32_t link) {
        if (linkKept && keptLink == link) return;
        keptDevices.clear();
        if (devices.count(link) != 0) keptDevices.push_back(link);
        reached.AppendOf(link, keptDevices);
        if (keptDevices.size() > 1) {
          std::sort(keptDevices.begin(), keptDevices.end());
          keptDevices.erase(std::unique(keptDevices.begin(), keptDevices.end()), keptDevices.end());
        }
        keptLink = link;
        linkKept = true;
      };
      // One link, as a table entry has: its devices are the portion's.
      const std::vector<uint32_t>* brought = &keptDevices;
      if (collector.links.size() == 1) {
        bring(collector.links.front());
      } else {
        here.clear();
        for (uint32_t link : collector.links) {
          bring(link);
          here.insert(here.end(), keptDevices.begin(), keptDevices.end());
        }
        if (here.size() > 1) {
          std::sort(here.begin(), here.end());
          here.erase(std::unique(here.begin(), here.end()), here.end());
        }
        brought = &here;
      }
      if (brought->empty()) continue;
      for (uint32_t device : *brought) {
        std::list<uint32_t>& list = lastList != nullptr && lastDevice == device ? *lastList : drivers[device];
        lastDevice = device;
        lastList = &list;
        if (list.empty() || list.front() != id) list.push_front(id);
      }
      // A portion met again (of another driver) adds to what its number
      // brings.
      if (linkKept && keptLink == entry.first) linkKept = false;
      reached.Add(entry.first, *brought);
    }
  }
  std::map<uint32_t, std::list<uint32_t>> types;
  for (const auto& entry : drivers) {
    std::list<uint32_t>& list = types[entry.first];
    for (uint32_t id : entry.second) list.push_back(director.GetDriver(id)->GetType());
  }
  return types;
}

std::map<PS::Type, uint32_t> CollectDiskSchemeDrivers(const PS::Director& director, uint32_t disk) {
  std::map<PS::Type, uint32_t> drivers;
  for (uint32_t id : director.GetDriverIds()) {
    const PS::Driver* driver = director.GetDriver(id);
    if (driver == nullptr) continue;
    const PS::Director::PortionMap& portions = driver->GetPortions();
    for (const auto& entry : portions) {
      bool onDisk = false;
      for (const Platform::DiskRange& extent : entry.second.GetLocation().GetExtents())
        if (extent.GetDisk() == disk) onDisk = true;
      if (!onDisk) continue;
      drivers[driver->GetType()] = id;
      break;
    }
  }
  return drivers;
}

std::list<uint32_t> BuildSchemeTypesQueue(const LayoutIndex& index, const PS::Portion& portion, uint32_t target) {
  // The checks of the layers' links, as far as they depend on the target,
  // then the failure that ended the index's own checks.
  for (const PS::Portion* check : index.GetQueueChecks()) {
    QueueStep step(index, target, check->GetId().GetNumber());
    check->AcceptLocation(step);
    if (index.FindFirst(step.current) == nullptr) ThrowPartitionNotFound(COMMON_LINE_TAG);
  }
  if (index.GetQueueFailure().Failed()) Error::Throw(index.GetQueueFailure());

  std::list<uint32_t> queue;
  uint32_t current = portion.GetId().GetNumber();
  for (const LayoutIndex::QueueLayer& layer : index.GetQueueLayers()) {
    // Only the driver's own portions answer with its type.
    const auto found = layer.layer->find(current);
    if (found == layer.layer->end() || found->second.GetDriverId() != layer.driver) continue;
    queue.push_back(layer.type);
    QueueStep step(index, target, current);
    found->second.AcceptLocation(step);
    if (step.current == current) break;
    current = step.current;
  }
  return queue;
}

std::list<uint32_t> BuildSchemeTypesQueue(const PS::Director& director, const PS::Portion& portion,
                                          uint32_t target) {
  return BuildSchemeTypesQueue(LayoutIndex(director), portion, target);
}

LayoutIndex::LayoutIndex(const PS::Director& director)
    : computer_(nullptr), director_(director), layers_(director.GetLayers()) {
  BuildQueueLayers();
}

LayoutIndex::LayoutIndex(const ComputerImpl& computer, const PS::Director& director) : LayoutIndex(director) {
  computer_ = &computer;
  BuildDevices();
}

const PS::Portion* LayoutIndex::FindFirst(uint32_t number) const { return FindPortionById(GetLayers(), number); }

bool LayoutIndex::FindHolder(uint32_t number, uint32_t& driver) const {
  // A later driver wins a number that two drivers hold. The few layers are
  // searched in turn: a table of every number would cost a refresh that
  // places one portion all the portions of the machine.
  const SchemeLayers& layers = GetLayers();
  for (auto layer = layers.rbegin(); layer != layers.rend(); ++layer) {
    if (layer->second.count(number) == 0) continue;
    driver = layer->first;
    return true;
  }
  return false;
}

bool LayoutIndex::FindDevice(uint32_t number, ObjectHandle& handle, WeakObject<DeviceImpl>& device) const {
  const auto found = devices_.find(number);
  if (found == devices_.end()) return false;
  handle = found->second.first;
  device = found->second.second;
  return true;
}

void LayoutIndex::BuildQueueLayers() {
  // A table's entries mostly share their container: a container found is
  // not sought again for the next entry.
  bool found = false;
  uint32_t lastFound = 0;
  try {
    for (uint32_t id : director_.GetDriverIds()) {
      const auto layer = GetLayers().find(id);
      if (layer == GetLayers().end()) ThrowLayerNotFound(COMMON_LINE_TAG);
      bool own = false;
      for (const auto& entry : layer->second) {
        if (entry.second.GetDriverId() != id) continue;
        own = true;
        // The link must name a portion; no other step looks at the target.
        CheckedStep step(*this, 0, entry.first);
        entry.second.AcceptLocation(step);
        if (step.md) {
          queueChecks_.push_back(&entry.second);
          continue;
        }
        if (found && step.current == lastFound) continue;
        if (FindFirst(step.current) == nullptr) ThrowPartitionNotFound(COMMON_LINE_TAG);
        found = true;
        lastFound = step.current;
      }
      if (own) queueLayers_.insert(queueLayers_.begin(), QueueLayer{director_.GetDriver(id)->GetType(), id, &layer->second});
    }
  } catch (const Common::Error& error) {
    queueFailure_ = error;
  }
}

namespace {


// The number under which the scheme framework knows a device.
class DeviceDeterminer : public DeviceImpl::IntVisitor {
 public:
  using DeviceImpl::IntVisitor::Visit;
  void Visit(const DiskDeviceImpl& device) override { Found(device.GetDiskId().GetNumber()); }
  void Visit(const RaidDeviceImpl& device) override { Found(device.GetSchemePortionNumber()); }
  void Visit(const MissingDeviceImpl& device) override { Found(device.GetSchemePortionNumber()); }

  uint32_t number = 0;
  bool found = false;

 private:
  void Found(uint32_t value) {
    number = value;
    found = true;
  }
};

struct Space {
  uint32_t link;
  uint64_t start, size;
  uint32_t wordA, wordB;
  uint64_t wide;
};

class SpacesBuilder : public PS::LocationVisitor {
 public:
  explicit SpacesBuilder(uint32_t current) : current_(current) {}

  void Visit(const PS::PlainLocation& location) override {
    spaces.push_back({location.GetContainerId(), location.GetStart(), location.GetLength(), 0, 0, 0});
  }
  void Visit(const PS::RawLocation& location) override {
    spaces.push_back({current_, 0, location.GetDiskSectorCount(), 0, 0, 0});
  }
  void Visit(const PS::LdmLocation& location) override {
    for (const PS::LdmLocation::Extent& extent : location.GetLdmExtents())
      spaces.push_back({extent.GetDiskId(), extent.start, extent.length, extent.wordA, extent.wordB, extent.wide});
  }
  void Visit(const PS::MDLocation& location) override {
    for (const PS::MDLocation::Member& member : location.GetMembers())
      spaces.push_back({member.number, member.start, member.size, 0, 0, 0});
  }
  void Visit(const PS::MissingLocation& location) override {
    spaces.push_back({location.GetDeviceId(), 0, 0, 0, 0, 0});
  }
  void Visit(const PS::MDLiveLocation&) override { ThrowNotImplemented(COMMON_LINE_TAG); }

  std::list<Space> spaces;

 private:
  uint32_t current_;
};

}  // namespace

void LayoutIndex::BuildDevices() {
  try {
    for (const auto& entry : computer_->GetDevices()) {
      const WiseObject<DeviceImpl> device = entry.second.Lock();
      if (!device) ThrowDeviceNotFound(COMMON_LINE_TAG);
      DeviceDeterminer determiner;
      static_cast<const DeviceImpl&>(*device).Accept(determiner);
      if (!determiner.found) continue;
      if (!devices_.emplace(determiner.number, std::make_pair(device->GetHandle(), entry.second)).second)
        ThrowIdNotFound(COMMON_LINE_TAG);
    }
  } catch (const Common::Error& error) {
    devices_.clear();
    deviceFailure_ = error;
  }
}

std::list<LocationCommonData> BuildSpaces(const LayoutIndex& index, const PS::Portion& portion) {
  if (index.GetComputer() == nullptr) ThrowDeviceNotFound(COMMON_LINE_TAG);
  SpacesBuilder builder(portion.GetId().GetNumber());
  portion.AcceptLocation(builder);

  std::list<LocationCommonData> result;
  for (const Space& space : builder.spaces) {
    // Each space fails as it would alone when the devices cannot be mapped.
    if (index.GetDeviceFailure().Failed()) Error::Throw(index.GetDeviceFailure());
    const MinedRawPortion mined = MineRawPortion(index, space.link);
    ObjectHandle handle;
    WeakObject<DeviceImpl> weak;
    if (!index.FindDevice(mined.deviceNumber, handle, weak)) ThrowIdNotFound(COMMON_LINE_TAG);
    const WiseObject<DeviceImpl> device = weak.Lock();
    if (!device) ThrowDeviceNotFound(COMMON_LINE_TAG);

    LocationCommonData extent;
    extent.device = handle;
    extent.start = space.start;
    extent.size = space.size;
    extent.schemeTypes = BuildSchemeTypesQueue(index, portion, device->GetId().GetNumber());
    extent.ldmWordA = space.wordA;
    extent.ldmWordB = space.wordB;
    extent.ldmWide = space.wide;
    result.push_back(extent);
  }
  return result;
}

std::list<LocationCommonData> BuildSpaces(const ComputerImpl& computer, const PS::Director& director,
                                          const PS::Portion& portion) {
  return BuildSpaces(LayoutIndex(computer, director), portion);
}

SpacesPool BuildSpacesPool(const ComputerImpl& computer, const PS::Portion& portion) {
  SpacesPool pool;
  for (const LocationCommonData& space : BuildSpaces(computer, computer.GetDirector(), portion)) {
    const WeakObject<DeviceImpl> weak = computer.FindDevice(space.device);
    const WiseObject<DeviceImpl> device = weak.Lock();
    if (!device) ThrowDeviceNotFound(COMMON_LINE_TAG);
    pool.emplace(device->GetId(), weak);
  }
  return pool;
}

namespace {

// Makes the RAID device of every md array it is shown.
class RaidDevicesProducer : public PS::LocationVisitor {
 public:
  RaidDevicesProducer(ComputerImpl& computer, const PS::Director& director, const PS::Portion& portion)
      : computer_(computer), director_(director), portion_(portion) {}

  void Visit(const PS::MDLocation&) override {
    std::unique_ptr<LocationImpl> location = LocationFactory::Make(computer_, director_, portion_);
    WiseObject<RaidDeviceImpl> device(
        new RaidDeviceImpl(&computer_, std::move(location), portion_.GetId().GetNumber()));
    produced = device;
  }

  WiseObject<RaidDeviceImpl> produced;

 private:
  ComputerImpl& computer_;
  const PS::Director& director_;
  const PS::Portion& portion_;
};

}  // namespace

RaidDevices ProduceRaidDevices(ComputerImpl& computer, const PS::Director& director, uint32_t driverId) {
  const PS::LayersSnapshot layers = director.GetLayers();
  const auto layer = layers.find(driverId);
  if (layer == layers.end()) ThrowLayerNotFound(COMMON_LINE_TAG);
  RaidDevices devices;
  for (const auto& entry : layer->second) {
    RaidDevicesProducer producer(computer, director, entry.second);
    entry.second.AcceptLocation(producer);
    if (producer.produced) devices.emplace(producer.produced->GetId(), producer.produced);
  }
  return devices;
}

bool IsMissingLocation(const PS::Location& location) {
  Detail::ConstSchemeLocationFinder<PS::MissingLocation> finder;
  location.Accept(finder);
  return finder.found != nullptr;
}

}  // namespace Fdisk
