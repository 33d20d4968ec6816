/*
 * Checks that sector 0 describes a FAT volume, carries the layout to and from the
 * partition-information record, and maintains the label, dirty flag, in-use bitmap and
 * directory-entry stamps. ReadSuperblock fills the shared layout fields and leaves the rest to the
 * virtual ParseBootSector; SetPartitionInformation restores the same state from a record instead.
 * The bitmap functions rely on clusterMap_ being indexed by ordinal and on ordinalIndex_ matching
 * inUse_, so the index is dropped whenever the bitmap changes. Glance repeats the first superblock
 * checks without needing a processor.
 */
#include "resizer/fat/fat_processor.h"

#include <cstring>
#include <ctime>
#include <string>

#include "common/endian.h"
#include "common/line_tag.h"
#include "common/text.h"
#include "resizer/fat/fat_format.h"
#include "resizer/framework/errors.h"

namespace resizer {

namespace {

// The bit test alone would also accept 0; the callers pass a low bound of at least 1, which
// excludes it. For 6, 6 & 5 is 4, so it is refused; for 8, 8 & 7 is 0.
bool IsPowerOfTwoUpTo(uint32_t value, uint32_t low, uint32_t high) {
  return value >= low && value <= high && (value & (value - 1)) == 0;
}

}  // namespace

FATProcessor::FATProcessor() { std::memset(volumeId_, 0, sizeof volumeId_); }

// The move takes next out of the old head before that head is deleted, so each node dies with an
// empty next and the stack depth stays constant.
FATProcessor::~FATProcessor() {
  // Long directory lists must not unwind recursively.
  while (pending_ != nullptr) pending_ = std::move(pending_->next);
}

void FATProcessor::ReadSuperblock() {
  // Checked before anything else because the size is used as both the length and the alignment of
  // the buffer below.
  if (!IsPowerOfTwoUpTo(sectorSize_, 512, 4096)) throw InvalidFileSystem(COMMON_LINE_TAG);
  Buffer sector;
  AllocateAlignedBuffer(sector, sectorSize_, sectorSize_);
  ReadSectors(0, 1, sector.data);
  const uint8_t* boot = sector.data;
  if (boot[fat::boot::kJump] != 0xE9 && boot[fat::boot::kJump] != 0xEB) throw InvalidFileSystem(COMMON_LINE_TAG);
  if (Common::GetLE16(boot + fat::boot::kSignature) != fat::kSignature) throw InvalidFileSystem(COMMON_LINE_TAG);
  uint32_t bytesPerSector = Common::GetLE16(boot + fat::boot::kBytesPerSector);
  // A stored 0 counts as 512, so such a volume passes only on a device with 512-byte sectors.
  if (bytesPerSector == 0) bytesPerSector = 512;
  if (bytesPerSector != sectorSize_) throw InvalidFileSystem(COMMON_LINE_TAG);
  const uint32_t sectorsPerCluster = boot[fat::boot::kSectorsPerCluster];
  if (!IsPowerOfTwoUpTo(sectorsPerCluster, 1, 128)) throw InvalidFileSystem(COMMON_LINE_TAG);
  sectorsPerBlock_ = sectorsPerCluster;
  reservedSectors_ = Common::GetLE16(boot + fat::boot::kReservedSectors);
  if (reservedSectors_ == 0) throw InvalidFileSystem(COMMON_LINE_TAG);
  // The signed cast refuses 0 and also 128 to 255, which turn negative; 1 to 127 copies pass.
  if (static_cast<int8_t>(boot[fat::boot::kFatCount]) < 1) throw InvalidFileSystem(COMMON_LINE_TAG);
  fatCount_ = boot[fat::boot::kFatCount];
  // The variant parses last, when sectorsPerBlock_, reservedSectors_ and fatCount_ are already set
  // for it to use.
  ParseBootSector(boot);
  // A different error from the ones above: the sector has been accepted as FAT by now, but the
  // volume is larger than the place that holds it.
  if (fsSize_ > placementSize_) throw ErrorInSuperblock(COMMON_LINE_TAG, InvalidPartitionSize::kCode, 0);
  bootCodeKind_ = DetectBootCode(boot);
  // Kinds 6 to 8 are the template matches, whose loader name sits at a known offset. For other
  // kinds loaderName_ keeps its earlier value.
  if (bootCodeKind_ == 6)
    std::memcpy(loaderName_, boot + fat::boot::kLoaderName6, sizeof loaderName_);
  else if (bootCodeKind_ == 7 || bootCodeKind_ == 8)
    std::memcpy(loaderName_, boot + fat::boot::kLoaderName78, sizeof loaderName_);
}

void FATProcessor::CheckResizeSupported() const {}

void FATProcessor::GetPartitionInformation(PartitionInformation& record) {
  FSProcessor::GetPartitionInformation(record);
  // A nonzero sector count from the boot sector replaces the size the base reported; 0 leaves the
  // base's value.
  if (bootSectorCount_ != 0) record.ReportedSize = bootSectorCount_;
  // Eight 4-byte entries fill private bytes 0 to 31, and the active FAT index follows at byte 32.
  // SetPartitionInformation reads the same places, so both must change together.
  for (uint32_t k = 0; k < kRequiredClusterSizes; ++k)
    Common::PutLE32(record.PrivatePart + kPrivateRequiredClusters + 4 * k, requiredClusters_[k]);
  record.ReservedSectors = reservedSectors_;
  record.FATSize = sectorsPerFat_;
  record.FATCount = fatCount_;
  record.UsedRootEntries = usedRootEntries_;
  record.PrivatePart[kPrivateActiveFat] = activeFat_;
}

void FATProcessor::SetPartitionInformation(const PartitionInformation& record) {
  FSProcessor::SetPartitionInformation(record);
  // Neither this size nor sectorsPerBlock_ is assigned here; both are checked as the base call
  // left them, before the layout arithmetic uses them.
  if (!IsPowerOfTwoUpTo(sectorSize_, 512, 4096))
    ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid FAT sector size");
  if (!IsPowerOfTwoUpTo(sectorsPerBlock_, 1, 128))
    ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid FAT cluster size");
  for (uint32_t k = 0; k < kRequiredClusterSizes; ++k)
    requiredClusters_[k] = Common::GetLE32(record.PrivatePart + kPrivateRequiredClusters + 4 * k);
  reservedSectors_ = record.ReservedSectors;
  sectorsPerFat_ = record.FATSize;
  fatCount_ = static_cast<uint8_t>(record.FATCount);
  usedRootEntries_ = record.UsedRootEntries;
  activeFat_ = record.PrivatePart[kPrivateActiveFat];
  // Needs the three fields restored just above, since the data area's start is computed from them.
  firstDataSector_ = GetFirstDataSector();
  const uint32_t end = blockCount_ * sectorsPerBlock_ + firstDataSector_;
  // The FAT may be larger than the clusters need but not smaller, while the end must match
  // exactly: 1000 clusters of 8 sectors after a data start of 232 require fsSize_ to be 8232.
  if (reservedSectors_ == 0 || static_cast<int8_t>(fatCount_) < 1 || sectorsPerFat_ < CalculateFATSectors() ||
      (fsSize_ >> 32) != 0 || end != fsSize_)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid FAT partition information");
}

// A given label goes through a full read of the control structures; a request for the dirty mark
// alone only rewrites sector 0 and its backup. With neither, nothing is written.
void FATProcessor::SetLabel(const OperationParameters& parameters) {
  if (parameters.LabelGiven != 0) {
    ReadControlStructures(1, nullptr);
    SetLabelText(parameters.VolumeLabel);
    // Must be set before WriteLabel, because WriteLabelSector looks at it to decide whether the
    // same write also marks the volume dirty.
    dirtyFlags_ = parameters.MarkDirty;
    ResetCancelFlag();
    WriteLabel();
    FlushWrites();
    return;
  }
  if (parameters.MarkDirty == 0) return;
  Buffer sector;
  AllocateAlignedBuffer(sector, sectorSize_, sectorSize_);
  ReadSectors(0, 1, sector.data);
  SetDirtyFlag(sector.data);
  ResetCancelFlag();
  WriteSectors(0, 1, sector.data);
  WriteBackupBootSector(sector.data);
  FlushWrites();
}

// Finds the longest prefix of the text that fits the 11-byte field once converted. Text that has
// no exact OEM form returns early and leaves the stored label as it was.
void FATProcessor::SetLabelText(const char16_t* text) {
  uint32_t n = fat::kNameBytes;
  bool skip = false;
  const char16_t* from = text;
  std::string oem;
  for (;;) {
    uint32_t units = 0;
    while (units < n && from[units] != 0) ++units;
    if (!Common::UnicodeToOemExactly(oem, from, units)) return;
    // A first byte equal to the deleted-entry mark would make the label's directory entry look
    // deleted. That character is passed over once and 'x' takes its place at the end, which leaves
    // 10 bytes for the rest.
    if (!skip && !oem.empty() && static_cast<uint8_t>(oem[0]) == fat::dir::kDeleted) {
      if (*from == 0) return;
      ++from;
      skip = true;
      continue;
    }
    // A character can take more than one OEM byte, so the limit is checked after conversion and
    // one unit is given up per round. Eleven two-byte characters shrink to five, which take 10
    // bytes.
    if (oem.size() > (skip ? fat::kNameBytes - 1 : fat::kNameBytes)) {
      if (n == 0) return;
      --n;
      continue;
    }
    break;
  }
  if (skip) oem.insert(oem.begin(), 'x');
  uint8_t label[fat::kNameBytes];
  std::memset(label, ' ', sizeof label);
  std::memcpy(label, oem.data(), oem.size());
  StoreLabel(label);
}

// Keeps the label in two forms: the space-padded bytes that go to disk and the Unicode text. If
// the label is blank or cannot be converted, the bytes are still stored and the text stays empty.
void FATProcessor::StoreLabel(const uint8_t* label) {
  std::memset(label_, 0, sizeof label_);
  uint32_t length = 0;
  for (uint32_t i = 0; i < fat::kNameBytes; ++i) {
    labelBytes_[i] = label[i] == 0 ? ' ' : label[i];
    // Ends as the length without trailing spaces but with inner ones: "MY DISK" followed by
    // padding gives 7.
    if (labelBytes_[i] != ' ') length = i + 1;
  }
  std::u16string text;
  if (length == 0 || !Common::OemToUnicode(text, reinterpret_cast<const char*>(labelBytes_), length)) return;
  // One unit is held back so that the zero fill above leaves a terminator.
  const size_t units =
      text.size() < PartitionInformation::kLabelUnits - 1 ? text.size() : PartitionInformation::kLabelUnits - 1;
  std::memcpy(label_, text.data(), units * sizeof(char16_t));
}

void FATProcessor::ReleaseSkippedFiles() {
  for (const uint32_t first : skippedFiles_) {
    uint32_t ordinal = first;
    while (ordinal < clusterMap_.Count()) {
      // The code is read before it is overwritten, as it is the only link to the rest of the
      // chain. Codes below kCodeFirstOrdinal name no successor and end the walk.
      const uint32_t code = clusterMap_.Get(ordinal);
      clusterMap_.Set(ordinal, fat::kCodeNone);
      if (code < fat::kCodeFirstOrdinal) break;
      ordinal = code - fat::kCodeFirstOrdinal;
    }
  }
}

// Exchanges bitmaps with the caller: it receives the clusters in use, without released and bad
// ones, and inUse_ takes what it passed in. Ordinals cannot be translated afterwards, since the
// index is gone.
void FATProcessor::GetBitmap(Bitmap& bitmap) {
  ReleaseSkippedFiles();
  if (usedClusters_ != 0 && ordinalIndex_ != nullptr) {
    // Clusters by ordinal, gathered before the index goes with the bitmap.
    std::vector<uint32_t> dropped;
    // Clearing bits during this loop would shift later ordinals. With clusters 2, 5 and 9 in use,
    // ordinal 1 is cluster 5; once 2 is cleared it would be 9.
    for (uint32_t ordinal = 0; ordinal < usedClusters_ && ordinal < clusterMap_.Count(); ++ordinal)
      if (clusterMap_.Get(ordinal) <= fat::kCodeBad) dropped.push_back(ClusterOf(ordinal));
    ordinalIndex_.reset();
    for (const uint32_t index : dropped) inUse_.Set(index, false);
  }
  ordinalIndex_.reset();
  Bitmap swap;
  swap.Assign(bitmap);
  bitmap.Assign(inUse_);
  inUse_.Assign(swap);
}

void FATProcessor::UpdateMinimumSize() {
  const uint32_t used = ordinalIndex_ != nullptr ? ordinalIndex_->CountSetBits(0, inUse_.BitCount())
                                                 : CountBitsInRange(inUse_.Bytes(), 0, inUse_.BitCount());
  // Clusters in use at or past index `used` are counted a second time. With 0, 1, 5 and 6 in use,
  // used is 4 and beyond is 2, so the minimum covers 6 clusters.
  const uint32_t beyond =
      CountBitsInRange(inUse_.Bytes(), used < inUse_.BitCount() ? used : inUse_.BitCount(), inUse_.BitCount());
  dataAreaEnd_ = (static_cast<uint64_t>(used) + beyond) * sectorsPerBlock_ + firstDataSector_;
}

void FATProcessor::GetAreaBoundaries(NumberArray& boundaries) {
  const uint64_t r = reservedSectors_;
  // Runs to copy, in pairs: the reserved area, the active FAT and the root
  // folder; the other FAT copies lie between them. A run that ends where
  // the next begins is joined to it, so that every first and end stay in
  // their places of the pairs; an empty last run keeps the data area's
  // start as the last value.
  const uint64_t runs[3][2] = {{0, r},
                               {r + static_cast<uint64_t>(activeFat_) * sectorsPerFat_,
                                r + (static_cast<uint64_t>(activeFat_) + 1) * sectorsPerFat_},
                               {r + static_cast<uint64_t>(fatCount_) * sectorsPerFat_, firstDataSector_}};
  uint32_t kept[6];
  uint32_t count = 0;
  for (const auto& run : runs) {
    // With 1 reserved sector, two FATs of 100 and data at 233, active FAT 0 gives 0, 101, 201,
    // 233, and active FAT 1 gives 0, 1, 101, 233.
    if (count != 0 && kept[count - 1] == static_cast<uint32_t>(run[0])) {
      kept[count - 1] = static_cast<uint32_t>(run[1]);
      continue;
    }
    kept[count++] = static_cast<uint32_t>(run[0]);
    kept[count++] = static_cast<uint32_t>(run[1]);
  }
  boundaries.Reset(count, kept[count - 1]);
  for (uint32_t i = 0; i < count; ++i) boundaries.Set(i, kept[i]);
}

void FATProcessor::SetBackupFlag(uint8_t flag) { excludePagefiles_ = flag; }

void FATProcessor::SetBackupValue(uint64_t value) { excludedEntry_ = value; }

void FATProcessor::CalculateRootDirectorySize(const OperationParameters&) {}

// This default puts the data area directly after the last FAT copy: 32 reserved sectors and two
// FATs of 100 give 232. A layout with a fixed root folder in between has to override it.
uint32_t FATProcessor::GetFirstDataSector() const {
  return reservedSectors_ + static_cast<uint32_t>(fatCount_) * sectorsPerFat_;
}

// Empty by default; SetLabel calls it after writing sector 0, which gives a variant with a backup
// its turn before the flush.
void FATProcessor::WriteBackupBootSector(const uint8_t*) {}

uint32_t FATProcessor::DetectBootCodeAt(const uint8_t* sector, bool fat32, uint32_t codeOffset, uint32_t codeBytes) {
  static const struct {
    uint32_t kind;
    uint32_t end;
  } kSpans[] = {{8, fat::boot::kLoaderName78}, {7, fat::boot::kLoaderName78}, {6, fat::boot::kLoaderName6}};
  // Kinds 8 and 7 compare the same span, so the order decides if both match. The span ends are
  // offsets from the sector's start, hence the subtraction of codeOffset.
  for (const auto& span : kSpans) {
    const uint8_t* model = fat::BootTemplate(fat32, span.kind);
    if (model != nullptr && std::memcmp(sector + codeOffset, model + codeOffset, span.end - codeOffset) == 0)
      return span.kind;
  }
  return FindBootLoaderName(sector + codeOffset, codeBytes);
}

void FATProcessor::WriteLabelSector(Buffer& sector, uint32_t labelOffset) {
  AllocateAlignedBuffer(sector, sectorSize_, sectorSize_);
  ReadSectors(0, 1, sector.data);
  // A boot sector without a label says so the way fsck.fat and the
  // formatters expect; 11 spaces there reads as a broken label.
  const void* label = fat::IsBlankLabel(labelBytes_) ? static_cast<const void*>("NO NAME    ") : labelBytes_;
  std::memcpy(sector.data + labelOffset, label, fat::kNameBytes);
  // Applied to the buffer before the write, so label and dirty mark reach the disk together.
  if (dirtyFlags_ != 0) SetDirtyFlag(sector.data);
  WriteSectors(0, 1, sector.data);
}

uint32_t FATProcessor::FindBootLoaderName(const uint8_t* bytes, uint32_t length) {
  static const char* const kNames[] = {"IO      SYSMSDOS   SYS", "CMLDR      ", "NTLDR      ", "BOOTMGR    ",
                                       "PTSDOS  SYS"};
  // The explicit length keeps zero bytes in the code from ending the search early.
  const std::string haystack(reinterpret_cast<const char*>(bytes), length);
  // Table order decides, not position in the code: a sector naming both CMLDR and NTLDR yields 2.
  // Results 1 to 5 stay apart from template kinds 6 to 8.
  for (uint32_t kind = 0; kind < 5; ++kind)
    if (haystack.find(kNames[kind]) != std::string::npos) return kind + 1;
  return 0;
}

// The two names differ only in their first two letters, so the replacement keeps the length and
// moves nothing. Every occurrence in the sector is changed.
void FATProcessor::ReplaceNtldrWithCmldr(uint8_t* sector) {
  for (uint32_t i = 0; i + 5 <= fat::kBootSectorBytes; ++i)
    if (std::memcmp(sector + i, "NTLDR", 5) == 0) {
      sector[i] = 'C';
      sector[i + 1] = 'M';
    }
}

// Rounds up to units of n sectors; n must not be 0. With 512-byte sectors and n of 4 a unit holds
// 64 entries, so 65 used entries need 2 units and 0 need none.
uint32_t FATProcessor::GetRootDirectoryUnits(uint32_t n) const {
  const uint64_t per = static_cast<uint64_t>(sectorSize_ / fat::kEntryBytes) * n;
  return static_cast<uint32_t>((usedRootEntries_ + per - 1) / per);
}

void FATProcessor::InitDirectoryEntry(uint8_t* entry) {
  std::memset(entry, 0, fat::kEntryBytes);
  // The clock is read once per processor, so all entries it creates carry the same stamp. 0 can
  // mean "not taken yet" because the day of the month is at least 1.
  if (entryStamp_ == 0) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // Packed as hour, minute and two-second steps: 13:45:30 becomes 0x6DAF.
    const uint32_t time = static_cast<uint32_t>(local.tm_hour) << 11 | static_cast<uint32_t>(local.tm_min) << 5 |
                          static_cast<uint32_t>(local.tm_sec) / 2;
    const int year = local.tm_year + 1900 - 1980;
    // Years count from 1980 and earlier ones are held at 1980; 5 March 2024 becomes 0x5865.
    const uint32_t date = static_cast<uint32_t>(year < 0 ? 0 : year) << 9 |
                          static_cast<uint32_t>(local.tm_mon + 1) << 5 | static_cast<uint32_t>(local.tm_mday);
    entryStamp_ = date << 16 | time;
  }
  const uint16_t date = static_cast<uint16_t>(entryStamp_ >> 16);
  const uint16_t time = static_cast<uint16_t>(entryStamp_);
  Common::PutLE16(entry + fat::dir::kCreationTime, time);
  Common::PutLE16(entry + fat::dir::kCreationDate, date);
  Common::PutLE16(entry + fat::dir::kAccessDate, date);
  Common::PutLE16(entry + fat::dir::kModificationTime, time);
  Common::PutLE16(entry + fat::dir::kModificationDate, date);
}

// True means the region is certainly not FAT; false only means it may be. A failed read or an
// exception therefore answers false and leaves the decision to ReadSuperblock, whose tests these
// must keep matching.
bool FATProcessor::Glance(const GlanceRegion& region) noexcept {
  if (!IsPowerOfTwoUpTo(region.SectorSize(), 512, 4096)) return true;
  try {
    GlanceBuffer sector(region.SectorSize(), region.SectorSize());
    const uint8_t* const boot = region.Peek(0, 1, sector);
    if (boot == nullptr) return false;
    return (boot[fat::boot::kJump] != 0xE9 && boot[fat::boot::kJump] != 0xEB) ||
           Common::GetLE16(boot + fat::boot::kSignature) != fat::kSignature;
  } catch (...) {
    return false;
  }
}

bool FATProcessor::RulesOut() noexcept { return Glance(Region()); }

}  // namespace resizer
