// Power cuts during a format and during the finishing pass of a copy: at
// every cut the volume reads as the old one or the new one, or our reader
// and fsck.fat both refuse it. What a cut may leave behind besides, each in
// its window: a FAT32 backup boot sector that lags the boot sector, and
// between the filter pass's directory writes and its FAT writes, chains no
// entry reaches any more.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/text.h"
#include "resizer/fat/fat16_processor.h"
#include "resizer/fat/fat32_processor.h"
#include "resizer/framework/errors.h"
#include "tests/resizer/fat/test_fat_format_support.h"
#include "tests/support/power_cut_harness.h"

namespace {

using namespace FatFormatTest;
using TestSupport::PartitionSet;
using TestSupport::PowerCutEdit;
using TestSupport::PowerCutReader;
using TestSupport::ToolOutput;

std::unique_ptr<resizer::FATProcessor> NewProcessor(bool fat32) {
  if (fat32) return std::unique_ptr<resizer::FATProcessor>(new resizer::FAT32Processor());
  return std::unique_ptr<resizer::FATProcessor>(new resizer::FAT16Processor());
}

// True when neither processor takes the image's boot sector.
bool RefusedByUs(const std::string& image, uint32_t sectorSize) {
  for (bool fat32 : {false, true}) {
    TestSupport::FileSimpleDisk disk(image, sectorSize, false);
    std::unique_ptr<resizer::FATProcessor> fat = NewProcessor(fat32);
    fat->SetPlacement(&disk, sectorSize, 0, std::filesystem::file_size(image) / sectorSize, nullptr, nullptr,
                      nullptr, nullptr);
    try {
      fat->ReadSuperblock();
      return false;
    } catch (const resizer::InvalidFileSystem&) {
    }
  }
  return true;
}

// The volume as fsck.fat, minfo and mdir see it: one text holding what a
// format or a finishing pass changes. A volume fsck.fat refuses must be
// refused by us as well; it then shows nothing.
PowerCutReader FatReader(uint32_t sectorSize) {
  return {"fsck.fat, minfo and mdir", [sectorSize](const std::string& image) {
            PartitionSet set;
            const FsckVerdict v = Fsck(image);
            if (v.clusters == 0) {
              if (!RefusedByUs(image, sectorSize)) set.insert("fsck.fat refuses what we read:" + v.Complaints());
              return set;
            }
            std::string text;
            for (const std::string& c : v.complaints) text += "complaint: " + c + "\n";
            const auto m = Minfo(image);
            for (const char* key : {"serial number", "disk label", "disk type", "sectors per track", "heads",
                                    "hidden sectors", "free clusters"}) {
              const auto it = m.find(key);
              text += std::string(key) + "=" + (it != m.end() ? it->second : "-") + "\n";
            }
            text += "files=" + std::to_string(v.files) + " used=" + std::to_string(v.usedClusters) + "/" +
                    std::to_string(v.clusters) + "\n";
            // mdir answers 1 for a volume without files.
            text += TestSupport::RunProgram({"mdir", "-/", "-a", "-b", "-i", image, "::"}).out;
            set.insert(text);
            return set;
          }};
}

std::string MakeOldVolume(const TestSupport::TempDir& dir, uint64_t bytes, uint32_t sectorSize,
                          const std::vector<std::string>& options) {
  const std::string image = dir / "volume.img";
  MakeSparseImage(image, bytes);
  std::vector<std::string> mkfs{"mkfs.fat", "-n", "OLD", "-S", std::to_string(sectorSize), "-s", "1"};
  mkfs.insert(mkfs.end(), options.begin(), options.end());
  mkfs.push_back(image);
  ToolOutput(mkfs);
  const std::string payload = dir / "payload";
  WriteFile(payload, 1500, 'p');
  ToolOutput({"mmd", "-i", image, "::/SUB"});
  for (const char* name : {"::/ONE.TXT", "::/SUB/TWO.TXT", "::/Long Name Here.txt"})
    ToolOutput({"mcopy", "-i", image, payload, name});
  return image;
}

std::string Describe(const TestSupport::PowerCutReport& report) {
  std::string s = std::to_string(report.writes) + " writes; misread at " + report.Windows();
  for (const std::string& p : report.problems) s += "\n" + p;
  return s;
}

struct Variant {
  const char* name;
  bool fat32;
  uint64_t bytes;
  uint32_t sectorSize;
  std::vector<std::string> mkfs;
};

const std::vector<Variant>& Variants() {
  // Small enough that each stretch between two flushes can be tried in
  // every order: FAT12 at 512 bytes, FAT32 at 4096 bytes with one sector
  // per cluster.
  static const std::vector<Variant> variants = {
      {"FAT12", false, 1ull << 20, 512, {"-F", "12"}},
      {"FAT32", true, 260ull << 20, 4096, {"-F", "32"}},
  };
  return variants;
}

// An edit of the old volume that runs `body` on a processor placed on the
// cut device and ends with the barrier the executor puts after every
// writing step.
PowerCutEdit VolumeEdit(const std::string& name, const Variant& variant, const TestSupport::TempDir& dir,
                        std::function<void(resizer::FATProcessor&)> body) {
  PowerCutEdit edit;
  edit.name = name;
  edit.image = MakeOldVolume(dir, variant.bytes, variant.sectorSize, variant.mkfs);
  edit.sectorSize = variant.sectorSize;
  edit.writeCache = true;
  edit.run = [variant, body](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
    std::unique_ptr<resizer::FATProcessor> fat = NewProcessor(variant.fat32);
    fat->SetPlacement(device.get(), variant.sectorSize, 0, variant.bytes / variant.sectorSize, nullptr, nullptr,
                      nullptr, nullptr);
    try {
      body(*fat);
      fat->FlushWrites();
    } catch (const Common::Error& e) {
      return Common::ToUtf8(e.Text());
    }
    return "";
  };
  edit.verify = [](const std::string& image) {
    const FsckVerdict v = Fsck(image);
    return v.Clean() ? std::string() : v.Complaints();
  };
  return edit;
}

// An opened volume's finishing pass, with or without a file filter.
std::function<void(resizer::FATProcessor&)> FinishPass(const resizer::OperationParameters& p, bool filter) {
  return [p, filter](resizer::FATProcessor& fat) {
    fat.ReadSuperblock();
    resizer::Bitmap nothing;
    if (filter) fat.SetFileFilter(nothing);
    fat.FinishPass(p);
  };
}

resizer::OperationParameters KeepGeometry() {
  resizer::OperationParameters p(0);
  p.DoNotFixGeometry = 1;
  return p;
}

TEST(FatPowerCuts, Format) {
  for (const Variant& variant : Variants()) {
    SCOPED_TRACE(variant.name);
    TestSupport::TempDir dir("fat-cuts");
    PowerCutEdit edit = VolumeEdit("format", variant, dir, [&](resizer::FATProcessor& fat) {
      resizer::OperationParameters p(variant.fat32 ? 14 : 13);
      p.LabelGiven = 1;
      std::memcpy(p.VolumeLabel, u"NEW", 8);
      p.BlockSize = 1;
      fat.CalculateParameters(p, nullptr);
      fat.Format();
    });
    // The FAT32 boot sector lands before its backup.
    const TestSupport::PowerCutReport probe = TestSupport::RunPowerCuts(edit, {FatReader(variant.sectorSize)}, false);
    if (variant.fat32) edit.misreadWindows = {{probe.writes - 1, probe.writes - 1}};
    const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {FatReader(variant.sectorSize)});
    EXPECT_TRUE(report.problems.empty()) << Describe(report);
    EXPECT_EQ(report.Windows(), variant.fat32 ? std::to_string(report.writes - 1) : "none");
  }
}

TEST(FatPowerCuts, FinishPassPatchesGeometry) {
  for (const Variant& variant : Variants()) {
    SCOPED_TRACE(variant.name);
    TestSupport::TempDir dir("fat-cuts");
    resizer::OperationParameters p(0);
    // Hidden sectors: the volume's start less the correction.
    p.ExtPartitionStart = 0u - 2048u;
    PowerCutEdit edit = VolumeEdit("geometry", variant, dir, FinishPass(p, false));
    edit.verify = [](const std::string& image) -> std::string {
      const auto m = Minfo(image);
      if (Number(m, "hidden sectors") != 2048 || Number(m, "heads") != 255 || Number(m, "sectors per track") != 63)
        return "geometry not patched";
      const FsckVerdict v = Fsck(image);
      return v.Clean() ? std::string() : v.Complaints();
    };
    // Sector 0, on FAT32 its backup, then the second FAT from the first.
    if (variant.fat32) edit.misreadWindows = {{1, 1}};
    const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {FatReader(variant.sectorSize)});
    EXPECT_TRUE(report.problems.empty()) << Describe(report);
    EXPECT_EQ(report.writes, variant.fat32 ? 3u : 2u);
  }
}

TEST(FatPowerCuts, FinishPassFilterPass) {
  for (const Variant& variant : Variants()) {
    SCOPED_TRACE(variant.name);
    TestSupport::TempDir dir("fat-cuts");
    PowerCutEdit edit = VolumeEdit("filter pass", variant, dir, FinishPass(KeepGeometry(), true));
    // Between the root directory's rewrite and the last FAT write (and,
    // on FAT32, the free count) fsck.fat sees lost chains.
    const TestSupport::PowerCutReport probe = TestSupport::RunPowerCuts(edit, {FatReader(variant.sectorSize)}, false);
    edit.misreadWindows = {{1, probe.writes - 1}};
    const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {FatReader(variant.sectorSize)});
    EXPECT_TRUE(report.problems.empty()) << Describe(report);
  }
}

TEST(FatPowerCuts, FinishPassMirrorsTheActiveFat) {
  for (const Variant& variant : Variants()) {
    SCOPED_TRACE(variant.name);
    TestSupport::TempDir dir("fat-cuts");
    PowerCutEdit edit = VolumeEdit("mirroring", variant, dir, FinishPass(KeepGeometry(), false));
    // The second FAT loses the end of one chain.
    {
      const uint32_t ss = variant.sectorSize;
      std::vector<uint8_t> boot(ss);
      FILE* f = std::fopen(edit.image.c_str(), "r+b");
      ASSERT_EQ(std::fread(boot.data(), 1, ss, f), ss);
      const uint32_t reserved = Common::GetLE16(boot.data() + 14);
      const uint32_t fatSectors = variant.fat32 ? Common::GetLE32(boot.data() + 36) : Common::GetLE16(boot.data() + 22);
      const uint64_t second = (uint64_t(reserved) + fatSectors) * ss;
      // Entry 3 of a FAT12 copy spans bytes 4 and 5; of a FAT32 one bytes 12-15.
      const uint8_t zero[4] = {0, 0, 0, 0};
      std::fseek(f, static_cast<long>(second + (variant.fat32 ? 12 : 4)), SEEK_SET);
      std::fwrite(zero, 1, variant.fat32 ? 4 : 2, f);
      std::fclose(f);
    }
    ASSERT_FALSE(Fsck(edit.image).Clean());
    const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {FatReader(variant.sectorSize)});
    EXPECT_TRUE(report.problems.empty()) << Describe(report);
    EXPECT_EQ(report.Windows(), "none");
  }
}

}  // namespace
