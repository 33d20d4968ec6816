// The volume label and the dirty mark, both in $Volume (record 3) and its
// mirror copy. A label is written only over a log with nothing to replay:
// replaying an older transaction later could bring back the old record.
#include <algorithm>
#include <cstring>

#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/ntfs/ntfs_structures.h"

namespace resizer {

using namespace ntfs;

namespace {

constexpr uint32_t kLabelBytes = 64;

}  // namespace

uint32_t NTFSProcessor::LabelByteLength(const char16_t* label) {
  uint32_t units = 0;
  while (units < kLabelBytes / 2 && label[units] != 0) ++units;
  return 2 * units;
}

void NTFSProcessor::SetLabel(const OperationParameters& parameters) {
  LoadMft();
  ResetCancelFlag();
  if (parameters.LabelGiven == 0 && parameters.MarkDirty == 0) return;
  if (!IsLogFileClean()) throw UnableToSetVolumeLabel(COMMON_LINE_TAG);
  if (parameters.LabelGiven != 0) {
    if (!SetVolumeName(parameters.VolumeLabel)) throw UnableToSetVolumeLabel(COMMON_LINE_TAG);
    std::memcpy(label_, parameters.VolumeLabel, sizeof label_);
  }
  if (parameters.MarkDirty != 0) MarkVolumeDirty();
}

bool NTFSProcessor::SetVolumeName(const char16_t* label) {
  FileRecord record(*this, false);
  record.Load(record::kVolume);
  uint8_t* a = record.FindAttr(type::kVolumeName, 0, nullptr, 0);
  if (a == nullptr || IsNonResident(a)) return false;
  const uint32_t bytes = LabelByteLength(label);
  const uint32_t valueOffset = GetLE16(a + attr::kValueOffset);
  try {
    a = record.ResizeAttr(a, valueOffset + bytes, false);
  } catch (const FullCopyingRequired&) {
    return false;
  }
  PutLE32(a + attr::kValueLength, bytes);
  uint8_t* value = a + valueOffset;
  for (uint32_t i = 0; i < bytes / 2; ++i) PutLE16(value + 2 * i, static_cast<uint16_t>(label[i]));
  // The padding after the value holds no trace of a longer old name.
  std::memset(value + bytes, 0, GetLE32(a + attr::kLength) - valueOffset - bytes);
  record.Save();
  return true;
}

void NTFSProcessor::MarkVolumeDirty() {
  FileRecord record(*this, false);
  record.Load(record::kVolume);
  uint8_t* a = record.FindAttr(type::kVolumeInformation, 0, nullptr, 0);
  if (a == nullptr || IsNonResident(a) || AttributeValueLength(a) < vi::kSmallest) return;
  uint8_t* value = a + GetLE16(a + attr::kValueOffset);
  value[vi::kFlags] |= vi::kDirty;
  record.Save();
}

}  // namespace resizer
