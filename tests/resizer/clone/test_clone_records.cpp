// The record container of the clone stream, its two value encodings and the
// translation of carrier failures.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/error.h"
#include "resizer/clone/clone_records.h"
#include "tests/resizer/clone/clone_testing.h"
#include "tests/support/error_testing.h"

namespace {

using CloneTesting::Bytes;
using CloneTesting::Container;
using CloneTesting::Hex;
using resizer::RecordReader;
using resizer::RecordWriter;
using TestSupport::CodeOf;

// A reader answers with this code when the container's own structure is broken, and with the next
// one when the container parses but holds a value or record this reader cannot take in.
constexpr uint32_t kCorrupt = 0x70020;
constexpr uint32_t kNewer = 0x7001F;
constexpr uint32_t kInternal = 0x70001;

Bytes Filled(size_t n, uint8_t value) { return Bytes(n, value); }

// Trailing zero bytes never reach the stream, so a stored value does not tell how wide its field
// was. The reader's caller supplies the width and Get puts the zeros back.
TEST(CloneRecords, ValuesAreStoredTrimmedWithTheirLengthFormAndReadBackWhole) {
  struct Case {
    const char* name;
    Bytes value;
    bool writeEmpty;
    // The id is two bytes, low byte first. A length up to 127 is one byte; a longer one sets the
    // top bit of the first byte, which carries the high seven bits, and the low byte follows. So
    // 128 is 80 80, 256 is 81 00 (1 * 256 + 0), and 32767 is FF FF, the most fifteen bits can
    // hold.
    Bytes head;  // id and length as serialized; empty when nothing is stored
    size_t kept;
  };
  // This is a little-endian 64-bit 5: seven of its eight bytes are trailing zeros, so a single
  // byte is stored.
  Bytes five(8, 0);
  five[0] = 5;
  const Case cases[] = {
      {"u64 five takes one byte", five, false, {0x02, 0x00, 0x01}, 1},
      {"inner zeros stay, trailing go", {1, 0, 2, 0, 0}, false, {0x02, 0x00, 0x03}, 3},
      {"all zero is left out", {0, 0, 0, 0}, false, {}, 0},
      {"all zero on request is a flag", {0, 0, 0, 0}, true, {0x02, 0x00, 0x00}, 0},
      {"127 bytes take a one-byte length", Filled(127, 0xAA), false, {0x02, 0x00, 0x7F}, 127},
      {"128 bytes take a two-byte length", Filled(128, 0xAA), false, {0x02, 0x00, 0x80, 0x80}, 128},
      {"256 bytes", Filled(256, 0x11), false, {0x02, 0x00, 0x81, 0x00}, 256},
      {"32767 bytes is the largest", Filled(32767, 0x5A), false, {0x02, 0x00, 0xFF, 0xFF}, 32767},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordWriter writer;
    writer.Add(2, c.value.data(), static_cast<uint32_t>(c.value.size()), c.writeEmpty);
    const Bytes serialized = writer.Serialize();
    ASSERT_EQ(serialized.size(), c.head.empty() ? 0 : c.head.size() + c.kept);
    // An all-zero value without writeEmpty leaves no record, and Parse refuses an empty container,
    // so there is nothing to read back.
    if (c.head.empty()) continue;
    EXPECT_EQ(Hex(Bytes(serialized.begin(), serialized.begin() + c.head.size())), Hex(c.head));
    EXPECT_EQ(0, std::memcmp(serialized.data() + c.head.size(), c.value.data(), c.kept));

    RecordReader reader;
    reader.Parse(serialized.data(), static_cast<uint32_t>(serialized.size()));
    // The 0xCC filling would show through wherever Get failed to restore a dropped zero.
    Bytes back(c.value.size(), 0xCC);
    EXPECT_TRUE(reader.Get(2, back.data(), static_cast<uint32_t>(back.size())));
    EXPECT_EQ(Hex(back), Hex(c.value));
    // This throws if a required record was left unread, so it also proves that Get marked record 2
    // as consumed.
    reader.CheckAllConsumed();
  }
}

TEST(CloneRecords, WriterRefusesIdsAndValuesBeyondTheFormat) {
  const Bytes big = Filled(32768, 1);
  // The 32767 limit applies to what remains after trimming: 40000 bytes go in, but the last 7233
  // are zeros and fall away. The other buffer has one nonzero byte too many and nothing to trim.
  Bytes trimmedToLimit = Filled(32767, 1);
  trimmedToLimit.resize(40000, 0);
  struct Case {
    uint32_t id;
    const Bytes* value;
    const char* text;  // empty: accepted
  };
  const Case cases[] = {
      {65535, &trimmedToLimit, ""},
      {65536, &trimmedToLimit, "Internal error: invalid record id"},
      {7, &big, "Internal error: record is greater then 32K"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    RecordWriter writer;
    EXPECT_EQ(CloneTesting::ThrownText([&] {
                writer.Add(c.id, c.value->data(), static_cast<uint32_t>(c.value->size()), false);
              }),
              c.text);
  }
}

TEST(CloneRecords, SerializeSortsByIdAndRefusesARepeatedId) {
  RecordWriter writer;
  // Each value is written with the same digits in hex as its id has in decimal, so a value that
  // strayed to another id is easy to spot. Added as 35, 2, 17, the records come out as 02 00 01
  // 02, 11 00 01 17 and 23 00 01 35.
  const uint8_t a = 0x35, b = 0x02, c = 0x17;
  writer.Add(35, &a, 1);
  writer.Add(2, &b, 1);
  writer.Add(17, &c, 1);
  EXPECT_EQ(writer.RecordCount(), 3u);
  EXPECT_EQ(Hex(writer.Serialize()), "020001021100011723000135");

  // Add accepts the repeated id; the clash only comes to light in Serialize, once all records are
  // gathered.
  writer.Add(2, &c, 1);
  Bytes out(writer.UsedSize(), 0xEE);
  EXPECT_EQ(CloneTesting::ThrownText([&] { writer.Serialize(out.data()); }),
            "Internal error: two records with the same id");
}

TEST(CloneRecords, ParseTakesWellFormedContainersAndRefusesEveryBrokenOne) {
  struct Case {
    const char* name;
    Bytes bytes;
    uint32_t code;
  };
  // The bytes are 02 00 04 01 02 03 04. One more byte is too short to be another record, and one
  // byte less leaves three where the length promises four.
  const Bytes single = Container({{2, {1, 2, 3, 4}}});
  Bytes trailing = single;
  trailing.push_back(0);
  Bytes truncated = single;
  truncated.pop_back();
  // Ids must rise strictly, which rules out repeats and disorder with one rule. The broken lengths
  // cover both ends: 80 alone lacks its low byte, while 80 05 announces five bytes where two
  // follow.
  const Case cases[] = {
      {"single record", single, 0},
      {"flag records and a long one", Container({{1, {}}, {5, Filled(300, 7)}, {0x9000, {}}}), 0},
      {"empty", {}, kCorrupt},
      {"one trailing byte", trailing, kCorrupt},
      {"two bytes left", {0x02, 0x00}, kCorrupt},
      {"value cut short", truncated, kCorrupt},
      {"two-byte length without its second byte", {0x02, 0x00, 0x80}, kCorrupt},
      {"two-byte length past the end", {0x02, 0x00, 0x80, 0x05, 1, 2}, kCorrupt},
      {"repeated id", Container({{2, {1}}, {2, {1}}}), kCorrupt},
      {"descending id", Container({{2, {1}}, {1, {1}}}), kCorrupt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordReader reader;
    EXPECT_EQ(CodeOf([&] { reader.Parse(c.bytes.data(), static_cast<uint32_t>(c.bytes.size())); }), c.code);
  }

  // A failed parse leaves nothing of the container before it.
  RecordReader reader;
  reader.Parse(single.data(), static_cast<uint32_t>(single.size()));
  EXPECT_EQ(reader.RecordCount(), 1u);
  EXPECT_EQ(CodeOf([&] { reader.Parse(trailing.data(), static_cast<uint32_t>(trailing.size())); }), kCorrupt);
  // The record ahead of the stray byte is complete in itself, so a parser that kept records as it
  // went would still report one here.
  EXPECT_EQ(reader.RecordCount(), 0u);
  EXPECT_FALSE(reader.HasFlag(2));
}

TEST(CloneRecords, GetFillsFieldsAndRefusesValuesWiderThanThem) {
  // Record 3 holds 0x1234 low byte first; record 1 is a flag, a record with no value bytes.
  const Bytes container = Container({{1, {}}, {2, {5}}, {3, {0x34, 0x12}}, {4, {9, 8, 7}}});
  struct Case {
    const char* name;
    uint32_t id;
    uint32_t fieldSize;
    uint32_t code;
    bool present;
    Bytes field;
  };
  // A narrow value is widened with zeros, but one wider than its field is refused as coming from a
  // newer writer instead of being cut. A null field of size 0 asks only whether the record exists;
  // a record with a value fails that question, since any value is wider than nothing.
  const Case cases[] = {
      {"one byte into eight", 2, 8, 0, true, {5, 0, 0, 0, 0, 0, 0, 0}},
      {"two bytes into two", 3, 2, 0, true, {0x34, 0x12}},
      {"two bytes into one", 3, 1, kNewer, false, {}},
      {"flag as a presence test", 1, 0, 0, true, {}},
      {"flag into a field", 1, 4, 0, true, {0, 0, 0, 0}},
      {"value as a presence test", 4, 0, kNewer, false, {}},
      {"absent zero-fills", 9, 4, 0, false, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordReader reader;
    reader.Parse(container.data(), static_cast<uint32_t>(container.size()));
    Bytes field(c.fieldSize, 0xCC);
    bool present = false;
    EXPECT_EQ(CodeOf([&] { present = reader.Get(c.id, c.fieldSize ? field.data() : nullptr, c.fieldSize); }), c.code);
    // After a refusal neither the field nor the presence flag has a defined result to compare.
    if (c.code != 0) continue;
    EXPECT_EQ(present, c.present);
    EXPECT_EQ(Hex(field), Hex(c.field));
  }
}

// Ids from 0x8000 upwards may be ignored by a reader that does not know them. Below that, an
// unread record means data the reader would silently lose, so the check refuses the container.
TEST(CloneRecords, OnlyUnreadRecordsBelowTheOptionalIdsMarkANewerWriter) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::vector<uint16_t> read;
    uint32_t code;
  };
  // The rows at 0x7FFF and 0x8000 pin the border from both sides. It makes no difference whether
  // the skipped id is a familiar one, and the last row reads 3 before 2 to show that reading order
  // is free.
  const Case cases[] = {
      {"unknown optional record", Container({{2, {1}}, {0x8001, {1, 2}}}), {2}, 0},
      {"unknown at 0x8000", Container({{0x8000, {}}}), {}, 0},
      {"unknown at 0x7FFF", Container({{2, {1}}, {0x7FFF, {1}}}), {2}, kNewer},
      {"a known record left unread", Container({{2, {1}}, {3, {1}}}), {3}, kNewer},
      {"everything read", Container({{2, {1}}, {3, {1}}}), {3, 2}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordReader reader;
    reader.Parse(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()));
    for (uint16_t id : c.read) {
      uint8_t field[4];
      EXPECT_TRUE(reader.Get(id, field, sizeof(field)));
    }
    EXPECT_EQ(CodeOf([&] { reader.CheckAllConsumed(); }), c.code);
  }
}

// The stored form is a unit count, then the low byte of each unit, then the high bytes. For a,
// U+0101 that is 02, 61 01, 00 01. Plain Latin text has only zero high bytes, which the writer
// trims, so abc is just 03 61 62 63.
TEST(CloneRecords, WideStringsRoundTripInTheirPlaneForm) {
  std::u16string long300(300, u'x');
  struct Case {
    const char* name;
    std::u16string text;
    // The text ends at its terminator or at this many units, whichever comes first, so a full
    // field needs no terminator: abcdef in three units becomes abc.
    size_t fieldUnits;
    std::string value;  // hex of the stored value; empty: no record
    std::u16string back;  // empty: 255 units of 'x'
  };
  // The count is a single byte, hence the cut at 255 units. The placeholder text in that row only
  // has to be nonempty, so that the loop does not take it for a string without a record.
  const Case cases[] = {
      {"abc", u"abc", 8, "03616263", u"abc"},
      {"high bytes", u"a\u0101", 8, "02610100" "01", u"a\u0101"},
      {"empty writes nothing", u"", 8, "", u""},
      {"cut at 255 units", long300, 301, "(checked below)", u""},
      {"cut by its field", u"abcdef", 3, "03616263", u"abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordWriter writer;
    resizer::WriteWideStringRecord(writer, 129, c.text.c_str(), c.fieldUnits);
    const Bytes serialized = writer.Serialize();
    if (c.value.empty()) {
      EXPECT_TRUE(serialized.empty());
      continue;
    }
    RecordReader reader;
    reader.Parse(serialized.data(), static_cast<uint32_t>(serialized.size()));
    const uint8_t* value = nullptr;
    uint32_t length = 0;
    ASSERT_TRUE(reader.Find(129, value, length));
    const std::string hex = Hex(Bytes(value, value + length));
    if (c.back.empty()) {
      // 255 units of 'x': the count, then 255 low bytes 0x78, no high plane.
      EXPECT_EQ(length, 256u);
      EXPECT_EQ(value[0], 255);
      EXPECT_EQ(value[255], 'x');
    } else {
      EXPECT_EQ(hex, c.value);
    }
    // A second reader starts with nothing consumed, so the string read does not lean on the Find
    // above.
    RecordReader again;
    again.Parse(serialized.data(), static_cast<uint32_t>(serialized.size()));
    // One unit more than the 255 offered to the call keeps a zero at the end, which the length
    // search below relies on.
    std::u16string back(256, u'\0');
    EXPECT_TRUE(resizer::ReadWideStringRecord(again, 129, &back[0], 255));
    back.resize(std::char_traits<char16_t>::length(back.c_str()));
    EXPECT_EQ(back, c.back.empty() ? std::u16string(255, u'x') : c.back);
  }
}

TEST(CloneRecords, InconsistentWideStringsAreCorrupt) {
  struct Case {
    const char* name;
    Bytes value;
    uint32_t maxUnits;
    uint32_t code;
    std::u16string back;
  };
  // For a count of n, between n and 2n bytes may follow. Missing high bytes count as zero, so 2,
  // h, i, 1 gives 0x0168 and a plain i. With n = 1 three trailing bytes are too many, and with n =
  // 3 two are too few.
  const Case cases[] = {
      {"empty record reads nothing", {}, 8, 0, u""},
      {"low bytes only", {2, 'h', 'i'}, 8, 0, u"hi"},
      {"part of the high plane", {2, 'h', 'i', 1}, 8, 0, u"\u0168i"},
      {"fewer bytes than units", {3, 'a', 'b'}, 8, kCorrupt, u""},
      {"more bytes than both planes", {1, 'a', 0, 7}, 8, kCorrupt, u""},
      {"more units than the target", {3, 'a', 'b', 'c'}, 2, kCorrupt, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes container = Container({{181, c.value}});
    RecordReader reader;
    reader.Parse(container.data(), static_cast<uint32_t>(container.size()));
    std::u16string back(16, u'\0');
    EXPECT_EQ(CodeOf([&] { resizer::ReadWideStringRecord(reader, 181, &back[0], c.maxUnits); }), c.code);
    back.resize(std::char_traits<char16_t>::length(back.c_str()));
    if (c.code == 0) EXPECT_EQ(back, c.back);
  }
}

TEST(CloneRecords, TransposedArraysGatherZeroHighPlanesAtTheEnd) {
  // {1, 2, 0x300} as u32: the low plane, then the second, then two zero
  // planes the writer drops.
  Bytes values = {1, 0, 0, 0, 2, 0, 0, 0, 0, 3, 0, 0};
  // The call takes the bytes per element, then the number of elements. The twelve bytes become 01
  // 02 00, 00 00 03 and six zeros, of which six bytes survive trimming.
  resizer::TransposeBytes(values.data(), 4, 3);
  RecordWriter writer;
  writer.Add(188, values.data(), static_cast<uint32_t>(values.size()));
  const Bytes serialized = writer.Serialize();
  // Three bytes are skipped: the id and a one-byte length.
  EXPECT_EQ(Hex(Bytes(serialized.begin() + 3, serialized.end())), "010200000003");

  RecordReader reader;
  reader.Parse(serialized.data(), static_cast<uint32_t>(serialized.size()));
  Bytes back(12, 0xCC);
  // The full width must be asked for, because the dropped planes have to be back in place before
  // the inverse can find each byte.
  ASSERT_TRUE(reader.Get(188, back.data(), 12));
  // Swapping the two dimensions undoes the first call.
  resizer::TransposeBytes(back.data(), 3, 4);
  EXPECT_EQ(Hex(back), "010000000200000000030000");
}

TEST(CloneRecords, TranspositionOfEveryShapeIsItsInverse) {
  struct Shape {
    uint32_t columns;
    uint32_t rows;
  };
  const Shape shapes[] = {{1, 9}, {9, 1}, {2, 2}, {4, 3}, {8, 5}, {3, 8}, {4, 1000}, {8, 4097}, {16, 16}};
  for (const Shape& s : shapes) {
    SCOPED_TRACE(std::to_string(s.columns) + "x" + std::to_string(s.rows));
    Bytes data(size_t{s.columns} * s.rows);
    // The odd factor makes any 256 neighbouring bytes all different, so a misplaced byte is
    // unlikely to match by chance.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
    const Bytes original = data;
    resizer::TransposeBytes(data.data(), s.columns, s.rows);
    // With a single row or column the byte order is already the transposed one.
    if (s.columns < 2 || s.rows < 2) {
      EXPECT_EQ(data, original);
      continue;
    }
    // Byte c of row r moves to c * rows + r. With 4 columns and 3 rows, byte 1 of row 2 goes from
    // index 9 to index 5.
    for (uint32_t r = 0; r < s.rows; ++r)
      for (uint32_t c = 0; c < s.columns; ++c)
        ASSERT_EQ(data[size_t{c} * s.rows + r], original[size_t{r} * s.columns + c]) << r << "," << c;
    resizer::TransposeBytes(data.data(), s.rows, s.columns);
    EXPECT_EQ(data, original);
  }
}

TEST(CloneRecords, CarrierFailuresBecomeTheResizersCodesWithTheCarrierAsReason) {
  struct Case {
    const char* name;
    uint32_t requested;
    uint32_t message;
    uint32_t carrier;  // 0: no carrier error
    uint32_t thrown;
    const char* text;
  };
  // Only some carrier codes replace the requested one; the rest keep the requested code and its
  // message. 0x4000D depends on the direction: it becomes a corrupt archive when the request was a
  // read error, but stays a write error when it was a write error.
  const Case cases[] = {
      {"disk full", 0x70004, 5197, 0x40004, 0x70015, "Disk is full"},
      {"out of memory", 0x70004, 5197, 0x40006, 0x70002, "Not enough memory"},
      {"corrupt file while reading", 0x70003, 5181, 0x4000D, 0x70020, "The archive is corrupted"},
      {"corrupt file while writing", 0x70004, 5197, 0x4000D, 0x70004, "Write error"},
      {"canceled", 0x70004, 5197, 0x4000F, 0x70022, "Operation canceled by user"},
      {"any other", 0x70004, 5197, 0x40003, 0x70004, "Write error"},
      {"no carrier error", 0x70004, 5197, 0, 0x70004, "Write error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Common::Error carrier =
        c.carrier == 0 ? Common::Error() : Common::Error::ErrorA(COMMON_LINE_TAG, c.carrier, "carrier");
    try {
      resizer::ThrowCarrierError(COMMON_LINE_TAG, c.requested, c.message, carrier);
      // The call must throw even when the carrier reports no error, so returning at all is a
      // failure.
      ADD_FAILURE() << "nothing thrown";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.Code(), c.thrown);
      EXPECT_EQ(Common::ToUtf8(error.Text()), c.text);
      // The carrier's code survives as the reason even when the outer code was translated; without
      // a carrier error the reason's code is 0.
      EXPECT_EQ(error.Reason().Code(), c.carrier);
    }
  }
}

}  // namespace
