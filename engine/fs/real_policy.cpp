#include "engine/fs/real_policy.h"

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/fs_result_checks.h"
#include "engine/fs/check_policy.h"
#include "engine/fs/virtual_policy.h"
#include "engine/platform/simple_disk.h"
#include "engine/platform/simple_disk_relative.h"
#include "resizer/framework/operation_interface.h"

namespace Fdisk {
namespace FS {

namespace {
constexpr uint32_t kInvalidDevice = 0x100C10;
constexpr uint32_t kInvalidDeviceMessage = 2418;
using Guard = Locking::ScopedGuard<Locking::ExclusiveOrShared>;

struct Effective {
  uint64_t begin;
  uint64_t end;
};

// The whole device when begin equals end. A range that runs backwards or
// past the device would wrap its size or reach beyond the disk: refused.
Effective EffectiveRange(const SectorRange& range, uint64_t count) {
  if (range.begin == range.end) return Effective{0, count};
  if (range.end < range.begin || range.end > count)
    Error::Throw(COMMON_LINE_TAG, Codes::kInvalidParameter, Common::Msg(Messages::kInvalidParameter));
  return Effective{range.begin, range.end};
}

// A processor here counts in the disk's sectors (the window adds the
// portion's start to its own), so the hidden sectors it writes, its start
// less this value, are already the volume's first sector on the disk, as
// mkfs.fat and Windows write them. The scheme's recorded start the bag
// carries is not that sector for a logical, a GPT entry or a moved entry.
resizer::OperationParameters InDiskSectors(const resizer::OperationParameters& parameters) {
  resizer::OperationParameters counted = parameters;
  counted.ExtPartitionStart = 0;
  return counted;
}

// A copy of sectors reads nothing of what it carries: the kind the record
// names must still be there before it goes over as that kind.
void RequireKindOnDisk(const resizer::PartitionInformation& source, uint32_t kind) {
  resizer::PartitionInformation probe = source;
  probe.FSType = kind;
  probe.CandidateTypes = 0;
  const Common::Error read = resizer::ReadInformationQuick(probe);
  if (read.Failed()) Error::Throw(read);
  if (probe.FSType != kind)
    Error::Throw(COMMON_LINE_TAG, FsResultCodes::kCorruptedFileSystem,
                 Common::Msg(FsResultMessages::kCorruptedFileSystem));
}

void CheckWriteResult(const Common::Error& error, uint8_t damaged) {
  if (error.Failed()) {
    Common::Error corrupted(COMMON_LINE_TAG, FsResultCodes::kCorruptedFileSystem,
                            Common::Msg(FsResultMessages::kCorruptedFileSystem));
    corrupted.SetReason(error);
    throw corrupted;
  }
  if (damaged != 0)
    Error::Throw(COMMON_LINE_TAG, FsResultCodes::kCorruptedFileSystem,
                 Common::Msg(FsResultMessages::kCorruptedFileSystem));
}
}  // namespace

OperationPolicy::Real::Real(const WiseObject<IOProvider>& provider) : Wrapper(CreateImpl(provider)) {}

WiseObject<OperationPolicy> OperationPolicy::Real::CreateImpl(const WiseObject<IOProvider>& provider) {
  if (!provider) return WiseObject<OperationPolicy>(new Null());
  DeviceDescription device;
  const bool seen = provider->LookGeometry(device.sectorSize, device.count);
  if (!seen || device.sectorSize == 0) return WiseObject<OperationPolicy>(new Null());
  return WiseObject<OperationPolicy>(new Impl(provider));
}

OperationPolicy::Real::Impl::Impl(const WiseObject<IOProvider>& provider)
    : provider_(provider),
      check_(new SharedCachingCheckPolicy(provider, WiseObject<CheckPolicy>(new CheckPolicy::RealCheck(provider)))) {}

OperationPolicy::Real::Impl::Window OperationPolicy::Real::Impl::OpenDisk(uint32_t mode) {
  const WiseObject<SimpleDisk> disk = provider_->Open(mode);
  if (!disk || disk->GetSectorSize() == 0)
    Error::Throw(COMMON_LINE_TAG, kInvalidDevice, Common::Msg(kInvalidDeviceMessage));
  Window window;
  window.offset = provider_->GetPartitionStart();
  window.count = disk->GetMaxAbsSector() + 1;
  window.disk = WiseObject<SimpleDisk>(new SimpleDiskRelative(disk, window.offset));
  return window;
}

void OperationPolicy::Real::Impl::Keep(Information& written, Information& holderRecord) {
  // Cache and holder keep the same record, with no pointer into the
  // operation or its window.
  written.info.Drive = nullptr;
  written.info.CancelFlag = nullptr;
  check_->StoreLocked(written);
  holderRecord = written;
}

void OperationPolicy::Real::Impl::Read(ReadRequest& request) {
  uint64_t count = 0;
  {
    const Window window = OpenDisk(AccessMode::kLook);
    count = window.count;
  }
  const Effective range = EffectiveRange(request.range, count);
  CheckRequest check;
  check.level = request.level;
  check.begin = range.begin;
  check.end = range.end;
  check.extra = request.range.extra;
  check_->DoCheck(check, *request.info);
}

void OperationPolicy::Real::Impl::Format(FormatRequest& request) {
  Guard exclusive(check_->GetLock(), Locking::ExclusiveOrShared::Exclusive);
  const Window window = OpenDisk(AccessMode::kWrite);
  const Effective range = EffectiveRange(request.range, window.count);
  Information record;
  record.level = Levels::kChecked;
  record.info.Drive = window.disk.get();
  record.info.Start = range.begin + window.offset;
  record.info.Size = range.end - range.begin;
  record.info.CancelFlag = request.cancel;
  const Common::Error error = resizer::Format(record.info, InDiskSectors(request.parameters));
  if (error.Failed()) Error::Throw(error);
  record.info.Start -= window.offset;
  Keep(record, *request.info);
}

void OperationPolicy::Real::Impl::SetLabel(FormatRequest& request) {
  Guard exclusive(check_->GetLock(), Locking::ExclusiveOrShared::Exclusive);
  const Window window = OpenDisk(AccessMode::kWrite);
  const Effective range = EffectiveRange(request.range, window.count);
  Information record;
  CheckRequest check;
  check.level = Levels::kRead;
  check.begin = range.begin;
  check.end = range.end;
  check.extra = request.range.extra;
  check_->Check(check, record);
  record.info.Drive = window.disk.get();
  record.info.Size = range.end - range.begin;
  record.info.CancelFlag = request.cancel;
  record.info.Start += window.offset;
  uint8_t damaged = 0;
  const Common::Error error = resizer::SetLabel(record.info, InDiskSectors(request.parameters), &damaged);
  record.info.Start -= window.offset;
  CheckWriteResult(error, damaged);
  record.level = Levels::kRead;
  Keep(record, *request.info);
}

void OperationPolicy::Real::Impl::Resize(ResizeRequest& request) {
  Guard exclusive(check_->GetLock(), Locking::ExclusiveOrShared::Exclusive);
  const Window window = OpenDisk(AccessMode::kWrite);
  const Effective range = EffectiveRange(request.range, window.count);
  Information target;
  target.level = Levels::kChecked;
  target.info = request.target;
  resizer::PartitionInformation source = request.source;
  if (source.Drive == nullptr) source.Drive = window.disk.get();
  target.info.Drive = window.disk.get();
  if (target.info.Size == 0) {
    const uint64_t length = range.end - range.begin;
    // A begin past the range would wrap the size.
    if (target.info.Start > length)
      Error::Throw(COMMON_LINE_TAG, Codes::kInvalidParameter, Common::Msg(Messages::kInvalidParameter));
    target.info.Size = length - target.info.Start;
  }
  source.CancelFlag = request.cancel;
  target.info.CancelFlag = request.cancel;
  if (source.Drive == window.disk.get()) source.Start += window.offset;
  target.info.Start += window.offset;
  resizer::OperationParameters parameters = InDiskSectors(request.parameters);
  ChooseResizeKind(parameters, source, target.info.Size);
  target.info.FSType = parameters.FSType;
  if (parameters.FSType == 0 && request.parameters.FSType != 0) RequireKindOnDisk(source, request.parameters.FSType);
  CheckFreeSpace(target.info, source, parameters);
  uint8_t damaged = 0;
  const Common::Error error = resizer::Resize(target.info, source, parameters, &damaged);
  target.info.Start -= window.offset;
  CheckWriteResult(error, damaged);
  Keep(target, *request.info);
}

void OperationPolicy::Real::Impl::Invalidate() { check_->Clear(); }

WiseObject<OperationPolicy> OperationPolicy::Real::Impl::CreateVirtual() {
  return WiseObject<OperationPolicy>(
      new OperationPolicy::Virtual(DescribeDevice(provider_), WiseObject<ThreadSafeCheckPolicy>(check_)));
}

WiseObject<LockTarget> OperationPolicy::Real::Impl::GetLockTarget() { return WiseObject<LockTarget>(check_->GetLock()); }

WiseObject<Holder> CreateRealHolder(const WiseObject<IOProvider>& provider, const SectorRange& range) {
  return WiseObject<Holder>(new Holder(WiseObject<OperationPolicy>(new OperationPolicy::Real(provider)), range));
}

}  // namespace FS
}  // namespace Fdisk
