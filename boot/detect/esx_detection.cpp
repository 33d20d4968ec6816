// VMware ESXi: a FAT16 boot partition labelled for the hypervisor whose
// SYSLINUX menu starts "safeboot.c32" by default. Looking only; nothing is
// traced, a partition that does not fit simply gives nothing.
#include <cstring>
#include <memory>

#include "boot/detect/esx_detection.h"
#include "boot/detect/os_iterators.h"
#include "boot/workspace/partition_helper.h"
#include "common/file.h"
#include "common/guid.h"
#include "common/line_tag.h"

namespace qir {
namespace {

constexpr uint32_t kOsTypeEsx = 39;
constexpr uint32_t kNoHelperCode = 0x390024;
constexpr uint32_t kEsxSchemeMbr = 2;
constexpr uint32_t kEsxSchemeGpt = 8;
constexpr uint32_t kEsxFat16 = 13;
const Guid& EspType() {
  static const Guid type = [] {
    Guid guid;
    if (!Guid::FromString(guid, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B")) guid = Guid();
    return guid;
  }();
  return type;
}

bool IsCandidate(const disk_info& disk, partition_info& partition, PartitionHelper& helper) {
  switch (disk.get_scheme_type()) {
    case kEsxSchemeMbr:
      if (!partition.is_active()) return false;
      break;
    case kEsxSchemeGpt:
      if (!(partition.get_type_guid() == EspType())) return false;
      break;
    default:
      return false;
  }
  if (helper.GetFileSystemType() != kEsxFat16) return false;
  const std::u16string label = helper.GetTextA();
  return !label.empty() && (label.find(u"Hypervisor") != std::u16string::npos || label.find(u"ESXi") != std::u16string::npos);
}

}  // namespace

Common::Error DetectOsIteratorImpl::DetectEsx(const boost::shared_ptr<disk_info>& disk,
                                              const boost::shared_ptr<partition_info>& partition) {
  const std::unique_ptr<PartitionHelper> helper = CreatePartitionHelper(partition);
  if (!helper) return Common::Error(COMMON_LINE_TAG, kNoHelperCode);
  const boost::shared_ptr<computer_info> computer = helper->GetComputer();
  if (!computer || computer->is_offline()) return Common::Error();
  if (!disk || !IsCandidate(*disk, *partition, *helper)) return Common::Error();
  const MountedRoot root(*partition);
  if (root.get() == nullptr) return Common::Error();
  std::unique_ptr<uint8_t[]> text;
  const uint32_t size = ReadSmallFile(*root.get(), u"syslinux.cfg", text);
  if (size == 0 || !SyslinuxStartsSafeboot(text.get(), size)) return Common::Error();
  std::unique_ptr<ri_file> module(root.get()->OpenFile(u"safeboot.c32", false));
  if (!module) return Common::Error();
  boost::shared_ptr<os_info_impl> record(new os_info_impl(kOsTypeEsx));
  record->SetBootPartition(partition);
  record->SetSystemPartition(partition);
  AddOs(record);
  return Common::Error();
}

}  // namespace qir
