// Probing, applying and analysing one operation context on a view. Apply
// works on a copy that is cached only once every command has run on it.
#include "api/view/command_application.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/progress.h"
#include "common/trace.h"
#include "component/analysis/operation_analyzers.h"
#include "component/diskmanager/commit_progress.h"
#include "component/diskmanager/detail/routine_frame.h"
#include "component/diskmanager/disk_manager_local.h"
#include "component/diskmanager/view_loading.h"
#include "component/facade/error_translation.h"
#include "component/facade/facade_errors.h"
#include "component/facade/facade_utils.h"

namespace DiskManagementEx {

namespace {

constexpr int32_t kWarningLevel = 3;

}  // namespace

Core::OperationalContext& Detail::RequireOperationalContext() {
  Core::OperationalContext* context = Core::OperationalContextAccessor::Instance().GetOperationalContext();
  if (!context)
    throw Common::Error(COMMON_LINE_TAG, Codes::kInvalidParameters, Common::Msg(Messages::kInvalidParameters));
  return *context;
}

void ProbeContext(const ContextCodec& codecs, const ViewPair& pair, Context& context) {
  CommandList commands = codecs.Encode(pair, context);
  // An empty entry stands for an operation with nothing to run (opening the
  // local computer); the codec decodes it as it is.
  for (boost::shared_ptr<Zoapi::CommandBase>& command : commands) {
    if (!command) continue;
    boost::shared_ptr<Zoapi::CommandBase> copy = command->Clone();
    Zoapi::ProbeCommand(*pair.view, copy);
    command = copy;
  }
  codecs.Decode(pair, commands, context);
}

Common::Error DiskManagerLocal::Probe(const View& record, boost::shared_ptr<Context>& context) {
  Detail::TraceStart(u"Executing operation");
  try {
    OperationGuard lock(operationLock_);
    RequireNotNull(context, COMMON_LINE_TAG);
    // The codecs take a changeable record; the host's stays as it was.
    View working = record;
    ProbeContext(codecs_, ViewPair{working, views_.GetOrCreate(record)}, *context);
    return Common::Error();
  } catch (const Common::Error& caught) {
    return Detail::Translated(COMMON_LINE_TAG, Detail::RoutineCodes::kProbeFailed, u"Probe has failed.", caught, true);
  }
}

Common::Error DiskManagerLocal::Apply(View& record, boost::shared_ptr<Context>& context) {
  Detail::TraceStart(u"Executing operation");
  try {
    OperationGuard lock(operationLock_);
    CancelHandler handler(&Detail::RequireOperationalContext());
    RequireNotNull(context, COMMON_LINE_TAG);
    const boost::shared_ptr<Zoapi::View> copy = views_.GetOrCreate(record)->Rebuild();
    // Codecs and decoding see the record as the copy's; the host's record
    // changes only after everything ran.
    View working = record;
    const ViewPair pair{working, copy};
    CommandList commands = codecs_.Encode(pair, *context);
    Zoapi::CommandObserver quiet;
    for (boost::shared_ptr<Zoapi::CommandBase>& command : commands) {
      if (!command) continue;
      command = Zoapi::ApplyCommandChecked(*copy, command, handler.Flag(), quiet);
    }
    codecs_.Decode(pair, commands, *context);
    views_.Store(copy);
    (void)LoadView(copy, working);
    SerializeView(copy, working.Script);
    record = working;
    return Common::Error();
  } catch (const Common::Error& caught) {
    if (Detail::IsCanceled(caught)) return Detail::CanceledError(COMMON_LINE_TAG);
    const Common::Error warning =
        Detail::Translated(COMMON_LINE_TAG, Detail::RoutineCodes::kApplyFailed, u"Applying has failed.", caught);
    if (!HasBusyError(warning)) Common::TraceError(kWarningLevel, warning);
    return Detail::Translated(COMMON_LINE_TAG, Detail::RoutineCodes::kApplyFailed, u"Applying has failed.", caught, true);
  }
}

Common::Error DiskManagerLocal::Analyse(const View& record, boost::shared_ptr<Context>& context,
                                        boost::shared_ptr<Analysis>& analysis) {
  try {
    OperationGuard lock(operationLock_);
    CancelHandler handler(&Detail::RequireOperationalContext());
    RequireNotNull(context, COMMON_LINE_TAG);
    RequireNotNull(analysis, COMMON_LINE_TAG);
    const boost::shared_ptr<Zoapi::View> copy = views_.GetOrCreate(record)->Rebuild();
    View working = record;
    AnalyzeOperation(ViewPair{working, copy}, context, analysis, handler.Flag());
    return Common::Error();
  } catch (const Common::Error& caught) {
    if (Detail::IsCanceled(caught)) return Detail::CanceledError(COMMON_LINE_TAG);
    const Common::Error result =
        Detail::Translated(COMMON_LINE_TAG, Detail::RoutineCodes::kAnalyseFailed, u"Analyzing has failed.", caught);
    Detail::TraceIfError(result);
    return result;
  }
}

}  // namespace DiskManagementEx
