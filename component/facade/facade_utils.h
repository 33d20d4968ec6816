#pragma once
// Small helpers the disk manager's routines, the operation codecs and the
// sector editor share: finding records and view objects by identifier,
// sector arithmetic on devices, the caller's interface version and the
// argument check after a lookup. None keeps state.
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

#include "component/packets/disk_layout.h"

namespace Zoapi {
class Device;
class View;
class Volume;
}  // namespace Zoapi

namespace DiskManagementEx {

// The first record with that identifier, groups in order; empty when none.
boost::shared_ptr<Disk> FindDisk(const Computer& computer, Guid id);
boost::shared_ptr<DiskGroup> FindDiskGroup(const Computer& computer, Guid id);
boost::shared_ptr<Space> FindSpace(const Computer& computer, Guid id);

// The view's volume of that symbol; a failed search is 0x950002 with the
// search's error as reason.
boost::shared_ptr<Zoapi::Volume> FindViewVolume(const boost::shared_ptr<Zoapi::View>& view, Guid id);

// The view's queued commands as the script that rebuilds it; `script` is
// replaced only when that succeeds, and a failure is 0x950010 with the
// writer's error as reason.
void SerializeView(const boost::shared_ptr<Zoapi::View>& view, std::string& script);

// Bytes of `sectors` on the device, all bits set where the product would not
// fit; a sector size of 0 is 0x950024.
uint64_t DeviceSectorsToBytes(uint64_t sectors, const Zoapi::Device& device);

// The interface version of the host request running on this thread;
// 0x950001 on a thread that runs none.
uint64_t GetCallerVersion();

// "Merged Volume", then the label of the space's volume in apostrophes
// ("'Local Volume'" without one), then " (X)" where the computer's running
// system gives that volume the letter X. A missing space or volume record
// is 0x950001.
std::u16string MakeMergedVolumeName(const Computer& computer, const Zoapi::View& view, Guid spaceId);

// 0x950001 with the caller's tag, whose reason is a bare 0x950001.
[[noreturn]] void ThrowInvalidParameters(uint64_t callerTag);

template <class T>
void RequireNotNull(const T& pointer, uint64_t callerTag) {
  if (!pointer) ThrowInvalidParameters(callerTag);
}

}  // namespace DiskManagementEx
