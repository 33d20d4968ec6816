/*
 * Opens a path with openat2 relative to a descriptor of the root, so that the kernel itself
 * confines the lookup.
 */
#include "mount/unixtree/open_beneath.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "common/safe_close.h"

namespace UnixTree {

int OpenBeneath(const std::string& root, const std::string& relative, int flags, uint32_t mode) {
  const int rootFd = open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (rootFd < 0) return -1;
  open_how how;
  memset(&how, 0, sizeof how);
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // openat2 rejects a nonzero mode when nothing can be created, unlike open, which ignores it.
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  const int fd = static_cast<int>(syscall(SYS_openat2, rootFd, relative.c_str(), &how, sizeof how));
  // Closing the root may change errno, and callers read it after -1.
  const int saved = errno;
  Common::SafeClose(rootFd);
  errno = saved;
  return fd;
}

}  // namespace UnixTree
