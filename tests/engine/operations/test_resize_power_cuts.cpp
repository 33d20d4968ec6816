// Power cuts over the real MBR resizes of a FAT12 through the raw
// processor, with a device that caches every write until a flush: after any
// cut sfdisk reads a sound table whose first entry holds a clean file
// system at its own start or where the resize takes it, and the second
// entry never changes; the resize answers only once its writes are behind
// a barrier.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "engine/core/base/log.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/model/portion.h"
#include "engine/operations/mbr_gpt_resize.h"
#include "engine/schemes/plain_default_parameters.h"
#include "engine/schemes/ps_aligner_factory.h"
#include "resizer/framework/processor_factory.h"
#include "tests/engine/model/directed_computer.h"
#include "tests/engine/platform/platform_images.h"
#include "tests/engine/schemes/scheme_image_rig.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"
#include "tests/support/resume_record_catcher.h"
#include "tests/support/sfdisk_entries.h"

namespace {

using Fdisk::WiseObject;
using Bag = Fdisk::NamedVars::VarContainer;

// The comma expression runs the registration while the program's statics are set up, before the
// first test body. The true only gives the constant a value.
const bool kRegistered = (resizer::RegisterProcessors(), true);
// 65536 sectors of 512 bytes make an image of 32 MiB.
constexpr uint64_t kImageSectors = 65536;
// The file system fills half of the 8192-sector partition. It is also smaller than the smallest
// size asked for below, 6144 sectors, so it fits after each resize.
constexpr uint64_t kFatSectors = 4096;

// Returns an empty string for a clean file system and the tool's output otherwise. The range is
// copied out first so that fsck.fat finds the file system at offset zero of a file, and -n keeps
// the check from repairing what it should judge.
std::string Fsck(const std::string& image, const std::filesystem::path& dir, uint64_t start) {
  const std::string cut = (dir / ("cut" + std::to_string(start) + ".img")).string();
  const TestSupport::RunResult copied =
      TestSupport::RunProgram({"dd", "if=" + image, "of=" + cut, "bs=512", "skip=" + std::to_string(start),
                               "count=" + std::to_string(kFatSectors), "status=none"});
  if (copied.status != 0) return copied.err;
  const TestSupport::RunResult checked = TestSupport::RunProgram({"fsck.fat", "-n", cut});
  return checked.status == 0 ? "" : checked.out;
}

class ResizePowerCuts : public ComputerTests::DirectedFixture {
 protected:
  // Finds the allocated portion that consists of a single extent beginning at the given sector.
  // The result is an empty pointer when there is none, and the caller has to test for that.
  WiseObject<Fdisk::PortionImpl> At(uint64_t start) const {
    for (const auto& entry : computer->GetPortions()) {
      const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
      // The location has to be known before the extents are asked for; free space and portions
      // that are already gone are passed over.
      if (!portion || portion->IsFree() || !portion->HasLocation()) continue;
      const auto extents = portion->GetExtents();
      if (extents.size() == 1 && extents.begin()->GetBegin() == start) return portion;
    }
    return WiseObject<Fdisk::PortionImpl>();
  }
};

TEST_F(ResizePowerCuts, EveryCutLeavesASoundTableOverACleanFileSystem) {
  struct Case {
    const char* name;
    uint64_t start;
    uint64_t size;
    // A move over a hull passes through an entry wider than both ends, at
    // the old start: its reader names the entry by its start alone.
    bool hull;
  };
  // The partition starts out as sectors 2048 to 10239 and its neighbour as 32768 to 36863. The
  // shrink at the start keeps the old end, 4096 + 6144 = 10240. The overlapping move ends before
  // 12288 and so shares sectors with the old place, while the disjoint one begins at 18432. The
  // last case lands at 40960, beyond the neighbour.
  const std::vector<Case> cases{
      {"grow at the end", 2048, 16384, false},
      {"shrink at the end", 2048, 6144, false},
      {"shrink at the start", 4096, 6144, false},
      {"an overlapping move", 4096, 8192, true},
      {"a disjoint move", 18432, 8192, true},
      {"a move through the device", 40960, 8192, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a directory of its own, named by start and size, because both the image and
    // the copies made by Fsck are written there.
    const std::filesystem::path cuts = dir / (std::string("cuts-") + std::to_string(c.start) + "-" + std::to_string(c.size));
    std::filesystem::create_directories(cuts);
    const std::string path = (cuts / "disk.img").string();
    { std::ofstream(path, std::ios::binary); }
    // resize_file works only on an existing file, so an empty one is created above and then
    // extended to full length.
    std::filesystem::resize_file(path, kImageSectors * 512);
    ASSERT_EQ(TestSupport::RunProgram({"sfdisk", "-q", "--no-reread", path},
                                      "label: dos\nstart=2048, size=8192, type=83\nstart=32768, size=4096, type=83\n")
                  .status,
              0);
    // The offset is counted in sectors, which puts the file system at the start of the first
    // partition. The size is counted in blocks of 1024 bytes, hence half the sector count: 2048
    // blocks for 4096 sectors.
    ASSERT_EQ(TestSupport::RunProgram({PlatformTest::SbinTool("mkfs.fat"), "-F", "12", "-S", "512", "-s", "1",
                                       "--offset", "2048", "-n", "MOVED", path, std::to_string(kFatSectors / 2)})
                  .status,
              0);

    // The moving entry is sound when a clean FAT lies at its start or
    // where the resize takes it; the other one reads as it is.
    const uint64_t target = c.start;
    const bool hull = c.hull;
    // The reader turns an image into a set of texts, one for each table entry, so two states count
    // as equal when their texts are equal. It holds copies of the values it needs.
    const TestSupport::PowerCutReader reader{
        "sfdisk and fsck.fat", [cuts, target, hull](const std::string& image) {
          TestSupport::PartitionSet seen;
          for (const auto& p : TestSupport::SfdiskEntries(image)) {
            // The neighbour is reported with its size. A changed size alters the text, and a
            // changed start sends the entry down the other branch.
            if (p.first == 32768) {
              seen.insert("start=32768 size=" + std::to_string(p.second));
              continue;
            }
            bool clean = false;
            // The file system may lie at the entry's own start or already at the target, and it
            // must fit inside the entry. With an entry from 2048 of 8192 sectors and a target of
            // 18432, only 2048 is checked. In a hull from 2048 to 12288 the target 4096 is tried
            // too.
            for (uint64_t at : {p.first, target})
              if (at >= p.first && at + kFatSectors <= p.first + p.second && Fsck(image, cuts, at).empty()) clean = true;
            std::string text = "moving entry at " + std::to_string(p.first);
            // For a hull the size is left out, since the wider entry in between would otherwise
            // read as a third state besides the old and the new one.
            if (!hull) text += " size " + std::to_string(p.second);
            seen.insert(text + (clean ? " over a clean FAT" : " without a clean FAT"));
          }
          return seen;
        }};

    TestSupport::ResumeRecordCatcher catcher;
    TestSupport::PowerCutEdit edit;
    edit.name = c.name;
    edit.image = path;
    edit.writeCache = true;
    edit.verify = SchemeTests::SfdiskVerify;
    edit.record = catcher.Record();
    // Does one complete resize on the device it is given and returns an empty string for success
    // or the reason as text. Nothing found on an earlier device is reused: the portion is looked
    // up again each time.
    edit.run = [&](const WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
      // The catcher has to be attached before the resize starts, or it could miss writes.
      catcher.Watch(device);
      Over(path, device);
      const WiseObject<Fdisk::PortionImpl> portion = At(2048);
      if (!portion) return "no partition at 2048";
      Bag bag;
      // This bag says which partition is meant and how to align it; the request below carries the
      // new start and size.
      Fdisk::SetComputerVars(bag, *computer);
      (void)bag.Set(Fdisk::ObjectKeys::kPortionHandle, portion->GetHandle());
      (void)bag.Set(Fdisk::ObjectKeys::kPortionID, portion->GetId());
      (void)bag.Set(Fdisk::AlignmentKeys::kOSRecommendedAlignmentFactory,
                    WiseObject<Fdisk::PSAlignerFactory>(
                        new Fdisk::VistaAlignerFactory(Fdisk::kStandardVistaAlignmentTable)));
      Bag request;
      (void)request.Set(Fdisk::PS::DefaultKeys::kStart, c.start);
      (void)request.Set(Fdisk::PS::DefaultKeys::kSize, c.size);
      (void)request.Set(Fdisk::FsKeys::FSType, Fdisk::fs_type(0));
      try {
        Fdisk::Operations::MbrResizeReal resize(stage.get(), bag, request);
        resize.Resize();
      } catch (const Common::Error& error) {
        // The failure leaves as text because the callback reports its outcome through its return
        // value.
        return Fdisk::Log::ErrorToString(error);
      }
      return "";
    };
    const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {reader}, true);
    std::cout << "[resize cuts] " << c.name << ": " << report.Writes() << "\n";
    // Each problem becomes a failure of its own, so one bad cut does not hide the others or stop
    // the remaining cases.
    for (const std::string& p : report.problems) ADD_FAILURE() << p;
    // Without a write there would be nothing to cut, and the case would pass without having tested
    // anything.
    EXPECT_GT(report.writes, 0u);
  }
}

}  // namespace
