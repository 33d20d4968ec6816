/*
 * Applies the caller's file filter to FAT directory entries and turns its answers into cluster
 * marks. FilterEntry measures the space an entry occupies, shows it to the filter as a FileInfo,
 * marks the chains that must stay and passes directories on to AddDirectory. SetFileFilter stores
 * the filter's bitmap and sets filterActive_, which FinishPass tests later before it removes what
 * was left out. The FileInfo points into the caller's entry buffer and lives for a single
 * decision.
 */
#include <cstring>
#include <ctime>
#include <string>

#include "common/endian.h"
#include "common/line_tag.h"
#include "common/text.h"
#include "resizer/fat/fat_processor.h"
#include "resizer/framework/codecs.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/file_filter.h"

namespace resizer {

namespace {

using namespace fat;

// Milliseconds since 1970 of a FAT date and time taken as local time.
int64_t LocalMilliseconds(uint16_t date, uint16_t time) {
  std::tm t{};
  // Seconds are stored in units of two, so a raw 29 means 58.
  t.tm_sec = (time & 0x1F) * 2;
  t.tm_min = (time >> 5) & 0x3F;
  t.tm_hour = time >> 11;
  t.tm_mday = date & 0x1F;
  // The FAT month counts from 1 and tm_mon from 0; years count from 1980 against 1900. The date
  // 0x5821 thus gives day 1, tm_mon 0 and tm_year 124, which is 1 January 2024.
  t.tm_mon = ((date >> 5) & 0x0F) - 1;
  t.tm_year = 80 + (date >> 9);
  // A negative value makes mktime work out itself whether daylight saving time applied on that
  // date.
  t.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&t)) * 1000;
}

// One 8.3 name part: converted, trailing spaces dropped, lower-cased when
// its case flag says so; false when it does not convert.
bool ShortNamePart(std::u16string& out, const uint8_t* bytes, uint32_t length, bool lower) {
  // Length must not exceed 8; the constructor below passes 8 for the base and 3 for the extension.
  char part[8];
  std::memcpy(part, bytes, length);
  // A name that really begins with the deleted mark is stored with an escape byte instead. This
  // concerns the first byte of the base, hence the test for length 8.
  if (length == 8 && static_cast<uint8_t>(part[0]) == dir::kEscapedE5) part[0] = static_cast<char>(dir::kDeleted);
  if (!Common::OemToUnicode(out, part, length)) return false;
  while (!out.empty() && out.back() == u' ') out.pop_back();
  if (lower) Common::ToLower(out);
  return true;
}

// A directory entry as the caller's filter sees it, valid for one call.
class FileInfo : public BackupFileInfo {
 public:
  // The long-name entries must lie directly in front of the short entry, so shortIndex may not be
  // smaller than longNames.
  FileInfo(uint32_t filterValue, const uint8_t* entries, uint32_t shortIndex, uint32_t longNames,
           const std::u16string* directoryPath, uint64_t position, uint64_t allocated)
      : filterValue_(filterValue),
        entry_(entries + static_cast<size_t>(shortIndex) * kEntryBytes),
        fileId_(position),
        allocated_(allocated) {
    if (directoryPath != nullptr) path_ = *directoryPath;
    path_ += u'/';
    nameStart_ = static_cast<uint32_t>(path_.size());
    static const uint32_t kUnitOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    // Name parts are stored backwards, the first one next to the short entry, so stepping back
    // from it yields the 13-unit pieces in reading order.
    for (uint32_t k = 1; k <= longNames; ++k) {
      const uint8_t* part = entry_ - static_cast<size_t>(k) * kEntryBytes;
      for (uint32_t offset : kUnitOffsets) path_ += static_cast<char16_t>(Common::GetLE16(part + offset));
    }
    if (longNames != 0) {
      // Cutting at the terminator also removes the padding behind it; a name that fills its last
      // entry exactly has no terminator.
      const size_t nul = path_.find(u'\0', nameStart_);
      if (nul != std::u16string::npos) path_.resize(nul);
    }
    std::u16string base, extension, shortName;
    const uint8_t flags = entry_[dir::kCaseFlags];
    // If a part does not convert or the base is blank, shortName stays empty; an entry without a
    // long name then has an empty name.
    if (ShortNamePart(base, entry_ + dir::kName, 8, (flags & dir::kLowerBase) != 0) &&
        ShortNamePart(extension, entry_ + dir::kExtension, 3, (flags & dir::kLowerExtension) != 0) &&
        !base.empty()) {
      shortName = base;
      if (!extension.empty()) shortName += u'.' + extension;
    }
    if (longNames == 0)
      path_ += shortName;
    else
      shortName_ = shortName;
  }

  void Next() override { SetNotSupported(COMMON_LINE_TAG); }
  const void* GetIdentifier() override { return nullptr; }
  const char16_t* GetName() override { return path_.c_str() + nameStart_; }
  const char16_t* GetShortName() override { return shortName_.empty() ? nullptr : shortName_.c_str(); }
  uint64_t GetSize() override { return EntrySize(entry_); }
  uint64_t GetAllocatedSize() override { return allocated_; }
  uint32_t IsDirectory() override { return IsDirectoryEntry(entry_) ? 0x80 : 0; }
  int64_t GetModificationTime() override {
    const uint16_t date = Common::GetLE16(entry_ + dir::kModificationDate);
    const uint16_t time = Common::GetLE16(entry_ + dir::kModificationTime);
    return date == 0 && time == 0 ? 0 : LocalMilliseconds(date, time);
  }
  int64_t GetBirthTime() override {
    const uint16_t date = Common::GetLE16(entry_ + dir::kCreationDate);
    const uint16_t time = Common::GetLE16(entry_ + dir::kCreationTime);
    if (date == 0 && time == 0) return 0;
    // The extra byte counts 10 ms steps and can exceed a second, which restores the odd seconds:
    // 150 adds 1500 ms.
    return LocalMilliseconds(date, time) + 10 * entry_[dir::kCreationHundredths];
  }
  int64_t GetAccessTime() override {
    const uint16_t date = Common::GetLE16(entry_ + dir::kAccessDate);
    return date == 0 ? 0 : LocalMilliseconds(date, 0);
  }
  int32_t GetAttributes() override { return entry_[dir::kAttributes]; }
  bool IsHidden() override { return (entry_[dir::kAttributes] & dir::kHidden) != 0; }
  uint64_t GetFileId() override { return fileId_; }
  uint32_t GetFilterContext() override { return filterValue_; }
  const char16_t* GetPath() override { return path_.c_str(); }

 private:
  uint32_t filterValue_;
  const uint8_t* entry_;
  uint64_t fileId_;
  uint64_t allocated_;
  uint32_t nameStart_ = 0;
  std::u16string path_;
  std::u16string shortName_;
};

}  // namespace

void FATProcessor::SetFileFilter(Bitmap& filter) {
  filterBitmap_.Assign(filter);
  filterActive_ = 1;
}

bool FATProcessor::FilterEntry(const uint8_t* entries, uint32_t shortIndex, uint32_t longNames, PendingDirectory* node,
                               bool inRoot, int32_t start, uint64_t position) {
  const uint8_t* entry = entries + static_cast<size_t>(shortIndex) * kEntryBytes;
  const bool directory = IsDirectoryEntry(entry);
  uint64_t allocated = 0;
  if (directory) {
    // The whole chain, which must end properly.
    uint32_t length = 0;
    // The entry's start cluster is written as if it were a link, so the loop counts it like the
    // others.
    uint32_t code = kCodeFirstOrdinal + OrdinalOf(static_cast<uint32_t>(start));
    while (code >= kCodeFirstOrdinal && code - kCodeFirstOrdinal < usedClusters_) {
      // The limit on the length ends a chain that loops back on itself.
      if (++length > MaxChainClusters()) throw CorruptFAT(COMMON_LINE_TAG);
      code = clusterMap_.Get(code - kCodeFirstOrdinal);
    }
    if (code != kCodeEnd) throw CorruptFAT(COMMON_LINE_TAG);
    allocated = static_cast<uint64_t>(length) * ClusterBytes();
  } else if (EntrySize(entry) != 0) {
    // Rounds up to whole clusters: with 8 sectors of 512 bytes, 4096 bytes take one cluster and
    // 4097 take two. Empty files skip this because the formula yields at least one.
    allocated = (static_cast<uint64_t>(EntrySize(entry) - 1) / sectorsPerBlock_ / sectorSize_ + 1) * ClusterBytes();
  }

  FileInfo info(filterValue_, entries, shortIndex, longNames, node != nullptr && node->hasPath ? &node->path : nullptr,
                position, allocated);
  // The built-in exclusions come first and therefore hold even below a directory kept as a whole.
  // Below such a directory the filter is not asked again.
  int32_t decision;
  if ((excludePagefiles_ != 0 && IsUnmovableFileNameW(info.GetName(), inRoot)) ||
      (excludedEntry_ != 0 && position == excludedEntry_)) {
    decision = FileFilter::kLeaveOut;
  } else if (node != nullptr && node->keepAll != 0) {
    decision = FileFilter::kKeepAll;
  } else {
    decision = static_cast<FileFilter*>(fileFilter_)->Decide(info);
  }
  if (decision < FileFilter::kKeep || decision > FileFilter::kKeepIfAnyBelow) throw Canceled(COMMON_LINE_TAG);
  // Relies on the numeric order of the decisions: those up to kKeepAll keep the entry at once.
  const bool kept = decision <= FileFilter::kKeepAll;

  // Every ancestor of a kept entry stays, up to the first already kept.
  if (kept && node != nullptr) {
    // Stopping at a kept cluster relies on a kept directory having its own ancestors kept already.
    for (uint32_t cluster : node->clusters) {
      if (cluster >= blockCount_) break;
      const uint32_t ordinal = OrdinalOf(cluster);
      if (keptClusters_.Test(ordinal)) break;
      MarkChainKept(ordinal);
    }
  }
  if (directory) {
    // With kKeep the directory itself stays but is not walked; kKeepAll walks it and passes the
    // decision on to everything below.
    const bool walk = decision != FileFilter::kKeep && decision != FileFilter::kLeaveOut;
    const std::u16string path = info.GetPath();
    AddDirectory(static_cast<uint32_t>(start), node, walk, decision == FileFilter::kKeepAll ? 1 : 0, &path);
    if (kept) MarkChainKept(OrdinalOf(static_cast<uint32_t>(start)));
  }
  return kept;
}

}  // namespace resizer
