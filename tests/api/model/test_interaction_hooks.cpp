// The view's redirectors: every registered observer in order, an observer
// that went away skipped, defaults written before the target answers, and
// the step index of a command list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/model/interaction_hooks.h"

namespace {

using boost::shared_ptr;

class Recorder : public Zoapi::ViewObserver {
 public:
  Recorder(std::vector<std::string>& log, std::string name) : log_(log), name_(std::move(name)) {}
  void OnCommandProgress(const shared_ptr<Zoapi::View>&, const CommandStep& step, uint32_t percent) override {
    log_.push_back(name_ + " progress " + std::to_string(step.stepIndex) + "/" + std::to_string(step.stepCount) +
                   " " + std::to_string(percent));
    if (onProgress) onProgress();
  }
  void OnCommandStarted(const shared_ptr<Zoapi::View>&, const CommandStep& step) override {
    log_.push_back(name_ + " step " + std::to_string(step.stepIndex) + "/" + std::to_string(step.stepCount));
  }
  void OnVolumeLockError(const Zoapi::VolumeLockErrorRequest& request) override {
    if (answer >= 0) *request.answer = static_cast<uint32_t>(answer);
  }
  int answer = -1;
  std::function<void()> onProgress;

 private:
  std::vector<std::string>& log_;
  std::string name_;
};

TEST(NotifyRedirector, AllObserversInRegistrationOrderAndDroppedOnesRemoved) {
  std::vector<std::string> log;
  Zoapi::NotifyRedirector redirector;
  shared_ptr<Recorder> first(new Recorder(log, "first"));
  shared_ptr<Recorder> second(new Recorder(log, "second"));
  redirector.Add(first);
  redirector.Add(second);
  redirector.OnCommandProgress({}, {{}, 0, 2}, 50);
  EXPECT_EQ(log, (std::vector<std::string>{"first progress 0/2 50", "second progress 0/2 50"}));
  log.clear();
  first.reset();
  redirector.OnCommandProgress({}, {{}, 1, 2}, 10);
  EXPECT_EQ(log, (std::vector<std::string>{"second progress 1/2 10"}));
  EXPECT_EQ(redirector.Size(), 1u);
}

TEST(NotifyRedirector, AnObserverDroppedDuringTheSameRequestIsSkipped) {
  std::vector<std::string> log;
  Zoapi::NotifyRedirector redirector;
  shared_ptr<Recorder> first(new Recorder(log, "first"));
  shared_ptr<Recorder> second(new Recorder(log, "second"));
  first->onProgress = [&second] { second.reset(); };
  redirector.Add(first);
  redirector.Add(second);
  EXPECT_NO_THROW(redirector.OnCommandProgress({}, {{}, 0, 1}, 5));
  EXPECT_EQ(log, (std::vector<std::string>{"first progress 0/1 5"}));
}

TEST(NotifyRedirector, WithoutObserversThePresetAnswerStandsAndTheLastWriterWins) {
  Zoapi::NotifyRedirector redirector;
  uint32_t answer = 7;
  const Zoapi::VolumeLockFailure failure;
  redirector.OnVolumeLockError({0, &failure, 1, &answer});
  EXPECT_EQ(answer, 7u);
  std::vector<std::string> log;
  shared_ptr<Recorder> first(new Recorder(log, "first"));
  shared_ptr<Recorder> second(new Recorder(log, "second"));
  first->answer = 1;
  second->answer = 2;
  redirector.Add(first);
  redirector.Add(second);
  redirector.OnVolumeLockError({0, &failure, 1, &answer});
  EXPECT_EQ(answer, 2u);
  redirector.Remove(second.get());
  redirector.OnVolumeLockError({0, &failure, 1, &answer});
  EXPECT_EQ(answer, 1u);
}

TEST(DefaultErrorReplyingRedirector, EachKindGetsItsStoredDefault) {
  Zoapi::InteractionHooksBundle silent;
  const struct {
    uint32_t volumeLock, deviceLock, io;
  } rows[] = {{0, 0, 0}, {2, 2, 0}, {3, 0, 0}};
  for (const auto& row : rows) {
    Zoapi::DefaultErrorReplyingRedirector redirector(&silent, row.volumeLock, row.deviceLock, row.io);
    uint32_t volumeLock = 99, deviceLock = 99, volumeIo = 99, deviceIo = 99;
    const Zoapi::VolumeLockFailure lockFailure;
    const Common::Error error;
    const Zoapi::IOFailure ioFailure{Common::Error(), 1, 5};
    redirector.OnVolumeLockError({0, &lockFailure, 1, &volumeLock});
    redirector.OnDeviceLockError({0, &error, &deviceLock});
    redirector.OnVolumeIOError({0, &ioFailure, &volumeIo});
    redirector.OnDeviceIOError({0, &ioFailure, &deviceIo});
    EXPECT_EQ(volumeLock, row.volumeLock);
    EXPECT_EQ(deviceLock, row.deviceLock);
    EXPECT_EQ(volumeIo, row.io);
    EXPECT_EQ(deviceIo, row.io);
  }
  // A target that answers overwrites the default.
  std::vector<std::string> log;
  Recorder answering(log, "target");
  answering.answer = 1;
  Zoapi::DefaultErrorReplyingRedirector redirector(&answering, 3, 0, 0);
  uint32_t answer = 99;
  const Zoapi::VolumeLockFailure failure;
  redirector.OnVolumeLockError({0, &failure, 1, &answer});
  EXPECT_EQ(answer, 1u);
}

TEST(CommandNotifyRedirector, StepIndexesCountTheStartedSteps) {
  std::vector<std::string> log;
  Recorder view(log, "view");
  Zoapi::CommandNotifyRedirector redirector({}, &view, &view, 3);
  redirector.OnCommandStarted({});
  redirector.OnCommandProgress({}, 40);
  redirector.OnCommandStarted({});
  redirector.OnCommandStarted({});
  redirector.OnCommandProgress({}, 90);
  EXPECT_EQ(log, (std::vector<std::string>{"view step 0/3", "view progress 0/3 40", "view step 1/3",
                                           "view step 2/3", "view progress 2/3 90"}));
  // Hooks pass on without a default of their own.
  uint32_t answer = 5;
  const Zoapi::VolumeLockFailure failure;
  redirector.OnVolumeLockError({0, &failure, 1, &answer});
  EXPECT_EQ(answer, 5u);
}

}  // namespace
