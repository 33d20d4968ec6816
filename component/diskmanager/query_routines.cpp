// The questions the host asks about a view before it offers or commits
// operations; none of them stores a view or writes the record.
#include <iterator>

#include "api/view/commit.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "component/codecs/context_from_command.h"
#include "component/diskmanager/detail/routine_frame.h"
#include "component/diskmanager/disk_manager_local.h"
#include "component/diskmanager/view_loading.h"
#include "component/facade/facade_errors.h"
#include "component/facade/facade_utils.h"
#include "component/supp/context_factory.h"

namespace DiskManagementEx {

namespace {

struct RebootRow {
  uint32_t state;
  RebootMode mode;
};

// Searched in this order.
constexpr RebootRow kRebootModes[] = {
    {0, NOT_NEEDED}, {2, NEEDED_AFTER}, {3, NEEDED_AFTER_MANDATORY}, {1, NEEDED_BEFORE}, {4, NEEDED_SHUTDOWN},
};

RebootMode ModeOfState(uint32_t state) {
  for (const RebootRow& row : kRebootModes)
    if (row.state == state) return row.mode;
  throw Common::Error(COMMON_LINE_TAG, Codes::kNoTableEntry, Common::Msg(Messages::kNoTableEntry));
}

}  // namespace

Common::Error DiskManagerLocal::GetAvailableOperations(const View& record, Guid id,
                                                       const std::vector<uint32_t>& operationsIn,
                                                       std::vector<uint32_t>& operationsOut) {
  try {
    OperationGuard lock(operationLock_);
    const boost::shared_ptr<Zoapi::View> view = views_.GetOrCreate(record);
    const boost::shared_ptr<Supp::ContextFactory> factory = Supp::ContextFactory::Create(GetCallerVersion());
    View working = record;
    for (const uint32_t code : operationsIn) {
      // An operation that cannot be made or fails on the view is simply not
      // offered.
      try {
        const boost::shared_ptr<Context> context = factory->CreateForObject(code, id);
        RequireNotNull(context, COMMON_LINE_TAG);
        ProbeContext(codecs_, ViewPair{working, view}, *context);
        operationsOut.push_back(code);
      } catch (const Common::Error&) {
      }
    }
    return Common::Error();
  } catch (const Common::Error& caught) {
    const Common::Error result = Detail::Translated(COMMON_LINE_TAG, Detail::RoutineCodes::kAvailableFailed,
                                                    u"Cannot get the list of available operations.", caught);
    Detail::TraceIfError(result);
    return result;
  }
}

Common::Error DiskManagerLocal::GetCheckpoints(const View& record, std::list<Checkpoint>& checkpoints) {
  try {
    OperationGuard lock(operationLock_);
    const boost::shared_ptr<Zoapi::View> copy = views_.GetOrCreate(record)->Rebuild();
    for (const Zoapi::RebootCheck& entry : Zoapi::CheckRebootNecessity(*copy)) {
      Checkpoint checkpoint;
      (void)LoadView(entry.before, checkpoint.Precondition);
      const boost::shared_ptr<Context> context =
          MakeContextFromCommand(ViewPair{checkpoint.Precondition, entry.before}, entry.command);
      if (!context) continue;
      checkpoint.Contexts.push_back(context);
      checkpoint.RebootRequired = ModeOfState(entry.state);
      checkpoints.push_back(checkpoint);
    }
    return Common::Error();
  } catch (const Common::Error& caught) {
    const Common::Error result = Detail::Translated(COMMON_LINE_TAG, Detail::RoutineCodes::kCheckpointsFailed,
                                                    u"Failed to get the list of pending operations.", caught);
    Detail::TraceIfError(result);
    return result;
  }
}

Common::Error DiskManagerLocal::IsRebootRequired(const View& record, RebootMode& mode) {
  try {
    OperationGuard lock(operationLock_);
    const boost::shared_ptr<Zoapi::View> copy = views_.GetOrCreate(record)->Rebuild();
    // The host only learns whether to restart first, whatever the kind.
    mode = Zoapi::IsRebootNecessary(*copy) ? NEEDED_BEFORE : NOT_NEEDED;
    return Common::Error();
  } catch (const Common::Error& caught) {
    Detail::TraceIfError(caught);
    return caught;
  }
}

}  // namespace DiskManagementEx
