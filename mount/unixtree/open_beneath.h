#pragma once
// Opening a path below a directory as if that directory were "/": links
// and ".." inside lead no further out.
#include <cstdint>
#include <string>

namespace UnixTree {

// `relative` names the entry from `root` ("." the root itself). -1 with
// errno on failure; the root is not followed when it is a link.
int OpenBeneath(const std::string& root, const std::string& relative, int flags, uint32_t mode);

}  // namespace UnixTree
