// Volumes that must be refused, each edited field by field from a fresh
// mkntfs image: the reading names the structure at fault with its class,
// code and message text, and leaves every byte as it was.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <exception>
#include <vector>

#include "resizer/framework/errors.h"
#include "tests/resizer/ntfs/ntfs_test_support.h"

namespace {

using namespace NtfsTestSupport;
using resizer::NTFSProcessor;

constexpr uint64_t kVolumeBytes = 16 * 1024 * 1024;

// Whether the error caught is of the class `Kind`.
template <class Kind>
bool Is(std::exception_ptr caught) {
  try {
    std::rethrow_exception(caught);
  } catch (const Kind&) {
    return true;
  } catch (...) {
  }
  return false;
}

void PutBoot(const std::string& image, uint32_t offset, std::vector<uint8_t> bytes) {
  WriteBytes(image, offset, bytes);
}

std::vector<uint8_t> LE64(uint64_t v) {
  std::vector<uint8_t> b(8);
  Common::PutLE64(b.data(), v);
  return b;
}

// The record number ntfsls gives a directory of the root.
uint32_t DirectoryRecord(const std::string& image, const std::string& name) {
  std::istringstream in(TestSupport::ToolOutput({"ntfsls", "-i", "-F", image}));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    uint32_t inode = 0;
    std::string listed;
    if (fields >> inode >> listed && listed == name + "/") return inode;
  }
  ADD_FAILURE() << "no directory " << name;
  return 0;
}

// Drops the first entry of an index node (an index header and the bytes
// after it), returning false when the node holds only its end marker.
bool DropFirstEntry(uint8_t* header) {
  const uint32_t first = Common::GetLE32(header);
  if ((Common::GetLE32(header + first + 12) & 2) != 0) return false;
  const uint32_t length = Common::GetLE16(header + first + 8);
  const uint32_t indexLength = Common::GetLE32(header + 4);
  std::memmove(header + first, header + first + length, indexLength - (first + length));
  Common::PutLE32(header + 4, indexLength - length);
  return true;
}

// Drops the first entry with a child pointer from a directory's index (in
// the root, or in the block the root's end marker names), so that the
// block it pointed at is in use with nothing pointing at it. Index blocks
// of 4 KiB on 4 KiB clusters: block i is the i-th cluster istat lists.
void OrphanFirstChild(const std::string& image, uint32_t record) {
  const Layout l(image);
  ASSERT_EQ(l.clusterBytes, 4096u);
  std::vector<uint8_t> rec = ReadRecord(image, l, record);
  const uint32_t root = FindAttribute(rec, 0x90);
  ASSERT_NE(root, 0u);
  const uint32_t header = root + Common::GetLE16(&rec[root + 0x14]) + 16;
  ASSERT_EQ(rec[header + 12] & 1, 1) << "the root must point at index blocks";
  if (DropFirstEntry(&rec[header])) {
    WriteRecord(image, l, record, rec);
    return;
  }
  const uint32_t end = header + Common::GetLE32(&rec[header]);
  const uint64_t vcn = Common::GetLE64(&rec[end + Common::GetLE16(&rec[end + 8]) - 8]);
  const std::vector<uint32_t> clusters = Clusters(image, record, 160, "$I30");
  ASSERT_LT(vcn, clusters.size());
  const uint64_t at = static_cast<uint64_t>(clusters[vcn]) * l.clusterBytes;
  std::vector<uint8_t> block = ReadBytes(image, at, 4096);
  const uint32_t usa = Common::GetLE16(&block[4]);
  for (uint32_t i = 1; i <= 8; ++i) std::memcpy(&block[i * 512 - 2], &block[usa + 2 * i], 2);
  ASSERT_EQ(block[24 + 12] & 1, 1) << "the top block must point at leaves";
  ASSERT_TRUE(DropFirstEntry(&block[24]));
  for (uint32_t i = 1; i <= 8; ++i) {
    std::memcpy(&block[usa + 2 * i], &block[i * 512 - 2], 2);
    std::memcpy(&block[i * 512 - 2], &block[usa], 2);
  }
  WriteBytes(image, at, block);
}

// Points the first run of $UpCase at the clusters of $AttrDef.
void NameAttrDefClustersTwice(const std::string& image) {
  const Layout l(image);
  std::vector<uint8_t> attrDef = ReadRecord(image, l, 4);
  std::vector<uint8_t> upcase = ReadRecord(image, l, 10);
  const uint32_t a = FindAttribute(attrDef, 0x80);
  const uint32_t u = FindAttribute(upcase, 0x80);
  ASSERT_TRUE(a != 0 && u != 0);
  const uint8_t* run = &attrDef[a + Common::GetLE16(&attrDef[a + 0x20])];
  const uint32_t aLength = run[0] & 0x0F;
  const uint32_t aOffset = run[0] >> 4;
  uint64_t lcn = 0;
  for (uint32_t i = 0; i < aOffset; ++i) lcn |= static_cast<uint64_t>(run[1 + aLength + i]) << (8 * i);
  uint8_t* target = &upcase[u + Common::GetLE16(&upcase[u + 0x20])];
  const uint32_t uLength = target[0] & 0x0F;
  const uint32_t uOffset = target[0] >> 4;
  ASSERT_GE(uOffset, aOffset);
  for (uint32_t i = 0; i < uOffset; ++i) target[1 + uLength + i] = i < aOffset ? run[1 + aLength + i] : 0;
  (void)lcn;
  WriteRecord(image, l, 10, upcase);
}

void ClearMftBitmapBit(const std::string& image, uint32_t record) {
  const Layout l(image);
  const std::vector<uint32_t> clusters = Clusters(image, 0, 176);
  ASSERT_FALSE(clusters.empty());
  const uint64_t at = static_cast<uint64_t>(clusters.front()) * l.clusterBytes + record / 8;
  std::vector<uint8_t> byte = ReadBytes(image, at, 1);
  byte[0] = static_cast<uint8_t>(byte[0] & ~(1u << (record % 8)));
  WriteBytes(image, at, byte);
}

void SetMftDataSize(const std::string& image, uint64_t records) {
  const Layout l(image);
  std::vector<uint8_t> rec = ReadRecord(image, l, 0);
  const uint32_t d = FindAttribute(rec, 0x80);
  ASSERT_NE(d, 0u);
  Common::PutLE64(&rec[d + 0x30], records * l.recordBytes);
  WriteRecord(image, l, 0, rec);
}

struct Refusal {
  const char* name;
  bool filled;
  std::function<void(const std::string&)> edit;
  // Sectors the placement declares beyond the image; 0 keeps its size.
  uint64_t placement;
  std::function<bool(std::exception_ptr)> kind;
  uint32_t code;
  const char* text;
  // Seen only by the record scan: a bitmap-only reading may pass.
  bool scanOnly = false;
};

const std::vector<Refusal>& Refusals() {
  static const std::vector<Refusal> cases = {
      {"mft_record_size_byte_zero", false, [](const std::string& i) { PutBoot(i, 0x40, {0x00}); }, 0,
       Is<resizer::InvalidFileSystem>, 0x70005, "Invalid format"},
      {"mft_records_of_256_bytes", false, [](const std::string& i) { PutBoot(i, 0x40, {0xF8}); }, 0,
       Is<resizer::InvalidFileSystem>, 0x70005, "Invalid format"},
      {"index_record_size_byte_minus_32", false, [](const std::string& i) { PutBoot(i, 0x44, {0xE0}); }, 0,
       Is<resizer::InvalidFileSystem>, 0x70005, "Invalid format"},
      {"three_sectors_per_cluster", false, [](const std::string& i) { PutBoot(i, 0x0D, {0x03}); }, 0,
       Is<resizer::InvalidFileSystem>, 0x70005, "Invalid format"},
      {"bytes_per_sector_4096_on_512", false, [](const std::string& i) { PutBoot(i, 0x0B, {0x00, 0x10}); }, 0,
       Is<resizer::InvalidFileSystem>, 0x70005, "Invalid format"},
      {"no_boot_signature", false, [](const std::string& i) { PutBoot(i, 0x1FE, {0x55, 0x00}); }, 0,
       Is<resizer::InvalidFileSystem>, 0x70005, "Invalid format"},
      {"mft_and_mirror_in_one_cluster", false,
       [](const std::string& i) { PutBoot(i, 0x38, ReadBytes(i, 0x30, 8)); }, 0, Is<resizer::InvalidFileSystem>,
       0x70005, "Invalid format"},
      {"clusters_beyond_the_partition", false,
       [](const std::string& i) { PutBoot(i, 0x28, LE64(2 * kVolumeBytes / 512)); }, 0,
       Is<resizer::ErrorInSuperblock>, 0x70006, "Invalid partition size"},
      {"one_cluster_past_32_bits", false,
       [](const std::string& i) { PutBoot(i, 0x28, LE64((0xFFFFFF00ull + 1) * 8)); }, (0xFFFFFF00ull + 1) * 8 + 1,
       Is<resizer::ErrorInSuperblock>, 0x70026, "File System is too large for 32-bit version."},
      {"mft_of_15_records", false, [](const std::string& i) { SetMftDataSize(i, 15); }, 0,
       Is<resizer::CorruptFileRecord>, 0x70019, "File record corrupted"},
      {"system_record_free_in_mft_bitmap", false, [](const std::string& i) { ClearMftBitmapBit(i, 11); }, 0,
       Is<resizer::CorruptMFTBitmap>, 0x70018, "MFT bitmap corrupted", true},
      {"record_in_use_but_free_in_mft_bitmap", false, [](const std::string& i) { ClearMftBitmapBit(i, 24); }, 0,
       Is<resizer::CorruptMFTBitmap>, 0x70018, "MFT bitmap corrupted", true},
      {"cluster_named_twice", false, NameAttrDefClustersTwice, 0, Is<resizer::CorruptRunList>, 0x7001C,
       "Run list corrupted", true},
      {"orphan_index_block", true, [](const std::string& i) { OrphanFirstChild(i, DirectoryRecord(i, "many")); }, 0,
       Is<resizer::CorruptIndex>, 0x70025, "Index corrupted", true},
  };
  return cases;
}

class NtfsRefusal : public ::testing::TestWithParam<size_t> {};

TEST_P(NtfsRefusal, NamesTheFaultAndWritesNothing) {
  const Refusal& c = Refusals()[GetParam()];
  TestSupport::TempDir dir("corvane-ntfs-refusal");
  const std::string image = MakeImage(dir.Path(), "v.img", kVolumeBytes, 512, 4096, "refused");
  if (c.filled) FillThroughWim(dir.Path(), image);
  c.edit(image);
  const std::string before = Sha256(image);
  for (const uint32_t mode : {0u, 1u}) {
    Opened o(image, 512, false, c.placement);
    bool thrown = false;
    try {
      o.processor.ReadSuperblock();
      o.processor.ReadControlStructures(mode, nullptr);
    } catch (const Common::Error& e) {
      thrown = true;
      EXPECT_TRUE(c.kind(std::current_exception()));
      EXPECT_EQ(e.Code(), c.code);
      EXPECT_EQ(TextOf(e), c.text);
    }
    if (mode == 0 || !c.scanOnly) {
      EXPECT_TRUE(thrown) << "mode " << mode;
    }
    EXPECT_EQ(o.Writes(), 0u);
  }
  EXPECT_EQ(Sha256(image), before);
}

INSTANTIATE_TEST_SUITE_P(Edits, NtfsRefusal, ::testing::Range<size_t>(0, Refusals().size()),
                         [](const ::testing::TestParamInfo<size_t>& i) { return std::string(Refusals()[i.param].name); });

// The largest cluster count the processor takes is read without a refusal.
TEST(NtfsClusterLimit, TakesExactly0xFFFFFF00Clusters) {
  TestSupport::TempDir dir("corvane-ntfs-refusal");
  const std::string image = MakeImage(dir.Path(), "v.img", kVolumeBytes, 512, 4096);
  PutBoot(image, 0x28, LE64(0xFFFFFF00ull * 8));
  Opened o(image, 512, false, 0xFFFFFF00ull * 8 + 1);
  o.processor.ReadSuperblock();
  EXPECT_EQ(o.processor.BlockCount(), 0xFFFFFF00u);
}

}  // namespace
