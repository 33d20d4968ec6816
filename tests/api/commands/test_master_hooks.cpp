// Commands with the engine master: the engine's questions reach the
// command's observer through the master on the calling thread, a device
// lock that never succeeds gives up, and the real stage refuses the
// operations that are not built yet without leaving anything registered.
#include <gtest/gtest.h>

#include "api/commands/commands.h"
#include "common/line_tag.h"
#include "engine/core/master.h"
#include "engine/model/device.h"
#include "engine/model/portion_lock.h"
#include "tests/support/command_execution.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/fakes/fake_lockable_disk.h"
#include "tests/fakes/fake_platform_computer.h"

namespace {

using ExecutionTests::ChainOf;
using ExecutionTests::RecordingObserver;
using Fdisk::NamedVars::VarContainer;
namespace C = Zoapi::Commands;

class MasterHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    // Drops a master left by an earlier test, so the one fetched next starts without its state.
    Fdisk::DestroyMaster();
    master = Fdisk::GetMaster();
    ASSERT_NE(master, nullptr);
    // The stage keeps a plain pointer to the script. Members are destroyed in reverse order, so
    // the script, declared before the stage, outlives it.
    stage->fakeOperations = &script;
  }
  void TearDown() override { Fdisk::DestroyMaster(); }

  // Takes the stage as a parameter so that a test can run a command on the real stage with the
  // same mapping, flag and observer.
  Zoapi::ProviderPtr Provider(const Fdisk::WiseObject<Fdisk::Stage>& on) {
    return Zoapi::DefaultCommandExecutionDataProvider::Create(on, &mapping, &cancel, &observer);
  }
  Zoapi::ProviderPtr Provider() { return Provider(Fdisk::WiseObject<Fdisk::Stage>(stage)); }

  // Nobody answers: the question keeps the preset and no hook hears it.
  bool NobodyRegistered() {
    const Common::Error error(COMMON_LINE_TAG, 0x120005, u"busy");
    const int bios = 0x80;
    int answer = 0;
    // The hook count is compared before and after, since a finished command has usually left
    // entries in heard. With no listener the call returns false and the answer stays at 0.
    const size_t heard = observer.heard.size();
    const bool answered = master->GetCallbacks().OnDeviceLockError({&error, &bios, &answer});
    return !answered && answer == 0 && observer.heard.size() == heard;
  }

  // Declared first and so destroyed last; TearDown destroys the master while this platform is
  // still in place.
  Fakes::ScopedFakeLocalPlatform localPlatform;
  Fdisk::Master* master = nullptr;
  Fakes::OperationScript script;
  Fdisk::WiseObject<StageTests::TestStage> stage = StageTests::MakeTestStage();
  Zoapi::SymbolMapping mapping = ExecutionTests::NewMapping();
  bool volatile cancel = false;
  RecordingObserver observer;
};

TEST_F(MasterHooks, EngineQuestionsReachTheHooksThroughTheMasterWhileTheCommandRuns) {
  std::vector<int> deviceAnswers;
  std::vector<uint32_t> volumeAnswers, ioAnswers;
  // The hooks write the API's reply numbers, and the script gets back the engine's: device 1
  // becomes 4, volume 3 becomes 5, I/O 2 becomes 1.
  observer.deviceLock = [](uint32_t* reply) { *reply = 1; };
  observer.volumeLock = [](uint32_t* reply) { *reply = 3; };
  observer.deviceIO = [](const Zoapi::IOErrorRequest& request) { *request.answer = 2; };
  // Runs as the body of the engine operation, inside Execute, which is when the command's observer
  // is reachable through the master's callbacks.
  script.execute = [&](const std::string&) {
    const Common::Error error(COMMON_LINE_TAG, 0x120005, u"busy");
    const int bios = 0x80;
    int device = 0;
    uint32_t volume = 0, io = 0;
    const std::string description = "volume";
    Fdisk::CallbacksBundle& callbacks = master->GetCallbacks();
    callbacks.OnDeviceLockError({&error, &bios, &device});
    callbacks.OnVolumeLockError({&error, &description, nullptr, 1, &volume});
    callbacks.OnDeviceIOError({&error, &bios, 5, Fdisk::DiskOp::Write, &io});
    deviceAnswers.push_back(device);
    volumeAnswers.push_back(volume);
    ioAnswers.push_back(io);
    // An empty error reports success, so the command finishes normally.
    return Common::Error();
  };
  C::Hide hide{VarContainer()};
  hide.Execute(Provider());
  // A vector of exactly one answer also shows that the script ran once.
  EXPECT_EQ(deviceAnswers, std::vector<int>{4});
  EXPECT_EQ(volumeAnswers, std::vector<uint32_t>{5});
  EXPECT_EQ(ioAnswers, std::vector<uint32_t>{1});
  // The order matters too: the start is reported before the first question, and progress after the
  // last one.
  EXPECT_EQ(observer.heard,
            (std::vector<std::string>{"started", "device-lock", "volume-lock", "device-io", "progress"}));
  EXPECT_TRUE(NobodyRegistered());
}

TEST_F(MasterHooks, ADeviceLockThatNeverSucceedsFailsAtTheTenthQuestion) {
  Fdisk::WiseObject<Fakes::FakeLockableDisk> disk(new Fakes::FakeLockableDisk());
  // With -1 the disk goes on refusing, so the strategy stops only when an answer tells it to.
  disk->lockFailures = -1;
  script.execute = [&](const std::string&) {
    // The strategy asks through the master's callbacks, the same route as a real operation, and
    // its error becomes the operation's result.
    Fdisk::WiseObject<Fdisk::DeviceLockingStrategy> strategy = Fdisk::CreateRegularLockingStrategy(
        Fdisk::WeakObject<Fdisk::LockableDisk>(disk), &master->GetCallbacks(), 0x80);
    return strategy->LockDevice();
  };
  C::Hide hide{VarContainer()};
  const std::vector<uint32_t> chain = ChainOf([&] { hide.Execute(Provider()); });
  // Searched for anywhere in the chain, because the command may wrap the engine's error in others.
  EXPECT_NE(std::find(chain.begin(), chain.end(), 0x101801u), chain.end());
  EXPECT_EQ(disk->lockCalls, 10);
  // Ten lock attempts but nine hook calls: the tenth question is answered with giving up before it
  // gets to the observer.
  EXPECT_EQ(std::count(observer.heard.begin(), observer.heard.end(), "device-lock"), 9);
  // Neither lock type may be left in its ignoring mode, which would outlast this command.
  EXPECT_FALSE(Fdisk::DeviceLocking::IgnoresLockFailures());
  EXPECT_FALSE(Fdisk::VolumeLocking::IgnoresLockErrors());
  EXPECT_TRUE(NobodyRegistered());
}

// Every operation a command reaches is built now; an archive command
// without its image builder is refused before the stage builds anything.
TEST_F(MasterHooks, ACommandRefusedOnTheRealStageFailsAndLeavesNothingRegistered) {
  const Fdisk::WiseObject<Fdisk::Stage> real = master->GetRealStage();
  ASSERT_TRUE(real);
  C::CreateArchive archive{VarContainer()};
  const std::vector<uint32_t> chain = ChainOf([&] { archive.Execute(Provider(real)); });
  // The code for a parameter absent from the bag, which is empty here.
  EXPECT_NE(std::find(chain.begin(), chain.end(), 0x100803u), chain.end());
  // Not even "started" is heard, so the refusal comes before the run is announced.
  EXPECT_TRUE(observer.heard.empty());
  EXPECT_TRUE(NobodyRegistered());
}

}  // namespace
