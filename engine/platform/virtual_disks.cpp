#include "engine/platform/virtual_disks.h"

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"

namespace VirtualDisks {
namespace {

Common::Error NotImplemented(uint64_t lineTag) {
  return Common::Error(lineTag, Fdisk::Codes::kNotImplemented, Common::Msg(Fdisk::Messages::kNotImplemented));
}

}  // namespace

Common::Error OpenVirtualDisk(const Fdisk::Platform::LocalDirectory&, const std::u16string&,
                              Fdisk::WiseObject<VirtualMachineDisk>& disk) {
  disk.reset();
  return NotImplemented(COMMON_LINE_TAG);
}

Common::Error OpenVirtualDiskForWrite(const Fdisk::Platform::LocalDirectory&, const std::u16string&,
                                      Fdisk::WiseObject<VirtualMachineDisk>& disk) {
  disk.reset();
  return NotImplemented(COMMON_LINE_TAG);
}

Common::Error CreateVirtualDisk(const Fdisk::Platform::LocalDirectory&, const std::u16string&, uint64_t, uint32_t,
                                uint32_t) {
  return NotImplemented(COMMON_LINE_TAG);
}

}  // namespace VirtualDisks
