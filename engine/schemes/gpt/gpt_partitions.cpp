#include "engine/schemes/gpt/gpt_partitions.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/trace.h"
#include "engine/platform/byte_buffer.h"
#include "engine/schemes/ps_driver_codes.h"

namespace Fdisk {
namespace Gpt {

namespace {

constexpr uint32_t kTraceComponent = 32;
constexpr int32_t kTraceLevel = 1;
// Always on; the trace path itself drops level 1 unless its threshold is lowered.
constexpr bool kTraceEnabled = true;

bool Overlaps(uint64_t aFirst, uint64_t aLast, uint64_t bFirst, uint64_t bLast) {
  return aFirst <= bLast && bFirst <= aLast;
}

[[noreturn]] void ThrowBadPlacement(uint64_t tag) {
  throw Error(Common::Error(tag, Fdisk::Codes::kInvalidParameter, Common::Msg(Messages::kInvalidParameter)));
}

}  // namespace

void Trace(const char* format, ...) {
  if (!kTraceEnabled) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  Common::TraceA(kTraceLevel, kTraceComponent, 0, text);
}

GptPartitions::GptPartitions(const WeakObject<SimpleDisk>& disk) : disk_(disk) {
  if (const WiseObject<SimpleDisk> strong = GetDisk()) sectorCount_ = strong->GetMaxAbsSector();
}

std::unique_ptr<GptPartitions> GptPartitions::Clone() const { return std::make_unique<GptPartitions>(*this); }

void GptPartitions::Swap(GptPartitions& other) noexcept {
  std::swap(firstLba_, other.firstLba_);
  std::swap(sectorCount_, other.sectorCount_);
  std::swap(header_, other.header_);
  std::swap(firstUsable_, other.firstUsable_);
  std::swap(lastUsable_, other.lastUsable_);
  std::swap(alternateSearchLba_, other.alternateSearchLba_);
  entries_.swap(other.entries_);
  std::swap(modified_, other.modified_);
  std::swap(copyState_, other.copyState_);
}

WiseObject<SimpleDisk> GptPartitions::GetDisk() const {
  try {
    return WiseObject<SimpleDisk>(disk_);
  } catch (const BadWeakPtr&) {
    return WiseObject<SimpleDisk>();
  }
}

void GptPartitions::SetDisk(const WiseObject<SimpleDisk>& disk) { disk_ = WeakObject<SimpleDisk>(disk); }

WiseObject<SimpleDisk> GptPartitions::LockDisk() const { return WiseObject<SimpleDisk>(disk_); }

uint64_t GptPartitions::GetArraySectorCount() const {
  const uint32_t sectorSize = LockDisk()->GetSectorSize();
  return SectorsFor(static_cast<uint64_t>(header_.entryCount) * header_.entrySize, sectorSize);
}

Common::Error GptPartitions::ReadSectors(uint64_t first, void* buffer, uint64_t count) const {
  const WiseObject<SimpleDisk> disk = LockDisk();
  const uint64_t last = disk->GetMaxAbsSector();
  if (count == 0 || first > last || count - 1 > last - first)
    return Common::Error(COMMON_LINE_TAG, Fdisk::Codes::kInvalidParameter, u"The sectors lie outside the disk.");
  return disk->IoOp(DiskOp::Read, first, buffer, count);
}

Common::Error GptPartitions::WriteSectors(uint64_t first, const void* buffer, uint64_t count) {
  const WiseObject<SimpleDisk> disk = LockDisk();
  const uint64_t last = disk->GetMaxAbsSector();
  if (count == 0 || first == 0 || first > last || count - 1 > last - first)
    return Common::Error(COMMON_LINE_TAG, Fdisk::Codes::kInvalidParameter, u"The sectors lie outside the disk.");
  return disk->IoOp(DiskOp::Write, first, const_cast<void*>(buffer), count);
}

// ---- Reading ----

bool GptPartitions::CheckHeader(const uint8_t* sector, uint32_t sectorSize, GptHeader& header) const {
  if (!HasSignature(sector)) return false;
  DecodeHeader(sector, header);
  char guid[Guid::kTextBufferSize];
  Trace("Gpt Disk %s LBA=%lli ALBA=%lli", Guid::Format(guid, header.diskGuid),
        static_cast<long long>(header.myLba), static_cast<long long>(header.alternateLba));
  // The size is bounded before the CRC reads that many bytes of the sector.
  if (!IsHeaderSizeSound(header.headerSize, sectorSize)) {
    Trace("Gpt header size %u out of bounds!", header.headerSize);
    return false;
  }
  if (HeaderCrcOf(sector, header.headerSize) != header.headerCrc) {
    Trace("Gpt crc corrupt!");
    return false;
  }
  // The record holds the 92 bytes we know; we write it back as such.
  if (header.headerSize != kHeaderSize) {
    header.headerSize = kHeaderSize;
    header.headerCrc = ComputeHeaderCrc(header);
  }
  return true;
}

bool GptPartitions::ReadHeader(uint64_t lba, GptHeader& header) const {
  const uint32_t sectorSize = LockDisk()->GetSectorSize();
  if (sectorSize < kHeaderSize) return false;
  AlignedBuffer buffer(sectorSize, sectorSize);
  if (ReadSectors(lba, buffer.GetData(), 1).Failed()) return false;
  return CheckHeader(buffer.GetData(), sectorSize, header);
}

bool GptPartitions::LoadEntryArray(const GptHeader& header, std::vector<GptEntry>* entries) const {
  const WiseObject<SimpleDisk> disk = LockDisk();
  const uint32_t sectorSize = disk->GetSectorSize();
  ArrayGeometry geometry;
  if (!CheckArrayGeometry(header, sectorSize, disk->GetMaxAbsSector(), geometry)) {
    Trace("Gpt array geometry out of bounds!");
    return false;
  }
  std::vector<GptEntry> read(entries != nullptr ? header.entryCount : 0);
  if (geometry.sectors > 0) {
    AlignedBuffer buffer(static_cast<uint32_t>(geometry.sectors * sectorSize), sectorSize);
    if (ReadSectors(header.entryLba, buffer.GetData(), geometry.sectors).Failed()) return false;
    if (Crc32(buffer.GetData(), static_cast<size_t>(geometry.bytes)) != header.arrayCrc) {
      Trace("Gpt arrays crc corrupt!");
      return false;
    }
    for (size_t i = 0; i < read.size(); ++i) {
      DecodeEntry(buffer.GetData() + i * header.entrySize, read[i]);
      read[i].slot = static_cast<uint32_t>(i + 1);
    }
  } else if (Crc32(nullptr, 0) != header.arrayCrc) {
    Trace("Gpt arrays crc corrupt!");
    return false;
  }
  if (entries != nullptr) entries->swap(read);
  return true;
}

CopyState GptPartitions::CompareAlternate(const GptHeader& p, uint64_t lastSector, const GptHeader* last) const {
  // The alternate is looked for where the primary places it, as Flush
  // writes it there; on a disk that has not grown that is the last sector,
  // whose header is read already. Its entries are not needed: its array's
  // CRC stands for them.
  GptHeader a;
  bool sound = false;
  if (p.alternateLba == lastSector) {
    sound = last != nullptr && LoadEntryArray(*last, nullptr);
    if (sound) a = *last;
  } else if (p.alternateLba != firstLba_) {
    sound = ReadHeader(p.alternateLba, a) && LoadEntryArray(a, nullptr);
  }
  if (!sound) return CopyState::kAlternateDamaged;
  // Each array passed its own CRC: equal CRCs over equal geometry are
  // equal arrays.
  const bool alike = a.revision == p.revision && a.myLba == p.alternateLba && a.alternateLba == p.myLba &&
                     a.firstUsableLba == p.firstUsableLba && a.lastUsableLba == p.lastUsableLba &&
                     a.diskGuid == p.diskGuid && a.entryCount == p.entryCount && a.entrySize == p.entrySize &&
                     a.arrayCrc == p.arrayCrc;
  return alike ? CopyState::kAgree : CopyState::kDiffer;
}

Common::Error GptPartitions::Load() {
  LockDisk();
  const uint64_t lastSector = firstLba_ + sectorCount_ - 1;
  alternateSearchLba_ = lastSector;
  Trace("Try to load Alternate Header from %lli ", static_cast<long long>(alternateSearchLba_));
  GptHeader last;
  const bool lastFound = ReadHeader(alternateSearchLba_, last);
  if (!lastFound) {
    Trace("Warning: alternate header damaged");
    alternateSearchLba_ = 1;
  }
  Trace("try to loading Header from %lli", static_cast<long long>(firstLba_));
  GptHeader primary;
  std::vector<GptEntry> entries;
  if (ReadHeader(firstLba_, primary) && LoadEntryArray(primary, &entries)) {
    // A sound primary is in use even beside a sound alternate that differs:
    // Flush puts the primary down first, so it is the newer of the two, and
    // sgdisk, the kernel and firmware take it as well.
    copyState_ = CompareAlternate(primary, lastSector, lastFound ? &last : nullptr);
    header_ = primary;
  } else if (lastFound && LoadEntryArray(last, &entries)) {
    Trace("Primary header damaged. using Alternate table.");
    copyState_ = CopyState::kPrimaryDamaged;
    header_ = last;
    // The places the copy was actually found at, not what its fields claim:
    // the primary belongs at LBA 1 and this copy at the last sector.
    header_.alternateLba = alternateSearchLba_;
    header_.myLba = firstLba_;
    header_.entryLba = header_.myLba + 1;
    header_.headerCrc = ComputeHeaderCrc(header_);
    alternateSearchLba_ = 1;
  } else {
    return MakeError(COMMON_LINE_TAG, Codes::kHeaderNotFound);
  }
  entries_.swap(entries);
  firstUsable_ = header_.firstUsableLba;
  lastUsable_ = header_.lastUsableLba;
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(), IsEmptyEntry), entries_.end());
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const GptEntry& a, const GptEntry& b) { return a.start < b.start; });
  modified_ = 0;
  return Common::NoError;
}

Common::Error GptPartitions::Initialize() {
  const uint32_t sectorSize = LockDisk()->GetSectorSize();
  const uint64_t arraySectors = kStandardArrayBytes / sectorSize;
  GptHeader header;
  std::memcpy(header.signature, kSignature, sizeof kSignature);
  header.revision = kRevision;
  header.headerSize = kHeaderSize;
  header.myLba = 1;
  header.alternateLba = firstLba_ + sectorCount_ - 1;
  header.firstUsableLba = arraySectors + 2;
  // A disk too small for both copies gets an empty usable range, which no
  // entry fits and Flush refuses to place.
  header.lastUsableLba = header.alternateLba >= header.firstUsableLba + arraySectors + 1
                             ? header.alternateLba - arraySectors - 1
                             : header.firstUsableLba - 1;
  Guid::Generate(header.diskGuid);
  header.entryLba = 2;
  header.entryCount = kDefaultEntryCount;
  header.entrySize = kEntrySize;
  header_ = header;
  firstUsable_ = header.firstUsableLba;
  lastUsable_ = header.lastUsableLba;
  alternateSearchLba_ = header.alternateLba;
  entries_.clear();
  modified_ = 1;
  copyState_ = CopyState::kAgree;
  return Common::NoError;
}

// ---- Writing ----

std::vector<uint8_t> GptPartitions::BuildEntryArray() const {
  const uint64_t bytes = static_cast<uint64_t>(header_.entryCount) * header_.entrySize;
  if (bytes > kMaxArrayBytes || header_.entrySize < kEntrySize || entries_.size() > header_.entryCount)
    ThrowBadPlacement(COMMON_LINE_TAG);
  std::vector<uint8_t> array(static_cast<size_t>(bytes), 0);
  // Every entry back in its own place, so that no partition's number
  // changes; InsertEntry gave each one a free place of its own.
  std::vector<bool> taken(header_.entryCount, false);
  for (const GptEntry& entry : entries_) {
    if (entry.slot == 0 || entry.slot > header_.entryCount || taken[entry.slot - 1]) ThrowBadPlacement(COMMON_LINE_TAG);
    taken[entry.slot - 1] = true;
    EncodeEntry(entry, array.data() + static_cast<size_t>(entry.slot - 1) * header_.entrySize);
  }
  return array;
}

uint32_t GptPartitions::ComputeEntryArrayCrc() const {
  const std::vector<uint8_t> array = BuildEntryArray();
  return Crc32(array.data(), array.size());
}

void GptPartitions::WriteHeader(const GptHeader& header) {
  const uint32_t sectorSize = LockDisk()->GetSectorSize();
  AlignedBuffer sector(sectorSize, sectorSize);
  std::memset(sector.GetData(), 0, sectorSize);
  EncodeHeader(header, sector.GetData());
  const Common::Error written = WriteSectors(header.myLba, sector.GetData(), 1);
  if (written.Failed()) Error::Throw(written);
}

void GptPartitions::WriteEntryArray(uint64_t lba, const std::vector<uint8_t>& array) {
  const uint32_t sectorSize = LockDisk()->GetSectorSize();
  const uint64_t sectors = SectorsFor(array.size(), sectorSize);
  if (sectors == 0) return;
  AlignedBuffer buffer(static_cast<uint32_t>(sectors * sectorSize), sectorSize);
  std::memset(buffer.GetData(), 0, static_cast<size_t>(sectors * sectorSize));
  std::memcpy(buffer.GetData(), array.data(), array.size());
  const Common::Error written = WriteSectors(lba, buffer.GetData(), sectors);
  if (written.Failed()) Error::Throw(written);
}

void GptPartitions::CheckPlacement(const GptHeader& primary, const GptHeader& alternate, uint64_t arraySectors,
                                   uint64_t lastSector) const {
  // A table read from a hostile disk may name any sectors; we only write
  // places that keep off the protective MBR, the partitions and each other.
  if (primary.myLba != 1 || alternate.myLba == 0 || primary.myLba > lastSector || alternate.myLba > lastSector)
    ThrowBadPlacement(COMMON_LINE_TAG);
  if (primary.firstUsableLba > primary.lastUsableLba + 1) ThrowBadPlacement(COMMON_LINE_TAG);
  struct Run {
    uint64_t first;
    uint64_t count;
  };
  const Run runs[] = {{primary.myLba, 1}, {primary.entryLba, arraySectors}, {alternate.myLba, 1},
                      {alternate.entryLba, arraySectors}};
  for (const Run& run : runs) {
    if (run.count == 0) continue;
    if (run.first == 0 || run.first > lastSector || run.count - 1 > lastSector - run.first)
      ThrowBadPlacement(COMMON_LINE_TAG);
    if (primary.firstUsableLba <= primary.lastUsableLba &&
        Overlaps(run.first, run.first + run.count - 1, primary.firstUsableLba, primary.lastUsableLba))
      ThrowBadPlacement(COMMON_LINE_TAG);
  }
  for (size_t i = 0; i < 4; ++i)
    for (size_t j = i + 1; j < 4; ++j)
      if (runs[i].count > 0 && runs[j].count > 0 &&
          Overlaps(runs[i].first, runs[i].first + runs[i].count - 1, runs[j].first,
                   runs[j].first + runs[j].count - 1))
        ThrowBadPlacement(COMMON_LINE_TAG);
}

void GptPartitions::Flush() {
  if (!modified_) return;
  const WiseObject<SimpleDisk> disk = LockDisk();
  const uint32_t sectorSize = disk->GetSectorSize();
  const std::vector<uint8_t> array = BuildEntryArray();
  const uint64_t arraySectors = SectorsFor(array.size(), sectorSize);

  GptHeader primary = header_;
  primary.headerSize = kHeaderSize;
  primary.arrayCrc = Crc32(array.data(), array.size());
  primary.headerCrc = ComputeHeaderCrc(primary);

  GptHeader alternate = primary;
  std::swap(alternate.myLba, alternate.alternateLba);
  if (primary.alternateLba < arraySectors) ThrowBadPlacement(COMMON_LINE_TAG);
  alternate.entryLba = primary.alternateLba - arraySectors;
  alternate.headerCrc = ComputeHeaderCrc(alternate);
  CheckPlacement(primary, alternate, arraySectors, disk->GetMaxAbsSector());

  header_ = primary;
  // The primary goes down first and is on stable storage before the
  // alternate is touched. Load takes a sound primary over whatever the
  // alternate holds (as sgdisk, the kernel and firmware do), so from that
  // barrier on every reader has the new table; before it the primary fails
  // its CRCs (its header and array are one group a device may reorder, and
  // each header's array CRC marks a copy cut between the two) and the old
  // alternate is read. Written the other way round, a cut between the
  // copies would leave the new table complete in the alternate but unread.
  // That cut leaves two sound copies that differ, the primary the newer:
  // Load says so, and the next Flush writes both whole again.
  WriteHeader(primary);
  WriteEntryArray(primary.entryLba, array);
  Barrier();
  WriteHeader(alternate);
  WriteEntryArray(alternate.entryLba, array);
  Barrier();
  copyState_ = CopyState::kAgree;
}

void GptPartitions::Barrier() {
  const Common::Error flushed = FlushWrites(*LockDisk());
  if (flushed.Failed()) Error::Throw(flushed);
}

// ---- Layout and edits ----

uint64_t GptPartitions::GetDiskLastSector() const {
  const WiseObject<SimpleDisk> disk = GetDisk();
  return disk ? disk->GetMaxAbsSector() : 0;
}

bool GptPartitions::GetFreeBounds(uint64_t& first, uint64_t& last) const {
  const uint64_t diskLast = GetDiskLastSector();
  if (diskLast == 0) return false;
  // A hostile header may name any range; sector 0 is the protective MBR.
  first = std::max<uint64_t>(firstUsable_, 1);
  last = std::min(lastUsable_, diskLast);
  if (first > last) return false;
  uint64_t arraySectors = 0;
  if (const WiseObject<SimpleDisk> disk = GetDisk()) {
    if (disk->GetSectorSize() != 0)
      arraySectors = SectorsFor(static_cast<uint64_t>(header_.entryCount) * header_.entrySize, disk->GetSectorSize());
  }
  struct Run {
    uint64_t first;
    uint64_t count;
  };
  const uint64_t alternateArray = header_.alternateLba >= arraySectors ? header_.alternateLba - arraySectors : 0;
  const Run runs[] = {{1, 1},
                      {header_.entryLba, arraySectors},
                      {header_.alternateLba, 1},
                      {alternateArray, header_.alternateLba >= arraySectors ? arraySectors : 0}};
  // Trimming one end can bring it onto another run: go round until still.
  for (bool moved = true; moved;) {
    moved = false;
    for (const Run& run : runs) {
      if (run.count == 0) continue;
      const uint64_t runLast = run.count - 1 > std::numeric_limits<uint64_t>::max() - run.first
                                   ? std::numeric_limits<uint64_t>::max()
                                   : run.first + run.count - 1;
      if (run.first <= first && first <= runLast) {
        if (runLast >= last) return false;
        first = runLast + 1;
        moved = true;
      }
      if (run.first <= last && last <= runLast) {
        if (run.first <= first) return false;
        last = run.first - 1;
        moved = true;
      }
    }
  }
  return first <= last;
}

std::vector<GptEntry> GptPartitions::GetLayout() const {
  std::vector<GptEntry> layout;
  uint64_t first = 0, last = 0;
  const bool any = GetFreeBounds(first, last);
  // `next` is the first sector neither an entry nor a listed gap holds.
  uint64_t next = first;
  bool covered = !any;
  for (const GptEntry& entry : entries_) {
    const uint64_t length = EntryLength(entry);
    if (!covered && length != 0 && entry.start > next && next <= last)
      layout.push_back(MakeFreeSpaceEntry(next, std::min(entry.start - 1, last)));
    layout.push_back(entry);
    // Entries of a hostile table may overlap, end before they begin or run
    // to the top of the range.
    if (covered || length == 0) continue;
    const uint64_t end = entry.start + length - 1;
    if (end < next) continue;
    if (end >= last) covered = true;
    else next = end + 1;
  }
  if (!covered && last > next) layout.push_back(MakeFreeSpaceEntry(next, last));
  return layout;
}

const GptEntry* GptPartitions::Find(const Guid& unique) const {
  for (const GptEntry& entry : entries_)
    if (entry.unique == unique) return &entry;
  return nullptr;
}

std::vector<GptEntry>::iterator GptPartitions::FindEntry(const Guid& unique) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const GptEntry& e) { return e.unique == unique; });
  if (it == entries_.end()) Error::Throw(COMMON_LINE_TAG, Codes::kPartitionNotFound);
  return it;
}

Guid GptPartitions::AddEntry(uint64_t start, uint64_t size, const Guid& type, const std::u16string& name) {
  if (entries_.size() + 1 >= header_.entryCount) Error::Throw(COMMON_LINE_TAG, Codes::kArrayOverrun);
  if (size == 0 || start > std::numeric_limits<uint64_t>::max() - (size - 1))
    Error::Throw(COMMON_LINE_TAG, Codes::kNoRegion);
  GptEntry entry;
  entry.type = type;
  Guid::Generate(entry.unique);
  entry.start = start;
  entry.end = start + size - 1;
  entry.name = MakeEntryName(name);
  InsertEntry(entry);
  return entry.unique;
}

void GptPartitions::InsertEntry(const GptEntry& entry) {
  if (entry.start > entry.end) Error::Throw(COMMON_LINE_TAG, Codes::kNoRegion);
  if (entry.end > GetDiskLastSector()) throw Error(PS::MakeOutsideDisk(COMMON_LINE_TAG));
  uint64_t first = 0, last = 0;
  if (!GetFreeBounds(first, last) || entry.end > last || entry.start < first)
    Error::Throw(COMMON_LINE_TAG, Codes::kNoRegion);
  // A linear walk: it also holds over a loaded table whose entries overlap.
  for (const GptEntry& other : entries_)
    if (Overlaps(entry.start, entry.end, other.start, other.end) && other.start <= other.end)
      Error::Throw(COMMON_LINE_TAG, Codes::kNoRegion);
  GptEntry placed = entry;
  placed.slot = FreeSlot(entry.slot);
  auto at = std::find_if(entries_.begin(), entries_.end(), [&](const GptEntry& e) { return e.start > entry.start; });
  entries_.insert(at, placed);
  modified_ = 1;
}

uint32_t GptPartitions::FreeSlot(uint32_t wanted) const {
  std::vector<bool> taken(header_.entryCount, false);
  for (const GptEntry& other : entries_)
    if (other.slot != 0 && other.slot <= header_.entryCount) taken[other.slot - 1] = true;
  if (wanted != 0 && wanted <= header_.entryCount && !taken[wanted - 1]) return wanted;
  for (uint32_t i = 0; i < header_.entryCount; ++i)
    if (!taken[i]) return i + 1;
  Error::Throw(COMMON_LINE_TAG, Codes::kArrayOverrun);
}

void GptPartitions::DeleteEntry(const Guid& unique) {
  entries_.erase(FindEntry(unique));
  modified_ = 1;
}

void GptPartitions::MoveEntry(const Guid& unique, uint64_t start, uint64_t size) {
  GptPartitions scratch(*this);
  auto it = scratch.FindEntry(unique);
  if (size == 0 || start > std::numeric_limits<uint64_t>::max() - (size - 1))
    Error::Throw(COMMON_LINE_TAG, Codes::kNoRegion);
  GptEntry moved = *it;
  moved.start = start;
  moved.end = start + size - 1;
  scratch.entries_.erase(it);
  scratch.InsertEntry(moved);
  Swap(scratch);
  modified_ = 1;
}

void GptPartitions::SetAttributes(const Guid& unique, uint64_t attributes) {
  FindEntry(unique)->attributes = attributes;
  modified_ = 1;
}

void GptPartitions::SetUniqueGuid(const Guid& unique, const Guid& newGuid) {
  FindEntry(unique)->unique = newGuid;
  modified_ = 1;
}

void GptPartitions::SetName(const Guid& unique, const std::u16string& name) {
  FindEntry(unique)->name = MakeEntryName(name);
  modified_ = 1;
}

void GptPartitions::SetType(const Guid& unique, const Guid& type) {
  auto it = FindEntry(unique);
  if (it->type == type) return;
  it->type = type;
  modified_ = 1;
}

}  // namespace Gpt
}  // namespace Fdisk
