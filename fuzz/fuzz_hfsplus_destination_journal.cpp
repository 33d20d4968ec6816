// libFuzzer target of the destination's journal set-up: the input picks the
// geometry, where the journal and its info block lie, the new journal size
// and the bytes found at the journal's first block (raw, or a header made
// well-formed with fuzzed fields). The call fails only with the resizer's
// own errors; it writes nothing but the header's sector and the info
// block, both inside the volume, and nothing at all when it refuses
// before the header; a header it writes is empty and checksummed; no write
// counts as copied data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "common/text.h"
#include "fuzz/hfsplus_fuzz_input.h"
#include "resizer/hfsplus/journal/hfsplus_journal.h"
#include "resizer/hfsplus/journal/journal_formats.h"
#include "tests/resizer/hfsplus/support/manipulator_rig.h"

namespace {

using HfsFuzz::Check;
using HfsFuzz::Input;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  const uint32_t sectorSize = (in.Byte() & 1) ? 4096 : 512;
  const uint32_t spb = 1u << (in.Byte() % 4);
  const uint32_t blocks = 64 + uint32_t{in.Word()} * 2;
  const uint64_t blockBytes = uint64_t{sectorSize} * spb;
  const uint32_t infoBlock = in.Word() % (blocks + 4);
  const uint32_t journalBlock = in.Word() % (blocks + 4);
  static const uint64_t kSizes[] = {0x800000 - 4096, 0x800000, 0x1000000, 0x20000000, 0x20000000 + 4096};
  const uint8_t pick = in.Byte();
  const uint64_t newSize = pick < 200 ? kSizes[pick % 5] : in.Long();

  HfsTestSupport::RecordingDisk disk(sectorSize, uint64_t{blocks} * spb);
  HfsTestSupport::RigProcessor volume;
  volume.Place(&disk, sectorSize, spb, blocks, 0);
  const uint64_t journalSector = uint64_t{journalBlock} * spb;
  if (journalBlock < blocks) {
    std::vector<uint8_t>& first = disk.Sector(journalSector);
    for (uint32_t i = 0; i < sectorSize && in.at < in.size; ++i) first[i] = in.Byte();
    if (first[0] & 1) {
      // A header in the right form with the fuzzed fields.
      resizer::hfsplus::JournalHeader header = resizer::hfsplus::JournalHeader::Parse(first.data());
      header.magic = resizer::hfsplus::kJournalMagic;
      header.endian = resizer::hfsplus::kJournalEndian;
      header.Build(first.data());
    }
  }
  uint8_t infoFork[80] = {}, journalFork[80] = {};
  Common::PutBE32(infoFork + 16, infoBlock);
  Common::PutBE32(infoFork + 20, 1);
  Common::PutBE64(journalFork, newSize);
  Common::PutBE32(journalFork + 16, journalBlock);
  disk.log.clear();
  bool failed = false;
  try {
    resizer::HFSPlusJournal journal(volume);
    journal.Initialize(infoFork, journalFork);
  } catch (const Common::Error& e) {
    failed = true;
    const std::string text = Common::ToUtf8(e.Text());
    Check(text == "Internal error: Cannot initialize journal" ||
          text == "Internal error: attempt to read outside partition");
  }
  Check(volume.CopiedSectors() == 0);
  std::set<uint64_t> allowed;
  allowed.insert(journalSector);
  for (uint32_t i = 0; i < spb; ++i) allowed.insert(uint64_t{infoBlock} * spb + i);
  uint32_t writes = 0;
  uint32_t headerWrites = 0;
  for (const auto& a : disk.log) {
    if (!a.write) continue;
    ++writes;
    Check(a.sector < uint64_t{blocks} * spb);
    Check(allowed.count(a.sector) == 1);
    if (a.sector == journalSector) ++headerWrites;
  }
  // An info block in the journal's first block writes that sector too.
  const bool shared = journalBlock == infoBlock && !failed;
  const bool headerWritten = headerWrites > (shared ? 1u : 0u);
  if (failed) Check(writes <= 1 && (writes == 0 || headerWritten));
  // A header that shares its block with the info block is overwritten by it.
  if (headerWritten && !shared) {
    const uint8_t* h = disk.Sector(journalSector).data();
    const resizer::hfsplus::JournalHeader header = resizer::hfsplus::JournalHeader::Parse(h);
    Check(resizer::hfsplus::JournalHeader::ChecksumMatches(h));
    Check(header.start == header.jhdrSize && header.end == header.jhdrSize && header.size == newSize);
  }
  if (!failed) {
    const uint8_t* info = disk.Sector(uint64_t{infoBlock} * spb).data();
    Check(Common::GetBE64(info + 36) == journalBlock * blockBytes);
    Check(Common::GetBE32(info) == (headerWritten ? 1u : 5u));
  }
  return 0;
}
