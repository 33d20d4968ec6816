#include "mount/drivetree/drive_tree_root.h"

#include <atomic>
#include <new>

#include "common/probes.h"
#include "mount/unixtree/container_tree.h"

namespace {
std::atomic<DriveTreeRootOpener> g_letterTree{nullptr};
}  // namespace

void SetDriveLetterTreeOpener(DriveTreeRootOpener opener) { g_letterTree.store(opener); }

rio_dir* OpenDriveTreeRoot(bool writable) {
  if (Common::IsMediaForLinux()) return new (std::nothrow) UnixTree::UnixTreeRoot(writable);
  const DriveTreeRootOpener opener = g_letterTree.load();
  return opener ? opener(writable) : nullptr;
}
