// The pass that finishes a written FAT volume: the geometry and hidden
// sectors patched into sector 0, the FAT copies brought in line with the
// active one, and a filter pass that deletes every left-out entry and frees
// its clusters, FAT32's free count included; and power cuts over it and
// over the dirty flag, each prefix a volume fsck.fat and our reader take as
// the old or the new one.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "resizer/fat/fat16_processor.h"
#include "resizer/fat/fat32_processor.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/operation_interface.h"
#include "tests/resizer/fat/fat_test_support.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/scratch_disk.h"

namespace {

using namespace FatTestSupport;

void MakeTree(const std::string& image, const std::string& dir) {
  AddFile(image, dir, "::/FILEA.TXT", 3000, 1);
  AddFile(image, dir, "::/EMPTY.TXT", 0);
  AddDirectory(image, "::/DIR1");
  AddFile(image, dir, "::/DIR1/INNER.BIN", 9000, 2);
  AddFile(image, dir, "::/DIR1/EMPTY2.TXT", 0);
}

// Runs `step` on a processor of `kind` read over `device`; the error's text
// or "".
std::string RunOver(const Fdisk::WiseObject<Fdisk::SimpleDisk>& device, uint32_t kind, const std::string& image,
                    const std::function<void(resizer::FATProcessor&)>& step) {
  resizer::RegisterProcessors();
  std::unique_ptr<resizer::FATProcessor> p(dynamic_cast<resizer::FATProcessor*>(resizer::CreateProcessor(kind)));
  p->SetPlacement(device.get(), 512, 0, FileSize(image) / 512, nullptr, nullptr, nullptr, nullptr);
  try {
    p->ReadSuperblock();
    step(*p);
  } catch (const Common::Error& e) {
    return TextOf(e);
  }
  return std::string();
}

// Success is reported only once a barrier covers every write of the
// finishing pass: the executor's run ends with a flush after the last
// write, whichever steps the pass took.
TEST(FatFinish, ThePassEndsBehindABarrier) {
  const TestSupport::TempDir dir("corvane-fat-finishflush");
  struct Case {
    const char* name;
    std::vector<std::string> options;
    uint32_t kind;
    uint8_t keepGeometry;
    uint8_t dirty;
  };
  const std::vector<Case> cases = {
      {"fat16_mirror_only", {"-F", "16"}, 13, 1, 0},
      {"fat16_geometry_and_mirror", {"-F", "16"}, 13, 0, 0},
      {"fat32_geometry_dirty_and_mirror", {"-F", "32", "-s", "1"}, 14, 0, 1},
      {"fat32_one_fat_dirty", {"-F", "32", "-s", "1", "-f", "1"}, 14, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = MakeImage(dir.Path(), c.name, 64 * kMiB, c.options);
    MakeTree(image, dir.Path());
    resizer::RegisterProcessors();
    TestSupport::FileSimpleDisk disk(image, TestSupport::ScratchDisk(512));
    resizer::PartitionInformation record;
    record.Drive = &disk;
    record.SectorSize = 512;
    record.Size = FileSize(image) / 512;
    record.FSType = c.kind;
    record.CandidateTypes = 1u << 13 | 1u << 14;
    const Common::Error read = resizer::ReadInformation(record);
    ASSERT_FALSE(read.Failed()) << TextOf(read);
    const size_t before = disk.Requests().size();
    resizer::OperationParameters parameters(c.kind);
    parameters.DoNotFixGeometry = c.keepGeometry;
    parameters.MarkDirty = c.dirty;
    const Common::Error e = resizer::Execute(resizer::Flags::kFromRecord | resizer::Flags::kFinishPass, &parameters,
                                             &record, nullptr, nullptr, nullptr);
    ASSERT_FALSE(e.Failed()) << TextOf(e);
    size_t lastWrite = 0;
    size_t lastFlush = 0;
    const auto& requests = disk.Requests();
    for (size_t i = before; i < requests.size(); ++i) {
      if (requests[i].op == Fdisk::DiskOp::Write) lastWrite = i + 1;
      if (requests[i].op == Fdisk::DiskOp::Flush) lastFlush = i + 1;
    }
    EXPECT_NE(lastWrite, 0u) << "the pass wrote nothing";
    EXPECT_GT(lastFlush, lastWrite);
    const FsckSummary fsck = Fsck(image);
    EXPECT_TRUE(fsck.summaryFound) << fsck.output;
  }
}

TEST(FatFinish, TheGeometryAndHiddenSectorsArePatched) {
  const TestSupport::TempDir dir("corvane-fat-geometry");
  struct Case {
    const char* name;
    std::vector<std::string> options;
    uint32_t kind;
  };
  const std::vector<Case> cases = {{"fat16", {"-F", "16"}, 13}, {"fat32", {"-F", "32", "-s", "1"}, 14}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = MakeImage(dir.Path(), c.name, 64 * kMiB, c.options);
    Opened o = Open(image, c.kind, 512, true);
    o->ReadSuperblock();
    resizer::OperationParameters parameters;
    // The correction is kept negated: hidden sectors = start + 100.
    parameters.ExtPartitionStart = static_cast<uint32_t>(-100);
    o->FinishPass(parameters);
    const auto info = Minfo(image);
    EXPECT_EQ(Number(info, "hidden sectors"), 100u);
    EXPECT_EQ(Number(info, "heads"), 255u);
    EXPECT_EQ(Number(info, "sectors per track"), 63u);
    if (c.kind == 14) {
      EXPECT_EQ(ReadBytes(image, 0, 512), ReadBytes(image, 6 * 512, 512));
    }
    const FsckSummary fsck = Fsck(image);
    EXPECT_EQ(fsck.status, 0) << fsck.output;
  }
}

TEST(FatFinish, TheFatCopiesFollowTheActiveOne) {
  const TestSupport::TempDir dir("corvane-fat-mirror");
  struct Case {
    const char* name;
    std::vector<std::string> options;
    uint32_t kind;
    uint64_t writes;
  };
  // Geometry left alone: only the other copy is written.
  const std::vector<Case> cases = {
      {"fat16_two", {"-F", "16"}, 13, 1},
      {"fat12_three", {"-F", "12", "-f", "3"}, 13, 2},
      {"fat16_one", {"-F", "16", "-f", "1"}, 13, 0},
      {"fat32_two", {"-F", "32", "-s", "1"}, 14, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = MakeImage(dir.Path(), c.name, 64 * kMiB, c.options);
    MakeTree(image, dir.Path());
    const Layout l = LayoutOf(image);
    if (l.fats > 1) WriteBytes(image, l.FatOffset(l.fats - 1) + 40, {0x55, 0x55});
    Opened o = Open(image, c.kind, 512, true);
    o->ReadSuperblock();
    resizer::OperationParameters parameters;
    parameters.DoNotFixGeometry = 1;
    o->FinishPass(parameters);
    EXPECT_EQ(Writes(*o.disk) != 0, c.writes != 0);
    for (uint32_t copy = 1; copy < l.fats; ++copy)
      EXPECT_EQ(ReadBytes(image, l.FatOffset(copy), l.sectorsPerFat * 512ull),
                ReadBytes(image, l.FatOffset(0), l.sectorsPerFat * 512ull));
    // fsck.fat checks volumes of one or two FATs only.
    if (l.fats <= 2) {
      const FsckSummary fsck = Fsck(image);
      EXPECT_EQ(fsck.status, 0) << fsck.output;
    }
  }
}

// With an empty filter bitmap nothing that owns clusters stays: files of
// size 0 and the label are all that is left, and the FATs free the rest.
TEST(FatFinish, AnEmptyFilterLeavesOnlyEmptyFilesAndTheLabel) {
  const TestSupport::TempDir dir("corvane-fat-filterpass");
  struct Case {
    const char* name;
    std::vector<std::string> options;
    uint32_t kind;
  };
  const std::vector<Case> cases = {
      {"fat12", {"-F", "12", "-n", "KEPT"}, 13},
      {"fat16", {"-F", "16", "-s", "1", "-n", "KEPT"}, 13},
      {"fat32", {"-F", "32", "-s", "1", "-n", "KEPT"}, 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = MakeImage(dir.Path(), c.name, c.kind == 14 ? 64 * kMiB : 8 * kMiB, c.options);
    MakeTree(image, dir.Path());
    Opened o = Open(image, c.kind, 512, true);
    o->ReadSuperblock();
    resizer::Bitmap nothing;
    nothing.Reset(o->BlockCount());
    o->SetFileFilter(nothing);
    resizer::OperationParameters parameters;
    parameters.DoNotFixGeometry = 1;
    o->FinishPass(parameters);

    const FsckSummary fsck = Fsck(image);
    EXPECT_EQ(fsck.status, 0) << fsck.output;
    // The label and EMPTY.TXT; the root's own cluster on FAT32.
    EXPECT_EQ(fsck.files, 2u);
    EXPECT_EQ(fsck.usedClusters, c.kind == 14 ? 1u : 0u);
    EXPECT_EQ(fsck.output.find("Free cluster summary"), std::string::npos) << fsck.output;
    const std::string listing = TestSupport::ToolOutput({"mdir", "-/", "-a", "-i", image, "::"});
    EXPECT_NE(listing.find("EMPTY    TXT"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("FILEA"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("DIR1"), std::string::npos) << listing;
    EXPECT_EQ(Trimmed(TestSupport::ToolOutput({"fatlabel", image})), "KEPT");
    if (c.kind == 14) {
      // The FS information sector and its copy carry the true free count.
      EXPECT_EQ(GetLE32At(image, 512 + 488), fsck.totalClusters - fsck.usedClusters);
      EXPECT_EQ(GetLE32At(image, 7 * 512 + 488), fsck.totalClusters - fsck.usedClusters);
    }
  }
}

// The dirty bit and our reader's verdict, as one text per volume.
TestSupport::PartitionSet DirtyState(const std::string& image, uint32_t kind, uint32_t offset) {
  Opened o = Open(image, kind);
  const uint32_t code = CodeOf([&] {
    o->ReadSuperblock();
    o->ReadControlStructures(0, nullptr);
  });
  const FsckSummary fsck = Fsck(image);
  const bool dirty = (ReadBytes(image, offset, 1)[0] & 1) != 0;
  return {std::string("dirty=") + (dirty ? "1" : "0") + " read=" + std::to_string(code) +
          " fsck-dirty=" + (fsck.output.find("Dirty bit is set") != std::string::npos ? "1" : "0") +
          " files=" + std::to_string(fsck.files) + " used=" + std::to_string(fsck.usedClusters)};
}

// fsck.fat's verdict on the FAT copies, and the files it finds.
TestSupport::PartitionSet CopiesState(const std::string& image, uint32_t kind) {
  Opened o = Open(image, kind);
  o->ReadSuperblock();
  o->ReadControlStructures(0, nullptr);
  const FsckSummary fsck = Fsck(image);
  return {std::string("differ=") + ((o->ConditionFlags() & resizer::FATProcessor::kFatCopiesDiffer) != 0 ? "1" : "0") +
          " files=" + std::to_string(fsck.files) + " used=" + std::to_string(fsck.usedClusters)};
}

// Sector 0's geometry fields, which the pass patches on their own.
TestSupport::PartitionSet GeometryState(const std::string& image) {
  return {"geometry=" + std::to_string(GetLE32At(image, 24)) + " hidden=" + std::to_string(GetLE32At(image, 28))};
}

TEST(FatFinish, PowerCutsLeaveTheOldOrTheNewVolume) {
  const TestSupport::TempDir dir("corvane-fat-cuts");
  struct Case {
    const char* name;
    std::vector<std::string> options;
    uint32_t kind;
    bool dirtyOnly;
  };
  const std::vector<Case> cases = {
      {"fat16_dirty", {"-F", "16", "-s", "1"}, 13, true},
      {"fat32_dirty", {"-F", "32", "-s", "1"}, 14, true},
      {"fat16_finish", {"-F", "16", "-s", "1"}, 13, false},
      {"fat32_finish", {"-F", "32", "-s", "1"}, 14, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = MakeImage(dir.Path(), c.name, c.kind == 14 ? 40 * kMiB : 8 * kMiB, c.options);
    MakeTree(image, dir.Path());
    const Layout l = LayoutOf(image);
    if (!c.dirtyOnly) WriteBytes(image, l.FatOffset(1) + 2 * 40, {0xFF, 0xFF});
    const uint32_t dirtyOffset = c.kind == 14 ? 65 : 37;
    TestSupport::PowerCutEdit edit;
    edit.name = c.name;
    edit.image = image;
    edit.run = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) {
      return RunOver(device, c.kind, image, [&](resizer::FATProcessor& p) {
        resizer::OperationParameters parameters;
        if (c.dirtyOnly) {
          parameters.MarkDirty = 1;
          p.SetLabel(parameters);
        } else {
          parameters.ExtPartitionStart = static_cast<uint32_t>(-63);
          p.FinishPass(parameters);
        }
      });
    };
    std::vector<TestSupport::PowerCutReader> readers;
    if (c.dirtyOnly)
      readers.push_back({"dirty", [&](const std::string& path) { return DirtyState(path, c.kind, dirtyOffset); }});
    else
      readers = {{"copies", [&](const std::string& path) { return CopiesState(path, c.kind); }},
                 {"geometry", GeometryState}};
    const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, readers, true);
    for (const std::string& p : report.problems) ADD_FAILURE() << p;
    EXPECT_GT(report.writes, 0u);
  }
}

}  // namespace

namespace {

// A label is written to the root directory, then to sector 0 (and on FAT32
// its backup): a cut between them leaves the new label in the root and the
// old one in the boot sector, which each reader sees as one or the other.
TEST(FatFinish, PowerCutsOverALabelLeaveEachCopyOldOrNew) {
  const TestSupport::TempDir dir("corvane-fat-labelcuts");
  struct Case {
    const char* name;
    std::vector<std::string> options;
    uint32_t kind;
    uint32_t labelOffset;
  };
  const std::vector<Case> cases = {
      {"fat16", {"-F", "16", "-s", "1", "-n", "OLD"}, 13, 43},
      {"fat32", {"-F", "32", "-s", "1", "-n", "OLD"}, 14, 71},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = MakeImage(dir.Path(), c.name, c.kind == 14 ? 40 * kMiB : 8 * kMiB, c.options);
    MakeTree(image, dir.Path());
    TestSupport::PowerCutEdit edit;
    edit.name = c.name;
    edit.image = image;
    edit.run = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) {
      return RunOver(device, c.kind, image, [&](resizer::FATProcessor& p) {
        resizer::OperationParameters parameters;
        parameters.LabelGiven = 1;
        const std::u16string text = u"NEWLABEL";
        std::copy(text.begin(), text.end(), parameters.VolumeLabel);
        p.SetLabel(parameters);
      });
    };
    const std::vector<TestSupport::PowerCutReader> readers = {
        {"root label",
         [](const std::string& path) {
           // fatlabel warns first when sector 0 and its backup differ.
           const std::string out = Trimmed(TestSupport::ToolOutput({"fatlabel", path}));
           return TestSupport::PartitionSet{out.substr(out.rfind('\n') + 1)};
         }},
        {"boot sector label",
         [&](const std::string& path) {
           const std::vector<uint8_t> bytes = ReadBytes(path, c.labelOffset, 11);
           return TestSupport::PartitionSet{std::string(bytes.begin(), bytes.end())};
         }},
        {"files",
         [](const std::string& path) {
           const FsckSummary fsck = Fsck(path);
           return TestSupport::PartitionSet{std::to_string(fsck.files) + "/" + std::to_string(fsck.usedClusters)};
         }},
    };
    const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, readers, true);
    for (const std::string& p : report.problems) ADD_FAILURE() << p;
    EXPECT_GT(report.writes, 0u);
  }
}

}  // namespace
