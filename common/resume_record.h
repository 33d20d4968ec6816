#pragma once
// The resume record of a data-moving change (a resize, a shift, a move or a
// copy of a volume). While such a change runs, every sector it writes that
// the old layout still uses (a table, a file system's live structures) is
// held back in the record; only free space is written on the disk itself.
// Once the change has run whole, the disk is flushed, the record is
// completed and flushed, and only then are its sectors written; the record
// goes once a barrier covers them. So a cut before the record is complete
// leaves the old state (free space holding bytes nobody lists), and a cut
// after it leaves a record whose replay gives exactly the new state.
//
// The file, little-endian throughout:
//   0   8  "CVRESUME"
//   8   4  version (1)
//   12  4  0
//   16  .. the held-back sectors' bytes, one run after the other
//   ..  .. the header block (below)
//   -48 8  byte offset of the header block
//   -40 8  its length
//   -32 32 SHA-256 of every byte before it
// The header block: the operation ("resize", "move", "copy"), its step and
// number of steps, the partition the host names it by (its number and its
// old and new start and size in sectors), the file system's kind and the
// SHA-256 of its first sectors as the change found them, then each disk the
// record writes: its storage (the kind, device and inode, or device number,
// of what holds its sectors), the path it was opened by, its sector size
// and count, its table's identity ("dos:0x1234abcd", "gpt:<GUID>") and its
// runs (first sector, count, offset of the bytes in the data area).
// Strings are a 32-bit length and UTF-8 bytes.
//
// The header block field by field (u32/u64 little-endian, str a string):
//   str operation, u32 step, u32 steps, u32 partition number,
//   u64 old start, u64 old size, u64 new start, u64 new size,
//   str file system kind, 32 bytes head digest, u32 number of disks;
//   each disk: u32 origin kind, u64 origin first, u64 origin second,
//   str path, u32 sector size, u64 sector count, str table identity,
//   u32 number of runs, each run u64 first, u64 count, u64 data offset.
// Nothing follows the last run: the block ends where the trailer begins.
// A string holds at most kMaxText bytes of valid UTF-8 and no NUL; the
// operation is one of the three above; the step is at most the number of
// steps; a sector size is a power of two from 512 to 65536; no two disks
// name the same storage; a run holds at least one sector.
//
// Version 2 adds in-place moves: sectors whose new bytes are the old bytes
// of other sectors of the same disk (a volume shifted along it) are not
// held, only listed, and the resume copies them in an order that reads
// every source before it is overwritten. After the last run of each disk
// come its moves: u32 number, each u64 target, u64 source, u64 count,
// u32 flags (bit 0: a barrier and the mark follow it). Between the header
// block and the trailer lie two mark slots of 64 bytes each ("CVMARK",
// two zeros, u64 sequence, u64 moves done, 8 zeros, SHA-256 of the 32
// bytes before it); the valid slot of the higher sequence holds the mark,
// and the file's digest leaves the slots out (they change in place). A
// mark counts the moves done, always up to one whose flags say a barrier
// followed it, so a redo from it reads only sources nothing has written
// yet: no move reads a sector its own batch or an earlier one writes
// (the reader refuses a record where one does). A move's source may lie anywhere on its disk: a shift's moves
// share one distance, a block copied inside the volume (a reference to
// the sectors it came from) has its own, and such copies go in the first
// batches. Only one disk has moves; no move's target overlaps another's
// or a run.
//
// Version 3 adds fills: held-back sectors that hold one byte value
// throughout are listed, not held. After the moves of each disk come its
// fills: u32 number, each u64 first, u64 count, u32 byte (below 256). A
// replay writes them with the runs; none overlaps a run or a move's target.
//
// Version 4 adds patches: held-back sectors kept as their changes against
// the bytes the disk held when they were held. After the fills of each disk
// come its patches: u32 number, each u64 first, u64 count, u64 data offset,
// u32 number of changes, each u32 offset, u32 length (bytes of the patch's
// sectors, ascending, none empty or overlapping another, all within the
// sectors); the changes' new bytes lie one after the other in the data area
// from the data offset. A replay reads the sectors from the disk, applies
// the changes and writes them; applied again after a cut it gives the same
// bytes, since nothing else writes those sectors before it and the bytes
// outside the changes are the same in the old and the new state. No patch
// overlaps a run, a fill or a move's target.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

struct evp_md_ctx_st;

namespace Common {
namespace Resume {

constexpr uint32_t kVersion = 1;
// The version that can hold moves.
constexpr uint32_t kMoveVersion = 2;
// The version that can hold fills as well.
constexpr uint32_t kFillVersion = 3;
// The version that can hold patches as well.
constexpr uint32_t kPatchVersion = 4;
constexpr uint32_t kMaxText = 4096;
// Where the host keeps records when it is given no other folder.
constexpr const char* kDefaultFolder = "/var/lib/corvane";
// A complete record's name ends so; the file a change spills into while it
// runs ends in ".part" and is never replayed.
constexpr const char* kRecordSuffix = ".resume";
constexpr const char* kPartSuffix = ".part";

struct Run {
  uint64_t first = 0;       // sector of the disk
  uint64_t count = 0;       // sectors
  uint64_t dataOffset = 0;  // byte of the data area (from byte 16 of the file)
};

// Copies `count` sectors from `source` to `target`; the mark may follow.
struct Move {
  uint64_t target = 0;
  uint64_t source = 0;
  uint64_t count = 0;
  bool barrier = false;
};

// `count` sectors from `first` on, every byte `byte`.
struct Fill {
  uint64_t first = 0;
  uint64_t count = 0;
  uint8_t byte = 0;
};

// Bytes [offset, offset + length) of a patch's sectors take new values.
struct Change {
  uint32_t offset = 0;
  uint32_t length = 0;
};

// `count` sectors from `first` on as the disk holds them, with `changes`
// applied; their new bytes lie one after the other from `dataOffset`.
struct Patch {
  uint64_t first = 0;
  uint64_t count = 0;
  uint64_t dataOffset = 0;
  std::vector<Change> changes;
};

struct Disk {
  // The storage, as Fdisk::SectorOrigin gives it: kind, first, second.
  uint32_t originKind = 0;
  uint64_t originFirst = 0;
  uint64_t originSecond = 0;
  std::string path;
  uint32_t sectorSize = 0;
  uint64_t sectorCount = 0;
  std::string tableId;
  std::vector<Run> runs;
  std::vector<Move> moves;  // version 2 and later
  std::vector<Fill> fills;  // version 3 and later
  std::vector<Patch> patches;  // version 4 only
};

struct Record {
  uint32_t version = kVersion;
  // Moves done, as the mark slots give it (read only).
  uint64_t mark = 0;
  std::string operation;
  uint32_t step = 0;
  uint32_t steps = 0;
  uint32_t partitionNumber = 0;
  uint64_t oldStart = 0;
  uint64_t oldSize = 0;
  uint64_t newStart = 0;
  uint64_t newSize = 0;
  std::string fsKind;
  std::array<uint8_t, 32> headDigest{};
  std::vector<Disk> disks;
};

// Reads and checks a complete record: the digest over the whole file, every
// length within the file, every run within its disk and its bytes within
// the data area, runs of one disk never overlapping. A record that fails
// any of it is refused with a record naming the file and what is wrong;
// nothing is written either way, and `record` is left as it was.
Error ReadRecord(const std::string& path, Record& record);
// The same checks over bytes in memory (the fuzz target's entry).
Error ParseRecord(const uint8_t* bytes, size_t size, Record& record);

// Collects a record: Begin opens `<folder>/<name>.part`; Append adds bytes
// to the data area and answers their offset (they are kept in memory and
// written out kAppendBuffer at a time, digested and written by a thread of
// the writer's own while the change goes on, the rest by Complete: the part
// file is never replayed, so nothing needs them there sooner); Read gives
// held-back bytes back, from memory where they have not been written
// out; Complete writes the header block and the digest in one write and
// flushes the file; its `alongside` (the barriers the record must follow
// on the disks it covers) runs while the file is flushed, and only once
// both have is the file renamed to `<name>.resume` and the folder flushed.
// A throw from `alongside` removes the file and passes on. A cut before
// the rename holds leaves the part file, which no reader takes, so a
// complete record always follows its disks' barriers. Discard removes the
// part file. Every call throws a Common::Error on failure. A writer that
// goes without Complete discards its part file: an unfinished record is
// never replayed. Complete refuses a record its reader would refuse (the
// part file stays for Discard); a Complete that fails once it has begun to
// write leaves no file at all, so the failure means the old state. A write
// that fails fails a later Append (the first after it is known) and every
// one after that, and Complete, which then leaves no file; every byte an
// Append took still reads back.
constexpr uint64_t kAppendBuffer = 1u << 20;
class RecordWriter {
 public:
  RecordWriter();
  ~RecordWriter();
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  // `version`: kVersion, kMoveVersion for a record that may list moves,
  // kFillVersion for one that may list fills too, or kPatchVersion for one
  // that may list patches as well.
  void Begin(const std::string& folder, const std::string& name, uint32_t version = kVersion);
  uint64_t Append(const void* bytes, uint64_t size);
  void Read(uint64_t dataOffset, void* bytes, uint64_t size);
  // Answers the path of the complete record.
  std::string Complete(const Record& record, const std::function<void()>& alongside = nullptr);
  void Discard() noexcept;

 private:
  int fd_ = -1;
  std::string folder_;
  std::string name_;
  uint32_t version_ = kVersion;
  uint64_t dataBytes_ = 0;
  // The data area's bytes handed to the thread that writes them; those
  // after them are in `buffer_`.
  uint64_t postedBytes_ = 0;
  std::vector<uint8_t> buffer_;
  // The errno of a write that failed, once known here: the file lacks
  // bytes Append took.
  int failed_ = 0;
  std::string PartPath() const;
  // Hands `buffer_` on to be digested and written.
  void Post();
  // Waits for every posted buffer; takes up a failure.
  void Drain() noexcept;
  // Ends the thread, once every posted buffer is done.
  void Stop() noexcept;
  // The digest runs along with the appends, in the data area's order, so
  // Complete never reads the data area back.
  evp_md_ctx_st* digest_ = nullptr;
  struct Behind;
  std::unique_ptr<Behind> behind_;
};

// Writes every run of `disk` of a record read from `path` through `write`
// (first sector, count, bytes), then its fills and its patches (each read
// through `read`, changed and written), then calls `flush`; the first failure is
// answered and the rest is not written. A run is given in pieces of whole
// sectors (at most kReplayPiece bytes, or one sector when that is larger).
// The runs are checked against the file again before anything is written.
// A disk with moves first copies them from the record's mark on, reading
// through `read` (a replay of moves or patches without it is refused
// before it writes): each
// batch, `flush`, then the mark advanced in the file and flushed, when
// `keepMarks` (a look at what a replay writes passes false). Where no run
// writes a source of the last batch, that batch and the runs share the
// last barrier, and the mark stays before that batch. Fills of zeros go
// through `zero` when given (a device's own zeroing, which may free the
// sectors rather than write them), behind the same barrier.
constexpr uint64_t kReplayPiece = 1u << 20;
using WriteSectors = std::function<Error(uint64_t first, uint64_t count, const void* bytes)>;
using ReadSectors = std::function<Error(uint64_t first, uint64_t count, void* bytes)>;
using FlushSectors = std::function<Error()>;
using ZeroSectorRun = std::function<Error(uint64_t first, uint64_t count)>;
Error ReplayDisk(const std::string& path, const Disk& disk, const WriteSectors& write, const FlushSectors& flush,
                 const ReadSectors& read = nullptr, bool keepMarks = true, const ZeroSectorRun& zero = nullptr);

// The moves that give every sector of `targets` (first sector, count;
// disjoint, any order) the old bytes of the sector `delta` before it
// (target - delta), in an order that reads each source before it is
// written: ascending when the sources lie above (delta < 0), descending
// when below. A batch (the moves up to a barrier) holds at most
// `batchSectors` and never writes a sector one of its moves reads (no
// move is longer than |delta|), so a redo of it from its start reads the
// old bytes.
std::vector<Move> PlanMoves(std::vector<std::pair<uint64_t, uint64_t>> targets, int64_t delta,
                            uint64_t batchSectors);

// Whether a replay of `disk` from the record's mark would write only bytes
// the disk holds already (read through `read`): every move from the mark
// finds its target equal to its source, every run finds its sectors equal
// to its bytes. Such a record is finished; removing it loses nothing. The
// record is checked as ReplayDisk checks it; nothing is written.
Error ReplayChangesNothing(const std::string& path, const Disk& disk, const ReadSectors& read, bool& nothing);

// Removes a replayed record and flushes its folder; a record already gone
// is no failure, so a replay cut before the removal can be run again.
Error RemoveRecord(const std::string& path);
// Removes a replayed record and leaves its folder unflushed: a cut may
// bring it back, finished, and ReplayChangesNothing tells it so. The
// folder stays owed a flush until FlushRemovals, which must come before
// anything is written to the record's disks again (a later change could
// otherwise be overwritten by a replay of the record it brought back).
Error DropRecord(const std::string& path);
// Whether a dropped record's folder is owed a flush; one atomic load.
bool RemovalsUnflushed() noexcept;
// Flushes every folder a record was dropped from since the last call.
Error FlushRemovals();
// Flushes `folder`, so that what a listing of it found holds after a cut:
// a record another program dropped may still come back until then.
Error FlushListing(const std::string& folder);
// The same flush, begun beside the caller's work: the folder is owed a
// flush as after DropRecord, and FlushRemovals (before anything is written
// to a disk) waits for it, flushing again where it failed.
void FlushListingBeside(const std::string& folder);

// The complete records of a folder (no part files), by path; a folder that
// does not exist holds none.
std::vector<std::string> ListRecords(const std::string& folder);

}  // namespace Resume
}  // namespace Common
