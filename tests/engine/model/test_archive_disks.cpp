// The disks of an archive computer over a scripted reader's device: every
// query goes to the device, sectors the archive does not hold read as
// zeros, and every other answer passes through unchanged; the archive
// computer's model read over them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/backup_records.h"
#include "common/endian.h"
#include "common/line_tag.h"
#include "engine/core/master.h"
#include "component/mount_point.h"
#include "engine/model/archive_disks.h"
#include "engine/model/archive_volume_matcher.h"
#include "engine/model/archive_volume_record.h"
#include "engine/model/computer.h"
#include "engine/model/device_kinds.h"
#include "engine/model/disk.h"
#include "engine/model/location.h"
#include "engine/fs/fs_holder.h"
#include "common/guid.h"
#include "engine/model/portion.h"
#include "engine/platform/disk_properties.h"
#include "engine/core/property_keys.h"
#include "engine/schemes/ps_location.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/fakes/fake_backup_image_reader.h"
#include "tests/support/file_bytes.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/ldm/ldm_scenarios.h"
#include "tests/support/memory_simple_disk.h"
#include "tests/support/process.h"

namespace {

using Fdisk::ArchiveVolumeInformation;
using Fdisk::DiskOp;

// A device of 700 sectors of 512 bytes, 7 per track, 4 heads, that fills
// what it reads with 0xAB and answers every transfer with `answer`.
class ScriptedDevice : public Fdisk::SimpleDisk {
 public:
  uint32_t GetSectorSize() const override { return 512; }
  uint64_t GetMaxAbsSector() const override { return 699; }
  const Fdisk::Locus* GetMaxLocus() const override { return &locus_; }
  Common::Error IoOp(DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    ++calls;
    lastOp = op;
    lastFirst = first;
    lastCount = count;
    if (buffer != nullptr) std::fill_n(static_cast<uint8_t*>(buffer), count * 512, uint8_t{0xAB});
    if (answer == 0) return Common::Error();
    return Common::Error(COMMON_LINE_TAG, answer, u"scripted");
  }
  uint32_t answer = 0;
  int calls = 0;
  DiskOp lastOp = DiskOp::Flush;
  uint64_t lastFirst = 0, lastCount = 0;

 private:
  Fdisk::Locus locus_{7, 3, 25};
};

TEST(ArchiveDisks, QueriesAndTransfersGoToTheReadersDevice) {
  ScriptedDevice device;
  Fdisk::ArchiveDisk disk(&device);
  const Fdisk::WiseObject<Fdisk::SimpleDisk> io = disk.GetSimpleDisk().Lock();
  ASSERT_TRUE(io);
  EXPECT_EQ(io->GetSectorSize(), 512u);
  EXPECT_EQ(io->GetMaxAbsSector(), 699u);
  EXPECT_EQ(io->GetMaxLocus()->sector, 7);
  EXPECT_EQ(io->GetMaxLocus()->head, 3);
  EXPECT_EQ(io->GetMaxLocus()->cylinder, 25u);
  EXPECT_EQ(disk.Lock().Code(), 0u);
  EXPECT_EQ(disk.Unlock().Code(), 0u);
  EXPECT_EQ(device.calls, 0) << "opening and closing touch nothing";

  struct Case {
    const char* what;
    DiskOp op;
    uint32_t answer;
    bool buffer;
    uint32_t code;
    uint8_t filled;  // what the buffer holds after
  };
  const Case cases[] = {
      {"a sound read", DiskOp::Read, 0, true, 0, 0xAB},
      {"sectors the archive lacks read as zeros", DiskOp::Read, 0x70003, true, 0, 0},
      {"a write refused the same way is taken as done", DiskOp::Write, 0x70003, true, 0, 0},
      {"without a buffer the refusal stays", DiskOp::Flush, 0x70003, false, 0x70003, 0},
      {"another failure passes through", DiskOp::Read, 0x70001, true, 0x70001, 0xAB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    device.answer = c.answer;
    std::vector<uint8_t> buffer(8 * 512, 0x11);
    const Common::Error e = io->IoOp(c.op, 690, c.buffer ? buffer.data() : nullptr, c.buffer ? 8 : 0);
    EXPECT_EQ(e.Code(), c.code);
    EXPECT_EQ(device.lastOp, c.op);
    EXPECT_EQ(device.lastFirst, 690u);
    if (!c.buffer) continue;
    EXPECT_EQ(device.lastCount, 8u);
    for (size_t i = 0; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], c.filled) << "byte " << i;
  }
}

TEST(ArchiveDisks, ADiskTheArchiveHoldsNoSectorsOfReadsNothing) {
  Fdisk::ArchiveDisk disk(nullptr);
  const Fdisk::WiseObject<Fdisk::SimpleDisk> io = disk.GetSimpleDisk().Lock();
  ASSERT_TRUE(io) << "it still answers for its device";
  EXPECT_EQ(io->GetSectorSize(), 0u);
  std::vector<uint8_t> buffer(512, 0x11);
  EXPECT_EQ(io->IoOp(DiskOp::Read, 0, buffer.data(), 1).Code(), 0x100C06u);
  EXPECT_EQ(buffer[0], 0x11);
}

}  // namespace

namespace {

// The model's devices report through the master: it outlives them.
struct MasterScope {
  MasterScope() { (void)Fdisk::GetMaster(); }
  ~MasterScope() { Fdisk::DestroyMaster(); }
};

// An MBR of two primary entries (type, first sector, sectors) in sector 0.
void WriteMbr(Fdisk::SimpleDisk& disk, const std::vector<std::array<uint32_t, 3>>& entries) {
  std::vector<uint8_t> sector(512, 0);
  for (size_t i = 0; i < entries.size(); ++i) {
    uint8_t* e = &sector[446 + 16 * i];
    e[4] = static_cast<uint8_t>(entries[i][0]);
    Common::PutLE32(e + 8, entries[i][1]);
    Common::PutLE32(e + 12, entries[i][2]);
  }
  sector[510] = 0x55;
  sector[511] = 0xAA;
  ASSERT_FALSE(disk.IoOp(DiskOp::Write, 0, sector.data(), 1).Failed());
}

// The MBR partitions of the computer's model: (type, start, sectors), by start.
std::vector<std::array<uint64_t, 3>> MbrPartitions(const Fdisk::ComputerImpl& computer) {
  std::vector<std::array<uint64_t, 3>> found;
  for (const auto& entry : computer.GetPortions()) {
    const Fdisk::WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
    if (!portion || portion->IsFree() || !portion->HasLocation()) continue;
    const auto* mbr = dynamic_cast<const Fdisk::PS::MbrLocation*>(&portion->GetPsPortion().GetLocation());
    if (mbr == nullptr) continue;
    found.push_back({mbr->GetPartitionType(), mbr->GetStart(), mbr->GetLength()});
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a[1] < b[1]; });
  return found;
}

// The archive computer reads its disks from the descriptions whose stored
// sectors the reader gives, with the partitions their tables hold; each
// description's device is asked for once, whatever the refreshes; one
// without stored sectors gives no disk GetDisks lists (it is a fake disk),
// and a virtual copy keeps the model
// without asking the reader.
TEST(ArchiveComputer, RefreshMakesADiskOfEachStoredDescriptionWithItsPartitions) {
  const MasterScope master;
  const Fdisk::WiseObject<StageTests::TestStage> stage = StageTests::MakeTestStage();
  TestSupport::MemorySimpleDisk stored(8192);
  WriteMbr(stored, {{0x83, 2048, 1024}, {0x0C, 4096, 2048}});
  Fakes::FakeBackupImageReader reader({0x42});
  reader.kinds.push_back(::BackupImageReader::kDiskDescription);  // index 3: nothing stored
  reader.disks[1] = &stored;
  const Fdisk::WiseObject<Fdisk::ComputerArchiveImpl> computer(
      new Fdisk::ComputerArchiveImpl(stage.get(), &reader, {0, 1, 2, 3}));
  computer->Refresh(nullptr);
  computer->Refresh(nullptr);
  EXPECT_EQ(reader.diskOpens, 2) << "each description once, whatever the refreshes";
  ASSERT_EQ(computer->GetDisks().size(), 1u);
  const Fdisk::WiseObject<Fdisk::DiskImpl> disk = computer->GetDisks().begin()->second.Lock();
  ASSERT_TRUE(disk);
  const auto expected = std::vector<std::array<uint64_t, 3>>{{0x83, 2048, 1024}, {0x0C, 4096, 2048}};
  EXPECT_EQ(MbrPartitions(*computer), expected);

  Fakes::FakeBackupImageReader empty({0x43});
  const Fdisk::WiseObject<Fdisk::ComputerArchiveImpl> none(new Fdisk::ComputerArchiveImpl(stage.get(), &empty, {0, 1, 2}));
  none->Refresh(nullptr);
  EXPECT_TRUE(none->GetDisks().empty());
  EXPECT_TRUE(MbrPartitions(*none).empty());
}

// Each archived partition's portion gets a volume over its record's data
// source, made once whatever the refreshes: it serves no request, hosts no
// kind, has no platform number and reads what the record holds. Its virtual
// copy is a plain virtual volume of the same id over the same data; a
// reader without volume data leaves the portions without volumes.
TEST(ArchiveComputer, EachArchivedPartitionHasAVolumeOverItsRecordsData) {
  const MasterScope master;
  const Fdisk::WiseObject<StageTests::TestStage> stage = StageTests::MakeTestStage();
  TestSupport::MemorySimpleDisk stored(8192);
  WriteMbr(stored, {{0x0C, 4096, 2048}});
  for (const bool withData : {true, false}) {
    SCOPED_TRACE(withData ? "with volume data" : "without");
    Fakes::FakeBackupImageReader reader({0x44});
    reader.disks[1] = &stored;
    reader.volumes[2] = {1, 4096, 2048, 0};
    if (withData)
      reader.volumeData = [](uint32_t index) -> Fdisk::SimpleDisk* {
        auto* data = new TestSupport::MemorySimpleDisk(2048);
        std::vector<uint8_t> mark(512, static_cast<uint8_t>(0x50 + index));
        (void)data->IoOp(DiskOp::Write, 7, mark.data(), 1);
        return data;
      };
    const Fdisk::WiseObject<Fdisk::ComputerArchiveImpl> computer(
        new Fdisk::ComputerArchiveImpl(stage.get(), &reader, {0, 1, 2}));
    computer->Refresh(nullptr);
    computer->Refresh(nullptr);
    Fdisk::WiseObject<Fdisk::PortionImpl> partition;
    for (const auto& entry : computer->GetPortions())
      if (const auto portion = entry.second.Lock(); portion && !portion->IsFree()) partition = portion;
    ASSERT_TRUE(partition);
    const Fdisk::WiseObject<Fdisk::Volume> volume = partition->GetVolume().Lock();
    if (!withData) {
      EXPECT_FALSE(volume);
      continue;
    }
    EXPECT_EQ(reader.volumeOpens, 1) << "one volume per record";
    ASSERT_TRUE(volume);
    EXPECT_NE(dynamic_cast<Fdisk::VolumeArchive*>(volume.get()), nullptr);
    Fdisk::GetVolParams request(true);
    EXPECT_EQ(volume->IOCTL(request).Code(), 0x100C07u);
    for (const uint32_t kind : {4u, 13u, 14u, 10u}) EXPECT_FALSE(volume->SupportsFileSystem(kind)) << kind;
    EXPECT_EQ(volume->GetNumber(), 0u);
    std::vector<uint8_t> got(512);
    const Fdisk::WiseObject<Fdisk::SimpleDisk> data = volume->GetSimpleDisk().Lock();
    ASSERT_TRUE(data);
    ASSERT_FALSE(data->IoOp(DiskOp::Read, 7, got.data(), 1).Failed());
    EXPECT_EQ(got, std::vector<uint8_t>(512, 0x52));

    const Fdisk::WiseObject<StageTests::TestStage> planning = StageTests::MakeTestStage();
    const std::unique_ptr<Fdisk::ComputerImpl> copy = computer->CreateVirtual(*planning);
    const Fdisk::WiseObject<Fdisk::PortionImpl> copied = copy->FindPortionById(partition->GetId()).Lock();
    ASSERT_TRUE(copied);
    const Fdisk::WiseObject<Fdisk::Volume> twin = copied->GetVolume().Lock();
    ASSERT_TRUE(twin);
    EXPECT_NE(twin.get(), volume.get());
    EXPECT_EQ(twin->GetId(), volume->GetId()) << "the volume keeps its identity on a virtual stage";
    EXPECT_EQ(dynamic_cast<Fdisk::VolumeArchive*>(twin.get()), nullptr);
    EXPECT_NE(dynamic_cast<Fdisk::VolumeVirtual*>(twin.get()), nullptr);
    std::fill(got.begin(), got.end(), 0);
    const Fdisk::WiseObject<Fdisk::SimpleDisk> same = twin->GetSimpleDisk().Lock();
    ASSERT_TRUE(same);
    ASSERT_FALSE(same->IoOp(DiskOp::Read, 7, got.data(), 1).Failed());
    EXPECT_EQ(got, std::vector<uint8_t>(512, 0x52)) << "the same data source";
  }
}

// Each refresh reads every volume record through the reader into a cleared
// partition information and the record's volume information, which the
// computer keeps (and its virtual copy with it); a recorded drive letter
// becomes the volume's one mount point, upper-cased. A letter outside A to
// Z (0x100404) and the reader's own error end the refresh, the latter as
// it came.
TEST(ArchiveComputer, EachVolumeRecordIsReadAndItsLetterBecomesTheVolumesMountPoint) {
  const MasterScope master;
  const Fdisk::WiseObject<StageTests::TestStage> stage = StageTests::MakeTestStage();
  TestSupport::MemorySimpleDisk stored(8192);
  WriteMbr(stored, {{0x0C, 4096, 2048}});
  struct Row {
    const char* what;
    char letter;
    uint32_t readerError;
    uint32_t thrown;  // 0: the refresh succeeds
    std::vector<std::u16string> mountPoints;
  };
  const std::vector<Row> rows = {
      {"no letter", 0, 0, 0, {}},
      {"letter e", 'e', 0, 0, {u"E:\\"}},
      {"letter F", 'F', 0, 0, {u"F:\\"}},
      {"a digit for a letter", '1', 0, 0x100404, {}},
      {"the reader's own error", 'e', 0x5000A, 0x5000A, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Fakes::FakeBackupImageReader reader({0x45});
    reader.disks[1] = &stored;
    reader.volumes[2] = {1, 4096, 2048, 0};
    reader.volumeData = [](uint32_t) -> Fdisk::SimpleDisk* { return new TestSupport::MemorySimpleDisk(2048); };
    Fakes::FakeBackupImageReader::VolumeRecordAnswer answer;
    answer.partition.Start = 4096;
    answer.partition.Size = 2048;
    answer.partition.FSType = 11;
    Common::PartitionRecord record;
    record.kind = Common::kSchemeMbr;
    record.primary = true;
    record.typeId = 0x0C;
    record.letter = row.letter;
    answer.information = Common::EncodePartitionRecord(record);
    if (row.readerError != 0) answer.error = Common::Error(COMMON_LINE_TAG, row.readerError, u"digest");
    reader.volumeRecords[2] = answer;
    const Fdisk::WiseObject<Fdisk::ComputerArchiveImpl> computer(
        new Fdisk::ComputerArchiveImpl(stage.get(), &reader, {0, 1, 2}));
    uint32_t thrown = 0;
    try {
      computer->Refresh(nullptr);
    } catch (const Common::Error& error) {
      thrown = error.Code();
    }
    EXPECT_EQ(thrown, row.thrown);
    EXPECT_EQ(reader.volumeRecordReads, std::vector<uint32_t>{2});
    if (row.thrown != 0) continue;

    const Fdisk::ArchiveVolumeRecord* read = computer->GetVolumeInformation(2);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(computer->GetVolumeInformation(1), nullptr) << "a disk description is no volume record";
    EXPECT_EQ(read->index, 2u);
    EXPECT_EQ(read->partition.Start, 4096u);
    EXPECT_EQ(read->partition.Size, 2048u);
    EXPECT_EQ(read->partition.FSType, 11u);
    EXPECT_EQ(read->information.schemeKind, 2u);
    EXPECT_EQ(read->information.partitionType, 0x0Cu);
    EXPECT_EQ(read->information.primary, 1u);
    EXPECT_EQ(read->information.driveLetter, row.letter);

    Fdisk::WiseObject<Fdisk::PortionImpl> partition;
    for (const auto& entry : computer->GetPortions())
      if (const auto portion = entry.second.Lock(); portion && !portion->IsFree()) partition = portion;
    ASSERT_TRUE(partition);
    const Fdisk::WiseObject<Fdisk::Volume> volume = partition->GetVolume().Lock();
    ASSERT_TRUE(volume);
    std::vector<std::u16string> points;
    for (const Fdisk::MountPoint& point : volume->GetMountPoints()) points.push_back(point.GetText());
    EXPECT_EQ(points, row.mountPoints);

    computer->Refresh(nullptr);
    EXPECT_EQ(reader.volumeRecordReads, (std::vector<uint32_t>{2, 2})) << "read again by each refresh";
    const Fdisk::WiseObject<StageTests::TestStage> planning = StageTests::MakeTestStage();
    const std::unique_ptr<Fdisk::ComputerImpl> copy = computer->CreateVirtual(*planning);
    const auto* archived = dynamic_cast<const Fdisk::ComputerArchiveImpl*>(copy.get());
    ASSERT_NE(archived, nullptr);
    ASSERT_NE(archived->GetVolumeInformation(2), nullptr);
    EXPECT_EQ(archived->GetVolumeInformation(2)->information.driveLetter, row.letter);
    const Fdisk::WiseObject<Fdisk::PortionImpl> copied = copy->FindPortionById(partition->GetId()).Lock();
    ASSERT_TRUE(copied);
    const Fdisk::WiseObject<Fdisk::Volume> twin = copied->GetVolume().Lock();
    ASSERT_TRUE(twin);
    std::vector<std::u16string> twinPoints;
    for (const Fdisk::MountPoint& point : twin->GetMountPoints()) twinPoints.push_back(point.GetText());
    EXPECT_EQ(twinPoints, row.mountPoints) << "the copy keeps the letter";
  }
}

// The volume information of a volume record, read field by field from
// bytes the backup's own record writer lays out: the fields an MBR, GPT,
// Apple or LDM partition shares, and the bytes from 568 on read only as the
// scheme kind says.
TEST(ArchiveVolumeRecords, TheInformationIsReadFieldByFieldAsItsSchemeKindSays) {
  struct Row {
    const char* what;
    std::function<void(Common::PartitionRecord&)> fill;
    // Bytes the record writer leaves alone, set after it.
    std::function<void(uint8_t*)> poke;
    std::function<void(const ArchiveVolumeInformation&)> check;
  };
  const uint8_t unique[16] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                              0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};
  const uint8_t type[16] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                            0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
  const std::vector<Row> rows = {
      {"an MBR entry with its letter",
       [](Common::PartitionRecord& r) {
         r.kind = Common::kSchemeMbr;
         r.primary = true;
         r.active = true;
         r.hidden = true;
         r.typeId = 0x0C;
         r.letter = 'd';
       },
       [](uint8_t* b) {
         Common::PutLE32(b + 4, 3);
         for (uint32_t i = 0; i < 3; ++i) Common::PutLE32(b + 20 + 4 * i, 0x100 + i);
       },
       [](const ArchiveVolumeInformation& i) {
         EXPECT_EQ(i.schemeKind, 2u);
         EXPECT_EQ(i.primary, 1u);
         EXPECT_EQ(i.active, 1u);
         EXPECT_EQ(i.hiddenMode, 3u) << "the whole word, not a flag";
         EXPECT_EQ(i.partitionType, 0x0Cu);
         EXPECT_EQ(i.driveLetter, 'd');
         EXPECT_EQ(i.tableWords[0], 0x100u);
         EXPECT_EQ(i.tableWords[1], 0x101u);
         EXPECT_EQ(i.tableWords[2], 0x102u);
         EXPECT_TRUE(i.gptName.empty());
       }},
      {"a logical MBR entry without a letter",
       [](Common::PartitionRecord& r) {
         r.kind = Common::kSchemeMbr;
         r.typeId = 0x83;
       },
       nullptr,
       [](const ArchiveVolumeInformation& i) {
         EXPECT_EQ(i.primary, 0u);
         EXPECT_EQ(i.active, 0u);
         EXPECT_EQ(i.hiddenMode, 0u);
         EXPECT_EQ(i.partitionType, 0x83u);
         EXPECT_EQ(i.driveLetter, 0);
       }},
      {"a GPT entry",
       [&](Common::PartitionRecord& r) {
         r.kind = Common::kSchemeGpt;
         std::memcpy(r.uniqueGuid, unique, 16);
         std::memcpy(r.typeGuid, type, 16);
         r.gptName = u"EFI system partition";
         r.attributes = 0x8000000000000001ull;
         r.letter = 'Z';
       },
       nullptr,
       [&](const ArchiveVolumeInformation& i) {
         EXPECT_EQ(i.schemeKind, 8u);
         EXPECT_EQ(0, std::memcmp(i.identifier, unique, 16));
         EXPECT_EQ(0, std::memcmp(i.gptType, type, 16));
         EXPECT_EQ(i.gptName, u"EFI system partition");
         EXPECT_EQ(i.gptAttributes, 0x8000000000000001ull);
         EXPECT_EQ(i.driveLetter, 'Z');
         EXPECT_TRUE(i.appleName.empty()) << "the shared bytes are the name's";
         EXPECT_EQ(i.ldmLayout, 0u);
       }},
      {"a GPT name of all 37 units, no NUL after it",
       [](Common::PartitionRecord& r) { r.kind = Common::kSchemeGpt; },
       [](uint8_t* b) {
         for (size_t k = 0; k < 37; ++k) Common::PutLE16(b + 568 + 2 * k, u'a' + k % 26);
       },
       [](const ArchiveVolumeInformation& i) {
         ASSERT_EQ(i.gptName.size(), 37u);
         EXPECT_EQ(i.gptName[36], u'a' + 10);
       }},
      {"an Apple entry",
       [](Common::PartitionRecord& r) {
         r.kind = Common::kSchemeApple;
         r.appleName = "disk image";
         r.appleType = "Apple_HFS";
       },
       nullptr,
       [](const ArchiveVolumeInformation& i) {
         EXPECT_EQ(i.schemeKind, 4u);
         EXPECT_EQ(i.appleName, "disk image");
         EXPECT_EQ(i.appleTypeName, "Apple_HFS");
         EXPECT_TRUE(i.gptName.empty());
       }},
      {"an Apple type name of 33 bytes, no NUL after it",
       [](Common::PartitionRecord& r) { r.kind = Common::kSchemeApple; },
       [](uint8_t* b) { std::memset(b + 601, 'T', 41); },
       [](const ArchiveVolumeInformation& i) { EXPECT_EQ(i.appleTypeName, std::string(33, 'T')); }},
      {"an LDM volume",
       [&](Common::PartitionRecord& r) {
         r.kind = Common::kSchemeLdm;
         std::memcpy(r.uniqueGuid, unique, 16);
         r.ldmFirst = 5;
         r.ldmSecond = 7;
       },
       nullptr,
       [&](const ArchiveVolumeInformation& i) {
         EXPECT_EQ(i.schemeKind, 16u);
         EXPECT_EQ(0, std::memcmp(i.identifier, unique, 16));
         EXPECT_EQ(i.ldmLayout, 5u);
         EXPECT_EQ(i.ldmState, 7u);
         EXPECT_TRUE(i.gptName.empty());
         EXPECT_TRUE(i.appleName.empty());
       }},
      {"a volume on no scheme the engine reads",
       [](Common::PartitionRecord& r) {
         r.kind = 0x8000;
         r.letter = 'c';
       },
       [](uint8_t* b) { std::memset(b + 568, 'x', 100); },
       [](const ArchiveVolumeInformation& i) {
         EXPECT_EQ(i.schemeKind, 0x8000u);
         EXPECT_EQ(i.driveLetter, 'c');
         EXPECT_TRUE(i.gptName.empty());
         EXPECT_TRUE(i.appleName.empty());
         EXPECT_EQ(i.ldmLayout, 0u);
         EXPECT_EQ(i.gptAttributes, 0u);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Common::PartitionRecord record;
    row.fill(record);
    std::vector<uint8_t> bytes = Common::EncodePartitionRecord(record);
    ASSERT_EQ(bytes.size(), ArchiveVolumeInformation::kSize);
    if (row.poke) row.poke(bytes.data());
    row.check(Fdisk::ReadArchiveVolumeInformation(bytes.data()));
  }
}

// An archive disk carries what its description records, and the four
// interface properties even without one, so that the view numbers and
// lists an archive's disks as it does a computer's; the size and sector
// size are the stored device's.
TEST(ArchiveComputer, ItsDisksCarryTheRecordedInterfaceModelAndBiosNumber) {
  const MasterScope master;
  namespace Keys = Fdisk::DiskKeys;
  Common::DiskRecord usb;
  usb.interfaceType = 11;
  usb.interfaceHost = 2;
  usb.interfaceBus = 3;
  usb.interfaceTarget = 4;
  usb.biosNumber = 0x81;
  usb.model = "Stick 2000";
  usb.physicalName = u"/dev/sdb";
  usb.orderNumber = 3;
  usb.locus[0] = 63 | (15u << 8);
  struct Case {
    const char* name;
    bool recorded;
    uint32_t type, host, bus, target;
    const char* model;
    bool bios;
  };
  const Case cases[] = {
      {"recorded", true, 11, 2, 3, 4, "Stick 2000", true},
      {"no record", false, 0, 0, 0, 0, "", false},
  };
  const Fdisk::WiseObject<StageTests::TestStage> stage = StageTests::MakeTestStage();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestSupport::MemorySimpleDisk stored(8192);
    WriteMbr(stored, {{0x83, 2048, 1024}});
    Fakes::FakeBackupImageReader reader({0x44});
    reader.disks[1] = &stored;
    if (c.recorded) reader.diskRecords[1] = usb;
    const Fdisk::WiseObject<Fdisk::ComputerArchiveImpl> computer(
        new Fdisk::ComputerArchiveImpl(stage.get(), &reader, {0, 1, 2}));
    computer->Refresh(nullptr);
    ASSERT_EQ(computer->GetDisks().size(), 1u);
    const Fdisk::WiseObject<Fdisk::DiskImpl> disk = computer->GetDisks().begin()->second.Lock();
    ASSERT_TRUE(disk);
    const Fdisk::NamedVars::VarContainer& bag = disk->GetProperties();
    EXPECT_EQ(static_cast<uint32_t>(bag.Get(Keys::kHDInterfaceType)), c.type);
    EXPECT_EQ(bag.Get(Keys::kHDInterfaceHost), c.host);
    EXPECT_EQ(bag.Get(Keys::kHDInterfaceBus), c.bus);
    EXPECT_EQ(bag.Get(Keys::kHDInterfaceTarget), c.target);
    EXPECT_EQ(bag.Get(Keys::kModel), c.model);
    EXPECT_EQ(bag.Has(Keys::kBiosNumber), c.bios);
    if (c.bios) EXPECT_EQ(bag.Get(Keys::kBiosNumber), 0x81);
    EXPECT_EQ(bag.Has(Keys::kPhysicalName), c.recorded);
    EXPECT_EQ(bag.Get(Keys::kSize), 8192u);
    EXPECT_EQ(bag.Get(Keys::kSectorSize), 512u);
    // The view sizes a disk by its geometry's last sector.
    const Fdisk::AdvancedLocus locus = bag.Get(Keys::kAdvancedLocus);
    EXPECT_EQ(locus.lastSector, 8191u);
    EXPECT_EQ(locus.sectorsPerTrack, c.recorded ? 63u : 0u);
    EXPECT_EQ(locus.maxHead, c.recorded ? 15u : 0u);
    EXPECT_EQ(locus.maxCylinder, c.recorded ? 8u : 0u);
    EXPECT_EQ(bag.Get(Keys::kDiskOrderNumber), c.recorded ? 3u : 0u);
    // A virtual copy names the description its disk was read from, as a
    // restore queued on a view asks it to.
    uint32_t record = 0;
    EXPECT_TRUE(computer->FindDiskRecord(disk->GetId(), record));
    EXPECT_EQ(record, 1u);
    const std::unique_ptr<Fdisk::ComputerImpl> copy = computer->CreateVirtual(*stage);
    const auto* archiveCopy = dynamic_cast<const Fdisk::ComputerArchiveImpl*>(copy.get());
    ASSERT_NE(archiveCopy, nullptr);
    record = 0;
    EXPECT_TRUE(archiveCopy->FindDiskRecord(disk->GetId(), record));
    EXPECT_EQ(record, 1u);
  }
}

// The stored geometry: cylinders are the sectors over heads over sectors
// per track, each division truncating; none without sectors per track.
TEST(ArchiveDisks, TheGeometryCountsCylindersFromTheRecordedTrackAndHeads) {
  struct Case {
    const char* what;
    uint32_t word;  // sectors per track, last head in the second byte
    uint64_t lastSector;
    uint64_t cylinders;
  };
  const Case cases[] = {
      {"700 sectors of 63 per track, two heads", 63 | (1u << 8), 699, 5},
      {"no sectors per track", 0 | (1u << 8), 699, 0},
      {"255 heads of 63 over 4 GiB", 63 | (254u << 8), (8ull << 20) - 1, 522},
      {"past 32 bits of sectors", 63 | (254u << 8), (1ull << 33) - 1, 534698},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Common::DiskRecord record;
    record.locus[0] = c.word;
    const Fdisk::AdvancedLocus locus = Fdisk::ArchiveDiskLocus(record, c.lastSector);
    EXPECT_EQ(locus.sectorsPerTrack, static_cast<uint8_t>(c.word));
    EXPECT_EQ(locus.maxHead, static_cast<uint8_t>(c.word >> 8));
    EXPECT_EQ(locus.maxCylinder, c.cylinders);
    EXPECT_EQ(locus.lastSector, c.lastSector);
  }
  // Without stored sectors the record's own last sector stands.
  Common::DiskRecord described;
  described.locus[0] = 63 | (1u << 8);
  described.locus[3] = 699;
  Fdisk::ArchiveDisk disk(nullptr, &described);
  EXPECT_EQ(disk.GetProperties().Get(Fdisk::DiskKeys::kAdvancedLocus).lastSector, 699u);
  EXPECT_EQ(disk.GetProperties().Get(Fdisk::DiskKeys::kAdvancedLocus).maxCylinder, 5u);
}

}  // namespace

// The archive computer's rescan over a scripted reader whose records are
// laid out by the backup's own record writer: the disks whose sectors are
// not to be read become fake disks, reached through their devices and never
// through GetDisks, and the volume records after them become portions on
// them from what the records say alone.
namespace {

struct RescanMaster {
  RescanMaster() { (void)Fdisk::GetMaster(); }
  ~RescanMaster() { Fdisk::DestroyMaster(); }
};

// A device that counts what is asked of it: the drivers must not read a
// fake disk's sectors.
class RescanCountingDevice : public TestSupport::MemorySimpleDisk {
 public:
  explicit RescanCountingDevice(uint64_t sectors) : MemorySimpleDisk(sectors) {}
  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    if (op == Fdisk::DiskOp::Read) ++reads;
    return MemorySimpleDisk::IoOp(op, first, buffer, count);
  }
  int reads = 0;
};

Common::DiskRecord RescanDisk(bool fake) {
  Common::DiskRecord record;
  record.orderNumber = 1;
  record.sectorSize = 512;
  record.locus[0] = 63 | (15u << 8);
  record.locus[3] = 8191;
  record.model = "stored";
  record.partial = fake;
  return record;
}

// A volume record as the backup writes it, with where its partition lay.
Fakes::FakeBackupImageReader::VolumeRecordAnswer RescanVolume(const Common::PartitionRecord& record, uint64_t start,
                                                             uint64_t sectors, uint32_t fsType) {
  Fakes::FakeBackupImageReader::VolumeRecordAnswer answer;
  answer.partition.Start = start;
  answer.partition.Size = sectors;
  answer.partition.FSType = fsType;
  answer.partition.FSSize = sectors;
  answer.partition.SectorSize = 512;
  answer.information = Common::EncodePartitionRecord(record);
  return answer;
}

std::vector<Fdisk::WiseObject<Fdisk::ArchiveFakeDeviceImpl>> FakeDevicesOf(const Fdisk::ComputerImpl& computer) {
  std::vector<Fdisk::WiseObject<Fdisk::ArchiveFakeDeviceImpl>> found;
  for (const auto& entry : computer.GetDevices()) {
    const Fdisk::WiseObject<Fdisk::DeviceImpl> device = entry.second.Lock();
    if (auto fake = Fdisk::DynamicPointerCast<Fdisk::ArchiveFakeDeviceImpl>(device)) found.push_back(fake);
  }
  return found;
}

// The portions whose one extent lies on `device`.
std::vector<Fdisk::WiseObject<Fdisk::PortionImpl>> PortionsOnDevice(const Fdisk::ComputerImpl& computer,
                                                                   const Fdisk::ObjectHandle& device) {
  std::vector<Fdisk::WiseObject<Fdisk::PortionImpl>> found;
  for (const auto& entry : computer.GetPortions()) {
    const Fdisk::WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
    if (!portion || portion->GetLocation() == nullptr) continue;
    const auto extents = portion->GetLocation()->GetCommonData();
    if (extents.size() == 1 && extents.front().device == device) found.push_back(portion);
  }
  return found;
}

uint32_t RescanThrown(const std::function<void()>& run) {
  try {
    run();
  } catch (const Common::Error& error) {
    return error.Code();
  }
  return 0;
}

// A disk whose sectors the drivers must not read is a fake disk: a group
// record, a description without stored sectors, and one marked fake though
// its sectors are stored. Each is reached through an archive fake device of
// its record, never through GetDisks; the real disk beside it is listed.
TEST(ArchiveRescan, AFakeDiskIsAbsentFromGetDisks) {
  const RescanMaster master;
  const Fdisk::WiseObject<StageTests::TestStage> stage = StageTests::MakeTestStage();
  struct Row {
    const char* what;
    uint32_t kind;
    bool stored;
    bool markedFake;
  } const rows[] = {
      {"group parameters", ::BackupImageReader::kGroupParameters, false, false},
      {"a description without sectors", ::BackupImageReader::kDiskDescription, false, false},
      {"a description marked fake", ::BackupImageReader::kDiskDescription, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TestSupport::MemorySimpleDisk real(8192);
    RescanCountingDevice fakeData(8192);
    Fakes::FakeBackupImageReader reader;
    reader.kinds = {::BackupImageReader::kComputerHeader, ::BackupImageReader::kDiskDescription, row.kind};
    reader.guids[0] = std::vector<uint8_t>(16, 0x61);
    reader.disks[1] = &real;
    reader.diskRecords[1] = RescanDisk(false);
    if (row.stored) reader.disks[2] = &fakeData;
    if (row.kind == ::BackupImageReader::kDiskDescription) reader.diskRecords[2] = RescanDisk(row.markedFake);
    const Fdisk::WiseObject<Fdisk::ComputerArchiveImpl> computer(
        new Fdisk::ComputerArchiveImpl(stage.get(), &reader, {0, 1, 2}));
    computer->Refresh(nullptr);

    const auto disks = computer->GetDisks();
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(computer->GetArchiveIndex(disks.begin()->first), 1u);
    const auto fakes = computer->GetFakeDisks();
    ASSERT_EQ(fakes.size(), 1u);
    EXPECT_EQ(disks.count(fakes.begin()->first), 0u);
    EXPECT_EQ(computer->GetArchiveIndex(fakes.begin()->first), 2u);
    const auto devices = FakeDevicesOf(*computer);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]->GetArchiveIndex(), 2u);
    EXPECT_EQ(devices[0]->GetArchiveId(), computer->GetGuidText());
    EXPECT_EQ(devices[0]->GetDisk().get(), fakes.begin()->second.Lock().get());
    EXPECT_EQ(computer->GetDevices().size(), 2u) << "the real disk's device and the fake one";
    EXPECT_EQ(fakeData.reads, 0) << "the drivers never read a fake disk";
    EXPECT_TRUE(computer->FindDevice(devices[0]->GetHandle()).Lock()) << "its handle finds it";
    EXPECT_EQ(RescanThrown([&] { (void)computer->GetArchiveIndex(Fdisk::InternalID(0xFFFFFFF0u)); }), 0x101C03u);
    if (row.kind == ::BackupImageReader::kGroupParameters) EXPECT_EQ(reader.groupReads, std::vector<uint32_t>{2});

    // Made once, whatever the refreshes; the virtual copy keeps the disk
    // out of its GetDisks too and copies the device.
    computer->Refresh(nullptr);
    ASSERT_EQ(computer->GetFakeDisks().size(), 1u);
    EXPECT_EQ(computer->GetFakeDisks().begin()->first, fakes.begin()->first);
    EXPECT_EQ(FakeDevicesOf(*computer)[0].get(), devices[0].get());
    ASSERT_EQ(FakeDevicesOf(*computer).size(), 1u);
    const Fdisk::WiseObject<StageTests::TestStage> planning = StageTests::MakeTestStage();
    const std::unique_ptr<Fdisk::ComputerImpl> copy = computer->CreateVirtual(*planning);
    EXPECT_EQ(copy->GetDisks().size(), 1u);
    const auto copiedDevices = FakeDevicesOf(*copy);
    ASSERT_EQ(copiedDevices.size(), 1u);
    EXPECT_NE(copiedDevices[0].get(), FakeDevicesOf(*computer)[0].get());
    EXPECT_EQ(copiedDevices[0]->GetId(), FakeDevicesOf(*computer)[0]->GetId());
  }
}

// A volume record after a fake disk is linked: its portion lies on that
// disk, made from the record alone as its scheme kind says, with the
// partition information as its file system, the record's volume bound and
// the record as its archive index. An LDM or MD volume has no place of its
// own on one disk and gets no portion.
TEST(ArchiveRescan, ALinkedVolumeGetsThePortionItsSchemeKindSays) {
  const RescanMaster master;
  const Fdisk::WiseObject<StageTests::TestStage> stage = StageTests::MakeTestStage();
  uint8_t unique[16], type[16];
  for (int i = 0; i < 16; ++i) {
    unique[i] = static_cast<uint8_t>(0x10 + i);
    type[i] = static_cast<uint8_t>(0xC0 + i);
  }
  enum class Kind { kMbr, kGpt, kApple, kRaw, kUnsupported, kNone };
  struct Row {
    const char* what;
    uint32_t scheme;
    bool primary;
    Kind expected;
  } const rows[] = {
      {"MBR primary", Common::kSchemeMbr, true, Kind::kMbr},
      {"MBR logical", Common::kSchemeMbr, false, Kind::kMbr},
      {"GPT", Common::kSchemeGpt, false, Kind::kGpt},
      {"Apple", Common::kSchemeApple, false, Kind::kApple},
      {"raw", Common::kSchemeRaw, false, Kind::kRaw},
      {"no scheme", Common::kSchemeNone, false, Kind::kUnsupported},
      {"a scheme the engine does not support", 0x8000, false, Kind::kUnsupported},
      {"an LDM volume without a portion", Common::kSchemeLdm, false, Kind::kNone},
      {"an MD volume without a portion", Common::kSchemeMd, false, Kind::kNone},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Fakes::FakeBackupImageReader reader;
    reader.kinds = {::BackupImageReader::kComputerHeader, ::BackupImageReader::kGroupParameters,
                    ::BackupImageReader::kVolume};
    reader.volumeData = [](uint32_t) -> Fdisk::SimpleDisk* { return new TestSupport::MemorySimpleDisk(2048); };
    Common::PartitionRecord record;
    record.kind = row.scheme;
    record.primary = row.primary;
    record.active = row.primary;
    record.typeId = 0x07;
    record.letter = 'k';
    std::copy(unique, unique + 16, record.uniqueGuid);
    std::copy(type, type + 16, record.typeGuid);
    record.gptName = u"stored data";
    record.attributes = 0x8000000000000001ull;
    record.appleName = "untitled";
    record.appleType = "Apple_HFS";
    reader.volumeRecords[2] = RescanVolume(record, 4096, 2048, row.scheme == Common::kSchemeRaw ? 11 : 0);
    if (row.scheme != Common::kSchemeRaw) reader.volumeRecords[2].partition.FSType = 14;
    const Fdisk::WiseObject<Fdisk::ComputerArchiveImpl> computer(
        new Fdisk::ComputerArchiveImpl(stage.get(), &reader, {0, 1, 2}));
    computer->Refresh(nullptr);
    EXPECT_TRUE(computer->GetDisks().empty());
    EXPECT_TRUE(computer->IsLinkedRecord(2));
    ASSERT_NE(computer->GetVolumeInformation(2), nullptr) << "the record is kept, portion or not";
    const auto devices = FakeDevicesOf(*computer);
    ASSERT_EQ(devices.size(), 1u);
    const auto portions = PortionsOnDevice(*computer, devices[0]->GetHandle());
    if (row.expected == Kind::kNone) {
      EXPECT_TRUE(portions.empty());
      EXPECT_TRUE(computer->GetPortions().empty());
      continue;
    }
    ASSERT_EQ(portions.size(), 1u);
    const Fdisk::WiseObject<Fdisk::PortionImpl>& portion = portions[0];
    EXPECT_FALSE(portion->IsFree());
    EXPECT_EQ(computer->GetArchiveIndex(portion->GetId()), 2u);
    const Fdisk::LocationImpl& location = *portion->GetLocation();
    const Fdisk::LocationCommonData extent = location.GetCommonData().front();
    EXPECT_EQ(extent.start, 4096u);
    EXPECT_EQ(extent.size, 2048u);
    EXPECT_EQ(portion->GetFsHolder().GetInfoAt(1).FSType, row.scheme == Common::kSchemeRaw ? 11u : 14u);
    const Fdisk::WiseObject<Fdisk::Volume> volume = portion->GetVolume().Lock();
    ASSERT_TRUE(volume);
    ASSERT_EQ(volume->GetMountPoints().size(), 1u);
    EXPECT_EQ(volume->GetMountPoints().begin()->GetText(), u"K:\\");
    switch (row.expected) {
      case Kind::kMbr: {
        const auto* mbr = dynamic_cast<const Fdisk::MbrLocation*>(&location);
        ASSERT_NE(mbr, nullptr);
        EXPECT_EQ(mbr->GetKind(), row.primary ? 0u : 1u);
        EXPECT_EQ(mbr->GetTypeId(), 0x07u);
        EXPECT_EQ(mbr->IsActive(), row.primary);
        EXPECT_EQ(mbr->GetEntrySectorCount(), 0u);
        EXPECT_EQ(mbr->GetEntryStart(), 0u);
        break;
      }
      case Kind::kGpt: {
        const auto* gpt = dynamic_cast<const Fdisk::GptLocation*>(&location);
        ASSERT_NE(gpt, nullptr);
        EXPECT_EQ(gpt->GetName(), u"stored data");
        EXPECT_EQ(gpt->GetPartitionGuid(), Common::Guid::FromBytes(unique));
        EXPECT_EQ(gpt->GetDiskGuid(), Common::Guid::FromBytes(unique));
        EXPECT_EQ(gpt->GetTypeGuid(), Common::Guid::FromBytes(type));
        EXPECT_EQ(gpt->GetAttributes(), 0x8000000000000001ull);
        EXPECT_FALSE(gpt->HasMbrLocation());
        break;
      }
      case Kind::kApple: {
        const auto* apple = dynamic_cast<const Fdisk::AppleLocation*>(&location);
        ASSERT_NE(apple, nullptr);
        EXPECT_EQ(apple->GetName(), "untitled");
        EXPECT_EQ(apple->GetPartitionType(), "Apple_HFS");
        EXPECT_FALSE(apple->IsServicePartition());
        break;
      }
      case Kind::kRaw: {
        const auto* raw = dynamic_cast<const Fdisk::RawLocation*>(&location);
        ASSERT_NE(raw, nullptr);
        EXPECT_TRUE(raw->HasFileSystem());
        break;
      }
      case Kind::kUnsupported:
        EXPECT_NE(dynamic_cast<const Fdisk::UnsupportedLocation*>(&location), nullptr);
        break;
      case Kind::kNone:
        break;
    }

    // A refresh keeps it, its file system still the record's; the virtual
    // copy keeps it too.
    computer->Refresh(nullptr);
    const auto again = PortionsOnDevice(*computer, FakeDevicesOf(*computer)[0]->GetHandle());
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].get(), portion.get());
    EXPECT_EQ(portion->GetFsHolder().GetInfoAt(1).FSType, row.scheme == Common::kSchemeRaw ? 11u : 14u);
    const Fdisk::WiseObject<StageTests::TestStage> planning = StageTests::MakeTestStage();
    const std::unique_ptr<Fdisk::ComputerImpl> copy = computer->CreateVirtual(*planning);
    EXPECT_TRUE(copy->FindPortionById(again[0]->GetId()).Lock());
  }
}

// Which volume records are linked, and which group parameters they carry:
// those after a group record carry its bytes, whole; a disk description
// ends the run (a real one unlinks what follows, a fake one links it
// without parameters); a volume read before any disk is not linked.
TEST(ArchiveRescan, TheVolumesAfterAFakeDiskAreLinkedAndCarryTheGroupBeforeThem) {
  const RescanMaster master;
  const Fdisk::WiseObject<StageTests::TestStage> stage = StageTests::MakeTestStage();
  TestSupport::MemorySimpleDisk real(8192);
  Fakes::FakeBackupImageReader reader;
  using R = ::BackupImageReader;
  //          0        1        2      3      4      5      6      7      8
  reader.kinds = {R::kComputerHeader, R::kVolume, R::kGroupParameters, R::kVolume, R::kVolume,
                  R::kDiskDescription, R::kVolume, R::kDiskDescription, R::kVolume};
  reader.disks[5] = &real;
  reader.diskRecords[5] = RescanDisk(false);
  reader.diskRecords[7] = RescanDisk(false);  // no sectors: fake
  std::vector<uint8_t> parameters = Common::EncodeGroupRecord([] {
    Common::GroupRecord group;
    group.kind = Common::kSchemeLdm;
    group.ldmName = "dg0";
    for (int i = 0; i < 16; ++i) group.ldmIdentifier[i] = static_cast<uint8_t>(i + 1);
    return group;
  }());
  parameters[307] = 0x5A;  // the engine keeps bytes it does not read
  reader.groupParameters[2] = parameters;
  Common::PartitionRecord mbr;
  mbr.kind = Common::kSchemeMbr;
  mbr.primary = true;
  for (const uint32_t i : {1u, 3u, 4u, 6u, 8u}) reader.volumeRecords[i] = RescanVolume(mbr, 2048 * i, 1024, 0);
  const Fdisk::WiseObject<Fdisk::ComputerArchiveImpl> computer(
      new Fdisk::ComputerArchiveImpl(stage.get(), &reader, {0, 1, 2, 3, 4, 5, 6, 7, 8}));
  computer->Refresh(nullptr);
  const struct {
    uint32_t record;
    bool linked;
    bool withGroup;
  } expected[] = {{1, false, false}, {3, true, true}, {4, true, true}, {6, false, false}, {8, true, false}};
  for (const auto& e : expected) {
    SCOPED_TRACE(e.record);
    EXPECT_EQ(computer->IsLinkedRecord(e.record), e.linked);
    const auto carried = computer->GetGroupParameters(e.record);
    ASSERT_EQ(carried != nullptr, e.withGroup);
    if (carried != nullptr) EXPECT_EQ(*carried, parameters);
  }
  EXPECT_EQ(computer->GetFakeDisks().size(), 2u);
  const auto devices = FakeDevicesOf(*computer);
  ASSERT_EQ(devices.size(), 2u);
  size_t linkedPortions = 0;
  for (const auto& device : devices) {
    for (const auto& portion : PortionsOnDevice(*computer, device->GetHandle())) {
      const uint32_t record = computer->GetArchiveIndex(portion->GetId());
      EXPECT_TRUE(computer->IsLinkedRecord(record)) << record;
      EXPECT_EQ(portion->GetLocation()->GetCommonData().front().start, 2048u * record);
      // Each on the fake disk that came before it.
      EXPECT_EQ(device->GetArchiveIndex(), record == 8 ? 7u : 2u);
      ++linkedPortions;
    }
  }
  EXPECT_EQ(linkedPortions, 3u);
}

// A reader error from the group parameters ends the refresh as it came.
TEST(ArchiveRescan, AGroupParametersErrorEndsTheRefreshAsItCame) {
  const RescanMaster master;
  const Fdisk::WiseObject<StageTests::TestStage> stage = StageTests::MakeTestStage();
  Fakes::FakeBackupImageReader reader;
  reader.kinds = {::BackupImageReader::kComputerHeader, ::BackupImageReader::kGroupParameters};
  reader.groupError = Common::Error(COMMON_LINE_TAG, 0x5000B, u"group unreadable");
  const Fdisk::WiseObject<Fdisk::ComputerArchiveImpl> computer(
      new Fdisk::ComputerArchiveImpl(stage.get(), &reader, {0, 1}));
  EXPECT_EQ(RescanThrown([&] { computer->Refresh(nullptr); }), 0x5000Bu);
}

}  // namespace

namespace {

Common::Guid MatchGuid(uint8_t seed) {
  uint8_t bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(seed + i);
  return Common::Guid::FromBytes(bytes);
}

// A record of a partition at sector 2048 as each scheme kind stores it,
// naming what the matching location below holds.
Fdisk::ArchiveVolumeRecord MatchRecord(const std::function<void(Fdisk::ArchiveVolumeRecord&)>& change) {
  Fdisk::ArchiveVolumeRecord record;
  record.partition.Start = 2048;
  record.partition.Size = 1024;
  ArchiveVolumeInformation& info = record.information;
  info.primary = 1;
  info.active = 1;
  info.hiddenMode = 0;
  MatchGuid(0x10).ToBytes(info.identifier);
  MatchGuid(0x40).ToBytes(info.gptType);
  info.ldmLayout = 3;
  info.ldmState = 1;
  info.appleTypeName = "Apple_HFS";
  change(record);
  return record;
}

}  // namespace

// The record of a partition is told by the fields its scheme kind stores:
// a table entry by its start and those fields, a dynamic volume by its
// GUID, layout and state and an md array by its UUID whatever their
// start, a whole disk always. A live md array or a missing member is not
// matched yet (0x100401).
TEST(ArchiveVolumeMatcher, ARecordIsTheLocationsWhenTheFieldsItsSchemeStoresAgree) {
  const Fdisk::WiseObject<Fdisk::SimpleDisk> device(new TestSupport::MemorySimpleDisk(8192));
  const Fdisk::WeakObject<Fdisk::SimpleDisk> weak(device);
  Fdisk::PS::MbrLocation mbr(Fdisk::Platform::DiskRange(5, 2048, 1024), 0, 1024, 2048, 0x83, 1, weak, 0, 0, 1);
  Fdisk::PS::GptLocation gpt(5, 0, 2048, 1024, MatchGuid(0x10), MatchGuid(0x40), MatchGuid(0x70), weak, 0, u"data");
  Fdisk::PS::ApplePTLocation apple(5, 0, 2048, 1024, "Apple_HFS", "disk", weak);
  Fdisk::PS::LdmLocation ldm(Fdisk::PS::LdmLocation::ExtentMap(), Fdisk::WiseObject<Fdisk::SimpleDisk>(), 0, 0);
  ldm.SetVolumeGuid(MatchGuid(0x10));
  ldm.SetLayout(3);
  ldm.SetVolumeState(1);
  Fdisk::PS::MDLocation md(MatchGuid(0x10), 1, {});
  Fdisk::PS::RawLocation raw(Fdisk::InternalID(5), 8192);
  Fdisk::PS::MDLiveLocation live;
  Fdisk::PS::MissingLocation missing(5, 0);
  using Change = std::function<void(Fdisk::ArchiveVolumeRecord&)>;
  const Change same = [](Fdisk::ArchiveVolumeRecord&) {};
  const Change elsewhere = [](Fdisk::ArchiveVolumeRecord& r) { r.partition.Start = 4096; };
  const Change otherId = [](Fdisk::ArchiveVolumeRecord& r) { MatchGuid(0x11).ToBytes(r.information.identifier); };
  struct Row {
    const char* what;
    const Fdisk::PS::Location& location;
    Change change;
    bool matches;
    uint32_t thrown;
  } const rows[] = {
      {"MBR: every field", mbr, same, true, 0},
      {"MBR: another start", mbr, elsewhere, false, 0},
      {"MBR: logical against primary", mbr, [](Fdisk::ArchiveVolumeRecord& r) { r.information.primary = 0; }, false, 0},
      {"MBR: primary byte 2 is no flag 1", mbr, [](Fdisk::ArchiveVolumeRecord& r) { r.information.primary = 2; }, false, 0},
      {"MBR: another hidden mode", mbr, [](Fdisk::ArchiveVolumeRecord& r) { r.information.hiddenMode = 2; }, false, 0},
      {"MBR: not active", mbr, [](Fdisk::ArchiveVolumeRecord& r) { r.information.active = 0; }, false, 0},
      {"MBR: the GUID is not compared", mbr, otherId, true, 0},
      {"GPT: every field", gpt, same, true, 0},
      {"GPT: another start", gpt, elsewhere, false, 0},
      {"GPT: another unique GUID", gpt, otherId, false, 0},
      {"GPT: another type GUID", gpt, [](Fdisk::ArchiveVolumeRecord& r) { MatchGuid(0x41).ToBytes(r.information.gptType); }, false, 0},
      {"GPT: the MBR fields are not compared", gpt, [](Fdisk::ArchiveVolumeRecord& r) { r.information.primary = 0; }, true, 0},
      {"Apple: type name", apple, same, true, 0},
      {"Apple: another type name", apple, [](Fdisk::ArchiveVolumeRecord& r) { r.information.appleTypeName = "Apple_UFS"; }, false, 0},
      {"Apple: another start", apple, elsewhere, false, 0},
      {"LDM: GUID, layout and state", ldm, same, true, 0},
      {"LDM: the start is not compared", ldm, elsewhere, true, 0},
      {"LDM: another GUID", ldm, otherId, false, 0},
      {"LDM: another layout", ldm, [](Fdisk::ArchiveVolumeRecord& r) { r.information.ldmLayout = 4; }, false, 0},
      {"LDM: another state", ldm, [](Fdisk::ArchiveVolumeRecord& r) { r.information.ldmState = 2; }, false, 0},
      {"MD: UUID, the start not compared", md, elsewhere, true, 0},
      {"MD: another UUID", md, otherId, false, 0},
      {"raw: always", raw, [](Fdisk::ArchiveVolumeRecord& r) { r = Fdisk::ArchiveVolumeRecord(); }, true, 0},
      {"live md array", live, same, false, 0x100401},
      {"missing member", missing, same, false, 0x100401},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Fdisk::ArchiveVolumeRecord record = MatchRecord(row.change);
    bool matched = false;
    EXPECT_EQ(RescanThrown([&] { matched = Fdisk::ArchiveVolumeMatches(record, row.location); }), row.thrown);
    EXPECT_EQ(matched, row.matches);
  }
}

namespace {

// A volume record of an MBR entry: start, primary, active, hidden mode.
Fakes::FakeBackupImageReader::VolumeRecordAnswer MatchedMbrVolume(uint64_t start, bool primary, bool active,
                                                                 uint32_t hiddenMode) {
  Common::PartitionRecord record;
  record.kind = Common::kSchemeMbr;
  record.primary = primary;
  record.active = active;
  record.hiddenMode = hiddenMode;
  return RescanVolume(record, start, 1024, 0);
}

// The record each partition of the disk took, by the partition's start;
// none where GetArchiveIndex throws.
std::map<uint64_t, uint32_t> RecordsByStart(const Fdisk::ComputerArchiveImpl& computer) {
  std::map<uint64_t, uint32_t> taken;
  for (const auto& entry : computer.GetPortions()) {
    const Fdisk::WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
    if (!portion || portion->IsFree() || !portion->HasLocation()) continue;
    uint32_t record = 0;
    uint64_t sectors = 0;
    const bool found = computer.FindVolumeRecord(*portion, record, sectors);
    uint32_t indexed = 0;
    const uint32_t thrown = RescanThrown([&] { indexed = computer.GetArchiveIndex(portion->GetId()); });
    EXPECT_EQ(found, thrown == 0);
    if (!found) {
      EXPECT_EQ(thrown, 0x101C03u);
      EXPECT_FALSE(portion->GetVolume().Lock()) << "a partition no record matched has no volume";
      continue;
    }
    EXPECT_EQ(indexed, record);
    EXPECT_EQ(sectors, 1024u);
    EXPECT_TRUE(portion->GetVolume().Lock()) << "the matched record's volume";
    taken[portion->GetExtents().begin()->GetBegin()] = record;
  }
  return taken;
}

}  // namespace

// The drivers' partitions of a stored disk take the unlinked volume records
// that follow the disk's description and match them; a record before any
// description belongs to no disk and no partition of one disk takes it; a
// partition no record matches stays without volume and record; two records
// for one partition end the refresh (0x101C09). The matches hold on the
// virtual copy and after a refresh.
TEST(ArchiveRescan, TheDriversPartitionsTakeTheRecordsThatMatchThemOnTheirOwnDisk) {
  const RescanMaster master;
  const Fdisk::WiseObject<StageTests::TestStage> stage = StageTests::MakeTestStage();
  using Answer = Fakes::FakeBackupImageReader::VolumeRecordAnswer;
  struct Row {
    const char* what;
    std::vector<uint32_t> kinds;    // from index 1; index 0 is the header
    std::vector<uint32_t> records;  // the computer's record list
    std::map<uint32_t, Answer> volumes;
    std::map<uint64_t, uint32_t> expected;
    uint32_t thrown;
  } const rows[] = {
      {"each record its partition, in whatever order",
       {2, 4, 4},
       {0, 1, 2, 3},
       {{2, MatchedMbrVolume(4096, true, false, 0)}, {3, MatchedMbrVolume(2048, true, true, 0)}},
       {{2048, 3}, {4096, 2}},
       0},
      {"a record of another entry kind, hidden mode or active flag matches nothing",
       {2, 4, 4, 4},
       {0, 1, 2, 3, 4},
       {{2, MatchedMbrVolume(2048, false, true, 0)},
        {3, MatchedMbrVolume(2048, true, true, 2)},
        {4, MatchedMbrVolume(2048, true, false, 0)}},
       {},
       0},
      {"a record at no partition's start matches nothing",
       {2, 4},
       {0, 1, 2},
       {{2, MatchedMbrVolume(6144, true, false, 0)}},
       {},
       0},
      {"a record before any disk description belongs to no disk",
       {4, 2},
       {0, 1, 2},
       {{1, MatchedMbrVolume(4096, true, false, 0)}},
       {},
       0},
      {"two records of one partition",
       {2, 4, 4},
       {0, 1, 2, 3},
       {{2, MatchedMbrVolume(4096, true, false, 0)}, {3, MatchedMbrVolume(4096, true, false, 0)}},
       {},
       0x101C09},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TestSupport::MemorySimpleDisk stored(8192);
    WriteMbr(stored, {{0x0C, 4096, 1024}, {0x83, 2048, 1024}});
    std::vector<uint8_t> sector(512);
    ASSERT_FALSE(stored.IoOp(DiskOp::Read, 0, sector.data(), 1).Failed());
    sector[446 + 16] = 0x80;  // the entry at 2048 is active
    ASSERT_FALSE(stored.IoOp(DiskOp::Write, 0, sector.data(), 1).Failed());
    Fakes::FakeBackupImageReader reader;
    reader.kinds = {::BackupImageReader::kComputerHeader};
    reader.kinds.insert(reader.kinds.end(), row.kinds.begin(), row.kinds.end());
    reader.guids[0] = std::vector<uint8_t>(16, 0x62);
    for (uint32_t i = 0; i < reader.kinds.size(); ++i)
      if (reader.kinds[i] == ::BackupImageReader::kDiskDescription) {
        reader.disks[i] = &stored;
        reader.diskRecords[i] = RescanDisk(false);
      }
    reader.volumeRecords = row.volumes;
    reader.volumeData = [](uint32_t) -> Fdisk::SimpleDisk* { return new TestSupport::MemorySimpleDisk(1024); };
    const Fdisk::WiseObject<Fdisk::ComputerArchiveImpl> computer(
        new Fdisk::ComputerArchiveImpl(stage.get(), &reader, row.records));
    EXPECT_EQ(RescanThrown([&] { computer->Refresh(nullptr); }), row.thrown);
    if (row.thrown != 0) continue;
    EXPECT_EQ(RecordsByStart(*computer), row.expected);
    computer->Refresh(nullptr);
    EXPECT_EQ(RecordsByStart(*computer), row.expected) << "after a second refresh";
    const Fdisk::WiseObject<StageTests::TestStage> planning = StageTests::MakeTestStage();
    const std::unique_ptr<Fdisk::ComputerImpl> copy = computer->CreateVirtual(*planning);
    EXPECT_EQ(RecordsByStart(dynamic_cast<const Fdisk::ComputerArchiveImpl&>(*copy)), row.expected)
        << "the virtual copy answers as its source";
  }
}

namespace {

// What the refresh made of the partition at `start`: the record it took
// (none: -1), its volume and the file system its holder gives.
struct PartitionState {
  int64_t record = -1;
  Fdisk::WiseObject<Fdisk::Volume> volume;
  uint32_t fsType = 0;
  uint64_t fsSize = 0;
  std::u16string label;
};

PartitionState StateAt(const Fdisk::ComputerArchiveImpl& computer, uint64_t start) {
  PartitionState state;
  for (const auto& entry : computer.GetPortions()) {
    const Fdisk::WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
    if (!portion || portion->IsFree() || !portion->HasLocation() || portion->GetExtents().empty() ||
        portion->GetExtents().begin()->GetBegin() != start)
      continue;
    uint32_t record = 0;
    uint64_t sectors = 0;
    if (computer.FindVolumeRecord(*portion, record, sectors)) state.record = record;
    state.volume = portion->GetVolume().Lock();
    const resizer::PartitionInformation info = portion->GetFsHolder().GetInfoAt(3);
    state.fsType = info.FSType;
    state.fsSize = info.FSSize;
    state.label = info.VolumeLabel;
  }
  return state;
}

// Records the partition's state at every step of a refresh's progress.
class StateAtEachStep : public Fdisk::ProgressObserver {
 public:
  StateAtEachStep(const Fdisk::ComputerArchiveImpl& computer, uint64_t start) : computer_(computer), start_(start) {}
  void OnProgress(uint64_t, uint64_t) override { seen.push_back(StateAt(computer_, start_)); }
  std::vector<PartitionState> seen;

 private:
  const Fdisk::ComputerArchiveImpl& computer_;
  uint64_t start_;
};

Fakes::FakeBackupImageReader::VolumeRecordAnswer LabelledMbrVolume(uint64_t start, bool active, uint32_t fsType,
                                                                   uint64_t fsSize, const std::u16string& label) {
  Fakes::FakeBackupImageReader::VolumeRecordAnswer answer = MatchedMbrVolume(start, true, active, 0);
  answer.partition.FSType = fsType;
  answer.partition.FSSize = fsSize;
  std::copy(label.begin(), label.end(), answer.partition.VolumeLabel);
  return answer;
}

}  // namespace

// A drivers' partition that a volume record matches carries, from inside
// the refresh on, the record's volume and the file system the record says
// (kind, size, label), not what the drivers read off the stored sectors
// (zeros here). A later refresh matches afresh: a partition that matches no
// more loses the volume and the record's file system; one that takes
// another record, or takes one again, gets a new volume. The partition
// beside it keeps its volume throughout.
TEST(ArchiveRescan, AMatchedPartitionHasItsRecordsVolumeAndFileSystemOnlyWhileItMatches) {
  const RescanMaster master;
  const Fdisk::WiseObject<StageTests::TestStage> stage = StageTests::MakeTestStage();
  struct Entry {
    uint32_t start;
    bool active;
  };
  struct Row {
    const char* what;
    std::vector<Entry> tables;     // the entry of the second slot at each refresh
    std::vector<int64_t> records;  // the record the partition takes at each
  } const rows[] = {
      {"keeps its record", {{2048, false}, {2048, false}}, {2, 2}},
      {"moves off every record", {{2048, false}, {2560, false}}, {2, -1}},
      {"takes another record", {{2048, false}, {2048, true}}, {2, 3}},
      {"leaves and takes its record again", {{2048, false}, {2560, false}, {2048, false}}, {2, -1, 2}},
      {"matches nothing, then a record", {{2560, false}, {2048, true}}, {-1, 3}},
  };
  const std::map<int64_t, std::pair<uint32_t, std::u16string>> recorded = {{2, {11, u"TWO"}}, {3, {7, u"THREE"}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TestSupport::MemorySimpleDisk stored(8192);
    WriteMbr(stored, {{0x0C, 4096, 1024}, {0x83, 2048, 1024}});
    Fakes::FakeBackupImageReader reader;
    reader.kinds = {::BackupImageReader::kComputerHeader, ::BackupImageReader::kDiskDescription,
                    ::BackupImageReader::kVolume, ::BackupImageReader::kVolume, ::BackupImageReader::kVolume};
    reader.guids[0] = std::vector<uint8_t>(16, 0x63);
    reader.disks[1] = &stored;
    reader.diskRecords[1] = RescanDisk(false);
    reader.volumeRecords = {{2, LabelledMbrVolume(2048, false, 11, 1000, u"TWO")},
                            {3, LabelledMbrVolume(2048, true, 7, 900, u"THREE")},
                            {4, LabelledMbrVolume(4096, false, 11, 1024, u"FOUR")}};
    reader.volumeData = [](uint32_t) -> Fdisk::SimpleDisk* { return new TestSupport::MemorySimpleDisk(1024); };
    const Fdisk::WiseObject<Fdisk::ComputerArchiveImpl> computer(
        new Fdisk::ComputerArchiveImpl(stage.get(), &reader, {0, 1, 2, 3, 4}));
    std::vector<Fdisk::WiseObject<Fdisk::Volume>> given;
    Fdisk::WiseObject<Fdisk::Volume> beside;
    for (size_t step = 0; step < row.tables.size(); ++step) {
      SCOPED_TRACE("refresh " + std::to_string(step + 1));
      std::vector<uint8_t> sector(512);
      ASSERT_FALSE(stored.IoOp(DiskOp::Read, 0, sector.data(), 1).Failed());
      sector[446 + 16] = row.tables[step].active ? 0x80 : 0x00;
      Common::PutLE32(sector.data() + 446 + 16 + 8, row.tables[step].start);
      ASSERT_FALSE(stored.IoOp(DiskOp::Write, 0, sector.data(), 1).Failed());
      StateAtEachStep steps(*computer, row.tables[step].start);
      computer->Refresh(&steps);
      const PartitionState now = StateAt(*computer, row.tables[step].start);
      const int64_t expected = row.records[step];
      EXPECT_EQ(now.record, expected);
      if (expected < 0) {
        EXPECT_FALSE(now.volume);
        EXPECT_EQ(now.fsType, 0u) << "the drivers' reading of the stored zeros";
        EXPECT_TRUE(now.label.empty());
      } else {
        ASSERT_TRUE(now.volume);
        EXPECT_EQ(now.fsType, recorded.at(expected).first);
        EXPECT_EQ(now.fsSize, expected == 2 ? 1000u : 900u);
        EXPECT_EQ(now.label, recorded.at(expected).second);
      }
      // The file-system pass of the refresh already sees the partition as
      // it ends: its volume and record's file system come before it.
      ASSERT_FALSE(steps.seen.empty());
      EXPECT_EQ(steps.seen.back().record, now.record);
      EXPECT_EQ(steps.seen.back().volume, now.volume);
      EXPECT_EQ(steps.seen.back().fsType, now.fsType);
      EXPECT_EQ(steps.seen.back().label, now.label);
      // A volume stays with its partition while the match holds; any other
      // match is a volume never given before, and a dropped one is bound to
      // no partition.
      if (now.volume) {
        const bool same = step > 0 && row.records[step - 1] == expected;
        for (size_t before = 0; before < given.size(); ++before)
          if (!(same && before + 1 == given.size()) && given[before])
            EXPECT_NE(given[before]->GetId(), now.volume->GetId()) << "volume of refresh " << before + 1;
        if (same && !given.empty()) EXPECT_EQ(given.back(), now.volume);
      }
      for (size_t before = 0; before < given.size(); ++before)
        if (given[before] && given[before] != now.volume)
          for (const auto& entry : computer->GetPortions())
            if (const auto portion = entry.second.Lock())
              EXPECT_NE(portion->GetVolume().Lock(), given[before]) << "volume of refresh " << before + 1;
      given.push_back(now.volume);
      const PartitionState other = StateAt(*computer, 4096);
      EXPECT_EQ(other.record, 4);
      ASSERT_TRUE(other.volume);
      if (beside) EXPECT_EQ(other.volume, beside);
      beside = other.volume;
      EXPECT_EQ(other.label, u"FOUR");
    }
  }
}


namespace {

// What the director's head layer holds over an archive computer: its
// missing members by id, and each dynamic volume's record fields with the
// number of disks it lies on.
struct HeadOfArchive {
  std::vector<uint32_t> missing;
  struct Dynamic {
    Common::Guid guid;
    uint32_t layout = 0, state = 0;
    size_t disks = 0;
  };
  std::vector<Dynamic> volumes;
};

HeadOfArchive LookAtHead(const Fdisk::ComputerArchiveImpl& computer) {
  HeadOfArchive seen;
  const Fdisk::PS::PortionMapSnapshot head = computer.GetDirector().GetTopLayer();
  for (const auto& entry : *head) {
    const Fdisk::PS::Portion::Location& location = entry.second.GetLocation();
    if (dynamic_cast<const Fdisk::PS::MissingLocation*>(&location) != nullptr) seen.missing.push_back(entry.first);
    const auto* ldm = dynamic_cast<const Fdisk::PS::LdmLocation*>(&location);
    if (ldm == nullptr || entry.second.IsFree()) continue;
    std::set<uint32_t> disks;
    for (const Fdisk::Platform::DiskRange& extent : ldm->GetExtents()) disks.insert(extent.GetDisk());
    seen.volumes.push_back({ldm->GetVolumeGuid(), ldm->GetLayout(), ldm->GetVolumeState(), disks.size()});
  }
  return seen;
}

std::vector<char> FileBytes(const std::string& path) {
  const std::string bytes = TestSupport::FileBytes(path);
  return std::vector<char>(bytes.begin(), bytes.end());
}

}  // namespace

// A dynamic-disk group whose second disk the archive does not hold: the
// drivers read the stored disk's database and list the absent disk as a
// missing member in the head layer, which the refresh walks with the
// partitions. The member lies on its own device alone, which no record
// follows, so no record is tried on it and the refresh goes on: each
// volume takes its record where its disks allow it, the member gets no
// portion and no record, and the stored disk is never written.
TEST(ArchiveRescan, AMissingGroupMemberIsWalkedAndTakesNoRecord) {
  const RescanMaster master;
  const Fdisk::WiseObject<StageTests::TestStage> stage = StageTests::MakeTestStage();
  const TestSupport::TempDir dir("archive-missing-member");
  LdmTest::Scenario scenario;
  for (const LdmTest::Scenario& s : LdmTest::AllScenarios())
    if (s.name == "missing") scenario = s;
  ASSERT_EQ(scenario.name, "missing");
  LdmTest::Generate(scenario, dir.Path());
  std::string image;
  for (const LdmTest::Disk& disk : scenario.disks)
    if (disk.present) image = disk.image;
  ASSERT_FALSE(image.empty());
  const std::vector<char> before = FileBytes(image);
  TestSupport::FileSimpleDisk stored(image, 512, false);

  HeadOfArchive head;
  {
    Fakes::FakeBackupImageReader probe;
    probe.kinds = {::BackupImageReader::kComputerHeader, ::BackupImageReader::kDiskDescription};
    probe.guids[0] = std::vector<uint8_t>(16, 0x64);
    probe.disks[1] = &stored;
    probe.diskRecords[1] = RescanDisk(false);
    const Fdisk::WiseObject<Fdisk::ComputerArchiveImpl> computer(
        new Fdisk::ComputerArchiveImpl(stage.get(), &probe, {0, 1}));
    computer->Refresh(nullptr);
    head = LookAtHead(*computer);
  }
  ASSERT_EQ(head.missing.size(), 1u) << "the absent disk is a missing member of the head layer";
  ASSERT_EQ(head.volumes.size(), 2u);

  auto volumeRecord = [](const HeadOfArchive::Dynamic& volume, bool named) {
    Common::PartitionRecord record;
    record.kind = Common::kSchemeLdm;
    (named ? volume.guid : MatchGuid(0x70)).ToBytes(record.uniqueGuid);
    record.ldmFirst = volume.layout;
    record.ldmSecond = volume.state;
    return RescanVolume(record, 0, 1024, 0);
  };
  struct Row {
    const char* what;
    bool beforeDisk;  // the volume records come before the disk description
    bool named;       // each record names its volume's GUID
  } const rows[] = {
      {"each volume's record after its disk", false, true},
      {"records before any disk description", true, true},
      {"records naming no volume", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Fakes::FakeBackupImageReader reader;
    reader.guids[0] = std::vector<uint8_t>(16, 0x65);
    reader.kinds = {::BackupImageReader::kComputerHeader};
    const uint32_t disk = row.beforeDisk ? 3 : 1;
    std::map<uint32_t, Common::Guid> expected;
    for (uint32_t i = 1; i <= 3; ++i) {
      if (i == disk) {
        reader.kinds.push_back(::BackupImageReader::kDiskDescription);
        continue;
      }
      reader.kinds.push_back(::BackupImageReader::kVolume);
      const HeadOfArchive::Dynamic& volume = head.volumes[reader.volumeRecords.size()];
      reader.volumeRecords[i] = volumeRecord(volume, row.named);
      // A record with no disk before it is taken only by a volume over
      // several disks.
      if (row.named && (!row.beforeDisk || volume.disks != 1)) expected[i] = volume.guid;
    }
    reader.disks[disk] = &stored;
    reader.diskRecords[disk] = RescanDisk(false);
    reader.volumeData = [](uint32_t) -> Fdisk::SimpleDisk* { return new TestSupport::MemorySimpleDisk(1024); };
    const Fdisk::WiseObject<Fdisk::ComputerArchiveImpl> computer(
        new Fdisk::ComputerArchiveImpl(stage.get(), &reader, {0, 1, 2, 3}));
    for (int refresh = 1; refresh <= 2; ++refresh) {
      SCOPED_TRACE("refresh " + std::to_string(refresh));
      ASSERT_EQ(RescanThrown([&] { computer->Refresh(nullptr); }), 0u);
      const HeadOfArchive now = LookAtHead(*computer);
      ASSERT_EQ(now.missing.size(), 1u) << "the member is still in the walked layer";
      const Fdisk::InternalID member(now.missing.front());
      EXPECT_FALSE(computer->FindPortionById(member).Lock()) << "no portion stands for the member";
      EXPECT_EQ(RescanThrown([&] { computer->GetArchiveIndex(member); }), 0x101C03u);
      std::map<uint32_t, Common::Guid> taken;
      for (const auto& entry : computer->GetPortions()) {
        const Fdisk::WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
        if (!portion || portion->IsFree() || !portion->HasLocation()) continue;
        const auto* ldm = dynamic_cast<const Fdisk::PS::LdmLocation*>(&portion->GetPsPortion().GetLocation());
        if (ldm == nullptr) continue;
        uint32_t record = 0;
        if (RescanThrown([&] { record = computer->GetArchiveIndex(portion->GetId()); }) != 0) continue;
        taken[record] = ldm->GetVolumeGuid();
        EXPECT_TRUE(portion->GetVolume().Lock()) << "the record's volume";
      }
      EXPECT_EQ(taken, expected);
    }
    EXPECT_EQ(FileBytes(image), before) << "the stored disk is only read";
  }
}
