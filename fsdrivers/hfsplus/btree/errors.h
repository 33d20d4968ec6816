#pragma once
// The throws of the B-tree half of the HFS+ driver: file-facility errors
// with their message-table texts.
#include <cstdint>

#include "common/file.h"
#include "common/line_tag.h"

namespace hfsplus {

[[noreturn]] inline void ThrowFileError(uint64_t lineTag, uint32_t code) { throw Common::FileError(lineTag, code); }

}  // namespace hfsplus

#define HFSPLUS_CORRUPTED() ::hfsplus::ThrowFileError(COMMON_LINE_TAG, ::Common::kErrFileCorrupted)
#define HFSPLUS_NOT_SUPPORTED() ::hfsplus::ThrowFileError(COMMON_LINE_TAG, ::Common::kErrNotSupported)
#define HFSPLUS_NO_MEMORY() ::hfsplus::ThrowFileError(COMMON_LINE_TAG, ::Common::kErrNoMemory)
#define HFSPLUS_NOT_FOUND() ::hfsplus::ThrowFileError(COMMON_LINE_TAG, ::Common::kErrFileNotFound)
#define HFSPLUS_READ_ONLY() ::hfsplus::ThrowFileError(COMMON_LINE_TAG, ::Common::kErrReadOnly)
#define HFSPLUS_FAIL_OPEN() ::hfsplus::ThrowFileError(COMMON_LINE_TAG, ::Common::kErrFileOpen)
