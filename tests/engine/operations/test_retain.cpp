// The retain operation over an MBR image on the real stage and a copy of
// it on a virtual stage: the virtual run changes nothing, a driver without
// retain is refused with the operation's record twice over its answer, and
// the texts name no volume.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/core/property_keys.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "engine/operations/disk_operations.h"
#include "tests/engine/operations/operations_testing.h"
#include "tests/support/process.h"

namespace {

using Fdisk::WiseObject;
namespace Ops = Fdisk::Operations;
using Bag = Fdisk::NamedVars::VarContainer;

std::vector<uint32_t> Chain(const Common::Error& error) {
  std::vector<uint32_t> codes;
  for (Common::Error at = error; !at.Empty(); at = at.Reason()) codes.push_back(at.Code());
  return codes;
}

std::string Sha256(const std::string& path) {
  const TestSupport::RunResult r = TestSupport::RunProgram({"sha256sum", path});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out.substr(0, 64);
}

class RetainOperation : public OperationsTesting::ImageComputerTest {
 protected:
  Bag BagAt(const Fdisk::ComputerImpl& on, uint64_t start) {
    const WiseObject<Fdisk::PortionImpl> portion = PortionAt(on, start);
    EXPECT_TRUE(portion) << "no portion at " << start;
    Bag bag;
    if (!portion) return bag;
    Fdisk::SetComputerVars(bag, on);
    Fdisk::SetPortionVars(bag, *portion);
    return bag;
  }
};

TEST_F(RetainOperation, AVirtualRunSucceedsWithNothingChangedAndARealOneOfABasicPartitionIsRefusedTwice) {
  OpenOver({"start=2048, size=4096, type=83\n"});
  const std::string image = dir_ / "disk0.img";
  const std::string before = Sha256(image);

  // Real: the MBR driver offers no retain.
  OperationsTesting::RecordingObserver observer;
  std::unique_ptr<Ops::Retain> real = real_->MakeRetain(BagAt(*local_, 2048), &observer);
  ASSERT_NE(dynamic_cast<Ops::RetainImpl*>(real.get()), nullptr);
  const Common::Error refused = real->Execute();
  const std::vector<uint32_t> chain = Chain(refused);
  ASSERT_GE(chain.size(), 3u);
  EXPECT_EQ(chain[0], 0x10302Eu);
  EXPECT_EQ(chain[1], 0x10302Eu);
  EXPECT_EQ(chain.back(), 0x100401u);
  EXPECT_EQ(refused.Text(), u"Cannot retain the volume.");
  EXPECT_TRUE(observer.progress.empty());
  EXPECT_EQ(Sha256(image), before);

  // Virtual: success, no progress, no byte.
  const WiseObject<Fdisk::StageImpl> planning =
      Fdisk::DynamicPointerCast<Fdisk::StageImpl>(master_->CreateVirtualStage(1));
  ASSERT_TRUE(planning);
  ASSERT_EQ(planning->OpenLocalComputer(nullptr).Code(), 0u);
  const WiseObject<Fdisk::ComputerImpl> copy = planning->GetLocalComputerImpl().Lock();
  ASSERT_TRUE(copy);
  OperationsTesting::RecordingObserver quiet;
  std::unique_ptr<Ops::Retain> virt = planning->MakeRetain(BagAt(*copy, 2048), &quiet);
  ASSERT_NE(virt, nullptr);
  const Common::Error done = virt->Execute();
  EXPECT_EQ(done.Code(), 0u) << std::hex << done.Code();
  EXPECT_EQ(Sha256(image), before);

  // The texts.
  auto* impl = dynamic_cast<Ops::RetainImpl*>(real.get());
  EXPECT_EQ(impl->GetStartedText(), u"The retain operation started");
  EXPECT_EQ(impl->GetCompletedText(), u"The retain operation completed");
  EXPECT_EQ(impl->GetFailedText(), u"The retain operation failed");
}

}  // namespace
