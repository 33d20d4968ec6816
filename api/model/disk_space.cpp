/*
 * Resolves what a disk space takes from its surroundings: the computer and view upward through the
 * owner links, the sector size downward through the first piece's device. The functions in Detail
 * carry the volume templates' calls to their providers and enforce the single-piece rule behind
 * GetStart. A broken owner link yields an empty pointer, while an absent mount provider or a wrong
 * number of pieces throws.
 */
#include "api/model/disk_space.h"

#include "api/model/computer.h"
#include "api/model/disk_group.h"
#include "api/model/file_system.h"
#include "api/model/mount_providers.h"
#include "api/view/api_error.h"
#include "common/line_tag.h"

namespace Zoapi {

boost::shared_ptr<Computer> DiskSpace::GetComputer() const {
  const boost::shared_ptr<DiskGroup> group = GetGroup();
  return group ? group->GetOwner() : boost::shared_ptr<Computer>();
}

boost::shared_ptr<View> DiskSpace::GetView() {
  const boost::shared_ptr<Computer> computer = GetComputer();
  return computer ? computer->GetView() : boost::shared_ptr<View>();
}

boost::shared_ptr<const View> DiskSpace::GetView() const {
  // Held as a pointer to const, although GetComputer returns a mutable one, so that the const
  // GetView of the computer is called.
  const boost::shared_ptr<const Computer> computer = GetComputer();
  return computer ? computer->GetView() : boost::shared_ptr<const View>();
}

uint64_t DiskSpace::GetSectorSize() const {
  const boost::shared_ptr<const DeviceSpace> first = GetFirstDeviceSpace();
  // Every disk space lies on a device space; one built without falls back
  // to the common sector size rather than reading through nothing.
  if (!first) return 512;
  // The 512 above covers only a space without pieces; a first piece whose device is gone or was
  // never linked makes GetDevice throw bad_weak_ptr.
  return first->GetDevice()->GetSectorSize();
}

namespace Detail {

uint64_t SingleDeviceSpaceStart(const Enumerator<boost::shared_ptr<const DeviceSpace>>& spaces) {
  // Next moves the enumerator, so the check walks a copy and leaves the caller's const one in
  // place.
  Enumerator<boost::shared_ptr<const DeviceSpace>> pieces = spaces;
  if (!pieces.IsValid()) throw Error(COMMON_LINE_TAG, Codes::kInternalError, Messages::kInternalError);
  const uint64_t start = pieces.Current()->GetStart();
  pieces.Next();
  if (pieces.IsValid()) throw Error(COMMON_LINE_TAG, Codes::kInternalError, Messages::kInternalError);
  return start;
}

boost::shared_ptr<FileSystem> ProvideFileSystem(const boost::shared_ptr<FileSystemProvider>& provider) {
  if (!provider) return boost::shared_ptr<FileSystem>();
  return provider->GetFileSystem();
}

namespace {
// Turns a null provider into an error before the dereference, unlike ProvideFileSystem, where null
// is an ordinary answer.
VolumeMountProvider& Provider(const boost::shared_ptr<VolumeMountProvider>& provider) {
  if (!provider) throw Error(COMMON_LINE_TAG, Codes::kWeakPtrExpired, Messages::kWeakPtrExpired);
  return *provider;
}
}  // namespace

boost::shared_ptr<rio_dir> MountThrough(const boost::shared_ptr<VolumeMountProvider>& provider, uint32_t mode,
                                        uint32_t argument) {
  return Provider(provider).Mount(mode, argument);
}

boost::shared_ptr<rio_dir> OpenThrough(const boost::shared_ptr<VolumeMountProvider>& provider,
                                       const std::u16string& path, uint32_t mode, uint32_t argument) {
  return Provider(provider).OpenDirectory(path, mode, argument);
}

boost::shared_ptr<SimpleDisk> SimpleDiskThrough(const boost::shared_ptr<VolumeMountProvider>& provider,
                                                uint32_t mode) {
  return Provider(provider).GetSimpleDisk(mode);
}

}  // namespace Detail

boost::shared_ptr<const DeviceSpace> DiskSpace::GetFirstDeviceSpace() const {
  const Enumerator<boost::shared_ptr<const DeviceSpace>> pieces = GetDeviceSpaces();
  return pieces.IsValid() ? pieces.Current() : boost::shared_ptr<const DeviceSpace>();
}

}  // namespace Zoapi
