#pragma once
// Which Linux releases the kernel command-line rewriting treats specially,
// read from the release file of a root partition and kept per partition.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "boot/restore_linux/partition_mapping.h"

namespace RestoreAnywhere {

constexpr uint32_t kErrRestoreFlags = 0x1D0348;

class LinuxVersionInfo {
 public:
  virtual ~LinuxVersionInfo() = default;
  virtual uint32_t GetFlags() const { return 0; }
  virtual std::u16string GetVersionFilePath() const = 0;
  virtual std::string GetVersionText() const = 0;
};

class Debian4Info : public LinuxVersionInfo {
 public:
  uint32_t GetFlags() const override { return 3; }
  std::u16string GetVersionFilePath() const override { return u"etc/debian_version"; }
  std::string GetVersionText() const override { return "4.0"; }
};

class OSMetaProvider {
 public:
  virtual ~OSMetaProvider() = default;
  // 0 when no known release matches or the partition cannot be read; only
  // matches are remembered.
  virtual uint32_t GetFlags(const PartitionInfoPtr& partition);

 private:
  std::vector<std::pair<boost::shared_ptr<PartitionID>, uint32_t>> cache_;
};

}  // namespace RestoreAnywhere
