#pragma once
// Questions about the model's layout that operations share: the portions on
// some devices, a portion's neighbours on its disk and the free space around
// it, the groups that hold an object, and the physical order of the
// portions of some groups. Nothing here changes the model.
#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <utility>

#include "engine/core/base/id_object.h"
#include "engine/core/base/object_bases.h"
#include "engine/core/base/wise_ptr.h"

namespace Fdisk {

class ComputerImpl;
class PortionImpl;
class PortionGroupImpl;
class StageImpl;

namespace Operations {

// The computer's non-free portions with a location record on one of
// `devices`, in ascending id, under the computer's shared lock. A portion
// gone meanwhile throws 0x100C08.
std::list<ObjectHandle> GetPortionsOnDevices(const ComputerImpl& computer, const std::list<ObjectHandle>& devices);

// Every portion, free ones included, of the groups on the device that has a
// location record on it, by id.
std::map<InternalID, WeakObject<PortionImpl>> GetDevicePortions(const ComputerImpl& computer,
                                                                const ObjectHandle& device);

// The portion of a plain location that begins next after (`next`) or last
// before this one's start on the same device; empty when none, or when
// this one's location is not plain. A portion without a computer throws
// 0x100C06.
WiseObject<PortionImpl> FindAdjacentPortion(const WiseObject<PortionImpl>& portion, bool next);
// The same, after checking that the portion is the computer's (another
// computer's: 0x10047F; a computer gone: 0x100C01 with the caller's tag).
WiseObject<PortionImpl> FindAdjacentPortion(const WeakObject<ComputerImpl>& computer,
                                            const WeakObject<PortionImpl>& portion, bool next, uint64_t lineTag);
// The adjacent portion when it is free.
WiseObject<PortionImpl> FindAdjacentFreePortion(const WiseObject<PortionImpl>& portion, bool next);
// The free portions before and after a portion of a plain location; for
// any other, the first free portion of its group as both.
std::pair<WiseObject<PortionImpl>, WiseObject<PortionImpl>> GetFreeSpaceAround(const WeakObject<PortionImpl>& portion);

// The portions of the groups in layout order, by (device order number,
// start), with an empty handle wherever free space can lie: every device's
// run begins and ends with a free portion or an empty handle, and no two
// used portions are neighbours. Two portions at the same place throw
// 0x10047F; a device without "DeviceOrderNumber" 0x101C03.
std::list<ObjectHandle> BuildLayoutSequence(const ComputerImpl& computer, const std::list<ObjectHandle>& groups);

// The first group, by handle, that holds the portion; empty when none.
ObjectHandle FindGroupOf(const ComputerImpl& computer, const ObjectHandle& portion);
// Every group on the device.
std::set<ObjectHandle> GetGroupsOf(const ComputerImpl& computer, const ObjectHandle& device);
// The group of the device's outermost scheme; none throws 0x10047F.
WiseObject<PortionGroupImpl> GetDeviceSchemeGroup(const ComputerImpl& computer, const ObjectHandle& device);
// Whether an archive of the stage holds the computer of that id.
bool IsArchiveComputer(const StageImpl& stage, uint32_t computer);

}  // namespace Operations
}  // namespace Fdisk
