// The redirector between an engine operation and a command's observer.
#include <gtest/gtest.h>

#include <atomic>


#include "api/commands/observer_redirector.h"
#include "common/line_tag.h"
#include "engine/model/device.h"
#include "engine/model/portion_lock.h"
#include "engine/platform/simple_disk.h"
#include "hostlibs/meskiv/meskiv.h"
#include "tests/support/command_execution.h"

namespace {

using ExecutionTests::RecordingObserver;
using Zoapi::FdiskOperationObserverRedirector;

// A minimal command to report on: Run does nothing, because these tests call the redirector
// directly and never execute the command.
class NamedCommand : public Zoapi::CommandBase {
 public:
  NamedCommand() : CommandBase(Fdisk::NamedVars::VarContainer()) {}
  const char* GetName() const override { return "Named"; }
  boost::shared_ptr<CommandBase> Clone() const override { return boost::make_shared<NamedCommand>(); }
  void Run(Zoapi::ProviderPtr, Handler) override {}
};

TEST(ObserverRedirector, ProgressBecomesWholePercentages) {
  struct Case {
    uint64_t done, total;
    uint32_t percent;
  };
  // A total of zero counts as finished, fractions are cut off (2 of 3 is 66) and more than the
  // total stays at 100. The rows near 1ull << 63 would overflow 64 bits if done were simply
  // multiplied by 100.
  const Case cases[] = {{0, 0, 100},  {5, 0, 100},  {1, 3, 33},   {2, 3, 66},
                        {7, 7, 100},  {9, 7, 100},  {0, 10, 0},   {(1ull << 63) + 1, 1ull << 63, 100},
                        {1ull << 63, ~0ull, 50}};
  for (const Case& c : cases) EXPECT_EQ(FdiskOperationObserverRedirector::Percent(c.done, c.total), c.percent);

  RecordingObserver observer;
  auto command = boost::make_shared<NamedCommand>();
  FdiskOperationObserverRedirector redirector(command, &observer);
  redirector.OnProgress(1, 4);
  redirector.NotifyStepStarted();
  Fdisk::NamedVars::VarContainer data, reply;
  // An engine event gets the answer 0, leaves the reply bag empty and adds nothing to what the
  // observer heard.
  EXPECT_EQ(redirector.OnEvent(7, data, reply), 0u);
  EXPECT_EQ(observer.heard, (std::vector<std::string>{"progress", "started"}));
  EXPECT_EQ(observer.percents, std::vector<uint32_t>{25});
  // Compares pointers, so the reporter has to be the command handed to the constructor and not a
  // new clone.
  EXPECT_EQ(observer.reporters[0], command);
  EXPECT_TRUE(reply.Empty());
}

// reply -1 leaves the preset untouched; answer -1 means no answer.
struct ReplyCase {
  int reply;
  int answer;
};

TEST(ObserverRedirector, HookRepliesBecomeEngineAnswers) {
  // The untouched preset gives the same answer as reply 2, namely 3. Replies 3 and 9 are outside a
  // device's range, so they count as no answer.
  const ReplyCase deviceLock[] = {{-1, 3}, {0, 0}, {1, 4}, {2, 3}, {3, -1}, {9, -1}};
  // A volume question knows one reply more than a device question: 3 becomes 5, and the first
  // invalid reply is 4.
  const ReplyCase volumeLock[] = {{-1, 3}, {0, 0}, {1, 4}, {2, 3}, {3, 5}, {4, -1}};
  // For I/O errors an untouched preset acts like reply 0, not 2 as for the locks, and the numbers
  // are translated differently: 2 becomes 1 and 3 becomes 2.
  const ReplyCase deviceIO[] = {{-1, 0}, {0, 0}, {1, 4}, {2, 1}, {3, 2}, {4, -1}};
  const Common::Error error(COMMON_LINE_TAG, 0x100403, u"busy");
  for (const ReplyCase& c : deviceLock) {
    RecordingObserver observer;
    observer.deviceLock = [&](uint32_t* reply) {
      if (c.reply >= 0) *reply = static_cast<uint32_t>(c.reply);
    };
    FdiskOperationObserverRedirector redirector(boost::make_shared<NamedCommand>(), &observer);
    const int bios = 0x80;
    // 77 is not an answer in any of the tables, so finding it afterwards proves that an unanswered
    // question left the caller's variable alone.
    int answer = 77;
    const bool answered = redirector.OnDeviceLockError({&error, &bios, &answer});
    EXPECT_EQ(answered, c.answer >= 0) << c.reply;
    EXPECT_EQ(answer, c.answer >= 0 ? c.answer : 77) << c.reply;
  }
  for (const ReplyCase& c : volumeLock) {
    RecordingObserver observer;
    observer.volumeLock = [&](uint32_t* reply) {
      if (c.reply >= 0) *reply = static_cast<uint32_t>(c.reply);
    };
    FdiskOperationObserverRedirector redirector(boost::make_shared<NamedCommand>(), &observer);
    const std::string description = "volume";
    uint32_t answer = 77;
    // The null is the optional list of lockers, so this also covers a question that comes without
    // one.
    const bool answered = redirector.OnVolumeLockError({&error, &description, nullptr, 1, &answer});
    EXPECT_EQ(answered, c.answer >= 0) << c.reply;
    EXPECT_EQ(answer, c.answer >= 0 ? static_cast<uint32_t>(c.answer) : 77u) << c.reply;
  }
  for (const ReplyCase& c : deviceIO) {
    RecordingObserver observer;
    observer.deviceIO = [&](const Zoapi::IOErrorRequest& request) {
      if (c.reply >= 0) *request.answer = static_cast<uint32_t>(c.reply);
    };
    FdiskOperationObserverRedirector redirector(boost::make_shared<NamedCommand>(), &observer);
    const int bios = 0x81;
    uint32_t answer = 77;
    const bool answered = redirector.OnDeviceIOError({&error, &bios, 12, Fdisk::DiskOp::Read, &answer});
    EXPECT_EQ(answered, c.answer >= 0) << c.reply;
    EXPECT_EQ(answer, c.answer >= 0 ? static_cast<uint32_t>(c.answer) : 77u) << c.reply;
  }
}

TEST(ObserverRedirector, NoReplyGivesTheFromNowOnLockAnswer) {
  const Common::Error error(COMMON_LINE_TAG, 0x100403, u"busy");
  // 0 to 15 takes in the valid replies of both kinds and a run of invalid ones.
  for (uint32_t reply = 0; reply < 16; ++reply) {
    RecordingObserver observer;
    observer.deviceLock = [&](uint32_t* r) { *r = reply; };
    observer.volumeLock = [&](uint32_t* r) { *r = reply; };
    FdiskOperationObserverRedirector redirector(boost::make_shared<NamedCommand>(), &observer);
    const int bios = 0x80;
    int deviceAnswer = 0;
    uint32_t volumeAnswer = 0;
    const std::string description = "volume";
    redirector.OnDeviceLockError({&error, &bios, &deviceAnswer});
    redirector.OnVolumeLockError({&error, &description, nullptr, 1, &volumeAnswer});
    // The answers start at 0, so a reply that leaves the question unanswered passes as well; what
    // must not appear is 2.
    EXPECT_NE(deviceAnswer, 2) << reply;
    EXPECT_NE(volumeAnswer, 2u) << reply;
  }
}

TEST(ObserverRedirector, RequestsCarryTheQuestionsDetails) {
  const Common::Error error(COMMON_LINE_TAG, 0x10040A, u"read");
  RecordingObserver observer;
  std::vector<uint32_t> accesses;
  observer.deviceIO = [&](const Zoapi::IOErrorRequest& request) {
    // The engine's operation is turned into the API's access number: Write is 2, Read is 1 and
    // Flush is 0, in the order of the loop below.
    accesses.push_back(request.failure->access);
    EXPECT_EQ(request.failure->sector, 4242u);
    EXPECT_EQ(request.failure->error.Code(), 0x10040Au);
    EXPECT_EQ(request.passed, 0x82u);
  };
  FdiskOperationObserverRedirector redirector(boost::make_shared<NamedCommand>(), &observer);
  const int bios = 0x82;
  uint32_t answer = 0;
  for (Fdisk::DiskOp op : {Fdisk::DiskOp::Write, Fdisk::DiskOp::Read, Fdisk::DiskOp::Flush})
    redirector.OnDeviceIOError({&error, &bios, 4242, op, &answer});
  EXPECT_EQ(accesses, (std::vector<uint32_t>{2, 1, 0}));

  // One locker entry with two names, which should reach the request as one entry whose list has
  // size 2.
  Fdisk::Volume::Lockers lockers{{7, {u"a", u"b"}}};
  observer.volumeLock = [](uint32_t*) {};
  uint32_t attempts = 0;
  size_t names = 0;
  // RecordingObserver's volumeLock hook receives just the reply pointer, so the whole method is
  // overridden to see the request.
  struct VolumeObserver : RecordingObserver {
    uint32_t* attempts;
    size_t* names;
    void OnVolumeLockError(const Zoapi::VolumeLockErrorRequest& request) override {
      *attempts = request.attempts;
      *names = request.failure->entries.front().names.size();
    }
  } volumeObserver;
  // Results leave through pointers because a local class cannot use the enclosing function's
  // automatic variables.
  volumeObserver.attempts = &attempts;
  volumeObserver.names = &names;
  FdiskOperationObserverRedirector second(boost::make_shared<NamedCommand>(), &volumeObserver);
  const std::string description = "volume";
  second.OnVolumeLockError({&error, &description, &lockers, 3, &answer});
  EXPECT_EQ(attempts, 3u);
  EXPECT_EQ(names, 2u);
}

TEST(ObserverRedirector, TheTenthDeviceLockQuestionOfOneDeviceGivesUp) {
  const Common::Error error(COMMON_LINE_TAG, 0x100403, u"busy");
  RecordingObserver observer;
  FdiskOperationObserverRedirector redirector(boost::make_shared<NamedCommand>(), &observer);
  const int first = 0x80, second = 0x81;
  std::vector<int> answers;
  for (int i = 0; i < 10; ++i) {
    int answer = 77;
    // The tenth question still returns true: giving up is an answer, not a missing one.
    EXPECT_TRUE(redirector.OnDeviceLockError({&error, &first, &answer}));
    answers.push_back(answer);
  }
  // Nine times the preset's answer 3, then 0, which is the answer that hook reply 0 gives.
  EXPECT_EQ(answers, (std::vector<int>{3, 3, 3, 3, 3, 3, 3, 3, 3, 0}));
  // The tenth question is settled by the redirector itself, so the observer hears nine.
  EXPECT_EQ(std::count(observer.heard.begin(), observer.heard.end(), "device-lock"), 9);
  int other = 77;
  redirector.OnDeviceLockError({&error, &second, &other});
  EXPECT_EQ(other, 3);  // counted per device
  // A new run starts counting again.
  FdiskOperationObserverRedirector next(boost::make_shared<NamedCommand>(), &observer);
  int again = 77;
  next.OnDeviceLockError({&error, &first, &again});
  // The same observer and device number start from 3 again, so the count belongs to the redirector
  // and not to either of them.
  EXPECT_EQ(again, 3);
}

TEST(ObserverRedirector, DroppingTheRedirectorReleasesTheClone) {
  RecordingObserver observer;
  auto command = boost::make_shared<NamedCommand>();
  {
    FdiskOperationObserverRedirector redirector(command, &observer);
    // One reference is the test's and one the redirector's; more would mean that the redirector
    // keeps a second one somewhere.
    EXPECT_EQ(command.use_count(), 2);
  }
  EXPECT_EQ(command.use_count(), 1);
}

// Atomic, so the count stays right even if the host delivers from another thread.
std::atomic<int> g_delivered{0};
void CountEvents(const frostap_message*, void*) { ++g_delivered; }

TEST(ObserverRedirector, HeldHostCallbacksAreDeliveredOnRelease) {
  HostServices::RegisterFrostapCallback(&CountEvents, nullptr);
  // Two entries for one event: the second stays zeroed, and one delivery is expected in the end.
  frostap_message messages[2] = {};
  messages[0].type = 5;
  g_delivered = 0;
  // Between hold and release a fired event must be kept, neither delivered at once nor lost: the
  // count is 0 before the release and 1 after it.
  Zoapi::HoldCallbacks();
  MeskivFireFrostapEvents(messages);
  EXPECT_EQ(g_delivered.load(), 0);
  Zoapi::ReleaseCallbacks();
  // Unregistered before the final check, so the callback does not stay behind for other tests;
  // delivery has to be complete by this point.
  HostServices::UnregisterFrostapCallback(&CountEvents);
  EXPECT_EQ(g_delivered.load(), 1);
}

}  // namespace
