// The two processors' registration, their unbuilt slots, the partition
// record's HFS+ part and what differs between HFS+ and HFSX.
#include <memory>

#include <gtest/gtest.h>

#include "resizer/framework/errors.h"
#include "resizer/framework/processor_factory.h"
#include "resizer/operation_parameters.h"
#include "tests/resizer/hfsplus/support/hfsplus_test_support.h"
#include "tests/support/error_testing.h"

namespace {

using resizer::HFSPlusProcessor;
using resizer::HFSXProcessor;

TEST(HfsPlusProcessors, KindsSevenAndEightAreRegistered) {
  // The factory must be filled before CreateProcessor is asked for a kind. The caller owns what it
  // returns.
  resizer::RegisterProcessors();
  std::unique_ptr<resizer::FSProcessor> plus(resizer::CreateProcessor(7));
  std::unique_ptr<resizer::FSProcessor> x(resizer::CreateProcessor(8));
  EXPECT_EQ(plus->GetFSType(), 7u);
  EXPECT_EQ(x->GetFSType(), 8u);
  EXPECT_NE(dynamic_cast<HFSPlusProcessor*>(plus.get()), nullptr);
  // The type number alone wouldn't show which class was built, so the casts check that kind 7
  // isn't an HFSX processor.
  EXPECT_EQ(dynamic_cast<HFSXProcessor*>(plus.get()), nullptr);
  EXPECT_NE(dynamic_cast<HFSXProcessor*>(x.get()), nullptr);
}

TEST(HfsPlusProcessors, PassEndAndEmptyLabelChangeNothing) {
  HFSPlusProcessor p;
  resizer::OperationParameters parameters{};
  // A volume without a journal has nothing to replay; a label change
  // without a label given does nothing at all.
  TestSupport::Checked([&] { p.FinishPass(parameters); });
  TestSupport::Checked([&] { p.SetLabel(parameters); });
}

TEST(HfsPlusProcessors, OptionalSpecialFilesAndKeyOrder) {
  HFSPlusProcessor plus;
  HFSXProcessor x;
  // None of these numbers names an optional file in either processor, and the lookups must throw
  // rather than hand back a null fork or a zero size.
  for (const uint32_t id : {0u, 5u, 9u, 16u}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(TestSupport::CodeOf([&] { plus.GetOptionalForkData(id); }), resizer::kInternalErrorCode);
    EXPECT_EQ(TestSupport::CodeOf([&] { x.GetOptionalForkData(id); }), resizer::kInternalErrorCode);
    EXPECT_EQ(TestSupport::CodeOf([&] { x.GetOptionalNodeSize(id); }), resizer::kInternalErrorCode);
  }
  try {
    plus.GetOptionalForkData(20);
  } catch (const Common::Error& e) {
    EXPECT_EQ(HfsTestSupport::TextOf(e), "Internal error: Invalid file ID");
  }
  // The hot files tree has no fixed number: 20 resolves only once it is stored in hotFilesFileId.
  x.hotFilesFileId = 20;
  x.hotFilesTree.nodeSize = 4096;
  EXPECT_EQ(x.GetOptionalForkData(20), x.hotFilesFork);
  EXPECT_EQ(x.GetOptionalNodeSize(20), 4096u);
  // ForkDataOf answers for the fixed files and for the optional one alike.
  EXPECT_EQ(x.ForkDataOf(6), x.allocationFile);
  EXPECT_EQ(x.ForkDataOf(20), x.hotFilesFork);

  // Plain HFS+ says no even to 0xBC, while HFSX goes by the byte: 0xBC is binary, 0xCF is not, and
  // another value such as 0 counts as corruption.
  EXPECT_FALSE(plus.IsBinaryCompare(0xBC));
  EXPECT_TRUE(x.IsBinaryCompare(0xBC));
  EXPECT_FALSE(x.IsBinaryCompare(0xCF));
  try {
    x.IsBinaryCompare(0x00);
    ADD_FAILURE() << "no throw";
  } catch (const Common::Error& e) {
    EXPECT_EQ(HfsTestSupport::TextOf(e), "Internal error: Catalog file is corrupted");
  }
  // Two big-endian 16-bit fields: "H+" with version 4, then "HX" with version 5. The buffer is
  // reused, so the second call must overwrite what differs.
  uint8_t header[4] = {};
  plus.SetSignatureAndVersion(header);
  EXPECT_EQ(std::vector<uint8_t>(header, header + 4), (std::vector<uint8_t>{0x48, 0x2B, 0x00, 0x04}));
  x.SetSignatureAndVersion(header);
  EXPECT_EQ(std::vector<uint8_t>(header, header + 4), (std::vector<uint8_t>{0x48, 0x58, 0x00, 0x05}));
  // Offset 37 is the key compare type within the B-tree header record. HFSX writes the same 0xBC
  // that its IsBinaryCompare reads as binary.
  uint8_t record[64] = {};
  plus.SetKeyCompareType(record);
  EXPECT_EQ(record[37], 0xCF);
  x.SetKeyCompareType(record);
  EXPECT_EQ(record[37], 0xBC);
  uint8_t folder[8] = {};
  plus.InitFolderFlags(folder);
  EXPECT_EQ(folder[3], 0);
  x.InitFolderFlags(folder);
  // The flags are a big-endian 16-bit field at bytes 2 and 3; HFSX sets 0x0010 there, where HFS+
  // left byte 3 at zero.
  EXPECT_EQ(folder[2] << 8 | folder[3], 0x0010);
}

TEST(HfsPlusProcessors, SkipMetadataZone) {
  HFSPlusProcessor plus;
  HFSXProcessor x;
  // Taken as plain bounds, a zone from 0 to 0 would contain block 0 and move it to 1, so the
  // absence of a zone needs its own check.
  EXPECT_EQ(x.SkipMetadataZone(0), 0u);  // no zone
  x.zoneFirstBlock = 100;
  x.zoneLastBlock = 199;
  // Both bounds are inside the zone: 100 and 199 move to 200, while 99 and 200 stay. The largest
  // block number must come back without wrapping.
  const uint32_t cases[][2] = {{0, 0}, {99, 99}, {100, 200}, {150, 200}, {199, 200}, {200, 200}, {0xFFFFFFFF, 0xFFFFFFFF}};
  for (const auto& c : cases) {
    EXPECT_EQ(x.SkipMetadataZone(c[0]), c[1]) << c[0];
    EXPECT_EQ(plus.SkipMetadataZone(c[0]), c[0]);
  }
}

// The sizes agree with each other, 8192 / 8 = 1024 blocks, so a record with one field edited is
// refused for that field alone.
resizer::PartitionInformation ValidRecord() {
  resizer::PartitionInformation record;
  record.SectorSize = 512;
  record.FSSize = 8192;
  record.BlockSize = 8;
  record.BlockCount = 1024;
  record.FreeBlockCount = 100;
  record.FilesCount = 7;
  record.DirectoriesCount = 3;
  record.FifoCount = 2;
  record.JournalSize = 64;
  return record;
}

TEST(HfsPlusProcessors, PartitionInformationRoundTripAndRefusals) {
  HFSXProcessor p;
  p.SetPartitionInformation(ValidRecord());
  // These four are set on the processor and not through the record, so they reach q only if Get
  // writes them and Set reads them back.
  p.userDataBlocks = 77;
  p.catalogNodeSize = 4096;
  p.attributes = 0x2100;
  p.journalInfoBlock = 12;
  resizer::PartitionInformation out;
  p.GetPartitionInformation(out);
  // ValidRecord leaves FSType alone; the 8 comes from the HFSX processor. The HFS+ processor below
  // still accepts the record, so Set doesn't insist on its own type.
  EXPECT_EQ(out.FSType, 8u);
  EXPECT_EQ(out.FilesCount, 7u);
  EXPECT_EQ(out.DirectoriesCount, 3u);
  EXPECT_EQ(out.FifoCount, 2u);
  EXPECT_EQ(out.JournalSize, 64u);
  HFSPlusProcessor q;
  q.SetPartitionInformation(out);
  EXPECT_EQ(q.userDataBlocks, 77u);
  EXPECT_EQ(q.catalogNodeSize, 4096u);
  EXPECT_EQ(q.attributes, 0x2100u);
  EXPECT_EQ(q.journalInfoBlock, 12u);
  EXPECT_EQ(q.journalBlocks, 64u);

  // The counts are 64 bits wide in the record but must fit in 32. Cut to 32 bits, both bad journal
  // sizes would become 0x40 = 64, the valid value, so the check has to come before the narrowing.
  const struct {
    const char* name;
    std::function<void(resizer::PartitionInformation&)> edit;
  } refused[] = {
      {"file count all ones", [](resizer::PartitionInformation& r) { r.FilesCount = 0xFFFFFFFF; }},
      {"folder count high half", [](resizer::PartitionInformation& r) { r.DirectoriesCount = 1ull << 32; }},
      {"fifo count high half", [](resizer::PartitionInformation& r) { r.FifoCount = (1ull << 32) | 1; }},
      {"hard links all ones", [](resizer::PartitionInformation& r) { r.HardLinkCount = 0xFFFFFFFF; }},
      // A negative high half would be cut off to a small journal.
      {"journal high half negative", [](resizer::PartitionInformation& r) { r.JournalSize = 0xFFFFFFFF00000040ull; }},
      {"journal high half positive", [](resizer::PartitionInformation& r) { r.JournalSize = 0x0000000100000040ull; }},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.name);
    resizer::PartitionInformation record = ValidRecord();
    row.edit(record);
    // A new processor for each row, so its fields start out untouched for the checks after the
    // refusal.
    HFSPlusProcessor r;
    try {
      r.SetPartitionInformation(record);
      ADD_FAILURE() << "accepted";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.Code(), resizer::kInternalErrorCode);
      EXPECT_EQ(HfsTestSupport::TextOf(e), "Internal error: Invalid generic partition information");
    }
    // The valid record carries 64 and 2 here, so zeros show that a refused record is turned down
    // before these fields are stored.
    EXPECT_EQ(r.journalBlocks, 0u);
    EXPECT_EQ(r.fifoCount, 0u);
  }
}

}  // namespace
