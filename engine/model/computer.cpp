#include "engine/model/computer.h"

#include "common/guid.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/error.h"
#include "engine/core/log.h"
#include "engine/core/master.h"
#include "engine/core/progress_observer.h"
#include "engine/core/stage.h"
#include "engine/model/backup_image_reader.h"

namespace Fdisk {
namespace {

[[noreturn]] void ThrowInternal(uint64_t tag) {
  Error::Throw(tag, Codes::kInternalError, Common::Msg(Messages::kInternalError));
}

// Reads the platform computer's disk list, one progress step per disk.
void RefreshFromPlatform(Platform::Computer& platform, ProgressObserver* progress) {
  std::vector<WiseObject<SimpleDisk>> disks;
  Common::Error error = platform.EnumerateDisks(disks);
  if (error.Failed()) Error::Throw(error);
  const uint64_t total = disks.size();
  if (progress != nullptr)
    for (uint64_t done = 1; done <= total; ++done) progress->OnProgress(done, total);
}

// The master's platform computer, which the local computer reads through. The
// computer holds it too: a client may keep the computer beyond the master.
WiseObject<Platform::Computer> LocalPlatformOf(StageImpl& stage) {
  MasterImpl* master = stage.GetMaster();
  if (master == nullptr) master = MasterImpl::Instance();
  if (master == nullptr) ThrowInternal(COMMON_LINE_TAG);
  WiseObject<Platform::Computer> platform = master->GetPlatformComputerRef();
  if (!platform) ThrowInternal(COMMON_LINE_TAG);
  return platform;
}

std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

template <class Handles, class Table>
Handles HandleMapOf(const Table& table) {
  Handles handles;
  for (const auto& entry : table) handles.emplace(entry.second->GetHandle(), typename Handles::mapped_type(entry.second));
  return handles;
}

template <class Table>
void CopyTable(Table& target, const Table& source, ComputerImpl* owner) {
  for (const auto& entry : source) target.emplace(entry.first, entry.second->CopyFor(owner));
}

}  // namespace

OSManager& Computer::GetOSManager() { ThrowInternal(COMMON_LINE_TAG); }
const OSManager& Computer::GetOSManager() const { ThrowInternal(COMMON_LINE_TAG); }

ComputerImpl::ComputerImpl(StageImpl* stage)
    : stage_(stage),
      rebootRequired_(false),
      director_(new PS::Director()),
      osManager_(new OSManagerImpl()) {}

ComputerImpl::ComputerImpl(const ComputerImpl& source, StageImpl* target)
    : HandledObjectImpl(source.GetHandle()),
      PropertyObjectImpl(source),
      stage_(target),
      rebootRequired_(source.IsRebootRequired()),
      director_(new PS::Director(*source.director_)) {
  SetId(source.GetId());
  if (source.osManager_) osManager_.reset(new OSManagerImpl(*source.osManager_, this));
  std::lock_guard<std::mutex> guard(source.tablesMutex_);
  CopyTable(disks_, source.disks_, this);
  CopyTable(devices_, source.devices_, this);
  CopyTable(portions_, source.portions_, this);
  CopyTable(groups_, source.groups_, this);
}

ComputerImpl::~ComputerImpl() { ClearLayout(); }

void ComputerImpl::RefreshLocked(ProgressObserver* progress) {
  std::lock_guard<std::recursive_mutex> guard(refreshMutex_);
  Refresh(progress);
}

bool ComputerImpl::IsRebootRequired() const { return rebootRequired_; }
void ComputerImpl::SetRebootRequired(bool required) { rebootRequired_ = required; }

void ComputerImpl::ReleaseDeviceHandles() {
  std::map<InternalID, WiseObject<DeviceImpl>> devices;
  {
    std::lock_guard<std::mutex> guard(tablesMutex_);
    devices = devices_;
  }
  for (const auto& entry : devices) {
    Common::Error error;
    try {
      error = entry.second->ReleaseHandles();
    } catch (const Common::Error& thrown) {
      error = thrown;
    }
    if (error.Failed()) Log::Wrn::Out() << "Warning: can't release device handles: " << error;
  }
}

ComputerImpl::DiskHandleMap ComputerImpl::EnumerateDisks() const {
  std::lock_guard<std::mutex> guard(tablesMutex_);
  return HandleMapOf<DiskHandleMap>(disks_);
}

ComputerImpl::DeviceHandleMap ComputerImpl::EnumerateDevices() const {
  std::lock_guard<std::mutex> guard(tablesMutex_);
  return HandleMapOf<DeviceHandleMap>(devices_);
}

ComputerImpl::PortionHandleMap ComputerImpl::EnumeratePortions() const {
  std::lock_guard<std::mutex> guard(tablesMutex_);
  return HandleMapOf<PortionHandleMap>(portions_);
}

Computer::PortionGroupHandleMap ComputerImpl::EnumeratePortionGroups() const {
  std::lock_guard<std::mutex> guard(tablesMutex_);
  return HandleMapOf<PortionGroupHandleMap>(groups_);
}

ComputerImpl::DeviceIdMap ComputerImpl::GetDevices() const {
  std::lock_guard<std::mutex> guard(tablesMutex_);
  DeviceIdMap devices;
  for (const auto& entry : devices_) devices.emplace(entry.first, WeakObject<DeviceImpl>(entry.second));
  return devices;
}

ComputerImpl::PortionIdMap ComputerImpl::GetPortions() const {
  std::lock_guard<std::mutex> guard(tablesMutex_);
  PortionIdMap portions;
  for (const auto& entry : portions_) portions.emplace(entry.first, WeakObject<PortionImpl>(entry.second));
  return portions;
}

ComputerImpl::DiskIdMap ComputerImpl::GetDisks() const {
  std::lock_guard<std::mutex> guard(tablesMutex_);
  DiskIdMap disks;
  for (const auto& entry : disks_) disks.emplace(entry.first, WeakObject<DiskImpl>(entry.second));
  return disks;
}

ComputerImpl::PortionGroupIdMap ComputerImpl::GetPortionGroups() const {
  std::lock_guard<std::mutex> guard(tablesMutex_);
  PortionGroupIdMap groups;
  for (const auto& entry : groups_) groups.emplace(entry.first, WeakObject<PortionGroupImpl>(entry.second));
  return groups;
}

void ComputerImpl::AddDisk(const WiseObject<DiskImpl>& disk) {
  if (!disk) return;
  std::lock_guard<std::mutex> guard(tablesMutex_);
  disks_[disk->GetId()] = disk;
}

void ComputerImpl::AddDevice(const WiseObject<DeviceImpl>& device) {
  if (!device) return;
  std::lock_guard<std::mutex> guard(tablesMutex_);
  devices_[device->GetId()] = device;
}

void ComputerImpl::AddPortion(const WiseObject<PortionImpl>& portion) {
  if (!portion) return;
  std::lock_guard<std::mutex> guard(tablesMutex_);
  portions_[portion->GetId()] = portion;
}

void ComputerImpl::AddPortionGroup(const WiseObject<PortionGroupImpl>& group) {
  if (!group) return;
  std::lock_guard<std::mutex> guard(tablesMutex_);
  groups_[group->GetId()] = group;
}

void ComputerImpl::ClearLayout() {
  // The objects go after the lock: their destructors may ask the computer.
  std::map<InternalID, WiseObject<DiskImpl>> disks;
  std::map<InternalID, WiseObject<DeviceImpl>> devices;
  std::map<InternalID, WiseObject<PortionImpl>> portions;
  std::map<InternalID, WiseObject<PortionGroupImpl>> groups;
  std::lock_guard<std::mutex> guard(tablesMutex_);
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

ComputerImplReal::ComputerImplReal(StageImpl* stage, const WiseObject<Platform::Computer>& platform)
    : ComputerImpl(stage), platform_(platform), platformObserver_(*this) {
  if (!platform_) ThrowInternal(COMMON_LINE_TAG);
  platform_->Attach(&platformObserver_);
}

ComputerImplReal::~ComputerImplReal() { platform_->Detach(&platformObserver_); }

void ComputerImplReal::Load(ProgressObserver* progress) {
  Common::Error error = platform_->Load();
  if (error.Failed()) Error::Throw(error);
  Refresh(progress);
  NotifyChanged();
}

bool ComputerImplReal::IsPlatformRebootRequired() const { return platform_->IsRebootRequired(); }

void ComputerImplReal::Refresh(ProgressObserver* progress) { RefreshFromPlatform(*platform_, progress); }

std::u16string ComputerImplReal::GetName() const { return platform_->GetName(); }

ComputerImplVirtual::ComputerImplVirtual(const ComputerImpl& source, StageImpl& target)
    : ComputerImpl(source, &target), name_(source.GetName()) {}

std::unique_ptr<ComputerImpl> ComputerImplVirtual::CreateVirtual(StageImpl& target) const {
  return std::unique_ptr<ComputerImpl>(new ComputerImplVirtual(*this, target));
}

LocalComputerImpl::LocalComputerImpl(StageImpl& stage) : ComputerImplReal(&stage, LocalPlatformOf(stage)) {}

std::unique_ptr<ComputerImpl> LocalComputerImpl::CreateVirtual(StageImpl& target) const {
  return std::unique_ptr<ComputerImpl>(new ComputerImplVirtual(*this, target));
}

ForeignComputerImplReal::ForeignComputerImplReal(StageImpl& stage, const WiseObject<Platform::Computer>& platform)
    : ForeignComputerImpl(&stage), platform_(platform), platformObserver_(*this) {
  if (!platform_) Error::Throw(COMMON_LINE_TAG, Codes::kInvalidParameter, Common::Msg(Messages::kInvalidParameter));
  platform_->Attach(&platformObserver_);
}

ForeignComputerImplReal::~ForeignComputerImplReal() { platform_->Detach(&platformObserver_); }

std::unique_ptr<ComputerImpl> ForeignComputerImplReal::CreateVirtual(StageImpl& target) const {
  return std::unique_ptr<ComputerImpl>(new ForeignComputerImplVirtual(*this, target));
}

void ForeignComputerImplReal::Refresh(ProgressObserver* progress) { RefreshFromPlatform(*platform_, progress); }

std::u16string ForeignComputerImplReal::GetName() const { return platform_->GetName(); }

ForeignComputerImplVirtual::ForeignComputerImplVirtual(const ComputerImpl& source, StageImpl& target)
    : ForeignComputerImpl(source, &target), name_(source.GetName()) {}

std::unique_ptr<ComputerImpl> ForeignComputerImplVirtual::CreateVirtual(StageImpl& target) const {
  return std::unique_ptr<ComputerImpl>(new ForeignComputerImplVirtual(*this, target));
}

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
      guidText_(source.guidText_),
      label_(source.label_) {}

std::unique_ptr<ComputerImpl> ComputerArchiveImpl::CreateVirtual(StageImpl& target) const {
  return std::unique_ptr<ComputerImpl>(new ComputerArchiveImpl(*this, &target));
}

std::u16string ComputerArchiveImpl::GetName() const { return Widen(guidText_); }

}  // namespace Fdisk
