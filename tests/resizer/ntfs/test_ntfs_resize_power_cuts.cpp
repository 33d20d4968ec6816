// Power cuts during NTFS resizes. A copy to another image: the source never
// changes, the target reads as nothing we accept until the finished copy.
// In place the writes are held back as the engine holds a data-moving
// change's: at every cut the image holds the old volume whole, or a
// complete record whose replay gives the new one; no cut loses a file, and
// at no cut do we accept a volume that ntfsfix -n rejects.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "resizer/framework/errors.h"
#include "tests/resizer/ntfs/ntfs_test_support.h"
#include "tests/resizer/ntfs/test_ntfs_format_support.h"
#include "tests/support/held_back_run.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/resume_record_catcher.h"

namespace {

using namespace NtfsTestSupport;
using TestSupport::PartitionSet;

constexpr uint64_t kMiB = 1024 * 1024;

std::string Sha256Of(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr), 1);
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 15]);
  }
  return text;
}

bool AcceptedByUs(const std::string& image, uint64_t start, uint64_t sectors) {
  TestSupport::FileSimpleDisk disk(image, 512, false);
  resizer::NTFSProcessor p;
  p.SetPlacement(&disk, 512, start, sectors, nullptr, nullptr, nullptr, nullptr);
  try {
    p.ReadSuperblock();
    p.ReadControlStructures(0, nullptr);
    return true;
  } catch (const Common::Error&) {
    return false;
  }
}

// The root's entries as ntfsls lists them, whatever state the volume is in.
std::vector<std::string> RootEntries(const std::string& image) {
  const TestSupport::RunResult r = TestSupport::RunProgram({"ntfsls", image});
  std::vector<std::string> names;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) names.push_back("/" + line);
  if (r.status != 0) names.push_back("ntfsls failed");
  return names;
}

// One text per volume: ntfsfix's verdict and every file with its bytes'
// digest; nothing when our reader refuses the volume. `disagreements`
// collects volumes we accept and ntfsfix refuses, among the states a cut
// leaves (the harness reads before, after the uncut run, then per cut the
// cut state and the state with the rest landed, which a writer that reads
// back its own writes cannot reproduce); with `everyRead`, among every
// state read. `viewed` 0: the volume is seen as large as its boot sector
// says, the backup boot sector at its end.
TestSupport::PowerCutReader VolumeReader(const std::string& dir, uint64_t start, uint64_t viewed,
                                         std::shared_ptr<std::vector<std::string>> disagreements,
                                         bool everyRead = false) {
  auto calls = std::make_shared<uint64_t>(0);
  return {"our reader, ntfsfix and ntfscat", [=](const std::string& whole) {
            const uint64_t call = (*calls)++;
            const bool cutState = everyRead || call == 1 || (call >= 2 && call % 2 == 0);
            uint64_t sectors = viewed;
            if (sectors == 0) sectors = Common::GetLE64(&ReadBytes(whole, start * 512, 512)[0x28]) + 1;
            PartitionSet set;
            if (!AcceptedByUs(whole, start, sectors)) {
              // A boot sector that names a volume we cannot read: what a
              // cut leaves when the boot sector lands before the rest.
              const std::vector<uint8_t> boot = ReadBytes(whole, start * 512, 512);
              if (std::string(boot.begin() + 3, boot.begin() + 11) == "NTFS    ")
                set.insert("an NTFS boot sector over a volume we refuse, serial " +
                           std::to_string(Common::GetLE64(&boot[0x48])));
              return set;
            }
            // A volume smaller than the view (the new one seen where the
            // old one was) has its backup boot sector elsewhere than
            // ntfsfix looks.
            const std::vector<uint8_t> boot = ReadBytes(whole, start * 512, 512);
            const bool fills = Common::GetLE64(&boot[0x28]) + 2 * boot[0x0D] >= sectors;
            const uint64_t own = sectors;
            const std::string image = dir + "/read.img";
            TestSupport::RunProgram({"rm", "-f", image});
            TestSupport::RunProgram({"truncate", "-s", std::to_string(own * 512), image});
            TestSupport::RunProgram({"dd", "if=" + whole, "of=" + image, "bs=512", "skip=" + std::to_string(start),
                                     "count=" + std::to_string(own), "conv=notrunc,sparse", "status=none"});
            const TestSupport::RunResult fix = TestSupport::RunProgram({"ntfsfix", "-n", image});
            const bool fixOk = fix.status == 0 && fix.out.find("processed successfully") != std::string::npos;
            if (!fixOk && cutState && fills) disagreements->push_back("read " + std::to_string(call) + ": " + fix.out);
            std::string text = std::string("ntfsfix ") + (fixOk ? "accepts" : "refuses") + ", " +
                               std::to_string(Common::GetLE64(&boot[0x28])) + " sectors in clusters of " +
                               std::to_string(boot[0x0D]) + "\n";
            const TestSupport::RunResult info = TestSupport::RunProgram({"ntfsinfo", "-f", "-m", image});
            const size_t size = info.out.find("Volume Size in Clusters:");
            text += size == std::string::npos ? std::string("ntfsinfo reads no size\n")
                                              : info.out.substr(size, info.out.find('\n', size) + 1 - size);
            for (const std::string& path : RootEntries(image)) {
              const TestSupport::RunResult cat = TestSupport::RunProgram({"ntfscat", image, path});
              text += path + " " + std::to_string(cat.status) + " " + std::to_string(cat.out.size()) + " " +
                      Sha256Of(cat.out) + "\n";
            }
            set.insert(text);
            return set;
          }};
}

std::string MakeSource(const std::string& dir, uint64_t bytes, uint32_t cluster = 4096) {
  const std::string image = MakeImage(dir, "source.img", bytes, 512, cluster, "Cut");
  PutFile(dir, image, "large.bin", 300000);
  PutFile(dir, image, "small.txt", 5000);
  return image;
}

// A writer that reads back what it wrote cannot repeat its run once a cut
// has dropped writes; those runs end early or fail, which says nothing
// about the states the cut leaves. The uncut run's failure stays: the
// harness tries no cut after it.
std::string Problems(const TestSupport::PowerCutReport& report) {
  std::string problems;
  for (const std::string& p : report.problems)
    if (p.rfind("cut at ", 0) != 0 ||
        (p.find(": the run failed: ") == std::string::npos && p.find(" uncut") == std::string::npos))
      problems += p + "\n";
  return problems;
}

// `newSpc` 0 keeps the cluster size.
std::string RunResize(Fdisk::SimpleDisk* from, uint64_t fromSectors, Fdisk::SimpleDisk* to, uint64_t toStart,
                      uint64_t toSectors, uint32_t newSpc = 0) {
  resizer::NTFSProcessor in;
  in.SetPlacement(from, 512, 0, fromSectors, nullptr, nullptr, nullptr, nullptr);
  resizer::NTFSProcessor out;
  out.SetPlacement(to, 512, toStart, toSectors, nullptr, nullptr, nullptr, nullptr);
  try {
    in.ReadSuperblock();
    in.ReadControlStructures(0, nullptr);
    resizer::OperationParameters parameters;
    parameters.BlockSize = newSpc;
    out.CalculateParameters(parameters, &in);
    out.Resize(in);
  } catch (const Common::Error& e) {
    return Common::ToUtf8(e.Text());
  }
  return "";
}

// Blank, or holding an older NTFS of its own: its boot sector and backup
// go first, so no cut shows the old boot sector over new metadata. Also
// with clusters growing from 4 KiB to 16 KiB, on a device that caches its
// writes until a flush.
TEST(NtfsResizePowerCuts, CopyToAnotherImage) {
  struct Row {
    bool oldVolume;
    uint32_t newSpc;
    bool writeCache;
  };
  for (const Row& row : {Row{false, 0, false}, Row{true, 0, false}, Row{true, 32, true}}) {
    const bool oldVolume = row.oldVolume;
    SCOPED_TRACE(std::string(oldVolume ? "over an old volume" : "blank target") +
                 (row.newSpc != 0 ? ", larger clusters" : ""));
    const TestSupport::TempDir dir("ntfs-copy-cuts");
    const uint64_t sourceBytes = 8 * kMiB;
    const std::string source = MakeSource(dir.Path(), sourceBytes);
    const std::string sourceSha = Sha256(source);
    const uint64_t targetSectors = 12 * kMiB / 512;
    std::string target = dir / "target.img";
    if (oldVolume) {
      target = MakeImage(dir.Path(), "target.img", targetSectors * 512, 512, 4096, "Old");
      PutFile(dir.Path(), target, "old.bin", 200000);
    } else {
      TestSupport::ToolOutput({"truncate", "-s", std::to_string(targetSectors * 512), target});
    }

    TestSupport::PowerCutEdit edit;
    edit.name = "copy";
    edit.image = target;
    edit.writeCache = row.writeCache;
    edit.run = [source, sourceBytes, targetSectors, row](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) {
      TestSupport::FileSimpleDisk from(source, 512, false);
      return RunResize(&from, sourceBytes / 512, device.get(), 0, targetSectors, row.newSpc);
    };
    auto disagreements = std::make_shared<std::vector<std::string>>();
    const TestSupport::PowerCutReport report =
        TestSupport::RunPowerCuts(edit, {VolumeReader(dir.Path(), 0, targetSectors, disagreements)}, false);
    EXPECT_EQ(Problems(report), "") << report.Writes();
    EXPECT_EQ(report.Windows(), "none");
    EXPECT_TRUE(disagreements->empty()) << disagreements->front();
    EXPECT_EQ(Sha256(source), sourceSha);
  }
}

TEST(NtfsResizePowerCuts, InPlaceNoCutLosesTheVolume) {
  struct Case {
    const char* name;
    uint64_t start;
    uint64_t sectors;
    uint32_t newSpc;
  };
  const uint64_t sectors = 8 * kMiB / 512;
  const std::vector<Case> cases = {{"shrink", 0, 6 * kMiB / 512, 0},
                                   {"move_up_1MiB", 2048, sectors, 0},
                                   {"clusters_4K_to_16K", 0, sectors, 32},
                                   {"clusters_4K_to_8K_one_sector_up", 1, sectors, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TestSupport::TempDir dir("ntfs-inplace-cuts");
    const std::string image = MakeSource(dir.Path(), sectors * 512);
    TestSupport::ToolOutput({"truncate", "-s", std::to_string(12 * kMiB), image});
    TestSupport::ResumeRecordCatcher catcher;
    TestSupport::PowerCutEdit edit;
    edit.name = c.name;
    edit.image = image;
    edit.record = catcher.Record();
    edit.run = [c, sectors, &catcher](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) {
      catcher.Watch(device);
      return TestSupport::RunHeldBack(device, TestSupport::AllBut(*device, 0, sectors),
                                      [&](Fdisk::SimpleDisk& through) {
                                        return RunResize(&through, sectors, &through, c.start, c.sectors, c.newSpc);
                                      });
    };
    auto disagreements = std::make_shared<std::vector<std::string>>();
    // The old volume where it was, the new one where it goes; fresh for
    // each run, as they count their calls.
    auto readers = [&] {
      // Every state the record leaves is a whole volume: each is checked.
      std::vector<TestSupport::PowerCutReader> r = {VolumeReader(dir.Path(), 0, sectors, disagreements, true)};
      if (c.start != 0) r.push_back(VolumeReader(dir.Path(), c.start, c.sectors, disagreements, true));
      return r;
    };
    const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, readers(), false);
    EXPECT_GT(report.writes, 1u);
    EXPECT_EQ(Problems(report), "") << report.Writes();
    EXPECT_EQ(report.Windows(), "none") << report.Writes();
    EXPECT_TRUE(disagreements->empty()) << disagreements->front();
    std::cout << c.name << ": " << report.Writes() << "\n";
  }
}

// The sectors of the unnamed $DATA of record `inode`, from ntfsinfo -v's
// runlist, in clusters of `cluster` bytes: [first, end) per run.
std::vector<std::pair<uint64_t, uint64_t>> DataSectors(const std::string& image, uint32_t inode, uint32_t cluster) {
  const TestSupport::RunResult r =
      TestSupport::RunProgram({"ntfsinfo", "-f", "-v", "-i", std::to_string(inode), image});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  std::istringstream in(r.out);
  bool inRuns = false;
  for (std::string line; std::getline(in, line);) {
    if (line.find("Runlist:") != std::string::npos) {
      inRuns = true;
      continue;
    }
    if (!inRuns) continue;
    std::istringstream fields(line);
    std::string vcn, lcn, length;
    if (!(fields >> vcn >> lcn >> length) || vcn.rfind("0x", 0) != 0) break;
    const uint64_t first = std::stoull(lcn, nullptr, 16) * (cluster / 512);
    runs.emplace_back(first, first + std::stoull(length, nullptr, 16) * (cluster / 512));
  }
  EXPECT_FALSE(runs.empty()) << r.out;
  return runs;
}

// A grow in place that keeps the cluster size leaves every cluster where it
// is and the clean log untouched: no cut loses the volume or a file, on a
// device that caches its writes until a flush (each state read as large as
// it says it is), and no write lands on the log. The bitmap stays in its
// cluster (4 KiB clusters) or needs more: mkntfs leaves no free cluster
// behind it, so it moves to the first free run (512-byte clusters, where
// 8 MiB fill four of them); once moved, free clusters may lie behind it, and
// a second grow extends it there (`first`: the size an uncut grow gave the
// volume before, 0 for none). On a volume filled to its last few free runs
// (`leftFree` clusters, 0 for no filler) none holds the bitmap, which then
// goes just past the old backup boot sector, into the added clusters.
TEST(NtfsResizePowerCuts, GrowInPlaceKeepsTheLogWhereItLies) {
  struct Row {
    const char* name;
    uint32_t cluster;
    uint64_t grown;
    uint64_t first;
    uint64_t leftFree;
    std::vector<std::pair<uint64_t, uint64_t>> bitmapBefore;  // $Bitmap's runs before the cut run, in sectors
    std::vector<std::pair<uint64_t, uint64_t>> bitmapAfter;
  };
  const uint64_t made = 8 * kMiB / 512;
  const std::vector<Row> rows = {
      {"4 KiB clusters", 4096, 12 * kMiB / 512, 0, 0, {{2104, 2112}}, {{2104, 2112}}},
      {"512-byte clusters", 512, 12 * kMiB / 512, 0, 0, {{2101, 2105}}, {{17, 23}}},
      {"512-byte clusters, a larger bitmap", 512, 40 * kMiB / 512, 0, 0, {{2101, 2105}}, {{182, 202}}},
      {"512-byte clusters, grown twice: the bitmap extends behind its moved run", 512, 20 * kMiB / 512,
       12 * kMiB / 512, 0, {{17, 23}}, {{17, 27}}},
      {"512-byte clusters, a full volume: the bitmap runs past the old end", 512, 64 * kMiB / 512, 0, 40,
       {{2101, 2105}}, {{16384, 16416}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const TestSupport::TempDir dir("ntfs-plain-grow-cuts");
    const std::string image = MakeSource(dir.Path(), made * 512, row.cluster);
    const std::vector<std::pair<uint64_t, uint64_t>> log = DataSectors(image, 2, row.cluster);
    uint64_t sectors = made;
    if (row.leftFree != 0) {
      const uint64_t free = std::stoull(NtfsWriterTest::VolumeInfo(image).at("Free Clusters"));
      ASSERT_GT(free, row.leftFree);
      PutFile(dir.Path(), image, "fill.bin", (free - row.leftFree) * row.cluster);
    }
    if (row.first != 0) {
      TestSupport::ToolOutput({"truncate", "-s", std::to_string(row.first * 512), image});
      TestSupport::FileSimpleDisk disk(image, 512, true);
      ASSERT_EQ(RunResize(&disk, sectors, &disk, 0, row.first), "");
      sectors = row.first;
    }
    EXPECT_EQ(DataSectors(image, 6, row.cluster), row.bitmapBefore);
    TestSupport::ToolOutput({"truncate", "-s", std::to_string(row.grown * 512), image});
    TestSupport::ResumeRecordCatcher catcher;
    TestSupport::PowerCutEdit edit;
    edit.name = row.name;
    edit.image = image;
    edit.writeCache = true;
    edit.record = catcher.Record();
    // Where the uncut run put $Bitmap: the branch the row takes.
    std::vector<std::pair<uint64_t, uint64_t>> grownBitmap;
    edit.verify = [&](const std::string& grown) {
      grownBitmap = DataSectors(grown, 6, row.cluster);
      return std::string();
    };
    edit.run = [row, sectors, &catcher](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) {
      catcher.Watch(device);
      return TestSupport::RunHeldBack(device, TestSupport::AllBut(*device, 0, sectors),
                                      [&](Fdisk::SimpleDisk& through) {
                                        return RunResize(&through, sectors, &through, 0, row.grown);
                                      });
    };
    auto disagreements = std::make_shared<std::vector<std::string>>();
    const TestSupport::PowerCutReport report =
        TestSupport::RunPowerCuts(edit, {VolumeReader(dir.Path(), 0, 0, disagreements, true)}, false);
    EXPECT_GT(report.writes, 1u);
    EXPECT_EQ(Problems(report), "") << report.Writes();
    EXPECT_EQ(report.Windows(), "none") << report.Writes();
    EXPECT_TRUE(disagreements->empty()) << disagreements->front();
    for (const std::string& write : report.sectors) {
      const uint64_t first = std::stoull(write.substr(0, write.find('+')));
      const uint64_t end = first + std::stoull(write.substr(write.find('+') + 1));
      for (const auto& run : log) EXPECT_TRUE(end <= run.first || first >= run.second) << "a write on the log: " << write;
    }
    EXPECT_EQ(DataSectors(image, 2, row.cluster), log);
    EXPECT_EQ(grownBitmap, row.bitmapAfter);
    std::cout << row.name << ": " << report.Writes() << "\n";
  }
}

}  // namespace
