/*
 * Checks how HFSPlusString converts text to its stored form and back, and how the file's free
 * functions classify special names. Names go in through text, raw bytes, attribute keys or
 * generated numbers, and are checked through length, single units, text or the whole raw buffer.
 * Refusals are compared as codes through CodeOf, where 0 means the call succeeded. Each test
 * builds its own names, so the tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "btree_test_support.h"
#include "common/endian.h"
#include "common/file.h"
#include "fsdrivers/hfsplus/hfsplus_names.h"

namespace {

using hfsplus::HFSPlusString;
using hfsplus_test::CodeOf;

std::u16string Units(size_t n, char16_t c = u'a') { return std::u16string(n, c); }

TEST(HfsPlusNames, BuildLengthsAndRefusals) {
  struct Case {
    std::u16string text;
    uint32_t code;
    uint16_t length;
  } cases[] = {
      {u"", 0, 0},
      {Units(255), 0, 255},
      {Units(256), Common::kErrNotSupported, 0},
      {u"HFS+ Private Data", 0, 21},
      {u"H", 0, 1},
      {u"HFS+", 0, 4},
      {u"HFS+ Private Data2", 0, 18},
  };
  for (const Case& c : cases) {
    HFSPlusString name;
    // The name starts empty, so the refused 256-unit text must leave its length at 0.
    EXPECT_EQ(CodeOf([&] { name.FromUnicode(c.text); }), c.code) << c.text.size();
    EXPECT_EQ(name.Length(), c.length) << c.text.size();
    // Only the exact folder text qualifies: 17 units of text stored as 21, because four NULs go in
    // front. The 18-unit near miss gets no prefix.
    EXPECT_EQ(name.IsPrivateDirectoryName(), c.length == 21 && c.text.size() == 17);
  }
}

TEST(HfsPlusNames, PrivateFolderStoredWithFourNulsAndShownWithout) {
  HFSPlusString name(u"HFS+ Private Data");
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(name.Unit(i), 0u);
  EXPECT_EQ(name.Unit(4), u'H');
  EXPECT_EQ(name.ToUnicode(), u"HFS+ Private Data");
  HFSPlusString fixed;
  fixed.SetPrivateDirectoryName();
  EXPECT_TRUE(fixed == name);
  // This compares the whole buffer, so units beyond the length must match too, not just the name
  // itself.
  EXPECT_EQ(std::memcmp(fixed.Raw(), name.Raw(), hfsplus::kRawNameBytes), 0);
}

TEST(HfsPlusNames, AppendChecksPositionAndRoomIncludingThePrefix) {
  HFSPlusString name(u"ab");
  // Position 1 lies inside the two-unit name, so the append is refused and the text stays as it
  // was.
  EXPECT_EQ(CodeOf([&] { name.AppendUnicode(u"c", 1); }), Common::kErrNotSupported);
  EXPECT_EQ(name.ToUnicode(), u"ab");
  // The private-folder text takes 21 units, not 17: 234 + 21 = 255 fits,
  // 235 + 21 does not although 235 + 17 would.
  HFSPlusString room(Units(234));
  EXPECT_EQ(CodeOf([&] { room.AppendUnicode(u"HFS+ Private Data", 234); }), 0u);
  EXPECT_EQ(room.Length(), 255);
  HFSPlusString full(Units(235));
  EXPECT_EQ(CodeOf([&] { full.AppendUnicode(u"HFS+ Private Data", 235); }), Common::kErrNotSupported);
  EXPECT_EQ(full.Length(), 235);
  HFSPlusString at255(Units(255));
  // Even an empty text is refused when the start position is 255, although an append that ends at
  // 255 is accepted above.
  EXPECT_EQ(CodeOf([&] { at255.AppendUnicode(u"", 255); }), Common::kErrNotSupported);
}

TEST(HfsPlusNames, SlashAndColonSwapOnlyInTheTextConversions) {
  // Stored bytes of "a/b": shown as "a:b"; the text "a:b" stores "a/b".
  HFSPlusString fromText(u"a:b");
  EXPECT_EQ(fromText.Unit(1), u'/');
  EXPECT_EQ(fromText.ToUnicode(), u"a:b");
  HFSPlusString stored(u"x");
  uint8_t raw[hfsplus::kRawNameBytes] = {};
  // The raw form is a big-endian unit count in bytes 0 and 1, then big-endian units from byte 2.
  // AssignRaw takes the units as stored, without the swap that text input gets.
  Common::PutBE16(raw, 3);
  Common::PutBE16(raw + 2, u'a');
  Common::PutBE16(raw + 4, u':');
  Common::PutBE16(raw + 6, u'b');
  stored.AssignRaw(raw);
  EXPECT_EQ(stored.ToUnicode(), u"a/b");  // a stored ':' shows as '/'
  // Equality stays unit for unit: "a/b" and "a:b" stored differ.
  EXPECT_FALSE(stored == fromText);
  // Round trip of stored bytes through the text.
  HFSPlusString again(stored.ToUnicode());
  EXPECT_EQ(std::memcmp(again.Raw(), stored.Raw(), hfsplus::kRawNameBytes), 0);
}

TEST(HfsPlusNames, CaseMattersForEqualityAndAnEmptyNameKeepsTheText) {
  EXPECT_FALSE(HFSPlusString(u"Readme") == HFSPlusString(u"readme"));
  EXPECT_TRUE(HFSPlusString(u"readme") == HFSPlusString(u"readme"));
  std::u16string text = u"kept";
  // This overload writes into the caller's string, and an empty name must leave the earlier
  // content there.
  HFSPlusString().ToUnicode(text);
  EXPECT_EQ(text, u"kept");
}

TEST(HfsPlusNames, InodeNamesAndDecimalLimits) {
  struct Case {
    uint32_t number;
    std::u16string text;
  } cases[] = {{16, u"iNode16"}, {7, u"iNode7"}, {0, u"iNode0"}, {4294967295u, u"iNode4294967295"}};
  for (const Case& c : cases) {
    HFSPlusString name;
    name.MakeInodeName(c.number);
    EXPECT_EQ(name.ToUnicode(), c.text);
    EXPECT_EQ(name.Length(), c.text.size());
  }
  HFSPlusString name;
  // Units are indexed 0 to 254, so position 255 has no room. At 254 the single digit 9 fits, but
  // 12 writes its '1' there and then fails on the '2'. Callers can't assume the name is unchanged
  // after a failure.
  EXPECT_EQ(CodeOf([&] { name.AppendDecimal(5, 255); }), Common::kErrFileCorrupted);
  EXPECT_EQ(CodeOf([&] { name.AppendDecimal(9, 254); }), 0u);
  EXPECT_EQ(CodeOf([&] { name.AppendDecimal(12, 254); }), Common::kErrFileCorrupted);
  EXPECT_EQ(name.Unit(254), u'1');  // the digit already written stays
}

TEST(HfsPlusNames, AttributeKeyNamesBoundedAndInsideTheKey) {
  uint8_t key[14 + 2 * 300] = {};
  struct Case {
    uint16_t units;
    // The unit count sits at byte 12 and the units start at byte 14, so five units need 14 + 10 =
    // 24 bytes. Six need 26 and overrun a 24-byte key. 128 units fit their key of 270 bytes but
    // exceed the limit of 127.
    uint32_t keyBytes;
    uint32_t code;
  } cases[] = {{5, 24, 0}, {127, 14 + 254, 0}, {128, 14 + 256, Common::kErrFileCorrupted},
               {300, sizeof key, Common::kErrFileCorrupted}, {6, 24, Common::kErrFileCorrupted}};
  for (const Case& c : cases) {
    Common::PutBE16(key + 12, c.units);
    for (uint32_t i = 0; i < c.units; ++i) Common::PutBE16(key + 14 + 2 * i, u'a' + i % 26);
    HFSPlusString name;
    EXPECT_EQ(CodeOf([&] { name = HFSPlusString::FromAttributeKey(key, c.keyBytes); }), c.code) << c.units;
    if (c.code == 0) {
      EXPECT_EQ(name.Length(), c.units);
    }
  }
}

TEST(HfsPlusNames, HiddenAndDotNames) {
  struct Case {
    std::u16string text;
    uint32_t parent;
    bool journal, hidden, dot;
  } cases[] = {
      {u".journal", 2, true, true, false},       {u".journal", 17, false, false, false},
      {u".Journal", 2, false, false, false},     {u".journal_info_block", 2, true, true, false},
      {u"HFS+ Private Data", 30, false, true, false}, {u".", 2, false, false, true},
      {u"..", 5, false, false, true},            {u"...", 5, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hfsplus::IsJournalFileName(c.text, c.parent), c.journal);
    // Journal names are hidden only under parent 2 and match case exactly, while the private
    // folder name is hidden under parent 30 as well. Dot names are not reported as hidden.
    EXPECT_EQ(hfsplus::IsHiddenName(c.text, c.parent), c.hidden);
    EXPECT_EQ(hfsplus::IsDotOrDotDot(c.text), c.dot);
  }
}

}  // namespace
