#include "engine/fs/check_policy.h"

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/platform/simple_disk.h"
#include "engine/platform/snapshot_volume.h"
#include "resizer/framework/operation_interface.h"

namespace Fdisk {
namespace FS {

namespace {
constexpr uint32_t kBadDevice = 0x100C10;
constexpr uint32_t kBadDeviceText = 2418;
constexpr uint32_t kSnapshotRefused = 0x103002;
constexpr uint32_t kNoSnapshotText = 3200;
// The resizer's "Unsupported file system version": the hint named a kind
// whose structures this build cannot read, so it is no guide for later reads.
constexpr uint32_t kVersionBeyondBuild = 0x7000A;
// Every kind the resizer knows is a candidate after the hint.
constexpr uint32_t kEveryKind = 0xFFFFFFFFu;

bool ChainHoldsCode(const Common::Error& error, uint32_t code) {
  for (Common::Error at = error; !at.Empty(); at = at.Reason())
    if (at.Code() == code) return true;
  return false;
}

// The region of the request on `disk`: the whole disk when its first sector
// equals its end.
void PlaceCheckedRegion(resizer::PartitionInformation& info, SimpleDisk& disk, const CheckRequest& request) {
  info.Drive = &disk;
  info.SectorSize = disk.GetSectorSize();
  uint64_t first = request.begin;
  uint64_t end = request.end;
  if (first == end) {
    first = 0;
    end = disk.GetMaxAbsSector() + 1;
  }
  info.Start = first;
  info.Size = end > first ? end - first : 0;
}

}  // namespace

WiseObject<SimpleDisk> CheckPolicy::RealCheck::OpenDisk(uint32_t mode) {
  WiseObject<SimpleDisk> disk = provider_->Open(mode);
  if (!disk || disk->GetSectorSize() == 0)
    Error::Throw(COMMON_LINE_TAG, kBadDevice, Common::Msg(kBadDeviceText));
  return disk;
}

Common::Error CheckPolicy::RealCheck::ReadOnSnapshot(resizer::PartitionInformation& info,
                                                     const CheckRequest& request, uint64_t& stamp) {
  const WiseObject<SnapshotVolume> snapshot = provider_->CreateSnapshot();
  if (!snapshot) return Common::Error(COMMON_LINE_TAG, kSnapshotRefused, Common::Msg(kNoSnapshotText));
  const uint64_t* list = nullptr;
  uint32_t count = 0;
  const Common::Error made = snapshot->CreateSnapshot(list, count);
  if (made.Failed()) {
    Common::Error error(COMMON_LINE_TAG, kSnapshotRefused, Common::Msg(kNoSnapshotText));
    error.SetReason(made);
    return error;
  }
  if (snapshot->GetStateStamp(stamp).Failed())
    Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
  PlaceCheckedRegion(info, *snapshot, request);
  info.WriteCounter = stamp;
  Common::Error error = resizer::CheckSnapshotInformation(info, snapshot.get());
  info.Drive = nullptr;
  return error;
}

void CheckPolicy::RealCheck::Check(const CheckRequest& request, Information& out) {
  if (!provider_) Error::Throw(COMMON_LINE_TAG, kBadDevice, Common::Msg(kBadDeviceText));
  Information record;
  record.level = request.level;
  resizer::PartitionInformation& info = record.info;
  uint32_t hint = provider_->GetFileSystemHint();
  uint64_t stamp = 0;
  Common::Error error;
  // Reads one region of the disk opened in `mode` with `read`; the disk is
  // let go before the record leaves.
  const auto direct = [&](uint32_t mode, Common::Error (*read)(resizer::PartitionInformation&)) {
    const WiseObject<SimpleDisk> disk = OpenDisk(mode);
    stamp = provider_->GetSourceStamp();
    PlaceCheckedRegion(info, *disk, request);
    info.FSType = hint;
    info.CandidateTypes = kEveryKind;
    info.WriteCounter = stamp;
    error = read(info);
    info.Drive = nullptr;
  };
  switch (request.level) {
    case Levels::kIdentified:
      direct(AccessMode::kLook, resizer::ReadInformation);
      break;
    case Levels::kRead:
      direct(AccessMode::kShared, resizer::ReadInformationQuick);
      break;
    case Levels::kChecked:
      info.FSType = hint;
      info.CandidateTypes = kEveryKind;
      error = ReadOnSnapshot(info, request, stamp);
      if (error.Code() == kSnapshotRefused) direct(AccessMode::kExclusive, resizer::CheckInformation);
      break;
    default:
      break;
  }
  if (ChainHoldsCode(error, kVersionBeyondBuild)) hint = 0;
  info.Drive = nullptr;
  info.CancelFlag = nullptr;
  info.WriteCounter = stamp;
  info.Error = error;
  record.hint = hint;
  out = record;
}

}  // namespace FS
}  // namespace Fdisk
