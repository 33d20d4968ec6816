// The restorer's Linux hook runs the Linux restore flow: with the recorded
// computer marked a restore target, RestoreAfter runs it once per restored
// computer, and a restored partition that cannot mount fails each run with
// the chain 0x1D0333, 0x1D032B, 0x600000, traced by the restorer at level 3.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boot/qir/os_detection.h"
#include "boot/restore/boot_restore.h"
#include "boot/restore_linux/linux_restore.h"
#include "tests/boot/fake_workspace.h"
#include "tests/boot/restore_linux/restore_linux_test_support.h"
#include "tests/fakes/fake_restore_workspace.h"

namespace RestoreAnywhere {
namespace {

using namespace TestBoot;

FakeComputerPlan OneDiskComputer(uint32_t id, uint32_t disk, std::vector<uint32_t> partitions) {
  FakeComputerPlan plan;
  plan.id = id;
  FakeDiskPlan d;
  d.id = disk;
  d.ntSignature = 0x1000 + disk;
  uint64_t start = 2048;
  for (uint32_t p : partitions) {
    FakePartitionPlan part;
    part.id = p;
    part.start = start;
    part.size = 100;
    part.fsType = qir::FsTypes::kFat32;
    start += 2048;
    d.partitions.push_back(part);
  }
  plan.disks.push_back(d);
  return plan;
}

TEST(LinuxRestoreThroughRestorer, RunsOncePerRestoredComputerAndTracesTheChain) {
  RestoreWorkspaceCreator creator;
  creator.computers = {{3, {true, 0}}};
  const std::vector<FakeComputerPlan> layout{OneDiskComputer(1, 11, {101}), OneDiskComputer(2, 12, {102}),
                                             OneDiskComputer(3, 13, {103, 104})};
  qir::InstallOsDetection();
  const boost::shared_ptr<qir::boot_restore_impl> restorer =
      boost::dynamic_pointer_cast<qir::boot_restore_impl>(qir::CreateBootRestore());
  ASSERT_TRUE(restorer);
  ASSERT_TRUE(restorer->Passes().runLinuxRestore) << "the OS detection installs the Linux restore";
  struct Traced {
    uint32_t level;
    std::vector<uint32_t> chain;
  };
  std::vector<Traced> traced;
  restorer->SetTraceSink([&](uint32_t level, const std::u16string&, const Common::Error* error) {
    if (!error) return;
    Traced t{level, {}};
    for (Common::Error e = *error; e.Failed(); e = e.Reason()) t.chain.push_back(e.Code());
    traced.push_back(t);
  });
  std::string notes;
  RestoreLinuxTest::TraceCapture trace;
  restorer->RecordBefore(MakeRestoreWorkspace(creator, layout, &notes));
  restorer->RestoreAfter(MakeRestoreWorkspace(creator, layout, &notes));

  size_t started = 0;
  for (const std::string& line : trace.Texts(29))
    if (line == "Bootability fix operation has started.") ++started;
  EXPECT_EQ(started, 2u) << "computers 1 and 2 were restored";
  std::vector<uint32_t> want = {kBootabilityFixFailed, kLinuxPatchFailed, qir::WorkspaceCodes::kUnsupported};
  size_t chains = 0;
  for (const Traced& t : traced)
    if (t.chain.size() >= 3 && std::vector<uint32_t>(t.chain.begin(), t.chain.begin() + 3) == want) {
      EXPECT_EQ(t.level, 3u);
      ++chains;
    }
  EXPECT_EQ(chains, 2u);
}

}  // namespace
}  // namespace RestoreAnywhere
