// The operating-system manager: the systems of a computer, the parked ones,
// and the rules by which a system keeps its identity across changes.
#include "engine/model/os_manager.h"

#include <string>
#include <utility>
#include <vector>

#include "boot/os/os_objects.h"
#include "common/file.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/probes.h"
#include "engine/core/base/error.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "engine/model/os_reader.h"
#include "engine/model/portion.h"
#include "engine/operations/collect_portions.h"

namespace Fdisk {
namespace {

// Keeps a computer's operating systems in a table by id, marks one as active and parks those that
// drop out, so that they can return under their old id. For the real manager, Update either
// settles the present systems through Refresh or also reads them anew and matches them to the
// earlier ones by portion and root. `mutex_` guards the table, the active system and the parked
// lists. It is not recursive, so loops run on a snapshot from CopySystems and lock only for each
// change. CreateVirtual builds another manager from copies of the systems.
WiseObject<PortionImpl> PortionOf(const ComputerImpl* computer, InternalID id) {
  if (computer == nullptr || !id.IsValid()) return WiseObject<PortionImpl>();
  return computer->FindPortionById(id).Lock();
}

// A new object standing for the same system takes the old one's id and
// registered handle, so the clients' handles stay valid.
void TakeOverIdentity(OperatingSystemImpl& fresh, const OperatingSystemImpl& old) {
  // The table is keyed by this id, so the takeover has to come before the new object is filed.
  fresh.SetId(old.GetId());
  fresh.SetHandle(old.GetHandle());
}

// Finds the system of the online kind.
class OnlineSystemDetector : public OperatingSystemImpl::Visitor {
 public:
  void Visit(OperatingSystemActiveOs& system) override { found = &system; }
  void Visit(OperatingSystemOfflineOs&) override {}

  OperatingSystemActiveOs* found = nullptr;
};

class MountPointManagerConnector : public OperatingSystemImpl::Visitor {
 public:
  // Keeps a reference, not a copy, so the weak pointer given here must outlive the connector.
  explicit MountPointManagerConnector(const WeakObject<MountPointManager>& manager) : manager_(manager) {}
  void Visit(OperatingSystemActiveOs& system) override { system.SetMountPointManager(manager_); }
  void Visit(OperatingSystemOfflineOs&) override {}

 private:
  const WeakObject<MountPointManager>& manager_;
};

}  // namespace

// Looks the portion up anew on each call, so the answer is empty once the computer no longer finds
// the id. DropVanished relies on this.
WiseObject<PortionImpl> OperatingSystemImpl::GetSystemPortion() const {
  return PortionOf(computer_, description_.GetSystem().partition);
}

WiseObject<PortionImpl> OperatingSystemImpl::GetBootPortion() const {
  return PortionOf(computer_, description_.GetBootPartition());
}

OSManagerImpl::OSManagerImpl(const OSManagerImpl& source, ComputerImpl* computer)
    : OSManager(source), computer_(computer) {
  // The source stays locked while its systems are copied, so CopyFor must not call back into a
  // method that locks the source.
  std::lock_guard<std::mutex> guard(source.mutex_);
  for (const auto& entry : source.systems_) {
    WiseObject<OperatingSystemImpl> copy = entry.second->CopyFor(computer);
    // Matched by object, so that the new manager's active system is the copy in its own table and
    // not the source's system.
    if (entry.second == source.designated_) designated_ = copy;
    systems_.emplace(entry.first, copy);
  }
}

OSManagerImpl::~OSManagerImpl() {
  mountPoints_ = WeakObject<MountPointManager>();
  designated_ = WiseObject<OperatingSystemImpl>();
  pending_.clear();
  systems_.clear();
}

// The strong pointers in the snapshot keep each system alive while a caller loops, even if the
// table drops it meanwhile. The caller may therefore lock `mutex_` or erase table entries inside
// the loop; the snapshot does not show such changes.
std::map<InternalID, WiseObject<OperatingSystemImpl>> OSManagerImpl::CopySystems() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return systems_;
}

std::list<WiseObject<OperatingSystem>> OSManagerImpl::GetOperatingSystems() const {
  std::list<WiseObject<OperatingSystem>> systems;
  for (const auto& entry : CopySystems()) systems.push_back(entry.second);
  return systems;
}

// The pointers are weak, so a kept map does not hold dropped systems alive, and each entry has to
// be locked before use.
OSManagerImpl::SystemMap OSManagerImpl::GetOperatingSystemImpls() const {
  SystemMap systems;
  for (const auto& entry : CopySystems()) systems.emplace(entry.first, WeakObject<OperatingSystemImpl>(entry.second));
  return systems;
}

WiseObject<OperatingSystemImpl> OSManagerImpl::GetDesignatedOperatingSystem() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return designated_;
}

WiseObject<OperatingSystemActiveOs> OSManagerImpl::GetOnlineOperatingSystem() const {
  const WiseObject<OperatingSystemImpl> active = GetDesignatedOperatingSystem();
  if (!active) return WiseObject<OperatingSystemActiveOs>();
  // The detector yields a raw pointer to the system that `active` holds, so `active` must stay in
  // scope until the result is built from both.
  OnlineSystemDetector detector;
  active->Accept(detector);
  if (detector.found == nullptr) return WiseObject<OperatingSystemActiveOs>();
  return WiseObject<OperatingSystemActiveOs>(active, detector.found);
}

WiseObject<OperatingSystemImpl> OSManagerImpl::GetOnlineOperatingSystemImpl() const {
  const WiseObject<OperatingSystemActiveOs> online = GetOnlineOperatingSystem();
  return online ? GetDesignatedOperatingSystem() : WiseObject<OperatingSystemImpl>();
}

void OSManagerImpl::AddOperatingSystem(const WiseObject<OperatingSystemImpl>& system) {
  if (!system) return;
  std::lock_guard<std::mutex> guard(mutex_);
  // An entry with the same id is replaced; the active system is not touched.
  systems_[system->GetId()] = system;
}

void OSManagerImpl::SetDesignatedOperatingSystem(const WiseObject<OperatingSystemImpl>& system) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Does not file the system in the table; SetActiveOperatingSystem does both.
  designated_ = system;
}

WiseObject<OperatingSystemImpl> OSManagerImpl::GetOperatingSystemImpl(InternalID id) const {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto found = systems_.find(id);
  if (found == systems_.end())
    Error::Throw(COMMON_LINE_TAG, Codes::kOperatingSystemNotFound, Common::Msg(Messages::kOperatingSystemNotFound));
  // An id with an empty entry is an internal error, kept apart from an id that is unknown.
  if (!found->second) Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
  return found->second;
}

// Files the system and makes it active in one locked step. If the active system has id 7 and the
// new object id 12, the new one first becomes 7 and then overwrites entry 7; filed before the
// takeover, it would sit under 12 beside the old one.
void OSManagerImpl::SetActiveOperatingSystem(const WiseObject<OperatingSystemImpl>& system) {
  if (!system) Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
  const WiseObject<OperatingSystemImpl> old = GetDesignatedOperatingSystem();
  if (old && old != system) TakeOverIdentity(*system, *old);
  std::lock_guard<std::mutex> guard(mutex_);
  systems_[system->GetId()] = system;
  designated_ = system;
}

void OSManagerImpl::SetMountPointManager(const WiseObject<MountPointManager>& manager) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    mountPoints_ = WeakObject<MountPointManager>(manager);
  }
  // The mutex is free again here, since CopySystems takes it.
  MountPointManagerConnector connector(mountPoints_);
  for (const auto& entry : CopySystems()) entry.second->Accept(connector);
}

// The handle is turned into an id once and compared with the id of each system's portion. A system
// whose portion cannot be found is left out.
OSManagerImpl::SystemMap OSManagerImpl::SystemsWhosePortionIs(const ObjectHandle& portion, bool boot) const {
  const InternalID wanted = Registry::ToInternalID(portion);
  SystemMap found;
  for (const auto& entry : CopySystems()) {
    const WiseObject<PortionImpl> on = boot ? entry.second->GetBootPortion() : entry.second->GetSystemPortion();
    if (on && on->GetId() == wanted) found.emplace(entry.first, WeakObject<OperatingSystemImpl>(entry.second));
  }
  return found;
}

OSManagerImpl::SystemMap OSManagerImpl::GetOperatingSystemsBootingFrom(const ObjectHandle& portion) const {
  return SystemsWhosePortionIs(portion, true);
}

OSManagerImpl::SystemMap OSManagerImpl::GetOperatingSystemsOnPortion(const ObjectHandle& portion) const {
  return SystemsWhosePortionIs(portion, false);
}

OSManagerImpl::SystemMap OSManagerImpl::GetOperatingSystemsOnObject(const ObjectHandle& object) const {
  if (computer_ == nullptr) Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
  const WiseObject<ComputerImpl> computer = computer_->WiseFromThis();
  SystemMap found;
  for (const auto& entry : Operations::CollectPortions(computer, object)) {
    const WiseObject<PortionImpl> portion = entry.second.LockOrThrow(COMMON_LINE_TAG);
    // The result is keyed by system id, so a system met through two portions appears once.
    for (const auto& system : GetOperatingSystemsOnPortion(portion->GetHandle())) found.insert(system);
  }
  return found;
}

WiseObject<OperatingSystem> OSManagerImpl::GetOperatingSystem(const ObjectHandle& handle) const {
  // An unknown id throws in the called method, so the result is never empty.
  return GetOperatingSystemImpl(Registry::ToInternalID(handle));
}

ObjectHandle OSManagerImpl::GetPortionOfDirectory(file_object* directory) const {
  if (directory == nullptr)
    Error::Throw(COMMON_LINE_TAG, Codes::kInvalidParameter, Common::Msg(Messages::kInvalidParameter));
  // Control gets the request by address and answers in it; `device` is read only after TakeError
  // has reported no failure.
  Common::DirectoryDeviceRequest request{Common::DirectoryDeviceRequestCode(), 0, 0, 0, 0, 0};
  directory->Control(&request);
  // Taken either way, so the directory is left without a pending error.
  if (directory->TakeError().Failed())
    Error::Throw(COMMON_LINE_TAG, Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound));
  // The word is the portion's id; its handle is the registry's, since a
  // handle's number is not the id of what it names.
  return Registry::ToObjectHandle(InternalID(request.device));
}

namespace {

// What the systems' identifiers are made of: each system's id, kind,
// portion and root folder, in id order.
struct SystemTrait {
  uint32_t id;
  uint32_t kind;
  uint32_t portion;
  std::u16string root;
  bool operator==(const SystemTrait& other) const {
    return id == other.id && kind == other.kind && portion == other.portion && root == other.root;
  }
};

// Two results are compared row by row, so a system added, removed or moved to another portion
// makes them differ.
std::vector<SystemTrait> SystemTraits(const OSManagerImpl& manager) {
  std::vector<SystemTrait> traits;
  for (const auto& entry : manager.GetOperatingSystemImpls()) {
    const WiseObject<OperatingSystemImpl> system = entry.second.Lock();
    if (!system) {
      // A system that went away between the listing and the lock still gets a row, so its id stays
      // part of the comparison.
      traits.push_back(SystemTrait{entry.first.GetNumber(), 0, 0, u""});
      continue;
    }
    const WiseObject<PortionImpl> portion = system->GetPortion();
    traits.push_back(SystemTrait{entry.first.GetNumber(), system->GetKind(),
                                 portion ? portion->GetId().GetNumber() : 0, system->GetRootFolder()});
  }
  return traits;
}

}  // namespace

// Compares the traits from before and after Update and tells the stage only when they differ. A
// re-read that builds new objects for the same systems can thus pass as no change, because they
// take over the old ids.
void OSManagerImpl::UpdateNoted(uint32_t mode, const ReplacementMap& replacements) {
  const std::vector<SystemTrait> before = SystemTraits(*this);
  Update(mode, replacements);
  StageImpl* stage = computer_ != nullptr ? computer_->GetStage() : nullptr;
  if (stage != nullptr && SystemTraits(*this) != before) stage->NoteModelChange();
}

// The order matters. Say system 7 lies on portion 12, which `replacements` maps to 30:
// DropVanished parks 7 under 12, RebindPending moves it to 30 and files it again, and
// RemapBootPartitions can then reach it too. Each system's own Refresh comes last, when its
// portion ids are current.
void OSManagerImpl::Refresh(const ReplacementMap& replacements) {
  DropVanished();
  RebindPending(replacements);
  RemapBootPartitions(replacements);
  for (const auto& entry : CopySystems()) entry.second->Refresh();
}

void OSManagerImpl::DropVanished() {
  const WiseObject<OperatingSystemImpl> active = GetDesignatedOperatingSystem();
  for (const auto& entry : CopySystems()) {
    // A system that names no portion has none to lose and stays. GetSystemPortion is empty for it
    // as well, so the next check could not tell the two cases apart.
    if (!entry.second->GetDescription().GetSystem().partition.IsValid()) continue;
    if (entry.second->GetSystemPortion()) continue;
    Park(entry.second);
    // The active system stays visible even while it is parked.
    if (entry.second == active) continue;
    // Park takes the mutex itself, so it is locked only here, for the erase.
    std::lock_guard<std::mutex> guard(mutex_);
    systems_.erase(entry.first);
  }
}

// Brings parked systems back when their portion has a successor; lists whose portion is not in
// `replacements` stay parked.
void OSManagerImpl::RebindPending(const ReplacementMap& replacements) {
  std::map<InternalID, SystemList> pending;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // The loop works on a copy because it erases from `pending_` as it goes.
    pending = pending_;
  }
  for (const auto& entry : pending) {
    const auto mapped = replacements.find(Registry::ToObjectHandle(entry.first));
    if (mapped == replacements.end()) continue;
    const InternalID target = Registry::ToInternalID(mapped->second);
    for (const WiseObject<OperatingSystemImpl>& parked : entry.second) {
      // This refers to the parked system's own description, so the assignment below moves the
      // system itself.
      OperatingSystemDescription::SystemPlace& place = parked->GetDescription().GetSystem();
      place.partition = target;
      // The one a re-read built on the new portion is this same system.
      for (const auto& current : CopySystems()) {
        // Portion and root decide, not the id: if system 20 was read on portion 30 with the root
        // of the parked system 7, entry 20 goes. An active system that stayed in the table while
        // parked matches itself here and is filed again below.
        const OperatingSystemDescription::SystemPlace& other = current.second->GetDescription().GetSystem();
        if (other.partition == target && other.root == place.root) {
          std::lock_guard<std::mutex> guard(mutex_);
          systems_.erase(current.first);
        }
      }
      // Locked only after the inner loop, whose CopySystems call takes the same mutex.
      std::lock_guard<std::mutex> guard(mutex_);
      systems_[parked->GetId()] = parked;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    pending_.erase(entry.first);
  }
}

void OSManagerImpl::RemapBootPartitions(const ReplacementMap& replacements) {
  for (const auto& entry : CopySystems()) {
    OperatingSystemDescription& description = entry.second->GetDescription();
    // A boot partition can be another portion than the system's own, so it is mapped separately;
    // without a replacement it keeps its id.
    const auto mapped = replacements.find(Registry::ToObjectHandle(description.GetBootPartition()));
    if (mapped != replacements.end()) description.SetBootPartition(Registry::ToInternalID(mapped->second));
  }
}

// The key is the portion the system names at this moment, by which RebindPending later looks for a
// successor. The table is left alone, so callers remove the entry themselves.
void OSManagerImpl::Park(const WiseObject<OperatingSystemImpl>& system) {
  if (!system) return;
  const InternalID key = system->GetDescription().GetSystem().partition;
  std::lock_guard<std::mutex> guard(mutex_);
  pending_[key].push_back(system);
}

// `designated_` stays set, so a following SetActiveOperatingSystem can still pass on the old
// active system's id and handle.
void OSManagerImpl::ParkAll() {
  for (const auto& entry : CopySystems()) Park(entry.second);
  std::lock_guard<std::mutex> guard(mutex_);
  systems_.clear();
}

// Only ids count. An old object whose id is in `kept` stays in the table until Reread swaps in the
// fresh one.
void OSManagerImpl::RetainOnly(const SystemMap& kept) {
  for (const auto& entry : CopySystems()) {
    if (kept.count(entry.first) != 0) continue;
    Park(entry.second);
    std::lock_guard<std::mutex> guard(mutex_);
    systems_.erase(entry.first);
  }
}

std::map<InternalID, OSManagerImpl::SystemList> OSManagerImpl::GetPending() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return pending_;
}

void OSManagerImpl::ClearPending() {
  // Declared before the guard and so destroyed after it: the parked systems are let go when the
  // mutex is already free.
  std::map<InternalID, SystemList> dropped;
  std::lock_guard<std::mutex> guard(mutex_);
  dropped.swap(pending_);
}

void OSManagerImpl::ReplaceOperatingSystems(std::map<InternalID, WiseObject<OperatingSystemImpl>> systems,
                                            const WiseObject<OperatingSystemImpl>& active) {
  std::lock_guard<std::mutex> guard(mutex_);
  // The swap leaves the old table in the by-value parameter, which outlives the guard. Nothing is
  // parked here.
  systems_.swap(systems);
  designated_ = active;
}

std::unique_ptr<OSManagerImpl> OSManagerImpl::CreateVirtual(ComputerImpl* computer) const {
  SystemList copies;
  WiseObject<OperatingSystemImpl> active;
  const WiseObject<OperatingSystemImpl> sourceActive = GetDesignatedOperatingSystem();
  for (const auto& entry : CopySystems()) {
    WiseObject<OperatingSystemImpl> copy = entry.second->CreateVirtual(computer);
    // The active system is found again by id, so this relies on a copy having its source's id;
    // without a match the new manager has no active system.
    if (sourceActive && copy->GetId() == sourceActive->GetId()) active = copy;
    copies.push_back(copy);
  }
  std::unique_ptr<OSManagerImpl> manager(new OSManagerImplVirtual(computer, copies, active));
  manager->Update(0, ReplacementMap());
  return manager;
}

OSManagerImplVirtual::OSManagerImplVirtual(ComputerImpl* computer, const SystemList& systems,
                                           const WiseObject<OperatingSystemImpl>& active)
    : OSManagerImpl(computer) {
  std::map<InternalID, WiseObject<OperatingSystemImpl>> table;
  // Null systems are skipped, and of two with the same id the first stays.
  for (const WiseObject<OperatingSystemImpl>& system : systems)
    if (system) table.emplace(system->GetId(), system);
  ReplaceOperatingSystems(std::move(table), active);
}

// The flag and the host description are set before the body runs, because
// CreateHostOperatingSystem reads them. No system is active yet, so the host keeps the id it was
// made with.
OSManagerImplReal::OSManagerImplReal(ComputerImpl* computer, uint32_t activeFlag, const HostDescription& host)
    : OSManagerImpl(computer), activeFlag_(activeFlag), host_(host) {
  SetActiveOperatingSystem(CreateHostOperatingSystem());
}

// Builds a new system object from the host description alone, without a reader. Reread falls back
// on it when the reading gives no active system.
WiseObject<OperatingSystemImpl> OSManagerImplReal::CreateHostOperatingSystem() const {
  const OperatingSystemDescription description(host_.name, OperatingSystemDescription::SystemPlace{InternalID(), u""},
                                               InternalID(), host_.kind, {}, activeFlag_ == 1);
  WiseObject<OperatingSystemImpl> host(new OperatingSystemActiveOsReal(GetComputer(), description));
  host->Refresh();
  return host;
}

// Mode 1 leaves systems parked, so that a later replacement can bring them back; mode 2 forgets
// them after the re-read. Modes other than 0, 1 and 2 do nothing.
void OSManagerImplReal::Update(uint32_t mode, const ReplacementMap& replacements) {
  if (mode == 0) {
    Refresh(replacements);
  } else if (mode == 1 || mode == 2) {
    Reread(replacements);
    if (mode == 2) ClearPending();
  }
}

void OSManagerImplReal::Reread(const ReplacementMap& replacements) {
  // The present systems are settled first, so that one on a replaced portion is matched by its new
  // portion further down.
  Refresh(replacements);
  std::unique_ptr<OSReaderImpl> reader = OSReaderImpl::Create(GetComputer());
  std::unique_ptr<OSReader::OSesHolder> holder = reader->Read();
  if (!holder || holder->IsEmpty()) {
    // An empty reading still leaves one system in the table: the host, which takes over the
    // identity of the active system just parked.
    ParkAll();
    SetActiveOperatingSystem(CreateHostOperatingSystem());
    return;
  }
  SystemList found = holder->GetOperatingSystems();
  WiseObject<OperatingSystemImpl> active = holder->GetActiveOperatingSystem();
  if (!active) {
    active = CreateHostOperatingSystem();
    // Added to the list too, so that the host goes through the matching and into the table like
    // the others.
    found.push_back(active);
  }
  // Holds strong pointers, which keep the raw ones in `byPlace` valid until the matching is done.
  const std::map<InternalID, WiseObject<OperatingSystemImpl>> current = [this] {
    std::map<InternalID, WiseObject<OperatingSystemImpl>> systems;
    for (const auto& entry : GetOperatingSystemImpls())
      if (const WiseObject<OperatingSystemImpl> system = entry.second.Lock()) systems.emplace(entry.first, system);
    return systems;
  }();
  // Each place (portion and root) names the system of the lowest id there;
  // every fresh system finds its earlier one in one look-up.
  std::map<std::pair<const PortionImpl*, std::u16string>, OperatingSystemImpl*> byPlace;
  // Systems without a portion share the null pointer in the key and are told apart by root alone.
  for (const auto& entry : current)
    byPlace.emplace(std::make_pair(entry.second->GetSystemPortion().get(), entry.second->GetSystemRoot()),
                    entry.second.get());
  std::map<InternalID, WiseObject<OperatingSystemImpl>> matched;
  for (const WiseObject<OperatingSystemImpl>& fresh : found) {
    const auto earlier = byPlace.find(std::make_pair(fresh->GetSystemPortion().get(), fresh->GetSystemRoot()));
    // A fresh system 41 at the place of the earlier 7 becomes 7 and is filed as 7; with no earlier
    // system there it stays 41.
    if (earlier != byPlace.end()) TakeOverIdentity(*fresh, *earlier->second);
    matched.emplace(fresh->GetId(), fresh);
  }
  SystemMap kept;
  for (const auto& entry : matched) kept.emplace(entry.first, WeakObject<OperatingSystemImpl>(entry.second));
  // Has to run before the table is replaced, since it parks the unmatched systems out of the old
  // one.
  RetainOnly(kept);
  ReplaceOperatingSystems(std::move(matched), active);
  // The first Refresh worked on the old objects; the fresh ones need their own pass.
  Refresh(replacements);
}

}  // namespace Fdisk
