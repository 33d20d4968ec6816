// The volume archive's records and file: the records' bytes read at their
// offsets by a checker of its own, the file's runs skip zeros and restore
// byte for byte, and every damaged archive (a flipped byte, one cut short,
// a record past the end) is refused naming why.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/file.h"
#include "common/guid.h"
#include "common/text.h"
#include "hostlibs/host/archive_builder_loan.h"
#include "hostlibs/host/archive_reader_loan.h"
#include "hostlibs/host/volume_archive.h"
#include "engine/core/base/progress_observer.h"
#include "engine/core/master.h"
#include "engine/model/computer.h"
#include "engine/model/device_kinds.h"
#include "engine/model/location.h"
#include "engine/model/portion.h"
#include "tests/engine/core/stage_test_support.h"
#include "common/backup_records.h"
#include "resizer/partition_information.h"
#include "tests/support/file_bytes.h"
#include "tests/support/memory_simple_disk.h"
#include "tests/support/process.h"

namespace {

using namespace Host;
// The host's reader, not the engine's interface of it.
using Host::BackupImageReader;
using Host::BackupImageBuilder;

// Cycles through 20 code units from first, so Units(5, u'A') is "ABCDE" and the 21st unit is 'A'
// again. With the letters used here no unit is zero, which matters because UnitsAt stops at the
// first zero.
std::u16string Units(size_t n, char16_t first) {
  std::u16string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char16_t>(first + i % 20));
  return s;
}

// Reads little-endian 16-bit units from byte offset at, up to a zero unit or most units. Nothing
// is checked against the vector's size, so the caller must keep at + 2 * most inside it. A text
// that fills its field without a terminator comes back with most units, one more than the tests
// expect.
std::u16string UnitsAt(const std::vector<uint8_t>& b, size_t at, size_t most) {
  std::u16string s;
  for (size_t i = 0; i < most && Common::GetLE16(&b[at + 2 * i]) != 0; ++i)
    s.push_back(static_cast<char16_t>(Common::GetLE16(&b[at + 2 * i])));
  return s;
}

// Encodes one record per case and compares raw offsets, so a matching mistake in encoder and
// decoder cannot hide. The cases sit at the limits: 0x80 fits the one-byte BIOS number while 0x100
// is stored as absent, type 11 is kept while 12 becomes 0, a 70-byte model is cut to 63 and a
// 300-unit name to 255.
TEST(VolumeArchiveRecords, DiskRecordFieldsLieAtTheirOffsets) {
  struct Case {
    const char* what;
    int32_t bios;
    uint32_t interfaceType;
    size_t modelBytes, nameUnits;
    uint8_t hasBios, biosByte;
    uint32_t storedType;
    size_t storedModel, storedName;
  } cases[] = {
      {"bios 0x80, type 11", 0x80, 11, 10, 5, 1, 0x80, 11, 10, 5},
      {"bios 0x100, type 12", 0x100, 12, 70, 300, 0, 0, 0, 63, 255},
      {"type 0, empty texts", 0x81, 0, 0, 0, 1, 0x81, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DiskRecord r;
    r.orderNumber = 7;
    // Five different words, 100 to 104, make the stored order visible: words 3 and 4 come first,
    // at offsets 4 and 8, then words 0, 1 and 2.
    for (uint32_t i = 0; i < 5; ++i) r.locus[i] = 100 + i;
    r.sectorSize = 4096;
    r.biosNumber = c.bios;
    r.interfaceType = c.interfaceType;
    r.interfaceHost = 21;
    r.interfaceBus = 22;
    r.interfaceTarget = 23;
    r.model = std::string(c.modelBytes, 'm');
    r.physicalName = Units(c.nameUnits, u'A');
    r.partial = true;
    const std::vector<uint8_t> b = EncodeDiskRecord(r);
    ASSERT_EQ(b.size(), 1172u);
    EXPECT_EQ(Common::GetLE32(&b[0]), 7u);
    EXPECT_EQ(Common::GetLE32(&b[4]), 103u) << "locus word 3 first";
    EXPECT_EQ(Common::GetLE32(&b[8]), 104u);
    EXPECT_EQ(Common::GetLE32(&b[12]), 100u);
    EXPECT_EQ(Common::GetLE32(&b[16]), 101u);
    EXPECT_EQ(Common::GetLE32(&b[20]), 102u);
    EXPECT_EQ(Common::GetLE32(&b[24]), 4096u);
    EXPECT_EQ(b[28], c.hasBios);
    EXPECT_EQ(b[29], c.biosByte);
    EXPECT_EQ(Common::GetLE32(&b[32]), c.storedType);
    EXPECT_EQ(Common::GetLE32(&b[36]), 21u);
    EXPECT_EQ(Common::GetLE32(&b[40]), 22u);
    EXPECT_EQ(Common::GetLE32(&b[44]), 23u);
    // Building the string from a bare pointer relies on the terminator. The model field runs from
    // 48 to 111, so 63 bytes of text leave byte 111 for the zero checked next.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[48])), std::string(c.storedModel, 'm'));
    EXPECT_EQ(b[111], 0);
    EXPECT_EQ(Common::GetLE32(&b[112]), 1u);
    EXPECT_EQ(UnitsAt(b, 116, 256), Units(c.storedName, u'A'));
    // The longest stored name has 255 units, which puts its terminator at 116 + 510 = 626, the
    // last unit of a 256-unit field.
    EXPECT_EQ(Common::GetLE16(&b[116 + 2 * c.storedName]), 0);
    EXPECT_EQ(b[656], 1);
    // ASSERT leaves the test at the first stray byte; EXPECT could report up to 515 failures for
    // one shifted field.
    for (size_t i = 657; i < b.size(); ++i) ASSERT_EQ(b[i], 0) << "byte " << i;
    const DiskRecord back = DecodeDiskRecord(b.data());
    EXPECT_EQ(back.orderNumber, 7u);
    // Decoding does not restore what encoding dropped: the BIOS number 0x100 comes back as 0, and
    // the cut model comes back cut.
    EXPECT_EQ(back.biosNumber, c.biosByte);
    EXPECT_EQ(back.model, std::string(c.storedModel, 'm'));
    EXPECT_TRUE(back.partial);
  }
}

// Gives each text more characters than its field holds and checks the cut together with the
// terminator. The same field is read for several kinds, because the kind decides which parts of a
// group or partition record are filled at all.
TEST(VolumeArchiveRecords, GroupAndPartitionRecordsCutTheirTexts) {
  GroupRecord g;
  g.kind = kSchemeLdm;
  g.diskOrderNumbers = {3, 5};
  for (int i = 0; i < 16; ++i) g.ldmIdentifier[i] = static_cast<uint8_t>(0xA0 + i);
  g.ldmName = std::string(40, 'g');
  std::vector<uint8_t> b = EncodeGroupRecord(g);
  ASSERT_EQ(b.size(), 308u);
  EXPECT_EQ(Common::GetLE32(&b[0]), 1u);
  EXPECT_EQ(Common::GetLE32(&b[4]), 2u);
  EXPECT_EQ(Common::GetLE32(&b[8]), 0u) << "no address in a file";
  EXPECT_EQ(Common::GetLE32(&b[12]), 16u);
  EXPECT_EQ(b[16], 0xA0);
  EXPECT_EQ(b[31], 0xAF);
  // The 40-character name is widened to 16-bit units and cut to 31, leaving the 32nd unit of the
  // field for the terminator.
  EXPECT_EQ(UnitsAt(b, 32, 32), std::u16string(31, u'g'));
  // Only the kind changes; identifier and name are still set in g. The zeros that follow therefore
  // come from the encoder's choice by kind, not from empty input.
  g.kind = kSchemeGpt;
  b = EncodeGroupRecord(g);
  EXPECT_EQ(b[16], 0) << "identifier and name are LDM's only";
  EXPECT_EQ(Common::GetLE16(&b[32]), 0);

  // Each row lists only the bytes that tell its kind apart, not the whole record. Byte 564 holds
  // the scheme in every row: 2 for MBR, 8 for GPT, 4 for Apple and 0 for the archive kind.
  struct Case {
    const char* what;
    PartitionRecord record;
    std::vector<std::pair<size_t, uint8_t>> bytes;  // offset, value
  };
  PartitionRecord logical;
  logical.kind = kSchemeMbr;
  logical.typeId = 0x83;
  // Differs from the logical record only in the three flags and the letter, so bytes 2, 3, 4 and
  // 17 must change while type and scheme stay the same.
  PartitionRecord primary = logical;
  primary.primary = true;
  primary.active = true;
  primary.hidden = true;
  primary.letter = 'E';
  PartitionRecord gpt;
  gpt.kind = kSchemeGpt;
  gpt.gptName = Units(40, u'a');
  // The top and the bottom bit are set so that both ends of the 64-bit field show: stored
  // little-endian at 660, the first byte is 1 and the last, at 667, is 0x80.
  gpt.attributes = 0x8000000000000001ull;
  for (int i = 0; i < 16; ++i) {
    gpt.uniqueGuid[i] = static_cast<uint8_t>(i + 1);
    gpt.typeGuid[i] = static_cast<uint8_t>(0x40 + i);
  }
  PartitionRecord apple;
  apple.kind = kSchemeApple;
  // 40 characters are cut to 32, at 568 to 599. Byte 600 is the terminator and the type text
  // starts right after it at 601.
  apple.appleName = std::string(40, 'n');
  apple.appleType = "Apple_HFS";
  PartitionRecord archive;  // a location of the archive kind: nothing
  // Type and primary flag are set on purpose: bytes 8 and 2 must still be zero, since a record of
  // this kind stores neither.
  archive.typeId = 0x83;
  archive.primary = true;
  const std::vector<Case> cases = {
      {"MBR logical", logical, {{2, 0}, {3, 0}, {4, 0}, {8, 0x83}, {17, 0}, {564, 2}}},
      {"MBR primary active", primary, {{2, 1}, {3, 1}, {4, 1}, {8, 0x83}, {17, 'E'}, {564, 2}}},
      {"GPT", gpt, {{32, 1}, {47, 16}, {642, 0x40}, {657, 0x4F}, {660, 1}, {667, 0x80}, {564, 8}, {2, 0}}},
      {"Apple", apple, {{568, 'n'}, {599, 'n'}, {600, 0}, {601, 'A'}, {564, 4}}},
      {"archive kind", archive, {{564, 0}, {2, 0}, {8, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> p = EncodePartitionRecord(c.record);
    ASSERT_EQ(p.size(), 888u);
    for (const auto& [offset, value] : c.bytes) EXPECT_EQ(p[offset], value) << "offset " << offset;
    if (c.record.kind == kSchemeGpt) {
      // The bound is 37, one more than the 36 units a GPT name may hold, so a name that was not
      // cut would come back longer and fail. 36 units end at 568 + 72, where the terminator
      // stands.
      EXPECT_EQ(UnitsAt(p, 568, 37), Units(36, u'a'));
      EXPECT_EQ(Common::GetLE16(&p[568 + 72]), 0);
    }
    const PartitionRecord back = DecodePartitionRecord(p.data());
    EXPECT_EQ(back.kind, c.record.kind);
    // Only an MBR record carries the primary flag through the bytes. The archive-kind record sets
    // it and must read back false.
    EXPECT_EQ(back.primary, c.record.kind == kSchemeMbr && c.record.primary);
  }
}

// The input may be unsorted and hold duplicates. {7, 3, 4, 4, 5, 10} sorts to 3, 4, 5, 7, 10,
// giving 3 sectors from 3, then 7 and 10 alone. The last case reaches the top of the range: its
// start plus count is 2^64, which wraps to 0 in 64 bits, so the merge must not depend on an
// extent's end being larger than its start.
TEST(VolumeArchiveRecords, ExtentsCoverExactlyTheSectors) {
  struct Case {
    std::vector<uint64_t> sectors;
    std::vector<SectorExtent> extents;
  } cases[] = {
      {{7, 3, 4, 4, 5, 10}, {{3, 3}, {7, 1}, {10, 1}}},
      {{0}, {{0, 1}}},
      {{0, 1, 2, 63}, {{0, 3}, {63, 1}}},
      {{UINT64_MAX, UINT64_MAX - 1}, {{UINT64_MAX - 1, 2}}},
  };
  for (const Case& c : cases) EXPECT_EQ(BuildSectorExtents(c.sectors), c.extents);
}

// A source disk of 8 MiB: a partition at 2048 of 8192 sectors holding data
// with zero stretches between, and metadata in sectors 0 and 1.
class VolumeArchiveFile : public ::testing::Test {
 protected:
  // The partition covers sectors 2048 to 10239 of the disk and its file system only the first 6000
  // of them. The 2192 sectors between the two ends let the tests tell what a backup stores from
  // what a restore writes.
  static constexpr uint64_t kDiskSectors = 16384, kStart = 2048, kSectors = 8192, kFsSectors = 6000;

  void SetUp() override {
    source_ = dir_ / "source.img";
    archive_ = dir_ / "backup.cva";
    std::vector<uint8_t> disk(kDiskSectors * 512, 0);
    // Gives sectors 0 and 1 a pattern in which neither is all zero, so both have to be stored. The
    // rest of the metadata extent stays zero.
    for (uint64_t i = 0; i < 1024; ++i) disk[i] = static_cast<uint8_t>(i * 7 + 1);
    // A fixed seed makes the data the same on every run, so the archive's size and the bytes the
    // damage tests hit can be reproduced. The unsigned arithmetic wraps by definition, and the top
    // byte is used because the low bits of such a generator repeat quickly.
    uint32_t x = 12345;
    for (uint64_t s = 0; s < kSectors; ++s) {
      // Data in three bands, one of them past the file system's end.
      if (!((s >= 10 && s < 900) || (s >= 3000 && s < 3001) || (s >= 5990 && s < 7000))) continue;
      for (uint64_t k = 0; k < 512; ++k) {
        x = x * 1664525u + 1013904223u;
        disk[(kStart + s) * 512 + k] = static_cast<uint8_t>(x >> 24);
      }
    }
    // The stream is a temporary, destroyed at the end of the statement, so the image is flushed
    // and closed before a test opens it.
    std::ofstream(source_, std::ios::binary).write(reinterpret_cast<const char*>(disk.data()), disk.size());
    bytes_ = disk;
  }

  // Writes the fixture's archive as three records in this order: computer 0, disk 1, volume 2. The
  // result and the reason go back to the caller, because one test wants the build to fail.
  bool Build(std::string& why) {
    const int fd = ::open(source_.c_str(), O_RDONLY | O_CLOEXEC);
    // EXPECT, not ASSERT: gtest's fatal checks return without a value and do not compile in a
    // function that returns bool.
    EXPECT_GE(fd, 0);
    BackupImageBuilder builder;
    const uint8_t guid[16] = {1, 2, 3};
    builder.AddComputer(u"host", guid);
    DiskRecord disk;
    disk.sectorSize = 512;
    disk.orderNumber = 0;
    // The metadata extent covers sectors 0 to 2047, everything before the partition. Only two of
    // those sectors hold data, so this record also shows that zeros are left out.
    builder.AddDisk(disk, {kDiskSectors, kSchemeMbr, "0x1234abcd"}, {{0, kStart}}, fd);
    PartitionRecord part;
    part.kind = kSchemeMbr;
    part.typeId = 0x83;
    part.primary = true;
    part.letter = letter_;
    builder.AddPartition(part, {0, 1, kStart, kSectors, kFsSectors, "FS_EXT2FS"}, 512, fd);
    // Commit is what reads the sectors through fd, so the descriptor has to stay open until it
    // returns.
    const bool ok = builder.Commit(archive_, why);
    ::close(fd);
    return ok;
  }

  std::vector<uint8_t> ArchiveBytes() {
    return TestSupport::FileByteVector(archive_);
  }
  // Truncates first; without that a shortened archive would keep the tail of the longer file and
  // would not look cut short.
  void WriteArchive(const std::vector<uint8_t>& b) {
    std::ofstream(archive_, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(b.data()), b.size());
  }

  // The archive built and opened, and the engine's reader over it.
  ::BackupImageReader& OpenLent() {
    // The order is fixed: the archive must exist before reader_ opens it, and reader_ must be open
    // before it is lent. The reference returned belongs to lent_ and ends with the next call,
    // which builds a new one. A failure is only recorded here, as a function returning a reference
    // cannot use ASSERT.
    std::string why;
    EXPECT_TRUE(Build(why)) << why;
    EXPECT_TRUE(reader_.Open(archive_, why)) << why;
    lent_.reset(new EngineArchiveReader(reader_));
    return *lent_;
  }

  TestSupport::TempDir dir_{"volume-archive"};
  // Declared before lent_, which is built over it. Members are destroyed in reverse order, so the
  // lent reader goes first and never outlives the reader it uses.
  BackupImageReader reader_;
  std::unique_ptr<EngineArchiveReader> lent_;
  std::string source_, archive_;
  std::vector<uint8_t> bytes_;
  char letter_ = 0;  // the backed-up volume's drive letter
};

TEST_F(VolumeArchiveFile, RunsSkipZerosAndRestoreByteForByte) {
  std::string why;
  ASSERT_TRUE(Build(why)) << why;
  const std::vector<uint8_t> stored = ArchiveBytes();
  // 890 + 1 + 1010 data sectors and 2 metadata sectors, with headers.
  EXPECT_LT(stored.size(), 1950u * 512) << "zero runs are not stored";
  // 890 + 1 + 1010 + 2 = 1903 sectors must be there in full, and the upper bound leaves 47 sectors
  // for all headers. The 1010 include 1000 sectors past the file system's end, so the backup
  // stores the whole partition and only the restore stops at the file system.
  EXPECT_GT(stored.size(), 1903u * 512);

  BackupImageReader reader;
  ASSERT_TRUE(reader.Open(archive_, why)) << why;
  ASSERT_TRUE(reader.Validate(why)) << why;
  ASSERT_EQ(reader.GetRecordCount(), 3u);
  EXPECT_EQ(reader.GetRecordKind(0), kArchiveComputer);
  EXPECT_EQ(std::u16string(reader.GetComputerName(0)), u"host");
  EXPECT_EQ(reader.GetComputerGuid(0)[2], 3);
  // Record 1 is the disk; asking it for a computer name gives null, not the name of another
  // record.
  EXPECT_EQ(reader.GetComputerName(1), nullptr);
  ASSERT_EQ(reader.Disks().size(), 1u);
  EXPECT_EQ(reader.Disks()[0].place.identifier, "0x1234abcd");
  ASSERT_EQ(reader.Volumes().size(), 1u);
  const ArchiveVolume& v = reader.Volumes()[0];
  EXPECT_EQ(v.place.start, kStart);
  EXPECT_EQ(v.place.fileSystemSectors, kFsSectors);
  EXPECT_EQ(v.place.fileSystem, "FS_EXT2FS");
  EXPECT_EQ(v.record.typeId, 0x83);

  // Reads across a run's edge, and a stretch of zeros.
  std::vector<uint8_t> got(100 * 512);
  // The windows cross the data's start at 10, its end at 900 and the lone sector 3000, then reach
  // only zeros. got is not cleared between them, so the last read must itself write zeros over the
  // data left by the one before.
  for (const uint64_t first : {0ull, 850ull, 2950ull, 7990ull}) {
    SCOPED_TRACE(first);
    const uint64_t n = std::min<uint64_t>(100, kSectors - first);
    ASSERT_TRUE(reader.ReadSectors(v.index, first, n, got.data(), why)) << why;
    EXPECT_EQ(0, std::memcmp(got.data(), &bytes_[(kStart + first) * 512], n * 512));
  }
  // Sectors 8191 and 8192 are asked for, and the partition ends with 8191. A read partly past the
  // end is refused as a whole, not shortened.
  EXPECT_FALSE(reader.ReadSectors(v.index, kSectors - 1, 2, got.data(), why));

  // Onto a target full of other bytes: only the file system's size is
  // written, zeros included; the rest stays.
  std::vector<uint8_t> target(kSectors * 512 + 4096, 0xEE);
  const std::string targetPath = dir_ / "target.img";
  std::ofstream(targetPath, std::ios::binary).write(reinterpret_cast<const char*>(target.data()), target.size());
  const int fd = ::open(targetPath.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  FileArchiveTarget file(fd);
  ASSERT_TRUE(reader.Restore(v.index, file, 4096, kFsSectors, false, why)) << why;
  ::close(fd);
  const std::vector<uint8_t> after = TestSupport::FileByteVector(targetPath);
  ASSERT_EQ(after.size(), target.size());
  EXPECT_TRUE(std::all_of(after.begin(), after.begin() + 4096, [](uint8_t b) { return b == 0xEE; }));
  EXPECT_EQ(0, std::memcmp(&after[4096], &bytes_[kStart * 512], kFsSectors * 512));
  // This stretch includes partition sectors 6000 to 6999. Their data is in the archive, yet the
  // restore was asked for 6000 sectors and must leave them alone.
  EXPECT_TRUE(std::all_of(after.begin() + 4096 + kFsSectors * 512, after.end(), [](uint8_t b) { return b == 0xEE; }));
}

// Every request a restore makes, with the bytes it writes.
class RecordingTarget : public ArchiveTarget {
 public:
  struct Request {
    char kind;  // 'W'rite, 'Z'ero, 'F'lush
    uint64_t offset, size;
    std::vector<uint8_t> bytes;
    // Compares the bytes as well as the place, so two restores are equal only if they wrote the
    // same data in the same order. Zero and flush requests carry no bytes and compare by kind,
    // offset and size.
    bool operator==(const Request& o) const {
      return kind == o.kind && offset == o.offset && size == o.size && bytes == o.bytes;
    }
  };
  bool Write(uint64_t offset, const void* bytes, size_t size, std::string&) override {
    const uint8_t* b = static_cast<const uint8_t*>(bytes);
    // Copies the data, because the pointer is only known to be good during the call and the tests
    // look at the bytes after the restore has ended.
    requests.push_back(Request{'W', offset, size, std::vector<uint8_t>(b, b + size)});
    return true;
  }
  bool Zero(uint64_t offset, uint64_t size, std::string&) override {
    requests.push_back(Request{'Z', offset, size, {}});
    return true;
  }
  bool Flush(std::string&) override {
    requests.push_back(Request{'F', 0, 0, {}});
    return true;
  }
  std::vector<Request> requests;
};

TEST_F(VolumeArchiveFile, ARestoreWritesOnlyCheckedRunsInFileOrderAndStopsAtABadOne) {
  std::string why;
  ASSERT_TRUE(Build(why)) << why;
  BackupImageReader reader;
  ASSERT_TRUE(reader.Open(archive_, why)) << why;
  const ArchiveVolume v = reader.Volumes()[0];
  RecordingTarget good;
  ASSERT_TRUE(reader.Restore(v.index, good, 0, kFsSectors, false, why)) << why;
  // Zeros and data in turn, each from where the last ended, the source's own
  // bytes, then one flush.
  ASSERT_GE(good.requests.size(), 4u);
  uint64_t at = 0;
  size_t writes = 0;
  // The bound i + 1 leaves out the last request, the flush. The volume begins with ten zero
  // sectors, so zeros fall on even positions and data on odd ones.
  for (size_t i = 0; i + 1 < good.requests.size(); ++i) {
    const RecordingTarget::Request& r = good.requests[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(r.kind, i % 2 == 0 ? 'Z' : 'W');
    // Each request must start where the one before ended. With the total checked after the loop,
    // this proves that the 6000 sectors are covered once, with no gap and no overlap.
    EXPECT_EQ(r.offset, at);
    if (r.kind == 'W') {
      ++writes;
      EXPECT_EQ(0, std::memcmp(r.bytes.data(), &bytes_[kStart * 512 + r.offset], r.size));
    }
    at += r.size;
  }
  EXPECT_EQ(at, kFsSectors * 512);
  EXPECT_EQ(good.requests.back().kind, 'F');
  ASSERT_GE(writes, 2u);

  // The volume's last run damaged: what came before it, the zeros before
  // it included, and nothing after; no flush.
  std::vector<uint8_t> bad = ArchiveBytes();
  // The flipped byte lies in the partition's last data sectors, past the 6000 being restored. The
  // run that holds it begins inside them, at sector 5990, and its digest covers the run as a
  // whole, so even the wanted part must not be written.
  bad[bad.size() - 3] ^= 1;
  WriteArchive(bad);
  BackupImageReader damaged;
  // Open succeeds because it checks the layout only; the digest is compared when the run is about
  // to be used.
  ASSERT_TRUE(damaged.Open(archive_, why)) << why;
  RecordingTarget cut;
  why.clear();
  EXPECT_FALSE(damaged.Restore(v.index, cut, 0, kFsSectors, false, why));
  EXPECT_NE(why.find("digest mismatch"), std::string::npos) << why;
  // Searches back from the flush for the last write. The decrement happens in the test, so the
  // loop stops with lastWrite at the write's own index: for Z W Z W Z W F it stops at 5 and the
  // first five requests are expected. At least one write must exist, or the index would wrap; the
  // check for two writes above ensures that.
  size_t lastWrite = good.requests.size();
  while (lastWrite-- > 0 && good.requests[lastWrite].kind != 'W') {
  }
  const std::vector<RecordingTarget::Request> before(good.requests.begin(), good.requests.begin() + lastWrite);
  EXPECT_TRUE(cut.requests == before) << cut.requests.size() << " requests, " << before.size() << " expected";
}

TEST_F(VolumeArchiveFile, DamagedArchivesAreRefusedNamingWhy) {
  std::string why;
  ASSERT_TRUE(Build(why)) << why;
  const std::vector<uint8_t> good = ArchiveBytes();
  // The first run of the disk record: file header, the computer header's
  // record, the disk's record header and body (1172 + 56 + one extent), the
  // run header.
  const size_t firstRunBytes = 16 + 24 + 152 + 24 + 1172 + 56 + 16 + 48;
  // The rows split by where the damage is found. Offset 12 holds the record count, so writing 4
  // promises a record 3 that is not there. 16 + 4 and 16 + 8 lie in the first record's header, its
  // body size and its run count; huge values there must be refused before anything is sized by
  // them.
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    bool opens;  // the layout holds; only Validate finds it
    const char* reason;
  } cases[] = {
      {"a byte flipped in a run", [&](std::vector<uint8_t>& b) { b[firstRunBytes + 5] ^= 0x40; }, true,
       "digest mismatch"},
      {"a byte flipped in the last run", [](std::vector<uint8_t>& b) { b[b.size() - 3] ^= 1; }, true,
       "digest mismatch"},
      // Runs are checked side by side; the first bad one in the file is named.
      {"bytes flipped in the first run and the last",
       [&](std::vector<uint8_t>& b) {
         b[firstRunBytes + 5] ^= 0x40;
         b[b.size() - 3] ^= 1;
       },
       true, "record 1: run 0: "},
      {"cut short inside a run", [](std::vector<uint8_t>& b) { b.resize(b.size() - 100); }, false, "cut short"},
      {"cut inside a record header", [](std::vector<uint8_t>& b) { b.resize(16 + 10); }, false, "cut short"},
      {"a record past the end", [](std::vector<uint8_t>& b) { Common::PutLE32(&b[12], 4); }, false, "record 3"},
      {"bytes after the last record", [](std::vector<uint8_t>& b) { b.push_back(0); }, false, "after the last"},
      {"no mark", [](std::vector<uint8_t>& b) { b[0] = 'X'; }, false, "no mark"},
      {"a run past its region",
       [&](std::vector<uint8_t>& b) { Common::PutLE64(&b[firstRunBytes - 48], 16383); }, false, "region"},
      {"a huge run count", [](std::vector<uint8_t>& b) { Common::PutLE32(&b[16 + 8], 0xFFFFFFFF); }, false,
       "record 0"},
      {"a huge body", [](std::vector<uint8_t>& b) { Common::PutLE32(&b[16 + 4], 0xFFFFFFF0); }, false, "body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every row starts from a fresh copy of the intact archive, so damage does not add up from row
    // to row.
    std::vector<uint8_t> bad = good;
    c.damage(bad);
    WriteArchive(bad);
    BackupImageReader reader;
    // The reason must come from this row: text left over from an earlier one could satisfy the
    // search at the end.
    why.clear();
    const bool opened = reader.Open(archive_, why);
    ASSERT_EQ(opened, c.opens) << why;
    if (opened) {
      // Validate fills why with the digest's reason. The same string is then compared with the
      // lent reader's answer and searched for the row's text.
      EXPECT_FALSE(reader.Validate(why));
      // The engine's check hears the same reason, as a damaged file.
      EngineArchiveReader lent(reader);
      const Common::Error answer = lent.Validate(nullptr);
      EXPECT_EQ(answer.Code(), Common::kErrFileCorrupted);
      // Widens the reason byte by byte, which equals its UTF-16 form as long as the reason is
      // plain ASCII.
      EXPECT_EQ(answer.Text(), std::u16string(why.begin(), why.end()));
    }
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
  }
}

// Progress as the engine's check hears it.
class LastProgress : public Fdisk::ProgressObserver {
 public:
  // Keeps only the latest values and counts the calls, so a test can tell that progress was
  // reported at all and how it ended.
  void OnProgress(uint64_t d, uint64_t t) override { ++reports, done = d, total = t; }
  int reports = 0;
  uint64_t done = 0, total = 0;
};

TEST_F(VolumeArchiveFile, TheEngineReadsTheRecordsAndValidatesThroughTheLentReader) {
  ::BackupImageReader& engine = OpenLent();
  const BackupImageReader& reader = reader_;
  ASSERT_EQ(engine.GetRecordCount(), reader.GetRecordCount());
  // Runs one index past the last record on purpose: both readers must give the same answer there
  // too.
  for (uint32_t i = 0; i <= reader.GetRecordCount(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(engine.GetRecordKind(i), reader.GetRecordKind(i));
    // Names and GUIDs are compared as pointers. The lent reader has to hand out the reader's own
    // storage, not a copy, and null where the record is no computer.
    EXPECT_EQ(engine.GetComputerName(i), reader.GetComputerName(i));
    EXPECT_EQ(engine.GetComputerGuid(i), reader.GetComputerGuid(i));
  }
  EXPECT_EQ(engine.GetRecordKind(0), ::BackupImageReader::kComputerHeader);
  LastProgress progress;
  EXPECT_EQ(engine.Validate(&progress).Code(), 0u);
  EXPECT_GT(progress.reports, 0);
  EXPECT_GT(progress.total, 0u);
  EXPECT_EQ(progress.done, progress.total);
  EXPECT_EQ(engine.Validate(nullptr).Code(), 0u);
}

// A memory disk of `sectors` sectors full of 0xEE, answering `sectorSize`
// as its sector size (its transfers stay 512-byte ones).
class FilledDisk : public TestSupport::MemorySimpleDisk {
 public:
  // The buffer is sized in 512-byte sectors whatever sectorSize says. SetGeometry takes the last
  // sector's number, hence sectors - 1.
  FilledDisk(uint64_t sectors, uint32_t sectorSize) : MemorySimpleDisk(sectors) {
    std::vector<uint8_t> fill(sectors * 512, 0xEE);
    (void)IoOp(Fdisk::DiskOp::Write, 0, fill.data(), sectors);
    SetGeometry(sectorSize, sectors - 1, Fdisk::Locus{63, 15, 0});
  }
  // Reads the first sectors back for comparison. If the read failed, out would stay zero and the
  // checks for 0xEE would fail, so the ignored result cannot hide an error.
  std::vector<uint8_t> Bytes(uint64_t sectors) {
    std::vector<uint8_t> out(sectors * 512);
    (void)IoOp(Fdisk::DiskOp::Read, 0, out.data(), sectors);
    return out;
  }
};

// The engine reads a disk description's stored sectors through the lent
// reader: its tables and, where its partitions lie, their sectors (records
// of their own), zeros elsewhere, nothing past its end and no writes.
TEST_F(VolumeArchiveFile, TheLentReaderGivesEachDiskDescriptionItsStoredSectors) {
  ::BackupImageReader& engine = OpenLent();
  const BackupImageReader& reader = reader_;
  const uint32_t diskIndex = reader.Disks()[0].index;
  for (uint32_t i = 0; i <= reader.GetRecordCount(); ++i)
    if (i != diskIndex) {
      EXPECT_EQ(engine.OpenDiskData(i), nullptr) << i;
    }
  // A borrowed pointer: the next check gets the same device again, so the lent reader keeps it and
  // the caller must not delete it. OpenVolumeData differs, as its result belongs to the caller.
  Fdisk::SimpleDisk* disk = engine.OpenDiskData(diskIndex);
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(engine.OpenDiskData(diskIndex), disk) << "one device per description";
  EXPECT_EQ(disk->GetSectorSize(), 512u);
  EXPECT_EQ(disk->GetMaxAbsSector(), kDiskSectors - 1);

  // Windows across the table's end, inside the partition's data, across
  // the partition's end and the whole disk at once.
  const std::pair<uint64_t, uint64_t> windows[] = {{kStart - 4, 20},           {kStart + 800, 200},
                                                   {kStart + kSectors - 5, 10}, {0, kDiskSectors}};
  for (const auto& [first, count] : windows) {
    // Filled with 0xAA so that zero stretches, which the archive does not store, must really be
    // written by the read. The first window shows it: sectors 2044 to 2057 are zeros, and data
    // starts at 2058.
    std::vector<uint8_t> got(count * 512, 0xAA);
    ASSERT_FALSE(disk->IoOp(Fdisk::DiskOp::Read, first, got.data(), count).Failed()) << first;
    EXPECT_EQ(0, std::memcmp(got.data(), &bytes_[first * 512], got.size())) << first << "+" << count;
  }
  std::vector<uint8_t> got(2 * 512);
  // Starts on the last sector and asks for two, so the second lies past the end. The read must
  // fail rather than fill half of the buffer.
  EXPECT_TRUE(disk->IoOp(Fdisk::DiskOp::Read, kDiskSectors - 1, got.data(), 2).Failed());
  EXPECT_TRUE(disk->IoOp(Fdisk::DiskOp::Write, 0, got.data(), 1).Failed());
  EXPECT_FALSE(disk->IoOp(Fdisk::DiskOp::Flush, 0, nullptr, 0).Failed());
}

// A volume record's data through the lent reader: a new device the engine
// owns over the partition's sectors from its first, nothing past its end,
// no writes; none for a record that is no volume.
TEST_F(VolumeArchiveFile, TheLentReaderGivesEachVolumeRecordItsSectors) {
  ::BackupImageReader& engine = OpenLent();
  const BackupImageReader& reader = reader_;
  ASSERT_EQ(reader.Volumes().size(), 1u);
  const uint32_t volumeIndex = reader.Volumes()[0].index;
  for (uint32_t i = 0; i <= reader.GetRecordCount(); ++i)
    if (i != volumeIndex) {
      // Wrapped in a unique_ptr because the caller owns whatever comes back; a device returned by
      // mistake is freed while the check fails.
      EXPECT_EQ(std::unique_ptr<Fdisk::SimpleDisk>(engine.OpenVolumeData(i)), nullptr) << i;
    }
  const std::unique_ptr<Fdisk::SimpleDisk> volume(engine.OpenVolumeData(volumeIndex));
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(volume->GetSectorSize(), 512u);
  EXPECT_EQ(volume->GetMaxAbsSector(), kSectors - 1);
  // Sectors count from the partition's start here, not the disk's, so the expected bytes are found
  // at kStart + first. The windows cross the data's start at 10 and its end at 900, touch the last
  // sector and take the whole volume.
  const std::pair<uint64_t, uint64_t> windows[] = {{0, 16}, {895, 10}, {kSectors - 3, 3}, {0, kSectors}};
  for (const auto& [first, count] : windows) {
    std::vector<uint8_t> got(count * 512, 0xAA);
    ASSERT_FALSE(volume->IoOp(Fdisk::DiskOp::Read, first, got.data(), count).Failed()) << first;
    EXPECT_EQ(0, std::memcmp(got.data(), &bytes_[(kStart + first) * 512], got.size())) << first << "+" << count;
  }
  std::vector<uint8_t> got(2 * 512);
  EXPECT_TRUE(volume->IoOp(Fdisk::DiskOp::Read, kSectors - 1, got.data(), 2).Failed());
  EXPECT_TRUE(volume->IoOp(Fdisk::DiskOp::Write, 0, got.data(), 1).Failed());
  EXPECT_FALSE(volume->IoOp(Fdisk::DiskOp::Flush, 0, nullptr, 0).Failed());
}

// The lent reader fills a volume record as the engine reads it: where the
// partition lay, its file system's kind and size, and the record the backup
// stored, its letter at byte 17 (none where the volume had none); a record
// that is no volume is refused naming it.
TEST_F(VolumeArchiveFile, TheLentReaderFillsEachVolumeRecordForTheEngine) {
  for (const char letter : {'\0', 'G'}) {
    SCOPED_TRACE(letter == 0 ? "no letter" : "letter G");
    // Has to be set before OpenLent, since Build copies the letter into the record it stores. Each
    // round writes a new archive and lends a new reader.
    letter_ = letter;
    ::BackupImageReader& engine = OpenLent();
    const BackupImageReader& reader = reader_;
    const uint32_t volumeIndex = reader.Volumes()[0].index;
    resizer::PartitionInformation partition;
    // The call gets a bare pointer without a length, so the buffer must have the record's full
    // size.
    std::vector<uint8_t> information(PartitionRecord::kSize, 0);
    const Common::Error read = engine.ReadVolumeRecord(volumeIndex, partition, information.data());
    ASSERT_FALSE(read.Failed()) << Common::ToUtf8(read.Text());
    EXPECT_EQ(partition.Start, kStart);
    EXPECT_EQ(partition.Size, kSectors);
    EXPECT_EQ(partition.FSSize, kFsSectors);
    EXPECT_EQ(partition.SectorSize, 512u);
    EXPECT_NE(partition.FSType, 0u) << "the ext2 kind";
    EXPECT_EQ(information[17], static_cast<uint8_t>(letter));
    EXPECT_EQ(Common::GetLE32(&information[564]), static_cast<uint32_t>(kSchemeMbr));
    EXPECT_EQ(information[8], 0x83);
    EXPECT_EQ(information[2], 1) << "primary";
    const PartitionRecord decoded = DecodePartitionRecord(information.data());
    EXPECT_EQ(decoded.letter, letter);
    // Two indexes that are no volume: the disk's record and the one just past the end. Both are
    // refused with the same reason, and the caller's buffer stays as it was.
    for (const uint32_t other : {reader.Disks()[0].index, reader.GetRecordCount()}) {
      resizer::PartitionInformation none;
      std::vector<uint8_t> untouched(PartitionRecord::kSize, 0);
      const Common::Error refused = engine.ReadVolumeRecord(other, none, untouched.data());
      ASSERT_TRUE(refused.Failed()) << other;
      EXPECT_NE(Common::ToUtf8(refused.Text()).find("is no volume"), std::string::npos);
      EXPECT_EQ(untouched, std::vector<uint8_t>(PartitionRecord::kSize, 0));
    }
  }
}

// An archive our own builder writes with group records after a real disk:
// the engine's rescan through the lent reader makes a fake disk of each
// group, absent from GetDisks, and the volumes after a group linked to it.
// The GPT volume gets its portion from its record alone; the LDM volume,
// which has no place of its own on one disk, gets none. The real disk's
// table, laid out by sfdisk, is read by the drivers; a linked record's
// volume stays its own portion's.
TEST(VolumeArchiveRescan, GroupRecordsBecomeFakeDisksWithTheirVolumesLinked) {
  // Holds the engine's master for the length of the test. It is declared first and so destroyed
  // last, after the computer and the stage, and the destructor also runs when an ASSERT leaves the
  // test early.
  struct Master {
    Master() { (void)Fdisk::GetMaster(); }
    ~Master() { Fdisk::DestroyMaster(); }
  } const master;
  TestSupport::TempDir dir("archive-rescan");
  const std::string image = dir / "source.img";
  const std::string archive = dir / "groups.cva";
  // Makes a sparse image of 8 MiB. sfdisk then lays two partitions on it, 2048 to 6143 and 6144 to
  // 10239.
  ASSERT_EQ(TestSupport::RunProgram({"truncate", "-s", std::to_string(16384 * 512), image}).status, 0);
  const TestSupport::RunResult laid = TestSupport::RunProgram(
      {"sfdisk", "-q", image}, "label: dos\nstart=2048, size=4096, type=83\nstart=6144, size=4096, type=7\n");
  ASSERT_EQ(laid.status, 0) << laid.err;

  const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  BackupImageBuilder builder;
  const uint8_t guid[16] = {9, 8, 7};
  // The order of the Add calls gives the record numbers the rest of the test relies on: 0
  // computer, 1 disk, 2 MBR volume, 3 LDM group, 4 its volume, 5 GPT group, 6 its volume. A volume
  // is linked to the group that comes before it, and record 2 has none.
  builder.AddComputer(u"groups", guid);
  DiskRecord disk;
  disk.sectorSize = 512;
  // Stores only sector 0. That is the whole MBR, which is all the drivers need to find both
  // partitions.
  builder.AddDisk(disk, {16384, kSchemeMbr, "0x1"}, {{0, 1}}, fd);
  PartitionRecord mbr;
  mbr.kind = kSchemeMbr;
  mbr.primary = true;
  mbr.typeId = 0x83;
  builder.AddPartition(mbr, {0, 1, 2048, 4096, 4096, ""}, 512, fd);
  GroupRecord dynamic;
  dynamic.kind = kSchemeLdm;
  dynamic.ldmName = "dg0";
  dynamic.diskOrderNumbers = {0};
  for (int i = 0; i < 16; ++i) dynamic.ldmIdentifier[i] = static_cast<uint8_t>(0x30 + i);
  builder.AddGroup(dynamic);
  PartitionRecord ldm;
  ldm.kind = kSchemeLdm;
  for (int i = 0; i < 16; ++i) ldm.uniqueGuid[i] = static_cast<uint8_t>(0x50 + i);
  builder.AddPartition(ldm, {0, 2, 6144, 1024, 1024, ""}, 512, fd);
  GroupRecord table;
  table.kind = kSchemeGpt;
  table.diskOrderNumbers = {0};
  builder.AddGroup(table);
  PartitionRecord gpt;
  gpt.kind = kSchemeGpt;
  gpt.gptName = u"data";
  for (int i = 0; i < 16; ++i) {
    gpt.uniqueGuid[i] = static_cast<uint8_t>(0x70 + i);
    gpt.typeGuid[i] = static_cast<uint8_t>(0x90 + i);
  }
  // Has the same place as the real disk's second partition. That makes the last check meaningful:
  // two portions start at 6144, and only the one on the fake disk may get this record's volume.
  builder.AddPartition(gpt, {0, 2, 6144, 4096, 4096, ""}, 512, fd);
  std::string why;
  ASSERT_TRUE(builder.Commit(archive, why)) << why;
  ::close(fd);

  BackupImageReader reader;
  ASSERT_TRUE(reader.Open(archive, why)) << why;
  ASSERT_EQ(reader.GetRecordCount(), 7u);
  EngineArchiveReader lent(reader);
  const Fdisk::WiseObject<StageTests::TestStage> stage = StageTests::MakeTestStage();
  // Gets plain pointers to the stage and the lent reader, so both must outlive it; declared after
  // them, it is destroyed before them. The list selects all seven records.
  const Fdisk::WiseObject<Fdisk::ComputerArchiveImpl> computer(
      new Fdisk::ComputerArchiveImpl(stage.get(), &lent, {0, 1, 2, 3, 4, 5, 6}));
  computer->Refresh(nullptr);

  ASSERT_EQ(computer->GetDisks().size(), 1u);
  EXPECT_EQ(computer->GetArchiveIndex(computer->GetDisks().begin()->first), 1u);
  EXPECT_EQ(computer->GetFakeDisks().size(), 2u);
  // Keyed by the group's record number, so the checks below can name the fake device of record 3
  // or 5 without depending on the order in which the engine lists devices.
  std::map<uint32_t, Fdisk::ObjectHandle> fakeDevices;  // by record
  for (const auto& entry : computer->GetDevices())
    if (const auto fake = Fdisk::DynamicPointerCast<Fdisk::ArchiveFakeDeviceImpl>(entry.second.Lock()))
      fakeDevices[fake->GetArchiveIndex()] = fake->GetHandle();
  ASSERT_EQ(fakeDevices.size(), 2u);
  ASSERT_EQ(fakeDevices.count(3), 1u);
  ASSERT_EQ(fakeDevices.count(5), 1u);
  EXPECT_FALSE(computer->IsLinkedRecord(2));
  EXPECT_TRUE(computer->IsLinkedRecord(4));
  EXPECT_TRUE(computer->IsLinkedRecord(6));
  // Asked by the volume's record number, it gives the bytes of the group the volume is linked to:
  // record 4 gets those of group 3, record 6 those of group 5.
  const auto carried = computer->GetGroupParameters(4);
  ASSERT_NE(carried, nullptr);
  uint32_t disks = 0;
  const GroupRecord back = DecodeGroupRecord(carried->data(), disks);
  EXPECT_EQ(back.kind, static_cast<uint32_t>(kSchemeLdm));
  EXPECT_EQ(back.ldmName, "dg0");
  EXPECT_EQ(disks, 1u);
  ASSERT_NE(computer->GetGroupParameters(6), nullptr);
  EXPECT_EQ(DecodeGroupRecord(computer->GetGroupParameters(6)->data(), disks).kind, static_cast<uint32_t>(kSchemeGpt));

  std::map<uint64_t, Fdisk::WiseObject<Fdisk::PortionImpl>> onRealDisk;
  Fdisk::WiseObject<Fdisk::PortionImpl> linkedGpt;
  for (const auto& entry : computer->GetPortions()) {
    const Fdisk::WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
    // Passes over portions that are gone, free or without a location. The location has to be
    // tested here because the next line uses it.
    if (!portion || portion->IsFree() || portion->GetLocation() == nullptr) continue;
    const Fdisk::LocationCommonData extent = portion->GetLocation()->GetCommonData().front();
    // The index operator would insert an empty handle for a missing key; the counts asserted above
    // make sure that 3 and 5 are there.
    if (extent.device == fakeDevices[5]) {
      EXPECT_FALSE(linkedGpt) << "one portion on the GPT group's fake disk";
      linkedGpt = portion;
    } else {
      EXPECT_NE(extent.device, fakeDevices[3]) << "the LDM volume gets no portion";
      if (portion->HasLocation()) onRealDisk[extent.start] = portion;
    }
  }
  ASSERT_TRUE(linkedGpt);
  EXPECT_EQ(computer->GetArchiveIndex(linkedGpt->GetId()), 6u);
  const auto* location = dynamic_cast<const Fdisk::GptLocation*>(linkedGpt->GetLocation());
  ASSERT_NE(location, nullptr);
  EXPECT_EQ(location->GetName(), u"data");
  EXPECT_EQ(location->GetPartitionGuid(), Common::Guid::FromBytes(gpt.uniqueGuid));
  EXPECT_EQ(location->GetTypeGuid(), Common::Guid::FromBytes(gpt.typeGuid));
  EXPECT_EQ(location->GetStart(), 6144u);
  ASSERT_TRUE(linkedGpt->GetVolume().Lock()) << "the record's volume";

  ASSERT_EQ(onRealDisk.size(), 2u) << "the drivers read the real disk's table";
  ASSERT_EQ(onRealDisk.count(2048), 1u);
  ASSERT_EQ(onRealDisk.count(6144), 1u);
  EXPECT_TRUE(onRealDisk[2048]->GetVolume().Lock()) << "an unlinked record's volume goes to its partition";
  EXPECT_FALSE(onRealDisk[6144]->GetVolume().Lock()) << "a linked record's volume is its own portion's";
}

// A GPT disk of selected partitions is stored without its tables: the
// reader gives it a GPT made from the partitions' records, which sgdisk
// finds sound and sfdisk reads back entry for entry (numbers, places,
// types, GUIDs, names), over each sector size; the lent reader then leaves
// the group record out. Records that cannot make a sound table (a number
// past 128, overlapping partitions, a volume of another scheme, a place
// inside the table) give none: the disk reads as stored and the group
// stays.
TEST(VolumeArchiveMadeTable, ASelectedGptDiskReadsWithATableMadeFromItsRecords) {
  TestSupport::TempDir dir("archive-made-gpt");
  // In capitals because it is searched for as plain text in fdisk's output, which prints GUIDs
  // that way.
  const std::string diskGuid = "5A4AF2F8-30E3-48D1-8B0C-CE3F7564BCAF";
  struct Part {
    uint32_t number;
    uint64_t start, sectors;
    uint32_t kind;
  };
  struct Case {
    const char* what;
    uint32_t sectorSize;
    std::vector<Part> parts;
    bool made;
  };
  const uint64_t kSectors = 32768;
  // Two rows must give a table, the others break one rule each. 128 is the last number a table of
  // 128 entries can hold. Partition 1 of the overlapping pair ends at 6143 and the next starts at
  // 6000. With 512-byte sectors header and entries reach to sector 33, so a start of 20 falls
  // inside them. The last row runs to the final sector, where the backup header belongs.
  const std::vector<Case> cases = {
      {"two of three", 512, {{1, 2048, 4096, kSchemeGpt}, {3, 10240, 8192, kSchemeGpt}}, true},
      {"4096-byte sectors", 4096, {{2, 256, 1024, kSchemeGpt}, {128, 4096, 512, kSchemeGpt}}, true},
      {"number 129", 512, {{129, 2048, 4096, kSchemeGpt}}, false},
      {"overlapping", 512, {{1, 2048, 4096, kSchemeGpt}, {2, 6000, 4096, kSchemeGpt}}, false},
      {"one number twice", 512, {{1, 2048, 1024, kSchemeGpt}, {1, 4096, 1024, kSchemeGpt}}, false},
      {"another scheme's volume", 512, {{1, 2048, 4096, kSchemeGpt}, {2, 8192, 4096, kSchemeMbr}}, false},
      {"inside the table", 512, {{1, 20, 4096, kSchemeGpt}}, false},
      {"over the backup", 512, {{1, 2048, kSectors - 2048, kSchemeGpt}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = dir / "source.img", archive = dir / "selected.cva", out = dir / "read.img";
    std::remove(image.c_str());
    ASSERT_EQ(TestSupport::RunProgram({"truncate", "-s", std::to_string(kSectors * c.sectorSize), image}).status, 0);
    const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    BackupImageBuilder builder;
    const uint8_t computer[16] = {1, 2, 3};
    builder.AddComputer(u"made", computer);
    DiskRecord disk;
    disk.sectorSize = c.sectorSize;
    disk.partial = true;
    // No metadata extents are given, so nothing of the disk's tables is stored. What the reader
    // shows there must be made from the partition records.
    builder.AddDisk(disk, {kSectors, kSchemeGpt, diskGuid}, {}, fd);
    GroupRecord group;
    group.kind = kSchemeGpt;
    group.diskOrderNumbers = {0};
    builder.AddGroup(group);
    std::vector<PartitionRecord> records;
    for (const Part& part : c.parts) {
      PartitionRecord r;
      r.kind = part.kind;
      r.gptName = u"part " + std::u16string(1, static_cast<char16_t>(u'0' + part.number % 10));
      for (int i = 0; i < 16; ++i) {
        // Each number gives its own GUID, cut to bytes: number 1 starts at 0x10, while 128 gives
        // 0x800 and starts at 0x00. No selected partition that should work shares one with
        // another.
        r.uniqueGuid[i] = static_cast<uint8_t>(0x10 * part.number + i);
        r.typeGuid[i] = static_cast<uint8_t>(0xA0 + i);
      }
      // Bit 60 lies in the range GPT leaves to the partition type's owner. fdisk prints it as
      // GUID:60, the last column compared below.
      r.attributes = uint64_t{1} << 60;
      records.push_back(r);
      builder.AddPartition(r, {0, part.number, part.start, part.sectors, part.sectors, ""}, c.sectorSize, fd);
    }
    std::string why;
    ASSERT_TRUE(builder.Commit(archive, why)) << why;
    ::close(fd);

    BackupImageReader reader;
    ASSERT_TRUE(reader.Open(archive, why)) << why;
    ASSERT_EQ(reader.Disks().size(), 1u);
    const ArchiveDisk& stored = reader.Disks()[0];
    EXPECT_EQ(reader.ReadsWithMadeTable(stored), c.made);
    EngineArchiveReader lent(reader);
    const uint32_t groupIndex = reader.Groups().at(0).index;
    // The lent reader answers 0 for the group once the table is made, as the disk itself now
    // carries the scheme and the group would describe it a second time. Otherwise the group is
    // still shown.
    EXPECT_EQ(lent.GetRecordKind(groupIndex), c.made ? 0u : ::BackupImageReader::kGroupParameters);
    EXPECT_EQ(lent.GetRecordKind(stored.index), ::BackupImageReader::kDiskDescription);

    // The disk as the engine reads it, in uneven windows.
    std::vector<uint8_t> bytes(kSectors * c.sectorSize, 0xAA);
    for (uint64_t first = 0; first < kSectors;) {
      // Window sizes vary but repeat from run to run: at 0 the size is 1, at 1 it is 1 + 7919 %
      // 3001 = 1918. The leading 1 keeps the loop moving, and the minimum keeps the last window on
      // the disk. Windows that start and end inside the table show whether it is cut at the right
      // bytes.
      const uint64_t count = std::min<uint64_t>(kSectors - first, 1 + (first * 7919) % 3001);
      ASSERT_TRUE(reader.ReadDiskSectors(stored, first, count, bytes.data() + first * c.sectorSize, why)) << why;
      first += count;
    }
    if (!c.made) {
      // The source is a sparse file and no extent was stored, so a disk read as stored is zero
      // throughout. Any other byte would mean that part of a table was made anyway.
      EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; }));
      continue;
    }
    {
      // The inner block closes the stream, so the whole image is on disk before the tools read it.
      std::ofstream file(out, std::ios::binary | std::ios::trunc);
      file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // sgdisk is asked only about the 512-byte images; fdisk is told the sector size with -b and
    // checks both.
    if (c.sectorSize == 512) {
      const TestSupport::RunResult v = TestSupport::RunProgram({"sgdisk", "-v", out});
      EXPECT_NE(v.out.find("No problems found"), std::string::npos) << v.out << v.err;
    }
    // fdisk takes the sector size and says where a copy does not hold.
    const TestSupport::RunResult dump = TestSupport::RunProgram(
        {"fdisk", "-b", std::to_string(c.sectorSize), "-l", "-o", "Device,Start,Sectors,Type-UUID,UUID,Name,Attrs", out});
    ASSERT_EQ(dump.status, 0) << dump.err;
    EXPECT_EQ(dump.out.find("corrupt"), std::string::npos) << dump.out;
    EXPECT_EQ(dump.err, "");
    EXPECT_NE(dump.out.find("Disk identifier: " + diskGuid), std::string::npos) << dump.out;
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(dump.out);
    for (std::string line; std::getline(lines, line);) {
      // Keeps only the lines that begin with the image's path, the partition rows. The search is
      // tied to position 0, so the heading line, which has the path further in, is passed over.
      if (line.rfind(out, 0) != 0) continue;
      std::istringstream words(line);
      // Splits at white space, so the name "part 1" becomes two words. The expected row lists it
      // as two entries for that reason.
      rows.emplace_back(std::istream_iterator<std::string>(words), std::istream_iterator<std::string>());
    }
    ASSERT_EQ(rows.size(), c.parts.size()) << dump.out;
    for (size_t i = 0; i < c.parts.size(); ++i) {
      const Part& part = c.parts[i];
      // fdisk names a partition by the image's path followed by its number, as in read.img3. The
      // rows are compared in table order, which works because the cases list their parts by rising
      // number.
      const std::vector<std::string> want = {out + std::to_string(part.number), std::to_string(part.start),
                                             std::to_string(part.sectors),
                                             Common::Guid::FromBytes(records[i].typeGuid).ToString(),
                                             Common::Guid::FromBytes(records[i].uniqueGuid).ToString(),
                                             "part", std::to_string(part.number % 10), "GUID:60"};
      EXPECT_EQ(rows[i], want);
    }
  }
}

// The whole-disk restore through the lent reader: the tables and each
// partition over its file system's size, the rest of the target kept; a
// target of another sector size or fewer sectors is refused before any
// write, as is a record that describes no disk.
TEST_F(VolumeArchiveFile, TheLentReaderRestoresAWholeDiskOrRefusesBeforeWriting) {
  ::BackupImageReader& engine = OpenLent();
  const BackupImageReader& reader = reader_;
  const uint32_t diskIndex = reader.Disks()[0].index;

  // 64 sectors larger than the archived disk, so a larger target is shown to be accepted and its
  // tail to be kept.
  FilledDisk target(kDiskSectors + 64, 512);
  LastProgress progress;
  const Common::Error restored = engine.RestoreDevice(diskIndex, target, &progress);
  ASSERT_FALSE(restored.Failed()) << Common::ToUtf8(restored.Text());
  const std::vector<uint8_t> after = target.Bytes(kDiskSectors + 64);
  // Compares sectors 0 to 8047 in one piece, zeros between the tables and the data included. Since
  // the target was full of 0xEE, those zeros must have been written.
  EXPECT_EQ(0, std::memcmp(after.data(), bytes_.data(), (kStart + kFsSectors) * 512));
  EXPECT_TRUE(std::all_of(after.begin() + (kStart + kFsSectors) * 512, after.end(),
                          [](uint8_t b) { return b == 0xEE; }))
      << "past the file system nothing is written";
  // The total counts the file system's 6000 sectors, 3072000 bytes; the sectors before the
  // partition are restored but not counted.
  EXPECT_EQ(progress.total, kFsSectors * 512);
  EXPECT_EQ(progress.done, progress.total);

  // Each row breaks one condition and keeps the others right, so the reason can only come from
  // that one. The first target is a single sector too small.
  struct Refused {
    const char* what;
    uint32_t index;
    uint64_t sectors;
    uint32_t sectorSize;
    const char* reason;
  } const rows[] = {
      {"fewer sectors", diskIndex, kDiskSectors - 1, 512, "fewer than the archived disk's"},
      {"other sector size", diskIndex, kDiskSectors, 4096, "bytes, the archive's of 512"},
      {"a volume record", reader.Volumes()[0].index, kDiskSectors, 512, "is no disk"},
      {"past the records", reader.GetRecordCount(), kDiskSectors, 512, "is no disk"},
  };
  for (const Refused& row : rows) {
    SCOPED_TRACE(row.what);
    FilledDisk other(row.sectors, row.sectorSize);
    const Common::Error refused = engine.RestoreDevice(row.index, other, nullptr);
    ASSERT_TRUE(refused.Failed());
    EXPECT_NE(Common::ToUtf8(refused.Text()).find(row.reason), std::string::npos) << Common::ToUtf8(refused.Text());
    // Reads the whole target, not only its start: a refusal must come before the first write
    // anywhere on the disk.
    const std::vector<uint8_t> kept = other.Bytes(row.sectors);
    EXPECT_TRUE(std::all_of(kept.begin(), kept.end(), [](uint8_t b) { return b == 0xEE; }));
  }
}

TEST_F(VolumeArchiveFile, AFailedBackupLeavesNoFile) {
  // The source ends before the partition does: the read fails at commit.
  ASSERT_EQ(::truncate(source_.c_str(), (kStart + 100) * 512), 0);
  std::string why;
  EXPECT_FALSE(Build(why));
  EXPECT_NE(why.find("ends early"), std::string::npos) << why;
  struct stat st;
  EXPECT_NE(::stat(archive_.c_str(), &st), 0);
  // Looks for a leftover temporary file as well as the archive itself. Only the output is
  // compared, as grep exits with 1 when it counts no match.
  EXPECT_EQ(TestSupport::RunProgram({"sh", "-c", "ls '" + std::string(dir_ / "") + "' | grep -c partial"}).out, "0\n");
}

// What the engine's backup hands the lent builder: the disk renumbered as
// the archive numbers it, each partition placed by the view and read from
// the image; a description the archive cannot take fails the commit, which
// then writes nothing.
TEST_F(VolumeArchiveFile, TheLentBuilderTakesTheBackupsDescriptionsOrRefusesAtCommit) {
  // Stand-ins for the engine's sector devices: only their addresses count.
  Fdisk::SimpleDisk* const ownDisk = reinterpret_cast<Fdisk::SimpleDisk*>(&bytes_);
  Fdisk::SimpleDisk* const otherDisk = reinterpret_cast<Fdisk::SimpleDisk*>(&source_);
  DiskRecord disk;
  disk.orderNumber = 0x80011;  // the engine's number of the disk
  disk.sectorSize = 512;
  PartitionRecord part;
  part.kind = kSchemeMbr;
  part.typeId = 0x83;
  part.primary = true;
  const std::vector<SectorExtent> metadata{{0, kStart}};
  resizer::PartitionInformation information;
  // The device's address is what ties a partition to the disk described before it, so rows change
  // Drive to move a partition elsewhere.
  information.Drive = ownDisk;
  information.Start = kStart;
  struct Case {
    const char* what;
    // The calls made here report nothing back. A refused description is remembered by the lent
    // builder and comes out when Commit is called.
    std::function<void(::BackupImageBuilder&)> describe;
    const char* refusal;  // null: the archive is written
  };
  const auto addDisk = [&](::BackupImageBuilder& b, Fdisk::SimpleDisk* io) {
    b.AddDisk(3, io, disk, metadata.data(), static_cast<uint32_t>(metadata.size()), false);
  };
  const std::vector<Case> cases = {
      {"a disk, its group and its partition",
       [&](::BackupImageBuilder& b) {
         // The disk comes first: the group and the partition are both matched against it. The
         // group names it by the engine's number, 0x80011, which the archive must hold as 0.
         addDisk(b, ownDisk);
         GroupRecord group;
         group.kind = kSchemeGpt;
         group.diskOrderNumbers = {0x80011};
         b.AddGroup(group);
         b.AddPartition(9, information, part, 0);
       },
       nullptr},
      {"a group and its partition with no disk: the image is implied",
       [&](::BackupImageBuilder& b) {
         GroupRecord group;
         group.kind = kSchemeGpt;
         group.diskOrderNumbers = {0x80011};
         b.AddGroup(group);
         b.AddPartition(9, information, part, 0);
       },
       nullptr},
      {"a partition without a sector device", [&](::BackupImageBuilder& b) {
         resizer::PartitionInformation nowhere = information;
         nowhere.Drive = nullptr;
         b.AddPartition(9, nowhere, part, 0);
       },
       "on no disk described before it"},
      {"partitions of two devices under an implied disk",
       [&](::BackupImageBuilder& b) {
         // The first partition ties the implied disk to its own device. The second has another
         // device, so it belongs to no described disk.
         b.AddPartition(9, information, part, 0);
         resizer::PartitionInformation other = information;
         other.Drive = otherDisk;
         b.AddPartition(10, other, part, 0);
       },
       "on no disk described before it"},
      {"a disk after an implied one",
       [&](::BackupImageBuilder& b) {
         // The partition has already brought in the implied disk, so a disk described after it
         // counts as the second one.
         b.AddPartition(9, information, part, 0);
         addDisk(b, otherDisk);
       },
       "a second disk"},
      {"a second disk",
       [&](::BackupImageBuilder& b) {
         addDisk(b, ownDisk);
         addDisk(b, otherDisk);
       },
       "a second disk"},
      {"a group over another disk",
       [&](::BackupImageBuilder& b) {
         addDisk(b, ownDisk);
         GroupRecord group;
         group.diskOrderNumbers = {5};
         b.AddGroup(group);
       },
       "a group over a disk"},
      {"a partition the view does not list",
       [&](::BackupImageBuilder& b) {
         addDisk(b, ownDisk);
         resizer::PartitionInformation elsewhere = information;
         // One sector off the start the view knows, so the lookup below fails and its reason has
         // to reach the commit's answer.
         elsewhere.Start = kStart + 1;
         b.AddPartition(9, elsewhere, part, 0);
       },
       "not listed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(archive_.c_str());
    const int fd = ::open(source_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    BackupImageBuilder builder;
    const uint8_t guid[16] = {1, 2, 3};
    builder.AddComputer(u"host", guid);
    EngineArchiveBuilder lent(builder, archive_, fd, {kDiskSectors, kSchemeMbr, "0x1234abcd"},
                              [](uint64_t start, ArchiveVolumePlace& place, std::string& why) {
                                // The view is asked by start sector and gives the whole place,
                                // size and file system included. The partition information passed
                                // by the rows sets only the device and the start.
                                if (start != kStart) {
                                  why = "not listed";
                                  return false;
                                }
                                place = {0, 1, kStart, kSectors, kFsSectors, "FS_EXT2FS"};
                                return true;
                              });
    DiskRecord implied;
    implied.sectorSize = 512;
    // Set before the descriptions, because a group or partition may be the first thing a row adds
    // and then needs this disk.
    lent.SetImpliedDisk(implied);
    c.describe(lent);
    EXPECT_EQ(lent.GetOutputFile(), archive_);
    const Common::Error committed = lent.Commit(nullptr, nullptr, nullptr);
    ::close(fd);
    struct stat st;
    if (c.refusal != nullptr) {
      // Every refusal has the same code; the text tells which description was at fault.
      EXPECT_EQ(committed.Code(), Common::kErrFileWrite);
      EXPECT_NE(Common::ToUtf8(committed.Text()).find(c.refusal), std::string::npos) << Common::ToUtf8(committed.Text());
      EXPECT_NE(::stat(archive_.c_str(), &st), 0) << "no archive";
      continue;
    }
    ASSERT_EQ(committed.Code(), 0u) << Common::ToUtf8(committed.Text());
    BackupImageReader reader;
    std::string why;
    ASSERT_TRUE(reader.Open(archive_, why)) << why;
    ASSERT_TRUE(reader.Validate(why)) << why;
    ASSERT_EQ(reader.Disks().size(), 1u);
    EXPECT_EQ(reader.Disks()[0].record.orderNumber, 0u) << "the archive's own numbering";
    // Holds for both accepted rows: a described disk has its metadata extent and is not partial,
    // while an implied one has no extents and is.
    EXPECT_EQ(reader.Disks()[0].record.partial, reader.Disks()[0].metadata.empty()) << "an implied disk is partial";
    ASSERT_EQ(reader.Groups().size(), 1u);
    EXPECT_EQ(reader.Groups()[0].record.diskOrderNumbers, std::vector<uint32_t>{0});
    ASSERT_EQ(reader.Volumes().size(), 1u);
    const ArchiveVolume& v = reader.Volumes()[0];
    EXPECT_EQ(v.place.diskOrderNumber, 0u);
    EXPECT_EQ(v.place.number, 1u);
    EXPECT_EQ(v.record.typeId, 0x83);
    std::vector<uint8_t> got(kFsSectors * 512);
    // Shows that the data was read from the image through fd at the place the view gave. The
    // devices in the descriptions could not have supplied it, as they are only addresses.
    ASSERT_TRUE(reader.ReadSectors(v.index, 0, kFsSectors, got.data(), why)) << why;
    EXPECT_EQ(0, std::memcmp(got.data(), &bytes_[kStart * 512], got.size()));
  }
  {
    SCOPED_TRACE("a canceled commit");
    ::unlink(archive_.c_str());
    BackupImageBuilder builder;
    // Gets no descriptor, an empty place and no view. The flag is already set, so Commit has to
    // notice it before it needs any of them or creates a file.
    EngineArchiveBuilder lent(builder, archive_, -1, {}, nullptr);
    const volatile bool canceled = true;
    EXPECT_EQ(lent.Commit(&canceled, nullptr, nullptr).Code(), Common::kErrCanceled);
    struct stat st;
    EXPECT_NE(::stat(archive_.c_str(), &st), 0);
  }
}

}  // namespace
