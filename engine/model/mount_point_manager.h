#pragma once
// A computer's registry of the mount points its volumes hold, so that no two
// volumes take the same one, and the generator of free drive letters.
#include <cstdint>
#include <set>

#include "component/mount_point.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/base/wise_ptr.h"

namespace Fdisk {

namespace MountPointCodes {
constexpr uint32_t kInUse = 0x10302A;
constexpr uint32_t kInUseMessage = 3185;  // "The specified mount point is already in use."
constexpr uint32_t kNoFreeLetters = 0x103029;
constexpr uint32_t kNoFreeLettersMessage = 3208;  // "There are no free letters in the operating system."
}  // namespace MountPointCodes

// Picks a mount point for a volume. Held only through a WiseObject made for
// the concrete kind, which destroys it as that kind.
class MountPointGenerator {
 public:
  // `parameters`: the asking operation's own; `used`: every mount point
  // that is taken.
  virtual MountPoint Generate(const NamedVars::VarContainer& parameters, const std::set<MountPoint>& used) const = 0;

 protected:
  MountPointGenerator() = default;
  ~MountPointGenerator() = default;
};

class MountPointGeneratorWindows final : public MountPointGenerator {
 public:
  // The first drive-letter root of C to Z that is not used; A and B are
  // never handed out, and folder paths occupy no letter. None free:
  // 0x103029.
  MountPoint Generate(const NamedVars::VarContainer& parameters, const std::set<MountPoint>& used) const override;
};

// Copies of a manager share one set: whoever holds the manager sees every
// point its volumes took. Clone is the way to a set of one's own.
class MountPointManager {
 public:
  MountPointManager();

  // The manager only hands the generator on, so it never keeps it alive.
  void SetGenerator(const WiseObject<MountPointGenerator>& generator);
  WeakObject<MountPointGenerator> GetGenerator() const;

  // One already recorded is refused with 0x10302A and nothing changes.
  void Allocate(const MountPoint& point);
  // Giving back one that is not recorded is a fault of the caller:
  // 0x10047F, and nothing changes.
  void Deallocate(const MountPoint& point);
  void Release(const MountPoint& point) { Deallocate(point); }
  bool IsAllocated(const MountPoint& point) const;
  std::set<MountPoint> GetAllocatedMountPoints() const;
  // A manager with a set of its own holding the same points and the same
  // generator, for a virtual copy: its changes never reach this one.
  WiseObject<MountPointManager> Clone() const;

 private:
  struct Impl {
    WeakObject<MountPointGenerator> generator;
    std::set<MountPoint> allocated;
  };

  WiseObject<Impl> impl_;
};

}  // namespace Fdisk
