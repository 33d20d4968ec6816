// Device elements as bytes: updates the layouts have no place for are
// refused with their own codes, the error of an unsupported type shows the
// type and flags in its text, and builds make only partition devices.
#include <gtest/gtest.h>

#include <string>

#include "boot/bootcfg/bcd_device.h"
#include "common/text.h"
#include "tests/boot/bootcfg/bcd_test_support.h"

namespace {

qir::BcdBytes BcdAsChars(const BcdTest::Bytes& bytes) { return qir::BcdBytes(bytes.begin(), bytes.end()); }

// A disk signature and nothing else, which the MBR forms can take, so a refusal in the first test
// comes from the element and not from an odd record.
qir::BootDeviceInfo UpdateSignature() {
  qir::BootDeviceInfo info;
  info.hasDiskSignature = true;
  info.diskSignature = 0x55667788;
  return info;
}

TEST(BcdDevice, UpdatesTheLayoutsCannotHoldAreRefused) {
  // The header keeps its size at byte 24 and a reserved word at byte 28. Type 2 has its partition
  // style at byte 52, where 1 is MBR and 0 is GPT.
  BcdTest::Bytes oddStyle = BcdTest::MbrPartition(6, 1, 2048);
  Common::PutLE32(&oddStyle[48], 1);
  BcdTest::Bytes type2Gpt = BcdTest::MbrPartition(2, 1, 1);
  Common::PutLE32(&type2Gpt[52], 0);
  BcdTest::Bytes type2Odd = BcdTest::MbrPartition(2, 1, 1);
  Common::PutLE32(&type2Odd[52], 7);
  BcdTest::Bytes badReserved = BcdTest::MbrPartition(6, 1, 1);
  badReserved[28] = 1;
  BcdTest::Bytes badSize = BcdTest::MbrPartition(6, 1, 1);
  // The size field leaves out the 16 bytes before the type: 88 - 16 = 72 for a partition element,
  // so 71 is one short.
  badSize[24] = 71;
  // A nested partition element takes 88 bytes. The locate form puts it at 104, so 104 + 88 = 192
  // is the least that holds it and 191 is refused; a RAM disk puts it at 52, so 140 is enough and
  // 139 is not.
  const struct {
    const char* what;
    BcdTest::Bytes element;
    uint32_t code;
  } cases[] = {
      {"shorter than a header", BcdTest::Bytes(31, 0), 0x390030},
      {"size field off by one", badSize, 0x390030},
      {"reserved word set", badReserved, 0x390030},
      {"type 6 shorter than a partition", BcdTest::Device(6, 0, 40), 0x390031},
      {"type 6 of no known style", oddStyle, 0x390031},
      {"type 2 in GPT style", type2Gpt, 0x390033},
      {"type 2 of no known style", type2Odd, 0x390031},
      {"locate form of 191 bytes", BcdTest::Nesting(8, 0, 191, 104, BcdTest::MbrPartition(2, 1, 1)), 0x390031},
      {"RAM disk of 139 bytes", BcdTest::Nesting(0, 1, 139, 52, BcdTest::MbrPartition(2, 1, 1)), 0x390031},
      {"nested header broken", BcdTest::Nesting(8, 0, 192, 104, BcdTest::Bytes(88, 0)), 0x390030},
      {"boot device", BcdTest::Device(5, 0, 32), 0x390030},
      {"type 6 with flags", BcdTest::Device(6, 2, 88), 0x390030},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qir::BcdBytes element = BcdAsChars(c.element);
    EXPECT_EQ(qir::UpdateBcdDevice(element, UpdateSignature()).Code(), c.code);
    // Nothing set: the element is not looked at.
    EXPECT_FALSE(qir::UpdateBcdDevice(element, qir::BootDeviceInfo()).Failed());
  }
}

TEST(BcdDevice, NestedUpdatesLandInsideAndFailuresLeaveTheOuterBytes) {
  const BcdTest::Bytes inner = BcdTest::MbrPartition(2, 1, 1);
  // The inner element ends at byte 192, so this form has 8 bytes after it, which the update has to
  // accept.
  qir::BcdBytes located = BcdAsChars(BcdTest::Nesting(8, 0, 200, 104, inner));
  ASSERT_FALSE(qir::UpdateBcdDevice(located, UpdateSignature()).Failed());
  qir::BootDeviceInfo read;
  qir::ParseBcdDevice(located, read);
  EXPECT_TRUE(read.hasDiskSignature && read.hasPartitionNumber);
  EXPECT_EQ(read.diskSignature, 0x55667788u);
  EXPECT_EQ(read.partitionNumber, 1u);
  qir::BcdBytes before = located;
  qir::BootDeviceInfo mixed = UpdateSignature();
  // Type 2 names its partition by number and has no place for a start. The signature would fit,
  // but the record is refused whole, so not even that field may be written.
  mixed.hasPartitionStart = true;
  EXPECT_EQ(qir::UpdateBcdDevice(located, mixed).Code(), 0x390032u);
  EXPECT_EQ(located, before);
}

TEST(BcdDevice, BuildsMakeOnlyPartitionDevices) {
  // The text shows flags and type as one 64-bit number, flags in the upper half: type 6 with flags
  // 1 gives 4294967296 + 6 = 4294967302.
  const struct {
    uint32_t type;
    uint32_t flags;
    const char* shown;  // the number message 4584 shows, "" when built
  } cases[] = {{2, 0, ""}, {6, 0, ""}, {5, 0, "5"}, {8, 0, "8"}, {6, 1, "4294967302"}, {0, 1, "4294967296"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.flags));
    // Five bytes that are no device: a build has to replace them all, and a refusal has to leave
    // them in place.
    qir::BcdBytes bytes(5, 'x');
    const Common::Error e = qir::BuildBcdDevice(bytes, c.type, c.flags, 0, 1);
    if (*c.shown == '\0') {
      ASSERT_FALSE(e.Failed());
      ASSERT_EQ(bytes.size(), 88u);
      EXPECT_TRUE(qir::IsValidBcdDevice(bytes));
      EXPECT_EQ(Common::GetLE32(reinterpret_cast<const uint8_t*>(bytes.data()) + 16), c.type);
      EXPECT_EQ(Common::GetLE32(reinterpret_cast<const uint8_t*>(bytes.data()) + 52), 1u);
      continue;
    }
    EXPECT_EQ(e.Code(), 0x390030u);
    EXPECT_EQ(Common::ToUtf8(e.Text()), std::string("BCD device data type '") + c.shown + "' is not supported.");
    EXPECT_EQ(bytes, qir::BcdBytes(5, 'x'));
  }
}

}  // namespace
