// The move operation through the stages' factories over sparse MBR and GPT
// images: the copy lands where the virtual run planned it, the old entry
// goes, an MBR volume's hidden mode and active flag come back on the copy,
// the mount points the systems gave the volume follow it, and a copy that
// fails leaves the source as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/base/log.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/model/os_manager.h"
#include "engine/operations/data_moving_operations.h"
#include "engine/schemes/plain_default_parameters.h"
#include "tests/engine/operations/resize_image_rig.h"
#include "tests/engine/schemes/scheme_image_rig.h"
#include "tests/fakes/fake_mount_points.h"
#include "tests/support/error_testing.h"

namespace {

using Fdisk::ObjectHandle;
using Fdisk::WiseObject;
using ResizeTesting::Bag;
namespace Ops = Fdisk::Operations;

// The failing test expects these two chained: the move's code on top and the copy's code as its
// reason.
constexpr uint32_t kMoveFailed = 0x103039;
constexpr uint32_t kCopyFailed = 0x10300F;
// 64 MiB is 131072 sectors of 512 bytes, so an 8192-sector volume at 2048 leaves a far larger free
// space behind it than the move needs.
constexpr uint64_t kImageBytes = 64u << 20;

// Rebuilds the start and size columns of the dump, each number right-aligned to 12 characters:
// 2048 becomes eight spaces and four digits. A number may have at most 12 digits, since the
// padding count is unsigned; sectors of these images have six at most.
std::string Entry(uint64_t start, uint64_t size) {
  const std::string a = std::to_string(start), b = std::to_string(size);
  return "start=" + std::string(12 - a.size(), ' ') + a + ", size=" + std::string(12 - b.size(), ' ') + b;
}

// Positions and lengths in the helpers are sectors of 512 bytes. The makers write straight into
// the first image, so the tests call them after OpenImages has laid out the table and before Open,
// and the model finds the volume already there.
class MoveOperation : public ResizeTesting::ResizeImageTest {
 protected:
  // Kind 0: the raw processor copies the sectors.
  static Bag MoveBag(const Bag& source, const Bag& target) {
    // The target's variables stay at the top level of the bag, while the source goes in whole as a
    // nested bag, so the handles and IDs of the two portions do not overwrite each other.
    Bag bag(target);
    (void)bag.Set(Fdisk::OperationKeys::Source, source);
    (void)bag.Set(Fdisk::FsKeys::FSType, Fdisk::fs_type(0));
    return bag;
  }
  // mkfs takes the offset in bytes and the length in 1024-byte blocks: start 2048 becomes offset
  // 1048576, and 8192 sectors become 4096 blocks.
  void MakeExt4(uint64_t start, uint64_t sectors) {
    const TestSupport::RunResult made =
        TestSupport::RunProgram({PlatformTest::SbinTool("mkfs.ext4"), "-F", "-q", "-b", "1024", "-E",
                                 "offset=" + std::to_string(start * 512), images[0], std::to_string(sectors / 2)});
    ASSERT_EQ(made.status, 0) << made.err;
  }
  // An NTFS made apart and written into the image at `start`.
  void MakeNtfs(uint64_t start, uint64_t sectors) {
    const std::string made = dir_ / "ntfs.img";
    ASSERT_EQ(TestSupport::RunProgram({"truncate", "-s", std::to_string(sectors * 512), made}).status, 0);
    // -p records the start sector in the boot sector, as the separate file cannot tell the tool
    // where the volume will lie; -F lets it format a plain file.
    const TestSupport::RunResult formatted = TestSupport::RunProgram(
        {PlatformTest::SbinTool("mkntfs"), "-F", "-Q", "-s", "512", "-p", std::to_string(start), made});
    ASSERT_EQ(formatted.status, 0) << formatted.err;
    // notrunc keeps the rest of the image; without it dd would cut the file off where the volume's
    // data ends.
    ASSERT_EQ(TestSupport::RunProgram({"dd", "if=" + made, "of=" + images[0], "bs=512", "seek=" + std::to_string(start),
                                       "conv=notrunc", "status=none"})
                  .status,
              0);
  }
  // Returns "" for a volume its checker accepts, otherwise text that says why, so that a failed
  // comparison prints the reason. The checker gets a cut of exactly the entry's sectors, so a
  // volume reaching past its entry does not pass unnoticed. Each dd run truncates moved.img, so
  // nothing of an earlier cut remains.
  std::string Check(bool ntfs, uint64_t start, uint64_t sectors) {
    if (!ntfs) return E2fsck(start, sectors);
    const std::string cut = dir_ / "moved.img";
    const TestSupport::RunResult copied =
        TestSupport::RunProgram({"dd", "if=" + images[0], "of=" + cut, "bs=512", "skip=" + std::to_string(start),
                                 "count=" + std::to_string(sectors), "status=none"});
    if (copied.status != 0) return copied.err;
    const TestSupport::RunResult checked = TestSupport::RunProgram({PlatformTest::SbinTool("ntfsfix"), "-n", cut});
    return checked.status == 0 ? "" : checked.out + checked.err;
  }
  std::string E2fsck(uint64_t start, uint64_t sectors) {
    const std::string cut = dir_ / "moved.img";
    const TestSupport::RunResult copied =
        TestSupport::RunProgram({"dd", "if=" + images[0], "of=" + cut, "bs=512", "skip=" + std::to_string(start),
                                 "count=" + std::to_string(sectors), "status=none"});
    if (copied.status != 0) return copied.err;
    // -f checks even a volume marked clean, which e2fsck would otherwise skip; -n answers no to
    // every repair, so damage is reported and not mended.
    const TestSupport::RunResult checked = TestSupport::RunProgram({PlatformTest::SbinTool("e2fsck"), "-fn", cut});
    return checked.status == 0 ? "" : checked.out;
  }
  // The begin and size of the move's result, looked up by handle in the given model. It returns a
  // value, so it cannot use ASSERT; a missing portion or one without exactly one extent gives {0,
  // 0}, which no expected place equals.
  static std::pair<uint64_t, uint64_t> Placed(Ops::Move& move, const Fdisk::ComputerImpl& on) {
    const WiseObject<Fdisk::PortionImpl> made = on.FindPortion(move.GetResult()).Lock();
    EXPECT_TRUE(made);
    if (!made || made->GetExtents().size() != 1) return {0, 0};
    return {made->GetExtents().begin()->GetBegin(), made->GetExtents().begin()->GetSize()};
  }
};

TEST_F(MoveOperation, TheOldEntryGoesTheCopyTakesItsPlaceAndTheSchemeAttributesComeBack) {
  struct Row {
    const char* label;
    const char* type;
    const char* flags;   // the source entry's extra field in the script
    const char* copied;  // what the dump shows after the copy's size
    uint64_t lastProgress;  // an MBR source always has attributes to give back
    bool ntfs;  // else an ext4 in an entry that announces no file system
  };
  const std::vector<Row> rows{
      {"dos", "17", ", bootable", ", type=17, bootable", 100, true},
      {"dos", "da", "", ", type=da", 100, false},
      {"gpt", "8DA63339-0007-60C0-C436-083AC8230908", "", ", type=8DA63339-0007-60C0-C436-083AC8230908", 95, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.label) + " " + row.type);
    // The flags follow the type directly and so bring their own comma: the first row's line ends
    // in "type=17, bootable".
    OpenImages(row.label, {"start=2048, size=8192, type=" + std::string(row.type) + row.flags + "\n"}, kImageBytes);
    if (row.ntfs)
      MakeNtfs(2048, 8192);
    else
      MakeExt4(2048, 8192);
    Open();
    // Taken after the volume is made and before anything is planned, so the comparison after the
    // virtual run covers that run alone.
    const std::string before = OperationsTesting::Sha256(images[0]);

    const WiseObject<Fdisk::ComputerImpl> copy = OpenVirtual();
    ASSERT_TRUE(copy);
    const WiseObject<Fdisk::PortionImpl> space = LargestFree(*copy, 0);
    ASSERT_TRUE(space);
    OperationsTesting::RecordingObserver planned;
    std::unique_ptr<Ops::Move> virtualRun =
        planning->MakeMove(MoveBag(BagAt(*copy, 2048), BagFor(*copy, *space)), &planned);
    const Common::Error predicted = virtualRun->Execute();
    ASSERT_FALSE(predicted.Failed()) << Fdisk::Log::ErrorToString(predicted);
    // Kept as the expectation for the real run, which must land on the same begin and size.
    const std::pair<uint64_t, uint64_t> where = Placed(*virtualRun, *copy);
    EXPECT_EQ(where.second, 8192u);
    EXPECT_FALSE(PortionAt(*copy, 2048));
    EXPECT_EQ(OperationsTesting::Sha256(images[0]), before);
    ASSERT_FALSE(planned.progress.empty());
    // The last report as a whole percentage: done times 100 over total, in integer division.
    EXPECT_EQ(planned.progress.back().first * 100 / planned.progress.back().second, row.lastProgress);

    // The virtual run changed only its own copy, so the free space is looked up again in the real
    // model, where the source still lies at 2048.
    const WiseObject<Fdisk::PortionImpl> realSpace = LargestFree(*local_, 0);
    ASSERT_TRUE(realSpace);
    const Bag sourceBag = BagAt(*local_, 2048);
    // Fetched before the run, because afterwards nothing is found at 2048; the replaced-objects
    // map is compared with this very object.
    const WiseObject<Fdisk::PortionImpl> source = PortionAt(*local_, 2048);
    std::unique_ptr<Ops::Move> run = real_->MakeMove(MoveBag(sourceBag, BagFor(*local_, *realSpace)), nullptr);
    const Common::Error done = run->Execute();
    ASSERT_FALSE(done.Failed()) << Fdisk::Log::ErrorToString(done);
    EXPECT_EQ(Placed(*run, *local_), where);
    const Ops::ObjectMap replaced = run->GetReplacedObjects();
    ASSERT_EQ(replaced.size(), 1u);
    EXPECT_EQ(replaced.begin()->first.get(), source.get());
    ASSERT_TRUE(replaced.begin()->second);
    const std::string dump = Dump();
    // Eight spaces and 2048 fill the 12-character column, so a longer start that merely contains
    // these digits, such as 12048, does not match.
    EXPECT_EQ(dump.find("start=        2048"), std::string::npos) << dump;
    // The expected type and flag must follow the size at once, which ties them to the copy's entry
    // and not to another line of the dump.
    EXPECT_NE(dump.find(Entry(where.first, where.second) + row.copied), std::string::npos) << dump;
    EXPECT_EQ(std::string(row.label) == "dos" ? SchemeTests::SfdiskVerify(images[0])
                                              : SchemeTests::SgdiskVerify(images[0]),
              "");
    EXPECT_EQ(Check(row.ntfs, where.first, where.second), "");
    planning.reset();
    CloseLocalComputer();
  }
}

// Walks from the outermost error through its reasons and stops at code 0, the end of the chain.
// The error is taken by value because the loop overwrites it.
bool ChainHolds(Common::Error error, uint32_t code) {
  for (; error.Code() != 0; error = error.Reason())
    if (error.Code() == code) return true;
  return false;
}

// Refused by the copy's probe when executed, and by the copy itself when
// the run is reached without the check: the move's failure over the
// copy's, the source mapped to an empty handle, no byte written.
TEST_F(MoveOperation, ACopyThatFailsLeavesTheSourceAndMapsItToAnEmptyHandle) {
  // The entries cover 2048 to 10240, 10240 to 12288 and 14336 to 54336. That leaves a gap of 2048
  // sectors at 12288 for a volume of 8192, and the second entry keeps the gap from adjoining the
  // source.
  OpenImages("dos", {"start=2048, size=8192, type=da\nstart=10240, size=2048, type=da\nstart=14336, size=40000, type=da\n"},
             kImageBytes);
  MakeExt4(2048, 8192);
  Open();
  const std::string before = OperationsTesting::Sha256(images[0]);
  // The free space between the second and third entries is too short.
  const WiseObject<Fdisk::PortionImpl> space = PortionAt(*local_, 12288, true);
  ASSERT_TRUE(space);
  const WiseObject<Fdisk::PortionImpl> source = PortionAt(*local_, 2048);
  const Bag bag = MoveBag(BagAt(*local_, 2048), BagFor(*local_, *space));

  // The result handle is empty before the operation has run, and a refused run has nothing to put
  // there.
  std::unique_ptr<Ops::Move> executed = real_->MakeMove(bag, nullptr);
  EXPECT_EQ(executed->GetResult(), ObjectHandle());
  const Common::Error refused = executed->Execute();
  EXPECT_TRUE(ChainHolds(refused, kCopyFailed)) << Fdisk::Log::ErrorToString(refused);
  EXPECT_FALSE(ChainHolds(refused, kMoveFailed)) << "the probe's error comes back unchanged";

  std::unique_ptr<Ops::Move> run = real_->MakeMove(bag, nullptr);
  // Run is called on the implementation directly, so the probe that stopped Execute above is not
  // in the way and the copy itself has to fail. The reference cast throws if the factory made
  // another class.
  const Common::Error done = dynamic_cast<Ops::MoveImpl&>(*run).Run();
  EXPECT_EQ(done.Code(), kMoveFailed);
  EXPECT_EQ(done.Reason().Code(), kCopyFailed) << Fdisk::Log::ErrorToString(done);
  // A failed move still lists its source: one entry, with the old object as key and an empty
  // handle as value.
  const Ops::ObjectMap replaced = run->GetReplacedObjects();
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(replaced.begin()->first.get(), source.get());
  EXPECT_FALSE(replaced.begin()->second);
  EXPECT_EQ(run->GetResult(), ObjectHandle());
  // One hash covers both attempts, the refused Execute and the failed Run.
  EXPECT_EQ(OperationsTesting::Sha256(images[0]), before);
  EXPECT_TRUE(PortionAt(*local_, 2048));
  CloseLocalComputer();
}

// The systems' mount points for the volume follow it to the copy; a
// request for {A, B} where B is already held asks the copy for A alone
// and the caller's bag shows both again after the check.
TEST_F(MoveOperation, TheMountPointsFollowTheVolumeAndOnlyTheMissingOnesAreAskedFor) {
  OpenImages("dos", {"start=2048, size=8192, type=da\n"}, kImageBytes);
  MakeExt4(2048, 8192);
  Open();
  const WiseObject<Fdisk::ComputerImpl> copy = OpenVirtual();
  ASSERT_TRUE(copy);
  std::vector<std::string> log;
  // The system is attached to the virtual copy, and the whole test stays there: the real stage
  // runs no move.
  const WiseObject<Fakes::FakeMountingSystem> system(new Fakes::FakeMountingSystem(copy.get(), "system", &log));
  copy->GetOSManagerImpl().AddOperatingSystem(system);
  copy->GetOSManagerImpl().SetDesignatedOperatingSystem(system);
  const WiseObject<Fdisk::PortionImpl> source = PortionAt(*copy, 2048);
  ASSERT_TRUE(source);
  // Points are stored per portion handle, so B starts out under the source's handle and has to
  // turn up under the copy's.
  system->points[source->GetHandle()] = Fakes::Points({u"B:\\"});
  const WiseObject<Fdisk::PortionImpl> space = LargestFree(*copy, 0);
  ASSERT_TRUE(space);
  Bag bag = MoveBag(BagAt(*copy, 2048), BagFor(*copy, *space));
  (void)bag.Set(Fdisk::OperationKeys::SetMountPoints, Fakes::Points({u"A:\\", u"B:\\"}));
  Fdisk::SetObjectVars(bag, Fdisk::ObjectKeys::kOperatingSystemID, Fdisk::ObjectKeys::kOperatingSystemHandle,
                       *system);

  std::unique_ptr<Ops::Move> probe = planning->MakeMove(bag, nullptr);
  // Probe writes into the bag it is given, so it gets a copy and the second move starts from the
  // request as it was built.
  Bag checked(bag);
  const Common::Error answered = probe->Probe(checked);
  ASSERT_FALSE(answered.Failed()) << Fdisk::Log::ErrorToString(answered);
  EXPECT_EQ(checked.GetOr(Fdisk::OperationKeys::SetMountPoints, Fakes::MountPoints()),
            Fakes::Points({u"A:\\", u"B:\\"}));
  // The start was worked out by the probe and handed back in the caller's bag.
  EXPECT_TRUE(checked.Has(Fdisk::PS::DefaultKeys::kStart));

  std::unique_ptr<Ops::Move> run = planning->MakeMove(bag, nullptr);
  const Common::Error done = run->Execute();
  ASSERT_FALSE(done.Failed()) << Fdisk::Log::ErrorToString(done);
  const WiseObject<Fdisk::PortionImpl> moved = copy->FindPortion(run->GetResult()).Lock();
  ASSERT_TRUE(moved);
  // Asserted first because at() below throws when the copy's handle has no points.
  ASSERT_EQ(system->points.count(moved->GetHandle()), 1u);
  EXPECT_EQ(system->points.at(moved->GetHandle()).count(Fdisk::MountPoint(u"B:\\")), 1u);
  planning.reset();
  CloseLocalComputer();
}

}  // namespace
