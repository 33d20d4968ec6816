// The local-computer loading command on the master's real stage, over MBR
// images the device-table stand-in serves: the computer and all it opened
// get symbols, and no image changes (sha256sum before and after).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/commands/command_data_holder.h"
#include "api/commands/commands.h"
#include "engine/core/base/log.h"
#include "tests/engine/operations/operations_testing.h"
#include "tests/support/command_execution.h"

namespace {

using Fdisk::NamedVars::VarContainer;
namespace C = Zoapi::Commands;

class LoadLocalComputerOnImages : public PlatformTest::LocalComputerTest<> {
 protected:
  void SetUp() override {
    ImageTableTest::SetUp();
    // Sizes and starts are in 512-byte sectors: the first disk has one partition of 8192 sectors
    // (4 MiB), the second has two of 4096 sectors. The label ids differ, so the two disks can be
    // told apart by signature.
    const std::vector<std::string> scripts = {
        "label: dos\nlabel-id: 0x30000000\nstart=2048, size=8192, type=83\n",
        "label: dos\nlabel-id: 0x10000000\nstart=2048, size=4096, type=7\nstart=8192, size=4096, type=83\n"};
    std::vector<std::string> lines;
    for (size_t i = 0; i < scripts.size(); ++i) {
      const std::string path = dir_ / ("disk" + std::to_string(i) + ".img");
      // 32u << 20 is 33554432 bytes, or 65536 sectors, well past the last partition's end at
      // sector 8192 + 4096 = 12288.
      PlatformTest::MakeSparse(path, 32u << 20);
      const TestSupport::RunResult made =
          TestSupport::RunProgram({PlatformTest::SbinTool("sfdisk"), "-q", "--no-reread", path}, scripts[i]);
      // A fatal failure here leaves SetUp at once, and gtest then skips the test body, so no test
      // runs on a half-made image.
      ASSERT_EQ(made.status, 0) << made.err;
      images_.push_back(path);
      // Hashed after sfdisk has written the table, so the baseline is the finished image and a
      // later difference comes from the load.
      hashes_.push_back(OperationsTesting::Sha256(path));
      // A manifest line is the image path, a space and the sector size in bytes.
      lines.push_back(path + " 512");
    }
    SetManifest(lines);
    // The master without its local computer: the command's operation loads it.
    Fdisk::Platform::Detail::SetLocalComputerFactory(&MakeLinuxComputer);
    master_ = Fdisk::GetMaster();
    // GetLocalComputerImpl is reached through the implementation class, so a stage of another
    // class ends the setup here.
    real_ = Fdisk::DynamicPointerCast<Fdisk::StageImpl>(master_->GetRealStage());
    ASSERT_TRUE(real_);
  }

  // Parallel to hashes_: the same index names the same disk in both.
  std::vector<std::string> images_;
  std::vector<std::string> hashes_;
};

TEST_F(LoadLocalComputerOnImages, TheRealStageLoadsTheMachineAndGivesEverythingOpenedASymbol) {
  // The provider is given the addresses of the mapping, the flag and the observer, so these locals
  // are declared ahead of it and outlive Execute.
  Zoapi::SymbolMapping mapping = ExecutionTests::NewMapping();
  bool volatile cancel = false;
  ExecutionTests::RecordingObserver observer;
  C::LoadLocalComputer load{VarContainer()};
  // Caught here so that a failure prints the engine's own error text; FAIL also leaves the test
  // before the null checks below.
  try {
    load.Execute(Zoapi::DefaultCommandExecutionDataProvider::Create(master_->GetRealStage(), &mapping, &cancel,
                                                                    &observer));
  } catch (const Common::Error& error) {
    FAIL() << Fdisk::Log::ErrorToString(error);
  }

  // The lock turns the stage's reference into an owning one, which keeps the computer alive
  // through the checks.
  const Fdisk::WiseObject<Fdisk::ComputerImpl> computer = real_->GetLocalComputerImpl().Lock();
  ASSERT_TRUE(computer);
  EXPECT_FALSE(load.GetResultSymbol().IsNull());
  // The mapping is checked in both directions, handle to symbol here and symbol to handle next.
  EXPECT_EQ(load.GetResultSymbol(), mapping.FindSymbol(computer->GetHandle()));
  EXPECT_EQ(mapping.FindObject(load.GetResultSymbol()), computer->GetHandle());

  const std::vector<OperationsTesting::DeviceNumber> devices = OperationsTesting::DeviceNumbers(*computer);
  // One device for each image, so two here; a missed disk would otherwise shorten the loop below
  // without failing it.
  ASSERT_EQ(devices.size(), images_.size());
  for (const OperationsTesting::DeviceNumber& device : devices) {
    SCOPED_TRACE(device.id);
    EXPECT_FALSE(mapping.FindSymbol(device.handle).IsNull());
  }
  // The command keeps the symbols it gave, for a replay: the computer's
  // among them, and one for each disk at least.
  ASSERT_TRUE(load.GetParameters().Has(Zoapi::VmTagPersistentIDToSymbolMap.name));
  const Zoapi::PersistentIdSymbolMap given = load.GetParameters().Get(Zoapi::VmTagPersistentIDToSymbolMap);
  // Strictly greater, because the computer has an entry too: two disks mean at least three
  // entries.
  EXPECT_GT(given.size(), devices.size());
  // at() throws for an unknown id, so a computer missing from the map fails the test instead of
  // comparing a null symbol.
  EXPECT_EQ(given.at(computer->GetPersistentID()), load.GetResultSymbol());
  for (const auto& entry : given) {
    EXPECT_FALSE(entry.second.IsNull());
    EXPECT_TRUE(mapping.FindObject(entry.second).IsValid());
  }

  for (size_t i = 0; i < images_.size(); ++i)
    EXPECT_EQ(OperationsTesting::Sha256(images_[i]), hashes_[i]) << images_[i];
}

}  // namespace
