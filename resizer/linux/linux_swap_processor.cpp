/*
 * Reads a swap area's header page into page counts, bad pages, label and identifier, and writes
 * such a page back. ReadSuperblock fills the shared fields from an existing area,
 * CalculateParameters from a requested size. Format, Resize and SetLabel all end in WriteHeader,
 * which builds the page from those fields alone, so one of the two must have run first. Format
 * empties the bad page list before that, while SetLabel keeps it. One block is one 4096-byte page,
 * and page 0 is the header itself.
 */
#include "resizer/linux/linux_swap_processor.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/framework/codecs.h"
#include "resizer/framework/errors.h"

namespace resizer {

namespace {

constexpr uint32_t kVersion = 1024;
constexpr uint32_t kLastPage = 1028;
constexpr uint32_t kBadPageCount = 1032;
constexpr uint32_t kIdentifier = 1036;
constexpr uint32_t kLabel = 1052;
constexpr uint32_t kLabelBytes = 16;
constexpr uint32_t kBadPageList = 1536;
constexpr uint32_t kSignature = 4086;
constexpr uint32_t kSignatureBytes = 10;
constexpr char kNewSignature[] = "SWAPSPACE2";
constexpr char kOldSignature[] = "SWAP-SPACE";

// The ten bytes compared run from 4086 to 4095, the end of the page; the literal's closing zero is
// left out.
bool HasSignature(const uint8_t* page, const char* signature) {
  return std::memcmp(page + kSignature, signature, kSignatureBytes) == 0;
}

}  // namespace

FSProcessor* LinuxSwapProcessor::Create() { return new LinuxSwapProcessor; }

// True rules swap out. A null peek or an exception answers false, so a page that could not be
// looked at is not ruled out.
bool LinuxSwapProcessor::Glance(const GlanceRegion& region) noexcept {
  if (const uint32_t s = region.SectorSize(); s == 0 || kPageSize % s != 0 || region.Sectors() < kPageSize / s) return true;
  try {
    // On the stack: every probe glances at every region.
    GlanceBuffer buffer(kPageSize, region.SectorSize());
    const uint8_t* const page = region.Peek(0, kPageSize / region.SectorSize(), buffer);
    if (page == nullptr) return false;
    return !HasSignature(page, kNewSignature) && !HasSignature(page, kOldSignature);
  } catch (...) {
    return false;
  }
}

void LinuxSwapProcessor::ReadSuperblock() {
  if (sectorSize_ == 0 || kPageSize % sectorSize_ != 0) throw InvalidFileSystem(COMMON_LINE_TAG);
  const uint32_t perPage = kPageSize / sectorSize_;
  if (fsSize_ < perPage) throw InvalidFileSystem(COMMON_LINE_TAG);
  sectorsPerBlock_ = perPage;
  Buffer buffer;
  AllocateAlignedBuffer(buffer, kPageSize, sectorSize_);
  const uint8_t* page = buffer.data;
  ReadSectors(0, perPage, buffer.data);

  uint64_t pageCount = 0;
  std::vector<uint32_t> bad;
  if (HasSignature(page, kOldSignature)) {
    // Bit i set: page i is usable. The unusable pages below the last usable
    // one are the area's bad pages; everything above it lies outside.
    uint32_t last = 0;
    // Page i is bit i & 7 of byte i >> 3: the highest, 32687, is bit 7 of byte 4085, just below
    // the signature.
    for (uint32_t i = 1; i <= kOldStyleLastPage; ++i)
      if ((page[i >> 3] >> (i & 7)) & 1) last = i;
    // With only bits 1, 2 and 5 set, last is 5, pages 3 and 4 are bad, pageCount is 6 and three
    // pages end up free.
    for (uint32_t i = 1; i < last; ++i)
      if (((page[i >> 3] >> (i & 7)) & 1) == 0) bad.push_back(i);
    pageCount = uint64_t{last} + 1;
    std::memset(volumeId_, 0, sizeof volumeId_);
  } else if (HasSignature(page, kNewSignature)) {
    const uint32_t version = Common::GetLE32(page + kVersion);
    if (version > 1) throw UnsupportedFSVersion(COMMON_LINE_TAG);
    pageCount = uint64_t{Common::GetLE32(page + kLastPage)} + 1;
    // The limit of 637 keeps the list inside the page: 1536 + 4 * 637 is 4084, short of the
    // signature at 4086.
    const uint32_t count = Common::GetLE32(page + kBadPageCount);
    // A last page of 0xFFFFFFFF would count pages past a 32-bit block count.
    if (version == 0 || pageCount < 2 || pageCount > 0xFFFFFFFFu || count > kMaxBadPages)
      throw InvalidFileSystem(COMMON_LINE_TAG);
    std::unordered_set<uint32_t> seen;
    seen.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t number = Common::GetLE32(page + kBadPageList + 4 * i);
      // Page 0 is the header and cannot be listed; a number listed twice would be subtracted twice
      // from the free pages.
      if (number == 0 || number >= pageCount || !seen.insert(number).second) throw InvalidFileSystem(COMMON_LINE_TAG);
      bad.push_back(number);
    }
    std::memcpy(volumeId_, page + kIdentifier, sizeof volumeId_);
    const char* name = reinterpret_cast<const char*>(page + kLabel);
    LabelFromUtf8(label_, name, static_cast<uint32_t>(strnlen(name, kLabelBytes)));
  } else {
    throw InvalidFileSystem(COMMON_LINE_TAG);
  }

  // At least one usable page must remain beside the header. An old-style bitmap with no bit set
  // gives pageCount 1 and is refused here.
  if (pageCount - 1 <= bad.size()) throw InvalidFileSystem(COMMON_LINE_TAG);
  blockCount_ = static_cast<uint32_t>(pageCount);
  badBlocks_ = static_cast<uint32_t>(bad.size());
  freeBlocks_ = blockCount_ - 1 - badBlocks_;
  badPages_ = std::move(bad);
  const uint64_t sectors = pageCount * perPage;
  if (sectors > placementSize_) throw ErrorInSuperblock(COMMON_LINE_TAG, InvalidPartitionSize::kCode);
  fsSize_ = sectors;
  usefulInformation_ = perPage;
}

void LinuxSwapProcessor::ReadControlStructures(uint32_t, const PartitionInformation*) {}

void LinuxSwapProcessor::CalculateParameters(const OperationParameters& parameters, FSProcessor* source) {
  if (source != nullptr && source->GetFSType() != kKind) throw ResizeImpossible(COMMON_LINE_TAG);
  if (sectorSize_ == 0 || kPageSize % sectorSize_ != 0) throw FormatImpossible(COMMON_LINE_TAG);
  const uint32_t perPage = kPageSize / sectorSize_;
  // BlockSize is counted in sectors: with 512-byte sectors only 0 or 8 passes.
  if (parameters.BlockSize != 0 && parameters.BlockSize != perPage) throw FormatImpossible(COMMON_LINE_TAG);
  sectorsPerBlock_ = perPage;
  // Whole pages only: 1003 sectors of 512 bytes give 125 pages, and fsSize_ drops to 1000.
  uint64_t pageCount = std::min<uint64_t>(fsSize_ / perPage, 0xFFFFFFFFu);
  if (parameters.MinimizeSize != 0) pageCount = std::min<uint64_t>(pageCount, 2);
  if (pageCount < 2) throw FormatImpossible(COMMON_LINE_TAG);
  blockCount_ = static_cast<uint32_t>(pageCount);
  fsSize_ = pageCount * perPage;
  freeBlocks_ = blockCount_ - 1;
  badBlocks_ = 0;
  // A new area starts without bad pages, whatever the source had.
  badPages_.clear();
  if (source != nullptr) {
    if (parameters.NewSerialNumber == 0) std::memcpy(volumeId_, source->VolumeIdentifier(), sizeof volumeId_);
    std::memcpy(label_, source->Label(), sizeof label_);
  }
  if (parameters.LabelGiven != 0) std::memcpy(label_, parameters.VolumeLabel, sizeof label_);
  FitLabel();
}

// label_ is both the request and the result, so the request is passed as a copy. The encoded field
// is dropped, since BuildHeader encodes label_ again.
void LinuxSwapProcessor::FitLabel() {
  char field[kLabelBytes];
  char16_t requested[PartitionInformation::kLabelUnits];
  std::memcpy(requested, label_, sizeof requested);
  FitLabelToField(label_, requested, field, kLabelBytes);
}

void LinuxSwapProcessor::Resize(FSProcessor&) { Format(); }

// The page is a version 1 header with the new signature whatever was read, so relabelling an
// old-style area turns it into a new-style one.
void LinuxSwapProcessor::BuildHeader(uint8_t* page) const {
  std::memset(page, 0, kPageSize);
  Common::PutLE32(page + kVersion, 1);
  Common::PutLE32(page + kLastPage, blockCount_ - 1);
  Common::PutLE32(page + kBadPageCount, static_cast<uint32_t>(badPages_.size()));
  std::memcpy(page + kIdentifier, volumeId_, sizeof volumeId_);
  LabelToUtf8(reinterpret_cast<char*>(page + kLabel), label_, kLabelBytes);
  for (size_t i = 0; i < badPages_.size(); ++i)
    Common::PutLE32(page + kBadPageList + 4 * i, badPages_[i]);
  std::memcpy(page + kSignature, kNewSignature, kSignatureBytes);
}

void LinuxSwapProcessor::WriteHeader() {
  countedSectors_ = sectorsPerBlock_;
  progress_.Begin(countedSectors_, sectorSize_);
  Buffer buffer;
  AllocateAlignedBuffer(buffer, kPageSize, sectorSize_);
  BuildHeader(buffer.data);
  WriteSectors(0, sectorsPerBlock_, buffer.data);
  UpdateProgress();
  usefulInformation_ = sectorsPerBlock_;
}

void LinuxSwapProcessor::Format() {
  if (blockCount_ < 2) throw FormatImpossible(COMMON_LINE_TAG);
  badPages_.clear();
  badBlocks_ = 0;
  freeBlocks_ = blockCount_ - 1;
  WriteHeader();
}

// An old-style bitmap can yield more than 637 bad pages; the check for that comes before label_
// changes or anything is written.
void LinuxSwapProcessor::SetLabel(const OperationParameters& parameters) {
  if (parameters.LabelGiven == 0) return;
  // The list must fit the header, or the kernel would be handed bad pages.
  if (badPages_.size() > kMaxBadPages) throw UnableToSetVolumeLabel(COMMON_LINE_TAG);
  ResetCancelFlag();
  std::memcpy(label_, parameters.VolumeLabel, sizeof label_);
  FitLabel();
  WriteHeader();
}

// A single bit for the header page, not one per page of the area.
void LinuxSwapProcessor::GetBitmap(Bitmap& bitmap) {
  bitmap.Reset(1);
  bitmap.Set(0, true);
}

bool LinuxSwapProcessor::RulesOut() noexcept { return Glance(Region()); }

}  // namespace resizer
