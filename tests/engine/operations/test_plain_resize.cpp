// The MBR and GPT resizes over images sfdisk laid out, with a FAT12 that
// mkfs.fat made inside the first partition: each request of the table
// runs on a virtual stage (the images keep their sha256, the model predicts
// the entry) and then on the real one, where sfdisk reads the entry the
// prediction named, the table verifies and fsck.fat passes the cut-out file
// system. The case that took the request names itself in the debug line.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/trace.h"
#include "engine/core/base/log.h"
#include "engine/core/parameter_keys.h"
#include "engine/operations/mbr_gpt_resize.h"
#include "engine/operations/plain_resize.h"
#include "tests/engine/operations/resize_image_rig.h"
#include "tests/engine/schemes/scheme_image_rig.h"
#include "tests/support/error_testing.h"

namespace {

using Fdisk::WiseObject;
using ResizeTesting::Bag;
using TestSupport::CodeOf;
namespace Ops = Fdisk::Operations;

// The case names the resize's debug lines give, in order.
std::mutex g_linesMutex;
std::vector<std::string> g_caseNames;

void TapDebugLines(int32_t, uint32_t component, uint32_t, const char16_t* text) {
  if (component != Fdisk::Log::kEngineComponent || text == nullptr) return;
  const std::u16string line(text);
  const std::string narrow(line.begin(), line.end());
  if (narrow.rfind("resize portion ", 0) != 0) return;
  const size_t open = narrow.find('"');
  std::lock_guard<std::mutex> guard(g_linesMutex);
  if (open != std::string::npos) g_caseNames.push_back(narrow.substr(open + 1, narrow.size() - open - 2));
}

std::vector<std::string> TakeCaseNames() {
  std::lock_guard<std::mutex> guard(g_linesMutex);
  std::vector<std::string> names;
  names.swap(g_caseNames);
  return names;
}

struct Placed {
  uint64_t start = 0;
  uint64_t size = 0;
};

class PlainResizeOnImages : public ResizeTesting::ResizeImageTest {
 protected:
  void SetUp() override {
    ResizeImageTest::SetUp();
    TakeCaseNames();
    Common::SetBelowThresholdTap(&TapDebugLines);
  }
  void TearDown() override {
    Common::SetBelowThresholdTap(nullptr);
    ResizeImageTest::TearDown();
  }

  // A FAT12 of `sectors` 512-byte sectors at `start` of the image.
  static void MakeFat(const std::string& image, uint64_t start, uint64_t sectors) {
    const TestSupport::RunResult made = TestSupport::RunProgram(
        {PlatformTest::SbinTool("mkfs.fat"), "-F", "12", "-S", "512", "-s", "1", "--offset", std::to_string(start), "-h",
         std::to_string(start), "-n", "MOVED", image, std::to_string(sectors / 2)});
    ASSERT_EQ(made.status, 0) << made.err;
  }
  // fsck.fat over the sectors cut out of the image.
  std::string Fsck(uint64_t start, uint64_t size, size_t disk = 0) {
    const std::string cut = dir_ / ("cut" + std::to_string(start) + ".img");
    const TestSupport::RunResult copied = TestSupport::RunProgram(
        {"dd", "if=" + images.at(disk), "of=" + cut, "bs=512", "skip=" + std::to_string(start),
         "count=" + std::to_string(size), "status=none"});
    if (copied.status != 0) return copied.err;
    const TestSupport::RunResult checked = TestSupport::RunProgram({PlatformTest::SbinTool("fsck.fat"), "-n", cut});
    return checked.status == 0 ? "" : checked.out + checked.err;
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
};

// The requests over the first partition (2048 + 8192), with free space up
// to the second at 32768.
const std::vector<Row> kRows{
    {"grow at the end", 2048, 16384, {"include case"}},
    {"shrink at the end", 2048, 6144, {"exclude case"}},
    {"shrink at the start", 4096, 6144, {"exclude case"}},
    {"an overlapping move", 4096, 8192, {"intersect case"}},
    {"a disjoint move over the free hull", 18432, 8192, {"intersect case"}},
};

TEST_F(PlainResizeOnImages, EachRequestTakesItsCaseAndTheRealRunMatchesThePrediction) {
  for (const char* label : {"dos", "gpt"}) {
    for (const Row& row : kRows) {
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
      EXPECT_EQ(TakeCaseNames(), row.cases);
      EXPECT_EQ(OperationsTesting::Sha256(images[0]), before);
      EXPECT_EQ(predicted.start, row.start);
      EXPECT_EQ(predicted.size, row.size);

      Placed done;
      const uint32_t ran = CodeOf([&] { done = Run(*real_, *local_, 2048, request); });
      ASSERT_EQ(ran, 0u);
      EXPECT_EQ(TakeCaseNames(), row.cases);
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
      planning.reset();
      CloseLocalComputer();
    }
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
  EXPECT_EQ(TakeCaseNames(), std::vector<std::string>{"double resize case"});
  EXPECT_EQ(OperationsTesting::Sha256(images[0]), before);
}

}  // namespace
