// The director's operations on whole schemes over selected portions:
// create one, remove the uppermost, strip every one, topmost first.
#include <algorithm>
#include <list>
#include <map>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/core/scheme_portion_lookup.h"
#include "engine/model/computer.h"
#include "engine/model/portion_group.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_driver_codes.h"
#include "engine/schemes/ps_location.h"
#include "engine/core/parameter_keys.h"

namespace Fdisk {
namespace PS {
namespace {

const NamedVars::VarKey<Type>& kPSTypeVar = EngineKeys::PSType;
constexpr uint32_t kGroupNotFound = 0x101C08;
constexpr uint32_t kGroupNotFoundMessage = 2389;  // "Object 'Group' cannot be found."

const NamedVars::VarKey<std::list<InternalID>>& kPortionIDList = EngineKeys::PortionIDList;

using DeviceMap = std::map<InternalID, WeakObject<DeviceImpl>>;

Common::Error PartitionNotFound(uint64_t tag) {
  return Common::Error(tag, Fdisk::Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound));
}

[[noreturn]] void ThrowDeviceNotFound(uint64_t tag) {
  Error::Throw(tag, Fdisk::Codes::kDeviceNotFound, Common::Msg(Messages::kDeviceNotFound));
}

WiseObject<PortionGroupImpl> NamedGroup(const ComputerImpl& computer, const NamedVars::VarContainer& parameters) {
  const InternalID id = parameters.Get(OperationVars::GroupID);
  const WiseObject<PortionGroupImpl> group = computer.FindPortionGroupById(id).Lock();
  if (!group) Error::Throw(COMMON_LINE_TAG, kGroupNotFound, Common::Msg(kGroupNotFoundMessage));
  return group;
}

void AddNamedDevice(const ComputerImpl& computer, InternalID id, DeviceMap& devices) {
  // An id the computer does not hold; a device that has gone is told apart
  // when the selection locks it.
  const WeakObject<DeviceImpl> device = computer.FindDeviceById(id);
  if (device.Block() == nullptr) ThrowDeviceNotFound(COMMON_LINE_TAG);
  devices.emplace(id, device);
}

// The devices the parameters name: those of the group "GroupID", the
// device "DeviceID" (else "DiskID") and those of "DeviceIDList".
DeviceMap CollectNamedDevices(const ComputerImpl* computer, const NamedVars::VarContainer& parameters) {
  DeviceMap devices;
  if (computer == nullptr) return devices;
  if (parameters.Has(OperationVars::GroupID)) {
    for (const auto& entry : NamedGroup(*computer, parameters)->GetDevices()) devices.emplace(entry.first, entry.second);
  }
  if (parameters.Has(OperationVars::DeviceID))
    AddNamedDevice(*computer, parameters.Get(OperationVars::DeviceID), devices);
  else if (parameters.Has(OperationVars::DiskID))
    AddNamedDevice(*computer, parameters.Get(OperationVars::DiskID), devices);
  if (parameters.Has(OperationVars::DeviceIDList)) {
    for (InternalID id : parameters.Get(OperationVars::DeviceIDList)) AddNamedDevice(*computer, id, devices);
  }
  return devices;
}

// The portion ids the parameters name: those of the group "GroupID",
// "PortionID" and those of "PortionIDList".
std::set<uint32_t> CollectNamedPortionIds(const ComputerImpl* computer, const NamedVars::VarContainer& parameters) {
  std::set<uint32_t> ids;
  if (computer != nullptr && parameters.Has(OperationVars::GroupID)) {
    for (const auto& entry : NamedGroup(*computer, parameters)->GetPortions()) ids.insert(entry.first.GetNumber());
  }
  if (parameters.Has(OperationVars::PortionID)) ids.insert(parameters.Get(OperationVars::PortionID).GetNumber());
  if (parameters.Has(kPortionIDList)) {
    for (InternalID id : parameters.Get(kPortionIDList)) ids.insert(id.GetNumber());
  }
  return ids;
}

// Records, once per match, each portion of the driver under every portion
// of the layer below that its location lies on: one walk of the layer
// answers the search for every lower portion.
class PortionsOnCollector : public LocationVisitor {
 public:
  using LocationVisitor::Visit;
  // The MBR, GPT and Apple entries come here too.
  void Visit(const PlainLocation& location) override { hits[location.GetLowerLayerId()].push_back(current); }
  void Visit(const LdmLocation& location) override {
    for (const auto& extent : location.GetLdmExtents()) hits[extent.GetLowerLayerId()].push_back(current);
  }
  void Visit(const MDLocation& location) override {
    for (const auto& member : location.GetMembers()) hits[member.number].push_back(current);
  }
  void Visit(const RawLocation&) override {
    Error::Throw(COMMON_LINE_TAG, Fdisk::Codes::kLayerNotFound, kLayerNotFoundText);
  }
  void Visit(const MDLiveLocation&) override {
    Error::Throw(COMMON_LINE_TAG, Fdisk::Codes::kNotImplemented, Common::Msg(Messages::kNotImplemented));
  }

  uint32_t current = 0;
  std::map<uint32_t, std::list<uint32_t>> hits;
};

// The portions of one driver in a layer by the lower portion they lie on,
// gathered at the first search (where a walk per search would first fail).
class PortionsOnIndex {
 public:
  PortionsOnIndex(uint32_t driverId, const PortionMap& layer) : driverId_(driverId), layer_(layer) {}

  PortionMap Find(uint32_t portion) {
    if (!built_) {
      PortionsOnCollector collector;
      for (const auto& entry : layer_) {
        if (entry.second.GetDriverId() != driverId_) continue;
        collector.current = entry.first;
        entry.second.AcceptLocation(collector);
      }
      hits_ = std::move(collector.hits);
      built_ = true;
    }
    PortionMap found;
    const auto listed = hits_.find(portion);
    if (listed != hits_.end())
      for (uint32_t id : listed->second) found.emplace(id, layer_.at(id));
    return found;
  }

 private:
  uint32_t driverId_;
  const PortionMap& layer_;
  bool built_ = false;
  std::map<uint32_t, std::list<uint32_t>> hits_;
};

// The portions of the layer below that a location lies on directly.
class LowerPortionsCollector : public LocationVisitor {
 public:
  using LocationVisitor::Visit;
  void Visit(const PlainLocation& location) override { lower.insert(location.GetLowerLayerId()); }
  void Visit(const LdmLocation& location) override {
    for (const auto& extent : location.GetLdmExtents()) lower.insert(extent.GetLowerLayerId());
  }
  void Visit(const MDLocation& location) override {
    for (const auto& member : location.GetMembers()) lower.insert(member.number);
  }
  void Visit(const MissingLocation& location) override { raw.insert(location.GetRawPortionId()); }

  std::set<uint32_t> lower;
  std::set<uint32_t> raw;
};

}  // namespace

PortionMap DirectorImpl::CollectSelectedPortions(const NamedVars::VarContainer& parameters) const {
  PortionMap selected;
  const DeviceMap devices = CollectNamedDevices(computer_, parameters);
  if (!devices.empty()) {
    for (const auto& entry : devices) {
      if (entry.second.Block() == nullptr) ThrowDeviceNotFound(COMMON_LINE_TAG);
      const WiseObject<DeviceImpl> device = entry.second.Lock();
      if (!device) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
      const PortionLookup found = GetPortionOfDevice(*this, *device);
      if (!found.second) Error::Throw(PartitionNotFound(COMMON_LINE_TAG));
      selected.insert_or_assign(found.first.GetId().GetNumber(), found.first);
    }
    return selected;
  }
  for (uint32_t id : CollectNamedPortionIds(computer_, parameters)) {
    const PortionLookup found = FindPortionById(Layers(), id);
    if (!found.second) Error::Throw(PartitionNotFound(COMMON_LINE_TAG));
    selected.insert_or_assign(id, found.first);
  }
  return selected;
}

std::set<uint32_t> DirectorImpl::SearchRawPortions(const Portion& portion) const {
  // Walks down layer by layer until the portions of the raw layer.
  std::set<uint32_t> raw;
  const PortionMap* bottom = Layers().count(bottom_) != 0 ? &Layers().at(bottom_) : nullptr;
  std::set<uint32_t> seen;
  std::list<const Portion*> work{&portion};
  while (!work.empty()) {
    const Portion* next = work.front();
    work.pop_front();
    const uint32_t id = next->GetId().GetNumber();
    if (!seen.insert(id).second) continue;
    if (bottom != nullptr && bottom->count(id) != 0) {
      raw.insert(id);
      continue;
    }
    LowerPortionsCollector collector;
    next->AcceptLocation(collector);
    raw.insert(collector.raw.begin(), collector.raw.end());
    for (uint32_t lower : collector.lower) {
      for (const auto& layer : Layers()) {
        const auto found = layer.second.find(lower);
        if (found == layer.second.end()) continue;
        work.push_back(&found->second);
        break;
      }
    }
  }
  return raw;
}

Common::Error DirectorImpl::CheckSelectedDisks(const PortionMap& selected) const {
  // An unreadable disk must never look blank to a new scheme.
  for (const auto& entry : selected) {
    const RawLocation* raw = FindRawLocation(entry.second.GetLocation());
    if (raw != nullptr && raw->GetReadError().Failed()) return raw->GetReadError();
  }
  return Common::Error();
}

Common::Error DirectorImpl::CreateScheme(NamedVars::VarContainer& parameters) {
  Common::ExclusiveLockGuard guard(mutex_);
  const uint32_t type = parameters.GetRequired(kPSTypeVar, COMMON_LINE_TAG);
  const DriversFactory::ProxyMap proxies = factory_->GetProxies();
  Driver* chosen = nullptr;
  PortionMap lower;
  uint32_t previous = 0;
  for (uint32_t id : order_) {
    const auto proxy = proxies.find(id);
    if (proxy == proxies.end()) ThrowDriverNotFound(COMMON_LINE_TAG);
    if (proxy->second->GetDriver().GetType() == type) {
      chosen = &proxy->second->GetDriver();
      // The layer directly below the driver's own; the raw layer is no
      // proxy's output, so the layer is taken from the director.
      lower = previous != 0 ? FindLayer(previous) : PortionMap();
    }
    previous = id;
  }
  if (chosen == nullptr) {
    DriversFactory::DriverProxy* proxy = factory_->CreateDriver(type);
    chosen = &proxy->GetDriver();
    const uint32_t id = chosen->GetId().GetNumber();
    MutableLayers().emplace(id, chosen->GetPortions());
    pending_.push_back(id);
    topInput_ = 0;
    chosen->SetComputer(WeakComputer());
    lower = TopLayer();
  }
  const PortionMap selected = CollectSelectedPortions(parameters);
  if (selected.empty()) return PartitionNotFound(COMMON_LINE_TAG);
  const Common::Error unreadable = CheckSelectedDisks(selected);
  if (unreadable.Failed()) return unreadable;
  Common::Error result;
  try {
    result = chosen->CreateScheme(*this, BottomLayer(), lower, selected, parameters);
  } catch (...) {
    // What the driver took in before it failed shows in the layers, so
    // nothing stays pending unseen. The driver's failure is what the
    // caller hears, even when that rebuild fails as well.
    try {
      RebuildLayers(false);
    } catch (...) {
    }
    throw;
  }
  RebuildLayers(false);
  return result;
}

Common::Error DirectorImpl::RemoveScheme(NamedVars::VarContainer& parameters) {
  Common::ExclusiveLockGuard guard(mutex_);
  const PortionMap selected = CollectSelectedPortions(parameters);
  if (selected.empty()) return PartitionNotFound(COMMON_LINE_TAG);
  std::set<uint32_t> chosenIds;
  for (const auto& entry : selected) chosenIds.insert(entry.first);

  // The layers as the operation found them.
  const PortionMap top = TopLayer();
  const PortionMap bottom = BottomLayer();
  PortionMap taken;
  for (const auto& entry : top) {
    const std::set<uint32_t> onRaw = SearchRawPortions(entry.second);
    std::set<uint32_t> common;
    std::set_intersection(onRaw.begin(), onRaw.end(), chosenIds.begin(), chosenIds.end(),
                          std::inserter(common, common.begin()));
    // It lies on nothing but selected portions, or it covers all of them.
    if (common == onRaw || common == chosenIds) taken.emplace(entry.first, entry.second);
  }
  if (taken.empty()) return PartitionNotFound(COMMON_LINE_TAG);

  std::map<uint32_t, uint32_t> rank;
  uint32_t position = 0;
  for (uint32_t id : order_) rank[id] = ++position;
  uint32_t acting = 0;
  uint32_t best = 0;
  for (const auto& entry : taken) {
    const auto found = rank.find(entry.second.GetDriverId());
    if (found != rank.end() && found->second > best) {
      best = found->second;
      acting = found->first;
    }
  }
  Driver* driver = factory_->GetDriver(acting);
  for (const auto& entry : taken) {
    if (entry.second.GetDriverId() != acting) continue;
    if (!entry.second.IsFree() && !entry.second.GetLocation().IsReserved())
      Error::Throw(COMMON_LINE_TAG, Codes::kNotEmptyDevice, kNotEmptyDeviceText);
  }
  const Common::Error result = driver->RemoveScheme(*this, bottom, top, selected, parameters);
  RebuildLayers(false);
  return result;
}

Common::Error DirectorImpl::ApplyRequest(NamedVars::VarContainer&) {
  Common::ExclusiveLockGuard guard(mutex_);
  RebuildLayers(false);
  return Common::Error();
}

Common::Error DirectorImpl::StripLayers(NamedVars::VarContainer& parameters) {
  Common::ExclusiveLockGuard guard(mutex_);
  Common::Error result;
  const PortionMap selection = CollectSelectedPortions(parameters);
  if (order_.empty())
    return Common::Error(COMMON_LINE_TAG, Fdisk::Codes::kLayerNotFound, kLayerNotFoundText);
  std::list<uint32_t> remaining = order_;
  for (;;) {
    // Each pass climbs from the selection and takes off the highest scheme
    // it reaches.
    PortionMap frontier = selection;
    PortionMap target;
    uint32_t chosen = 0;
    for (uint32_t id : remaining) {
      if (id == bottom_) continue;
      PortionsOnIndex on(id, FindLayer(id));
      PortionMap above;
      PortionMap below;
      for (const auto& entry : frontier) {
        const PortionMap lying = on.Find(entry.first);
        if (lying.empty()) continue;
        below.emplace(entry.first, entry.second);
        above.insert(lying.begin(), lying.end());
      }
      if (above.empty()) {
        for (const auto& entry : selection) {
          const PortionMap lying = on.Find(entry.first);
          if (lying.empty()) continue;
          below.emplace(entry.first, entry.second);
          above.insert(lying.begin(), lying.end());
        }
      }
      if (above.empty()) continue;
      target = below;
      frontier = above;
      chosen = id;
    }
    if (chosen == 0) {
      RebuildLayers(false);
      return result;
    }
    remaining.remove(chosen);
    Driver* driver = factory_->GetDriver(chosen);
    const auto position = std::find(order_.begin(), order_.end(), chosen);
    if (position == order_.end() || position == order_.begin())
      return Common::Error(COMMON_LINE_TAG, Codes::kDriverNotFound, kDriverNotFoundText);
    const uint32_t lower = *std::prev(position);
    const Common::Error error = driver->RemoveScheme(*this, BottomLayer(), FindLayer(lower), target, parameters);
    if (error.Failed()) {
      // The removals of earlier passes stay pending; the layers must not
      // show less than Store would write.
      RebuildLayers(false);
      return error;
    }
    result = error;
    RebuildLayers(false);
    remaining.remove_if([this](uint32_t id) { return std::find(order_.begin(), order_.end(), id) == order_.end(); });
  }
}

}  // namespace PS
}  // namespace Fdisk
