// Test doubles of what the GRUB legacy code reaches outside boot/grub, for
// the fuzz builds: the fuzzed disks have no partitions, so nothing is
// mounted, no file is located and no disk is wrapped; tracing goes nowhere.
#include <cstdarg>

#include "boot/detect/detection_trace.h"
#include "boot/detect/partition_file_utils.h"
#include "boot/workspace/partition_helper.h"
#include "boot/workspace/workspace_wrappers.h"
#include "common/line_tag.h"

namespace qir {

Common::Error MakeFormattedError(uint64_t lineTag, uint32_t code, const std::u16string&, const std::u16string&) {
  return Common::Error(lineTag, code);
}
void ReleaseMountedDirectory(i_dir*) {}
Common::Error GetFileAbsoluteSector(const partition_info&, ri_file&, uint64_t, uint64_t&) {
  return Common::Error(COMMON_LINE_TAG, 0x600000);
}
boost::shared_ptr<disk_info> CreatePartitionedIODiskInfo(const boost::shared_ptr<disk_info>& disk) { return disk; }
void TraceMessage(const std::u16string&) {}
void DebugTrace(const char*, ...) {}

}  // namespace qir
