// The drive-letter generator and the mount-point manager.
#include "engine/model/mount_point_manager.h"

#include <string>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"

namespace Fdisk {

// Finds a free drive letter and keeps the set of mount points already taken. The generator only
// proposes a root and records nothing, so a point counts as taken once it has gone through
// Allocate. Copies of a manager work on one set through `impl_`, while Clone fills a separate one.
MountPoint MountPointGeneratorWindows::Generate(const NamedVars::VarContainer&, const std::set<MountPoint>& used) const {
  for (char16_t letter = u'C'; letter <= u'Z'; ++letter) {
    const MountPoint root(std::u16string{letter, u':', u'\\'});
    // With the roots of C and D in `used`, the third pass returns the root of E.
    if (used.count(root) == 0) return root;
  }
  Error::Throw(COMMON_LINE_TAG, MountPointCodes::kNoFreeLetters, Common::Msg(MountPointCodes::kNoFreeLettersMessage));
}

MountPointManager::MountPointManager() : impl_(new Impl()) {}

void MountPointManager::SetGenerator(const WiseObject<MountPointGenerator>& generator) {
  impl_->generator = WeakObject<MountPointGenerator>(generator);
}

WeakObject<MountPointGenerator> MountPointManager::GetGenerator() const { return impl_->generator; }

void MountPointManager::Allocate(const MountPoint& point) {
  // The insert tests and records in one step; a duplicate leaves the set unchanged.
  if (!impl_->allocated.insert(point).second)
    Error::Throw(COMMON_LINE_TAG, MountPointCodes::kInUse, Common::Msg(MountPointCodes::kInUseMessage));
}

void MountPointManager::Deallocate(const MountPoint& point) {
  if (impl_->allocated.erase(point) == 0)
    Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
}

bool MountPointManager::IsAllocated(const MountPoint& point) const { return impl_->allocated.count(point) != 0; }

std::set<MountPoint> MountPointManager::GetAllocatedMountPoints() const { return impl_->allocated; }

WiseObject<MountPointManager> MountPointManager::Clone() const {
  // Copying the manager itself would share `impl_`; a new manager starts with its own Impl.
  WiseObject<MountPointManager> copy(new MountPointManager());
  // A generator that has gone stays gone in the copy.
  copy->impl_->generator = impl_->generator;
  copy->impl_->allocated = impl_->allocated;
  return copy;
}

}  // namespace Fdisk
