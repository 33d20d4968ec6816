// Bad clusters written into an mkntfs image straight from the format: the
// named $Bad stream of record 8 gets a runlist covering a few free
// clusters (sparse elsewhere, as long as the volume) and $Bitmap marks
// them used. ntfsresize must count them; a move over the source's own
// sectors is then refused untouched, and a copy elsewhere leaves them out.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "resizer/framework/errors.h"
#include "tests/resizer/ntfs/ntfs_test_support.h"
#include "tests/support/process.h"

namespace {

using namespace NtfsTestSupport;

// Builds a source volume whose bad clusters are patched in by hand, then resizes it through the
// NTFS processor and judges the result with the ntfs-3g tools. SourceWithBadClusters fills the
// image before MarkBadClusters edits the bitmap and record 8, using AddRun to encode the new
// runlist. The first test checks that prepared source on its own; the other two run a source and a
// destination processor over it and compare hashes, write counts and file contents.
constexpr uint64_t kMiB = 1024 * 1024;

// Little-endian bytes of `v`, as few as hold it with its sign bit clear
// (runlist fields are signed).
std::vector<uint8_t> SignedBytes(int64_t v) {
  std::vector<uint8_t> out;
  for (;;) {
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    const int64_t rest = v >> 8;
    const bool sign = (out.back() & 0x80) != 0;
    // Stops once the remaining bits merely repeat the sign of the last byte. 128 gives 80 and then
    // 00, since a lone 80 would read back as -128; -1 ends after the single byte FF.
    if ((rest == 0 && !sign) || (rest == -1 && sign)) return out;
    v = rest;
  }
}

// Appends one mapping pair: a header byte with the offset's size in the high nibble and the
// length's size in the low one, then the length, then the offset. Length 3 at delta 2048 becomes
// 21 03 00 08. A sparse run has no offset bytes, so its high nibble is 0 and `delta` is ignored.
void AddRun(std::vector<uint8_t>& pairs, uint64_t length, int64_t delta, bool sparse) {
  const std::vector<uint8_t> l = SignedBytes(static_cast<int64_t>(length));
  const std::vector<uint8_t> o = sparse ? std::vector<uint8_t>{} : SignedBytes(delta);
  pairs.push_back(static_cast<uint8_t>(o.size() << 4 | l.size()));
  pairs.insert(pairs.end(), l.begin(), l.end());
  pairs.insert(pairs.end(), o.begin(), o.end());
}

// The clusters of record 6's data, in order.
std::vector<uint32_t> BitmapClusters(const std::string& image) { return Clusters(image, 6, 128); }

// The clusters $Bad maps, from the runlist ntfsinfo prints for it.
std::vector<uint32_t> BadClusters(const std::string& image) {
  const std::string out = TestSupport::ToolOutput({"ntfsinfo", "-f", "-v", "-F", "/$BadClus", image});
  std::vector<uint32_t> bad;
  const size_t named = out.find("'$Bad'");
  EXPECT_NE(named, std::string::npos) << out;
  // Searched from the name onwards, so a runlist printed earlier for another attribute is not
  // taken for this one.
  const size_t runs = out.find("Runlist:", named);
  EXPECT_NE(runs, std::string::npos) << out;
  if (named == std::string::npos || runs == std::string::npos) return bad;
  std::istringstream in(out.substr(out.find('\n', runs) + 1));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string vcn, lcn, length;
    // The first line that is not a row of three fields starting with a hex VCN ends the list.
    if (!(fields >> vcn >> lcn >> length) || vcn.rfind("0x", 0) != 0) break;
    if (lcn == "<HOLE>") continue;
    const uint64_t at = std::stoull(lcn, nullptr, 16);
    for (uint64_t k = 0; k < std::stoull(length, nullptr, 16); ++k) bad.push_back(static_cast<uint32_t>(at + k));
  }
  return bad;
}

// Marks `count` free clusters from about the middle of the volume bad and
// returns the first.
uint64_t MarkBadClusters(const std::string& image, uint32_t count) {
  const Layout l(image);
  const std::vector<uint8_t> boot = ReadBytes(image, 0, 512);
  const uint64_t clusters = Common::GetLE64(&boot[0x28]) * l.sectorSize / l.clusterBytes;
  const std::vector<uint32_t> bitmapClusters = BitmapClusters(image);
  EXPECT_FALSE(bitmapClusters.empty());
  std::string bitmap;
  for (uint32_t c : bitmapClusters) {
    const std::vector<uint8_t> bytes = ReadBytes(image, uint64_t{c} * l.clusterBytes, l.clusterBytes);
    bitmap.append(bytes.begin(), bytes.end());
  }
  // Bit c % 8 of byte c / 8, lowest bit first: cluster 2050 is bit 2 of byte 256.
  auto used = [&](uint64_t c) { return (static_cast<uint8_t>(bitmap[c / 8]) >> (c % 8)) & 1; };
  uint64_t first = clusters / 2;
  // `run` counts the free clusters found from `first` on. A used one restarts the search just
  // behind it: with first = 2048 and 2049 used, run is 1 and first becomes 2050. Running out of
  // volume ends the loop too, which the check below reports.
  for (uint64_t run = 0; run < count && first + count < clusters;) {
    if (used(first + run)) {
      first += run + 1;
      run = 0;
    } else {
      ++run;
    }
  }
  EXPECT_LT(first + count, clusters);
  for (uint64_t c = first; c < first + count; ++c) bitmap[c / 8] = static_cast<char>(bitmap[c / 8] | (1 << (c % 8)));
  // The bitmap was joined cluster by cluster in this order, so slice i goes back to the i-th
  // cluster even when the clusters are not contiguous.
  for (size_t i = 0; i < bitmapClusters.size(); ++i)
    WriteBytes(image, uint64_t{bitmapClusters[i]} * l.clusterBytes,
               std::vector<uint8_t>(bitmap.begin() + i * l.clusterBytes, bitmap.begin() + (i + 1) * l.clusterBytes));

  std::vector<uint8_t> rec = ReadRecord(image, l, 8);
  uint32_t at = 0;
  // Steps from one $DATA attribute to the next by the length at offset 4, as the record may hold
  // an unnamed one as well.
  for (uint32_t from = 0;; from = at + Common::GetLE32(&rec[at + 4])) {
    at = FindAttribute(rec, 0x80, from);
    if (at == 0) {
      ADD_FAILURE() << "record 8 has no $Bad stream";
      return 0;
    }
    // Non-resident, with a name of four UTF-16 units, hence the 8 bytes compared.
    if (rec[at + 8] == 1 && rec[at + 9] == 4 && std::memcmp(&rec[at + Common::GetLE16(&rec[at + 10])], u"$Bad", 8) == 0)
      break;
  }
  // Offset 0x18 holds the highest VCN. The three runs below add up to `clusters` again, so that
  // field stays valid without an edit.
  EXPECT_EQ(Common::GetLE64(&rec[at + 0x18]) + 1, clusters);
  std::vector<uint8_t> pairs;
  AddRun(pairs, first, 0, true);
  // Offsets count from the previous run that has one. This is the only such run, so its delta is
  // the absolute cluster.
  AddRun(pairs, count, static_cast<int64_t>(first), false);
  AddRun(pairs, clusters - first - count, 0, true);
  pairs.push_back(0);
  const uint32_t pairsAt = Common::GetLE16(&rec[at + 0x20]);
  const uint32_t oldLength = Common::GetLE32(&rec[at + 4]);
  // Attribute lengths are multiples of 8: pairs of 11 bytes at offset 72 end at 83 and give 88.
  const uint32_t newLength = (pairsAt + static_cast<uint32_t>(pairs.size()) + 7) / 8 * 8;
  const uint32_t inUse = Common::GetLE32(&rec[0x18]);
  EXPECT_LE(inUse - oldLength + newLength, Common::GetLE32(&rec[0x1C]));
  // Saved before the attribute is rewritten, because a longer runlist would overwrite the
  // attributes behind it.
  std::vector<uint8_t> tail(rec.begin() + at + oldLength, rec.begin() + inUse);
  std::vector<uint8_t> attribute(rec.begin() + at, rec.begin() + at + pairsAt);
  attribute.insert(attribute.end(), pairs.begin(), pairs.end());
  attribute.resize(newLength, 0);
  Common::PutLE32(&attribute[4], newLength);
  std::memcpy(&rec[at], attribute.data(), newLength);
  std::memcpy(&rec[at + newLength], tail.data(), tail.size());
  Common::PutLE32(&rec[0x18], inUse - oldLength + newLength);
  WriteRecord(image, l, 8, rec);
  return first;
}

std::string SourceWithBadClusters(const std::string& dir, uint64_t* first = nullptr) {
  const std::string image = MakeImage(dir, "source.img", 16 * kMiB, 512, 4096);
  FillThroughWim(dir, image, 10);
  PutFile(dir, image, "large.bin", 2 * kMiB);
  // Comes after the files are in place, so the search sees their clusters as used and cannot pick
  // one of them.
  const uint64_t at = MarkBadClusters(image, 3);
  if (first != nullptr) *first = at;
  return image;
}

TEST(NtfsResizeBadClusters, ToolsReadTheMarkedClusters) {
  TestSupport::TempDir dir("ntfs-bad-clusters");
  uint64_t first = 0;
  const std::string image = SourceWithBadClusters(dir.Path(), &first);
  const TestSupport::RunResult info = TestSupport::RunProgram({"ntfsresize", "-f", "-i", image});
  EXPECT_NE((info.out + info.err).find("at least 3 bad sectors"), std::string::npos) << info.out << info.err;
  const std::vector<uint32_t> bad = BadClusters(image);
  EXPECT_EQ(bad, (std::vector<uint32_t>{static_cast<uint32_t>(first), static_cast<uint32_t>(first + 1),
                                        static_cast<uint32_t>(first + 2)}));
  const TestSupport::RunResult fix = TestSupport::RunProgram({"ntfsfix", "-n", image});
  EXPECT_EQ(fix.status, 0) << fix.out << fix.err;
  EXPECT_NE(fix.out.find("processed successfully"), std::string::npos) << fix.out;
}

// A move and an in-place grow both write over the source's own sectors.
TEST(NtfsResizeBadClusters, OverlappingResizeIsRefusedUntouched) {
  struct Case {
    const char* what;
    uint64_t start;  // bytes
    uint64_t extra;  // bytes beyond the source's size
  };
  const Case cases[] = {{"move by 1 MiB", kMiB, 0}, {"grow in place", 0, kMiB}};
  TestSupport::TempDir dir("ntfs-bad-clusters-move");
  const std::string base = SourceWithBadClusters(dir.Path());
  const uint64_t bytes = FileSize(base);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = dir / "moved.img";
    TestSupport::ToolOutput({"cp", "--sparse=always", base, image});
    // Room for either case: the move ends 1 MiB later because it starts there, the growth because
    // it is that much longer. The hash is taken afterwards and covers the added space.
    TestSupport::ToolOutput({"truncate", "-s", std::to_string(bytes + kMiB), image});
    const std::string before = Sha256(image);
    uint32_t code = 0;
    {
      Opened source(image, 512, true, bytes / 512);
      source.processor.ReadSuperblock();
      source.processor.ReadControlStructures(0, nullptr);
      resizer::NTFSProcessor destination;
      // Same disk object as the source, which is what makes the two ranges overlap.
      destination.SetPlacement(&source.disk, 512, c.start / 512, (bytes + c.extra) / 512, nullptr, nullptr, nullptr,
                               nullptr);
      try {
        destination.CalculateParameters(resizer::OperationParameters{}, &source.processor);
        destination.Resize(source.processor);
      } catch (const Common::Error& e) {
        code = e.Code();
      }
      // The hash alone would miss a write that puts back identical bytes.
      EXPECT_EQ(source.Writes(), 0u);
    }
    // `code` is still 0 if nothing was thrown, so a resize that goes through fails here.
    EXPECT_EQ(code, resizer::BadBlocks::kCode);
    EXPECT_EQ(Sha256(image), before);
  }
}

// Off the source's sectors the copy goes ahead; the new volume has no bad
// clusters of its own.
TEST(NtfsResizeBadClusters, CopyElsewhereLeavesThemOut) {
  TestSupport::TempDir dir("ntfs-bad-clusters-copy");
  const std::string image = SourceWithBadClusters(dir.Path());
  const std::string before = Sha256(image);
  const std::string target = dir / "target.img";
  TestSupport::ToolOutput({"truncate", "-s", std::to_string(24 * kMiB), target});
  {
    Opened source(image, 512, true);
    source.processor.ReadSuperblock();
    source.processor.ReadControlStructures(0, nullptr);
    TestSupport::FileSimpleDisk disk(target, {512, true, false, true});
    resizer::NTFSProcessor destination;
    destination.SetPlacement(&disk, 512, 0, 24 * kMiB / 512, nullptr, nullptr, nullptr, nullptr);
    try {
      destination.CalculateParameters(resizer::OperationParameters{}, &source.processor);
      destination.Resize(source.processor);
    } catch (const Common::Error& e) {
      FAIL() << "the copy failed: " << std::hex << e.Code();
    }
    EXPECT_EQ(source.Writes(), 0u);
  }
  EXPECT_EQ(Sha256(image), before);
  const TestSupport::RunResult info = TestSupport::RunProgram({"ntfsresize", "-f", "-i", target});
  EXPECT_EQ(info.status, 0) << info.out << info.err;
  EXPECT_EQ((info.out + info.err).find("bad sector"), std::string::npos) << info.out << info.err;
  // BadClusters also expects a $Bad stream with a runlist, so an empty result means a stream of
  // holes only, not a missing one.
  EXPECT_TRUE(BadClusters(target).empty());
  const TestSupport::RunResult check = TestSupport::RunProgram({"ntfsresize", "--check", "-f", target});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  const TestSupport::RunResult fix = TestSupport::RunProgram({"ntfsfix", "-n", target});
  EXPECT_NE(fix.out.find("processed successfully"), std::string::npos) << fix.out << fix.err;
  // Compared inside EXPECT_TRUE so that a mismatch prints the path instead of the binary contents.
  for (const char* path : {"/d1/big.bin", "/large.bin", "/a.txt"})
    EXPECT_TRUE(TestSupport::ToolOutput({"ntfscat", image, path}) == TestSupport::ToolOutput({"ntfscat", target, path}))
        << path;
}

}  // namespace
