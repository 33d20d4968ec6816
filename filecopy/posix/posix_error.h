#pragma once
// The one translation of a failed system call of the local tree into a file
// error: the code named for the usual errno values, the caller's default
// otherwise, the paths involved as the parameters "path" (one) or "path1"
// and "path2" (two), and the errno as the inner error.
#include <cstdint>

#include "common/error.h"

// Reads errno; either path may be null.
Common::Error MakePosixError(uint64_t lineTag, uint32_t defaultCode, const char* path = nullptr,
                             const char* path2 = nullptr) noexcept;
// The same error without an errno behind it: `code` itself with the paths.
Common::Error PosixPathError(uint64_t lineTag, uint32_t code, const char* path, const char* path2 = nullptr) noexcept;
