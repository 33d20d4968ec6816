// Rewriting directory entries for a new layout: what is dropped, which
// start cluster each entry gets, where the label goes, and the internal
// errors of a conversion that cannot be done. The entries are written here
// field by field from the on-disk format; the clusters they name are in
// use on a volume made by mkfs.fat and mtools.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/text.h"
#include "resizer/fat/fat16_processor.h"
#include "resizer/fat/fat32_processor.h"
#include "resizer/framework/errors.h"
#include "tests/resizer/fat/test_fat_format_support.h"
#include "tests/support/file_simple_disk.h"

namespace {

using namespace FatFormatTest;
using Entry = std::vector<uint8_t>;

// Lays out a 32-byte entry: name at offset 0, attributes at 11, the cluster's high word at 20 and
// low word at 26, size at 28. `name11` must supply 11 characters, padded with spaces and without a
// dot. The other bytes stay zero, the date at 24 included, so a date found later comes from the
// conversion.
Entry Short(const char* name11, uint8_t attributes, uint32_t cluster, uint32_t size) {
  Entry e(32, 0);
  std::memcpy(e.data(), name11, 11);
  e[11] = attributes;
  Common::PutLE16(e.data() + 20, static_cast<uint16_t>(cluster >> 16));
  Common::PutLE16(e.data() + 26, static_cast<uint16_t>(cluster & 0xFFFF));
  Common::PutLE32(e.data() + 28, size);
  return e;
}

// Rotates the sum right by one bit, then adds the next name byte modulo 256. For "LO" the sum is
// 0x4C after the first byte, 0x26 once rotated, and 0x75 after adding 0x4F. Long-name parts carry
// this value to tie them to their short entry.
uint8_t Checksum(const char* name11) {
  uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + static_cast<uint8_t>(name11[i]));
  return sum;
}

// Long-name entry `ordinal` (0x40 on the first stored) of a name, with its
// checksum.
Entry LongPart(uint8_t ordinal, uint8_t checksum) {
  // The 0xFF fill serves as padding for the character slots that are not set below.
  Entry e(32, 0xFF);
  e[0] = ordinal;
  e[11] = 0x0F;
  e[12] = 0;
  e[13] = checksum;
  e[26] = e[27] = 0;
  // Writes five UTF-16 units at bytes 1 to 10. The comma keeps both assignments inside the loop.
  for (int i : {1, 3, 5, 7, 9}) e[i] = 'a', e[i + 1] = 0;
  return e;
}

// Pads with zero entries, which read as the end of the directory. A capacity below the number of
// entries cuts the surplus off instead; the full-root case below relies on that.
std::vector<uint8_t> Join(const std::vector<Entry>& entries, size_t capacity) {
  std::vector<uint8_t> bytes;
  for (const Entry& e : entries) bytes.insert(bytes.end(), e.begin(), e.end());
  bytes.resize(capacity * 32, 0);
  return bytes;
}

std::string Name(const uint8_t* entry) { return std::string(reinterpret_cast<const char*>(entry), 11); }

// The conversion of a processor whose volume has been scanned.
template <class Base>
class Converter : public Base {
 public:
  using Base::ConvertDirectory;
  // The members belong to a base that depends on the template parameter, so they are found only
  // through `this->`.
  void SetOtherType(uint32_t type) { this->otherFSType_ = type; }
  void SetLabelBytes(const char* label11) { std::memcpy(this->labelBytes_, label11, 11); }
  void Filter(resizer::Bitmap& keep) { this->SetFileFilter(keep); }
};

struct Volume {
  TestSupport::TempDir dir{"fat-convert"};
  std::string image;
  uint32_t fileCluster = 0, dirCluster = 0;  // cluster numbers
};

// With one 512-byte sector per cluster, 8 MiB gives about 16,000 clusters, too many for 12-bit
// entries, so mkfs.fat makes FAT16 without being told. The 300 MiB image gives about 600,000,
// enough for FAT32.
void MakeVolume(Volume& v, bool fat32) {
  v.image = v.dir / "volume.img";
  MakeSparseImage(v.image, fat32 ? 300ull << 20 : 8ull << 20);
  std::vector<std::string> mkfs{"mkfs.fat", "-s", "1"};
  if (fat32) mkfs.insert(mkfs.end(), {"-F", "32"});
  mkfs.push_back(v.image);
  TestSupport::ToolOutput(mkfs);
  const std::string payload = v.dir / "payload";
  WriteFile(payload, 8, 'c');
  TestSupport::ToolOutput({"mmd", "-i", v.image, "::/SUB"});
  TestSupport::ToolOutput({"mcopy", "-i", v.image, payload, "::/FILE.TXT"});
  // mshowfat prints a file's cluster ranges in angle brackets. The number after the first '<' is
  // the start cluster, and `stoul` stops at the first character that is not a digit.
  auto first = [&](const char* path) {
    const std::string out = TestSupport::ToolOutput({"mshowfat", "-i", v.image, path});
    return static_cast<uint32_t>(std::stoul(out.substr(out.find('<') + 1)));
  };
  v.dirCluster = first("::/SUB");
  v.fileCluster = first("::/FILE.TXT");
}

template <class Base>
void Scan(Converter<Base>& c, const Volume& v, TestSupport::FileSimpleDisk& disk) {
  // Start and length are counted in 512-byte sectors. The scan has to precede any conversion,
  // since start clusters are judged by whether the volume uses them.
  c.SetPlacement(&disk, 512, 0, std::filesystem::file_size(v.image) / 512, nullptr, nullptr, nullptr, nullptr);
  c.ReadSuperblock();
  c.ReadControlStructures(0, nullptr);
}

// A scanned FAT16 volume to convert entries for.
class FatDirectoryConversion : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeVolume(v, false);
    // The image must exist before the disk opens it, so this follows `MakeVolume`.
    disk.reset(new TestSupport::FileSimpleDisk(v.image, 512, false));
    Scan(c, v, *disk);
  }
  Volume v;
  std::unique_ptr<TestSupport::FileSimpleDisk> disk;
  Converter<resizer::FAT16Processor> c;
};

// Joins the code and text of a `Common::Error` so that one comparison checks both. A call that
// does not throw gives "no error", which fails that comparison; other exceptions pass through to
// the test.
std::string InternalText(const std::function<void()>& f) {
  try {
    f();
  } catch (const Common::Error& e) {
    return std::to_string(e.Code()) + " " + Common::ToUtf8(e.Text());
  }
  return "no error";
}

TEST_F(FatDirectoryConversion, EntriesOfASubdirectory) {
  const char* lfnShort = "LONGNA~1TXT";
  const std::vector<Entry> in = {
      Short(".          ", 0x10, v.dirCluster, 0),
      Short("..         ", 0x10, 0, 0),
      Short("DELETED TXT", 0x20, v.fileCluster, 8),
      Short("EMPTY   TXT", 0x20, v.fileCluster, 0),  // a size of 0 owns no cluster
      // A long name whose first part has a wrong checksum: only that part
      // goes, the rest is judged entry by entry.
      LongPart(0x42, static_cast<uint8_t>(Checksum(lfnShort) + 1)),
      LongPart(0x01, Checksum(lfnShort)),
      Short(lfnShort, 0x20, v.fileCluster, 8),
      Short("LABEL      ", 0x08, 0x1234, 0),  // outside the root a label stays as it is
      Short("AFTER   END", 0x20, v.fileCluster, 8),
  };
  std::vector<uint8_t> bytes = Join(in, 16);
  // Entry 2 is DELETED TXT; 0xE5 as first name byte marks it deleted.
  bytes[2 * 32] = 0xE5;
  // The end marker: nothing after it is read.
  std::vector<uint8_t> ended = bytes;
  // Entry 8 is AFTER END. Of the eight entries before it, the deleted one and the two long-name
  // parts go, which leaves the five expected.
  std::memset(ended.data() + 8 * 32, 0, 32);
  // The 0xAA fill shows whether the conversion really clears the unused slots behind its last
  // entry.
  std::vector<uint8_t> out(16 * 32, 0xAA);
  c.ConvertDirectory(ended.data(), 16, out.data(), 16, nullptr, 0, false);
  struct Expected {
    std::string name;
    uint32_t cluster;
  } expected[] = {
      {".          ", v.dirCluster}, {"..         ", 0}, {"EMPTY   TXT", 0}, {lfnShort, v.fileCluster},
      {"LABEL      ", 0x1234},
  };
  // The first long-name part is gone; the second has no 0x40 start and
  // goes too.
  for (size_t i = 0; i < std::size(expected); ++i) {
    const uint8_t* e = out.data() + i * 32;
    EXPECT_EQ(Name(e), expected[i].name) << i;
    EXPECT_EQ(Common::GetLE16(e + 26), expected[i].cluster & 0xFFFF) << expected[i].name;
  }
  for (size_t i = std::size(expected) * 32; i < out.size(); ++i) ASSERT_EQ(out[i], 0) << "byte " << i;

  // In place gives the same.
  c.ConvertDirectory(ended.data(), 16, ended.data(), 16, nullptr, 0, false);
  // Compares all 512 bytes, so entries that moved up may not leave their old copies behind.
  EXPECT_EQ(ended, out);
}

TEST(FatRootConversion, GetsTheLabelLast) {
  for (bool fat32 : {false, true}) {
    SCOPED_TRACE(fat32 ? "FAT32" : "FAT16");
    Volume v;
    MakeVolume(v, fat32);
    TestSupport::FileSimpleDisk disk(v.image, 512, false);
    // A generic lambda, because the two converters are unrelated types.
    auto run = [&](auto& c) {
      Scan(c, v, disk);
      c.SetLabelBytes("NEW LABEL  ");
      const std::vector<Entry> in = {
          Short("SUB        ", 0x10, v.dirCluster, 0),
          Short("FILE    TXT", 0x20, v.fileCluster, 8),
          Short("OLD LABEL  ", 0x08, 0, 0),
          Short("ZERO    TXT", 0x20, 0, 0),
      };
      std::vector<uint8_t> bytes = Join(in, 16);
      c.ConvertDirectory(bytes.data(), 16, bytes.data(), 16, nullptr, 0, true);
      // The old label is dropped and ZERO TXT closes the gap, so the new label lands in slot 3, at
      // byte 96.
      EXPECT_EQ(Name(bytes.data()), "SUB        ");
      EXPECT_EQ(Name(bytes.data() + 32), "FILE    TXT");
      EXPECT_EQ(Name(bytes.data() + 64), "ZERO    TXT");
      EXPECT_EQ(Name(bytes.data() + 96), "NEW LABEL  ");
      EXPECT_EQ(bytes[96 + 11], 0x08);
      EXPECT_NE(Common::GetLE16(bytes.data() + 96 + 24), 0) << "the label is dated";
      EXPECT_EQ(bytes[128], 0);
      // Full: no room for the label.
      std::vector<uint8_t> full = Join(in, 3);
      // The input holds SUB, FILE and the old label. The first two fill both output slots, leaving
      // none for the new label.
      EXPECT_EQ(InternalText([&] { c.ConvertDirectory(full.data(), 3, full.data(), 2, nullptr, 0, true); }),
                "458753 Internal error: not enough space to place volume label");
    };
    if (fat32) {
      Converter<resizer::FAT32Processor> c;
      run(c);
    } else {
      Converter<resizer::FAT16Processor> c;
      run(c);
    }
  }
}

// The volume is FAT16 in both rounds. With 13 on the other side the word at offset 20 passes
// through unchanged; with 14 it is cleared.
TEST_F(FatDirectoryConversion, HighWordFollowsTheTypes) {
  struct Case {
    uint32_t other;
    uint16_t high;
  } cases[] = {{13, 0x5A5A}, {14, 0}};
  for (const Case& k : cases) {
    c.SetOtherType(k.other);
    std::vector<uint8_t> bytes = Join({Short("FILE    TXT", 0x20, v.fileCluster, 8)}, 4);
    // Set by hand, since `Short` stores zero there for a cluster below 65536.
    Common::PutLE16(bytes.data() + 20, 0x5A5A);
    c.ConvertDirectory(bytes.data(), 4, bytes.data(), 4, nullptr, 0, true);
    EXPECT_EQ(Common::GetLE16(bytes.data() + 20), k.high) << "other side " << k.other;
    EXPECT_EQ(Common::GetLE16(bytes.data() + 26), v.fileCluster);
  }
}

TEST_F(FatDirectoryConversion, FilteredFilesGoWithTheirLongNames) {
  resizer::Bitmap keep;
  // Bit 0 stands for cluster 2, the first data cluster. If SUB starts at cluster 3, the map has
  // two bits and bit 1 is set; the file's cluster is not marked.
  keep.Reset(v.dirCluster - 2 + 1);
  keep.Set(v.dirCluster - 2, true);
  c.Filter(keep);
  const char* name = "LONGNA~1TXT";
  std::vector<uint8_t> bytes = Join({LongPart(0x41, Checksum(name)), Short(name, 0x20, v.fileCluster, 8),
                                     Short("SUB        ", 0x10, v.dirCluster, 0)},
                                    8);
  c.ConvertDirectory(bytes.data(), 8, bytes.data(), 8, nullptr, 0, true);
  EXPECT_EQ(Name(bytes.data()), "SUB        ");
  // A zero here means that the long-name part and its short entry are both gone, and that no label
  // was added, as none was set.
  EXPECT_EQ(bytes[32], 0);
}

TEST_F(FatDirectoryConversion, InternalErrors) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    // Output slots, which may be fewer than the entries given.
    uint32_t capacity;
    // False makes the conversion expect the "." and ".." entries first; the first three cases
    // break that in different ways.
    bool root;
    const char* text;
  } cases[] = {
      {"no dot entry", {Short("FILE    TXT", 0x20, v.fileCluster, 8), Short("..         ", 0x10, 0, 0)}, 4, false,
       "Internal error: attempt to copy non-directory as directory"},
      {"dot entry with the label bit", {Short(".          ", 0x18, v.dirCluster, 0), Short("..         ", 0x10, 0, 0)},
       4, false, "Internal error: attempt to copy non-directory as directory"},
      {"one entry", {Short(".          ", 0x10, v.dirCluster, 0)}, 4, false,
       "Internal error: attempt to copy non-directory as directory"},
      {"start cluster 1", {Short("BAD     TXT", 0x20, 1, 8)}, 4, true,
       "Internal error: FAT directory became corrupted"},
      {"free start cluster", {Short("FREE    TXT", 0x20, v.fileCluster + 40, 8)}, 4, true,
       "Internal error: FAT directory became corrupted"},
      {"long name without room", {LongPart(0x41, Checksum("LONGNA~1TXT")), Short("LONGNA~1TXT", 0x20, v.fileCluster, 8)},
       1, true, "Internal error: not enough space to convert directory"},
  };
  for (const Case& k : cases) {
    // Sized for the larger of the two counts, so that `Join` does not cut the long-name case, with
    // two entries for one slot.
    std::vector<uint8_t> bytes = Join(k.entries, std::max<size_t>(k.entries.size(), k.capacity));
    std::vector<uint8_t> out(k.capacity * 32);
    EXPECT_EQ(InternalText([&] {
                // Passes the real number of entries, not the padded size, so the "one entry" case
                // is seen as a directory of one.
                c.ConvertDirectory(bytes.data(), static_cast<uint32_t>(k.entries.size()), out.data(), k.capacity,
                                   nullptr, 0, k.root);
              }),
              "458753 " + std::string(k.text))
        << k.name;
  }
}

}  // namespace
