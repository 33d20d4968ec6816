// Where a new NTFS volume puts its fixed areas, and the system records and
// bitmaps the format builds, checked field by field from the format's own
// rules.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/text.h"
#include "resizer/framework/errors.h"
#include "resizer/ntfs/ntfs_format.h"
#include "resizer/ntfs/ntfs_parameters.h"

namespace {

using resizer::ntfs::FormatLayout;
using resizer::ntfs::FormatRequest;
using resizer::ntfs::FormatVolume;

// Zero for the cluster size, its minimum or the record count leaves that choice to the planner.
// The requested size comes before the minimum, so Request(512, 1000, 0, 4) sets only the minimum.
FormatRequest Request(uint32_t ss, uint64_t sectors, uint32_t c = 0, uint32_t minimum = 0, uint32_t records = 0,
                      bool minimal = false) {
  FormatRequest r;
  r.sectorSize = ss;
  r.sectors = sectors;
  r.sectorsPerCluster = c;
  r.minimumSectorsPerCluster = minimum;
  r.mftRecords = records;
  r.minimalVolume = minimal;
  return r;
}

TEST(NtfsFormatPlan, FixedAreas) {
  struct Case {
    const char* what;
    FormatRequest request;
    // Sectors per cluster, record and index block come first, then the record count and the
    // clusters of boot area and MFT bitmap. From mft on, each value is the cluster where an area
    // starts, and end is the first cluster after the last area.
    uint32_t c, r, ib, n, bt, mb, mft, upcase, attrDef, root, mirr, end;
  };
  // The areas lie back to back, so each start is the previous start plus that area's size. In the
  // first row boot takes clusters 0-1, the bitmap 2, and sixteen 2-sector records fill 3-6. The
  // 128 KiB upcase table takes 7-38, the attribute definitions 39-47, the root block 48 and the
  // mirror 49, which gives the end of 50.
  const Case cases[] = {
      {"512-byte sectors, 2 GiB: 4 KiB clusters", Request(512, 1u << 22), 8, 2, 8, 16, 2, 1, 3, 7, 39, 48, 49, 50},
      {"512-byte sectors, 1 GiB: 2 KiB clusters", Request(512, 1u << 21), 4, 2, 8, 16, 4, 1, 5, 13, 77, 95, 97, 99},
      {"512-byte sectors, tiny: one sector a cluster", Request(512, 1000), 1, 2, 8, 16, 16, 1, 17, 49, 305, 376, 384,
       392},
      {"4096-byte sectors", Request(4096, 1u << 20), 1, 1, 1, 16, 2, 1, 3, 19, 51, 60, 61, 65},
      {"minimal volume", Request(512, 1u << 22, 0, 0, 0, true), 1, 2, 8, 16, 16, 1, 17, 49, 305, 376, 384, 392},
      {"smallest cluster size raises the choice", Request(512, 1000, 0, 4), 4, 2, 8, 16, 4, 1, 5, 13, 77, 95, 97, 99},
      {"a requested size wins over the smallest", Request(512, 1000, 8, 16), 8, 2, 8, 16, 2, 1, 3, 7, 39, 48, 49, 50},
      {"records fill whole clusters", Request(512, 1u << 22, 8, 0, 101), 8, 2, 8, 104, 2, 1, 3, 29, 61, 70, 71, 72},
  };
  for (const Case& c : cases) {
    const FormatLayout l = resizer::ntfs::PlanFormatLayout(c.request);
    EXPECT_EQ(l.sectorsPerCluster, c.c) << c.what;
    EXPECT_EQ(l.sectorsPerRecord, c.r) << c.what;
    EXPECT_EQ(l.indexBlockSectors, c.ib) << c.what;
    EXPECT_EQ(l.mftRecords, c.n) << c.what;
    EXPECT_EQ(l.bootClusters, c.bt) << c.what;
    EXPECT_EQ(l.mftBitmapClusters, c.mb) << c.what;
    // The bitmap follows the boot area directly, so its start equals the number of boot clusters.
    EXPECT_EQ(l.mftBitmapCluster, c.bt) << c.what;
    EXPECT_EQ(l.mftCluster, c.mft) << c.what;
    EXPECT_EQ(l.upcaseCluster, c.upcase) << c.what;
    EXPECT_EQ(l.attrDefCluster, c.attrDef) << c.what;
    EXPECT_EQ(l.rootBlockCluster, c.root) << c.what;
    EXPECT_EQ(l.mirrCluster, c.mirr) << c.what;
    EXPECT_EQ(l.metadataEnd, c.end) << c.what;
    // The required count leaves out the MFT bitmap: 50 - 1 = 49 clusters in the first row.
    EXPECT_EQ(l.required[0], c.end - c.mb) << c.what;
  }
}

TEST(NtfsFormatPlan, RequiredClustersAtEveryLargerScale) {
  // Index k of required stands for clusters of 8 << k sectors, so 1 means 8 KiB and 4 means 64
  // KiB. Each area is rounded up to whole clusters separately at each scale, so the counts cannot
  // be had by halving required[0].
  const FormatLayout l = resizer::ntfs::PlanFormatLayout(Request(512, 1u << 22, 8));
  // 8 KiB clusters: boot 1, bitmap 1, MFT 2, upcase 16, attribute
  // definitions 5, root block 1, mirror 1; the bitmap left out.
  EXPECT_EQ(l.required[1], 1u + 2 + 16 + 5 + 1 + 1);
  // 64 KiB clusters: the upcase table takes two, every other area one,
  // the sixteen records too though they fill only half of it.
  EXPECT_EQ(l.required[4], 1u + 1 + 2 + 1 + 1 + 1);
  // Index 5 would already mean 8 << 5 = 256 sectors a cluster, so the entry stays zero.
  for (int k = 5; k < 8; ++k) EXPECT_EQ(l.required[k], 0u) << "no scale beyond 128 sectors";
}

TEST(NtfsFormatPlan, Refusals) {
  struct Case {
    const char* what;
    FormatRequest request;
  };
  const Case cases[] = {
      {"256-byte sectors", Request(256, 1u << 20)},
      {"three sectors a cluster", Request(512, 1u << 20, 3)},
      {"256 sectors a cluster", Request(512, 1u << 22, 256)},
  };
  for (const Case& c : cases) {
    try {
      resizer::ntfs::PlanFormatLayout(c.request);
      // Reached only when the plan is accepted. The failure is not fatal, so the remaining cases
      // still run.
      ADD_FAILURE() << c.what;
    } catch (const resizer::FormatImpossible& e) {
      // The refusals share one code and text, so only the case name tells which request went
      // wrong.
      EXPECT_EQ(e.Code(), 0x70007u) << c.what;
      EXPECT_EQ(Common::ToUtf8(e.Text()), "Format impossible") << c.what;
    }
  }
}

// The layout has to be planned first, because the sizing takes its record count and required
// clusters from it. Both steps get the same cluster size and the same 20000 sectors, otherwise the
// cluster numbers would not fit together.
FormatVolume SmallVolume(uint32_t c) {
  FormatVolume v;
  v.layout = resizer::ntfs::PlanFormatLayout(Request(512, 20000, c));
  resizer::ntfs::VolumeSizing s;
  s.sectorSize = 512;
  s.sectorsPerCluster = c;
  s.sectors = 20000;
  s.format = true;
  s.mftRecords = v.layout.mftRecords;
  s.requiredClusters = v.layout.required[0];
  const resizer::ntfs::VolumeSize size = resizer::ntfs::SizeVolume(s);
  v.sectors = size.sectors;
  v.clusters = size.clusters;
  v.freeClusters = size.freeClusters;
  v.logClusters = size.logClusters;
  v.time = resizer::ntfs::FormatTimeOf(0);
  v.label = u"label";
  return v;
}

// Attribute types of a built record, in order, and the attribute of `type`.
std::vector<uint32_t> Types(const std::vector<uint8_t>& record) {
  // The 16-bit value at 0x14 is the offset of the first attribute, and each attribute holds its
  // own length at offset 4. The walk relies on nonzero lengths and on the 0xFFFFFFFF end mark to
  // stop.
  std::vector<uint32_t> types;
  for (uint32_t at = Common::GetLE16(&record[0x14]); Common::GetLE32(&record[at]) != 0xFFFFFFFFu;
       at += Common::GetLE32(&record[at + 4]))
    types.push_back(Common::GetLE32(&record[at]));
  return types;
}

// Gives the first match, or null when the type is absent; record 8 has two 0x80 attributes and
// would yield the earlier one. The pointer leads into the record's buffer, so its contents change
// with the next build into that buffer.
const uint8_t* Find(const std::vector<uint8_t>& record, uint32_t type) {
  for (uint32_t at = Common::GetLE16(&record[0x14]); Common::GetLE32(&record[at]) != 0xFFFFFFFFu;
       at += Common::GetLE32(&record[at + 4]))
    if (Common::GetLE32(&record[at]) == type) return &record[at];
  return nullptr;
}

TEST(NtfsFormatRecords, SystemRecords) {
  const FormatVolume v = SmallVolume(1);
  std::vector<uint8_t> record(v.layout.RecordBytes());
  struct Case {
    uint32_t number;
    std::vector<uint32_t> types;
    uint16_t flags, links, sequence;
  };
  // Flag 1 means in use and 2 a directory, hence 3 for the root. Records 12 and 15 are in use but
  // have no file name (0x30), so their link count is 0, while 16 is a free record. The sequence
  // number equals the record number, except that record 0 gets 1.
  const Case cases[] = {
      {0, {0x10, 0x30, 0x50, 0x80, 0xB0}, 1, 1, 1},
      {3, {0x10, 0x30, 0x50, 0x60, 0x70, 0x80}, 1, 1, 3},
      {5, {0x10, 0x30, 0x50, 0x90, 0xA0, 0xB0}, 3, 1, 5},
      {8, {0x10, 0x30, 0x50, 0x80, 0x80}, 1, 1, 8},
      {12, {0x10, 0x50, 0x80}, 1, 0, 12},
      {15, {0x10, 0x50, 0x80}, 1, 0, 15},
      {16, {0x10}, 0, 0, 16},
  };
  for (const Case& c : cases) {
    resizer::ntfs::BuildSystemRecord(v, c.number, record.data());
    EXPECT_EQ(std::string(record.begin(), record.begin() + 4), "FILE") << c.number;
    EXPECT_EQ(Types(record), c.types) << c.number;
    EXPECT_EQ(Common::GetLE16(&record[0x16]), c.flags) << c.number;
    EXPECT_EQ(Common::GetLE16(&record[0x12]), c.links) << c.number;
    EXPECT_EQ(Common::GetLE16(&record[0x10]), c.sequence) << c.number;
    EXPECT_EQ(Common::GetLE16(&record[0x14]), 48u) << c.number;
    EXPECT_EQ(Common::GetLE32(&record[0x1C]), v.layout.RecordBytes()) << c.number;
  }
  // The root's index blocks are 4 KiB even over 512-byte clusters, counted
  // in 512-byte steps.
  resizer::ntfs::BuildSystemRecord(v, 5, record.data());
  const uint8_t* root = Find(record, 0x90);
  ASSERT_NE(root, nullptr);
  const uint8_t* value = root + Common::GetLE16(root + 0x14);
  // A 24-byte attribute header, the 8-byte name $I30, 16 bytes each of root and index header, and
  // a 24-byte end entry that points to a child block make 88.
  EXPECT_EQ(Common::GetLE32(root + 4), 88u);
  EXPECT_EQ(Common::GetLE32(value + 8), 4096u);
  EXPECT_EQ(value[12], 8);
  // $Volume: version 1.2, the label.
  resizer::ntfs::BuildSystemRecord(v, 3, record.data());
  const uint8_t* info = Find(record, 0x70);
  ASSERT_NE(info, nullptr);
  const uint8_t* infoValue = info + Common::GetLE16(info + 0x14);
  EXPECT_EQ(infoValue[8], 1);
  EXPECT_EQ(infoValue[9], 2);
  const uint8_t* name = Find(record, 0x60);
  // Offset 0x10 holds the value length in bytes: five UTF-16 units of "label" are 10, with no
  // terminator.
  EXPECT_EQ(Common::GetLE32(name + 0x10), 10u);

  // Labels are cut at 32 units, but never inside a surrogate pair.
  struct Label {
    std::u16string text;
    uint32_t bytes;
  };
  // 31 letters and the emoji's two units make 33. A cut at 32 would keep half the pair, so the
  // whole pair goes and 31 units, 62 bytes, remain. With 30 letters the pair ends exactly at unit
  // 32 and stays.
  const Label labels[] = {
      {u"", 0},
      {std::u16string(40, u'x'), 64},
      {std::u16string(31, u'x') + u"\U0001F600", 62},
      {std::u16string(30, u'x') + u"\U0001F600", 64},
  };
  for (const Label& l : labels) {
    FormatVolume labelled = v;
    labelled.label = l.text;
    resizer::ntfs::BuildSystemRecord(labelled, 3, record.data());
    // The result is read without a null check, so the empty label too must produce a 0x60
    // attribute, with length 0.
    EXPECT_EQ(Common::GetLE32(Find(record, 0x60) + 0x10), l.bytes) << Common::ToUtf8(l.text);
  }
}

TEST(NtfsFormatRecords, InternalErrors) {
  const FormatVolume v = SmallVolume(1);
  struct Case {
    const char* text;
    // Wrapping the call delays it until the loop runs it inside the try block.
    std::function<void()> call;
  };
  const Case cases[] = {
      {"Internal error: invalid FILE record number in FileFirstBlock", [&] { resizer::ntfs::FileFirstBlock(v, 3); }},
      {"Internal error: invalid FILE record number in FileFirstBlock", [&] { resizer::ntfs::FileFirstBlock(v, 11); }},
      {"Internal error: invalid FILE record number in GetFileNameStream",
       [&] { resizer::ntfs::GetFileNameStream(v, 11); }},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.text;
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.Code(), 0x70001u);
      EXPECT_EQ(Common::ToUtf8(e.Text()), c.text);
    }
  }
}

TEST(NtfsFormatRecords, ClusterBitmapMarksEverythingButTheFreeClusters) {
  for (const uint32_t c : {1u, 8u}) {
    const FormatVolume v = SmallVolume(c);
    const uint32_t cb = v.layout.ClusterBytes();
    // The log and the cluster bitmap form one area, and FillLogAndBitmap counts its clusters from
    // the start of the log.
    const uint32_t area = v.logClusters + v.BitmapClusters();
    std::vector<uint8_t> bytes(uint64_t{area} * cb);
    resizer::ntfs::FillLogAndBitmap(v, 0, area, bytes.data());
    for (uint32_t i = 0; i < v.logClusters * cb; ++i) ASSERT_EQ(bytes[i], 0xFF) << "the log is all ones";
    const uint8_t* bitmap = bytes.data() + uint64_t{v.logClusters} * cb;
    const uint32_t firstFree = v.FirstFreeCluster();
    // Used clusters form one run from cluster 0, so everything from firstFree to the end of the
    // volume must add up to the free count.
    ASSERT_EQ(v.clusters - firstFree, v.freeClusters);
    for (uint32_t bit = 0; bit < v.BitmapClusters() * cb * 8; ++bit) {
      const bool set = (bitmap[bit / 8] >> (bit % 8)) & 1;
      // Bits past the last cluster must be set too, so that they never look free. At 8 sectors a
      // cluster one bitmap cluster holds 4096 * 8 = 32768 bits, but 20000 sectors make at most
      // 2500 clusters. The lowest bit of a byte comes first: cluster 10 is bit 2 of byte 1.
      ASSERT_EQ(set, bit < firstFree || bit >= v.clusters) << "cluster " << bit << " of " << v.clusters;
    }
    // The same bytes when written in pieces of one cluster.
    std::vector<uint8_t> pieces(bytes.size());
    // Each piece must depend only on its position in the area, including where the log gives way
    // to the bitmap. The buffer starts as zeros, so a skipped piece shows up wherever ones are
    // expected.
    for (uint32_t i = 0; i < area; ++i) resizer::ntfs::FillLogAndBitmap(v, i, 1, pieces.data() + uint64_t{i} * cb);
    EXPECT_EQ(pieces, bytes);
  }
}

}  // namespace
