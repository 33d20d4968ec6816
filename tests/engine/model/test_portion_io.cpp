// Sector I/O through portions: what Open and the I/O provider hand out over
// an sfdisk image, checked against dd and cmp; the volume binding; the
// sector ranges; re-binding after a layout change.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/base/error.h"
#include "engine/core/stage_virtual.h"
#include "engine/fs/fs_holder.h"
#include "engine/model/portion.h"
#include "engine/model/portion_lock.h"
#include "engine/model/restricted_sector_device.h"
#include "engine/platform/contiguous_disk.h"
#include "tests/engine/model/portion_testing.h"
#include "tests/fakes/fake_computer.h"
#include "tests/fakes/fake_volume.h"
#include "tests/support/error_testing.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace {

using Fdisk::DiskOp;
using Fdisk::ExtentRange;
using Fdisk::PortionImpl;
using Fdisk::SimpleDisk;
using Fdisk::WeakObject;
using Fdisk::WiseObject;
using PortionTesting::MbrImage;
using PortionTesting::PortionOver;
using PortionTesting::RealLocker;
using TestSupport::CodeOf;

constexpr uint32_t kReadOnlyCode = 0x100402;
constexpr uint32_t kOfflineCode = 0x100403;

std::string ReadAll(SimpleDisk& disk, uint64_t first, uint64_t count, Common::Error* error = nullptr) {
  std::string bytes(count * disk.GetSectorSize(), '\0');
  const Common::Error result = disk.IoOp(DiskOp::Read, first, &bytes[0], count);
  if (error != nullptr) *error = result;
  return bytes;
}

Common::Error WriteAll(SimpleDisk& disk, uint64_t first, std::string bytes) {
  return disk.IoOp(DiskOp::Write, first, &bytes[0], bytes.size() / disk.GetSectorSize());
}

std::string Pattern(size_t size, char seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 7 + i / 512);
  return bytes;
}

class PortionIoTest : public ::testing::Test {
 protected:
  void Open(bool writable) {
    disk.reset(new TestSupport::FileSimpleDisk(image.path, 512, writable));
    portion = PortionOver(&computer, disk, MbrImage::kSecondStart, MbrImage::kSecondCount);
  }

  // Over the first entry: a free portion, a disabled one, and the provider
  // of one already dropped.
  struct OddPortions {
    WiseObject<PortionImpl> free;
    WiseObject<PortionImpl> disabled;
    WiseObject<PortionImpl::Ghost> dropped;
  };
  OddPortions MakeOddPortions() {
    const uint64_t start = MbrImage::kFirstStart;
    OddPortions odd{PortionOver(&computer, disk, start, MbrImage::kFirstCount, true),
                    PortionOver(&computer, disk, start, MbrImage::kFirstCount), nullptr};
    odd.disabled->DisableIO();
    WiseObject<PortionImpl> dropped = PortionOver(&computer, disk, start, MbrImage::kFirstCount);
    odd.dropped = dropped->GetIOProvider();
    return odd;
  }

  MbrImage image;
  Fakes::FakeComputer computer{nullptr};
  WiseObject<SimpleDisk> disk;
  WiseObject<PortionImpl> portion;
};

TEST_F(PortionIoTest, AReadOnlyDeviceReadsWhatDdReadsAndRefusesWrites) {
  Open(false);
  const WiseObject<SimpleDisk> device = portion->Open(false);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->GetSectorSize(), 512u);
  EXPECT_EQ(device->GetMaxAbsSector(), MbrImage::kSecondCount - 1);

  Common::Error error;
  const std::string whole = ReadAll(*device, 0, MbrImage::kSecondCount, &error);
  EXPECT_EQ(error.Code(), 0u);
  EXPECT_TRUE(whole == image.DdRead(MbrImage::kSecondStart, MbrImage::kSecondCount));
  const std::string middle = ReadAll(*device, 100, 3, &error);
  EXPECT_TRUE(middle == image.DdRead(MbrImage::kSecondStart + 100, 3));

  // A read past the portion's end reaches no sector of the neighbour.
  ReadAll(*device, MbrImage::kSecondCount - 1, 2, &error);
  EXPECT_NE(error.Code(), 0u);

  EXPECT_EQ(WriteAll(*device, 0, Pattern(512, 1)).Code(), kReadOnlyCode);
  // Reading holds the portion in a type that locks nothing.
  EXPECT_EQ(RealLocker(*portion).GetExclusiveCount(), 0);
  EXPECT_EQ(RealLocker(*portion).GetSharedCount(), 0);
}

TEST_F(PortionIoTest, AWritableDeviceWritesOnlyInsideItsRange) {
  Open(true);
  const std::string before = image.dir / "before.img";
  TestSupport::ToolOutput({"cp", image.path, before});
  const uint64_t start = MbrImage::kSecondStart;
  const uint64_t count = MbrImage::kSecondCount;
  const std::string data = Pattern(count * 512, 3);
  {
    const WiseObject<SimpleDisk> device = portion->Open(true);
    ASSERT_TRUE(device);
    EXPECT_EQ(RealLocker(*portion).GetExclusiveCount(), 1);
    EXPECT_EQ(WriteAll(*device, 0, data).Code(), 0u);
    // Runs that leave the portion are refused as a whole.
    EXPECT_NE(WriteAll(*device, count - 1, Pattern(1024, 9)).Code(), 0u);
    EXPECT_NE(device->IoOp(DiskOp::Write, UINT64_MAX, nullptr, 2).Code(), 0u);
  }
  // Dropping the device gives the hold back.
  EXPECT_EQ(RealLocker(*portion).GetExclusiveCount(), 0);
  EXPECT_FALSE(RealLocker(*portion).IsOwned());

  EXPECT_TRUE(image.DdRead(start, count) == data);
  const std::string head = std::to_string(start * 512);
  EXPECT_EQ(TestSupport::RunProgram({"cmp", "-n", head, image.path, before}).status, 0);
  const std::string tail = std::to_string((start + count) * 512);
  EXPECT_EQ(TestSupport::RunProgram({"cmp", "-i", tail, image.path, before}).status, 0);
  EXPECT_NE(TestSupport::RunProgram({"cmp", "-s", image.path, before}).status, 0);
}

TEST_F(PortionIoTest, EachAccessTypeHandsOutItsKindOfDevice) {
  Open(true);
  struct Case {
    Fdisk::PortionAccessType::ID access;
    bool reads;
    bool writes;
  };
  const Case cases[] = {{0, true, false}, {1, true, false}, {2, true, false}, {3, true, false},
                        {4, true, false}, {5, true, true},  {6, false, false}, {7, false, false},
                        {8, false, false}, {-1, false, false}};
  const std::string expected = image.DdRead(MbrImage::kSecondStart, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.access);
    const WiseObject<SimpleDisk> device = portion->OpenWithAccess(c.access);
    ASSERT_TRUE(device);
    Common::Error error;
    const std::string read = ReadAll(*device, 0, 1, &error);
    if (c.reads) {
      EXPECT_EQ(error.Code(), 0u);
      EXPECT_TRUE(read == expected);
    } else {
      EXPECT_EQ(error.Code(), kOfflineCode);
    }
    const uint32_t written = WriteAll(*device, 0, expected).Code();
    EXPECT_EQ(written, c.writes ? 0u : (c.reads ? kReadOnlyCode : kOfflineCode));
  }
  // No hold outlives its device.
  EXPECT_EQ(RealLocker(*portion).GetExclusiveCount(), 0);
  EXPECT_EQ(RealLocker(*portion).GetSharedCount(), 0);
}

TEST_F(PortionIoTest, FreeDisabledAndDroppedPortionsOpenOffline) {
  Open(true);
  const OddPortions odd = MakeOddPortions();
  const WiseObject<PortionImpl>& free = odd.free;
  const WiseObject<PortionImpl>& disabled = odd.disabled;
  const WiseObject<PortionImpl::Ghost>& provider = odd.dropped;

  std::vector<WiseObject<SimpleDisk>> devices = {free->OpenWithAccess(5), disabled->OpenWithAccess(5),
                                                 provider->OpenWithAccess(5), provider->Open(3)};
  for (const WiseObject<SimpleDisk>& device : devices) {
    ASSERT_TRUE(device);
    EXPECT_EQ(WriteAll(*device, 0, Pattern(512, 5)).Code(), kOfflineCode);
    EXPECT_EQ(ReadAll(*device, 0, 1).size(), 512u);
    Common::Error error;
    ReadAll(*device, 0, 1, &error);
    EXPECT_EQ(error.Code(), kOfflineCode);
  }
  EXPECT_EQ(RealLocker(*free).GetExclusiveCount(), 0);
  EXPECT_EQ(RealLocker(*disabled).GetExclusiveCount(), 0);
}

// The geometry a look asks for is the look view's, with the look's own
// hold and refusals, for used, free, disabled and dropped portions alike.
TEST_F(PortionIoTest, TheLookGeometryIsTheLookViewsWithItsHold) {
  Open(true);
  const OddPortions odd = MakeOddPortions();
  const struct {
    const char* name;
    WiseObject<PortionImpl::Ghost> provider;
  } rows[] = {{"used", portion->GetIOProvider()},
              {"free", odd.free->GetIOProvider()},
              {"disabled", odd.disabled->GetIOProvider()},
              {"dropped", odd.dropped}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    uint32_t sectorSize = 0;
    uint64_t sectors = 0;
    ASSERT_TRUE(row.provider->LookGeometry(sectorSize, sectors));
    const WiseObject<SimpleDisk> view = row.provider->Open(0);
    ASSERT_TRUE(view);
    EXPECT_EQ(sectorSize, view->GetSectorSize());
    EXPECT_EQ(sectors, view->GetMaxAbsSector() + 1);
  }
  uint32_t sectorSize = 0;
  uint64_t sectors = 0;
  ASSERT_TRUE(portion->GetIOProvider()->LookGeometry(sectorSize, sectors));
  EXPECT_EQ(sectors, MbrImage::kSecondCount);
  EXPECT_EQ(RealLocker(*portion).GetSharedCount(), 0);

  // Under each hold of this thread the look is the view's and leaves the
  // holds as they were.
  for (const Fdisk::PortionAccessType::ID hold :
       {Fdisk::PortionAccessType::kShared, Fdisk::PortionAccessType::kExclusive, Fdisk::PortionAccessType::kWrite}) {
    SCOPED_TRACE(hold);
    portion->Lock(hold, true);
    const int32_t shared = RealLocker(*portion).GetSharedCount();
    const int32_t exclusive = RealLocker(*portion).GetExclusiveCount();
    sectorSize = 0;
    sectors = 0;
    ASSERT_TRUE(portion->GetIOProvider()->LookGeometry(sectorSize, sectors));
    EXPECT_EQ(sectorSize, 512u);
    EXPECT_EQ(sectors, MbrImage::kSecondCount);
    EXPECT_EQ(RealLocker(*portion).GetSharedCount(), shared);
    EXPECT_EQ(RealLocker(*portion).GetExclusiveCount(), exclusive);
    portion->Lock(hold, false);
  }

  // Owned by this thread for a write, the portion refuses another thread's
  // look as it refuses its view, and keeps its holds.
  portion->Lock(Fdisk::PortionAccessType::kWrite, true);
  uint32_t viewCode = 0;
  uint32_t geometryCode = 0;
  std::thread other([&] {
    viewCode = CodeOf([&] { portion->GetIOProvider()->Open(0); });
    geometryCode = CodeOf([&] { portion->GetIOProvider()->LookGeometry(sectorSize, sectors); });
  });
  other.join();
  EXPECT_NE(viewCode, 0u);
  EXPECT_EQ(geometryCode, viewCode);
  EXPECT_EQ(RealLocker(*portion).GetExclusiveCount(), 1);
  portion->Lock(Fdisk::PortionAccessType::kWrite, false);
  EXPECT_EQ(RealLocker(*portion).GetExclusiveCount(), 0);
}

TEST_F(PortionIoTest, NoPortionMakesASnapshotYet) {
  Open(false);
  const uint64_t start = MbrImage::kFirstStart;
  WiseObject<PortionImpl> free = PortionOver(&computer, disk, start, MbrImage::kFirstCount, true);
  WiseObject<PortionImpl> dropped = PortionOver(&computer, disk, start, MbrImage::kFirstCount);
  const WiseObject<PortionImpl::Ghost> gone = dropped->GetIOProvider();
  dropped.reset();
  const WiseObject<SimpleDisk> volumeSectors(
      new Fdisk::ContiguousDisk(WeakObject<SimpleDisk>(disk), MbrImage::kFirstStart, MbrImage::kFirstCount));
  WiseObject<Fakes::ScriptedVolume> volume(new Fakes::ScriptedVolume(WeakObject<SimpleDisk>(volumeSectors)));
  volume->GetProperties().Set(Fdisk::NamedVars::VarKey<bool>("NoPlatformLock"), true);
  // Gone, free, without a volume, and with a live volume that makes none.
  EXPECT_FALSE(gone->CreateSnapshot());
  EXPECT_FALSE(free->GetIOProvider()->CreateSnapshot());
  EXPECT_FALSE(portion->GetIOProvider()->CreateSnapshot());
  portion->SetVolume(WeakObject<Fdisk::Volume>(volume));
  EXPECT_FALSE(portion->GetIOProvider()->CreateSnapshot());
  portion->SetVolume(WeakObject<Fdisk::Volume>());
}

TEST_F(PortionIoTest, FileSystemModesMapToAccessTypes) {
  Open(true);
  const WiseObject<PortionImpl::Ghost> provider = portion->GetIOProvider();
  {
    const WiseObject<SimpleDisk> device = provider->Open(3);
    EXPECT_EQ(RealLocker(*portion).GetExclusiveCount(), 1);
    EXPECT_TRUE(RealLocker(*portion).IsOwned());
    EXPECT_EQ(WriteAll(*device, 0, Pattern(512, 2)).Code(), 0u);
  }
  EXPECT_EQ(RealLocker(*portion).GetExclusiveCount(), 0);
  {
    const WiseObject<SimpleDisk> device = provider->Open(1);
    EXPECT_EQ(RealLocker(*portion).GetSharedCount(), 1);
  }
  EXPECT_EQ(RealLocker(*portion).GetSharedCount(), 0);
  EXPECT_EQ(CodeOf([&] { provider->Open(4); }), 0x10047Fu);
  EXPECT_EQ(provider->GetDataOffset(), 0u);
  EXPECT_EQ(provider->GetPartitionStart(), MbrImage::kSecondStart);
}

TEST_F(PortionIoTest, AGhostStateCarriesTheProviderToAnotherPortion) {
  Open(false);
  WiseObject<PortionImpl> other = PortionOver(&computer, disk, MbrImage::kFirstStart, MbrImage::kFirstCount);
  const WiseObject<PortionImpl::GhostState> state = portion->CreateGhostState();
  other->SetGhostState(*state);
  EXPECT_EQ(other->PeekGhost(), portion->PeekGhost());
  // The provider still opens its own portion's sectors.
  const WiseObject<SimpleDisk> device = other->Open(false);
  EXPECT_TRUE(ReadAll(*device, 0, 1) == image.DdRead(MbrImage::kSecondStart, 1));
}

// --- the volume binding ------------------------------------------------------------

TEST_F(PortionIoTest, ABoundVolumeGivesTheSectorsAndUnbindingTakesThemBack) {
  Open(false);
  // The volume's device: the first entry, so the two can be told apart.
  const WiseObject<SimpleDisk> volumeSectors(
      new Fdisk::ContiguousDisk(WeakObject<SimpleDisk>(disk), MbrImage::kFirstStart, MbrImage::kFirstCount));
  WiseObject<Fakes::ScriptedVolume> volume(new Fakes::ScriptedVolume(WeakObject<SimpleDisk>(volumeSectors)));
  volume->GetProperties().Set(Fdisk::NamedVars::VarKey<bool>("NoPlatformLock"), true);

  EXPECT_FALSE(portion->HasVolume());
  EXPECT_TRUE(portion->GetVolumeProperties().Empty());
  portion->SetVolume(WeakObject<Fdisk::Volume>(volume));
  EXPECT_TRUE(portion->HasVolume());
  EXPECT_EQ(portion->GetVolumeProperties().GetOr(Fdisk::NamedVars::VarKey<bool>("NoPlatformLock"), false), true);
  EXPECT_TRUE(ReadAll(*portion->Open(false), 0, 1) == image.DdRead(MbrImage::kFirstStart, 1));

  portion->SetVolume(WeakObject<Fdisk::Volume>());
  EXPECT_FALSE(portion->HasVolume());
  EXPECT_TRUE(ReadAll(*portion->Open(false), 0, 1) == image.DdRead(MbrImage::kSecondStart, 1));

  // A volume that goes away leaves the portion unbound.
  portion->SetVolume(WeakObject<Fdisk::Volume>(volume));
  volume.reset();
  EXPECT_FALSE(portion->HasVolume());
  portion->SetVolume(WeakObject<Fdisk::Volume>());
  EXPECT_TRUE(ReadAll(*portion->Open(false), 0, 1) == image.DdRead(MbrImage::kSecondStart, 1));
}

TEST_F(PortionIoTest, ARefusedBindingChangesNothing) {
  Open(false);
  WiseObject<Fakes::ScriptedVolume> first(new Fakes::ScriptedVolume(WeakObject<SimpleDisk>(disk)));
  WiseObject<PortionImpl> free = PortionOver(&computer, disk, MbrImage::kFirstStart, MbrImage::kFirstCount, true);
  EXPECT_EQ(CodeOf([&] { free->SetVolume(WeakObject<Fdisk::Volume>(first)); }), 0x101C09u);
  EXPECT_FALSE(free->HasVolume());

  // A portion holding its volume keeps volume and locks when the next
  // volume's sectors have gone.
  portion->SetVolume(WeakObject<Fdisk::Volume>(first));
  portion->Lock(Fdisk::PortionAccessType::kShared, true);
  ASSERT_EQ(first->Held(Fdisk::VolumeLockType::ID::Shared), 1);
  WiseObject<Fakes::ScriptedVolume> gone;
  {
    WiseObject<SimpleDisk> vanishing(new TestSupport::FileSimpleDisk(image.path));
    gone.reset(new Fakes::ScriptedVolume(WeakObject<SimpleDisk>(vanishing)));
  }
  EXPECT_EQ(CodeOf([&] { portion->SetVolume(WeakObject<Fdisk::Volume>(gone)); }), 0x100C01u);
  EXPECT_EQ(portion->GetVolume().Lock(), WiseObject<Fdisk::Volume>(first));
  EXPECT_EQ(first->Held(Fdisk::VolumeLockType::ID::Shared), 1);
  EXPECT_EQ(gone->calls.size(), 0u);
  portion->Lock(Fdisk::PortionAccessType::kShared, false);
  EXPECT_EQ(first->Held(Fdisk::VolumeLockType::ID::Shared), 0);
}

TEST_F(PortionIoTest, RebindingMovesTheHeldLocksToTheNewVolume) {
  Open(false);
  WiseObject<Fakes::ScriptedVolume> a(new Fakes::ScriptedVolume(WeakObject<SimpleDisk>(disk)));
  WiseObject<Fakes::ScriptedVolume> b(new Fakes::ScriptedVolume(WeakObject<SimpleDisk>(disk)));
  portion->SetVolume(WeakObject<Fdisk::Volume>(a));
  portion->Lock(Fdisk::PortionAccessType::kShared, true);
  portion->Lock(Fdisk::PortionAccessType::kExclusive, true);
  portion->SetVolume(WeakObject<Fdisk::Volume>(b));
  using Fdisk::VolumeLockType::ID;
  EXPECT_EQ(a->Held(ID::Shared), 0);
  EXPECT_EQ(a->Held(ID::Exclusive), 0);
  EXPECT_EQ(b->Held(ID::Shared), 1);
  EXPECT_EQ(b->Held(ID::Exclusive), 1);
  EXPECT_EQ(RealLocker(*portion).GetSharedCount(), 1);
  EXPECT_EQ(RealLocker(*portion).GetExclusiveCount(), 1);
  portion->Lock(Fdisk::PortionAccessType::kExclusive, false);
  portion->Lock(Fdisk::PortionAccessType::kShared, false);
  EXPECT_EQ(b->Held(ID::Shared), 0);
  EXPECT_EQ(b->Held(ID::Exclusive), 0);
}

// The volume answers a portion gives without its mutex, for a portion never
// bound or unbound since, are those its fields give under the mutex, over
// sequences of bindings, volumes going and copies.
TEST_F(PortionIoTest, TheVolumeAnswersAreThoseOfTheBindingHeld) {
  Open(false);
  enum Step { kBindA, kBindB, kUnbind, kDropA, kCopy, kHoldOrUnbind };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } rows[] = {
      {"never bound", {kHoldOrUnbind, kCopy}},
      {"bound", {kBindA}},
      {"bound then unbound", {kBindA, kUnbind, kHoldOrUnbind}},
      {"rebound", {kBindA, kBindB, kUnbind, kBindA}},
      {"the volume went", {kBindA, kDropA, kHoldOrUnbind, kBindB}},
      {"gone then unbound", {kBindA, kDropA, kUnbind, kHoldOrUnbind}},
      {"copied bound", {kBindB, kCopy, kUnbind, kCopy}},
      {"copied after the volume went", {kBindA, kDropA, kCopy, kBindA}},
  };
  const WiseObject<SimpleDisk> firstSectors(
      new Fdisk::ContiguousDisk(WeakObject<SimpleDisk>(disk), MbrImage::kFirstStart, MbrImage::kFirstCount));
  // With a property, so that the volume's properties show through.
  const auto volumeOver = [](const WiseObject<SimpleDisk>& sectors) {
    WiseObject<Fakes::ScriptedVolume> volume(new Fakes::ScriptedVolume(WeakObject<SimpleDisk>(sectors)));
    volume->GetProperties().Set(Fdisk::NamedVars::VarKey<bool>("NoPlatformLock"), true);
    return volume;
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WiseObject<PortionImpl> subject = PortionOver(&computer, disk, MbrImage::kSecondStart, MbrImage::kSecondCount);
    WiseObject<Fakes::ScriptedVolume> a = volumeOver(firstSectors);
    const WiseObject<Fakes::ScriptedVolume> b = volumeOver(disk);
    std::vector<WiseObject<PortionImpl>> sources;
    for (size_t i = 0; i < row.steps.size(); ++i) {
      SCOPED_TRACE(i);
      switch (row.steps[i]) {
        case kBindA:
          if (!a) a = volumeOver(firstSectors);
          subject->SetVolume(WeakObject<Fdisk::Volume>(a));
          break;
        case kBindB:
          subject->SetVolume(WeakObject<Fdisk::Volume>(b));
          break;
        case kUnbind:
          subject->SetVolume(WeakObject<Fdisk::Volume>());
          break;
        case kDropA:
          a.reset();
          break;
        case kCopy:
          // The copy reads through its source's provider: the sources stay.
          sources.push_back(subject);
          subject = WiseObject<PortionImpl>(PortionImpl::CreateVirtualCopy(*subject, &computer).release());
          break;
        case kHoldOrUnbind:
          (void)subject->HoldVolumeOrUnbind();
          break;
      }
      PortionImpl::Impl& impl = subject->GetImpl();
      WeakObject<Fdisk::Volume> held;
      bool viewHeld = false;
      {
        Fdisk::Locking::ScopedGuard<Fdisk::Locking::ExclusiveOnly> guard(&impl.mutex);
        held = impl.volume;
        viewHeld = static_cast<bool>(impl.volumeDisk);
      }
      const WeakObject<Fdisk::Volume> answered = subject->GetVolume();
      EXPECT_EQ(answered.Block(), held.Block());
      EXPECT_EQ(answered.Lock(), held.Lock());
      EXPECT_EQ(subject->HasVolume(), static_cast<bool>(held.Lock()));
      EXPECT_EQ(subject->GetVolumeProperties().Empty(), !held.Lock());
      // A live volume's sectors, else the record's; a gone one's view goes.
      const uint64_t first = held.Lock() == WiseObject<Fdisk::Volume>(a) && a ? MbrImage::kFirstStart
                             : held.Lock()                                     ? 0
                                                                               : MbrImage::kSecondStart;
      if (sources.empty() && (held.Lock() || !viewHeld)) {
        EXPECT_TRUE(ReadAll(*subject->Open(false), 0, 1) == image.DdRead(first, 1));
      }
      EXPECT_EQ(subject->HoldVolumeOrUnbind(), held.Lock());
      Fdisk::Locking::ScopedGuard<Fdisk::Locking::ExclusiveOnly> guard(&impl.mutex);
      EXPECT_EQ(static_cast<bool>(impl.volumeDisk), static_cast<bool>(held.Lock()));
    }
  }
}

// --- sector ranges ------------------------------------------------------------------

TEST(ExtentRanges, IntersectAndContain) {
  struct Case {
    ExtentRange range;
    ExtentRange other;
    uint64_t begin;
    uint64_t end;
  };
  const Case cases[] = {
      {{10, 20, 5}, {15, 30, 0}, 15, 20},
      {{10, 20, 5}, {20, 30, 0}, 0, 0},
      {{10, 20, 5}, {0, 10, 0}, 0, 0},
      {{10, 20, 5}, {12, 14, 0}, 12, 14},
      {{30, 40, 5}, {0, 10, 0}, 0, 0},
      {{0, 0, 5}, {1500, 3000, 0}, 0, 0},
      {{0, UINT64_MAX, 5}, {UINT64_MAX - 1, UINT64_MAX, 0}, UINT64_MAX - 1, UINT64_MAX},
  };
  for (const Case& c : cases) {
    ExtentRange range = c.range;
    Fdisk::ExtentRangeIntersect(range, c.other);
    EXPECT_EQ(range.begin, c.begin) << c.range.begin << "-" << c.range.end;
    EXPECT_EQ(range.end, c.end) << c.range.begin << "-" << c.range.end;
    EXPECT_EQ(range.word, 5u);
  }
  EXPECT_TRUE(Fdisk::ExtentRangeContains({10, 20, 0}, 10));
  EXPECT_TRUE(Fdisk::ExtentRangeContains({10, 20, 0}, 19));
  EXPECT_FALSE(Fdisk::ExtentRangeContains({10, 20, 0}, 20));
  EXPECT_FALSE(Fdisk::ExtentRangeContains({10, 20, 0}, 9));
  EXPECT_TRUE(Fdisk::ExtentRangeContains({10, 10, 0}, 10));
  EXPECT_TRUE(Fdisk::ExtentRangeContains({20, 10, 0}, 0));
  EXPECT_TRUE(Fdisk::ExtentRangeContains({20, 10, 0}, UINT64_MAX));
}

// --- re-binding after a layout change --------------------------------------------

TEST_F(PortionIoTest, ALayoutChangeKeepsTheFileSystemWhereThePortionStillCoversIt) {
  Open(false);
  WiseObject<PortionImpl> moved = PortionOver(&computer, disk, 1000, 2000);
  WiseObject<Fakes::ScriptedVolume> volume(new Fakes::ScriptedVolume(WeakObject<SimpleDisk>(disk)));
  struct Case {
    uint64_t newStart;
    uint64_t newCount;
    Fdisk::FS::SectorRange place;
    ExtentRange expected;
    bool keepsVolume;
  };
  const Case cases[] = {
      // Unchanged extents: the volume stays, the place is the whole portion.
      {1000, 2000, {0, 500, 4}, {0, 2000, 0}, true},
      // The start moves into the file system: it is cut.
      {1500, 1500, {0, 2000, 4}, {0, 1500, 4}, false},
      // The file system lies wholly before the new start: nothing of it is
      // left, and the empty place stands for the whole portion.
      {1500, 1500, {0, 400, 4}, {0, 1500, 0}, false},
      // The portion grows at its end: the file system keeps its place.
      {1000, 3000, {100, 600, 4}, {100, 600, 4}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.newStart);
    WiseObject<PortionImpl> p = PortionOver(&computer, disk, 1000, 2000);
    p->SetVolume(WeakObject<Fdisk::Volume>(volume));
    p->GetFsHolder().SetRange(c.place.begin, c.place.end, c.place.extra);
    p->SetSchemePortion(PortionTesting::ModelLocation(c.newStart, c.newCount),
                        PortionTesting::MbrRecord(disk, c.newStart, c.newCount));
    const ExtentRange place = p->GetFileSystemLocation();
    EXPECT_EQ(place.begin, c.expected.begin);
    EXPECT_EQ(place.end, c.expected.end);
    EXPECT_EQ(place.word, c.expected.word);
    EXPECT_EQ(p->HasVolume(), c.keepsVolume);
    EXPECT_EQ(p->GetSize(), c.newCount);
  }
}

// A portion on another disk after the change: the place is the whole portion.
TEST_F(PortionIoTest, AMoveToAnotherShapeResetsThePlace) {
  Open(false);
  WiseObject<PortionImpl> p = PortionOver(&computer, disk, 1000, 2000);
  p->GetFsHolder().SetRange(100, 600, 4);
  Fdisk::PS::Portion record(1, {Fdisk::Platform::DiskRange(3, 0, 10), Fdisk::Platform::DiskRange(3, 20, 10)});
  p->SetSchemePortion(PortionTesting::ModelLocation(0, 20), record);
  const ExtentRange place = p->GetFileSystemLocation();
  EXPECT_EQ(place.begin, 0u);
  EXPECT_EQ(place.end, 20u);
  EXPECT_EQ(place.word, 0u);
}

TEST(PortionCopies, AVirtualCopyKeepsIdentityAndSharesTheProvider) {
  Fakes::FakeComputer source(nullptr);
  MbrImage image;
  WiseObject<SimpleDisk> disk(new TestSupport::FileSimpleDisk(image.path));
  WiseObject<PortionImpl> portion = PortionOver(&source, disk, MbrImage::kFirstStart, MbrImage::kFirstCount);
  portion->GetFsHolder().SetRange(10, 20, 1);
  Fdisk::Portion::DiskSource record;
  record.first = 1;
  portion->SetDiskSource(record);

  WiseObject<Fdisk::StageVirtual> planning(new Fdisk::StageVirtual(nullptr, 1));
  Fakes::FakeComputer target(planning.get());
  std::unique_ptr<PortionImpl> copy = PortionImpl::CreateVirtualCopy(*portion, &target);
  EXPECT_EQ(copy->GetId(), portion->GetId());
  EXPECT_EQ(copy->GetHandle(), portion->GetHandle());
  EXPECT_EQ(copy->GetComputer(), &target);
  EXPECT_EQ(copy->PeekGhost(), portion->PeekGhost());
  EXPECT_EQ(copy->GetFileSystemLocation().begin, 10u);
  EXPECT_EQ(copy->GetDiskSource().first, 1u);
  EXPECT_EQ(copy->GetSize(), MbrImage::kFirstCount);
  // The planning stage's portion counts nothing.
  copy->Lock(Fdisk::PortionAccessType::kWrite, true);
  copy->Lock(Fdisk::PortionAccessType::kWrite, false);
  EXPECT_EQ(CodeOf([&] { copy->Lock(8, true); }), 0x10047Fu);
}

// Portions of one planning stage's computer copied to another's: their
// holders are lent, not copied.
class PlanningCopies : public ::testing::Test {
 protected:
  MbrImage image;
  WiseObject<SimpleDisk> disk{new TestSupport::FileSimpleDisk(image.path)};
  WiseObject<Fdisk::StageVirtual> planning{new Fdisk::StageVirtual(nullptr, 1)};
  Fakes::FakeComputer source{planning.get()};
  Fakes::FakeComputer target{planning.get()};
};

// A held copy answers as the plain copy does, and the loan of its source's
// holder lives in the copy's own block: while the source still lists the
// loan, that block outlives the copy; the source's next use of its holder
// lets it go. Either side's change to its holder stays its own.
TEST_F(PlanningCopies, AHeldCopyAnswersAsThePlainCopyAndItsBlockOutlivesItWhileItsLoanIsListed) {
  const auto rangeOf = [](const WiseObject<PortionImpl>& p) {
    const Fdisk::FS::SectorRange range = p->GetFsHolder().GetRange();
    return std::to_string(range.begin) + "-" + std::to_string(range.end) + "/" + std::to_string(range.extra);
  };
  enum Step { kDropCopy, kDropCopyOfCopy, kSourceMoves, kCopyMoves, kCopyOfCopyMoves, kCopyTheCopy };
  // The ranges each side reads at the end ("" for a copy dropped), and
  // whether a dropped copy's block is still held by its listed loan before
  // the source's last read.
  struct Row {
    const char* name;
    std::vector<Step> steps;
    const char* sourceRange;
    const char* copyRange;
    const char* copyOfCopyRange;
    bool listed;
  };
  const std::vector<Row> rows = {
      {"copy dropped", {kDropCopy}, "10-20/1", "", "", true},
      {"source moves, then the copy goes", {kSourceMoves, kDropCopy}, "30-40/2", "", "", false},
      {"source moves", {kSourceMoves}, "30-40/2", "10-20/1", "", false},
      {"copy moves", {kCopyMoves}, "10-20/1", "50-60/3", "", false},
      {"copy moves, then goes", {kCopyMoves, kDropCopy}, "10-20/1", "", "", true},
      {"copy of the copy, both dropped", {kCopyTheCopy, kDropCopy, kDropCopyOfCopy}, "10-20/1", "", "", true},
      {"copy of the copy moves", {kCopyTheCopy, kCopyOfCopyMoves}, "10-20/1", "10-20/1", "70-80/4", false},
      {"copy of the copy, source moves", {kCopyTheCopy, kDropCopy, kSourceMoves}, "30-40/2", "", "10-20/1", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WiseObject<PortionImpl> portion = PortionOver(&source, disk, MbrImage::kFirstStart, MbrImage::kFirstCount);
    portion->GetFsHolder().SetRange(10, 20, 1);
    Fdisk::Portion::DiskSource record;
    record.first = 1;
    portion->SetDiskSource(record);

    WiseObject<PortionImpl> copy = portion->CopyFor(&target);
    const std::unique_ptr<PortionImpl> plain = PortionImpl::CreateVirtualCopy(*portion, &target);
    EXPECT_EQ(copy->WiseFromThis(), copy);
    EXPECT_EQ(copy->GetId(), plain->GetId());
    EXPECT_EQ(copy->GetHandle(), plain->GetHandle());
    EXPECT_EQ(copy->GetComputer(), &target);
    EXPECT_EQ(copy->PeekGhost(), plain->PeekGhost());
    EXPECT_EQ(copy->GetDiskSource().first, 1u);
    EXPECT_EQ(copy->GetSize(), plain->GetSize());
    EXPECT_EQ(copy->GetFsLevel(), plain->GetFsLevel());
    EXPECT_TRUE(copy->GetImpl().fsLoan) << "a planning stage's copy borrows";

    const WeakObject<PortionImpl> weakCopy(copy);
    WeakObject<PortionImpl> weakCopyOfCopy;
    WiseObject<PortionImpl> copyOfCopy;
    for (Step step : row.steps) {
      switch (step) {
        case kDropCopy:
          copy.reset();
          break;
        case kDropCopyOfCopy:
          copyOfCopy.reset();
          break;
        case kSourceMoves:
          portion->GetFsHolder().SetRange(30, 40, 2);
          break;
        case kCopyMoves:
          copy->GetFsHolder().SetRange(50, 60, 3);
          break;
        case kCopyOfCopyMoves:
          copyOfCopy->GetFsHolder().SetRange(70, 80, 4);
          break;
        case kCopyTheCopy:
          copyOfCopy = copy->CopyFor(&target);
          weakCopyOfCopy = WeakObject<PortionImpl>(copyOfCopy);
          break;
      }
    }
    // A block of a copy gone: this weak pointer, and its room while the
    // loan made there is still listed with the source.
    const auto blockRefs = [](const WeakObject<PortionImpl>& weak) { return weak.Block()->WeakCount(); };
    EXPECT_EQ(weakCopy.expired(), !copy);
    if (!copy) {
      EXPECT_FALSE(weakCopy.Lock());
      EXPECT_EQ(blockRefs(weakCopy), row.listed ? 2 : 1);
    }
    if (weakCopyOfCopy.Block() != nullptr && !copyOfCopy) EXPECT_EQ(blockRefs(weakCopyOfCopy), row.listed ? 2 : 1);
    if (copy) EXPECT_EQ(rangeOf(copy), row.copyRange);
    if (copyOfCopy) EXPECT_EQ(rangeOf(copyOfCopy), row.copyOfCopyRange);
    // The source's own use settles every loan it lists.
    EXPECT_EQ(rangeOf(portion), row.sourceRange);
    if (!copy) EXPECT_EQ(blockRefs(weakCopy), 1);
    if (weakCopyOfCopy.Block() != nullptr && !copyOfCopy) EXPECT_EQ(blockRefs(weakCopyOfCopy), 1);
  }
}

// A portion made held keeps the lender of its holder in its own block: the
// block outlives the portion while a copy's loan holds the lender, and goes
// once the copy takes its own holder. A portion made on its own lends as
// before.
TEST_F(PlanningCopies, AHeldPortionsLenderLivesInItsBlockUntilItsLastLoanGoes) {
  const struct {
    const char* name;
    bool held;
  } rows[] = {{"made on its own", false}, {"made held", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const uint64_t start = MbrImage::kFirstStart;
    const uint64_t count = MbrImage::kFirstCount;
    WiseObject<PortionImpl> portion =
        row.held ? PortionImpl::MakeHeld(&source, PortionTesting::ModelLocation(start, count),
                                         PortionTesting::MbrRecord(disk, start, count, false))
                 : PortionOver(&source, disk, start, count);
    EXPECT_EQ(portion->WiseFromThis(), portion);
    EXPECT_EQ(portion->GetSize(), count);
    portion->GetFsHolder().SetRange(10, 20, 1);
    const WiseObject<PortionImpl> copy = portion->CopyFor(&target);
    const WeakObject<PortionImpl> weak(portion);
    portion.reset();
    EXPECT_FALSE(weak.Lock());
    // The shared provider holds the block weakly as well; the lender's room
    // one reference more until the copy has its own holder.
    const int32_t lent = weak.Block()->WeakCount();
    const Fdisk::FS::SectorRange range = copy->GetFsHolder().GetRange();
    EXPECT_EQ(range.begin, 10u);
    EXPECT_EQ(range.end, 20u);
    EXPECT_EQ(range.extra, 1u);
    EXPECT_EQ(lent - weak.Block()->WeakCount(), row.held ? 1 : 0) << "the lender in the block";
  }
}

}  // namespace
