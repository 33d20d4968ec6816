/*
 * Walks and edits NTFS indexes, which are trees with a root held in an attribute and further nodes
 * in an allocation. IndexBase keeps a copy of the root and caches each node once it is read and
 * its header checked, while entries are checked as a walk reaches them. Positions point straight
 * into those buffers. A cursor adds the path of parent entries, which lets it climb back and visit
 * keys in order, and the set of nodes entered, which exposes loops. The order classes at the end
 * supply the key check and comparison for each kind of index.
 */
#include "fsdrivers/ntfs/ntfs_index.h"

#include <algorithm>
#include <cstring>

#include "common/line_tag.h"
#include "fsdrivers/ntfs/file_record.h"
#include "fsdrivers/ntfs/mft.h"
#include "fsdrivers/ntfs/ntfs_errors.h"
#include "fsdrivers/ntfs/update_sequence.h"
#include "fsdrivers/ntfs/upcase.h"
#include "fsdrivers/ntfs/volume.h"

namespace ntfs {

namespace {

// Offsets inside a node count from its node header, not from the start of the root value or
// buffer, so these are added before any entry is located.
constexpr uint32_t kRootHeaderAt = 16;
constexpr uint32_t kBufferHeaderAt = 24;
constexpr uint32_t kNodeHasChildren = 1;

}  // namespace

uint64_t IndexRootRecord(Mft& mft, uint64_t base, const std::u16string& name) {
  FileRecord file(mft, base);
  if (!file.HasAttributeList()) return base;
  const AttributeList::Position p = file.List().Find(kAttrIndexRoot, name, 0);
  // Without an entry in the list, the base record is taken as the holder.
  if (p.end) return base;
  const uint64_t n = RecordNumberOf(file.List().At(p).FileReference());
  // The piece must be where the list says, in a record of this file.
  if (n != base && !file.FindFirstPiece(kAttrIndexRoot, name)) NTFS_CORRUPTED();
  return n;
}

IndexBase::IndexBase(FileRecord& record, Mft& mft, const std::u16string& name, uint32_t collation)
    : record_(record), mft_(mft), volume_(mft.Volume()), name_(name) {
  ClusterSource& volume = volume_;
  auto root = record.GetAttribute(kAttrIndexRoot, name);
  // The bounds make the fixed fields below readable and limit what is allocated from a size found
  // on disk.
  if (!root || root->Size() < kIndexRootMinimum || root->Size() > 0x10000) NTFS_CORRUPTED();
  root_.resize(static_cast<size_t>(root->Size()));
  if (root->Read(volume, 0, root_.data(), static_cast<uint32_t>(root_.size())) != root_.size())
    Throw(COMMON_LINE_TAG, Common::kErrFileRead);
  // An index sorted by another rule would send searches down the wrong branches, so it is refused
  // at once.
  if (Common::GetLE32(root_.data() + 4) != collation) NTFS_CORRUPTED();
  // The buffer geometry is only stored here. ReadNode checks it, so an index that fits in its root
  // opens whatever these fields say.
  bufferSize_ = Common::GetLE32(root_.data() + 8);
  clustersPerBuffer_ = root_[12];
  CheckNodeHeader(root_.data() + kRootHeaderAt, static_cast<uint32_t>(root_.size()) - kRootHeaderAt);
}

void IndexBase::CheckNodeHeader(const uint8_t* header, uint32_t available) {
  const uint32_t first = Common::GetLE32(header), inUse = Common::GetLE32(header + 4);
  // Even an empty node holds an end entry, so room for one entry header is required. `first >
  // inUse` is tested before the subtraction, which could otherwise wrap.
  if (first % 8 != 0 || first < 16 || inUse > available || first > inUse || inUse - first < kEntryHeader)
    NTFS_CORRUPTED();
}

void IndexBase::CheckEntry(const uint8_t* header, const uint8_t* entry, uint64_t vcn) const {
  (void)vcn;
  const uint32_t inUse = Common::GetLE32(header + 4);
  const uint64_t at = static_cast<uint64_t>(entry - header);
  // The fixed part must lie inside the used bytes before the length is read from it.
  if (at + kEntryHeader > inUse) NTFS_CORRUPTED();
  const uint32_t length = EntryLength(entry);
  if (length < kEntryHeader || length % 8 != 0 || at + length > inUse) NTFS_CORRUPTED();
  const uint16_t flags = EntryFlags(entry);
  const bool child = (flags & kEntryHasChild) != 0;
  // Within a node either all entries have children or none has, and each must agree with the
  // node's flag.
  if (child != ((Common::GetLE32(header + 12) & kNodeHasChildren) != 0)) NTFS_CORRUPTED();
  // For a child entry shorter than 24 bytes this wraps, but the next line throws before the result
  // is used. An entry of 104 bytes with a child leaves 104 - 16 - 8 = 80 for the key.
  const uint32_t room = length - kEntryHeader - (child ? 8 : 0);
  if (child && length < kEntryHeader + 8) NTFS_CORRUPTED();
  // The end entry carries no key; it may still have a child, which holds the keys above all others
  // in the node.
  if (flags & kEntryEnd) return;
  const uint32_t key = EntryKeyLength(entry);
  if (key > room) NTFS_CORRUPTED();
  CheckKey(EntryKey(entry), key);
}

IndexPosition IndexBase::RootPosition() const {
  IndexPosition p;
  p.vcn = kRootVcn;
  p.header = root_.data() + kRootHeaderAt;
  p.entry = p.header + Common::GetLE32(p.header);
  CheckEntry(p.header, p.entry, p.vcn);
  return p;
}

IndexPosition IndexBase::NextInNode(const IndexPosition& p) const {
  IndexPosition next = p;
  // Must not be called on the end entry, which has no successor. The callers test for it or have
  // already settled on a real entry.
  next.entry = p.entry + EntryLength(p.entry);
  CheckEntry(next.header, next.entry, next.vcn);
  return next;
}

IndexPosition IndexBase::ChildOf(const IndexPosition& p, std::set<uint64_t>& entered) {
  if (!(EntryFlags(p.entry) & kEntryHasChild)) return IndexPosition{};
  // The child's number fills the last 8 bytes of the entry: at offset 96 in an entry of 104.
  const uint64_t vcn = Common::GetLE64(p.entry + EntryLength(p.entry) - 8);
  // A node met twice in one walk means the tree loops or shares a branch. Refusing it also
  // guarantees that the walk ends.
  if (!entered.insert(vcn).second) NTFS_CORRUPTED();
  IndexPosition child;
  child.vcn = vcn;
  child.header = ReadNode(vcn) + kBufferHeaderAt;
  child.entry = child.header + Common::GetLE32(child.header);
  CheckEntry(child.header, child.entry, vcn);
  return child;
}

const uint8_t* IndexBase::ReadNode(uint64_t vcn) {
  auto cached = nodes_.find(vcn);
  if (cached != nodes_.end()) return cached->second.data();
  if (!allocationLooked_) {
    // Marked before the lookup, so it is done once even when it finds nothing.
    allocationLooked_ = true;
    allocation_ = record_.GetAttribute(kAttrIndexAllocation, name_);
    const bool bitmap = record_.GetAttribute(kAttrBitmap, name_) != nullptr;
    // Allocation and bitmap must both exist or both be missing. The lone one is dropped before
    // throwing, since later calls skip this lookup and would otherwise use it.
    if (!allocation_ != !bitmap) {
      allocation_.reset();
      NTFS_CORRUPTED();
    }
  }
  if (!allocation_) NTFS_CORRUPTED();
  if (bufferSize_ < 512 || bufferSize_ > 0x10000 || bufferSize_ % 512 != 0 || clustersPerBuffer_ == 0 ||
      bufferSize_ % clustersPerBuffer_ != 0)
    NTFS_CORRUPTED();
  // Bytes per step of the node number. With 4096-byte buffers and 8 steps each, a step is 512
  // bytes and node 8 starts at byte 4096. For an allocation of 16384 bytes the last valid node is
  // (16384 - 4096) / 512 = 24. Dividing the size, not multiplying the number, keeps a huge number
  // from overflowing.
  const uint64_t unit = bufferSize_ / clustersPerBuffer_;
  // A child must name a buffer of the allocation, at a buffer's start.
  if (vcn % clustersPerBuffer_ != 0 || allocation_->Size() < bufferSize_ ||
      vcn > (allocation_->Size() - bufferSize_) / unit)
    NTFS_CORRUPTED();
  std::vector<uint8_t> node(bufferSize_);
  if (allocation_->Read(volume_, vcn * unit, node.data(), bufferSize_) != bufferSize_)
    Throw(COMMON_LINE_TAG, Common::kErrFileRead);
  // On disk the end of each sector holds the sequence number in place of data, so the real bytes
  // must be restored before anything in the node is read.
  RemoveFixups(node.data(), kIndexArrayMinimum, bufferSize_);
  CheckNodeHeader(node.data() + kBufferHeaderAt, bufferSize_ - kBufferHeaderAt);
  return nodes_.emplace(vcn, std::move(node)).first->second.data();
}

void IndexBase::RewriteKey(const IndexPosition& p, const uint8_t* key, uint32_t length) {
  if (IsEndEntry(p.entry)) Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
  // Passes the entry's present file reference back in, so only the key changes.
  RewriteEntry(p, Common::GetLE64(p.entry), key, length);
}

void IndexBase::RewriteEntry(const IndexPosition& p, uint64_t reference, const uint8_t* key, uint32_t length) {
  // An equal length means no other entry has to move. Nothing is sorted again either, so the new
  // key must belong at the same place.
  if (IsEndEntry(p.entry) || EntryKeyLength(p.entry) != length) Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
  // The position points into root_ or a cached node, both owned by this object and not const
  // themselves.
  uint8_t* entry = const_cast<uint8_t*>(p.entry);
  if (p.vcn == kRootVcn) {
    const uint64_t holder = IndexRootRecord(mft_, record_.Number(), name_);
    std::vector<uint8_t> bytes(*mft_.Record(holder));
    uint8_t* header = const_cast<uint8_t*>(
        FindAttributeInRecord(bytes.data(), static_cast<uint32_t>(bytes.size()), kAttrIndexRoot, name_, 0));
    // The same size as the cached root is required because the entry's offset is taken from the
    // cached copy and applied to the record.
    if (!header || AttrNonResident(header) || AttrValueLength(header) != root_.size()) NTFS_CORRUPTED();
    const size_t at = static_cast<size_t>(entry - root_.data());
    Common::PutLE64(header + AttrValueOffset(header) + at, reference);
    std::memcpy(header + AttrValueOffset(header) + at + kEntryHeader, key, length);
    mft_.WriteRecord(holder, bytes);
    // The cached root follows only after the record is written, so a failed write leaves it
    // unchanged.
    Common::PutLE64(entry, reference);
    std::memcpy(entry + kEntryHeader, key, length);
    return;
  }
  auto it = nodes_.find(p.vcn);
  if (it == nodes_.end() || !allocation_) Throw(COMMON_LINE_TAG, kErrInvalidUsage);
  std::vector<uint8_t>& node = it->second;
  std::vector<uint8_t> disk(node);
  Common::PutLE64(disk.data() + (entry - node.data()), reference);
  std::memcpy(disk.data() + (entry - node.data()) + kEntryHeader, key, length);
  // Taken before the fixups overwrite the sector ends, as this is the form the cache must keep.
  std::vector<uint8_t> plain(disk);
  ApplyFixups(disk.data(), bufferSize_);
  allocation_->WriteInPlace(volume_, p.vcn * (bufferSize_ / clustersPerBuffer_), disk.data(), bufferSize_);
  // The cache keeps the plain bytes with the sequence number now on disk.
  const uint16_t usa = Common::GetLE16(plain.data() + 4);
  Common::PutLE16(plain.data() + usa, Common::GetLE16(disk.data() + usa));
  // Copied into the existing buffer, not swapped with it, so that positions pointing into this
  // node stay valid.
  std::memcpy(node.data(), plain.data(), node.size());
}

std::unique_ptr<IndexCursor> IndexBase::Find(const uint8_t* key, uint32_t length) {
  std::unique_ptr<IndexCursor> cursor(new IndexCursor(*this));
  IndexPosition p = RootPosition();
  for (;;) {
    int order = 1;
    // The end entry has no key to compare, so the walk goes straight to its child. Among keys 10,
    // 20 and end, a search for 15 passes 10 and goes down at 20; a search for 25 goes down at the
    // end entry.
    if (!IsEndEntry(p.entry)) {
      order = Compare(key, length, EntryKey(p.entry), EntryKeyLength(p.entry));
      if (order == 0) {
        cursor->position_ = p;
        return cursor;
      }
      if (order > 0) {
        p = NextInNode(p);
        continue;
      }
    }
    // Smaller than this entry, or past the node's last: its child.
    if (!(EntryFlags(p.entry) & kEntryHasChild)) return nullptr;
    // The entry gone down from is the next larger one after its whole subtree, which is where
    // Advance must resume.
    cursor->path_.push_back(p);
    p = ChildOf(p, cursor->entered_);
  }
}

std::unique_ptr<IndexCursor> IndexBase::FindLowerBound(const uint8_t* key, uint32_t length) {
  std::unique_ptr<IndexCursor> cursor(new IndexCursor(*this));
  IndexPosition p = RootPosition();
  for (;;) {
    if (!IsEndEntry(p.entry)) {
      const int order = Compare(key, length, EntryKey(p.entry), EntryKeyLength(p.entry));
      if (order == 0) {
        cursor->position_ = p;
        return cursor;
      }
      if (order > 0) {
        p = NextInNode(p);
        continue;
      }
    }
    if (EntryFlags(p.entry) & kEntryHasChild) {
      cursor->path_.push_back(p);
      p = ChildOf(p, cursor->entered_);
      continue;
    }
    // Below this leaf entry: it, or the entry the walk came down from.
    cursor->position_ = p;
    // In a leaf with 10 and 20 below a parent entry 30, a search for 25 stops at the leaf's end
    // entry and climbs to 30. If the climb runs out at the root, every key is smaller and the
    // result is null.
    if (!cursor->SettleOnEntry()) return nullptr;
    return cursor;
  }
}

std::vector<uint8_t> IndexBase::LastKey() {
  std::set<uint64_t> entered;
  std::vector<uint8_t> last;
  IndexPosition p = RootPosition();
  for (;;) {
    // Keys further right, and deeper on the right edge, are larger.
    while (!IsEndEntry(p.entry)) {
      // Overwritten at each step, so the last key seen remains, even when the rightmost child
      // turns out empty. An empty index gives an empty vector.
      last.assign(EntryKey(p.entry), EntryKey(p.entry) + EntryKeyLength(p.entry));
      p = NextInNode(p);
    }
    if (!(EntryFlags(p.entry) & kEntryHasChild)) return last;
    p = ChildOf(p, entered);
  }
}

void IndexCursor::Descend() {
  // Each entry's child holds smaller keys, so the leftmost leaf has to be visited before the entry
  // itself.
  while (EntryFlags(position_.entry) & kEntryHasChild) {
    path_.push_back(position_);
    position_ = index_.ChildOf(position_, entered_);
  }
}

bool IndexCursor::SettleOnEntry() {
  // An end entry is no result: the parent entry whose child was just finished comes next. A parent
  // may itself be an end entry, hence the loop.
  while (IsEndEntry(position_.entry)) {
    if (path_.empty()) {
      position_ = IndexPosition{};
      // Forgotten at the end so that another pass can enter the same nodes without being taken for
      // a loop.
      entered_.clear();
      return false;
    }
    position_ = path_.back();
    path_.pop_back();
  }
  return true;
}

bool IndexCursor::Advance() {
  // An empty position means not started or run off the end, so a further call begins again at the
  // smallest key.
  if (position_.Empty()) {
    path_.clear();
    entered_.clear();
    position_ = index_.RootPosition();
  } else {
    // The current entry's child was already dealt with before it, so the walk moves right first
    // and then descends.
    position_ = index_.NextInNode(position_);
  }
  Descend();
  return SettleOnEntry();
}

void FileNameOrder::CheckKey(const uint8_t* key, uint32_t length) const {
  // A name of no units names nothing; one holding a NUL unit would be cut
  // short at it by every caller that takes it as text.
  if (length < kNameAt || KeyNameLength(key) == 0 || kNameAt + 2u * KeyNameLength(key) > length) NTFS_CORRUPTED();
  for (uint32_t i = 0; i < KeyNameLength(key); ++i)
    if (Common::GetLE16(key + kNameAt + 2 * i) == 0) NTFS_CORRUPTED();
}

int FileNameOrder::Compare(const uint8_t* key, uint32_t length, const uint8_t* entryKey, uint32_t entryLength) const {
  (void)length, (void)entryLength;
  // Only the names count; parent, times and namespace are ignored. That is why a key holding
  // nothing but a name is enough for a search.
  const std::u16string a = KeyName(key), b = KeyName(entryKey);
  return CompareNames(upcase_, a.data(), static_cast<uint32_t>(a.size()), b.data(), static_cast<uint32_t>(b.size()),
                      false);
}

void SecurityIdOrder::CheckKey(const uint8_t* key, uint32_t length) const {
  (void)key;
  if (length != 4) NTFS_CORRUPTED();
}

int SecurityIdOrder::Compare(const uint8_t* key, uint32_t length, const uint8_t* entryKey,
                             uint32_t entryLength) const {
  (void)length, (void)entryLength;
  const uint32_t a = Common::GetLE32(key), b = Common::GetLE32(entryKey);
  // Compared as unsigned numbers, since a difference could wrap and give the wrong sign.
  return a == b ? 0 : (a < b ? -1 : 1);
}

void SecurityHashOrder::CheckKey(const uint8_t* key, uint32_t length) const {
  (void)key;
  if (length != 8) NTFS_CORRUPTED();
}

int SecurityHashOrder::Compare(const uint8_t* key, uint32_t length, const uint8_t* entryKey,
                               uint32_t entryLength) const {
  (void)length, (void)entryLength;
  // The first word decides and the second only breaks ties: (1, 9) comes before (2, 0). Read as
  // one 64-bit number the second word would weigh more and reverse them.
  for (uint32_t at = 0; at < 8; at += 4) {
    const uint32_t a = Common::GetLE32(key + at), b = Common::GetLE32(entryKey + at);
    if (a != b) return a < b ? -1 : 1;
  }
  return 0;
}

void WordsOrder::CheckKey(const uint8_t* key, uint32_t length) const {
  (void)key;
  if (length == 0 || length % 4 != 0) NTFS_CORRUPTED();
}

int WordsOrder::Compare(const uint8_t* key, uint32_t length, const uint8_t* entryKey, uint32_t entryLength) const {
  // Only the words both keys have are compared. If these agree, the shorter key comes first: (1)
  // before (1, 0).
  const uint32_t words = std::min(length, entryLength) / 4;
  for (uint32_t i = 0; i < words; ++i) {
    const uint32_t a = Common::GetLE32(key + 4 * i), b = Common::GetLE32(entryKey + 4 * i);
    if (a != b) return a < b ? -1 : 1;
  }
  return length == entryLength ? 0 : (length < entryLength ? -1 : 1);
}

std::u16string KeyName(const uint8_t* key) {
  std::u16string name(KeyNameLength(key), u'\0');
  for (size_t i = 0; i < name.size(); ++i)
    name[i] = static_cast<char16_t>(Common::GetLE16(key + FileNameOrder::kNameAt + 2 * i));
  return name;
}

std::vector<uint8_t> MakeFileNameKey(const std::u16string& name) {
  // The length must fit one byte, so a name may have at most 255 units. The remaining fields stay
  // zero, as the comparison does not read them.
  const uint8_t length = static_cast<uint8_t>(name.size());
  std::vector<uint8_t> key(FileNameOrder::kNameAt + 2u * length, 0);
  key[64] = length;
  for (size_t i = 0; i < length; ++i) Common::PutLE16(key.data() + FileNameOrder::kNameAt + 2 * i, name[i]);
  return key;
}

}  // namespace ntfs
