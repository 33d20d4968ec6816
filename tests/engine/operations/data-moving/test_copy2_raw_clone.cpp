// Copy2 end to end over sparse MBR images holding an ext4 and a FAT made by
// mkfs: the backup stand-in streams what the raw-clone transmitter makes of
// a source partition, the engine's copy target cuts it into records and the
// raw-clone receiver writes them onto the target partition. The virtual run
// changes no byte; the real copy, cut out with dd, passes e2fsck -fn or
// fsck.fat -n and equals the source's extent; a target too small takes no
// byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/file.h"
#include "engine/core/base/log.h"
#include "engine/core/engine_keys.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/model/computer.h"
#include "engine/model/portion.h"
#include "engine/operations/data_moving_operations.h"
#include "tests/engine/operations/data-moving/copy2_testing.h"
#include "tests/engine/operations/operations_testing.h"
#include "tests/fakes/fake_backup.h"
#include "tests/fakes/fake_raw_clone.h"
#include "tests/fakes/fake_volume.h"

namespace {

using Bag = Fdisk::NamedVars::VarContainer;
using Fdisk::WeakObject;
using Fdisk::WiseObject;
namespace Keys = Fdisk::EngineKeys;
namespace Ops = Fdisk::Operations;

struct Placed {
  uint64_t start;
  uint64_t sectors;
};

// Disk 0: an ext4 and a FAT16 of 8 MiB each. Disk 1: two larger partitions
// and one of 4 MiB; no two partitions share a start.
const Placed kExt4{2048, 16384};
const Placed kFat{18432, 16384};
const Placed kLargeA{4096, 20480};
const Placed kLargeB{26624, 20480};
const Placed kSmall{49152, 8192};

class Copy2RawClone : public Copy2Testing::TwoStageImageTest {
 protected:
  void SetUp() override {
    TwoStageImageTest::SetUp();
    const std::vector<std::vector<Placed>> layouts{{kExt4, kFat}, {kLargeA, kLargeB, kSmall}};
    std::vector<std::string> lines;
    for (size_t i = 0; i < layouts.size(); ++i) {
      std::string script = "label: dos\n";
      for (const Placed& p : layouts[i])
        script += "start=" + std::to_string(p.start) + ", size=" + std::to_string(p.sectors) + ", type=83\n";
      AddImage("disk" + std::to_string(i) + ".img", 32u << 20, script, lines);
    }
    MakeExt4(0, kExt4.start, kExt4.sectors);
    const TestSupport::RunResult fat =
        TestSupport::RunProgram({PlatformTest::SbinTool("mkfs.fat"), "-F", "16", "-s", "2", "-i", "1234abcd",
                                 "--offset=" + std::to_string(kFat.start), images_[0],
                                 std::to_string(kFat.sectors / 2)});
    ASSERT_EQ(fat.status, 0) << fat.err;
    SetManifest(lines);
    OpenLocalComputer();
    OpenPlanningStage();
  }

  WiseObject<Fdisk::PortionImpl> Partition(bool real, const Placed& p) { return PortionAt(On(real), p.start); }

  // Gives the partition a volume over its own device.
  void GiveVolume(bool real, const Placed& p) {
    const WiseObject<Fdisk::PortionImpl> portion = Partition(real, p);
    ASSERT_TRUE(portion);
    SetVolume(*portion, WiseObject<Fdisk::Volume>(new Fakes::ScriptedVolume(OwnDevice(real, *portion))));
  }

  // The raw clone's stream of the source partition, read through its device.
  std::vector<uint8_t> StreamOf(const Placed& p) {
    const WiseObject<Fdisk::SimpleDisk> device = Partition(true, p)->GetSimpleDisk().Lock();
    EXPECT_TRUE(device);
    if (!device) return {};
    Fakes::RawCloneSource source;
    source.drive = device.get();
    source.sectors = p.sectors;
    Common::Error error;
    const std::vector<uint8_t> bytes = Fakes::RawCloneStreamOf({source}, error);
    EXPECT_FALSE(error.Failed()) << Fdisk::Log::ErrorToString(error);
    return bytes;
  }

  Common::Error Run(bool real, const Placed& target) {
    Bag source;
    Fdisk::SetComputerVars(source, On(real));
    Bag bag;
    (void)bag.Set(Keys::PortionHandle, Partition(real, target)->GetHandle());
    (void)bag.Set(Fdisk::OperationKeys::Source, source);
    return RunCopy2(real, bag);
  }

  Fakes::InstalledBackup backup_;
  Fakes::InstalledRawClone raw_;
};

TEST_F(Copy2RawClone, TheCopyLandsOnTheTargetPartitionAndPassesTheFileSystemCheck) {
  struct Row {
    const char* name;
    Placed source;
    Placed target;
    std::vector<std::string> check;  // the checker, before the file's path
  };
  const std::vector<Row> rows{
      {"ext4", kExt4, kLargeA, {"e2fsck", "-fn"}},
      {"fat", kFat, kLargeB, {"fsck.fat", "-n"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<std::string> before = Shas();
    backup_.Script().stream = StreamOf(row.source);
    ASSERT_FALSE(backup_.Script().stream.empty());
    EXPECT_EQ(Shas(), before);

    GiveVolume(false, row.target);
    const Common::Error planned = Run(false, row.target);
    EXPECT_FALSE(planned.Failed()) << Fdisk::Log::ErrorToString(planned);
    EXPECT_EQ(Shas(), before) << "the virtual run wrote";

    GiveVolume(true, row.target);
    const int flushes = raw_.Stats().flushes;
    const Common::Error done = Run(true, row.target);
    ASSERT_FALSE(done.Failed()) << Fdisk::Log::ErrorToString(done);
    EXPECT_EQ(raw_.Stats().flushes, flushes + 1);
    EXPECT_EQ(OperationsTesting::Sha256(images_[0]), before[0]) << "the source changed";

    const std::string copied = CutOut(1, row.target.start, row.source.sectors, std::string(row.name) + "-copy.img");
    const std::string original = CutOut(0, row.source.start, row.source.sectors, std::string(row.name) + "-source.img");
    EXPECT_EQ(OperationsTesting::Sha256(copied), OperationsTesting::Sha256(original));
    std::vector<std::string> argv = row.check;
    argv[0] = PlatformTest::SbinTool(argv[0]);
    argv.push_back(copied);
    const TestSupport::RunResult checked = TestSupport::RunProgram(argv);
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  }
}

// A target smaller than the source is refused before the first data record:
// not a byte of either image changes, on either stage.
TEST_F(Copy2RawClone, ATargetTooSmallTakesNoByte) {
  const std::vector<std::string> before = Shas();
  backup_.Script().stream = StreamOf(kExt4);
  for (const bool real : {false, true}) {
    SCOPED_TRACE(real ? "real" : "virtual");
    GiveVolume(real, kSmall);
    const Common::Error result = Run(real, kSmall);
    const std::vector<uint32_t> chain = OperationsTesting::Chain(result);
    EXPECT_NE(std::find(chain.begin(), chain.end(), 0x103003u), chain.end()) << Fdisk::Log::ErrorToString(result);
    EXPECT_EQ(Shas(), before);
  }
}

}  // namespace
