#pragma once
// The errors the NTFS read layer raises, with their message-table texts.
#include <cstdint>

#include "common/error.h"
#include "common/file.h"
#include "common/line_tag.h"

namespace ntfs {

constexpr uint32_t kErrAccessDenied = 0x40014;
constexpr uint32_t kErrInvalidUsage = 0x4001F;
constexpr uint32_t kErrUnsupportedFileType = 0x40021;
constexpr uint32_t kErrDecipher = 0x4001B;

// Any code of the file facility, with its text where the table has one.
Common::Error MakeError(uint64_t lineTag, uint32_t code) noexcept;
[[noreturn]] void Throw(uint64_t lineTag, uint32_t code);
[[noreturn]] inline void Corrupted(uint64_t lineTag) { Throw(lineTag, Common::kErrFileCorrupted); }
// A bitmap calls free what the volume still uses: corrupt, with the
// message-table text that names the checker.
constexpr uint32_t kMsgNeedsCheck = 7847;
[[noreturn]] void NeedsCheck(uint64_t lineTag);

}  // namespace ntfs

#define NTFS_CORRUPTED() ::ntfs::Corrupted(COMMON_LINE_TAG)
#define NTFS_NEEDS_CHECK() ::ntfs::NeedsCheck(COMMON_LINE_TAG)
