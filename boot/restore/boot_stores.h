#pragma once
// The fix-up of a restored computer's Windows boot stores (boot.ini and
// BCD): each entry's devices name partitions by disk and start, number or
// GUID, and after a layout change they are pointed at the partitions that
// replaced the recorded ones. Stores are reached only through the boot
// entry interfaces; the parsers write each change back themselves.
#include <cstdint>

#include <boost/shared_ptr.hpp>

#include "boot/bootcfg/boot_entries.h"
#include "boot/restore/boot_restore.h"
#include "common/error.h"

namespace Fdisk {
class RegKey;
}

namespace qir {

namespace StoreCodes {
constexpr uint32_t kPartitionUnusable = 0x39000A;
constexpr uint32_t kStoreMissing = 0x390013;
constexpr uint32_t kNoStore = 0x390014;
constexpr uint32_t kNotFound = 0x390018;
constexpr uint32_t kNotFixed = 0x390019;
constexpr uint32_t kGenerationNotSupported = 0x39001A;
constexpr uint32_t kAlreadyRight = 0x39001B;
constexpr uint32_t kEntryNotCreated = 0x39001C;
constexpr uint32_t kNoTarget = 0x390025;
constexpr uint32_t kTargetNotUnique = 0x390026;
constexpr uint32_t kNotReplaced = 0x390028;
}  // namespace StoreCodes

// Numberings 0 to 2 are known; a store of a later generation is left.
constexpr uint32_t kLastStoreGeneration = 2;

// Fix-up modes: the store's partition existed before, or it is new or a copy.
constexpr uint32_t kUnmovedStore = 0;
constexpr uint32_t kMovedStore = 1;

// Disk schemes a device can be pointed at.
constexpr uint32_t kMbrDiskScheme = 2;
constexpr uint32_t kGptDiskScheme = 8;

// The working record of one store's fix-up.
struct NtBootEntriesFixer {
  NtBootEntriesFixer(boot_restore_impl* owner, boost::shared_ptr<nt_boot_parser> parser,
                     boost::shared_ptr<partition_info> partition)
      : restorer(owner), store(std::move(parser)), storePartition(std::move(partition)) {}
  void SetSourceDisk(const boost::shared_ptr<disk_info>& disk) { sourceDisk = disk; }
  void SetSourceSystemPartition(const boost::shared_ptr<partition_info>& p) { sourceSystemPartition = p; }

  boot_restore_impl* restorer;
  boost::shared_ptr<nt_boot_parser> store;
  boost::shared_ptr<partition_info> storePartition;  // current layout
  boost::shared_ptr<disk_info> sourceDisk;           // recorded layout
  boost::shared_ptr<partition_info> sourceSystemPartition;  // recorded layout
};

// True when the record or any reason down its chain carries `code`.
bool ChainHolds(const Common::Error& error, uint32_t code);

// Stores of a computer and of one system.
void FixBootStoresOfComputer(boot_restore_impl& restorer, const boost::shared_ptr<computer_info>& computer);
Common::Error FixBootStoreForOs(boot_restore_impl& restorer, const boost::shared_ptr<nt_boot_parser>& store,
                                const boost::shared_ptr<partition_info>& systemPartition,
                                const boost::shared_ptr<partition_info>& storePartition);
Common::Error FixBootEntries(NtBootEntriesFixer& fixer);
Common::Error FixEntriesOfUnmovedStore(NtBootEntriesFixer& fixer);
Common::Error FixEntriesOfMovedStore(NtBootEntriesFixer& fixer, const boost::shared_ptr<disk_info>& disk);
// Makes FixBootStoresOfComputer the pass of the restorers made from now on,
// with the passes over the firmware's boot entries.
void InstallBootStoreFixup() noexcept;

// One device of one entry.
// A field the location does not carry stays empty; a zero GUID changes nothing.
void UpdateOptionalGuid(bool engaged, Common::Guid& field, bool& changed, const Common::Guid& guid);
Common::Error UpdateEntryLocation(nt_boot_entry& entry, const boost::shared_ptr<partition_info>& target,
                                  uint32_t generation, uint32_t selector);
Common::Error RetargetEntryDevice(NtBootEntriesFixer& fixer, nt_boot_entry& entry,
                                  const boost::shared_ptr<partition_info>& target, uint32_t selector);
Common::Error CreateWindowsBootEntry(NtBootEntriesFixer& fixer, const boost::shared_ptr<partition_info>& target,
                                     boost::shared_ptr<nt_boot_entry>& entry);

// Every entry of a store, against a disk of the recorded layout.
Common::Error FixAllEntries(NtBootEntriesFixer& fixer, const boost::shared_ptr<disk_info>& recordedDisk,
                            uint32_t mode);
Common::Error FixEntryDevices(NtBootEntriesFixer& fixer, nt_boot_entry& entry,
                              const boost::shared_ptr<disk_info>& recordedDisk, uint32_t mode);
Common::Error FixEntryDevice(NtBootEntriesFixer& fixer, nt_boot_entry& entry,
                             const boost::shared_ptr<disk_info>& recordedDisk, uint32_t mode, uint32_t selector);
Common::Error FindTargetPartition(NtBootEntriesFixer& fixer, const boost::shared_ptr<partition_info>& recorded,
                                  uint32_t mode, boost::shared_ptr<partition_info>& target);
Common::Error ReplaceEntry(NtBootEntriesFixer& fixer, const boost::shared_ptr<nt_boot_entry>& entry, uint32_t mode);
Common::Error CreateEntryForSourceSystem(NtBootEntriesFixer& fixer, uint32_t mode);

// While it lives, a BCD store's edits stay in memory; they are written
// together when it goes, so a new entry lands with its devices set and a
// replacement with the old entry gone. Does nothing for boot.ini. With
// `copy` the store is a copy nothing reads before the caller's own flush:
// its writes are left for that flush to land.
class HeldStoreWrites {
 public:
  explicit HeldStoreWrites(nt_boot_parser* store, bool copy = false);
  ~HeldStoreWrites() { (void)Release(); }
  HeldStoreWrites(const HeldStoreWrites&) = delete;
  HeldStoreWrites& operator=(const HeldStoreWrites&) = delete;
  // False when the held edits could not be written.
  bool Release();

 private:
  Fdisk::RegKey* key_ = nullptr;
};

// The entry's loader is the Windows loader in system32 (BCD entries only).
bool IsWindowsLoader(const nt_boot_entry& entry);

}  // namespace qir
