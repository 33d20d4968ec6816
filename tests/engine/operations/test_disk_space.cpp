// Disk-space filters and orders over stretches of devices; the geometry
// kinds are tested over image disks with the layout lookups.
#include <gtest/gtest.h>

#include <cstdint>

#include "engine/core/base/handle_registry.h"
#include "engine/operations/disk_space.h"
#include "tests/support/error_testing.h"

namespace {

using Fdisk::DiskSpace;
using Fdisk::Operations::DiskSpaceFilter;
using Fdisk::Operations::DiskSpaceOrder;
using Fdisk::Operations::LocationInfo;
using TestSupport::CodeOf;

// Handles of two ids, the first smaller.
struct Devices {
  // Members are initialised in declaration order, so one draws its id before two. The order tests
  // lean on this: rows that put d.one ahead of d.two would fail if the two members were swapped.
  Fdisk::ObjectHandle one = Fdisk::Registry::ToObjectHandle(Fdisk::NewInternalID());
  Fdisk::ObjectHandle two = Fdisk::Registry::ToObjectHandle(Fdisk::NewInternalID());
};

DiskSpace Space(const Fdisk::ObjectHandle& device, uint64_t start, uint64_t size) {
  DiskSpace space;
  space.device = device;
  space.start = start;
  space.size = size;
  return space;
}

// Reading the table against the reference [100, 150): kind 0 wants the same device and a candidate
// that covers the whole range, so 101+49 fails although it also ends at 150. Kind 1 wants the same
// cover on whatever device, kind 2 looks at the size alone, kind 3 wants a shared sector on the
// same device, and kind 5 the same device only.
TEST(DiskSpaceFilter, KindsByTheirRule) {
  const Devices d;
  const DiskSpace reference = Space(d.one, 100, 50);
  struct Case {
    uint32_t kind;
    DiskSpace candidate;
    bool matches;
  } const cases[] = {
      {0, Space(d.one, 100, 50), true},
      {0, Space(d.one, 0, 1000), true},
      {0, Space(d.one, 100, 49), false},
      {0, Space(d.one, 101, 49), false},
      {0, Space(d.two, 0, 1000), false},
      {1, Space(d.two, 0, 1000), true},
      {1, Space(d.two, 100, 49), false},
      {2, Space(d.two, 9999, 50), true},
      {2, Space(d.one, 100, 49), false},
      {3, Space(d.one, 149, 10), true},
      {3, Space(d.one, 90, 11), true},
      // Touching is not overlapping, on either side.
      {3, Space(d.one, 150, 10), false},
      {3, Space(d.one, 90, 10), false},
      {3, Space(d.two, 100, 50), false},
      {5, Space(d.one, 5000, 1), true},
      {5, Space(d.two, 100, 50), false},
  };
  for (const Case& c : cases) {
    DiskSpaceFilter filter(reference, c.kind);
    EXPECT_EQ(filter.Matches(c.candidate), c.matches)
        << c.kind << " " << c.candidate.start << "+" << c.candidate.size;
    // A location record is taken the same way.
    Fdisk::LocationCommonData record;
    // Copying the three fields keeps the expected answer equal for both overloads, so one table
    // covers them.
    record.device = c.candidate.device;
    record.start = c.candidate.start;
    record.size = c.candidate.size;
    EXPECT_EQ(filter.Matches(record), c.matches) << c.kind;
  }
}

TEST(DiskSpaceFilter, UnknownKindsAndAMissingComputerAreRefused) {
  const Devices d;
  // The lambda spans construction and the call, so the refusal may come from either. The candidate
  // equals the reference, which leaves the kind as the only thing to refuse.
  EXPECT_EQ(CodeOf([&] { DiskSpaceFilter(Space(d.one, 0, 1), 6).Matches(Space(d.one, 0, 1)); }), 0x100401u);
  // Kind 4 needs the computer its creator sets.
  EXPECT_EQ(CodeOf([&] { DiskSpaceFilter(Space(d.one, 0, 1), 4).Matches(Space(d.one, 0, 1)); }), 0x100C01u);
}

// Kind 0 compares device, start and size in that order; kind 1 compares size, then device, then
// start. Kind 4 puts a first on the same device only when it ends by the start of b: 0+10 against
// 10 is ordered, while 0+11 overlaps and neither comes first.
TEST(DiskSpaceOrder, KindsByTheirKeys) {
  const Devices d;
  struct Case {
    uint32_t kind;
    DiskSpace a, b;
    bool aFirst, bFirst;
  } const cases[] = {
      {0, Space(d.one, 10, 5), Space(d.one, 10, 5), false, false},
      {0, Space(d.one, 900, 5), Space(d.two, 0, 5), true, false},
      {0, Space(d.one, 10, 5), Space(d.one, 11, 1), true, false},
      {0, Space(d.one, 10, 5), Space(d.one, 10, 6), true, false},
      {1, Space(d.two, 900, 1), Space(d.one, 0, 2), true, false},
      {1, Space(d.one, 900, 2), Space(d.two, 0, 2), true, false},
      {1, Space(d.one, 5, 2), Space(d.one, 4, 2), false, true},
      {4, Space(d.one, 0, 10), Space(d.one, 10, 10), true, false},
      {4, Space(d.one, 0, 11), Space(d.one, 10, 10), false, false},
      {4, Space(d.two, 0, 1), Space(d.one, 10, 10), false, true},
  };
  for (const Case& c : cases) {
    const DiskSpaceOrder order(c.kind);
    // Both directions are asked because a false answer alone cannot tell equal from greater. Equal
    // or overlapping rows must give false twice.
    EXPECT_EQ(order.Less(c.a, c.b), c.aFirst) << c.kind << " " << c.a.start;
    EXPECT_EQ(order.Less(c.b, c.a), c.bFirst) << c.kind << " " << c.a.start;
    // Extents order the same way by disk id, start and length.
    const LocationInfo::Extent ea{Fdisk::Registry::ToInternalID(c.a.device).GetNumber(), c.a.start, c.a.size};
    // The extent carries the number of the internal id instead of the handle, so the expectations
    // hold only while handles and ids sort alike.
    const LocationInfo::Extent eb{Fdisk::Registry::ToInternalID(c.b.device).GetNumber(), c.b.start, c.b.size};
    EXPECT_EQ(order(ea, eb), c.aFirst) << c.kind;
    EXPECT_EQ(order(eb, ea), c.bFirst) << c.kind;
  }
}

TEST(DiskSpaceOrder, UnknownKindsAndAMissingComputerAreRefused) {
  const Devices d;
  EXPECT_EQ(CodeOf([&] { DiskSpaceOrder(5).Less(Space(d.one, 0, 1), Space(d.one, 0, 1)); }), 0x100401u);
  EXPECT_EQ(CodeOf([&] { DiskSpaceOrder(5).Less(LocationInfo::Extent{}, LocationInfo::Extent{}); }), 0x100401u);
  // These kinds get a different code from kind 5: they are known, but cannot compare without a
  // computer.
  for (uint32_t kind : {2u, 3u})
    EXPECT_EQ(CodeOf([&] { DiskSpaceOrder(kind).Less(Space(d.one, 0, 1), Space(d.two, 0, 1)); }), 0x100C01u);
}

}  // namespace
