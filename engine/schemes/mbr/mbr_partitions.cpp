/*
 * Models the MBR and the chain of extended tables linked from it as one flat list of entries, with
 * the root container first and the rest sorted by start once loaded. Load reads the sectors into
 * that list. Edits change an entry's raw bytes and its container's table image in memory, marking
 * the container modified, and Flush then writes the marked tables. Each entry keeps a pointer to
 * its owning set, so whatever copies, swaps or inserts entries must repoint the owners afterwards.
 * The boot sector lives in a separate image that meets the root table again in WriteSectors.
 */
#include "engine/schemes/mbr/mbr_partitions.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "common/endian.h"
#include "common/line_tag.h"
#include "engine/core/base/error.h"

namespace Fdisk {
namespace Mbr {

namespace {

constexpr uint32_t kOutOfDevice = 0x100404;

uint32_t Low32(uint64_t value) noexcept { return static_cast<uint32_t>(value & 0xFFFFFFFFull); }

// A sector buffer whose first 512 bytes are `head`; the rest of a larger
// sector keeps what the disk holds there (zeros when it cannot be read).
std::vector<uint8_t> SectorBuffer(const Partitions& set, uint64_t sector, const uint8_t* head) {
  // The buffer is never shorter than a table sector, so the copy of head below always fits. On a
  // disk with 4096-byte sectors, bytes 512 to 4095 come from the read and survive the rewrite.
  const uint32_t size = std::max(set.GetSectorSize(), kTableSectorSize);
  std::vector<uint8_t> buffer(size, 0);
  if (size > kTableSectorSize && set.ReadSectors(sector, buffer.data(), 1).Failed()) {
    std::fill(buffer.begin(), buffer.end(), 0);
  }
  std::memcpy(buffer.data(), head, kTableSectorSize);
  return buffer;
}

}  // namespace

// ---- Entry ----

Entry::Entry(Partitions* owner, uint64_t start, uint64_t count) : owner_(owner), start_(start) {
  // The count goes in first because FillChs reads it back from the raw bytes to find the last
  // sector.
  SetEntryCount(raw_, Low32(count));
  FillChs();
}

// The stored start is relative to the table that holds the entry: a table at sector 10240 and a
// start of 12288 give 2048. The type is set through SetType, so the byte written has already been
// through ChooseTypeForm.
Entry::Entry(Partitions* owner, uint64_t tableSector, uint64_t start, uint64_t count, uint32_t type,
             uint64_t extendedBase)
    : Entry(owner, start, count) {
  SetRelativeStart(Low32(start - tableSector));
  SetType(type);
  tableSector_ = tableSector;
  extendedBase_ = extendedBase;
}

// The table image is owned by pointer, so it is cloned here; sharing it would let an edit of one
// copy show up in the other. A field added to the class must be added to this list too.
Entry::Entry(const Entry& other)
    : owner_(other.owner_), raw_(other.raw_), start_(other.start_), tableSector_(other.tableSector_),
      inMbr_(other.inMbr_), extendedBase_(other.extendedBase_), slot_(other.slot_), modified_(other.modified_),
      hidden_(other.hidden_), type_(other.type_), blockValid_(other.blockValid_),
      table_(other.table_ ? new TableImage(*other.table_) : nullptr), numbers_(other.numbers_) {}

Entry& Entry::operator=(const Entry& other) {
  if (this != &other) {
    // The copy is made first, so an exception while cloning the table leaves this entry as it was.
    // The next step needs the move assignment; without it this operator would call itself.
    Entry copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// Leaves out the owner and the numbers on purpose: the memo in RefreshListing stores entries with
// a null owner, and the numbers are a result of the layout, not part of it. A new field that
// affects numbering, alignment or listing must be compared here, or stale results will be returned
// for a changed layout.
bool Entry::SameLayout(const Entry& other) const noexcept {
  if (raw_ != other.raw_ || start_ != other.start_ || tableSector_ != other.tableSector_ || inMbr_ != other.inMbr_ ||
      extendedBase_ != other.extendedBase_ || slot_ != other.slot_ || modified_ != other.modified_ ||
      hidden_ != other.hidden_ || type_ != other.type_ || blockValid_ != other.blockValid_)
    return false;
  if (!table_ || !other.table_) return !table_ && !other.table_;
  return *table_ == *other.table_;
}

// The search key is the start for a container but the last sector for data. Data at 2048 with a
// count of 2048 has the key 4095, so FindLowerBound(3000) stops on it. A zero count falls back to
// the start instead of giving the sector before it.
uint64_t Entry::GetKey() const noexcept {
  if (IsContainerType(type_)) return start_;
  const uint32_t count = GetCount();
  return count == 0 ? start_ : start_ + count - 1;
}

TableImage& Entry::EnsureTable() {
  if (!table_) table_.reset(new TableImage(NewTableImage()));
  return *table_;
}

void Entry::SetTable(const TableImage& table) { table_.reset(new TableImage(table)); }

// Recomputes the CHS fields from the start and count, so every change of either has to call it. An
// entry without an owner has no disk geometry to use and keeps the bytes it has.
void Entry::FillChs() {
  if (owner_ == nullptr) return;
  // An expired disk is the weak pointer's own error here.
  const WiseObject<SimpleDisk> disk(owner_->GetDisk());
  const uint32_t count = GetCount();
  Mbr::FillChs(raw_, start_, count == 0 ? start_ : start_ + count - 1, *disk);
}

// Lets the size and position of the entry pick between forms of the same type, then rebuilds the
// type byte from the type and hidden mode together. Without an owner the type is kept as given,
// but the byte is still encoded.
void Entry::ChooseTypeForm() {
  if (owner_ != nullptr) {
    const uint32_t count = GetCount();
    const uint64_t last = count == 0 ? start_ : start_ + count - 1;
    type_ = Mbr::ChooseTypeForm(type_, IsInMbr(), last, count, owner_->GetMaxChsSector());
  }
  raw_[kEntryType] = EncodeTypeByte(type_, hidden_);
}

void Entry::SetType(uint32_t type) {
  if (type == type_) return;
  if (type > 0xFF) Error::Throw(COMMON_LINE_TAG, Codes::kTypeNotSupported);
  type_ = type;
  // The hidden mode is tested against the new type, so this must follow the assignment above. A
  // mode the new type cannot carry is dropped before the byte is encoded.
  if (!CanSetHiddenMode(hidden_)) hidden_ = HiddenMode::kNone;
  ChooseTypeForm();
}

// An entry outside the MBR can take any mode, because StoreSavedType can make its table's block
// valid on demand. An MBR entry needs a block that is already valid; failing that, only the
// classic form is left, and only for FAT or NTFS types.
bool Entry::CanSetHiddenMode(HiddenMode mode) const {
  if (mode == HiddenMode::kNone) return true;
  if (tableSector_ != 0) return true;
  bool scopeValid = false;
  if (owner_ != nullptr) {
    if (IsContainerType(type_) || start_ == 0) {
      scopeValid = IsBlockValid();
    } else {
      const auto container = owner_->FindContainer(*this);
      if (container != owner_->Entries().end()) scopeValid = container->IsBlockValid();
    }
  }
  if (scopeValid) return true;
  return IsFatOrNtfsType(type_) && mode != HiddenMode::kNT;
}

void Entry::SetHiddenMode(HiddenMode mode) {
  if (mode == hidden_) return;
  if (!CanSetHiddenMode(mode)) Error::Throw(COMMON_LINE_TAG, Codes::kCannotHide);
  hidden_ = mode;
  raw_[kEntryType] = EncodeTypeByte(type_, hidden_);
}

// Only entries held in sector 0 carry the flag; for others the call does nothing. The other bits
// of the indicator byte are kept.
void Entry::SetActiveFlag(bool active) noexcept {
  if (tableSector_ != 0) return;
  if (active)
    raw_[kEntryBootIndicator] = static_cast<uint8_t>(raw_[kEntryBootIndicator] | kActiveBit);
  else
    raw_[kEntryBootIndicator] = static_cast<uint8_t>(raw_[kEntryBootIndicator] & ~kActiveBit);
}

void Entry::SetInMbr(bool inMbr) {
  inMbr_ = inMbr ? 1 : 0;
  ChooseTypeForm();
}

// Moves an entry to a new extended base without moving its absolute start. Data entries just
// record the base; containers also recompute their own relative start and the links in their
// table.
void Entry::SetExtendedBase(uint64_t base) {
  const uint64_t old = extendedBase_;
  extendedBase_ = base;
  if (!IsContainerType(raw_[kEntryType])) return;
  // The container that starts at the base is the one linked from the MBR, so its stored start is
  // absolute; the inner ones count from the base.
  inMbr_ = start_ == base ? 1 : 0;
  ChooseTypeForm();
  SetRelativeStart(Low32(IsInMbr() ? base : start_ - base));
  if (!table_) return;
  for (uint32_t slot = 0; slot < kSlotCount; ++slot) {
    EntryBytes link = GetEntry(*table_, slot);
    if (!IsContainerType(link[kEntryType])) continue;
    // Links count from the base, so the shift cancels its move: with the base going from 1000 to
    // 800, a link of 200 becomes 400 and still points at 1200. When the base grows, the 64-bit
    // difference wraps and Low32 brings the sum back to the right value.
    SetEntryStart(link, Low32(GetEntryStart(link) + (old - base)));
    SetEntry(*table_, slot, link);
    modified_ = 1;
  }
}

void Entry::SetStart(uint64_t sector) {
  start_ = sector;
  FillChs();
  ChooseTypeForm();
}

void Entry::SetCount(uint32_t count) {
  SetEntryCount(raw_, count);
  FillChs();
  ChooseTypeForm();
}

// ---- Partitions: construction and the disk ----

// What RefreshListing gave for a layout: the entries and the disk's facts
// it read, and what it made of them.
struct Partitions::ListingMemo {
  // The fields from before to geometry are the key that a lookup compares; numbers, preset and
  // listed are the results handed back on a match.
  struct Layout {
    std::vector<Entry> before;
    uint32_t sectorSize = 0;
    uint64_t lastSector = 0;
    Locus geometry{};
    std::vector<PartitionNumbers> numbers;
    WiseObject<PSAligner> preset;
    std::vector<Entry> listed;
  };
  // A command's probe, check and run each derive the changed layout and the
  // pass after it derives every disk again: the layouts before and after a
  // change, and a few more, cover them.
  static constexpr size_t kKept = 4;
  // Copies of a set may be used on other threads.
  std::mutex lock;
  std::deque<Layout> layouts;  // the latest first
};

// The memo is held by shared pointer, and copies of the set take the same one, so a layout worked
// out on a probe copy is found again by the original.
Partitions::Partitions(const WeakObject<SimpleDisk>& disk) : disk_(disk), memo_(std::make_shared<ListingMemo>()) {}

Partitions::Partitions(const Partitions& other)
    : image_(other.image_), entries_(other.entries_), disk_(other.disk_), imageModified_(other.imageModified_),
      preset_(other.preset_), memo_(other.memo_) {
  // The copied entries still point at the other set; left that way they would use its disk and its
  // containers, and dangle once it is gone.
  RepointOwners();
}

Partitions& Partitions::operator=(const Partitions& other) {
  if (this != &other) {
    Partitions copy(other);
    Swap(copy);
  }
  return *this;
}

void Partitions::Swap(Partitions& other) noexcept {
  std::swap(image_, other.image_);
  entries_.swap(other.entries_);
  std::swap(disk_, other.disk_);
  std::swap(imageModified_, other.imageModified_);
  std::swap(preset_, other.preset_);
  std::swap(memo_, other.memo_);
  // Swapping the vectors carries the owner pointers across to the wrong set, so both sides need
  // repointing.
  RepointOwners();
  other.RepointOwners();
}

void Partitions::RepointOwners() noexcept {
  for (Entry& entry : entries_) entry.SetOwner(this);
}

// The set holds only a weak reference, so the disk may have gone away between calls. Callers get
// either a live object or an exception, never an empty pointer.
WiseObject<SimpleDisk> Partitions::LockDisk() const {
  WiseObject<SimpleDisk> disk = disk_.Lock();
  if (!disk) Error::Throw(COMMON_LINE_TAG, Codes::kDiskGone);
  return disk;
}

uint32_t Partitions::GetSectorSize() const { return LockDisk()->GetSectorSize(); }

uint64_t Partitions::GetLastSector() const { return std::min(LockDisk()->GetMaxAbsSector(), kLastTableSector); }

Locus Partitions::GetGeometry() const { return *LockDisk()->GetMaxLocus(); }

uint64_t Partitions::GetMaxChsSector() const { return Mbr::GetMaxChsSector(GetGeometry()); }

Common::Error Partitions::ReadSectors(uint64_t first, void* buffer, uint64_t count) const {
  const WiseObject<SimpleDisk> disk = LockDisk();
  const uint64_t last = disk->GetMaxAbsSector();
  // A hostile table may point anywhere; nothing past the device is asked for.
  if (count == 0 || first > last || count - 1 > last - first) {
    return Common::Error(COMMON_LINE_TAG, kOutOfDevice, u"The sectors lie outside the disk.");
  }
  return disk->IoOp(DiskOp::Read, first, buffer, count);
}

Common::Error Partitions::WriteSectors(uint64_t first, const void* buffer, uint64_t count) {
  const WiseObject<SimpleDisk> disk = LockDisk();
  const uint32_t size = disk->GetSectorSize();
  const uint64_t last = disk->GetMaxAbsSector();
  if (count == 0 || first > last || count - 1 > last - first || size < kTableSectorSize) {
    return Common::Error(COMMON_LINE_TAG, kOutOfDevice, u"The sectors lie outside the disk.");
  }
  const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
  // Only a write that begins at sector 0 needs merging with the boot image; anything else goes
  // straight to the device.
  if (first != 0) return disk->IoOp(DiskOp::Write, first, const_cast<uint8_t*>(bytes), count);
  // The caller's table part goes into the image, and the merged image then replaces the first 512
  // bytes sent. The boot program on the disk therefore comes from image_ and not from the caller,
  // which is why Flush can pass zeros there.
  std::memcpy(&image_[kBootProgramSize], bytes + kBootProgramSize, kTableImageSize);
  std::vector<uint8_t> sector(bytes, bytes + size);
  std::memcpy(sector.data(), image_.data(), kTableSectorSize);
  Common::Error result = disk->IoOp(DiskOp::Write, 0, sector.data(), 1);
  if (result.Failed()) return result;
  // Cleared only after sector 0 was written, so a failed write leaves the image marked for the
  // next Flush.
  imageModified_ = 0;
  if (count == 1) return result;
  return disk->IoOp(DiskOp::Write, 1, const_cast<uint8_t*>(bytes + size), count - 1);
}

// ---- Loading ----

void Partitions::ReadTable(Entry& container, bool root) {
  const uint32_t size = GetSectorSize();
  if (size < kTableSectorSize) ThrowIoError(COMMON_LINE_TAG, Codes::kTableReadFailed, Common::Error());
  std::vector<uint8_t> buffer(size, 0);
  const Common::Error read = ReadSectors(container.GetStart(), buffer.data(), 1);
  if (read.Failed()) ThrowIoError(COMMON_LINE_TAG, Codes::kTableReadFailed, read);
  // A missing signature in a chain table is reported as corruption; in the root it means there is
  // no MBR, with the corruption attached as the reason.
  if (!HasBootSignature(buffer.data())) {
    if (!root) Error::Throw(COMMON_LINE_TAG, Codes::kTableCorrupted);
    Common::Error outer = MakeError(COMMON_LINE_TAG, Codes::kMbrNotFound);
    outer.SetReason(MakeError(COMMON_LINE_TAG, Codes::kTableCorrupted));
    Error::Throw(outer);
  }
  TableImage table{};
  std::memcpy(table.data(), buffer.data() + kBootProgramSize, kTableImageSize);
  container.SetTable(table);
  container.SetBlockValid(IsHiddenBlockValid(table));
}

// Errors thrown by the helpers are caught and returned. The old entries stay until the boot sector
// has been read and its signature accepted; a later failure in the chain is not rolled back and
// leaves only the entries moved in so far.
Common::Error Partitions::Load() {
  try {
    imageModified_ = 0;
    const uint32_t size = GetSectorSize();
    if (size < kTableSectorSize) return MakeIoError(COMMON_LINE_TAG, Codes::kMbrReadFailed, Common::Error());
    std::vector<uint8_t> buffer(size, 0);
    const Common::Error read = ReadSectors(0, buffer.data(), 1);
    if (read.Failed()) return MakeIoError(COMMON_LINE_TAG, Codes::kMbrReadFailed, read);
    std::memcpy(image_.data(), buffer.data(), kTableSectorSize);
    if (!HasBootSignature(image_.data())) return MakeError(COMMON_LINE_TAG, Codes::kMbrNotFound);

    entries_.clear();
    Entry root(this, 0, GetLastSector() + 1);
    root.SetType(kTypeExtendedChs);
    root.SetInMbr(true);
    ReadTable(root, true);

    // Breadth first; a start met twice ends that branch, which is what
    // keeps a looping chain finite, and so does the cap on tables read.
    std::deque<Entry> queue;
    std::set<uint32_t> starts;
    uint32_t tablesRead = 0;
    const auto decode = [&](const Entry& container) {
      const TableImage& table = *container.GetTable();
      // All three tests are needed because a chain link can also come out at start 0; only the
      // root has no slot of its own.
      const bool isRoot = container.GetStart() == 0 && container.GetTableSector() == 0 && container.GetSlot() < 0;
      for (uint32_t slot = 0; slot < kSlotCount; ++slot) {
        Entry entry;
        entry.SetOwner(this);
        entry.GetRaw() = GetEntry(table, slot);
        // Saved types are meaningful only where the table's block checks out; otherwise zero is
        // passed and the type byte decides alone.
        const uint8_t saved = container.IsBlockValid() ? GetSavedType(table, slot) : 0;
        const DecodedType decoded = DecodeType(entry.GetRaw(), saved);
        if (decoded.type == 0) continue;
        entry.SetDecoded(decoded.type, decoded.mode);
        entry.SetSlot(static_cast<int32_t>(slot));
        entry.SetTableSector(container.GetStart());
        const uint32_t relative = entry.GetRelativeStart();
        // A container type with a relative start of zero is kept as an entry but not followed as a
        // link.
        const bool link = IsContainerType(decoded.type) && relative != 0;
        if (isRoot) {
          entry.SetInMbrField(true);
          entry.SetStartField(relative);
          entry.SetExtendedBaseField(link ? relative : 0);
        } else if (link) {
          // Links count from the extended base, data from its own table. With the base at 10000, a
          // link of 5000 leads to a table at 15000, where data at 63 starts at 15063 and a link of
          // 8000 leads to 18000.
          entry.SetStartField(Low32(container.GetExtendedBase() + relative));
          entry.SetExtendedBaseField(container.GetExtendedBase());
        } else {
          entry.SetStartField(Low32(container.GetStart() + relative));
          entry.SetExtendedBaseField(container.GetExtendedBase());
        }
        if (link) {
          // Past the cap a link is dropped altogether, so no link entry in the list is without its
          // table.
          if (tablesRead >= kMaxTablesRead) continue;
          ++tablesRead;
          ReadTable(entry, false);
        }
        const uint32_t start = Low32(entry.GetStart());
        // The first entry met with a given start wins, data or link alike; later ones are left out
        // of the list.
        if (!starts.insert(start).second) continue;
        queue.push_back(std::move(entry));
      }
    };
    queue.push_back(std::move(root));
    // decode appends to the queue while it holds a reference to the front element. That works
    // because push_back on a deque leaves references to its elements valid; a vector could
    // reallocate and leave the reference dangling.
    decode(queue.front());
    while (!queue.empty()) {
      // The root is moved out first and so becomes entries_[0], the place that the lookups,
      // SortEntries and WriteOrder rely on.
      entries_.push_back(std::move(queue.front()));
      queue.pop_front();
      if (!queue.empty() && queue.front().IsLink()) decode(queue.front());
    }
    RepointOwners();
    Refresh();
    SortEntries();
    DetectAlignment();
    NormalizeChain();
    return Common::Error();
  } catch (const Common::Error& error) {
    return error;
  }
}

// ---- Writing ----

std::vector<size_t> Partitions::WriteOrder() const {
  // Every table before the table that links to it, the MBR last: a store
  // cut between two writes then leaves no link to a table not yet on the
  // disk. Tables no link reaches go first; nothing points at them.
  std::vector<size_t> order;
  std::vector<bool> placed(entries_.size(), false);
  std::vector<size_t> post;
  if (!entries_.empty()) {
    std::multimap<uint64_t, size_t> links;
    for (size_t i = 1; i < entries_.size(); ++i)
      if (entries_[i].IsLink()) links.emplace(entries_[i].GetTableSector(), i);
    // An explicit stack: a chain may hold a thousand tables.
    std::vector<std::pair<size_t, bool>> stack{{0, false}};
    std::vector<bool> seen(entries_.size(), false);
    seen[0] = true;
    while (!stack.empty()) {
      // The pair is copied out before the pop, so index and expanded stay usable after the stack
      // changes.
      const auto [index, expanded] = stack.back();
      stack.pop_back();
      if (expanded) {
        post.push_back(index);
        continue;
      }
      // Pushed again below its children, the entry comes back only when they are done. For a root
      // linking to A and A to B, post becomes B, A, root.
      stack.emplace_back(index, true);
      const auto range = links.equal_range(entries_[index].GetStart());
      for (auto it = range.first; it != range.second; ++it) {
        if (seen[it->second]) continue;
        seen[it->second] = true;
        stack.emplace_back(it->second, false);
      }
    }
  }
  // From here placed means reachable from the root, whether modified or not, so the loop below
  // picks just the modified entries that no link reaches.
  for (size_t index : post) placed[index] = true;
  for (size_t i = 0; i < entries_.size(); ++i)
    if (!placed[i] && entries_[i].IsModified()) order.push_back(i);
  for (size_t index : post)
    if (entries_[index].IsModified()) order.push_back(index);
  return order;
}

Common::Error Partitions::Flush() {
  // Each table is flushed before the next is written, so a device that
  // reorders writes keeps the order too. A table whose write fails keeps
  // its mark: the next Flush writes it again.
  for (size_t index : WriteOrder()) {
    Entry& entry = entries_[index];
    // Bytes ahead of the table are written as zeros in a chain table; for the root, WriteSectors
    // puts the boot program there.
    uint8_t head[kTableSectorSize] = {};
    std::memcpy(head + kBootProgramSize, entry.EnsureTable().data(), kTableImageSize);
    const std::vector<uint8_t> buffer = SectorBuffer(*this, entry.GetStart(), head);
    Common::Error written = WriteSectors(entry.GetStart(), buffer.data(), 1);
    if (!written.Failed()) written = FlushWrites(*LockDisk());
    if (written.Failed()) ThrowIoError(COMMON_LINE_TAG, Codes::kTableWriteFailed, written);
    entry.SetModified(false);
  }
  // Writing the root above has already sent the image and cleared this mark. This branch serves an
  // image that changed while the root table was not due for writing.
  if (imageModified_ != 0) {
    const WiseObject<SimpleDisk> disk = LockDisk();
    std::vector<uint8_t> buffer = SectorBuffer(*this, 0, image_.data());
    Common::Error written = disk->IoOp(DiskOp::Write, 0, buffer.data(), 1);
    if (!written.Failed()) written = FlushWrites(*disk);
    if (written.Failed()) ThrowIoError(COMMON_LINE_TAG, Codes::kMbrWriteFailed, written);
    imageModified_ = 0;
  }
  return Common::Error();
}

bool Partitions::IsModified() const noexcept {
  if (imageModified_ != 0) return true;
  return std::any_of(entries_.begin(), entries_.end(), [](const Entry& e) { return e.IsModified(); });
}

uint32_t Partitions::GetDiskSignature() const noexcept { return Common::GetLE32(&image_[440]); }

void Partitions::SetDiskSignature(uint32_t signature) {
  Common::PutLE32(&image_[440], signature);
  if (!entries_.empty()) {
    // The signature is kept in both the image and the root table. WriteSectors copies the table
    // part over the image, so changing the image alone could bring the old value back at the next
    // root write.
    Mbr::SetDiskSignature(GetRoot().EnsureTable(), signature);
    GetRoot().SetModified(true);
  }
  imageModified_ = 1;
}

void Partitions::ClearBootSector() {
  image_.fill(0);
  if (!entries_.empty()) GetRoot().SetModified(true);
  imageModified_ = 1;
}

// Builds a fresh MBR in memory and drops all other entries; nothing reaches the disk until Flush.
// Marking the root is enough to get the boot program written as well, since the root's write sends
// the whole image.
void Partitions::Initialize() {
  image_.fill(0);
  const auto& program = GetBootProgram();
  std::copy(program.begin(), program.end(), image_.begin());
  Common::PutLE16(&image_[510], kBootSignature);
  TableImage tail{};
  std::memcpy(tail.data(), &image_[kBootProgramSize], kTableImageSize);
  SealHiddenBlock(tail);
  std::memcpy(&image_[kBootProgramSize], tail.data(), kTableImageSize);

  Entry root(this, 0, GetLastSector() + 1);
  root.SetType(kTypeExtendedChs);
  root.SetInMbr(true);
  root.SetModified(true);
  TableImage table = NewTableImage();
  SealHiddenBlock(table);
  root.SetTable(table);
  entries_.clear();
  entries_.push_back(std::move(root));
}

// Gives each entry three numbers. The first is slot + 1 in the MBR and runs from 5 in the chain;
// the other two count data partitions in walk order. With data in slot 0, an extended container
// holding two volumes in slot 1 and data in slot 2, the data gets 1/1/1, 5/2/2, 6/3/3 and 3/4/4,
// and the container gets 2/0/0.
void Partitions::Refresh() {
  for (Entry& entry : entries_) entry.SetNumbers(PartitionNumbers{});
  uint32_t c0 = 1, c1 = 1, c2 = 1;
  // A hostile chain can link back to sector 0 modulo 2^32; each table is
  // numbered once, so the walk ends.
  std::set<uint64_t> visited;
  // The first entry of each table slot, found once: a long chain is
  // numbered in one pass.
  std::map<std::pair<uint64_t, int32_t>, size_t> slots;
  for (size_t i = 1; i < entries_.size(); ++i)
    slots.emplace(std::make_pair(entries_[i].GetTableSector(), entries_[i].GetSlot()), i);
  std::function<void(uint64_t, bool, bool, bool)> visit = [&](uint64_t table, bool isRoot, bool a, bool b) {
    if (!visited.insert(table).second) return;
    // A link changes the flags for the links met later in this table; the
    // data entries of this table keep the flags it was visited with.
    const bool tableA = a, tableB = b;
    for (int32_t k = 0; k < static_cast<int32_t>(kSlotCount); ++k) {
      const auto it = slots.find(std::make_pair(table, k));
      if (it == slots.end()) continue;
      Entry& entry = entries_[it->second];
      PartitionNumbers numbers{};
      if (entry.IsLink()) {
        if (isRoot) {
          numbers[0] = static_cast<uint32_t>(k + 1);
          entry.SetNumbers(numbers);
        }
        const uint32_t type = entry.GetType();
        const uint64_t start = entry.GetStart();
        visit(start, false, a, b);
        // A container met later in the same table is visited with these flags, so its data misses
        // the second number after either extended type and the third only after the CHS type.
        if (type == kTypeExtendedChs) a = b = true;
        if (type == kTypeExtendedLba) a = true;
        continue;
      }
      // NT-hidden partitions keep their first number but use up neither of the other two, so the
      // visible ones stay consecutive.
      const bool counted = entry.GetHiddenMode() != HiddenMode::kNT;
      if (isRoot) {
        numbers[0] = static_cast<uint32_t>(k + 1);
        if (counted) {
          numbers[1] = c1++;
          numbers[2] = c2++;
        }
      } else {
        c0 = std::max(c0, 5u);
        numbers[0] = c0++;
        if (counted) {
          if (!tableA) numbers[1] = c1++;
          if (!tableB) numbers[2] = c2++;
        }
      }
      entry.SetNumbers(numbers);
    }
  };
  if (!entries_.empty()) visit(0, true, false, false);
}

// Numbers the entries, detects the alignment and builds the listing, or replays all three from the
// memo. A hit must leave the set just as a full run would, so it restores the numbers and the
// preset besides returning the list.
std::vector<Entry> Partitions::RefreshListing() {
  if (!memo_) memo_ = std::make_shared<ListingMemo>();
  const WiseObject<SimpleDisk> disk = LockDisk();
  const uint32_t sectorSize = disk->GetSectorSize();
  const uint64_t lastSector = disk->GetMaxAbsSector();
  const Locus geometry = *disk->GetMaxLocus();
  // The three steps read nothing else: the entries (not their numbers),
  // the sector size, the disk's last sector and its geometry.
  const auto matches = [&](const ListingMemo::Layout& layout) {
    if (layout.sectorSize != sectorSize || layout.lastSector != lastSector || layout.geometry != geometry ||
        layout.before.size() != entries_.size())
      return false;
    for (size_t i = 0; i < entries_.size(); ++i)
      if (!entries_[i].SameLayout(layout.before[i])) return false;
    return true;
  };
  {
    const std::lock_guard<std::mutex> hold(memo_->lock);
    for (const ListingMemo::Layout& layout : memo_->layouts) {
      if (!matches(layout)) continue;
      for (size_t i = 0; i < entries_.size(); ++i) entries_[i].SetNumbers(layout.numbers[i]);
      preset_ = layout.preset;
      std::vector<Entry> listed(layout.listed);
      for (Entry& entry : listed) entry.SetOwner(this);
      return listed;
    }
  }
  ListingMemo::Layout layout;
  // Taken before the three steps run, so the stored key is the layout a later call will arrive
  // with.
  layout.before = entries_;
  Refresh();
  DetectAlignment();
  std::vector<Entry> listed = ListEntries();
  layout.sectorSize = sectorSize;
  layout.lastSector = lastSector;
  layout.geometry = geometry;
  layout.numbers.reserve(entries_.size());
  for (const Entry& entry : entries_) layout.numbers.push_back(entry.GetNumbers());
  layout.preset = preset_;
  layout.listed = listed;
  // The memo is shared and may outlive this set, so stored entries must not point back at it; a
  // hit sets the owner again on its own copies.
  for (Entry& entry : layout.before) entry.SetOwner(nullptr);
  for (Entry& entry : layout.listed) entry.SetOwner(nullptr);
  // The lock is not held while the layout is worked out, so threads do not wait for each other's
  // work. Two of them may store the same layout, which costs only a place in the memo.
  const std::lock_guard<std::mutex> hold(memo_->lock);
  memo_->layouts.push_front(std::move(layout));
  if (memo_->layouts.size() > ListingMemo::kKept) memo_->layouts.pop_back();
  return listed;
}

void Partitions::SortEntries() {
  if (entries_.size() < 2) return;
  // The root stays in front whatever the other starts are, and entries with equal starts keep
  // their order.
  std::stable_sort(entries_.begin() + 1, entries_.end(),
                   [](const Entry& a, const Entry& b) { return a.GetStart() < b.GetStart(); });
}

// ---- Lookups ----

Partitions::iterator Partitions::FindLowerBound(uint64_t sector) {
  if (entries_.empty()) return entries_.end();
  // A linear search, because the list is sorted by start while the key of a data entry is its last
  // sector, so overlapping entries can put the keys out of order.
  return std::find_if(entries_.begin() + 1, entries_.end(), [&](const Entry& e) { return e.GetKey() >= sector; });
}

Partitions::const_iterator Partitions::FindLowerBound(uint64_t sector) const {
  return const_cast<Partitions*>(this)->FindLowerBound(sector);
}

Partitions::iterator Partitions::FindContainer(const Entry& entry) {
  if (entries_.empty()) return entries_.end();
  if (entry.GetTableSector() == 0) return entries_.begin();
  const uint64_t table = entry.GetTableSector();
  auto it = FindLowerBound(table);
  if (it != entries_.end() && it->IsLink() && it->GetStart() == table) return it;
  // Overlapping entries can hide the container from the lower bound.
  return std::find_if(entries_.begin() + 1, entries_.end(),
                      [&](const Entry& e) { return e.IsLink() && e.GetStart() == table; });
}

Partitions::const_iterator Partitions::FindContainer(const Entry& entry) const {
  return const_cast<Partitions*>(this)->FindContainer(entry);
}

// A container and its first volume can be confused by position, so links are passed over and only
// data matches. The root is the one container that can be returned, for sector 0.
Partitions::iterator Partitions::FindByStart(uint64_t sector) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->GetStart() != sector) continue;
    if (it == entries_.begin() || it->IsData()) return it;
  }
  return entries_.end();
}

Partitions::const_iterator Partitions::FindByStart(uint64_t sector) const {
  return const_cast<Partitions*>(this)->FindByStart(sector);
}

// A slot of -1 matches the first entry of the table in list order; the root itself is never
// returned.
Partitions::iterator Partitions::FindInTable(uint64_t tableSector, int32_t slot) {
  if (entries_.empty()) return entries_.end();
  return std::find_if(entries_.begin() + 1, entries_.end(), [&](const Entry& e) {
    return e.GetTableSector() == tableSector && (slot == -1 || e.GetSlot() == slot);
  });
}

Partitions::const_iterator Partitions::FindInTable(uint64_t tableSector, int32_t slot) const {
  return const_cast<Partitions*>(this)->FindInTable(tableSector, slot);
}

SectorRange Partitions::GetContainerBounds(const Entry& entry) const {
  const auto container = FindContainer(entry);
  if (container == entries_.end()) return SectorRange(0, GetLastSector() + 1);
  return SectorRange(container->GetStart(), container->GetEnd());
}

// For the container linked from the MBR the members are the whole chain below it; for an inner
// one, just the entries of its own table. The last member in list order decides, so the list must
// be sorted. With no members the end is start + 1, which covers the table sector alone.
uint64_t Partitions::ChainEnd(const Entry& container) const {
  const bool top = container.IsInMbr();
  const Entry* last = nullptr;
  for (size_t i = 1; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    if (&e == &container) continue;
    // The caller may pass a copy, which the address test above does not catch, so a link with the
    // same start is treated as the container itself.
    if (e.IsLink() && e.GetStart() == container.GetStart()) continue;
    const bool member = top ? (e.GetExtendedBase() == container.GetStart() && e.GetTableSector() != 0)
                            : e.GetTableSector() == container.GetStart();
    if (member) last = &e;
  }
  return last != nullptr ? last->GetEnd() : container.GetStart() + 1;
}

// One link is allowed because it only leads on to the next table; data or a second link makes the
// container count as used. A container with no table loaded counts as empty, and the root never
// does.
bool Partitions::IsEmptyContainer(const Entry& container) const {
  if (!entries_.empty() && &container == &entries_.front()) return false;
  if (container.GetStart() == 0) return false;
  const TableImage* table = container.GetTable();
  if (table == nullptr) return true;
  uint32_t data = 0, links = 0;
  for (uint32_t slot = 0; slot < kSlotCount; ++slot) {
    const EntryBytes entry = GetEntry(*table, slot);
    if (entry[kEntryType] == 0 && GetEntryStart(entry) == 0) continue;
    if (IsContainerType(entry[kEntryType]))
      ++links;
    else
      ++data;
  }
  return data == 0 && links <= 1;
}

// ---- Table primitives ----

void Partitions::StoreSavedType(Entry& container, const Entry& entry, int32_t slot) {
  // An MBR whose block is not valid is left alone, whereas a chain table gets its block made valid
  // below. PlaceEntry updates the table sector after this call, so the test sees the one the entry
  // arrived with.
  if (!container.IsBlockValid() && entry.GetTableSector() == 0) return;
  uint8_t saved = 0;
  if (!SavedTypeFor(entry.GetType(), entry.GetHiddenMode(), saved)) return;
  SetSavedType(container.EnsureTable(), static_cast<uint32_t>(slot), saved);
  container.SetBlockValid(true);
}

// Writes the entry into the container's table image and ties the two together; adding it to the
// list is left to InsertSorted. A slot in range is overwritten without a check, while any other
// value asks for the first free one.
void Partitions::PlaceEntry(Entry& container, Entry& entry, int32_t slot) {
  TableImage& table = container.EnsureTable();
  if (slot < 0 || slot >= static_cast<int32_t>(kSlotCount)) {
    const uint32_t type = entry.GetType();
    const bool linkOrder = type == 0 || IsContainerType(type);
    // Links try slot 1 first and slot 0 last, which leaves slot 0 for data as in the usual chain
    // table.
    static const int32_t kLinkOrder[] = {1, 2, 3, 0};
    static const int32_t kDataOrder[] = {0, 1, 2, 3};
    const int32_t* order = linkOrder ? kLinkOrder : kDataOrder;
    slot = -1;
    for (uint32_t i = 0; i < kSlotCount; ++i) {
      if (IsSlotFreeForChoice(GetEntry(table, static_cast<uint32_t>(order[i])))) {
        slot = order[i];
        break;
      }
    }
    if (slot < 0) Error::Throw(COMMON_LINE_TAG, Codes::kSlotsInUse);
  }
  SetEntry(table, static_cast<uint32_t>(slot), entry.GetRaw());
  entry.SetSlot(slot);
  StoreSavedType(container, entry, slot);
  entry.SetTableSector(container.GetStart());
  container.SetModified(true);
}

void Partitions::ClearSlot(Entry& container, int32_t slot) {
  if (slot < 0 || slot >= static_cast<int32_t>(kSlotCount)) return;
  TableImage& table = container.EnsureTable();
  // The saved type goes with the entry; left behind, it would be decoded together with whatever is
  // placed in this slot next.
  if (container.IsBlockValid()) SetSavedType(table, static_cast<uint32_t>(slot), 0);
  SetEntry(table, static_cast<uint32_t>(slot), EntryBytes{});
  container.SetModified(true);
}

void Partitions::PlaceInParent(Entry& entry) {
  auto container = FindContainer(entry);
  if (container == entries_.end()) return;
  PlaceEntry(*container, entry, entry.GetSlot());
}

void Partitions::Rebase(iterator entry, uint64_t newBase) {
  if (entry == entries_.end()) return;
  // Kept by value, because the loop changes the base of this very entry first and would then match
  // nothing after it.
  const uint64_t old = entry->GetExtendedBase();
  for (auto it = entry; it != entries_.end(); ++it) {
    if (it->GetExtendedBase() == old) it->SetExtendedBase(newBase);
  }
}

// The new entry goes after those with an equal start and never ahead of the root. The vector may
// reallocate, so iterators and references taken before the call must not be used; the returned
// iterator points at the stored copy.
Partitions::iterator Partitions::InsertSorted(const Entry& entry) {
  auto position = entries_.empty() ? entries_.end()
                                   : std::find_if(entries_.begin() + 1, entries_.end(), [&](const Entry& e) {
                                       return e.GetStart() > entry.GetStart();
                                     });
  auto it = entries_.insert(position, entry);
  RepointOwners();
  return it;
}

}  // namespace Mbr
}  // namespace Fdisk
