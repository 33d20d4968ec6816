#include "engine/model/detection.h"

#include <set>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/error.h"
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

MinedRawPortion MineRawPortion(const SchemeLayers& layers, uint32_t number) {
  // A later driver wins a number that two drivers hold.
  std::map<uint32_t, uint32_t> index;
  for (const auto& layer : layers)
    for (const auto& entry : layer.second) index[entry.first] = layer.first;

  const PS::Portion* portion = nullptr;
  for (const auto& layer : layers) {
    const auto found = layer.second.find(number);
    if (found != layer.second.end()) {
      portion = &found->second;
      break;
    }
  }
  if (portion == nullptr) ThrowIdNotFound(COMMON_LINE_TAG);

  // The walk is a loop, not a recursion, and remembers where it has been:
  // containers that name each other would otherwise never end it.
  std::set<uint32_t> passed;
  uint32_t current = number;
  for (;;) {
    if (!passed.insert(current).second) ThrowIdNotFound(COMMON_LINE_TAG);
    MinerStep step(current);
    portion->AcceptLocation(step);
    if (step.found) return step.result;
    if (!step.next) ThrowIdNotFound(COMMON_LINE_TAG);

    const auto driver = index.find(step.container);
    if (driver == index.end()) ThrowPartitionNotFound(COMMON_LINE_TAG);
    const auto layer = layers.find(driver->second);
    if (layer == layers.end()) ThrowLayerNotFound(COMMON_LINE_TAG);
    const auto container = layer->second.find(step.container);
    if (container == layer->second.end()) ThrowPartitionNotFound(COMMON_LINE_TAG);
    current = step.container;
    portion = &container->second;
  }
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
  return FindRawPortions(director.GetLayers(), portion, filter);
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

  std::list<uint32_t> links;
};

const PS::Portion* FindPortionById(const SchemeLayers& layers, uint32_t number) {
  for (const auto& layer : layers) {
    const auto found = layer.second.find(number);
    if (found != layer.second.end()) return &found->second;
  }
  return nullptr;
}

// Moves `current` one link down towards the device `target`.
class QueueStep : public PS::LocationVisitor {
 public:
  QueueStep(const SchemeLayers& layers, uint32_t target, uint32_t current)
      : layers_(layers), target_(target), current(current) {}

  void Visit(const PS::PlainLocation& location) override { current = location.GetContainerId(); }
  void Visit(const PS::MDLocation& location) override {
    for (const PS::MDLocation::Member& member : location.GetMembers()) {
      if (MineRawPortion(layers_, member.number).deviceNumber == target_) {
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
  const SchemeLayers& layers_;
  uint32_t target_;

 public:
  uint32_t current;
};

}  // namespace

std::list<uint32_t> CollectDeviceSchemeTypes(const PS::Director& director, uint32_t device) {
  std::set<uint32_t> known;
  std::list<uint32_t> drivers;
  for (uint32_t id : director.GetDriverIds()) {
    const PS::Driver* driver = director.GetDriver(id);
    if (driver == nullptr) continue;
    const PS::Director::PortionMap portions = driver->GetPortions();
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

std::map<PS::Type, uint32_t> CollectDiskSchemeDrivers(const PS::Director& director, uint32_t disk) {
  std::map<PS::Type, uint32_t> drivers;
  for (uint32_t id : director.GetDriverIds()) {
    const PS::Driver* driver = director.GetDriver(id);
    if (driver == nullptr) continue;
    const PS::Director::PortionMap portions = driver->GetPortions();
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

std::list<uint32_t> BuildSchemeTypesQueue(const PS::Director& director, const PS::Portion& portion,
                                          uint32_t target) {
  const SchemeLayers layers = director.GetLayers();
  // The last driver's layer comes first.
  std::list<std::pair<uint32_t, PS::Director::PortionMap>> ordered;
  for (uint32_t id : director.GetDriverIds()) {
    const auto layer = layers.find(id);
    if (layer == layers.end()) ThrowLayerNotFound(COMMON_LINE_TAG);
    PS::Director::PortionMap map;
    for (const auto& entry : layer->second) {
      if (entry.second.GetDriverId() != id) continue;
      map.emplace(entry.first, entry.second);
      QueueStep step(layers, target, entry.first);
      entry.second.AcceptLocation(step);
      // The link must name a portion, but only the driver's own portions
      // go into its layer: a container taken in would be answered with
      // this driver's type, so a raw portion under a table, or an md member,
      // would get a queue that starts with a scheme that is not its own.
      if (FindPortionById(layers, step.current) == nullptr) ThrowPartitionNotFound(COMMON_LINE_TAG);
    }
    if (!map.empty()) ordered.emplace_front(director.GetDriver(id)->GetType(), std::move(map));
  }

  std::list<uint32_t> queue;
  uint32_t current = portion.GetId().GetNumber();
  for (const auto& layer : ordered) {
    const auto found = layer.second.find(current);
    if (found == layer.second.end()) continue;
    queue.push_back(layer.first);
    QueueStep step(layers, target, current);
    found->second.AcceptLocation(step);
    if (step.current == current) break;
    current = step.current;
  }
  return queue;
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

std::list<LocationCommonData> BuildSpaces(const ComputerImpl& computer, const PS::Director& director,
                                          const PS::Portion& portion) {
  SpacesBuilder builder(portion.GetId().GetNumber());
  portion.AcceptLocation(builder);

  std::list<LocationCommonData> result;
  for (const Space& space : builder.spaces) {
    std::map<uint32_t, ObjectHandle> devices;
    for (const auto& entry : computer.GetDevices()) {
      const WiseObject<DeviceImpl> device = entry.second.Lock();
      if (!device) ThrowDeviceNotFound(COMMON_LINE_TAG);
      DeviceDeterminer determiner;
      static_cast<const DeviceImpl&>(*device).Accept(determiner);
      if (!determiner.found) continue;
      if (!devices.emplace(determiner.number, device->GetHandle()).second) ThrowIdNotFound(COMMON_LINE_TAG);
    }

    const MinedRawPortion mined = MineRawPortion(director.GetLayers(), space.link);
    const auto handle = devices.find(mined.deviceNumber);
    if (handle == devices.end()) ThrowIdNotFound(COMMON_LINE_TAG);
    const WiseObject<DeviceImpl> device = computer.FindDevice(handle->second).Lock();
    if (!device) ThrowDeviceNotFound(COMMON_LINE_TAG);

    LocationCommonData extent;
    extent.device = handle->second;
    extent.start = space.start;
    extent.size = space.size;
    extent.schemeTypes = BuildSchemeTypesQueue(director, portion, device->GetId().GetNumber());
    extent.ldmWordA = space.wordA;
    extent.ldmWordB = space.wordB;
    extent.ldmWide = space.wide;
    result.push_back(extent);
  }
  return result;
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
  const SchemeLayers layers = director.GetLayers();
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
