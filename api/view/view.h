#pragma once
// The view as the object model and the command lookups see it: the owner
// of computers and archives, its enumerations of all devices, disk spaces,
// operating systems and disk groups, computer by computer, and the
// applying of a command. The view itself (building, refreshing, running
// commands) implements this.
#include <boost/shared_ptr.hpp>
#include <list>

#include "api/model/computer.h"

namespace Zoapi {

class CommandBase;
class CommandObserver;
struct StoredCommand;
using StoredCommandList = std::list<StoredCommand>;

class View {
 public:
  virtual ~View() = default;
  // Runs the command on the view's stage, keeps it and refreshes the view's
  // objects in place; answers the command that ran, whose result symbol
  // names what it made. The command's errors pass to the caller. A view
  // that runs no commands refuses with 0x360005.
  virtual boost::shared_ptr<CommandBase> ApplyCommand(const boost::shared_ptr<CommandBase>& command,
                                                      bool volatile* cancelFlag, CommandObserver& observer);
  // With a cancel flag that stays false and an observer that does nothing.
  boost::shared_ptr<CommandBase> ApplyCommand(const boost::shared_ptr<CommandBase>& command);
  // The view owns its objects: through a view one may change, they are
  // handed out changeable.
  Enumerator<boost::shared_ptr<DiskSpace>> EnumerateDiskSpaces();

  virtual Enumerator<boost::shared_ptr<const Computer>> EnumerateComputers() const = 0;
  virtual Enumerator<boost::shared_ptr<const Device>> EnumerateDevices() const;
  virtual Enumerator<boost::shared_ptr<const DiskSpace>> EnumerateDiskSpaces() const;
  virtual Enumerator<boost::shared_ptr<const OperatingSystem>> EnumerateOperatingSystems() const;
  virtual Enumerator<boost::shared_ptr<const DiskGroup>> EnumerateDiskGroups() const;
  // A copy of the commands applied to the view with their states; a view
  // that keeps none answers an empty list.
  virtual StoredCommandList GetStoredCommandList() const;
};

}  // namespace Zoapi
