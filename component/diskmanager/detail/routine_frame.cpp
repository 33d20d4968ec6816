#include "component/diskmanager/detail/routine_frame.h"

#include "api/view/api_error.h"
#include "common/trace.h"
#include "component/facade/error_translation.h"
#include "component/facade/facade_errors.h"

namespace DiskManagementEx {
namespace Detail {

void TraceStart(const char16_t* text) { Common::Trace(kFacadeDebugLevel, kFacadeTraceComponent, 0, text); }

void TraceIfError(const Common::Error& error) {
  if (error.Failed()) Common::TraceError(kFacadeDebugLevel, error);
}

Common::Error WithReason(uint64_t lineTag, uint32_t code, const char16_t* text, const Common::Error& caught) {
  Common::Error own(lineTag, code, text);
  own.SetReason(caught);
  return own;
}

Common::Error Translated(uint64_t lineTag, uint32_t code, const char16_t* text, const Common::Error& caught,
                         bool returnCode) {
  const Common::Error own =
      returnCode ? Common::MakeReturnCodeError(lineTag, code, text) : Common::Error(lineTag, code, text);
  return TranslateError(own, caught);
}

bool IsCanceled(const Common::Error& caught) { return Zoapi::ChainHasCode(caught, RoutineCodes::kApiCanceled); }

Common::Error CanceledError(uint64_t lineTag) {
  return Common::MakeReturnCodeError(lineTag, RoutineCodes::kTaskCanceled, u"The running task has been canceled.");
}

}  // namespace Detail
}  // namespace DiskManagementEx
