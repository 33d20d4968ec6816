// Power cuts during a copy of a ReFS volume to another image, blank or
// holding an older ReFS volume at the same place: the source never
// changes, and the target is either refused by our reader or reads as the
// whole copy, every used cluster included; success only behind a flush.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "resizer/framework/containers.h"
#include "resizer/framework/operation_interface.h"
#include "resizer/framework/processor_factory.h"
#include "tests/resizer/framework/raw_image_support.h"
#include "tests/resizer/refs/refs_test_support.h"
#include "tests/support/power_cut_harness.h"

namespace {

using namespace RefsTestSupport;
using RefsImage::kMiB;

constexpr uint64_t kTargetStartBytes = 1 * kMiB;
constexpr uint64_t kVolumeBytes = 512 * kMiB;

// What our reader makes of the volume at the target's place: nothing when
// it refuses it, else the label, the free count and a digest of the bytes
// of every cluster it counts as used.
TestSupport::PowerCutReader TargetReader() {
  return {"our reader", [](const std::string& image) {
            TestSupport::PartitionSet set;
            TestSupport::FileSimpleDisk disk(image, 512, false);
            resizer::ReFSProcessor p;
            p.SetPlacement(&disk, 512, kTargetStartBytes / 512, (kVolumeBytes + 64 * kMiB) / 512, nullptr, nullptr,
                           nullptr, nullptr);
            resizer::Bitmap used;
            try {
              p.ReadSuperblock();
              p.ReadControlStructures(0, nullptr);
              p.GetBitmap(used);
            } catch (const Common::Error&) {
              return set;
            }
            resizer::PartitionInformation info;
            p.GetPartitionInformation(info);
            std::string bytes;
            uint32_t count = 0;
            for (uint32_t c = 0; c < used.BitCount(); ++c) {
              if (!used.Test(c)) continue;
              ++count;
              const std::vector<uint8_t> cluster = RawImageSupport::ReadBytes(image, kTargetStartBytes + c * 65536ull, 65536);
              bytes.append(cluster.begin(), cluster.end());
            }
            set.insert("label=" + LabelOf(p) + " free=" + std::to_string(info.FreeBlockCount) +
                       " used=" + std::to_string(count) + " digest=" + std::to_string(std::hash<std::string>()(bytes)));
            return set;
          }};
}

TEST(RefsCopyPowerCuts, TheTargetIsRefusedOrTheWholeCopy) {
  struct Case {
    const char* name;
    bool oldVolume;  // the target holds an older ReFS volume at the same place
  };
  const Case cases[] = {{"blank_target", false}, {"over_an_old_volume", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TestSupport::TempDir dir("corvane-refs-copy-cuts");
    RefsImage::Spec spec;
    // Metadata clusters only: few enough writes between two flushes for
    // every order the cache may land them in to be tried.
    spec.usedPercent = 0;
    spec.seed = 11;
    const std::string source = dir / "source.img", target = dir / "target.img";
    const RefsImage::Result made = MakeImage(source, spec);
    // A sparse twin to compare with: cmp reads the holes far faster than a
    // digest would.
    const std::string twin = dir / "source-before.img";
    TestSupport::ToolOutput({"cp", "--sparse=always", source, twin});
    TestSupport::ToolOutput({"truncate", "-s", std::to_string(kTargetStartBytes + kVolumeBytes + 128 * kMiB), target});
    if (c.oldVolume) {
      RefsImage::Spec old;
      old.usedPercent = 0;
      old.seed = 3;
      old.serial = 0x99;
      old.labels[1] = u"Old volume";
      // Generated straight into the target at its place.
      const int fd = open(target.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      RefsImage::Generate(old, [fd](uint64_t offset, const uint8_t* data, size_t n) {
        if (pwrite(fd, data, n, static_cast<off_t>(kTargetStartBytes + offset)) != static_cast<ssize_t>(n))
          throw std::runtime_error("short write");
      });
      close(fd);
      const TestSupport::PartitionSet before = TargetReader().read(target);
      ASSERT_EQ(before.size(), 1u);
      EXPECT_NE(before.begin()->find("label=Old volume"), std::string::npos) << *before.begin();
    }

    TestSupport::PowerCutEdit edit;
    edit.name = c.name;
    edit.image = target;
    edit.writeCache = true;
    edit.run = [source](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
      resizer::RegisterProcessors();
      TestSupport::FileSimpleDisk from(source, 512, false);
      resizer::PartitionInformation to;
      to.Drive = device.get();
      to.SectorSize = 512;
      to.Start = kTargetStartBytes / 512;
      to.Size = (kVolumeBytes + 64 * kMiB) / 512;
      to.FSType = 11;
      resizer::PartitionInformation in = to;
      in.Drive = &from;
      in.Start = 0;
      in.Size = kVolumeBytes / 512;
      resizer::OperationParameters parameters(11);
      uint8_t damaged = 0;
      const Common::Error e = resizer::Resize(to, in, parameters, &damaged);
      return e.Failed() ? TextOf(e) : "";
    };
    edit.verify = [made](const std::string& image) -> std::string {
      // The last sector of the volume holds sector 0.
      if (RawImageSupport::ReadBytes(image, kTargetStartBytes + kVolumeBytes - 512, 512) !=
          RawImageSupport::ReadBytes(image, kTargetStartBytes, 512))
        return "the last sector is no copy of sector 0";
      TestSupport::FileSimpleDisk disk(image, 512, false);
      resizer::ReFSProcessor p;
      p.SetPlacement(&disk, 512, kTargetStartBytes / 512, (kVolumeBytes + 64 * kMiB) / 512, nullptr, nullptr, nullptr,
                     nullptr);
      p.ReadSuperblock();
      p.ReadControlStructures(0, nullptr);
      if (LabelOf(p) != "Corvane ReFS") return "label " + LabelOf(p);
      resizer::PartitionInformation info;
      p.GetPartitionInformation(info);
      if (info.FreeBlockCount != made.clusters - made.usedCount) return "free " + std::to_string(info.FreeBlockCount);
      return "";
    };
    const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {TargetReader()});
    std::string problems;
    for (const std::string& p : report.problems) problems += p + "\n";
    EXPECT_TRUE(report.problems.empty()) << report.Writes() << "\n" << problems;
    EXPECT_EQ(report.Windows(), "none") << report.Writes();
    const TestSupport::RunResult same = TestSupport::RunProgram({"cmp", source, twin});
    EXPECT_EQ(same.status, 0) << "the source changed: " << same.out << same.err;
  }
}

}  // namespace
