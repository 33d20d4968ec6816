#pragma once
// ListedIn answers a computer's portion lookup (ComputerImpl::FindListedPortion)
// from a listing of its own, for the test computers that override
// GetPortions.
#include "engine/model/computer.h"

namespace Fakes {

// What a walk of `listing` in id order says of `id`.
inline Fdisk::ComputerImpl::ListedPortion ListedIn(const Fdisk::ComputerImpl::PortionIdMap& listing,
                                                   Fdisk::InternalID id) {
  Fdisk::ComputerImpl::ListedPortion entry;
  for (const auto& listed : listing) {
    if (!(listed.first < id)) {
      entry.listed = listed.first == id;
      if (entry.listed) entry.portion = listed.second;
      break;
    }
    if (listed.second.expired()) entry.goneBefore = true;
  }
  return entry;
}

}  // namespace Fakes
