#include "engine/operations/copy_target_disk.h"

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"

namespace Fdisk {
namespace SnapshotSupport {

namespace CopyTargetDiskKeys {
const NamedVars::VarKey<CopyDataProcessor*> Processor("CopyDataProcessor");
}  // namespace CopyTargetDiskKeys

CopyTargetDiskMaker& InstalledCopyTargetDiskMaker() {
  static CopyTargetDiskMaker maker;
  return maker;
}

namespace {

std::unique_ptr<CopyTargetDisk> Make(bool isVirtual, const NamedVars::VarContainer& bag) {
  const CopyTargetDiskMaker& maker = InstalledCopyTargetDiskMaker();
  if (!maker) Error::Throw(COMMON_LINE_TAG, Codes::kNotImplemented, Common::Msg(Messages::kNotImplemented));
  std::unique_ptr<CopyTargetDisk> made = maker(isVirtual, bag);
  if (!made) Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
  return made;
}

}  // namespace

std::unique_ptr<CopyTargetDisk> CopyTargetDiskReal::Create(const NamedVars::VarContainer& bag) {
  return Make(false, bag);
}

std::unique_ptr<CopyTargetDisk> CopyTargetDiskVirtual::Create(const NamedVars::VarContainer& bag) {
  return Make(true, bag);
}

}  // namespace SnapshotSupport
}  // namespace Fdisk
