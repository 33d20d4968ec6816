// libFuzzer target of the HFS+ volume header and journal reading over a
// region in memory. Each run starts from a journaled volume built here
// (header, info block and a journal of a few transactions from the tests'
// journal writer), so no seed needs committing; the input then patches
// pieces of it. ReadSuperblock, the journal's loading and reads through it
// stay inside the region, write nothing and end within a bound of reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/support/region_disk.h"
#include "resizer/framework/containers.h"
#include "resizer/hfsplus/hfsplus_processor.h"
#include "resizer/hfsplus/journal/hfsplus_journal.h"
#include "tests/resizer/hfsplus/support/hfsplus_checker.h"
#include "tests/resizer/hfsplus/support/hfsplus_journal_writer.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

constexpr uint64_t kStart = FuzzSupport::kRegionStart;
constexpr uint64_t kVolumeBytes = 10ull << 20;

std::vector<uint8_t> BaseVolume(bool checked) {
  std::vector<uint8_t> volume(64 * 1024, 0);
  uint8_t* h = volume.data() + 1024;
  h[0] = 'H';
  h[1] = '+';
  HfsChecker::PutBe16(h + 2, 4);
  HfsChecker::PutBe32(h + 40, 512);
  HfsChecker::PutBe32(h + 44, static_cast<uint32_t>(volume.size() / 512));
  // A catalog fork of four blocks, so the fork checks have work.
  HfsChecker::PutBe32(h + 272 + 12, 4);
  HfsChecker::PutBe32(h + 272 + 16, 8);
  HfsChecker::PutBe32(h + 272 + 20, 4);
  HfsChecker::JournalWriter writer(volume, kVolumeBytes, 40, 1ull << 20, 8ull << 20, 512);
  std::vector<uint8_t> header(volume.begin() + 1024, volume.begin() + 1536);
  HfsChecker::PutBe32(header.data() + 48, 77);
  writer.AddTransaction({{0, std::vector<uint8_t>(512, 1)}, {2, header}}, checked);
  writer.AddTransaction({{8, std::vector<uint8_t>(2048, 2)}, {~0ull, std::vector<uint8_t>(512, 3)}}, checked);
  writer.AddTransaction({{100, std::vector<uint8_t>(40960, 4)}}, false);
  writer.Finish();
  return volume;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const std::vector<uint8_t> bases[2] = {BaseVolume(false), BaseVolume(true)};
  const std::vector<uint8_t>& base = bases[data[0] & 1];
  const uint64_t sectors = base.size() / 512;
  // Two walks of the whole journal area and the reads after them.
  FuzzSupport::RegionDisk disk(512, sectors, 3 * (8u << 20) / 512 + 4096);
  for (size_t at = 0; at < base.size(); at += 4096) {
    static const uint8_t zeros[4096] = {};
    if (std::memcmp(base.data() + at, zeros, 4096) != 0) disk.Put(kStart * 512 + at, base.data() + at, 4096);
  }
  disk.PutPieces(data, size, 1);

  resizer::HFSPlusProcessor p;
  p.SetPlacement(&disk, 512, kStart, sectors, nullptr, nullptr, nullptr, nullptr);
  try {
    p.ReadSuperblock();
    Check(static_cast<uint64_t>(p.BlockCount()) * p.SectorsPerBlock() <= sectors);
    p.PrepareJournal();
    Check(static_cast<uint64_t>(p.BlockCount()) * p.SectorsPerBlock() <= sectors);
    resizer::Buffer buffer;
    resizer::AllocateAlignedBuffer(buffer, 64 * 512, 512);
    for (const uint64_t first : {uint64_t{0}, uint64_t{8}, uint64_t{96}, sectors - 64})
      p.Journal().ReadSectors({first, 64}, buffer.data);
  } catch (const Common::Error& e) {
    // Hostile structures give the resizer's own errors, nothing else.
    Check((e.Code() & 0xFFFF0000u) == 0x70000u);
  }
  Check(disk.Writes().empty());
  return 0;
}
