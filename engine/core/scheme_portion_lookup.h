#pragma once
// The scheme portion that a model device came from: the portion whose
// location lies on the disk a disk device stands for, or the portion that a
// RAID or missing device was built on. Absence is an answer, not an error:
// callers that need the portion raise their own.
#include <cstdint>
#include <utility>

#include "engine/schemes/ps_director.h"

namespace Fdisk {

class DeviceImpl;

namespace PS {

// The portion and whether it was found; when not, a placeholder portion
// (no id, no driver, the dummy location).
using PortionLookup = std::pair<Portion, bool>;

PortionLookup GetPortionOfDevice(const Director& director, const DeviceImpl& device);

// Walks the outer map in key order and takes the first inner map that holds
// the number.
PortionLookup FindPortionById(const Director::DevicePortionMap& portions, uint32_t number);
// The same over the director's layers, by driver id.
PortionLookup FindPortionById(const DirectorLayerMap& layers, uint32_t number);

}  // namespace PS
}  // namespace Fdisk
