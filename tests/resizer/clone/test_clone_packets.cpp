// The packets of the clone stream: the volume header worked out from the
// used groups, its encoding and the receiver's checks of it, the image
// header and the data packet head.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/endian.h"
#include "resizer/clone/clone_packets.h"
#include "resizer/clone/clone_records.h"
#include "resizer/framework/containers.h"
#include "tests/resizer/clone/clone_testing.h"
#include "tests/support/error_testing.h"

namespace {

using CloneTesting::Bytes;
using CloneTesting::Container;
using CloneTesting::Hex;
using resizer::CloneVolumeHeader;
using TestSupport::CodeOf;

// CodeOf gives 0 where a call goes through. The refusals differ in kind: kCorrupt for bytes that
// contradict each other, kNewer for a record or a value the receiver has no field for, kTooLarge
// for an image whose numbers do not fit in 32 bits, and kInternal for a sender that passes wrong
// arguments.
constexpr uint32_t kCorrupt = 0x70020;
constexpr uint32_t kNewer = 0x7001F;
constexpr uint32_t kTooLarge = 0x70026;
constexpr uint32_t kInternal = 0x70001;

void FillBitmap(resizer::Bitmap& bitmap, uint32_t bits, const std::vector<uint32_t>& set) {
  bitmap.Reset(bits);
  for (uint32_t i : set) bitmap.Set(i, true);
}

// The header straight from its definition, one window recounted per bit.
CloneVolumeHeader Reference(const std::vector<bool>& used, uint64_t g, uint64_t s0, uint64_t ss, uint64_t u) {
  CloneVolumeHeader h;
  // A chunk is 8 MiB of groups, but at least one group. With g = 8192 sectors of 512 bytes a group
  // has 4 MiB and c is 2. For a group above 8 MiB the division gives 0, and without the lower
  // bound of 1 the divisions by c below would divide by zero.
  const uint64_t c = std::max<uint64_t>(1, (8u << 20) / g / ss);
  h.PackedSize = static_cast<uint32_t>(u * g + s0);
  // u is the packed end in groups, and a used group at index u or higher counts as displaced.
  // Groups 0, 1, 5, 9 and 11 with u = 5 give displaced = 3 and last = 11. The minimum size counts
  // those three on top of the packed groups: (5 + 3) * 8192 = 65536 sectors against 40960 packed.
  uint64_t displaced = 0, last = 0;
  for (uint64_t i = 0; i < used.size(); ++i)
    if (used[i]) {
      last = i;
      if (i >= u) ++displaced;
    }
  h.MinimumSize = static_cast<uint32_t>((u + displaced) * g + s0);
  if (displaced == 0) {
    // This is the sector before the first group. With s0 = 0 the unsigned subtraction wraps and
    // the cast leaves 0xFFFFFFFF, which the case tables expect. SectorsPerChunk and BitmapBits
    // keep their zeros.
    h.LastChunkSector = static_cast<uint32_t>(s0 - 1);
    return h;
  }
  // k counts the chunks up to and including the one with the last used group, here 11 / 2 + 1 = 6.
  // The last chunk sector is the end of that whole chunk, 6 * 16384 - 1 = 98303, even where the
  // volume ends inside it.
  const uint64_t k = last / c + 1;
  h.SectorsPerChunk = static_cast<uint32_t>(c * g);
  h.LastChunkSector = static_cast<uint32_t>(s0 + k * c * g - 1);
  // A window may reach back no further than chunk u / c + 1, the first one that lies wholly past
  // the packed end, and the smallest window has two chunks. Below this bound no window fits, so
  // there is no map. The bound also keeps k - 2 - j at 1 or more, so the subtraction cannot wrap.
  if (k < u / c + 3) return h;
  std::vector<bool> bits;
  for (uint64_t j = 0; j + u / c + 3 <= k; ++j) {
    uint64_t w = 0;
    // Window j covers the last j + 2 chunks and so grows by one chunk towards the front with each
    // bit. The last chunk can reach past the volume, and without the second bound on i the loop
    // would read beyond the vector.
    for (uint64_t i = (k - 2 - j) * c; i < k * c && i < used.size(); ++i) w += used[i] ? 1 : 0;
    uint64_t s = 0;
    for (uint64_t b = 0; b < j; ++b) s += bits[b] ? 1 : 0;
    // Bit j is set when the window's used groups fit in j + 1 chunks less one for each bit already
    // set. With groups 9 and 11 in both windows and c = 2, bit 0 is 2 <= 2 * 1 and bit 1 is 2 <= 2
    // * (2 - 1), which gives 0x03. At most j bits are set before bit j, so the difference is never
    // below 1.
    bits.push_back(w <= c * (j + 1 - s));
  }
  // Clear bits after the highest set one are dropped: b ends as that bit's index plus one. If no
  // bit is set, b stays 0 and the map has no bytes.
  uint64_t b = 0;
  for (uint64_t j = 0; j < bits.size(); ++j)
    if (bits[j]) b = j + 1;
  h.BitmapBits = static_cast<uint32_t>(b);
  h.ChunkBitmap.assign((b + 7) / 8, 0);
  for (uint64_t j = 0; j < b; ++j)
    if (bits[j]) h.ChunkBitmap[j / 8] |= static_cast<uint8_t>(1u << (j % 8));
  return h;
}

// ImageIndex is not compared, because Reference has no index to set; callers that pass one check
// it themselves.
void ExpectSameHeader(const CloneVolumeHeader& a, const CloneVolumeHeader& b) {
  EXPECT_EQ(a.SectorsPerChunk, b.SectorsPerChunk);
  EXPECT_EQ(a.LastChunkSector, b.LastChunkSector);
  EXPECT_EQ(a.BitmapBits, b.BitmapBits);
  EXPECT_EQ(a.MinimumSize, b.MinimumSize);
  EXPECT_EQ(a.PackedSize, b.PackedSize);
  EXPECT_EQ(Hex(a.FileFilter), Hex(b.FileFilter));
  EXPECT_EQ(Hex(a.ChunkBitmap), Hex(b.ChunkBitmap));
}

TEST(ClonePackets, VolumeHeaderValuesFollowTheUsedGroups) {
  struct Case {
    const char* name;
    uint32_t groups;
    std::vector<uint32_t> used;
    uint32_t g;
    uint64_t s0;
    uint32_t ss;
    uint64_t u;
    // The expected SectorsPerChunk, LastChunkSector, BitmapBits, MinimumSize and PackedSize, in
    // this order.
    uint32_t G, E, B, M, U;
    Bytes bitmap;
  };
  const Case cases[] = {
      // Two groups per chunk; used groups 0, 1, 5, 9, 11 of which 5, 9 and 11
      // lie at or past the packed end; the last two chunks hold two groups,
      // which two chunks of reserve hold, and so do the last three.
      {"displaced groups with a reserve map", 12, {0, 1, 5, 9, 11}, 8192, 0, 512, 5, 16384, 98303, 2, 65536, 40960,
       {0x03}},
      {"nothing displaced", 12, {0, 1, 2}, 8192, 0, 512, 3, 0, 0xFFFFFFFF, 0, 24576, 24576, {}},
      {"nothing displaced after a prefix", 12, {0, 1}, 8, 64, 512, 2, 0, 63, 0, 80, 80, {}},
      {"displaced within the first chunks: no map", 12, {0, 3}, 8192, 0, 512, 2, 16384, 32767, 0, 24576, 16384, {}},
      // A single used group at the end: every window of the last chunks fits
      // in one chunk of reserve.
      {"4096-byte sectors", 12, {0, 11}, 1024, 16, 4096, 2, 2048, 16 + 6 * 2048 - 1, 3, 16 + 3 * 1024,
       16 + 2 * 1024, {0x07}},
      {"nothing used", 8, {}, 8, 0, 512, 0, 0, 0xFFFFFFFF, 0, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resizer::Bitmap used;
    FillBitmap(used, c.groups, c.used);
    const CloneVolumeHeader h = resizer::ComputeVolumeHeader(3, used, c.g, c.s0, c.ss, c.u);
    EXPECT_EQ(h.ImageIndex, 3u);
    EXPECT_EQ(h.SectorsPerChunk, c.G);
    EXPECT_EQ(h.LastChunkSector, c.E);
    EXPECT_EQ(h.BitmapBits, c.B);
    EXPECT_EQ(h.MinimumSize, c.M);
    EXPECT_EQ(h.PackedSize, c.U);
    EXPECT_EQ(Hex(h.ChunkBitmap), Hex(c.bitmap));
    std::vector<bool> plain(c.groups, false);
    for (uint32_t i : c.used) plain[i] = true;
    // The literal numbers above and Reference check each other, so a mistake made alike in
    // Reference and in ComputeVolumeHeader still shows.
    ExpectSameHeader(h, Reference(plain, c.g, c.s0, c.ss, c.u));
  }
}

TEST(ClonePackets, VolumeHeaderMatchesItsDefinitionOverRandomVolumes) {
  // The fixed seed gives the same volumes on each run, so the round named by the trace can be
  // repeated.
  std::mt19937 random(20261229);
  struct Shape {
    uint32_t groups;
    uint32_t g;
    uint32_t ss;
    double fill;
  };
  // In this order the shapes have 2, 4, 4, 1, 2048 and 1 groups per chunk. The one with 4096
  // groups has only two chunks, so it never gets a chunk map and covers the early return.
  const Shape shapes[] = {{64, 8192, 512, 0.3}, {200, 4096, 512, 0.5}, {300, 512, 4096, 0.1},
                          {1000, 16384, 512, 0.7}, {4096, 8, 512, 0.05}, {97, 2048, 4096, 0.9}};
  for (const Shape& s : shapes) {
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(std::to_string(s.groups) + " groups, round " + std::to_string(round));
      std::bernoulli_distribution coin(s.fill);
      std::vector<bool> plain(s.groups);
      std::vector<uint32_t> set;
      // The condition assigns: one draw sets plain[i] and decides whether i joins the set, so both
      // forms describe the same volume.
      for (uint32_t i = 0; i < s.groups; ++i)
        if ((plain[i] = coin(random))) set.push_back(i);
      resizer::Bitmap used;
      FillBitmap(used, s.groups, set);
      const uint64_t s0 = round % 3 == 0 ? 0 : 2048;
      // As u is the number of used groups, there are exactly as many free groups below u as
      // displaced ones at or past it.
      const uint64_t u = set.size();
      ExpectSameHeader(resizer::ComputeVolumeHeader(0, used, s.g, s0, s.ss, u), Reference(plain, s.g, s0, s.ss, u));
    }
  }
}

TEST(ClonePackets, ImagesTheHeaderCannotDescribeAreRefusedAsTooLarge) {
  struct Case {
    const char* name;
    uint32_t groups;
    std::vector<uint32_t> used;
    uint32_t g;
    uint64_t s0;
    uint64_t u;
    uint32_t code;
  };
  // The limits are met to the unit: 4 * 0x3FFFFFFF + 3 is 0xFFFFFFFF and passes, 4 * 0x40000000 is
  // 2^32 and does not. Groups of 0x20000000 sectors exceed 8 MiB, so a chunk is one group: used
  // group 7 puts the last chunk sector at 8 * 0x20000000 - 1 = 0xFFFFFFFF, and used group 8 puts
  // it past 32 bits.
  const Case cases[] = {
      {"packed size at 2^32", 4, {0}, 0x40000000, 0, 4, kTooLarge},
      {"packed size just below", 4, {0}, 0x3FFFFFFF, 3, 4, 0},
      {"last chunk sector at 2^32 - 1", 8, {0, 7}, 0x20000000, 0, 1, 0},
      {"last chunk sector past 32 bits", 9, {0, 8}, 0x20000000, 0, 1, kTooLarge},
      {"first grouped sector past 32 bits", 4, {0}, 8, 0x100000000ull, 1, kTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resizer::Bitmap used;
    FillBitmap(used, c.groups, c.used);
    EXPECT_EQ(CodeOf([&] { resizer::ComputeVolumeHeader(0, used, c.g, c.s0, 512, c.u); }), c.code);
  }
  EXPECT_EQ(CodeOf([] { resizer::CheckStreamLimit(0xFFFFFFFFull); }), 0u);
  EXPECT_EQ(CodeOf([] { resizer::CheckStreamLimit(0x100000000ull); }), kTooLarge);
  EXPECT_EQ(CodeOf([] { resizer::CheckStreamLimit(~0ull); }), kTooLarge);
}

TEST(ClonePackets, VolumeHeadersRoundTripByteForByte) {
  struct Case {
    const char* name;
    CloneVolumeHeader header;
  };
  CloneVolumeHeader none;
  none.ImageIndex = 1;
  none.MinimumSize = none.PackedSize = 4096;
  none.LastChunkSector = 0xFFFFFFFF;
  CloneVolumeHeader full;
  full.ImageIndex = 0xFFFFFFFE;
  full.SectorsPerChunk = 0xFFFFFFFF;
  full.LastChunkSector = 0xFFFFFFFF;
  // 17 bits take (17 + 7) / 8 = 3 map bytes. The two fields must agree, because the decoder
  // refuses a packet with a byte too few or too many.
  full.BitmapBits = 17;
  full.MinimumSize = 0xFFFFFFFF;
  full.PackedSize = 1;
  full.FileFilter = {0, 0x80, 1};
  full.ChunkBitmap = {0xFF, 0x00, 0x01};
  CloneVolumeHeader filterOnly;
  filterOnly.FileFilter = {0};
  filterOnly.LastChunkSector = 7;
  CloneVolumeHeader zero;
  const Case cases[] = {
      {"every value zero", zero},
      {"no displaced groups", none},
      {"every field at its limit", full},
      {"one zero filter byte", filterOnly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes packet = resizer::EncodeVolumeHeader(c.header);
    EXPECT_EQ(Common::GetLE32(packet.data()), packet.size());
    EXPECT_EQ(Common::GetLE64(packet.data() + 8), resizer::kVolumeHeaderMark);
    // The container's length is a single byte at offset 16, so a container can have at most 255
    // bytes.
    const uint32_t containerBytes = packet[16];
    EXPECT_EQ(packet.size(), 17 + containerBytes + c.header.FileFilter.size() + c.header.ChunkBitmap.size());
    CloneVolumeHeader back;
    resizer::DecodeVolumeHeader(packet.data(), static_cast<uint32_t>(packet.size()), back);
    EXPECT_EQ(back.ImageIndex, c.header.ImageIndex);
    ExpectSameHeader(back, c.header);
    EXPECT_EQ(Hex(resizer::EncodeVolumeHeader(back)), Hex(packet));
  }
  // Without displaced groups: records 18, 142 and 143 only, 17 + C bytes.
  const Bytes packet = resizer::EncodeVolumeHeader(none);
  // Each record here is a 16-bit id, a length byte and the value with the low byte first and its
  // high zero bytes cut: 142 is 8e00, and 4096 is the two bytes 0010. Fields that are zero, such
  // as the chunk size, have no record.
  EXPECT_EQ(Hex(Bytes(packet.begin() + 17, packet.end())), "120004ffffffff" "8e0002" "0010" "8f0002" "0010");
  EXPECT_EQ(packet.size(), 17u + packet[16]);
}

TEST(ClonePackets, RawVolumeHeadersCarryOnlyTheSizes) {
  const Bytes packet = resizer::EncodeRawVolumeHeader(2, 1000);
  // The length 0x1b is 27: 17 bytes up to the container and two records of five bytes each, which
  // are the 0x0a of the count byte.
  EXPECT_EQ(Hex(packet), "1b000000" "02000000" "ffffffffffffffff" "0a" "8e0002e803" "8f0002e803");
  CloneVolumeHeader back;
  resizer::DecodeVolumeHeader(packet.data(), static_cast<uint32_t>(packet.size()), back);
  EXPECT_EQ(back.MinimumSize, 1000u);
  EXPECT_EQ(back.PackedSize, 1000u);
  EXPECT_EQ(back.SectorsPerChunk, 0u);
  EXPECT_EQ(back.LastChunkSector, 0u);

  // An empty image still sends a container the receiver reads.
  const Bytes empty = resizer::EncodeRawVolumeHeader(0, 0);
  // For a size of 0 record 142 is left out, but 143 stays with a value of no bytes, since an empty
  // container is refused as corrupt. back still holds the 1000 of the first packet, so the 0
  // checked below shows that decoding replaces old values.
  EXPECT_EQ(Hex(Bytes(empty.begin() + 16, empty.end())), "038f0000");
  resizer::DecodeVolumeHeader(empty.data(), static_cast<uint32_t>(empty.size()), back);
  EXPECT_EQ(back.PackedSize, 0u);

  // 64-bit sizes reach the receiver's 32-bit fields as a newer stream.
  const Bytes large = resizer::EncodeRawVolumeHeader(0, 0x100000000ull);
  EXPECT_EQ(CodeOf([&] { resizer::DecodeVolumeHeader(large.data(), static_cast<uint32_t>(large.size()), back); }),
            kNewer);
}

// Puts a packet together without the encoder, so that its parts can disagree. The deltas change
// only what the length field and the count byte claim, not the bytes that follow. A delta of -1
// wraps when converted to size_t, and the sum still comes out one lower.
Bytes VolumeHeaderPacket(const Bytes& container, const Bytes& tail, int lengthDelta = 0, int countDelta = 0) {
  Bytes packet(17, 0);
  Common::PutLE32(packet.data(), static_cast<uint32_t>(17 + container.size() + tail.size() + lengthDelta));
  Common::PutLE32(packet.data() + 4, 0);
  Common::PutLE64(packet.data() + 8, resizer::kVolumeHeaderMark);
  packet[16] = static_cast<uint8_t>(container.size() + countDelta);
  packet.insert(packet.end(), container.begin(), container.end());
  packet.insert(packet.end(), tail.begin(), tail.end());
  return packet;
}

TEST(ClonePackets, HostileVolumeHeadersAreRefused) {
  const Bytes sizes = Container({{142, {0x10}}, {143, {0x10}}});
  // Record 1 announces 9 chunk bits, which take 2 bytes, and record 205 announces 2 filter bytes,
  // so the tail must have exactly 4 bytes. The cases with 3 and 5 are refused.
  const Bytes withFilter = Container({{1, {9}}, {142, {0x10}}, {205, {2}}});
  struct Case {
    const char* name;
    Bytes packet;
    uint32_t code;
  };
  const Bytes whole = VolumeHeaderPacket(sizes, {});
  Bytes notHeader = whole;
  notHeader[8] = 0;
  // Two cases raise the count byte by one. In the first the packet has no such byte, so the bounds
  // check must refuse it. In the second a tail byte fills the place, the bounds hold, and the
  // parsing of the records must fail on the lone byte left over.
  const Case cases[] = {
      {"well formed", VolumeHeaderPacket(sizes, {}), 0},
      {"filter and bitmap", VolumeHeaderPacket(withFilter, {1, 2, 0xFF, 0x01}), 0},
      {"only the head", Bytes(whole.begin(), whole.begin() + 16), kCorrupt},
      {"length field too long", VolumeHeaderPacket(sizes, {}, 1), kCorrupt},
      {"length field too short", VolumeHeaderPacket(sizes, {}, -1), kCorrupt},
      {"not a volume header", notHeader, kCorrupt},
      {"container past the end", VolumeHeaderPacket(sizes, {}, 0, 1), kCorrupt},
      {"container cut short", VolumeHeaderPacket(sizes, {0}, 0, 1), kCorrupt},
      {"empty container", VolumeHeaderPacket({}, {}), kCorrupt},
      {"filter past the end", VolumeHeaderPacket(withFilter, {1, 2, 0xFF}), kCorrupt},
      {"bitmap byte missing", VolumeHeaderPacket(withFilter, {1, 2, 0xFF}), kCorrupt},
      {"bitmap byte too many", VolumeHeaderPacket(withFilter, {1, 2, 0xFF, 1, 0}), kCorrupt},
      {"unknown record", VolumeHeaderPacket(Container({{142, {1}}, {150, {1}}}), {}), kNewer},
      {"64-bit chunk size", VolumeHeaderPacket(Container({{141, {0, 0, 0, 0, 1}}}), {}), kNewer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CloneVolumeHeader h;
    EXPECT_EQ(CodeOf([&] { resizer::DecodeVolumeHeader(c.packet.data(), static_cast<uint32_t>(c.packet.size()), h); }),
              c.code);
  }
}

TEST(ClonePackets, FileFiltersAreCutAfterTheirHighestSetByte) {
  struct Case {
    const char* name;
    uint32_t bits;
    std::vector<uint32_t> set;
    Bytes sent;
  };
  // Bit i lies in byte i / 8 with the value 1 << (i % 8): bit 17 is 0x02 in the third byte, bit 99
  // is 0x08 in the thirteenth. A filter that has bits but none set still sends one zero byte,
  // which keeps it apart from no filter at all.
  const Case cases[] = {
      {"no filter", 0, {}, {}},
      {"bits without one set", 100, {}, {0}},
      {"low bits", 100, {0, 3}, {0x09}},
      {"highest in the third byte", 100, {1, 17}, {0x02, 0x00, 0x02}},
      {"the last bit", 100, {99}, Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x08}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resizer::Bitmap filter;
    FillBitmap(filter, c.bits, c.set);
    EXPECT_EQ(Hex(resizer::FilterBytesOf(filter)), Hex(c.sent));
  }
}

TEST(ClonePackets, ImageHeadersCarryOneDescriptionPerImage) {
  const Bytes a = Container({{6, {}}, {18, {1}}});
  const Bytes b = Container({{12, {}}, {17, {0, 8}}, {0x8001, Bytes(300, 3)}});
  struct Case {
    const char* name;
    std::vector<Bytes> descriptions;
  };
  const Case cases[] = {{"no images", {}}, {"one", {a}}, {"three", {a, b, a}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes packet = resizer::EncodeImageHeader(c.descriptions);
    // The packet is a 32-bit total that counts itself, then a 16-bit length before each
    // description. That length is why 65535 bytes pass below and 65536 do not.
    size_t total = 4;
    for (const Bytes& d : c.descriptions) total += 2 + d.size();
    ASSERT_EQ(packet.size(), total);
    EXPECT_EQ(Common::GetLE32(packet.data()), total);
    const auto split = resizer::SplitImageHeader(packet.data(), static_cast<uint32_t>(packet.size()));
    ASSERT_EQ(split.size(), c.descriptions.size());
    for (size_t i = 0; i < split.size(); ++i)
      EXPECT_EQ(Hex(Bytes(split[i].first, split[i].first + split[i].second)), Hex(c.descriptions[i]));
  }
  EXPECT_EQ(Hex(resizer::EncodeImageHeader({})), "04000000");
  EXPECT_EQ(CloneTesting::ThrownText([] { resizer::EncodeImageHeader({Bytes(65536, 1)}); }),
            "Internal error: image description too long");
  EXPECT_EQ(CodeOf([] { resizer::EncodeImageHeader({Bytes(65535, 1)}); }), 0u);
}

TEST(ClonePackets, HostileImageHeadersAreCorrupt) {
  const Bytes a = Container({{6, {}}});
  const Bytes good = resizer::EncodeImageHeader({a, a});
  struct Case {
    const char* name;
    Bytes packet;
    uint32_t code;
  };
  Bytes longer = good;
  Common::PutLE32(longer.data(), static_cast<uint32_t>(good.size() + 1));
  // The total length is raised along with the added byte, so the only thing wrong is that one byte
  // cannot hold another 16-bit description length.
  Bytes leftover = good;
  leftover.push_back(0);
  Common::PutLE32(leftover.data(), static_cast<uint32_t>(leftover.size()));
  Bytes pastEnd = good;
  // The 4 bytes of the total, the 2 of the first length and the first description lead to the
  // second length field, which now claims one byte more than the packet has.
  Common::PutLE16(pastEnd.data() + 4 + 2 + a.size(), static_cast<uint16_t>(a.size() + 1));
  Bytes broken = good;
  broken[4 + 2 + 2] = 0x7F;  // the first description's length byte
  const Case cases[] = {
      {"well formed", good, 0},
      {"shorter than its head", {4, 0, 0}, kCorrupt},
      {"length field other than the packet", longer, kCorrupt},
      {"one byte after the last description", leftover, kCorrupt},
      {"description past the end", pastEnd, kCorrupt},
      {"empty description", {6, 0, 0, 0, 0, 0}, kCorrupt},
      {"description not a container", broken, kCorrupt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CodeOf([&] { resizer::SplitImageHeader(c.packet.data(), static_cast<uint32_t>(c.packet.size())); }),
              c.code);
  }
}

TEST(ClonePackets, DataPacketHeadsNameImageAndFirstSector) {
  uint8_t head[16];
  resizer::EncodeDataPacketHead(head, 7, 0x0102030405060708ull, 4096);
  // The length counts the head as well: 16 + 4096 = 4112 = 0x1010, with the low byte first as in
  // the index and the sector.
  EXPECT_EQ(Hex(Bytes(head, head + 16)), "10100000" "07000000" "0807060504030201");
  // A head is refused for a packet without data, for a first sector equal to the mark, which a
  // receiver would take for a volume header, and for 0xFFFFFFF0 bytes, which make 2^32 with the 16
  // of the head and no longer fit the length field.
  EXPECT_EQ(CodeOf([&] { resizer::EncodeDataPacketHead(head, 0, 0, 0); }), kInternal);
  EXPECT_EQ(CodeOf([&] { resizer::EncodeDataPacketHead(head, 0, resizer::kVolumeHeaderMark, 512); }), kInternal);
  EXPECT_EQ(CodeOf([&] { resizer::EncodeDataPacketHead(head, 0, 0, 0xFFFFFFF0u); }), kInternal);
}

}  // namespace
