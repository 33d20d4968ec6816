#pragma once
// The opener of keys of the running system's registry. This platform runs
// no registry, so every request is refused; the registries of installations
// that do not run are read from their hive files instead.
#include <cstdint>
#include <memory>
#include <string>

namespace Fdisk {
namespace WinRegistry {

// An opened key; the registry layer gives it its reads.
class Key {
 public:
  virtual ~Key() = default;
};

// Throws 0x100C07 "The operation is not supported." for every key.
[[noreturn]] std::unique_ptr<Key> OpenOnlineKey(uint32_t rootKey, const std::u16string& path, uint32_t secondWord);

}  // namespace WinRegistry
}  // namespace Fdisk
