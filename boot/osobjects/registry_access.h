#pragma once
// Access to the registry of one Windows installation: a provider hands out
// the root key of a hive by the hive's name ("SYSTEM", "SOFTWARE"). The
// running system's registry cannot be reached on this platform; an
// installation found on a volume is reached through its hive files.
#include <cstdint>
#include <string>

#include "boot/registry/reg_key.h"
#include "common/file.h"
#include "common/noncopyable.h"
#include "engine/core/base/wise_ptr.h"

namespace Fdisk {
namespace WinRegistry {

using KeyPtr = WiseObject<Common::RegKey>;

// The handle value of HKEY_LOCAL_MACHINE, under which every hive lies.
constexpr uint32_t kLocalMachineRoot = 0x80000002u;

class AccessProvider : Common::NonCopyable {
 public:
  virtual ~AccessProvider() = default;
  // A new root key on every call, usable after the provider is gone; every
  // failure is thrown.
  virtual KeyPtr OpenHive(const std::u16string& name) = 0;
};

class OnlineAccessProvider : public AccessProvider {
 public:
  OnlineAccessProvider(uint32_t rootKey, bool writable) : writable_(writable), rootKey_(rootKey) {}
  // Always 0x100C07: this platform offers no registry of its own.
  KeyPtr OpenHive(const std::u16string& name) override;
  bool IsWritable() const noexcept { return writable_ != 0; }
  uint32_t GetRootKey() const noexcept { return rootKey_; }

 private:
  uint32_t writable_;
  uint32_t rootKey_;
};

class OfflineAccessProvider : public AccessProvider {
 public:
  // `systemRoot` is the installation's system root directory, opened
  // writable exactly when the provider is. The hives are looked for in its
  // SYSTEM32\CONFIG, or in the directory itself when that is missing.
  OfflineAccessProvider(const WiseObject<rio_dir>& systemRoot, bool writable);
  // The hive file opened anew, read-only unless the provider is writable;
  // a read-only hive keeps every change in memory.
  KeyPtr OpenHive(const std::u16string& name) override;
  bool IsWritable() const noexcept { return writable_ != 0; }
  const WiseObject<rio_dir>& GetHiveDirectory() const noexcept { return hiveDirectory_; }

 private:
  uint32_t writable_;
  WiseObject<rio_dir> hiveDirectory_;
};

}  // namespace WinRegistry
}  // namespace Fdisk
