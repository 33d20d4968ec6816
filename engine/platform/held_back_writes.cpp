#include "engine/platform/held_back_writes.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <tuple>
#include <utility>

#include "common/format_message.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/text.h"
#include "engine/core/base/error.h"
#include "engine/platform/sector_io_codes.h"

namespace Fdisk {
namespace HeldBack {
namespace {

// Held-back zeros are spilled in pieces of this size at most.
constexpr uint64_t kPieceBytes = 1u << 20;

// Held writes are compared with the disk in pieces of this size; reads up
// to it that the change asked for are remembered for that comparison.
constexpr uint64_t kCompareBytes = 1u << 20;
// A larger held write is compared first over this much: moved data that
// matches nowhere costs that read and no more.
constexpr uint64_t kProbeBytes = 64u << 10;

// The overlay's own reads of the disk up to this size are remembered: a
// table or a record rewritten again is compared again, while a large
// piece of moved data is seldom looked at twice.
constexpr uint64_t kRememberedLookBytes = 64u << 10;

// A position or a source that is none.
constexpr uint64_t kNoSource = UINT64_MAX;
// The pieces of the sectors read since the last write kept apart at most;
// those beyond count as read from nowhere.
constexpr size_t kHistoryPieces = 4096;

uint64_t PieceSectors(uint32_t sectorSize) { return std::max<uint64_t>(kPieceBytes / sectorSize, 1); }

// A sector of one byte value throughout.
bool Uniform(const uint8_t* sector, uint32_t sectorSize) {
  return std::memcmp(sector, sector + 1, sectorSize - 1) == 0;
}

// At least `bytes` in `buffer`, for bytes read over it next: it only grows,
// so a read of a piece does not clear the piece first.
void Room(std::vector<uint8_t>& buffer, uint64_t bytes) {
  if (buffer.size() < bytes) buffer.resize(static_cast<size_t>(bytes));
}

template <typename Piece>
std::vector<Piece> Values(const std::map<uint64_t, Piece>& pieces) {
  std::vector<Piece> all;
  all.reserve(pieces.size());
  for (const auto& entry : pieces) all.push_back(entry.second);
  return all;
}

// Erases the pieces within [first, first + count), cut there by `split`
// first; `erased` is told each.
template <typename Piece, typename Split, typename Erased>
void DropPieces(std::map<uint64_t, Piece>& pieces, uint64_t first, uint64_t count, Split split, Erased erased) {
  if (count == 0 || pieces.empty()) return;
  const uint64_t end = first + count;
  split(first);
  split(end);
  for (auto it = pieces.lower_bound(first); it != pieces.end() && it->first < end;) {
    erased(it->second);
    it = pieces.erase(it);
  }
}

// Calls `each` for the pieces that may meet [first, first + count): from
// the one before `first` on, ascending.
template <typename Piece, typename Each>
void ForEachMeeting(const std::map<uint64_t, Piece>& pieces, uint64_t first, uint64_t count, Each each) {
  if (count == 0 || pieces.empty()) return;
  const uint64_t end = first + count;
  auto it = pieces.upper_bound(first);
  if (it != pieces.begin()) --it;
  for (; it != pieces.end() && it->first < end; ++it) each(it->second);
}

// A change's entry in the record: equal bytes between two changes closer
// than that cost less kept in one.
constexpr uint64_t kChangeEntryBytes = 8;

// Calls `byte(i, joined)` for each byte `i` where `bytes` and `disk` differ
// over `size` bytes, ascending; `joined` when it belongs to the change
// before it (equal bytes between them fewer than an entry costs). Stops
// where `byte` answers false.
template <typename Byte>
void WalkChangedBytes(const uint8_t* bytes, const uint8_t* disk, uint64_t size, Byte byte) {
  uint64_t end = 0;
  bool open = false;
  for (uint64_t i = 0; i < size;) {
    if (i + 8 <= size && std::memcmp(bytes + i, disk + i, 8) == 0) {
      i += 8;
      continue;
    }
    if (bytes[i] != disk[i]) {
      const bool joined = open && i - end < kChangeEntryBytes;
      if (!byte(i, joined)) return;
      end = i + 1;
      open = true;
    }
    ++i;
  }
}

// Calls `each(offset, length)` for the changes of `bytes` against `disk`
// over `size` bytes, ascending.
template <typename Each>
void ForEachChange(const uint8_t* bytes, const uint8_t* disk, uint64_t size, Each each) {
  uint64_t begin = 0, end = 0;
  WalkChangedBytes(bytes, disk, size, [&](uint64_t i, bool joined) {
    if (!joined) {
      if (end != 0) each(begin, end - begin);
      begin = i;
    }
    end = i + 1;
    return true;
  });
  if (end != 0) each(begin, end - begin);
}

// Whether a sector's changes cost at most a quarter of it in the record
// (and it has some). The walk stops once they cost more: a sector
// rewritten throughout is known after a few of its bytes.
bool SmallChange(const uint8_t* bytes, const uint8_t* disk, uint64_t size) {
  const uint64_t limit = size / 4;
  uint64_t cost = 0, end = 0;
  WalkChangedBytes(bytes, disk, size, [&](uint64_t i, bool joined) {
    cost += joined ? i + 1 - end : kChangeEntryBytes + 1;
    end = i + 1;
    return cost <= limit;
  });
  return cost != 0 && cost <= limit;
}

// Joins each patch to the one before it where its sectors and its bytes
// in the record follow that one's, up to a replay's piece: the replay then
// reads and writes the disk once for a row of records rewritten one by one.
void JoinNeighbours(std::vector<Common::Resume::Patch>& patches, uint32_t sectorSize) {
  std::vector<Common::Resume::Patch> joined;
  joined.reserve(patches.size());
  uint64_t lastBytes = 0;  // the changes' bytes of joined.back()
  for (Common::Resume::Patch& patch : patches) {
    uint64_t bytes = 0;
    for (const Common::Resume::Change& change : patch.changes) bytes += change.length;
    if (!joined.empty()) {
      Common::Resume::Patch& last = joined.back();
      if (last.first + last.count == patch.first && last.dataOffset + lastBytes == patch.dataOffset &&
          (last.count + patch.count) * sectorSize <= Common::Resume::kReplayPiece) {
        const uint64_t shift = last.count * sectorSize;
        for (const Common::Resume::Change& change : patch.changes)
          last.changes.push_back(Common::Resume::Change{static_cast<uint32_t>(change.offset + shift), change.length});
        last.count += patch.count;
        lastBytes += bytes;
        continue;
      }
    }
    joined.push_back(std::move(patch));
    lastBytes = bytes;
  }
  patches = std::move(joined);
}

}  // namespace

void SectorSet::Add(uint64_t first, uint64_t count) {
  if (count == 0) return;
  uint64_t begin = first, end = first + count;
  auto it = runs_.upper_bound(begin);
  if (it != runs_.begin()) {
    auto before = std::prev(it);
    if (before->second >= begin) it = before;
  }
  while (it != runs_.end() && it->first <= end) {
    begin = std::min(begin, it->first);
    end = std::max(end, it->second);
    sectors_ -= it->second - it->first;
    it = runs_.erase(it);
  }
  runs_.emplace(begin, end);
  sectors_ += end - begin;
}

void SectorSet::Remove(uint64_t first, uint64_t count) {
  if (count == 0) return;
  const uint64_t begin = first, end = first + count;
  auto it = runs_.upper_bound(begin);
  if (it != runs_.begin() && std::prev(it)->second > begin) it = std::prev(it);
  while (it != runs_.end() && it->first < end) {
    const uint64_t runBegin = it->first, runEnd = it->second;
    sectors_ -= runEnd - runBegin;
    it = runs_.erase(it);
    if (runBegin < begin) {
      runs_.emplace(runBegin, begin);
      sectors_ += begin - runBegin;
    }
    if (runEnd > end) {
      it = runs_.emplace(end, runEnd).first;
      sectors_ += runEnd - end;
      break;
    }
  }
}

bool SectorSet::Contains(uint64_t sector) const {
  auto it = runs_.upper_bound(sector);
  if (it == runs_.begin()) return false;
  return std::prev(it)->second > sector;
}

uint64_t SectorSet::Span(uint64_t sector, uint64_t limit, bool& inside) const {
  auto next = runs_.upper_bound(sector);
  if (next != runs_.begin() && std::prev(next)->second > sector) {
    inside = true;
    return std::min(limit, std::prev(next)->second - sector);
  }
  inside = false;
  if (next == runs_.end()) return limit;
  return std::min(limit, next->first - sector);
}

void HeldRuns::SplitAt(uint64_t sector) {
  auto it = pieces_.upper_bound(sector);
  if (it == pieces_.begin()) return;
  --it;
  Piece& piece = it->second;
  if (piece.first == sector || piece.first + piece.count <= sector) return;
  const uint64_t head = sector - piece.first;
  Piece tail;
  tail.first = sector;
  tail.count = piece.count - head;
  tail.dataOffset = piece.dataOffset + head * sectorSize_;
  IndexSources(piece, false);
  piece.count = head;
  IndexSources(piece, true);
  pieces_.emplace(sector, tail);
  IndexSources(tail, true);
}

void HeldRuns::IndexSources(const Piece& piece, bool add) {
  if (!bySource_) return;
  const RangeIndex::Range range{piece.dataOffset, piece.dataOffset + piece.count, piece.first};
  if (add)
    sources_.Add(range);
  else
    sources_.Remove(range);
}

void HeldRuns::Drop(uint64_t first, uint64_t count) {
  DropPieces(pieces_, first, count, [this](uint64_t at) { SplitAt(at); },
             [this](const Piece& piece) {
               sectors_ -= piece.count;
               IndexSources(piece, false);
             });
}

void HeldRuns::Put(uint64_t first, uint64_t count, uint64_t dataOffset) {
  if (count == 0) return;
  Drop(first, count);
  // A run that continues the one before it, in the record as on the disk,
  // joins it: a long sequential write stays one piece.
  auto next = pieces_.lower_bound(first);
  if (next != pieces_.begin()) {
    Piece& before = std::prev(next)->second;
    if (before.first + before.count == first && before.dataOffset + before.count * sectorSize_ == dataOffset) {
      IndexSources(before, false);
      before.count += count;
      IndexSources(before, true);
      sectors_ += count;
      return;
    }
  }
  Piece piece;
  piece.first = first;
  piece.count = count;
  piece.dataOffset = dataOffset;
  pieces_.emplace(first, piece);
  IndexSources(piece, true);
  sectors_ += count;
}

std::vector<HeldRuns::Piece> HeldRuns::Within(uint64_t first, uint64_t count) const {
  std::vector<Piece> found;
  const uint64_t end = first + count;
  ForEachMeeting(pieces_, first, count, [&](const Piece& piece) {
    const uint64_t from = std::max(first, piece.first);
    const uint64_t to = std::min(end, piece.first + piece.count);
    if (from >= to) return;
    Piece cut;
    cut.first = from;
    cut.count = to - from;
    cut.dataOffset = piece.dataOffset + (from - piece.first) * sectorSize_;
    found.push_back(cut);
  });
  return found;
}

std::vector<HeldRuns::Piece> HeldRuns::Reading(uint64_t first, uint64_t count) const {
  std::vector<Piece> found;
  if (count == 0) return found;
  const uint64_t end = first + count;
  for (const RangeIndex::Range& range : sources_.Meeting(first, end)) {
    const uint64_t from = std::max(range.begin, first), to = std::min(range.end, end);
    Piece cut;
    cut.first = range.key + (from - range.begin);
    cut.count = to - from;
    cut.dataOffset = from;
    found.push_back(cut);
  }
  return found;
}

std::vector<HeldRuns::Piece> HeldRuns::All() const { return Values(pieces_); }

std::pair<PatchRuns::Piece, PatchRuns::Piece> PatchRuns::Cut(const Piece& piece, uint64_t sectors,
                                                            uint32_t sectorSize) {
  std::pair<Piece, Piece> parts;
  Piece& head = parts.first;
  Piece& tail = parts.second;
  const uint64_t edge = sectors * sectorSize;
  head.first = piece.first;
  head.count = sectors;
  head.dataOffset = piece.dataOffset;
  tail.first = piece.first + sectors;
  tail.count = piece.count - sectors;
  tail.dataOffset = piece.dataOffset;
  for (const Common::Resume::Change& change : piece.changes) {
    const uint64_t begin = change.offset, end = begin + change.length;
    if (begin < edge) {
      const uint64_t to = std::min(end, edge);
      head.changes.push_back(Common::Resume::Change{change.offset, static_cast<uint32_t>(to - begin)});
      tail.dataOffset += to - begin;
    }
    if (end > edge) {
      const uint64_t from = std::max(begin, edge);
      tail.changes.push_back(
          Common::Resume::Change{static_cast<uint32_t>(from - edge), static_cast<uint32_t>(end - from)});
    }
  }
  return parts;
}

void PatchRuns::SplitAt(uint64_t sector) {
  auto it = pieces_.upper_bound(sector);
  if (it == pieces_.begin()) return;
  --it;
  const Piece& piece = it->second;
  if (piece.first == sector || piece.first + piece.count <= sector) return;
  std::pair<Piece, Piece> parts = Cut(piece, sector - piece.first, sectorSize_);
  pieces_.erase(it);
  // A part left without changes holds what the disk holds.
  for (Piece* part : {&parts.first, &parts.second}) {
    if (part->changes.empty())
      sectors_ -= part->count;
    else
      pieces_.emplace(part->first, std::move(*part));
  }
}

void PatchRuns::Drop(uint64_t first, uint64_t count) {
  DropPieces(pieces_, first, count, [this](uint64_t at) { SplitAt(at); },
             [this](const Piece& piece) { sectors_ -= piece.count; });
}

void PatchRuns::Put(Piece piece) {
  if (piece.count == 0) return;
  Drop(piece.first, piece.count);
  sectors_ += piece.count;
  const uint64_t first = piece.first;
  pieces_.emplace(first, std::move(piece));
}

std::vector<PatchRuns::Piece> PatchRuns::Within(uint64_t first, uint64_t count) const {
  std::vector<Piece> found;
  const uint64_t end = first + count;
  ForEachMeeting(pieces_, first, count, [&](Piece piece) {
    if (piece.first + piece.count <= first) return;
    if (piece.first < first) piece = Cut(piece, first - piece.first, sectorSize_).second;
    if (piece.first + piece.count > end) piece = Cut(piece, end - piece.first, sectorSize_).first;
    if (!piece.changes.empty()) found.push_back(std::move(piece));
  });
  return found;
}

std::vector<PatchRuns::Piece> PatchRuns::All() const { return Values(pieces_); }

uint64_t RecordSpill::Append(const void* bytes, uint64_t size) {
  std::lock_guard<std::mutex> guard(mutex_);
  return writer_.Append(bytes, size);
}

void RecordSpill::Read(uint64_t dataOffset, void* bytes, uint64_t size) {
  std::lock_guard<std::mutex> guard(mutex_);
  writer_.Read(dataOffset, bytes, size);
}

Overlay::Overlay(Spill& spill, SectorSet safe, uint32_t sectorSize, Barriers barriers)
    : spill_(spill),
      safe_(std::move(safe)),
      sectorSize_(sectorSize),
      barriers_(barriers),
      held_(sectorSize),
      patches_(sectorSize),
      known_(sectorSize),
      unflushed_(barriers == Barriers::kPassed) {}

Common::Error Overlay::Spilled(const Common::Error& error) {
  Common::Error failed(COMMON_LINE_TAG, Codes::kSpillFailed, Common::Msg(Messages::kSpillFailed));
  failed.SetReason(error);
  if (!failure_.Failed()) failure_ = failed;
  return failed;
}

Common::Error Overlay::Hold(uint64_t first, uint64_t count, const uint8_t* bytes, const uint8_t* disk) {
  // A sector of one byte value throughout is a fill (a log cleared, a
  // table zeroed); the rest go to the record.
  const auto uniform = [this, bytes](uint64_t at) { return Uniform(bytes + at * sectorSize_, sectorSize_); };
  // One whose changes against the disk cost at most a quarter of it is a
  // patch (a record whose sequence numbers advance).
  const auto small = [this, bytes, disk](uint64_t at) {
    if (!patching_ || disk == nullptr) return false;
    return SmallChange(bytes + at * sectorSize_, disk + at * sectorSize_, sectorSize_);
  };
  try {
    for (uint64_t at = 0; at < count;) {
      uint64_t run = 1;
      if (filling_ && uniform(at)) {
        const uint8_t byte = bytes[at * sectorSize_];
        while (at + run < count && bytes[(at + run) * sectorSize_] == byte && uniform(at + run)) ++run;
        Forget(first + at, run);
        fills_.Put(first + at, run, byte);
      } else {
        while (at + run < count && !(filling_ && uniform(at + run))) ++run;
        for (uint64_t part = at; part < at + run;) {
          const bool patch = small(part);
          uint64_t m = 1;
          while (part + m < at + run && small(part + m) == patch) ++m;
          if (patch) {
            HoldPatch(first + part, m, bytes + part * sectorSize_, disk + part * sectorSize_);
          } else {
            const uint64_t offset = spill_.Append(bytes + part * sectorSize_, m * sectorSize_);
            refs_.Drop(first + part, m);
            fills_.Drop(first + part, m);
            patches_.Drop(first + part, m);
            held_.Put(first + part, m, offset);
          }
          part += m;
        }
      }
      moved_.Remove(first + at, run);
      at += run;
    }
  } catch (const Common::Error& error) {
    return Spilled(error);
  }
  return Common::NoError;
}

void Overlay::HoldPatch(uint64_t first, uint64_t count, const uint8_t* bytes, const uint8_t* disk) {
  PatchRuns::Piece piece;
  piece.first = first;
  piece.count = count;
  patched_.clear();
  ForEachChange(bytes, disk, count * sectorSize_, [&](uint64_t offset, uint64_t length) {
    piece.changes.push_back(Common::Resume::Change{static_cast<uint32_t>(offset), static_cast<uint32_t>(length)});
    patched_.insert(patched_.end(), bytes + offset, bytes + offset + length);
  });
  piece.dataOffset = spill_.Append(patched_.data(), patched_.size());
  held_.Drop(first, count);
  refs_.Drop(first, count);
  fills_.Drop(first, count);
  patches_.Put(std::move(piece));
}

Common::Error Overlay::HoldZeros(SimpleDisk& device, uint64_t first, uint64_t count) {
  // As a fill a zeroing costs the record one entry and the replay one
  // zeroing, so the disk under it is not read to find what is zero there.
  if (filling_) {
    Forget(first, count);
    fills_.Put(first, count, 0);
    moved_.Remove(first, count);
    return Common::NoError;
  }
  const uint64_t piece = std::min(count, PieceSectors(sectorSize_));
  // Kept between calls: a zeroing in many small pieces clears it once.
  if (zeros_.size() < piece * sectorSize_) zeros_.resize(static_cast<size_t>(piece * sectorSize_), 0);
  for (uint64_t done = 0; done < count;) {
    const uint64_t n = std::min(piece, count - done);
    const Common::Error held = HoldChanged(device, first + done, n, zeros_.data(), kNoSource);
    if (held.Failed()) return held;
    done += n;
  }
  return Common::NoError;
}

Common::Error Overlay::Write(SimpleDisk& device, uint64_t first, const uint8_t* buffer, uint64_t count) {
  // A copy reads its sectors and then writes them: this write's sectors
  // follow those read since the last one, in order.
  uint64_t position = kNoSource;
  if (moving_) {
    position = historyUsed_;
    // Or a copy read more first (what it looked up on the way): the write
    // takes the last sectors read.
    const uint64_t total = historyTotal_;
    writeFrom_ = position;
    writeTail_ = total >= count && total - count != position ? total - count : kNoSource;
    historyUsed_ = count > UINT64_MAX - historyUsed_ ? UINT64_MAX : historyUsed_ + count;
    wroteSinceRead_ = true;
  }
  // A write larger than a comparison's piece is probed over its first
  // held sectors, whatever free blocks lie between them.
  const bool large = count * sectorSize_ > kCompareBytes;
  Probe probing;
  probing.left = probing.sourceLeft = std::max<uint64_t>(kProbeBytes / sectorSize_, 1);
  for (uint64_t done = 0; done < count;) {
    bool inside = false;
    const uint64_t n = safe_.Span(first + done, count - done, inside);
    const uint8_t* bytes = buffer + done * sectorSize_;
    if (inside) {
      unflushed_ = true;
      Common::Error kept = KeepSources(device, first + done, n);
      if (!kept.Failed()) kept = KeepReferenced(device, first + done, n);
      if (kept.Failed()) return kept;
      known_.Drop(first + done, n);
      const Common::Error written = device.IoOp(DiskOp::Write, first + done, const_cast<uint8_t*>(bytes), n);
      if (written.Failed()) return written;
      Forget(first + done, n);
      direct_ += n;
    } else {
      if (Widened(first + done, n)) continue;
      const Common::Error held = HoldChanged(device, first + done, n, bytes,
                                             position == kNoSource ? kNoSource : position + done,
                                             large ? &probing : nullptr);
      if (held.Failed()) return held;
    }
    done += n;
  }
  return Common::NoError;
}

Common::Error Overlay::HoldChanged(SimpleDisk& device, uint64_t first, uint64_t count, const uint8_t* bytes,
                                  uint64_t position, Probe* probe) {
  // A sector written as the disk holds it already is neither kept nor
  // written: no direct write reaches a held sector, so the disk keeps those
  // bytes until the commit, and the old state and every later one read the
  // same there. One written as the disk holds its source is a move. Only
  // what differs from both goes to the record.
  // A large write is compared piece by piece, a short probe first: a log
  // or a table rewritten as it was leaves nothing, while moved data,
  // seldom what the disk holds already, stops the comparison at the probe
  // or at the first piece that finds too little unchanged.
  const uint64_t piece = std::max<uint64_t>(kCompareBytes / sectorSize_, 1);
  const uint64_t sectors = device.GetMaxAbsSector() + 1;
  enum Kind { kSame, kMoved, kHeld };
  for (uint64_t done = 0; done < count;) {
    const bool compare = probe == nullptr || probe->comparing;
    // A large write of a shift whose probe finds too little of it moved is
    // rewritten data (a table laid out again): its source is not read for
    // the rest either.
    const bool fromSource = moving_ && (probe == nullptr || probe->sourcing);
    if (!compare && !moving_) return Hold(first + done, count - done, bytes + done * sectorSize_);
    uint64_t n = std::min(piece, count - done);
    if (compare && probe != nullptr && probe->left != 0) n = std::min(n, probe->left);
    if (fromSource && probe != nullptr && probe->sourceLeft != 0) n = std::min(n, probe->sourceLeft);
    const uint64_t at0 = first + done;
    const uint8_t* wanted = bytes + done * sectorSize_;
    bool haveDisk = false, haveSource = false;
    if (compare) {
      Room(disk_, n * sectorSize_);
      haveDisk = !ReadDisk(device, at0, disk_.data(), n).Failed();
    }
    // Modulo 2^64 either way; a source that wraps lies past the disk.
    const uint64_t source = at0 - static_cast<uint64_t>(delta_);
    const bool wraps = delta_ > 0 ? source > at0 : source < at0;
    if (fromSource && !wraps && source < sectors && n <= sectors - source) {
      Room(source_, n * sectorSize_);
      haveSource = !ReadDisk(device, source, source_.data(), n).Failed();
    }
    const auto kind = [&](uint64_t at) {
      const uint8_t* w = wanted + at * sectorSize_;
      if (haveDisk && std::memcmp(disk_.data() + at * sectorSize_, w, sectorSize_) == 0) return kSame;
      // A sector of one value that its source holds too is mostly a zeroed
      // block over zeros elsewhere, not moved data: as a fill the replay
      // reads nothing for it and the commit keeps no copy of its source.
      if (haveSource && std::memcmp(source_.data() + at * sectorSize_, w, sectorSize_) == 0)
        return filling_ && Uniform(w, sectorSize_) ? kHeld : kMoved;
      return kHeld;
    };
    uint64_t same = 0, moved = 0;
    for (uint64_t at = 0; at < n;) {
      const Kind k = kind(at);
      uint64_t run = 1;
      while (at + run < n && kind(at + run) == k) ++run;
      if (k == kSame) same += run;
      if (k == kMoved) moved += run;
      if (k == kHeld) {
        const uint8_t* under = haveDisk ? disk_.data() + at * sectorSize_ : nullptr;
        const Common::Error held =
            position == kNoSource
                ? Hold(at0 + at, run, wanted + at * sectorSize_, under)
                : HoldOrRefer(device, at0 + at, run, wanted + at * sectorSize_, position + done + at, under);
        if (held.Failed()) return held;
      } else {
        Forget(at0 + at, run);
        if (k == kMoved) {
          moved_.Add(at0 + at, run);
          // The commit reads the move's source again.
          known_.Note(source + at, source_.data() + at * sectorSize_, run);
        } else {
          moved_.Remove(at0 + at, run);
        }
      }
      at += run;
    }
    done += n;
    if (probe == nullptr) continue;
    // Each read is worth it while an eighth of what it was compared with
    // need not be written (alike) or kept (moved).
    const auto weigh = [n](bool& going, uint64_t& left, uint64_t alike) {
      const bool pays = alike * 8 >= n;
      if (left == 0)
        going = pays;
      else if (pays)
        left = 0;
      else if ((left -= n) == 0)
        going = false;
    };
    if (compare) weigh(probe->comparing, probe->left, same);
    if (fromSource) weigh(probe->sourcing, probe->sourceLeft, moved);
  }
  return Common::NoError;
}

Common::Error Overlay::KeepSources(SimpleDisk& device, uint64_t first, uint64_t count) {
  if (!moving_ || moved_.Sectors() == 0) return Common::NoError;
  // The moves reading [first, first + count) write [first + delta, ...),
  // cut at sector 0 (a write that begins less than a shift down from the
  // disk's start still covers the sources of the targets past it).
  uint64_t shifted = 0, end = 0;
  if (delta_ < 0) {
    const uint64_t down = uint64_t{0} - static_cast<uint64_t>(delta_);
    if (count > UINT64_MAX - first || first + count <= down) return Common::NoError;
    shifted = first > down ? first - down : 0;
    end = first + count - down;
  } else {
    shifted = first + static_cast<uint64_t>(delta_);
    if (shifted < first) return Common::NoError;
    end = count > UINT64_MAX - shifted ? UINT64_MAX : shifted + count;
  }
  std::vector<std::pair<uint64_t, uint64_t>> reading;
  const std::map<uint64_t, uint64_t>& runs = moved_.Runs();
  auto run = runs.upper_bound(shifted);
  if (run != runs.begin() && std::prev(run)->second > shifted) --run;
  for (; run != runs.end() && run->first < end; ++run) {
    ++moveSteps_;
    const uint64_t from = std::max(run->first, shifted);
    const uint64_t to = std::min(run->second, end);
    if (from < to) reading.emplace_back(from, to - from);
  }
  for (const auto& run : reading) {
    for (uint64_t done = 0; done < run.second;) {
      const uint64_t n = std::min(PieceSectors(sectorSize_), run.second - done);
      Room(source_, n * sectorSize_);
      const uint64_t target = run.first + done;
      const Common::Error read = ReadDisk(device, target - static_cast<uint64_t>(delta_), source_.data(), n);
      if (read.Failed()) return read;
      const Common::Error held = Hold(target, n, source_.data());
      if (held.Failed()) return held;
      done += n;
    }
  }
  return Common::NoError;
}

Common::Error Overlay::Read(SimpleDisk& device, uint64_t first, uint8_t* buffer, uint64_t count) {
  if (moved_.Sectors() == 0) return ReadUnmoved(device, first, buffer, count);
  for (uint64_t done = 0; done < count;) {
    bool inside = false;
    const uint64_t n = moved_.Span(first + done, count - done, inside);
    uint8_t* bytes = buffer + done * sectorSize_;
    const uint64_t source = first + done - static_cast<uint64_t>(delta_);
    const Common::Error read =
        inside ? ReadDisk(device, source, bytes, n, true) : ReadUnmoved(device, first + done, bytes, n);
    if (read.Failed()) return read;
    if (inside) NoteRead(source, n);
    done += n;
  }
  return Common::NoError;
}

Common::Error Overlay::ReadUnmoved(SimpleDisk& device, uint64_t first, uint8_t* buffer, uint64_t count) {
  std::vector<HeldRuns::Piece> pieces = held_.Within(first, count);
  const std::vector<HeldRuns::Piece> referred = refs_.Within(first, count);
  const std::vector<HeldRuns::Piece> filled = fills_.Within(first, count);
  const std::vector<PatchRuns::Piece> patched = patches_.Within(first, count);
  if (pieces.empty() && referred.empty() && filled.empty() && patched.empty()) {
    const Common::Error read = ReadDisk(device, first, buffer, count, true);
    if (!read.Failed()) NoteRead(first, count);
    return read;
  }
  // A piece's kind is told by its place in the list: held, referred, filled.
  const size_t held = pieces.size();
  pieces.insert(pieces.end(), referred.begin(), referred.end());
  const size_t references = pieces.size();
  pieces.insert(pieces.end(), filled.begin(), filled.end());
  const size_t fills = pieces.size();
  for (const PatchRuns::Piece& patch : patched) pieces.push_back(HeldRuns::Piece{patch.first, patch.count, 0});
  std::vector<size_t> order(pieces.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return pieces[a].first < pieces[b].first; });
  uint64_t at = first;
  const auto direct = [&](uint64_t to) -> Common::Error {
    if (to <= at) return Common::NoError;
    const Common::Error read = ReadDisk(device, at, buffer + (at - first) * sectorSize_, to - at, true);
    if (!read.Failed()) NoteRead(at, to - at);
    return read;
  };
  for (const size_t i : order) {
    const HeldRuns::Piece& piece = pieces[i];
    const Common::Error gap = direct(piece.first);
    if (gap.Failed()) return gap;
    uint8_t* bytes = buffer + (piece.first - first) * sectorSize_;
    if (i >= fills) {
      // The disk's bytes with the changes on them.
      const PatchRuns::Piece& patch = patched[i - fills];
      const Common::Error read = ReadDisk(device, patch.first, bytes, patch.count, true);
      if (read.Failed()) return read;
      uint64_t size = 0;
      for (const Common::Resume::Change& change : patch.changes) size += change.length;
      patched_.resize(static_cast<size_t>(size));
      try {
        spill_.Read(patch.dataOffset, patched_.data(), size);
      } catch (const Common::Error& error) {
        return Spilled(error);
      }
      uint64_t used = 0;
      for (const Common::Resume::Change& change : patch.changes) {
        std::memcpy(bytes + change.offset, patched_.data() + used, change.length);
        used += change.length;
      }
      NoteRead(kNoSource, piece.count);
    } else if (i >= references) {
      std::memset(bytes, static_cast<int>(piece.dataOffset), static_cast<size_t>(piece.count * sectorSize_));
      NoteRead(kNoSource, piece.count);
    } else if (i >= held) {
      const Common::Error read = ReadDisk(device, piece.dataOffset, bytes, piece.count, true);
      if (read.Failed()) return read;
      NoteRead(piece.dataOffset, piece.count);
    } else {
      try {
        spill_.Read(piece.dataOffset, bytes, piece.count * sectorSize_);
      } catch (const Common::Error& error) {
        return Spilled(error);
      }
      NoteRead(kNoSource, piece.count);
    }
    at = piece.first + piece.count;
  }
  return direct(first + count);
}

Common::Error Overlay::ReadDisk(SimpleDisk& device, uint64_t first, uint8_t* buffer, uint64_t count, bool asked) {
  // Outside a shift a read larger than any compared write is data on its
  // way elsewhere (a shrink's clusters leaving the end): copying it costs
  // more than reading it again ever could.
  const uint64_t bytes = count * sectorSize_;
  const bool remember = bytes <= kRememberedLookBytes || (asked && (moving_ || bytes <= kCompareBytes));
  return known_.Read(device, first, buffer, count, remember);
}

void Overlay::KeepDiskBytes(std::vector<KeptRead> reads) {
  std::lock_guard<std::mutex> guard(mutex_);
  for (KeptRead& read : reads) known_.Keep(read.first, std::move(read.bytes));
}

void Overlay::WidenWhenHeld(uint64_t first, uint64_t count, uint64_t threshold, Widening widen) {
  std::lock_guard<std::mutex> guard(mutex_);
  widen_ = std::move(widen);
  widenFirst_ = first;
  widenEnd_ = count > UINT64_MAX - first ? UINT64_MAX : first + count;
  widenLeft_ = threshold;
}

void Overlay::WidenNow() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!widen_ || widenFirst_ == widenEnd_) return;
  widenLeft_ = 0;
  (void)Widened(widenFirst_, 1);
}

bool Overlay::Widened(uint64_t first, uint64_t count) {
  if (!widen_) return false;
  const uint64_t end = count > UINT64_MAX - first ? UINT64_MAX : first + count;
  const uint64_t from = std::max(first, widenFirst_), to = std::min(end, widenEnd_);
  const uint64_t inside = to > from ? to - from : 0;
  if (inside <= widenLeft_) {
    widenLeft_ -= inside;
    return false;
  }
  const Widening widen = std::move(widen_);
  widen_ = nullptr;
  std::vector<KeptRead> kept;
  SectorSet more;
  try {
    more = widen(kept);
  } catch (...) {
    // A request to the disk throws nothing: every sector there stays held.
    return false;
  }
  if (more.Sectors() == 0) return false;
  for (const auto& run : more.Runs()) safe_.Add(run.first, run.second - run.first);
  for (const auto& run : late_.Runs()) safe_.Remove(run.first, run.second - run.first);
  // Read before any write could reach those sectors straight.
  for (KeptRead& read : kept) known_.Keep(read.first, std::move(read.bytes));
  return true;
}

void Overlay::RememberReads(uint64_t bytes) {
  std::lock_guard<std::mutex> guard(mutex_);
  known_.RememberReads(bytes);
}

void Overlay::ForgetDiskBytes() {
  std::lock_guard<std::mutex> guard(mutex_);
  // Cleared at once, not forgotten piece by piece from the oldest.
  known_.Clear();
  known_.RememberReads(0);
}

Common::Error Overlay::ReadKnown(SimpleDisk& device, uint64_t first, void* buffer, uint64_t count) {
  std::lock_guard<std::mutex> guard(mutex_);
  return known_.Read(device, first, static_cast<uint8_t*>(buffer), count, false);
}

Common::Error Overlay::WriteDropping(SimpleDisk& device, uint64_t first, const void* buffer, uint64_t count) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    known_.Drop(first, count);
  }
  return device.IoOp(DiskOp::Write, first, const_cast<void*>(buffer), count);
}

Common::Error Overlay::ZeroDropping(SimpleDisk& device, uint64_t first, uint64_t count) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    known_.Drop(first, count);
  }
  return device.ZeroSectors(first, count);
}

void Overlay::NoteRead(uint64_t physical, uint64_t count) {
  if (!moving_ || count == 0) return;
  if (wroteSinceRead_) {
    history_.clear();
    historyUsed_ = 0;
    historyTotal_ = 0;
    wroteSinceRead_ = false;
  }
  historyTotal_ = count > UINT64_MAX - historyTotal_ ? UINT64_MAX : historyTotal_ + count;
  if (history_.size() >= kHistoryPieces) physical = kNoSource;
  if (!history_.empty()) {
    std::pair<uint64_t, uint64_t>& last = history_.back();
    const bool joins = last.first == kNoSource ? physical == kNoSource
                                               : physical != kNoSource && last.first + last.second == physical;
    if (joins) {
      last.second += count;
      return;
    }
  }
  history_.emplace_back(physical, count);
}

Common::Error Overlay::HoldOrRefer(SimpleDisk& device, uint64_t first, uint64_t count, const uint8_t* bytes,
                                   uint64_t position, const uint8_t* disk, bool again) {
  // What does not match at the write's place among the reads may match at
  // the other one.
  const auto hold = [&](uint64_t target, uint64_t n, const uint8_t* held) {
    const uint8_t* under = disk == nullptr ? nullptr : disk + (target - first) * sectorSize_;
    if (!again || writeTail_ == kNoSource) return Hold(target, n, held, under);
    return HoldOrRefer(device, target, n, held, writeTail_ + (position + (target - first) - writeFrom_), under,
                       false);
  };
  const uint64_t sectors = device.GetMaxAbsSector() + 1;
  uint64_t done = 0, begin = 0;
  for (const auto& piece : history_) {
    if (done == count) break;
    const uint64_t end = begin + piece.second;
    const uint64_t from = position + done;
    if (end <= from) {
      begin = end;
      continue;
    }
    const uint64_t n = std::min(end, position + count) - from;
    const uint64_t source = piece.first == kNoSource ? kNoSource : piece.first + (from - begin);
    begin = end;
    if (source == kNoSource || source >= sectors || n > sectors - source) {
      const Common::Error held = hold(first + done, n, bytes + done * sectorSize_);
      if (held.Failed()) return held;
      done += n;
      continue;
    }
    // Only what the disk holds there now is a reference: the direct
    // writes that would change it hold it first.
    for (uint64_t part = 0; part < n;) {
      const uint64_t m = std::min(PieceSectors(sectorSize_), n - part);
      referenced_.resize(static_cast<size_t>(m * sectorSize_));
      const bool read = !ReadDisk(device, source + part, referenced_.data(), m).Failed();
      const uint8_t* wanted = bytes + (done + part) * sectorSize_;
      // A sector of one value is a fill rather than a reference (as above).
      const auto same = [&](uint64_t at) {
        const uint8_t* w = wanted + at * sectorSize_;
        return read && std::memcmp(referenced_.data() + at * sectorSize_, w, sectorSize_) == 0 &&
               !(filling_ && Uniform(w, sectorSize_));
      };
      for (uint64_t at = 0; at < m;) {
        const bool k = same(at);
        uint64_t run = 1;
        while (at + run < m && same(at + run) == k) ++run;
        const uint64_t target = first + done + part + at;
        if (k) {
          Forget(target, run);
          moved_.Remove(target, run);
          refs_.Put(target, run, source + part + at);
        } else {
          const Common::Error held = hold(target, run, wanted + at * sectorSize_);
          if (held.Failed()) return held;
        }
        at += run;
      }
      part += m;
    }
    done += n;
  }
  if (done < count) return hold(first + done, count - done, bytes + done * sectorSize_);
  return Common::NoError;
}

Common::Error Overlay::KeepReferenced(SimpleDisk& device, uint64_t first, uint64_t count) {
  // The references reading [first, first + count) are held as the bytes
  // they read there, which ends them.
  for (const HeldRuns::Piece& ref : refs_.Reading(first, count)) {
    for (uint64_t done = 0; done < ref.count;) {
      const uint64_t n = std::min(PieceSectors(sectorSize_), ref.count - done);
      referenced_.resize(static_cast<size_t>(n * sectorSize_));
      const Common::Error read = ReadDisk(device, ref.dataOffset + done, referenced_.data(), n);
      if (read.Failed()) return read;
      const Common::Error held = Hold(ref.first + done, n, referenced_.data());
      if (held.Failed()) return held;
      done += n;
    }
  }
  return Common::NoError;
}

void Overlay::Forget(uint64_t first, uint64_t count) {
  // A move's target the safe set took in later (WidenWhenHeld) is written
  // straight now: the replay must not carry the source over it.
  moved_.Remove(first, count);
  held_.Drop(first, count);
  patches_.Drop(first, count);
  refs_.Drop(first, count);
  fills_.Drop(first, count);
}

void Overlay::KeepFills() {
  std::lock_guard<std::mutex> guard(mutex_);
  filling_ = true;
}

std::vector<Common::Resume::Fill> Overlay::Fills() const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<Common::Resume::Fill> fills;
  for (const HeldRuns::Piece& piece : fills_.All())
    fills.push_back(Common::Resume::Fill{piece.first, piece.count, static_cast<uint8_t>(piece.dataOffset)});
  return fills;
}

void Overlay::KeepPatches() {
  std::lock_guard<std::mutex> guard(mutex_);
  patching_ = true;
}

std::vector<Common::Resume::Patch> Overlay::Patches(size_t* late) const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<Common::Resume::Patch> first, then;
  for (PatchRuns::Piece rest : patches_.All()) {
    // Cut where the late set begins or ends, as the runs are.
    while (rest.count != 0) {
      bool inside = false;
      const uint64_t n = late_.Span(rest.first, rest.count, inside);
      std::pair<PatchRuns::Piece, PatchRuns::Piece> parts = PatchRuns::Cut(rest, n, sectorSize_);
      if (!parts.first.changes.empty()) (inside ? first : then).push_back(std::move(parts.first));
      rest = std::move(parts.second);
    }
  }
  JoinNeighbours(first, sectorSize_);
  JoinNeighbours(then, sectorSize_);
  if (late != nullptr) *late = first.size();
  first.insert(first.end(), std::make_move_iterator(then.begin()), std::make_move_iterator(then.end()));
  return first;
}

std::vector<Common::Resume::Move> Overlay::SettleReferences(SimpleDisk& device, uint64_t batchSectors) {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<Common::Resume::Move> moves;
  if (refs_.Size() == 0) return moves;
  // What the replay reads: a reference whose target lies there would
  // change it before (or, redone after a cut, after) it is read.
  SectorSet reads;
  const std::vector<HeldRuns::Piece> refs = refs_.All();
  for (const HeldRuns::Piece& piece : refs) reads.Add(piece.dataOffset, piece.count);
  for (const auto& run : moved_.Runs()) reads.Add(run.first - static_cast<uint64_t>(delta_), run.second - run.first);
  const uint64_t batch = std::max<uint64_t>(batchSectors, 1);
  uint64_t inBatch = 0;
  for (const HeldRuns::Piece& piece : refs) {
    bool inside = false;
    if (reads.Span(piece.first, piece.count, inside) != piece.count || inside) {
      for (uint64_t done = 0; done < piece.count;) {
        const uint64_t n = std::min(PieceSectors(sectorSize_), piece.count - done);
        referenced_.resize(static_cast<size_t>(n * sectorSize_));
        Common::Error failed = ReadDisk(device, piece.dataOffset + done, referenced_.data(), n);
        if (!failed.Failed()) failed = Hold(piece.first + done, n, referenced_.data());
        if (failed.Failed()) Error::Throw(failed);
        done += n;
      }
      continue;
    }
    for (uint64_t done = 0; done < piece.count;) {
      if (inBatch == batch) {
        moves.back().barrier = true;
        inBatch = 0;
      }
      const uint64_t n = std::min(piece.count - done, batch - inBatch);
      moves.push_back(Common::Resume::Move{piece.first + done, piece.dataOffset + done, n, false});
      inBatch += n;
      done += n;
    }
  }
  if (!moves.empty()) moves.back().barrier = true;
  return moves;
}

uint64_t Overlay::ReferencedSectors() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return refs_.Sectors();
}

uint64_t Overlay::SourceSteps() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return moveSteps_ + refs_.SourceSteps();
}

Common::Error Overlay::Flush(SimpleDisk& device) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (barriers_ == Barriers::kAtCommit || !unflushed_) return Common::NoError;
  const Common::Error flushed = device.IoOp(DiskOp::Flush, 0, nullptr, 0);
  if (!flushed.Failed()) unflushed_ = false;
  return flushed;
}

Common::Error Overlay::IoOp(SimpleDisk& device, DiskOp op, uint64_t first, void* buffer, uint64_t count) {
  if (op == DiskOp::Flush) return Flush(device);
  if (op != DiskOp::Read && op != DiskOp::Write) return device.IoOp(op, first, buffer, count);
  if (count > UINT64_MAX - first)
    return SectorIo::MakeError(COMMON_LINE_TAG, SectorIo::Codes::kInvalidParameter,
                               SectorIo::Messages::kInvalidParameter);
  std::lock_guard<std::mutex> guard(mutex_);
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  return op == DiskOp::Read ? Read(device, first, bytes, count) : Write(device, first, bytes, count);
}

Common::Error Overlay::ZeroSectors(SimpleDisk& device, uint64_t first, uint64_t count) {
  if (count > UINT64_MAX - first)
    return SectorIo::MakeError(COMMON_LINE_TAG, SectorIo::Codes::kInvalidParameter,
                               SectorIo::Messages::kInvalidParameter);
  std::lock_guard<std::mutex> guard(mutex_);
  for (uint64_t done = 0; done < count;) {
    bool inside = false;
    const uint64_t n = safe_.Span(first + done, count - done, inside);
    if (inside) {
      unflushed_ = true;
      Common::Error kept = KeepSources(device, first + done, n);
      if (!kept.Failed()) kept = KeepReferenced(device, first + done, n);
      if (kept.Failed()) return kept;
      known_.Drop(first + done, n);
      const Common::Error zeroed = device.ZeroSectors(first + done, n);
      if (zeroed.Failed()) return zeroed;
      Forget(first + done, n);
      direct_ += n;
    } else {
      if (Widened(first + done, n)) continue;
      const Common::Error held = HoldZeros(device, first + done, n);
      if (held.Failed()) return held;
    }
    done += n;
  }
  return Common::NoError;
}

void Overlay::HoldBack(uint64_t first, uint64_t count) {
  if (count == 0) return;
  count = std::min(count, UINT64_MAX - first);
  std::lock_guard<std::mutex> guard(mutex_);
  safe_.Remove(first, count);
  late_.Add(first, count);
}

std::vector<Common::Resume::Run> Overlay::Runs(size_t* late) const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<Common::Resume::Run> first, then;
  for (const HeldRuns::Piece& piece : held_.All()) {
    // A piece is cut where the late set begins or ends.
    for (uint64_t done = 0; done < piece.count;) {
      bool inside = false;
      const uint64_t n = late_.Span(piece.first + done, piece.count - done, inside);
      Common::Resume::Run run;
      run.first = piece.first + done;
      run.count = n;
      run.dataOffset = piece.dataOffset + done * sectorSize_;
      (inside ? first : then).push_back(run);
      done += n;
    }
  }
  if (late != nullptr) *late = first.size();
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

void Overlay::MoveBy(int64_t delta) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Moves already kept follow their own shift.
  if (moved_.Sectors() != 0 || delta == 0) return;
  moving_ = true;
  delta_ = delta;
}

std::vector<std::pair<uint64_t, uint64_t>> Overlay::MovedRuns() const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  runs.reserve(moved_.Runs().size());
  for (const auto& run : moved_.Runs()) runs.emplace_back(run.first, run.second - run.first);
  return runs;
}

int64_t Overlay::MoveDelta() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return delta_;
}

uint64_t Overlay::MovedSectors() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return moved_.Sectors();
}

uint64_t Overlay::HeldSectors() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return held_.Sectors() + fills_.Sectors() + patches_.Sectors();
}

uint64_t Overlay::DirectSectors() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return direct_;
}

bool Overlay::Unflushed() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return unflushed_;
}

Common::Error Overlay::Failure() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return failure_;
}

namespace {

using StorageKey = std::tuple<uint32_t, uint64_t, uint64_t, uint64_t>;

StorageKey KeyOf(const SectorOrigin& storage) {
  return StorageKey(static_cast<uint32_t>(storage.kind), storage.first, storage.second, storage.byte);
}

std::atomic<uint64_t> moveBatchBytes{0};

uint64_t MoveBatchBytes() {
  const uint64_t set = moveBatchBytes.load(std::memory_order_relaxed);
  return set != 0 ? set : kMoveBatchBytes;
}

struct Table {
  std::mutex mutex;
  std::map<StorageKey, std::shared_ptr<Overlay>> overlays;
  std::atomic<size_t> count{0};
  CompletionObserver observer;
};

Table& TheTable() {
  static Table* table = new Table();
  return *table;
}

}  // namespace

void Attach(const SectorOrigin& storage, const std::shared_ptr<Overlay>& overlay) {
  Table& table = TheTable();
  std::lock_guard<std::mutex> guard(table.mutex);
  if (!table.overlays.emplace(KeyOf(storage), overlay).second)
    Error::Throw(COMMON_LINE_TAG, Codes::kAlreadyHeld, Common::Msg(Messages::kAlreadyHeld));
  table.count.store(table.overlays.size(), std::memory_order_release);
}

void Detach(const SectorOrigin& storage) noexcept {
  Table& table = TheTable();
  std::lock_guard<std::mutex> guard(table.mutex);
  table.overlays.erase(KeyOf(storage));
  table.count.store(table.overlays.size(), std::memory_order_release);
}

std::shared_ptr<Overlay> Find(const SectorOrigin& storage) {
  Table& table = TheTable();
  if (table.count.load(std::memory_order_acquire) == 0) return nullptr;
  std::lock_guard<std::mutex> guard(table.mutex);
  const auto found = table.overlays.find(KeyOf(storage));
  return found == table.overlays.end() ? nullptr : found->second;
}

void SetMoveBatchBytes(uint64_t bytes) noexcept { moveBatchBytes.store(bytes, std::memory_order_relaxed); }

bool IsAttached(const SectorOrigin& storage) { return Find(storage) != nullptr; }

bool AnyAttached() noexcept { return TheTable().count.load(std::memory_order_acquire) != 0; }

HeldChange::HeldChange(const std::string& folder, const std::string& name, uint32_t version)
    : spill_(writer_), version_(version) {
  writer_.Begin(folder, name, version);
}

bool HeldChange::MoveBy(const SectorOrigin& storage, int64_t delta) {
  if (version_ < Common::Resume::kMoveVersion || moving_ || delta == 0) return false;
  for (const Held& held : held_) {
    if (KeyOf(held.storage) != KeyOf(storage)) continue;
    held.overlay->MoveBy(delta);
    moving_ = true;
    return true;
  }
  return false;
}

HeldChange::~HeldChange() {
  if (done_) return;
  Release();
  writer_.Discard();
}

void HeldChange::Release(bool keepKnown) noexcept {
  for (const Held& held : held_) {
    Detach(held.storage);
    if (!keepKnown) held.overlay->ForgetDiskBytes();
  }
  held_.clear();
}

void HeldChange::Hold(const WiseObject<SimpleDisk>& device, SectorSet safe, const Common::Resume::Disk& entry,
                      std::vector<KeptRead> kept) {
  Held held;
  held.device = device;
  held.storage = device->GetOrigin();
  held.overlay = std::make_shared<Overlay>(spill_, std::move(safe), device->GetSectorSize(), Barriers::kAtCommit);
  if (version_ >= Common::Resume::kFillVersion) held.overlay->KeepFills();
  if (version_ >= Common::Resume::kPatchVersion) held.overlay->KeepPatches();
  held.overlay->KeepDiskBytes(std::move(kept));
  held.overlay->RememberReads(kRememberedReadBytes);
  held.entry = entry;
  Attach(held.storage, held.overlay);
  held_.push_back(held);
}

bool HeldChange::WidenWhenHeld(const SectorOrigin& storage, uint64_t first, uint64_t count, uint64_t threshold,
                               Overlay::Widening widen) {
  for (Held& held : held_) {
    if (KeyOf(held.storage) != KeyOf(storage)) continue;
    held.overlay->WidenWhenHeld(first, count, threshold, std::move(widen));
    return true;
  }
  return false;
}

void HeldChange::WidenNow(const SectorOrigin& storage) {
  for (Held& held : held_)
    if (KeyOf(held.storage) == KeyOf(storage)) held.overlay->WidenNow();
}

uint64_t HeldChange::HeldSectors() const {
  uint64_t sum = 0;
  for (const Held& held : held_) sum += held.overlay->HeldSectors();
  return sum;
}

uint64_t HeldChange::DirectSectors() const {
  uint64_t sum = 0;
  for (const Held& held : held_) sum += held.overlay->DirectSectors();
  return sum;
}

namespace {

[[noreturn]] void ThrowUnfinished(const std::string& path, const Common::Error& reason) {
  FormatMessage text(Common::Msg(Messages::kUnfinished));
  text << Common::ToUtf16(path);
  Common::Error error(COMMON_LINE_TAG, Codes::kUnfinished, text.Text().c_str());
  error.SetReason(reason);
  Error::Throw(error);
}

}  // namespace

void HeldChange::Commit(Common::Resume::Record header) {
  if (done_) return;
  // Nothing completes over a write the record could not keep, nor before
  // every direct write is behind a barrier.
  for (const Held& held : held_) {
    const Common::Error failure = held.overlay->Failure();
    if (failure.Failed()) Error::Throw(failure);
  }
  // A disk nothing reached and none of whose sectors the record holds has
  // nothing to flush; one that takes only held-back sectors is flushed all
  // the same, so that a disk that cannot flush fails before the record is
  // complete.
  const auto barriers = [this] {
    for (const Held& held : held_) {
      if (!held.overlay->Unflushed() && held.overlay->HeldSectors() == 0 && held.overlay->MovedSectors() == 0 &&
          held.overlay->ReferencedSectors() == 0)
        continue;
      const Common::Error flushed = FlushWrites(*held.device);
      if (flushed.Failed()) Error::Throw(flushed);
    }
  };
  header.disks.clear();
  header.version = version_;
  std::vector<const Held*> written;
  std::vector<size_t> late, latePatches;
  for (const Held& held : held_) {
    Common::Resume::Disk entry = held.entry;
    size_t count = 0, patchCount = 0;
    const uint64_t batch = std::max<uint64_t>(MoveBatchBytes() / held.device->GetSectorSize(), 1);
    // The references first: they read sectors the moves and the runs may
    // write. Those that cannot go first join the runs.
    entry.moves = held.overlay->SettleReferences(*held.device, batch);
    entry.runs = held.overlay->Runs(&count);
    const std::vector<Common::Resume::Move> moves =
        Common::Resume::PlanMoves(held.overlay->MovedRuns(), held.overlay->MoveDelta(), batch);
    // The last references share the first moves' barrier where those
    // write none of their sources: one barrier and mark fewer.
    if (!entry.moves.empty() && !moves.empty()) {
      SectorSet sources;
      for (auto it = entry.moves.rbegin(); it != entry.moves.rend() && (it == entry.moves.rbegin() || !it->barrier); ++it)
        sources.Add(it->source, it->count);
      bool apart = true;
      for (size_t i = 0; apart && i < moves.size(); ++i) {
        bool inside = false;
        apart = sources.Span(moves[i].target, moves[i].count, inside) == moves[i].count && !inside;
        if (moves[i].barrier) break;
      }
      if (apart) entry.moves.back().barrier = false;
    }
    entry.moves.insert(entry.moves.end(), moves.begin(), moves.end());
    entry.fills = held.overlay->Fills();
    entry.patches = held.overlay->Patches(&patchCount);
    if (entry.runs.empty() && entry.moves.empty() && entry.fills.empty() && entry.patches.empty()) continue;
    header.disks.push_back(entry);
    written.push_back(&held);
    late.push_back(count);
    latePatches.push_back(patchCount);
  }
  if (header.disks.empty()) {
    barriers();
    done_ = true;
    Release();
    writer_.Discard();
    return;
  }
  const std::string path = writer_.Complete(header, barriers);
  done_ = true;
  // The held-back sectors go on the disks as a resume after a cut would
  // put them there: from the complete record, which the part file was.
  std::vector<WiseObject<SimpleDisk>> devices;
  std::vector<std::shared_ptr<Overlay>> overlays;
  for (const Held* held : written) {
    devices.push_back(held->device);
    overlays.push_back(held->overlay);
  }
  // The moves read their sources from what the change read of them: the
  // commit still holds the disks and the replay's own writes drop what
  // they reach, so that is the disk's newest bytes. It goes when the
  // replay ends, however it ends.
  struct Forgetting {
    std::vector<std::shared_ptr<Overlay>> all;
    ~Forgetting() {
      for (const std::shared_ptr<Overlay>& overlay : all) overlay->ForgetDiskBytes();
    }
  } forgetting;
  for (const Held& held : held_) forgetting.all.push_back(held.overlay);
  Release(true);
  NotifyCompleted(path);
  // The moves first (each batch behind a barrier and the mark), then what
  // was held back late (a copy's target's first and last sectors) on
  // every disk, behind a barrier, before the rest: the table that lists
  // the target goes last.
  // With nothing held back late, a disk's moves and runs go in one pass,
  // which shares what barriers it can.
  const auto some = [](size_t n) { return n != 0; };
  const bool anyLate =
      std::any_of(late.begin(), late.end(), some) || std::any_of(latePatches.begin(), latePatches.end(), some);
  for (bool lateRuns : {true, false}) {
    if (lateRuns && !anyLate) continue;
    for (size_t i = 0; i < devices.size(); ++i) {
      Common::Resume::Disk part = header.disks[i];
      const auto split = part.runs.begin() + static_cast<std::ptrdiff_t>(late[i]);
      const auto patchSplit = part.patches.begin() + static_cast<std::ptrdiff_t>(latePatches[i]);
      if (!anyLate) {
        // The whole disk.
      } else if (lateRuns) {
        part.runs.erase(split, part.runs.end());
        part.patches.erase(patchSplit, part.patches.end());
        part.fills.clear();
      } else {
        part.runs.erase(part.runs.begin(), split);
        part.patches.erase(part.patches.begin(), patchSplit);
        part.moves.clear();
      }
      if (part.runs.empty() && part.moves.empty() && part.fills.empty() && part.patches.empty()) continue;
      SimpleDisk& device = *devices[i];
      Overlay& overlay = *overlays[i];
      const Common::Error replayed = Common::Resume::ReplayDisk(
          path, part,
          [&device, &overlay](uint64_t first, uint64_t count, const void* bytes) {
            return overlay.WriteDropping(device, first, bytes, count);
          },
          [&device] { return FlushWrites(device); },
          [&device, &overlay](uint64_t first, uint64_t count, void* bytes) {
            return overlay.ReadKnown(device, first, bytes, count);
          },
          true,
          [&device, &overlay](uint64_t first, uint64_t count) { return overlay.ZeroDropping(device, first, count); });
      if (replayed.Failed()) ThrowUnfinished(path, replayed);
    }
  }
  // Every disk is behind its last barrier: a record a cut brings back now
  // replays to nothing, and is known finished by that. The folder's flush
  // waits for the next write to any disk (the gate's).
  const Common::Error removed = Common::Resume::DropRecord(path);
  if (removed.Failed()) ThrowUnfinished(path, removed);
}

Common::Resume::Disk DiskEntryOf(SimpleDisk& device) {
  const SectorOrigin storage = device.GetOrigin();
  Common::Resume::Disk entry;
  entry.originKind = static_cast<uint32_t>(storage.kind);
  entry.originFirst = storage.first;
  entry.originSecond = storage.second;
  entry.sectorSize = device.GetSectorSize();
  entry.sectorCount = device.GetMaxAbsSector() + 1;
  return entry;
}

void SetCompletionObserver(CompletionObserver observer) {
  Table& table = TheTable();
  std::lock_guard<std::mutex> guard(table.mutex);
  table.observer = std::move(observer);
}

void NotifyCompleted(const std::string& recordPath) {
  CompletionObserver observer;
  {
    Table& table = TheTable();
    std::lock_guard<std::mutex> guard(table.mutex);
    observer = table.observer;
  }
  if (!observer) return;
  // What the observer does is its own affair: the change goes on.
  try {
    observer(recordPath);
  } catch (...) {
  }
}

GateDisk::GateDisk(const WeakObject<SimpleDisk>& inner) : inner_(inner) {
  const WiseObject<SimpleDisk> device = inner.Lock();
  if (!device)
    Error::Throw(COMMON_LINE_TAG, SectorIo::Codes::kDiskNotFound, Common::Msg(SectorIo::Messages::kDiskNotFound));
  SetGeometry(device->GetSectorSize(), device->GetMaxAbsSector(), *device->GetMaxLocus());
}

uint32_t GateDisk::GetSectorSize() const {
  const WiseObject<SimpleDisk> device = inner_.Lock();
  return device ? device->GetSectorSize() : SimpleDisk::GetSectorSize();
}

uint64_t GateDisk::GetMaxAbsSector() const {
  const WiseObject<SimpleDisk> device = inner_.Lock();
  return device ? device->GetMaxAbsSector() : SimpleDisk::GetMaxAbsSector();
}

const Locus* GateDisk::GetMaxLocus() const {
  const WiseObject<SimpleDisk> device = inner_.Lock();
  return device ? device->GetMaxLocus() : SimpleDisk::GetMaxLocus();
}

namespace {

// A record dropped without its folder's flush must not come back after a
// cut over writes made since: they go only once the removal holds.
Common::Error FlushRemovalsBeforeWrite() {
  if (!Common::Resume::RemovalsUnflushed()) return Common::NoError;
  return Common::Resume::FlushRemovals();
}

}  // namespace

Common::Error GateDisk::IoOp(DiskOp op, uint64_t first, void* buffer, uint64_t count) {
  const WiseObject<SimpleDisk> device = inner_.Lock();
  if (!device)
    return SectorIo::MakeError(COMMON_LINE_TAG, SectorIo::Codes::kDiskNotFound, SectorIo::Messages::kDiskNotFound);
  if (op == DiskOp::Write) {
    const Common::Error flushed = FlushRemovalsBeforeWrite();
    if (flushed.Failed()) return flushed;
  }
  // The storage is asked only while some change holds writes back.
  if (AnyAttached())
    if (const std::shared_ptr<Overlay> overlay = Find(device->GetOrigin()))
      return overlay->IoOp(*device, op, first, buffer, count);
  return device->IoOp(op, first, buffer, count);
}

Common::Error GateDisk::ZeroSectors(uint64_t first, uint64_t count) {
  const WiseObject<SimpleDisk> device = inner_.Lock();
  if (!device)
    return SectorIo::MakeError(COMMON_LINE_TAG, SectorIo::Codes::kDiskNotFound, SectorIo::Messages::kDiskNotFound);
  const Common::Error flushed = FlushRemovalsBeforeWrite();
  if (flushed.Failed()) return flushed;
  if (AnyAttached())
    if (const std::shared_ptr<Overlay> overlay = Find(device->GetOrigin()))
      return overlay->ZeroSectors(*device, first, count);
  return device->ZeroSectors(first, count);
}

SectorOrigin GateDisk::GetOrigin() const noexcept {
  const WiseObject<SimpleDisk> device = inner_.Lock();
  return device ? device->GetOrigin() : SimpleDisk::GetOrigin();
}

}  // namespace HeldBack
}  // namespace Fdisk
