#pragma once
// The detection's access to an installation's SYSTEM hive: the hive file
// opened from SYSTEM32\CONFIG, keys and values opened with error records
// instead of exceptions, DWORD reads with a kind check, and the current
// control set. The records carry no text; what is missing goes to the
// debug trace.
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "engine/core/base/named_vars.h"

class i_dir;
class ri_dir;

namespace Fdisk {
class RegKey;
class RegValue;
}  // namespace Fdisk

namespace qir {

constexpr uint32_t kRegistryKeyMissing = 0x390000;
constexpr uint32_t kRegistryValueMissing = 0x390001;
constexpr uint32_t kRegistryValueKindWrong = 0x390002;

// The value kinds by index: "SZ", "MSZ", "ESZ", "DW", "QW", "BNR".
constexpr uint32_t kKindString = 0;
constexpr uint32_t kKindDword = 3;

// Null for a null argument or a hive that cannot be opened.
std::unique_ptr<Fdisk::RegKey> OpenRawHive(i_dir* directory, const char16_t* name, bool readOnly);
// SYSTEM32\CONFIG under the named Windows directory of `directory`; null
// when either is missing.
std::unique_ptr<ri_dir> OpenConfigDirectory(i_dir& directory, const char16_t* windowsDirectory);
Common::Error OpenRegistryKey(Fdisk::RegKey& key, const std::u16string& name, std::unique_ptr<Fdisk::RegKey>& out);
// An empty path uses `key` itself and empties `subkey`.
Common::Error OpenRegistryValue(Fdisk::RegKey& key, const std::u16string& path, const std::u16string& name,
                                std::unique_ptr<Fdisk::RegKey>& subkey, std::unique_ptr<Fdisk::RegValue>& value);
// Wanting a string accepts the multi-string and expandable kinds too.
Common::Error CheckRegistryValueKind(Fdisk::RegValue& value, const Fdisk::NamedVars::Var& data, uint32_t wanted);
// `out` is left alone on failure; a DWORD kind holding another type throws
// 0x100802.
Common::Error ReadRegistryDword(Fdisk::RegValue& value, uint32_t& out);
Common::Error ReadRegistryDwordAt(Fdisk::RegKey& key, const std::u16string& path, const std::u16string& name,
                                  uint32_t& out);
// ControlSetNNN of Select\Current.
Common::Error OpenCurrentControlSet(Fdisk::RegKey& root, std::unique_ptr<Fdisk::RegKey>& out);

}  // namespace qir
