#include "engine/fs/check_policy.h"

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/platform/simple_disk.h"
#include "resizer/framework/operation_interface.h"

namespace Fdisk {
namespace FS {

void CheckPolicy::RealCheck::Check(const CheckRequest& request, Information& out) {
  Information record;
  record.level = request.level;
  if (request.level >= Levels::kIdentified && request.level <= Levels::kChecked) {
    if (!provider_) Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
    const WiseObject<SimpleDisk> disk = provider_->Open(AccessMode::kLook);
    if (!disk) Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
    resizer::PartitionInformation& info = record.info;
    info.Drive = disk.get();
    info.SectorSize = disk->GetSectorSize();
    info.Start = request.begin;
    info.Size = request.end > request.begin ? request.end - request.begin : 0;
    // The scheme's hint first, then every kind the resizer knows.
    info.FSType = provider_->GetFileSystemHint();
    info.CandidateTypes = 0xFFFFFFFFu;
    if (request.level == Levels::kIdentified)
      (void)resizer::ReadInformation(info);
    else if (request.level == Levels::kRead)
      (void)resizer::ReadInformationQuick(info);
    else
      (void)resizer::CheckInformation(info);
    info.Drive = nullptr;
    info.CancelFlag = nullptr;
  }
  out = record;
}

}  // namespace FS
}  // namespace Fdisk
