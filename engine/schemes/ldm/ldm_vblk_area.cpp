// The VBLK area of a disk: the 128-byte blocks behind the VMDB header.
#include <cstring>

#include "common/endian.h"
#include "common/line_tag.h"
#include "engine/schemes/ldm/ldm_disk.h"
#include "engine/schemes/ldm/ldm_errors.h"

namespace Fdisk {

namespace {

// With 4096-byte sectors the 512-byte VMDB header shares its sector with the first blocks, so the
// area begins at byte 512 of vmdbSector. With 512-byte sectors it begins at vmdbSector + 1.
constexpr uint32_t kBlocksInVmdbSector4k = (4096 - 512) / Ldm::kVblkSize;  // 28
constexpr uint32_t kBlocksPerSector4k = 4096 / Ldm::kVblkSize;             // 32
constexpr uint32_t kBlocksPerSector512 = 512 / Ldm::kVblkSize;             // 4

}  // namespace

// The count stored in the header includes the header's own blocks, which are taken off here; a
// smaller count gives 0 instead of wrapping. It throws when no VMDB is loaded, so callers that
// want an error returned test vmdb first.
uint32_t LdmDisk::GetVblkCount() const {
  if (!vmdb) Ldm::Error::Throw(COMMON_LINE_TAG, Ldm::Codes::kInternal);
  uint32_t count = Common::GetBE32(vmdb->bytes + Ldm::Vmdb::kBlockCount);
  return count < Ldm::Vmdb::kHeaderBlocks ? 0 : count - Ldm::Vmdb::kHeaderBlocks;
}

uint32_t LdmDisk::GetVblkSectorCount() const { return GetVblkCount() / kBlocksPerSector512; }

// Tests header and area together, rounded up to whole sectors. A count too small even for the
// header is refused here, although GetVblkCount turns it into 0.
bool LdmDisk::VblkAreaInsideDatabase() const {
  if (!vmdb) return false;
  if (Common::GetBE32(vmdb->bytes + Ldm::Vmdb::kBlockCount) < Ldm::Vmdb::kHeaderBlocks) return false;
  uint64_t sectorSize = GetSectorSize();
  if (sectorSize == 0) sectorSize = 512;
  uint64_t bytes = Ldm::Vmdb::kHeaderBlocks * uint64_t{Ldm::kVblkSize} + uint64_t{GetVblkCount()} * Ldm::kVblkSize;
  uint64_t sectors = (bytes + sectorSize - 1) / sectorSize;
  // The comparison comes first because the unsigned subtraction would wrap for a header ahead of
  // the database start.
  return vmdbSector >= databaseStart && InsideDatabase(vmdbSector - databaseStart, sectors);
}

// On 4096-byte sectors the area is read in up to three pieces. For n = 100, 28 blocks come from
// the header's sector, 72 remain, two whole sectors bring 64 of them, and the last 8 come from
// vmdbSector + 3 into blocks 92 to 99.
Common::Error LdmDisk::ReadVblkArea(std::vector<VblkBlock>& blocks) {
  blocks.clear();
  uint64_t sectorSize = GetSectorSize();
  uint32_t n = GetVblkCount();
  if (sectorSize != 512 && sectorSize != 4096) return Ldm::MakeError(COMMON_LINE_TAG, Ldm::Codes::kBadSectorSize);
  // Nothing is sized or read from a count that puts the area outside the
  // database region.
  if (!VblkAreaInsideDatabase()) return Ldm::MakeError(COMMON_LINE_TAG, Ldm::Codes::kCorrupted);
  blocks.assign(n, VblkBlock{});
  if (sectorSize == 512) {
    uint32_t sectors = n / kBlocksPerSector512;
    if (sectors == 0) return Common::Error();
    Common::Error error = ReadSectors(vmdbSector + 1, blocks.data()->data(), sectors);
    if (error.Failed()) return error;
    return Common::Error();
  }
  // The first and last sectors go through a buffer: one also holds the header, the other may reach
  // past the end of the vector.
  std::vector<uint8_t> bounce(4096);
  Common::Error error = ReadSectors(vmdbSector, bounce.data(), 1);
  if (error.Failed()) return error;
  uint32_t first = n < kBlocksInVmdbSector4k ? n : kBlocksInVmdbSector4k;
  for (uint32_t k = 0; k < first; ++k) std::memcpy(blocks[k].data(), bounce.data() + 512 + k * Ldm::kVblkSize, Ldm::kVblkSize);
  if (n <= kBlocksInVmdbSector4k) return Common::Error();
  uint32_t rest = n - kBlocksInVmdbSector4k;
  uint32_t whole = rest / kBlocksPerSector4k;
  if (whole != 0) {
    error = ReadSectors(vmdbSector + 1, blocks[kBlocksInVmdbSector4k].data(), whole);
    if (error.Failed()) return error;
  }
  uint32_t tail = rest % kBlocksPerSector4k;
  if (tail != 0) {
    error = ReadSectors(vmdbSector + 1 + whole, bounce.data(), 1);
    if (error.Failed()) return error;
    std::memcpy(blocks[n - tail].data(), bounce.data(), tail * Ldm::kVblkSize);
  }
  return Common::Error();
}

// Every block in the area must carry the signature and its own position, counted on from the
// header blocks, whether it holds a record or padding. An area of no blocks passes.
Common::Error LdmDisk::ValidateVBLKArea() {
  if (!vmdb) {
    Ldm::Trace("Error read VMDB");
    kind = kCorrupted;
    return Ldm::MakeError(COMMON_LINE_TAG, Ldm::Codes::kCorrupted);
  }
  std::vector<VblkBlock> blocks;
  Common::Error error = ReadVblkArea(blocks);
  if (error.Failed()) {
    Ldm::Trace("Error reading VBLK area\n");
    Common::Error corrupted = Corrupted(COMMON_LINE_TAG, true);
    // The cause is attached only when it says more than the corruption error itself, such as a
    // failed read or a bad sector size.
    if (error.Code() != Ldm::Codes::kCorrupted) corrupted.SetReason(error);
    return corrupted;
  }
  for (size_t k = 0; k < blocks.size(); ++k) {
    if (!Ldm::HasMagic(blocks[k].data(), "VBLK")) {
      Ldm::Trace("ValidateVBLKArea: VBLK signature not match - DB corrupted");
      return Corrupted(COMMON_LINE_TAG, true);
    }
    if (Common::GetBE32(blocks[k].data() + 4) != k + Ldm::Vmdb::kHeaderBlocks) {
      Ldm::Trace("ValidateVBLKArea: VBLK sequence number not match - DB corrupted");
      return Corrupted(COMMON_LINE_TAG, true);
    }
  }
  return Common::Error();
}

// Fills the list up to the size the loaded header gives, numbering on from the last block, or from
// kHeaderBlocks when the list is empty. The filler carries signature and number because
// ValidateVBLKArea checks both; its other bytes stay zero. A longer list is cut to that size.
void LdmDisk::PadVblkArea(std::vector<VblkBlock>& blocks) const {
  uint32_t n = GetVblkCount();
  uint32_t next = blocks.empty() ? Ldm::Vmdb::kHeaderBlocks : Common::GetBE32(blocks.back().data() + 4) + 1;
  if (blocks.size() > n) blocks.resize(n);
  blocks.reserve(n);
  while (blocks.size() < n) {
    VblkBlock block{};
    std::memcpy(block.data(), "VBLK", 4);
    Common::PutBE32(block.data() + 4, next++);
    blocks.push_back(block);
  }
}

// The loaded VMDB decides how much is written, not the length of source, so the right header must
// be in place before the call.
Common::Error LdmDisk::WriteVblkArea(const std::vector<VblkBlock>& source, bool zeroFill) {
  std::vector<VblkBlock> blocks = source;
  PadVblkArea(blocks);
  uint64_t sectorSize = GetSectorSize();
  if (sectorSize != 512 && sectorSize != 4096) return Ldm::MakeError(COMMON_LINE_TAG, Ldm::Codes::kBadSectorSize);
  if (!VblkAreaInsideDatabase()) return Ldm::MakeError(COMMON_LINE_TAG, Ldm::Codes::kCorrupted);
  if (blocks.empty()) return Common::Error();
  Common::Error error;
  if (sectorSize == 512) {
    uint32_t sectors = static_cast<uint32_t>(blocks.size()) / kBlocksPerSector512;
    if (sectors == 0) return Common::Error();
    error = WriteSectors(vmdbSector + 1, blocks.data()->data(), sectors);
  } else {
    // Starting at byte 512 leaves the header in the same sector to its own, separate write.
    error = WriteBytes(vmdbSector, 512, blocks.data()->data(), blocks.size() * uint64_t{Ldm::kVblkSize}, zeroFill);
  }
  // An error that already has the I/O code is passed on as it is; any other is wrapped, so callers
  // see one code for a failed write.
  if (error.Failed() && error.Code() != Ldm::Codes::kIoFailed) return Ldm::IoError(COMMON_LINE_TAG, error);
  return error;
}

}  // namespace Fdisk
