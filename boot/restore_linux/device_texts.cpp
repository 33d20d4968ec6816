#include "boot/restore_linux/device_texts.h"

#include <cerrno>
#include <cstdlib>
#include <tuple>

#include "boot/grub/grub_device_names.h"
#include "boot/grub/grub_device_texts.h"
#include "boot/restore_linux/detail/byte_text.h"
#include "boot/restore_linux/partition_mapping.h"
#include "common/format_message.h"
#include "common/guid.h"
#include "common/text.h"

namespace RestoreAnywhere {

namespace {

constexpr uint32_t kSchemeLvm = 64;

std::string Utf8(const std::u16string& text) {
  std::string out;
  if (!Common::Utf16ToUtf8(out, text)) out.clear();
  return out;
}

// strtol over the whole piece; unconverted characters fail.
bool ReadDecimal(const std::string& piece, long& value) {
  const char* begin = piece.c_str();
  char* end = nullptr;
  errno = 0;
  value = std::strtol(begin, &end, 10);
  return *end == '\0' && errno == 0;
}

}  // namespace

std::u16string WidenBytes(const char* first, const char* last) {
  std::u16string wide;
  for (const char* p = first; p != last; ++p) wide.push_back(static_cast<char16_t>(static_cast<uint8_t>(*p)));
  return wide;
}

std::string DoubleDashes(const std::string& name) {
  std::string doubled;
  for (char c : name) {
    doubled.push_back(c);
    if (c == '-') doubled.push_back('-');
  }
  return doubled;
}

std::string FormatGrubDevice(const GrubLocation& location) {
  if (location.kind == kLocationMd) return qir::FormatGrubMdDevice(location.disk);
  if (location.kind == kLocationLvm) return qir::FormatGrubLvmDevice(DoubleDashes(location.vg) + "-" + DoubleDashes(location.lv));
  return qir::MakeGrubDevice(location.disk, location.partition);
}

std::string FormatGrubDisk(const GrubLocation& location) {
  if (location.kind == kLocationMd) return FormatGrubDevice(location);
  Fdisk::FormatMessage message(u"(hd{0})");
  message << location.disk;
  return detail::NarrowText(message);
}

bool IsZeroUuid(const std::string& text) {
  for (char c : text)
    if (c != '-' && c != '0') return false;
  return true;
}

std::string MakeFstabDeviceSpec(PartitionInfo& record, const std::u16string& label, bool byDevice) {
  const std::string name = record.GetDeviceName();
  if (byDevice) return "/dev/" + name;
  if (record.GetDiskSchemeType() == kSchemeLvm && !name.empty()) return "/dev/" + name;
  if (!label.empty()) return "LABEL=" + Utf8(label);
  const std::string uuid = record.GetUuid();
  if (IsZeroUuid(uuid)) {
    const std::u16string own = record.GetLabel();
    if (record.GetRole() == kRoleSwap && !own.empty()) return "LABEL=" + Utf8(own);
    // "UUID=" with nothing behind it names no device; the device does.
    if (!name.empty()) return "/dev/" + name;
  }
  return "UUID=" + uuid;
}

std::u16string NewShortId() {
  Common::Guid guid;
  if (!Common::Guid::Generate(guid)) return std::u16string();
  const std::string text = guid.ToString();
  return WidenBytes(text.data(), text.data() + std::min<size_t>(15, text.size()));
}

std::vector<std::string>& SplitText(const std::string& text, char separator, std::vector<std::string>& out) {
  size_t from = 0;
  for (;;) {
    const size_t at = text.find(separator, from);
    if (at == std::string::npos) break;
    out.push_back(text.substr(from, at - from));
    from = at + 1;
  }
  out.push_back(text.substr(from));
  return out;
}

bool KernelVersionAtLeast(const std::string& version, const std::string& minimum) {
  std::vector<std::string> have;
  std::vector<std::string> need;
  SplitText(version, '.', have);
  SplitText(minimum, '.', need);
  if (have.size() < 3 || need.size() < 3) return false;
  std::string& third = have[2];
  size_t digits = 0;
  while (digits < third.size() && third[digits] >= '0' && third[digits] <= '9') ++digits;
  third.resize(digits);
  long a[3];
  long b[3];
  for (int i = 2; i >= 0; --i)
    if (!ReadDecimal(have[static_cast<size_t>(i)], a[i]) || !ReadDecimal(need[static_cast<size_t>(i)], b[i]))
      return false;
  return std::tie(a[0], a[1], a[2]) >= std::tie(b[0], b[1], b[2]);
}

std::u16string FormatWithNarrowArg(const std::u16string& templ, const std::string& argument) {
  Fdisk::FormatMessage message(templ);
  message << WidenBytes(argument.data(), argument.data() + argument.size());
  return message;
}

}  // namespace RestoreAnywhere
