// The archive commands the host queues on a view it was handed: applied to
// a copy of the view as "Apply" applies an operation's commands, so that
// "Perform" commits them with everything queued before.
#include <memory>
#include <string>

#include "api/commands/macro.h"
#include "api/commands/symbol.h"
#include "api/serialization/command_serializer.h"
#include "api/view/command_application.h"
#include "api/view/view.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "component/diskmanager/disk_manager_local.h"
#include "component/facade/facade_errors.h"

namespace DiskManagementEx {

Common::Error DiskManagerLocal::QueueArchiveCommands(const std::string& viewId, const std::string& script,
                                                     std::string& queuedViewId) {
  try {
    OperationGuard lock(operationLock_);
    const Zoapi::Symbol asked = Zoapi::Symbol::FromText(viewId);
    // A view the host was never handed is made anew, and knows none of the
    // identifiers the script names: its commands fail on them.
    if (asked.IsNull())
      return Common::Error(COMMON_LINE_TAG, Codes::kInvalidParameters, Common::Msg(Messages::kInvalidParameters));
    View record;
    record.ID = asked.GetGuid();
    const boost::shared_ptr<Zoapi::View> copy = views_.GetOrCreate(record)->Rebuild();
    const std::unique_ptr<Zoapi::Commands::Macro> macro = Zoapi::Serialization::DeserializeMacro(script);
    bool volatile cancel = false;
    Zoapi::CommandObserver quiet;
    for (const Zoapi::CommandPtr& command : macro->GetCommands())
      if (command) (void)Zoapi::ApplyCommandChecked(*copy, command, &cancel, quiet);
    views_.Store(copy);
    queuedViewId = copy->GetId().ToText();
    return Common::NoError;
  } catch (const Common::Error& error) {
    return error;
  }
}

}  // namespace DiskManagementEx
