#pragma once
// Failures of the GPT tables, thrown as Fdisk::Gpt::Error so the driver can
// tell them from other engine errors; a device failure travels inside one as
// its record.
#include <cstdint>

#include "common/error.h"
#include "engine/core/base/error.h"
#include "engine/schemes/table_error.h"

namespace Fdisk {
namespace Gpt {

namespace Codes {
constexpr uint32_t kHeaderNotFound = 0x108801;
constexpr uint32_t kArrayOverrun = 0x108802;
constexpr uint32_t kNoRegion = 0x108001;
constexpr uint32_t kPartitionNotFound = 0x101C09;
}  // namespace Codes

// The text of one of the codes above; null for any other code.
const char16_t* ErrorText(uint32_t code) noexcept;

using Error = TableError<&ErrorText>;

// A record of `code` with its text.
inline Common::Error MakeError(uint64_t lineTag, uint32_t code) noexcept { return Error::Make(lineTag, code); }

}  // namespace Gpt
}  // namespace Fdisk
