#include "boot/activation/activator_header.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "boot/activation/activation_errors.h"
#include "common/endian.h"
#include "common/line_tag.h"

namespace LoaderActivator {

namespace {
constexpr size_t kMagic = 0;
constexpr size_t kVersionWord = 4;
constexpr size_t kChecksum = 8;
constexpr size_t kSectorSize = 9;
constexpr size_t kBlockSize = 13;
constexpr size_t kFileAreaOffset = 17;
constexpr size_t kFileAreaLength = 21;
constexpr size_t kBootFileOffset = 25;
constexpr size_t kBootFileSize = 29;
constexpr char kMagicText[4] = {'v', 'u', 's', 'k'};

uint8_t Sum(const std::array<uint8_t, ActivatorHeader::kBytes>& bytes) {
  uint8_t sum = 0;
  for (const uint8_t b : bytes) sum = static_cast<uint8_t>(sum + b);
  return sum;
}
}  // namespace

void ActivatorHeader::Init() {
  std::memcpy(bytes.data() + kMagic, kMagicText, sizeof kMagicText);
  Common::PutLE32(bytes.data() + kVersionWord, kVersion);
}

void ActivatorHeader::Write(o_file& file) {
  bytes[kChecksum] = static_cast<uint8_t>(bytes[kChecksum] - Sum(bytes));
  // The record fills its block; a block smaller than the record is the record.
  std::vector<uint8_t> block(std::max<uint32_t>(BlockSize(), kBytes), 0);
  std::memcpy(block.data(), bytes.data(), kBytes);
  uint32_t written = 0;
  file.Write(block.data(), static_cast<uint32_t>(block.size()), written);
  if (file.HasError()) return;
  if (written < block.size()) file.ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrDiskFull));
}

void ActivatorHeader::Read(i_file& file) {
  uint32_t done = 0;
  file.Read(bytes.data(), kBytes, done);
  if (file.HasError()) return;
  if (done < kBytes) file.ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileEnd));
}

bool ActivatorHeader::IsValid() const {
  return std::memcmp(bytes.data() + kMagic, kMagicText, sizeof kMagicText) == 0 &&
         Common::GetLE32(bytes.data() + kVersionWord) == kVersion && Sum(bytes) == 0;
}

uint32_t ActivatorHeader::SectorSize() const { return Common::GetLE32(bytes.data() + kSectorSize); }
void ActivatorHeader::SetSectorSize(uint32_t value) { Common::PutLE32(bytes.data() + kSectorSize, value); }
uint32_t ActivatorHeader::BlockSize() const { return Common::GetLE32(bytes.data() + kBlockSize); }
void ActivatorHeader::SetBlockSize(uint32_t value) { Common::PutLE32(bytes.data() + kBlockSize, value); }
uint32_t ActivatorHeader::FileAreaOffset() const { return Common::GetLE32(bytes.data() + kFileAreaOffset); }
uint32_t ActivatorHeader::FileAreaLength() const { return Common::GetLE32(bytes.data() + kFileAreaLength); }
uint32_t ActivatorHeader::BootFileOffset() const { return Common::GetLE32(bytes.data() + kBootFileOffset); }
uint32_t ActivatorHeader::BootFileSize() const { return Common::GetLE32(bytes.data() + kBootFileSize); }
void ActivatorHeader::SetFileArea(uint32_t offset, uint32_t length) {
  Common::PutLE32(bytes.data() + kFileAreaOffset, offset);
  Common::PutLE32(bytes.data() + kFileAreaLength, length);
}
void ActivatorHeader::SetBootFile(uint32_t offset, uint32_t size) {
  Common::PutLE32(bytes.data() + kBootFileOffset, offset);
  Common::PutLE32(bytes.data() + kBootFileSize, size);
}

bool IsActivatorHeaderFile(ri_file& file) {
  ActivatorHeader header;
  header.Init();
  file.Seek(0);
  header.Read(file);
  return !file.HasError() && header.IsValid();
}

Common::Error CheckRecoveryHeader(const ActivatorHeader& header, uint32_t sectorSize, uint32_t blockSize,
                                  uint64_t containerSize, const char*& why) {
  why = nullptr;
  const uint64_t fileAreaEnd = uint64_t(header.FileAreaOffset()) + header.FileAreaLength();
  const uint64_t bootEnd = uint64_t(header.BootFileOffset()) + header.BootFileSize();
  if (!header.IsValid())
    why = "Invalid activator header format";
  else if (header.SectorSize() != sectorSize)
    why = "Unable to recover activation: sector size changed";
  else if (header.BlockSize() != blockSize)
    why = "Unable to recover activation: block size changed";
  // Extents past the container would have the maps name other files' sectors.
  else if (header.FileAreaLength() == 0 || header.BootFileSize() == 0 || fileAreaEnd > containerSize ||
           bootEnd > containerSize || blockSize == 0 || header.FileAreaOffset() % blockSize != 0 ||
           header.BootFileOffset() % blockSize != 0)
    why = "Invalid activator header format";
  return why == nullptr ? Common::Error() : ActivationError(COMMON_LINE_TAG, Codes::kRecoverActivation);
}

Common::Error ReadEntryContents(i_dir& dir, i_dir::iterator* entry, std::vector<uint8_t>& contents) {
  contents.clear();
  if (entry == nullptr) return dir.TakeError();
  const std::unique_ptr<ri_file> file(dir.OpenFileAt(entry, true));
  if (!file) return dir.TakeError();
  const uint32_t size = static_cast<uint32_t>(entry->GetSize());
  contents.resize(size);
  uint32_t done = 0;
  if (size != 0) file->Read(contents.data(), size, done);
  if (!file->HasError() && done < size) file->ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileEnd));
  if (file->HasError()) {
    contents.clear();
    return file->TakeError();
  }
  return Common::Error();
}

}  // namespace LoaderActivator
