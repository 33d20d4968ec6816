// The layer rebuild: the raw driver's layer, then one layer per driver run,
// each over the newest layer, for the scheme kinds its portions announce.
#include <map>
#include <set>
#include <mutex>
#include <utility>

#include "common/line_tag.h"
#include "engine/core/base/error.h"
#include "engine/model/computer.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_driver_codes.h"
#include "engine/schemes/ps_location.h"
#include "engine/schemes/ps_raw_driver.h"

namespace Fdisk {
namespace PS {

struct DirectorImpl::SchemeTypePlan {
  // Kinds still to be searched for, in order; one bit each.
  std::list<uint32_t> queue;
  // Per portion id, the kinds still to be searched for inside it.
  std::map<uint32_t, uint32_t> remaining;
};

namespace {

constexpr uint32_t kHighestCountedBit = 0x8000;
// Searched group by group: the tables first, then the volume managers; in
// each group by ascending bit on a tie.
constexpr uint32_t kPlanGroups[2][3] = {{Type::kMbr, Type::kApple, Type::kGpt}, {Type::kLdm, Type::kMD, Type::kLvm}};


// Equal in length, in ids position by position, and portion by portion.
bool SameLayer(const PortionMap& a, const PortionMap& b) {
  if (a.size() != b.size()) return false;
  for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
    if (x->first != y->first || !x->second.IsEqual(y->second)) return false;
  }
  return true;
}

DriversFactory::DriverProxy& SnapshotProxy(const DriversFactory::ProxyMap& snapshot, uint32_t id) {
  const auto it = snapshot.find(id);
  if (it == snapshot.end()) ThrowDriverNotFound(COMMON_LINE_TAG);
  return *it->second;
}

}  // namespace

void DirectorImpl::ClearLayers() {
  // New layers: snapshots of the old ones stay as they were.
  layers_ = WiseObject<DirectorLayerMap>(new DirectorLayerMap());
  order_.clear();
  bottom_ = 0;
  top_ = 0;
}

std::set<uint32_t> DirectorImpl::CollectFileSystemPortions(const PortionMap& layer) {
  std::set<uint32_t> ids;
  for (const auto& entry : layer) {
    if (entry.second.GetLocation().GetFileSystemHint() != 0) ids.insert(entry.first);
  }
  return ids;
}

void DirectorImpl::PlanSchemeTypes(SchemeTypePlan& plan, const PortionMap& layer,
                                   const std::set<uint32_t>& fileSystems) {
  for (auto it = plan.remaining.begin(); it != plan.remaining.end();) {
    if (layer.count(it->first) == 0)
      it = plan.remaining.erase(it);
    else
      ++it;
  }
  std::map<uint32_t, uint32_t> count;
  for (const auto& entry : layer) {
    if (fileSystems.count(entry.first) != 0) continue;
    const auto known = plan.remaining.find(entry.first);
    const uint32_t types = known != plan.remaining.end()
                               ? known->second
                               : (plan.remaining[entry.first] = entry.second.GetLocation().GetInnerTypes());
    // Nothing is searched for inside a portion that holds the raw kind.
    if ((types & Type::kRaw) != 0) continue;
    for (uint32_t bit = Type::kMbr; bit != 0 && bit <= kHighestCountedBit; bit <<= 1) {
      if ((types & bit) != 0) ++count[bit];
    }
  }
  plan.queue.clear();
  for (const auto& group : kPlanGroups) {
    uint32_t highest = 0;
    for (uint32_t kind : group) highest = std::max(highest, count[kind]);
    for (uint32_t c = highest; c >= 1; --c) {
      for (uint32_t kind : group) {
        if (count[kind] == c) plan.queue.push_back(kind);
      }
    }
  }
}

void DirectorImpl::InsertLayer(uint32_t id, PortionMap layer) {
  if (!MutableLayers().emplace(id, std::move(layer)).second)
    Error::Throw(COMMON_LINE_TAG, Fdisk::Codes::kLayerNotFound, kLayerNotFoundText);
  order_.push_back(id);
}

void DirectorImpl::RunDriver(uint32_t id, DriversFactory::DriverProxy& proxy, const PortionMap& raw,
                             const PortionMap& current, const std::set<uint32_t>& fileSystems, bool reread) {
  proxy.GetDriver().SetComputer(WeakComputer());
  const Common::Error error = proxy.Process(raw, current, fileSystems, reread);
  if (error.Failed()) Error::Throw(error);
  InsertLayer(id, proxy.TakeOutput());
}

void DirectorImpl::RebuildLayers(bool reread) {
  // A table request on one disk narrows this again once the pass is over.
  {
    const std::lock_guard<std::mutex> changed(changedMutex_);
    anyDiskChanged_ = true;
    changedDisks_.clear();
  }
  reread = reread || rereadRequested_ != 0;
  rereadRequested_ = 0;
  std::list<uint32_t> previous = order_;
  ClearLayers();
  // A pass that fails leaves no maps of the layout before it.
  allPortions_.clear();
  portionsByDevice_.clear();
  if ((factory_->GetTypeMask() & Type::kRaw) == 0) ThrowDriverNotFound(COMMON_LINE_TAG);

  const ComputerDiskMap disks = computer_ != nullptr ? computer_->GetDisks() : ComputerDiskMap();
  Driver& rawDriver = *factory_->GetRawDriver();
  const Common::Error rawError = factory_->GetRaw().ProcessComputerDisks(disks, reread);
  if (rawError.Failed()) Error::Throw(rawError);
  const uint32_t rawId = rawDriver.GetId().GetNumber();
  InsertLayer(rawId, rawDriver.GetPortions());
  bottom_ = rawId;
  // Layers are named by id, not held by reference: a driver that takes a
  // snapshot while it runs makes the next insertion copy the map.
  auto layer = [this](uint32_t id) -> const PortionMap& { return Layers().at(id); };

  std::set<uint32_t> fileSystems = CollectFileSystemPortions(layer(rawId));
  SchemeTypePlan plan;
  PlanSchemeTypes(plan, layer(rawId), fileSystems);

  if (!plan.queue.empty()) {
    const DriversFactory::ProxyMap snapshot = factory_->GetProxies();
    if (!previous.empty()) previous.pop_front();
    uint32_t current = rawId;
    uint32_t last = rawId;
    for (;;) {
      const uint32_t kind = plan.queue.front();
      std::list<uint32_t> selected;
      if ((kind & factory_->GetTypeMask()) != 0) {
        // The drivers of the previous rebuild come first, so that their
        // layers keep their keys; the modified ones standing before the
        // match run with it so that their changes stay in view.
        for (auto it = previous.begin(); it != previous.end(); ++it) {
          if ((SnapshotProxy(snapshot, *it).GetDriver().GetType() & kind) == 0) continue;
          const uint32_t match = *it;
          std::list<uint32_t> modified;
          for (auto before = previous.begin(); before != it;) {
            if (SnapshotProxy(snapshot, *before).GetDriver().IsModified()) {
              modified.push_back(*before);
              before = previous.erase(before);
            } else {
              ++before;
            }
          }
          previous.erase(it);
          selected.push_back(match);
          selected.splice(selected.end(), modified);
          break;
        }
        if (selected.empty()) {
          for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            if ((SnapshotProxy(snapshot, *it).GetDriver().GetType() & kind) == 0) continue;
            selected.push_back(*it);
            pending_.erase(it);
            break;
          }
        }
        if (selected.empty()) {
          try {
            selected.push_back(factory_->CreateDriver(kind)->GetDriver().GetId().GetNumber());
          } catch (const Error& error) {
            if (error.Code() != Codes::kDriverNotFound) throw;
          }
        }
      }
      for (uint32_t id : selected) {
        RunDriver(id, *factory_->GetProxies().at(id), layer(rawId), layer(current), fileSystems, reread);
        last = id;
      }
      plan.queue.pop_front();
      for (auto& entry : plan.remaining) entry.second &= ~kind;
      if (!SameLayer(layer(last), layer(current))) {
        fileSystems = CollectFileSystemPortions(layer(last));
        PlanSchemeTypes(plan, layer(last), fileSystems);
      }
      if (plan.queue.empty()) break;
      current = last;
    }
    // Drivers with unsaved changes keep a layer even when no portion
    // announces their kind any more.
    for (uint32_t id : previous) {
      DriversFactory::DriverProxy& proxy = SnapshotProxy(snapshot, id);
      if (!proxy.GetDriver().IsModified()) continue;
      RunDriver(id, proxy, layer(rawId), layer(last), fileSystems, reread);
      last = id;
    }
    pending_.clear();
  }

  factory_->DropUnusedDrivers();
  const DriversFactory::ProxyMap known = factory_->GetProxies();
  for (auto it = order_.begin(); it != order_.end();) {
    if (known.count(*it) != 0) {
      ++it;
      continue;
    }
    MutableLayers().erase(*it);
    it = order_.erase(it);
  }
  if (Layers().empty() && order_.empty())
    Error::Throw(COMMON_LINE_TAG, Fdisk::Codes::kLayerNotFound, kLayerNotFoundText);
  if (order_.empty() || Layers().count(order_.back()) == 0)
    Error::Throw(COMMON_LINE_TAG, Fdisk::Codes::kLayerNotFound, kLayerNotFoundText);
  top_ = order_.back();
  FillPortionMaps();
}

void DirectorImpl::FillPortionMaps() {
  allPortions_.clear();
  portionsByDevice_.clear();
  for (uint32_t id : order_) {
    const auto layer = Layers().find(id);
    if (layer == Layers().end()) continue;
    for (const auto& entry : layer->second) {
      const std::set<Platform::DiskRange> extents = entry.second.GetLocation().GetExtents();
      const uint32_t device = extents.empty() ? 0 : extents.begin()->GetDisk();
      // A portion that several layers list (a driver passes its lower
      // portions through) keeps the copy of the lowest layer.
      portionsByDevice_[device].emplace(entry.first, entry.second);
      if (id == bottom_) allPortions_.emplace(entry.first, entry.second);
    }
  }
}

}  // namespace PS
}  // namespace Fdisk
