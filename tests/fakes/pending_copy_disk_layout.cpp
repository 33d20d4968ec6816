// Replaced by engine/operations/data-moving/copy_disk_layout.cpp (the
// layout planner, the general case); until it lands its entry points
// refuse.
#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/operations/data-moving/copy_disk_impl.h"

namespace Fdisk {
namespace Operations {

void CopyDiskImpl::Strategy::GenericCase::Run(CopyDiskImpl::Strategy&) {
  Error::Throw(COMMON_LINE_TAG, Codes::kNotImplemented, Common::Msg(Messages::kNotImplemented));
}

void PrepareTargetDisks(CopyDiskImpl::Strategy&) {
  Error::Throw(COMMON_LINE_TAG, Codes::kNotImplemented, Common::Msg(Messages::kNotImplemented));
}

SchemeGroupList CollectSchemeGroups(CopyDiskImpl::Strategy&, uint32_t) {
  Error::Throw(COMMON_LINE_TAG, Codes::kNotImplemented, Common::Msg(Messages::kNotImplemented));
}

}  // namespace Operations
}  // namespace Fdisk
