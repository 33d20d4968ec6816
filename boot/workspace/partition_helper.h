#pragma once
// What the Linux side asks of one partition again and again (its root
// directory, the UUID text Linux gives its file system, its Linux names,
// whether it is swap or holds etc/issue), each costly answer kept once
// computed; and opening a '/'-separated path on a partition.
#include <cstdint>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "boot/workspace/workspace_model.h"
#include "common/error.h"

class i_dir;
class ri_file;

namespace qir {

constexpr uint32_t kFsTypeLinuxSwap = 16;
constexpr uint32_t kFsTypeUnread = 21;

class PartitionHelper {
 public:
  virtual ~PartitionHelper() = default;
  virtual boost::shared_ptr<computer_info> GetComputer() const = 0;
  // Owned by the helper; throws 0x600000 "Failed to mount volume '{0}'."
  // when the partition gives no usable root.
  virtual i_dir* GetRootDirectory() = 0;
  virtual std::u16string GetTextA() = 0;
  virtual std::string GetFileSystemUuid() = 0;
  virtual uint32_t GetFileSystemType() = 0;
  virtual std::string GetLinuxDeviceName() = 0;
  virtual std::string GetLinuxPartitionName() = 0;
  virtual bool HasEtcIssue() const = 0;
  virtual Common::Error GetError(uint32_t argument) const = 0;
  virtual bool IsLinuxSwap() = 0;
};

std::unique_ptr<PartitionHelper> CreatePartitionHelper(const boost::shared_ptr<partition_info>& partition);

// The text Linux shows for the file system's identifier, from the engine's
// text of it (a GUID text or stored bytes in upper-case pairs): 16 bytes
// lower-case dashed in stored order, FAT's 4 bytes as 1A2B-3C4D, others as
// upper-case pairs in stored order.
std::string LinuxUuidText(const std::string& engineText, uint32_t fsType);

// Sends "DMNT" to a mounted root, then destroys it; null is left alone.
void ReleaseMountedDirectory(i_dir* root);

// Mounts, looks for "etc/issue", unmounts.
bool HasEtcIssue(const partition_info& partition);

// Opens a '/'-separated path below `root`, one component at a time; null
// when a component is missing. The caller owns the file.
ri_file* OpenRelativeFile(i_dir& root, const std::string& path);

// The message template with its {0} filled, as an error of the code.
Common::Error MakeFormattedError(uint64_t lineTag, uint32_t code, const std::u16string& templ,
                                 const std::u16string& argument);

}  // namespace qir
