/*
 * Swaps the request's filter; an empty one throws before the assignment, so the filter already
 * held stays in place.
 */
#include "filecopy/copy_request.h"

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"

namespace Fdisk {
namespace Files {

void CopyRequest::SetFilter(const WiseObject<FileFilter>& filter) {
  if (!filter) Error::Throw(COMMON_LINE_TAG, Fdisk::Codes::kInternalError, Common::Msg(Fdisk::Messages::kInternalError));
  filter_ = filter;
}

}  // namespace Files
}  // namespace Fdisk
