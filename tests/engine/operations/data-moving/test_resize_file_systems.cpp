// A FAT, an ext2 or an NTFS through the resize operation, with the real
// processors over sparse images that sfdisk lays out. Their processors do
// not rebuild a volume, so a move at the volume's own length copies its
// sectors and points a FAT's or an NTFS's hidden sectors (and a FAT32's
// backup boot sector) at the new place; any other change is refused by the
// virtual run already, before a real one could write the table for it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/core/base/log.h"
#include "engine/core/parameter_keys.h"
#include "engine/operations/data_moving_operations.h"
#include "tests/engine/operations/resize_image_rig.h"
#include "tests/engine/schemes/scheme_image_rig.h"
#include "tests/fakes/fake_boot_restore.h"
#include "tests/support/process.h"

namespace {

using Fdisk::WiseObject;
using ResizeTesting::Bag;
namespace Ops = Fdisk::Operations;

enum class Fs { kFat16, kFat32, kExt2, kNtfs };

const char* Name(Fs fs) {
  switch (fs) {
    case Fs::kFat16: return "FAT16";
    case Fs::kFat32: return "FAT32";
    case Fs::kExt2: return "ext2";
    case Fs::kNtfs: return "NTFS";
  }
  return "?";
}

uint32_t Kind(Fs fs) {
  switch (fs) {
    case Fs::kFat16: return 13;
    case Fs::kFat32: return 14;
    case Fs::kExt2: return 6;
    case Fs::kNtfs: return 10;
  }
  return 0;
}

const char* Type(Fs fs) {
  switch (fs) {
    case Fs::kFat16: return "6";
    case Fs::kFat32: return "c";
    case Fs::kExt2: return "83";
    case Fs::kNtfs: return "7";
  }
  return "0";
}

uint32_t LE32(const std::vector<uint8_t>& bytes, size_t at) {
  return uint32_t(bytes.at(at)) | uint32_t(bytes.at(at + 1)) << 8 | uint32_t(bytes.at(at + 2)) << 16 |
         uint32_t(bytes.at(at + 3)) << 24;
}

uint32_t LE16(const std::vector<uint8_t>& bytes, size_t at) {
  return uint32_t(bytes.at(at)) | uint32_t(bytes.at(at + 1)) << 8;
}

std::vector<uint32_t> Chain(const Common::Error& error) {
  std::vector<uint32_t> codes;
  for (Common::Error at = error; !at.Empty(); at = at.Reason()) codes.push_back(at.Code());
  return codes;
}

bool ChainHolds(const Common::Error& error, uint32_t code) {
  for (uint32_t c : Chain(error))
    if (c == code) return true;
  return false;
}

std::string Entry(uint64_t start, uint64_t size) {
  const std::string a = std::to_string(start), b = std::to_string(size);
  return "start=" + std::string(12 - a.size(), ' ') + a + ", size=" + std::string(12 - b.size(), ' ') + b;
}

class ResizeFileSystems : public ResizeTesting::ResizeImageTest {
 protected:
  static Bag OperationBag(const Bag& portion, const Bag& request) {
    Bag bag(request);
    Fdisk::NamedVars::CopyVar(bag, portion, Fdisk::ObjectKeys::kComputerHandle);
    Fdisk::NamedVars::CopyVar(bag, portion, Fdisk::ObjectKeys::kComputerID);
    Fdisk::NamedVars::CopyVar(bag, portion, Fdisk::ObjectKeys::kPortionHandle);
    Fdisk::NamedVars::CopyVar(bag, portion, Fdisk::ObjectKeys::kPortionID);
    (void)bag.Set(Fdisk::OperationKeys::Source, portion);
    return bag;
  }
  static std::pair<uint64_t, uint64_t> Placed(Ops::Resize& resize, const Fdisk::ComputerImpl& on) {
    const WiseObject<Fdisk::PortionImpl> result = on.FindPortion(resize.GetResultPortionHandle()).Lock();
    EXPECT_TRUE(result);
    if (!result || result->GetExtents().size() != 1) return {0, 0};
    return {result->GetExtents().begin()->GetBegin(), result->GetExtents().begin()->GetSize()};
  }

  // The file system of `sectors` 512-byte sectors at `start` of the image,
  // made by its own tool where it lies.
  void Make(Fs fs, uint64_t start, uint64_t sectors) {
    const std::string image = images.at(0);
    std::vector<std::string> command;
    switch (fs) {
      case Fs::kFat16:
      case Fs::kFat32:
        command = {PlatformTest::SbinTool("mkfs.fat"), "-F", fs == Fs::kFat16 ? "16" : "32", "-S", "512", "-s", "1",
                   "--offset", std::to_string(start), "-h", std::to_string(start), "-n", "MOVED", image,
                   std::to_string(sectors / 2)};
        break;
      case Fs::kExt2:
        command = {PlatformTest::SbinTool("mkfs.ext4"), "-q", "-F", "-t", "ext2", "-b", "1024", "-E",
                   "offset=" + std::to_string(start * 512), image, std::to_string(sectors / 2) + "k"};
        break;
      case Fs::kNtfs: {
        const std::string made = dir_ / "ntfs.img";
        PlatformTest::MakeSparse(made, sectors * 512);
        const TestSupport::RunResult formatted = TestSupport::RunProgram(
            {PlatformTest::SbinTool("mkntfs"), "-F", "-Q", "-q", "-s", "512", "-p", std::to_string(start), made});
        ASSERT_EQ(formatted.status, 0) << formatted.err;
        command = {"dd", "if=" + made, "of=" + image, "bs=512", "seek=" + std::to_string(start), "conv=notrunc,sparse",
                   "status=none"};
        break;
      }
    }
    const TestSupport::RunResult made = TestSupport::RunProgram(command);
    ASSERT_EQ(made.status, 0) << made.err;
  }

  // The file system's own checker over the sectors cut out of the image;
  // "" when clean.
  std::string Check(Fs fs, uint64_t start, uint64_t sectors) {
    const std::string cut = dir_ / ("cut" + std::to_string(start) + ".img");
    const TestSupport::RunResult copied =
        TestSupport::RunProgram({"dd", "if=" + images.at(0), "of=" + cut, "bs=512", "skip=" + std::to_string(start),
                                 "count=" + std::to_string(sectors), "status=none"});
    if (copied.status != 0) return copied.err;
    std::vector<std::string> command;
    switch (fs) {
      case Fs::kFat16:
      case Fs::kFat32: command = {PlatformTest::SbinTool("fsck.fat"), "-n", cut}; break;
      case Fs::kExt2: command = {PlatformTest::SbinTool("e2fsck"), "-fn", cut}; break;
      case Fs::kNtfs: command = {"ntfsfix", "-n", cut}; break;
    }
    const TestSupport::RunResult checked = TestSupport::RunProgram(command);
    if (checked.status != 0) return checked.out + checked.err;
    if (fs == Fs::kNtfs && checked.out.find("Checking the alternate boot sector... OK") == std::string::npos)
      return checked.out;
    return "";
  }

  // Plans the resize of the volume at `from` to [start, start + size) on a
  // virtual copy, which writes nothing, then runs it on the real stage:
  // both place it there and the table holds the new entry.
  void PlanThenRun(uint64_t from, uint64_t start, uint64_t size) {
    const std::string before = OperationsTesting::Sha256(images[0]);
    const Bag request = Request(start, size);
    const WiseObject<Fdisk::ComputerImpl> copy = OpenVirtual();
    ASSERT_TRUE(copy);
    std::unique_ptr<Ops::Resize> planned = planning->MakeResize(OperationBag(BagAt(*copy, from), request), nullptr);
    const Common::Error predicted = planned->Execute();
    ASSERT_FALSE(predicted.Failed()) << Fdisk::Log::ErrorToString(predicted);
    EXPECT_EQ(Placed(*planned, *copy), std::make_pair(start, size));
    EXPECT_EQ(OperationsTesting::Sha256(images[0]), before);

    std::unique_ptr<Ops::Resize> run = real_->MakeResize(OperationBag(BagAt(*local_, from), request), nullptr);
    const Common::Error done = run->Execute();
    ASSERT_FALSE(done.Failed()) << Fdisk::Log::ErrorToString(done);
    EXPECT_EQ(Placed(*run, *local_), std::make_pair(start, size));
    const std::string dump = Dump();
    EXPECT_NE(dump.find(Entry(start, size)), std::string::npos) << dump;
  }

  uint32_t KindAt(const Fdisk::ComputerImpl& on, uint64_t start) {
    const WiseObject<Fdisk::PortionImpl> portion = PortionAt(on, start);
    return portion ? portion->GetFsHolder().GetInfo().FSType : ~0u;
  }
};

constexpr uint64_t kVolume = 8192;

// Each kind moved at its length, upwards past its old place, downwards
// past it and downwards over it: the virtual run predicts the place and
// writes nothing, the real one leaves the entry sfdisk reads and the file
// system its checker finds clean where the entry now begins.
TEST_F(ResizeFileSystems, AMoveAtTheVolumesLengthCopiesItWhole) {
  struct Row {
    Fs fs;
    uint64_t from;
    uint64_t to;
    uint64_t volume;
  };
  // A FAT32 needs 65525 clusters.
  constexpr uint64_t kFat32Volume = 69632;
  const std::vector<Row> rows{
      {Fs::kFat16, 2048, 18432, kVolume},       {Fs::kFat16, 18432, 2048, kVolume},
      {Fs::kFat16, 10240, 6144, kVolume},       {Fs::kFat32, 2048, 73728, kFat32Volume},
      {Fs::kFat32, 75776, 2048, kFat32Volume},  {Fs::kExt2, 2048, 18432, kVolume},
      {Fs::kExt2, 18432, 2048, kVolume},        {Fs::kExt2, 10240, 6144, kVolume},
      {Fs::kNtfs, 18432, 2048, kVolume},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(Name(row.fs)) + " from " + std::to_string(row.from) + " to " + std::to_string(row.to));
    const uint64_t kVolume = row.volume;
    OpenImages("dos",
               {"start=" + std::to_string(row.from) + ", size=" + std::to_string(kVolume) + ", type=" + Type(row.fs) +
                "\n"},
               uint64_t(80) << 20);
    Make(row.fs, row.from, kVolume);
    Open();
    ASSERT_EQ(KindAt(*local_, row.from), Kind(row.fs));
    Fakes::ScopedFakeBootRestore bracket;
    ASSERT_NO_FATAL_FAILURE(PlanThenRun(row.from, row.to, kVolume));
    EXPECT_EQ(SchemeTests::SfdiskVerify(images[0]), "");
    EXPECT_EQ(Check(row.fs, row.to, kVolume), "");
    if (row.fs != Fs::kExt2) {
      const std::vector<uint8_t> boot = SchemeTests::ReadBytes(images[0], row.to * 512, 512);
      EXPECT_EQ(LE32(boot, 28), row.to) << "hidden sectors";
      if (row.fs == Fs::kFat32) {
        const std::vector<uint8_t> backup = SchemeTests::ReadBytes(images[0], (row.to + 6) * 512, 512);
        EXPECT_EQ(backup, boot) << "the backup boot sector";
      }
    }
    // The model reads the moved volume as its kind again.
    EXPECT_EQ(KindAt(*local_, row.to), Kind(row.fs));
    planning.reset();
    CloseLocalComputer();
  }
}

// A FAT12/16 grows in place, grows while it moves and shrinks: the
// virtual run predicts the new extent and writes nothing, the real one
// leaves the entry and a volume fsck.fat finds clean at its new size.
TEST_F(ResizeFileSystems, AFatGrowsMovesAndShrinksThroughItsProcessor) {
  struct Row {
    const char* what;
    uint64_t start;
    uint64_t size;
  };
  const std::vector<Row> rows{
      {"grown in place", 2048, 16384},
      {"moved and grown", 18432, 12288},
      {"shrunk", 2048, 6144},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    OpenImages("dos", {"start=2048, size=" + std::to_string(kVolume) + ", type=" + Type(Fs::kFat16) + "\n"});
    Make(Fs::kFat16, 2048, kVolume);
    Open();
    ASSERT_NO_FATAL_FAILURE(PlanThenRun(2048, row.start, row.size));
    EXPECT_EQ(SchemeTests::SfdiskVerify(images[0]), "");
    EXPECT_EQ(Check(Fs::kFat16, row.start, row.size), "");
    const std::vector<uint8_t> boot = SchemeTests::ReadBytes(images[0], row.start * 512, 512);
    EXPECT_EQ(LE32(boot, 28), row.start) << "hidden sectors";
    const uint64_t sectors = LE16(boot, 19) != 0 ? LE16(boot, 19) : LE32(boot, 32);
    EXPECT_LE(sectors, row.size);
    EXPECT_GT(sectors + 64, row.size) << "the volume took the new length";
    EXPECT_EQ(KindAt(*local_, row.start), Kind(Fs::kFat16));
    planning.reset();
    CloseLocalComputer();
  }
}

// What the processors cannot do yet (a grow, a shrink, a move that also
// changes the length) stops in the virtual run with the processor's own
// refusal under the operation's failure: Apply fails, nothing is written.
// A FAT32 too small to keep 65525 clusters is refused by its plan.
TEST_F(ResizeFileSystems, AChangeTheProcessorCannotMakeIsRefusedByTheVirtualRun) {
  struct Row {
    const char* what;
    Fs fs;
    uint64_t start;
    uint64_t size;
    uint32_t refusal;
  };
  const std::vector<Row> rows{
      {"moved and grown", Fs::kFat32, 18432, 12288, 0x70008},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(Name(row.fs)) + " " + row.what);
    OpenImages("dos", {"start=2048, size=" + std::to_string(kVolume) + ", type=" + Type(row.fs) + "\n"});
    Make(row.fs, 2048, kVolume);
    Open();
    const std::string before = OperationsTesting::Sha256(images[0]);
    const WiseObject<Fdisk::ComputerImpl> copy = OpenVirtual();
    ASSERT_TRUE(copy);
    std::unique_ptr<Ops::Resize> planned =
        planning->MakeResize(OperationBag(BagAt(*copy, 2048), Request(row.start, row.size)), nullptr);
    const Common::Error refused = planned->Execute();
    EXPECT_EQ(refused.Code(), 0x103016u) << Fdisk::Log::ErrorToString(refused);
    EXPECT_TRUE(ChainHolds(refused, row.refusal)) << Fdisk::Log::ErrorToString(refused);
    EXPECT_EQ(OperationsTesting::Sha256(images[0]), before);
    EXPECT_EQ(Check(row.fs, 2048, kVolume), "");
    planning.reset();
    CloseLocalComputer();
  }
}

// An ext2 grows, shrinks and moves in one step: the virtual run predicts the
// place and writes nothing, the real one leaves a volume e2fsck finds clean
// at the new place, over the new length.
TEST_F(ResizeFileSystems, AnExt2GrowsShrinksAndMovesInOneStep) {
  struct Row {
    const char* what;
    uint64_t start;
    uint64_t size;
  };
  const std::vector<Row> rows{
      {"grown in place", 2048, 16384},
      {"moved and grown", 18432, 12288},
      {"shrunk", 2048, 4096},
      {"moved down and shrunk", 1024, 6144},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    OpenImages("dos", {"start=2048, size=" + std::to_string(kVolume) + ", type=" + Type(Fs::kExt2) + "\n"},
               uint64_t(80) << 20);
    Make(Fs::kExt2, 2048, kVolume);
    Open();
    Fakes::ScopedFakeBootRestore bracket;
    ASSERT_NO_FATAL_FAILURE(PlanThenRun(2048, row.start, row.size));
    EXPECT_EQ(Check(Fs::kExt2, row.start, row.size), "");
    const std::vector<uint8_t> super = SchemeTests::ReadBytes(images[0], row.start * 512 + 1024, 8);
    EXPECT_EQ(LE32(super, 4), row.size / 2) << "block count";
    EXPECT_EQ(KindAt(*local_, row.start), Kind(Fs::kExt2));
    planning.reset();
    CloseLocalComputer();
  }
}

}  // namespace
