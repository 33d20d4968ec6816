// The local computer's real file-system holders over sfdisk images served
// by the device-table stand-in, with the resizer's stand-in processors:
// what a holder reads (e2label agrees), where a format writes and what
// cache and holder keep, a create without a file system (cmp is the
// oracle), plans that never reach the image, and the locks of a format.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/fs/fs_holder.h"
#include "engine/model/computer.h"
#include "engine/model/computer_local.h"
#include "engine/model/computer_virtual.h"
#include "engine/model/location.h"
#include "engine/model/portion.h"
#include "engine/model/portion_group.h"
#include "resizer/framework/processor_factory.h"
#include "tests/engine/model/local_computer_rig.h"
#include "tests/engine/model/mbr_create_bag.h"
#include "tests/engine/platform/platform_images.h"
#include "tests/fakes/fake_fs_processor.h"
#include "tests/fakes/fake_platform_computer.h"
#include "tests/fakes/fake_volume.h"
#include "tests/fakes/listed_portions.h"
#include "tests/support/process.h"

namespace {

using Bag = Fdisk::NamedVars::VarContainer;
using Fdisk::WiseObject;

const bool kRegistered = (resizer::RegisterProcessors(), true);
constexpr uint64_t kImageSectors = 32768;
constexpr uint64_t kStart = 2048;
constexpr uint64_t kLength = 16384;
constexpr uint32_t kExt3 = 5;  // what an MBR type 0x83 hints
constexpr uint32_t kExt2 = 6;

Fakes::FakeProcessorScript Ext2Script() {
  Fakes::FakeProcessorScript script;
  script.ext2Superblock = true;
  return script;
}

Bag FormatBag(uint32_t kind) {
  Bag bag;
  (void)bag.Set(Fdisk::FsKeys::FSType, static_cast<Fdisk::fs_type>(kind));
  return bag;
}

class FsHoldersOnImages : public PlatformTest::LocalComputerTest<Fdisk::LocalComputerImpl> {
 protected:
  void SetUp() override {
    ImageTableTest::SetUp();
    Fakes::FakeProcessorLog::Get().Clear();
  }

  // An image of kImageSectors whose bytes are `fill`, partitioned by sfdisk.
  std::string SfdiskImage(const std::string& name, const std::string& script, char fill = 0) {
    const std::string path = dir_ / name;
    PlatformTest::MakeSparse(path, kImageSectors * 512);
    if (fill != 0) {
      const std::string pattern(kImageSectors * 512, fill);
      PlatformTest::WriteAt(path, 0, pattern.data(), pattern.size());
    }
    const TestSupport::RunResult made = TestSupport::RunProgram({"sfdisk", "-q", "--no-reread", path}, script);
    EXPECT_EQ(made.status, 0) << made.err;
    return path;
  }
  // mkfs.ext2 -L `label` over [start, start + length) of the image.
  void MakeExt2(const std::string& image, uint64_t start, uint64_t length, const std::string& label) {
    const std::string part = dir_ / "part.img";
    PlatformTest::MakeSparse(part, length * 512);
    const TestSupport::RunResult made = TestSupport::RunProgram({"mkfs.ext2", "-q", "-F", "-L", label, part}, "");
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string bytes = PlatformTest::ReadAll(part);
    PlatformTest::WriteAt(image, start * 512, bytes.data(), bytes.size());
  }
  // What e2label reads from the file system at `start`.
  std::string E2Label(const std::string& image, uint64_t start, uint64_t length) {
    const std::string part = dir_ / "read.img";
    const std::string all = PlatformTest::ReadAll(image);
    std::ofstream(part, std::ios::binary).write(all.data() + start * 512, static_cast<std::streamsize>(length * 512));
    std::string out = TestSupport::ToolOutput({"e2label", part});
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  void Serve(const std::string& image) {
    SetManifest({image + " 512"});
    OpenLocalComputer();
  }
  // The partition of the local computer that starts at `sector`.
  static WiseObject<Fdisk::PortionImpl> PortionAt(const Fdisk::ComputerImpl& on, uint64_t sector, bool free = false) {
    for (const auto& entry : on.GetPortions()) {
      const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
      if (!portion || portion->IsFree() != free || !portion->HasLocation()) continue;
      const std::set<Fdisk::Platform::DiskRange> extents = portion->GetExtents();
      if (extents.size() == 1 && extents.begin()->GetBegin() == sector) return portion;
    }
    return WiseObject<Fdisk::PortionImpl>();
  }
  WiseObject<Fdisk::PortionImpl> Partition() const { return PortionAt(*local_, kStart); }
  // An image with one type-0x83 partition at kStart holding ext2 "NAME".
  std::string Ext2Image() {
    const std::string image = SfdiskImage("disk.img", "label: dos\n2048,16384,83\n");
    MakeExt2(image, kStart, kLength, "NAME");
    return image;
  }
  static std::string Sha256(const std::string& path) {
    return TestSupport::ToolOutput({"sha256sum", path}).substr(0, 64);
  }
};

std::u16string LabelOf(const resizer::PartitionInformation& info) { return std::u16string(info.VolumeLabel); }

TEST_F(FsHoldersOnImages, AnExt2PartitionReadsAsKindSixWithTheStandInAndKindZeroWithout) {
  const std::string image = Ext2Image();
  ASSERT_EQ(E2Label(image, kStart, kLength), "NAME");
  struct Case {
    const char* name;
    bool standIn;
    bool noProcessor;
    uint32_t kind;
    std::u16string label;
  };
  const Case cases[] = {{"with the stand-in", true, false, kExt2, u"NAME"},
                        {"without a processor", false, true, 0, u""},
                        {"with the ext2 processor", false, false, kExt2, u"NAME"}};
  // Takes the registered ext2 processor out of the table for a while.
  struct Hidden {
    explicit Hidden(bool hide) : factory(resizer::GetProcessorFactory(kExt2)), glance(resizer::GetProcessorGlance(kExt2)) {
      if (hide) resizer::SetProcessorFactory(kExt2, nullptr);
    }
    ~Hidden() { resizer::SetProcessorFactory(kExt2, factory, glance); }
    resizer::ProcessorFactory factory;
    resizer::ProcessorGlance glance;
  };
  resizer::RegisterProcessors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Hidden hidden(c.noProcessor);
    // The hint's kind has a processor that finds nothing: the read tries it
    // first, then every kind.
    Fakes::FakeProcessorScript refusing;
    refusing.recognise = false;
    Fakes::ScopedFakeProcessor hinted(kExt3, refusing);
    std::unique_ptr<Fakes::ScopedFakeProcessor> ext2;
    if (c.standIn) ext2.reset(new Fakes::ScopedFakeProcessor(kExt2, Ext2Script()));
    Fakes::FakeProcessorLog::Get().Clear();
    Serve(image);
    const WiseObject<Fdisk::PortionImpl> portion = Partition();
    ASSERT_TRUE(portion);
    Fdisk::FS::Holder& holder = portion->GetFsHolder();
    const resizer::PartitionInformation info = holder.GetInfo();
    EXPECT_EQ(info.FSType, c.kind);
    EXPECT_EQ(LabelOf(info), c.label);
    const std::vector<uint32_t> probed = Fakes::FakeProcessorLog::Get().ProbedKinds();
    ASSERT_FALSE(probed.empty());
    EXPECT_EQ(probed.front(), kExt3) << "the hint first";
    if (c.standIn) {
      EXPECT_EQ(probed.back(), kExt2) << "then the candidates";
      EXPECT_EQ(Fakes::FakeProcessorLog::Get().probeStart, 0u) << "reads go through the portion's own view";
      EXPECT_FALSE(info.Error.Failed()) << info.Error.Code();
      EXPECT_EQ(info.FSSize, 16384u) << "8 MiB of 1 KiB blocks";
    }
    // The second question is the cache's: the disk is not read.
    const uint64_t transfers = HallornTransferCount();
    const size_t calls = Fakes::FakeProcessorLog::Get().calls.size();
    const resizer::PartitionInformation again = holder.GetInfo();
    EXPECT_EQ(HallornTransferCount(), transfers);
    EXPECT_EQ(Fakes::FakeProcessorLog::Get().calls.size(), calls);
    EXPECT_EQ(again.FSType, c.kind);
    CloseLocalComputer();
  }
}

TEST_F(FsHoldersOnImages, AFormatWritesAtThePartitionsDiskSectorAndCacheAndHolderKeepOneRecord) {
  const std::string image = SfdiskImage("disk.img", "label: dos\n2048,16384,83\n");
  Fakes::ScopedFakeProcessor raw(0);
  Serve(image);
  const WiseObject<Fdisk::PortionImpl> portion = Partition();
  ASSERT_TRUE(portion);
  Fdisk::FS::Holder& holder = portion->GetFsHolder();
  ASSERT_EQ(holder.GetRange().begin, holder.GetRange().end) << "the all-zero range";
  Fakes::FakeProcessorLog::Get().Clear();
  // As an operation does: the end of the last exclusive use forgets what
  // was read.
  Fdisk::PortionImpl::ScopedLockGuard access(portion, Fdisk::PortionAccessType::kWrite);
  holder.Format(FormatBag(0));
  const Fakes::FakeProcessorLog& log = Fakes::FakeProcessorLog::Get();
  EXPECT_EQ(log.lastPlanStart, kStart);
  EXPECT_EQ(log.lastPlanSize, kLength) << "the whole of the portion's device";
  const resizer::PartitionInformation kept = holder.GetInfo();
  EXPECT_EQ(holder.GetLevel(), 3);
  EXPECT_EQ(kept.Start, 0u);
  EXPECT_EQ(kept.Size, kLength);
  EXPECT_EQ(kept.FSType, 0u);
  // The cache answers the same record, without the disk.
  const uint64_t transfers = HallornTransferCount();
  const size_t calls = log.calls.size();
  const WiseObject<Fdisk::FS::Holder> copy = holder.CreateVirtualCopy();
  const resizer::PartitionInformation cached = copy->GetInfoAt(3);
  EXPECT_EQ(HallornTransferCount(), transfers);
  EXPECT_EQ(log.calls.size(), calls);
  EXPECT_EQ(copy->GetLevel(), 3);
  EXPECT_EQ(cached.Start, kept.Start);
  EXPECT_EQ(cached.Size, kept.Size);
  EXPECT_EQ(cached.FSSize, kept.FSSize);
  EXPECT_EQ(cached.FSType, kept.FSType);
}

TEST_F(FsHoldersOnImages, ARelabelThatFailsAfterWritingLeavesCacheAndHolder) {
  const std::string image = Ext2Image();
  Fakes::FakeProcessorScript script = Ext2Script();
  script.failingCall = "SetLabel";
  Fakes::ScopedFakeProcessor ext2(kExt2, script);
  Serve(image);
  const WiseObject<Fdisk::PortionImpl> portion = Partition();
  ASSERT_TRUE(portion);
  Fdisk::FS::Holder& holder = portion->GetFsHolder();
  Fdisk::PortionImpl::ScopedLockGuard access(portion, Fdisk::PortionAccessType::kWrite);
  ASSERT_EQ(LabelOf(holder.GetInfo()), u"NAME");
  const int32_t level = holder.GetLevel();
  Bag bag;
  (void)bag.Set(Fdisk::FsKeys::VolumeLabel, std::u16string(u"NEW"));
  uint32_t code = 0;
  uint32_t reason = 0;
  try {
    holder.SetLabel(bag);
  } catch (const Common::Error& error) {
    code = error.Code();
    reason = error.Reason().Code();
  }
  EXPECT_EQ(code, 0x10040Cu);
  EXPECT_EQ(reason, script.failure.Code()) << "the resizer's error is the reason";
  EXPECT_EQ(E2Label(image, kStart, kLength), "NEW") << "the stand-in wrote before it failed";
  EXPECT_EQ(holder.GetLevel(), level);
  EXPECT_EQ(LabelOf(holder.GetInfo()), u"NAME");
  EXPECT_EQ(LabelOf(holder.CreateVirtualCopy()->GetInfo()), u"NAME") << "the cache";
}

// A create with no file system: the scheme's store, then the raw format
// under the new portion's type-6 lock.
class CreateWithoutFileSystem : public FsHoldersOnImages {
 protected:
  static constexpr uint64_t kNewStart = 20480;
  static constexpr uint64_t kNewLength = 4096;

  void CreateAndFormat(const std::string& image) {
    Serve(image);
    const WiseObject<Fdisk::PortionImpl> free = PortionAt(*local_, 10240, true);
    ASSERT_TRUE(free);
    Bag bag = ComputerTests::MbrCreateBag(*free, kNewStart, kNewLength);
    const Fdisk::ComputerImpl::ChangeResult created = local_->CreatePortion(bag);
    ASSERT_TRUE(created.error.Empty()) << created.error.Code();
    ASSERT_TRUE(local_->StoreChanges().Empty());
    const WiseObject<Fdisk::PortionImpl> made = local_->FindPortion(created.portion).Lock();
    ASSERT_TRUE(made);
    (void)bag.Set(Fdisk::ObjectKeys::kPortionHandle, created.portion);
    (void)bag.Set(Fdisk::ObjectKeys::kPortionID, made->GetId());
    Fdisk::PortionImpl::ScopedLockGuard offline(made, Fdisk::PortionAccessType::kExclusiveOffline);
    made->GetFsHolder().Format(bag);
    EXPECT_EQ(made->GetFsHolder().GetInfo().FSType, 0u);
    EXPECT_EQ(made->GetFsHolder().GetInfo().Size, kNewLength);
  }
  // The byte offsets cmp -l lists between the two images.
  static std::vector<uint64_t> Differences(const std::string& a, const std::string& b) {
    const TestSupport::RunResult run = TestSupport::RunProgram({"cmp", "-l", a, b}, "");
    EXPECT_NE(run.status, 2) << run.err;
    std::vector<uint64_t> offsets;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      offsets.push_back(std::stoull(line) - 1);
    }
    return offsets;
  }
  static bool InNewRange(uint64_t byte) { return byte >= kNewStart * 512 && byte < (kNewStart + kNewLength) * 512; }
};

TEST_F(CreateWithoutFileSystem, OnAZeroFilledImageOnlyTheTableSectorsChange) {
  const std::string image = SfdiskImage("disk.img", "label: dos\n2048,8192,83\n");
  const std::string before = dir_ / "before.img";
  { std::ofstream(before, std::ios::binary) << PlatformTest::ReadAll(image); }
  CreateAndFormat(image);
  const std::vector<uint64_t> changed = Differences(before, image);
  EXPECT_FALSE(changed.empty()) << "the new entry";
  for (const uint64_t byte : changed) EXPECT_LT(byte, 512u) << "byte " << byte << " lies outside the MBR";
  EXPECT_NE(TestSupport::ToolOutput({"sfdisk", "--dump", image}).find("start=       20480, size=        4096"),
            std::string::npos)
      << TestSupport::ToolOutput({"sfdisk", "--dump", image});
}

TEST_F(CreateWithoutFileSystem, OnAPatternFilledImageTheNewRangeDiffersOnlyInTheClearedHeadAndTail) {
  const std::string image = SfdiskImage("disk.img", "label: dos\n2048,8192,83\n", '\x5A');
  const std::string before = dir_ / "before.img";
  { std::ofstream(before, std::ios::binary) << PlatformTest::ReadAll(image); }
  CreateAndFormat(image);
  // The raw format clears 0x100FFF bytes' worth of sectors at the head and
  // 0x1FFFF bytes' worth at the tail, both rounded up by one sector.
  const uint64_t head = 0x100FFF / 512 + 1;
  const uint64_t tail = 0x1FFFF / 512 + 1;
  const uint64_t headEnd = (kNewStart + head) * 512;
  const uint64_t tailBegin = (kNewStart + kNewLength - tail) * 512;
  const std::string after = PlatformTest::ReadAll(image);
  uint64_t inRange = 0;
  for (const uint64_t byte : Differences(before, image)) {
    if (!InNewRange(byte)) {
      EXPECT_LT(byte, 512u) << "byte " << byte << " lies outside the MBR and the new range";
      continue;
    }
    ++inRange;
    EXPECT_TRUE(byte < headEnd || byte >= tailBegin) << "byte " << byte << " lies between head and tail";
    EXPECT_EQ(after[byte], '\0');
  }
  EXPECT_EQ(inRange, (head + tail) * 512) << "every cleared byte was a pattern byte";
}

TEST_F(FsHoldersOnImages, AVirtualCopyOfARealHolderPlansAndNeverWrites) {
  const std::string image = Ext2Image();
  Fakes::FakeProcessorScript script = Ext2Script();
  // The smallest size a plan leaves: room to shrink.
  script.plannedSize = kLength / 4;
  Fakes::ScopedFakeProcessor ext2(kExt2, script);
  Fakes::ScopedFakeProcessor raw(0);
  Serve(image);
  const WiseObject<Fdisk::PortionImpl> portion = Partition();
  ASSERT_TRUE(portion);
  Fdisk::FS::Holder& holder = portion->GetFsHolder();
  ASSERT_EQ(holder.GetInfo().FSType, kExt2);
  const std::string hash = Sha256(image);
  const uint64_t writes = HallornWriteCount();
  const WiseObject<Fdisk::FS::Holder> copy = holder.CreateVirtualCopy();

  Bag label;
  (void)label.Set(Fdisk::FsKeys::VolumeLabel, std::u16string(u"PLAN"));
  copy->SetLabel(label);
  EXPECT_EQ(LabelOf(copy->GetInfo()), u"PLAN");
  Bag resize;
  (void)resize.Set(Fdisk::FsKeys::NewSize, uint64_t(kLength / 2));
  copy->Resize(resize);
  EXPECT_EQ(copy->GetInfo().Size, kLength / 2);
  EXPECT_EQ(copy->GetInfo().FSType, kExt2);
  copy->Format(FormatBag(0));
  EXPECT_EQ(copy->GetInfo().FSType, 0u);
  EXPECT_EQ(copy->GetLevel(), 3);

  // The real holder reads the disk again and finds what was there.
  holder.Reset();
  const resizer::PartitionInformation real = holder.GetInfoAt(2);
  EXPECT_EQ(real.FSType, kExt2);
  EXPECT_EQ(LabelOf(real), u"NAME");
  EXPECT_EQ(real.Size, kLength);
  EXPECT_EQ(HallornWriteCount(), writes);
  EXPECT_EQ(Sha256(image), hash);
  EXPECT_EQ(E2Label(image, kStart, kLength), "NAME");
}

TEST_F(FsHoldersOnImages, FormatPortionHoldingWriteAccessFormatsWithoutDeadlock) {
  const std::string image = SfdiskImage("disk.img", "label: dos\n2048,16384,83\n");
  Fakes::ScopedFakeProcessor raw(0);
  Serve(image);
  const WiseObject<Fdisk::PortionImpl> portion = Partition();
  ASSERT_TRUE(portion);
  Bag bag = FormatBag(0);
  (void)bag.Set(Fdisk::ObjectKeys::kPortionHandle, portion->GetHandle());
  (void)bag.Set(Fdisk::ObjectKeys::kPortionID, portion->GetId());
  Fakes::FakeProcessorLog::Get().Clear();
  std::future<Fdisk::ComputerImpl::ChangeResult> done =
      std::async(std::launch::async, [&] { return local_->FormatPortion(bag); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "deadlock";
  const Fdisk::ComputerImpl::ChangeResult result = done.get();
  EXPECT_TRUE(result.error.Empty()) << result.error.Code();
  const std::vector<std::string> calls = Fakes::FakeProcessorLog::Get().CallsOf(0);
  EXPECT_NE(std::find(calls.begin(), calls.end(), "Format"), calls.end());
  EXPECT_EQ(Fakes::FakeProcessorLog::Get().lastPlanStart, kStart);
}

// Another thread's portion lock waits for a format that holds the policy's
// lock: it returns only after the format's last step.
TEST_F(FsHoldersOnImages, APortionLockWaitsWhileAFormatHoldsThePolicyLock) {
  const std::string image = SfdiskImage("disk.img", "label: dos\n2048,16384,83\n");
  Fakes::ScopedFakeProcessor raw(0);
  Serve(image);
  const WiseObject<Fdisk::PortionImpl> portion = Partition();
  ASSERT_TRUE(portion);
  std::mutex mutex;
  std::condition_variable changed;
  bool asking = false;
  std::atomic<bool> stepsDone{false};
  std::atomic<bool> lockedAfterSteps{false};
  std::atomic<uint32_t> refused{0};
  std::thread other;
  raw.Script().onStep = [&](const std::string& call) {
    if (call == "Format") {
      other = std::thread([&] {
        {
          std::lock_guard<std::mutex> guard(mutex);
          asking = true;
        }
        changed.notify_all();
        try {
          portion->Lock(Fdisk::PortionAccessType::kShared, true);
          lockedAfterSteps = stepsDone.load();
          portion->Lock(Fdisk::PortionAccessType::kShared, false);
        } catch (const Common::Error& error) {
          // A portion still owned by the format refuses another thread.
          refused = error.Code();
        }
      });
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return asking; });
      // Still under the policy's lock.
      stepsDone = true;
    }
  };
  portion->GetFsHolder().Format(FormatBag(0));
  other.join();
  EXPECT_EQ(refused, 0u) << "the lock did not wait for the format";
  EXPECT_TRUE(lockedAfterSteps) << "the lock was taken while the format still ran";
}

}  // namespace

// Copies of a planning stage share each portion's file-system holder until
// one side uses it: whichever side changes it, the other keeps what it had,
// and a copy ends up as an eager copy of the same stage would.
class HolderLoans : public FsHoldersOnImages {
 protected:
  using Stage = WiseObject<Fdisk::StageImpl>;
  using Prints = std::map<Fdisk::InternalID, std::string>;

  void SetUp() override {
    FsHoldersOnImages::SetUp();
    const std::string dos = SfdiskImage("dos.img", "label: dos\n2048,8192,83\n10240,8192,83\n");
    MakeExt2(dos, 2048, 8192, "DOSA");
    MakeExt2(dos, 10240, 8192, "DOSB");
    const std::string gpt = SfdiskImage("gpt.img", "label: gpt\n2048,8192\n10240,8192\n");
    MakeExt2(gpt, 2048, 8192, "GPTA");
    SetManifest({dos + " 512", gpt + " 512"});
    OpenLocalComputer();
  }
  // A planning stage copied from the real one: its holders are its own.
  Stage Planning() {
    const Stage planning = Fdisk::DynamicPointerCast<Fdisk::StageImpl>(master_->CreateVirtualStage(1));
    EXPECT_TRUE(planning);
    EXPECT_EQ(planning->OpenLocalComputer(nullptr).Code(), 0u);
    return planning;
  }
  static Stage CloneOf(const Stage& stage) { return Fdisk::DynamicPointerCast<Fdisk::StageImpl>(stage->Clone()); }
  static WiseObject<Fdisk::ComputerImpl> ComputerOf(const Stage& stage) {
    return stage->GetLocalComputerImpl().Lock();
  }
  // What every partition's holder answers, read the way the view reads it.
  static Prints Fingerprint(const Stage& stage) {
    Prints prints;
    for (const auto& entry : ComputerOf(stage)->GetPortions()) {
      const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
      if (!portion || portion->IsFree() || !portion->HasLocation()) continue;
      std::ostringstream text;
      // What was read before, then what a read finds.
      const Fdisk::ExtentRange place = portion->GetFileSystemLocation();
      text << "volume " << portion->HasVolume() << " level " << portion->GetFsLevel() << " place " << place.begin
           << '-' << place.end << '/' << place.word;
      const resizer::PartitionInformation info = portion->GetFsHolder().GetInfo();
      const std::u16string label = LabelOf(info);
      text << " type " << info.FSType << " at " << info.Start << '+' << info.Size << " fs " << info.FSSize
           << " label " << std::string(label.begin(), label.end()) << " error " << info.Error.Code() << " level "
           << portion->GetFsHolder().GetLevel();
      prints[entry.first] = text.str();
    }
    return prints;
  }
  // The partition of `stage` with the id `id`.
  static WiseObject<Fdisk::PortionImpl> Portion(const Stage& stage, Fdisk::InternalID id) {
    return ComputerOf(stage)->FindPortionById(id).Lock();
  }
  struct Change {
    const char* name;
    std::function<void(Fdisk::PortionImpl&)> apply;
  };
  // The change on an eager copy, then on each stage of a family of
  // copies that share holders.
  void Check(const Change& change) {
    // What the change makes of an eager copy. Each stage is read once
    // before: the prints compare what it keeps.
    const Stage eager = Planning();
    const Fdisk::InternalID id = Target(eager);
    (void)Fingerprint(eager);
    const Prints untouched = Fingerprint(eager);
    change.apply(*Portion(eager, id));
    const Prints changed = Fingerprint(eager);
    ASSERT_NE(changed, untouched) << "the change shows";
    // And once read after the change.
    const Prints changedRead = Fingerprint(eager);

    // A read stage, two copies of it and a copy of the first copy: the
    // one changed shows the change, every other one stays, and a copy of
    // the changed one starts from the change.
    const char* const names[] = {"the source", "its copy", "its other copy", "the copy's copy"};
    for (size_t changedOne = 0; changedOne < 4; ++changedOne) {
      SCOPED_TRACE(names[changedOne]);
      std::vector<Stage> family{Planning()};
      (void)Fingerprint(family[0]);
      family.push_back(CloneOf(family[0]));
      family.push_back(CloneOf(family[0]));
      family.push_back(CloneOf(family[1]));
      change.apply(*Portion(family[changedOne], id));
      // The copies are read first: a source read again would hide what it
      // lent them.
      for (size_t i = family.size(); i-- > 0;)
        EXPECT_EQ(Fingerprint(family[i]), i == changedOne ? changed : untouched) << names[i];
      EXPECT_EQ(Fingerprint(CloneOf(family[changedOne])), changedRead) << "a copy of the changed one";
    }
  }
  // The first partition's id on the dos disk.
  Fdisk::InternalID Target(const Stage& stage) const {
    const WiseObject<Fdisk::PortionImpl> portion = PortionAt(*ComputerOf(stage), kStart);
    EXPECT_TRUE(portion);
    return portion ? portion->GetId() : Fdisk::InternalID();
  }
};

TEST_F(HolderLoans, EitherSideOfACopyChangesItsHolderAloneAndTheCopyEndsAsAnEagerCopy) {
  Fakes::FakeProcessorScript script = Ext2Script();
  // Room for a shrink.
  script.plannedSize = 1024;
  Fakes::ScopedFakeProcessor ext2(kExt2, script);
  Fakes::ScopedFakeProcessor raw(0);
  const std::vector<Change> changes = {
      {"format", [](Fdisk::PortionImpl& p) { p.GetFsHolder().Format(FormatBag(0)); }},
      {"label",
       [](Fdisk::PortionImpl& p) {
         Bag bag;
         (void)bag.Set(Fdisk::FsKeys::VolumeLabel, std::u16string(u"PLAN"));
         p.GetFsHolder().SetLabel(bag);
       }},
      {"resize",
       [](Fdisk::PortionImpl& p) {
         Bag bag;
         (void)bag.Set(Fdisk::FsKeys::NewSize, uint64_t(4096));
         p.GetFsHolder().Resize(bag);
       }},
      {"range moved", [](Fdisk::PortionImpl& p) { p.GetFsHolder().SetRange(8, 4096, 0); }},
      {"reset", [](Fdisk::PortionImpl& p) { p.ResetFileSystem(); }},
      {"reset twice",
       [](Fdisk::PortionImpl& p) {
         p.ResetFileSystem();
         p.ResetFileSystem();
       }},
      {"kept, then reset",
       [](Fdisk::PortionImpl& p) {
         p.KeepSchemePortion(Fdisk::PS::Portion(p.GetPsPortion()));
         p.ResetFileSystem();
       }},
      {"reset, then kept",
       [](Fdisk::PortionImpl& p) {
         p.ResetFileSystem();
         p.KeepSchemePortion(Fdisk::PS::Portion(p.GetPsPortion()));
       }},
      {"reset by a refresh", [](Fdisk::PortionImpl& p) { p.GetComputer()->ResetFileSystem(p.WiseFromThis(), 0); }},
      {"cleared by a refresh", [](Fdisk::PortionImpl& p) { p.GetComputer()->ResetFileSystem(p.WiseFromThis(), 1); }},
      {"holder replaced", [](Fdisk::PortionImpl& p) { p.SetFsHolder(WiseObject<Fdisk::FS::Holder>()); }},
      {"handed-out holder formatted", [](Fdisk::PortionImpl& p) { p.GetFsHolderShared()->Format(FormatBag(0)); }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    EXPECT_EQ(StageTests::FdiskErrorCode([&] { Check(change); }), 0u);
  }
}

// A copy made before the first read of a stage, and copies made while the
// stage's own holder is lent out, all read the disk's file systems alike.
TEST_F(HolderLoans, CopiesOfUnreadAndOfLentHoldersReadAsTheirSource) {
  Fakes::ScopedFakeProcessor ext2(kExt2, Ext2Script());
  Fakes::ScopedFakeProcessor raw(0);
  const Prints expected = Fingerprint(Planning());
  const Stage source = Planning();
  std::vector<Stage> chain{CloneOf(source)};
  for (int i = 0; i < 20; ++i) chain.push_back(CloneOf(i % 2 == 0 ? chain.back() : source));
  // Dropped copies leave their loans behind: later copies are not held up.
  chain.erase(chain.begin() + 1, chain.begin() + 15);
  for (size_t i = 0; i < chain.size(); ++i) EXPECT_EQ(Fingerprint(chain[i]), expected) << "copy " << i;
  EXPECT_EQ(Fingerprint(source), expected);
}

// Binding a copy's own volume resets its holder, as it resets an eager
// copy's: the shared holder is reset only in the copy, once it has one.
TEST_F(HolderLoans, ACopysVolumeResetsTheCopysHolderAloneAsItResetsAnEagerCopys) {
  Fakes::ScopedFakeProcessor ext2(kExt2, Ext2Script());
  Fakes::ScopedFakeProcessor raw(0);
  const Stage source = Planning();
  const WiseObject<Fdisk::PortionImpl> bound = Portion(source, Target(source));
  ASSERT_TRUE(bound);
  const WiseObject<Fdisk::SimpleDisk> device(new Fakes::FakeSimpleDisk());
  const WiseObject<Fdisk::Volume> volume(new Fakes::ScriptedVolume(Fdisk::WeakObject<Fdisk::SimpleDisk>(device)));
  bound->SetVolume(Fdisk::WeakObject<Fdisk::Volume>(volume));
  (void)Fingerprint(source);
  const Prints read = Fingerprint(source);
  // What the eager copy made: a copy of the read holder, reset by the bindings.
  const WiseObject<Fdisk::FS::Holder> eager = bound->GetFsHolder().CreateVirtualCopy();
  eager->Reset();

  const Stage copy = CloneOf(source);
  const WiseObject<Fdisk::PortionImpl> copied = Portion(copy, bound->GetId());
  ASSERT_TRUE(copied);
  ASSERT_TRUE(copied->HasVolume());
  EXPECT_NE(copied->GetVolume().Lock(), volume) << "the copy's own volume";
  EXPECT_EQ(copied->GetFsLevel(), eager->GetLevel());
  EXPECT_EQ(Fingerprint(source), read) << "the source";
}

// Keeping a portion's record where it is, as every update after a command
// does, leaves a copy's lent holder shared when the move changes nothing:
// both sides still read as if the copy had taken its own holder, and a
// later change on either side still reaches that side alone.
TEST_F(HolderLoans, KeepingARecordOnEitherSideReadsAsTheSameKeepOnAStageOfItsOwn) {
  Fakes::FakeProcessorScript script = Ext2Script();
  // Room for a shrink.
  script.plannedSize = 1024;
  Fakes::ScopedFakeProcessor ext2(kExt2, script);
  Fakes::ScopedFakeProcessor raw(0);
  const auto keep = [](Fdisk::PortionImpl& p) {
    const Fdisk::PS::Portion record = p.GetPsPortion();
    p.KeepSchemePortion(record);
  };
  struct Case {
    const char* name;
    // What the stage does to the portion before it is copied.
    std::function<void(Fdisk::PortionImpl&)> prepare;
  };
  const std::vector<Case> cases = {
      {"as loaded", [](Fdisk::PortionImpl&) {}},
      {"kept before", keep},
      {"kept and read", [&](Fdisk::PortionImpl& p) {
         keep(p);
         (void)p.GetFsHolder().GetInfo();
       }},
      {"range moved", [](Fdisk::PortionImpl& p) { p.GetFsHolder().SetRange(8, 4096, 0); }},
      {"range extra", [&](Fdisk::PortionImpl& p) { p.GetFsHolder().SetRange(0, p.GetSize(), 3); }},
      {"place moved", [&](Fdisk::PortionImpl& p) {
         keep(p);
         Bag bag;
         (void)bag.Set(Fdisk::FsKeys::NewSize, uint64_t(4096));
         p.GetFsHolder().Resize(bag);
       }},
      {"kept and reset", [&](Fdisk::PortionImpl& p) {
         keep(p);
         p.ResetFileSystem();
       }},
  };
  Fdisk::InternalID id;
  // The prints, and the holder's own range, which the prints read as the
  // whole when it is empty.
  const auto shown = [&](const Stage& stage) {
    const Prints prints = Fingerprint(stage);
    const Fdisk::FS::SectorRange range = Portion(stage, id)->GetFsHolder().GetRange();
    std::ostringstream text;
    text << range.begin << '-' << range.end << '/' << range.extra;
    return std::make_pair(prints, text.str());
  };
  const auto check = [&](const Case& c) {
    // The same on a stage whose holder is its own.
    const Stage alone = Planning();
    id = Target(alone);
    c.prepare(*Portion(alone, id));
    (void)Fingerprint(alone);
    const auto before = shown(alone);
    keep(*Portion(alone, id));
    const auto kept = shown(alone);

    for (const bool onCopy : {true, false}) {
      SCOPED_TRACE(onCopy ? "kept on the copy" : "kept on the source");
      const Stage source = Planning();
      c.prepare(*Portion(source, id));
      (void)Fingerprint(source);
      const Stage copy = CloneOf(source);
      const Stage earlier = CloneOf(copy);
      const Stage keeper = onCopy ? copy : source;
      keep(*Portion(keeper, id));
      const Stage later = CloneOf(keeper);
      EXPECT_EQ(shown(earlier), before) << "the copy's copy made before";
      EXPECT_EQ(shown(later), kept) << "a copy made after";
      EXPECT_EQ(shown(onCopy ? source : copy), before) << "the other side";
      EXPECT_EQ(shown(keeper), kept) << "the kept side";
    }

    // A change on the side that lent, after the keep, leaves the kept copy.
    const Stage source = Planning();
    c.prepare(*Portion(source, id));
    (void)Fingerprint(source);
    const Stage copy = CloneOf(source);
    keep(*Portion(copy, id));
    Portion(source, id)->GetFsHolder().Format(FormatBag(0));
    EXPECT_EQ(shown(copy), kept) << "the copy after the source's format";
    EXPECT_NE(shown(source), before) << "the source's format shows";
    // A volume bound after the keep resets the copy after the move, as it
    // resets a holder of the stage's own.
    const WiseObject<Fdisk::SimpleDisk> device(new Fakes::FakeSimpleDisk());
    const WiseObject<Fdisk::Volume> volume(new Fakes::ScriptedVolume(Fdisk::WeakObject<Fdisk::SimpleDisk>(device)));
    const auto keepAndBind = [&](Fdisk::PortionImpl& p) {
      keep(p);
      p.SetVolume(Fdisk::WeakObject<Fdisk::Volume>(volume));
    };
    const Stage own = Planning();
    c.prepare(*Portion(own, id));
    (void)Fingerprint(own);
    keepAndBind(*Portion(own, id));
    const Stage lending = Planning();
    c.prepare(*Portion(lending, id));
    (void)Fingerprint(lending);
    const Stage bound = CloneOf(lending);
    keepAndBind(*Portion(bound, id));
    EXPECT_EQ(shown(bound), shown(own)) << "bound after the keep";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StageTests::FdiskErrorCode([&] { check(c); }), 0u);
  }
}

// A stage's copy shares what its source's portions hold (their locations)
// and pairs each portion with its own copy of the source's volume. A change
// on either side leaves the other as it was, and the changed side reads as
// a stage of its own given the same change.
class CopySharing : public HolderLoans {
 protected:
  using Model = std::map<std::string, std::string>;

  static std::string Utf8(const std::u16string& text) { return std::string(text.begin(), text.end()); }
  static std::string LocationText(const Fdisk::LocationImpl& location) {
    std::ostringstream text;
    text << "kind " << location.GetType() << " size " << location.GetSize();
    location.ForEachCommonData([&](const Fdisk::LocationCommonData& extent) {
      text << " [" << extent.device.GetNumber() << ' ' << extent.start << '+' << extent.size << " types";
      for (const uint32_t type : extent.schemeTypes) text << ' ' << type;
      text << ']';
    });
    if (const auto* gpt = dynamic_cast<const Fdisk::GptLocation*>(&location))
      text << " gpt " << Utf8(gpt->GetName()) << ' ' << gpt->GetTypeGuid().ToString() << ' '
           << gpt->GetPartitionGuid().ToString() << ' ' << gpt->GetDiskGuid().ToString() << ' '
           << gpt->GetAttributes() << ' ' << gpt->HasMbrLocation();
    if (const auto* mbr = dynamic_cast<const Fdisk::MbrLocation*>(&location))
      text << " mbr " << mbr->GetKind() << ' ' << mbr->GetTypeId() << ' ' << mbr->GetEntryStart() << '+'
           << mbr->GetEntrySectorCount() << " slot " << mbr->GetSlotIndex() << ' ' << mbr->IsActive();
    return text.str();
  }
  static Fdisk::ComputerImpl::VolumeSet VolumesOf(const Fdisk::ComputerImpl& computer) {
    const auto* planning = dynamic_cast<const Fdisk::ComputerImplVirtual*>(&computer);
    EXPECT_NE(planning, nullptr);
    return planning != nullptr ? planning->GetVolumes() : Fdisk::ComputerImpl::VolumeSet();
  }
  // A portion by its place: the ids and handles of portions made after the
  // real stage's read differ from stage to stage.
  static std::string KeyOf(const Fdisk::PortionImpl& portion) {
    std::ostringstream text;
    text << (portion.IsFree() ? "free" : "partition");
    for (const Fdisk::Platform::DiskRange& range : portion.GetExtents())
      text << ' ' << range.GetDisk() << ':' << range.GetBegin() << '-' << range.GetEnd();
    return text.str();
  }
  std::string NameOf(const Fdisk::PortionImpl& portion) const {
    if (!original_.count(portion.GetId())) return "new";
    return "id " + std::to_string(portion.GetId().GetNumber()) + " handle " +
           std::to_string(portion.GetHandle().GetNumber());
  }
  // Every portion with its location, group, volume and file system, every
  // group with its members, and the stage's volumes.
  Model ModelOf(const Stage& stage) const {
    Model model;
    const WiseObject<Fdisk::ComputerImpl> computer = ComputerOf(stage);
    std::map<Fdisk::InternalID, std::string> keys;
    for (const auto& entry : computer->GetPortions()) {
      const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
      if (!portion) continue;
      keys[entry.first] = KeyOf(*portion);
      std::ostringstream text;
      text << NameOf(*portion);
      const Fdisk::LocationImpl* location = portion->GetLocationImpl();
      text << " location " << (location != nullptr ? LocationText(*location) : "none");
      const WiseObject<Fdisk::PortionGroupImpl> group = portion->GetPortionGroupImpl();
      text << " group " << (group ? group->GetId().GetNumber() : 0);
      const WiseObject<Fdisk::Volume> volume = portion->GetVolume().Lock();
      text << " volume " << static_cast<bool>(volume);
      // The copy's volumes are its own.
      if (volume) text << " owned " << VolumesOf(*computer).count(volume);
      model[keys[entry.first]] = text.str();
    }
    for (const auto& entry : computer->GetPortionGroups()) {
      const WiseObject<Fdisk::PortionGroupImpl> group = entry.second.Lock();
      if (!group) continue;
      std::ostringstream text;
      text << "handle " << group->GetHandle().GetNumber() << " members";
      for (const auto& member : group->GetPortions()) {
        const WiseObject<Fdisk::PortionImpl> portion = member.second.Lock();
        text << " [" << keys[member.first] << (portion && portion->GetComputer() == computer.get() ? "]" : " foreign]");
      }
      model["group " + std::to_string(entry.first.GetNumber())] = text.str();
    }
    model["volumes"] = std::to_string(VolumesOf(*computer).size());
    for (const auto& entry : Fingerprint(stage)) model["fs " + keys[entry.first]] = entry.second;
    return model;
  }
  // The partition of `stage` that starts at `sector` of the disk whose
  // table is of `kind`, or the free portion there.
  static WiseObject<Fdisk::PortionImpl> At(const Stage& stage, uint32_t kind, uint64_t sector, bool free = false) {
    for (const auto& entry : ComputerOf(stage)->GetPortions()) {
      const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
      if (!portion || portion->IsFree() != free || portion->GetLocationImpl() == nullptr) continue;
      if (portion->GetLocationImpl()->GetType() != kind) continue;
      const std::set<Fdisk::Platform::DiskRange> extents = portion->GetExtents();
      if (extents.size() == 1 && extents.begin()->GetBegin() == sector) return portion;
    }
    return WiseObject<Fdisk::PortionImpl>();
  }
  struct Mutation {
    const char* name;
    std::function<void(const Stage&)> apply;
  };
  void CheckMutation(const Mutation& mutation) {
    original_.clear();
    for (const auto& entry : ComputerOf(Planning())->GetPortions()) original_.insert(entry.first);
    // What the change makes of a stage of its own.
    // Each stage is read once before: a read raises the holders' levels.
    const Stage alone = Planning();
    (void)ModelOf(alone);
    const Model before = ModelOf(alone);
    mutation.apply(alone);
    const Model changed = ModelOf(alone);
    ASSERT_NE(changed, before) << "the change shows";

    const char* const names[] = {"the source", "its copy", "the copy's copy"};
    for (size_t changedOne = 0; changedOne < 3; ++changedOne) {
      SCOPED_TRACE(names[changedOne]);
      std::vector<Stage> family{Planning()};
      (void)ModelOf(family[0]);
      family.push_back(CloneOf(family[0]));
      family.push_back(CloneOf(family[1]));
      for (size_t i = 1; i < family.size(); ++i) (void)ModelOf(family[i]);
      mutation.apply(family[changedOne]);
      for (size_t i = family.size(); i-- > 0;)
        EXPECT_EQ(ModelOf(family[i]), i == changedOne ? changed : before) << names[i];
    }
  }
  std::set<Fdisk::InternalID> original_;

  static Bag PortionBag(const Fdisk::PortionImpl& portion) {
    Bag bag;
    (void)bag.Set(Fdisk::ObjectKeys::kPortionHandle, portion.GetHandle());
    (void)bag.Set(Fdisk::ObjectKeys::kPortionID, portion.GetId());
    return bag;
  }
};

TEST_F(CopySharing, AChangeOnEitherSideLeavesTheOtherAsItWasAndReadsAsAStageOfItsOwn) {
  constexpr uint32_t kMbr = Fdisk::LocationKinds::kMbr;
  constexpr uint32_t kGpt = Fdisk::LocationKinds::kGpt;
  Fakes::FakeProcessorScript script = Ext2Script();
  script.plannedSize = 1024;
  Fakes::ScopedFakeProcessor ext2(kExt2, script);
  Fakes::ScopedFakeProcessor raw(0);
  const auto partition = [](const Stage& stage, uint32_t kind, uint64_t sector) {
    const WiseObject<Fdisk::PortionImpl> portion = At(stage, kind, sector);
    if (!portion) throw std::runtime_error("no partition at " + std::to_string(sector));
    return portion;
  };
  const auto succeeded = [](const Common::Error& error) {
    if (!error.Empty()) throw std::runtime_error("refused: " + std::to_string(error.Code()));
  };
  const auto volumeOn = [](Fdisk::PortionImpl& portion) {
    const WiseObject<Fdisk::SimpleDisk> device(new Fakes::FakeSimpleDisk());
    const WiseObject<Fdisk::Volume> volume(new Fakes::ScriptedVolume(Fdisk::WeakObject<Fdisk::SimpleDisk>(device)));
    portion.SetVolume(Fdisk::WeakObject<Fdisk::Volume>(volume));
    return volume;
  };
  // A volume of the test's own, bound on every stage before the copies.
  std::vector<WiseObject<Fdisk::Volume>> kept;
  const std::vector<Mutation> mutations = {
      {"delete on dos",
       [&](const Stage& s) { succeeded(ComputerOf(s)->DeletePortion(PortionBag(*partition(s, kMbr, 2048))).error); }},
      {"delete on gpt",
       [&](const Stage& s) { succeeded(ComputerOf(s)->DeletePortion(PortionBag(*partition(s, kGpt, 10240))).error); }},
      {"create on dos",
       [&](const Stage& s) {
         const WiseObject<Fdisk::PortionImpl> free = At(s, kMbr, 18432, true);
         if (!free) throw std::runtime_error("no free space");
         succeeded(ComputerOf(s)->CreatePortion(ComputerTests::MbrCreateBag(*free, 20480, 4096)).error);
       }},
      {"mbr type change",
       [&](const Stage& s) {
         Bag bag = PortionBag(*partition(s, kMbr, 2048));
         (void)bag.Set(Fdisk::PS::DefaultKeys::kType, Fdisk::ULong32(0x07));
         succeeded(ComputerOf(s)->ChangePortion(bag).error);
       }},
      {"gpt type change",
       [&](const Stage& s) {
         Bag bag = PortionBag(*partition(s, kGpt, 10240));
         Common::Guid type;
         Common::Guid::FromString(type, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
         (void)bag.Set(Fdisk::PS::DefaultKeys::kPartitionType, type);
         succeeded(ComputerOf(s)->ChangePortion(bag).error);
       }},
      {"gpt name",
       [&](const Stage& s) {
         Bag bag = PortionBag(*partition(s, kGpt, 10240));
         (void)bag.Set(Fdisk::PS::DefaultKeys::kFriendlyName, std::u16string(u"PLANNED"));
         succeeded(ComputerOf(s)->ChangePortion(bag).error);
       }},
      {"mbr partition resized",
       [&](const Stage& s) {
         Bag bag = PortionBag(*partition(s, kMbr, 10240));
         (void)bag.Set(Fdisk::PS::DefaultKeys::kSize, uint64_t(4096));
         succeeded(ComputerOf(s)->ChangePortion(bag).error);
       }},
      {"format", [&](const Stage& s) { partition(s, kMbr, 2048)->GetFsHolder().Format(FormatBag(0)); }},
      {"label",
       [&](const Stage& s) {
         Bag bag;
         (void)bag.Set(Fdisk::FsKeys::VolumeLabel, std::u16string(u"PLAN"));
         partition(s, kGpt, 2048)->GetFsHolder().SetLabel(bag);
       }},
      {"file system shrunk",
       [&](const Stage& s) {
         Bag bag;
         (void)bag.Set(Fdisk::FsKeys::NewSize, uint64_t(4096));
         partition(s, kMbr, 2048)->GetFsHolder().Resize(bag);
       }},
      {"volume bound", [&](const Stage& s) { kept.push_back(volumeOn(*partition(s, kGpt, 2048))); }},
  };
  for (const Mutation& mutation : mutations) {
    SCOPED_TRACE(mutation.name);
    try {
      EXPECT_EQ(StageTests::FdiskErrorCode([&] { CheckMutation(mutation); }), 0u);
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
    }
  }
}

// Every copy in a chain binds each bound portion to a volume of its own,
// made from its source's, and leaves every other portion unbound.
TEST_F(CopySharing, EachCopyBindsItsOwnCopyOfEveryBoundPortionsVolume) {
  Fakes::ScopedFakeProcessor ext2(kExt2, Ext2Script());
  Fakes::ScopedFakeProcessor raw(0);
  const Stage source = Planning();
  const WiseObject<Fdisk::SimpleDisk> device(new Fakes::FakeSimpleDisk());
  std::set<Fdisk::InternalID> bound;
  std::vector<WiseObject<Fdisk::Volume>> volumes;
  for (const uint32_t kind : {Fdisk::LocationKinds::kMbr, Fdisk::LocationKinds::kGpt}) {
    const WiseObject<Fdisk::PortionImpl> portion = At(source, kind, kStart);
    ASSERT_TRUE(portion);
    volumes.emplace_back(new Fakes::ScriptedVolume(Fdisk::WeakObject<Fdisk::SimpleDisk>(device)));
    portion->SetVolume(Fdisk::WeakObject<Fdisk::Volume>(volumes.back()));
    bound.insert(portion->GetId());
  }
  std::vector<Stage> chain{source};
  for (int i = 0; i < 3; ++i) chain.push_back(CloneOf(chain.back()));
  std::set<WiseObject<Fdisk::Volume>> seen(volumes.begin(), volumes.end());
  for (size_t i = 1; i < chain.size(); ++i) {
    SCOPED_TRACE("copy " + std::to_string(i));
    const WiseObject<Fdisk::ComputerImpl> computer = ComputerOf(chain[i]);
    const Fdisk::ComputerImpl::VolumeSet own = VolumesOf(*computer);
    EXPECT_EQ(own.size(), bound.size());
    for (const auto& entry : computer->GetPortions()) {
      const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
      ASSERT_TRUE(portion);
      const WiseObject<Fdisk::Volume> volume = portion->GetVolume().Lock();
      EXPECT_EQ(static_cast<bool>(volume), bound.count(entry.first) == 1) << KeyOf(*portion);
      if (!volume) continue;
      EXPECT_EQ(own.count(volume), 1u) << "the copy's own";
      EXPECT_TRUE(seen.insert(volume).second) << "no other stage's";
    }
  }
}

// Every member of a stage's groups links back to that very group of the
// same computer, on a copy of a copy and after a change on either side.
TEST_F(CopySharing, EveryStagesPortionsLinkToItsOwnGroups) {
  constexpr uint32_t kMbr = Fdisk::LocationKinds::kMbr;
  constexpr uint32_t kGpt = Fdisk::LocationKinds::kGpt;
  Fakes::ScopedFakeProcessor ext2(kExt2, Ext2Script());
  Fakes::ScopedFakeProcessor raw(0);
  const auto linked = [](const Stage& stage) {
    const WiseObject<Fdisk::ComputerImpl> computer = ComputerOf(stage);
    size_t members = 0;
    for (const auto& entry : computer->GetPortionGroups()) {
      const WiseObject<Fdisk::PortionGroupImpl> group = entry.second.Lock();
      ASSERT_TRUE(group);
      EXPECT_EQ(group->GetComputer(), computer.get());
      for (const auto& member : group->GetPortions()) {
        const WiseObject<Fdisk::PortionImpl> portion = member.second.Lock();
        if (!portion) continue;
        ++members;
        EXPECT_EQ(portion->GetComputer(), computer.get()) << KeyOf(*portion);
        EXPECT_EQ(portion->GetPortionGroupImpl().get(), group.get()) << KeyOf(*portion);
      }
    }
    EXPECT_GT(members, 0u);
  };
  const struct {
    const char* name;
    std::function<void(const Stage&)> apply;
  } changes[] = {
      {"none", [](const Stage&) {}},
      {"delete on gpt",
       [](const Stage& s) {
         const WiseObject<Fdisk::PortionImpl> portion = At(s, kGpt, 10240);
         if (!portion) throw std::runtime_error("no partition");
         (void)ComputerOf(s)->DeletePortion(PortionBag(*portion));
       }},
      {"create on dos",
       [](const Stage& s) {
         const WiseObject<Fdisk::PortionImpl> free = At(s, kMbr, 18432, true);
         if (!free) throw std::runtime_error("no free space");
         (void)ComputerOf(s)->CreatePortion(ComputerTests::MbrCreateBag(*free, 20480, 4096));
       }},
  };
  for (const auto& change : changes) {
    for (size_t changedOne = 0; changedOne < 3; ++changedOne) {
      SCOPED_TRACE(std::string(change.name) + " on stage " + std::to_string(changedOne));
      std::vector<Stage> family{Planning()};
      family.push_back(CloneOf(family[0]));
      family.push_back(CloneOf(family[1]));
      try {
        change.apply(family[changedOne]);
      } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
      }
      for (const Stage& stage : family) linked(stage);
      linked(CloneOf(family[changedOne]));
    }
  }
}

namespace {

using Fakes::ListingWithGonePortion;
using PortionLookups = HolderLoans;

// What a walk of the listing in id order answers for a handle: a gone entry
// ends it with 0x101C01.
Fdisk::PortionImpl* WalkByHandle(const Fdisk::ComputerImpl::PortionIdMap& listing, const Fdisk::ObjectHandle& handle) {
  for (const auto& entry : listing) {
    const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
    if (!portion) throw std::runtime_error("gone");
    if (portion->GetHandle() == handle) return portion.get();
  }
  return nullptr;
}

// Every lookup of every kind of computer answers what a search of its
// GetPortions() answers, for listed, gone and unknown ids and handles.
TEST_F(PortionLookups, EachKindOfComputerFindsWhatASearchOfItsListingFinds) {
  const Stage planning = Planning();
  const Stage copy = CloneOf(planning);
  const WiseObject<Fdisk::PortionImpl> stranger(new Fdisk::PortionImpl(nullptr));
  // Fake computers with a gone entry before and after their live ones.
  std::vector<WiseObject<ListingWithGonePortion>> fakes;
  std::vector<WiseObject<Fdisk::PortionImpl>> fakePortions;
  for (const bool goneFirst : {true, false}) {
    const WiseObject<ListingWithGonePortion> fake(new ListingWithGonePortion(planning.get()));
    if (goneFirst) fake->goneId = Fdisk::NewInternalID();
    for (int i = 0; i < 3; ++i) {
      fakePortions.emplace_back(new Fdisk::PortionImpl(fake.get()));
      fake->AddPortion(fakePortions.back());
    }
    if (!goneFirst) fake->goneId = Fdisk::NewInternalID();
    fakes.push_back(fake);
  }
  const std::vector<std::pair<const char*, WiseObject<Fdisk::ComputerImpl>>> kinds = {
      {"real", local_},
      {"virtual", ComputerOf(planning)},
      {"virtual copy", ComputerOf(copy)},
      {"listing with a gone portion first", fakes[0]},
      {"listing with a gone portion last", fakes[1]},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.first);
    const Fdisk::ComputerImpl& computer = *kind.second;
    const Fdisk::ComputerImpl::PortionIdMap listing = computer.GetPortions();
    ASSERT_FALSE(listing.empty());
    std::vector<Fdisk::InternalID> ids{Fdisk::InternalID(), Fdisk::NewInternalID(), stranger->GetId()};
    std::vector<Fdisk::ObjectHandle> handles{Fdisk::ObjectHandle(), computer.GetHandle(), stranger->GetHandle()};
    for (const auto& entry : listing) {
      ids.push_back(entry.first);
      if (const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock()) handles.push_back(portion->GetHandle());
    }
    // Every id at once, and every other one: a gap between the ids asked.
    std::vector<Fdisk::ComputerImpl::PortionIdMap> asked(2);
    for (size_t i = 0; i < ids.size(); ++i) {
      const Fdisk::InternalID id = ids[i];
      SCOPED_TRACE("id " + std::to_string(id.GetNumber()));
      asked[0].emplace(id, Fdisk::WeakObject<Fdisk::PortionImpl>());
      if (i % 2 == 0) asked[1].emplace(id, Fdisk::WeakObject<Fdisk::PortionImpl>());
      const auto found = listing.find(id);
      bool goneBefore = false;
      for (auto it = listing.begin(); it != listing.end() && it->first < id; ++it) goneBefore |= it->second.expired();
      Fdisk::PortionImpl* const expected = found != listing.end() ? found->second.Lock().get() : nullptr;
      const Fdisk::ComputerImpl::ListedPortion listed = computer.FindListedPortion(id);
      EXPECT_EQ(listed.listed, found != listing.end());
      EXPECT_EQ(listed.portion.Lock().get(), expected);
      EXPECT_EQ(listed.goneBefore, goneBefore);
      EXPECT_EQ(computer.FindPortionById(id).Lock().get(), expected);
    }
    for (const Fdisk::ComputerImpl::PortionIdMap& many : asked) {
      const Fdisk::ComputerImpl::PortionIdMap found = computer.FindPortionsById(many);
      ASSERT_EQ(found.size(), many.size());
      for (const auto& entry : found) {
        const auto listed = listing.find(entry.first);
        EXPECT_EQ(entry.second.Lock().get(), listed != listing.end() ? listed->second.Lock().get() : nullptr)
            << "id " << entry.first.GetNumber() << " among " << many.size();
      }
    }
    for (const Fdisk::ObjectHandle& handle : handles) {
      SCOPED_TRACE("handle " + std::to_string(handle.GetNumber()));
      Fdisk::PortionImpl* expected = nullptr;
      bool stops = false;
      try {
        expected = WalkByHandle(listing, handle);
      } catch (const std::runtime_error&) {
        stops = true;
      }
      if (stops) {
        EXPECT_EQ(StageTests::FdiskErrorCode([&] { computer.FindPortion(handle); }), 0x101C01u);
        continue;
      }
      EXPECT_EQ(computer.FindPortion(handle).Lock().get(), expected);
    }
  }
}

}  // namespace
