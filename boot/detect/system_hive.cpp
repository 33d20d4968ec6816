#include "boot/detect/system_hive.h"

#include <cstdio>

#include "boot/detect/detection_trace.h"
#include "boot/registry/engine_reg_key.h"
#include "common/file.h"
#include "common/line_tag.h"

namespace qir {
namespace {

const char* const kKindTexts[] = {"SZ", "MSZ", "ESZ", "DW", "QW", "BNR"};
constexpr uint32_t kKindCount = sizeof kKindTexts / sizeof kKindTexts[0];

std::string LowBytes(const std::u16string& text) {
  std::string out;
  for (const char16_t unit : text) out += static_cast<char>(unit & 0xFF);
  return out;
}

Common::Error Failure(uint32_t code) { return Common::Error(COMMON_LINE_TAG, code); }

}  // namespace

std::unique_ptr<Fdisk::RegKey> OpenRawHive(i_dir* directory, const char16_t* name, bool readOnly) {
  if (directory == nullptr || name == nullptr) return nullptr;
  return RawRegKey::Open(directory, name, readOnly);
}

std::unique_ptr<ri_dir> OpenConfigDirectory(i_dir& directory, const char16_t* windowsDirectory) {
  if (windowsDirectory == nullptr) return nullptr;
  const std::unique_ptr<ri_dir> windows(directory.OpenDirectory(windowsDirectory));
  if (!windows) return nullptr;
  return std::unique_ptr<ri_dir>(windows->OpenDirectory(u"SYSTEM32\\CONFIG"));
}

Common::Error OpenRegistryKey(Fdisk::RegKey& key, const std::u16string& name, std::unique_ptr<Fdisk::RegKey>& out) {
  out = key.OpenKey(name);
  if (out) return Common::Error();
  DebugTrace("Unable to open %s registry key", LowBytes(name).c_str());
  return Failure(kRegistryKeyMissing);
}

Common::Error OpenRegistryValue(Fdisk::RegKey& key, const std::u16string& path, const std::u16string& name,
                                std::unique_ptr<Fdisk::RegKey>& subkey, std::unique_ptr<Fdisk::RegValue>& value) {
  Fdisk::RegKey* used = &key;
  if (!path.empty()) {
    const Common::Error opened = OpenRegistryKey(key, path, subkey);
    if (opened.Failed()) return opened;
    used = subkey.get();
  } else {
    subkey.reset();
  }
  value = used->GetValue(name);
  if (value) return Common::Error();
  DebugTrace("Unable to open %s registry value", LowBytes(name).c_str());
  return Failure(kRegistryValueMissing);
}

Common::Error CheckRegistryValueKind(Fdisk::RegValue& value, const Fdisk::NamedVars::Var& data, uint32_t wanted) {
  const std::string name = LowBytes(value.GetName());
  const std::string& kind = data.GetName();
  if (kind.empty()) {
    DebugTrace("Unable to open %s registry value", name.c_str());
    return Failure(kRegistryValueMissing);
  }
  if (wanted < kKindCount && kind == kKindTexts[wanted]) return Common::Error();
  if (wanted == kKindString && (kind == "MSZ" || kind == "ESZ")) return Common::Error();
  DebugTrace("%s registry value type is not desired", name.c_str());
  return Failure(kRegistryValueKindWrong);
}

Common::Error ReadRegistryDword(Fdisk::RegValue& value, uint32_t& out) {
  const Fdisk::NamedVars::Var data = value.Read();
  const Common::Error checked = CheckRegistryValueKind(value, data, kKindDword);
  if (checked.Failed()) return checked;
  out = static_cast<uint32_t>(data.Get<Fdisk::ULong32>());
  return Common::Error();
}

Common::Error ReadRegistryDwordAt(Fdisk::RegKey& key, const std::u16string& path, const std::u16string& name,
                                  uint32_t& out) {
  std::unique_ptr<Fdisk::RegKey> subkey;
  std::unique_ptr<Fdisk::RegValue> value;
  const Common::Error opened = OpenRegistryValue(key, path, name, subkey, value);
  if (opened.Failed()) return opened;
  return ReadRegistryDword(*value, out);
}

Common::Error OpenCurrentControlSet(Fdisk::RegKey& root, std::unique_ptr<Fdisk::RegKey>& out) {
  uint32_t current = 0;
  const Common::Error read = ReadRegistryDwordAt(root, u"Select", u"Current", current);
  if (read.Failed()) return read;
  char name[32];
  std::snprintf(name, sizeof name, "ControlSet%03d", static_cast<int>(current));
  const std::string text(name);
  out = root.OpenKey(std::u16string(text.begin(), text.end()));
  if (out) return Common::Error();
  DebugTrace("Unable to open %s registry key", name);
  return Failure(kRegistryKeyMissing);
}

}  // namespace qir
