#include "boot/activation/uefi_esp_finder.h"

#include "common/line_tag.h"

namespace LoaderActivator {

uint32_t FindEfiSystemPartitionFunctorForUefiActivation::OnPartitionFound(
    const boost::shared_ptr<qir::partition_info>& partition) {
  found_ = partition;
  return qir::kVisitStop;
}

Common::Error FindEspForUefiActivation(const boost::shared_ptr<qir::computer_info>& computer,
                                       boost::shared_ptr<qir::partition_info>& found) {
  FindEfiSystemPartitionFunctorForUefiActivation visitor;
  const Common::Error walked = qir::ForEachPartition(computer, visitor);
  if (walked.Failed()) return walked;
  found = visitor.Found();
  if (!found) return Common::Error(COMMON_LINE_TAG, kNoEspForActivation);
  return Common::Error();
}

}  // namespace LoaderActivator
