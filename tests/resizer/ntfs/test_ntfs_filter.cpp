// A filtered copy: the source's tree walked through a recording filter,
// the result given to the clone's processor, whose finish pass removes what
// was left out. The real tools read the copy: ntfsls lists exactly the kept
// tree, ntfsinfo the lowered link counts, ntfscat the kept data, ntfsfix
// accepts it, and a checker of our own matches both bitmaps to the records.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "resizer/framework/errors.h"
#include "resizer/operation_parameters.h"
#include "tests/fakes/fake_file_filter.h"
#include "tests/resizer/ntfs/test_ntfs_filter_support.h"

namespace {

using namespace NtfsFilterSupport;
using resizer::FileFilter;
using resizer::NTFSProcessor;

constexpr uint64_t kVolumeBytes = 40ull << 20;

struct Geometry {
  uint32_t sectorSize;
  uint32_t clusterSize;
};

class NtfsFilter : public ::testing::TestWithParam<Geometry> {};

// Every third file of /many is left out, /zgone with all below it,
// /keep/drop-me.txt by name, the page file by the exclusion flag.
void LeaveOutTheUsual(TestSupport::RecordingFileFilter& filter) {
  filter.Answer("/zgone", FileFilter::kLeaveOut);
  filter.Answer("/keep/drop-me.txt", FileFilter::kLeaveOut);
  filter.Rule([](const std::string& path) {
    const std::string prefix = "/many/a-rather-long-file-name-";
    if (path.rfind(prefix, 0) != 0) return -1;
    return std::stoi(path.substr(prefix.size())) % 3 == 0 ? static_cast<int>(FileFilter::kLeaveOut) : -1;
  });
}

std::set<std::string> ExpectedTree() {
  std::set<std::string> t = {"/keep", "/keep/a.txt", "/keep/big.bin", "/keep/sub", "/keep/sub/b.txt", "/links",
                             "/many"};
  for (uint32_t i = 0; i < 100; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "/links/n%03u", i);
    t.insert(name);
  }
  for (uint32_t i = 0; i < kManyNames; ++i)
    if (i % 3 != 0) t.insert("/many/" + ManyName(i));
  for (uint32_t i = 0; i < 10; ++i) t.insert("/keep/t" + std::to_string(i));
  return t;
}

TEST_P(NtfsFilter, CopyKeepsExactlyTheChosenTree) {
  const Geometry g = GetParam();
  TestSupport::TempDir dir("corvane-ntfs-filter");
  const std::string source = MakeImage(dir.Path(), "source.img", kVolumeBytes, g.sectorSize, g.clusterSize);
  FillFilterTree(dir.Path(), source);
  ASSERT_FALSE(HasFatalFailure());
  const std::string before = Sha256(source);
  const std::map<std::string, std::string> descriptors = Descriptors(source);
  const std::map<std::string, uint64_t> inodes = NamesToInodes(source);

  resizer::Bitmap kept;
  TestSupport::RecordingFileFilter filter;
  LeaveOutTheUsual(filter);
  {
    Opened o(source, g.sectorSize);
    o.processor.ReadSuperblock();
    o.processor.ReadControlStructures(0, nullptr);
    o.processor.SetBackupFlag(1);
    o.processor.CollectFileInfo(&filter, reinterpret_cast<void*>(uintptr_t{0x5A17}), 0);
    EXPECT_TRUE(o.processor.RecordFilteringOn());
    o.processor.TakeUsedInodeBitmap(kept);
    EXPECT_EQ(o.Writes(), 0u);
  }
  EXPECT_EQ(Sha256(source), before) << "the walk wrote to the source";

  // What the filter was shown: nothing below a left-out directory, no page
  // file, no "." entries, the context, the kinds and link counts.
  for (const auto& s : filter.seen) {
    EXPECT_NE(s.path.rfind("/zgone/", 0), 0u) << s.path;
    EXPECT_EQ(s.context, 0x5A17u);
    EXPECT_NE(s.path.find("/."), s.path.size() - 2) << s.path;
  }
  EXPECT_EQ(filter.Find("/pagefile.sys"), nullptr);
  ASSERT_NE(filter.Find("/keep"), nullptr);
  EXPECT_EQ(filter.Find("/keep")->kind, 128u);
  ASSERT_NE(filter.Find("/keep/a.txt"), nullptr);
  EXPECT_EQ(filter.Find("/keep/a.txt")->kind, 0u);
  EXPECT_EQ(filter.Find("/keep/a.txt")->links, 2u);
  ASSERT_NE(filter.Find("/links/n000"), nullptr);
  EXPECT_EQ(filter.Find("/links/n000")->links, 200u);
  EXPECT_NE(filter.Find("/zgone"), nullptr);

  const std::string copy = dir.Path() + "/copy.img";
  TestSupport::ToolOutput({"cp", "--sparse=always", source, copy});
  {
    Opened o(copy, g.sectorSize, true);
    o.processor.ReadSuperblock();
    o.processor.ReadControlStructures(0, nullptr);
    o.processor.SetFileFilter(kept);
    resizer::OperationParameters p(NTFSProcessor::kKind);
    p.DoNotFixGeometry = 1;
    try {
      o.processor.FinishPass(p);
    } catch (const Common::Error& e) {
      FAIL() << "finish pass: " << std::hex << e.Code() << " " << Common::ToUtf8(e.Text()) << " / "
             << e.Reason().Code() << " " << Common::ToUtf8(e.Reason().Text());
    }
  }
  EXPECT_EQ(ListTree(copy), ExpectedTree());
  EXPECT_EQ(LinkCount(copy, "/keep/a.txt"), 1u);
  EXPECT_EQ(LinkCount(copy, "/links/n000"), 100u);
  EXPECT_EQ(LinkCount(copy, "/links/n099"), 100u);
  EXPECT_EQ(LinkCount(copy, "/keep/t0"), 10u);
  EXPECT_EQ(TestSupport::ToolOutput({"ntfscat", copy, "/keep/t9"}), "twenty\n");
  EXPECT_EQ(TestSupport::ToolOutput({"ntfscat", copy, "/keep/a.txt"}), "hello\n");
  EXPECT_EQ(TestSupport::ToolOutput({"ntfscat", copy, "/links/n042"}), "target\n");
  EXPECT_EQ(TestSupport::ToolOutput({"ntfscat", copy, "/keep/big.bin"}),
            TestSupport::ToolOutput({"ntfscat", source, "/keep/big.bin"}));
  EXPECT_EQ(TestSupport::ToolOutput({"ntfscat", "-n", "extra", copy, "/keep/a.txt"}), "stream data\n");
  // Descriptors and inodes of what stays are those of the source; nothing
  // left out keeps a name.
  const std::set<std::string> tree = ExpectedTree();
  const std::map<std::string, std::string> copyDescriptors = Descriptors(copy);
  for (const std::string& path : tree) {
    ASSERT_EQ(copyDescriptors.count(path), 1u) << path;
    EXPECT_EQ(copyDescriptors.at(path), descriptors.at(path)) << path;
  }
  EXPECT_NE(descriptors.at("/keep/sub/b.txt"), descriptors.at("/keep/a.txt"));
  // fls also reports the entries left in index blocks the rebuilt index no
  // longer uses; the names it gives the kept files are the source's.
  const std::map<std::string, uint64_t> copyInodes = NamesToInodes(copy);
  for (const std::string& path : tree) {
    ASSERT_EQ(copyInodes.count(path), 1u) << path;
    EXPECT_EQ(copyInodes.at(path), inodes.at(path)) << path;
  }
  for (const char* gone : {"/many/a-rather-long-file-name-201.txt", "/zgone/x.txt", "/keep/drop-me.txt"})
    EXPECT_NE(TestSupport::RunProgram({"ntfscat", copy, gone}).status, 0) << gone;
  NtfsfixCheck(copy);
  const BitmapReport report = CheckBitmaps(copy);
  // Every kept record in use before is in use after.
  for (uint32_t r : CheckBitmaps(source, false).inUse)
    if (r < kept.BitCount() && kept.Test(r)) EXPECT_EQ(report.inUse.count(r), 1u) << "kept record " << r << " freed";
  // Every in-use record is a kept one (or an extension of one).
  for (uint32_t r : report.inUse)
    if (r >= 16) {
      const std::vector<uint8_t> rec = MftRecord(copy, r);
      const uint32_t base = static_cast<uint32_t>(Common::GetLE64(&rec[0x20]));
      const uint32_t owner = base != 0 ? base : r;
      EXPECT_TRUE(owner < kept.BitCount() && kept.Test(owner)) << "record " << r;
    }

  // Our reader takes the copy, with the lower counts.
  Opened o(copy, g.sectorSize);
  o.processor.ReadSuperblock();
  EXPECT_NO_THROW(o.processor.ReadControlStructures(0, nullptr));
}

INSTANTIATE_TEST_SUITE_P(Geometries, NtfsFilter,
                         // Index blocks larger than a cluster, smaller than one, and the
                         // larger sector.
                         ::testing::Values(Geometry{512, 512}, Geometry{512, 65536}, Geometry{4096, 4096}),
                         [](const ::testing::TestParamInfo<Geometry>& i) {
                           return "s" + std::to_string(i.param.sectorSize) + "c" + std::to_string(i.param.clusterSize);
                         });

// The table of decisions, over a small tree: what each answer keeps.
TEST(NtfsFilterDecisions, AnswersDecideWhatIsKept) {
  TestSupport::TempDir dir("corvane-ntfs-filter");
  const std::string image = MakeImage(dir.Path(), "image.img", 16ull << 20, 512, 4096);
  const std::string t = dir.Path() + "/t";
  TestSupport::ToolOutput({"mkdir", "-p", t + "/k0/in", t + "/k2/in", t + "/k4empty/in", t + "/k4full/in/deep"});
  for (const char* f : {"/k0/f", "/k0/in/f", "/k2/f", "/k2/in/f", "/k4empty/f", "/k4empty/in/f", "/k4full/f",
                        "/k4full/in/deep/f", "/gone"})
    std::ofstream(t + f) << f;
  ASSERT_EQ(TestSupport::RunProgram({"wimcapture", t, dir.Path() + "/t.wim"}).status, 0);
  ASSERT_EQ(TestSupport::RunProgram({"wimapply", dir.Path() + "/t.wim", image}).status, 0);

  TestSupport::RecordingFileFilter filter;
  filter.Answer("/k0", FileFilter::kKeep);
  filter.Answer("/k2", FileFilter::kKeepAll);
  filter.Answer("/k4empty", FileFilter::kKeepIfAnyBelow);
  filter.Answer("/k4empty/in", FileFilter::kKeepIfAnyBelow);
  filter.Answer("/k4full", FileFilter::kKeepIfAnyBelow);
  filter.Answer("/k4full/in", FileFilter::kKeepIfAnyBelow);
  filter.Answer("/k4full/in/deep", FileFilter::kKeepIfAnyBelow);
  filter.Answer("/gone", FileFilter::kLeaveOut);
  filter.Default(FileFilter::kLeaveOut);
  filter.Rule([](const std::string& path) { return path == "/k4full/in/deep/f" ? 0 : -1; });

  Opened o(image, 512);
  o.processor.ReadSuperblock();
  o.processor.ReadControlStructures(0, nullptr);
  o.processor.CollectFileInfo(&filter, nullptr, 0);
  resizer::Bitmap kept;
  o.processor.TakeUsedInodeBitmap(kept);
  EXPECT_EQ(filter.Find("/k0/f"), nullptr) << "a directory kept without entering is not listed";
  EXPECT_EQ(filter.Find("/k2/f"), nullptr) << "everything below is kept without asking";
  EXPECT_NE(filter.Find("/k4empty/in/f"), nullptr);

  auto keptPath = [&](const std::string& path) {
    const uint64_t id = filter.Find(path) != nullptr ? filter.Find(path)->fileId : 0;
    const uint32_t r = static_cast<uint32_t>(id);
    return id != 0 && r < kept.BitCount() && kept.Test(r);
  };
  EXPECT_TRUE(keptPath("/k0"));
  EXPECT_TRUE(keptPath("/k2"));
  EXPECT_FALSE(keptPath("/k4empty"));
  EXPECT_FALSE(keptPath("/k4empty/in"));
  EXPECT_TRUE(keptPath("/k4full"));
  EXPECT_TRUE(keptPath("/k4full/in"));
  EXPECT_TRUE(keptPath("/k4full/in/deep"));
  EXPECT_TRUE(keptPath("/k4full/in/deep/f"));
  EXPECT_FALSE(keptPath("/k4full/f"));
  EXPECT_FALSE(keptPath("/gone"));
  for (uint32_t r = 0; r < 16; ++r) EXPECT_TRUE(kept.Test(r)) << r;

  // A second walk only offers what the first kept; the exchange left the
  // processor with the caller's former (empty) bitmap.
  EXPECT_TRUE(o.processor.RecordFilteringOn());
  EXPECT_EQ(o.processor.KeptRecords().BitCount(), 0u);
  o.processor.SetFileFilter(kept);
  TestSupport::RecordingFileFilter second;
  o.processor.CollectFileInfo(&second, nullptr, 0);
  EXPECT_EQ(second.Find("/gone"), nullptr);
  EXPECT_EQ(second.Find("/k4empty"), nullptr);
  EXPECT_NE(second.Find("/k4full/in/deep/f"), nullptr);
}

// An answer outside the table cancels the walk and keeps the bitmap.
TEST(NtfsFilterDecisions, AnswerOutOfRangeCancels) {
  TestSupport::TempDir dir("corvane-ntfs-filter");
  const std::string image = MakeImage(dir.Path(), "image.img", 8ull << 20, 512, 4096);
  PutFile(dir.Path(), image, "file", 10);
  for (int32_t answer : {-1, 5}) {
    TestSupport::RecordingFileFilter filter;
    filter.Default(answer);
    Opened o(image, 512);
    o.processor.ReadSuperblock();
    o.processor.ReadControlStructures(0, nullptr);
    EXPECT_THROW(o.processor.CollectFileInfo(&filter, nullptr, 0), resizer::Canceled) << answer;
    EXPECT_FALSE(o.processor.RecordFilteringOn());
  }
}

// Page files in the root and one file by reference, sorted.
TEST(NtfsFilterDecisions, ExcludedFileList) {
  TestSupport::TempDir dir("corvane-ntfs-filter");
  const std::string image = MakeImage(dir.Path(), "image.img", 8ull << 20, 512, 4096);
  PutFile(dir.Path(), image, "pagefile.sys", 10);
  PutFile(dir.Path(), image, "Hiberfil.Sys", 10);
  PutFile(dir.Path(), image, "plain", 10);
  Opened o(image, 512);
  o.processor.ReadSuperblock();
  o.processor.ReadControlStructures(0, nullptr);
  EXPECT_EQ(o.processor.BuildExcludedFileList(), nullptr);
  o.processor.SetBackupFlag(1);
  o.processor.SetBackupValue(NTFSProcessor::MakeFileReference(3, 3));
  auto list = o.processor.BuildExcludedFileList();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->Count(), 3u);
  EXPECT_EQ(NTFSProcessor::RecordNumberOf(list->Get(0)), 3u);
  EXPECT_LT(NTFSProcessor::RecordNumberOf(list->Get(1)), NTFSProcessor::RecordNumberOf(list->Get(2)));
}

}  // namespace

namespace {

// The root's "." entry renamed: an entry that leads back to the root. The
// walk would list the tree again and again; it stops as damage instead.
TEST(NtfsFilterDecisions, DirectoryLoopIsDamage) {
  TestSupport::TempDir dir("corvane-ntfs-filter");
  const std::string image = MakeImage(dir.Path(), "image.img", 8ull << 20, 512, 4096);
  const std::vector<uint32_t> clusters = Clusters(image, 5, 160, "$I30");
  ASSERT_FALSE(clusters.empty());
  bool edited = false;
  for (uint32_t c : clusters) {
    const uint64_t offset = static_cast<uint64_t>(c) * 4096;
    std::vector<uint8_t> block = ReadBytes(image, offset, 4096);
    if (Common::GetLE32(&block[0]) != 0x58444E49) continue;
    const uint32_t usa = Common::GetLE16(&block[4]);
    for (uint32_t k = 1; k <= 8; ++k) std::memcpy(&block[k * 512 - 2], &block[usa + 2 * k], 2);
    for (uint32_t at = 24 + Common::GetLE32(&block[24]); at + 16 < 4096 && !edited;) {
      const uint32_t length = Common::GetLE16(&block[at + 8]);
      if ((Common::GetLE32(&block[at + 12]) & 2) != 0 || length == 0) break;
      if (block[at + 16 + 64] == 1 && Common::GetLE16(&block[at + 16 + 66]) == '.') {
        Common::PutLE16(&block[at + 16 + 66], 'x');
        edited = true;
      }
      at += length;
    }
    if (!edited) continue;
    for (uint32_t k = 1; k <= 8; ++k) {
      std::memcpy(&block[usa + 2 * k], &block[k * 512 - 2], 2);
      std::memcpy(&block[k * 512 - 2], &block[usa], 2);
    }
    WriteBytes(image, offset, block);
    break;
  }
  ASSERT_TRUE(edited) << "no \".\" entry in the root's blocks";
  TestSupport::RecordingFileFilter filter;
  Opened o(image, 512);
  o.processor.ReadSuperblock();
  o.processor.LoadMft();
  EXPECT_THROW(o.processor.CollectFileInfo(&filter, nullptr, 0), resizer::CorruptIndex);
  EXPECT_FALSE(o.processor.RecordFilteringOn());
}

}  // namespace
