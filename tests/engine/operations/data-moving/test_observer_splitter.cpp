// The observer splitter: progress and events reach the progress target,
// lock and I/O questions the callback target, each with its arguments and
// answer unchanged; a missing target swallows progress and events and
// leaves the questions unanswered.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/base/named_vars.h"
#include "engine/model/device.h"
#include "engine/model/portion_lock.h"
#include "engine/operations/data-moving/observer_splitter.h"
#include "tests/engine/operations/operations_testing.h"

namespace {

using Bag = Fdisk::NamedVars::VarContainer;
namespace Ops = Fdisk::Operations;
using OperationsTesting::RecordingObserver;

const Fdisk::NamedVars::VarKey<int> kAnswer("Answer");

// Writes into the reply, so the caller can see it came through.
class ReplyingObserver : public RecordingObserver {
 public:
  uint32_t OnEvent(uint32_t event, const Bag& data, Bag& reply) override {
    (void)reply.Set(kAnswer, static_cast<int>(event) + 40);
    return RecordingObserver::OnEvent(event, data, reply);
  }
};

TEST(ObserverSplitter, EachHalfGoesToItsTargetAndAMissingTargetSwallowsOrRefuses) {
  struct Row {
    const char* name;
    bool progress;
    bool callbacks;
  };
  const std::vector<Row> rows{
      {"both targets", true, true},
      {"progress only", true, false},
      {"callbacks only", false, true},
      {"neither", false, false},
  };
  int answerField = -7;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ReplyingObserver progress;
    RecordingObserver callbacks;
    callbacks.lockAnswer = 3;
    Ops::ObserverSplitter splitter(row.progress ? &progress : nullptr, row.callbacks ? &callbacks : nullptr);
    // The splitter is the observer an inner operation gets: call it as one.
    Ops::Observer& inner = splitter;

    inner.OnProgress(5, 10);
    Bag data;
    (void)data.Set(kAnswer, 1);
    Bag reply;
    const uint32_t eventAnswer = inner.OnEvent(3, data, reply);

    Fdisk::Callback::DeviceLockErrorInfo lock{};
    lock.answer = &answerField;
    const bool lockAnswered = inner.OnDeviceLockError(lock);
    const bool volumeAnswered = inner.OnVolumeLockError(Fdisk::Callback::VolumeLockErrorInfo{});
    const bool ioAnswered = inner.OnDeviceIOError(Fdisk::Callback::DeviceIOErrorInfo{});

    if (row.progress) {
      EXPECT_EQ(progress.progress, (std::vector<std::pair<uint64_t, uint64_t>>{{5, 10}}));
      ASSERT_EQ(progress.events.size(), 1u);
      EXPECT_EQ(progress.events[0].first, 3u);
      EXPECT_EQ(progress.events[0].second.Get(kAnswer), 1);
      EXPECT_EQ(eventAnswer, progress.eventAnswer);
      EXPECT_EQ(reply.GetOr(kAnswer, 0), 43);
    } else {
      EXPECT_EQ(eventAnswer, 0u);
      EXPECT_FALSE(reply.Has(kAnswer));
    }
    // The progress target never hears a question, nor the callback target progress.
    EXPECT_EQ(progress.lockQuestions + progress.volumeQuestions + progress.ioQuestions, 0);
    EXPECT_TRUE(callbacks.progress.empty());
    EXPECT_TRUE(callbacks.events.empty());
    EXPECT_EQ(lockAnswered, row.callbacks);
    EXPECT_EQ(volumeAnswered, row.callbacks);
    EXPECT_EQ(ioAnswered, row.callbacks);
    EXPECT_EQ(callbacks.lockQuestions, row.callbacks ? 1 : 0);
    EXPECT_EQ(callbacks.volumeQuestions, row.callbacks ? 1 : 0);
    EXPECT_EQ(callbacks.ioQuestions, row.callbacks ? 1 : 0);
    // The request's answer field is the caller's own.
    EXPECT_EQ(answerField, row.callbacks ? 3 : -7);
    answerField = -7;
  }
}

}  // namespace
