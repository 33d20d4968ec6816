#include "component/diskmanager/commit_progress.h"

#include "api/commandbase/command_descriptions.h"
#include "common/progress.h"
#include "component/codecs/context_from_command.h"
#include "component/diskmanager/view_loading.h"
#include "component/supp/checkpoint_progress.h"

namespace DiskManagementEx {

namespace {

constexpr uint32_t kDescriptionTitle = 1;

void Post(Core::OperationalContext* context, const boost::shared_ptr<Zoapi::View>& view,
          const Zoapi::ViewProgressObserver::CommandStep& step, uint32_t percent, const Optional<Checkpoint>& checkpoint) {
  Core::ProgressRecord record;
  record.SetPercent(step.stepIndex * 100 + percent);
  record.SetState(step.stepCount * 100);
  if (step.command) record.SetText(Zoapi::DescribeCommand(view, *step.command, kDescriptionTitle));
  CheckpointProgress progress;
  progress.number = step.stepIndex;
  progress.total = step.stepCount;
  progress.percent = percent;
  progress.checkpoint = checkpoint;
  SerializeCheckpointProgress(record, progress);
  context->PostProgress(record);
}

}  // namespace

void CommitProgressObserver::OnCommandProgress(const boost::shared_ptr<Zoapi::View>& view, const CommandStep& step,
                                               uint32_t percent) {
  Post(context_, view, step, percent, Optional<Checkpoint>());
}

void CommitProgressObserver::OnCommandStarted(const boost::shared_ptr<Zoapi::View>& view, const CommandStep& step) {
  Checkpoint checkpoint;
  if (view) {
    (void)LoadView(view, checkpoint.Precondition);
    const boost::shared_ptr<Context> context =
        MakeContextFromCommand(ViewPair{checkpoint.Precondition, view}, step.command);
    if (context) checkpoint.Contexts.push_back(context);
  }
  Post(context_, view, step, 0, Optional<Checkpoint>(checkpoint));
}

void CommitProgressObserver::OnVolumeLockError(const Zoapi::VolumeLockErrorRequest& request) {
  if (request.attempts > kLastPatientAttempt && request.answer) *request.answer = 0;
}

void CommitProgressObserver::OnVolumeIOError(const Zoapi::IOErrorRequest& request) {
  if (request.answer) *request.answer = 0;
}

void CommitProgressObserver::OnDeviceIOError(const Zoapi::IOErrorRequest& request) {
  if (request.answer) *request.answer = 0;
}

}  // namespace DiskManagementEx
