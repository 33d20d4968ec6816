#pragma once
// Points the hard-drive node of a UEFI load option at a partition: its GPT
// GUID or its disk's MBR signature, its entry number, start and length in
// the disk's sectors. Nothing else of the option changes.
#include <cstdint>

#include <boost/shared_ptr.hpp>

#include "boot/uefi/load_options.h"
#include "boot/workspace/workspace_model.h"
#include "common/error.h"

namespace qir {

namespace LoadOptionCodes {
constexpr uint32_t kNotPointed = 0x39000C;
constexpr uint32_t kSchemeNotSupported = 0x39000B;
}  // namespace LoadOptionCodes

// An empty `option` is made first. Values already written stay when a
// later one fails.
Common::Error RetargetLoadOption(const boost::shared_ptr<partition_info>& partition,
                                 boost::shared_ptr<Uefi::LoadOptions>& option);

}  // namespace qir
