#pragma once
// ListedIn answers a computer's portion lookup (ComputerImpl::FindListedPortion)
// from a listing of its own, for the test computers that override
// GetPortions, and ListAllIn its listing (ComputerImpl::ListPortions).
// ListingWithGonePortion is a FakeComputer whose listing also
// names a portion that has gone, at `goneId`, as a copy taken while a
// portion dies does.
#include "engine/model/computer.h"
#include "tests/fakes/fake_computer.h"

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

// The same listing as ComputerImpl::ListPortions gives it: strong
// references in id order, a gone portion as an empty one.
inline Fdisk::ComputerImpl::PortionList ListAllIn(const Fdisk::ComputerImpl::PortionIdMap& listing) {
  Fdisk::ComputerImpl::PortionList list;
  list.reserve(listing.size());
  for (const auto& listed : listing) list.emplace_back(listed.first, listed.second.Lock());
  return list;
}

class ListingWithGonePortion : public FakeComputer {
 public:
  using FakeComputer::FakeComputer;
  PortionIdMap GetPortions() const override {
    PortionIdMap portions = FakeComputer::GetPortions();
    portions.emplace(goneId, Fdisk::WeakObject<Fdisk::PortionImpl>());
    return portions;
  }
  ListedPortion FindListedPortion(Fdisk::InternalID id) const override { return ListedIn(GetPortions(), id); }
  PortionList ListPortions() const override { return ListAllIn(GetPortions()); }
  Fdisk::InternalID goneId;
};

}  // namespace Fakes
