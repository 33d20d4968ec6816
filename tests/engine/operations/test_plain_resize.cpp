// The MBR and GPT resizes over images sfdisk laid out, with a FAT12 that
// mkfs.fat made inside the first partition: each request of the table
// runs on a virtual stage (the images keep their sha256, the model predicts
// the entry) and then on the real one, where sfdisk reads the entry the
// prediction named, the table verifies and fsck.fat passes the cut-out file
// system. The case that took the request names itself in the debug line.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "engine/core/base/log.h"
#include "engine/core/parameter_keys.h"
#include "engine/operations/create_planning.h"
#include "engine/operations/mbr_gpt_resize.h"
#include "engine/operations/plain_resize.h"
#include "tests/engine/operations/resize_image_rig.h"
#include "tests/engine/schemes/scheme_image_rig.h"
#include "tests/support/error_testing.h"

namespace {

using Fdisk::ObjectHandle;
using Fdisk::WiseObject;
using ResizeTesting::Bag;
using TestSupport::CodeOf;
namespace Ops = Fdisk::Operations;

// Bytes no table or file system would hold, the same for every call.
std::string Pattern(uint64_t sectors) {
  std::mt19937 random(7);
  std::string bytes(sectors * 512, '\0');
  for (char& b : bytes) b = static_cast<char>(random() | 1);
  return bytes;
}

void FillPattern(const std::string& image, uint64_t first, uint64_t sectors) {
  const std::string bytes = Pattern(sectors);
  std::fstream file(image, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(static_cast<std::streamoff>(first * 512));
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Sectors(const std::string& image, uint64_t first, uint64_t sectors) {
  std::string bytes(sectors * 512, '\0');
  std::ifstream file(image, std::ios::binary);
  file.seekg(static_cast<std::streamoff>(first * 512));
  file.read(&bytes[0], static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

struct Placed {
  uint64_t start = 0;
  uint64_t size = 0;
};

class PlainResizeOnImages : public ResizeTesting::ResizeImageTest {
 protected:
  void SetUp() override {
    ResizeImageTest::SetUp();
    ResizeTesting::CaseNames::Start();
  }
  void TearDown() override {
    ResizeTesting::CaseNames::Stop();
    ResizeImageTest::TearDown();
  }

  static Placed Extent(const Fdisk::PortionImpl& portion) {
    const auto extents = portion.GetExtents();
    if (extents.size() != 1) return Placed();
    return Placed{extents.begin()->GetBegin(), extents.begin()->GetSize()};
  }
  // Runs the resize of the portion at `start` on `stage`'s computer and
  // answers where the resulting portion lies.
  Placed Run(Fdisk::StageImpl& stage, const Fdisk::ComputerImpl& on, uint64_t start, const Bag& request) {
    std::unique_ptr<Ops::ResizeBase> resize = Make(stage, BagAt(on, start), request);
    EXPECT_TRUE(resize);
    if (!resize) return Placed();
    try {
      resize->Resize();
    } catch (const Common::Error& error) {
      ADD_FAILURE() << Fdisk::Log::ErrorToString(error);
      throw;
    }
    const WiseObject<Fdisk::PortionImpl> result = on.FindPortion(resize->GetResult().first).Lock();
    EXPECT_TRUE(result);
    return result ? Extent(*result) : Placed();
  }
};

// The file system fills half the first partition, so that every request
// of the table leaves room for it; the raw processor moves its sectors.
constexpr uint64_t kFatSectors = 4096;

Bag RawRequest(uint64_t start, uint64_t size) {
  Bag request = ResizeTesting::ResizeImageTest::Request(start, size);
  (void)request.Set(Fdisk::FsKeys::FSType, Fdisk::fs_type(0));
  return request;
}

const char* const kTwoPartitions =
    "start=2048, size=8192, type=L\n"
    "start=32768, size=4096, type=L\n";

struct Row {
  const char* what;
  uint64_t start;
  uint64_t size;
  std::vector<std::string> cases;
  // The GPT driver fits a moved entry into the free region around it, so
  // no hull there takes in another partition.
  bool dosOnly = false;
};

// The requests over the first partition (2048 + 8192), with free space up
// to the second at 32768.
const std::vector<Row> kRows{
    {"grow at the end", 2048, 16384, {"include case"}},
    {"shrink at the end", 2048, 6144, {"exclude case"}},
    {"shrink at the start", 4096, 6144, {"exclude case"}},
    {"an overlapping move", 4096, 8192, {"intersect case"}},
    {"a disjoint move over the free hull", 18432, 8192, {"intersect case"}},
    // The hull would take in the second partition: the file system crosses
    // the device as a whole.
    {"a move past the next partition", 40960, 8192, {"intersect case", "intersect case via disk"}, true},
};

TEST_F(PlainResizeOnImages, EachRequestTakesItsCaseAndTheRealRunMatchesThePrediction) {
  for (const char* label : {"dos", "gpt"}) {
    for (const Row& row : kRows) {
      if (row.dosOnly && std::string(label) != "dos") continue;
      SCOPED_TRACE(std::string(label) + ": " + row.what);
      OpenImages(label, {kTwoPartitions});
      MakeFat(images[0], 2048, kFatSectors);
      Open();
      const std::string before = OperationsTesting::Sha256(images[0]);
      const Bag request = RawRequest(row.start, row.size);

      const WiseObject<Fdisk::ComputerImpl> copy = OpenVirtual();
      ASSERT_TRUE(copy);
      Placed predicted;
      const uint32_t planned = CodeOf([&] { predicted = Run(*planning, *copy, 2048, request); });
      ASSERT_EQ(planned, 0u);
      EXPECT_EQ(ResizeTesting::CaseNames::Take(), row.cases);
      EXPECT_EQ(OperationsTesting::Sha256(images[0]), before);
      EXPECT_EQ(predicted.start, row.start);
      EXPECT_EQ(predicted.size, row.size);

      Placed done;
      const uint32_t ran = CodeOf([&] { done = Run(*real_, *local_, 2048, request); });
      ASSERT_EQ(ran, 0u);
      EXPECT_EQ(ResizeTesting::CaseNames::Take(), row.cases);
      EXPECT_EQ(done.start, predicted.start);
      EXPECT_EQ(done.size, predicted.size);
      const std::string dump = Dump();
      EXPECT_NE(dump.find("start=" + std::string(12 - std::to_string(row.start).size(), ' ') +
                          std::to_string(row.start) + ", size=" +
                          std::string(12 - std::to_string(row.size).size(), ' ') + std::to_string(row.size)),
                std::string::npos)
          << dump;
      EXPECT_EQ(std::string(label) == "dos" ? SchemeTests::SfdiskVerify(images[0]) : SchemeTests::SgdiskVerify(images[0]),
                "");
      EXPECT_EQ(Fsck(done.start, kFatSectors), "");
      // A moved FAT names where it now lies, as mkfs.fat made it name 2048.
      const std::vector<uint8_t> boot = SchemeTests::ReadBytes(images[0], done.start * 512, 512);
      EXPECT_EQ(uint64_t(boot[28]) | uint64_t(boot[29]) << 8 | uint64_t(boot[30]) << 16 | uint64_t(boot[31]) << 24,
                done.start);
      planning.reset();
      CloseLocalComputer();
    }
  }
}

// An ext4 the processors here do not read, in an entry whose type
// announces no file system: the raw processor moves its sectors as they
// are, also by a single sector, where source and target overlap all but
// one sector; e2fsck passes the moved file system.
TEST_F(PlainResizeOnImages, AnExt4MovesThroughTheRawProcessor) {
  struct Move {
    const char* what;
    uint64_t start;
    bool beginAligned;
  };
  const std::vector<Move> moves{
      {"by one sector", 2049, false},
      {"by one MiB", 4096, true},
      {"past free space", 18432, true},
  };
  const std::vector<std::pair<std::string, std::string>> tables{
      {"dos", "start=2048, size=8192, type=da\nstart=32768, size=4096, type=da\n"},
      {"gpt", "start=2048, size=8192, type=8DA63339-0007-60C0-C436-083AC8230908\n"
              "start=32768, size=4096, type=8DA63339-0007-60C0-C436-083AC8230908\n"}};
  for (const auto& table : tables) {
    for (const Move& move : moves) {
      SCOPED_TRACE(table.first + ": " + move.what);
      OpenImages(table.first, {table.second});
      const TestSupport::RunResult made = TestSupport::RunProgram(
          {PlatformTest::SbinTool("mkfs.ext4"), "-F", "-q", "-b", "1024", "-E", "offset=" + std::to_string(2048 * 512),
           images[0], "4096"});
      ASSERT_EQ(made.status, 0) << made.err;
      Open();
      Bag request = Request(move.start, 8192);
      (void)request.Set(Fdisk::PS::DefaultKeys::kBeginAligned, move.beginAligned);
      Placed done;
      ASSERT_EQ(CodeOf([&] { done = Run(*real_, *local_, 2048, request); }), 0u);
      EXPECT_EQ(done.start, move.start);
      const std::string cut = dir_ / "ext4.img";
      ASSERT_EQ(TestSupport::RunProgram({"dd", "if=" + images[0], "of=" + cut, "bs=512",
                                         "skip=" + std::to_string(done.start), "count=8192", "status=none"})
                    .status,
                0);
      const TestSupport::RunResult checked = TestSupport::RunProgram({PlatformTest::SbinTool("e2fsck"), "-fn", cut});
      EXPECT_EQ(checked.status, 0) << checked.out;
      EXPECT_EQ(table.first == "dos" ? SchemeTests::SfdiskVerify(images[0]) : SchemeTests::SgdiskVerify(images[0]), "");
      (void)ResizeTesting::CaseNames::Take();
      CloseLocalComputer();
    }
  }
}

// Free space on another disk: the portion's sectors are copied there and
// the old entry deleted, the map naming the copy in the old portion's place.
TEST_F(PlainResizeOnImages, AnotherDiskTakesACopyAndTheOldEntryGoes) {
  // Types that announce no file system, over bytes no file system reads:
  // the raw processor copies them as they are.
  const std::vector<std::pair<std::string, std::string>> tables{
      {"dos", "start=2048, size=8192, type=da\n"},
      {"gpt", "start=2048, size=8192, type=8DA63339-0007-60C0-C436-083AC8230908\n"}};
  for (const auto& table : tables) {
    const char* label = table.first.c_str();
    SCOPED_TRACE(label);
    OpenImages(label, {table.second, ""});
    FillPattern(images[0], 2048, 8192);
    Open();
    const std::vector<std::string> before{OperationsTesting::Sha256(images[0]), OperationsTesting::Sha256(images[1])};

    const auto run = [&](Fdisk::StageImpl& stage, const Fdisk::ComputerImpl& on) {
      const WiseObject<Fdisk::PortionImpl> free = LargestFree(on, 1);
      EXPECT_TRUE(free);
      if (!free) return Placed();
      std::unique_ptr<Ops::ResizeBase> resize = Make(stage, BagAt(on, 2048), BagFor(on, *free));
      EXPECT_TRUE(resize->IsOtherTarget());
      EXPECT_EQ(resize->GetNeighbourRelation(), 0u);
      const ObjectHandle old = resize->GetPortionHandle();
      try {
        resize->Resize();
      } catch (const Common::Error& error) {
        ADD_FAILURE() << Fdisk::Log::ErrorToString(error);
        return Placed();
      }
      EXPECT_EQ(ResizeTesting::CaseNames::Take(), std::vector<std::string>{"copy/delete case"});
      const auto* plain = dynamic_cast<Ops::PlainResize*>(resize.get());
      EXPECT_NE(plain, nullptr);
      const WiseObject<Fdisk::PortionImpl> made = on.FindPortion(resize->GetResult().first).Lock();
      EXPECT_TRUE(made);
      if (!plain || !made) return Placed();
      EXPECT_EQ(plain->GetReplacedPortions(), (Ops::PlainResize::HandleMap{{old, made->GetHandle()}}));
      EXPECT_FALSE(on.FindPortion(old).Lock());
      return Extent(*made);
    };

    const WiseObject<Fdisk::ComputerImpl> copy = OpenVirtual();
    ASSERT_TRUE(copy);
    const Placed predicted = run(*planning, *copy);
    EXPECT_EQ(OperationsTesting::Sha256(images[0]), before[0]);
    EXPECT_EQ(OperationsTesting::Sha256(images[1]), before[1]);

    const Placed done = run(*real_, *local_);
    EXPECT_EQ(done.start, predicted.start);
    EXPECT_EQ(done.size, predicted.size);
    EXPECT_EQ(done.size, 8192u);
    EXPECT_EQ(Dump(0).find("start=        2048"), std::string::npos) << Dump(0);
    EXPECT_NE(Dump(1).find("start=" + std::string(12 - std::to_string(done.start).size(), ' ') +
                           std::to_string(done.start) + ", size=        8192"),
              std::string::npos)
        << Dump(1);
    for (size_t disk : {0u, 1u})
      EXPECT_EQ(std::string(label) == "dos" ? SchemeTests::SfdiskVerify(images[disk])
                                            : SchemeTests::SgdiskVerify(images[disk]),
                "");
    EXPECT_TRUE(Sectors(images[1], done.start, 8192) == Pattern(8192)) << "the copy holds other bytes";
    planning.reset();
    CloseLocalComputer();
  }
}

// Wherever the engine leaves a FAT or an NTFS (in place, moved, on another
// disk, in a logical or a GPT entry, by the raw mover or the file system's
// own processor), its boot sector's hidden sectors name the volume's first
// sector on its disk, as mkfs.fat and mkntfs write them; fsck.fat -n or
// ntfsfix -n reads the cut-out file system, an NTFS's backup boot sector
// the same as its first.
TEST_F(PlainResizeOnImages, TheHiddenSectorsNameTheVolumesFirstSectorOnItsDisk) {
  enum class Fs { kFat16, kNtfs };
  struct HiddenCase {
    const char* what;
    const char* label;
    std::string table;
    uint64_t start;  // where the file system lies first
    Fs fs;
    bool raw;      // the raw mover, not the file system's processor
    bool toOther;  // into the free space of a second, empty disk
    uint64_t newStart;
    uint64_t newSize;
  };
  const std::string primary = "start=2048, size=8192, type=%\nstart=32768, size=4096, type=L\n";
  // The EBR at 2048 makes the logical's recorded start 2048, not 4096.
  const std::string logical = "start=2048, size=24576, type=5\nstart=4096, size=8192, type=%\n";
  const auto typed = [](std::string table, const char* type) { return table.replace(table.find('%'), 1, type); };
  const std::vector<HiddenCase> cases{
      {"FAT16 primary grown in place", "dos", typed(primary, "6"), 2048, Fs::kFat16, true, false, 2048, 16384},
      {"FAT16 logical grown in place", "dos", typed(logical, "6"), 4096, Fs::kFat16, true, false, 4096, 12288},
      {"FAT16 logical moved", "dos", typed(logical, "6"), 4096, Fs::kFat16, true, false, 8192, 8192},
      {"FAT16 GPT entry moved", "gpt", typed(primary, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"), 2048, Fs::kFat16, true,
       false, 18432, 8192},
      {"NTFS primary moved", "dos", typed(primary, "7"), 2048, Fs::kNtfs, true, false, 18432, 8192},
      {"NTFS logical moved", "dos", typed(logical, "7"), 4096, Fs::kNtfs, true, false, 8192, 8192},
  };
  for (const HiddenCase& c : cases) {
    SCOPED_TRACE(std::string(c.label) + ": " + c.what);
    OpenImages(c.label, {c.table, ""});
    const std::string made = dir_ / "made.img";
    PlatformTest::MakeSparse(made, 8192 * 512);
    const TestSupport::RunResult formatted = TestSupport::RunProgram(
        c.fs != Fs::kNtfs
            ? std::vector<std::string>{PlatformTest::SbinTool("mkfs.fat"), "-F", "16", "-S", "512", "-s", "1", "-h",
                                       std::to_string(c.start), made}
            : std::vector<std::string>{PlatformTest::SbinTool("mkntfs"), "-F", "-Q", "-q", "-s", "512", "-p",
                                       std::to_string(c.start), made});
    ASSERT_EQ(formatted.status, 0) << formatted.err;
    ASSERT_EQ(TestSupport::RunProgram({"dd", "if=" + made, "of=" + images[0], "bs=512", "seek=" + std::to_string(c.start),
                                       "conv=notrunc,sparse", "status=none"})
                  .status,
              0);
    Open();
    Bag request = c.raw ? RawRequest(c.newStart, c.newSize) : Request(c.newStart, c.newSize);
    if (c.toOther) {
      const WiseObject<Fdisk::PortionImpl> free = LargestFree(*local_, 1);
      ASSERT_TRUE(free);
      request = BagFor(*local_, *free);
      if (c.raw) (void)request.Set(Fdisk::FsKeys::FSType, Fdisk::fs_type(0));
    }
    Placed done;
    ASSERT_EQ(CodeOf([&] { done = Run(*real_, *local_, c.start, request); }), 0u);
    (void)ResizeTesting::CaseNames::Take();
    if (!c.toOther) EXPECT_EQ(done.start, c.newStart);
    const size_t disk = c.toOther ? 1 : 0;
    const std::vector<uint8_t> boot = SchemeTests::ReadBytes(images[disk], done.start * 512, 512);
    EXPECT_EQ(uint64_t(boot[28]) | uint64_t(boot[29]) << 8 | uint64_t(boot[30]) << 16 | uint64_t(boot[31]) << 24,
              done.start);
    if (c.fs != Fs::kNtfs) {
      EXPECT_EQ(Fsck(done.start, 8192, disk), "");
    } else {
      const std::string cut = dir_ / "ntfs.img";
      ASSERT_EQ(TestSupport::RunProgram({"dd", "if=" + images[disk], "of=" + cut, "bs=512",
                                         "skip=" + std::to_string(done.start), "count=8192", "status=none"})
                    .status,
                0);
      // ntfsfix also checks the backup boot sector in the region's last
      // sector, past the sectors the volume counts.
      const TestSupport::RunResult checked = TestSupport::RunProgram({"ntfsfix", "-n", cut});
      EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
      EXPECT_NE(checked.out.find("Checking the alternate boot sector... OK"), std::string::npos) << checked.out;
      EXPECT_EQ(SchemeTests::ReadBytes(images[disk], (done.start + 8191) * 512, 512), boot);
    }
    CloseLocalComputer();
  }
}

// Records the hooks around the copy of a relocating case.
class HookedMbrResize : public Ops::MbrResizeReal {
 public:
  using MbrResizeReal::MbrResizeReal;
  void BeforeCopyDelete() override { calls.push_back("before"); }
  void OnCopyDeleteFailed() override {
    calls.push_back("failed");
    // The hook's own failure never hides the copy's.
    throw Common::Error(COMMON_LINE_TAG, 0x10C0DE, u"scripted hook failure");
  }
  std::vector<std::string> calls;
};

// The copy lands, but its volume cannot be made.
class VolumelessMbrResize : public HookedMbrResize {
 public:
  using HookedMbrResize::HookedMbrResize;

 protected:
  Common::Error CreateCopyVolume(Fdisk::ComputerImpl&, const Fdisk::PortionImpl&, const Bag&) override {
    return Common::Error(COMMON_LINE_TAG, 0x100404, u"scripted volume refusal");
  }
};

// A copy that fails (the processors find no file system where the type
// announces one), or whose volume cannot be made, runs the failure hook and
// comes out before the old portion is deleted: the old entry and its bytes
// stay, and the target disk lists nothing, since the resize's table writes
// were held back until it ran whole.
TEST_F(PlainResizeOnImages, AFailedCopyKeepsTheOldPortion) {
  struct Row {
    const char* what;
    const char* type;
    bool volumeless;
    uint32_t code;
  };
  const std::vector<Row> rows{
      {"the copy fails", "83", false, 0x70005},
      {"the copy's volume is refused", "da", true, 0x100404},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    OpenImages("dos", {std::string("start=2048, size=8192, type=") + row.type + "\n", ""});
    FillPattern(images[0], 2048, 8192);
    Open();
    const WiseObject<Fdisk::PortionImpl> free = LargestFree(*local_, 1);
    ASSERT_TRUE(free);
    const Bag own = BagAt(*local_, 2048), target = BagFor(*local_, *free);
    std::unique_ptr<HookedMbrResize> resize(row.volumeless ? new VolumelessMbrResize(real_.get(), own, target)
                                                           : new HookedMbrResize(real_.get(), own, target));
    const ObjectHandle old = resize->GetPortionHandle();
    EXPECT_EQ(CodeOf([&] { resize->Resize(); }), row.code);
    EXPECT_EQ(resize->calls, (std::vector<std::string>{"before", "failed"}));
    EXPECT_EQ(ResizeTesting::CaseNames::Take(), std::vector<std::string>{"copy/delete case"});
    EXPECT_TRUE(local_->FindPortion(old).Lock());
    EXPECT_TRUE(resize->GetReplacedPortions().empty());
    EXPECT_NE(Dump(0).find(std::string("start=        2048, size=        8192, type=") + row.type), std::string::npos)
        << Dump(0);
    EXPECT_TRUE(Sectors(images[0], 2048, 8192) == Pattern(8192));
    EXPECT_EQ(Dump(1), "");
    for (size_t disk : {0u, 1u}) EXPECT_EQ(SchemeTests::SfdiskVerify(images[disk]), "");
    resize.reset();
    CloseLocalComputer();
  }
}

TEST_F(PlainResizeOnImages, TheAnalysisAnswersPlacementAndSizeAsAsked) {
  OpenImages("dos", {"start=2048, size=8192, type=83\nstart=32768, size=4096, type=83\n"});
  MakeFat(images[0], 2048, kFatSectors);
  Open();
  const WiseObject<Fdisk::ComputerImpl> copy = OpenVirtual();
  ASSERT_TRUE(copy);
  struct Row {
    const char* what;
    std::vector<std::string> asked;
    uint64_t start;  // of the analysed portion
    uint32_t code;
    bool placement;
    bool size;
  };
  const std::string placement = Fdisk::AnalyzeParameterKeys::AnalysisPlacement.name;
  const std::string size = Fdisk::AnalyzeParameterKeys::AnalysisSize.name;
  const std::vector<Row> rows{
      {"nothing asked", {}, 2048, 0, false, false},
      {"placement", {placement}, 2048, 0, true, false},
      {"size", {size}, 2048, 0, false, true},
      {"both", {placement, size}, 2048, 0, true, true},
      {"no file system to read", {size}, 32768, 0x70005, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Bag own = BagAt(*copy, row.start);
    std::unique_ptr<Ops::ResizeBase> resize = Make(*planning, own, Bag());
    Bag parameters(own);
    (void)parameters.Set(Fdisk::OperationKeys::Source, own);
    std::map<std::string, std::string> requests;
    for (const std::string& name : row.asked) requests[name] = "";
    const Common::Error answered = resize->Analyze(requests, parameters);
    EXPECT_EQ(answered.Code(), row.code) << Fdisk::Log::ErrorToString(answered);
    const bool stored = parameters.Has(Fdisk::OperationKeys::AnalyzeResult);
    EXPECT_EQ(stored, row.code == 0 && !row.asked.empty());
    if (!stored) continue;
    const Bag result = parameters.Get(Fdisk::OperationKeys::AnalyzeResult);
    EXPECT_EQ(result.Has(placement), row.placement);
    EXPECT_EQ(result.Has(size), row.size);
    if (row.size) {
      const auto range = result.Get(Fdisk::AnalyzeParameterKeys::AnalysisSize);
      EXPECT_LE(range.begin, range.end);
      EXPECT_LE(range.begin, kFatSectors);
    }
  }
}

// A request that keeps the extent (a kind change rides on it) grows a file
// system that ends short of the partition (a grow cut after its table
// write) to fill it, and then leaves it alone, byte for byte.
TEST_F(PlainResizeOnImages, TheSameExtentGrowsAShortFileSystemAndThenLeavesItAlone) {
  for (const char* label : {"dos", "gpt"}) {
    SCOPED_TRACE(label);
    OpenImages(label, {kTwoPartitions});
    MakeFat(images[0], 2048, kFatSectors);
    Open();
    std::string before = Sectors(images[0], 2048, 8192);
    for (const bool grows : {true, false}) {
      SCOPED_TRACE(grows ? "short" : "filling");
      Placed done;
      const uint32_t code = CodeOf([&] { done = Run(*real_, *local_, 2048, Bag()); });
      EXPECT_EQ(code, 0u);
      EXPECT_EQ(ResizeTesting::CaseNames::Take(), std::vector<std::string>{"include case"});
      EXPECT_EQ(done.start, 2048u);
      EXPECT_EQ(done.size, 8192u);
      const std::string after = Sectors(images[0], 2048, 8192);
      EXPECT_EQ(after != before, grows);
      before = after;
      EXPECT_EQ(Fsck(2048, 8192), "");
      // The boot sector's sector count: 16 bits at 19, else 32 at 32.
      const auto byte = [&](size_t at) { return static_cast<uint32_t>(static_cast<uint8_t>(after[at])); };
      const uint32_t small = byte(19) | byte(20) << 8;
      EXPECT_EQ(small != 0 ? small : byte(32) | byte(33) << 8 | byte(34) << 16 | byte(35) << 24, 8192u);
      CloseLocalComputer();
      Open();
    }
    CloseLocalComputer();
  }
}

TEST_F(PlainResizeOnImages, TheNextPartitionIsRefusedAndNothingChanges) {
  OpenImages("dos", {kTwoPartitions});
  MakeFat(images[0], 2048, kFatSectors);
  Open();
  const std::string before = OperationsTesting::Sha256(images[0]);
  Bag request = BagAt(*local_, 32768);
  std::unique_ptr<Ops::ResizeBase> resize = Make(*real_, BagAt(*local_, 2048), request);
  ASSERT_TRUE(resize);
  EXPECT_EQ(CodeOf([&] { resize->Resize(); }), 0x100C07u);
  EXPECT_EQ(ResizeTesting::CaseNames::Take(), std::vector<std::string>{"double resize case"});
  EXPECT_EQ(OperationsTesting::Sha256(images[0]), before);
}

}  // namespace
