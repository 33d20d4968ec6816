// The finish pass on a sector-for-sector clone: without a filter only the
// two boot sectors change (read back by ntfsfix and by us), the dirty mark
// lands in $Volume, a filtered pass refuses a log that still has work
// before writing anything, and power cuts at every write of the pass.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "resizer/framework/errors.h"
#include "resizer/operation_parameters.h"
#include "tests/resizer/ntfs/test_ntfs_filter_support.h"
#include "tests/support/power_cut_harness.h"

namespace {

using namespace NtfsFilterSupport;
using resizer::NTFSProcessor;

constexpr uint64_t kVolumeBytes = 16ull << 20;

resizer::OperationParameters FinishParameters(bool dirty, bool keepGeometry, uint32_t hiddenBase) {
  resizer::OperationParameters p(NTFSProcessor::kKind);
  p.MarkDirty = dirty ? 1 : 0;
  p.DoNotFixGeometry = keepGeometry ? 1 : 0;
  p.ExtPartitionStart = hiddenBase;
  return p;
}

// As ntfsinfo (forced) shows the volume flags.
std::string DirtyBit(const std::string& image) {
  const auto fields = Info(image);
  const auto at = fields.find("Volume Flags");
  if (at == fields.end()) return "no volume flags";
  return (std::stoul(at->second, nullptr, 16) & 1) != 0 ? "dirty" : "clean";
}

struct BootFields {
  uint32_t geometry;
  uint32_t hidden;
  uint64_t total;
};

BootFields BootOf(const std::string& image, uint64_t offset = 0) {
  const std::vector<uint8_t> b = ReadBytes(image, offset, 512);
  return {Common::GetLE32(&b[0x18]), Common::GetLE32(&b[0x1C]), Common::GetLE64(&b[0x28])};
}

TEST(NtfsFinishPass, WithoutFilterOnlyTheBootSectorsChange) {
  TestSupport::TempDir dir("corvane-ntfs-finish");
  const std::string image = MakeImage(dir.Path(), "v.img", kVolumeBytes, 512, 4096);
  PutFile(dir.Path(), image, "file", 5000);
  uint64_t fsSize = 0;
  uint32_t geometry = 0;
  uint64_t planned = 0;
  {
    Opened o(image, 512, true);
    o.processor.ReadSuperblock();
    o.processor.ReadControlStructures(0, nullptr);
    fsSize = o.processor.FileSystemSize();
    geometry = o.processor.GetDriveGeometry();
    planned = static_cast<uint64_t>(o.processor.SectorsPerBlock()) * o.processor.BlockCount();
    o.disk.ClearRequests();
    // Hidden sectors: the volume's first sector less the (negated) base.
    o.processor.FinishPass(FinishParameters(false, false, static_cast<uint32_t>(-63)));
    std::vector<std::pair<uint64_t, uint64_t>> writes;
    bool flushed = false;
    for (const auto& q : o.disk.Requests()) {
      if (q.op == Fdisk::DiskOp::Write) writes.emplace_back(q.first, q.count);
      if (q.op == Fdisk::DiskOp::Flush) flushed = true;
    }
    const std::vector<std::pair<uint64_t, uint64_t>> expected = {{0, 1}, {fsSize - 1, 1}};
    EXPECT_EQ(writes, expected);
    EXPECT_TRUE(flushed);
  }
  const BootFields main = BootOf(image);
  EXPECT_EQ(main.hidden, 63u);
  EXPECT_EQ(main.geometry, geometry);
  EXPECT_EQ(main.total, planned);
  EXPECT_EQ(ReadBytes(image, 0, 512), ReadBytes(image, (fsSize - 1) * 512, 512));
  NtfsfixCheck(image);
  EXPECT_EQ(DirtyBit(image), "clean");
  Opened o(image, 512);
  o.processor.ReadSuperblock();
  EXPECT_NO_THROW(o.processor.ReadControlStructures(0, nullptr));

  // Keeping the geometry leaves both fields as they were.
  {
    Opened w(image, 512, true);
    w.processor.ReadSuperblock();
    w.processor.ReadControlStructures(0, nullptr);
    w.processor.FinishPass(FinishParameters(false, true, 0));
  }
  EXPECT_EQ(BootOf(image).hidden, 63u);
}

TEST(NtfsFinishPass, DirtyMarkGoesIntoVolume) {
  TestSupport::TempDir dir("corvane-ntfs-finish");
  const std::string image = MakeImage(dir.Path(), "v.img", kVolumeBytes, 512, 4096);
  EXPECT_EQ(DirtyBit(image), "clean");
  Opened o(image, 512, true);
  o.processor.ReadSuperblock();
  o.processor.ReadControlStructures(0, nullptr);
  o.processor.FinishPass(FinishParameters(true, true, 0));
  EXPECT_EQ(DirtyBit(image), "dirty");
  // ntfs-3g's tools refuse a volume scheduled for a check unless forced.
  const TestSupport::RunResult r = TestSupport::RunProgram({"ntfsls", image});
  EXPECT_NE(r.status, 0);
  EXPECT_NE((r.out + r.err).find("scheduled for check"), std::string::npos) << r.out << r.err;
}

// A log with a client in use: emptying it would lose its transactions.
TEST(NtfsFinishPass, FilteredPassRefusesAnUncleanLogBeforeWriting) {
  TestSupport::TempDir dir("corvane-ntfs-finish");
  const std::string image = MakeImage(dir.Path(), "v.img", kVolumeBytes, 512, 4096);
  PutFile(dir.Path(), image, "file", 5000);
  WriteRestartPage(image, 0, 0);  // a client in use, not clean
  ASSERT_FALSE(HasFatalFailure());
  const std::string before = Sha256(image);
  Opened o(image, 512, true);
  FilterAllBut(o.processor, {});
  EXPECT_THROW(o.processor.FinishPass(FinishParameters(false, false, 0)), resizer::ResizeImpossible);
  EXPECT_EQ(o.Writes(), 0u);
  EXPECT_EQ(Sha256(image), before);
}

// A system record that names an ordinary file as its base would be freed
// with that file: the volume is refused before the first write (the root,
// $Boot and $Extend; the reader itself refuses such a $Bitmap).
TEST(NtfsFinishPass, FilteredPassRefusesASystemRecordBasedOnAFileBeforeWriting) {
  TestSupport::TempDir dir("corvane-ntfs-finish");
  const std::string clean = MakeImage(dir.Path(), "clean.img", kVolumeBytes, 512, 4096);
  PutFile(dir.Path(), clean, "file", 5000);
  ASSERT_FALSE(HasFatalFailure());
  const uint32_t file = static_cast<uint32_t>(NamesToInodes(clean).at("/file"));
  ASSERT_GE(file, 16u);
  const Layout l(clean);
  const uint16_t sequence = Common::GetLE16(&ReadRecord(clean, l, file)[0x10]);
  for (const uint32_t system : {5u, 7u, 11u}) {
    SCOPED_TRACE("record " + std::to_string(system));
    const std::string image = dir.Path() + "/v" + std::to_string(system) + ".img";
    TestSupport::ToolOutput({"cp", "--sparse=always", clean, image});
    std::vector<uint8_t> rec = ReadRecord(image, l, system);
    Common::PutLE64(&rec[0x20], static_cast<uint64_t>(sequence) << 48 | file);
    WriteRecord(image, l, system, rec);
    const std::string before = Sha256(image);
    Opened o(image, 512, true);
    FilterAllBut(o.processor, {file});
    o.disk.ClearRequests();
    EXPECT_THROW(o.processor.FinishPass(FinishParameters(false, false, 0)), resizer::CorruptFileRecord);
    EXPECT_EQ(o.Writes(), 0u);
    EXPECT_EQ(Sha256(image), before);
  }
  // Untouched, the same filter passes and the file is gone.
  {
    Opened o(clean, 512, true);
    FilterAllBut(o.processor, {file});
    EXPECT_NO_THROW(o.processor.FinishPass(FinishParameters(false, false, 0)));
  }
  EXPECT_EQ(NamesToInodes(clean).count("/file"), 0u);
  NtfsfixCheck(clean);
}

// A restart page that cannot be read counts as unclean; a log never used
// (all 0xFF in its first page) is clean, and a filtered pass that keeps
// everything still empties the whole log.
TEST(NtfsFinishPass, FilteredPassEmptiesTheLog) {
  TestSupport::TempDir dir("corvane-ntfs-finish");
  const std::string image = MakeImage(dir.Path(), "v.img", kVolumeBytes, 512, 4096);
  PutFile(dir.Path(), image, "file", 5000);
  {
    const Layout l(image);
    const std::vector<uint32_t> clusters = Clusters(image, 2, 128);
    ASSERT_FALSE(clusters.empty());
    // A restart page that cannot be read.
    std::vector<uint8_t> page(4096, 0);
    std::memcpy(page.data(), "RSTR", 4);
    WriteBytes(image, static_cast<uint64_t>(clusters.front()) * l.clusterBytes, page);
  }
  Opened o(image, 512, true);
  FilterAllBut(o.processor, {});
  EXPECT_THROW(o.processor.FinishPass(FinishParameters(false, true, 0)), resizer::ResizeImpossible);
  {
    const std::vector<uint32_t> clusters = Clusters(image, 2, 128);
    const Layout l(image);
    WriteBytes(image, static_cast<uint64_t>(clusters.front()) * l.clusterBytes, std::vector<uint8_t>(4096, 0xFF));
    std::vector<uint8_t> garbage(4096, 0x5A);
    WriteBytes(image, static_cast<uint64_t>(clusters.front()) * l.clusterBytes + 8192, garbage);
  }
  o.processor.FinishPass(FinishParameters(false, true, 0));
  const std::string log = Cat(image, 2);
  EXPECT_EQ(log, std::string(log.size(), '\xFF'));
  NtfsfixCheck(image);
  CheckBitmaps(image);
}

TestSupport::PartitionSet OurView(const std::string& image) {
  try {
    Opened o(image, 512);
    o.processor.ReadSuperblock();
    o.processor.ReadControlStructures(0, nullptr);
    const BootFields b = BootOf(image);
    return {"hidden=" + std::to_string(b.hidden) + " total=" + std::to_string(b.total),
            "tree=" + std::to_string(ListTree(image).size())};
  } catch (const Common::Error& e) {
    return {"refused: " + TextOf(e)};
  }
}

TestSupport::PartitionSet NtfsfixView(const std::string& image) {
  const TestSupport::RunResult r = TestSupport::RunProgram({"ntfsfix", "-n", image});
  const std::string all = r.out + r.err;
  if (r.status != 0 || all.find("processed successfully") == std::string::npos) return {"refused"};
  return {"accepted", DirtyBit(image)};
}

TEST(NtfsFinishPassPowerCuts, BootSectorsOldOrNewAtEveryCut) {
  TestSupport::TempDir dir("corvane-ntfs-finish");
  const std::string image = MakeImage(dir.Path(), "v.img", kVolumeBytes, 512, 4096);
  TestSupport::PowerCutEdit edit;
  edit.name = "NTFS finish pass, boot sectors";
  edit.image = image;
  edit.writeCache = true;
  // Between the boot sector and its backup ntfsfix finds the two differ.
  edit.misreadWindows = {{0, 1}};
  edit.run = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
    NTFSProcessor p;
    p.SetPlacement(device.get(), 512, 0, FileSize(image) / 512, nullptr, nullptr, nullptr, nullptr);
    try {
      p.ReadSuperblock();
      p.ReadControlStructures(0, nullptr);
      p.FinishPass(FinishParameters(false, false, static_cast<uint32_t>(-2048)));
    } catch (const Common::Error& e) {
      return TextOf(e);
    }
    return "";
  };
  const TestSupport::PowerCutReport report =
      TestSupport::RunPowerCuts(edit, {{"ours", OurView}, {"ntfsfix -n", NtfsfixView}});
  for (const std::string& p : report.problems) ADD_FAILURE() << p;
  EXPECT_EQ(report.writes, 2u);
  EXPECT_EQ(report.Windows(), "1");
  std::cout << edit.name << ": " << report.Writes() << "; misread cuts " << report.Windows() << "\n";
}

// A filtered pass is not restartable: the cuts inside it may leave a
// volume neither reader takes for the old or the new one; they are listed.
TEST(NtfsFinishPassPowerCuts, FilteredPassCutWindows) {
  TestSupport::TempDir dir("corvane-ntfs-finish");
  const std::string image = MakeImage(dir.Path(), "v.img", 8ull << 20, 512, 4096);
  PutFile(dir.Path(), image, "kept", 100);
  PutFile(dir.Path(), image, "gone", 9000);
  uint32_t gone = 0;
  {
    std::istringstream in(TestSupport::ToolOutput({"ntfsls", "-i", image}));
    std::string line;
    while (std::getline(in, line))
      if (line.find("gone") != std::string::npos) gone = static_cast<uint32_t>(std::stoul(line));
  }
  ASSERT_GE(gone, 16u);
  TestSupport::PowerCutEdit edit;
  edit.name = "NTFS finish pass, filtered";
  edit.image = image;
  edit.run = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
    NTFSProcessor p;
    p.SetPlacement(device.get(), 512, 0, FileSize(image) / 512, nullptr, nullptr, nullptr, nullptr);
    try {
      FilterAllBut(p, {gone});
      p.FinishPass(FinishParameters(false, true, 0));
    } catch (const Common::Error& e) {
      return TextOf(e);
    }
    return "";
  };
  edit.verify = [](const std::string& copy) -> std::string {
    const std::set<std::string> tree = ListTree(copy);
    if (tree != std::set<std::string>{"/kept"}) return "the copy lists " + std::to_string(tree.size()) + " names";
    return "";
  };
  // Every cut before the last write may be partial.
  edit.misreadWindows = {{1, 1000}};
  const TestSupport::PowerCutReport report =
      TestSupport::RunPowerCuts(edit, {{"ours", OurView}, {"ntfsfix -n", NtfsfixView}}, false);
  for (const std::string& p : report.problems) ADD_FAILURE() << p;
  EXPECT_GT(report.writes, 2u);
  std::cout << edit.name << ": " << report.Writes() << "; misread cuts " << report.Windows() << "\n";
}

}  // namespace
