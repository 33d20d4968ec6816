/*
 * Gives the container templates their four failures as out-of-line functions; each passes its own
 * line tag and a fixed message to ThrowInternal, and the header declares them as never returning.
 */
#include "resizer/hfsplus/containers/pools.h"

#include "common/line_tag.h"
#include "resizer/framework/errors.h"

namespace resizer {
namespace hfsplus {

void ThrowIndexOutOfOrder() { ThrowInternal(COMMON_LINE_TAG, "Internal error: Index of the array item is out of order"); }

void ThrowNoFreeSpace() { ThrowInternal(COMMON_LINE_TAG, "Internal error: Buffer has no free space"); }

void ThrowNullPointer() { ThrowInternal(COMMON_LINE_TAG, "Internal error: Pointer has NULL value"); }

void ThrowCannotConstruct() { ThrowInternal(COMMON_LINE_TAG, "Internal error: Cannot construct object"); }

}  // namespace hfsplus
}  // namespace resizer
