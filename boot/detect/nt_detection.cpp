// The slot of the Windows NT family (NT loader with boot.ini, boot manager
// with its BCD store, on BIOS and on UEFI): its boot.ini and BCD readers
// are not built yet, so a partition handed here gives no system.
#include "boot/detect/detection_trace.h"
#include "boot/detect/os_iterators.h"

namespace qir {

void DetectOsIteratorImpl::DetectNtldrPartition(const boost::shared_ptr<disk_info>&,
                                                const boost::shared_ptr<partition_info>&) {
  LogScope scope("DetectNtldrPartition");
}

void DetectOsIteratorImpl::DetectBootmgrPartition(const boost::shared_ptr<disk_info>&,
                                                  const boost::shared_ptr<partition_info>&) {
  LogScope scope("DetectBootmgrPartition");
}

void DetectOsIteratorImpl::DetectUefiWindows(const boost::shared_ptr<disk_info>&,
                                             const boost::shared_ptr<partition_info>&, i_dir&) {
  LogScope scope("DetectUefiWindows");
}

}  // namespace qir
