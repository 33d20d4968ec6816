#include "filecopy/volume_access.h"

#include <cstring>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/text.h"
#include "engine/core/base/error.h"
#include "engine/fs/fs_holder.h"
#include "engine/fs/mounter.h"
#include "engine/model/portion.h"
#include "engine/platform/simple_disk.h"
#include "engine/platform/volume.h"

namespace Fdisk {
namespace Files {
namespace {

constexpr uint32_t kNotSupportedByVolume = 0x100C07;

// The units below 0x80 that a Windows name cannot hold, one bit each.
bool IsEscapedUnit(char16_t unit) {
  static const uint16_t kSet[8] = {0xFFFE, 0xFFFF, 0x8404, 0xD400, 0x0000, 0x3000, 0x0000, 0x1000};
  return unit < 0x80 && (kSet[unit >> 4] >> (unit & 15) & 1) != 0;
}

}  // namespace

void ThrowInternalError(uint64_t lineTag) {
  Error::Throw(lineTag, Fdisk::Codes::kInternalError, Common::Msg(Fdisk::Messages::kInternalError));
}

bool ErrorChainHas(Common::Error error, uint32_t code) {
  for (int depth = 0; error.Code() != 0 && depth < 64; ++depth) {
    if (error.Code() == code) return true;
    error = error.Reason();
  }
  return false;
}

bool VolumeAccess::IsFsTypeOutsideSet() const noexcept {
  switch (fsType) {
    case FsTypes::kReiser4:
    case FsTypes::kReiserFs:
    case FsTypes::kJfs:
    case FsTypes::kExt4:
    case FsTypes::kExt3:
    case FsTypes::kExt2:
    case FsTypes::kHfsPlus:
    case FsTypes::kXfs:
    case FsTypes::kNtfs:
      return false;
    default:
      return true;
  }
}

void VolumeAccess::Refresh() {
  if (!portion) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
  const resizer::PartitionInformation info = portion->GetFsHolder().GetInfo();
  uint32_t first = 0;
  std::memcpy(&first, &info, sizeof first);
  firstInfoWord = first;
  fsType = info.FSType;
  firstSector = info.Start;
  sectorCount = info.Size;
}

void MountVolume(VolumeAccess& record, const WiseObject<PortionImpl>& portion, uint32_t flag, uint32_t mode) {
  std::unique_ptr<rio_dir> root = Mount::GetMounter()->Mount(WiseObject<Portion>(portion), mode, flag != 0);
  record = VolumeAccess();
  record.portion = portion;
  record.root = WiseObject<rio_dir>(root.release());
  // A portion whose file system the model never read keeps type 0: the
  // copy then takes the generic routes.
  try {
    record.Refresh();
  } catch (const Fdisk::Error&) {
    record.fsType = 0;
  }
  record.cylinderBytes = portion ? CylinderBytesOf(*portion) : 0;
}

uint64_t CylinderBytesOf(const PortionImpl& portion) {
  const WiseObject<SimpleDisk> disk = portion.GetSimpleDisk().Lock();
  if (!disk) return 0;
  const Locus* most = disk->GetMaxLocus();
  return most == nullptr ? 0 : CylinderBytes(*most, disk->GetSectorSize());
}

uint64_t CylinderBytes(const Locus& most, uint32_t sectorSize) {
  // Computed in 32 bits, as the geometry's figures are.
  const uint32_t bytes =
      (static_cast<uint32_t>(most.head) + 1u) * static_cast<uint32_t>(most.sector) * sectorSize;
  return bytes;
}

bool SwitchSystemRestore(const VolumeAccess& record, bool enable) {
  if (!record.portion) return false;
  const WiseObject<Volume> volume = record.portion->GetVolume().Lock();
  if (!volume) return false;
  CheckSystemRestore check;
  bool current = false;
  const Common::Error checked = volume->IOCTL(check);
  if (!checked.Failed()) {
    current = check.IsEnabled();
  } else if (checked.Code() != kNotSupportedByVolume) {
    Error::Throw(checked);
  }
  if (current == enable) return false;
  EnableSystemRestore change(enable);
  const Common::Error changed = volume->IOCTL(change);
  if (changed.Failed() && changed.Code() != kNotSupportedByVolume) Error::Throw(changed);
  return true;
}

PathStyle GetPathStyle(const VolumeAccess& record) {
  PathStyle style;
  style.separator = record.root ? record.root->GetSeparator() : u'/';
  style.fsType = record.fsType;
  return style;
}

std::u16string TrimTrailingSeparators(const std::u16string& path, char16_t sep) {
  if (path.empty()) return path;
  const size_t last = path.find_last_not_of(sep);
  if (last == std::u16string::npos) return path.substr(0, 1);
  return path.substr(0, last + 1);
}

std::u16string GetLastComponent(char16_t sep, const std::u16string& path) {
  const std::u16string trimmed = TrimTrailingSeparators(path, sep);
  if (trimmed.size() == 1 && trimmed[0] == sep) return std::u16string();
  const size_t at = trimmed.rfind(sep);
  std::u16string name = at == std::u16string::npos ? trimmed : trimmed.substr(at + 1);
  if (name == u"." || name == u"..") name.clear();
  return name;
}

std::u16string GetParentPath(char16_t sep, const std::u16string& path) {
  const std::u16string trimmed = TrimTrailingSeparators(path, sep);
  const size_t at = trimmed.rfind(sep);
  if (at == std::u16string::npos) return std::u16string();
  return trimmed.substr(0, at);
}

std::u16string JoinPath(char16_t sep, const std::u16string& directory, const std::u16string& name) {
  if (directory.empty() || directory == u".") return name;
  if (directory.back() == sep) return directory + name;
  std::u16string out = directory;
  out += sep;
  out += name;
  return out;
}

std::u16string TranslateSeparators(const PathTranslation& translation, const std::u16string& path) {
  std::u16string out = path;
  for (char16_t& unit : out)
    if (unit == translation.from.separator) unit = translation.to.separator;
  return out;
}

std::u16string WidenName(const PathStyle& style, const std::string& name) {
  std::u16string out;
  if (style.fsType == FsTypes::kExt2) {
    if (!Common::OemToUnicode(out, name.c_str())) return std::u16string();
    for (char16_t& unit : out)
      if (IsEscapedUnit(unit)) unit = static_cast<char16_t>(unit + 0xE000);
    return out;
  }
  out.reserve(name.size());
  for (const char byte : name) out.push_back(static_cast<char16_t>(static_cast<uint8_t>(byte)));
  return out;
}

std::u16string WidenPath(const PathStyle& style, const std::string& path) {
  return TrimTrailingSeparators(WidenName(style, path), style.separator);
}

std::u16string StripDriveLetter(const std::u16string& path) {
  if (path.size() > 2 && path[1] == u':' &&
      ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z')))
    return path.substr(2);
  return path;
}

void ThrowIfFailed(file_object& object, uint64_t lineTag) {
  if (!object.HasError()) return;
  const Common::Error taken = object.TakeError();
  Common::Error middle(COMMON_LINE_TAG, Fdisk::Codes::kInternalError, Common::Msg(Fdisk::Messages::kInternalError));
  middle.SetReason(taken);
  Common::Error outer(lineTag, Fdisk::Codes::kInternalError, Common::Msg(Fdisk::Messages::kInternalError));
  outer.SetReason(middle);
  Error::Throw(outer);
}

std::u16string GetEntryName(const WiseObject<i_dir::iterator>& entry) {
  if (!entry) ThrowInternalError(COMMON_LINE_TAG);
  ThrowIfFailed(*entry, COMMON_LINE_TAG);
  const char16_t* name = entry->GetName();
  ThrowIfFailed(*entry, COMMON_LINE_TAG);
  if (name == nullptr) ThrowInternalError(COMMON_LINE_TAG);
  return name;
}

std::u16string GetEntryPath(const WiseObject<rio_dir>& directory, const WiseObject<i_dir::iterator>& entry) {
  if (!directory) ThrowInternalError(COMMON_LINE_TAG);
  const char16_t* path = directory->GetPath();
  std::u16string out = path != nullptr ? path : u"";
  return out + GetEntryName(entry);
}

}  // namespace Files
}  // namespace Fdisk
