#include "engine/core/fs_result_checks.h"

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "resizer/framework/errors.h"

namespace Fdisk {

Common::Error LiftCommitRequired(const Common::Error& stepError) {
  if (!stepError.Failed()) return Common::NoError;
  for (Common::Error link = stepError; !link.Empty(); link = link.Reason()) {
    if (link.Code() == FsResultCodes::kCommitRequired) {
      Common::Error lifted(COMMON_LINE_TAG, FsResultCodes::kCommitRequired,
                           Common::Msg(FsResultMessages::kCommitRequired));
      lifted.SetReason(stepError);
      return lifted;
    }
  }
  return Common::NoError;
}

Common::Error CheckFileSystemResult(const Common::Error& stepError, uint32_t damaged) {
  Common::Error lifted = LiftCommitRequired(stepError);
  if (lifted.Failed()) return lifted;
  if (stepError.Failed() && damaged != 0) {
    Common::Error corrupted(COMMON_LINE_TAG, FsResultCodes::kCorruptedFileSystem,
                            Common::Msg(FsResultMessages::kCorruptedFileSystem));
    corrupted.SetReason(stepError);
    return corrupted;
  }
  return Common::NoError;
}

bool ReadByNoDriver(uint32_t fsType, const Common::Error& readError) {
  if (fsType == 0) return true;
  for (Common::Error link = readError; !link.Empty(); link = link.Reason())
    if (link.Code() == resizer::UnsupportedFSVersion::kCode || link.Code() == resizer::UnsupportedFS::kCode)
      return true;
  return false;
}

void ThrowIfCommitRequired(const Common::Error& stepError) {
  Common::Error lifted = LiftCommitRequired(stepError);
  if (lifted.Failed()) Error::Throw(lifted);
}

}  // namespace Fdisk
