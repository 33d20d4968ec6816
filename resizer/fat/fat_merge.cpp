/*
 * Presents two FAT volumes as one source for copying, with the root of the second turned into a
 * directory in the root of the first. FATMergeProcessor numbers the first volume's blocks before
 * the second's, which are shifted by secondOffset_. FATSecondProcessor gives the second root the
 * form of an ordinary directory, and FATAdapterProcessor pads block lists where cluster sizes
 * differ. SetDestination must precede InvertFAT and the copying, as it fixes block sizes and
 * offsets. During ReadBlocks the new directory's cluster number is stored in the second volume,
 * where both its own "." entry and the entry in the first root pick it up.
 */
#include "resizer/fat/fat_merge.h"

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/fat/fat_structures.h"
#include "resizer/framework/codecs.h"
#include "resizer/framework/errors.h"

namespace resizer {

namespace {

// These are markers in block lists, not block numbers: a gap is a position without a block of its
// own, and kRootArea stands for a root outside the clusters. They must be tested before any offset
// is added or taken off.
constexpr uint32_t kGap = FATSourceProcessor::kGapBlock;
constexpr uint32_t kRootArea = FATSourceProcessor::kRootAreaBlock;
constexpr uint32_t kNone = FATSourceProcessor::kNoBlock;

// The volume fields a merge changes: reached through a member pointer
// named on a class derived from the processor.
struct FATFields : FATProcessor {
  // The member pointer has the type of the base class, so it works on any FATProcessor and no
  // object is cast to FATFields. The result is a reference, through which the callers change the
  // volume.
  static uint32_t& UsedRootEntries(FATProcessor& p) { return p.*(&FATFields::usedRootEntries_); }
  static uint32_t& RootReference(FATProcessor& p) { return p.*(&FATFields::rootReference_); }
  static uint8_t* LabelBytes(FATProcessor& p) { return p.*(&FATFields::labelBytes_); }
  static char16_t* Label(FATProcessor& p) { return p.*(&FATFields::label_); }
  static bool ReadInFull(const FATProcessor& p) { return p.*(&FATFields::scanMode_) == kModeFull; }
};

// The sum is formed in 64 bits so that it cannot wrap. 17 entries at 16 per sector need 2 sectors,
// and 0 entries need none.
uint32_t CeilDiv(uint32_t a, uint32_t b) { return static_cast<uint32_t>((static_cast<uint64_t>(a) + b - 1) / b); }

// Clusters a root of `sectors` sectors adds at 2^j sectors per cluster,
// against one of `before` sectors.
int64_t RootShare(uint32_t sectors, uint32_t before, uint32_t j) {
  // Each shift gives the cluster count less one, and the ones cancel out. Growing from 8 to 9
  // sectors at j = 3 gives 1 - 0, one more cluster. The signed type lets 0 sectors become -1, so a
  // first sector counts as a cluster too.
  return ((static_cast<int64_t>(sectors) - 1) >> j) - ((static_cast<int64_t>(before) - 1) >> j);
}

uint32_t DecimalDigits(uint32_t n) {
  uint32_t d = 0;
  for (; n != 0; n /= 10) ++d;
  return d;
}

void PutStartCluster(uint8_t* entry, uint32_t cluster) {
  // The number is split over two fields: 0x00012345 is stored as 0x2345 and 0x0001.
  Common::PutLE16(entry + fat::dir::kClusterLow, static_cast<uint16_t>(cluster & 0xFFFF));
  Common::PutLE16(entry + fat::dir::kClusterHigh, static_cast<uint16_t>(cluster >> 16));
}

// The usual checksum of an 8.3 name.
uint8_t ShortNameChecksum(const uint8_t* name) {
  uint8_t sum = 0;
  // Rotates the sum right by one bit before each byte is added. Long-name entries carry the
  // result, which ties them to their 8.3 entry.
  for (uint32_t i = 0; i < fat::kNameBytes; ++i) sum = static_cast<uint8_t>(((sum & 1) << 7 | sum >> 1) + name[i]);
  return sum;
}

bool IsIllegalNameUnit(char16_t u) {
  return (u >= 1 && u <= 31) || u == u'"' || u == u'*' || u == u'/' || u == u':' || u == u'<' || u == u'>' ||
         u == u'?' || u == u'\\' || u == u'|';
}

void DropTrailingDotsAndSpaces(std::u16string& s) {
  while (!s.empty() && (s.back() == u' ' || s.back() == u'.')) s.pop_back();
  // A name made of dots and spaces alone would end up empty, so it becomes an underscore.
  if (s.empty()) s = u"_";
}

// A name entry of the first root: its long name (from the long-name
// entries in front of it) and its 8.3 name as "BASE.EXT".
std::u16string LongNameBefore(const uint8_t* entries, uint32_t index) {
  static const uint32_t kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  std::u16string name;
  uint32_t taken = 0;
  // Walks back from the 8.3 entry, which meets the parts in reading order. It takes 20 entries at
  // most and returns an empty name if none is in front.
  for (uint32_t j = index; j > 0 && taken < 20; ++taken) {
    --j;
    const uint8_t* e = entries + static_cast<size_t>(j) * fat::kEntryBytes;
    if (!fat::IsLongNameEntry(e) || e[0] == fat::dir::kDeleted) break;
    bool ended = false;
    for (uint32_t k = 0; k < 13 && !ended; ++k) {
      const char16_t u = static_cast<char16_t>(Common::GetLE16(e + kOffsets[k]));
      // Zero ends the name and 0xFFFF is the padding behind it.
      if (u == 0 || u == 0xFFFF)
        ended = true;
      else
        name.push_back(u);
    }
    // This bit marks the last part of a name; entries further back belong to something else.
    if ((e[0] & 0x40) != 0) break;
  }
  return name;
}

bool ShortNameText(const uint8_t* entry, std::u16string& text) {
  // Bytes from 0x80 up depend on a code page, so such names are not offered for comparison.
  for (uint32_t i = 0; i < fat::kNameBytes; ++i)
    if (entry[i] >= 0x80) return false;
  text.clear();
  uint32_t baseEnd = 8;
  while (baseEnd > 0 && entry[baseEnd - 1] == ' ') --baseEnd;
  uint32_t extEnd = 11;
  while (extEnd > 8 && entry[extEnd - 1] == ' ') --extEnd;
  for (uint32_t i = 0; i < baseEnd; ++i) text.push_back(static_cast<char16_t>(i == 0 && entry[0] == 0x05 ? 0xE5 : entry[i]));
  // The dot is not stored in the entry and is added when there is an extension.
  if (extEnd > 8) {
    text.push_back(u'.');
    for (uint32_t i = 8; i < extEnd; ++i) text.push_back(static_cast<char16_t>(entry[i]));
  }
  return true;
}

// The table is indexed with a whole 16-bit unit and therefore needs 65536 items. Units are
// compared one by one, so names of different length cannot match.
bool SameIgnoringCase(const std::u16string& a, const std::u16string& b, const std::vector<uint16_t>& upcase) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (upcase[static_cast<uint16_t>(a[i])] != upcase[static_cast<uint16_t>(b[i])]) return false;
  return true;
}

// The entries a name comparison looks at: used, not deleted, no label
// or long-name entry.
template <class Visit>
void ForEachNameEntry(const uint8_t* entries, uint32_t count, Visit visit) {
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = entries + static_cast<size_t>(i) * fat::kEntryBytes;
    // Nothing behind the end marker is in use. The visitor can stop the walk earlier by returning
    // true.
    if (e[0] == fat::dir::kEndMarker) return;
    if (e[0] == fat::dir::kDeleted || fat::IsLabelEntry(e)) continue;
    if (visit(i, e)) return;
  }
}

// The 8.3 form of a long name; `exact` when nothing was replaced, dropped
// or added, `lowered` when a lower-case letter was raised.
void MakeShortName(const std::u16string& name, uint8_t out[11], bool& exact, bool& lowered) {
  // "My.Docs.txt" becomes MYDOCS with extension TXT: the last dot separates the extension, the
  // inner one is dropped and makes the result inexact, and the raised letters set `lowered`.
  std::memset(out, ' ', fat::kNameBytes);
  exact = true;
  lowered = false;
  size_t dot = name.rfind(u'.');
  if (dot != std::u16string::npos) {
    bool onlyDots = true;
    for (size_t i = 0; i < dot; ++i)
      if (name[i] != u' ' && name[i] != u'.') onlyDots = false;
    // Leading dots do not start an extension, so ".profile" is treated as a base alone and gives
    // PROFILE, inexact.
    if (dot == 0 || onlyDots) dot = std::u16string::npos;
  }
  auto fill = [&](size_t from, size_t to, uint8_t* target, uint32_t room) {
    uint32_t n = 0;
    for (size_t i = from; i < to; ++i) {
      char16_t u = name[i];
      if (u == u' ' || u == u'.') {
        exact = false;
        continue;
      }
      uint8_t byte;
      // Units that a long name may hold but an 8.3 name may not, and all outside ASCII, are
      // replaced.
      if (u >= 0x80 || u == u'+' || u == u',' || u == u';' || u == u'=' || u == u'[' || u == u']') {
        byte = '_';
        exact = false;
      } else if (u >= u'a' && u <= u'z') {
        byte = static_cast<uint8_t>(u - u'a' + 'A');
        lowered = true;
      } else {
        byte = static_cast<uint8_t>(u);
      }
      // What exceeds the room is dropped but still counts as a change, which later brings a
      // numbered tail.
      if (n >= room) {
        exact = false;
        continue;
      }
      target[n++] = byte;
    }
    return n;
  };
  const size_t baseEnd = dot == std::u16string::npos ? name.size() : dot;
  // A base must not be blank, which would happen with a name of dots and spaces.
  if (fill(0, baseEnd, out, 8) == 0) {
    out[0] = '_';
    exact = false;
  }
  if (dot != std::u16string::npos) fill(dot + 1, name.size(), out + 8, 3);
}

}  // namespace

// ---------------------------------------------------------------- base

void FATSourceProcessorEx::ReadSuperblock() {
  // A merge source supplies blocks and is not opened, resized or formatted as a volume itself. The
  // operations that would do so raise an internal error.
  ThrowInternal(COMMON_LINE_TAG, "Internal error: FATSourceProcessorEx::ReadSuperblock is dummy");
}
void FATSourceProcessorEx::ReadControlStructures(uint32_t, const PartitionInformation*) {
  ThrowInternal(COMMON_LINE_TAG, "Internal error: FATSourceProcessorEx::ReadControlStructures is dummy");
}
void FATSourceProcessorEx::CalculateParameters(const OperationParameters&, FSProcessor*) {
  ThrowInternal(COMMON_LINE_TAG, "Internal error: FATSourceProcessorEx::CalculateParameters is dummy");
}
void FATSourceProcessorEx::Resize(FSProcessor&) {
  ThrowInternal(COMMON_LINE_TAG, "Internal error: FATSourceProcessorEx::Resize is dummy");
}
void FATSourceProcessorEx::Format() {
  ThrowInternal(COMMON_LINE_TAG, "Internal error: FATSourceProcessorEx::Format is dummy");
}
void FATSourceProcessorEx::GetBitmap(Bitmap&) {
  ThrowInternal(COMMON_LINE_TAG, "Internal error: FATSourceProcessorEx::GetBitmap is dummy");
}
// These two do nothing, so a caller may run them on a merge source without a special case.
void FATSourceProcessorEx::FinishPass(const OperationParameters&) {}
void FATSourceProcessorEx::SetFileFilter(Bitmap&) {}

// Copies what describes the volume from another processor, reaching its protected fields through
// member pointers named on this class.
void FATSourceProcessorEx::TakeFieldsOf(const FSProcessor& from) {
  drive_ = from.*(&FATSourceProcessorEx::drive_);
  sectorSize_ = from.*(&FATSourceProcessorEx::sectorSize_);
  freeBlocks_ = from.*(&FATSourceProcessorEx::freeBlocks_);
  badBlocks_ = from.*(&FATSourceProcessorEx::badBlocks_);
  sectorsPerBlock_ = from.*(&FATSourceProcessorEx::sectorsPerBlock_);
  blockCount_ = from.*(&FATSourceProcessorEx::blockCount_);
  auxiliaryWord_ = from.*(&FATSourceProcessorEx::auxiliaryWord_);
  std::memcpy(label_, from.*(&FATSourceProcessorEx::label_), sizeof label_);
  std::memcpy(volumeId_, from.*(&FATSourceProcessorEx::volumeId_), sizeof volumeId_);
  files_ = from.*(&FATSourceProcessorEx::files_);
  directories_ = from.*(&FATSourceProcessorEx::directories_);
  usefulInformation_ = from.*(&FATSourceProcessorEx::usefulInformation_);
  cancelFlag_ = from.*(&FATSourceProcessorEx::cancelFlag_);
  // Place and size are not taken over. Code that needs the real start sector asks
  // GetFATProcessor() for it, as StartCoping does below.
  start_ = 0;
  placementSize_ = 0;
  fsSize_ = 0;
}

const uint32_t* FATSourceProcessorEx::RequiredClusterTable(const FATSourceProcessor& from) {
  // Points into the other object's table, so it is valid no longer than that object.
  return from.*(&FATSourceProcessorEx::requiredClusters_);
}

// ---------------------------------------------------------------- adapter

FATAdapterProcessor::FATAdapterProcessor(std::unique_ptr<FATSourceProcessor> wrapped, uint32_t factor)
    : wrapped_(std::move(wrapped)), factor_(factor) {
  TakeFieldsOf(*wrapped_);
  std::memcpy(requiredClusters_, RequiredClusterTable(*wrapped_), sizeof requiredClusters_);
  blockIndexCount_ = wrapped_->BlockIndexCount();
}

uint32_t FATAdapterProcessor::GetFSType() const { return wrapped_->GetFSType(); }
void FATAdapterProcessor::InvertFAT() {
  wrapped_->InvertFAT();
  // The count may change with the inversion, so the copy kept here is refreshed.
  blockIndexCount_ = wrapped_->BlockIndexCount();
}
uint32_t FATAdapterProcessor::GetSectorFlags(uint64_t first, uint32_t count) {
  return wrapped_->GetSectorFlags(first, count);
}
uint32_t FATAdapterProcessor::GetBlocks(FATSourceProcessor* destination, uint32_t* list, uint32_t capacity,
                                        uint32_t* rootIndex) {
  uint32_t root = kNone;
  // The wrapped source may fill only the part of the list that still fits after expansion: a
  // capacity of 1000 and factor 4 leave it 250.
  const uint32_t n = wrapped_->GetBlocks(destination, list, capacity / factor_, &root);
  // Expanded from the back so that nothing is overwritten before it moved.
  for (uint32_t i = n; i-- > 0;) {
    // With factor 2 the list 5, 9 becomes 5, gap, 9, gap. Positions grow by the factor while the
    // block numbers stay as they were.
    const uint32_t value = list[i];
    for (uint32_t k = factor_; k-- > 1;) list[i * factor_ + k] = kGap;
    list[i * factor_] = value;
  }
  *rootIndex = root == kNone ? kNone : root * factor_;
  return n * factor_;
}
void FATAdapterProcessor::SetDestination(FSProcessor& destination) { wrapped_->SetDestination(destination); }
void FATAdapterProcessor::StartCoping(FATSourceProcessor* destination) { wrapped_->StartCoping(destination); }
uint64_t FATAdapterProcessor::GetReadPosition() { return wrapped_->GetReadPosition(); }
uint32_t FATAdapterProcessor::ReadBlocks(uint8_t* buffer, const uint32_t* list, uint32_t count, uint32_t blockOffset,
                                         const NumberArray* map, uint32_t mapOffset) {
  // The list must consist of whole groups as GetBlocks made them, otherwise the positions no
  // longer match the blocks.
  if (count % factor_ != 0)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid count in FATAdapterProcessor::ReadBlocks");
  compressed_.resize(count / factor_);
  // Takes the first item of each group, which undoes the expansion.
  for (uint32_t i = 0; i < count / factor_; ++i) compressed_[i] = list[i * factor_];
  return wrapped_->ReadBlocks(buffer, compressed_.data(), count / factor_, blockOffset, map, mapOffset);
}
uint32_t FATAdapterProcessor::GetFirstBlockIndex(uint32_t block) { return wrapped_->GetFirstBlockIndex(block); }
uint32_t FATAdapterProcessor::GetFirstBlockByIndex(uint32_t index) { return wrapped_->GetFirstBlockByIndex(index); }
uint32_t FATAdapterProcessor::GetNextBlock(uint32_t block) { return wrapped_->GetNextBlock(block); }
uint32_t FATAdapterProcessor::MarkExactBlock(uint64_t sector) { return wrapped_->MarkExactBlock(sector); }
uint32_t FATAdapterProcessor::GetDataStartRemainder(uint32_t* out, uint32_t divisor) {
  return wrapped_->GetDataStartRemainder(out, divisor);
}
FATProcessor* FATAdapterProcessor::GetFATProcessor() { return wrapped_->GetFATProcessor(); }
// Root blocks are counted in list positions, gaps included, and so scale with the factor. Block
// numbers such as the root's do not.
uint32_t FATAdapterProcessor::GetRootDirectoryBlockCount() { return wrapped_->GetRootDirectoryBlockCount() * factor_; }
uint32_t FATAdapterProcessor::GetRootDirectoryBlock() { return wrapped_->GetRootDirectoryBlock(); }
uint32_t FATAdapterProcessor::GetBlockCount() { return wrapped_->GetBlockCount(); }

// ---------------------------------------------------------------- second volume

FATSecondProcessor::FATSecondProcessor(FATProcessor* second) {
  TakeFieldsOf(*second);
  // The root becomes an ordinary directory with "." and "..".
  uint32_t& used = FATFields::UsedRootEntries(*second);
  // The space estimate changes when the added entry needs another sector: with 16 entries per
  // sector, going from 16 to 17 raises it from 1 to 2.
  const uint32_t perSector = sectorSize_ / fat::kEntryBytes;
  const uint32_t before = CeilDiv(used, perSector);
  ++used;
  const uint32_t after = CeilDiv(used, perSector);
  // Item j stands for clusters of 2^j sectors. The extra sector above costs a cluster at j = 0,
  // but none at j = 1, where it fits into the cluster already there.
  for (uint32_t j = 0; j < kRequiredClusterSizes; ++j)
    requiredClusters_[j] = static_cast<uint32_t>(second->RequiredClusters(j) + RootShare(after, before, j));
  // Its label would otherwise become an entry inside the new directory.
  std::memset(FATFields::Label(*second), 0, sizeof label_);
  std::memset(FATFields::LabelBytes(*second), ' ', fat::kNameBytes);
  std::memset(label_, 0, sizeof label_);
  // From here on this object owns the second volume.
  wrapped_.reset(second);
}

uint32_t FATSecondProcessor::GetFSType() const { return wrapped_->GetFSType(); }
uint32_t FATSecondProcessor::GetSectorFlags(uint64_t first, uint32_t count) {
  return wrapped_->GetSectorFlags(first, count);
}
void FATSecondProcessor::StartCoping(FATSourceProcessor* destination) {
  // Without the full scan its directories would travel unconverted; the
  // destination asks this of the first volume only.
  if (!FATFields::ReadInFull(*wrapped_)) ThrowInternal(COMMON_LINE_TAG, "Internal error: FAT source not read in full");
  wrapped_->StartCoping(destination);
}
uint64_t FATSecondProcessor::GetReadPosition() { return wrapped_->GetReadPosition(); }
uint32_t FATSecondProcessor::MarkExactBlock(uint64_t sector) { return wrapped_->MarkExactBlock(sector); }
uint32_t FATSecondProcessor::GetDataStartRemainder(uint32_t* out, uint32_t divisor) {
  return wrapped_->GetDataStartRemainder(out, divisor);
}
FATProcessor* FATSecondProcessor::GetFATProcessor() { return wrapped_->GetFATProcessor(); }
uint32_t FATSecondProcessor::GetRootDirectoryBlockCount() { return wrapped_->GetRootDirectoryBlockCount(); }
uint32_t FATSecondProcessor::GetBlockCount() { return wrapped_->GetBlockCount(); }

void FATSecondProcessor::InvertFAT() {
  // Needs ratio_, so SetDestination must have run. A fixed root of 32 blocks at a ratio of 4 adds
  // 8 indexes.
  wrapped_->InvertFAT();
  const uint32_t own = wrapped_->BlockIndexCount();
  // A fixed root area turns into blocks numbered after the volume's own.
  blockIndexCount_ = own + (wrapped_->GetFSType() == 13 ? wrapped_->GetRootDirectoryBlockCount() / ratio_ : 1);
}

void FATSecondProcessor::SetDestination(FSProcessor& destination) {
  // Blocks have the smaller of both cluster sizes. A destination of 8 sectors and a source of 2
  // give blocks of 2 and a ratio of 4; with 4 and 8 the blocks have 4 and the ratio is 1.
  const uint32_t m = std::min(destination.SectorsPerBlock(), sectorsPerBlock_);
  blockBytes_ = sectorSize_ * m;
  ratio_ = destination.SectorsPerBlock() / m;
  wrapped_->SetDestination(destination);
  // Read after the wrapped volume knows the destination. It is also the number of the first block
  // made up for a fixed root.
  wrappedBlocks_ = wrapped_->GetBlockCount();
}

uint32_t FATSecondProcessor::GetBlocks(FATSourceProcessor* destination, uint32_t* list, uint32_t capacity,
                                       uint32_t* rootIndex) {
  uint32_t root = kNone;
  const uint32_t n = wrapped_->GetBlocks(destination, list, capacity, &root);
  if (root != kNone) {
    // The root's positions may reach beyond what this call returned.
    const uint32_t end = std::min(n, root + wrapped_->GetRootDirectoryBlockCount());
    uint32_t j = root;
    while (j < end && IsBlock(list[j])) ++j;
    // Positions that already hold real blocks were passed over; the others receive consecutive
    // numbers. With 1000 blocks of its own, a fixed root of 4 becomes 1000 to 1003. Without that,
    // the root area could not be given destination clusters like other data.
    for (uint32_t next = wrappedBlocks_; j < end; ++j) list[j] = next++;
  }
  *rootIndex = kNone;
  return n;
}

uint32_t FATSecondProcessor::ReadBlocks(uint8_t* buffer, const uint32_t* list, uint32_t count, uint32_t blockOffset,
                                        const NumberArray* map, uint32_t mapOffset) {
  // The entries have to be in the buffer before "." and ".." can be put in front of them.
  const uint32_t result = wrapped_->ReadBlocks(buffer, list, count, blockOffset, map, mapOffset);
  // The list carries the numbering of the merge, so the offset is added to this volume's own root
  // number.
  const uint32_t rootBlock = GetRootDirectoryBlock() + blockOffset;
  for (uint32_t k = 0; k < count; k += ratio_) {
    if (list[k] != rootBlock) continue;
    using namespace fat;
    uint8_t* entries = buffer + static_cast<size_t>(k) * blockBytes_;
    // Covers the root in full, so all its blocks must arrive in the same call, one behind the
    // other.
    const uint32_t n = wrapped_->GetRootDirectoryBlockCount() * (blockBytes_ / kEntryBytes);
    uint32_t free = 0;
    while (free < n && entries[static_cast<size_t>(free) * kEntryBytes] != dir::kEndMarker) ++free;
    // Two places are needed behind the last used entry; filling the directory to its very end is
    // allowed.
    if (n - free < 2) ThrowInternal(COMMON_LINE_TAG, "Internal error: no space in merged directory");
    // Source and target overlap, which rules out memcpy.
    std::memmove(entries + 2 * kEntryBytes, entries, static_cast<size_t>(free) * kEntryBytes);
    // FATMergeProcessor::ReadBlocks must have set this number before it calls here.
    const uint32_t cluster = MergeDirectoryCluster();
    wrapped_->InitDirectoryEntry(entries);
    std::memcpy(entries + dir::kName, dir::kDotName, kNameBytes);
    entries[dir::kAttributes] = dir::kDirectory;
    PutStartCluster(entries, cluster);
    uint8_t* dotDot = entries + kEntryBytes;
    // No start cluster is put in here: the parent is the root directory, for which FAT keeps 0 in
    // this entry.
    wrapped_->InitDirectoryEntry(dotDot);
    std::memcpy(dotDot + dir::kName, dir::kDotDotName, kNameBytes);
    dotDot[dir::kAttributes] = dir::kDirectory;
    break;
  }
  return result;
}

uint32_t FATSecondProcessor::GetFirstBlockIndex(uint32_t block) {
  // At a ratio of 1 blocks and indexes are the same. Otherwise the root's indexes follow the
  // wrapped volume's own.
  if (ratio_ == 1) return block;
  if (block < wrappedBlocks_) return wrapped_->GetFirstBlockIndex(block);
  return block - wrappedBlocks_ + wrapped_->BlockIndexCount();
}

uint32_t FATSecondProcessor::GetFirstBlockByIndex(uint32_t index) {
  if (ratio_ == 1) return index;
  const uint32_t own = wrapped_->BlockIndexCount();
  if (index < own) return wrapped_->GetFirstBlockByIndex(index);
  return index - own + wrappedBlocks_;
}

uint32_t FATSecondProcessor::GetNextBlock(uint32_t block) {
  if (block < wrappedBlocks_) return wrapped_->GetNextBlock(block);
  // A fixed root has no chain in the FAT, so its blocks simply follow one another until kGap ends
  // them.
  if (block + 1 - wrappedBlocks_ < blockIndexCount_ - wrapped_->BlockIndexCount()) return block + 1;
  return kGap;
}

uint32_t FATSecondProcessor::GetRootDirectoryBlock() {
  const uint32_t block = wrapped_->GetRootDirectoryBlock();
  // Names the same first block that GetBlocks gave the fixed root.
  return block == kRootArea ? wrappedBlocks_ : block;
}

// The number is kept in a field of the volume itself, so "." and the entry in the first root
// cannot differ.
void FATSecondProcessor::SetMergeDirectoryCluster(uint32_t cluster) { FATFields::RootReference(*wrapped_) = cluster; }
uint32_t FATSecondProcessor::MergeDirectoryCluster() const { return FATFields::RootReference(*wrapped_); }

// ---------------------------------------------------------------- merge

FATMergeProcessor::FATMergeProcessor(FATProcessor* first, FATProcessor* second, const char16_t* name) {
  // This already changes the second volume's label and root size, so its table must be taken from
  // here and not from the volume. The plain pointer stays valid when SetDestination later wraps
  // second_ in an adapter, because the adapter owns it in turn.
  auto made = std::make_unique<FATSecondProcessor>(second);
  secondVolume_ = made.get();
  second_ = std::move(made);
  first_.reset(first);
  firstVolume_ = first;
  FATSourceProcessor& s = *second_;

  drive_ = first->Drive();
  sectorSize_ = first->SectorSize();
  cancelFlag_ = first->CancelFlag();
  start_ = 0;
  placementSize_ = 0;
  fsSize_ = 0;
  // All counts are expressed in the smaller cluster size. With clusters of 8 and 2 sectors, r1 is
  // 4 and r2 is 1, so 10 free clusters of the first count as 40.
  sectorsPerBlock_ = std::min(first->SectorsPerBlock(), s.SectorsPerBlock());
  const uint32_t r1 = first->SectorsPerBlock() / sectorsPerBlock_;
  const uint32_t r2 = s.SectorsPerBlock() / sectorsPerBlock_;
  freeBlocks_ = first->FreeClusters() * r1 + secondVolume_->GetFATProcessor()->FreeClusters() * r2;
  badBlocks_ = first->BadClusters() * r1 + secondVolume_->GetFATProcessor()->BadClusters() * r2;
  blockCount_ = first->BlockCount() * r1 + s.BlockCount() * r2;
  auxiliaryWord_ = first->ConditionFlags() | secondVolume_->GetFATProcessor()->ConditionFlags();
  std::memcpy(label_, first->Label(), sizeof label_);
  std::memcpy(volumeId_, first->VolumeIdentifier(), sizeof volumeId_);
  const FATProcessor& p2 = *secondVolume_->GetFATProcessor();
  files_ = first->FileCount() + p2.FileCount();
  directories_ = first->DirectoryCount() + p2.DirectoryCount();
  usefulInformation_ = first->FileBytes() + p2.FileBytes();

  // The name: only its significant part, unsafe units replaced.
  uint32_t length = 0;
  if (name != nullptr) {
    uint32_t significant = 0;
    // `significant` ends behind the last unit that is neither replaced nor a space or dot, so
    // "a:b. " is kept as "a_b".
    for (uint32_t i = 0; i < kMaxNameLength && name[i] != 0; ++i) {
      char16_t u = name[i];
      if (IsIllegalNameUnit(u)) {
        u = u'_';
      } else if (u != u' ' && u != u'.') {
        significant = i + 1;
      }
      name_[i] = u;
    }
    length = significant;
    // With nothing significant left the directory still needs a name. Without any name given the
    // length stays 0, and InsertMergeDirectory then adds no entry.
    if (length == 0) {
      name_[0] = u'_';
      length = 1;
    }
    // Clears the units behind the significant part, which the loop has already stored.
    std::fill(name_ + length, name_ + kNameUnits, char16_t{0});
  }
  nameLength_ = length;

  // Room in the first root for the new entry and its long name, also
  // with a " (n)" suffix.
  uint32_t& used = FATFields::UsedRootEntries(*first);
  // Without a name the longest possible one is assumed.
  const uint32_t l = name != nullptr ? length : kMaxNameLength;
  // The 3 stands for the space and both brackets of the suffix.
  const uint32_t t = l + 3 + DecimalDigits(used);
  const uint32_t perSector = sectorSize_ / fat::kEntryBytes;
  const uint32_t before = CeilDiv(used, perSector);
  // Counts the long-name entries rounded up plus the 8.3 entry: 14 units give 39 / 13 = 3, two
  // long and one short.
  used += (std::min<uint32_t>(t, kMaxNameLength) + 25) / 13;
  const uint32_t after = CeilDiv(used, perSector);
  const uint32_t* secondTable = RequiredClusterTable(s);
  // The second table already contains the growth of its own root, so the growth of the first root
  // is all that is added.
  for (uint32_t j = 0; j < kRequiredClusterSizes; ++j)
    requiredClusters_[j] =
        static_cast<uint32_t>(first->RequiredClusters(j) + secondTable[j] + RootShare(after, before, j));
}

uint32_t FATMergeProcessor::GetFSType() const { return first_->GetFSType(); }

void FATMergeProcessor::InvertFAT() {
  first_->InvertFAT();
  second_->InvertFAT();
  // Indexes of the second volume follow those of the first, so the sum is known once both are
  // inverted.
  blockIndexCount_ = first_->BlockIndexCount() + second_->BlockIndexCount();
}

uint32_t FATMergeProcessor::GetSectorFlags(uint64_t first, uint32_t count) {
  uint32_t flags = 0;
  // Sector numbers have meaning on one drive, so a source on another drive is not asked.
  if (first_->Drive() == drive_) flags |= first_->GetSectorFlags(first, count);
  if (second_->Drive() == drive_) flags |= second_->GetSectorFlags(first, count);
  return flags;
}

void FATMergeProcessor::SetDestination(FSProcessor& destination) {
  const uint32_t spc = destination.SectorsPerBlock();
  // Prefers the second volume's drive if the destination is on it, as GetSectorFlags reports
  // sources on drive_ alone.
  drive_ = second_->Drive() == destination.Drive() ? destination.Drive() : first_->Drive();
  const uint32_t m = std::min(spc, sectorsPerBlock_);
  blockBytes_ = m * sectorSize_;
  ratio_ = spc / m;
  // A source whose blocks would be larger than the merged ones is split.
  auto adapt = [&](std::unique_ptr<FATSourceProcessor>& source) {
    // A repeated call must not wrap an adapter in another one.
    if (dynamic_cast<FATAdapterProcessor*>(source.get()) != nullptr) return;
    // Sources of 8 and 2 sectors with a destination of 8 give m = 2 and a ratio of 4: the first
    // gets factor 4, the second none. With a destination of 4 the factor is limited to 2, since
    // the source splits its clusters to that size itself.
    const uint32_t factor = std::min(source->SectorsPerBlock() / m, ratio_);
    if (factor != 1) source = std::make_unique<FATAdapterProcessor>(std::move(source), factor);
  };
  adapt(first_);
  adapt(second_);
  // The adapters must be in place first, so that the destination passes through them to the
  // volumes.
  first_->SetDestination(destination);
  second_->SetDestination(destination);
  // The first volume's block count depends on the destination and is therefore read after the
  // calls above.
  secondOffset_ = first_->GetBlockCount();
  if (secondOffset_ == 0) secondOffset_ = 1;
}

void FATMergeProcessor::StartCoping(FATSourceProcessor* destination) {
  first_->StartCoping(destination);
  second_->StartCoping(destination);
  copyState_ = 1;
  switched_ = false;
  // The first volume leads unless the second shares drive_ and starts at a lower sector.
  current_ = first_.get();
  if (second_->Drive() == drive_ &&
      second_->GetFATProcessor()->StartSector() < first_->GetFATProcessor()->StartSector())
    current_ = second_.get();
}

uint32_t FATMergeProcessor::GetBlocks(FATSourceProcessor* destination, uint32_t* list, uint32_t capacity,
                                      uint32_t* rootIndex) {
  // State 1 follows StartCoping and allows calls with a destination. The first call without one
  // moves to state 2 and begins again from the leading volume, after which a destination is
  // refused until StartCoping is called again.
  if (copyState_ == 0) ThrowInternal(COMMON_LINE_TAG, "Internal error: coping not started during merge");
  if (copyState_ == 2 && destination != nullptr)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: coping not restarted during merge");
  if (copyState_ == 1 && destination == nullptr) {
    copyState_ = 2;
    switched_ = false;
    current_ = first_.get();
    if (second_->Drive() == drive_ &&
        second_->GetFATProcessor()->StartSector() < first_->GetFATProcessor()->StartSector())
      current_ = second_.get();
  }
  auto fill = [&]() {
    const uint32_t n = current_->GetBlocks(destination, list, capacity, rootIndex);
    if (current_ == second_.get())
      for (uint32_t i = 0; i < n; ++i)
        if (list[i] != kGap) list[i] += secondOffset_;
    return n;
  };
  uint32_t n = fill();
  // An empty result means that the current volume is finished. The change to the other happens
  // once, so a 0 after it ends the whole pass.
  if (n == 0 && !switched_) {
    switched_ = true;
    current_ = current_ == first_.get() ? second_.get() : first_.get();
    n = fill();
  }
  return n;
}

uint64_t FATMergeProcessor::GetReadPosition() {
  if (current_ == nullptr) ThrowInternal(COMMON_LINE_TAG, "Internal error: source sector is undefined");
  return current_->GetReadPosition();
}

uint32_t FATMergeProcessor::ReadBlocks(uint8_t* buffer, const uint32_t* list, uint32_t count, uint32_t blockOffset,
                                       const NumberArray* map, uint32_t mapOffset) {
  // Offsets are what this class hands to its own sources; it cannot itself be nested at one.
  if (blockOffset != 0 || mapOffset != 0) ThrowInternal(COMMON_LINE_TAG, "Internal error: offset is not zero");
  const uint32_t firstIndexes = first_->BlockIndexCount();
  if (!directoryFixed_ && map != nullptr) {
    // The destination cluster number of the second volume's root.
    const uint32_t root = second_->GetRootDirectoryBlock();
    const uint32_t index = second_->GetFirstBlockIndex(root) + firstIndexes;
    // Done once and before any entry is read, because the blocks holding "." and those holding the
    // new entry may come in either order. The second volume's index is shifted behind the first's,
    // as in InvertFAT.
    secondVolume_->SetMergeDirectoryCluster(map->Get(index) - 1);
    directoryFixed_ = true;
  }
  // The markers are excluded first, as they are not numbers to compare with the offset.
  auto ofSecond = [&](uint32_t e) { return e != kGap && e != kRootArea && e >= secondOffset_; };
  uint32_t i = 0;
  while (i < count) {
    // A run of one source's entries, judged at each destination cluster.
    bool second = false;
    // The first item that is no gap tells which volume the run belongs to; gaps join the run they
    // lie in.
    for (uint32_t k = i; k < count; k += ratio_)
      if (list[k] != kGap) {
        second = ofSecond(list[k]);
        break;
      }
    uint32_t end = i;
    while (end < count && (list[end] == kGap || ofSecond(list[end]) == second)) end += ratio_;
    // Steps of a whole cluster can overshoot: a count of 10 at a ratio of 4 ends at 12 and is cut
    // back to 10.
    end = std::min(end, count);
    uint8_t* at = buffer + static_cast<size_t>(i) * blockBytes_;
    if (second) {
      // The offset lets the source recognise its own numbers in the list, and firstIndexes leads
      // it to its part of the map.
      second_->ReadBlocks(at, list + i, end - i, secondOffset_, map, firstIndexes);
    } else {
      first_->ReadBlocks(at, list + i, end - i, 0, map, 0);
      const uint32_t root = first_->GetRootDirectoryBlock();
      for (uint32_t k = i; k < end; k += ratio_)
        if (list[k] == root) {
          // Runs after the read, since the new name must be compared with the entries now in the
          // buffer. As with the second root, the first one must be there in full.
          InsertMergeDirectory(buffer + static_cast<size_t>(k) * blockBytes_,
                               first_->GetRootDirectoryBlockCount() * (blockBytes_ / fat::kEntryBytes));
          break;
        }
    }
    i = end;
  }
  // The product is formed in 64 bits and capped at what the return type can hold.
  return static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(count) * blockBytes_, 0xFFFFFFFFull));
}

void FATMergeProcessor::InsertMergeDirectory(uint8_t* entries, uint32_t count) {
  using namespace fat;
  if (nameLength_ == 0) return;
  // Built on first use and kept for later calls.
  if (upcase_.empty()) {
    upcase_.resize(65536);
    BuildUpcaseTable(upcase_.data());
  }
  // A long name no entry of the root has, compared without case.
  const std::u16string base = DirectoryName();
  std::u16string longName = base;
  for (uint32_t k = 2;;) {
    bool clash = false;
    ForEachNameEntry(entries, count, [&](uint32_t index, const uint8_t* e) {
      std::u16string text;
      // A name is taken if it equals either the long or the 8.3 name of an entry. Returning true
      // stops the walk, so a later entry cannot overwrite the result.
      clash = SameIgnoringCase(LongNameBefore(entries, index), longName, upcase_) ||
              (ShortNameText(e, text) && SameIgnoringCase(text, longName, upcase_));
      return clash;
    });
    if (!clash) break;
    const std::string digits = std::to_string(k++);
    const size_t suffixLength = digits.size() + 3;
    // Starts from the unchanged base each time, so "Docs" becomes "Docs (2)" and then "Docs (3)".
    // The base is cut to leave room for the suffix.
    longName.assign(base, 0, kMaxNameLength - suffixLength);
    // The cut can leave a dot or space at the end, which would stand in front of the suffix.
    DropTrailingDotsAndSpaces(longName);
    longName.push_back(u' ');
    longName.push_back(u'(');
    for (char c : digits) longName.push_back(static_cast<char16_t>(c));
    longName.push_back(u')');
  }

  uint8_t shortName[kNameBytes];
  bool exact;
  bool lowered;
  MakeShortName(longName, shortName, exact, lowered);
  // An exact form needs no tail, because the loop above has already compared the same name with
  // the 8.3 names.
  if (!exact) {
    uint32_t baseLength = 8;
    while (baseLength > 0 && shortName[baseLength - 1] == ' ') --baseLength;
    // Kept aside because every attempt overwrites the base.
    const uint8_t stem[8] = {shortName[0], shortName[1], shortName[2], shortName[3],
                             shortName[4], shortName[5], shortName[6], shortName[7]};
    for (uint32_t counter = 1;; ++counter) {
      const std::string tail = "~" + std::to_string(counter);
      // The tail takes space from the base as it grows: MYDOCS gives MYDOCS~1, and the tenth
      // attempt MYDOC~10.
      const uint32_t keep = std::min<uint32_t>(baseLength, 8 - static_cast<uint32_t>(tail.size()));
      std::memset(shortName, ' ', 8);
      std::memcpy(shortName, stem, keep);
      std::memcpy(shortName + keep, tail.data(), tail.size());
      bool clash = false;
      ForEachNameEntry(entries, count, [&](uint32_t, const uint8_t* e) {
        clash = std::memcmp(e, shortName, kNameBytes) == 0;
        return clash;
      });
      if (!clash) break;
    }
  }

  const uint32_t length = static_cast<uint32_t>(longName.size());
  // An 8.3 name that says everything needs no long entries, but raised letters do, or the lower
  // case would be lost. 14 units take two entries.
  const uint32_t longEntries = (!exact || lowered) ? (length + 12) / 13 : 0;
  uint32_t free = 0;
  while (free < count && entries[static_cast<size_t>(free) * kEntryBytes] != dir::kEndMarker) ++free;
  // Room is needed for the long entries and the 8.3 entry behind them; the constructor enlarged
  // the root's size for this.
  if (free >= count || count - free <= longEntries)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: no space in root directory");

  static const uint32_t kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  const uint8_t checksum = ShortNameChecksum(shortName);
  for (uint32_t s = 1; s <= longEntries; ++s) {
    // The last part comes first on disk. With two parts and the first free place at 10, part 2
    // goes to 10 with the last-part bit, part 1 to 11 and the 8.3 entry to 12.
    uint8_t* e = entries + static_cast<size_t>(free + longEntries - s) * kEntryBytes;
    std::memset(e, 0, kEntryBytes);
    e[0] = static_cast<uint8_t>(s | (s == longEntries ? 0x40 : 0));
    e[dir::kAttributes] = dir::kLongName;
    e[dir::kChecksum] = checksum;
    for (uint32_t k = 0; k < 13; ++k) {
      const uint32_t at = (s - 1) * 13 + k;
      // A name of 5 units is followed by a zero and then 0xFFFF; one that fills its entries
      // exactly gets neither.
      const uint16_t unit = at < length ? static_cast<uint16_t>(longName[at]) : at == length ? 0 : 0xFFFF;
      Common::PutLE16(e + kOffsets[k], unit);
    }
  }
  uint8_t* entry = entries + static_cast<size_t>(free + longEntries) * kEntryBytes;
  // The fresh entry is set up first, then name, attribute and cluster are laid over it.
  secondVolume_->GetFATProcessor()->InitDirectoryEntry(entry);
  std::memcpy(entry + dir::kName, shortName, kNameBytes);
  entry[dir::kAttributes] = dir::kDirectory;
  PutStartCluster(entry, secondVolume_->MergeDirectoryCluster());
}

uint32_t FATMergeProcessor::GetFirstBlockIndex(uint32_t block) {
  if (ratio_ == 1) return block;
  if (block < secondOffset_) return first_->GetFirstBlockIndex(block);
  // Takes the offset off before asking and puts the second index behind the first's.
  // GetFirstBlockByIndex does the reverse.
  return second_->GetFirstBlockIndex(block - secondOffset_) + first_->BlockIndexCount();
}

uint32_t FATMergeProcessor::GetFirstBlockByIndex(uint32_t index) {
  if (ratio_ == 1) return index;
  const uint32_t firstIndexes = first_->BlockIndexCount();
  if (index < firstIndexes) return first_->GetFirstBlockByIndex(index);
  const uint32_t block = second_->GetFirstBlockByIndex(index - firstIndexes);
  // The end marker is passed on as it is, since adding the offset would turn it into a block
  // number.
  return block == kGap ? kGap : block + secondOffset_;
}

uint32_t FATMergeProcessor::GetNextBlock(uint32_t block) {
  if (block < secondOffset_) return first_->GetNextBlock(block);
  const uint32_t next = second_->GetNextBlock(block - secondOffset_);
  return next == kGap ? kGap : next + secondOffset_;
}

uint32_t FATMergeProcessor::MarkExactBlock(uint64_t sector) {
  const uint32_t block = first_->MarkExactBlock(sector);
  // The first volume's answer wins; the second is asked if the first has no such block.
  if (block != kNone) return block;
  const uint32_t other = second_->MarkExactBlock(sector);
  return other == kNone ? kNone : other + secondOffset_;
}

uint32_t FATMergeProcessor::GetDataStartRemainder(uint32_t* out, uint32_t divisor) {
  const uint32_t n = first_->GetDataStartRemainder(out, divisor);
  // The second volume's values are appended, so `out` must have room for both.
  return n + second_->GetDataStartRemainder(out + n, divisor);
}

// Questions about the volume and its root go to the first one, whose root becomes the root of the
// merged volume.
FATProcessor* FATMergeProcessor::GetFATProcessor() { return first_->GetFATProcessor(); }
uint32_t FATMergeProcessor::GetRootDirectoryBlockCount() { return first_->GetRootDirectoryBlockCount(); }
uint32_t FATMergeProcessor::GetRootDirectoryBlock() { return first_->GetRootDirectoryBlock(); }
uint32_t FATMergeProcessor::GetBlockCount() { return second_->GetBlockCount() + secondOffset_; }

FSProcessor* MergeFATVolumes(FATProcessor& first, FSProcessor& second, const char16_t* directoryName) {
  // Both volumes must be of type 13 or 14 and agree in sector size. The test comes before the
  // constructor, which changes both volumes, so a refusal leaves them as they were.
  auto* other = dynamic_cast<FATProcessor*>(&second);
  if (other == nullptr || (other->GetFSType() != 13 && other->GetFSType() != 14) ||
      other->SectorSize() != first.SectorSize())
    throw MergeImpossible(COMMON_LINE_TAG);
  // The new object takes over and later deletes both volumes, so they must have been made with new
  // and the caller must give up its ownership. The caller owns the result.
  return new FATMergeProcessor(&first, other, directoryName);
}

}  // namespace resizer
