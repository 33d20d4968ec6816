/*
 * Checks the predicates that sort numeric kind codes into Windows, Linux and Mac families. A table
 * of edge values comes first, then a sweep of kinds 0 to 99 compares the Linux test with a bit
 * mask and the Windows test with its qir counterpart. The last test covers the version check,
 * which builds on the Windows family.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "engine/model/os_kinds.h"

namespace {

struct KindCase {
  uint32_t kind;
  bool windows;
  bool linux;
  bool mac;
};

TEST(OsKinds, FamiliesOfEachKindCode) {
  // The rows sit on both sides of the family edges: 16 and 17, 26 and 27, 51 and 52, 54 and 55.
  // The largest 32-bit value checks that nothing wraps into a family.
  const KindCase cases[] = {
      {0, false, false, false},  {16, false, false, false}, {17, true, false, false},  {22, true, false, false},
      {26, true, false, false},  {27, false, false, false}, {32, false, false, false}, {33, false, true, false},
      {34, false, false, false}, {38, false, false, true},  {51, false, false, false}, {52, false, true, false},
      {53, false, true, false},  {54, false, true, false},  {55, false, false, false}, {0xFFFFFFFFu, false, false, false},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(Fdisk::IsWindowsOsKind(c.kind), c.windows);
    EXPECT_EQ(Fdisk::IsLinuxOsKind(c.kind), c.linux);
    EXPECT_EQ(Fdisk::IsMacOsKind(c.kind), c.mac);
  }
  // Covers the whole gap between the Linux kinds 33 and 52.
  for (uint32_t kind = 34; kind <= 51; ++kind) EXPECT_FALSE(Fdisk::IsLinuxOsKind(kind)) << kind;
}

TEST(OsKinds, LinuxTestIsTheMaskOfTheDetectionLayer) {
  // Bits 0, 19, 20 and 21 of 0x380001, counted from kind 33.
  for (uint32_t kind = 0; kind < 100; ++kind) {
    // The range test must come first, since a kind below 33 would wrap the subtraction to a huge
    // shift count. Kind 52 shifts by 19 and meets a set bit; kind 34 shifts by 1 and does not.
    const bool inMask = kind >= 33 && kind <= 54 && ((0x380001u >> (kind - 33)) & 1u) != 0;
    EXPECT_EQ(Fdisk::IsLinuxOsKind(kind), inMask) << kind;
    EXPECT_EQ(Fdisk::IsWindowsOsKind(kind), qir::IsWindowsOs(kind)) << kind;
  }
}

TEST(OsKinds, WindowsVersionSixOrLaterNeedsAKnownVersion) {
  // A second argument of 0 gives false even with a 10 behind it.
  EXPECT_FALSE(Fdisk::IsWindowsVersion6OrLater(20, 0, 10));
  EXPECT_FALSE(Fdisk::IsWindowsVersion6OrLater(20, 1, 5));
  EXPECT_TRUE(Fdisk::IsWindowsVersion6OrLater(20, 1, 6));
  EXPECT_TRUE(Fdisk::IsWindowsVersion6OrLater(26, 2, 10));
  // Kinds 33 and 27 lie outside the Windows range, so the version numbers do not help them.
  EXPECT_FALSE(Fdisk::IsWindowsVersion6OrLater(33, 1, 6));
  EXPECT_FALSE(Fdisk::IsWindowsVersion6OrLater(27, 1, 6));
  static_assert(Fdisk::IsWindowsVersion6OrLater(17, 1, 6), "usable in constant expressions");
}

}  // namespace
