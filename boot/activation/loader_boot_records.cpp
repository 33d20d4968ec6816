#include "boot/activation/loader_boot_records.h"

#include <algorithm>
#include <cstring>

#include "boot/activation/activation_errors.h"
#include "boot/activation/loader_area_map.h"
#include "common/endian.h"
#include "common/line_tag.h"

namespace LoaderActivator {

namespace {
constexpr uint32_t kMinAnchor = 16;
constexpr uint32_t kPointBelowAnchor = 15;
}  // namespace

void LoaderMbrImage::Read() {
  if (device_ == nullptr) ThrowActivationError(COMMON_LINE_TAG, Codes::kMbrRead);
  const uint32_t sectorSize = device_->GetSectorSize();
  Common::Error read;
  if (sectorSize == kAreaSectorBytes) {
    read = device_->IoOp(Fdisk::DiskOp::Read, 0, image_.data(), 1);
  } else {
    if (sectorSize < kAreaSectorBytes) ThrowActivationError(COMMON_LINE_TAG, Codes::kMbrRead);
    std::vector<uint8_t> sector(sectorSize, 0);
    read = device_->IoOp(Fdisk::DiskOp::Read, 0, sector.data(), 1);
    if (!read.Failed()) std::memcpy(image_.data(), sector.data(), kAreaSectorBytes);
  }
  if (read.Failed()) ThrowActivationError(COMMON_LINE_TAG, Codes::kMbrRead, 0, read);
}

uint8_t LoaderMbrImage::RecordChecksum() const {
  uint8_t sum = 0;
  for (size_t i = MbrRecord::kBootSector; i < MbrRecord::kBootSector + MbrRecord::kLengthValue; ++i)
    sum = static_cast<uint8_t>(sum + image_[i]);
  return sum;
}

uint32_t LoaderMbrImage::GetBootSectorLba() const { return Common::GetLE32(image_.data() + MbrRecord::kBootSector); }

void LoaderMbrImage::CheckLoaderRecord(bool flagOnly) const {
  const bool intact = Common::GetLE16(image_.data() + MbrRecord::kSignature) == 0xAA55 &&
                      Common::GetLE16(image_.data() + MbrRecord::kLength) == MbrRecord::kLengthValue &&
                      RecordChecksum() == 0;
  const bool accepted =
      intact && ((flagOnly && (image_[MbrRecord::kFlags] & 0x02) != 0) ||
                 (GetBootSectorLba() != 0 && (image_[MbrRecord::kDrive] & 0x80) != 0));
  if (!accepted) ThrowActivationError(COMMON_LINE_TAG, Codes::kNotPelmora);
}

int32_t PatchFieldsOffset(uint8_t anchor) {
  // Below 87 the fields would start before the sector.
  if (anchor < kMinAnchor) return -1;
  const int32_t start = static_cast<int32_t>(anchor) - static_cast<int32_t>(kPointBelowAnchor + Patch::kBeforePoint);
  return start < 0 ? -1 : start;
}

uint32_t GetPatchPoint(uint8_t anchor) {
  if (anchor < kMinAnchor) ThrowActivationError(COMMON_LINE_TAG, Codes::kInvalidBootSector);
  return anchor - kPointBelowAnchor;
}

uint32_t CopyLoaderBootSector(uint8_t* buffer) {
  const auto& image = BuiltInLoaderBootSector();
  std::memcpy(buffer, image.data(), image.size());
  return GetPatchPoint(image[1]);
}

PatchFields PatchFields::Decode(const uint8_t* bytes) {
  PatchFields fields;
  for (size_t k = 0; k < Patch::kWords; ++k) fields.w[k] = Common::GetLE32(bytes + 4 * k);
  return fields;
}

void PatchFields::Encode(uint8_t* bytes) const {
  for (size_t k = 0; k < Patch::kWords; ++k) Common::PutLE32(bytes + 4 * k, w[k]);
}

bool PatchFields::IsComplete() const {
  return std::all_of(w.begin(), w.begin() + 18, [](uint32_t v) { return v != 0; });
}

void PatchFields::Swap() {
  for (uint32_t k = 0; k < Patch::kSlots / 2; ++k) {
    const uint32_t low = Slot(k);
    SetSlot(k, Slot(Patch::kSlots - 1 - k));
    SetSlot(Patch::kSlots - 1 - k, low);
  }
  std::swap(w[15], w[16]);
  std::swap(w[17], w[19]);
}

void LoaderBootSector::Open(const boost::shared_ptr<Fdisk::SimpleDisk>& device, uint32_t partitionStart,
                            uint32_t bootIndex) {
  if (!device) ThrowActivationError(COMMON_LINE_TAG, Codes::kBootPartitionNotFound);
  // Every record of the area is a 512-byte sector.
  if (device->GetSectorSize() != kAreaSectorBytes)
    ThrowActivationError(COMMON_LINE_TAG, Codes::kBootPartitionNotFound);
  device_ = device;
  partitionStart_ = partitionStart;
  bootIndex_ = bootIndex;
  swapped_ = false;
  buffer_.clear();
  ReadSector();
}

void LoaderBootSector::ReadSector() {
  if (buffer_.empty()) buffer_.assign(kAreaSectorBytes, 0);
  // A boot sector the record places past the partition is none of its sectors.
  if (!device_ || bootIndex_ > device_->GetMaxAbsSector())
    ThrowActivationError(COMMON_LINE_TAG, Codes::kReadSector, bootIndex_);
  const Common::Error read = device_->IoOp(Fdisk::DiskOp::Read, bootIndex_, buffer_.data(), 1);
  if (read.Failed()) ThrowActivationError(COMMON_LINE_TAG, Codes::kReadSector, bootIndex_, read);
}

Common::Error LoaderBootSector::WriteSector(bool throwOnError) {
  if (!device_ || buffer_.size() != kAreaSectorBytes) {
    if (throwOnError) ThrowActivationError(COMMON_LINE_TAG, Codes::kWriteSector, bootIndex_);
    return ActivationError(COMMON_LINE_TAG, Codes::kWriteSector, bootIndex_);
  }
  Common::Error written = device_->IoOp(Fdisk::DiskOp::Write, bootIndex_, buffer_.data(), 1);
  if (!written.Failed()) written = device_->IoOp(Fdisk::DiskOp::Flush, 0, nullptr, 0);
  if (written.Failed() && throwOnError) ThrowActivationError(COMMON_LINE_TAG, Codes::kWriteSector, bootIndex_, written);
  return written;
}

PatchFields LoaderBootSector::GetPatchFields() const {
  const int32_t offset = buffer_.size() == kAreaSectorBytes ? PatchFieldsOffset(buffer_[1]) : -1;
  if (offset < 0) ThrowActivationError(COMMON_LINE_TAG, Codes::kInvalidBootSector);
  return PatchFields::Decode(buffer_.data() + offset);
}

void LoaderBootSector::SetPatchFields(const PatchFields& fields) {
  const int32_t offset = buffer_.size() == kAreaSectorBytes ? PatchFieldsOffset(buffer_[1]) : -1;
  if (offset < 0) ThrowActivationError(COMMON_LINE_TAG, Codes::kInvalidBootSector);
  fields.Encode(buffer_.data() + offset);
}

bool LoaderBootSector::HasSecondCopy() const { return GetPatchFields().IsComplete(); }

uint32_t LoaderBootSector::ReadListedSector(uint8_t* buffer, uint32_t i, uint32_t j) const {
  const uint32_t relative = GetPatchFields().Slot((2 * i + j) % Patch::kSlots) - partitionStart_;
  // A slot outside the partition is no sector of the area.
  if (!device_ || relative > device_->GetMaxAbsSector())
    ThrowActivationError(COMMON_LINE_TAG, Codes::kReadSector, relative);
  const Common::Error read = device_->IoOp(Fdisk::DiskOp::Read, relative, buffer, 1);
  if (read.Failed()) ThrowActivationError(COMMON_LINE_TAG, Codes::kReadSector, relative, read);
  return relative;
}

bool LoaderBootSector::FindListedSlot(const LoaderAreaMap& map, uint32_t& i, uint32_t& j) const {
  const uint32_t wanted = map.PartitionStart() + map.HeaderIndex();
  const PatchFields fields = GetPatchFields();
  for (uint32_t k = 1; k < Patch::kSlots; ++k) {
    if (fields.Slot(k) == wanted) {
      i = k / 2;
      j = k % 2;
      return true;
    }
  }
  if (fields.Slot(0) != wanted) return false;
  i = 0;
  j = 0;
  return true;
}

void LoaderBootSector::SwapCopies() {
  PatchFields fields = GetPatchFields();
  if (!fields.IsComplete()) return;
  fields.Swap();
  SetPatchFields(fields);
  swapped_ = !swapped_;
}

}  // namespace LoaderActivator
