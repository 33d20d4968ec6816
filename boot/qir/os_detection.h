#pragma once
// The OS-detection layer as its users see it: an iterator over the systems
// found on a computer of the workspace, each naming its partitions. The
// detection installs itself as the maker of the iterators when the master
// is built, unless a maker (a test's fake) is installed already; with no
// maker at all no system is found.
#include <atomic>
#include <cstdint>
#include <list>
#include <string>

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "boot/workspace/workspace_model.h"
// The engine-backed computers the model's readers hand in.
#include "boot/workspace/zo2_computer_info.h"
#include "boot/workspace/zo2_identifiers.h"

namespace qir {

constexpr bool IsWindowsOs(uint32_t kind) noexcept { return kind >= 17 && kind <= 26; }
// Kind minus 33 is the bit in the mask, for kinds 33 to 54.
constexpr bool IsLinuxOs(uint32_t kind) noexcept {
  return kind >= 33 && kind <= 54 && ((0x380001u >> (kind - 33)) & 1u) != 0;
}

// Restricts the disks a computer enumerates; empty admits every disk.
using DiskFilter = boost::shared_ptr<disk_identifier>;

// One partition a system mounts, under the name it gives it.
class MountedPartition {
 public:
  virtual ~MountedPartition() = default;
  virtual boost::shared_ptr<partition_info> GetPartition() const = 0;
  virtual std::u16string GetMountName() const = 0;
};

class MountedPartitionImpl : public MountedPartition {
 public:
  MountedPartitionImpl(boost::shared_ptr<partition_info> partition, std::u16string name)
      : partition_(std::move(partition)), name_(std::move(name)) {}
  boost::shared_ptr<partition_info> GetPartition() const override { return partition_; }
  std::u16string GetMountName() const override { return name_; }

 private:
  boost::shared_ptr<partition_info> partition_;
  std::u16string name_;
};

using PartitionList = std::list<boost::shared_ptr<partition_info>>;
using MountedPartitionList = std::list<boost::shared_ptr<MountedPartition>>;

// A system as a stored description of a computer gives it; copyable.
struct OsSerializedInfo {
  std::u16string name;
  boost::shared_ptr<partition_info> bootPartition;
  boost::shared_ptr<partition_info> systemPartition;
  PartitionList swapPartitions;
  std::u16string bootConfigPath;
  std::u16string systemRoot;
  uint32_t osType = 0;
  MountedPartitionList mountedPartitions;
  bool isServer = false;
  uint32_t platform = 0;
  bool canBootFromBios = false;
  boost::optional<bool> canBootFromUefi;
};

// One detected operating system. A record may lack either partition.
class os_info {
 public:
  virtual ~os_info() = default;
  virtual std::u16string GetName() const = 0;
  virtual boost::shared_ptr<partition_info> GetBootPartition() const = 0;
  virtual boost::shared_ptr<partition_info> GetSystemPartition() const = 0;
  virtual PartitionList GetSwapPartitions() const = 0;
  virtual std::u16string GetBootConfigPath() const = 0;
  virtual std::u16string GetSystemRoot() const = 0;
  virtual uint32_t GetOsType() const = 0;
  // Reads the system's own mount records the first time; failures throw.
  virtual MountedPartitionList GetMountedPartitions() = 0;
  virtual boost::shared_ptr<OsSerializedInfo> GetSerializedInfo() const = 0;
};

// Walks finished records: while IsValid, Current, then Next.
class os_iterator {
 public:
  virtual ~os_iterator() = default;
  virtual boost::shared_ptr<os_info> Current() const = 0;
  virtual bool IsValid() const = 0;
  virtual void Next() = 0;
};

// A backup's stored description of the systems, read instead of a
// detection run (boot/detect/stored_os_information.h).
class StoredOsInfoSource;
using stored_os_information = StoredOsInfoSource;

using OsIteratorMaker = boost::shared_ptr<os_iterator> (*)(const boost::shared_ptr<computer_info>& computer,
                                                            const DiskFilter& filter);

namespace Detail {
inline std::atomic<OsIteratorMaker>& InstalledOsIteratorMaker() {
  static std::atomic<OsIteratorMaker> maker{nullptr};
  return maker;
}

// What a computer gives when no maker is installed: nothing to walk.
class EmptyOsIterator : public os_iterator {
 public:
  boost::shared_ptr<os_info> Current() const override { return boost::shared_ptr<os_info>(); }
  bool IsValid() const override { return false; }
  void Next() override {}
};
}  // namespace Detail

// Answers the maker that was installed before; null removes it.
inline OsIteratorMaker SetOsIteratorMaker(OsIteratorMaker maker) noexcept {
  return Detail::InstalledOsIteratorMaker().exchange(maker);
}
// Installs the maker only where none is installed; true when it did.
inline bool SetOsIteratorMakerIfNone(OsIteratorMaker maker) noexcept {
  OsIteratorMaker none = nullptr;
  return Detail::InstalledOsIteratorMaker().compare_exchange_strong(none, maker);
}

// Never empty. A failure of the workspace or of a detector that cannot be
// skipped is thrown.
inline boost::shared_ptr<os_iterator> CreateOsIterator(const boost::shared_ptr<computer_info>& computer,
                                                       const DiskFilter& filter) {
  const OsIteratorMaker maker = Detail::InstalledOsIteratorMaker().load();
  boost::shared_ptr<os_iterator> made;
  if (maker != nullptr) made = maker(computer, filter);
  if (!made) made.reset(new Detail::EmptyOsIterator());
  return made;
}

// Installs the detection over the workspace unless a maker is installed.
void InstallOsDetection() noexcept;

}  // namespace qir
