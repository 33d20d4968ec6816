// The format request over an MBR image: the bag the format sees, failures
// answered in the result, and the order of the locks it takes; over an Apple
// map, whose entries have no entry start to give the format.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine/core/property_keys.h"
#include "engine/model/portion.h"
#include "tests/engine/model/directed_computer.h"
#include "tests/engine/schemes/apple/apple_image_support.h"
#include "tests/fakes/fake_fs_policy.h"

namespace ComputerTests {
namespace {

using Bag = Fdisk::NamedVars::VarContainer;
using Fdisk::WiseObject;


class FormatTest : public DirectedFixture {
 protected:
  void SetUp() override {
    directed->makeHolder = [this] {
      Fakes::FakeFsHolder* holder = new Fakes::FakeFsHolder();
      holder->policy->onFormat = [this](Fdisk::FS::FormatRequest& request) {
        ++formats;
        seen = request.parameters;
        if (onFormat) onFormat();
      };
      return WiseObject<Fdisk::FS::Holder>(holder);
    };
    image = &AddMbrImage("a", "label: dos\n2048,8192,83\n");
    ReadLayout();
    portion = FirstPartition(*computer);
    ASSERT_TRUE(portion);
    (void)bag.Set(Fdisk::ObjectKeys::kPortionHandle, portion->GetHandle());
    (void)bag.Set(Fdisk::ObjectKeys::kPortionID, portion->GetId());
  }

  ImageDisk* image = nullptr;
  WiseObject<Fdisk::PortionImpl> portion;
  Bag bag;
  // The format's parameters; the holder stores the bag's start negated.
  resizer::OperationParameters seen;
  int formats = 0;
  std::function<void()> onFormat;
};

TEST_F(FormatTest, TheFormatSeesTheNegatedEntryStartAndTheResultNamesThePortion) {
  const Fdisk::ComputerImpl::ChangeResult result = computer->FormatPortion(bag);
  ASSERT_TRUE(result.error.Empty()) << result.error.Code();
  EXPECT_EQ(formats, 1);
  ASSERT_EQ(formats, 1);
  EXPECT_EQ(0u - seen.ExtPartitionStart, 0x100000000ull - 2048u);
  EXPECT_EQ(result.portion, portion->GetHandle());
  // The reconciliation ran: the disk records its signature.
  EXPECT_TRUE(image->disk->GetProperties().Has(Fdisk::DiskKeys::kSignature));
}

// The format is told the negated low half of the entry start its scheme
// keeps: an MBR entry's stored start, 63 for every GPT entry, 0 for a disk
// without a scheme.
TEST_F(FormatTest, TheStartTheFormatSeesFollowsTheScheme) {
  ImageDisk& gpt = AddGptImage("g", {"-n", "1:4096:8191", "-t", "1:0700"});
  ImageDisk& blank = AddImage("blank", 32768);
  ReadLayout();
  struct Case {
    const char* name;
    WiseObject<Fdisk::PortionImpl> portion;
    uint64_t start;
  };
  const Case cases[] = {
      {"MBR entry stored at 2048", PortionAt(*image, 2048), 0x100000000ull - 2048u},
      {"GPT entry", PortionAt(gpt, 4096), 0xFFFFFFC1u},
      {"raw disk", PortionAt(blank, 0), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.portion);
    Bag request;
    (void)request.Set(Fdisk::ObjectKeys::kPortionHandle, c.portion->GetHandle());
    (void)request.Set(Fdisk::ObjectKeys::kPortionID, c.portion->GetId());
    formats = 0;
    seen = resizer::OperationParameters();
    // The change that follows is the scheme's: only the format's bag counts.
    try {
      (void)computer->FormatPortion(request);
    } catch (const Common::Error&) {
    }
    EXPECT_EQ(formats, 1);
    EXPECT_EQ(0u - seen.ExtPartitionStart, c.start);
  }
}

TEST_F(FormatTest, AFailedFormatIsAnsweredWithEmptyHandlesAndNoReconciliation) {
  onFormat = [] { throw Common::Error(0, 0x100C07, u"The operation is not supported."); };
  const Fdisk::ComputerImpl::ChangeResult result = computer->FormatPortion(bag);
  EXPECT_EQ(result.error.Code(), 0x100C07u);
  EXPECT_TRUE(result.portion == Fdisk::ObjectHandle());
  EXPECT_TRUE(result.freeAfter == Fdisk::ObjectHandle());
  EXPECT_FALSE(image->disk->GetProperties().Has(Fdisk::DiskKeys::kSignature));
}

TEST_F(FormatTest, AGonePortionIsThrown) {
  Bag none;
  (void)none.Set(Fdisk::ObjectKeys::kPortionHandle, Fdisk::ObjectHandle());
  EXPECT_NE(ThrownCode([&] { computer->FormatPortion(none); }), 0u);
  EXPECT_EQ(formats, 0);
}

// A thread that takes the computer's lock and then the portion's write
// access while the format runs must not deadlock with it: the format gives
// the access back before it takes the computer's lock.
TEST_F(FormatTest, AThreadHoldingTheComputerLockDuringTheFormatCannotDeadlockIt) {
  std::promise<void> locked;
  std::atomic<bool> gotAccess{false};
  std::thread other;
  onFormat = [&] {
    other = std::thread([&] {
      Fdisk::ComputerImpl::LockHolder* lock = computer->LockExclusive();
      locked.set_value();
      try {
        Fdisk::PortionImpl::ScopedLockGuard access(portion, Fdisk::PortionAccessType::kWrite);
        gotAccess = true;
      } catch (const Common::Error&) {
        // A refused access is no deadlock either.
      }
      Fdisk::ComputerImpl::UnlockExclusive(lock);
    });
    locked.get_future().wait();
  };
  std::future<Fdisk::ComputerImpl::ChangeResult> done =
      std::async(std::launch::async, [&] { return computer->FormatPortion(bag); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "deadlock";
  other.join();
  const Fdisk::ComputerImpl::ChangeResult result = done.get();
  EXPECT_TRUE(result.error.Empty()) << result.error.Code();
}

// The change after the format runs with the portion's access given back:
// another thread may take the write access then.
TEST_F(FormatTest, TheChangeAfterTheFormatRunsWithoutThePortionsAccess) {
  int changes = 0;
  bool accessFree = false;
  directed->beforeChange = [&] {
    ++changes;
    std::thread probe([&] {
      try {
        Fdisk::PortionImpl::ScopedLockGuard access(portion, Fdisk::PortionAccessType::kWrite);
        accessFree = true;
      } catch (const Common::Error&) {
        accessFree = false;
      }
    });
    probe.join();
  };
  const Fdisk::ComputerImpl::ChangeResult result = computer->FormatPortion(bag);
  EXPECT_TRUE(result.error.Empty()) << result.error.Code();
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(accessFree);
}

// An Apple map entry offers no entry start: the format is refused with
// 0x100401 before it runs, and the image is left as it was.
class AppleFormatTest : public DirectedFixture {};

TEST_F(AppleFormatTest, AnAppleEntryIsRefusedBeforeTheFormatRuns) {
  int formats = 0;
  directed->makeHolder = [&] {
    Fakes::FakeFsHolder* holder = new Fakes::FakeFsHolder();
    holder->policy->onFormat = [&](Fdisk::FS::FormatRequest&) { ++formats; };
    return WiseObject<Fdisk::FS::Holder>(holder);
  };
  ImageDisk& apple = AddImage("apple", 32768);
  AppleTest::PartedMac(apple.path, {"mkpart", "a", "hfs+", "1MiB", "4MiB"});
  ReadLayout();
  const WiseObject<Fdisk::PortionImpl> portion = PortionAt(apple, 2048);
  ASSERT_TRUE(portion);
  const std::string before = Hash(apple);
  Bag bag;
  (void)bag.Set(Fdisk::ObjectKeys::kPortionHandle, portion->GetHandle());
  (void)bag.Set(Fdisk::ObjectKeys::kPortionID, portion->GetId());
  const Fdisk::ComputerImpl::ChangeResult result = computer->FormatPortion(bag);
  EXPECT_EQ(result.error.Code(), 0x100401u);
  EXPECT_EQ(formats, 0);
  EXPECT_EQ(Hash(apple), before);
}

}  // namespace
}  // namespace ComputerTests
