// The Apple driver's Store on a model computer writes each map under the
// disk lock of the devices beneath it: a lock the platform refuses writes
// nothing, and every lock taken is given back.
#include <gtest/gtest.h>

#include <string>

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

class AppleStoreLocks : public DirectedFixture {};

TEST_F(AppleStoreLocks, EachMapIsWrittenUnderItsDiskLock) {
  ImageDisk& apple = AddImage("apple", 32768);
  AppleTest::PartedMac(apple.path, {"mkpart", "a", "hfs+", "1MiB", "4MiB"});
  ReadLayout();
  PS::DirectorImpl& director = computer->GetDirector();
  uint32_t freeId = 0;
  for (const auto& entry : director.GetTopLayer()) {
    const auto* location = dynamic_cast<const PS::ApplePTLocation*>(&entry.second.GetLocation());
    if (location != nullptr && entry.second.IsFree() && location->GetStart() == 8192) freeId = entry.first;
  }
  ASSERT_NE(freeId, 0u);
  Bag create;
  (void)create.Set(Fdisk::OperationVars::PortionID, Fdisk::InternalID(freeId));
  (void)create.Set(Fdisk::ApplePT::Keys::kStart, uint64_t(10000));
  (void)create.Set(PS::DefaultKeys::kSize, uint64_t(2000));
  ASSERT_TRUE(director.CreatePortion(create).error.Empty());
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
  bool found = false;
  for (const AppleTest::PartedRow& row : AppleTest::PartedRows(apple.path)) found = found || row.start == 10000;
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace ComputerTests
