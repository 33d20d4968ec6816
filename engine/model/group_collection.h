#pragma once
// Forms a computer's portion groups afresh from its portions, by the kind of
// each portion's location, and from the director's missing dynamic-disk
// members. Nothing of the computer changes but the member portions' links
// to their groups; keeping the identity of earlier groups is the caller's.
#include <list>

#include "engine/core/base/wise_ptr.h"
#include "engine/model/portion_group.h"

namespace Fdisk {

class ComputerImpl;

// The groups in the order they are made: dynamic-disk groups by group
// number, the md group, the unsupported group, then MBR, GPT, raw and Apple
// groups each by device handle. Every group is complete and attached.
// Throws (Fdisk::Error unless said): a portion gone 0x101C09 (0x100C01 for
// the dynamic-disk walk and the first portion of a dynamic or GPT group), a
// device that does not exist or a GPT table without a disk GUID 0x101C07, a
// dynamic group whose first portion has no dynamic-disk location 0x10047F.
// A director without a head layer reports no missing members.
std::list<WiseObject<PortionGroupImpl>> BuildPortionGroups(ComputerImpl& computer);
// The groups of the kinds that lie on one device each (MBR, GPT, raw,
// Apple) over `portions`, in the order BuildPortionGroups gives them; false,
// with `groups` as it was, when a portion belongs to a dynamic group, an md
// array or an unsupported group.
bool BuildPlainPortionGroups(ComputerImpl& computer, const PortionGroupImpl::PortionIdMap& portions,
                             std::list<WiseObject<PortionGroupImpl>>& groups);

}  // namespace Fdisk
