#pragma once
// The Linux systems a GRUB or ELILO menu starts: each menu entry's kernel
// "root=" (ELILO's "root" option) resolved through the partition set, else
// every partition holding etc/issue. Never writes; never fails towards its
// caller (an error is traced and gives an empty answer).
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "boot/detect/grub_loaders.h"
#include "boot/grub/grub_config.h"
#include "boot/qir/os_detection.h"
#include "boot/workspace/partition_set.h"

namespace qir {

constexpr uint32_t kOsTypeLinux = 33;
constexpr uint32_t kOsTypeBiosGrub = 52;
constexpr uint32_t kOsTypeUefiGrub = 54;
constexpr uint32_t kFileNotFoundCode = 0x390007;

class GrubOsEnumerator {
 public:
  virtual ~GrubOsEnumerator() = default;
  // Never null.
  virtual std::unique_ptr<os_iterator> Enumerate() = 0;
};

boost::shared_ptr<GrubOsEnumerator> CreateGrubOsEnumerator(const boost::shared_ptr<GrubLoader>& loader,
                                                           const boost::shared_ptr<PartitionSet>& partitions);

// The text after "root=" of the entry's module line, else its kernel line;
// ELILO's "root" value (its absence or a bad count is thrown). Empty when
// there is none.
std::string FindRootParameter(Grub::ConfigType type, Grub::MenuEntry& entry);
// LABEL=, UUID=, /dev/disk/by-uuid/, /dev/ in that order; null when none
// matches or nothing is found.
boost::shared_ptr<partition_info> FindRootPartition(PartitionSet& partitions, const std::string& root);

// Each byte one UTF-16 unit, no code page.
std::u16string WidenGrubBytes(const std::string& text);
// Throws a failed record; a null one is left alone.
void RaiseGrubError(const Common::Error& error);

// The message with its {0} replaced by the text, each byte one unit.
Common::Error MakeErrorWithArgument(uint64_t lineTag, uint32_t code, const char16_t* message,
                                    const std::string& argument);

}  // namespace qir
