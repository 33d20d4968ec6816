// The contents refresh of a computer: the steps in their order under the
// computer's lock, progress over two halves, the online-system property,
// the file-system resets, and the hand-back of the device handles.
#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/property_keys.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_location.h"
#include "tests/engine/model/computer_fixture.h"

namespace {

using ComputerTests::ComputerFixture;
using ComputerTests::ThrownCode;
using Fdisk::InternalID;
using Fdisk::WeakObject;
using Fdisk::WiseObject;

// The tests run a computer's refresh, or single steps of it, over disk images and a stub scheme
// driver. The fake computer records the name of each step, the fake holders count their resets and
// the fake disks log their requests, so a test reads the effects from those records. Steps called
// directly run inside Locked, because only RefreshLocked takes the lock itself. Images have to be
// added before RawLayer, which builds its layer from the images present at that moment.
constexpr uint32_t kDriver = 30;

class RefreshTest : public ComputerFixture {
 public:
  // One raw scheme portion per image, as the head layer.
  void RawLayer() {
    Fdisk::PS::PortionMap layer;
    for (const auto& image : images) {
      // The portion carries the driver number under which the stub is registered below, which ties
      // the two together. Its id is drawn once here and stays fixed in the layer.
      const Fdisk::PS::Portion portion(Fdisk::NewInternalID(), kDriver, 0,
                                       std::unique_ptr<Fdisk::PS::Portion::Location>(
                                           new Fdisk::PS::RawLocation(image.disk->GetId(), 16384)));
      layer.emplace(portion.GetId().GetNumber(), portion);
    }
    Fdisk::GetDirector(*computer).AddDriver(kDriver,
                                            std::unique_ptr<Fdisk::PS::Driver>(new Fakes::StubPsDriver(1, layer)));
  }
  // The cast is unchecked, so the portion must carry a FakeFsHolder.
  static Fakes::FakeFsHolder& HolderOf(const WiseObject<Fdisk::PortionImpl>& portion) {
    return static_cast<Fakes::FakeFsHolder&>(portion->GetFsHolder());
  }
};

TEST_F(RefreshTest, LockedRefreshRunsTheStepsInOrder) {
  computer->RefreshLocked(nullptr);
  // The number after ResetFileSystems is its mode. A refresh uses mode 0, which resets the file
  // systems but keeps their ranges.
  const std::vector<std::string> expected{"PrepareRefresh",       "Rescan",
                                          "UpdatePortions",       "RefreshVolumes",
                                          "ResetFileSystems 0",   "CollectPortionGroups",
                                          "RefreshOperatingSystems"};
  EXPECT_EQ(computer->calls, expected);
}

TEST_F(RefreshTest, LockedRefreshHoldsTheLockExclusively) {
  AddImage("a.img");
  // While the refresh runs, another thread's read waits for it.
  class SlowComputer : public Fakes::LayoutComputer {
   public:
    using LayoutComputer::LayoutComputer;
    // `entered` opens a window of 100 ms in which the lock is held, and `left` is set only at its
    // end.
    void PrepareRefresh() override {
      entered = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      left = true;
    }
    // Both flags are written by the refreshing thread and read by the test thread, so they have to
    // be atomic.
    std::atomic<bool> entered{false};
    std::atomic<bool> left{false};
  };
  WiseObject<SlowComputer> slow(new SlowComputer(stage.get()));
  std::thread refresher([&] { slow->RefreshLocked(nullptr); });
  while (!slow->entered) std::this_thread::yield();
  // The read starts only after `entered` is seen, so the refresh already holds the lock. A read
  // that did not wait would return during the sleep and find `left` still false.
  slow->GetDevices();
  // This is an EXPECT so that a failure still reaches the join: destroying a thread that was not
  // joined ends the process.
  EXPECT_TRUE(slow->left);
  refresher.join();
}

TEST_F(RefreshTest, ProgressRunsOverTwoHalves) {
  AddImage("a.img");
  AddImage("b.img");
  RawLayer();
  Fakes::RecordingProgress progress;
  computer->RefreshLocked(&progress);
  // Each half rescales its own reports; what the caller sees is the share
  // of the whole that is done.
  std::vector<long double> shares;
  for (const auto& call : progress.calls) {
    // A call is a pair of done and total. The total is the divisor below, so it must not be zero.
    ASSERT_NE(call.second, 0u);
    shares.push_back(static_cast<long double>(call.first) / call.second);
  }
  ASSERT_FALSE(shares.empty());
  // Exact comparison is sound here, since 0, 0.5 and 1 have exact floating-point forms: 2 of 4,
  // for example, gives precisely 0.5.
  EXPECT_EQ(shares.front(), 0.0L);
  EXPECT_EQ(shares.back(), 1.0L);
  // Equal neighbours are allowed, so a share may be reported twice, but it may not fall, not even
  // where the first half hands over to the second.
  for (size_t i = 1; i < shares.size(); ++i) EXPECT_LE(shares[i - 1], shares[i]);
  // The portion update fills exactly the first half.
  EXPECT_NE(std::find(shares.begin(), shares.end(), 0.5L), shares.end());
  // The opening report of 0 is one of these two, which leaves a single report between it and the
  // half.
  EXPECT_EQ(std::count_if(shares.begin(), shares.end(), [](long double s) { return s < 0.5L; }), 2);
}

TEST_F(RefreshTest, OnlineSystemPropertyFollowsTheKindsAnswer) {
  // This is a reference to the live properties, so the checks after each refresh see what that
  // refresh wrote.
  Fdisk::NamedVars::VarContainer& bag = computer->GetProperties();
  const auto& key = Fdisk::OSKeys::kOnlineOSLocation;
  computer->online = Fdisk::OSLocation(computer->GetHandle(), Fdisk::ObjectHandle(), u"/");
  computer->RefreshLocked(nullptr);
  ASSERT_TRUE(bag.Has(key));
  EXPECT_EQ(bag.Get(key).path, u"/");

  computer->online->path = u"/boot";
  computer->RefreshLocked(nullptr);
  EXPECT_EQ(bag.Get(key).path, u"/boot");

  // A read-only record stays as it is, and the refresh does not fail.
  bag.Erase(key.name);
  ASSERT_FALSE(bag.Set(Fdisk::NamedVars::VarKey<Fdisk::OSLocation>(key.name, Fdisk::NamedVars::kReadOnly),
                       Fdisk::OSLocation(computer->GetHandle(), Fdisk::ObjectHandle(), u"/fixed"))
                   .Failed());
  // The kind still answers /boot, so finding /fixed afterwards shows that the refresh's write was
  // refused and the refusal was ignored.
  computer->RefreshLocked(nullptr);
  EXPECT_EQ(bag.Get(key).path, u"/fixed");

  computer->online.reset();
  computer->RefreshLocked(nullptr);
  // The property in the bag is the read-only one at this point, so read-only stops a new value but
  // not the removal.
  EXPECT_FALSE(bag.Has(key));
}

TEST_F(RefreshTest, FileSystemResetsSkipFreeSpaceAndClearInModeOne) {
  AddImage("a.img");
  RawLayer();
  computer->RefreshLocked(nullptr);
  ASSERT_EQ(computer->GetPortions().size(), 1u);
  const WiseObject<Fdisk::PortionImpl> used = computer->GetPortions().begin()->second.Lock();
  const int resetsAfterRefresh = HolderOf(used).policy->invalidates;
  EXPECT_GE(resetsAfterRefresh, 1);
  // A clear zeroes the range; a reset keeps it.
  const auto cleared = [](Fdisk::FS::Holder& holder) {
    const Fdisk::FS::SectorRange range = holder.GetRange();
    return range.begin == 0 && range.end == 0 && range.extra == 0;
  };
  // A range that is not zero makes a later clear visible.
  HolderOf(used).SetRange(1, 2, 3);

  const std::set<Fdisk::Platform::DiskRange> ranges{Fdisk::Platform::DiskRange(1, 0, 100)};
  const WiseObject<Fdisk::PortionImpl> free(
      new Fdisk::PortionImpl(computer.get(), Fdisk::GetDirector(*computer), Fdisk::PS::Portion(1, ranges)));
  ASSERT_TRUE(free->IsFree());
  const WiseObject<Fakes::FakeFsHolder> freeHolder(new Fakes::FakeFsHolder());
  free->SetFsHolder(freeHolder);
  // The free portion is added after the refresh, so its counter starts at zero and counts only the
  // two direct resets below.
  computer->AddPortion(free);

  freeHolder->SetRange(1, 2, 3);
  Locked([&] { computer->ResetFileSystems(nullptr, 1); });
  EXPECT_TRUE(cleared(HolderOf(used)));
  EXPECT_EQ(freeHolder->policy->invalidates, 0);
  EXPECT_FALSE(cleared(*freeHolder));
  // Mode 1 has just zeroed this range. It is set again so that the next check can tell whether
  // mode 0 keeps it.
  HolderOf(used).SetRange(1, 2, 3);
  Locked([&] { computer->ResetFileSystems(nullptr, 0); });
  EXPECT_FALSE(cleared(HolderOf(used)));
  EXPECT_EQ(freeHolder->policy->invalidates, 0);
}

TEST_F(RefreshTest, SecondRefreshKeepsDevicesAndPortions) {
  const auto& a = AddImage("a.img");
  AddImage("b.img");
  RawLayer();
  computer->RefreshLocked(nullptr);
  const auto devices = computer->EnumerateDevices();
  const auto portions = computer->EnumeratePortions();
  ASSERT_EQ(devices.size(), 2u);
  ASSERT_EQ(portions.size(), 2u);
  computer->RefreshLocked(nullptr);
  EXPECT_EQ(computer->EnumerateDevices().size(), 2u);
  // Comparing addresses shows that the same objects survived and were not replaced by new ones
  // under the old handles.
  for (const auto& entry : devices) EXPECT_EQ(computer->FindDevice(entry.first).Lock().get(), entry.second.Lock().get());
  for (const auto& entry : portions)
    EXPECT_EQ(computer->FindPortion(entry.first).Lock().get(), entry.second.Lock().get());
  EXPECT_TRUE(computer->FindDeviceById(a.disk->GetId()).Lock());
}

TEST_F(RefreshTest, ReleaseReachesEveryDeviceAndNeverFails) {
  class FailingRelease : public TestSupport::FileSimpleDisk {
   public:
    using FileSimpleDisk::FileSimpleDisk;
    // Only Release is refused, and by a returned error. Other operations reach the real image, so
    // the rescan below can still use the device.
    Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
      if (op == Fdisk::DiskOp::Release) {
        ++releases;
        return Common::Error(COMMON_LINE_TAG, kInjectedFailure, u"Release refused.");
      }
      return FileSimpleDisk::IoOp(op, first, buffer, count);
    }
    int releases = 0;
  };
  auto& failing = AddImage("a.img");
  auto& fine = AddImage("b.img");
  // The first disk's device refuses the release.
  const WiseObject<FailingRelease> refusing(new FailingRelease(failing.path, 512, true));
  failing.sectors = refusing;
  // The platform's disk must hand out the new device too, and the rescan that follows lets the
  // computer pick it up.
  failing.platform->device = refusing;
  Locked([&] { computer->Rescan(); });
  ASSERT_EQ(computer->GetDevices().size(), 2u);
  auto& sectors = static_cast<TestSupport::FileSimpleDisk&>(*fine.sectors);
  // Requests logged so far are dropped, so that the release is the only one left to count.
  sectors.ClearRequests();
  // A code of 0 means that nothing was thrown: the refused release does not reach the caller.
  EXPECT_EQ(ThrownCode([&] { computer->ReleaseDeviceHandles(); }), 0u);
  EXPECT_EQ(refusing->releases, 1);
  // The second device got its release although the first one refused, so one failure does not end
  // the loop.
  ASSERT_EQ(sectors.Requests().size(), 1u);
  EXPECT_EQ(sectors.Requests()[0].op, Fdisk::DiskOp::Release);
  EXPECT_EQ(sectors.Requests()[0].count, 0u);
}

TEST_F(RefreshTest, FailingStepStopsTheRefresh) {
  class FailingRescan : public Fakes::LayoutComputer {
   public:
    using LayoutComputer::LayoutComputer;
    void Rescan() override {
      // The override replaces the recording version of the step, so it has to log its own name
      // before it throws.
      calls.push_back("Rescan");
      Fdisk::Error::Throw(COMMON_LINE_TAG, Fdisk::Codes::kIdNotFound, u"Object 'ID' cannot be found.");
    }
  };
  FailingRescan failing(stage.get());
  EXPECT_EQ(ThrownCode([&] { failing.RefreshLocked(nullptr); }), 0x101C04u);
  const std::vector<std::string> expected{"PrepareRefresh", "Rescan"};
  EXPECT_EQ(failing.calls, expected);
  // The lock was given back: another thread can read.
  std::thread reader([&] { EXPECT_TRUE(failing.GetDevices().empty()); });
  // If the lock were still held, the reader would block and this join would not return.
  reader.join();
}

}  // namespace
