#pragma once
// The boot menu as the detection and the bootability restore see it,
// whether it lives in a boot.ini text or in a BCD store: a parser over one
// boot directory, a cursor over its entries, and the entries themselves.
// Each family reads its own entry class directly, so an entry handed to a
// parser must come from that parser's family.
#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "common/error.h"
#include "common/guid.h"

namespace qir {

// The device an entry points at; a field counts only when its flag is set.
struct BootDeviceInfo {
  bool hasBiosDrive = false;
  uint32_t biosDrive = 0;  // rdisk(n) gives n + 128
  bool hasPartitionNumber = false;
  uint32_t partitionNumber = 0;  // 1-based
  bool hasDiskSignature = false;
  uint32_t diskSignature = 0;
  bool hasPartitionStart = false;
  uint64_t partitionStart = 0;  // 512-byte sectors
  bool hasDiskId = false;
  Common::Guid diskId;
  bool hasPartitionId = false;
  Common::Guid partitionId;

  void Clear() { *this = BootDeviceInfo(); }
  bool AnySet() const {
    return hasBiosDrive || hasPartitionNumber || hasDiskSignature || hasPartitionStart || hasDiskId ||
           hasPartitionId;
  }
};

// How a BCD device is to be found; all false for boot.ini entries.
struct BcdDeviceKind {
  bool isBootDevice = false;       // the partition the loader was read from
  bool mustLocate = false;         // found by searching the disks for the system root
  bool isRamDiskOnFile = false;    // an image file on a partition
  bool isLocatedRamDisk = false;   // an image file on a device to locate

  void Clear() { *this = BcdDeviceKind(); }
};

// Device indexes of the entry operations; above kRamDiskDevice names none.
constexpr uint32_t kOsDevice = 0;
constexpr uint32_t kApplicationDevice = 1;
constexpr uint32_t kRamDiskDevice = 2;

// Application types of GetApplicationType and SetApplicationType.
constexpr uint32_t kBiosApplication = 0;
constexpr uint32_t kUefiApplication = 1;

// What the boot.ini family answers for the BCD-only edits.
constexpr uint32_t kErrBootEditNotSupported = 0x390017;

class nt_boot_entry {
 public:
  virtual ~nt_boot_entry() = default;
  // The description shown in the menu.
  virtual std::u16string GetName() const = 0;
  // A fresh partition device for the index (BCD only).
  virtual bool CreateDevice(uint32_t index, bool mbrStyle) = 0;
  // Clears the record, then fills what the device names.
  virtual void GetDevice(uint32_t index, BootDeviceInfo& info) const = 0;
  // Points the device at the set fields of the record.
  virtual Common::Error SetDevice(uint32_t index, const BootDeviceInfo& info) = 0;
  // Clears the flags, then classifies the device.
  virtual void GetDeviceKind(uint32_t index, BcdDeviceKind& kind) const = 0;
  // 0 for a BIOS loader, 1 for a UEFI loader; false for any other.
  virtual bool GetApplicationType(uint32_t& type) const = 0;
  virtual bool SetApplicationType(uint32_t type) = 0;
  // Identifies the system the entry starts; empty when there is none.
  virtual std::string GetKey() const = 0;
  // Without a leading backslash.
  virtual std::u16string GetSystemRoot() const = 0;
  virtual std::u16string GetBootSectorFile() const = 0;
  virtual bool IsWindowsEntry() const = 0;
  virtual bool IsNtldrEntry() const = 0;
  virtual bool IsBootSectorEntry() const = 0;
  virtual bool HasDevice() const = 0;
  // The argument is the bootability restore's; both families ignore it.
  virtual Common::Error PrepareRestore(uint64_t argument) = 0;
};

class nt_boot_iterator {
 public:
  virtual ~nt_boot_iterator() = default;
  virtual void Reset() = 0;
  virtual void Next() = 0;
  virtual bool IsValid() const = 0;
  // Owned by the caller; null when not valid.
  virtual nt_boot_entry* CreateEntry() = 0;
};

class nt_boot_parser {
 public:
  virtual ~nt_boot_parser() = default;
  virtual boost::shared_ptr<nt_boot_entry> GetDefaultEntry() = 0;
  // The boot manager's own entry (BCD only).
  virtual boost::shared_ptr<nt_boot_entry> GetBootManagerEntry() = 0;
  virtual bool SetDefault(nt_boot_entry& entry) = 0;
  // Keeps the current default under the maker's own name first, so that
  // RestoreDefault can put it back.
  virtual bool SetDefaultSavingOld(nt_boot_entry& entry) = 0;
  // The entry starts once at the next start (BCD only).
  virtual bool SetBootSequence(nt_boot_entry& entry) = 0;
  virtual bool RestoreDefault() = 0;
  virtual bool SetTimeout(uint32_t seconds) = 0;
  virtual bool SetTimeoutSavingOld(uint32_t seconds) = 0;
  virtual bool RestoreTimeout() = 0;
  // Owned by the caller, standing on the first entry; null when the
  // configuration cannot be walked.
  virtual nt_boot_iterator* CreateIterator() = 0;
  virtual Common::Error CreateEntry(const std::u16string& description,
                                    boost::shared_ptr<nt_boot_entry>& entry) = 0;
  virtual Common::Error DeleteEntry(const boost::shared_ptr<nt_boot_entry>& entry) = 0;
  // The arguments are the bootability restore's; both families ignore them.
  virtual Common::Error PrepareRestore(uint64_t first, uint64_t second) = 0;
  // 1, 2 or 3; the detection skips configurations above 2.
  virtual uint32_t GetLoaderKind() = 0;
};

}  // namespace qir
