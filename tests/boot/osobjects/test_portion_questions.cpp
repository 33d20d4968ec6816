// The scheme kind and the placement of the local computer's portions over
// images laid out by sfdisk, sgdisk and parted, and one unpartitioned image;
// the persistent texts the stage lookup answers for them; the file-system
// kinds the operations offer.
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/base/handle_registry.h"
#include "engine/core/portion_questions.h"
#include "engine/model/archive.h"
#include "engine/model/computer.h"
#include "engine/model/device.h"
#include "engine/model/disk.h"
#include "engine/model/portion.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/fakes/fake_computer.h"
#include "tests/fakes/fake_layout_ids.h"
#include "tests/engine/model/local_computer_rig.h"
#include "tests/engine/platform/platform_images.h"
#include "tests/support/process.h"

namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;

class PortionQuestions : public PlatformTest::LocalComputerTest<> {
 protected:
  void SetUp() override {
    ImageTableTest::SetUp();
    const std::string mbr = dir_ / "mbr.img", gpt = dir_ / "gpt.img", raw = dir_ / "raw.img",
                      mac = dir_ / "mac.img";
    for (const std::string& image : {mbr, gpt, raw}) PlatformTest::MakeSparse(image, 16u << 20);
    const RunResult dos = RunProgram({PlatformTest::SbinTool("sfdisk"), "-q", "--no-reread", mbr},
                                     "label: dos\n\nstart=2048, size=8192, type=83\n");
    ASSERT_EQ(dos.status, 0) << dos.err;
    const RunResult guid = RunProgram({PlatformTest::SbinTool("sgdisk"), "-n", "1:4096:+4M", gpt});
    ASSERT_EQ(guid.status, 0) << guid.err;
    TestSupport::ToolOutput({"truncate", "-s", "16M", mac});
    const RunResult apple = RunProgram({"parted", "-s", mac, "mklabel", "mac", "mkpart", "data", "hfs+", "1MiB", "9MiB"});
    ASSERT_EQ(apple.status, 0) << apple.out << apple.err;
    SetManifest({mbr + " 512", gpt + " 512", raw + " 512", mac + " 512"});
    OpenLocalComputer();
  }

  // (scheme type, start, length, single extent) of every portion, by the
  // disk handle its placement names.
  using Row = std::tuple<uint32_t, uint64_t, uint64_t, uint32_t>;
  std::map<Fdisk::ObjectHandle, std::set<Row>> Rows() const {
    std::map<Fdisk::ObjectHandle, std::set<Row>> rows;
    for (const auto& entry : local_->GetPortions()) {
      const auto portion = entry.second.Lock();
      if (!portion) continue;
      const Fdisk::PortionPlacement placement = Fdisk::GetPortionPlacement(*portion);
      EXPECT_EQ(placement.hasDisk, placement.singleExtent);
      rows[placement.disk].insert(
          Row{Fdisk::GetPortionSchemeType(*portion), placement.start, placement.length, placement.singleExtent});
    }
    return rows;
  }
};

TEST_F(PortionQuestions, EachSchemeAnswersItsBitAndAPlainPartitionItsStartAndDisk) {
  ASSERT_TRUE(local_);
  const auto rows = Rows();
  // Every placed portion names a disk of the computer.
  std::set<Fdisk::ObjectHandle> devices;
  for (const auto& entry : local_->GetDevices()) devices.insert(entry.second.Lock()->GetHandle());
  for (const auto& entry : rows) EXPECT_EQ(devices.count(entry.first), 1u);

  // The partition each tool made, with the scheme bit its table gives it;
  // the Apple map's own entry is beside the data partition.
  const std::vector<std::tuple<const char*, Row>> expected = {
      {"sfdisk's partition", Row{2, 2048, 8192, 1}},
      {"sgdisk's partition", Row{8, 4096, 8192, 1}},
      {"the unpartitioned image whole", Row{1, 0, 32768, 1}},
      {"parted's data partition", Row{4, 2048, 16384, 1}},
  };
  std::set<Fdisk::ObjectHandle> disksSeen;
  for (const auto& [what, row] : expected) {
    SCOPED_TRACE(what);
    size_t found = 0;
    for (const auto& entry : rows)
      if (entry.second.count(row) != 0) {
        ++found;
        disksSeen.insert(entry.first);
      }
    EXPECT_EQ(found, 1u);
  }
  // Four partitions on four disks.
  EXPECT_EQ(disksSeen.size(), 4u);
}

TEST_F(PortionQuestions, TheStageLookupAnswersEachObjectsOwnTextAndNothingForNoObject) {
  ASSERT_TRUE(local_);
  size_t asked = 0;
  for (const auto& entry : local_->GetPortions()) {
    const auto portion = entry.second.Lock();
    ASSERT_TRUE(portion);
    EXPECT_EQ(Fdisk::GetPersistentIdText(*real_, portion->GetId()), portion->GetPersistentID());
    EXPECT_EQ(Fdisk::GetPersistentIdTextByHandle(*real_, portion->GetHandle()), portion->GetPersistentID());
    ++asked;
  }
  EXPECT_GT(asked, 4u);
  EXPECT_EQ(Fdisk::GetPersistentIdText(*real_, local_->GetId()), local_->GetPersistentID());
  EXPECT_EQ(Fdisk::GetPersistentIdText(*real_, Fdisk::InternalID()), "");
  EXPECT_EQ(Fdisk::GetPersistentIdText(*real_, Fdisk::NewInternalID()), "");
  EXPECT_EQ(Fdisk::GetPersistentIdTextByHandle(*real_, Fdisk::ObjectHandle()), "");
}

// Every location kind over the model's own locations: the md, dynamic,
// archive and unsupported kinds beside the table kinds, and a dynamic
// volume of two extents, which lies in no one place.
TEST(PortionSchemeType, EveryLocationKindAndAVolumeOfTwoExtents) {
  const auto stage = StageTests::MakeTestStage();
  const Fdisk::WiseObject<Fakes::FakeComputer> computer(new Fakes::FakeComputer(stage.get()));
  Fakes::LayoutBuilder layout(*computer);
  const Fdisk::WiseObject<Fdisk::DiskImpl> disk = layout.Disk(), second = layout.Disk();
  const Fakes::Extents one{Fakes::Extent(disk->GetHandle(), 2048, 4096)};
  const Fakes::Extents two{Fakes::Extent(disk->GetHandle(), 2048, 4096), Fakes::Extent(second->GetHandle(), 64, 1000)};
  struct Case {
    const char* what;
    Fdisk::LocationImpl* location;
    uint32_t type;
    uint32_t single;
    uint64_t start;
    uint64_t length;
  };
  const Case cases[] = {
      {"MBR", new Fakes::FakeMbrLocation(one), 2, 1, 2048, 4096},
      {"GPT", new Fakes::FakeGptLocation(one), 8, 1, 2048, 4096},
      {"raw", new Fakes::FakeRawLocation(one), 1, 1, 2048, 4096},
      {"Apple", new Fakes::FakeAppleLocation(one), 4, 1, 2048, 4096},
      {"md of two members", new Fakes::FakeMdLocation(two), 32, 0, 0, 5096},
      {"dynamic of one extent", new Fakes::FakeLdmLocation(one, Common::Guid()), 16, 1, 2048, 4096},
      {"dynamic of two extents", new Fakes::FakeLdmLocation(two, Common::Guid()), 16, 0, 0, 5096},
      {"archive", new Fakes::FakeArchiveLocation(1), 0, 0, 0, 0},
      {"unsupported", new Fakes::FakeUnsupportedLocation(one), 0, 1, 2048, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Fdisk::WiseObject<Fdisk::PortionImpl> portion = layout.Portion(c.location);
    EXPECT_EQ(Fdisk::GetPortionSchemeType(*portion), c.type);
    const Fdisk::PortionPlacement placement = Fdisk::GetPortionPlacement(*portion);
    EXPECT_EQ(placement.singleExtent, c.single);
    EXPECT_EQ(placement.hasDisk, c.single);
    EXPECT_EQ(placement.start, c.start);
    EXPECT_EQ(placement.length, c.length);
    EXPECT_EQ(placement.disk == disk->GetHandle(), c.single == 1);
  }
}

// An archive of the stage that has gone stops every lookup, even one whose
// object the others hold. (The stage's collector leaves out computers that
// have gone, so none reaches the lookup.)
TEST(PersistentIdLookup, AGoneArchiveStopsTheLookup) {
  const auto stage = StageTests::MakeTestStage();
  const Fdisk::WiseObject<Fakes::FakeComputer> computer(new Fakes::FakeComputer(stage.get(), u"local"));
  stage->local = computer;
  const Fdisk::InternalID id = computer->GetId();
  const std::string text = computer->GetPersistentID();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(Fdisk::GetPersistentIdText(*stage, id), text);

  stage->ghosts.emplace(Fdisk::NewInternalID(), Fdisk::WeakObject<Fdisk::ArchiveImpl>());
  EXPECT_EQ(StageTests::FdiskErrorCode([&] { Fdisk::GetPersistentIdText(*stage, id); }), 0x101C0Eu);
  stage->ghosts.clear();
  EXPECT_EQ(Fdisk::GetPersistentIdText(*stage, id), text);
  stage->local.reset();
}

TEST(FsKindList, EveryKindButReFsInKindOrder) {
  EXPECT_EQ(Fdisk::GetFsKindList(), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 13, 14, 16}));
}

}  // namespace
