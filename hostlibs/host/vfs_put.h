#pragma once
// The write of vfs-put: a local file's bytes into the file a manager's path
// names, in chunks of 1,024,000 bytes, the first setting the size (or every
// one added at the end), success only after the writer's barrier.
#include <cstdio>
#include <string>

#include "common/error.h"
#include "vfs/addon/addon.h"

namespace Host {

constexpr uint32_t kVfsChunk = 1024000;

// `in` is read to its end; `source` names it in failures.
Common::Error PutThroughManager(FileManagement::Addon::VfsManager& manager, const std::u16string& path,
                                std::FILE* in, const std::string& source, bool append);

}  // namespace Host
