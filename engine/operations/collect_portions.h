#pragma once
// The portions that belong to an engine object of a computer, as the
// operations expand a device, a portion group or a portion.
#include <map>

#include "engine/core/base/id_object.h"
#include "engine/core/base/object_bases.h"
#include "engine/core/base/wise_ptr.h"

namespace Fdisk {

class ComputerImpl;
class PortionImpl;

namespace Operations {

// By id: a device's non-free portions with an extent on it, a group's
// member portions, or the portion itself. A handle that names none of these
// on the computer has no portions; an empty computer reference throws
// 0x100C01.
std::map<InternalID, WeakObject<PortionImpl>> CollectPortions(const WiseObject<ComputerImpl>& computer,
                                                              const ObjectHandle& object);

}  // namespace Operations
}  // namespace Fdisk
