#pragma once
// Stand-in for the OS-detection layer (qir's detection over the engine's computers replaces it).
//
// ScopedOsDetection installs an iterator maker that walks the entries of its
// script: each names its boot and system portions by InternalID (0 for an
// entry that lacks that partition), its root and its kind. The partitions
// are the computer's own engine-backed ones. Detections counts the
// iterators made.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "boot/qir/os_detection.h"
#include "boot/workspace/zo2_computer_info.h"
#include "boot/workspace/zo2_identifiers.h"
#include "boot/workspace/zo2_partition_info.h"
#include "engine/model/computer.h"
#include "engine/model/portion.h"

namespace Fakes {

struct DetectedOs {
  std::u16string name;
  uint32_t bootPortion;
  uint32_t systemPortion;
  std::u16string root;
  uint32_t kind;
};

class ScopedOsDetection {
 public:
  explicit ScopedOsDetection(std::vector<DetectedOs> script = {}) {
    Script() = std::move(script);
    Detections() = 0;
    previous_ = qir::SetOsIteratorMaker(&Make);
  }
  // The maker installed before (the real detection, mostly) comes back.
  ~ScopedOsDetection() {
    qir::SetOsIteratorMaker(previous_);
    Script().clear();
  }
  ScopedOsDetection(const ScopedOsDetection&) = delete;
  ScopedOsDetection& operator=(const ScopedOsDetection&) = delete;

  void SetScript(std::vector<DetectedOs> script) { Script() = std::move(script); }
  static int& Detections() {
    static int count = 0;
    return count;
  }

 private:
  class Os : public qir::os_info {
   public:
    Os(const DetectedOs& entry, boost::shared_ptr<qir::partition_info> boot,
       boost::shared_ptr<qir::partition_info> system)
        : entry_(entry), boot_(std::move(boot)), system_(std::move(system)) {}
    std::u16string GetName() const override { return entry_.name; }
    boost::shared_ptr<qir::partition_info> GetBootPartition() const override { return boot_; }
    boost::shared_ptr<qir::partition_info> GetSystemPartition() const override { return system_; }
    qir::PartitionList GetSwapPartitions() const override { return {}; }
    std::u16string GetBootConfigPath() const override { return {}; }
    std::u16string GetSystemRoot() const override { return entry_.root; }
    uint32_t GetOsType() const override { return entry_.kind; }
    qir::MountedPartitionList GetMountedPartitions() override { return {}; }
    boost::shared_ptr<qir::OsSerializedInfo> GetSerializedInfo() const override { return {}; }

   private:
    DetectedOs entry_;
    boost::shared_ptr<qir::partition_info> boot_;
    boost::shared_ptr<qir::partition_info> system_;
  };

  class Iterator : public qir::os_iterator {
   public:
    explicit Iterator(std::vector<boost::shared_ptr<qir::os_info>> entries) : entries_(std::move(entries)) {}
    bool IsValid() const override { return next_ < entries_.size(); }
    boost::shared_ptr<qir::os_info> Current() const override { return entries_[next_]; }
    void Next() override { ++next_; }

   private:
    std::vector<boost::shared_ptr<qir::os_info>> entries_;
    size_t next_ = 0;
  };

  // A portion id the computer lacks still names a partition, one that
  // answers nothing but its identity.
  static boost::shared_ptr<qir::partition_info> PartitionOf(const qir::zo2_computer_info& info, uint32_t id) {
    if (id == 0) return boost::shared_ptr<qir::partition_info>();
    Fdisk::ObjectHandle handle;
    if (const Fdisk::WiseObject<Fdisk::PortionImpl> portion =
            info.GetComputer()->FindPortionById(Fdisk::InternalID(id)).Lock())
      handle = portion->GetHandle();
    boost::shared_ptr<qir::partition_info> found;
    if (info.find_partition(qir::zo2_partition_identifier(handle), found).Code() == 0 && found) return found;
    return boost::shared_ptr<qir::partition_info>(new qir::zo2_partition_info(
        info.GetComputer(), Fdisk::ObjectHandle(), handle, info.is_current(), info.GetWritesAllowed()));
  }

  // Only the engine's computers have the script's portions.
  static boost::shared_ptr<qir::os_iterator> Make(const boost::shared_ptr<qir::computer_info>& computer,
                                                  const qir::DiskFilter&) {
    ++Detections();
    std::vector<boost::shared_ptr<qir::os_info>> entries;
    const qir::zo2_computer_info* info = dynamic_cast<const qir::zo2_computer_info*>(computer.get());
    for (const DetectedOs& entry : Script()) {
      if (info == nullptr) break;
      entries.push_back(boost::shared_ptr<qir::os_info>(
          new Os(entry, PartitionOf(*info, entry.bootPortion), PartitionOf(*info, entry.systemPortion))));
    }
    return boost::shared_ptr<qir::os_iterator>(new Iterator(std::move(entries)));
  }

  qir::OsIteratorMaker previous_ = nullptr;

  static std::vector<DetectedOs>& Script() {
    static std::vector<DetectedOs> script;
    return script;
  }
};

}  // namespace Fakes
