// The real policy over an image and the resizer's stand-in processors:
// where the resizer is told to write, what cache and holder keep, and the
// ranges it refuses before the resizer runs.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "common/error.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/parameter_keys.h"
#include "engine/fs/real_policy.h"
#include "engine/fs/virtual_policy.h"
#include "resizer/framework/processor_factory.h"
#include "tests/engine/fs/fs_testing.h"
#include "tests/fakes/fake_fs_processor.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace {

using Bag = Fdisk::NamedVars::VarContainer;
using Fdisk::WiseObject;
using Fdisk::FS::SectorRange;

const bool kRegistered = (resizer::RegisterProcessors(), true);
constexpr uint64_t kSectors = 8192;

using FsTesting::ThrownCode;

// Opens the image; the disk offset is the test's.
class ImageProvider : public Fdisk::FS::IOProvider {
 public:
  ImageProvider(const std::string& path, uint64_t offset) : path_(path), offset_(offset) {}
  uint64_t GetDataOffset() override { return 0; }
  WiseObject<Fdisk::SimpleDisk> Open(uint32_t mode) override {
    ++opens;
    return WiseObject<Fdisk::SimpleDisk>(new TestSupport::FileSimpleDisk(path_, 512, mode != 0));
  }
  // The test's offset is reported here alone. The image itself still begins at its sector 0, so an
  // offset of 2048 changes what the resizer is told without needing a larger file.
  uint64_t GetPartitionStart() override { return offset_; }
  uint32_t GetFileSystemHint() override { return 0; }
  int opens = 0;

 private:
  std::string path_;
  uint64_t offset_;
};

struct RealRig {
  explicit RealRig(uint64_t offset, const SectorRange& range = SectorRange()) {
    // resize_file needs an existing file, hence the empty one made first. The extension reads as
    // zeros: 8192 sectors of 512 bytes are 4194304 bytes.
    std::ofstream(image).close();
    std::filesystem::resize_file(image, kSectors * 512);
    provider = WiseObject<ImageProvider>(new ImageProvider(image, offset));
    holder = Fdisk::FS::CreateRealHolder(WiseObject<Fdisk::FS::IOProvider>(provider), range);
    // The log is shared by the whole process, so entries from earlier rigs have to go before a
    // test may expect it to be empty.
    Fakes::FakeProcessorLog::Get().Clear();
  }
  // The order of the members matters: image is built from dir, and on destruction the holder and
  // provider go before the directory that contains their file.
  TestSupport::TempDir dir{"corvane-fs-real"};
  std::string image = dir / "disk.img";
  WiseObject<ImageProvider> provider;
  WiseObject<Fdisk::FS::Holder> holder;
};

Bag KindZero() {
  Bag bag;
  (void)bag.Set(Fdisk::FsKeys::FSType, static_cast<Fdisk::fs_type>(0));
  return bag;
}

TEST(RealPolicy, AFormatWritesAtTheDiskOffsetAndKeepsTheRelativeBegin) {
  Fakes::ScopedFakeProcessor raw(0);
  RealRig rig(2048);
  rig.holder->Format(KindZero());
  // A reference to the shared log, not a copy, so the sizes compared further down include calls
  // made after this line.
  const Fakes::FakeProcessorLog& log = Fakes::FakeProcessorLog::Get();
  EXPECT_EQ(log.lastPlanStart, 2048u) << "the resizer is told the disk sector";
  EXPECT_EQ(log.lastPlanSize, kSectors) << "the all-zero range is the whole device";
  const resizer::PartitionInformation kept = rig.holder->GetInfo();
  EXPECT_EQ(rig.holder->GetLevel(), 3);
  // The kept start is relative to the partition: the resizer was given 2048 + 0, and the record
  // says 0.
  EXPECT_EQ(kept.Start, 0u);
  EXPECT_EQ(kept.Size, kSectors);
  EXPECT_EQ(kept.Drive, nullptr);

  // A virtual copy reads through the same cache: the record the format left,
  // without reading the device again.
  const size_t callsBefore = log.calls.size();
  const WiseObject<Fdisk::FS::Holder> copy = rig.holder->CreateVirtualCopy();
  const resizer::PartitionInformation cached = copy->GetInfoAt(3);
  EXPECT_EQ(log.calls.size(), callsBefore);
  EXPECT_EQ(cached.Size, kept.Size);
  EXPECT_EQ(cached.FSType, kept.FSType);
}

TEST(RealPolicy, RangesThatWrapOrLeaveTheDeviceAreRefusedBeforeTheResizer) {
  Fakes::ScopedFakeProcessor raw(0);
  const struct {
    const char* name;
    // The first case begins at 100 and ends at 50; in unsigned arithmetic 50 - 100 wraps to an
    // enormous length. The second ends at 8193 on a device of 8192 sectors, one too many.
    SectorRange range;
  } cases[] = {
      {"end below begin", SectorRange{100, 50, 0}},
      {"past the device", SectorRange{0, kSectors + 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RealRig rig(0, c.range);
    EXPECT_EQ(ThrownCode([&] { rig.holder->Format(KindZero()); }), 0x100404u);
    EXPECT_EQ(ThrownCode([&] { rig.holder->SetLabel(KindZero()); }), 0x100404u);
    EXPECT_TRUE(Fakes::FakeProcessorLog::Get().calls.empty());
  }
  // A size-0 target whose begin lies past the range's length.
  RealRig rig(0, SectorRange{0, 1000, 0});
  // With size 0 the target adds nothing to its begin, so a check of the size alone would pass it.
  // The begin itself, 1001 against a range of 1000, has to be refused.
  Bag bag = KindZero();
  (void)bag.Set(Fdisk::FsKeys::NewStart, uint64_t(1001));
  (void)bag.Set(Fdisk::FsKeys::NewSize, uint64_t(0));
  resizer::PartitionInformation source;
  EXPECT_EQ(ThrownCode([&] { rig.holder->Resize(bag, source); }), 0x100404u);
  EXPECT_TRUE(Fakes::FakeProcessorLog::Get().calls.empty());
}

TEST(RealPolicy, AFailedRelabelLeavesCacheAndHolderUnchanged) {
  Fakes::FakeProcessorScript script;
  // The scripted failure names SetLabel alone, so the format below still succeeds and leaves a
  // record to compare with.
  script.failingCall = "SetLabel";
  script.writtenSectors = 1;
  Fakes::ScopedFakeProcessor raw(0, script);
  RealRig rig(0);
  rig.holder->Format(KindZero());
  const resizer::PartitionInformation before = rig.holder->GetInfo();
  Bag bag;
  (void)bag.Set(Fdisk::FsKeys::VolumeLabel, std::u16string(u"NEW"));
  uint32_t code = 0;
  uint32_t reason = 0;
  // Written out because the reason is needed besides the code. If nothing is thrown, both stay 0
  // and the expectations below fail.
  try {
    rig.holder->SetLabel(bag);
  } catch (const Common::Error& error) {
    code = error.Code();
    reason = error.Reason().Code();
  }
  EXPECT_EQ(code, 0x10040Cu);
  EXPECT_NE(reason, 0u) << "the resizer's error is the reason";
  EXPECT_EQ(rig.holder->GetLevel(), 3);
  EXPECT_EQ(rig.holder->GetInfo().VolumeLabel[0], before.VolumeLabel[0]);
  // The holder's own record was checked above; the virtual copy reads through the shared cache,
  // which could differ from it.
  const WiseObject<Fdisk::FS::Holder> copy = rig.holder->CreateVirtualCopy();
  EXPECT_EQ(copy->GetInfoAt(3).Size, before.Size) << "the cache still holds the format's record";
}

}  // namespace
