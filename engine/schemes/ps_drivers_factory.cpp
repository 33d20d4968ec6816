#include "engine/schemes/ps_drivers_factory.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/engine_keys.h"
#include "engine/core/base/error.h"
#include "engine/core/base/named_vars.h"
#include "engine/schemes/ps_driver_codes.h"

namespace Fdisk {
namespace PS {
namespace {

const NamedVars::VarKey<InternalID>& kStageIdVar = EngineKeys::StageID;
const NamedVars::VarKey<InternalID>& kComputerIdVar = EngineKeys::ComputerID;

// The kinds that have a driver class: one bit each.
bool IsDriverKind(uint32_t kind) {
  switch (kind) {
    case Type::kRaw:
    case Type::kMbr:
    case Type::kApple:
    case Type::kGpt:
    case Type::kLdm:
    case Type::kMD:
      return true;
    default:
      return false;
  }
}


// The sectors portions hold (every portion, or only the used ones), by
// disk, merged into sorted runs that do not touch, so each look-up is a
// binary search.
class HeldSectors {
 public:
  // With `disks`, only the sectors on those disks are kept: Meets then
  // answers as without it for any portion that lies on them alone.
  HeldSectors(const PortionMap& portions, bool usedOnly, const std::set<uint32_t>* disks = nullptr) {
    if (disks != nullptr && disks->empty()) return;
    for (const auto& entry : portions) {
      if (usedOnly && entry.second.IsFree()) continue;
      for (const Platform::DiskRange& range : entry.second.GetLocation().GetExtents())
        if (range.GetBegin() < range.GetEnd() && (disks == nullptr || disks->count(range.GetDisk()) != 0))
          runs_[range.GetDisk()].emplace_back(range.GetBegin(), range.GetEnd());
    }
    for (auto& disk : runs_) {
      std::vector<Run>& runs = disk.second;
      std::sort(runs.begin(), runs.end());
      std::vector<Run> merged;
      for (const Run& run : runs) {
        if (!merged.empty() && run.first <= merged.back().second)
          merged.back().second = std::max(merged.back().second, run.second);
        else
          merged.push_back(run);
      }
      runs.swap(merged);
    }
  }

  bool Meets(const Portion& portion) const {
    for (const Platform::DiskRange& range : portion.GetLocation().GetExtents()) {
      if (range.GetBegin() >= range.GetEnd()) continue;
      const auto disk = runs_.find(range.GetDisk());
      if (disk == runs_.end()) continue;
      const std::vector<Run>& runs = disk->second;
      const auto after = std::upper_bound(runs.begin(), runs.end(), range.GetBegin(),
                                          [](uint64_t sector, const Run& run) { return sector < run.second; });
      if (after != runs.end() && after->first < range.GetEnd()) return true;
    }
    return false;
  }

 private:
  using Run = std::pair<uint64_t, uint64_t>;
  std::map<uint32_t, std::vector<Run>> runs_;
};

class RawDetector : public DriverVisitor {
 public:
  using DriverVisitor::Visit;
  void Visit(RawDriver& driver) override { found = &driver; }
  RawDriver* found = nullptr;
};

}  // namespace

DriversFactory::DriverProxy::DriverProxy(std::unique_ptr<Driver> driver) : driver_(std::move(driver)) {}

DriversFactory::DriverProxy::~DriverProxy() = default;

std::unique_ptr<DriversFactory::DriverProxy> DriversFactory::DriverProxy::Clone() const {
  std::unique_ptr<DriverProxy> copy(new DriverProxy(driver_->Clone()));
  copy->rawInput_ = rawInput_;
  copy->candidates_ = candidates_;
  copy->output_ = output_;
  return copy;
}

Common::Error DriversFactory::DriverProxy::Process(const PortionMap& raw, const PortionMap& current,
                                                   const std::set<uint32_t>& fileSystems, bool reread) {
  std::vector<const PortionMap::value_type*> joining;
  const Common::Error error = Run(raw, current, fileSystems, reread, joining);
  if (error.Failed()) return error;
  for (const PortionMap::value_type* entry : joining) output_.emplace_hint(output_.end(), entry->first, entry->second);
  return Common::Error();
}

Common::Error DriversFactory::DriverProxy::ProcessInto(const PortionMap& raw, const PortionMap& current,
                                                       const std::set<uint32_t>& fileSystems, bool reread,
                                                       PortionMap& layer, LayerChanges& changes) {
  changes = LayerChanges();
  std::vector<const PortionMap::value_type*> joining;
  const Common::Error error = Run(raw, current, fileSystems, reread, joining);
  if (error.Failed()) return error;
  // Both sources merged in id order, the passed-through portion first on
  // a tie (it keeps its entry), against the layer in one walk.
  auto held = layer.begin();
  auto passed = output_.cbegin();
  auto join = joining.cbegin();
  while (passed != output_.cend() || join != joining.cend()) {
    const PortionMap::value_type* next;
    if (join == joining.cend() || (passed != output_.cend() && passed->first <= (*join)->first)) {
      if (join != joining.cend() && (*join)->first == passed->first) ++join;
      next = &*passed++;
    } else {
      next = *join++;
    }
    while (held != layer.end() && held->first < next->first) {
      changes.gone.push_back(held->first);
      held = layer.erase(held);
    }
    if (held != layer.end() && held->first == next->first) {
      if (!held->second.HoldsCopyOf(next->second)) {
        changes.remade.emplace_back(next->first, std::move(held->second));
        held->second = next->second;
      }
      ++held;
    } else {
      layer.emplace_hint(held, next->first, next->second);
      changes.came.push_back(next->first);
    }
  }
  while (held != layer.end()) {
    changes.gone.push_back(held->first);
    held = layer.erase(held);
  }
  output_.clear();
  return Common::Error();
}

Common::Error DriversFactory::DriverProxy::Run(const PortionMap& raw, const PortionMap& current,
                                               const std::set<uint32_t>& fileSystems, bool reread,
                                               std::vector<const PortionMap::value_type*>& joining) {
  // Assigned over the last run's map, so its nodes are reused.
  rawInput_ = raw;
  candidates_.clear();
  output_.clear();
  const uint32_t kind = driver_->GetType();
  for (const auto& entry : current) {
    if ((entry.second.GetLocation().GetInnerTypes() & kind) != 0)
      candidates_.insert_or_assign(entry.first, entry.second);
    else
      output_.insert_or_assign(entry.first, entry.second);
  }
  // A portion that holds a file system is never searched for a scheme.
  for (auto it = candidates_.begin(); it != candidates_.end();) {
    if (fileSystems.count(it->first) != 0) {
      // Both maps take their keys from `current`: the node moves over whole.
      output_.insert(candidates_.extract(it++));
    } else {
      ++it;
    }
  }
  try {
    // The driver's own map, read before anything runs the driver again.
    const PortionMap& found = driver_->ProcessDisks(rawInput_, candidates_, reread);
    // A free space is free at this layer only where nothing else of the
    // layer lies: the layer beneath's free space goes where this driver
    // laid a portion over it (a GPT behind a 0xEE entry that starts past
    // the disk's end leaves the MBR's free space under the GPT's
    // partitions), and this driver's free space goes where a portion it
    // passes through lies (a hybrid MBR entry over the GPT's free space).
    // Only the free spaces passed through are asked about what this driver
    // laid: its portions on other disks are never looked at (none, on a
    // table the protective entry covers whole).
    std::set<uint32_t> freeDisks;
    for (const auto& entry : output_)
      if (entry.second.IsFree())
        for (const Platform::DiskRange& range : entry.second.GetLocation().GetExtents()) freeDisks.insert(range.GetDisk());
    const HeldSectors laid(found, false, &freeDisks);
    const HeldSectors passed(output_, true);
    for (auto it = output_.begin(); it != output_.end();) {
      if (it->second.IsFree() && laid.Meets(it->second))
        it = output_.erase(it);
      else
        ++it;
    }
    joining.reserve(found.size());
    for (const auto& entry : found)
      if ((!entry.second.IsFree() || !passed.Meets(entry.second)) && output_.count(entry.first) == 0)
        joining.push_back(&entry);
  } catch (const Common::Error& error) {
    return error;
  }
  return Common::Error();
}

DriversFactory::DriversFactory(InternalID stage, InternalID computer, uint32_t mode, uint32_t typeMask,
                               DriverMakers makers)
    : stage_(stage), computer_(computer), typeMask_(typeMask), mode_(mode), makers_(std::move(makers)) {
  const auto maker = makers_.find(Type::kRaw);
  if (maker == makers_.end() || !maker->second) ThrowDriverNotFound(COMMON_LINE_TAG);
  std::unique_ptr<Driver> driver = maker->second(mode_);
  if (!driver) ThrowDriverNotFound(COMMON_LINE_TAG);
  RawDetector detector;
  driver->Accept(detector);
  if (detector.found == nullptr)
    Error::Throw(COMMON_LINE_TAG, Fdisk::Codes::kInternalError, Common::Msg(Messages::kInternalError));
  SetVariables(*driver);
  const uint32_t id = driver->GetId().GetNumber();
  raw_ = detector.found;
  rawBase_ = driver.get();
  proxies_.emplace(id, std::unique_ptr<DriverProxy>(new DriverProxy(std::move(driver))));
}

DriversFactory::DriversFactory(const DriversFactory& source, InternalID stage, InternalID computer)
    : stage_(stage), computer_(computer), typeMask_(source.typeMask_), mode_(1), makers_(source.makers_) {
  for (const auto& entry : source.proxies_) {
    std::unique_ptr<DriverProxy> clone = entry.second->Clone();
    // Portions keep naming their driver by this id.
    clone->GetDriver().SetId(InternalID(entry.first));
    SetVariables(clone->GetDriver());
    proxies_.emplace(entry.first, std::move(clone));
  }
  const uint32_t rawId = source.rawBase_->GetId().GetNumber();
  raw_ = FindRaw(rawId);
  rawBase_ = GetDriver(rawId);
}

std::unique_ptr<DriversFactory> DriversFactory::MakeCopy(const DriversFactory& source, InternalID stage,
                                                         InternalID computer) {
  return std::unique_ptr<DriversFactory>(new DriversFactory(source, stage, computer));
}

DriversFactory::~DriversFactory() { proxies_.clear(); }

RawDriver* DriversFactory::FindRaw(uint32_t id) const {
  RawDetector detector;
  GetDriver(id)->Accept(detector);
  if (detector.found == nullptr)
    Error::Throw(COMMON_LINE_TAG, Fdisk::Codes::kInternalError, Common::Msg(Messages::kInternalError));
  return detector.found;
}

Driver* DriversFactory::GetDriver(uint32_t id) const {
  const auto it = proxies_.find(id);
  if (it == proxies_.end()) ThrowDriverNotFound(COMMON_LINE_TAG);
  return &it->second->GetDriver();
}

void DriversFactory::SetVariables(Driver& driver) const {
  NamedVars::VarContainer& properties = driver.GetProperties();
  const Common::Error stage = properties.Set(kStageIdVar, stage_);
  if (stage.Failed()) Error::Throw(stage);
  const Common::Error computer = properties.Set(kComputerIdVar, computer_);
  if (computer.Failed()) Error::Throw(computer);
}

DriversFactory::DriverProxy* DriversFactory::CreateDriver(uint32_t kind) {
  if ((kind & typeMask_) == 0 || !IsDriverKind(kind)) ThrowDriverNotFound(COMMON_LINE_TAG);
  const auto maker = makers_.find(kind);
  if (maker == makers_.end() || !maker->second) ThrowDriverNotFound(COMMON_LINE_TAG);
  std::unique_ptr<Driver> driver = maker->second(mode_);
  if (!driver) ThrowDriverNotFound(COMMON_LINE_TAG);
  SetVariables(*driver);
  // Drawn now, so drivers are numbered in the order they are made.
  const uint32_t id = driver->GetId().GetNumber();
  std::unique_ptr<DriverProxy>& slot = proxies_[id];
  slot.reset(new DriverProxy(std::move(driver)));
  return slot.get();
}

DriversFactory::DriverProxy* DriversFactory::AdoptDriver(uint32_t id, std::unique_ptr<Driver> driver) {
  if (!driver || id == 0)
    Error::Throw(COMMON_LINE_TAG, Fdisk::Codes::kInvalidParameter, Common::Msg(Messages::kInvalidParameter));
  if (id == rawBase_->GetId().GetNumber()) {
    // The raw driver stays; it moves to an id of its own.
    const IdObject fresh;
    const uint32_t moved = fresh.GetId().GetNumber();
    auto node = proxies_.extract(id);
    rawBase_->SetId(InternalID(moved));
    node.key() = moved;
    proxies_.insert(std::move(node));
  }
  driver->SetId(InternalID(id));
  SetVariables(*driver);
  std::unique_ptr<DriverProxy>& slot = proxies_[id];
  slot.reset(new DriverProxy(std::move(driver)));
  return slot.get();
}

DriversFactory::ProxyMap DriversFactory::GetProxies() const {
  ProxyMap proxies;
  for (const auto& entry : proxies_) proxies.emplace(entry.first, entry.second.get());
  return proxies;
}

DriversFactory::DriverMap DriversFactory::GetDrivers() const {
  DriverMap drivers;
  for (const auto& entry : proxies_) drivers.emplace(entry.first, &entry.second->GetDriver());
  return drivers;
}

void DriversFactory::DropUnusedDrivers() {
  for (auto it = proxies_.begin(); it != proxies_.end();) {
    const Driver& driver = it->second->GetDriver();
    const Driver::Location* record = driver.GetSchemeRecord();
    if (record == nullptr || !record->GetPortions().empty() || driver.IsModified()) {
      ++it;
      continue;
    }
    it = proxies_.erase(it);
  }
}

}  // namespace PS
}  // namespace Fdisk
