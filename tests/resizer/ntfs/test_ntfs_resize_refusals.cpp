// Resizes the NTFS processor refuses before it writes anything: a
// destination too small, work left in the log, another sector size and a
// cluster factor that is no power of two up to 128. Both images keep their
// sha256.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "resizer/framework/errors.h"
#include "tests/resizer/ntfs/ntfs_test_support.h"
#include "tests/support/process.h"

namespace {

using namespace NtfsTestSupport;

constexpr uint64_t kMiB = 1024 * 1024;

// One refusal to provoke: how the source copy is prepared, what destination it meets, and the
// error code that must come back.
struct Case {
  const char* what;
  // Null leaves the fresh copy of the source as it is; the loop tests it before calling.
  std::function<void(const std::string& image)> edit;
  uint32_t destinationSectorSize;
  uint64_t destinationBytes;
  // Passed on as BlockSize, in sectors per cluster; 0 asks for no change of cluster size.
  uint32_t newSpc;
  uint32_t code;
};

TEST(NtfsResizeRefusals, NothingIsWritten) {
  const Case cases[] = {
      {"too small", nullptr, 512, 3 * kMiB, 0, resizer::ResizeImpossible::kCode},
      {"client in the log", [](const std::string& i) { WriteRestartPage(i, 0, 0); }, 512, 24 * kMiB, 0,
       resizer::ResizeImpossible::kCode},
      {"torn restart page", [](const std::string& i) { WriteRestartPage(i, 0xFFFF, 0x0002, true); }, 512, 24 * kMiB,
       0, resizer::ResizeImpossible::kCode},
      {"sector size", nullptr, 4096, 24 * kMiB, 0, resizer::SectorSizeMismatch::kCode},
      {"cluster of 256 sectors", nullptr, 512, 24 * kMiB, 256, resizer::ResizeImpossible::kCode},
  };
  // The base volume is built once and copied for each case, so one case's log edit can't reach the
  // next. The 3 MiB file alone is as large as the whole destination of the "too small" case.
  TestSupport::TempDir dir("ntfs-resize-refusal");
  const std::string base = MakeImage(dir.Path(), "base.img", 16 * kMiB, 512, 4096);
  FillThroughWim(dir.Path(), base, 10);
  PutFile(dir.Path(), base, "large.bin", 3 * kMiB);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = dir / "source.img";
    TestSupport::ToolOutput({"cp", "--sparse=always", base, image});
    if (c.edit) c.edit(image);
    const std::string target = dir / "target.img";
    TestSupport::ToolOutput({"truncate", "-s", std::to_string(c.destinationBytes), target});
    const std::string sourceBefore = Sha256(image);
    const std::string targetBefore = Sha256(target);
    // Stays 0 when nothing is thrown, so a resize that goes through shows up as a wrong code.
    uint32_t code = 0;
    {
      // The reads stand outside the try: an error while opening the source fails the test instead
      // of passing for the expected refusal.
      Opened source(image, 512, true);
      source.processor.ReadSuperblock();
      source.processor.ReadControlStructures(0, nullptr);
      TestSupport::FileSimpleDisk disk(target, {c.destinationSectorSize, true, false, true});
      resizer::NTFSProcessor destination;
      destination.SetPlacement(&disk, c.destinationSectorSize, 0, c.destinationBytes / c.destinationSectorSize,
                               nullptr, nullptr, nullptr, nullptr);
      resizer::OperationParameters parameters;
      parameters.BlockSize = c.newSpc;
      try {
        // Either call may refuse; the test doesn't care which of the two does.
        destination.CalculateParameters(parameters, &source.processor);
        destination.Resize(source.processor);
      } catch (const Common::Error& e) {
        code = e.Code();
      }
      // Counted as well as hashed, since a write that puts back the same bytes leaves the sha256
      // unchanged. The count has to be read before the scope ends and takes the source with it.
      EXPECT_EQ(source.Writes(), 0u);
    }
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(Sha256(image), sourceBefore);
    EXPECT_EQ(Sha256(target), targetBefore);
  }
}

}  // namespace
