// The primitives that move a file system: in place through the portion's
// holder, or into another portion, where a source its holder cannot lock
// is streamed from its platform volume through a clone transmitter.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <set>
#include <memory>
#include <utility>

#include "common/line_tag.h"
#include "engine/core/base/error.h"
#include "engine/core/fs_result_checks.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/fs/fs_holder.h"
#include "engine/model/portion.h"
#include "engine/model/portion_ghost.h"
#include "engine/operations/algorithm_base.h"
#include "engine/operations/copy_target.h"
#include "engine/operations/format_ext_start.h"
#include "engine/platform/snapshot_volume.h"
#include "engine/platform/volume.h"
#include "resizer/clone_transmitter.h"

namespace Fdisk {
namespace Operations {
namespace {

constexpr int32_t kFullLevel = 3;
constexpr int32_t kIdentifiedLevel = 1;

bool ChainHolds(const Common::Error& error, uint32_t code) {
  for (Common::Error at = error; !at.Empty(); at = at.Reason())
    if (at.Code() == code) return true;
  return false;
}

// The caller's cancel flag and progress callback follow the algorithm's
// own, unless the request holds them read-only.
void TakeCancelFlag(NamedVars::VarContainer& request, const NamedVars::VarContainer& own) {
  NamedVars::CopyIfPresent(request, own, OperationKeys::CancelFlag);
}

// Whether `view` is a window over the portion (a bound volume's view, the
// entry's own window) rather than the disk: it holds exactly the portion's
// sectors, which a disk holding the portion past its first sector cannot.
bool IsPortionWindow(const PortionImpl& portion, const SimpleDisk& view) {
  const std::set<Platform::DiskRange> extents = portion.GetExtents();
  if (extents.size() != 1) return false;
  const Platform::DiskRange& extent = *extents.begin();
  return extent.GetBegin() != 0 && view.GetMaxAbsSector() + 1 == extent.GetSize();
}

// A file system read without error that ends a block or more short of
// `sectors`.
bool FileSystemShortOf(const resizer::PartitionInformation& info, uint64_t sectors) {
  if (info.FSType == 0 || info.Error.Code() != 0 || info.FSSize == 0) return false;
  return info.FSSize + std::max<uint64_t>(info.BlockSize, 1) <= sectors;
}

}  // namespace

void Base::ResizeFileSystem(uint64_t oldStart, uint64_t oldSize, uint64_t newStart, uint64_t newSize,
                            uint64_t* offset, const NamedVars::VarContainer& request) {
  const WiseObject<PortionImpl> portion = RequirePortion();
  // Nothing moves, shrinks or grows and no new kind or cluster size is
  // asked for: the file system stays as it is, read or not (a partition
  // without one keeps its bytes). One that does not fill its partition by
  // a block or more (a grow cut after its table write) grows to fill it.
  if (oldStart == newStart && oldSize == newSize && !request.Has(FsKeys::FSType) &&
      !request.Has(FsKeys::BlockSize) && !FileSystemShortOf(portion->GetFsHolder().GetInfo(), newSize)) {
    if (offset != nullptr) *offset = 0;
    return;
  }
  PortionImpl::ScopedLockGuard hold(portion, PortionAccessType::kWrite);
  FS::Holder& holder = portion->GetFsHolder();

  resizer::PartitionInformation info = holder.GetInfo();
  const uint32_t blockSize = request.GetOr(FsKeys::BlockSize, ULong32(info.BlockSize));
  // Another block size needs the whole file system read first.
  if (blockSize != info.BlockSize) {
    holder.Require(kFullLevel);
    info = holder.GetInfoAt(kFullLevel);
  }

  resizer::PartitionInformation source = info;
  source.Drive = nullptr;
  source.Start = oldStart;
  source.Size = oldSize;

  NamedVars::VarContainer resize(request);
  (void)resize.Set(FsKeys::NewStart, newStart);
  (void)resize.Set(FsKeys::NewSize, newSize);
  SetFormatExtPartitionStart(resize, portion->GetPsPortion().GetLocation());
  NamedVars::CopyIfPresent(resize, parameters_, FsKeys::FormatCallback);
  TakeCancelFlag(resize, parameters_);

  holder.Resize(resize, source);
  if (offset != nullptr) *offset = holder.GetInfo().Start - newStart;
}

void Base::CopyFileSystem(const WiseObject<PortionImpl>& target, const NamedVars::VarContainer& request,
                          bool rawWhereUnread) {
  const WiseObject<PortionImpl> source = RequirePortion();
  if (!target) Error::Throw(COMMON_LINE_TAG, Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound));
  // The target first; released in reverse, the source first.
  PortionImpl::ScopedLockGuard targetHold(target, PortionAccessType::kWrite);
  PortionImpl::ScopedLockGuard sourceHold(source, PortionAccessType::kWrite);

  WiseObject<SimpleDisk> device;
  std::exception_ptr failure;
  try {
    resizer::PartitionInformation info = source->GetFsHolder().GetInfo();
    device = source->GetSimpleDisk().Lock();
    if (!device) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
    NamedVars::VarContainer copy(request);
    TakeCancelFlag(copy, parameters_);
    // The holder keeps its record without a device and relative to the
    // portion: the copy must read the source's sectors, not the target's.
    info.Drive = device.get();
    // A window over the portion begins where the portion does; only a view
    // of the disk counts from the disk's start.
    if (!IsPortionWindow(*source, *device)) info.Start += source->GetIOProvider()->GetPartitionStart();
    // A copy carries contents that no file-system driver reads as raw
    // sectors, whole: the driver's refusal to read them stops nothing. A
    // kind known but not read (an XFS v5) goes over as no kind at all, so
    // that its driver is not asked to read it.
    if ((rawWhereUnread || parameters_.GetOr(HeaderKeys::kIsCopyDiskOperation, false)) &&
        ReadByNoDriver(info.FSType, info.Error)) {
      if (info.FSType != 0) {
        info.FSType = 0;
        (void)copy.Set(FsKeys::FSType, fs_type(0));
      }
      info.Error = Common::Error();
    }
    target->GetFsHolder().Resize(copy, info);
    return;
  } catch (const Common::Error& error) {
    if (!ChainHolds(error, VolumeCodes::kLockRefused)) throw;
    failure = std::current_exception();
  }

  const WiseObject<Volume> volume = source->GetVolume().Lock();
  if (!volume) std::rethrow_exception(failure);
  std::unique_ptr<SnapshotVolume> data = volume->CreateDataSource();
  // Nothing to stream from: the real stage would only commit an image
  // without data, so the holder's failure stands.
  if (!data && !IsVirtualStage()) std::rethrow_exception(failure);

  const resizer::PartitionInformation info = source->GetFsHolder().GetInfo();
  const resizer::VolumeDescription options;
  std::unique_ptr<resizer::CloneTransmitter> transmitter;
  const Common::Error made = resizer::CloneTransmitter::Create(GetCopyTarget(target), transmitter);
  if (made.Code() != 0) Error::Throw(made);
  transmitter->AddSnapshotImage(source->GetId().GetNumber(), std::move(data), info, options, false);
  RunTransmitter(*transmitter);
  FS::Holder& written = target->GetFsHolder();
  written.Reset();
  (void)written.GetInfoAt(kIdentifiedLevel);
  transmitter.reset();
}

}  // namespace Operations
}  // namespace Fdisk
