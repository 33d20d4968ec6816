// Power cuts while a disk's database copy is stamped or its VBLK area
// rewritten: after every cut, and every subset of the writes a device may
// reorder before the flush, a reader written here from the format finds
// the primary table of contents, the log blocks and every used VBLK block
// as they were or as the writer leaves them.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/endian.h"
#include "engine/schemes/ldm/ldm_disk.h"
#include "tests/engine/schemes/ldm/ldm_test_disks.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"

namespace {

using Fdisk::LdmDisk;
using Fdisk::WiseObject;
using TestSupport::PartitionSet;

// The cast makes the argument match %llx on platforms where uint64_t is not unsigned long long.
std::string Hex(uint64_t v) {
  char text[32];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(v));
  return text;
}

// The copy of the database on an image, from the format's tables: the
// primary table of contents (highest sequence of the four places), both log
// blocks and each used block of the area.
PartitionSet DatabaseState(const std::string& image, uint32_t ss) {
  // Opened at the end so that tellg gives the file size, then read from the start in one go.
  std::ifstream in(image, std::ios::binary | std::ios::ate);
  std::string bytes(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(&bytes[0], static_cast<std::streamsize>(bytes.size()));
  const uint8_t* b = reinterpret_cast<const uint8_t*>(bytes.data());
  PartitionSet set;
  const uint8_t* head = b + 6ull * ss;
  const uint64_t start = Common::GetBE64(head + 0x12B);
  // Each of the two positions in the header stands for two places, the sector itself and the one
  // behind it.
  const uint64_t places[4] = {Common::GetBE64(head + 0x13B), Common::GetBE64(head + 0x13B) + 1,
                              Common::GetBE64(head + 0x143), Common::GetBE64(head + 0x143) + 1};
  const uint8_t* toc = nullptr;
  for (uint64_t p : places) {
    const uint8_t* t = b + (start + p) * ss;
    if (std::memcmp(t, "TOCBLOCK", 8) != 0) continue;
    // The comparison is strict, so of two tables with the same sequence the earlier place wins.
    // Places without the signature were skipped above.
    if (toc == nullptr || Common::GetBE64(t + 0x0C) > Common::GetBE64(toc + 0x0C)) toc = t;
  }
  if (toc == nullptr) return {"no table of contents"};
  set.insert("toc " + Hex(Common::GetBE64(toc + 0x0C)));
  // Positions in the table of contents count from `start`, not from the beginning of the disk.
  const uint64_t vmdbSector = start + Common::GetBE64(toc + 0x24 + 10);
  const uint64_t logSector = start + Common::GetBE64(toc + 0x46 + 10);
  const uint8_t* vmdb = b + vmdbSector * ss;
  if (std::memcmp(vmdb, "VMDB", 4) != 0) return {"no VMDB"};
  // Block numbers start at 4, so k = 0 is block 4 and the count is reduced by the same 4. The
  // second limit in the loop ends the walk after 5920 blocks, whatever count the header gives.
  const uint32_t blocks = Common::GetBE32(vmdb + 4) - 4;
  for (uint32_t k = 0; k < blocks && 512 + 128ull * (k + 1) <= 1481ull * 512; ++k) {
    const uint8_t* block = vmdb + 512 + 128ull * k;
    // A block with a wrong signature or number goes in as an entry of its own instead of being
    // dropped, so that damage shows up as a difference in the set.
    if (std::memcmp(block, "VBLK", 4) != 0 || Common::GetBE32(block + 4) != k + 4) {
      set.insert("bad block " + std::to_string(k));
      continue;
    }
    // Zero at offset 14 marks an unused block. Its other bytes carry no meaning and must not make
    // two states differ.
    if (Common::GetBE16(block + 14) == 0) continue;
    // The 120 bytes behind the checked signature and number are kept whole. The explicit length
    // matters, as the bytes may contain zeros.
    set.insert("block " + std::to_string(k) + " " + std::string(reinterpret_cast<const char*>(block) + 8, 120));
  }
  for (int i = 0; i < 2; ++i) {
    // The two log blocks are 512 bytes apart in both cases: in neighbouring sectors with 512-byte
    // sectors, within one sector with 4096.
    const uint8_t* log = ss == 512 ? b + (logSector + i) * ss : b + logSector * ss + 512 * i;
    set.insert("log " + std::to_string(i) + " " + Hex(Common::GetBE64(log + 4)) + " " + std::to_string(log[0x18]));
  }
  return set;
}

std::string WriteImage(const std::string& path, const LdmRig::Database& db) {
  LdmRig::MemoryDisk disk(db.diskSectors, db.sectorSize);
  db.WriteTo(disk);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(disk.bytes.data()),
                                               static_cast<std::streamsize>(disk.bytes.size()));
  return path;
}

// Crosses the three writers with both sector sizes. Each pair gets a fresh image, since `edit.run`
// changes the database that the reader then judges.
TEST(LdmPowerCuts, StampsAndAreaWritesLeaveTheOldOrTheNewCopy) {
  TestSupport::TempDir dir("ldm-power-cuts");
  using Step = std::function<Common::Error(LdmDisk&)>;
  struct Case {
    const char* what;
    Step step;
  } cases[] = {
      {"table-of-contents stamp", [](LdmDisk& d) { return d.UpdateTocBlocks(0x99); }},
      {"log stamp", [](LdmDisk& d) { return d.UpdateKlog(0x99); }},
      {"VBLK area", [](LdmDisk& d) {
         std::vector<Fdisk::VblkBlock> blocks;
         Common::Error error = d.ReadVblkArea(blocks);
         if (error.Failed()) return error;
         // The first record gets another name; the rest is written again.
         blocks[0][0x1A] ^= 0x20;
         blocks[40][0x0E] = 0;
         return d.WriteVblkArea(blocks, false);
       }},
  };
  int n = 0;
  for (uint32_t ss : {512u, 4096u}) {
    for (const Case& c : cases) {
      LdmRig::Database db;
      db.sectorSize = ss;
      // Both choices give an image of 2 MiB: 4096 * 512 or 512 * 4096 bytes.
      db.diskSectors = ss == 512 ? 4096 : 512;
      db.diskId = "0f1e2d3c-4b5a-4697-8877-665544332211";
      db.groupId = "aa11bb22-cc33-4d44-8e55-ff6677889900";
      db.fourTocs = ss == 512;
      db.records.push_back(LdmRig::Fragments(1, 0x08, 3, 5, LdmRig::GroupBody(1, "Dg0", db.groupId)));
      db.records.push_back(LdmRig::Fragments(2, 0, 3, 4, LdmRig::DiskBody(2, "Disk1", db.diskId)));
      TestSupport::PowerCutEdit edit;
      edit.name = std::string(c.what) + ", " + std::to_string(ss);
      edit.image = WriteImage(dir.Path() + "/db" + std::to_string(++n) + ".img", db);
      edit.sectorSize = ss;
      edit.writeCache = true;
      const Step step = c.step;
      // Database and step are captured by value, so the stored function does not depend on loop
      // variables. An empty string reports success, any other text says which stage failed.
      edit.run = [db, step](const WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
        WiseObject<LdmDisk> disk = Fdisk::MakeWise<LdmDisk>(Fdisk::WeakObject<Fdisk::SimpleDisk>(device),
                                                            Fdisk::WeakObject<Fdisk::LdmDriverSide>());
        LdmRig::Place(*disk, db);
        // The copy is validated before the step, so a bad image is reported as such and not as a
        // failed write.
        if (disk->ValidateDatabase().Failed()) return "the copy does not validate";
        if (step(*disk).Failed()) return "the write failed";
        // Under a write cache the writes may be reordered until this flush, so it belongs to the
        // edit.
        return Fdisk::FlushWrites(*device).Failed() ? "the flush failed" : "";
      };
      const std::vector<TestSupport::PowerCutReader> readers = {
          {"format", [ss](const std::string& image) { return DatabaseState(image, ss); }}};
      SCOPED_TRACE(edit.name);
      const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, readers);
      // Without a single write there would be no cut to test, and the checks below would pass for
      // nothing.
      EXPECT_GT(report.writes, 0u);
      EXPECT_TRUE(report.misreadCuts.empty()) << report.Windows();
      for (const std::string& problem : report.problems) ADD_FAILURE() << problem;
    }
  }
}

}  // namespace
