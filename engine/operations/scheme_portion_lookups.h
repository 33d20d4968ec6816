#pragma once
// Lookups on the partition-scheme side of the model: the whole-disk portion
// of a device, the free space of a dynamic volume's disk group, and the
// neighbouring entries of a table entry on its disk.
#include <cstdint>
#include <map>

#include "engine/schemes/ps_portion.h"

namespace Fdisk {

class ComputerImpl;
class StageImpl;

namespace Operations {

// A scheme portion that may be unset; unset, it holds a free placeholder so
// that the portion is always a valid one.
struct PortionSlot {
  uint8_t set = 0;
  PS::Portion portion{uint8_t(1), std::set<Platform::DiskRange>()};
};

using SchemePortionMap = std::map<uint32_t, PS::Portion>;

// The id of the raw-layer portion of the stage's computer that lies on the
// device (the null id names none). The computer gone: 0x100C01; a raw-layer portion that is not a
// whole disk: 0x100C06; none on the device: 0x101C09.
uint32_t GetRawPortionId(const StageImpl& stage, uint32_t device);
// The same on a computer.
uint32_t GetRawPortionId(const ComputerImpl& computer, uint32_t device);

// The first free portion, by key, of the dynamic volume's disk group; unset
// for any other portion.
PortionSlot FindFreeLdmPortion(const PS::Portion& portion, const SchemePortionMap& portions);
// Two separate entries of one table on one disk: plain locations of the same
// driver and disk whose sector ranges do not overlap.
bool IsPlainSibling(const PS::Portion& a, const PS::Portion& b);
// The first sibling, by key, that begins before (or after) the portion.
PortionSlot FindEarlierPlainSibling(const PS::Portion& portion, const SchemePortionMap& portions);
PortionSlot FindLaterPlainSibling(const PS::Portion& portion, const SchemePortionMap& portions);

PortionSlot MakeEmptyPortionSlot();
// The slot's portion, a free placeholder put in first when it was unset.
PS::Portion& GetOrMakePortionSlot(PortionSlot& slot);

}  // namespace Operations
}  // namespace Fdisk
