#pragma once
// The held-back writes of one real data-moving change (a resize, a move or
// a copy of a volume into free space), from its start to its end: while it
// lives every disk the change may write has an overlay (engine/platform/
// held_back_writes.h) that writes only sectors the old layout leaves
// unused and keeps the rest in the change's resume record. Commit, once the
// change has run whole: a barrier on every disk, the record completed, the
// held-back sectors written, a barrier, the record removed. Leaving without
// Commit (a failure, a throw) discards the record: the disks hold their old
// state, with only free space written.
//
// The safe sectors of a disk are those of its free portions, less
// everything before its first partition, every sector of a GPT's headers
// and entry arrays and outside its usable range, every EBR of a dos
// extended chain, and every sector some other portion lists.
//
// A journal started while another one already holds one of its disks
// (a move's copy inside the move) joins it: it does nothing at all, and
// the outer one finishes the whole change.
//
// A copy or a move into free space lists its target last: the target's
// first and last sectors, where every probe looks for a file system, are
// held back with the table, so a cut before the record is complete leaves
// the old table over free space that holds nothing a probe takes for a
// volume.
#include <array>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/resume_record.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/platform/disk_range.h"
#include "engine/platform/held_back_writes.h"
#include "engine/platform/simple_disk.h"

namespace Fdisk {

class ComputerImpl;
class DiskImpl;
class PortionImpl;

namespace Operations {

class ChangeJournal {
 public:
  // The portions whose disks the change may write, each with the computer
  // that holds it; `volume` is the one the record is about (its extent,
  // kind and first sectors as they are now). Throws when a disk has a
  // complete record pending, or its record cannot be begun.
  ChangeJournal(const std::string& operation, const std::vector<std::pair<ComputerImpl*, const PortionImpl*>>& portions,
                const PortionImpl& volume);
  ~ChangeJournal();
  ChangeJournal(const ChangeJournal&) = delete;
  ChangeJournal& operator=(const ChangeJournal&) = delete;

  // False when another journal holds the disks.
  bool IsActive() const noexcept { return active_; }
  // Where the volume ends up, for the record.
  void SetNewExtent(uint64_t start, uint64_t size) noexcept {
    record_.newStart = start;
    record_.newSize = size;
  }
  void SetNewExtent(const PortionImpl& portion);
  // Where a copy or a move puts its volume, on `computer`'s disks, once it
  // is planned and before anything is written there: the first MiB and the
  // last MiB of each extent (all of a smaller one) are held back from then
  // on, by the change that holds the disk, this one's or the one it
  // joined. A disk no change holds is left alone.
  void HoldBackTarget(const ComputerImpl& computer, const std::vector<Platform::DiskRange>& extents);
  // The volume is shifted by `delta` sectors along its own disk: writes
  // that carry its old bytes there are kept as moves (a resize's record
  // only).
  void MoveBy(int64_t delta);
  // Throws the first failure. Before the record is complete a failure
  // leaves the old state (the caller's throw discards the record); after
  // it, HeldBack::Codes::kUnfinished names the record that finishes the
  // change.
  void Commit();

  // Sectors held back and written directly so far, over every disk.
  uint64_t HeldSectors() const { return change_ ? change_->HeldSectors() : 0; }
  uint64_t DirectSectors() const { return change_ ? change_->DirectSectors() : 0; }

 private:
  bool active_ = false;
  std::unique_ptr<HeldBack::HeldChange> change_;
  Common::Resume::Record record_;
  // The digest of the volume's first sectors, made beside the change.
  std::future<std::array<uint8_t, 32>> headDigest_;
  std::vector<WiseObject<DiskImpl>> disks_;
  // The storage of the volume's own disk.
  SectorOrigin volumeStorage_;
  bool placed_ = false;
};

// The safe sectors of `disk` (see the top), as `computer` lays it out and
// `device` (the disk's own device) holds its tables.
HeldBack::SectorSet SafeSectors(const ComputerImpl& computer, uint32_t diskId, SimpleDisk& device);

// The sectors of `volume` (on `device`, its disk's own device) that its
// file system's own allocation map marks free as the change begins: the
// old file system reads none of them, so a write there leaves it whole.
// Empty for a kind without such a map, a volume of several extents, or a
// map that cannot be read. The volume's first sectors (its boot sector or
// superblock) and everything outside the map's blocks stay out. `kept`,
// when given, takes what the map's read took from `device` (a bounded
// amount), for the change's overlay.
HeldBack::SectorSet OldFileSystemFree(const PortionImpl& volume, SimpleDisk& device,
                                      std::vector<HeldBack::KeptRead>* kept = nullptr);

}  // namespace Operations
}  // namespace Fdisk
