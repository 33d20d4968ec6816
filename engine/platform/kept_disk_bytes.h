#pragma once
// The bytes of a disk an overlay knows already, by sector: what reads just
// before its change took, kept until a direct write reaches them, and what
// its own reads of the disk returned since, remembered up to a bound (the
// oldest forgotten first). A held write leaves the disk's bytes as they
// were and the change holds the disk against other programs, so only the
// overlay's own direct writes and zeroings change the disk under it, and
// they drop what it knows there before they go. Nothing known outlives the
// commit's replay: another program may write the disk once the commit lets
// go.
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "common/error.h"
#include "engine/platform/simple_disk.h"

namespace Fdisk {
namespace HeldBack {

class KeptDiskBytes {
 public:
  explicit KeptDiskBytes(uint32_t sectorSize) noexcept : sectorSize_(sectorSize) {}

  // From now on what reads of the disk return is remembered, `bytes` of it
  // at most; 0 (as at first) remembers nothing and forgets what was.
  void RememberReads(uint64_t bytes);
  // Whole sectors from `first` on, kept until a Drop reaches them; what was
  // known of them before goes.
  void Keep(uint64_t first, std::vector<uint8_t> bytes);
  // [first, first + count) from what is known, the rest from `device`,
  // remembered when `remember` says so.
  Common::Error Read(SimpleDisk& device, uint64_t first, uint8_t* buffer, uint64_t count, bool remember);
  // Sectors the overlay just took from the disk for its own look, to be
  // read again (a move's source, which the commit reads): remembered where
  // nothing is known of them yet, as a read that remembers would.
  void Note(uint64_t first, const uint8_t* bytes, uint64_t count);
  // The disk is about to change there.
  void Drop(uint64_t first, uint64_t count);
  void Clear() noexcept;
  uint64_t RememberedBytes() const noexcept { return remembered_; }

 private:
  struct Piece {
    std::vector<uint8_t> bytes;
    // 0: kept; else the order in which remembered pieces were read, which
    // their cuts keep.
    uint64_t age = 0;
  };
  uint64_t SectorsOf(const Piece& piece) const noexcept { return piece.bytes.size() / sectorSize_; }
  void Put(uint64_t first, std::vector<uint8_t> bytes, uint64_t age);
  void Erase(std::map<uint64_t, Piece>::iterator it);
  void Remember(uint64_t first, const uint8_t* bytes, uint64_t count);
  // Fills gaps_ with the runs of [first, end) nothing known covers.
  void FindGaps(uint64_t first, uint64_t end);

  const uint32_t sectorSize_;
  // By first sector, disjoint.
  std::map<uint64_t, Piece> pieces_;
  // The remembered pieces, (age, first sector), the oldest first.
  std::set<std::pair<uint64_t, uint64_t>> byAge_;
  uint64_t remembered_ = 0;
  uint64_t limit_ = 0;
  uint64_t nextAge_ = 1;
  // Read's own: the sectors it took from the disk.
  std::vector<std::pair<uint64_t, uint64_t>> gaps_;
};

}  // namespace HeldBack
}  // namespace Fdisk
