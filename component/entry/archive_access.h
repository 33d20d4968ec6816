#pragma once
// What the host lends the plug-in its archives by: the reader of an archive
// it opened and the builder of one it writes, each under the number the
// archive commands name ("VmTagArchiveExternalID"). The engine never opens an
// archive file itself and never owns what it is lent. The host finds this
// in the disk manager's interface map.
#include <cstdint>
#include <string>

#include "common/error.h"

class BackupImageReader;
class BackupImageBuilder;

namespace ComponentManagement {

class ArchiveAccess {
 public:
  // Null takes the loan back; a second loan under a number replaces the
  // first. What is lent outlives its loan.
  virtual Common::Error LendArchiveReader(uint32_t id, BackupImageReader* reader) = 0;
  virtual Common::Error LendArchiveBuilder(uint32_t id, BackupImageBuilder* builder) = 0;
  // Queues the archive commands of `script` (commands as text, as a view's
  // script holds them, naming objects by that view's identifiers) on a copy
  // of the view `viewId` handed out before, as "Apply" queues an
  // operation's, and answers the copy's id, which "Perform" commits. A
  // command that fails on the copy is the answer; nothing is queued then.
  virtual Common::Error QueueArchiveCommands(const std::string& viewId, const std::string& script,
                                             std::string& queuedViewId) = 0;

 protected:
  ~ArchiveAccess() = default;
};

}  // namespace ComponentManagement
