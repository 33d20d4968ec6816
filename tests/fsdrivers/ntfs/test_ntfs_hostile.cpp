// Damaged volumes: each damage is a corrupted file, found in bounded time,
// and nothing is written. Also a table placed past cluster 2^32.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "fsdrivers/ntfs/attribute.h"
#include "fsdrivers/ntfs/file_record.h"
#include "fsdrivers/ntfs/mft.h"
#include "fsdrivers/ntfs/ntfs_errors.h"
#include "fsdrivers/ntfs/update_sequence.h"
#include "fsdrivers/ntfs/volume.h"
#include "tests/fakes/fake_fs_driver.h"
#include "tests/fsdrivers/ntfs/ntfs_test_support.h"
#include "tests/support/error_testing.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace {

using Common::GetLE16;
using Common::PutLE16;
using Common::PutLE32;
using Common::PutLE64;
using TestSupport::CodeOf;
using TestSupport::RunProgram;
using TestSupport::TempDir;

constexpr uint32_t kCorrupted = 0x4000D;

// Each member points at the one before it, so the order matters: on destruction mft goes first,
// then source, then disk. Holding them by pointer keeps their addresses fixed when Open returns
// the struct.
struct Volume {
  std::unique_ptr<TestSupport::FileSimpleDisk> disk;
  std::unique_ptr<ntfs::DiskClusterSource> source;
  std::unique_ptr<ntfs::Mft> mft;
};

// Making the Mft already reads the volume, so a damaged image can throw from here. Callers that
// expect an error have to run this call inside CodeOf, as Try does.
Volume Open(const std::string& image) {
  Volume v;
  TestSupport::FileSimpleDisk::Options options;
  options.logRequests = false;
  v.disk = std::make_unique<TestSupport::FileSimpleDisk>(image, options);
  v.source = std::make_unique<ntfs::DiskClusterSource>(v.disk.get(), 0);
  v.mft = std::make_unique<ntfs::Mft>(*v.source);
  return v;
}


class NtfsHostile : public ::testing::Test {
 protected:
  // Makes a 16 MiB volume of 4096 clusters. plain.bin takes 49 clusters (200000 / 4096, rounded
  // up), so its data is held in runs. The file "many" gets an unnamed stream and 14 named ones, s0
  // to s13, so that its attributes outgrow one record and need an attribute list.
  void SetUp() override {
    image_ = dir_ / "base.img";
    NtfsTest::WriteWholeFile(image_, {});
    ASSERT_EQ(truncate(image_.c_str(), 16 << 20), 0);
    ASSERT_EQ(RunProgram({"mkntfs", "-F", "-Q", "-q", "-s", "512", "-c", "4096", image_}).status, 0);
    const std::string local = dir_ / "local";
    NtfsTest::WriteWholeFile(local, std::vector<uint8_t>(200000, 0x5A));
    ASSERT_EQ(RunProgram({"ntfscp", "-f", image_, local, "/plain.bin"}).status, 0);
    NtfsTest::WriteWholeFile(local, std::vector<uint8_t>(60, 'q'));
    ASSERT_EQ(RunProgram({"ntfscp", "-f", image_, local, "/many"}).status, 0);
    for (int i = 0; i < 14; ++i)
      ASSERT_EQ(RunProgram({"ntfscp", "-f", "-N", "s" + std::to_string(i), image_, local, "/many"}).status, 0);
    plain_ = NtfsTest::InodeOf(image_, "plain.bin");
    many_ = NtfsTest::InodeOf(image_, "many");
    // Read only after the last ntfscp, since the damaged copies are made from these bytes while
    // RecordOffset and DamagedList look places up in the image file; the two must agree.
    bytes_ = NtfsTest::ReadWholeFile(image_);
  }

  // Where record n lies in the image, through the sound volume's own map.
  uint64_t RecordOffset(uint64_t n) {
    // The record's byte offset in the table is split into a cluster and a rest, and the run moves
    // the cluster to its place on disk. With a run of VCN 0 at LCN 4, record 66 is at 67584, which
    // is VCN 16 and rest 2048, so it lies at (4 + 16) * 4096 + 2048 = 83968.
    Volume v = Open(image_);
    ntfs::FileRecord self(*v.mft, 0);
    auto data = self.GetAttribute(ntfs::kAttrData, u"");
    const uint32_t cluster = v.source->Geometry().clusterSize;
    const uint64_t at = n * 1024;
    auto run = data->Runs().FindRun(at / cluster);
    EXPECT_NE(run, data->Runs().end());
    return (run->lcn + (at / cluster - run->vcn)) * cluster + at % cluster;
  }

  // Copies the image with record n changed by `edit`, which sees the
  // record with its update sequence undone and the offset of each byte.
  std::string Damaged(const std::string& name, uint64_t n,
                      const std::function<void(std::vector<uint8_t>& clean, std::vector<uint8_t>& raw)>& edit) {
    // Only raw goes back into the image; clean is there to find offsets in, and a change made to
    // it is lost. raw still carries the update sequence number in the last two bytes of each
    // 512-byte sector, so an edit that touches bytes 510-511 or 1022-1023 tears the record as
    // well.
    std::vector<uint8_t> image = bytes_;
    const uint64_t at = RecordOffset(n);
    std::vector<uint8_t> raw(image.begin() + static_cast<std::ptrdiff_t>(at),
                             image.begin() + static_cast<std::ptrdiff_t>(at + 1024));
    std::vector<uint8_t> clean = raw;
    ntfs::RemoveFixups(clean.data(), 42, 1024);
    edit(clean, raw);
    std::copy(raw.begin(), raw.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
    const std::string path = dir_ / name;
    NtfsTest::WriteWholeFile(path, image);
    return path;
  }

  // Copies the image with the file's attribute list value (kept in
  // clusters by ntfs-3g) changed by `edit`.
  std::string DamagedList(const std::string& name, uint64_t n, const std::function<void(std::vector<uint8_t>&)>& edit) {
    Volume v = Open(image_);
    ntfs::FileRecord file(*v.mft, n);
    auto list = file.GetAttribute(ntfs::kAttrAttributeList, u"");
    EXPECT_TRUE(list && !list->Resident() && list->Runs().Runs().size() == 1);
    // One run means the value lies in one piece, so a single offset is enough to read and replace
    // it. A list value has no update sequence, hence no fixups here. The edit must keep the
    // vector's size: a longer one would be copied over whatever follows the list.
    const uint64_t at = list->Runs().Runs()[0].lcn * 4096;
    std::vector<uint8_t> value(bytes_.begin() + static_cast<std::ptrdiff_t>(at),
                               bytes_.begin() + static_cast<std::ptrdiff_t>(at + list->Size()));
    edit(value);
    std::vector<uint8_t> image = bytes_;
    std::copy(value.begin(), value.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
    const std::string path = dir_ / name;
    NtfsTest::WriteWholeFile(path, image);
    return path;
  }

  // Opens the damaged copy, tries the file, and checks nothing was written.
  uint32_t Try(const std::string& path, uint64_t n, bool readData) {
    // Returns the code of the error thrown, or 0 if the file opened and read through. The volume
    // lives inside the lambda, so it is already closed when the image is hashed again.
    const std::string before = NtfsTest::Sha256(NtfsTest::ReadWholeFile(path));
    const uint32_t code = CodeOf([&] {
      Volume v = Open(path);
      ntfs::FileRecord file(*v.mft, n);
      for (const auto& s : file.Streams()) {
        auto value = file.GetAttribute(s.type, s.name);
        // A stream that Streams() lists but GetAttribute cannot find is a contradiction in the
        // volume, and is counted as corruption instead of being dereferenced.
        if (!value) ntfs::Corrupted(0);
        // Reading the whole value also brings out damage that opening the attribute alone might
        // not meet, such as a run that points outside the volume.
        if (readData) {
          std::vector<uint8_t> out(static_cast<size_t>(value->Size()));
          value->Read(*v.source, 0, out.data(), static_cast<uint32_t>(out.size()));
        }
      }
    });
    EXPECT_EQ(NtfsTest::Sha256(NtfsTest::ReadWholeFile(path)), before);
    return code;
  }

  TempDir dir_{"ntfs-hostile"};
  std::string image_;
  std::vector<uint8_t> bytes_;
  uint64_t plain_ = 0, many_ = 0;
};

// Offset of the first attribute of the type in a clean record.
uint32_t OffsetOf(const std::vector<uint8_t>& clean, uint32_t type) {
  // The pointer found lies inside clean, and undoing the update sequence moves no bytes, so the
  // same offset holds in raw.
  const uint8_t* a = ntfs::FindAttributeInRecord(clean.data(), 1024, type, u"", 0);
  EXPECT_NE(a, nullptr);
  return static_cast<uint32_t>(a - clean.data());
}

TEST_F(NtfsHostile, OneObjectPerAttributeWhileHeld) {
  Volume v = Open(image_);
  ntfs::FileRecord file(*v.mft, many_);
  ntfs::AttributeValue* first = file.OpenAttribute(ntfs::kAttrData, u"s3");
  ASSERT_NE(first, nullptr);
  // The second open gives back the same object and adds a hold, so s3 needs two releases below
  // before it is gone. The failed lookup of "S3" adds nothing, which leaves two open objects: s3
  // and the unnamed stream.
  EXPECT_EQ(file.OpenAttribute(ntfs::kAttrData, u"s3"), first);
  ntfs::AttributeValue* unnamed = file.OpenAttribute(ntfs::kAttrData, u"");
  EXPECT_NE(unnamed, first);
  EXPECT_EQ(file.OpenAttribute(ntfs::kAttrData, u"S3"), nullptr);  // exact names
  EXPECT_EQ(file.OpenAttributes(), 2u);
  file.ReleaseAttribute(first);
  EXPECT_EQ(file.OpenAttributes(), 2u);  // still held once
  file.ReleaseAttribute(first);
  file.ReleaseAttribute(unnamed);
  // Releasing null is accepted and must not disturb the count.
  file.ReleaseAttribute(nullptr);
  EXPECT_EQ(file.OpenAttributes(), 0u);
}

TEST_F(NtfsHostile, EachDamageIsACorruptedFile) {
  // The sound image has to pass first; otherwise a corrupted result below would say nothing about
  // the damage. The check for an attribute list likewise makes sure that the list cases have a
  // list to damage.
  ASSERT_EQ(Try(image_, plain_, true), 0u);
  ASSERT_EQ(Try(image_, many_, true), 0u);
  Volume sound = Open(image_);
  ASSERT_TRUE(ntfs::FileRecord(*sound.mft, many_).HasAttributeList());

  // The list flag picks many_ instead of plain_ as the record to damage. An edit gets clean first
  // and raw second. The torn case flips bits in byte 1022, part of the second sector's check
  // value, so it no longer matches the update sequence number.
  struct Case {
    const char* what;
    bool list;
    std::function<void(std::vector<uint8_t>&, std::vector<uint8_t>&)> edit;
  } cases[] = {
      {"torn update sequence", false,
       [](std::vector<uint8_t>&, std::vector<uint8_t>& raw) { raw[1022] ^= 0x55; }},
      {"zero attribute length", false,
       [](std::vector<uint8_t>& clean, std::vector<uint8_t>& raw) {
         // Offset 0x14 of the record holds the place of the first attribute, and an attribute's
         // length is 4 bytes into it. With length 0, a walk that trusts it would stay on the same
         // attribute for ever.
         PutLE32(raw.data() + GetLE16(clean.data() + 0x14) + 4, 0);
       }},
      {"bytes in use past the record", false,
       [](std::vector<uint8_t>&, std::vector<uint8_t>& raw) { PutLE32(raw.data() + 0x18, 0x1000); }},
      {"run past the volume", false,
       [](std::vector<uint8_t>& clean, std::vector<uint8_t>& raw) {
         // The word at 0x20 of a non-resident attribute gives the offset of its mapping pairs. The
         // new run keeps the length of 49 clusters that plain.bin needs, so only the place is
         // wrong: the volume has about 4096 clusters.
         const uint32_t a = OffsetOf(clean, ntfs::kAttrData);
         const uint32_t pairs = a + GetLE16(clean.data() + a + 0x20);
         const uint8_t run[] = {0x41, 0x31, 0x00, 0x00, 0x00, 0x70, 0x00};  // 49 clusters at 0x70000000
         std::memcpy(raw.data() + pairs, run, sizeof run);
       }},
  };
  for (const Case& c : cases) {
    const uint64_t n = c.list ? many_ : plain_;
    const std::string path = Damaged(std::string(c.what).substr(0, 8) + ".img", n, c.edit);
    EXPECT_EQ(Try(path, n, true), kCorrupted) << c.what;
  }

  // An entry keeps its length in the word at offset 4, so l + GetLE16(l + 4) is the second entry.
  // The first two cases damage that one and leave the first sound, so the fault is met in
  // mid-walk. 0x7FF8 is a multiple of 8, which leaves the bounds as the thing that is wrong.
  struct ListCase {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> edit;
  } lists[] = {
      {"entry of length 0", [](std::vector<uint8_t>& l) { PutLE16(l.data() + GetLE16(l.data() + 4) + 4, 0); }},
      {"entry past the list", [](std::vector<uint8_t>& l) { PutLE16(l.data() + GetLE16(l.data() + 4) + 4, 0x7FF8); }},
      {"entries naming the root's record",
       [](std::vector<uint8_t>& l) {
         // An entry's fixed part is 26 bytes, so the bound keeps the fields at 0x10 and 0x18
         // inside the list, and the test for length 0 keeps this loop from hanging. The reference
         // holds the record number in its low 48 bits and the sequence number above: record 5,
         // sequence 5. Entry 0 is left as it was.
         for (uint32_t e = 0; e + 26 <= l.size() && GetLE16(l.data() + e + 4) != 0; e += GetLE16(l.data() + e + 4))
           if (e != 0) PutLE64(l.data() + e + 0x10, 0x0005000000000005ull);
       }},
      {"entries naming a missing attribute id",
       [](std::vector<uint8_t>& l) {
         for (uint32_t e = 0; e + 26 <= l.size() && GetLE16(l.data() + e + 4) != 0; e += GetLE16(l.data() + e + 4))
           PutLE16(l.data() + e + 0x18, 0x7777);
       }},
  };
  for (const ListCase& c : lists) {
    // c is a reference into the array, so &c - lists is its index and the copies are list-0.img,
    // list-1.img and so on. Looping by value would break this.
    const std::string path = DamagedList(std::string("list-") + std::to_string(&c - lists) + ".img", many_, c.edit);
    EXPECT_EQ(Try(path, many_, true), kCorrupted) << c.what;
  }
}

// A volume whose table lies beyond cluster 2^32, served from memory.
class FarSource : public ntfs::ClusterSource {
 public:
  // The table's LCN is 2^32 + 5, inside a volume of 2^33 clusters. Cut to 32 bits it would be
  // cluster 5, which the test leaves unset and which therefore reads as zeros, not as a record.
  FarSource() {
    geometry_.sectorSize = 512;
    geometry_.clusterSize = 4096;
    geometry_.recordSize = 1024;
    geometry_.clusterCount = uint64_t{1} << 33;
    geometry_.mftLcn = (uint64_t{1} << 32) + 5;
  }
  void ReadClusters(uint64_t lcn, uint64_t count, uint8_t* out) override {
    for (uint64_t i = 0; i < count; ++i) {
      auto it = clusters_.find(lcn + i);
      if (it == clusters_.end())
        std::memset(out + i * 4096, 0, 4096);
      else
        std::memcpy(out + i * 4096, it->second.data(), 4096);
    }
  }
  // Contents by LCN; a cluster not in the map reads as zeros. Each vector must hold 4096 bytes,
  // because ReadClusters copies that many without looking at its size.
  std::map<uint64_t, std::vector<uint8_t>> clusters_;
};

TEST(NtfsMft, FindsRecordZeroPastCluster2To32) {
  FarSource source;
  const uint64_t lcn = source.Geometry().mftLcn;
  // Record 0: $MFT with a $DATA of 16 records in clusters [lcn, lcn + 4),
  // encoded relative to 0 in a five-byte field.
  std::vector<uint8_t> cluster(4096, 0);
  uint8_t* r = cluster.data();
  ntfs::InitFileRecord(r, 1024);
  uint8_t* a = r + GetLE16(r + 0x14);
  std::memset(a, 0, 0x50);
  PutLE32(a, ntfs::kAttrData);
  PutLE32(a + 4, 0x50);
  a[8] = 1;
  // The highest VCN is 3, so the data has 4 clusters: 4 * 4096 = 16384 bytes, or 16 records of
  // 1024. The three sizes at 0x28, 0x30 and 0x38 agree with that.
  PutLE64(a + 0x18, 3);
  PutLE16(a + 0x20, 0x40);
  PutLE64(a + 0x28, 16384);
  PutLE64(a + 0x30, 16384);
  PutLE64(a + 0x38, 16384);
  // Record 0 is read at the boot sector's LCN; the data's own run (at
  // 2^32 - 1, the farthest a five-byte field reaches from 0) serves the rest.
  const uint8_t pairs[] = {0x51, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00};
  // 0x51 announces one length byte and five offset bytes: 4 clusters at 0x00FFFFFFFF. Offsets are
  // signed, so the fifth byte, 0x00, is what keeps this one from being read as -1.
  std::memcpy(a + 0x40, pairs, sizeof pairs);
  PutLE32(a + 0x50, ntfs::kAttrEnd);
  // Bytes in use run to the end of the 8 bytes kept for the end mark, which follows the 0x50 bytes
  // of the attribute. The fixups come last, as they replace the sector ends with the update
  // sequence number.
  PutLE32(r + 0x18, static_cast<uint32_t>(a + 0x58 - r));
  ntfs::ApplyFixups(r, 1024);
  source.clusters_[lcn] = cluster;
  ntfs::Mft mft(source);  // reads record 0 at the full 64-bit LCN
  EXPECT_EQ(mft.RecordCount(), 16u);
  EXPECT_EQ(std::memcmp(mft.Record(0)->data(), "FILE", 4), 0);
}

TEST(NtfsMft, RecordZeroRunningPastTheVolumeIsCorrupted) {
  // Records of two clusters, the table at the last cluster: record 0 would
  // end past the volume.
  class EdgeSource : public ntfs::ClusterSource {
   public:
    EdgeSource() {
      geometry_.sectorSize = 512;
      geometry_.clusterSize = 512;
      geometry_.recordSize = 1024;
      geometry_.clusterCount = 64;
      geometry_.mftLcn = 63;
    }
    void ReadClusters(uint64_t lcn, uint64_t count, uint8_t* out) override {
      // Notes a request that leaves the volume: two clusters from 63 would end at 65 of 64. The
      // test wants the error raised before such a read is ever asked for, not after it.
      if (lcn + count > geometry_.clusterCount) past = true;
      std::memset(out, 0, count * 512);
    }
    bool past = false;
  } source;
  uint32_t code = 0;
  try {
    ntfs::Mft mft(source);
  } catch (const Common::Error& e) {
    code = e.Code();
  }
  EXPECT_EQ(code, Common::kErrFileCorrupted);
  EXPECT_FALSE(source.past);
}

}  // namespace

namespace {

// A non-resident attribute header with one run of mapping pairs.
std::vector<uint8_t> NonResident(uint64_t dataSize, uint64_t initialized, uint64_t allocated,
                                 const std::vector<uint8_t>& pairs, uint64_t highest, uint16_t flags, uint8_t unit) {
  // The parameters run data size, initialized, allocated, while the header stores allocated first.
  // Pairs start at 0x48 in each case, leaving room for the extra size field that compressed
  // attributes have at 0x40. The length is rounded up to 8: 13 bytes of pairs take 16, giving
  // 0x58. The lowest VCN stays 0, so this is always a first piece.
  std::vector<uint8_t> a(0x48 + ((pairs.size() + 7) & ~size_t{7}), 0);
  PutLE32(a.data(), ntfs::kAttrData);
  PutLE32(a.data() + 4, static_cast<uint32_t>(a.size()));
  a[8] = 1;
  PutLE16(a.data() + 0x0C, flags);
  PutLE64(a.data() + 0x18, highest);
  PutLE16(a.data() + 0x20, 0x48);
  a[0x22] = unit;
  PutLE64(a.data() + 0x28, allocated);
  PutLE64(a.data() + 0x30, dataSize);
  PutLE64(a.data() + 0x38, initialized);
  std::copy(pairs.begin(), pairs.end(), a.begin() + 0x48);
  return a;
}

TEST(NtfsAttributeValue, InitializedSizeUnitsAndUnmappedBytes) {
  FarSource volume;
  for (uint64_t c = 10; c < 13; ++c) volume.clusters_[c] = std::vector<uint8_t>(4096, 0xAB);
  // Stale bytes past the initialized size read as zeros, whatever the clusters hold.
  const auto header = NonResident(3 * 4096 - 100, 5000, 3 * 4096, {0x11, 0x03, 0x0A, 0x00}, 2, 0, 0);
  ntfs::AttributeValue value(header.data(), volume);
  value.Finish();
  // Filled with 0x11 so that the zeros checked below must have been written by Read. It asks for
  // 12288 bytes and gets the 12188 of the data size. The initialized size, 5000, falls inside the
  // second cluster, so the cut is not on a cluster boundary.
  std::vector<uint8_t> out(3 * 4096, 0x11);
  ASSERT_EQ(value.Read(volume, 0, out.data(), static_cast<uint32_t>(out.size())), 3 * 4096 - 100u);
  for (size_t i = 0; i < 5000; ++i) ASSERT_EQ(out[i], 0xAB) << i;
  for (size_t i = 5000; i < 3 * 4096 - 100; ++i) ASSERT_EQ(out[i], 0) << i;
  std::vector<uint8_t> tail(300, 0x11);
  // Starts just before the limit: index 9 is byte 4999, the last initialized one, and index 10 is
  // byte 5000.
  ASSERT_EQ(value.Read(volume, 4990, tail.data(), 300), 300u);
  EXPECT_EQ(tail[9], 0xAB);
  EXPECT_EQ(tail[10], 0);

  // A compression unit above 1 MiB is refused before any buffer is sized.
  const auto huge = NonResident(4096, 4096, uint64_t{4096} << 9, {0x11, 0x01, 0x0A, 0x00}, 0, 1, 9);
  // Unit 9 means 2^9 = 512 clusters of 4096 bytes, or 2 MiB. The constructor itself has to throw.
  EXPECT_EQ(CodeOf([&] { ntfs::AttributeValue v(huge.data(), volume); }), kCorrupted);
  // Bytes below the initialized size that no run maps.
  const auto gap = NonResident(3 * 4096, 3 * 4096, 3 * 4096, {0x11, 0x01, 0x0A, 0x00}, 0, 0, 0);
  // One cluster is mapped where three are claimed. The constructor accepts this because later
  // pieces may supply the rest; Finish is where the gap becomes an error. Read must refuse the
  // unmapped byte 4096 too.
  ntfs::AttributeValue partial(gap.data(), volume);
  EXPECT_EQ(CodeOf([&] { partial.Finish(); }), kCorrupted);
  EXPECT_EQ(CodeOf([&] { partial.Read(volume, 4096, out.data(), 10); }), kCorrupted);
  // A piece that maps no cluster cannot continue the runs: the lookup of
  // the next piece would meet it again for ever.
  const auto empty = NonResident(3 * 4096, 3 * 4096, 3 * 4096, {0x00}, ~0ull, 0, 0);
  // The highest VCN of ~0 is -1, which fits a piece without clusters, so the next VCN wanted is
  // still 0.
  ntfs::AttributeValue hollow(empty.data(), volume);
  EXPECT_EQ(hollow.NextVcn(), 0u);
  EXPECT_EQ(CodeOf([&] { hollow.AddPiece(empty.data()); }), kCorrupted);
  EXPECT_EQ(CodeOf([&] { hollow.Finish(); }), kCorrupted);
}

}  // namespace

namespace {

TEST(NtfsAttributeValue, CompressedUnitsReadAndMapByUnit) {
  FarSource volume;
  // Unit 0: 16 stored clusters; unit 1: a hole; unit 2: two clusters of an
  // LZNT1 stream (one stored chunk of 'z', then the end) and 14 sparse ones.
  for (uint64_t c = 100; c < 116; ++c) volume.clusters_[c] = std::vector<uint8_t>(4096, static_cast<uint8_t>(c));
  std::vector<uint8_t> packed(8192, 0);
  // The low 12 bits hold the chunk's whole size less 3: 4096 data bytes and 2 of header give
  // 0xFFF, and the clear top bit marks it as stored. The chunk ends at 4098, two bytes into the
  // second cluster, and the zeros after it end the stream.
  Common::PutLE16(packed.data(), 0x3000 | (4096 + 2 - 3));  // a stored 4096-byte chunk
  std::fill(packed.begin() + 2, packed.begin() + 4098, 'z');
  volume.clusters_[200].assign(packed.begin(), packed.begin() + 4096);
  volume.clusters_[201].assign(packed.begin() + 4096, packed.end());
  // 16 clusters at LCN 100, 16 sparse, 2 clusters at LCN 200, 14 sparse: 48 in all, hence the
  // highest VCN of 47. An offset counts from the last run that had one, so the second 0x64 means
  // 100 + 100; holes do not move the base.
  const std::vector<uint8_t> pairs = {0x21, 0x10, 0x64, 0x00, 0x01, 0x10, 0x21, 0x02, 0x64, 0x00, 0x01, 0x0E, 0x00};
  const uint64_t unit = 16 * 4096;
  const auto header = NonResident(3 * unit, 3 * unit, 3 * unit, pairs, 47, 0x0001, 4);
  ntfs::AttributeValue value(header.data(), volume);
  value.Finish();
  ASSERT_TRUE(value.Compressed());
  std::vector<uint8_t> out(3 * unit);
  ASSERT_EQ(value.Read(volume, 0, out.data(), static_cast<uint32_t>(out.size())), out.size());
  EXPECT_EQ(out[0], 100);
  EXPECT_EQ(out[unit - 1], 115);
  EXPECT_TRUE(std::all_of(out.begin() + unit, out.begin() + 2 * unit, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(out[2 * unit], 'z');
  EXPECT_EQ(out[2 * unit + 4095], 'z');
  EXPECT_EQ(out[2 * unit + 4096], 0);  // the rest of the unit is zeros
  // 100 bytes across the first two units.
  std::vector<uint8_t> span(100);
  ASSERT_EQ(value.Read(volume, unit - 50, span.data(), 100), 100u);
  EXPECT_EQ(span[49], 115);
  EXPECT_EQ(span[50], 0);
  // A unit is reported whole or not at all: the hole is left out, while the last unit counts in
  // full although only 2 of its 16 clusters are stored.
  const auto ranges = value.GetDataRanges();
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0].offset, 0u);
  EXPECT_EQ(ranges[0].length, unit);
  EXPECT_EQ(ranges[1].offset, 2 * unit);
  EXPECT_EQ(ranges[1].length, unit);
}

TEST(NtfsAttributeValue, StoredBytesOfEncryptedValuesStayInTheBuffer) {
  FarSource volume;
  std::vector<uint8_t> cluster(4096);
  // Neighbouring bytes differ, so a copy shifted by a few bytes would show.
  for (size_t i = 0; i < cluster.size(); ++i) cluster[i] = static_cast<uint8_t>(i * 7);
  volume.clusters_[20] = cluster;
  const auto header = NonResident(1000, 1000, 4096, {0x11, 0x01, 0x14, 0x00}, 0, 0x4000, 0);
  ntfs::AttributeValue value(header.data(), volume);
  // The 8 extra bytes stand guard behind the 1024 that ReadRaw may fill.
  std::vector<uint8_t> out(1024 + 8, 0xEE);
  // The partial last sector comes whole: 1,024 bytes for 1,000 asked.
  ASSERT_EQ(value.ReadRaw(volume, 0, 1000, out.data(), 1024), 1024u);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 1024, cluster.begin()));
  EXPECT_EQ(out[1024], 0xEE);
  // The vector is large enough; it is the stated capacity of 1000 that is too small for the two
  // whole sectors, and the call must refuse instead of cutting them short.
  EXPECT_EQ(CodeOf([&] { value.ReadRaw(volume, 0, 1000, out.data(), 1000); }), 0x4001Fu);
  EXPECT_EQ(value.ReadRaw(volume, 0, 512, out.data(), 512), 512u);
  // The plain Read is denied because flag 0x4000 marks the value as encrypted; only ReadRaw hands
  // out its stored bytes.
  const Common::Error denied = TestSupport::ErrorOf([&] { value.Read(volume, 0, out.data(), 10); });
  EXPECT_EQ(denied.Code(), 0x40014u);
  EXPECT_EQ(std::u16string(denied.Text()), u"Access to the file is denied.");
}

}  // namespace

namespace {

// The read layer over the framework's block cache, as the driver will
// carry it: clusters read through ReadBlocks.
class CachedVolume : public TestFakes::TestDriver, public ntfs::ClusterSource {
 public:
  // The driver base is built first, so ReadBlocks can already be used in this body. geometry_ has
  // to be set here before the first ReadClusters, which takes its cluster size and bounds from it.
  CachedVolume(Fdisk::SimpleDisk* disk, uint64_t sectors) : TestFakes::TestDriver(disk, 0, sectors, 0x80A, "NTFS") {
    std::vector<uint8_t> boot(512);
    ReadBlocks(boot.data(), 0, 1, 1, 0);
    geometry_ = ntfs::ParseBootSector(boot.data(), 512);
  }
  void ReadClusters(uint64_t lcn, uint64_t count, uint8_t* out) override {
    const uint64_t perCluster = geometry_.clusterSize / 512;
    // Comparing count with what is left after lcn avoids a sum that could overflow, and the first
    // test keeps the subtraction from going below zero. Clusters then become sectors: with 8 per
    // cluster, LCN 5 starts at sector 40.
    if (lcn >= geometry_.clusterCount || count > geometry_.clusterCount - lcn) ntfs::Corrupted(0);
    ReadBlocks(out, lcn * perCluster, count * perCluster, perCluster, 0);
  }
};

TEST_F(NtfsHostile, ReadsTheSameThroughTheBlockCache) {
  TestSupport::FileSimpleDisk::Options options;
  options.logRequests = false;
  TestSupport::FileSimpleDisk disk(image_, options);
  CachedVolume cached(&disk, (16u << 20) / 512);
  ntfs::Mft mft(cached);
  Volume direct = Open(image_);
  for (uint64_t n : {plain_, many_}) {
    ntfs::FileRecord viaCache(mft, n), viaDisk(*direct.mft, n);
    const auto streams = viaCache.Streams();
    // The loop below takes its names from the cached side alone, so an equal number of streams is
    // checked first; one found only by the direct path would otherwise go unnoticed.
    ASSERT_EQ(streams.size(), viaDisk.Streams().size());
    for (const auto& s : streams) {
      auto a = viaCache.GetAttribute(s.type, s.name);
      auto b = viaDisk.GetAttribute(s.type, s.name);
      std::vector<uint8_t> x(static_cast<size_t>(a->Size())), y(static_cast<size_t>(b->Size()));
      // Each value is read through its own source. Sharing one would compare a path with itself.
      a->Read(cached, 0, x.data(), static_cast<uint32_t>(x.size()));
      b->Read(*direct.source, 0, y.data(), static_cast<uint32_t>(y.size()));
      EXPECT_EQ(x, y) << n << " " << s.type;
    }
  }
}

}  // namespace
