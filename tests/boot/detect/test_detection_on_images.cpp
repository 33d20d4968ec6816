// The detection the master installs, over the engine's computer opened on
// sfdisk images: the passes reach every partition (the EFI system partition
// mounted and its "EFI" walked, a DOS loader's partition examined for
// Windows 9x, which finds no drive letter on a Linux host), nothing is
// written, and the OS reader and the boot bracket see what it finds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boot/detect/os_iterators.h"
#include "boot/workspace/zo2_computers_workspace.h"
#include "tests/boot/detect/detection_test_support.h"
#include "tests/engine/operations/resize_image_rig.h"
#include "tests/support/process.h"

namespace {

class DetectionOnImages : public ResizeTesting::ResizeImageTest {
 protected:
  boost::shared_ptr<qir::computer_info> Current() {
    return qir::CreateComputersWorkspace(real_, false)->get_current_computer();
  }
  void Mtools(const std::string& tool, uint64_t start, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"env", "MTOOLS_SKIP_CHECK=1", tool, "-i", images[0] + "@@" + std::to_string(start * 512)};
    argv.insert(argv.end(), args.begin(), args.end());
    const TestSupport::RunResult r = TestSupport::RunProgram(argv);
    ASSERT_EQ(r.status, 0) << tool << ": " << r.err;
  }
  void Fat(uint64_t start, uint64_t sectors) {
    const TestSupport::RunResult made = TestSupport::RunProgram(
        {PlatformTest::SbinTool("mkfs.fat"), "-F", "16", "--offset", std::to_string(start), images[0],
         std::to_string(sectors / 2)});
    ASSERT_EQ(made.status, 0) << made.err;
  }
};

TEST_F(DetectionOnImages, EveryPassReachesItsPartitionsAndNothingIsWritten) {
  OpenImages("gpt",
             {"start=2048, size=40960, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n"
              "start=43008, size=40960, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n"
              "start=83968, size=40960, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n"},
             72u << 20);
  Fat(2048, 40960);
  Fat(43008, 40960);
  Fat(83968, 40960);
  Mtools("mmd", 2048, {"::/EFI", "::/EFI/Boot", "::/EFI/Microsoft", "::/EFI/debian"});
  const std::string local = dir_ / "io";
  DetectTest::PutFile(local, DetectTest::LoaderFile(120000, "Windows 98"));
  Mtools("mcopy", 43008, {local, "::/io.sys"});
  DetectTest::PutFile(local, "[Paths]\r\nWinDir=C:\\WINDOWS\r\n");
  Mtools("mcopy", 43008, {local, "::/msdos.sys"});
  {
    std::fstream f(images[0], std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(43008 * 512 + 0x1C0);
    f << "IO      SYSMSDOS   SYS";
  }
  const std::string before = TestSupport::FileSha256(images[0]);
  Open();

  DetectTest::TraceCapture trace;
  const boost::shared_ptr<qir::os_iterator> found = qir::CreateOsIterator(Current(), qir::DiskFilter());
  EXPECT_FALSE(found->IsValid());
  EXPECT_TRUE(trace.Has("Operating systems detect Computer - local begin"));
  EXPECT_TRUE(trace.Has("DetectUefiWindows begin"));
  // The second EFI system partition has no "EFI" folder.
  EXPECT_TRUE(trace.Has("EFI dir is absent"));
  EXPECT_FALSE(trace.Has("EFI system partition not mounted!"));
  EXPECT_TRUE(trace.Has("windir is C:\\WINDOWS"));
  EXPECT_TRUE(trace.Has("System partition not defined"));
  EXPECT_TRUE(trace.Has("Operating systems detect Computer - local end"));
  EXPECT_TRUE(trace.Skipped().empty());
  EXPECT_EQ(TestSupport::FileSha256(images[0]), before);
}

}  // namespace
