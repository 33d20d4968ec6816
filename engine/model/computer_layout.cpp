// Layout requests that reach past the director: the file-system format of
// a portion.
#include <cstdint>

#include "common/line_tag.h"
#include "engine/core/error.h"
#include "engine/core/property_keys.h"
#include "engine/fs/fs_holder.h"
#include "engine/model/computer.h"
#include "engine/model/portion.h"

namespace Fdisk {
namespace {

const NamedVars::VarKey<ULong32> kFormatExtPartitionStart("FormatExtPartitionStart");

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
      const uint64_t start = portion->GetPsPortion().GetLocation().GetEntryStart();
      // The format takes the negated low half of the entry start.
      (void)bag.Set(kFormatExtPartitionStart, ULong32(static_cast<uint32_t>(0u - static_cast<uint32_t>(start))));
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
  return ChangePortion(bag);
}

}  // namespace Fdisk
