// The routines that hand out and renew views: each changed view is a copy
// with its own identifier, cached beside the view it came from.
#include "api/view/command_application.h"
#include "api/view/executor.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "component/diskmanager/detail/routine_frame.h"
#include "component/diskmanager/disk_manager_local.h"
#include "component/diskmanager/view_loading.h"
#include "component/facade/facade_errors.h"
#include "component/facade/facade_utils.h"

namespace DiskManagementEx {

namespace {

bool NamesLocalMachine(const ComputerIdentifier& id) {
  const Guid none;
  return id.ID == none && id.ArchiveUri.empty() && id.LoginCredentials.userName.empty() &&
         id.LoginCredentials.password.empty() && id.SliceID == none;
}

}  // namespace

Common::Error DiskManagerLocal::GetView(View& record, ComputerIdentifier compID) {
  Detail::TraceStart(u"Getting Disk Manager state");
  try {
    boost::shared_ptr<Zoapi::View> view;
    {
      OperationGuard lock(operationLock_);
      if (NamesLocalMachine(compID)) {
        view = executor_->CreateView(false);
        (void)Zoapi::EnsureLocalComputer(*view);
        const Common::Error loaded = CreateView(view, record);
        if (loaded.Failed()) throw loaded;
      } else if (!compID.ArchiveUri.empty()) {
        view = executor_->CreateView(false);
        record = View();
        record.ID = view->GetId().GetGuid();
      } else {
        // Some other machine, but no archive to open it from: nothing to view.
        throw Common::Error(COMMON_LINE_TAG, Codes::kInvalidParameters, Common::Msg(Messages::kInvalidParameters));
      }
      SerializeView(view, record.Script);
    }
    views_.Store(view);
    return Common::Error();
  } catch (const Common::Error& caught) {
    record = View();
    const Common::Error result =
        Detail::WithReason(COMMON_LINE_TAG, Detail::RoutineCodes::kCreateViewFailed, u"Failed to create View.", caught);
    Detail::TraceIfError(result);
    return result;
  }
}

Common::Error DiskManagerLocal::Refresh(View& record) {
  try {
    OperationGuard lock(operationLock_);
    const boost::shared_ptr<Zoapi::View> copy = views_.GetOrCreate(record)->Rebuild();
    Zoapi::RefreshView(*copy);
    views_.Store(copy);
    (void)LoadView(copy, record);
    SerializeView(copy, record.Script);
    return Common::Error();
  } catch (const Common::Error& caught) {
    const Common::Error result = Detail::Translated(COMMON_LINE_TAG, Detail::RoutineCodes::kRefreshFailed,
                                                    u"Cannot refresh Disk Manager view.", caught);
    Detail::TraceIfError(result);
    return result;
  }
}

Common::Error DiskManagerLocal::OptimizeCommands(View& record) {
  try {
    OperationGuard lock(operationLock_);
    const boost::shared_ptr<Zoapi::View> copy = views_.GetOrCreate(record)->Rebuild();
    copy->OptimizeCommands();
    (void)LoadView(copy, record);
    SerializeView(copy, record.Script);
    views_.Store(copy);
    return Common::Error();
  } catch (const Common::Error& caught) {
    const Common::Error result =
        Detail::Translated(COMMON_LINE_TAG, Detail::RoutineCodes::kLoadViewFailed, u"Failed to load View.", caught);
    Detail::TraceIfError(result);
    return result;
  }
}

}  // namespace DiskManagementEx
