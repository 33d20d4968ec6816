#include "component/diskmanager/cancel_handler.h"

namespace DiskManagementEx {

CancelHandler::CancelHandler(Core::OperationalContext* context) : context_(context) { context_->SetHandler(this); }

CancelHandler::~CancelHandler() { context_->SetHandler(nullptr); }

Common::Error CancelHandler::Cancel() {
  Common::RequestCancel(&flag_);
  return Common::Error();
}

}  // namespace DiskManagementEx
