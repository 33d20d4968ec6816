#include "fsdrivers/ntfs/ntfs_efs.h"

#include "common/endian.h"
#include "common/line_tag.h"
#include "fsdrivers/ntfs/attribute.h"
#include "fsdrivers/ntfs/mft.h"
#include "fsdrivers/ntfs/ntfs_errors.h"

namespace ntfs {

namespace {

constexpr uint32_t kAttrLoggedUtility = 0x100;
constexpr uint32_t kMaxEfsBytes = 0x100000;

// [offset, offset + length) inside [0, size).
bool Inside(uint64_t offset, uint64_t length, uint64_t size) { return offset <= size && length <= size - offset; }

void WalkList(const uint8_t* v, uint32_t size, uint32_t at) {
  if (!Inside(at, 4, size)) NTFS_CORRUPTED();
  const uint32_t count = Common::GetLE32(v + at);
  uint64_t entry = uint64_t{at} + 4;
  for (uint32_t i = 0; i < count; ++i) {
    if (!Inside(entry, 16, size)) NTFS_CORRUPTED();
    const uint8_t* e = v + entry;
    const uint32_t length = Common::GetLE32(e), credential = Common::GetLE32(e + 4);
    const uint32_t keyLength = Common::GetLE32(e + 8), keyAt = Common::GetLE32(e + 12);
    // Each entry moves the walk on, so a count cannot hold it in place.
    if (length < 16 || !Inside(entry, length, size)) NTFS_CORRUPTED();
    if (!Inside(entry + keyAt, keyLength, size)) NTFS_CORRUPTED();
    if (!Inside(entry + credential, 12, size)) NTFS_CORRUPTED();
    const uint64_t header = entry + credential;
    if (Common::GetLE32(v + header + 8) == 3) {
      if (!Inside(header, 20, size)) NTFS_CORRUPTED();
      const uint64_t block = header + Common::GetLE32(v + header + 16);
      if (!Inside(block, 8, size)) NTFS_CORRUPTED();
      const uint64_t print = block + Common::GetLE32(v + block), printLength = Common::GetLE32(v + block + 4);
      if (!Inside(print, printLength, size)) NTFS_CORRUPTED();
    }
    entry += length;
  }
}

class EFSDataImpl : public EFSData {
 public:
  EFSDataImpl(std::unique_ptr<AttributeValue> value, ClusterSource& volume)
      : value_(std::move(value)), volume_(volume) {}
  std::vector<uint8_t> GetFileEncryptionKey() override {
    if (value_->Size() > kMaxEfsBytes) NTFS_CORRUPTED();
    std::vector<uint8_t> bytes(static_cast<size_t>(value_->Size()));
    if (value_->Read(volume_, 0, bytes.data(), static_cast<uint32_t>(bytes.size())) != bytes.size())
      NTFS_CORRUPTED();
    CheckEfsValue(bytes.data(), static_cast<uint32_t>(bytes.size()));
  }

 private:
  std::unique_ptr<AttributeValue> value_;
  ClusterSource& volume_;
};

}  // namespace

void CheckEfsValue(const uint8_t* v, uint32_t size) {
  if (size < 72 || Common::GetLE32(v) != size) NTFS_CORRUPTED();
  const uint32_t decryption = Common::GetLE32(v + 64), recovery = Common::GetLE32(v + 68);
  if ((decryption == 0 && recovery == 0) || decryption >= size || recovery >= size) NTFS_CORRUPTED();
  if (decryption) WalkList(v, size, decryption);
  if (recovery) WalkList(v, size, recovery);
  Throw(COMMON_LINE_TAG, kErrAccessDenied);
}

std::unique_ptr<EFSData> EFSData::Open(FileRecord& record, ClusterSource& volume) {
  auto value = record.GetAttribute(kAttrLoggedUtility, u"$EFS");
  if (!value) NTFS_CORRUPTED();
  return std::make_unique<EFSDataImpl>(std::move(value), volume);
}

}  // namespace ntfs
