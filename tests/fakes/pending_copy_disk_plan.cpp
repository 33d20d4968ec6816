// Replaced by engine/operations/data-moving/copy_disk_plan.cpp (the plan of
// partition copies); until it lands the entry point refuses.
#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/operations/data-moving/copy_disk_impl.h"

namespace Fdisk {
namespace Operations {

CopyPlan PlanPartitionCopies(CopyDiskImpl::Strategy&, const EntryList&, const EntryList&) {
  Error::Throw(COMMON_LINE_TAG, Codes::kNotImplemented, Common::Msg(Messages::kNotImplemented));
}

}  // namespace Operations
}  // namespace Fdisk
