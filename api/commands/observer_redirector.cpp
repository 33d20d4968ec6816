#include "api/commands/observer_redirector.h"

#include "api/commandbase/command_base.h"
#include "api/model/interaction_hooks.h"
#include "engine/model/device.h"
#include "engine/model/portion_lock.h"
#include "engine/platform/simple_disk.h"
#include "hostlibs/meskiv/meskiv.h"

namespace Zoapi {
namespace {

// Hook replies to engine answers; -1 leaves the question to the next
// observer. No reply maps to the engine's "from now on" answer 2 for the
// locks, so one client choice never silences later questions.
constexpr int kNoAnswer = -1;
constexpr int kDeviceLockAnswers[] = {0, 4, 3};
constexpr int kVolumeLockAnswers[] = {0, 4, 3, 5};
constexpr int kDeviceIOAnswers[] = {0, 4, 1, 2};

template <size_t N>
int AnswerFor(const int (&table)[N], uint32_t reply) {
  return reply < N ? table[reply] : kNoAnswer;
}

}  // namespace

void FdiskOperationObserverRedirector::NotifyStepStarted() { observer_->OnCommandStarted(command_); }

void FdiskOperationObserverRedirector::NotifyProgress(uint32_t percent) { observer_->OnCommandProgress(command_, percent); }

uint32_t FdiskOperationObserverRedirector::Percent(uint64_t done, uint64_t total) noexcept {
  if (total == 0 || done >= total) return 100;
  return static_cast<uint32_t>(static_cast<double>(done) / static_cast<double>(total) * 100.0);
}

void FdiskOperationObserverRedirector::OnProgress(uint64_t done, uint64_t total) {
  NotifyProgress(Percent(done, total));
}

bool FdiskOperationObserverRedirector::OnDeviceLockError(const Fdisk::Callback::DeviceLockErrorInfo& info) {
  if (++deviceLockQuestions_[info.biosNumber] >= kDeviceLockQuestionLimit) {
    *info.answer = 0;
    return true;
  }
  const Common::Error error = info.error ? *info.error : Common::Error();
  uint32_t reply = 2;
  DeviceLockErrorRequest request{info.biosNumber ? static_cast<uint32_t>(*info.biosNumber) : 0, &error, &reply};
  observer_->OnDeviceLockError(request);
  const int answer = AnswerFor(kDeviceLockAnswers, reply);
  if (answer == kNoAnswer) return false;
  *info.answer = answer;
  return true;
}

bool FdiskOperationObserverRedirector::OnVolumeLockError(const Fdisk::Callback::VolumeLockErrorInfo& info) {
  VolumeLockFailure failure;
  if (info.error) failure.error = *info.error;
  if (info.lockers) {
    for (const auto& locker : *info.lockers) failure.entries.push_back(VolumeLockFailure::Entry{locker.second});
  }
  uint32_t reply = 2;
  VolumeLockErrorRequest request{0, &failure, info.attempt, &reply};
  observer_->OnVolumeLockError(request);
  const int answer = AnswerFor(kVolumeLockAnswers, reply);
  if (answer == kNoAnswer) return false;
  *info.answer = static_cast<uint32_t>(answer);
  return true;
}

bool FdiskOperationObserverRedirector::OnDeviceIOError(const Fdisk::Callback::DeviceIOErrorInfo& info) {
  IOFailure failure;
  if (info.error) failure.error = *info.error;
  failure.access = info.op == Fdisk::DiskOp::Read ? 1 : info.op == Fdisk::DiskOp::Write ? 2 : 0;
  failure.sector = info.sector;
  uint32_t reply = 0;
  IOErrorRequest request{info.biosNumber ? static_cast<uint32_t>(*info.biosNumber) : 0, &failure, &reply};
  observer_->OnDeviceIOError(request);
  const int answer = AnswerFor(kDeviceIOAnswers, reply);
  if (answer == kNoAnswer) return false;
  *info.answer = static_cast<uint32_t>(answer);
  return true;
}

void HoldCallbacks() { HostServices::HoldCallbacks(); }

void ReleaseCallbacks() { HostServices::ReleaseCallbacks(); }

}  // namespace Zoapi
