#pragma once
// The two FAT errors raised without a text: callers that handle them (a
// write cut short by a full volume, a name looked up to be made) never
// show one; and the refusal of a volume whose maps lie.
#include <cstdint>

#include "common/error.h"
#include "common/file.h"
#include "common/line_tag.h"
#include "common/message_table.h"

namespace FatErrors {

class DiskFull : public Common::Error {
 public:
  explicit DiskFull(uint64_t lineTag) noexcept : Common::Error(lineTag, Common::kErrDiskFull) {}
};

class NotFound : public Common::Error {
 public:
  explicit NotFound(uint64_t lineTag) noexcept : Common::Error(lineTag, Common::kErrFileNotFound) {}
};

// A chain or count a change relies on lies: refused with the message-table
// text that names the checker.
constexpr uint32_t kMsgNeedsCheck = 7846;
[[noreturn]] inline void NeedsCheck(uint64_t lineTag) {
  throw Common::Error(lineTag, Common::kErrFileCorrupted, Common::Msg(kMsgNeedsCheck));
}

[[noreturn]] inline void Throw(uint64_t lineTag, uint32_t code) { throw Common::FileError(lineTag, code); }

}  // namespace FatErrors
