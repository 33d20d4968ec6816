#pragma once
// Held-back writes: while a data-moving change runs, what it writes over
// sectors the old layout still uses must not reach the disk before the
// change has run whole. An overlay per disk sends a write of sectors the
// old layout leaves unused (the safe set) straight on, and spills every
// other sector into the change's record; reads see the newest bytes of
// each sector, wherever they are. Once the record is complete the overlay
// writes what it holds onto the disk.
//
// Where it sits: every model disk reaches its platform disk's device
// through one gate (DiskImpl puts it under its retrying device), and the
// gate asks a process-wide table, keyed by the storage the device names
// (SectorOrigin), for an overlay. So every view, window and cache of a
// disk meets it, whoever made them (a virtual copy of the computer, a
// second computer over the same image, a test's own device handed in as a
// platform disk), and nothing below the platform disk needs to know of it.
// With no overlay attached the gate costs one atomic load per request.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/resume_record.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/platform/kept_disk_bytes.h"
#include "engine/platform/range_index.h"
#include "engine/platform/simple_disk.h"

namespace Fdisk {
namespace HeldBack {

namespace Codes {
// The record could not take a held-back write, or give one back.
constexpr uint32_t kSpillFailed = 0x10CA01;
// Another change already holds writes of that disk back.
constexpr uint32_t kAlreadyHeld = 0x10CA02;
// The change was recorded complete but its held-back sectors could not all
// be written: the record stays for a resume.
constexpr uint32_t kUnfinished = 0x10CA05;
}  // namespace Codes

namespace Messages {
constexpr uint32_t kSpillFailed = 7820;
constexpr uint32_t kAlreadyHeld = 7821;
constexpr uint32_t kUnfinished = 7824;
}  // namespace Messages

// Disjoint runs of sectors, adjacent runs merged.
class SectorSet {
 public:
  void Add(uint64_t first, uint64_t count);
  void Remove(uint64_t first, uint64_t count);
  bool Contains(uint64_t sector) const;
  // From `sector` on, how many sectors (at most `limit`) are in the set as
  // `sector` is or is not; `inside` says which.
  uint64_t Span(uint64_t sector, uint64_t limit, bool& inside) const;
  uint64_t Sectors() const noexcept { return sectors_; }
  // First sector -> end (exclusive).
  const std::map<uint64_t, uint64_t>& Runs() const noexcept { return runs_; }

 private:
  std::map<uint64_t, uint64_t> runs_;
  uint64_t sectors_ = 0;
};

// Where the newest bytes of each held-back sector lie in the record's data
// area: disjoint runs, one entry per run written, never one per sector.
class HeldRuns {
 public:
  struct Piece {
    uint64_t first = 0;
    uint64_t count = 0;
    uint64_t dataOffset = 0;
  };

  explicit HeldRuns(uint32_t sectorSize) noexcept : sectorSize_(sectorSize) {}
  // Runs whose "data offsets" are sectors of the disk (references: their
  // sources), found by those too.
  struct BySource {};
  explicit HeldRuns(BySource) noexcept : sectorSize_(1), bySource_(true) {}
  // The sectors' newest bytes are at `dataOffset` on; what held them before
  // is forgotten.
  void Put(uint64_t first, uint64_t count, uint64_t dataOffset);
  // The sectors are no longer held back (they were written to the disk).
  void Drop(uint64_t first, uint64_t count);
  // The pieces within [first, first + count), cut to it, ascending.
  std::vector<Piece> Within(uint64_t first, uint64_t count) const;
  // Of runs found by their sources: the pieces that read from
  // [first, first + count), each cut to what it reads there, ascending.
  std::vector<Piece> Reading(uint64_t first, uint64_t count) const;
  std::vector<Piece> All() const;
  uint64_t Sectors() const noexcept { return sectors_; }
  size_t Size() const noexcept { return pieces_.size(); }
  // Pieces the lookups by source have stepped over, for tests of how they
  // grow.
  uint64_t SourceSteps() const noexcept { return sources_.Steps(); }

 private:
  // Cuts the piece holding `sector` (if any) so that one begins there.
  void SplitAt(uint64_t sector);
  // Every piece added or taken away passes here, so the sources stay those
  // of the pieces.
  void IndexSources(const Piece& piece, bool add);

  uint32_t sectorSize_;
  bool bySource_ = false;
  std::map<uint64_t, Piece> pieces_;
  RangeIndex sources_;
  uint64_t sectors_ = 0;
};

// Held-back sectors kept as their changes against the disk's bytes there
// (the disk keeps a held sector as it was until the commit): disjoint
// pieces, each with its changes (byte offsets within the piece, ascending,
// apart), whose new bytes lie one after another in the record from the
// piece's data offset. Every sector of a piece has a change in it.
class PatchRuns {
 public:
  // As the record lists it.
  using Piece = Common::Resume::Patch;

  explicit PatchRuns(uint32_t sectorSize) noexcept : sectorSize_(sectorSize) {}
  // What held the piece's sectors before is forgotten.
  void Put(Piece piece);
  void Drop(uint64_t first, uint64_t count);
  // The pieces within [first, first + count), cut to it, ascending.
  std::vector<Piece> Within(uint64_t first, uint64_t count) const;
  std::vector<Piece> All() const;
  uint64_t Sectors() const noexcept { return sectors_; }
  // `piece` cut after `sectors` of its sectors: the head and the tail.
  static std::pair<Piece, Piece> Cut(const Piece& piece, uint64_t sectors, uint32_t sectorSize);

 private:
  void SplitAt(uint64_t sector);

  uint32_t sectorSize_;
  std::map<uint64_t, Piece> pieces_;
  uint64_t sectors_ = 0;
};

// Sectors as a read before the change found them on the disk: `bytes`
// holds whole sectors from `first` on.
struct KeptRead {
  uint64_t first = 0;
  std::vector<uint8_t> bytes;
};

// What the held-back bytes are appended to and read back from. Both throw
// a Common::Error on failure.
class Spill {
 public:
  virtual ~Spill() = default;
  virtual uint64_t Append(const void* bytes, uint64_t size) = 0;
  virtual void Read(uint64_t dataOffset, void* bytes, uint64_t size) = 0;
};

// The record writer as a spill, one request at a time.
class RecordSpill : public Spill {
 public:
  explicit RecordSpill(Common::Resume::RecordWriter& writer) noexcept : writer_(writer) {}
  RecordSpill(const RecordSpill&) = delete;
  RecordSpill& operator=(const RecordSpill&) = delete;
  uint64_t Append(const void* bytes, uint64_t size) override;
  void Read(uint64_t dataOffset, void* bytes, uint64_t size) override;

 private:
  std::mutex mutex_;
  Common::Resume::RecordWriter& writer_;
};

// What becomes of a flush that reaches an overlay.
enum class Barriers {
  // Passed on to the disk when a direct write came since the last one.
  kPassed,
  // Left to the change's commit: until its record is complete the old
  // state stands whatever direct writes reached the disk, and the commit's
  // first barrier covers them all.
  kAtCommit,
};

class Overlay {
 public:
  // `safe`: the sectors that go straight to the disk.
  Overlay(Spill& spill, SectorSet safe, uint32_t sectorSize, Barriers barriers = Barriers::kPassed);
  Overlay(const Overlay&) = delete;
  Overlay& operator=(const Overlay&) = delete;

  // A request on its way to `device`, the disk under the overlay. Read and
  // Write are split into direct and held-back pieces; a flush reaches the
  // direct writes only, the others pass unchanged.
  Common::Error IoOp(SimpleDisk& device, DiskOp op, uint64_t first, void* buffer, uint64_t count);
  Common::Error ZeroSectors(SimpleDisk& device, uint64_t first, uint64_t count);

  // From now on [first, first + count) is held back too, once the change
  // knows it must be (where a copy it plans begins and ends); what was
  // written there straight stays as it was written.
  void HoldBack(uint64_t first, uint64_t count);

  // What the disk held at these sectors when a read just before the
  // overlay came took them, nothing written there since: the overlay's own
  // reads of the disk take them from here (a resize reads the bitmaps the
  // change read to find the free sectors) until a direct write reaches
  // them. The disk keeps a held write's sectors as they were, so those stay.
  void KeepDiskBytes(std::vector<KeptRead> reads);
  // From now on the overlay's own reads of the disk are remembered too, up
  // to `bytes`, and read again from memory until a direct write or zeroing
  // reaches them: a held write compares itself with the sectors the change
  // just read (under it, a shift before it, those it copied), and the
  // change reads some sectors more than once. Only for an overlay that
  // lives inside the change's hold of the disk.
  void RememberReads(uint64_t bytes);
  // Sectors the change may send straight on once it turns out to need
  // them: when a write would hold more than `threshold` sectors inside
  // [first, first + count) in all, `widen` is asked, once, for sectors to
  // add to the safe set (less what was held back late), handing back what
  // its reads of the disk took (see KeepDiskBytes). What was held before
  // stays held until written again. A change that writes little there
  // (a grow's tables) never pays for the asking.
  using Widening = std::function<SectorSet(std::vector<KeptRead>& kept)>;
  void WidenWhenHeld(uint64_t first, uint64_t count, uint64_t threshold, Widening widen);
  // Asks for it now, if it is still to be asked (a shift, which rewrites
  // most of its volume).
  void WidenNow();
  // The change lets go of the disk: whatever is known of it goes.
  void ForgetDiskBytes();
  // For the commit's replay, once the overlay is detached and before
  // ForgetDiskBytes: reads of `device` answered from what is known where
  // that reaches, and writes that drop it first.
  Common::Error ReadKnown(SimpleDisk& device, uint64_t first, void* buffer, uint64_t count);
  Common::Error WriteDropping(SimpleDisk& device, uint64_t first, const void* buffer, uint64_t count);
  Common::Error ZeroDropping(SimpleDisk& device, uint64_t first, uint64_t count);

  // From now on a held write whose sectors hold what the disk holds
  // `delta` sectors before them (a volume shifted along the disk) is kept
  // as a move, not in the record: reads of it read its source, and a
  // direct write over a source first holds the bytes it would take away.
  // It also keeps a held write that carries, unchanged, the disk's bytes of
  // the sectors the change read last (a block copied inside the volume) as
  // a reference to them: a read of it reads them, and a direct write over
  // them first holds the bytes it would take away.
  void MoveBy(int64_t delta);
  // Before the record is completed: every reference a replay that copies
  // them first, in batches of at most `batchSectors`, could not carry out
  // (its target a sector some reference or move reads) goes into the
  // record as bytes; the rest come back as moves, each batch behind a
  // barrier. Throws what failed.
  std::vector<Common::Resume::Move> SettleReferences(SimpleDisk& device, uint64_t batchSectors);
  uint64_t ReferencedSectors() const;
  // Moves and references the lookups of what a direct write takes have
  // stepped over: for tests of how they grow.
  uint64_t SourceSteps() const;
  // From now on held sectors that hold one byte value throughout are kept
  // as fills, not as bytes (a record that can hold fills only).
  void KeepFills();
  std::vector<Common::Resume::Fill> Fills() const;
  // From now on a held sector whose changes against the disk's bytes are
  // small beside it is kept as those changes (a record that can hold
  // patches only).
  void KeepPatches();
  // The patches, as the record lists them: those inside what was held
  // back late first (see Runs); neighbours whose bytes follow one another
  // in the record joined, up to a replay's piece.
  std::vector<Common::Resume::Patch> Patches(size_t* late = nullptr) const;
  // The sectors kept as moves (first, count), and their shift.
  std::vector<std::pair<uint64_t, uint64_t>> MovedRuns() const;
  int64_t MoveDelta() const;
  uint64_t MovedSectors() const;

  // The held-back runs, as the record lists them: those inside what was
  // held back late (a copy's target's edges) first, then the rest (the
  // tables that list it); `late`, when given, counts the first ones.
  std::vector<Common::Resume::Run> Runs(size_t* late = nullptr) const;
  uint64_t HeldSectors() const;
  uint64_t DirectSectors() const;
  // Whether a direct write came since the last flush passed on (since the
  // overlay was made, for kAtCommit).
  bool Unflushed() const;
  // The first time the spill failed: a change whose writes were not all
  // kept must not complete.
  Common::Error Failure() const;

 private:
  // `disk`, when known: what the disk holds there (a patch's base).
  Common::Error Hold(uint64_t first, uint64_t count, const uint8_t* bytes, const uint8_t* disk = nullptr);
  // Appends the changes of `bytes` against `disk` and keeps them.
  void HoldPatch(uint64_t first, uint64_t count, const uint8_t* bytes, const uint8_t* disk);
  Common::Error HoldZeros(SimpleDisk& device, uint64_t first, uint64_t count);
  // How far a large write's comparisons have come, with what the disk
  // holds under it and, in a shift, with its source: for each, `left`
  // sectors of its probe still to compare (0: the probe found enough of
  // them alike), and whether it goes on.
  struct Probe {
    uint64_t left = 0, sourceLeft = 0;
    bool comparing = true, sourcing = true;
  };
  // `position`: where the write's first sector lies among the sectors read
  // before it (kNoSource: nowhere). `probe`: the large write's comparison
  // (null: every sector is compared).
  Common::Error HoldChanged(SimpleDisk& device, uint64_t first, uint64_t count, const uint8_t* bytes,
                            uint64_t position, Probe* probe = nullptr);
  Common::Error Read(SimpleDisk& device, uint64_t first, uint8_t* buffer, uint64_t count);
  // What the disk holds there: from what is known of it where that
  // reaches, the rest read from the disk and remembered when the change
  // asked for it (`asked`: a held write is then compared with what it
  // read), or when it is small.
  Common::Error ReadDisk(SimpleDisk& device, uint64_t first, uint8_t* buffer, uint64_t count, bool asked = false);
  Common::Error ReadUnmoved(SimpleDisk& device, uint64_t first, uint8_t* buffer, uint64_t count);
  // Holds what a direct write over [first, first + count) would take from
  // the moves reading there.
  Common::Error KeepSources(SimpleDisk& device, uint64_t first, uint64_t count);
  Common::Error Write(SimpleDisk& device, uint64_t first, const uint8_t* buffer, uint64_t count);
  Common::Error Flush(SimpleDisk& device);
  Common::Error Spilled(const Common::Error& error);
  // Notes that `count` sectors just read came from `physical` on the disk
  // (kNoSource: from the record).
  void NoteRead(uint64_t physical, uint64_t count);
  // Keeps [first, first + count), written as `bytes` at `position` of the
  // sectors read before the write, as references where the disk holds
  // those bytes there, and holds the rest.
  Common::Error HoldOrRefer(SimpleDisk& device, uint64_t first, uint64_t count, const uint8_t* bytes,
                            uint64_t position, const uint8_t* disk, bool again = true);
  // Holds what a direct write over [first, first + count) would take from
  // the references reading there.
  Common::Error KeepReferenced(SimpleDisk& device, uint64_t first, uint64_t count);
  void Forget(uint64_t first, uint64_t count);
  // True when the widening was asked for just now, before holding
  // [first, first + count): the caller looks at the safe set again.
  bool Widened(uint64_t first, uint64_t count);

  Spill& spill_;
  SectorSet safe_;
  // What HoldBack took out of the safe set.
  SectorSet late_;
  const uint32_t sectorSize_;
  const Barriers barriers_;
  mutable std::mutex mutex_;
  HeldRuns held_;
  // The disk's bytes under a held write, compared with it.
  std::vector<uint8_t> disk_;
  // And those `delta_` before it, for a move.
  std::vector<uint8_t> source_;
  bool moving_ = false;
  int64_t delta_ = 0;
  SectorSet moved_;
  uint64_t moveSteps_ = 0;
  // References: each target piece's "data offset" is its source sector.
  HeldRuns refs_{HeldRuns::BySource{}};
  // Fills: each piece's "data offset" is its byte (runs of one byte join).
  HeldRuns fills_{0};
  bool filling_ = false;
  PatchRuns patches_;
  bool patching_ = false;
  std::vector<uint8_t> patched_;
  // A zeroing's bytes, as long as its largest piece.
  std::vector<uint8_t> zeros_;
  // The sectors read since the last write, in order: (disk sector or
  // kNoSource, count); a write takes them from `historyUsed_` on.
  std::vector<std::pair<uint64_t, uint64_t>> history_;
  uint64_t historyUsed_ = 0;
  uint64_t historyTotal_ = 0;
  // Where the write under way begins among them, and where it would begin
  // were it the last sectors read (kNoSource: the same, or too few read).
  uint64_t writeFrom_ = 0;
  uint64_t writeTail_ = UINT64_MAX;
  bool wroteSinceRead_ = false;
  std::vector<uint8_t> referenced_;
  // KeepDiskBytes and RememberReads.
  KeptDiskBytes known_;
  // WidenWhenHeld: what may still be held before it is asked.
  Widening widen_;
  uint64_t widenFirst_ = 0;
  uint64_t widenEnd_ = 0;
  uint64_t widenLeft_ = 0;
  uint64_t direct_ = 0;
  // A kPassed overlay cannot know what reached the disk before it came.
  bool unflushed_;
  Common::Error failure_;
};

// The table of attached overlays, by storage (kind, numbers and the byte
// where sector 0 lies).
void Attach(const SectorOrigin& storage, const std::shared_ptr<Overlay>& overlay);
void Detach(const SectorOrigin& storage) noexcept;
std::shared_ptr<Overlay> Find(const SectorOrigin& storage);
bool IsAttached(const SectorOrigin& storage);
bool AnyAttached() noexcept;

// The gate every model disk's requests pass through on their way to the
// platform disk's device; the device is held weakly.
class GateDisk : public SimpleDisk {
 public:
  explicit GateDisk(const WeakObject<SimpleDisk>& inner);

  uint32_t GetSectorSize() const override;
  uint64_t GetMaxAbsSector() const override;
  const Locus* GetMaxLocus() const override;
  Common::Error IoOp(DiskOp op, uint64_t first, void* buffer, uint64_t count) override;
  Common::Error ZeroSectors(uint64_t first, uint64_t count) override;
  SectorOrigin GetOrigin() const noexcept override;

 private:
  WeakObject<SimpleDisk> inner_;
};

// What a change's overlay remembers of its disk's reads, at most.
constexpr uint64_t kRememberedReadBytes = 32ull << 20;

// Targets of moves between two marks, at most (and never more than the
// shift itself).
constexpr uint64_t kMoveBatchBytes = 64ull << 20;
// Another batch for the changes committed from now on (tests cut a small
// shift into several); 0 goes back to kMoveBatchBytes.
void SetMoveBatchBytes(uint64_t bytes) noexcept;

// One change's held-back writes: the record it spills into, and an overlay
// attached for each disk it holds while it lives (its flushes kept for the
// commit). Commit, once the change has run whole: a barrier on every disk
// it wrote or holds sectors of, the record completed, its
// held-back sectors written from it (as a resume writes them: those held
// back late first and a barrier, then the rest, the tables), a barrier,
// the record removed. Destroyed without Commit it discards the record and
// the disks hold what they held, with only safe sectors written.
class HeldChange {
 public:
  // Begins the record `<folder>/<name>.part`; throws.
  // `version`: the record's (Common::Resume::kMoveVersion lets MoveBy
  // keep moves, kFillVersion also keeps sectors of one byte value as
  // fills).
  HeldChange(const std::string& folder, const std::string& name, uint32_t version = Common::Resume::kVersion);
  ~HeldChange();
  HeldChange(const HeldChange&) = delete;
  HeldChange& operator=(const HeldChange&) = delete;

  // Holds back what reaches `device`'s storage outside `safe`. `entry`
  // names the disk in the record (its runs are filled in at Commit).
  // Throws when another change holds that storage already. `kept`: what
  // reads of `device` just before took (Overlay::KeepDiskBytes).
  void Hold(const WiseObject<SimpleDisk>& device, SectorSet safe, const Common::Resume::Disk& entry,
            std::vector<KeptRead> kept = {});
  // Keeps the writes of the held disk at `storage` that shift its bytes
  // by `delta` sectors as moves (see Overlay::MoveBy); one disk at most,
  // and only in a record that can hold moves. False when not taken.
  bool MoveBy(const SectorOrigin& storage, int64_t delta);
  // Overlay::WidenWhenHeld on the held disk at `storage`; false when no
  // such disk is held.
  bool WidenWhenHeld(const SectorOrigin& storage, uint64_t first, uint64_t count, uint64_t threshold,
                     Overlay::Widening widen);
  void WidenNow(const SectorOrigin& storage);
  // `header` is the record without its disks. Throws the first failure:
  // before the record is complete the old state stands (and the record
  // goes with this object); after it kUnfinished names the record, which
  // stays. A change that held nothing back completes no record.
  void Commit(Common::Resume::Record header);

  uint64_t HeldSectors() const;
  uint64_t DirectSectors() const;

 private:
  struct Held {
    WiseObject<SimpleDisk> device;
    SectorOrigin storage;
    std::shared_ptr<Overlay> overlay;
    Common::Resume::Disk entry;
  };
  // `keepKnown`: what the overlays know of their disks stays for the
  // replay (the caller forgets it after).
  void Release(bool keepKnown = false) noexcept;

  Common::Resume::RecordWriter writer_;
  RecordSpill spill_;
  std::vector<Held> held_;
  uint32_t version_;
  bool moving_ = false;
  bool done_ = false;
};

// The storage a record's disk entry names.
Common::Resume::Disk DiskEntryOf(SimpleDisk& device);

// Told the path of every record a change has completed, before any of its
// held-back sectors is written (tests keep a copy to replay). Null: none.
using CompletionObserver = std::function<void(const std::string& recordPath)>;
void SetCompletionObserver(CompletionObserver observer);
void NotifyCompleted(const std::string& recordPath);

}  // namespace HeldBack
}  // namespace Fdisk
