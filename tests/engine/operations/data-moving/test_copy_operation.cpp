// The copy operation through the stages' factories over sparse MBR and GPT
// images: the virtual run plans the entry and writes nothing, the real one
// puts the entry where the virtual one said, with the source's type, and
// the copy cut out of the image passes the file-system checker while the
// source keeps its bytes. A target sharing sectors with the source is
// refused before anything is written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/base/log.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/operations/data_moving_operations.h"
#include "engine/schemes/plain_default_parameters.h"
#include "tests/engine/operations/resize_image_rig.h"
#include "tests/engine/schemes/scheme_image_rig.h"
#include "tests/support/error_testing.h"

namespace {

using Fdisk::ObjectHandle;
using Fdisk::WiseObject;
using ResizeTesting::Bag;
using TestSupport::CodeOf;
namespace Ops = Fdisk::Operations;

constexpr uint32_t kCopyFailed = 0x10300F;
constexpr uint32_t kInvalidParameter = 0x100404;
constexpr uint64_t kSourceStart = 2048;

bool ChainHolds(Common::Error error, uint32_t code) {
  for (; error.Code() != 0; error = error.Reason())
    if (error.Code() == code) return true;
  return false;
}

std::string Entry(uint64_t start, uint64_t size) {
  const std::string a = std::to_string(start), b = std::to_string(size);
  return "start=" + std::string(12 - a.size(), ' ') + a + ", size=" + std::string(12 - b.size(), ' ') + b;
}

// The dump's line of the entry that starts at `start`; "" when none.
std::string EntryLine(const std::string& dump, uint64_t start) {
  const std::string key = "start=" + std::string(12 - std::to_string(start).size(), ' ') + std::to_string(start);
  const size_t at = dump.find(key);
  if (at == std::string::npos) return "";
  return dump.substr(at, dump.find('\n', at) - at);
}

enum class FileSystem { kExt4, kFat32 };

class CopyOperation : public ResizeTesting::ResizeImageTest {
 protected:
  // Kind 0: the raw processor copies the sectors; the FAT processors here
  // read and format but do not copy.
  static Bag CopyBag(const Bag& source, const Bag& target) {
    Bag bag(target);
    (void)bag.Set(Fdisk::OperationKeys::Source, source);
    (void)bag.Set(Fdisk::FsKeys::FSType, Fdisk::fs_type(0));
    return bag;
  }
  // An ext4 or a FAT32 in the source's place.
  void MakeFileSystem(FileSystem kind) {
    TestSupport::RunResult made;
    if (kind == FileSystem::kExt4) {
      made = TestSupport::RunProgram({PlatformTest::SbinTool("mkfs.ext4"), "-F", "-q", "-b", "1024", "-E",
                                      "offset=" + std::to_string(kSourceStart * 512), images[0],
                                      std::to_string(size_ / 2)});
    } else {
      made = TestSupport::RunProgram({PlatformTest::SbinTool("mkfs.fat"), "-F", "32", "-S", "512", "-s", "1",
                                      "--offset", std::to_string(kSourceStart), "-n", "COPIED", images[0],
                                      std::to_string(size_ / 2)});
    }
    ASSERT_EQ(made.status, 0) << made.err;
  }
  std::string Cut(size_t disk, uint64_t start, uint64_t size, const std::string& name) {
    const std::string cut = dir_ / name;
    const TestSupport::RunResult copied =
        TestSupport::RunProgram({"dd", "if=" + images.at(disk), "of=" + cut, "bs=512", "skip=" + std::to_string(start),
                                 "count=" + std::to_string(size), "status=none"});
    EXPECT_EQ(copied.status, 0) << copied.err;
    return cut;
  }
  std::string Check(FileSystem kind, size_t disk, uint64_t start) {
    const std::string cut = Cut(disk, start, size_, "check.img");
    const TestSupport::RunResult checked =
        kind == FileSystem::kExt4 ? TestSupport::RunProgram({PlatformTest::SbinTool("e2fsck"), "-fn", cut})
                                  : TestSupport::RunProgram({PlatformTest::SbinTool("fsck.fat"), "-n", cut});
    return checked.status == 0 ? "" : checked.out + checked.err;
  }
  std::string SourceSha() {
    return OperationsTesting::Sha256(Cut(0, kSourceStart, size_, "source.img"));
  }
  // Where the copy's new portion lies on `on`.
  static std::pair<uint64_t, uint64_t> Placed(Ops::Copy& copy, const Fdisk::ComputerImpl& on) {
    const WiseObject<Fdisk::PortionImpl> made = on.FindPortion(copy.GetNewPortionHandle()).Lock();
    EXPECT_TRUE(made);
    if (!made || made->GetExtents().size() != 1) return {0, 0};
    return {made->GetExtents().begin()->GetBegin(), made->GetExtents().begin()->GetSize()};
  }
  // The source's sectors: a FAT32 needs its clusters.
  uint64_t size_ = 8192;
  static std::string Verify(const std::string& label, const std::string& image) {
    return label == "dos" ? SchemeTests::SfdiskVerify(image) : SchemeTests::SgdiskVerify(image);
  }
};

// Starts and sizes in units of the source's size S past sector 2048: the
// source at 0, free space at S, a partition of 2S at 3S; the other disk
// has a small partition and free space after it.
struct Target {
  const char* what;
  size_t disk;
  uint64_t at;  // in S past 2048, or a sector on the other disk
  bool free;
  uint64_t sizeInS;
};

const std::vector<Target> kTargets{
    {"free space on the same disk", 0, 1, true, 1},
    {"free space on another disk", 1, 4096, true, 1},
    {"an existing larger partition", 0, 3, false, 2},
};

constexpr uint64_t kImageBytes = 256u << 20;

struct Layout {
  const char* label;
  const char* type;  // the source's entry type as sfdisk writes it
  FileSystem kind;
  uint64_t size;
  // The copy's type: the source's, as the MBR driver writes a FAT32 type
  // for an entry below the cylinder limit.
  const char* copiedType;
};

TEST_F(CopyOperation, TheRealEntryLiesWhereTheVirtualRunPutItAndTheCopyChecksClean) {
  const std::vector<Layout> layouts{
      {"dos", "da", FileSystem::kExt4, 8192, "da"},
      {"gpt", "8DA63339-0007-60C0-C436-083AC8230908", FileSystem::kExt4, 8192,
       "8DA63339-0007-60C0-C436-083AC8230908"},
      {"dos", "c", FileSystem::kFat32, 81920, "b"},
      {"gpt", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", FileSystem::kFat32, 81920,
       "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"},
  };
  for (const Layout& layout : layouts) {
    for (const Target& target : kTargets) {
      SCOPED_TRACE(std::string(layout.label) + " " + layout.type + ": " + target.what);
      size_ = layout.size;
      const uint64_t start = target.disk == 0 ? kSourceStart + target.at * size_ : target.at;
      const std::pair<uint64_t, uint64_t> expected(start, target.sizeInS * size_);
      const std::string first = "start=2048, size=" + std::to_string(size_) + ", type=" + layout.type +
                                "\nstart=" + std::to_string(kSourceStart + 3 * size_) +
                                ", size=" + std::to_string(2 * size_) + ", type=" + layout.type + "\n";
      const std::string second = "start=2048, size=2048, type=" + std::string(layout.type) + "\n";
      // One image size for every layout: the platform keeps a device's size
      // for the path it has seen.
      OpenImages(layout.label, {first, second}, kImageBytes);
      MakeFileSystem(layout.kind);
      Open();
      const std::string before0 = OperationsTesting::Sha256(images[0]);
      const std::string before1 = OperationsTesting::Sha256(images[1]);
      const std::string sourceSha = SourceSha();

      const WiseObject<Fdisk::ComputerImpl> copy = OpenVirtual();
      ASSERT_TRUE(copy);
      std::unique_ptr<Ops::Copy> planned = planning->MakeCopy(
          CopyBag(BagAt(*copy, kSourceStart), BagAt(*copy, start, target.free, target.disk)), nullptr);
      const Common::Error predicted = planned->Execute();
      ASSERT_FALSE(predicted.Failed()) << Fdisk::Log::ErrorToString(predicted);
      const std::pair<uint64_t, uint64_t> where = Placed(*planned, *copy);
      EXPECT_EQ(where, expected);
      EXPECT_EQ(OperationsTesting::Sha256(images[0]), before0);
      EXPECT_EQ(OperationsTesting::Sha256(images[1]), before1);

      OperationsTesting::RecordingObserver observer;
      std::unique_ptr<Ops::Copy> run = real_->MakeCopy(
          CopyBag(BagAt(*local_, kSourceStart), BagAt(*local_, start, target.free, target.disk)), &observer);
      const Common::Error done = run->Execute();
      ASSERT_FALSE(done.Failed()) << Fdisk::Log::ErrorToString(done);
      EXPECT_EQ(Placed(*run, *local_), where);
      ASSERT_EQ(observer.events.size(), 1u);
      EXPECT_EQ(observer.events[0].first, 3u);
      const std::string dump = Dump(target.disk);
      const std::string line = EntryLine(dump, where.first);
      EXPECT_NE(line.find(Entry(where.first, where.second)), std::string::npos) << dump;
      if (target.free) {
        EXPECT_EQ(line.substr(line.find(", type=")), std::string(", type=") + layout.copiedType) << dump;
      } else {
        // An existing entry keeps its own type.
        EXPECT_EQ(line.substr(line.find(", type=")), std::string(", type=") + layout.type) << dump;
      }
      EXPECT_NE(EntryLine(Dump(0), kSourceStart).find(Entry(kSourceStart, size_)), std::string::npos);
      EXPECT_EQ(Verify(layout.label, images[target.disk]), "");
      EXPECT_EQ(Check(layout.kind, target.disk, where.first), "");
      EXPECT_EQ(SourceSha(), sourceSha);
      planning.reset();
      CloseLocalComputer();
    }
  }
}

// The source itself, and an existing partition whose sectors overlap the
// source's, are refused by the check and by the run before any write.
TEST_F(CopyOperation, ATargetSharingSectorsWithTheSourceIsRefusedBeforeAnyWrite) {
  const std::vector<std::pair<std::string, std::string>> tables{
      {"dos", "da"}, {"gpt", "8DA63339-0007-60C0-C436-083AC8230908"}};
  for (const auto& table : tables) {
    SCOPED_TRACE(table.first);
    OpenImages(table.first, {"start=2048, size=8192, type=" + table.second + "\n"}, kImageBytes);
    MakeFileSystem(FileSystem::kExt4);
    Open();
    const std::string before = OperationsTesting::Sha256(images[0]);
    const Bag source = BagAt(*local_, kSourceStart);
    const Bag bag = CopyBag(source, source);
    std::unique_ptr<Ops::Copy> run = real_->MakeCopy(bag, nullptr);
    Bag probe(bag);
    const Common::Error checked = run->Probe(probe);
    EXPECT_TRUE(checked.Failed());
    const Common::Error done = run->Execute();
    EXPECT_EQ(done.Code(), kCopyFailed);
    EXPECT_TRUE(ChainHolds(done, kInvalidParameter)) << Fdisk::Log::ErrorToString(done);
    EXPECT_EQ(OperationsTesting::Sha256(images[0]), before);
    CloseLocalComputer();
  }
}

TEST_F(CopyOperation, ASizeBelowTheFileSystemsMinimumOrNoRoomIsRefusedAndTheQueriesWaitForARun) {
  OpenImages("dos", {"start=2048, size=8192, type=da\nstart=10240, size=2048, type=da\n"}, kImageBytes);
  MakeFileSystem(FileSystem::kExt4);
  Open();
  const std::string before = OperationsTesting::Sha256(images[0]);
  // The only free space after the second entry is too short for a raw
  // copy that cannot shrink.
  const WiseObject<Fdisk::PortionImpl> free = LargestFree(*local_, 0);
  ASSERT_TRUE(free);
  Bag target = BagFor(*local_, *free);
  (void)target.Set(Fdisk::PS::DefaultKeys::kSize, uint64_t(4096));
  std::unique_ptr<Ops::Copy> run = real_->MakeCopy(CopyBag(BagAt(*local_, kSourceStart), target), nullptr);
  EXPECT_EQ(CodeOf([&] { (void)run->GetNewPortionHandle(); }), 0x101C09u);
  const Common::Error done = run->Execute();
  EXPECT_EQ(done.Code(), kCopyFailed);
  EXPECT_TRUE(ChainHolds(done, kInvalidParameter)) << Fdisk::Log::ErrorToString(done);
  EXPECT_EQ(CodeOf([&] { (void)run->GetNewPortionHandle(); }), 0x101C09u);
  EXPECT_EQ(OperationsTesting::Sha256(images[0]), before);
  CloseLocalComputer();
}

}  // namespace
