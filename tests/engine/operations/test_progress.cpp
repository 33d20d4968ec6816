// The processors' and the backup builder's callbacks forwarding to an
// operation's progress observer, and the proxy in front of an observer that
// may be missing.
#include <gtest/gtest.h>

#include "engine/operations/resizer_progress.h"
#include "engine/operations/simple_operation.h"
#include "tests/engine/operations/operations_testing.h"
#include "common/line_tag.h"
#include "common/trace.h"
#include "engine/model/device.h"
#include "engine/model/portion_lock.h"

namespace {

namespace Ops = Fdisk::Operations;
using Fdisk::NamedVars::VarContainer;
using OperationsTesting::RecordingObserver;

// The error records the trace path delivers, with their levels.
struct ErrorSink {
  // Plain trace text is dropped, but the function is still needed: the sink is registered with its
  // address and RemoveTraceSink is given that same address.
  static void Text(int32_t, uint32_t, uint32_t, const char16_t*) {}
  // The trace takes plain function pointers, so nothing can be captured here and the records have
  // to go into a static member.
  static void Record(int32_t level, const Common::Error* error) { levels.emplace_back(level, error->Code()); }
  static std::vector<std::pair<int32_t, uint32_t>> levels;
};
// The list lives as long as the program, so a test has to clear it before it registers the sink.
std::vector<std::pair<int32_t, uint32_t>> ErrorSink::levels;

TEST(ResizerProgress, ProgressReachesTheObserverAndErrorsOnlyTheTrace) {
  RecordingObserver observer;
  Ops::SetResizerProgress progress(&observer);
  // Four numbers go in, but the observer sees only the first two, here as the pair 3 of 10.
  progress.GetResizerCallback()->Progress(3, 10, 4096, 77);
  EXPECT_EQ(observer.progress, (std::vector<std::pair<uint64_t, uint64_t>>{{3, 10}}));

  ErrorSink::levels.clear();
  // The sink is registered around the one Error call only. The list is compared as a whole below,
  // so another error traced in between would break the comparison.
  Common::AddTraceSink(&ErrorSink::Text, nullptr, &ErrorSink::Record);
  progress.GetResizerCallback()->Error(Common::Error(COMMON_LINE_TAG, 0x70003, u"read"));
  Common::RemoveTraceSink(&ErrorSink::Text);
  EXPECT_EQ(ErrorSink::levels, (std::vector<std::pair<int32_t, uint32_t>>{{3, 0x70003}}));
  // The one entry is still the 3 of 10 from above; the error added neither progress nor an event.
  EXPECT_EQ(observer.progress.size(), 1u);
  EXPECT_TRUE(observer.events.empty());

  // With no observer both callbacks must simply return. There is nothing to compare, so a crash is
  // the only way these lines can fail.
  Ops::SetResizerProgress silent(nullptr);
  silent.GetResizerCallback()->Progress(1, 2, 0, 0);
  silent.GetCommitCallback()->OnImage(0, 7);
}

TEST(ResizerProgress, CommitPhasesBecomeEvents) {
  struct Case {
    int32_t phase;
    int events;
    uint32_t code;
  };
  // The codes run against the phases: phase 0 gives event 9, phase 1 gives event 8, and phase 2
  // gives no event at all.
  for (const Case& c : {Case{0, 1, 9}, Case{1, 1, 8}, Case{2, 0, 0}}) {
    SCOPED_TRACE(c.phase);
    RecordingObserver observer;
    Ops::SetResizerProgress progress(&observer);
    progress.GetCommitCallback()->OnImage(c.phase, 7);
    // This has to be an ASSERT, because the lines below index the first event.
    ASSERT_EQ(static_cast<int>(observer.events.size()), c.events);
    if (c.events == 0) continue;
    EXPECT_EQ(observer.events[0].first, c.code);
    // The 7 given to OnImage travels as the callback id and is the only variable in the event's
    // bag.
    EXPECT_EQ(observer.events[0].second.Get(Ops::kCallbackIdVar), 7u);
    EXPECT_EQ(observer.events[0].second.Size(), 1u);
  }
}

TEST(ResizerProgress, TheFormatCallbackIsPutInOnlyWhenAbsentAndTakenOutOnlyWhileItIsOurs) {
  RecordingObserver observer;
  // An address with no object behind it: it may be compared and stored, but a call through it
  // would crash.
  ResizerCallback* theirs = reinterpret_cast<ResizerCallback*>(0x10);
  VarContainer given;
  (void)given.Set(Ops::kFormatCallbackVar, theirs);
  {
    // The inner block matters, since the callback is taken out when the progress object is
    // destroyed. The bag is changed in place and so must outlive that object.
    Ops::SetResizerProgress progress(&observer, given);
    EXPECT_EQ(given.Get(Ops::kFormatCallbackVar), theirs);
  }
  EXPECT_EQ(given.Get(Ops::kFormatCallbackVar), theirs);

  VarContainer bag;
  {
    Ops::SetResizerProgress progress(&observer, bag);
    ResizerCallback* ours = bag.Get(Ops::kFormatCallbackVar);
    EXPECT_EQ(ours, progress.GetResizerCallback());
    // The pointer found in the bag is a working callback: this single call is the one progress
    // entry counted after the block.
    ours->Progress(1, 4, 0, 0);
  }
  EXPECT_FALSE(bag.Has(Ops::kFormatCallbackVar));
  EXPECT_EQ(observer.progress.size(), 1u);

  // Replaced meanwhile by someone else's: that one stays.
  {
    // The bag is empty again here, so the constructor puts its own callback in. The Set then
    // overwrites it, and the destructor must notice that the stored pointer is no longer its own.
    Ops::SetResizerProgress progress(&observer, bag);
    (void)bag.Set(Ops::kFormatCallbackVar, theirs);
  }
  EXPECT_EQ(bag.Get(Ops::kFormatCallbackVar), theirs);
}

TEST(ObserverProxy, ForwardsToItsTargetAndAnswersForAMissingOne) {
  RecordingObserver target;
  target.lockAnswer = 1;
  const Common::Error error(COMMON_LINE_TAG, 0x120005, u"busy");
  const int bios = 0x80;
  int answer = 0;
  // The structure holds the addresses of the three locals above, so they have to outlive each call
  // that is given it.
  const Fdisk::Callback::DeviceLockErrorInfo lock{&error, &bios, &answer};
  const Fdisk::Callback::VolumeLockErrorInfo volume{};
  const Fdisk::Callback::DeviceIOErrorInfo io{};
  VarContainer data, reply;

  std::unique_ptr<Ops::ObserverProxy> proxy = Ops::ObserverProxy::Create(&target);
  EXPECT_TRUE(proxy->OnDeviceLockError(lock));
  // The answer started as 0, so the 1 shows that the target wrote through the caller's own
  // pointer.
  EXPECT_EQ(answer, 1);
  EXPECT_TRUE(proxy->OnVolumeLockError(volume));
  EXPECT_TRUE(proxy->OnDeviceIOError(io));
  proxy->OnProgress(2, 5);
  EXPECT_EQ(proxy->OnEvent(4, data, reply), 5u);
  // Reached through the progress face too.
  static_cast<Fdisk::ProgressObserver&>(*proxy).OnProgress(3, 5);
  // Each question was put once and must arrive once. The two progress entries are one call on the
  // proxy itself and one through its base class.
  EXPECT_EQ(target.lockQuestions, 1);
  EXPECT_EQ(target.volumeQuestions, 1);
  EXPECT_EQ(target.ioQuestions, 1);
  EXPECT_EQ(target.progress.size(), 2u);
  EXPECT_EQ(target.events.size(), 1u);

  std::unique_ptr<Ops::ObserverProxy> empty = Ops::ObserverProxy::Create(nullptr);
  // With no target each question is answered with false and an event with 0, while progress is
  // dropped. A caller can therefore use the proxy without testing for an observer first.
  EXPECT_FALSE(empty->OnDeviceLockError(lock));
  EXPECT_FALSE(empty->OnVolumeLockError(volume));
  EXPECT_FALSE(empty->OnDeviceIOError(io));
  EXPECT_EQ(empty->OnEvent(4, data, reply), 0u);
  empty->OnProgress(1, 1);

  // An operation built from an observer alone still hands out an observer, but neither of the two
  // lockers.
  Ops::SimpleOperation proxyOnly(&target);
  EXPECT_NE(proxyOnly.GetObserver(), nullptr);
  EXPECT_EQ(proxyOnly.GetGroupLocker(), nullptr);
  EXPECT_EQ(proxyOnly.GetDiskLocker(), nullptr);
}

}  // namespace
