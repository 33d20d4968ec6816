// The layer rebuild: the raw driver's layer, then one layer per driver run,
// each over the newest layer, for the scheme kinds its portions announce.
#include <atomic>
#include <map>
#include <set>
#include <mutex>
#include <utility>
#include <vector>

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

std::atomic<uint64_t> layerPasses{0};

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

uint64_t DirectorImpl::LayerPasses() noexcept { return layerPasses.load(std::memory_order_relaxed); }

void DirectorImpl::RebuildLayers(bool reread) {
  layerPasses.fetch_add(1, std::memory_order_relaxed);
  // A table request on one disk narrows this again once the pass is over.
  {
    const std::lock_guard<std::mutex> changed(changedMutex_);
    anyDiskChanged_ = true;
    changedDisks_.clear();
  }
  reread = reread || rereadRequested_ != 0;
  rereadRequested_ = 0;
  topInput_ = 0;
  topFileSystems_.clear();
  uint32_t lastRun = 0;
  uint32_t lastInput = 0;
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
        lastRun = id;
        lastInput = current;
        topFileSystems_ = fileSystems;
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
      lastRun = id;
      lastInput = last;
      topFileSystems_ = fileSystems;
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
  if (lastRun == top_ && Layers().count(lastInput) != 0) topInput_ = lastInput;
}

bool DirectorImpl::RebuildTopLayer(uint32_t driverId, const std::set<uint32_t>& disks) {
  if (topInput_ == 0 || top_ != driverId || order_.size() < 2 || order_.back() != driverId || !pending_.empty() ||
      rereadRequested_ != 0 || bottom_ == 0)
    return false;
  const auto raw = Layers().find(bottom_);
  const auto input = Layers().find(topInput_);
  const auto held = Layers().find(driverId);
  if (raw == Layers().end() || input == Layers().end() || held == Layers().end()) return false;
  const DriversFactory::ProxyMap proxies = factory_->GetProxies();
  const auto proxy = proxies.find(driverId);
  if (proxy == proxies.end()) return false;
  {
    const std::lock_guard<std::mutex> changed(changedMutex_);
    anyDiskChanged_ = true;
    changedDisks_.clear();
  }
  // The disks beneath may have come or gone since the pass (the raw
  // driver's pass is cheap): then everything is built again.
  const ComputerDiskMap computerDisks = computer_ != nullptr ? computer_->GetDisks() : ComputerDiskMap();
  Driver& rawDriver = *factory_->GetRawDriver();
  if (factory_->GetRaw().ProcessComputerDisks(computerDisks, false).Failed() ||
      !SameLayer(rawDriver.GetPortions(), raw->second))
    return false;
  DriversFactory::DriverProxy& top = *proxy->second;
  top.GetDriver().SetComputer(WeakComputer());
  // Only the top layer changes, in place: snapshots of the old layers stay
  // as they were, so a shared map is copied first, the lower layers with
  // it. From here on a false answer leaves the layers to the full pass
  // that follows it.
  if (!layers_.unique()) layers_ = WiseObject<DirectorLayerMap>(new DirectorLayerMap(*layers_));
  DirectorLayerMap& layers = *layers_;
  PortionMap& layer = layers.at(driverId);
  DriversFactory::DriverProxy::LayerChanges changes;
  if (top.ProcessInto(layers.at(bottom_), layers.at(topInput_), topFileSystems_, false, layer, changes).Failed())
    return false;

  // The full pass searches a portion for the schemes it announces; one
  // whose announcement is new or changed may start a driver: that takes the
  // full pass. An entry kept as it was announces what it did.
  const uint32_t searchable = factory_->GetTypeMask() & (2 * kHighestCountedBit - 1) & ~static_cast<uint32_t>(Type::kRaw);
  const auto quiet = [searchable](const Portion& portion) {
    const Location& location = portion.GetLocation();
    if (location.GetFileSystemHint() != 0) return true;
    const uint32_t types = location.GetInnerTypes();
    return (types & Type::kRaw) != 0 || (types & searchable) == 0;
  };
  for (const uint32_t id : changes.came)
    if (!quiet(layer.at(id))) return false;
  for (const auto& old : changes.remade) {
    const Portion& now = layer.at(old.first);
    const Location& before = old.second.GetLocation();
    const Location& fresh = now.GetLocation();
    if ((before.GetInnerTypes() != fresh.GetInnerTypes() ||
         before.GetFileSystemHint() != fresh.GetFileSystemHint()) &&
        !quiet(now))
      return false;
  }
  const std::vector<uint32_t>& gone = changes.gone;

  // As FillPortionMaps lists them: a portion under the disk its first extent
  // lies on, the copy of the lowest layer that lists it. The raw layer is
  // the same, so are all portions; the top layer's own entries on the
  // changed disks are taken again, the ones that left are dropped.
  const auto lower = [this, driverId](uint32_t id) {
    for (const auto& entry : Layers())
      if (entry.first != driverId && entry.second.count(id) != 0) return true;
    return false;
  };
  for (const uint32_t disk : disks) {
    const auto device = portionsByDevice_.find(disk);
    if (device == portionsByDevice_.end()) continue;
    // The request's disk: its map is this director's own from here on.
    PortionMap& map = device->second.Mutable();
    for (auto it = map.begin(); it != map.end();) {
      if (lower(it->first)) {
        ++it;
        continue;
      }
      const auto now = layer.find(it->first);
      if (now == layer.end()) {
        it = map.erase(it);
        continue;
      }
      if (!it->second.HoldsCopyOf(now->second)) it->second = now->second;
      ++it;
    }
  }
  for (const uint32_t id : gone) {
    if (lower(id)) continue;
    // A portion that left from a disk not named: its entry goes as well,
    // and only a map that holds it is unshared.
    for (auto& device : portionsByDevice_)
      if (device.second.count(id) != 0) device.second.Mutable().erase(id);
  }
  for (const uint32_t id : changes.came) {
    const Portion& portion = layer.at(id);
    const std::set<Platform::DiskRange> extents = portion.GetLocation().GetExtents();
    const uint32_t device = extents.empty() ? 0 : extents.begin()->GetDisk();
    portionsByDevice_[device].Mutable().emplace(id, portion);
  }
  return true;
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
      portionsByDevice_[device].Mutable().emplace(entry.first, entry.second);
      if (id == bottom_) allPortions_.emplace(entry.first, entry.second);
    }
  }
}

}  // namespace PS
}  // namespace Fdisk
