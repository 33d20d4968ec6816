/*
 * Presents a FAT directory as one flat array of 32-byte slots laid over cached disk blocks, and
 * does lookup, creation, removal, renaming and iteration in terms of slot numbers. Names resolve
 * through three maps that are built on first use, then kept in step by IndexAdd and IndexRemove or
 * dropped for a rebuild. Changes are made in the cached blocks and marked with a write class;
 * where one change must land before another, RunStepSync runs between them. Slot numbers also key
 * openFiles and bound the free-slot search hints, so code that moves or frees entries has to keep
 * those right too.
 */
#include "fsdrivers/fat/fat_directory.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <new>

#include "common/endian.h"
#include "common/line_tag.h"
#include "fsdrivers/fat/fat_errors.h"
#include "fsdrivers/fat/fat_file.h"

using FatErrors::Throw;
namespace E = FatEntry;

namespace {

// The largest directory readers agree on: 65,536 entries.
constexpr uint64_t kMaxDirectoryBytes = 65536ull * E::kBytes;
// Short names are stored as 11 bytes padded with spaces, so the dot entries can be compared and
// written as raw bytes.
const uint8_t kDot[11] = {'.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
const uint8_t kDotDot[11] = {'.', '.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

// The label bit has to be clear as well, because long-name pieces carry it and their bytes are
// name text, not a cluster entry.
bool DirectoryMarker(const uint8_t* e, const uint8_t* name) {
  return std::memcmp(e, name, E::kNameBytes) == 0 && (e[E::kAttributes] & E::kDirectory) &&
         !(e[E::kAttributes] & E::kLabel);
}

// When the clock falls outside the years FAT can hold, the entry keeps the time bytes it already
// has.
void StampNow(uint8_t* e) {
  uint16_t date = 0, time = 0;
  uint8_t tens = 0;
  if (!FatTime::FromMs(FatTime::NowMs(), date, time, tens)) return;
  e[E::kCreateTenths] = tens;
  Common::PutLE16(e + E::kCreateTime, time);
  Common::PutLE16(e + E::kCreateDate, date);
  Common::PutLE16(e + E::kAccessDate, date);
  Common::PutLE16(e + E::kWriteTime, time);
  Common::PutLE16(e + E::kWriteDate, date);
}

}  // namespace

// ---- times

uint64_t FatTime::ToMs(uint16_t date, uint16_t time, uint32_t tenMs) {
  // Both words zero mean that no time was recorded, and 0 is passed on as "unknown".
  if (date == 0 && time == 0) return 0;
  std::tm t{};
  // The top seven bits count years from 1980, while tm counts from 1900. Date 0x586F, for example,
  // splits into 44, 3 and 15: tm_year 124, tm_mon 2, tm_mday 15, which is 15 March 2024.
  t.tm_year = (date >> 9) + 80;
  t.tm_mon = ((date >> 5) & 15) - 1;
  t.tm_mday = date & 31;
  t.tm_hour = time >> 11;
  t.tm_min = (time >> 5) & 63;
  t.tm_sec = (time & 31) * 2;
  // FAT stores local time without a zone, so mktime is left to decide whether daylight saving
  // applied on that date.
  t.tm_isdst = -1;
  const std::time_t s = std::mktime(&t);
  if (s < 0) return 0;
  // The time word counts in steps of two seconds; the tenMs count of 10 ms units restores the odd
  // second and the fraction.
  return static_cast<uint64_t>(s) * 1000 + tenMs * 10ull;
}

// Inverse of ToMs, in local time. The outputs are written only when it returns true, so a caller
// must not use them after a false.
bool FatTime::FromMs(uint64_t ms, uint16_t& date, uint16_t& time, uint8_t& tenMs) {
  const std::time_t s = static_cast<std::time_t>(ms / 1000);
  std::tm t{};
  if (!localtime_r(&s, &t)) return false;
  const int year = t.tm_year + 1900;
  // Seven bits of year reach from 1980 to 1980 + 127 = 2107; a year outside that would spill into
  // or out of the field.
  if (year < 1980 || year > 2107) return false;
  date = static_cast<uint16_t>((year - 1980) << 9 | (t.tm_mon + 1) << 5 | t.tm_mday);
  time = static_cast<uint16_t>(t.tm_hour << 11 | t.tm_min << 5 | t.tm_sec / 2);
  // Holds what the two-second steps drop. For 3,450 ms past a minute, the time word stores 1 (two
  // seconds) and this stores 145, and 2,000 + 1,450 gives 3,450 back.
  tenMs = static_cast<uint8_t>((ms % 2000) / 10);
  return true;
}

uint64_t FatTime::NowMs() {
  std::timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

// ---- identifier

FatIdentifier::FatIdentifier(const uint8_t* bytes, std::u16string name) : name_(std::move(name)) {
  // Takes just the leading bytes, so a caller may pass a pointer to a whole directory entry, as
  // GetIdentifier does.
  std::memcpy(bytes_, bytes, sizeof bytes_);
}

file_identifier* FatIdentifier::Clone() const { return new (std::nothrow) FatIdentifier(bytes_, name_); }

// ---- loading

FATDriver::FATDirectory::FATDirectory(FATDriver* driver, uint64_t id)
    : DirectoryObject(driver, id), fat_(driver) {
  const uint32_t s = driver->SectorSize();
  // The root of the smaller FAT kinds lies in a fixed run of sectors just before the data area,
  // not in a cluster chain. It is loaded as a single block and clusters_ stays empty, so code that
  // indexes clusters_ has to test fixedRoot_ first.
  if (id == 0 && driver->GetKind() != Kind::Fat32) {
    fixedRoot_ = true;
    blockSectors_ = driver->RootSectors();
    perBlock_ = s / E::kBytes * driver->RootSectors();
    slots_ = perBlock_;
    blocks_.push_back(driver->GetBlock(driver->FirstDataSector() - driver->RootSectors(), blockSectors_, false));
    return;
  }
  // Id 0 stands for the root on every kind; on FAT32 it is translated here to the root's real
  // first cluster.
  const uint32_t start = id == 0 ? driver->RootCluster() : static_cast<uint32_t>(id);
  blockSectors_ = driver->SectorsPerCluster();
  perBlock_ = s / E::kBytes * driver->SectorsPerCluster();
  // The walk stops after N clusters, so a looping chain ends here.
  for (const ClusterRun& r : driver->ChainRuns(start)) {
    for (uint32_t c = r.first; c < r.end; ++c) {
      clusters_.push_back(c);
      // The limit works out at 2 MiB, but a directory may always have one cluster, even when a
      // single cluster is larger than that. Checking inside the loop also stops a long chain
      // before its blocks are requested.
      if (static_cast<uint64_t>(clusters_.size()) * driver->ClusterBytes() > std::max<uint64_t>(kMaxDirectoryBytes, driver->ClusterBytes()))
        Throw(COMMON_LINE_TAG, Common::kErrFileCorrupted);
    }
  }
  if (clusters_.empty()) Throw(COMMON_LINE_TAG, Common::kErrFileCorrupted);
  // Read as far as it goes; a change would hand that cluster out again.
  if (driver->EndsFree(clusters_.back())) driver->NoteChainEndingFree();
  slots_ = static_cast<uint32_t>(clusters_.size()) * perBlock_;
  blocks_.reserve(clusters_.size());
  // blocks_ and clusters_ run in parallel: blocks_[n] holds the contents of clusters_[n]. Grow
  // adds to and removes from both together.
  for (uint32_t c : clusters_) blocks_.push_back(driver->GetBlock(driver->ClusterSector(c), blockSectors_, false));
  // Any directory but the root must open with "." and "..", and "." must name the cluster the
  // directory was reached by. A damaged entry that points at file data is caught here, before its
  // bytes are taken for entries. Rename also relies on slot 1 being "..".
  if (id != 0) {
    if (slots_ < 2 || !DirectoryMarker(At(0), kDot) || !DirectoryMarker(At(1), kDotDot) ||
        FirstClusterOf(0) != id)
      Throw(COMMON_LINE_TAG, Common::kErrFileCorrupted);
  }
}

FATDriver::FATDirectory::~FATDirectory() = default;

// The caller keeps index below slots_; no bounds are checked here. The pointer leads into the
// cached block, so later changes to the slot show through it, and a copy is needed to keep the old
// bytes.
const uint8_t* FATDriver::FATDirectory::At(uint32_t index) const {
  return blocks_[index / perBlock_].Data() + (index % perBlock_) * E::kBytes;
}

// Writing through this pointer changes only the cached bytes. The caller must follow with
// MarkEntryChanged or MarkBlockChanged for the change to be written out.
uint8_t* FATDriver::FATDirectory::Entry(uint32_t index) {
  return blocks_[index / perBlock_].Data() + (index % perBlock_) * E::kBytes;
}

uint32_t FATDriver::FATDirectory::FirstClusterOf(uint32_t index) const {
  return E::FirstCluster(At(index), fat_->GetKind() == Kind::Fat32);
}

// With 512-byte sectors, slot 18 starts 18 * 32 = 576 bytes into its block, so it lies one sector
// after the block's first.
uint64_t FATDriver::FATDirectory::EntrySector(uint32_t index) const {
  return blocks_[index / perBlock_].First() + (index % perBlock_) * E::kBytes / fat_->SectorSize();
}

// With a filter set, an entry shows if its first cluster is in the filter. Empty files and entries
// naming no cluster have nothing to test and stay visible.
bool FATDriver::FATDirectory::Visible(uint32_t index) const {
  const uint8_t* e = At(index);
  if (!E::VisibleByDefault(e)) return false;
  if (!fat_->HasFilter()) return true;
  if (Common::GetLE32(e + E::kSize) == 0 && !(e[E::kAttributes] & E::kDirectory)) return true;
  const uint32_t c = FirstClusterOf(index);
  if (c < 2) return true;
  // Data clusters are numbered from 2, so 100 filter bits cover clusters 2 to 101; an entry
  // starting at 102 is hidden.
  if (c - 2 >= fat_->FilterBits()) return false;
  return fat_->Filtered(c);
}

// Walks the chain of each live entry to find one that runs into a free cluster. The outcome is
// noted under the directory's first cluster, or 0 for the fixed root, so that later calls can skip
// the walk.
void FATDriver::FATDirectory::CheckChains() {
  const uint32_t self = clusters_.empty() ? 0 : clusters_.front();
  if (fat_->IsKnownSound(self)) return;
  for (uint32_t i = 0; i < slots_ && At(i)[0] != E::kEnd; ++i) {
    const uint8_t* e = At(i);
    // The dot entries name this directory and its parent, walked apart.
    if (e[0] == E::kDeleted || e[0] == '.' || e[E::kAttributes] == E::kLongName || (e[E::kAttributes] & E::kLabel))
      continue;
    const uint32_t first = FirstClusterOf(i);
    if (!fat_->IsDataCluster(first)) continue;
    const std::vector<ClusterRun> runs = fat_->ChainRuns(first);
    // Run ends are exclusive, so end - 1 is the last cluster of the chain.
    if (!runs.empty() && fat_->EndsFree(runs.back().end - 1)) FatErrors::NeedsCheck(COMMON_LINE_TAG);
  }
  fat_->NoteSound(self);
}

// ---- changes to blocks

void FATDriver::FATDirectory::MarkBlockChanged(uint32_t block) {
  uint32_t writeClass = kClassDirectory;
  if (!fixedRoot_) {
    // A cluster given since the last sync lands with the data, before the
    // FAT links it, and so before any entry in it can be seen.
    if (fat_->IsFresh(clusters_[block])) writeClass = kClassData;
  }
  fat_->MarkChanged(blocks_[block], writeClass);
}

void FATDriver::FATDirectory::MarkEntryChanged(uint32_t index) { MarkBlockChanged(index / perBlock_); }

void FATDriver::FATDirectory::Grow() {
  // The fixed root has no chain to extend, and other directories stop at the same size limit the
  // constructor enforces; growing past it would make a directory that could not be loaded again.
  if (fixedRoot_ || static_cast<uint64_t>(slots_ + perBlock_) * E::kBytes >
                        std::max<uint64_t>(kMaxDirectoryBytes, fat_->ClusterBytes()))
    Throw(COMMON_LINE_TAG, Common::kErrFileCreate);
  const uint32_t c = fat_->AllocateCluster(this);
  try {
    FileSystemDriver::BlockRef b = fat_->GetBlock(fat_->ClusterSector(c), blockSectors_, true);
    // A zeroed slot reads as the end marker, so the new cluster holds no entries from the start,
    // whatever it contained before.
    std::memset(b.Data(), 0, static_cast<size_t>(blockSectors_) * fat_->SectorSize());
    blocks_.push_back(b);
  } catch (...) {
    fat_->FreeChain(c);
    throw;
  }
  const uint32_t last = clusters_.back();
  clusters_.push_back(c);
  fat_->MarkFresh(c);
  MarkBlockChanged(static_cast<uint32_t>(blocks_.size() - 1));
  if (fat_->IsFresh(clusters_.front())) {
    // No entry on the disk names this directory yet: the one that will
    // lands with the directories, after every block and chain of it, so
    // its growth needs no sync of its own.
    fat_->Handler().SetEntry(last, c);
    slots_ += perBlock_;
    return;
  }
  // The empty cluster and its end mark land before the link: the two FAT
  // entries may lie in different sectors, and a link landing alone would
  // end the directory in a free cluster.
  try {
    fat_->RunStepSync();
  } catch (...) {
    // slots_ has not been raised yet, so dropping the block and the cluster number puts the
    // directory back exactly as it was.
    blocks_.pop_back();
    clusters_.pop_back();
    // Nothing links it yet.
    fat_->FreeChain(c);
    throw;
  }
  fat_->Handler().SetEntry(last, c);
  // Raised only after the link is set, so no entry can be placed in a cluster the chain does not
  // reach. If the sync below throws, the link and the new slots both stay.
  slots_ += perBlock_;
  // The empty cluster lands linked before any entry goes into it: a link
  // landing in one FAT sector while the chains its entries name wait in
  // another would show entries naming free clusters.
  fat_->RunStepSync();
}

// ---- lookups

void FATDriver::FATDirectory::IndexAdd(uint32_t index) {
  // Without an index there is nothing to keep in step; the next lookup builds it from the slots
  // themselves.
  if (!indexed_) return;
  // No name reaches a corrupt entry: cut short, it would answer for another.
  if (E::ShortNameHoldsNul(At(index))) return;
  ShortSlot& slot = shortIndex_[std::string(reinterpret_cast<const char*>(At(index)), E::kNameBytes)];
  // Damaged volumes can hold one short name twice, so the slot counts its holders and keeps the
  // lowest index. Adding slot 9 and then slot 4 under one name leaves count 2 and index 4.
  if (slot.count++ == 0 || index < slot.index) slot.index = index;
  std::u16string name;
  // An entry is listed in longIndex_ or in shownIndex_, never in both: the second holds the
  // display form of short names that have no long name. IndexRemove must make the same choice to
  // find it again.
  if (E::ReadLongName(*this, index, name) > 0) {
    fat_->NormalizeName(name);
    longIndex_[name] = index;
  } else {
    name = E::DisplayShortName(At(index));
    fat_->NormalizeName(name);
    shownIndex_[name] = index;
  }
}

// Must run before the slot's bytes change, since the keys are worked out from the names still
// stored there.
void FATDriver::FATDirectory::IndexRemove(uint32_t index) {
  if (!indexed_) return;
  auto s = shortIndex_.find(std::string(reinterpret_cast<const char*>(At(index)), E::kNameBytes));
  if (s != shortIndex_.end() && s->second.count > 1) {
    // Which of the others comes first is not kept: the next lookup rebuilds.
    indexed_ = false;
    return;
  }
  // The index is compared before erasing because the slot being removed may never have been
  // indexed, for instance when the filter hides it; the key then belongs to another entry.
  if (s != shortIndex_.end() && s->second.index == index) shortIndex_.erase(s);
  std::u16string name;
  if (E::ReadLongName(*this, index, name) > 0) {
    fat_->NormalizeName(name);
    auto l = longIndex_.find(name);
    if (l != longIndex_.end() && l->second == index) longIndex_.erase(l);
  } else {
    name = E::DisplayShortName(At(index));
    fat_->NormalizeName(name);
    auto d = shownIndex_.find(name);
    if (d != shownIndex_.end() && d->second == index) shownIndex_.erase(d);
  }
}

void FATDriver::FATDirectory::BuildIndex() {
  shortIndex_.clear();
  longIndex_.clear();
  shownIndex_.clear();
  indexed_ = true;
  uint32_t end = 0;
  while (end < slots_ && At(end)[0] != E::kEnd) ++end;
  // From the end down, so that of two equal names the first one wins.
  for (uint32_t i = end; i-- > 0;)
    if (Visible(i)) IndexAdd(i);
}

// Tries the stored short names, then the long names, then the displayed short names. On failure
// index is left untouched, and the search itself does not throw for a missing name, so callers can
// use it as an existence test.
bool FATDriver::FATDirectory::TryFindByName(const std::u16string& name, uint32_t& index) {
  if (!indexed_) BuildIndex();
  uint8_t exact[E::kNameBytes];
  if (E::ExactShortName(name, exact)) {
    auto s = shortIndex_.find(std::string(reinterpret_cast<const char*>(exact), E::kNameBytes));
    if (s != shortIndex_.end()) {
      index = s->second.index;
      return true;
    }
  }
  std::u16string upper = name;
  fat_->NormalizeName(upper);
  auto l = longIndex_.find(upper);
  if (l != longIndex_.end()) {
    index = l->second;
    return true;
  }
  // A short name stored with characters its upper-cased form does not give
  // back (mtools keeps "ß"): found by the name it is listed under.
  auto d = shownIndex_.find(upper);
  if (d == shownIndex_.end()) return false;
  index = d->second;
  return true;
}

uint32_t FATDriver::FATDirectory::FindByName(const std::u16string& name) {
  uint32_t index = 0;
  if (!TryFindByName(name, index)) throw FatErrors::NotFound(COMMON_LINE_TAG);
  return index;
}

uint32_t FATDriver::FATDirectory::FindShortName(const uint8_t* name11) {
  if (!indexed_) BuildIndex();
  auto s = shortIndex_.find(std::string(reinterpret_cast<const char*>(name11), E::kNameBytes));
  if (s == shortIndex_.end()) throw FatErrors::NotFound(COMMON_LINE_TAG);
  return s->second.index;
}

// skip is a slot whose own name does not count, for an entry about to give that name up. A count
// above 1 means some other slot holds it too, even if skip is the first holder.
bool FATDriver::FATDirectory::ShortNameTaken(const uint8_t* name11, uint32_t skip) const {
  if (!indexed_) return Table::ShortNameTaken(name11, skip);
  auto s = shortIndex_.find(std::string(reinterpret_cast<const char*>(name11), E::kNameBytes));
  if (s == shortIndex_.end()) return false;
  return s->second.count > 1 || s->second.index != skip;
}

// ---- entries

uint64_t FATDriver::FATDirectory::FindStretch(uint32_t count, uint32_t& start, bool& atEnd, uint32_t& pad) const {
  // A stretch that fits one block stays in one: its pieces land together,
  // so a cut leaves no long name without its short entry.
  const bool oneBlock = count <= perBlock_;
  uint32_t length = 0;
  start = 0;
  atEnd = false;
  // A search that fits a block begins each block afresh, so it may start
  // at any block known to hold nothing it looks for.
  const bool hinted = oneBlock && count <= kMaxStretch;
  // stretchBlock_ remembers, for each count, the block where the last search for that length ended
  // up. A longer stretch may span blocks and could begin before any remembered one, so it searches
  // from slot 0.
  const uint32_t from = hinted ? static_cast<uint32_t>(std::min<uint64_t>(
                                     static_cast<uint64_t>(stretchBlock_[count]) * perBlock_, slots_))
                               : 0;
  for (uint32_t i = from; i < slots_ && length < count; ++i) {
    if (oneBlock && length > 0 && i % perBlock_ == 0) length = 0;
    const uint8_t b = At(i)[0];
    if (b == E::kEnd) {
      // Deleted slots directly before the end marker join the stretch. With slots 12 and 13
      // deleted and the marker at 14, a request for 3 starts at 12.
      if (length == 0) start = i;
      atEnd = true;
      break;
    }
    if (b == E::kDeleted) {
      if (length++ == 0) start = i;
    } else {
      length = 0;
    }
  }
  if (!atEnd && length < count) {
    // Every slot past the end counts as free.
    if (length == 0) start = slots_;
    atEnd = true;
  }
  pad = start;
  // The hint is taken from pad, not from the start adjusted below. InsertEntries repeats the
  // search after MakeRoom and has to find the same pad again; a hint pointing at the next block
  // would leave the skipped slots holding the end marker, and the new entries behind it would be
  // invisible.
  if (hinted) stretchBlock_[count] = pad / perBlock_;
  if (oneBlock && start % perBlock_ + count > perBlock_) {
    // The slots skipped up to the next block become deleted ones, so the
    // end marker does not hide the entries.
    start = (start / perBlock_ + 1) * perBlock_;
  }
  // Returns the last slot of the stretch, which may lie at or past slots_; the directory then has
  // to grow first. With 16 slots to a block, the marker at 14 and count 3, pad is 14, start moves
  // to 16 and the result is 18.
  return static_cast<uint64_t>(start) + count - 1;
}

// Grows the directory until a stretch of count slots exists, without writing any entry. Callers
// use it to get the failures that come from lack of space over with before they change anything.
void FATDriver::FATDirectory::MakeRoom(uint32_t count) {
  uint32_t start = 0, pad = 0;
  bool atEnd = false;
  const uint64_t last = FindStretch(count, start, atEnd, pad);
  if (last >= slots_ && fixedRoot_) Throw(COMMON_LINE_TAG, Common::kErrFileCreate);
  if (last >= slots_) fat_->CheckWritable();
  while (last >= slots_) Grow();
}

// entries holds whole slots, long-name pieces first and the short entry last; the short entry's
// slot is returned. The stretch is searched for again because MakeRoom reports nothing back.
uint32_t FATDriver::FATDirectory::InsertEntries(const std::vector<uint8_t>& entries) {
  const uint32_t count = static_cast<uint32_t>(entries.size() / E::kBytes);
  MakeRoom(count);
  uint32_t start = 0, pad = 0;
  bool atEnd = false;
  const uint64_t last = FindStretch(count, start, atEnd, pad);
  fat_->CheckWritable();
  for (uint32_t k = pad; k < start; ++k) {
    if (At(k)[0] != E::kEnd) continue;
    std::memset(Entry(k), 0, E::kBytes);
    Entry(k)[0] = E::kDeleted;
  }
  for (uint32_t k = 0; k < count; ++k) std::memcpy(Entry(start + k), entries.data() + k * E::kBytes, E::kBytes);
  // The last slot is the short entry, the one that holds the timestamps.
  StampNow(Entry(static_cast<uint32_t>(last)));
  uint32_t through = static_cast<uint32_t>(last);
  // Slots after an end marker may hold leftover bytes. Writing over the old marker would bring
  // them to life as entries, so the marker is set again right behind the new ones. That slot can
  // lie in the next block, hence through.
  if (atEnd && last + 1 < slots_ && At(static_cast<uint32_t>(last + 1))[0] != E::kEnd) {
    Entry(static_cast<uint32_t>(last + 1))[0] = E::kEnd;
    ++through;
  }
  for (uint32_t b = pad / perBlock_; b <= through / perBlock_; ++b) MarkBlockChanged(b);
  return static_cast<uint32_t>(last);
}

uint32_t FATDriver::FATDirectory::CreateEntry(const std::u16string& name, uint32_t skip) {
  if (name.size() > E::kMaxNameChars) Throw(COMMON_LINE_TAG, Common::kErrFileCreate);
  // With the index in place, ShortNameTaken answers each candidate from the map instead of falling
  // back to the table's own search.
  if (!indexed_) BuildIndex();
  const E::Candidate c = E::GenerateShortName(*this, name, skip);
  std::vector<uint8_t> entries;
  if (c.needsLongName) {
    entries = E::BuildLongNameEntries(name, c.name);
  } else {
    entries.assign(E::kBytes, 0);
    std::memcpy(entries.data(), c.name, E::kNameBytes);
  }
  // The slot comes back with a name and fresh timestamps; callers such as CreateDirectory and
  // CreateEntryLike fill in attributes and first cluster, and mark the slot changed again.
  const uint32_t index = InsertEntries(entries);
  IndexAdd(index);
  return index;
}

void FATDriver::FATDirectory::DeleteEntry(uint32_t index) {
  std::u16string name;
  const uint32_t pieces = E::ReadLongName(*this, index, name);
  // Comes after the pieces are counted and before any first byte is overwritten, as both read the
  // names in place.
  IndexRemove(index);
  fat_->CheckWritable();
  // Hints must never point past a usable hole, so those beyond the freed slots are pulled back to
  // their block.
  for (uint32_t& b : stretchBlock_) b = std::min(b, (index - pieces) / perBlock_);
  for (uint32_t k = index - pieces; k <= index; ++k) {
    // Only the first byte of each slot changes, which is what lets Undelete restore the entry from
    // FirstBytes. The entry's clusters are not freed here; that is up to the caller.
    Entry(k)[0] = E::kDeleted;
    MarkEntryChanged(k);
  }
}

std::vector<uint8_t> FATDriver::FATDirectory::FirstBytes(uint32_t index) {
  std::u16string longName;
  const uint32_t pieces = E::ReadLongName(*this, index, longName);
  std::vector<uint8_t> firsts;
  for (uint32_t k = index - pieces; k <= index; ++k) firsts.push_back(At(k)[0]);
  return firsts;
}

void FATDriver::FATDirectory::Undelete(uint32_t index, const std::vector<uint8_t>& firsts) {
  // firsts holds one byte for each piece and one for the short entry. For index 9 and three bytes,
  // slots 7 to 9 are restored.
  const uint32_t first = index + 1 - static_cast<uint32_t>(firsts.size());
  for (uint32_t k = first; k <= index; ++k) {
    Entry(k)[0] = firsts[k - first];
    MarkEntryChanged(k);
  }
  IndexAdd(index);
}

void FATDriver::FATDirectory::DeleteEntryLanded(uint32_t index) {
  // Taken before the deletion, which overwrites exactly these bytes.
  const std::vector<uint8_t> firsts = FirstBytes(index);
  DeleteEntry(index);
  try {
    fat_->RunStepSync();
  } catch (...) {
    // Not landed: the entry comes back in the cache, so no later sync
    // removes it without its new place.
    Undelete(index, firsts);
    throw;
  }
}

uint32_t FATDriver::FATDirectory::CreateEntryLike(const std::u16string& name, const uint8_t* saved) {
  const uint32_t k = CreateEntry(name, kNoIndex);
  uint8_t* to = Entry(k);
  to[E::kAttributes] = saved[E::kAttributes];
  // Copies the run of fields from the creation time up to the size, which includes the first
  // cluster, and replaces the stamps InsertEntries set. The name and its case flags are left
  // alone, as they belong to the new name.
  std::memcpy(to + E::kCreateTenths, saved + E::kCreateTenths, E::kSize - E::kCreateTenths);
  std::memcpy(to + E::kSize, saved + E::kSize, 4);
  MarkEntryChanged(k);
  return k;
}

bool FATDriver::FATDirectory::MakeRoomForAll(const std::vector<uint32_t>& counts) {
  // Each entry goes into the first stretch that fits: a hole before the
  // end marker, or the slots past it, where a stretch that fits a block
  // starts the next block when it would cross. Laying them all past the
  // marker bounds every such placement, holes only lowering it.
  uint32_t end = 0;
  while (end < slots_ && At(end)[0] != E::kEnd) ++end;
  uint64_t next = end;
  for (uint32_t count : counts) {
    // A stretch longer than a block is charged a whole extra block for the slots lost around it.
    // With 16 slots to a block and the marker at 14, counts 3 and 20 give 16 + 3 = 19, then 19 +
    // 20 + 16 = 55, so 32 slots grow to 64.
    if (count > perBlock_) {
      next += count + perBlock_;
    } else {
      if (next % perBlock_ + count > perBlock_) next = (next / perBlock_ + 1) * perBlock_;
      next += count;
    }
  }
  if (next <= slots_) return true;
  if (fixedRoot_) return false;
  fat_->CheckWritable();
  while (next > slots_) Grow();
  return true;
}

// ---- directory slots

FileSystemDriver::IteratorObject* FATDriver::FATDirectory::CreateIterator() {
  // Position -1 lies before the first slot, so Next moves to the first visible entry. An empty
  // directory yields null, and the unique_ptr then destroys the iterator, which gives back its use
  // of the directory.
  std::unique_ptr<FATIterator> it(new FATIterator(this, -1));
  if (!it->Next()) return nullptr;
  return it.release();
}

FileSystemDriver::IteratorObject* FATDriver::FATDirectory::GetEntryIterator(const std::u16string& leaf) {
  return new FATIterator(this, FindByName(leaf));
}

namespace {
const FatIdentifier* IdBytes(const file_identifier* id) {
  const FatIdentifier* fat = dynamic_cast<const FatIdentifier*>(id);
  // Identifiers made by another file system have no short name to search for and are refused.
  if (!fat) Throw(COMMON_LINE_TAG, Common::kErrFileOpen);
  return fat;
}
}  // namespace

FileSystemDriver::IteratorObject* FATDriver::FATDirectory::GetEntryIteratorById(const file_identifier* id) {
  return new FATIterator(this, FindShortName(IdBytes(id)->Bytes()));
}

uint64_t FATDriver::FATDirectory::LookupDirectory(const std::u16string& leaf) {
  const uint32_t i = FindByName(leaf);
  if (!(At(i)[E::kAttributes] & E::kDirectory)) Throw(COMMON_LINE_TAG, Common::kErrFileOpen);
  const uint32_t c = FirstClusterOf(i);
  // An entry naming no data cluster, the root's own or this directory's
  // would alias the root or this directory: walks through it would never end.
  if (!fat_->IsDataCluster(c) || (fat_->GetKind() == Kind::Fat32 && c == fat_->RootCluster()) || c == Id())
    Throw(COMMON_LINE_TAG, Common::kErrFileCorrupted);
  return c;
}

FileSystemDriver::FileObject* FATDriver::FATDirectory::OpenIndex(uint32_t index) {
  const uint8_t* e = At(index);
  if ((e[E::kAttributes] & (E::kDirectory | E::kLabel)) || e[0] == E::kDeleted || e[0] == E::kEnd)
    Throw(COMMON_LINE_TAG, Common::kErrFileOpen);
  // One slot has at most one file object in openFiles, and a second open returns that same object,
  // so both users see the same state. This depends on openFiles being rekeyed whenever an entry
  // changes slot.
  auto open = openFiles.find(index);
  if (open != openFiles.end()) return open->second;
  return new FATFile(this, index);
}

FileSystemDriver::FileObject* FATDriver::FATDirectory::OpenFile(const std::u16string& leaf) {
  return OpenIndex(FindByName(leaf));
}

FileSystemDriver::FileObject* FATDriver::FATDirectory::OpenFileAt(IteratorObject* entry) {
  FATIterator* it = dynamic_cast<FATIterator*>(entry);
  // An iterator from another directory is refused, since its slot number means nothing here.
  if (!it || it->Directory() != this || it->PastEnd()) Throw(COMMON_LINE_TAG, Common::kErrFileOpen);
  return OpenIndex(static_cast<uint32_t>(it->Index()));
}

FileSystemDriver::FileObject* FATDriver::FATDirectory::OpenFileById(const file_identifier* id) {
  return OpenIndex(FindShortName(IdBytes(id)->Bytes()));
}

FileSystemDriver::FileObject* FATDriver::FATDirectory::CreateFile(const std::u16string& leaf) {
  uint32_t index = 0;
  // An existing name is opened as it is; if it belongs to a directory, OpenIndex throws.
  if (!TryFindByName(leaf, index)) index = CreateEntry(leaf, kNoIndex);
  return OpenIndex(index);
}

void FATDriver::FATDirectory::RemoveEntry(uint32_t index) {
  // An open file would write into freed clusters and a reused slot.
  if (openFiles.count(index)) Throw(COMMON_LINE_TAG, Common::kErrFileDelete);
  const uint32_t first = FirstClusterOf(index);
  fat_->CheckWritable();
  // A chain that loops is found before anything changes.
  if (fat_->IsDataCluster(first)) fat_->ChainLength(first);
  // The entry goes before its chain is freed, so that no live entry names free clusters.
  DeleteEntry(index);
  if (fat_->IsDataCluster(first)) fat_->FreeChain(first);
}

void FATDriver::FATDirectory::DeleteFile(const std::u16string& leaf) {
  const uint32_t i = FindByName(leaf);
  if (At(i)[E::kAttributes] & E::kDirectory) Throw(COMMON_LINE_TAG, Common::kErrFileDelete);
  RemoveEntry(i);
}

void FATDriver::FATDirectory::RemoveDirectory(const std::u16string& leaf) { RemoveEntry(FindByName(leaf)); }

void FATDriver::FATDirectory::CreateDirectory(const std::u16string& leaf) {
  uint32_t found = 0;
  if (TryFindByName(leaf, found)) Throw(COMMON_LINE_TAG, Common::kErrFileExists);
  fat_->CheckWritable();
  const uint32_t c = fat_->AllocateCluster(this);
  try {
    FileSystemDriver::BlockRef b = fat_->GetBlock(fat_->ClusterSector(c), fat_->SectorsPerCluster(), true);
    std::memset(b.Data(), 0, static_cast<size_t>(fat_->ClusterBytes()));
    const bool fat32 = fat_->GetKind() == Kind::Fat32;
    std::memcpy(b.Data(), kDot, E::kNameBytes);
    b.Data()[E::kAttributes] = E::kDirectory;
    // The new directory is complete in its own cluster before any entry names it, and its first
    // slots match what the constructor checks when it is loaded.
    E::SetFirstCluster(b.Data(), c, fat32);
    uint8_t* up = b.Data() + E::kBytes;
    std::memcpy(up, kDotDot, E::kNameBytes);
    up[E::kAttributes] = E::kDirectory;
    // Id() is 0 when the parent is the root, on FAT32 too, so ".." then holds 0 and not the root's
    // cluster number.
    E::SetFirstCluster(up, static_cast<uint32_t>(Id()), fat32);
    fat_->MarkFresh(c);
    // Marked as data so that the cluster lands ahead of the directory block that will name it.
    fat_->MarkChanged(b, kClassData);
    const uint32_t index = CreateEntry(leaf, kNoIndex);
    uint8_t* e = Entry(index);
    e[E::kAttributes] = E::kDirectory;
    E::SetFirstCluster(e, c, fat32);
    MarkEntryChanged(index);
  } catch (...) {
    fat_->FreeChain(c);
    throw;
  }
}

void FATDriver::FATDirectory::Rename(const std::u16string& oldLeaf, DirectoryObject* target,
                                     const std::u16string& newLeaf) {
  FATDirectory* t = dynamic_cast<FATDirectory*>(target);
  if (!t || t->fat_ != fat_) Throw(COMMON_LINE_TAG, Common::kErrFileRename);
  uint32_t i = FindByName(oldLeaf);
  // An open file object is tied to the directory it was opened from, so it can follow its entry to
  // another slot but not to another directory.
  if (t != this && openFiles.count(i)) Throw(COMMON_LINE_TAG, Common::kErrFileRename);
  uint32_t clash = 0;
  // Finding the entry itself under the new name is no clash; that is what happens when a rename
  // changes nothing but letter case.
  if (t->TryFindByName(newLeaf, clash) && (t != this || clash != i)) Throw(COMMON_LINE_TAG, Common::kErrFileExists);
  if (newLeaf.size() > E::kMaxNameChars) Throw(COMMON_LINE_TAG, Common::kErrFileCreate);
  E::BasisName(newLeaf);
  FATDirectory* moved = nullptr;
  const bool directory = (At(i)[E::kAttributes] & E::kDirectory) != 0;
  if (directory && t != this) {
    const uint32_t c = FirstClusterOf(i);
    if (!fat_->IsDataCluster(c)) Throw(COMMON_LINE_TAG, Common::kErrFileCorrupted);
    // moved stays null for files and for renames within one directory, where ".." keeps its value.
    moved = static_cast<FATDirectory*>(fat_->GetDirectoryObjectById(c));
  }
  DirectoryUse hold(moved);
  // Room first: once the old entry is gone nothing may fail.
  t->MakeRoom(1 + (static_cast<uint32_t>(newLeaf.size()) + E::kPieceChars - 1) / E::kPieceChars);
  uint8_t saved[E::kBytes];
  // Copied now because the deletion below overwrites the first byte and the new entry may be
  // written into the same slots.
  std::memcpy(saved, At(i), E::kBytes);
  // Each step lands before the next, so a cut leaves the old entry, the new
  // one or neither (its clusters lost), never two entries sharing clusters,
  // and a moved directory's ".." changes while no entry names it.
  DeleteEntryLanded(i);
  if (moved) {
    E::SetFirstCluster(moved->Entry(1), static_cast<uint32_t>(t->Id()), fat_->GetKind() == Kind::Fat32);
    moved->MarkEntryChanged(1);
    fat_->RunStepSync();
  }
  const uint32_t k = t->CreateEntryLike(newLeaf, saved);
  if (t == this) {
    // The file object follows its entry to the new slot. The old key is erased before the new one
    // is set, so this also works when k equals i.
    auto open = openFiles.find(i);
    if (open != openFiles.end()) {
      FATFile* f = open->second;
      openFiles.erase(open);
      f->MoveTo(k);
      openFiles[k] = f;
    }
  }
}

void FATDriver::FATDirectory::ReplaceFile(const std::u16string& leaf, const std::u16string& replaced) {
  const uint32_t i = FindByName(leaf);
  const uint32_t j = FindByName(replaced);
  const uint8_t notFiles = E::kDirectory | E::kLabel;
  if (i == j || (At(i)[E::kAttributes] & notFiles) || (At(j)[E::kAttributes] & notFiles))
    Throw(COMMON_LINE_TAG, Common::kErrFileRename);
  // An open file would go on writing a chain the entry no longer names.
  if (openFiles.count(i) || openFiles.count(j)) Throw(COMMON_LINE_TAG, Common::kErrFileRename);
  fat_->CheckWritable();
  const uint32_t old = FirstClusterOf(j);
  // A chain that loops is found before anything changes.
  if (fat_->IsDataCluster(old)) fat_->ChainLength(old);
  uint8_t saved[E::kBytes];
  std::memcpy(saved, At(i), E::kBytes);
  // The spare name goes first: a cut then leaves the new chain lost, never
  // named twice. The name's own short entry then takes the new chain in
  // one sector, keeping its name bytes, case flags and long name. The old
  // chain's free waits, as every free does, for a sync to land the entry
  // first; the caller's flush is that sync, so none is spent here.
  DeleteEntryLanded(i);
  // The names in slot j do not change, so the index needs no update for it.
  uint8_t* to = Entry(j);
  to[E::kAttributes] = saved[E::kAttributes];
  std::memcpy(to + E::kCreateTenths, saved + E::kCreateTenths, E::kSize - E::kCreateTenths);
  std::memcpy(to + E::kSize, saved + E::kSize, 4);
  MarkEntryChanged(j);
  if (fat_->IsDataCluster(old)) fat_->FreeChain(old);
}

void FATDriver::FATDirectory::CreateHardLink(const std::u16string&, DirectoryObject*, const std::u16string&) {
  Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
}

void FATDriver::FATDirectory::CreateSymlink(const std::u16string&, const std::u16string&) {
  Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
}

void FATDriver::FATDirectory::SetFileAttributes(const std::u16string& leaf, uint32_t attributes) {
  const uint32_t i = FindByName(leaf);
  const uint8_t old = At(i)[E::kAttributes];
  // The masks are complements: the caller sets the read-only, hidden, system and archive bits, and
  // the rest stay as stored. A directory (0x10) given 0x02 becomes 0x12, and no request can turn a
  // file into a directory or back.
  const uint8_t now = static_cast<uint8_t>((attributes & 0x27) | (old & 0xD8));
  if (now == old) return;
  fat_->CheckWritable();
  Entry(i)[E::kAttributes] = now;
  MarkEntryChanged(i);
}

void FATDriver::FATDirectory::SetShortName(const std::u16string& leaf, const std::u16string& shortName) {
  const uint32_t i = FindByName(leaf);
  uint8_t wanted[E::kNameBytes];
  if (!E::ExactShortName(shortName, wanted) || !E::StorableShortName(wanted))
    Throw(COMMON_LINE_TAG, Common::kErrFileRename);
  if (std::memcmp(At(i), wanted, E::kNameBytes) == 0) return;
  std::u16string longName;
  const uint32_t pieces = E::ReadLongName(*this, i, longName);
  // An entry without a long name is listed under its short name, so changing that would rename it;
  // this method changes only the hidden short alias.
  if (pieces == 0 || E::BasisName(longName).exact) Throw(COMMON_LINE_TAG, Common::kErrFileRename);
  auto rename = [&](uint32_t index, uint32_t count, const uint8_t* name11) {
    IndexRemove(index);
    std::memcpy(Entry(index), name11, E::kNameBytes);
    // Each long-name piece carries a checksum of its short name. The pieces must get the new sum
    // together with the new name, or they would no longer belong to the entry.
    const uint8_t sum = E::Checksum(name11);
    for (uint32_t k = 1; k <= count; ++k) {
      Entry(index - k)[E::kChecksum] = sum;
      MarkEntryChanged(index - k);
    }
    MarkEntryChanged(index);
    IndexAdd(index);
  };
  uint32_t other = kNoIndex;
  if (!indexed_) BuildIndex();
  auto s = shortIndex_.find(std::string(reinterpret_cast<const char*>(wanted), E::kNameBytes));
  if (s != shortIndex_.end() && s->second.index != i) other = s->second.index;
  E::Candidate fresh;
  uint32_t otherPieces = 0;
  if (other != kNoIndex) {
    std::u16string otherLong;
    otherPieces = E::ReadLongName(*this, other, otherLong);
    if (otherPieces == 0) Throw(COMMON_LINE_TAG, Common::kErrFileExists);
    // The present holder has to give the name up and receives a generated one. Passing i as skip
    // lets it take the name slot i is about to leave.
    fresh = E::GenerateShortName(*this, otherLong, i);
    if (fresh.exact) Throw(COMMON_LINE_TAG, Common::kErrFileExists);
  }
  fat_->CheckWritable();
  // The holder moves away first, so that wanted is free when slot i takes it. If the holder got
  // slot i's old name, both share it for a moment; IndexRemove then sees a count of 2 and drops
  // the index, and the next lookup rebuilds it.
  if (other != kNoIndex) rename(other, otherPieces, fresh.name);
  rename(i, pieces, wanted);
}

void FATDriver::FATDirectory::PutFirst(const char16_t* first, const char16_t* second) {
  uint8_t name[E::kNameBytes];
  if (!first || !E::ExactShortName(first, name)) throw FatErrors::NotFound(COMMON_LINE_TAG);
  const uint32_t i1 = FindShortName(name);
  uint32_t i2 = i1;
  if (second) {
    if (!E::ExactShortName(second, name)) throw FatErrors::NotFound(COMMON_LINE_TAG);
    i2 = FindShortName(name);
  }
  // Already in place: the first name is in slot 0 and the second, if given, is in slot 1.
  if (i2 < 2 && i1 == 0) return;
  std::vector<uint32_t> taken{i1};
  if (i2 != i1) taken.push_back(i2);
  std::vector<std::vector<uint8_t>> copies;
  for (uint32_t index : taken) {
    copies.emplace_back(At(index), At(index) + E::kBytes);
    std::u16string longName;
    // Long-name pieces are not carried to the front, so the letter case is kept as far as the case
    // flags can express it.
    if (E::ReadLongName(*this, index, longName) > 0) copies.back()[E::kCaseFlags] = E::CaseFlagsFromLongName(longName);
  }
  for (uint32_t index : taken) DeleteEntry(index);
  uint32_t m = 0;
  // Finds the shortest leading range with as many deleted slots as there are entries to place. An
  // entry in slot 5 with pieces in 3 and 4 leaves slot 3 as the first hole, so slots 0 to 2 move
  // to 1 to 3, the entry takes slot 0, and slots 4 and 5 stay deleted.
  for (uint32_t seen = 0; m < slots_; ++m) {
    if (At(m)[0] == E::kDeleted && ++seen == taken.size()) break;
  }
  if (m >= slots_) Throw(COMMON_LINE_TAG, Common::kErrFileCorrupted);
  std::map<uint32_t, FATFile*> moved;
  uint32_t write = m;
  // Runs from the top down, so each slot is copied upwards before anything overwrites it, and the
  // order of the entries is kept. The holes collect at the front, where the saved copies go
  // afterwards.
  for (uint32_t r = m + 1; r-- > 0;) {
    if (At(r)[0] == E::kDeleted) continue;
    if (r != write) std::memcpy(Entry(write), At(r), E::kBytes);
    auto open = openFiles.find(r);
    if (open != openFiles.end()) {
      open->second->MoveTo(write);
      moved[write] = open->second;
      openFiles.erase(open);
    }
    --write;
  }
  for (auto& kv : moved) openFiles[kv.first] = kv.second;
  for (size_t k = 0; k < copies.size(); ++k) std::memcpy(Entry(static_cast<uint32_t>(k)), copies[k].data(), E::kBytes);
  for (uint32_t b = 0; b <= m / perBlock_; ++b) MarkBlockChanged(b);
  // Slot numbers have shifted and holes have been used up, so both the index and the hints are out
  // of date.
  indexed_ = false;
  stretchBlock_.fill(0);
}

// ---- iterator

FATDriver::FATIterator::FATIterator(FATDirectory* directory, int64_t index) : directory_(directory), index_(index) {
  // Counts as a use of the directory for the iterator's lifetime; the destructor gives it back.
  directory_->AddUse();
}

FATDriver::FATIterator::~FATIterator() { directory_->ReleaseUse(); }

const uint8_t* FATDriver::FATIterator::Current() const {
  return index_ < 0 ? nullptr : directory_->At(static_cast<uint32_t>(index_));
}

// index_ is a slot number, -1 before the first entry or -2 past the end. The end is final: further
// calls return false. The cached names are cleared first, which invalidates pointers returned by
// GetName and GetShortName.
bool FATDriver::FATIterator::Next() {
  name_.clear();
  shortName_.clear();
  haveShort_ = false;
  longState_ = 0;
  if (index_ == -2) return false;
  for (uint32_t i = static_cast<uint32_t>(index_ + 1); i < directory_->Count(); ++i) {
    if (directory_->At(i)[0] == E::kEnd) break;
    if (directory_->Visible(i)) {
      index_ = i;
      return true;
    }
  }
  index_ = -2;
  return false;
}

const char16_t* FATDriver::FATIterator::GetShortName() {
  if (index_ < 0) return nullptr;
  GetName();
  // Returns a name only when the entry also has a long one; otherwise GetName already gives the
  // short name, and null says there is no second one. GetName is called first to settle
  // longState_.
  return longState_ == 2 ? shortName_.c_str() : nullptr;
}

const char16_t* FATDriver::FATIterator::GetName() {
  const uint8_t* e = Current();
  if (!e) return nullptr;
  if (E::ShortNameHoldsNul(e)) Throw(COMMON_LINE_TAG, Common::kErrFileCorrupted);
  if (!haveShort_) {
    shortName_ = E::DisplayShortName(e);
    haveShort_ = true;
  }
  if (longState_ == 0) {
    std::u16string longName;
    // 0 means not looked up yet, 1 that there is no long name, 2 that there is one. The slots are
    // read once for each entry, however often the name is asked for.
    longState_ = E::ReadLongName(*directory_, static_cast<uint32_t>(index_), longName) > 0 ? 2 : 1;
    name_ = longState_ == 2 ? longName : shortName_;
  }
  return name_.c_str();
}

file_identifier* FATDriver::FATIterator::GetIdentifier() {
  const uint8_t* e = Current();
  if (!e) return nullptr;
  std::u16string name;
  // Only directories carry their name in the identifier; for files it stays empty, and the lookups
  // by identifier here use just the short-name bytes.
  if (e[E::kAttributes] & E::kDirectory) name = GetName();
  return new FatIdentifier(e, name);
}

uint64_t FATDriver::FATIterator::GetSize() {
  const uint8_t* e = Current();
  return e ? Common::GetLE32(e + E::kSize) : 0;
}

uint64_t FATDriver::FATIterator::GetAllocatedSize() {
  const uint8_t* e = Current();
  if (!e) return 0;
  FATDriver& fat = directory_->Fat();
  const uint64_t c = fat.ClusterBytes();
  // Rounds the size up to whole clusters: 5,000 bytes with 4,096-byte clusters give 8,192, and an
  // empty file gives 0. Directories are measured by walking their chain, as their size field does
  // not tell their length.
  if (!(e[E::kAttributes] & E::kDirectory)) return (Common::GetLE32(e + E::kSize) + c - 1) / c * c;
  const uint32_t first = directory_->FirstClusterOf(static_cast<uint32_t>(index_));
  return fat.IsDataCluster(first) ? static_cast<uint64_t>(fat.ChainLength(first)) * c : 0;
}

uint32_t FATDriver::FATIterator::GetKind() {
  const uint8_t* e = Current();
  return e && (e[E::kAttributes] & E::kDirectory) ? 0x80 : 0;
}

uint64_t FATDriver::FATIterator::GetModificationTime() {
  const uint8_t* e = Current();
  return e ? FatTime::ToMs(Common::GetLE16(e + E::kWriteDate), Common::GetLE16(e + E::kWriteTime), 0) : 0;
}

uint64_t FATDriver::FATIterator::GetCreationTime() {
  const uint8_t* e = Current();
  return e ? FatTime::ToMs(Common::GetLE16(e + E::kCreateDate), Common::GetLE16(e + E::kCreateTime),
                           e[E::kCreateTenths])
           : 0;
}

uint64_t FATDriver::FATIterator::GetAccessTime() {
  const uint8_t* e = Current();
  if (!e) return 0;
  const uint16_t date = Common::GetLE16(e + E::kAccessDate);
  // FAT keeps no time of day for the last access, so the result is local midnight of that date.
  return date ? FatTime::ToMs(date, 0, 0) : 0;
}

bool FATDriver::FATIterator::IsHidden() {
  const uint8_t* e = Current();
  return !e || (e[E::kAttributes] & E::kHidden) != 0;
}

uint64_t FATDriver::FATIterator::GetFileId() {
  if (index_ < 0) return 0;
  const uint32_t i = static_cast<uint32_t>(index_);
  const uint32_t s = directory_->Fat().SectorSize();
  // The id is the byte position of the short entry on the volume, unique among entries but tied to
  // the slot: an entry that moves gets a new id.
  return directory_->EntrySector(i) * s + (i * E::kBytes) % s;
}

uint64_t FATDriver::FATIterator::GetVolumeOffset() {
  if (index_ < 0) return 0;
  FATDriver& fat = directory_->Fat();
  const uint32_t c = directory_->FirstClusterOf(static_cast<uint32_t>(index_));
  // This is a sector number, not a byte offset; 0 stands for an entry without data clusters.
  return fat.IsDataCluster(c) ? fat.ClusterSector(c) : 0;
}

uint32_t FATDriver::FATIterator::GetAttributes() {
  const uint8_t* e = Current();
  // All 32 bits set cannot be mistaken for a real value, since stored attributes fill just one
  // byte.
  return e ? e[E::kAttributes] : 0xFFFFFFFFu;
}
