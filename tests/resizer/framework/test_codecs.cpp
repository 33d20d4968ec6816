// The shared codecs: CRC-64, LZNT1, the upper-case table, labels, the
// unmovable names and FAT long-name entries (over mkfs.fat and mcopy).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "resizer/framework/codecs.h"
#include "tests/support/process.h"

namespace {

using namespace resizer;

TEST(Crc64, CheckValues) {
  EXPECT_EQ(CalculateCrc64("", 0), 0u);
  EXPECT_EQ(CalculateCrc64("123456789", 9), 0xAE8B14860A799888ull);
}

std::vector<uint8_t> Decompress(const std::vector<uint8_t>& input, uint32_t size) {
  std::vector<uint8_t> out(size, 0xCC);
  DecompressLznt1(out.data(), size, input.data(), static_cast<uint32_t>(input.size()));
  return out;
}

TEST(Lznt1, ChunksReferencesAndEnds) {
  // A zero header ends the data: all zeros.
  EXPECT_EQ(Decompress({0x00, 0x00, 0x00, 0x00}, 100), std::vector<uint8_t>(100, 0));
  // Short input: all zeros.
  EXPECT_EQ(Decompress({0x01}, 10), std::vector<uint8_t>(10, 0));

  // 'x' then a reference of offset 1, length 10: eleven x.
  // Reference at p = 1: 12 length bits, (offset - 1) << 12 | (length - 3).
  const uint16_t reference = 7;
  std::vector<uint8_t> chunk = {0x02, 'x', static_cast<uint8_t>(reference), static_cast<uint8_t>(reference >> 8)};
  std::vector<uint8_t> input = {0, 0};
  Common::PutLE16(input.data(), static_cast<uint16_t>(0x8000 | (chunk.size() - 1)));
  input.insert(input.end(), chunk.begin(), chunk.end());
  std::vector<uint8_t> expected(20, 0);
  std::fill(expected.begin(), expected.begin() + 11, 'x');
  EXPECT_EQ(Decompress(input, 20), expected);

  // A compressed chunk of 100 literal bytes is followed by 3996 zeros before
  // the next chunk's output (an uncompressed 4096-byte chunk).
  std::vector<uint8_t> two;
  std::vector<uint8_t> literals;
  for (int group = 0; group < 13; ++group) {
    literals.push_back(0x00);
    for (int i = 0; i < 8 && group * 8 + i < 100; ++i) literals.push_back(static_cast<uint8_t>(group * 8 + i + 1));
  }
  two.resize(2);
  Common::PutLE16(two.data(), static_cast<uint16_t>(0x8000 | (literals.size() - 1)));
  two.insert(two.end(), literals.begin(), literals.end());
  two.push_back(0xFF);
  two.push_back(0x0F);  // uncompressed, length field 4095
  for (int i = 0; i < 4096; ++i) two.push_back(0xAB);
  const std::vector<uint8_t> out = Decompress(two, 8192 + 50);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(out[i], i + 1) << i;
  for (int i = 100; i < 4096; ++i) ASSERT_EQ(out[i], 0) << i;
  for (int i = 4096; i < 8192; ++i) ASSERT_EQ(out[i], 0xAB) << i;
  for (int i = 8192; i < 8192 + 50; ++i) ASSERT_EQ(out[i], 0) << i;

  // An offset beyond what was produced ends the chunk; the rest is zero.
  std::vector<uint8_t> bad = {0, 0, 0x02, 'y', 0xFF, 0xFF};
  Common::PutLE16(bad.data(), static_cast<uint16_t>(0x8000 | 3));
  std::vector<uint8_t> y(10, 0);
  y[0] = 'y';
  EXPECT_EQ(Decompress(bad, 10), y);
}

// A compressed chunk header over `body`.
std::vector<uint8_t> Chunk(const std::vector<uint8_t>& body) {
  std::vector<uint8_t> chunk(2);
  Common::PutLE16(chunk.data(), static_cast<uint16_t>(0x8000 | (body.size() - 1)));
  chunk.insert(chunk.end(), body.begin(), body.end());
  return chunk;
}

std::vector<uint8_t> Join(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Lznt1, CheckedFormReportsMalformedStreams) {
  // 'x' and a back-reference of offset 1, length 10.
  const std::vector<uint8_t> good = Chunk({0x02, 'x', 0x07, 0x00});
  std::vector<uint8_t> stored = {0xFF, 0x0F};
  stored.resize(2 + 4096, 0x5A);
  std::vector<uint8_t> longCopy = {0x02, 'z', 0xFF, 0x0F};  // offset 1, 4098 bytes
  // A full chunk of copies, then one literal too many.
  std::vector<uint8_t> overfull = {0x02, 'q', 0xFF, 0x0F};
  overfull[3] = 0x0F;
  overfull[2] = 0xFC;  // offset 1, 4095 bytes: the chunk is full
  overfull.push_back(0x00);
  overfull.push_back('!');
  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    uint32_t outputSize;
    bool wellFormed;
  };
  const std::vector<Case> cases = {
      {"empty input", {}, 4096, true},
      {"end mark alone", {0, 0}, 4096, true},
      {"chunk then end mark", Join(good, {0, 0}), 8192, true},
      {"ends on a chunk boundary", good, 8192, true},
      {"stored chunk then boundary", Join(good, stored), 8192, true},
      {"output full before the input ends", Join(stored, stored), 4096, true},
      {"chunk runs past the input", std::vector<uint8_t>(good.begin(), good.end() - 1), 8192, false},
      {"stored chunk cut short", std::vector<uint8_t>(stored.begin(), stored.end() - 1), 8192, false},
      {"reference before the chunk's start", Chunk({0x02, 'y', 0x00, 0x10}), 4096, false},
      {"reference on the first byte", Chunk({0x01, 0x00, 0x00}), 4096, false},
      {"half a reference", Chunk({0x02, 'y', 0x00}), 4096, false},
      {"chunk decodes past 4096 bytes", Chunk(longCopy), 8192, false},
      {"literal after a full chunk", Chunk(overfull), 8192, false},
      {"header that is no chunk", Join(good, {0x10, 0x00, 0x00}), 8192, false},
      {"one stray byte", Join(good, {0x01}), 8192, false},
      {"two bytes of a header", Join(good, {0x01, 0x80}), 8192, false},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> plain(c.outputSize, 0xCC);
    std::vector<uint8_t> checked(c.outputSize, 0x33);
    DecompressLznt1(plain.data(), c.outputSize, c.input.data(), static_cast<uint32_t>(c.input.size()));
    EXPECT_EQ(DecompressLznt1Checked(checked.data(), c.outputSize, c.input.data(),
                                     static_cast<uint32_t>(c.input.size())),
              c.wellFormed)
        << c.name;
    // Both forms write every byte, and write the same.
    EXPECT_EQ(plain, checked) << c.name;
  }
}

TEST(UpcaseTable, Runs) {
  std::vector<uint16_t> table(65536);
  BuildUpcaseTable(table.data());
  EXPECT_EQ(table['a'], 'A');
  EXPECT_EQ(table['A'], 'A');
  EXPECT_EQ(table[0x00FF], 0x0178);
  EXPECT_EQ(table[0x0101], 0x0100);
  EXPECT_EQ(table[0x0102], 0x0102);
  EXPECT_EQ(table[0xFF41], 0xFF21);
  EXPECT_EQ(table[0x03C2], 0x03A3);
}

TEST(Labels, Utf8BothWays) {
  char16_t label[kLabelFieldUnits];
  std::fill(label, label + kLabelFieldUnits, u'Z');
  LabelFromUtf8(label, "Daten\xc3\xa4", 7);
  EXPECT_EQ(std::u16string(label), u"Daten\u00e4");
  EXPECT_EQ(label[kLabelFieldUnits - 1], 0);
  // Fifteen ASCII characters and one of two bytes: cut to the fifteen.
  LabelFromUtf8(label, "ABCDEFGHIJKLMNO\xc3\xa9", 17);
  char field[16];
  std::memset(field, 'Q', sizeof field);
  LabelToUtf8(field, label, 16);
  EXPECT_EQ(std::string(field, 15), "ABCDEFGHIJKLMNO");
  EXPECT_EQ(field[15], 0);
  // A long text keeps 255 units.
  const std::string longText(400, 'k');
  LabelFromUtf8(label, longText.data(), static_cast<uint32_t>(longText.size()));
  EXPECT_EQ(std::u16string(label).size(), 255u);
}

TEST(UnmovableNames, Lookups) {
  EXPECT_TRUE(IsUnmovableFileNameW(u"pagefile.sys", true));
  EXPECT_FALSE(IsUnmovableFileName("PAGEFILE.SYS", false));
  EXPECT_TRUE(IsUnmovableFileName("PAGEFILE.SYS", true));
  EXPECT_TRUE(IsUnmovableFileName("WIN386.SWP", false));
  EXPECT_TRUE(IsUnmovableFileName("WIN386.SWP", true));
  EXPECT_TRUE(IsUnmovableFileName("386SPART.PAR", true));
  EXPECT_FALSE(IsUnmovableFileName("pagefile.sys", true));
  EXPECT_FALSE(IsUnmovableFileNameW(u"pagefile.sys.x", true));
  EXPECT_FALSE(IsUnmovableFileNameW(u"p\u00e4gefile.sys", true));
}

// The root directory of an mkfs.fat volume after mcopy put files into it.
TEST(LongNameEntries, CountedOverMcopyRootDirectories) {
  TestSupport::TempDir dir("corvane-lfn");
  const std::string image = dir / "fat.img";
  TestSupport::ToolOutput({"mkfs.fat", "-C", "-n", "VOL", image, "8192"});
  const std::vector<std::string> names = {"SHORT.TXT", "a longer name.txt", "exactly thirteen", "n",
                                          std::string(60, 'q') + ".data"};
  for (const std::string& name : names) {
    const std::string local = dir / "content";
    std::ofstream(local) << name;
    TestSupport::ToolOutput({"mcopy", "-i", image, local, "::" + name});
  }
  // The root directory follows the reserved sectors and the FATs.
  std::ifstream file(image, std::ios::binary);
  std::vector<uint8_t> boot(512);
  file.read(reinterpret_cast<char*>(boot.data()), 512);
  const uint32_t bytesPerSector = Common::GetLE16(boot.data() + 11);
  const uint32_t reserved = Common::GetLE16(boot.data() + 14);
  const uint32_t fats = boot[16];
  const uint32_t rootEntries = Common::GetLE16(boot.data() + 17);
  const uint32_t fatSectors = Common::GetLE16(boot.data() + 22);
  std::vector<uint8_t> root(rootEntries * 32);
  file.seekg((reserved + fats * fatSectors) * bytesPerSector);
  file.read(reinterpret_cast<char*>(root.data()), static_cast<std::streamsize>(root.size()));

  std::vector<uint32_t> counts;
  for (uint32_t i = 0; i < rootEntries; ++i) {
    const uint8_t* e = root.data() + i * 32;
    if (e[0] == 0) break;
    if (e[11] == 0x08) continue;  // the volume label
    if (e[11] == 0x0F) {
      const uint32_t n = CheckLongNameEntries(e, rootEntries - i);
      ASSERT_NE(n, 0u) << "entry " << i;
      counts.push_back(n);
      i += n;  // onto the short entry
    } else {
      counts.push_back(0);
    }
  }
  std::vector<uint32_t> expected;
  for (const std::string& name : names) {
    const bool plain = name == "SHORT.TXT";
    // mcopy keeps a lower-case single-letter name as a short entry with a
    // case flag, and gives every other name that is no plain 8.3 name
    // ceil(length / 13) long-name entries.
    expected.push_back(plain || name == "n" ? 0 : static_cast<uint32_t>((name.size() + 12) / 13));
  }
  EXPECT_EQ(counts, expected);

  // Damaged runs are refused.
  for (uint32_t i = 0; i < rootEntries; ++i) {
    uint8_t* e = root.data() + i * 32;
    if (e[11] != 0x0F || (e[0] & 0x40) == 0) continue;
    const uint32_t n = e[0] & 0xBF;
    EXPECT_EQ(CheckLongNameEntries(e, n), 0u);  // the short entry is not available
    std::vector<uint8_t> copy(e, e + (n + 1) * 32);
    copy[n * 32 + 1] ^= 1;  // the short name no longer matches the checksum
    EXPECT_EQ(CheckLongNameEntries(copy.data(), n + 1), 0u);
    copy.assign(e, e + (n + 1) * 32);
    copy[0] = 0x40 | 21;
    EXPECT_EQ(CheckLongNameEntries(copy.data(), 30), 0u);
    break;
  }
}

}  // namespace
