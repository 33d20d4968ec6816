// The record pass and the file rebuild over images made by mkntfs and
// filled through wimapply (a file of 200 links, so with an attribute list)
// and interleaved ntfscp writes (a fragmented file). The plan keeps every
// used block in place, so the rebuilt records can be written straight back
// and read by the ntfs-3g tools.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/operation_interface.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "tests/resizer/ntfs/ntfs_plan_support.h"
#include "tests/resizer/ntfs/ntfs_test_support.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace {

using namespace NtfsTestSupport;

constexpr uint32_t kLinks = 200;

class PassProcessor : public resizer::NTFSProcessor {
 public:
  using NTFSProcessor::blockRatio_;
  using NTFSProcessor::clusterGrowth_;
  using NTFSProcessor::fixPassRecords_;
  using NTFSProcessor::keptRecords_;
  using NTFSProcessor::keptRecordsOn_;
  using NTFSProcessor::movedBlocks_;
  using NTFSProcessor::rewriteRecords_;
};

std::string Tool(const std::vector<std::string>& argv, int* status = nullptr) {
  const TestSupport::RunResult r = TestSupport::RunProgram(argv);
  if (status != nullptr) *status = r.status;
  return r.out + r.err;
}

uint32_t InodeOf(const std::string& image, const std::string& path) {
  const std::string out = Tool({"ntfsinfo", "-F", path, image});
  const size_t at = out.find("Dumping Inode ");
  if (at == std::string::npos) return 0;
  return static_cast<uint32_t>(std::stoul(out.substr(at + 14)));
}

uint32_t LinksOf(const std::string& image, const std::string& path) {
  const std::string out = Tool({"ntfsinfo", "-F", path, image});
  const size_t at = out.find("Number of Hard Links:");
  if (at == std::string::npos) return 0;
  return static_cast<uint32_t>(std::stoul(out.substr(at + 21)));
}

std::string CatPath(const std::string& image, const std::string& path) { return Tool({"ntfscat", image, path}); }

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteAt(const std::string& path, uint64_t offset, const uint8_t* bytes, size_t length) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(length));
}

// One image per suite: a 200-link file and a fragmented one.
class NtfsRecordPass : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TestSupport::TempDir("corvane-ntfs-pass");
    const std::string d = dir_->Path();
    master_ = MakeImage(d, "master.img", 16u << 20, 512, 4096);
    const std::string tree = d + "/tree";
    TestSupport::ToolOutput({"mkdir", "-p", tree + "/links"});
    {
      std::ofstream out(tree + "/multi.bin", std::ios::binary);
      for (uint32_t i = 0; i < 30000; ++i) out << static_cast<char>(i * 31 + 7);
    }
    for (uint32_t i = 1; i < kLinks; ++i)
      TestSupport::ToolOutput({"ln", tree + "/multi.bin", tree + "/links/another-rather-long-name-" + std::to_string(i)});
    std::ofstream(tree + "/single.txt") << "one small file";
    TestSupport::ToolOutput({"ln", tree + "/single.txt", tree + "/links/single-link.txt"});
    TestSupport::ToolOutput({"wimcapture", tree, d + "/tree.wim"});
    TestSupport::ToolOutput({"wimapply", d + "/tree.wim", master_});
    // Each write of the growing file ends up after the gap file written
    // before it: one run per round.
    for (uint32_t i = 1; i <= 6; ++i) {
      const std::string a = d + "/a" + std::to_string(i);
      {
        std::ofstream out(a, std::ios::binary);
        for (uint32_t k = 0; k < 4096 * i; ++k) out << static_cast<char>(k * 13 + i);
      }
      TestSupport::ToolOutput({"ntfscp", "-f", master_, a, "frag.bin"});
      PutFile(d, master_, "gap" + std::to_string(i) + ".bin", 4096);
    }
    fragment_ = FileText(d + "/a6");
    multi_ = FileText(tree + "/multi.bin");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // A copy of the image opened as source and destination of a plan that
  // keeps every block in place, the planner run.
  void Open(const std::string& name, uint64_t dStart = 0, uint64_t dSectors = 0) {
    image_ = dir_->Path() + "/" + name;
    TestSupport::ToolOutput({"cp", "--sparse=always", master_, image_});
    const uint64_t sectors = FileSize(image_) / 512;
    if (dSectors == 0) dSectors = sectors;
    if (dStart + dSectors > sectors)
      TestSupport::ToolOutput({"truncate", "-s", std::to_string((dStart + dSectors) * 512), image_});
    disk_ = std::make_unique<TestSupport::FileSimpleDisk>(
        image_, TestSupport::FileSimpleDisk::Options{512, true, false, true});
    s_.SetPlacement(disk_.get(), 512, 0, sectors, nullptr, nullptr, nullptr, nullptr);
    s_.ReadSuperblock();
    s_.ReadControlStructures(0, nullptr);
    d_.SetPlacement(disk_.get(), 512, dStart, dSectors, nullptr, nullptr, nullptr, nullptr);
    d_.CalculateParameters(resizer::OperationParameters(resizer::NTFSProcessor::kKind), &s_);
    s_.LinkDestination(&d_);
    s_.blockRatio_ = 1;
    s_.clusterGrowth_ = 1;
    s_.BuildBlockCounter(1);
    s_.movedBlocks_ = d_.ReqBlocks(0);
    s_.fixPassRecords_.Reset(s_.MftRecordCount());
    marked_.Assign(s_.RewriteRecords());
    s_.PlanIntersection();
  }

  // Writes what the pass queued: record images, list clusters, and the
  // bitmap bits of clusters and records that changed hands.
  void WriteBack(const resizer::Bitmap& mftBefore) {
    alignas(4096) static uint8_t aligned[4096];
    for (const auto* r = s_.PendingRecords().First(); r != nullptr; r = r->next.get()) {
      ASSERT_LE(r->image.size(), sizeof aligned);
      std::copy(r->image.begin(), r->image.end(), aligned);
      s_.WriteMftRecord(aligned, r->number);
    }
    const resizer::Bitmap& mft = s_.MftBitmap();
    std::vector<uint8_t> mftBits(mft.Bytes(), mft.Bytes() + (mft.BitCount() + 7) / 8);
    bool mftChanged = false;
    for (uint32_t i = 0; i < mft.BitCount(); ++i) mftChanged |= mft.Test(i) != mftBefore.Test(i);
    std::vector<std::pair<uint32_t, bool>> clusterBits;
    for (const auto* p = s_.AttrListPatches().First(); p != nullptr; p = p->next.get()) {
      for (uint32_t k = 0; k < p->Total(); ++k) clusterBits.emplace_back(p->clusters[k], k < p->written);
      for (uint32_t k = 0; k < p->written; ++k)
        WriteAt(image_, uint64_t{p->clusters[k]} * 4096, p->data.data() + uint64_t{k} * 4096, 4096);
    }
    disk_.reset();
    if (mftChanged) {
      const std::vector<uint32_t> at = Clusters(image_, 0, 176);
      ASSERT_FALSE(at.empty()) << "the MFT bitmap is resident";
      WriteAt(image_, uint64_t{at[0]} * 4096, mftBits.data(), mftBits.size());
    }
    if (!clusterBits.empty()) {
      const std::vector<uint32_t> bitmap = Clusters(image_, 6, 128);
      for (const auto& b : clusterBits) {
        const uint64_t offset = uint64_t{bitmap[b.first / 32768]} * 4096 + (b.first % 32768) / 8;
        std::vector<uint8_t> byte = ReadBytes(image_, offset, 1);
        const uint8_t bit = static_cast<uint8_t>(1u << (b.first % 8));
        byte[0] = b.second ? (byte[0] | bit) : (byte[0] & ~bit);
        WriteAt(image_, offset, byte.data(), 1);
      }
    }
  }

  void ExpectToolsAccept() {
    int status = 0;
    const std::string fix = Tool({"ntfsfix", "-n", image_}, &status);
    EXPECT_EQ(status, 0) << fix;
    EXPECT_EQ(fix.find("rror"), std::string::npos) << fix;
    EXPECT_EQ(LinksOf(image_, "/multi.bin"), kLinks);
    EXPECT_EQ(LinksOf(image_, "/links/another-rather-long-name-150"), kLinks);
    EXPECT_TRUE(CatPath(image_, "/multi.bin") == multi_);
    EXPECT_TRUE(CatPath(image_, "/links/another-rather-long-name-199") == multi_);
    EXPECT_TRUE(CatPath(image_, "/frag.bin") == fragment_);
    const TreeCounts c = CountTree(image_);
    EXPECT_EQ(c.extraNames, kLinks);
  }

  static TestSupport::TempDir* dir_;
  static std::string master_;
  static std::string fragment_;
  static std::string multi_;
  std::string image_;
  std::unique_ptr<TestSupport::FileSimpleDisk> disk_;
  PassProcessor s_;
  PassProcessor d_;
  resizer::Bitmap marked_;
};

TestSupport::TempDir* NtfsRecordPass::dir_ = nullptr;
std::string NtfsRecordPass::master_;
std::string NtfsRecordPass::fragment_;
std::string NtfsRecordPass::multi_;

TEST_F(NtfsRecordPass, UnchangedRecordsLeaveEveryLaterRewrite) {
  Open("unchanged.img");
  // In place with every block kept: only the system files' records are
  // looked at, and none of the files' records stays marked.
  const uint32_t multi = InodeOf(image_, "/multi.bin");
  const uint32_t frag = InodeOf(image_, "/frag.bin");
  ASSERT_NE(multi, 0u);
  ASSERT_NE(frag, 0u);
  EXPECT_TRUE(marked_.Test(frag));
  EXPECT_NE(s_.GetPlanFields().intersectionEnd, 0u);
  for (uint32_t r = 16; r < s_.MftRecordCount(); ++r) EXPECT_FALSE(s_.RewriteRecords().Test(r)) << r;
  // Every marked record checked: those whose runs keep their clusters are
  // unmarked, nothing is queued.
  s_.rewriteRecords_.Assign(marked_);
  s_.CheckFileRecords(false, nullptr);
  EXPECT_FALSE(s_.RewriteRecords().Test(frag));
  EXPECT_FALSE(s_.RewriteRecords().Test(multi));
  EXPECT_EQ(s_.PendingRecords().Count(), 0u);
  EXPECT_EQ(s_.AttrListPatches().Count(), 0u);
}

TEST_F(NtfsRecordPass, AMovedDestinationChecksEveryMarkedRecord) {
  // One MiB further on: the kept blocks keep their sectors but not their
  // cluster numbers, so every marked record changes and stays marked.
  Open("moved.img", 2048, (16u << 20) / 512);
  const uint32_t frag = InodeOf(image_, "/frag.bin");
  const auto f = s_.GetPlanFields();
  ASSERT_NE(f.intersectionEnd, 0u);
  EXPECT_GE(f.intersectionStart, 256u);
  EXPECT_EQ(d_.GetPlanFields().intersectionStart, f.intersectionStart - 256);
  EXPECT_TRUE(s_.RewriteRecords().Test(frag));
  EXPECT_EQ(d_.StartSector(), 2048u);
}

TEST_F(NtfsRecordPass, ARangeWithoutUsedBlocksGivesNoPlan) {
  // D begins in the last MiB of S, where nothing is used: the MFT's record
  // alone is more than a range of no blocks can hold.
  Open("late.img", (15u << 20) / 512, (16u << 20) / 512);
  const auto f = s_.GetPlanFields();
  EXPECT_EQ(f.intersectionStart, 0u);
  EXPECT_EQ(f.intersectionEnd, 0u);
  EXPECT_EQ(f.movedBlocks, d_.ReqBlocks(0));
  EXPECT_EQ(d_.StartSector(), (15u << 20) / 512);
}

TEST_F(NtfsRecordPass, RebuiltFilesReadBackWhole) {
  Open("rebuilt.img");
  const uint32_t multi = InodeOf(image_, "/multi.bin");
  const uint32_t frag = InodeOf(image_, "/frag.bin");
  resizer::Bitmap mftBefore;
  mftBefore.Assign(s_.MftBitmap());
  resizer::FileRecord record(s_, false);
  std::vector<uint64_t> before;
  record.Load(multi);
  {
    resizer::AttrSet set(record);
    before = s_.CollectFileRecords(set);
  }
  ASSERT_GT(before.size(), 1u);
  for (uint32_t number : {multi, frag}) {
    record.Load(number);
    const uint64_t reference = resizer::NTFSProcessor::MakeRecordReference(record);
    ASSERT_EQ(NtfsPlanSupport::ErrorTextOf([&] { s_.RebuildFile(reference); }), "") << number;
  }
  ASSERT_GE(s_.PendingRecords().Count(), 3u);
  // The base of each file comes first; the 200 names need extension
  // records, the fragmented file fits its base record.
  EXPECT_EQ(s_.PendingRecords().First()->number, multi);
  // Extension records above 15 that stay get the next sequence number, the
  // base keeps its own; new ones come from 24 upwards.
  for (const auto* r = s_.PendingRecords().First(); r != nullptr; r = r->next.get()) {
    const uint16_t sequence = Common::GetLE16(&r->image[0x10]);
    bool old = false;
    for (uint64_t reference : before)
      if (resizer::NTFSProcessor::RecordNumberOf(reference) == r->number) {
        old = true;
        const uint16_t was = static_cast<uint16_t>(reference >> 48);
        EXPECT_EQ(sequence, r->number == multi ? was : static_cast<uint16_t>(was + 1)) << r->number;
      }
    if (!old && r->number != frag) {
      EXPECT_GE(r->number, 24u);
    }
  }
  // A second rebuild of the same file is refused.
  record.Load(multi);
  s_.rewriteRecords_.Set(multi, true);
  EXPECT_EQ(NtfsPlanSupport::ErrorCodeOf([&] { s_.CheckFileRecord(record, nullptr); }), 0x7001Bu);
  WriteBack(mftBefore);
  ExpectToolsAccept();
}

TEST_F(NtfsRecordPass, AnOverflowingLogRecordEndsThePlan) {
  Open("log.img");
  // The log moves behind the kept blocks; with its record full to the
  // last byte the longer runlist does not fit, and the log is never
  // rebuilt.
  resizer::FileRecord record(s_, false);
  record.Load(2);
  uint8_t* b = record.Data();
  const uint32_t free = Common::GetLE32(b + 0x1C) - Common::GetLE32(b + 0x18);
  ASSERT_GE(free, 32u);
  uint8_t* end = b + Common::GetLE32(b + 0x18) - 8;
  uint8_t* filler = record.ResizeAttr(end, free, true);
  Common::PutLE32(filler, 0x100);
  Common::PutLE32(filler + 0x10, free - 24);
  Common::PutLE16(filler + 0x14, 24);
  s_.rewriteRecords_.Set(2, true);
  EXPECT_EQ(NtfsPlanSupport::ErrorCodeOf([&] { s_.CheckFileRecord(record, nullptr); }), 0x70008u);
  EXPECT_EQ(s_.PendingRecords().Count(), 0u);
  // With its own free space the same record is rewritten later.
  resizer::FileRecord plain(s_, false);
  plain.Load(2);
  EXPECT_EQ(NtfsPlanSupport::ErrorCodeOf([&] { s_.CheckFileRecord(plain, nullptr); }), 0u);
  EXPECT_TRUE(s_.RewriteRecords().Test(2));
}

TEST_F(NtfsRecordPass, NamesIntoALeftOutDirectoryGoAndTheListWithThem) {
  Open("filtered.img");
  const uint32_t multi = InodeOf(image_, "/multi.bin");
  const uint32_t single = InodeOf(image_, "/single.txt");
  const uint32_t links = InodeOf(image_, "/links");
  ASSERT_NE(links, 0u);
  // The copy keeps every record but the directory of the links.
  s_.keptRecords_.Assign(s_.MftBitmap());
  s_.keptRecords_.Set(links, false);
  s_.keptRecordsOn_ = 1;
  resizer::Bitmap mftBefore;
  mftBefore.Assign(s_.MftBitmap());

  // A record of resident attributes alone is touched by its name there.
  resizer::FileRecord record(s_, false);
  record.Load(single);
  s_.rewriteRecords_.Set(single, true);
  s_.CheckFileRecord(record, nullptr);
  EXPECT_TRUE(s_.RewriteRecords().Test(single));

  // The 200-link file keeps one name: it fits its base record, loses its
  // list and gives its extension records back.
  record.Load(multi);
  std::vector<uint32_t> extensions;
  {
    resizer::AttrSet set(record);
    for (uint64_t r : s_.CollectFileRecords(set))
      if (resizer::NTFSProcessor::RecordNumberOf(r) != multi) extensions.push_back(resizer::NTFSProcessor::RecordNumberOf(r));
  }
  ASSERT_FALSE(extensions.empty());
  const uint64_t reference = resizer::NTFSProcessor::MakeRecordReference(record);
  ASSERT_EQ(NtfsPlanSupport::ErrorTextOf([&] { s_.RebuildFile(reference); }), "");
  EXPECT_EQ(s_.PendingRecords().Count(), 1 + extensions.size());
  ASSERT_EQ(s_.AttrListPatches().Count(), 1u);
  EXPECT_EQ(s_.AttrListPatches().First()->written, 0u);
  for (uint32_t r : extensions) EXPECT_EQ(s_.MftBitmap().Test(r), r < 16) << r;
  WriteBack(mftBefore);

  int status = 0;
  const std::string fix = Tool({"ntfsfix", "-n", image_}, &status);
  EXPECT_EQ(status, 0) << fix;
  EXPECT_EQ(LinksOf(image_, "/multi.bin"), 1u);
  EXPECT_TRUE(CatPath(image_, "/multi.bin") == multi_);
  const std::string info = Tool({"ntfsinfo", "-F", "/multi.bin", image_});
  EXPECT_EQ(info.find("$ATTRIBUTE_LIST"), std::string::npos);
  const Layout layout(image_);
  for (uint32_t r : extensions)
    if (r >= 16) {
      EXPECT_EQ(Common::GetLE16(&ReadRecord(image_, layout, r)[0x16]) & 1, 0) << r;
    }
}

// A sparse file of 300 data runs between holes, which wimapply spreads
// over extension records, copied onto 512-byte clusters: every run grows
// eightfold, the pieces outgrow their records and the file is rebuilt.
TEST(NtfsRecordPassCopy, RunsThatOutgrowTheirRecordsAreCutAnew) {
  TestSupport::TempDir dir("corvane-ntfs-split");
  const std::string d = dir.Path();
  const std::string image = MakeImage(d, "source.img", 16u << 20, 512, 4096);
  TestSupport::ToolOutput({"mkdir", "-p", d + "/tree"});
  std::string expected;
  {
    std::ofstream out(d + "/tree/sparse.bin", std::ios::binary);
    for (uint32_t i = 0; i < 300; ++i) {
      out.seekp(static_cast<std::streamoff>(i) * 131072);
      const std::string run(4096, static_cast<char>(i * 7 + 1));
      out.write(run.data(), static_cast<std::streamsize>(run.size()));
    }
    out.seekp(300 * 131072 - 1);
    out.put('\0');
  }
  expected = FileText(d + "/tree/sparse.bin");
  TestSupport::ToolOutput({"wimcapture", d + "/tree", d + "/tree.wim"});
  TestSupport::ToolOutput({"wimapply", d + "/tree.wim", image});
  ASSERT_NE(Tool({"ntfsinfo", "-F", "/sparse.bin", image}).find("$ATTRIBUTE_LIST"), std::string::npos);

  const std::string target = d + "/target.img";
  TestSupport::ToolOutput({"truncate", "-s", std::to_string(16u << 20), target});
  {
    TestSupport::FileSimpleDisk sourceDisk(image, {512, true, false, true});
    TestSupport::FileSimpleDisk targetDisk(target, {512, true, false, true});
    resizer::NTFSProcessor source;
    source.SetPlacement(&sourceDisk, 512, 0, (16u << 20) / 512, nullptr, nullptr, nullptr, nullptr);
    source.ReadSuperblock();
    source.ReadControlStructures(0, nullptr);
    resizer::NTFSProcessor destination;
    destination.SetPlacement(&targetDisk, 512, 0, (16u << 20) / 512, nullptr, nullptr, nullptr, nullptr);
    resizer::OperationParameters parameters;
    parameters.BlockSize = 1;
    ASSERT_EQ(NtfsPlanSupport::ErrorTextOf([&] {
                destination.CalculateParameters(parameters, &source);
                destination.Resize(source);
              }),
              "");
    // Rebuilt records went out with the pending writes.
    EXPECT_EQ(source.PendingRecords().Count(), 0u);
  }
  int status = 0;
  const std::string fix = Tool({"ntfsfix", "-n", target}, &status);
  EXPECT_EQ(status, 0) << fix;
  EXPECT_NE(fix.find("processed successfully"), std::string::npos) << fix;
  const std::string check = Tool({"ntfsresize", "--check", "-f", target}, &status);
  EXPECT_EQ(check.find("ERROR"), std::string::npos) << check;
  EXPECT_TRUE(CatPath(target, "/sparse.bin") == expected);
  EXPECT_EQ(Number(Info(target), "Cluster Size"), 512u);
  // The rebuild laid the file out anew: its name moved into the base
  // record, its data in pieces over three records.
  const std::string before = Tool({"ntfsinfo", "-F", "/sparse.bin", image});
  const std::string after = Tool({"ntfsinfo", "-F", "/sparse.bin", target});
  EXPECT_NE(before.find("$FILE_NAME (0x30) from mft record 65"), std::string::npos);
  EXPECT_NE(after.find("$FILE_NAME (0x30) from mft record 64"), std::string::npos);
  size_t pieces = 0;
  for (size_t at = after.find("Dumping attribute $DATA"); at != std::string::npos;
       at = after.find("Dumping attribute $DATA", at + 1))
    ++pieces;
  EXPECT_GE(pieces, 3u);
}

}  // namespace
