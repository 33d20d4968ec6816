// A copy through the resize with a file filter: the copy holds exactly the
// kept tree, a kept file named from a left-out directory loses that name
// (the 200-name file too, whose names lie in extension records), ntfsfix
// accepts it and both bitmaps agree with the records.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/text.h"
#include "resizer/framework/errors.h"
#include "resizer/operation_parameters.h"
#include "tests/fakes/fake_file_filter.h"
#include "tests/resizer/ntfs/test_ntfs_filter_support.h"

namespace {

using namespace NtfsFilterSupport;
using resizer::FileFilter;

TEST(NtfsResizeFilter, ACopyKeepsExactlyTheChosenTree) {
  TestSupport::TempDir dir("ntfs-resize-filter");
  const uint64_t bytes = 48ull << 20;
  const std::string source = MakeImage(dir.Path(), "source.img", bytes, 512, 4096);
  FillFilterTree(dir.Path(), source);
  ASSERT_FALSE(HasFatalFailure());

  // The cluster kept, and grown from 4 KiB to 16 KiB.
  for (const uint32_t newSpc : {0u, 32u}) {
    SCOPED_TRACE(newSpc == 0 ? "same clusters" : "16 KiB clusters");
    resizer::Bitmap kept;
    TestSupport::RecordingFileFilter filter;
    filter.Answer("/zgone", FileFilter::kLeaveOut);
    filter.Answer("/keep/drop-me.txt", FileFilter::kLeaveOut);
    {
      Opened o(source, 512);
      o.processor.ReadSuperblock();
      o.processor.ReadControlStructures(0, nullptr);
      o.processor.SetBackupFlag(1);
      o.processor.CollectFileInfo(&filter, nullptr, 0);
      o.processor.TakeUsedInodeBitmap(kept);
    }
    const std::string sourceSha = Sha256(source);
    const std::string target = dir / ("target-" + std::to_string(newSpc) + ".img");
    TestSupport::ToolOutput({"truncate", "-s", std::to_string(bytes), target});
    {
      Opened o(source, 512);
      o.processor.ReadSuperblock();
      o.processor.SetFileFilter(kept);
      o.processor.ReadControlStructures(0, nullptr);
      TestSupport::FileSimpleDisk disk(target, {512, true, false, true});
      resizer::NTFSProcessor destination;
      destination.SetPlacement(&disk, 512, 0, bytes / 512, nullptr, nullptr, nullptr, nullptr);
      resizer::OperationParameters parameters;
      parameters.BlockSize = newSpc;
      try {
        destination.CalculateParameters(parameters, &o.processor);
        destination.Resize(o.processor);
      } catch (const Common::Error& e) {
        FAIL() << "the resize failed: " << std::hex << e.Code() << " " << Common::ToUtf8(e.Text());
      }
    }
    EXPECT_EQ(Sha256(source), sourceSha);
    // The source's tree without what the filter left out.
    std::set<std::string> expected;
    for (const std::string& path : ListTree(source))
      if (path.rfind("/zgone", 0) != 0 && path != "/keep/drop-me.txt" && path != "/pagefile.sys") expected.insert(path);
    EXPECT_EQ(ListTree(target), expected);
    EXPECT_EQ(LinkCount(target, "/keep/a.txt"), 1u);
    EXPECT_EQ(LinkCount(target, "/links/n000"), 100u);
    EXPECT_EQ(TestSupport::ToolOutput({"ntfscat", target, "/links/n042"}), "target\n");
    EXPECT_EQ(TestSupport::ToolOutput({"ntfscat", target, "/keep/big.bin"}),
              TestSupport::ToolOutput({"ntfscat", source, "/keep/big.bin"}));
    NtfsfixCheck(target);
    CheckBitmaps(target);
    EXPECT_EQ(Number(Info(target), "Cluster Size"), newSpc == 0 ? 4096u : newSpc * 512u);
  }
}

}  // namespace
