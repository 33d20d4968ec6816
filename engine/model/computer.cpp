#include "engine/model/computer.h"

#include "common/guid.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/engine_keys.h"
#include "engine/core/base/error.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/base/log.h"
#include "engine/core/base/progress_observer.h"
#include "engine/core/master.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage.h"
#include "engine/model/backup_image_reader.h"

namespace Fdisk {
namespace {

[[noreturn]] void ThrowInternal(uint64_t tag) {
  Error::Throw(tag, Codes::kInternalError, Common::Msg(Messages::kInternalError));
}

const NamedVars::VarKey<InternalID>& kStageIdVar = EngineKeys::StageID;

std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

template <class Object, class Map>
WeakObject<Object> FindInById(const Map& map, InternalID id) {
  const auto found = map.find(id);
  return found == map.end() ? WeakObject<Object>() : found->second;
}

// A gone entry ends the walk: its handle cannot be compared, so a later
// match would be a guess.
template <class Object, class Map>
WeakObject<Object> FindInByHandle(const Map& map, const ObjectHandle& handle) {
  for (const auto& entry : map) {
    WiseObject<Object> object = entry.second.Lock();
    if (!object) Error::Throw(COMMON_LINE_TAG, Codes::kObjectNotFound, Common::Msg(Messages::kObjectNotFound));
    if (object->GetHandle() == handle) return WeakObject<Object>(object);
  }
  return WeakObject<Object>();
}

WiseObject<ComputerImpl> LockComputer(const WeakObject<ComputerImpl>& computer) {
  WiseObject<ComputerImpl> strong = computer.Lock();
  if (!strong) Error::Throw(COMMON_LINE_TAG, Codes::kComputerNotFound, Common::Msg(Messages::kComputerNotFound));
  return strong;
}

template <class Table, class Copy>
void CopyTable(Table& target, const Table& source, Copy copy) {
  // The tree is copied as it is shaped, with no search or rebalancing; each
  // entry then takes the copy of the object it names.
  target = source;
  for (auto& entry : target) entry.second = copy(*entry.second);
}

template <class Table>
void CopyTable(Table& target, const Table& source, ComputerImpl* owner) {
  CopyTable(target, source, [owner](const typename Table::mapped_type::element_type& object) {
    return object.CopyFor(owner);
  });
}

}  // namespace

OSManager& Computer::GetOSManager() {
  Error::Throw(COMMON_LINE_TAG, Codes::kNotImplemented, Common::Msg(Messages::kNotImplemented));
}
const OSManager& Computer::GetOSManager() const {
  Error::Throw(COMMON_LINE_TAG, Codes::kNotImplemented, Common::Msg(Messages::kNotImplemented));
}

const StageImpl* StageOf(const ComputerImpl* computer) noexcept {
  return computer != nullptr ? computer->GetStage() : nullptr;
}

ComputerImpl::ComputerImpl(StageImpl* stage)
    : PersistentIDObjectImpl(stage),
      stage_(stage),
      rebootRequired_(false),
      director_(new PS::Director()),
      osManager_(new OSManagerImpl()),
      diskInformationProvider_(new MyDiskInformationProvider(*this)) {
  // A read-only variable of either name keeps its value: the bag's answer
  // for it is not an error of the computer.
  if (stage_ != nullptr) (void)GetProperties().Set(kStageIdVar, stage_->GetId());
  (void)GetProperties().Set(ObjectKeys::kComputerID, GetId());
}

ComputerImpl::ComputerImpl(const ComputerImpl& source, StageImpl* target)
    : ComputerImpl(source, target, std::unique_ptr<PS::Director>(new PS::Director(*source.director_))) {}

ComputerImpl::ComputerImpl(const ComputerImpl& source, StageImpl* target, OwnDirectorFollows)
    : ComputerImpl(source, target, std::unique_ptr<PS::Director>(new PS::Director())) {}

ComputerImpl::ComputerImpl(const ComputerImpl& source, StageImpl* target, std::unique_ptr<PS::Director> director)
    : PersistentIDObjectImpl(source.GetHandle(), target),
      PropertyObjectImpl(source),
      stage_(target),
      // What the source's changes need does not bind the copy's plan.
      rebootRequired_(false),
      director_(std::move(director)),
      diskInformationProvider_(new MyDiskInformationProvider(*this)) {
  SetId(source.GetId());
  if (stage_ != nullptr) (void)GetProperties().Set(kStageIdVar, stage_->GetId());
  if (source.osManager_) osManager_.reset(new OSManagerImpl(*source.osManager_, this));
  Common::SharedLockGuard guard(source.lock_);
  CopyTable(disks_, source.disks_, this);
  CopyTable(devices_, source.devices_, this);
  CopyTable(portions_, source.portions_, this);
  // This computer is still being built and no pointer to it has left the
  // constructor: its portions, just copied above, are held by its own table
  // alone, so the groups link them without taking their mutexes.
  CopyTable(groups_, source.groups_, [this](const PortionGroupImpl& group) { return group.CloneForUnbuilt(*this); });
}

ComputerImpl::~ComputerImpl() {
  // The systems go first, and the computer has none while they go: they
  // refer to portions, which refer to devices.
  std::unique_ptr<OSManagerImpl> manager(std::move(osManager_));
  manager.reset();
  ClearLayout();
}

Common::Error ComputerImpl::Ioctl(ComputerIoctlBase* request) {
  return Common::Error(COMMON_LINE_TAG, Codes::kNotImplemented, Common::Msg(Messages::kNotImplemented));
}

void ComputerImpl::RefreshLocked(ProgressObserver* progress) {
  std::unique_ptr<StageImpl::ModelChangeScope> change;
  if (GetStage() != nullptr) change.reset(new StageImpl::ModelChangeScope(*GetStage()));
  Common::ExclusiveLockGuard guard(lock_);
  PrepareRefresh();
  RefreshContents(progress);
}

void ComputerImpl::Refresh(ProgressObserver* progress) {
  RefreshLocked(progress);
  // The handles go back after the lock is released: the platform may block
  // on them.
  ReleaseDeviceHandles();
}

bool ComputerImpl::IsRebootRequired() const { return rebootRequired_.load(std::memory_order_acquire); }
void ComputerImpl::SetRebootRequired(bool required) { rebootRequired_.store(required, std::memory_order_release); }

class ComputerImpl::LockHolder {
 public:
  // `taken`: the caller has locked it already.
  LockHolder(Common::SharedMutex& mutex, bool exclusive, bool taken = false) : mutex_(mutex), exclusive_(exclusive) {
    if (taken) return;
    if (exclusive_)
      mutex_.LockExclusive();
    else
      mutex_.LockShared();
  }
  ~LockHolder() {
    if (exclusive_)
      mutex_.UnlockExclusive();
    else
      mutex_.UnlockShared();
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

 private:
  Common::SharedMutex& mutex_;
  bool exclusive_;
};

ComputerImpl::LockHolder* ComputerImpl::LockShared() const { return new LockHolder(lock_, false); }
void ComputerImpl::UnlockShared(LockHolder* holder) { delete holder; }
ComputerImpl::LockHolder* ComputerImpl::LockExclusive() const { return new LockHolder(lock_, true); }
void ComputerImpl::UnlockExclusive(LockHolder* holder) { delete holder; }
ComputerImpl::LockHolder* ComputerImpl::TryLockExclusive() const {
  if (!lock_.TryLockExclusive()) return nullptr;
  return new LockHolder(lock_, true, true);
}

WeakObject<DeviceImpl> ComputerImpl::FindDeviceById(InternalID id) const {
  Common::SharedLockGuard guard(lock_);
  // The computer's own map: no copy of all devices per look-up.
  const auto found = devices_.find(id);
  return found == devices_.end() ? WeakObject<DeviceImpl>() : WeakObject<DeviceImpl>(found->second);
}
ComputerImpl::ListedPortion ComputerImpl::FindListedPortion(InternalID id) const {
  ListedPortion entry;
  Common::SharedLockGuard guard(lock_);
  const auto found = portions_.find(id);
  if (found == portions_.end()) return entry;
  entry.listed = true;
  entry.portion = WeakObject<PortionImpl>(found->second);
  return entry;
}
// A copy of the whole table per look-up made every caller that walks its
// objects quadratic: the listed entry is asked for alone.
WeakObject<PortionImpl> ComputerImpl::FindPortionById(InternalID id) const {
  return FindListedPortion(id).portion;
}
ComputerImpl::DeviceIdMap ComputerImpl::FindDevicesById(const DeviceIdMap& ids) const {
  DeviceIdMap found;
  Common::SharedLockGuard guard(lock_);
  for (const auto& entry : ids) {
    const auto own = devices_.find(entry.first);
    found.emplace_hint(found.end(), entry.first,
                       own == devices_.end() ? WeakObject<DeviceImpl>() : WeakObject<DeviceImpl>(own->second));
  }
  return found;
}
ComputerImpl::PortionIdMap ComputerImpl::FindPortionsById(const PortionIdMap& ids) const {
  // A copy of the ids' tree takes its shape as it is: no member searches
  // for its place. Every entry is then pointed at this computer's portion.
  PortionIdMap found(ids);
  Common::SharedLockGuard guard(lock_);
  // Members mostly follow each other in the table: the entry after the
  // last one found is tried before a search.
  auto own = portions_.end();
  for (auto& entry : found) {
    if (own != portions_.end()) ++own;
    if (own == portions_.end() || own->first != entry.first) own = portions_.find(entry.first);
    if (own != portions_.end() && own->second) {
      entry.second = WeakObject<PortionImpl>(own->second);
      continue;
    }
    // An id the table lacks may still be listed by the kind.
    entry.second = FindListedPortion(entry.first).portion;
  }
  return found;
}
WeakObject<PortionGroupImpl> ComputerImpl::FindPortionGroupById(InternalID id) const {
  Common::SharedLockGuard guard(lock_);
  const auto found = groups_.find(id);
  if (found != groups_.end() && found->second) return WeakObject<PortionGroupImpl>(found->second);
  return FindInById<PortionGroupImpl>(GetPortionGroups(), id);
}
WeakObject<DiskImpl> ComputerImpl::FindDiskById(InternalID id) const {
  Common::SharedLockGuard guard(lock_);
  // Computers keep their disks in tables of their own, which only the copy sees.
  return FindInById<DiskImpl>(GetDisks(), id);
}
WeakObject<DeviceImpl> ComputerImpl::FindDevice(const ObjectHandle& handle) const {
  Common::SharedLockGuard guard(lock_);
  // A handle names its object's id: that entry is tried first, and only a
  // handle it does not answer walks all devices.
  const auto named = devices_.find(Registry::ToInternalID(handle));
  if (named != devices_.end() && named->second && named->second->GetHandle() == handle)
    return WeakObject<DeviceImpl>(named->second);
  return FindInByHandle<DeviceImpl>(GetDevices(), handle);
}
WeakObject<PortionImpl> ComputerImpl::FindPortion(const ObjectHandle& handle) const {
  Common::SharedLockGuard guard(lock_);
  // The entry under the handle's own id answers when the walk in id order
  // would reach it; any other handle takes the walk.
  const ListedPortion named = FindListedPortion(Registry::ToInternalID(handle));
  if (named.listed && !named.goneBefore) {
    const WiseObject<PortionImpl> portion = named.portion.Lock();
    if (portion && portion->GetHandle() == handle) return named.portion;
  }
  return FindInByHandle<PortionImpl>(GetPortions(), handle);
}
WeakObject<PortionGroupImpl> ComputerImpl::FindPortionGroup(const ObjectHandle& handle) const {
  Common::SharedLockGuard guard(lock_);
  return FindInByHandle<PortionGroupImpl>(GetPortionGroups(), handle);
}
WeakObject<DiskImpl> ComputerImpl::FindDisk(const ObjectHandle& handle) const {
  Common::SharedLockGuard guard(lock_);
  return FindInByHandle<DiskImpl>(GetDisks(), handle);
}

WeakObject<DeviceImpl> FindDeviceById(const WeakObject<ComputerImpl>& computer, InternalID id) {
  return LockComputer(computer)->FindDeviceById(id);
}
WeakObject<PortionImpl> FindPortionById(const WeakObject<ComputerImpl>& computer, InternalID id) {
  return LockComputer(computer)->FindPortionById(id);
}
WeakObject<PortionGroupImpl> FindPortionGroupById(const WeakObject<ComputerImpl>& computer, InternalID id) {
  return LockComputer(computer)->FindPortionGroupById(id);
}
WeakObject<DiskImpl> FindDiskById(const WeakObject<ComputerImpl>& computer, InternalID id) {
  return LockComputer(computer)->FindDiskById(id);
}
WeakObject<DeviceImpl> FindDevice(const WeakObject<ComputerImpl>& computer, const ObjectHandle& handle) {
  return LockComputer(computer)->FindDevice(handle);
}
WeakObject<PortionImpl> FindPortion(const WeakObject<ComputerImpl>& computer, const ObjectHandle& handle) {
  return LockComputer(computer)->FindPortion(handle);
}
WeakObject<PortionGroupImpl> FindPortionGroup(const WeakObject<ComputerImpl>& computer, const ObjectHandle& handle) {
  return LockComputer(computer)->FindPortionGroup(handle);
}
WeakObject<DiskImpl> FindDisk(const WeakObject<ComputerImpl>& computer, const ObjectHandle& handle) {
  return LockComputer(computer)->FindDisk(handle);
}

void ComputerImpl::AddDisk(const WiseObject<DiskImpl>& disk) {
  if (!disk) return;
  Common::ExclusiveLockGuard guard(lock_);
  disks_[disk->GetId()] = disk;
}

void ComputerImpl::AddDevice(const WiseObject<DeviceImpl>& device) {
  if (!device) return;
  Common::ExclusiveLockGuard guard(lock_);
  devices_[device->GetId()] = device;
}

void ComputerImpl::AddPortion(const WiseObject<PortionImpl>& portion) {
  if (!portion) return;
  Common::ExclusiveLockGuard guard(lock_);
  portions_[portion->GetId()] = portion;
}

void ComputerImpl::AddPortionGroup(const WiseObject<PortionGroupImpl>& group) {
  if (!group) return;
  Common::ExclusiveLockGuard guard(lock_);
  groups_[group->GetId()] = group;
}

void ComputerImpl::ClearLayout() {
  // The objects go after the lock: their destructors may ask the computer.
  std::map<InternalID, WiseObject<DiskImpl>> disks;
  std::map<InternalID, WiseObject<DeviceImpl>> devices;
  std::map<InternalID, WiseObject<PortionImpl>> portions;
  std::map<InternalID, WiseObject<PortionGroupImpl>> groups;
  Common::ExclusiveLockGuard guard(lock_);
  disks.swap(disks_);
  devices.swap(devices_);
  portions.swap(portions_);
  groups.swap(groups_);
}

OSManagerImpl& ComputerImpl::GetOSManagerImpl() {
  if (!osManager_) ThrowInternal(COMMON_LINE_TAG);
  return *osManager_;
}

const OSManagerImpl& ComputerImpl::GetOSManagerImpl() const {
  if (!osManager_) ThrowInternal(COMMON_LINE_TAG);
  return *osManager_;
}

void ComputerImpl::SetOSManager(std::unique_ptr<OSManagerImpl> manager) { osManager_ = std::move(manager); }

void ComputerImpl::NotifyChanged() { Notify(&ComputerObserver::OnChanged, GetHandle()); }

ComputerArchiveImpl::ComputerArchiveImpl(StageImpl* stage, BackupImageReader* reader,
                                         const std::vector<uint32_t>& records)
    : ComputerImpl(stage), reader_(reader), records_(records) {
  if (reader_ == nullptr) Error::Throw(COMMON_LINE_TAG, Codes::kInvalidParameter, Common::Msg(Messages::kInvalidParameter));
  uint8_t guid[Common::Guid::kByteSize] = {};
  if (!records_.empty() && reader_->GetRecordKind(records_.front()) == BackupImageReader::kComputerHeader) {
    const uint32_t header = records_.front();
    if (const uint8_t* bytes = reader_->GetComputerGuid(header))
      for (uint32_t i = 0; i < Common::Guid::kByteSize; ++i) guid[i] = bytes[i];
    if (const char16_t* name = reader_->GetComputerName(header)) label_ = name;
  }
  guidText_ = Common::Guid::FromBytes(guid).ToString();
}

ComputerArchiveImpl::ComputerArchiveImpl(const ComputerArchiveImpl& source, StageImpl* target)
    : ComputerImpl(source, target),
      reader_(nullptr),
      records_(source.records_),
      // A virtual copy's restore still names the description its disk came from.
      platformDisks_(source.platformDisks_),
      volumeRecords_(source.volumeRecords_),
      volumeInformation_(source.volumeInformation_),
      fakePlatformDisks_(source.fakePlatformDisks_),
      fakeDisks_(source.fakeDisks_),
      recordIndexes_(source.recordIndexes_),
      linkedRecords_(source.linkedRecords_),
      groupParameters_(source.groupParameters_),
      fakeByRecord_(source.fakeByRecord_),
      linkedByRecord_(source.linkedByRecord_),
      guidText_(source.guidText_),
      label_(source.label_) {
  // The base copied the fake devices with the rest: the same objects, which
  // the copied groups already name.
  for (const auto& entry : source.fakeDevices_) {
    WiseObject<DeviceImpl> copied = FindDeviceById(entry.first).Lock();
    if (!copied) copied = entry.second->CopyFor(this);
    fakeDevices_.emplace(entry.first, copied);
  }
  CopyPortionVolumes(*this, copiedVolumes_);
}

std::unique_ptr<ComputerImpl> ComputerArchiveImpl::CreateVirtual(StageImpl& target) const {
  return std::unique_ptr<ComputerImpl>(new ComputerArchiveImpl(*this, &target));
}

std::u16string ComputerArchiveImpl::GetName() const { return Widen(guidText_); }

}  // namespace Fdisk
