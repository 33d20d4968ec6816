// Replaced by engine/operations/data-moving/copy_disk_run.cpp (carrying out
// the plan); until it lands the entry point refuses.
#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/operations/data-moving/copy_disk_impl.h"

namespace Fdisk {
namespace Operations {

void CarryOutPlan(CopyDiskImpl::Strategy&, CopyPlan&) {
  Error::Throw(COMMON_LINE_TAG, Codes::kNotImplemented, Common::Msg(Messages::kNotImplemented));
}

}  // namespace Operations
}  // namespace Fdisk
