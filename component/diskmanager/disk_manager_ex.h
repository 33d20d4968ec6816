#pragma once
// The disk manager's routines as the host calls them through its stub, in
// the interface's own order (SetCheckpoint stands after GetCheckpoints, its
// host number 7 notwithstanding).
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "common/error.h"
#include "common/file.h"
#include "component/entry/interface_map.h"
#include "component/packets/analyses.h"
#include "component/packets/contexts.h"
#include "component/packets/packet_enums.h"
#include "component/packets/routine_parameters.h"
#include "component/packets/view.h"

namespace DiskManagementEx {

class DiskManagerEx {
 public:
  virtual ~DiskManagerEx() = default;
  virtual Common::Error GetView(View& view, ComputerIdentifier compID) = 0;
  virtual Common::Error Probe(const View& view, boost::shared_ptr<Context>& context) = 0;
  virtual Common::Error Apply(View& view, boost::shared_ptr<Context>& context) = 0;
  virtual Common::Error Analyse(const View& view, boost::shared_ptr<Context>& context,
                                boost::shared_ptr<Analysis>& analysis) = 0;
  virtual Common::Error Refresh(View& view) = 0;
  virtual Common::Error OptimizeCommands(View& view) = 0;
  virtual Common::Error IsRebootRequired(const View& view, RebootMode& mode) = 0;
  virtual Common::Error SetRestoreOptions(const View& view, const RestoreOptions& options) = 0;
  virtual Common::Error GetAvailableOperations(const View& view, Guid id, const std::vector<uint32_t>& operationsIn,
                                               std::vector<uint32_t>& operationsOut) = 0;
  virtual Common::Error GetCheckpoints(const View& view, std::list<Checkpoint>& checkpoints) = 0;
  virtual Common::Error SetCheckpoint(View& view, const std::u16string& description) = 0;
  virtual Common::Error Perform(View& view) = 0;
  virtual Common::Error CheckFileSystem(View& view, boost::shared_ptr<CheckFileSystemContext>& context) = 0;
  virtual Common::Error DefragFileSystem(View& view, boost::shared_ptr<DefragFileSystemContext>& context) = 0;
};

// Gives a volume's file tree to the browsing provider.
class DiskManagerMounter {
 public:
  virtual ~DiskManagerMounter() = default;
  virtual Common::Error Mount(const View& view, const Guid& volume, uint32_t argument,
                              boost::shared_ptr<rio_dir>& root) = 0;
};

class DiskManagerComponent : public DiskManagerEx, public ComponentManagement::Component {};

}  // namespace DiskManagementEx
