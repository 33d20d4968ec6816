// Opening a foreign computer through the stage factories, over the scripted
// reader whose disks are sfdisk images: what is recorded, the devices'
// order numbers, the order of the handle and the numbering, and the
// reader's faults (sha256sum checks the images stay untouched).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/core/bind_operation_vars.h"
#include "engine/core/master.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/stage_real.h"
#include "engine/core/stage_virtual.h"
#include "engine/operations/open_foreign_computer.h"
#include "engine/operations/opened_objects.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/engine/operations/operations_testing.h"
#include "tests/fakes/fake_foreign_reader.h"
#include "tests/fakes/fake_platform_computer.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"
#include "tests/support/scratch_disk.h"

namespace {

namespace Ops = Fdisk::Operations;
using Fdisk::WiseObject;
using Fdisk::NamedVars::VarContainer;
using OperationsTesting::DeviceNumber;
using OperationsTesting::DeviceNumbers;
using OperationsTesting::RecordingObserver;
using OperationsTesting::Sha256;

class OpenForeignOverReader : public ::testing::Test {
 protected:
  OpenForeignOverReader() {
    Fdisk::Master* master = Fdisk::GetMaster();
    real_ = Fdisk::DynamicPointerCast<Fdisk::StageReal>(master->GetRealStage());
    planning_ = Fdisk::DynamicPointerCast<Fdisk::StageVirtual>(master->CreateVirtualStage(1));
  }
  ~OpenForeignOverReader() override {
    planning_.reset();
    real_.reset();
    Fdisk::DestroyMaster();
  }

  // An MBR image with the given disk signature, described under `name`.
  void AddImage(const std::string& name, const std::string& labelId) {
    const std::string path = dir_ / name;
    { std::ofstream(path, std::ios::binary); }
    std::filesystem::resize_file(path, 32768ull * 512);
    const TestSupport::RunResult made = TestSupport::RunProgram(
        {"sfdisk", "-q", "--no-reread", path}, "label: dos\nlabel-id: " + labelId + "\n2048,8192,83\n");
    ASSERT_EQ(made.status, 0) << made.err;
    reader_->Add(name, WiseObject<Fdisk::SimpleDisk>(new TestSupport::FileSimpleDisk(path, TestSupport::ScratchDisk(512))),
                 Fakes::Described(0x80, name));
    images_.push_back(path);
    hashes_.push_back(Sha256(path));
  }
  VarContainer ReaderBag() const {
    VarContainer bag;
    (void)bag.Set(Fdisk::OperationKeys::ForeignComputerReader,
                  std::shared_ptr<Fdisk::ForeignComputerReader>(reader_));
    return bag;
  }
  void ExpectImagesUntouched() {
    for (size_t i = 0; i < images_.size(); ++i) EXPECT_EQ(Sha256(images_[i]), hashes_[i]) << images_[i];
  }

  std::vector<Fdisk::StageImpl*> Both() const { return {real_.get(), planning_.get()}; }

  Fakes::ScopedFakeLocalPlatform platform_;
  WiseObject<Fdisk::StageReal> real_;
  WiseObject<Fdisk::StageVirtual> planning_;
  TestSupport::TempDir dir_{"corvane-open-foreign"};
  std::shared_ptr<Fakes::FakeForeignReader> reader_ = std::make_shared<Fakes::FakeForeignReader>("remote");
  std::vector<std::string> images_;
  std::vector<std::string> hashes_;
};

TEST_F(OpenForeignOverReader, EachRunAddsARecordedNumberedComputerOnEitherStage) {
  // Listed in this order; their identifiers (the signatures as decimal
  // text, "268435456" and "2415919104") sort them the other way.
  AddImage("zulu.img", "0x10000000");
  AddImage("alpha.img", "0x90000000");
  for (Fdisk::StageImpl* stage : Both()) {
    SCOPED_TRACE(stage->IsVirtual() ? "virtual stage" : "real stage");
    RecordingObserver observer;
    std::set<Fdisk::ObjectHandle> seen;
    for (int run = 0; run < 2; ++run) {
      std::unique_ptr<Ops::OpenForeignComputer> operation = stage->MakeOpenForeignComputer(ReaderBag(), &observer);
      const Common::Error result = operation->Execute();
      ASSERT_EQ(result.Code(), 0u) << Fdisk::Log::ErrorToString(result);
      const Fdisk::ObjectHandle handle = operation->GetComputer();
      ASSERT_TRUE(handle.IsValid());
      EXPECT_TRUE(seen.insert(handle).second);
      EXPECT_EQ(stage->GetForeignComputers().count(handle), 1u);

      const WiseObject<Fdisk::ComputerImpl> computer = Fdisk::FindStageComputer(*stage, handle).Lock();
      ASSERT_TRUE(computer);
      bool computerOpened = false;
      for (const WiseObject<Fdisk::Object>& object : operation->GetOpenedObjects())
        computerOpened |= object.get() == static_cast<const Fdisk::Object*>(computer.get());
      EXPECT_TRUE(computerOpened);

      auto* impl = dynamic_cast<Ops::OpenForeignComputerImpl*>(operation.get());
      ASSERT_NE(impl, nullptr);
      const std::list<Fdisk::ObjectHandle> handleList = impl->GetOpenedHandles();
      const std::vector<Fdisk::ObjectHandle> recorded(handleList.begin(), handleList.end());
      std::map<int32_t, std::string> numbered;
      std::map<std::string, int32_t> byDisk;
      for (const DeviceNumber& device : DeviceNumbers(*computer)) {
        SCOPED_TRACE(device.id);
        ASSERT_TRUE(device.numbered);
        ASSERT_LT(static_cast<size_t>(device.number), recorded.size());
        EXPECT_EQ(recorded[device.number], device.handle);
        numbered[device.number] = device.id;
        byDisk[device.id.find("serial=[ 268435456 ]") != std::string::npos ? "zulu" : "alpha"] = device.number;
      }
      ASSERT_EQ(numbered.size(), 2u);
      std::vector<std::string> ids;
      for (const auto& entry : numbered) ids.push_back(entry.second);
      EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
      EXPECT_LT(byDisk["alpha"], byDisk["zulu"]);
    }
    EXPECT_EQ(stage->GetForeignComputers().size(), 2u);
    // Opening a foreign computer tells the observer nothing.
    EXPECT_TRUE(observer.events.empty());
  }
  ExpectImagesUntouched();
}

TEST_F(OpenForeignOverReader, AMissingOrMistypedReaderFailsBeforeTheStageIsAsked) {
  AddImage("one.img", "0x12345678");
  VarContainer mistyped;
  (void)mistyped.Set(Fdisk::NamedVars::VarKey<int>("ForeignComputerReader"), 1);
  const struct {
    const char* name;
    VarContainer bag;
    uint32_t code;
  } cases[] = {{"missing", VarContainer(), 0x101C03}, {"mistyped", mistyped, 0x100802}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Ops::OpenForeignComputer> operation = real_->MakeOpenForeignComputer(c.bag, nullptr);
    EXPECT_EQ(operation->Execute().Code(), c.code);
    EXPECT_FALSE(operation->GetComputer().IsValid());
    EXPECT_TRUE(operation->GetOpenedObjects().empty());
  }
  EXPECT_EQ(reader_->reads, 0);
  EXPECT_TRUE(real_->GetForeignComputers().empty());
}

TEST_F(OpenForeignOverReader, AReaderTheStageCannotReadGivesTheStagesErrorAndNoHandle) {
  // A description without the keys a disk needs.
  reader_->Add("bare", WiseObject<Fdisk::SimpleDisk>(), VarContainer());
  std::unique_ptr<Ops::OpenForeignComputer> operation = real_->MakeOpenForeignComputer(ReaderBag(), nullptr);
  EXPECT_EQ(operation->Execute().Code(), 0x101C03u);
  EXPECT_GE(reader_->reads, 1);
  EXPECT_FALSE(operation->GetComputer().IsValid());
  EXPECT_TRUE(operation->GetOpenedObjects().empty());
  EXPECT_TRUE(real_->GetForeignComputers().empty());
}

// The operation whose numbering finds a device gone.
class ForeignLosingADevice : public Ops::OpenForeignComputerImpl {
 public:
  ForeignLosingADevice(Fdisk::StageImpl& stage, const VarContainer& parameters)
      : OpenForeignComputerImpl(stage, parameters, Ops::kRealStageKind, nullptr) {}

 private:
  Common::Error NumberDevices(const WiseObject<Fdisk::ComputerImpl>&) override {
    return Fdisk::Error(COMMON_LINE_TAG, 0x101C07, u"Object 'Device' cannot be found.");
  }
};

TEST_F(OpenForeignOverReader, AFailedNumberingLeavesTheComputerRecordedButNoHandle) {
  AddImage("one.img", "0x12345678");
  ForeignLosingADevice operation(*real_, ReaderBag());
  EXPECT_EQ(operation.Execute().Code(), 0x101C07u);
  EXPECT_FALSE(operation.GetComputer().IsValid());
  ASSERT_EQ(real_->GetForeignComputers().size(), 1u);
  const Fdisk::ObjectHandle added = real_->GetForeignComputers().begin()->first;
  const std::list<Fdisk::ObjectHandle> recorded = operation.GetOpenedHandles();
  EXPECT_NE(std::find(recorded.begin(), recorded.end(), added), recorded.end());
  EXPECT_FALSE(operation.GetOpenedObjects().empty());
}

TEST_F(OpenForeignOverReader, TheLogTextsNameTheOperation) {
  std::unique_ptr<Ops::OpenForeignComputer> operation = real_->MakeOpenForeignComputer(VarContainer(), nullptr);
  auto* impl = dynamic_cast<Ops::OpenForeignComputerImpl*>(operation.get());
  ASSERT_NE(impl, nullptr);
  EXPECT_EQ(impl->GetStartedText(), u"The open foreign computer operation started");
  EXPECT_EQ(impl->GetCompletedText(), u"The open foreign computer operation completed");
  EXPECT_EQ(impl->GetFailedText(), u"The open foreign computer operation failed");
}

}  // namespace
