// Power cuts over a format of a volume that held an older NTFS: once the
// format has written anything, every prefix of its writes (and every order
// the device may land the writes between two flushes in) leaves a volume
// that both our reader and ntfsfix refuse, or the complete new one.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "common/endian.h"
#include "engine/core/base/wise_ptr.h"
#include "resizer/framework/errors.h"
#include "tests/resizer/ntfs/test_ntfs_format_support.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/scratch_disk.h"

namespace {

using namespace NtfsWriterTest;

// The volume a reader accepts, by label and serial number; nothing when
// it refuses it.
std::string Identity(const std::string& image, uint32_t sectorSize, const std::string& label) {
  const std::vector<uint8_t> boot = ReadBytes(image, 0, 512);
  return "label=" + label + " serial=" + std::to_string(Common::GetLE64(&boot[0x48])) +
         " sector=" + std::to_string(sectorSize);
}

TestSupport::PowerCutReader OurReader(uint32_t sectorSize) {
  return {"NTFSProcessor", [sectorSize](const std::string& image) {
            TestSupport::PartitionSet seen;
            try {
              Destination d(image, sectorSize, false);
              d.processor.ReadSuperblock();
              d.processor.ReadControlStructures(0, nullptr);
              resizer::PartitionInformation record;
              d.processor.GetPartitionInformation(record);
              std::string label;
              Common::Utf16ToUtf8(label, d.processor.Label());
              seen.insert(Identity(image, sectorSize, label));
            } catch (const Common::Error&) {
            }
            return seen;
          }};
}

TestSupport::PowerCutReader NtfsfixReader(uint32_t sectorSize) {
  return {"ntfsfix -n", [sectorSize](const std::string& image) {
            TestSupport::PartitionSet seen;
            if (NtfsfixComplaint(image).empty()) {
              std::string label = TestSupport::ToolOutput({"ntfslabel", image});
              if (!label.empty() && label.back() == '\n') label.pop_back();
              seen.insert(Identity(image, sectorSize, label));
            }
            return seen;
          }};
}

TEST(NtfsFormatPowerCuts, OldVolumeThenNothingThenTheNewOne) {
  struct Case {
    uint32_t sectorSize;
    bool oldIsOurs;  // the older volume has the same layout: its records lie where the new ones go
  };
  for (const Case& c : {Case{512, false}, Case{4096, false}, Case{512, true}, Case{4096, true}}) {
    const uint32_t sectorSize = c.sectorSize;
    TestSupport::TempDir dir("ntfs-format-cuts");
    const std::string image = MakeSparse(dir, "volume.img", 24 << 20);
    if (c.oldIsOurs) {
      ASSERT_FALSE(FormatImage(image, sectorSize, FormatParameters(0, u"OLDVOL")).Failed());
    } else {
      TestSupport::ToolOutput({"mkntfs", "-F", "-Q", "-q", "-s", std::to_string(sectorSize), "-L", "OLDVOL", image});
    }

    TestSupport::PowerCutEdit edit;
    edit.name = "format over an older NTFS";
    edit.image = image;
    edit.sectorSize = sectorSize;
    edit.writeCache = true;
    edit.run = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
      try {
        resizer::NTFSProcessor p;
        p.SetPlacement(device.get(), sectorSize, 0, device->GetMaxAbsSector() + 1, nullptr, nullptr, nullptr, nullptr);
        p.CalculateParameters(FormatParameters(0, u"NEWVOL"), nullptr);
        p.Format();
      } catch (const Common::Error& e) {
        return TextOf(e);
      }
      return "";
    };
    edit.verify = [](const std::string& path) { return NtfsfixComplaint(path); };
    const TestSupport::PowerCutReport report =
        TestSupport::RunPowerCuts(edit, {OurReader(sectorSize), NtfsfixReader(sectorSize)});
    for (const std::string& problem : report.problems)
      ADD_FAILURE() << sectorSize << (c.oldIsOurs ? " over ours: " : " over mkntfs: ") << problem;
    EXPECT_EQ(report.Windows(), "none") << sectorSize;
    EXPECT_GE(report.barriers.size(), 3u) << sectorSize;
  }
}

}  // namespace

namespace {

// A write that fails part way leaves no volume any reader takes: the boot
// sectors are the last to be written.
TEST(NtfsFormatWriteErrors, AFailedFormatLeavesNothingToMount) {
  TestSupport::TempDir dir("ntfs-format-errors");
  const std::string pristine = MakeSparse(dir, "pristine.img", 24 << 20);
  ASSERT_FALSE(FormatImage(pristine, 512, FormatParameters(8, u"OLDVOL")).Failed());
  // 4 KiB clusters: boot area 0-15, MFT bitmap 16-23, MFT from 24, the log
  // from cluster 50, the root block at cluster 48.
  struct Case {
    const char* what;
    uint64_t sector;
  };
  const Case cases[] = {
      {"second sector of the boot area", 1}, {"MFT bitmap", 16}, {"first records", 24}, {"log", 50 * 8},
      {"root index block", 48 * 8},
  };
  for (const Case& c : cases) {
    const std::string image = dir / "volume.img";
    TestSupport::ToolOutput({"cp", "--sparse=always", pristine, image});
    Common::Error error;
    {
      TestSupport::FileSimpleDisk disk(image, TestSupport::ScratchDisk(512));
      disk.FailSector(c.sector);
      resizer::NTFSProcessor p;
      p.SetPlacement(&disk, 512, 0, disk.SectorCount(), nullptr, nullptr, nullptr, nullptr);
      try {
        p.CalculateParameters(FormatParameters(8, u"NEWVOL"), nullptr);
        p.Format();
      } catch (const Common::Error& e) {
        error = e;
      }
    }
    EXPECT_EQ(error.Code(), 0x70004u) << c.what;
    EXPECT_EQ(TextOf(error), "Write error") << c.what;
    EXPECT_NE(NtfsfixComplaint(image), "") << c.what;
    EXPECT_TRUE(OurReader(512).read(image).empty()) << c.what;
  }
}

}  // namespace
