#include "boot/grub/grub2_device_names.h"

#include "boot/grub/grub2_boot_info.h"
#include "boot/grub/grub_device_names.h"
#include "boot/workspace/linux_device_names.h"
#include "common/format_message.h"

namespace qir {
namespace Grub2 {
namespace {

struct KindPrefix {
  const char* grub;
  const char* linuxName;
};
const KindPrefix kMd = {"md/", "md"};
const KindPrefix kLvm = {"lvm/", "mapper/"};
const KindPrefix kKinds[] = {kMd, kLvm};

std::u16string DeviceWiden(const std::string& text) {
  std::u16string wide;
  for (char c : text) wide.push_back(static_cast<char16_t>(static_cast<uint8_t>(c)));
  return wide;
}

std::string DeviceNarrow(const std::u16string& text) {
  std::string narrow;
  for (char16_t c : text) narrow.push_back(static_cast<char>(c & 0xFF));
  return narrow;
}

// Where `prefix` starts the name or follows a "/", with something behind.
size_t FindLinuxPrefix(const std::string& name, const std::string& prefix) {
  const size_t at = name.find(prefix);
  if (at == std::string::npos) return at;
  if (at != 0 && name[at - 1] != '/') return std::string::npos;
  if (at + prefix.size() >= name.size()) return std::string::npos;
  return at;
}

}  // namespace

std::string FormatDeviceName(const std::string& disk, const std::string& partition) {
  Fdisk::FormatMessage text(u"({0}{1})");
  text << DeviceWiden(disk) << DeviceWiden(partition);
  return DeviceNarrow(text);
}

std::string MakeLvmDeviceName(const std::string& name) { return FormatDeviceName(kLvm.grub, name); }

std::string MakeMdDeviceName(uint32_t number) { return std::string("(") + kMd.grub + std::to_string(number) + ")"; }

std::string LinuxToGrubDeviceName(const std::string& linuxName, uint32_t flags) {
  const std::string mapper = kLvm.linuxName;
  if (flags & kNameMapper) {
    const size_t at = FindLinuxPrefix(linuxName, mapper);
    if (at != std::string::npos)
      return FormatDeviceName((flags & kNameKindPrefix) ? kLvm.grub : "", linuxName.substr(at + mapper.size()));
  }
  const std::string md = kMd.linuxName;
  if (flags & kNameMd) {
    const size_t at = FindLinuxPrefix(linuxName, md);
    if (at != std::string::npos) {
      if (flags & kNameKindPrefix) return FormatDeviceName(kMd.grub, linuxName.substr(at + md.size()));
      return FormatDeviceName("", linuxName.substr(at));
    }
  }
  return std::string();
}

bool GetGrubDeviceName(const partition_info& partition, std::string& name, uint32_t flags) {
  const std::string linuxName = GetLinuxDeviceName(partition);
  if (linuxName.empty()) return false;
  const std::string made = LinuxToGrubDeviceName(linuxName, flags);
  if (made.empty()) return false;
  name = made;
  return true;
}

std::string GrubToLinuxDeviceName(const std::string& grub) {
  const size_t close = grub.find(')');
  if (close == std::string::npos) return std::string();
  for (const KindPrefix& kind : kKinds) {
    const size_t at = grub.find(kind.grub);
    if (at == std::string::npos) continue;
    if (close <= at) return std::string();
    size_t start = at + std::string(kind.grub).size();
    if (close <= start) return std::string();
    if (grub[start] == '/') ++start;
    return kind.linuxName + grub.substr(start, close - start);
  }
  uint64_t disk = 0, part = 0;
  if (ParseGrubDevice(grub, disk, part)) return std::string();
  // An older image's logical volume: "(" VG "-" LV ")", one dash.
  const size_t open = grub.find('(');
  if (open == std::string::npos || close <= open + 1) return std::string();
  const std::string inside = grub.substr(open + 1, close - open - 1);
  if (inside.find('/') != std::string::npos) return std::string();
  const size_t dash = inside.find('-');
  if (dash == std::string::npos || inside.find('-', dash + 1) != std::string::npos) return std::string();
  return kLvm.linuxName + inside;
}

boost::shared_ptr<partition_info> FindPartitionByGrubPath(const std::string& path, const GrubLayout& layout) {
  const std::string linuxName = GrubToLinuxDeviceName(GetGrubDevice(path));
  if (linuxName.empty()) return nullptr;
  boost::shared_ptr<partition_info> found;
  if (layout.FindPartitionByLinuxName(linuxName, found).Code() == 0 && found) return found;
  const std::string mapper = kLvm.linuxName;
  if (linuxName.compare(0, mapper.size(), mapper) == 0) {
    found.reset();
    if (layout.FindPartitionByLinuxName(linuxName.substr(mapper.size()), found).Code() == 0 && found) return found;
  }
  return nullptr;
}

}  // namespace Grub2
}  // namespace qir
