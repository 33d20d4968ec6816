#pragma once
// The view as the object model and the command lookups see it: the owner
// of computers and archives, and its enumerations of all devices, disk
// spaces, operating systems and disk groups, computer by computer. The view
// itself (building, refreshing, applying commands) implements this.
#include <boost/shared_ptr.hpp>
#include <list>

#include "api/model/computer.h"

namespace Zoapi {

struct StoredCommand;
using StoredCommandList = std::list<StoredCommand>;

class View {
 public:
  virtual ~View() = default;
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
