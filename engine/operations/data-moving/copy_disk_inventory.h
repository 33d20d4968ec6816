#pragma once
// What one side of a disk copy names: its devices, the disks they amount
// to, and the portions of those disks with the spaces each covers (the
// partitions of the source, the free spaces of the target). Every answer
// is made afresh from the stage's current layout; nothing is changed.
#include <cstdint>
#include <list>
#include <map>

#include "common/error.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/base/object_bases.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/core/object_refs.h"
#include "engine/operations/data-moving/copy_disk_entries.h"
#include "engine/operations/data-moving/copy_disk_impl.h"

namespace Fdisk {

class ComputerImpl;
class DeviceImpl;
class PortionImpl;

namespace Operations {

// The devices the bag selects ("GroupID", "DeviceID", "DeviceIDList",
// "DiskID"; none of them: every device of the computer), by id.
std::map<InternalID, WeakObject<DeviceImpl>> SelectDevices(const ComputerImpl& computer,
                                                            const NamedVars::VarContainer& bag);
// The same devices' handles in ascending id, read under the computer's
// shared lock.
std::list<ObjectHandle> ListSelectedDevices(const ComputerImpl& computer, const NamedVars::VarContainer& bag);
// The disks the devices consist of, once each, in ascending id. A handle
// that names no device throws 0x101C07, an expired device 0x100C01.
std::list<ObjectHandle> CollectDeviceDisks(const ComputerImpl& computer, const std::list<ObjectHandle>& devices);
// Every portion of the computer, its groups' included, with an extent on
// the device.
std::map<InternalID, WeakObject<PortionImpl>> CollectDevicePortions(const ComputerImpl& computer,
                                                                     const ObjectHandle& device);

std::list<ObjectHandle> ListSideDevices(const CopyDiskImpl::Strategy& strategy, uint32_t side);
std::list<ObjectHandle> ListSideDisks(const CopyDiskImpl::Strategy& strategy, uint32_t side);
// Side 0: the allocated portions of the source disks (a Microsoft reserved
// partition left out); side 1: the free spaces of the target disks. Each
// keeps only its spaces on the side's disks, ordered as SortEntries does.
EntryList ListSideEntries(const CopyDiskImpl::Strategy& strategy, uint32_t side);

// 0x100404 when a target disk is a source disk or shares a portion group
// with one; else no error.
Common::Error CheckSidesApart(const CopyDiskImpl::Strategy& strategy);

}  // namespace Operations
}  // namespace Fdisk
