#pragma once
// The record of one detected system, the table of OS type codes with their
// keys and display texts, and the small questions asked of a code.
#include <cstdint>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "boot/detect/mounted_devices.h"
#include "boot/qir/os_detection.h"
#include "common/error.h"

namespace qir {

// The value a conversion answers when it cannot tell the type; no row has it.
constexpr uint32_t kOsTypeUndetermined = 57;
constexpr uint32_t kOsTypeRows = 55;

struct OsTypeEntry {
  uint32_t code;
  const char16_t* key;
  // Null for a row without a display text.
  const char16_t* display;
};

// Row positions 0 to 54; null past them.
const OsTypeEntry* GetOsTypeEntry(uint32_t position);
// Keys compare by their low bytes ignoring ASCII case; 57 when none matches.
uint32_t OsTypeFromKey(const std::u16string& key);
// Empty for a code without a row or a row without a text.
std::u16string OsTypeDisplayName(uint32_t code);
uint32_t OsTypeLetterClass(uint32_t code);
uint32_t OsTypeFromNtVersion(uint32_t major, uint32_t minor);

// What a system's own registry says it mounts: its MountedDevices records,
// loaded once from the SYSTEM hive under its Windows directory (no root,
// folder or hive: code 1, and a later load tries again), and every
// partition of the computer that has a path by them, in walk order.
class MountPointsManager {
 public:
  Common::Error Load(const boost::shared_ptr<partition_info>& systemPartition, const std::u16string& systemRoot);
  MountedPartitionList GetMountedPartitions(const boost::shared_ptr<computer_info>& computer) const;

 private:
  bool loaded_ = false;
  MountedDeviceList records_;
};

class os_info_impl : public os_info {
 public:
  // Named by the type's display text; everything else empty.
  explicit os_info_impl(uint32_t osType);
  // Takes the source's answers; shares its partitions and stored record,
  // not what its mount-point reader read.
  explicit os_info_impl(const os_info& source);
  os_info_impl(const os_info_impl& source) : os_info_impl(static_cast<const os_info&>(source)) {}
  os_info_impl& operator=(const os_info_impl&) = delete;
  // Keeps its own copy of the whole record.
  explicit os_info_impl(const OsSerializedInfo& record);

  std::u16string GetName() const override { return name_; }
  boost::shared_ptr<partition_info> GetBootPartition() const override { return boot_; }
  boost::shared_ptr<partition_info> GetSystemPartition() const override { return system_; }
  PartitionList GetSwapPartitions() const override { return swap_; }
  std::u16string GetBootConfigPath() const override { return bootConfigPath_; }
  std::u16string GetSystemRoot() const override { return systemRoot_; }
  uint32_t GetOsType() const override { return osType_; }
  MountedPartitionList GetMountedPartitions() override;
  boost::shared_ptr<OsSerializedInfo> GetSerializedInfo() const override { return serialized_; }

  void SetName(const std::u16string& name) { name_ = name; }
  void SetBootPartition(const boost::shared_ptr<partition_info>& partition) { boot_ = partition; }
  void SetSystemPartition(const boost::shared_ptr<partition_info>& partition) { system_ = partition; }
  void SetSystemRoot(const std::u16string& root) { systemRoot_ = root; }
  void SetBootConfigPath(const std::u16string& path) { bootConfigPath_ = path; }
  void SetOsType(uint32_t osType) { osType_ = osType; }
  void SetSwapPartitions(const PartitionList& partitions) { swap_ = partitions; }

 private:
  std::u16string name_;
  boost::shared_ptr<partition_info> boot_;
  boost::shared_ptr<partition_info> system_;
  std::u16string bootConfigPath_;
  std::u16string systemRoot_;
  uint32_t osType_ = kOsTypeUndetermined;
  PartitionList swap_;
  std::unique_ptr<MountPointsManager> mountPoints_;
  boost::shared_ptr<OsSerializedInfo> serialized_;
};

namespace OsCodes {
constexpr uint32_t kNoSectorAccess = 0x390007;
constexpr uint32_t kDetectFailed = 0x390008;
constexpr uint32_t kNoMountedPartitions = 0x390020;
}  // namespace OsCodes

namespace OsMessages {
constexpr uint32_t kFirstOsTypeText = 6420;
constexpr uint32_t kDetectFailed = 6471;
}  // namespace OsMessages

}  // namespace qir
