#pragma once
// Refreshing the host's view record from the API view the cache holds: its
// identifier, the record of the view's local computer (Target) and that of
// the archive computer the record names (Source).
#include <boost/shared_ptr.hpp>

#include "api/model/computer.h"
#include "api/view/view.h"
#include "common/error.h"
#include "component/packets/view.h"

namespace DiskManagementEx {

// No error, or 0x950008 "Failed to load View." with the failure as reason;
// what was written before the failure stays written.
Common::Error LoadView(const boost::shared_ptr<Zoapi::View>& view, View& record);
// LoadView after the "Creating view" trace, for a view just made.
Common::Error CreateView(const boost::shared_ptr<Zoapi::View>& view, View& record);

void LoadTargetComputer(const boost::shared_ptr<Zoapi::View>& view, View& record);
// With several archive computers of the record's source identifier the last
// wins; with none, Source keeps what it held.
void LoadSourceComputer(const boost::shared_ptr<Zoapi::View>& view, View& record);

// `output` is pointed at a new record; holders of the old one see no change.
void BuildComputer(const boost::shared_ptr<const Zoapi::Computer>& computer, boost::shared_ptr<Computer>& output);
void LoadComputerOperatingSystems(const boost::shared_ptr<const Zoapi::Computer>& computer,
                                  const boost::shared_ptr<Computer>& record);
void LoadComputerGroups(const boost::shared_ptr<const Zoapi::Computer>& computer, const boost::shared_ptr<Computer>& record);

}  // namespace DiskManagementEx
