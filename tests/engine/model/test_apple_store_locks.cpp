// The Apple driver's Store on a model computer writes each map under the
// disk lock of the devices beneath it: a lock the platform refuses writes
// nothing, every lock taken is given back, and a Store waits while another
// thread holds the lock.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "engine/core/bind_operation_vars.h"
#include "engine/core/property_keys.h"
#include "engine/schemes/apple/apple_driver.h"
#include "engine/schemes/plain_default_parameters.h"
#include "engine/schemes/ps_location.h"
#include "tests/engine/model/directed_computer.h"
#include "tests/engine/schemes/apple/apple_image_support.h"

namespace ComputerTests {
namespace {

using Bag = Fdisk::NamedVars::VarContainer;
namespace PS = Fdisk::PS;

class AppleStoreLocks : public DirectedFixture {
 protected:
  // A new partition at 10000 on a parted map, not yet stored.
  ImageDisk& PendingCreate() {
    ImageDisk& apple = AddImage("apple", 32768);
    AppleTest::PartedMac(apple.path, {"mkpart", "a", "hfs+", "1MiB", "4MiB"});
    ReadLayout();
    PS::DirectorImpl& director = computer->GetDirector();
    uint32_t freeId = 0;
    for (const auto& entry : director.GetTopLayer()) {
      const auto* location = dynamic_cast<const PS::ApplePTLocation*>(&entry.second.GetLocation());
      if (location != nullptr && entry.second.IsFree() && location->GetStart() == 8192) freeId = entry.first;
    }
    EXPECT_NE(freeId, 0u);
    Bag create;
    (void)create.Set(Fdisk::OperationVars::PortionID, Fdisk::InternalID(freeId));
    (void)create.Set(Fdisk::ApplePT::Keys::kStart, uint64_t(10000));
    (void)create.Set(PS::DefaultKeys::kSize, uint64_t(2000));
    EXPECT_TRUE(director.CreatePortion(create).error.Empty());
    return apple;
  }
  static bool Listed(const ImageDisk& image, uint64_t start) {
    for (const AppleTest::PartedRow& row : AppleTest::PartedRows(image.path))
      if (row.start == start) return true;
    return false;
  }
};

// The platform's lock is taken by another thread; the host, asked while the
// Store waits, lets that thread give the lock back and asks for another try.
class HandOverHost : public Fdisk::CallbacksBundle {
 public:
  explicit HandOverHost(std::function<void()> release) : release_(std::move(release)) {}
  bool OnDeviceLockError(const Fdisk::Callback::DeviceLockErrorInfo& info) override {
    ++asked;
    release_();
    *info.answer = 3;  // try again
    return true;
  }
  bool OnVolumeLockError(const Fdisk::Callback::VolumeLockErrorInfo&) override { return false; }
  bool OnDeviceIOError(const Fdisk::Callback::DeviceIOErrorInfo&) override { return false; }
  int asked = 0;

 private:
  std::function<void()> release_;
};

TEST_F(AppleStoreLocks, AStoreWaitsWhileAnotherThreadHoldsTheDiskLock) {
  ImageDisk& apple = PendingCreate();
  const std::string before = Hash(apple);
  std::mutex mutex;
  std::condition_variable changed;
  bool waiting = false, released = false;
  std::string seenWhileHeld;
  apple.platform->lockError = 0x120005;  // held by the other thread from here
  std::thread holder([&] {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return waiting; });
    seenWhileHeld = Hash(apple);
    apple.platform->lockError = 0;
    released = true;
    changed.notify_all();
  });
  HandOverHost host([&] {
    std::unique_lock<std::mutex> lock(mutex);
    waiting = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  });
  master->AddCallbacks(&host);
  const Common::Error stored = computer->GetDirector().Store();
  master->RemoveCallbacks(&host);
  holder.join();
  EXPECT_TRUE(stored.Empty()) << stored.Code();
  EXPECT_GE(host.asked, 1);
  EXPECT_EQ(seenWhileHeld, before) << "nothing is written while the other thread holds the lock";
  EXPECT_TRUE(Listed(apple, 10000));
}

TEST_F(AppleStoreLocks, EachMapIsWrittenUnderItsDiskLock) {
  ImageDisk& apple = PendingCreate();
  PS::DirectorImpl& director = computer->GetDirector();
  const std::string before = Hash(apple);

  apple.platform->lockError = 0x120005;
  EXPECT_TRUE(director.Store().Failed()) << "a refused disk lock fails the store";
  EXPECT_EQ(Hash(apple), before) << "nothing is written without the lock";
  EXPECT_GT(apple.platform->lockCalls, 0);

  apple.platform->lockError = 0;
  const int locks = apple.platform->lockCalls;
  const int unlocks = apple.platform->unlockCalls;
  ASSERT_TRUE(director.Store().Empty());
  EXPECT_GT(apple.platform->lockCalls, locks);
  EXPECT_EQ(apple.platform->lockCalls - locks, apple.platform->unlockCalls - unlocks) << "every lock is given back";
  EXPECT_TRUE(Listed(apple, 10000));
}

}  // namespace
}  // namespace ComputerTests
