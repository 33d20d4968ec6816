/*
 * Answers file-system requests for a described device from stored records and calculations. Reads
 * go to the policy's current check, while a format, resize or relabel works out a new record and
 * hands it to SetPlan, which swaps the check so that later reads see the result. A resize settles
 * the kind, tests the space and then plans, and it also changes the device size that later
 * requests use. Planning errors are thrown before the swap, so a refused request leaves the
 * earlier plan in force.
 */
#include "engine/fs/virtual_policy.h"

#include <algorithm>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/platform/simple_disk.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/operation_interface.h"

namespace Fdisk {
namespace FS {

namespace {
constexpr uint32_t kInvalidDevice = 0x100C10;
constexpr uint32_t kInvalidDeviceMessage = 2418;
constexpr uint32_t kNeedsFreeSpace = 0x10303A;
constexpr uint32_t kNeedsFreeSpaceMessage = 3187;

void ThrowIfFailed(const Common::Error& error) {
  if (error.Failed()) Error::Throw(error);
}

// Nothing here tests the sector size, so a policy can be made over a device without one;
// CheckDevice throws at its first read or change.
WiseObject<ThreadSafeCheckPolicy> PlannedEmpty(const DeviceDescription& device) {
  Information record;
  record.info.SectorSize = device.sectorSize;
  record.info.Size = device.count;
  // Only the kind-0 plan's fields are wanted; its error does not matter.
  (void)resizer::CalculateFormat(record.info, resizer::OperationParameters());
  record.level = Levels::kNothing;
  return WiseObject<ThreadSafeCheckPolicy>(new CheckPolicy::PreChecked(record));
}
}  // namespace

DeviceDescription DescribeDevice(const WiseObject<IOProvider>& provider) {
  if (!provider) Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
  DeviceDescription device;
  if (!provider->LookGeometry(device.sectorSize, device.count))
    Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
  return device;
}

DeviceDescription DescribeDevice(const resizer::PartitionInformation& info) {
  return DeviceDescription{info.SectorSize, info.Size};
}

OperationPolicy::Virtual::Virtual(const DeviceDescription& device)
    : Wrapper(WiseObject<OperationPolicy>(new Impl(device, PlannedEmpty(device)))) {}

OperationPolicy::Virtual::Virtual(const DeviceDescription& device, const WiseObject<ThreadSafeCheckPolicy>& check)
    : Wrapper(WiseObject<OperationPolicy>(new Impl(device, check))) {}

void OperationPolicy::Virtual::Impl::CheckDevice() const {
  if (device_.sectorSize == 0) Error::Throw(COMMON_LINE_TAG, kInvalidDevice, Common::Msg(kInvalidDeviceMessage));
}

void OperationPolicy::Virtual::Impl::SetPlan(const Information& plan, Information& holderRecord) {
  Information kept = plan;
  // A plan outlives the request that made it.
  kept.info.CancelFlag = nullptr;
  check_ = WiseObject<ThreadSafeCheckPolicy>(new CheckPolicy::PreChecked(kept));
  holderRecord = kept;
}

// The range's begin takes no part in the check. An end of 0 means the whole device: with 1000
// sectors, begin 63 and end 0, the check covers 0 to 1000 and Start becomes 63.
void OperationPolicy::Virtual::Impl::Read(ReadRequest& request) {
  CheckDevice();
  CheckRequest check;
  check.level = request.level;
  check.begin = 0;
  check.end = request.range.end != 0 ? request.range.end : device_.count;
  check.extra = request.range.extra;
  check_->DoCheck(check, *request.info);
  // Set after the check, which is given the same record to fill and could overwrite it.
  request.info->info.Start = request.range.begin;
}

void OperationPolicy::Virtual::Impl::Format(FormatRequest& request) {
  CheckDevice();
  Information plan;
  plan.level = Levels::kChecked;
  plan.info.SectorSize = device_.sectorSize;
  plan.info.Start = 0;
  plan.info.Size = device_.count;
  plan.info.CancelFlag = request.cancel;
  ThrowIfFailed(resizer::CalculateFormat(plan.info, request.parameters));
  SetPlan(plan, *request.info);
}

void OperationPolicy::Virtual::Impl::Resize(ResizeRequest& request) {
  CheckDevice();
  Information target;
  target.level = Levels::kChecked;
  target.info = request.target;
  resizer::PartitionInformation source = request.source;
  if (target.info.Size == 0) target.info.Size = device_.count;
  target.info.SectorSize = device_.sectorSize;
  target.info.CancelFlag = request.cancel;
  // The running request's flag, never one a stored record kept.
  source.CancelFlag = request.cancel;
  resizer::OperationParameters parameters = request.parameters;
  // Must run before the kind is copied to the target and before both planning steps, since it may
  // reset the kind and block size to 0.
  ChooseResizeKind(parameters, source, target.info.Size);
  target.info.FSType = parameters.FSType;
  CheckFreeSpace(target.info, source, parameters);
  // The calculation may change the target record, so the requested start is kept aside and put
  // back.
  const uint64_t begin = target.info.Start;
  ThrowIfFailed(resizer::CalculateResize(target.info, source, parameters));
  target.info.Start = begin;
  // Later requests see the new length: after a shrink from 1000 to 600 sectors, a read with end 0
  // checks 0 to 600.
  device_.count = target.info.Size;
  SetPlan(target, *request.info);
}

void OperationPolicy::Virtual::Impl::SetLabel(FormatRequest& request) {
  CheckDevice();
  Information record;
  CheckRequest check;
  check.level = Levels::kRead;
  // Equal begin and end select the whole device, whatever their value; Read tests for an end of 0
  // instead.
  const bool whole = request.range.begin == request.range.end;
  check.begin = whole ? 0 : request.range.begin;
  check.end = whole ? device_.count : request.range.end;
  check.extra = request.range.extra;
  check_->DoCheck(check, record);
  // The label goes over the record the check has just been given to fill, so it must come after
  // it. A fixed number of units is copied, with no search for a terminator.
  std::copy(request.parameters.VolumeLabel, request.parameters.VolumeLabel + resizer::OperationParameters::kLabelUnits,
            record.info.VolumeLabel);
  SetPlan(record, *request.info);
}

// The new policy starts from the present size and plan. A later plan replaces the members of the
// policy that made it, so the other does not see it.
WiseObject<OperationPolicy> OperationPolicy::Virtual::Impl::CreateVirtual() {
  return WiseObject<OperationPolicy>(new OperationPolicy::Virtual(device_, check_));
}

WiseObject<LockTarget> OperationPolicy::Virtual::Impl::GetLockTarget() {
  // One for every virtual policy; a function-local static is made once.
  static const WiseObject<LockTarget> shared(new NullLockTarget());
  return shared;
}

WiseObject<Holder> CreateVirtualHolder(const DeviceDescription& device, const SectorRange& range) {
  return WiseObject<Holder>(new Holder(WiseObject<OperationPolicy>(new OperationPolicy::Virtual(device)), range));
}

WiseObject<Holder> CreatePreCheckedHolder(const resizer::PartitionInformation& info, const SectorRange& range) {
  Information record;
  record.level = Levels::kChecked;
  record.info = info;
  record.info.CancelFlag = nullptr;
  const WiseObject<ThreadSafeCheckPolicy> check(new CheckPolicy::PreChecked(record));
  return WiseObject<Holder>(
      new Holder(WiseObject<OperationPolicy>(new OperationPolicy::Virtual(DescribeDevice(info), check)), range));
}

void CheckFreeSpace(const resizer::PartitionInformation& target, const resizer::PartitionInformation& source,
                    const resizer::OperationParameters& parameters) {
  const uint64_t size = target.Size;
  resizer::PartitionInformation scratch = source;
  // A minimized plan leaves the smallest size the source can take in
  // FSSize; planned at its own size it would refuse every shrink. A grow
  // plans in the room it gets: the old size may be too small for the new
  // clusters (FAT32 needs 65,536 of them).
  scratch.Size = std::max(source.Size, size);
  resizer::OperationParameters smallest = parameters;
  smallest.MinimizeSize = 1;
  ThrowIfFailed(resizer::CalculateResize(scratch, source, smallest));
  // With a source of 1000 sectors and a target of 600, a smallest size of 400 passes here, while
  // 700 goes on to the second attempt.
  if (size >= scratch.FSSize) return;
  // A kind whose smallest size is its own (it learns what it holds only
  // when it reads it) may still plan the size asked; where it does not
  // shrink this volume at all it says why, as free space would not help.
  resizer::PartitionInformation asked = source;
  asked.Size = size;
  const Common::Error refused = resizer::CalculateResize(asked, source, parameters);
  // With source and smallest size both 1000, an accepted plan that fits in the 600 asked for
  // passes. With a smallest size of 700 it does not, as the kind has then shown a real limit above
  // 600.
  if (!refused.Failed() && scratch.FSSize >= source.FSSize && asked.FSSize <= size) return;
  // The version error may lie deeper in the chain of reasons, so each link is tried, but the
  // outermost error is thrown to keep its context.
  for (Common::Error e = refused; e.Failed(); e = e.Reason())
    if (e.Code() == resizer::UnsupportedFSVersion::kCode) Error::Throw(refused);
  Error::Throw(COMMON_LINE_TAG, kNeedsFreeSpace, Common::Msg(kNeedsFreeSpaceMessage));
}

void ChooseResizeKind(resizer::OperationParameters& parameters, const resizer::PartitionInformation& source,
                      uint64_t targetSize) {
  if (parameters.FSType == 0) return;
  const Common::Error refused = resizer::CheckResizeSupported(parameters.FSType);
  if (!refused.Failed()) return;
  // For an unsupported kind on a source of 1000 sectors, a target of 1000 with no label and a
  // block size of 0 or the source's own counts as unchanged; a target of 999 throws the refusal.
  const bool unchanged = parameters.FSType == source.FSType && targetSize == source.Size &&
                         (parameters.BlockSize == 0 || parameters.BlockSize == source.BlockSize) &&
                         parameters.LabelGiven == 0;
  if (!unchanged) Error::Throw(refused);
  parameters.FSType = 0;
  parameters.BlockSize = 0;
}

bool IOProvider::LookGeometry(uint32_t& sectorSize, uint64_t& sectors) {
  const WiseObject<SimpleDisk> disk = Open(AccessMode::kLook);
  if (!disk) return false;
  sectorSize = disk->GetSectorSize();
  // The disk gives the number of its last sector, so a last sector of 999 means 1000 sectors.
  sectors = disk->GetMaxAbsSector() + 1;
  return true;
}

}  // namespace FS
}  // namespace Fdisk
