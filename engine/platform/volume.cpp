/*
 * Keeps a volume's mount points and state, and supplies the answers for requests a kind of volume
 * does not serve itself. Setting mount points, turning zombie and destruction all lead to
 * ChangeMountPoints, which keeps the volume's set in step with the platform and the mount point
 * manager; the latter two skip the platform. Dismounting goes through the virtual IOCTL, which
 * answers "not supported" here, so a kind must override it to be dismounted.
 */
#include "engine/platform/volume.h"

#include <algorithm>
#include <atomic>
#include <iterator>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/base/log.h"
#include "engine/model/mount_point_manager.h"
#include "engine/platform/snapshot_volume.h"

namespace Fdisk {
namespace {

constexpr uint32_t kNotSupportedMessage = 2427;  // "The operation is not supported."

Volume::MountPoints Difference(const Volume::MountPoints& a, const Volume::MountPoints& b) {
  Volume::MountPoints out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

// Takes exactly three characters: "c:\" gives 'C', while "C:\data" is no letter root. When the
// answer is false, letter is left unchanged.
bool IsLetterRoot(const MountPoint& point, char& letter) {
  const std::u16string& text = point.GetText();
  if (text.size() != 3 || text[1] != u':' || text[2] != u'\\') return false;
  const char16_t c = text[0];
  if (c >= u'a' && c <= u'z') {
    letter = static_cast<char>(c - u'a' + 'A');
    return true;
  }
  if (c >= u'A' && c <= u'Z') {
    letter = static_cast<char>(c);
    return true;
  }
  return false;
}

void ThrowIfFailed(const Common::Error& error) {
  if (error.Failed()) Error::Throw(error);
}

}  // namespace

Common::Error VolumeNotSupported(uint64_t lineTag) {
  return Common::Error(lineTag, VolumeCodes::kNotSupported, Common::Msg(kNotSupportedMessage));
}

bool Volume::ExactMatchPolicy::Match(const Volume& volume, const Extents& extents, const Extents& aux) const {
  const Extents& own = volume.GetExtents();
  // Sizes are compared first because this form of std::equal is given no end for the second range
  // and would read past a shorter one.
  return own.size() == extents.size() && std::equal(own.begin(), own.end(), extents.begin());
}

const Volume::ExactMatchPolicy& Volume::ExactMatchPolicy::Instance() {
  // There must be one object only: MatchesByExtentsOnly compares its address with matchPolicy_.
  static const ExactMatchPolicy instance;
  return instance;
}

Volume::Volume(const Extents& extents, uint32_t tag)
    : tag_(tag), extents_(extents), matchPolicy_(&ExactMatchPolicy::Instance()), state_(kNormal) {}

// The tag is not carried over: nothing reads it.
Volume::Volume(const Volume& other)
    : IdObject(other),
      PropertyObjectImpl(other),
      Locking::Target<VolumeLockType::ID>(other),
      EnableWiseFromThis<Volume>(other),
      tag_(0),
      mountPoints_(other.mountPoints_),
      extents_(other.extents_),
      matchPolicy_(other.matchPolicy_),
      state_(other.state_) {}

Volume::~Volume() {
  // A copy takes over the mount points but not the manager, so unless it is given one it stops
  // here and does not release points the original holds.
  if (manager_.expired()) return;
  try {
    // With bookkeeping only, RemoveMountPoint is not called; from a destructor that virtual call
    // could not reach a derived kind's version.
    ChangeMountPoints(MountPoints(), true);
  } catch (const Common::Error& error) {
    Log::Dbg::Out() << "can't deallocate volume mount points: " << Log::ErrorToString(error);
  }
}

Common::Error Volume::GetLockers(Lockers& lockers) const { return VolumeNotSupported(COMMON_LINE_TAG); }

Common::Error Volume::IOCTL(VolumeIoctl& request) { return VolumeNotSupported(COMMON_LINE_TAG); }

std::unique_ptr<SnapshotVolume> Volume::CreateDataSource() { return std::unique_ptr<SnapshotVolume>(); }

Common::Error Volume::SetTag(uint32_t tag) {
  tag_ = tag;
  return Common::Error();
}

char Volume::GetLetter() const {
  char letter = 0;
  for (const MountPoint& point : mountPoints_)
    if (IsLetterRoot(point, letter)) return letter;
  return 0;
}

namespace {
std::atomic<uint64_t> matchCalls{0};
}  // namespace

uint64_t Volume::MatchCalls() noexcept { return matchCalls.load(std::memory_order_relaxed); }

bool Volume::Matches(const Extents& extents, const Extents& aux) const {
  matchCalls.fetch_add(1, std::memory_order_relaxed);
  return matchPolicy_->Match(*this, extents, aux);
}

void Volume::SetMountPoints(const MountPoints& wanted) { ChangeMountPoints(wanted, false); }

void Volume::ChangeMountPoints(const MountPoints& wanted, bool bookkeepingOnly) {
  const MountPoints toAdd = Difference(wanted, mountPoints_);
  const MountPoints toRemove = Difference(mountPoints_, wanted);
  // Returning before the manager is locked lets an unchanged set pass even when the manager is
  // gone.
  if (toAdd.empty() && toRemove.empty()) return;
  WiseObject<MountPointManager> manager = manager_.LockOrThrow(COMMON_LINE_TAG);
  MountPoints temporaries;
  try {
    // Everything new is taken before anything old is given up, so a refused
    // point leaves the volume as it was.
    for (const MountPoint& point : toAdd) {
      manager->Allocate(point);
      temporaries.insert(point);
    }
    for (const MountPoint& point : toRemove) {
      // The platform is asked first: if it refuses, the point is still allocated and still in the
      // set.
      if (!bookkeepingOnly) ThrowIfFailed(RemoveMountPoint(point));
      manager->Release(point);
      mountPoints_.erase(point);
    }
    for (const MountPoint& point : toAdd) {
      if (!bookkeepingOnly) ThrowIfFailed(AddMountPoint(point));
      mountPoints_.insert(point);
      // The volume's set now accounts for this allocation; whatever is left in temporaries is for
      // the handler to release.
      temporaries.erase(point);
    }
  } catch (const Common::Error&) {
    for (const MountPoint& point : temporaries) {
      try {
        manager->Release(point);
      } catch (const Common::Error& error) {
        Log::Dbg::Out() << "can't deallocate temporary mount points: " << Log::ErrorToString(error);
        break;
      }
    }
    // The inner handler has ended by now, so this passes on the error that stopped the change, not
    // one from a release.
    throw;
  }
}

void Volume::SetState(uint32_t state) {
  if (state == state_) return;
  Log::Dbg::Out() << ToString() << ": SetState: " << (state == kZombie ? "Zombie" : "Normal");
  if (state == kZombie && !manager_.expired()) {
    try {
      ChangeMountPoints(MountPoints(), true);
    } catch (const Common::Error& error) {
      Log::Dbg::Out() << ToString() << ": SetState: Error occured:";
      Log::Dbg::Out() << Log::ErrorToString(error);
      Error internal(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
      internal.SetReason(error);
      throw internal;
    }
  }
  // Set last, so a failed release leaves the old state. Without a living manager the mount points
  // are kept and only the state changes.
  state_ = state;
}

void Volume::Dismount() {
  DismountVolume request;
  ThrowIfFailed(IOCTL(request));
}

void Volume::DismountReal() {
  DismountRealVolume request;
  ThrowIfFailed(IOCTL(request));
}

void Volume::DismountIfPresent(const WiseObject<Volume>& volume) {
  if (volume) volume->Dismount();
}

void Volume::DismountRealIfPresent(const WiseObject<Volume>& volume) {
  if (volume) volume->DismountReal();
}

// Gives "Volume[true] (C:)" when there is a letter and plain "Volume[true]" when there is none.
std::string Volume::ToString() const {
  std::string text = "Volume[true]";
  const char letter = GetLetter();
  if (letter != 0) {
    text += " (";
    text += letter;
    text += ":)";
  }
  return text;
}


}  // namespace Fdisk
