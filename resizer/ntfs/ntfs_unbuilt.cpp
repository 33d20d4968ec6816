/*
 * Gives two NTFSProcessor members bodies that only throw an internal error, so a call to either
 * one never returns normally.
 */
#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/ntfs/ntfs_processor.h"

namespace resizer {

namespace {
[[noreturn]] void Unbuilt() { ThrowInternal(COMMON_LINE_TAG, "Internal error: not built yet"); }
}  // namespace

void NTFSProcessor::ReadControlStructures(uint32_t, const PartitionInformation*) { Unbuilt(); }
void NTFSProcessor::SetLabel(const OperationParameters&) { Unbuilt(); }

}  // namespace resizer
