// Block 0 and map entries between disk bytes and their host-order structs.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/schemes/apple/apple_map_codec.h"

namespace {

namespace APT = Fdisk::ApplePT;

// Literal expectations catch a wrong offset or byte order, which the round trip alone would miss
// if decoding and encoding shared the mistake.
TEST(AppleMapCodec, FieldsAreBigEndianAtTheirOffsetsAndRoundTrip) {
  std::vector<uint8_t> bytes(512, 0);
  // The odd step 7 gives 256 consecutive bytes distinct values modulo 256, so a value tells its
  // offset: 0xB9 is 185 = 136 * 7 + 1 - 768, which puts diskSignature at byte 136.
  for (size_t i = 0; i < APT::kEntrySize; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  std::memcpy(&bytes[0], "PM", 2);
  // The type field is 32 bytes from 48. Its NUL lands on 57, leaving the junk at 58-61 and the
  // pattern up to 79 for the decoder to drop.
  std::memcpy(&bytes[48], "Apple_HFS\0junk", 14);
  const APT::ApplePartitionEntry entry = APT::DecodeEntry(bytes.data());
  EXPECT_EQ(entry.signature, APT::kEntrySignature);
  EXPECT_EQ(entry.mapEntries, 0x1D242B32u);  // bytes 4-7: 29, 36, 43, 50
  EXPECT_EQ(entry.start, (uint32_t{57} << 24) | (64u << 16) | (71u << 8) | 78u);
  EXPECT_STREQ(entry.type, "Apple_HFS");
  EXPECT_EQ(entry.type[10], 0) << "type bytes after the NUL read as zeros";
  EXPECT_EQ(entry.diskSignature, (uint32_t{0xB9} << 24) | (0xC0u << 16) | (0xC7u << 8) | 0xCEu);
  EXPECT_TRUE(!entry.IsFree());

  std::vector<uint8_t> out(512, 0);
  APT::EncodeEntry(entry, out.data());
  std::vector<uint8_t> expected(bytes);
  std::memset(&expected[58], 0, 48 + 32 - 58);  // what followed the type's NUL
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 140), std::vector<uint8_t>(expected.begin(), expected.begin() + 140));
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 140, out.end()), std::vector<uint8_t>(372, 0)) << "nothing past 140";

  // A full-width type has no NUL and keeps all 32 bytes.
  APT::ApplePartitionEntry wide;
  std::memset(wide.type, 'T', sizeof wide.type);
  APT::EncodeEntry(wide, out.data());
  // memcmp, since a string comparison would run past a field without a NUL.
  EXPECT_EQ(std::memcmp(APT::DecodeEntry(out.data()).type, wide.type, 32), 0);

  // All 26 bytes are nonzero and must come back, so the fields together cover the whole range. The
  // signature 0xA0A1 is decoded as it stands.
  std::vector<uint8_t> zero(26);
  for (size_t i = 0; i < zero.size(); ++i) zero[i] = static_cast<uint8_t>(0xA0 + i);
  const APT::BlockZero block = APT::DecodeBlockZero(zero.data());
  EXPECT_EQ(block.signature, 0xA0A1u);
  EXPECT_EQ(block.blockSize, 0xA2A3u);
  EXPECT_EQ(block.blockCount, 0xA4A5A6A7u);
  std::vector<uint8_t> back(26, 0);
  APT::EncodeBlockZero(block, back.data());
  EXPECT_EQ(back, zero);
}

TEST(AppleTypeNames, CompareAndCopyOverThirtyTwoBytes) {
  EXPECT_STREQ(APT::kApplePartitionTypeNames[0], "Apple_partition_map");
  EXPECT_STREQ(APT::kHfsType, "Apple_HFS");
  EXPECT_STREQ(APT::kFreeType, "Apple_Free");
  const char full[] = "Apple_Type_Of_Exactly_32_Chars__";
  ASSERT_EQ(std::strlen(full), 32u);
  const APT::ApplePartitionType type(full);
  EXPECT_EQ(std::memcmp(type.name, full, 32), 0) << "no terminating NUL";
  EXPECT_TRUE(APT::SameTypeName(type.name, full));
  // One character shorter: the names part only at index 31, NUL against underscore, so the last of
  // the 32 bytes must count.
  EXPECT_FALSE(APT::SameTypeName(type.name, "Apple_Type_Of_Exactly_32_Chars_"));
  const APT::ApplePartitionType copy(type);
  EXPECT_TRUE(copy == type);
  // A prefix is no match: index 9 holds NUL in one name and X in the other.
  EXPECT_FALSE(APT::ApplePartitionType("Apple_HFS") == APT::ApplePartitionType("Apple_HFSX"));
}

}  // namespace
