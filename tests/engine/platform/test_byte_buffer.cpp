// Buffers for device I/O and the millisecond clock.
#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "engine/core/base/error.h"
#include "engine/platform/byte_buffer.h"
#include "engine/platform/sector_io_codes.h"

namespace {

using Fdisk::AlignedBuffer;

// The remainder works for alignments that are not powers of two as well. The alignment must not be
// 0, and a null pointer counts as aligned, so callers check for null separately.
bool IsAligned(const void* p, uint32_t alignment) {
  return reinterpret_cast<uintptr_t>(p) % alignment == 0;
}

TEST(AlignedBuffer, StartsEmpty) {
  AlignedBuffer buffer;
  EXPECT_EQ(buffer.GetData(), nullptr);
  EXPECT_EQ(buffer.GetSize(), 0u);
  EXPECT_EQ(buffer.GetAlignment(), 0u);
}

TEST(AlignedBuffer, AllocateAlignsAndSizes) {
  // Size 0 is a valid request and still has to give a block that is not null.
  struct Case {
    uint32_t size;
    uint32_t alignment;
  } cases[] = {{512, 512}, {4096, 4096}, {1, 4096}, {0, 512}, {4 << 20, 4096}, {4096, 64},
               {7, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << "/" << c.alignment);
    AlignedBuffer buffer;
    buffer.Allocate(c.size, c.alignment);
    ASSERT_NE(buffer.GetData(), nullptr);
    EXPECT_TRUE(IsAligned(buffer.GetData(), c.alignment));
    EXPECT_GE(buffer.GetSize(), c.size);
    // Up to alignment - 1 spare bytes may be reported as usable: 1 byte at alignment 4096 gives a
    // size from 1 to 4096.
    EXPECT_LE(buffer.GetSize(), c.size + c.alignment - 1);
    EXPECT_EQ(buffer.GetAlignment(), c.alignment);
    // The whole usable size is writable.
    std::memset(buffer.GetData(), 0x5A, buffer.GetSize());
  }
}

TEST(AlignedBuffer, AlignmentOneIsExact) {
  AlignedBuffer buffer(1000, 1);
  // At alignment 1 the spare room is 0, so both bounds of the test above meet at 1000.
  EXPECT_EQ(buffer.GetSize(), 1000u);
}

TEST(AlignedBuffer, ReallocateReplacesTheBlock) {
  AlignedBuffer buffer(512, 512);
  buffer.Allocate(8192, 4096);
  EXPECT_TRUE(IsAligned(buffer.GetData(), 4096));
  EXPECT_GE(buffer.GetSize(), 8192u);
}

TEST(AlignedBuffer, CopyHasItsOwnBlock) {
  AlignedBuffer source(4096, 4096);
  // Because 7 is odd, the pattern runs through all 256 byte values before it repeats, so data
  // copied from a slightly shifted position would differ.
  for (uint32_t i = 0; i < source.GetSize(); ++i) source.GetData()[i] = static_cast<uint8_t>(i * 7);
  AlignedBuffer copy(source);
  EXPECT_NE(copy.GetData(), source.GetData());
  EXPECT_EQ(copy.GetAlignment(), 4096u);
  EXPECT_TRUE(IsAligned(copy.GetData(), 4096));
  // Fatal, because the comparison below reads source.GetSize() bytes from the copy.
  ASSERT_GE(copy.GetSize(), source.GetSize());
  EXPECT_EQ(std::memcmp(copy.GetData(), source.GetData(), source.GetSize()), 0);
  // Changing the source after the copy shows that no bytes are shared.
  source.GetData()[0] ^= 0xFF;
  EXPECT_NE(copy.GetData()[0], source.GetData()[0]);

  AlignedBuffer assigned;
  assigned = copy;
  EXPECT_EQ(std::memcmp(assigned.GetData(), copy.GetData(), copy.GetSize()), 0);
  const AlignedBuffer empty;
  AlignedBuffer emptyCopy(empty);
  EXPECT_EQ(emptyCopy.GetData(), nullptr);
}

TEST(AlignedBuffer, MoveTakesTheBlock) {
  AlignedBuffer source(512, 512);
  // The address is noted before the move, so the next check proves that the block changed hands
  // and was not copied.
  uint8_t* data = source.GetData();
  AlignedBuffer moved(std::move(source));
  EXPECT_EQ(moved.GetData(), data);
  EXPECT_EQ(source.GetData(), nullptr);
}

TEST(AlignedBuffer, FailuresLeaveItEmpty) {
  // The first row would overflow 32 bits when padded: 0xFFFFFFFF + 4095 wraps to 4094, a small
  // size that could be allocated. It has to be reported as out of memory instead.
  struct Case {
    uint32_t size;
    uint32_t alignment;
    uint32_t code;
  } cases[] = {
      {0xFFFFFFFFu, 4096, Fdisk::SectorIo::Codes::kOutOfMemory},
      {512, 0, Fdisk::SectorIo::Codes::kInvalidParameter},
  };
  for (const Case& c : cases) {
    // Starting with a real block shows that a failed Allocate also gives up the old one.
    AlignedBuffer buffer(512, 512);
    try {
      buffer.Allocate(c.size, c.alignment);
      ADD_FAILURE() << "no error for " << c.size << "/" << c.alignment;
    } catch (const Fdisk::Error& e) {
      EXPECT_EQ(e.Code(), c.code);
    }
    EXPECT_EQ(buffer.GetData(), nullptr);
    EXPECT_EQ(buffer.GetSize(), 0u);
  }
}

TEST(CurrentTimeMs, FollowsTheWallClock) {
  const uint32_t before = Fdisk::CurrentTimeMs();
  timespec pause{0, 30 * 1000 * 1000};
  nanosleep(&pause, nullptr);
  // Unsigned subtraction stays right when the counter wraps: from 0xFFFFFFF0 to 0x0000000E it
  // still gives 30.
  const uint32_t elapsed = Fdisk::CurrentTimeMs() - before;
  // The pause is 30 ms. The lower bound leaves a little room for clock granularity, the upper one
  // plenty for a busy machine.
  EXPECT_GE(elapsed, 25u);
  EXPECT_LT(elapsed, 5000u);
}

}  // namespace
