#pragma once
// Keeps the mount points (drive letters and folder paths) that the
// operating systems of a computer give to its portions across a layout
// change. A change replaces portions by new objects with new handles: the
// caller records before the change and, after it, restores with a map that
// names the object that took the place of each old one.
//
// The keeper holds handles, not objects, so the recorded objects may be
// gone by the time it restores. Recording a pair again replaces its set;
// nothing is removed before Destroy.
#include <map>
#include <memory>

#include "common/noncopyable.h"
#include "engine/core/base/object_bases.h"

namespace Fdisk {

class ComputerImpl;
class OperatingSystemImpl;
class PortionImpl;
class PortionGroupImpl;

class MountPointKeeper : Common::NonCopyable {
 public:
  class Store;
  // Old object -> the object that took its place.
  using HandleMap = std::map<ObjectHandle, ObjectHandle>;

  // An empty keeper, which every operation but Create and Destroy refuses
  // with 0x10047F.
  MountPointKeeper() noexcept;
  // Destroys the store as Destroy does.
  ~MountPointKeeper();

  // Puts a new empty store into the keeper, replacing any earlier one.
  static void Create(MountPointKeeper& keeper);
  // Deletes the store and releases every handle it holds; an empty keeper
  // is left alone.
  static void Destroy(MountPointKeeper& keeper) noexcept;

  // Records the portion's mount points under every operating system of the
  // portion's computer.
  static void RecordPortion(MountPointKeeper& keeper, const PortionImpl& portion);
  // Records the mount points the system gives to every portion of the group.
  static void RecordOperatingSystemGroup(MountPointKeeper& keeper, const OperatingSystemImpl& system,
                                         const PortionGroupImpl& group);

  // Gives the portion the recorded mount points of the object it replaced
  // (or its own), under every operating system of its computer; the
  // computer's designated system comes last. A set equal to the current
  // one is not written again.
  static void RestorePortion(MountPointKeeper& keeper, PortionImpl& portion, const HandleMap& replaced);
  // RestorePortion for every portion of the computer.
  static void RestoreComputer(MountPointKeeper& keeper, const ComputerImpl& computer, const HandleMap& replaced);
  // Restores, for that system, every portion of the group.
  static void RestoreOperatingSystemGroup(MountPointKeeper& keeper, OperatingSystemImpl& system,
                                          const PortionGroupImpl& group, const HandleMap& replaced);

  bool IsEmpty() const noexcept { return store_ == nullptr; }

 private:
  std::unique_ptr<Store> store_;
};

}  // namespace Fdisk
