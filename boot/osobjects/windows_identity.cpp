/*
 * Fills one identity record from two registry hives: version, product name and service pack from
 * SOFTWARE, then product type, platform and suite from the current control set of SYSTEM. Each
 * step writes straight into the caller's record, so whatever was stored before a Common::Error
 * survives it. Order matters: the name suffixes need the platform and service pack, and the
 * capability mask, stored last, needs the suite list.
 */
#include "boot/osobjects/windows_identity.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "boot/osobjects/registry_functions.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/trace.h"
#include "engine/core/base/error.h"
#include "engine/core/base/log.h"

namespace Fdisk {
namespace WinRegistry {

KeyPtr GetCurrentControlSet(const KeyPtr& systemRoot) {
  const Data current = GetData(OpenValue(OpenKey(systemRoot, u"Select"), u"Current"));
  // The pointer form of boost::get yields null on another type, so the mismatch surfaces as this
  // layer's own error and not as boost::bad_get.
  const uint32_t* number = boost::get<uint32_t>(&current);
  if (number == nullptr)
    Error::Throw(COMMON_LINE_TAG, kInvalidValueTypeCode, Common::Msg(kInvalidValueTypeMessage));
  char name[32];
  // Pads to at least three digits: 1 gives "ControlSet001", 12 gives "ControlSet012". The longest
  // 32-bit number makes 20 characters, which fits the buffer.
  std::snprintf(name, sizeof name, "ControlSet%03u", static_cast<unsigned>(*number));
  return OpenKey(systemRoot, Widen(name));
}

namespace {

const char16_t kVersionKey[] = u"Microsoft\\Windows NT\\CurrentVersion";
const char kServicePackPrefix[] = "Service Pack ";

// Leading blanks and a sign taken, the digits up to the first other
// character; none gives 0.
uint32_t Number(const std::string& text) {
  return static_cast<uint32_t>(std::strtol(text.c_str(), nullptr, 10));
}

std::string ReadText(const KeyPtr& key, const std::u16string& name) { return Narrow(GetString(OpenValue(key, name))); }

// The text of the value when it can be read; the other kinds throw
// boost::bad_get.
bool TryReadText(const KeyPtr& key, const std::u16string& name, std::string& text) {
  ValuePtr value;
  if (TryOpenValue(key, name, value).Code() != 0) return false;
  Data data;
  if (TryGetData(value, data).Code() != 0) return false;
  text = Narrow(GetStringOf(data));
  return true;
}

// "6.1.7601" has dots at 1 and 3, so the middle part is one character long and the result is 6, 1,
// 7601. With fewer dots the later fields keep their initial state.
VersionNumber ParseVersion(const std::string& text) {
  VersionNumber version;
  const size_t first = text.find('.');
  version.Major = Number(text.substr(0, first));
  if (first == std::string::npos) return version;
  const size_t second = text.find('.', first + 1);
  version.Minor = Number(text.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1));
  if (second != std::string::npos) version.Build = Number(text.substr(second + 1));
  return version;
}

// CSDBuildNumber is consulted only once CSDVersion could be read; without the latter the service
// pack stays unset.
void ReadServicePack(const KeyPtr& version, VersionInformation& info) {
  std::string text;
  if (!TryReadText(version, u"CSDVersion", text)) return;
  // Leaves out the terminating zero that sizeof counts, giving 13.
  const size_t prefix = sizeof kServicePackPrefix - 1;
  if (text.compare(0, prefix, kServicePackPrefix) == 0 && text.size() >= prefix) {
    VersionNumber pack;
    // Finds the first lowercase letter as the minor number. In "Service Pack 6a" it sits at 14, so
    // Minor is 0x61 - 0x60 = 1 and Major is parsed from "6".
    size_t letter = prefix;
    while (letter < text.size() && !(text[letter] >= 'a' && text[letter] <= 'z')) ++letter;
    if (letter < text.size()) pack.Minor = static_cast<uint32_t>(text[letter] - 0x60);
    pack.Major = Number(text.substr(prefix, letter - prefix));
    info.ServicePackVersion = pack;
  }
  std::string build;
  if (!TryReadText(version, u"CSDBuildNumber", build)) return;
  // Text without the prefix has set no pack yet, so one is created to hold the build.
  if (!info.ServicePackVersion) info.ServicePackVersion = VersionNumber();
  info.ServicePackVersion->Build = Number(build);
}

void Read(AccessProvider& provider, uint32_t osKind, WindowsIdentity& identity) {
  VersionInformation& info = identity.version;
  const KeyPtr version = OpenKey(provider.OpenHive(u"SOFTWARE"), kVersionKey);
  info.OSVersion = ParseVersion(ReadText(version, u"CurrentVersion"));
  // The build comes from its own value and replaces any third part parsed from CurrentVersion.
  info.OSVersion->Build = Number(ReadText(version, u"CurrentBuildNumber"));
  identity.productName = GetString(OpenValue(version, u"ProductName"));
  ReadServicePack(version, info);

  const KeyPtr controlSet = GetCurrentControlSet(provider.OpenHive(u"SYSTEM"));
  info.ProductType = ReadProductType(controlSet);
  info.PlatformType = ReadPlatformType(controlSet);

  // The suffixes are appended in this order, so a 64-bit system with pack 6, minor 1 ends in " x64
  // SP6a".
  if (info.PlatformType && *info.PlatformType == kPlatformX86_64) identity.productName += u" x64";
  if (info.ServicePackVersion) {
    std::string suffix = " SP" + std::to_string(info.ServicePackVersion->Major);
    if (info.ServicePackVersion->Minor != 0) suffix.push_back(static_cast<char>(info.ServicePackVersion->Minor + 0x60));
    identity.productName += Widen(suffix);
  }

  const Data suite = GetData(OpenValue(OpenKey(controlSet, u"Control\\ProductOptions"), u"ProductSuite"));
  bool personal = false;
  for (const std::u16string& entry : boost::get<std::vector<std::u16string>>(suite))
    if (entry.find(u"Personal") != std::u16string::npos) personal = true;
  bool dynamic = !personal;
  // EditionID stands left of the ||, so it is read even when dynamic is already true; a failed
  // read ends here with Capabilities not yet stored.
  if (osKind == 23) dynamic = ReadText(version, u"EditionID").find("Premium") != std::string::npos || dynamic;
  if (osKind >= 24 && osKind <= 26) dynamic = true;
  uint32_t capabilities = 0;
  if (dynamic) {
    const std::optional<uint32_t> product = ReadProductType(controlSet);
    const bool server = product && *product == kProductServer;
    // A personal system of kinds 24 to 26 still gets here as dynamic but takes the other branch: a
    // workstation of kind 24 gets 0x01, against 0x11 without the personal suite.
    if (osKind >= 23 && osKind <= 26 && !personal)
      capabilities = server ? 0x31 : 0x11;
    else
      capabilities = server && osKind != 19 ? 0x31 : 0x01;
  }
  if (!personal) {
    capabilities |= kSupportsGpt;
  } else if (osKind == 20) {
    // Among personal systems, kind 20 gets the GPT bit only on x86-64, kinds 22 to 26 on any
    // platform.
    const std::optional<uint32_t> platform = ReadPlatformType(controlSet);
    if (platform && *platform == kPlatformX86_64) capabilities |= kSupportsGpt;
  } else if (osKind >= 22 && osKind <= 26) {
    capabilities |= kSupportsGpt;
  }
  info.Capabilities = capabilities;
}

}  // namespace

std::optional<uint32_t> ReadProductType(const KeyPtr& controlSet) {
  const std::string text = ReadText(OpenKey(controlSet, u"Control\\ProductOptions"), u"ProductType");
  if (text == "ServerNT") return kProductServer;
  if (text == "LanmanNT") return kProductDomainController;
  if (text == "WinNT") return kProductWorkstation;
  // Unknown text is no failure: the empty result lets the caller read on.
  return std::nullopt;
}

std::optional<uint32_t> ReadPlatformType(const KeyPtr& controlSet) {
  const std::string text =
      ReadText(OpenKey(controlSet, u"Control\\Session Manager\\Environment"), u"PROCESSOR_ARCHITECTURE");
  if (text == "x86") return kPlatformX86;
  if (text == "AMD64") return kPlatformX86_64;
  return std::nullopt;
}

WindowsIdentity ReadVersionInformation(AccessProvider& provider, uint32_t osKind) {
  WindowsIdentity identity;
  try {
    Read(provider, osKind, identity);
  } catch (const Common::Error& e) {
    Common::Error warning(COMMON_LINE_TAG, kUnknownErrorCode, Common::Msg(kUnknownErrorMessage));
    warning.SetReason(e);
    Common::TraceError(Log::kWarningLevel, warning);
  }
  return identity;
}

}  // namespace WinRegistry
}  // namespace Fdisk
