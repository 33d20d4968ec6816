#include "api/model/operating_system.h"

#include <algorithm>
#include <utility>

#include "api/model/disk_space.h"
#include "api/model/mount_providers.h"
#include "api/view/api_error.h"
#include "common/line_tag.h"

namespace Zoapi {
namespace {

// The upper-case letter of a drive-letter root (letter, colon, backslash),
// else 0.
char LetterOf(const Fdisk::MountPoint& point) {
  const std::u16string& text = point.GetText();
  if (text.size() != 3 || text[1] != u':' || text[2] != u'\\') return 0;
  const char16_t c = text[0];
  if (c >= u'a' && c <= u'z') return static_cast<char>(c - u'a' + 'A');
  if (c >= u'A' && c <= u'Z') return static_cast<char>(c);
  return 0;
}

}  // namespace

OperatingSystem::MountInfo::MountInfo(MountPoints points, std::u16string physicalName)
    : points_(std::move(points)),
      letter_(points_.empty() ? 0 : LetterOf(*points_.begin())),
      physicalName_(std::move(physicalName)) {}

boost::shared_ptr<const Volume> OperatingSystem::GetSystemVolume() const { return holder_->info.systemVolume; }

boost::shared_ptr<const Volume> OperatingSystem::GetBootVolume() const { return holder_->info.bootVolume; }

OperatingSystem::MountInfo OperatingSystem::GetMountInfo(const DiskSpace& space) const {
  const Symbol symbol = space.GetSymbol();
  const auto found = holder_->info.volumeMountPoints.find(symbol);
  if (found != holder_->info.volumeMountPoints.end()) return found->second;
  if (holder_->info.volumeMounts) {
    const VolumeMountTable& table = *holder_->info.volumeMounts;
    const auto entry = std::lower_bound(table.begin(), table.end(), symbol,
                                        [](const auto& item, const Symbol& key) { return item.first < key; });
    if (entry != table.end() && !(symbol < entry->first)) return entry->second;
  }
  throw Error(COMMON_LINE_TAG, Codes::kDiskSpaceNotFound, Messages::kDiskSpaceNotFound);
}

bool OperatingSystem::IsDiskOnline(const Disk& disk) const {
  const auto found = holder_->info.diskOnline.find(disk.GetSymbol());
  return found == holder_->info.diskOnline.end() ? true : found->second;
}

boost::shared_ptr<rio_dir> OperatingSystem::OpenDirectory(const std::u16string& path, uint32_t mode,
                                                          uint32_t argument) {
  if (!holder_->mountProvider) throw Error(COMMON_LINE_TAG, Codes::kWeakPtrExpired, Messages::kWeakPtrExpired);
  return holder_->mountProvider->OpenDirectory(path, mode, argument);
}

OperatingSystemKind OperatingSystemKindOf(uint32_t engineKind) {
  if (engineKind >= 17 && engineKind <= 26) return OperatingSystemKind::Windows;
  if (engineKind == 33 || (engineKind >= 52 && engineKind <= 54)) return OperatingSystemKind::Linux;
  if (engineKind == 38) return OperatingSystemKind::Mac;
  return OperatingSystemKind::Unsupported;
}

boost::shared_ptr<OperatingSystem> CreateOperatingSystem(uint32_t engineKind, Symbol symbol,
                                                         const OperatingSystem::Info& info,
                                                         const boost::shared_ptr<OSMountProvider>& mountProvider) {
  switch (OperatingSystemKindOf(engineKind)) {
    case OperatingSystemKind::Windows:
      return boost::shared_ptr<OperatingSystem>(new WindowsOperatingSystem(symbol, info, mountProvider));
    case OperatingSystemKind::Linux:
      return boost::shared_ptr<OperatingSystem>(new LinuxOperatingSystem(symbol, info, mountProvider));
    case OperatingSystemKind::Mac:
      return boost::shared_ptr<OperatingSystem>(new MacOperatingSystem(symbol, info, mountProvider));
    default:
      return boost::shared_ptr<OperatingSystem>(new UnsupportedOperatingSystem(symbol, info, mountProvider));
  }
}

}  // namespace Zoapi
