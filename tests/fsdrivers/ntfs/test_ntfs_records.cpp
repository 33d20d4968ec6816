// Update sequences, FILE record headers and the bounded attribute walk.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "common/endian.h"
#include "fsdrivers/ntfs/file_record.h"
#include "fsdrivers/ntfs/update_sequence.h"
#include "tests/support/error_testing.h"

namespace {

using Common::GetLE16;
using Common::GetLE32;
using Common::PutLE16;
using Common::PutLE32;
using TestSupport::CodeOf;

constexpr uint32_t kCorrupted = 0x4000D;

// Only the header fields are set. The two bytes at the end of each 512-byte stretch stay random,
// so a caller has to stamp them or run ApplyFixups before RemoveFixups can accept the block.
std::vector<uint8_t> ProtectedBlock(uint32_t length, uint16_t arrayOffset, uint16_t count, uint16_t sequence) {
  std::vector<uint8_t> b(length);
  std::mt19937 rng(length + arrayOffset);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  PutLE16(b.data() + 4, arrayOffset);
  PutLE16(b.data() + 6, count);
  PutLE16(b.data() + arrayOffset, sequence);
  return b;
}

TEST(NtfsUpdateSequence, HeaderChecks) {
  struct Case {
    uint32_t length;
    uint16_t offset;
    // The count is one sequence number plus one word per 512-byte stretch: 3 for 1,024 bytes, 9
    // for 4,096. The array must end by the first tail at 510, so 504 + 6 = 510 passes, while 506 +
    // 6 and 494 + 18 both give 512 and fail.
    uint16_t count;
    uint16_t sequence;
    uint32_t minimum;
    uint32_t code;
  } cases[] = {
      {1024, 48, 3, 7, 42, 0},           // a 1,024-byte record
      {1024, 48, 2, 7, 42, kCorrupted},  // count one short
      {1024, 48, 4, 7, 42, kCorrupted},  // count one over
      {1024, 40, 3, 7, 42, kCorrupted},  // array below the minimum
      {1024, 40, 3, 7, 40, 0},           // index blocks allow 40
      {1024, 504, 3, 7, 42, 0},          // the highest offset allowed
      {1024, 506, 3, 7, 42, kCorrupted},
      {4096, 48, 9, 7, 42, 0},
      {4096, 494, 9, 7, 42, kCorrupted},
      {1024, 48, 3, 0, 42, kCorrupted},  // sequence number 0
      {256, 48, 1, 5, 42, 0},            // shorter than a stretch: nothing to check
      {256, 48, 2, 5, 42, kCorrupted},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> b = ProtectedBlock(c.length, c.offset, c.count, c.sequence);
    // Matching tails leave the header as the one thing tested. The length bound keeps a count that
    // is too high from writing past the block: with count 4 and 1,024 bytes the last write is at i
    // = 2.
    for (uint32_t i = 1; i < c.count && 512 * i <= c.length; ++i) PutLE16(b.data() + 512 * i - 2, c.sequence);
    EXPECT_EQ(CodeOf([&] { ntfs::RemoveFixups(b.data(), c.minimum, c.length); }), c.code)
        << c.length << " " << c.offset << " " << c.count;
  }
}

TEST(NtfsUpdateSequence, RoundTripAndWrap) {
  for (uint32_t length : {1024u, 4096u}) {
    // 0xFFFE steps to 0xFFFF, and 0xFFFF wraps to 1 because 0 is refused as a sequence number.
    for (uint16_t start : {uint16_t{1}, uint16_t{0xFFFE}, uint16_t{0xFFFF}}) {
      std::vector<uint8_t> b = ProtectedBlock(length, 48, static_cast<uint16_t>(length / 512 + 1), start);
      const std::vector<uint8_t> original = b;
      ntfs::ApplyFixups(b.data(), length);
      const uint16_t next = GetLE16(b.data() + 48);
      EXPECT_EQ(next, start == 0xFFFF ? 1 : start + 1);
      for (uint32_t i = 1; i <= length / 512; ++i) EXPECT_EQ(GetLE16(b.data() + 512 * i - 2), next);
      ntfs::RemoveFixups(b.data(), 42, length);
      // The stretches are back; the array holds their true tails.
      std::vector<uint8_t> expect = original;
      // RemoveFixups does not put the array back, so the expected block is the original with the
      // new number and the saved tails in it. For 4,096 bytes the last tail, at 4094, is saved at
      // 48 + 16 = 64.
      PutLE16(expect.data() + 48, next);
      for (uint32_t i = 1; i <= length / 512; ++i)
        PutLE16(expect.data() + 48 + 2 * i, GetLE16(original.data() + 512 * i - 2));
      EXPECT_EQ(b, expect);
    }
  }
}

TEST(NtfsUpdateSequence, TornSecondStretchKeepsTheFirstRestored) {
  std::vector<uint8_t> b = ProtectedBlock(1024, 48, 3, 9);
  PutLE16(b.data() + 50, 0x1111);
  PutLE16(b.data() + 52, 0x2222);
  PutLE16(b.data() + 510, 9);
  PutLE16(b.data() + 1022, 8);  // torn
  // Stretches are restored one after the other, so at the failure 510 already holds its saved word
  // while 1022 keeps the torn one. A caller that gets the error is left with a half-restored
  // block.
  EXPECT_EQ(CodeOf([&] { ntfs::RemoveFixups(b.data(), 42, 1024); }), kCorrupted);
  EXPECT_EQ(GetLE16(b.data() + 510), 0x1111);
  EXPECT_EQ(GetLE16(b.data() + 1022), 8);
}

// A record with one resident attribute at 0x38 and the end marker after it.
std::vector<uint8_t> RecordWithAttribute(uint32_t attrLength, uint32_t valueLength, uint16_t valueOffset) {
  std::vector<uint8_t> r(1024);
  ntfs::InitFileRecord(r.data(), 1024);
  const uint32_t first = GetLE16(r.data() + 0x14);
  uint8_t* a = r.data() + first;
  PutLE32(a, 0x80);
  PutLE32(a + 4, attrLength);
  PutLE32(a + 0x10, valueLength);
  PutLE16(a + 0x14, valueOffset);
  // The end marker after the attribute, never over it.
  const uint32_t room = attrLength < 0x20 ? 0x20 : attrLength;
  // A length of 0x20 puts the marker at 0x50 and the bytes in use at 0x58. A length of 0x1000
  // would leave the record, so the marker goes to 0x200 and the attribute reaches past the bytes
  // in use.
  const uint32_t end = room < 1024 - first - 8 ? first + room : 0x200;
  PutLE32(r.data() + end, 0xFFFFFFFF);
  PutLE32(r.data() + 0x18, end + 8);
  return r;
}

uint32_t Walk(const std::vector<uint8_t>& r) {
  ntfs::AttributeWalker walk(r.data(), static_cast<uint32_t>(r.size()));
  uint32_t n = 0;
  while (walk.Next()) ++n;
  return n;
}

TEST(NtfsFileRecord, FormatsEmptyRecords) {
  struct Case {
    uint32_t size;
    // An update sequence array at 42, the lowest start allowed here, ends at 48 (0x30) with three
    // words. With nine it ends at 60, which rounds up to 64 (0x40), a multiple of 8.
    uint16_t first;
  } cases[] = {{1024, 0x30}, {4096, 0x40}};
  for (const Case& c : cases) {
    std::vector<uint8_t> r(c.size, 0);
    ntfs::InitFileRecord(r.data(), c.size);
    EXPECT_EQ(std::memcmp(r.data(), "FILE", 4), 0);
    EXPECT_EQ(GetLE16(r.data() + 6), c.size / 512 + 1);
    EXPECT_EQ(GetLE16(r.data() + 0x14), c.first);
    EXPECT_EQ(GetLE32(r.data() + 0x18), c.first + 8u);
    EXPECT_EQ(GetLE32(r.data() + c.first), 0xFFFFFFFFu);
    EXPECT_EQ(GetLE32(r.data() + c.first + 4), 0x11477982u);
    EXPECT_EQ(GetLE16(r.data() + 0x10), 1);  // sequence 0 becomes 1
    EXPECT_EQ(GetLE16(r.data() + 0x16), 1);
    EXPECT_EQ(Walk(r), 0u);
    // Written and read back through the update sequence.
    ntfs::ApplyFixups(r.data(), c.size);
    ntfs::RemoveFixups(r.data(), 42, c.size);
    EXPECT_EQ(Walk(r), 0u);
  }
  std::vector<uint8_t> r(1024, 0);
  // A sequence number already in the buffer survives formatting, so what the buffer holds
  // beforehand matters; 0 alone is replaced.
  PutLE16(r.data() + 0x10, 77);
  ntfs::InitFileRecord(r.data(), 1024);
  EXPECT_EQ(GetLE16(r.data() + 0x10), 77);
  EXPECT_EQ(ntfs::GetMaxAttributeLength(1024, 512), 960u);
  EXPECT_EQ(ntfs::GetMaxAttributeLength(4096, 512), 4024u);
}

TEST(NtfsFileRecord, HostileHeadersEndTheWalk) {
  struct Case {
    const char* what;
    uint32_t attrLength;
    // The value must end inside the attribute: 0x18 + 4 = 0x1C fits in 0x20, 0x18 + 0x100 does
    // not. 0x18 + 0xFFFFFFF0 wraps to 8 in 32 bits and would seem to fit, yet must be refused.
    uint32_t valueLength;
    uint16_t valueOffset;
    uint32_t code;
  } cases[] = {
      {"sound", 0x20, 4, 0x18, 0},
      {"zero length", 0, 0, 0x18, kCorrupted},
      {"below 24", 16, 0, 0x18, kCorrupted},
      {"not a multiple of 8", 0x1C, 0, 0x18, kCorrupted},
      {"past bytes in use", 0x1000, 0, 0x18, kCorrupted},
      {"value outside", 0x20, 0x100, 0x18, kCorrupted},
      {"value offset wraps", 0x20, 0xFFFFFFF0u, 0x18, kCorrupted},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> r = RecordWithAttribute(c.attrLength, c.valueLength, c.valueOffset);
    EXPECT_EQ(CodeOf([&] { Walk(r); }), c.code) << c.what;
  }
  // Header fields out of the record.
  struct HeaderCase {
    const char* what;
    uint32_t at;
    uint32_t value;
    uint32_t width;
  } headers[] = {
      {"bytes in use past the record", 0x18, 2048, 4},
      {"first attribute past bytes in use", 0x14, 0x3F8, 2},
      {"first attribute inside the array", 0x14, 0x28, 2},
      {"record size differs", 0x1C, 4096, 4},
      {"name outside", 0x38 + 9, 200, 1},
  };
  for (const HeaderCase& h : headers) {
    // Every row starts from the sound record, with 0x58 bytes in use, and changes one place in it.
    // A first attribute at 0x3F8 would lie in the record but not in those 0x58 bytes.
    std::vector<uint8_t> r = RecordWithAttribute(0x20, 4, 0x18);
    if (h.width == 4) PutLE32(r.data() + h.at, h.value);
    if (h.width == 2) PutLE16(r.data() + h.at, static_cast<uint16_t>(h.value));
    if (h.width == 1) r[h.at] = static_cast<uint8_t>(h.value);
    EXPECT_EQ(CodeOf([&] { Walk(r); }), kCorrupted) << h.what;
  }
}

TEST(NtfsFileRecord, FindsByTypeNameAndVcn) {
  std::vector<uint8_t> r(1024);
  ntfs::InitFileRecord(r.data(), 1024);
  uint32_t at = GetLE16(r.data() + 0x14);
  auto add = [&](uint32_t type, const std::u16string& name, bool nonResident, uint64_t lowest, uint16_t instance) {
    uint8_t* a = r.data() + at;
    const uint32_t header = nonResident ? 0x40 : 0x18;
    // Header, name and 8 spare bytes are rounded up to a multiple of 8, as the walker demands: the
    // resident "ads" takes 24 + 6 + 8 = 38, so 40 bytes.
    const uint32_t length = (header + 2 * static_cast<uint32_t>(name.size()) + 8 + 7) & ~7u;
    std::memset(a, 0, length);
    PutLE32(a, type);
    PutLE32(a + 4, length);
    a[8] = nonResident;
    a[9] = static_cast<uint8_t>(name.size());
    PutLE16(a + 0x0A, static_cast<uint16_t>(header));
    PutLE16(a + 0x0E, instance);
    for (size_t i = 0; i < name.size(); ++i) PutLE16(a + header + 2 * i, name[i]);
    if (nonResident) {
      Common::PutLE64(a + 0x10, lowest);
      Common::PutLE64(a + 0x18, lowest);
      PutLE16(a + 0x20, static_cast<uint16_t>(header + 2 * name.size()));
    } else {
      PutLE16(a + 0x14, static_cast<uint16_t>(header + 2 * name.size()));
    }
    at += length;
    PutLE32(r.data() + at, 0xFFFFFFFF);
    PutLE32(r.data() + 0x18, at + 8);
  };
  add(0x30, u"", false, 0, 1);
  add(0x80, u"ads", false, 0, 2);
  add(0x80, u"", true, 0, 3);
  add(0x80, u"", true, 5, 4);
  // Same type, name and VCN as the one before: without an instance the first is found, and
  // instance 6 picks this one.
  add(0x80, u"", true, 5, 6);
  // An instance of -1 asks for any; as a result, -1 means not found.
  auto find = [&](uint32_t type, const std::u16string& name, uint64_t vcn, int32_t instance) -> int {
    const uint8_t* a = ntfs::FindAttributeInRecord(r.data(), 1024, type, name, vcn, instance);
    return a ? ntfs::AttrInstance(a) : -1;
  };
  EXPECT_EQ(find(0x80, u"", 0, -1), 3);   // the unnamed one, never the named
  EXPECT_EQ(find(0x80, u"ads", 0, -1), 2);
  EXPECT_EQ(find(0x80, u"ADS", 0, -1), -1);  // exact names
  EXPECT_EQ(find(0x80, u"ads", 5, -1), -1);  // resident only at VCN 0
  EXPECT_EQ(find(0x80, u"", 5, -1), 4);
  EXPECT_EQ(find(0x80, u"", 5, 6), 6);
  // Type 0x40 would stand between two attributes and 0x90 after the last, so a miss is tried in
  // both places.
  EXPECT_EQ(find(0x40, u"", 0, -1), -1);
  EXPECT_EQ(find(0x90, u"", 0, -1), -1);
}

}  // namespace
