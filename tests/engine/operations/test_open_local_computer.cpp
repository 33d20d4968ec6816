// Opening the local computer through the stage factories, over images the
// device-table stand-in serves: what is recorded, the devices' order
// numbers, the start event, a second run and the failures (sha256sum checks
// the images stay untouched).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/core/bind_operation_vars.h"
#include "engine/core/stage_real.h"
#include "engine/core/stage_virtual.h"
#include "engine/model/device_kinds.h"
#include "engine/operations/open_local_computer.h"
#include "engine/operations/opened_objects.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/engine/operations/operations_testing.h"
#include "tests/fakes/fake_computer.h"

namespace {

namespace Ops = Fdisk::Operations;
using Fdisk::WiseObject;
using Fdisk::NamedVars::VarContainer;
using OperationsTesting::DeviceNumber;
using OperationsTesting::DeviceNumbers;
using OperationsTesting::RecordingObserver;
using OperationsTesting::Sha256;

// The three disks of the machine, listed in the manifest in this order; the
// disk identifiers sort them otherwise.
class OpenLocalOnImages : public PlatformTest::LocalComputerTest<> {
 protected:
  void SetUp() override {
    ImageTableTest::SetUp();
    images_.push_back(Sfdisk("first.img", "label: dos\nlabel-id: 0x30000000\nstart=2048, size=8192, type=83\n"));
    images_.push_back(Sgdisk("second.img"));
    images_.push_back(Sfdisk("third.img",
                             "label: dos\nlabel-id: 0x10000000\nstart=2048, size=4096, type=7\n"
                             "start=8192, size=4096, type=83\n"));
    std::vector<std::string> lines;
    for (const std::string& image : images_) {
      lines.push_back(image + " 512");
      hashes_.push_back(Sha256(image));
    }
    SetManifest(lines);
    // The master without its local computer: the operation loads it.
    Fdisk::Platform::Detail::SetLocalComputerFactory(&MakeLinuxComputer);
    master_ = Fdisk::GetMaster();
    real_ = Fdisk::DynamicPointerCast<Fdisk::StageImpl>(master_->GetRealStage());
    ASSERT_TRUE(real_);
  }

  std::string Sfdisk(const std::string& name, const std::string& script) {
    const std::string path = dir_ / name;
    PlatformTest::MakeSparse(path, 32u << 20);
    const TestSupport::RunResult made =
        TestSupport::RunProgram({PlatformTest::SbinTool("sfdisk"), "-q", "--no-reread", path}, script);
    EXPECT_EQ(made.status, 0) << made.err;
    return path;
  }
  std::string Sgdisk(const std::string& name) {
    const std::string path = dir_ / name;
    PlatformTest::MakeSparse(path, 32u << 20);
    const TestSupport::RunResult made = TestSupport::RunProgram(
        {PlatformTest::SbinTool("sgdisk"), "-U", "20000000-0000-4000-8000-000000000002", "-n", "1:2048:+4M", "-t",
         "1:8300", path});
    EXPECT_EQ(made.status, 0) << made.err;
    return path;
  }
  void ExpectImagesUntouched() {
    for (size_t i = 0; i < images_.size(); ++i) EXPECT_EQ(Sha256(images_[i]), hashes_[i]) << images_[i];
  }

  // Runs the factory's operation on `stage` and checks what every run must
  // leave: the computer and all it holds recorded, its handle kept and
  // every device numbered by its place in the record.
  void ExpectOpened(Fdisk::StageImpl& stage, RecordingObserver* observer) {
    std::unique_ptr<Ops::OpenLocalComputer> operation = stage.MakeOpenLocalComputer(VarContainer(), observer);
    ASSERT_TRUE(operation);
    const Common::Error result = operation->Execute();
    ASSERT_EQ(result.Code(), 0u) << Fdisk::Log::ErrorToString(result);

    const WiseObject<Fdisk::ComputerImpl> computer = stage.GetLocalComputerImpl().Lock();
    ASSERT_TRUE(computer);
    EXPECT_EQ(operation->GetComputer(), computer->GetHandle());
    EXPECT_EQ(operation->GetComputer(), stage.GetLocalComputer().first);

    std::set<const Fdisk::Object*> opened;
    for (const WiseObject<Fdisk::Object>& object : operation->GetOpenedObjects()) opened.insert(object.get());
    EXPECT_EQ(opened.count(static_cast<const Fdisk::Object*>(computer.get())), 1u);

    auto* impl = dynamic_cast<Ops::OpenLocalComputerImpl*>(operation.get());
    ASSERT_NE(impl, nullptr);
    const std::list<Fdisk::ObjectHandle> handleList = impl->GetOpenedHandles();
    const std::vector<Fdisk::ObjectHandle> recorded(handleList.begin(), handleList.end());
    const std::vector<DeviceNumber> devices = DeviceNumbers(*computer);
    ASSERT_EQ(devices.size(), images_.size());
    std::vector<std::string> byNumber;
    std::map<int32_t, std::string> numbered;
    for (const DeviceNumber& device : devices) {
      SCOPED_TRACE(device.id);
      ASSERT_TRUE(device.numbered);
      ASSERT_GE(device.number, 0);
      ASSERT_LT(static_cast<size_t>(device.number), recorded.size());
      EXPECT_EQ(recorded[device.number], device.handle);
      numbered[device.number] = device.id;
    }
    ASSERT_EQ(numbered.size(), devices.size());
    // Numbers follow the identifier texts, not the manifest: the GPT disk's
    // GUID, then the MBR signatures as decimal text. The computer's own
    // entry sorts before its items, so no device is number 0.
    for (const auto& entry : numbered) byNumber.push_back(entry.second);
    EXPECT_TRUE(std::is_sorted(byNumber.begin(), byNumber.end()));
    ASSERT_EQ(byNumber.size(), 3u);
    EXPECT_NE(byNumber[0].find("serial=[ 20000000-0000-4000-8000-000000000002 ]"), std::string::npos) << byNumber[0];
    EXPECT_NE(byNumber[1].find("serial=[ 268435456 ]"), std::string::npos) << byNumber[1];
    EXPECT_NE(byNumber[2].find("serial=[ 805306368 ]"), std::string::npos) << byNumber[2];
    EXPECT_GT(numbered.begin()->first, 0);
    lastRecorded_ = recorded.size();
    lastNumbers_ = devices;
  }

  std::vector<std::string> images_;
  std::vector<std::string> hashes_;
  size_t lastRecorded_ = 0;
  std::vector<DeviceNumber> lastNumbers_;
};

TEST_F(OpenLocalOnImages, TheRealStageLoadsRecordsAndNumbersTheMachineAndTouchesNoDisk) {
  RecordingObserver observer;
  ExpectOpened(*real_, &observer);
  ExpectImagesUntouched();

  // The start event carries the bag the factory built the operation with.
  ASSERT_EQ(observer.events.size(), 1u);
  EXPECT_EQ(observer.events[0].first, 30u);
  const VarContainer& data = observer.events[0].second;
  EXPECT_EQ(data.Get(Fdisk::OperationVars::StageID), real_->GetId());
  EXPECT_FALSE(data.Has(Ops::kObserverVar));
}

TEST_F(OpenLocalOnImages, ASecondRunOnTheStageLoadsNothingAgainAndRecordsTheSameMachine) {
  ExpectOpened(*real_, nullptr);
  const WiseObject<Fdisk::ComputerImpl> first = real_->GetLocalComputerImpl().Lock();
  const std::vector<DeviceNumber> numbers = lastNumbers_;
  const size_t recorded = lastRecorded_;

  RecordingObserver observer;
  ExpectOpened(*real_, &observer);
  EXPECT_EQ(real_->GetLocalComputerImpl().Lock().get(), first.get());
  EXPECT_EQ(lastRecorded_, recorded);
  ASSERT_EQ(lastNumbers_.size(), numbers.size());
  for (size_t i = 0; i < numbers.size(); ++i) {
    EXPECT_EQ(lastNumbers_[i].handle, numbers[i].handle);
    EXPECT_EQ(lastNumbers_[i].number, numbers[i].number);
  }
  EXPECT_EQ(observer.events.size(), 1u);
  ExpectImagesUntouched();
}

TEST_F(OpenLocalOnImages, AVirtualStageRecordsAndNumbersItsOwnCopyOfTheMachine) {
  WiseObject<Fdisk::StageImpl> planning = Fdisk::DynamicPointerCast<Fdisk::StageImpl>(master_->CreateVirtualStage(1));
  ASSERT_TRUE(planning);
  RecordingObserver observer;
  ExpectOpened(*planning, &observer);
  const WiseObject<Fdisk::ComputerImpl> copy = planning->GetLocalComputerImpl().Lock();
  EXPECT_NE(copy.get(), real_->GetLocalComputerImpl().Lock().get());
  ASSERT_EQ(observer.events.size(), 1u);
  EXPECT_EQ(observer.events[0].first, 30u);
  EXPECT_EQ(observer.events[0].second.Get(Fdisk::OperationVars::StageID), planning->GetId());
  planning.reset();
  ExpectImagesUntouched();
}

// The operation over a stage of the tests' own kind.
class LocalOnTestStage : public Ops::OpenLocalComputerImpl {
 public:
  LocalOnTestStage(Fdisk::StageImpl& stage, const VarContainer& parameters, Ops::Observer* observer)
      : OpenLocalComputerImpl(stage, parameters, Ops::kRealStageKind, observer) {}
};

// A computer whose device table lists a device that is gone once told so.
class ComputerWithAGoneDevice : public Fakes::FakeComputer {
 public:
  using FakeComputer::FakeComputer;
  DeviceIdMap GetDevices() const override {
    DeviceIdMap devices = FakeComputer::GetDevices();
    if (!lost) return devices;
    WiseObject<Fdisk::DeviceImpl> gone(new Fdisk::DiskDeviceImpl(const_cast<ComputerWithAGoneDevice*>(this)));
    devices.emplace(Fdisk::NewInternalID(), Fdisk::WeakObject<Fdisk::DeviceImpl>(gone));
    return devices;
  }
  bool lost = false;
};

// The device vanishes between the recording and the numbering.
class LosingADeviceBeforeNumbering : public LocalOnTestStage {
 public:
  using LocalOnTestStage::LocalOnTestStage;
  Common::Error NumberDevices(const WiseObject<Fdisk::ComputerImpl>& computer) override {
    dynamic_cast<ComputerWithAGoneDevice&>(*computer).lost = true;
    return LocalOnTestStage::NumberDevices(computer);
  }
};

TEST(OpenLocalComputer, AStageThatCannotLoadItsComputerGivesItsErrorAndRecordsNothing) {
  const WiseObject<StageTests::TestStage> stage = StageTests::MakeTestStage();
  const Common::Error failure(COMMON_LINE_TAG, 0x100408, u"failure");
  stage->loader = [&](Fdisk::ProgressObserver*) { Fdisk::Error::Throw(failure); };
  VarContainer bag;
  (void)bag.Set(Fdisk::NamedVars::VarKey<int>("Mark"), 7);
  RecordingObserver observer;
  LocalOnTestStage operation(*stage, bag, &observer);
  EXPECT_EQ(operation.Execute().Code(), 0x100408u);
  EXPECT_FALSE(operation.GetComputer().IsValid());
  EXPECT_TRUE(operation.GetOpenedObjects().empty());
  EXPECT_TRUE(operation.GetOpenState().GetIds().empty());
  // The notice came first, with the bag as given and whatever the reply.
  ASSERT_EQ(observer.events.size(), 1u);
  EXPECT_EQ(observer.events[0].first, 30u);
  EXPECT_EQ(observer.events[0].second.Size(), 1u);
  EXPECT_EQ(observer.events[0].second.Get(Fdisk::NamedVars::VarKey<int>("Mark")), 7);
}

TEST(OpenLocalComputer, AStageLeftWithoutAComputerIsComputerNotFound) {
  const WiseObject<StageTests::TestStage> stage = StageTests::MakeTestStage();
  stage->loader = [](Fdisk::ProgressObserver*) {};
  LocalOnTestStage operation(*stage, VarContainer(), nullptr);
  EXPECT_EQ(operation.Execute().Code(), 0x101C05u);
  EXPECT_FALSE(operation.GetComputer().IsValid());
}

TEST(OpenLocalComputer, ADeviceGoneWhileNumberingFailsTheRunWithTheComputerAlreadyNamed) {
  const WiseObject<StageTests::TestStage> stage = StageTests::MakeTestStage();
  stage->loader = [&](Fdisk::ProgressObserver*) {
    stage->local = WiseObject<Fdisk::ComputerImpl>(new ComputerWithAGoneDevice(stage.get()));
  };
  LosingADeviceBeforeNumbering operation(*stage, VarContainer(), nullptr);
  const Common::Error result = operation.Execute();
  EXPECT_EQ(result.Code(), 0x101C07u);
  EXPECT_EQ(result.Text(), u"Object 'Device' cannot be found.");
  ASSERT_TRUE(stage->local);
  EXPECT_EQ(operation.GetComputer(), stage->local->GetHandle());
  EXPECT_EQ(operation.GetOpenedObjects().size(), 1u);
}

TEST(OpenLocalComputer, WithoutAnObserverTheStageIsGivenNoProgress) {
  const WiseObject<StageTests::TestStage> stage = StageTests::MakeTestStage();
  Fdisk::ProgressObserver* given = reinterpret_cast<Fdisk::ProgressObserver*>(1);
  stage->loader = [&](Fdisk::ProgressObserver* progress) {
    given = progress;
    stage->local = WiseObject<Fdisk::ComputerImpl>(new Fakes::FakeComputer(stage.get()));
  };
  LocalOnTestStage plain(*stage, VarContainer(), nullptr);
  EXPECT_EQ(plain.Execute().Code(), 0u);
  EXPECT_EQ(given, nullptr);
  EXPECT_EQ(plain.GetComputer(), stage->local->GetHandle());

  stage->local.reset();
  RecordingObserver observer;
  LocalOnTestStage observed(*stage, VarContainer(), &observer);
  EXPECT_EQ(observed.Execute().Code(), 0u);
  EXPECT_EQ(given, static_cast<Fdisk::ProgressObserver*>(&observer));
}

TEST(OpenLocalComputer, TheLogTextsNameTheOperation) {
  const WiseObject<StageTests::TestStage> stage = StageTests::MakeTestStage();
  LocalOnTestStage operation(*stage, VarContainer(), nullptr);
  EXPECT_EQ(operation.GetStartedText(), u"The open local machine operation started");
  EXPECT_EQ(operation.GetCompletedText(), u"The open local machine operation completed");
  EXPECT_EQ(operation.GetFailedText(), u"The open local machine operation failed");
}

}  // namespace
