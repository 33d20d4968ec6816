// The volume header as the processors read it, against xorriso's volumes,
// the checker, hpfsck and blkid; and the header's refusals.
#include <cstring>
#include <functional>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "common/endian.h"
#include "resizer/framework/errors.h"
#include "tests/resizer/hfsplus/support/hfsplus_test_support.h"
#include "tests/support/error_testing.h"

namespace {

using HfsTestSupport::Opened;
using resizer::HFSPlusProcessor;
using resizer::HFSXProcessor;

// "name : value" lines of hpfsck's header dump, first of each name.
std::map<std::string, std::string> HpfsckFields(const std::string& path) {
  // Status 127 is the usual sign that a program could not be started. Other non-zero statuses are
  // let through, since the fields come from the printed text and not from the exit code.
  const TestSupport::RunResult r = TestSupport::RunProgram({"hpfsck", "-v", path});
  EXPECT_NE(r.status, 127) << r.err;
  std::map<std::string, std::string> fields;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // For a name made only of spaces, find_last_not_of returns npos, and npos + 1 wraps to 0, so
    // the erase empties the name.
    name.erase(name.find_last_not_of(' ') + 1);
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    // emplace leaves an existing key alone, so a name that is printed once per fork, such as
    // total_size, keeps the value of the first fork. The xorriso test relies on this.
    fields.emplace(name, value);
  }
  return fields;
}

// Splits blkid's KEY=value lines at the first '=', so a value that itself contains '=' stays
// whole. Unlike HpfsckFields, a repeated key ends up with its last value.
std::map<std::string, std::string> BlkidFields(const std::string& path) {
  std::map<std::string, std::string> fields;
  std::istringstream lines(TestSupport::ToolOutput({"blkid", "-p", "-o", "udev", path}));
  std::string line;
  while (std::getline(lines, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

// Compares the processor's state after ReadSuperblock with the checker's own parse of the same
// header. All checks are EXPECTs, so one run reports every field that differs. sectorSize must be
// the one the processor was opened with, because it counts a block in sectors: 4 sectors of 512
// make a 2048-byte block.
void ExpectHeaderAgrees(const HFSPlusProcessor& p, const HfsChecker::Header& h, uint32_t sectorSize) {
  EXPECT_EQ(p.SectorsPerBlock() * sectorSize, h.blockSize);
  EXPECT_EQ(p.BlockCount(), h.totalBlocks);
  EXPECT_EQ(p.FreeBlocks(), h.freeBlocks);
  EXPECT_EQ(p.fileCount, h.fileCount);
  EXPECT_EQ(p.folderCount, h.folderCount);
  EXPECT_EQ(p.attributes, h.attributes);
  EXPECT_EQ(p.lastMountedVersion, h.lastMountedVersion);
  EXPECT_EQ(p.createDate, h.createDate);
  EXPECT_EQ(p.backupDate, h.backupDate);
  EXPECT_EQ(p.checkedDate, h.checkedDate);
  EXPECT_EQ(p.nextAllocation, h.nextAllocation);
  EXPECT_EQ(p.rsrcClumpSize, h.rsrcClumpSize);
  EXPECT_EQ(p.dataClumpSize, h.dataClumpSize);
  EXPECT_EQ(p.nextCatalogID, h.nextCatalogID);
  EXPECT_EQ(p.writeCount, h.writeCount);
  EXPECT_EQ(p.encodingsBitmap, h.encodingsBitmap);
  EXPECT_EQ(0, std::memcmp(p.finderInfo, h.finderInfo, 32));
  // Bit 0x2000 marks a journaled volume. Without it the processor must report 0, whatever number
  // the header field still holds.
  EXPECT_EQ(p.journalInfoBlock, (h.attributes & 0x2000) != 0 ? h.journalInfoBlock : 0u);
  uint64_t id = 0;
  std::memcpy(&id, p.VolumeIdentifier(), 8);
  uint64_t expectedId = 0;
  // The volume identifier is the last 8 of the 32 Finder info bytes, stored big-endian. The loop
  // builds the number the processor should hold in host order: bytes 01 02 ... 08 become
  // 0x0102030405060708.
  for (int i = 24; i < 32; ++i) expectedId = expectedId << 8 | h.finderInfo[i];
  EXPECT_EQ(id, expectedId);
  // The order must match the checker's forks array: allocation 0, extents 1, catalog 2, attributes
  // 3, startup 4. The processor keeps these as raw big-endian fork data, hence the GetBE calls
  // below.
  const uint8_t* forks[] = {p.allocationFile, p.extentsFile, p.catalogFile, p.attributesFile, p.startupFile};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Common::GetBE64(forks[i]), h.forks[i].logicalSize) << "fork " << i;
    EXPECT_EQ(Common::GetBE32(forks[i] + 12), h.forks[i].totalBlocks) << "fork " << i;
    for (int e = 0; e < 8; ++e) {
      // Fork data is 80 bytes: logical size at 0, total blocks at 12, then eight extents of 8
      // bytes from 16, each a start block followed by a block count. Extent 7 therefore starts at
      // 72 and ends the record.
      EXPECT_EQ(Common::GetBE32(forks[i] + 16 + 8 * e), h.forks[i].extents[e].start);
      EXPECT_EQ(Common::GetBE32(forks[i] + 20 + 8 * e), h.forks[i].extents[e].count);
    }
  }
}

// stoul in base 16 takes text with or without a 0x prefix and stops at the first character that is
// no hex digit; it throws if there is no digit at all.
uint32_t Hex(const std::string& text) { return static_cast<uint32_t>(std::stoul(text, nullptr, 16)); }

struct Layout {
  uint32_t hfsBlock;
  uint32_t apmBlock;
};

class XorrisoVolumes : public ::testing::TestWithParam<Layout> {};

TEST_P(XorrisoVolumes, ReadSuperblockAgreesWithCheckerHpfsckAndBlkid) {
  const Layout layout = GetParam();
  const TestSupport::TempDir dir("hfsplus-read");
  const std::string path = dir / "volume";
  const std::vector<uint8_t> volume = HfsTestSupport::MakeXorrisoVolume(dir, layout.hfsBlock, layout.apmBlock,
                                                                       "HFSLABEL", path);
  ASSERT_FALSE(volume.empty());
  const std::string before = HfsTestSupport::Sha256(path);
  // The volume header lies 1024 bytes into the volume, whatever the block size.
  const HfsChecker::Header header = HfsChecker::ParseHeader(volume.data() + 1024);
  ASSERT_EQ(header.signature, "H+");

  Opened<HFSPlusProcessor> opened(path, 512);
  TestSupport::Checked([&] { opened.processor.ReadSuperblock(); });
  ExpectHeaderAgrees(opened.processor, header, 512);
  EXPECT_EQ(opened.Writes(), 0u);
  EXPECT_EQ(HfsTestSupport::Sha256(path), before);

  // hpfsck prints most numbers in decimal, the block size and the fork
  // sizes in hexadecimal.
  const auto dump = HpfsckFields(path);
  ASSERT_TRUE(dump.count("total_blocks")) << "hpfsck printed no header";
  // Version 4 belongs to HFS+; HFSX volumes carry 5.
  EXPECT_EQ(dump.at("version"), "4");
  EXPECT_EQ(Hex(dump.at("blocksize")), opened.processor.SectorsPerBlock() * 512);
  EXPECT_EQ(std::stoul(dump.at("total_blocks")), opened.processor.BlockCount());
  EXPECT_EQ(std::stoul(dump.at("free_blocks")), opened.processor.FreeBlocks());
  EXPECT_EQ(std::stoul(dump.at("file_count")), opened.processor.fileCount);
  EXPECT_EQ(std::stoul(dump.at("folder_count")), opened.processor.folderCount);
  EXPECT_EQ(std::stoul(dump.at("next_cnid")), opened.processor.nextCatalogID);
  EXPECT_EQ(std::stoul(dump.at("write_count")), opened.processor.writeCount);
  EXPECT_EQ(Hex(dump.at("attributes")), opened.processor.attributes);
  // The first fork printed is the allocation file's.
  EXPECT_EQ(Hex(dump.at("total_size")), Common::GetBE64(opened.processor.allocationFile));

  auto probe = BlkidFields(path);
  // operator[] yields an empty string for a key blkid did not print, so a missing field fails its
  // comparison instead of throwing as at() would.
  EXPECT_EQ(probe["ID_FS_TYPE"], "hfsplus");
  EXPECT_EQ(probe["ID_FS_LABEL"], "HFSLABEL");
  EXPECT_EQ(probe["ID_FS_BLOCK_SIZE"], std::to_string(opened.processor.SectorsPerBlock() * 512));

  // Kind 8 refuses an HFS+ volume.
  Opened<HFSXProcessor> asHfsx(path, 512);
  EXPECT_TRUE(asHfsx.processor.RulesOut());
  EXPECT_EQ(TestSupport::CodeOf([&] { asHfsx.processor.ReadSuperblock(); }), resizer::InvalidFileSystem::kCode);
  EXPECT_FALSE(opened.processor.RulesOut());

  // On 4096-byte sectors the same bytes hold a block size below the sector.
  Opened<HFSPlusProcessor> big(path, 4096);
  // Every layout uses blocks of 512 or 2048 bytes, so each of them is refused here.
  EXPECT_EQ(TestSupport::CodeOf([&] { big.processor.ReadSuperblock(); }), resizer::InvalidFileSystem::kCode);
  EXPECT_EQ(HfsTestSupport::Sha256(path), before);
}

INSTANTIATE_TEST_SUITE_P(Layouts, XorrisoVolumes,
                         ::testing::Values(Layout{512, 512}, Layout{2048, 512}, Layout{2048, 2048}),
                         [](const ::testing::TestParamInfo<Layout>& info) {
                           // gtest accepts only letters, digits and underscores in these names,
                           // and they must be unique. The second layout becomes Block2048Apm512.
                           return "Block" + std::to_string(info.param.hfsBlock) + "Apm" +
                                  std::to_string(info.param.apmBlock);
                         });

TEST(HfsxVolume, ReadsAsKindEightAndIsRefusedByKindSeven) {
  const TestSupport::TempDir dir("hfsplus-hfsx");
  const std::string path = dir / "volume";
  std::vector<uint8_t> volume = HfsTestSupport::MakeXorrisoVolume(dir, 512, 512, "HX", path);
  ASSERT_FALSE(volume.empty());
  // The conversion has to come before both the write and the parse below, so that the file and the
  // expected header describe the same HFSX volume.
  HfsChecker::MakeHfsx(volume);
  HfsChecker::WriteFile(path, volume);
  const HfsChecker::Header header = HfsChecker::ParseHeader(volume.data() + 1024);

  std::unique_ptr<resizer::FSProcessor> made(resizer::HFSXProcessor::Create());
  auto* hfsx = dynamic_cast<HFSXProcessor*>(made.get());
  ASSERT_NE(hfsx, nullptr);
  EXPECT_EQ(hfsx->GetFSType(), 8u);
  Opened<HFSXProcessor> opened(path, 512);
  TestSupport::Checked([&] { opened.processor.ReadSuperblock(); });
  ExpectHeaderAgrees(opened.processor, header, 512);
  // The catalog's header record asks for binary order.
  const uint64_t node = static_cast<uint64_t>(header.forks[2].extents[0].start) * header.blockSize;
  // The catalog's first node opens with a 14-byte node descriptor, followed by the B-tree header
  // record, whose key compare type is at offset 37. The byte is thus 51 into the node.
  EXPECT_TRUE(opened.processor.IsBinaryCompare(volume[node + 14 + 37]));

  Opened<HFSPlusProcessor> asHfsPlus(path, 512);
  EXPECT_EQ(TestSupport::CodeOf([&] { asHfsPlus.processor.ReadSuperblock(); }), resizer::InvalidFileSystem::kCode);
}

// One header field changed on a copy of a 512-byte-block xorriso volume.
struct Refusal {
  const char* name;
  // Receives the header bytes to change in place, and the parsed header as it was before the
  // change.
  std::function<void(uint8_t* header, const HfsChecker::Header& h)> edit;
  // True when ReadSuperblock must succeed in spite of the edit.
  bool accepted;
};

TEST(VolumeHeader, RefusalTable) {
  const TestSupport::TempDir dir("hfsplus-refusals");
  const std::string original = dir / "original";
  const std::vector<uint8_t> volume = HfsTestSupport::MakeXorrisoVolume(dir, 512, 512, "REFUSE", original);
  ASSERT_FALSE(volume.empty());
  // With 512-byte blocks one block is one sector, so this is also the largest block count that
  // fits the volume.
  const uint32_t sectors = static_cast<uint32_t>(volume.size() / 512);
  // The five fork records start at offset 112 of the header. The catalog, index 2, is at 272, and
  // its first extent's start block at 288. In this volume the header itself, at byte 1024,
  // occupies block 2.
  auto fork = [](uint8_t* header, int index) { return header + 112 + 80 * index; };
  const Refusal table[] = {
      {"unchanged", [](uint8_t*, const HfsChecker::Header&) {}, true},
      {"signature HX", [](uint8_t* b, const HfsChecker::Header&) { b[1] = 'X'; }, false},
      {"version 5", [](uint8_t* b, const HfsChecker::Header&) { HfsChecker::PutBe16(b + 2, 5); }, false},
      {"block size 0", [](uint8_t* b, const HfsChecker::Header&) { HfsChecker::PutBe32(b + 40, 0); }, false},
      {"block size 3000", [](uint8_t* b, const HfsChecker::Header&) { HfsChecker::PutBe32(b + 40, 3000); }, false},
      {"block size 256", [](uint8_t* b, const HfsChecker::Header&) { HfsChecker::PutBe32(b + 40, 256); }, false},
      {"blocks one sector past the volume",
       [sectors](uint8_t* b, const HfsChecker::Header&) { HfsChecker::PutBe32(b + 44, sectors + 1); }, false},
      {"blocks exactly the volume",
       [sectors](uint8_t* b, const HfsChecker::Header&) { HfsChecker::PutBe32(b + 44, sectors); }, true},
      {"journal info block outside, journaled",
       [sectors](uint8_t* b, const HfsChecker::Header& h) {
         HfsChecker::PutBe32(b + 4, h.attributes | 0x2000);
         HfsChecker::PutBe32(b + 12, sectors + 1);
       },
       false},
      {"journal info block outside, not journaled",
       [sectors](uint8_t* b, const HfsChecker::Header& h) {
         HfsChecker::PutBe32(b + 4, h.attributes & ~0x2000u);
         HfsChecker::PutBe32(b + 12, sectors + 1);
       },
       true},
      {"catalog at block 0", [fork](uint8_t* b, const HfsChecker::Header&) { HfsChecker::PutBe32(fork(b, 2) + 16, 0); },
       false},
      {"catalog at the header's block",
       [fork](uint8_t* b, const HfsChecker::Header&) { HfsChecker::PutBe32(fork(b, 2) + 16, 2); }, false},
      {"catalog past the end",
       [fork](uint8_t* b, const HfsChecker::Header& h) {
         // Moves the extent so that it ends one block too far: with 1000 blocks and an extent of
         // 10, it starts at 991 and its last block is 1000, while the last valid one is 999.
         HfsChecker::PutBe32(fork(b, 2) + 16, h.totalBlocks - h.forks[2].extents[0].count + 1);
       },
       false},
      {"catalog total one more than its extents",
       [fork](uint8_t* b, const HfsChecker::Header& h) {
         HfsChecker::PutBe32(fork(b, 2) + 12, h.forks[2].totalBlocks + 1);
       },
       false},
      {"empty startup fork", [fork](uint8_t* b, const HfsChecker::Header&) { std::memset(fork(b, 4), 0, 80); }, true},
  };
  for (const Refusal& row : table) {
    SCOPED_TRACE(row.name);
    // Each row starts from the untouched volume, so edits never add up.
    std::vector<uint8_t> copy = volume;
    row.edit(copy.data() + 1024, HfsChecker::ParseHeader(volume.data() + 1024));
    const std::string path = dir / "edited";
    HfsChecker::WriteFile(path, copy);
    Opened<HFSPlusProcessor> opened(path, 512);
    const uint32_t code = TestSupport::CodeOf([&] { opened.processor.ReadSuperblock(); });
    EXPECT_EQ(code, row.accepted ? 0u : resizer::InvalidFileSystem::kCode);
    if (!row.accepted) {
      try {
        // CodeOf yields only the error number, so the read is repeated to catch the exception
        // itself and check its text.
        opened.processor.ReadSuperblock();
      } catch (const resizer::InvalidFileSystem& e) {
        EXPECT_EQ(HfsTestSupport::TextOf(e), "Invalid format");
      }
    }
    // The row is found by its text, so this string must change together with the name in the
    // table.
    if (row.accepted && std::string(row.name) == "journal info block outside, not journaled") {
      EXPECT_EQ(opened.processor.journalInfoBlock, 0u);
    }
    EXPECT_EQ(opened.Writes(), 0u);
  }
}

// A fork of eight full extents that sums short of its total: only the
// extents overflow file must hold all its extents in its fork data.
TEST(VolumeHeader, EightExtentForkShortOfItsTotal) {
  HFSPlusProcessor p;
  resizer::PartitionInformation record;
  // No volume is opened here; the geometry is set by hand to 4096 blocks of one sector, which
  // leaves all extents below in range.
  record.SectorSize = 512;
  record.FSSize = 4096;
  record.BlockSize = 1;
  record.BlockCount = 4096;
  p.SetPartitionInformation(record);
  uint8_t fork[80] = {};
  HfsChecker::PutBe32(fork + 12, 100);
  for (int e = 0; e < 8; ++e) {
    // Blocks 10, 20, up to 80, one block each: the extents add up to 8 while the fork claims 100.
    HfsChecker::PutBe32(fork + 16 + 8 * e, 10 + 10 * e);
    HfsChecker::PutBe32(fork + 20 + 8 * e, 1);
  }
  // 3 is the file ID of the extents overflow file, which cannot look up further extents of its own
  // in itself. The catalog, ID 4, may have its other 92 blocks listed there.
  EXPECT_FALSE(p.CheckSpecialFork(fork, 3));
  EXPECT_TRUE(p.CheckSpecialFork(fork, 4));
  // Now the total equals the sum of the extents, so nothing is left to look up and ID 3 passes
  // too.
  HfsChecker::PutBe32(fork + 12, 8);
  EXPECT_TRUE(p.CheckSpecialFork(fork, 3));
  uint8_t empty[80] = {};
  EXPECT_TRUE(p.CheckSpecialFork(empty, 3));
}

TEST(VolumeHeader, BuiltHeaderCarriesTheReadFieldsAndTheCurrentTime) {
  const TestSupport::TempDir dir("hfsplus-build");
  const std::string path = dir / "volume";
  const std::vector<uint8_t> volume = HfsTestSupport::MakeXorrisoVolume(dir, 2048, 512, "BUILD", path);
  ASSERT_FALSE(volume.empty());
  Opened<HFSPlusProcessor> opened(path, 512);
  // BuildVolumeHeader writes out the fields this read has filled in, so the read must come first.
  opened.processor.ReadSuperblock();
  uint8_t built[512];
  // HFS+ dates count seconds from 1904, hence the offset. Taking the time before and after the
  // build gives a range, so a second that ticks over in between does not fail the test.
  const uint32_t before = resizer::FSProcessor::GetCurrentTime() + resizer::hfsplus::kHfsEpochOffset;
  opened.processor.BuildVolumeHeader(built);
  const uint32_t after = resizer::FSProcessor::GetCurrentTime() + resizer::hfsplus::kHfsEpochOffset;
  const HfsChecker::Header h = HfsChecker::ParseHeader(built);
  EXPECT_GE(h.modifyDate, before);
  EXPECT_LE(h.modifyDate, after);
  EXPECT_EQ(opened.processor.currentTime, h.modifyDate);
  // Everything but modifyDate is what was read, byte for byte.
  std::vector<uint8_t> expected(volume.begin() + 1024, volume.begin() + 1536);
  // modifyDate is at offset 20. Its value was checked against the range above, so the built bytes
  // are copied over to leave it out of the comparison.
  std::memcpy(expected.data() + 20, built + 20, 4);
  // journalInfoBlock is kept only for a journaled volume.
  if ((h.attributes & 0x2000) == 0) std::memset(expected.data() + 12, 0, 4);
  // Compares the whole sector, so a byte that no named check covers must also survive the rebuild.
  EXPECT_EQ(0, std::memcmp(expected.data(), built, 512));
}

}  // namespace
