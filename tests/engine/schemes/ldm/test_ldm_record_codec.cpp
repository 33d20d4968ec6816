// Records and their VBLK fragments: the element encodings, how bodies split
// over fragments, gathering in any order, and that what is written reads
// back the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "common/endian.h"
#include "engine/schemes/ldm/ldm_dg_access.h"
#include "engine/schemes/ldm/ldm_record_codec.h"
#include "tests/engine/schemes/ldm/ldm_test_image.h"

namespace {

using Fdisk::LdmRecordCodec;
using Fdisk::LdmRecordData;
using Fdisk::VblkBlock;

// Copies the rig's blocks into the codec's block type, 128 bytes each, with the headers included.
std::vector<VblkBlock> ToBlocks(const std::vector<LdmRig::Block>& in) {
  std::vector<VblkBlock> out;
  for (const LdmRig::Block& b : in) {
    VblkBlock k{};
    std::memcpy(k.data(), b.data(), 128);
    out.push_back(k);
  }
  return out;
}

// The body bytes of encoded fragments, in order (fragment 0 from 0x18).
std::vector<uint8_t> BodyOf(const std::vector<VblkBlock>& blocks) {
  // Joins the fragments the way a reader does. The first one has 24 bytes of header and gives 104
  // body bytes, the later ones have 16 and give 112. The length stands in the first fragment alone
  // and cuts off the padding of the last, so `blocks` must not be empty.
  std::vector<uint8_t> out;
  uint32_t length = Common::GetBE32(blocks[0].data() + 0x14);
  for (size_t f = 0; f < blocks.size(); ++f)
    for (size_t i = f == 0 ? 0x18 : 0x10; i < 128; ++i) out.push_back(blocks[f][i]);
  out.resize(length);
  return out;
}

// A sub-disk whose column is the one thing that varies: a column other than 0 needs a flag and
// extra bytes, column 0 needs neither.
LdmRecordData SubDisk(uint32_t column) {
  LdmRecordData d;
  d.kind = LdmRecordData::kSubDisk;
  d.revision = 3;
  d.rid = 7;
  std::strcpy(d.name, "Disk1-01");
  d.subDisk.size = 300;
  d.subDisk.column = column;
  return d;
}

// A number is a width byte followed by that many bytes, highest first. 300 is 0x012C and goes out
// as 02 01 2C, and 0 is the width byte alone. Widths between 4 and 8 are not written: 2^32 would
// fit in five bytes but takes eight.
TEST(LdmRecordCodec, NumbersTakeTheShortestListedWidth) {
  struct Case {
    uint64_t value;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {0, {0x00}},
      {300, {0x02, 0x01, 0x2C}},
      {0xFFFFFFFFull, {0x04, 0xFF, 0xFF, 0xFF, 0xFF}},
      {1ull << 32, {0x08, 0, 0, 0, 1, 0, 0, 0, 0}},
      {0x123456, {0x03, 0x12, 0x34, 0x56}},
  };
  for (const Case& c : cases) {
    LdmRecordData d;
    d.kind = 9;  // only RID and name are written
    d.rid = c.value;
    LdmRecordCodec codec;
    std::vector<uint8_t> body = BodyOf(codec.Encode(d));
    std::vector<uint8_t> want = c.bytes;
    want.push_back(0);  // the empty name
    EXPECT_EQ(body, want) << c.value;
  }
}

TEST(LdmRecordCodec, ReadsAnyWidthAndKeepsTheLowBits) {
  // RID with nine bytes, then a 32-bit volume number with five bytes.
  LdmRig::Body b;
  // Nine bytes are one more than a 64-bit value holds. The leading 01 drops out and 02 to 09
  // remain. In the same way the five bytes 01 00 00 00 07 leave 7 in the 32-bit volume number.
  b.Byte(9).Raw("\x01\x02\x03\x04\x05\x06\x07\x08\x09", 9).Str("V");
  b.Str("gen").Str("").Raw("ACTIVE\0\0\0\0\0\0\0\0", 14).Byte(3);
  b.Byte(5).Raw("\x01\x00\x00\x00\x07", 5);
  // The rest of the volume body has to be present and in order, as `size` is found by reading past
  // everything before it. The value 10 here proves that both wide numbers were consumed in full.
  b.U32(0x11).Var(1).U64(1).U64(2).Var(10).Var(0);
  LdmRecordCodec codec;
  LdmRecordData d = codec.Decode(ToBlocks(LdmRig::Fragments(1, 0, 3, 1, b)));
  EXPECT_EQ(d.rid, 0x0203040506070809ull);
  EXPECT_EQ(d.volume.number, 7u);
  EXPECT_EQ(d.volume.size, 10u);
}

// Texts longer than their field are cut but read past in full. The name keeps 31 of 40 characters,
// the state 14 of 20, and type and parent behind them still come out right. If reading went on
// from the cut length, they would be taken from leftover text.
TEST(LdmRecordCodec, LongTextsAreCutToTheirFields) {
  LdmRig::Body b;
  b.Var(3).Str(std::string(40, 'n')).Str(std::string(20, 's')).Byte(2).U32(0).Var(1).U64(1).U64(0).Var(1).Var(0);
  LdmRecordCodec codec;
  LdmRecordData d = codec.Decode(ToBlocks(LdmRig::Fragments(1, 0, 3, 2, b)));
  EXPECT_EQ(std::string(d.name), std::string(31, 'n'));
  EXPECT_EQ(std::string(d.plex.state), std::string(14, 's'));
  EXPECT_EQ(d.plex.type, 2);
  EXPECT_EQ(d.plex.parentRid, 1u);
}

// Pins the fragment limits at 104 and 216 body bytes, with lengths just below, at and above them,
// and checks that the texts keep their length on the way back.
TEST(LdmRecordCodec, BodiesOfOneHundredFourAndFiveBytesTakeTwoFragments) {
  for (uint32_t length : {104u, 105u, 103u, 216u, 217u}) {
    // A kind the codec does not know writes RID and name only: the name
    // length sets the body length (1 byte RID 0, 1 length byte, the text).
    LdmRecordData d;
    d.kind = 6;
    uint32_t text = length - 2;
    if (text > 31) {
      // Longer bodies through a volume's hint text.
      d.kind = LdmRecordData::kVolume;
      d.revision = 3;
      LdmRecordCodec probe;
      // Encoding the volume without a hint gives the base length. The hint then adds its text and
      // one length byte, hence the - 1, so the body ends at exactly `length` bytes.
      std::vector<uint8_t> base = BodyOf(probe.Encode(d));
      uint32_t hint = length - static_cast<uint32_t>(base.size()) - 1;
      std::memset(d.volume.hint, 'h', hint);
    } else {
      std::memset(d.name, 'x', text);
    }
    LdmRecordCodec codec;
    std::vector<VblkBlock> blocks = codec.Encode(d);
    // A body that fills its fragments exactly still takes one more. The first fragment holds 104
    // bytes, yet 104 needs two fragments and 103 one, and in the same way 216 = 104 + 112 needs
    // three.
    size_t want = length < 104 ? 1 : length < 216 ? 2 : 3;
    EXPECT_EQ(blocks.size(), want) << length;
    EXPECT_EQ(Common::GetBE32(blocks[0].data() + 0x14), length) << length;
    // Encode leaves the first 16 bytes of each block at zero. Signature, numbers and fragment
    // position are for the caller to fill in.
    for (const VblkBlock& b : blocks)
      for (int i = 0; i < 0x10; ++i) EXPECT_EQ(b[i], 0) << length;
    LdmRecordData back = codec.Decode(blocks);
    EXPECT_EQ(std::strlen(back.volume.hint) + std::strlen(back.name), std::strlen(d.volume.hint) + std::strlen(d.name))
        << length;
  }
}

// Encode raises the revision and adds flag bits as far as the record's values need them, but takes
// nothing away. A type lifts a volume from revision 3 to 4, a GUID to 5, and a record already at 5
// stays there with both empty.
TEST(LdmRecordCodec, NormalisesRevisionsAndFlagsOnlyUpward) {
  struct Case {
    const char* what;
    LdmRecordData record;
    uint8_t revision;
    uint8_t flags;
  };
  std::vector<Case> cases;
  {
    LdmRecordData v;
    v.kind = LdmRecordData::kVolume;
    v.revision = 3;
    v.volume.partitionType = 7;
    // The case takes a copy of the record, so the GUID set next changes the second case and not
    // this one.
    cases.push_back({"volume with type", v, 4, 0});
    v.volume.guid[3] = 1;
    cases.push_back({"volume with type and GUID", v, 5, 0});
    LdmRecordData w;
    w.kind = LdmRecordData::kVolume;
    w.revision = 5;
    cases.push_back({"revision 5 stays", w, 5, 0});
    // The value 0 alone would not ask for the field. The flag bit set beforehand does, and it must
    // survive encoding.
    w.volume.number20 = 0;
    w.flags = 0x20;
    cases.push_back({"bit kept for a zero number", w, 5, 0x20});
  }
  cases.push_back({"sub-disk column 0", SubDisk(0), 3, 0});
  cases.push_back({"sub-disk column 2", SubDisk(2), 3, 0x08});
  {
    LdmRecordData g;
    g.kind = LdmRecordData::kDiskGroup;
    g.revision = 3;
    // One non-zero number of the pair is enough for the bit 0x08, and the 5 adds 0x01, together
    // 0x09.
    g.group.number08b = 1;
    g.group.number01 = 5;
    cases.push_back({"group numbers", g, 3, 0x09});
  }
  for (const Case& c : cases) {
    LdmRecordCodec codec;
    std::vector<VblkBlock> blocks = codec.Encode(c.record);
    // The revision is the upper half of byte 0x13, which it shares with the record kind. The flags
    // have byte 0x12 to themselves.
    EXPECT_EQ(blocks[0][0x13] >> 4, c.revision) << c.what;
    EXPECT_EQ(blocks[0][0x12], c.flags) << c.what;
  }
  // Revision 5 writes the word and the 16 bytes even when both are zero.
  LdmRecordData v5;
  v5.kind = LdmRecordData::kVolume;
  v5.revision = 5;
  LdmRecordData v3 = v5;
  v3.revision = 3;
  // 4 bytes for the word and 16 for the GUID make the 20.
  EXPECT_EQ(BodyOf(LdmRecordCodec().Encode(v5)).size(), BodyOf(LdmRecordCodec().Encode(v3)).size() + 20);
  // The column index goes out as 01 02 at the end of the body.
  std::vector<uint8_t> body = BodyOf(LdmRecordCodec().Encode(SubDisk(2)));
  // A number in the usual form, width 1 and then the value 2. Being last in the body, it can be
  // checked from the end.
  EXPECT_EQ(body[body.size() - 2], 1);
  EXPECT_EQ(body.back(), 2);
}

// The flags 0x29 are 0x20, 0x08 and 0x01. The numbers behind 0x20 and 0x01 are plain four-byte
// values without a width byte, so 7 takes 00 00 00 07 and not 01 07. Writing them in the shorter
// form would change records that had just been read.
TEST(LdmRecordCodec, GroupNumbersBehindFlags20And01StayFourBytes) {
  LdmRig::Body b = LdmRig::GroupBody(9, "Dg0", "2b7c0f10-1111-4222-8333-444455556666");
  b.U32(0x10203040).U32(7);  // as Windows writes them
  std::vector<VblkBlock> blocks = ToBlocks(LdmRig::Fragments(3, 0x29, 3, 5, b));
  LdmRecordCodec codec;
  LdmRecordData d = codec.Decode(blocks);
  EXPECT_EQ(d.group.number20, 0x10203040u);
  EXPECT_EQ(d.group.number01, 7u);
  EXPECT_EQ(d.group.number08a, 0xFFFFFFFFu);
  std::vector<VblkBlock> again = codec.Encode(d);
  ASSERT_EQ(again.size(), blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i)
    EXPECT_EQ(std::vector<uint8_t>(again[i].begin() + 16, again[i].end()),
              std::vector<uint8_t>(blocks[i].begin() + 16, blocks[i].end()));
}

// Decode goes by the fragment number in each block and not by the position in the list. The
// 200-character hint makes the record long enough for three fragments, so a wrong order would tear
// the hint apart.
TEST(LdmRecordCodec, FragmentsDecodeTheSameInAnyOrder) {
  LdmRecordData v;
  v.kind = LdmRecordData::kVolume;
  v.revision = 5;
  v.rid = 0x1234;
  std::strcpy(v.name, "Volume1");
  std::memset(v.volume.hint, 'q', 200);
  v.volume.size = 1ull << 40;
  LdmRecordCodec codec;
  std::vector<VblkBlock> blocks = codec.Encode(v);
  ASSERT_EQ(blocks.size(), 3u);
  // Encode does not set the fragment number, so it is added here. With three zeros Decode could
  // not tell the shuffled blocks apart.
  for (size_t f = 0; f < blocks.size(); ++f) Common::PutBE16(blocks[f].data() + 0x0C, static_cast<uint16_t>(f));
  LdmRecordData straight = codec.Decode(blocks);
  std::vector<VblkBlock> shuffled = {blocks[2], blocks[0], blocks[1]};
  EXPECT_EQ(codec.Decode(shuffled), straight);
  EXPECT_EQ(straight.volume.size, 1ull << 40);
  EXPECT_EQ(std::string(straight.volume.hint), std::string(200, 'q'));
}

TEST(LdmRecordCodec, StopsAtTheLastGatheredBlock) {
  // A plex whose stripe fields lie in a fragment that was not gathered.
  LdmRig::Body b = LdmRig::PlexBody(5, "Volume1-01", 1, 2, 4);
  b.Var(128).Var(2);
  std::vector<LdmRig::Block> all = LdmRig::Fragments(2, 0x10, 3, 2, b);
  ASSERT_EQ(all.size(), 1u);
  // Claim a text of 200 bytes where the spare number stands: it runs past
  // the only block.
  LdmRig::Body cut = LdmRig::PlexBody(5, "Volume1-01", 1, 2, 4);
  // The spare number is the last byte of the body, so removing one byte and adding another keeps
  // the body length while turning it into a false length byte.
  cut.b.pop_back();
  cut.Byte(200);
  std::vector<VblkBlock> blocks = ToBlocks(LdmRig::Fragments(2, 0x12, 3, 2, cut));
  LdmRecordData d = LdmRecordCodec().Decode(blocks);
  // Fields read before the overrun keep their values, such as parent 4. The stripe fields behind
  // it stay 0 although flag 0x10 announces them.
  EXPECT_EQ(d.kind, 2u);
  EXPECT_EQ(d.plex.parentRid, 4u);
  EXPECT_EQ(d.plex.stripeSize, 0u);
  EXPECT_EQ(d.plex.columnCount, 0u);
  // With no blocks there is nothing to read, and the result is a default record and not an error.
  EXPECT_EQ(LdmRecordCodec().Decode({}), LdmRecordData());
}

// The plex body is the one for revision 3 but is labelled 4, which the codec does not list for
// this kind. RID and name are read first and survive, while the parent stays 0 although the body
// says 4. A caller must not take such a record for a complete one.
TEST(LdmRecordCodec, UnlistedRevisionsKeepOnlyTheHeaderFields) {
  LdmRig::Body b = LdmRig::PlexBody(5, "Volume1-01", 1, 2, 4);
  LdmRecordData d = LdmRecordCodec().Decode(ToBlocks(LdmRig::Fragments(2, 0, 4, 2, b)));
  EXPECT_EQ(d.kind, 2u);
  EXPECT_EQ(d.revision, 4);
  EXPECT_EQ(d.rid, 5u);
  EXPECT_STREQ(d.name, "Volume1-01");
  EXPECT_EQ(d.plex.parentRid, 0u);
}

// The same 16 bytes give different texts by kind. For a disk the first three groups are
// byte-swapped, so 00 11 22 33 becomes 33221100. For a group the bytes are printed in the order in
// which they stand.
TEST(LdmRecordCodec, RevisionFourGuidsGiveTheirTexts) {
  const uint8_t g[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                         0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  LdmRig::Body disk;
  disk.Var(4).Str("Disk1").Raw(g, 16).Raw(g, 16).Str("").U32(0).U64(9);
  LdmRecordData d = LdmRecordCodec().Decode(ToBlocks(LdmRig::Fragments(1, 0, 4, 4, disk)));
  EXPECT_STREQ(d.disk.guidText, "33221100-5544-7766-8899-aabbccddeeff");
  LdmRig::Body group;
  group.Var(4).Str("Dg0").Raw(g, 16).Raw(g, 16).U32(0).U64(9);
  d = LdmRecordCodec().Decode(ToBlocks(LdmRig::Fragments(1, 0, 4, 5, group)));
  EXPECT_STREQ(d.group.guidText, "00112233-4455-6677-8899-aabbccddeeff");
  // Written back, the 16 bytes stand where they stood.
  std::vector<VblkBlock> again = LdmRecordCodec().Encode(d);
  // The body starts at 0x18. The RID 4 takes a width byte and a value byte, the name a length byte
  // and the 3 characters of "Dg0", and then the GUID follows.
  EXPECT_EQ(std::memcmp(again[0].data() + 0x18 + 1 + 1 + 1 + 3, g, 16), 0);
}

// Records built from random field values decode to themselves.
TEST(LdmRecordCodec, DecodingAnEncodingGivesTheRecord) {
  // A fixed seed gives the same records on each run with the same library, so the round number in
  // a failure message is enough to find the case again.
  std::mt19937_64 random(71);
  // Picks a bit width first and then masks the value to it, so small and large numbers both turn
  // up. Plain 64-bit random values would almost all need the full eight bytes. Width 64 is handled
  // apart because shifting by 64 is undefined.
  auto number = [&random](int bits) {
    uint64_t v = random();
    int width = static_cast<int>(random() % bits) + 1;
    return width >= 64 ? v : v & ((1ull << width) - 1);
  };
  // At most capacity - 1 characters are written, so the last byte of the field is left for the
  // terminator. Length 0 is possible and covers empty texts.
  auto text = [&random](char* field, size_t capacity) {
    size_t n = random() % capacity;
    for (size_t i = 0; i < n; ++i) field[i] = static_cast<char>('a' + random() % 26);
  };
  for (int round = 0; round < 300; ++round) {
    LdmRecordData d;
    // Goes through kinds 1 to 5 in turn, 60 rounds for each.
    d.kind = static_cast<uint32_t>(1 + round % 5);
    d.rid = number(64);
    text(d.name, sizeof d.name);
    switch (d.kind) {
      case LdmRecordData::kVolume: {
        d.revision = static_cast<uint8_t>(3 + random() % 3);
        auto& v = d.volume;
        text(v.typeText, sizeof v.typeText);
        text(v.auxText, sizeof v.auxText);
        // The volume state is a fixed run of bytes and not a text, so any value may stand in it,
        // zero included.
        for (char& c : v.state) c = static_cast<char>(random());
        v.typeCode = static_cast<uint8_t>(random());
        v.number = static_cast<uint32_t>(number(32));
        v.flags = static_cast<uint32_t>(random());
        v.plexCount = static_cast<uint32_t>(number(32));
        v.commitId = random();
        v.commitId2 = random();
        v.size = number(64);
        v.spare = number(64);
        // Type and GUID are filled just where the chosen revision has room for them. At a lower
        // one Encode would raise the revision.
        if (d.revision >= 4) v.partitionType = static_cast<uint32_t>(number(32));
        if (d.revision == 5)
          for (uint8_t& x : v.guid) x = static_cast<uint8_t>(random());
        // Optional fields are set by the toss of a coin, so the rounds cover many combinations of
        // flag bits, with absent fields between present ones.
        if (random() % 2) v.number08 = number(64);
        if (random() % 2) v.number20 = number(64);
        if (random() % 2) v.number40 = number(64);
        if (random() % 2) v.number80 = number(64);
        if (random() % 2) v.word10 = static_cast<uint32_t>(random());
        if (random() % 2) text(v.hint, sizeof v.hint);
        if (random() % 2)
          for (uint8_t& x : v.bytes01) x = static_cast<uint8_t>(random());
        break;
      }
      case LdmRecordData::kPlex: {
        d.revision = 3;
        auto& p = d.plex;
        text(p.state, sizeof p.state);
        p.type = static_cast<uint8_t>(random());
        p.flags = static_cast<uint32_t>(random());
        p.subDiskCount = static_cast<uint32_t>(number(32));
        p.commitId = random();
        p.commitId2 = random();
        p.parentRid = number(64);
        p.spare = number(64);
        // Stripe size and column count are set together or not at all, like the two numbers
        // further down that also come as pairs.
        if (random() % 2) {
          p.stripeSize = number(64);
          p.columnCount = static_cast<uint32_t>(number(32));
        }
        if (random() % 2) p.number20 = number(64);
        if (random() % 2)
          for (uint8_t& x : p.bytes40) x = static_cast<uint8_t>(random());
        if (random() % 2) p.number80 = number(64);
        break;
      }
      case LdmRecordData::kSubDisk: {
        d.revision = 3;
        auto& s = d.subDisk;
        s.flags = static_cast<uint32_t>(random());
        s.commitId = random();
        s.diskStart = random();
        s.volumeOffset = random();
        s.size = number(64);
        s.parentRid = number(64);
        s.diskRid = number(64);
        if (random() % 2) s.column = static_cast<uint32_t>(number(32));
        if (random() % 2) s.number10 = random();
        if (random() % 2) s.number20 = random();
        if (random() % 2) s.number40 = static_cast<uint32_t>(number(32));
        if (random() % 2) s.number02 = number(64);
        if (random() % 2) {
          s.number80 = number(64);
          s.number80b = random();
        }
        break;
      }
      case LdmRecordData::kDisk: {
        d.revision = 3;
        text(d.disk.guidText, sizeof d.disk.guidText);
        text(d.disk.altName, sizeof d.disk.altName);
        d.disk.flags = static_cast<uint32_t>(random());
        d.disk.commitId = random();
        break;
      }
      default: {
        d.revision = 3;
        text(d.group.guidText, sizeof d.group.guidText);
        d.group.word = static_cast<uint32_t>(random());
        d.group.commitId = random();
        if (random() % 2) {
          d.group.number08a = static_cast<uint32_t>(number(32));
          d.group.number08b = static_cast<uint32_t>(number(32));
        }
        if (random() % 2) d.group.number20 = static_cast<uint32_t>(random());
        if (random() % 2) d.group.number01 = static_cast<uint32_t>(random());
        break;
      }
    }
    LdmRecordCodec codec;
    std::vector<VblkBlock> blocks = codec.Encode(d);
    for (size_t f = 0; f < blocks.size(); ++f) Common::PutBE16(blocks[f].data() + 0x0C, static_cast<uint16_t>(f));
    LdmRecordData back = codec.Decode(blocks);
    // Encoding adds the flag bits of the fields it writes.
    LdmRecordData want = d;
    // Flags and revision are taken from the encoded block, since Encode may have changed them. The
    // comparison therefore checks the field values, while the flag rules have a test of their own
    // above.
    want.flags = blocks[0][0x12];
    want.revision = static_cast<uint8_t>(blocks[0][0x13] >> 4);
    EXPECT_EQ(back, want) << "round " << round << " kind " << d.kind;
  }
}

// GatherRecords groups the blocks of an area by record number and drops those with an unknown
// kind, a status other than 0, a wrong signature or a fragment count of 0. Of the six records put
// in, just 4 and 2 remain. It does not check completeness: that is left to whoever loads the
// result.
TEST(LdmRecordCodec, GatheringKeepsCompleteRecordsOfUsableBlocks) {
  std::vector<VblkBlock> area;
  auto add = [&area](const std::vector<LdmRig::Block>& record) {
    for (const LdmRig::Block& b : record) {
      VblkBlock k{};
      std::memcpy(k.data(), b.data(), 128);
      area.push_back(k);
    }
  };
  std::vector<LdmRig::Block> three = LdmRig::Fragments(4, 0, 3, 1, [] {
    LdmRig::Body b = LdmRig::VolumeBody(10, "Volume1", 100, 1);
    // 260 bytes lie between 104 + 112 = 216 and 216 + 112 = 328, so the body takes three
    // fragments. The added zeros stand behind the volume's fields.
    b.b.resize(260, 0);  // three fragments
    return b;
  }());
  ASSERT_EQ(three.size(), 3u);
  add({three[1]});                                                               // a later fragment first
  add(LdmRig::Fragments(2, 0, 3, 4, LdmRig::DiskBody(11, "Disk1", "a")));    // complete
  add({three[0]});
  add(LdmRig::Fragments(7, 0, 3, 9, LdmRig::DiskBody(12, "X", "b")));        // kind 9: skipped
  std::vector<LdmRig::Block> status = LdmRig::Fragments(8, 0, 3, 4, LdmRig::DiskBody(13, "Y", "c"));
  status[0][0x10] = 1;                                                          // status not 0: skipped
  add(status);
  std::vector<LdmRig::Block> noMagic = LdmRig::Fragments(9, 0, 3, 4, LdmRig::DiskBody(14, "Z", "d"));
  noMagic[0][0] = 'X';
  add(noMagic);
  std::vector<LdmRig::Block> empty = LdmRig::Fragments(10, 0, 3, 4, LdmRig::DiskBody(15, "W", "e"));
  Common::PutBE16(empty[0].data() + 14, 0);
  add(empty);
  Fdisk::LdmGatheredRecords gathered = Fdisk::LdmDgAccess::GatherRecords(area);
  ASSERT_EQ(gathered.size(), 2u);
  ASSERT_EQ(gathered.count(4), 1u);
  EXPECT_EQ(gathered[4].size(), 2u);  // two of three: left out when loading
  EXPECT_EQ(Common::GetBE16(gathered[4][0].data() + 0x0C), 1);  // area order, not fragment order
  // The missing fragment arrives last, so record 4 is now held in the order 1, 0, 2. Decode still
  // finds the volume size of 100, as it puts the fragments in order itself.
  add({three[2]});
  gathered = Fdisk::LdmDgAccess::GatherRecords(area);
  EXPECT_EQ(gathered[4].size(), 3u);
  EXPECT_EQ(LdmRecordCodec().Decode(gathered[4]).volume.size, 100u);
}

}  // namespace
