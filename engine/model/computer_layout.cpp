// Layout requests that reach past the director: the file-system format of
// a portion.
#include <cstdint>

#include "common/line_tag.h"
#include "engine/core/base/error.h"
#include "engine/core/property_keys.h"
#include "engine/fs/fs_holder.h"
#include "engine/model/computer.h"
#include "engine/model/portion.h"
#include "engine/operations/format_ext_start.h"
#include "engine/schemes/ps_location.h"
#include "engine/core/parameter_keys.h"

namespace Fdisk {
namespace {

const NamedVars::VarKey<ULong32>& kFormatExtPartitionStart = FsKeys::FormatExtPartitionStart;

}  // namespace

ComputerImpl::ChangeResult ComputerImpl::FormatPortion(const NamedVars::VarContainer& parameters) {
  NamedVars::VarContainer bag(parameters);
  const WiseObject<PortionImpl> portion = FindPortion(bag.Get(ObjectKeys::kPortionHandle)).LockOrThrow(COMMON_LINE_TAG);
  ChangeResult result;
  {
    // Only the portion's write access is held while the file system is
    // written; the computer's lock is not.
    PortionImpl::ScopedLockGuard access(portion, PortionAccessType::kWrite);
    try {
      // An md array keeps no entry start: the format sees 0, as on a disk
      // without a scheme.
      const PS::Location& location = portion->GetPsPortion().GetLocation();
      const uint64_t start = location.GetType() == PS::kMD ? 0 : location.GetEntryStart();
      (void)bag.Set(kFormatExtPartitionStart, Operations::FormatExtPartitionStartVar(start));
      portion->GetFsHolder().Format(bag);
    } catch (const Common::Error& error) {
      result.error = error;
      return result;
    }
  }
  // The guard is gone before the signatures and the change take the
  // computer's and the director's locks: the engine takes the computer's
  // lock first, the portion's last.
  ReconcileDiskSignatures();
  if (!portion->HasLocation()) return result;
  // The md driver changes no layout: there is no entry to retype.
  if (portion->GetPsPortion().GetLocation().GetType() == PS::kMD) {
    return CollectPortionHandles(portion);
  }
  return ChangePortion(bag);
}

}  // namespace Fdisk
