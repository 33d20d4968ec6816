#pragma once
// The NTFS resize end-to-end runs over mkntfs images filled at test time:
// a filled source per geometry, made once per binary, the tools' view of a
// volume's files, and one resize case run against them.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/text.h"
#include "resizer/framework/errors.h"
#include "tests/resizer/ntfs/ntfs_test_support.h"
#include "tests/resizer/ntfs/test_ntfs_filter_support.h"
#include "tests/support/process.h"

namespace NtfsResizeSupport {

using namespace NtfsTestSupport;
using NtfsFilterSupport::LinkCount;
using NtfsFilterSupport::ListTree;

constexpr uint64_t kMiB = 1024 * 1024;

// Path -> bytes of every file, "<dir>" for directories.
using Contents = std::map<std::string, std::string>;

inline Contents ReadContents(const std::string& image) {
  Contents contents;
  for (const std::string& path : ListTree(image)) {
    // The names of the many-linked file share its bytes: read once.
    if (path.rfind("/links/l-", 0) == 0 && path != "/links/l-0") {
      contents[path] = "<link>";
      continue;
    }
    const TestSupport::RunResult r = TestSupport::RunProgram({"ntfscat", image, path});
    contents[path] = r.status == 0 ? r.out : "<dir>";
  }
  contents["/a.txt:extra"] = TestSupport::RunProgram({"ntfscat", "-n", "extra", image, "/a.txt"}).out;
  contents["links of /links/l-0"] = std::to_string(LinkCount(image, "/links/l-0"));
  // Every descriptor, without the line that dates the listing.
  const std::string audit = TestSupport::RunProgram({"ntfssecaudit", "-b", image, "/"}).out;
  std::istringstream in(audit);
  std::string descriptors;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("# Recursive", 0) != 0) descriptors += line + "\n";
  contents["<descriptors>"] = descriptors;
  // The Sleuth Kit's walk: every live name with its file's type and the
  // attribute type (record numbers may change when a file is rebuilt; the
  // name's own type it leaves unknown in index blocks smaller than a
  // cluster).
  std::istringstream walk(TestSupport::RunProgram({"fls", "-r", "-p", image}).out);
  // In name order: the walk's own order follows the index blocks' layout.
  std::set<std::string> lines;
  for (std::string line; std::getline(walk, line);) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos || line.find('*') < tab) continue;
    const size_t dash = line.find('-', 4);
    const size_t second = line.find('-', dash + 1);
    lines.insert(line.substr(2, 2) + line.substr(dash + 1, second - dash - 1) + line.substr(tab) + "\n");
  }
  std::string names;
  for (const std::string& line : lines) names += line;
  contents["<fls>"] = names;
  return contents;
}

// Beyond the shared tree: a file with 200 names (its names need an
// attribute list), a named stream and a descriptor of its own; and
// `smallFiles` files of a few clusters each, their bytes made from their
// number.
inline void FillRich(const std::string& dir, const std::string& image, uint32_t smallFiles = 0) {
  const std::string tree = dir + "/rich";
  TestSupport::ToolOutput({"mkdir", "-p", tree + "/links"});
  if (smallFiles != 0) TestSupport::ToolOutput({"mkdir", "-p", tree + "/small"});
  for (uint32_t i = 0; i < smallFiles; ++i) {
    std::ofstream out(tree + "/small/s-" + std::to_string(i), std::ios::binary);
    for (uint32_t k = 0; k < 1000 + (i * 2654435761u) % 15000; ++k) out << static_cast<char>(k * 13 + i);
  }
  {
    std::ofstream out(tree + "/links/l-0", std::ios::binary);
    for (uint32_t i = 0; i < 20000; ++i) out << static_cast<char>(i * 3 + 1);
  }
  for (uint32_t i = 1; i < 200; ++i)
    TestSupport::ToolOutput({"ln", tree + "/links/l-0", tree + "/links/l-" + std::to_string(i)});
  const std::string wim = dir + "/rich.wim";
  TestSupport::RunResult r = TestSupport::RunProgram({"wimcapture", tree, wim});
  ASSERT_EQ(r.status, 0) << r.err;
  r = TestSupport::RunProgram({"wimapply", wim, image});
  ASSERT_EQ(r.status, 0) << r.err;
}

inline void ExpectSameContents(const Contents& before, const Contents& after, const std::string& what) {
  EXPECT_EQ(before.size(), after.size()) << what;
  for (const auto& entry : before) {
    const auto at = after.find(entry.first);
    if (at == after.end()) {
      ADD_FAILURE() << what << ": " << entry.first << " is gone";
      continue;
    }
    EXPECT_TRUE(at->second == entry.second) << what << ": " << entry.first << " differs"
                                            << (entry.first.front() == '<' ? ":\n" + entry.second + "\nnow\n" + at->second : "");
  }
}

// The tools' verdicts on a volume image: "" when both accept it.
inline std::string ToolsVerdict(const std::string& image) {
  std::string problems;
  TestSupport::RunResult r = TestSupport::RunProgram({"ntfsresize", "--check", "-f", image});
  if (r.status != 0 || r.out.find("ERROR") != std::string::npos) problems += "ntfsresize: " + r.out + r.err;
  r = TestSupport::RunProgram({"ntfsfix", "-n", image});
  if (r.status != 0 || r.out.find("processed successfully") == std::string::npos) problems += "ntfsfix: " + r.out + r.err;
  return problems;
}

// Copies `sectors` from `offset` of `from` into a new image file.
inline std::string Extract(const std::string& from, uint64_t offset, uint64_t bytes, const std::string& to) {
  TestSupport::ToolOutput({"truncate", "-s", std::to_string(bytes), to});
  TestSupport::ToolOutput({"dd", "if=" + from, "of=" + to, "bs=512", "skip=" + std::to_string(offset / 512),
                           "count=" + std::to_string(bytes / 512), "conv=notrunc,sparse", "status=none"});
  return to;
}

// A file of `bytes` whose every byte depends on its place, copied in with
// ntfscp, so that a cluster moved to the wrong place shows.
inline void PutPatterned(const std::string& dir, const std::string& image, const std::string& name, uint64_t bytes) {
  const std::string local = dir + "/" + name + ".local";
  {
    std::ofstream out(local, std::ios::binary);
    std::string chunk(4096, '\0');
    for (uint64_t at = 0; at < bytes; at += chunk.size()) {
      for (size_t k = 0; k < chunk.size(); ++k) chunk[k] = static_cast<char>((at / 4096) * 31 + k * 7 + name.size());
      out.write(chunk.data(), static_cast<std::streamsize>(std::min<uint64_t>(chunk.size(), bytes - at)));
    }
  }
  const TestSupport::RunResult r = TestSupport::RunProgram({"ntfscp", "-f", image, local, name});
  ASSERT_EQ(r.status, 0) << r.err;
  std::remove(local.c_str());
}

// Clusters the volume's bitmap marks used, and the volume's clusters.
inline std::pair<uint64_t, uint64_t> UsedClusters(const std::string& image) {
  const uint64_t clusters = Number(Info(image), "Volume Size in Clusters");
  return {BitCount(Cat(image, 6), clusters), clusters};
}

// Fills the volume to about 95 % with a few large patterned files.
inline void FillNearlyFull(const std::string& dir, const std::string& image) {
  const auto used = UsedClusters(image);
  const uint64_t clusterBytes = Number(Info(image), "Cluster Size");
  const uint64_t wanted = used.second * 95 / 100;
  ASSERT_LT(used.first, wanted);
  // Each file's own records and runs take a little more than its data.
  const uint64_t each = (wanted - used.first) / 3 * clusterBytes - 3 * clusterBytes;
  for (uint32_t i = 0; i < 3; ++i) PutPatterned(dir, image, "full-" + std::to_string(i) + ".bin", each);
  const auto after = UsedClusters(image);
  EXPECT_GE(after.first * 100, after.second * 93) << after.first << " of " << after.second;
  EXPECT_LE(after.first * 100, after.second * 96) << after.first << " of " << after.second;
}

inline void FillSource(const std::string& dir, const std::string& image, uint32_t smallFiles = 0) {
  FillRich(dir, image, smallFiles);
  // wimapply lays a tree into an empty volume only: the rest goes in as
  // files of their own.
  const std::string put = dir + "/put";
  TestSupport::ToolOutput({"mkdir", "-p", put});
  {
    std::ofstream(put + "/a.txt") << "hello";
    std::ofstream(put + "/stream.txt") << "a stream of its own";
  }
  TestSupport::RunResult r = TestSupport::RunProgram({"ntfscp", "-f", image, put + "/a.txt", "a.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = TestSupport::RunProgram({"ntfscp", "-f", "-N", "extra", image, put + "/stream.txt", "a.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = TestSupport::RunProgram({"ntfssecaudit", image, "700", "/a.txt"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
}

constexpr uint64_t sourceBytes = 48 * kMiB;

// One filled source per geometry, made once and copied for each case.
struct Source {
  std::string image;
  Contents contents;
  uint32_t links = 0;
};

// A filled source in `sub`; a near-full one adds many small files and is
// then filled to ~95 %. `extra` adds files of its own before the contents
// are read.
inline Source MakeSource(const std::string& sub, uint32_t sectorSize, uint32_t cluster, bool nearFull,
                         const std::function<void(const std::string& image)>& extra = nullptr) {
  Source s;
  s.image = MakeImage(sub, "source.img", sourceBytes, sectorSize, cluster, "Resized");
  FillSource(sub, s.image, nearFull ? 400 : 0);
  PutFile(sub, s.image, "large.bin", 3 * kMiB + 12345);
  if (nearFull) FillNearlyFull(sub, s.image);
  if (extra) extra(s.image);
  s.contents = ReadContents(s.image);
  s.links = LinkCount(s.image, "/links/l-0");
  return s;
}

inline const Source& SourceFor(uint32_t sectorSize, uint32_t cluster, bool nearFull) {
  static TestSupport::TempDir dir("ntfs-resize-sources");
  static std::map<std::tuple<uint32_t, uint32_t, bool>, Source> sources;
  Source& s = sources[{sectorSize, cluster, nearFull}];
  if (s.image.empty()) {
    const std::string sub =
        dir / (std::to_string(sectorSize) + "-" + std::to_string(cluster) + (nearFull ? "-full" : ""));
    TestSupport::ToolOutput({"mkdir", "-p", sub});
    s = MakeSource(sub, sectorSize, cluster, nearFull);
  }
  return s;
}

// The data move of an in-place growth as the drive saw it: every moved
// block's destination cluster written once, before anything else after
// the move; nothing written over a moved block's source sectors before
// they were read; exact blocks left to their holes.
inline void CheckMoveOrder(resizer::NTFSProcessor& s, TestSupport::FileSimpleDisk& drive) {
  const resizer::NTFSProcessor& d = *s.Destination();
  const uint32_t g = d.SectorsPerBlock() / s.SectorsPerBlock();
  ASSERT_GT(g, 1u);
  const uint64_t sSpc = s.SectorsPerBlock();
  const uint64_t dSpc = d.SectorsPerBlock();
  std::set<uint32_t> moved;
  std::set<uint64_t> sourceSectors;
  for (uint32_t i = 0; i < s.MovedBlockCount(); ++i) {
    uint32_t head = 0xFFFFFFFFu;
    for (uint32_t k = 0; k < g; ++k) {
      const uint32_t value = s.BlockMap().Get(i * g + k);
      if (value < 2) continue;
      const uint32_t cluster = s.RankToCluster(value - 2);
      if (head == 0xFFFFFFFFu) head = cluster;
      for (uint64_t x = 0; x < sSpc; ++x) sourceSectors.insert(s.StartSector() + cluster * sSpc + x);
    }
    ASSERT_NE(head, 0xFFFFFFFFu) << "block " << i << " has no data";
    ASSERT_TRUE(moved.insert(s.RemapBlock(head)).second) << "two blocks share cluster " << s.RemapBlock(head);
  }
  auto exact = [&](uint32_t cluster) {
    return cluster >= s.ExactBase() && cluster - s.ExactBase() < s.ExactBlocks().BitCount() &&
           s.ExactBlocks().Test(cluster - s.ExactBase());
  };
  for (uint32_t c : moved) ASSERT_FALSE(exact(c)) << "moved onto exact cluster " << c;

  std::set<uint64_t> read;
  std::map<uint64_t, uint32_t> writtenInMove;
  uint64_t movedSectorsLeft = moved.size() * dSpc;
  for (const auto& request : drive.Requests()) {
    for (uint64_t x = request.first; x < request.first + request.count; ++x) {
      if (request.op == Fdisk::DiskOp::Read) {
        read.insert(x);
        continue;
      }
      if (request.op != Fdisk::DiskOp::Write) continue;
      ASSERT_TRUE(sourceSectors.count(x) == 0 || read.count(x) == 1) << "sector " << x << " written unread";
      if (movedSectorsLeft == 0) continue;
      // Grown in place: the boot sector's copy at the new end goes first.
      if (x == d.StartSector() + d.FileSystemSize() - 1) continue;
      ASSERT_GE(x, d.StartSector());
      const uint32_t cluster = static_cast<uint32_t>((x - d.StartSector()) / dSpc);
      ASSERT_EQ(moved.count(cluster), 1u) << "sector " << x << " written during the move outside its blocks";
      ASSERT_EQ(++writtenInMove[x], 1u) << "sector " << x << " written twice during the move";
      --movedSectorsLeft;
    }
  }
  EXPECT_EQ(movedSectorsLeft, 0u) << "moved blocks never written";
}

struct Case {
  const char* what;
  uint32_t sectorSize;
  uint32_t cluster;
  uint32_t newSpc;  // 0: keep
  bool secondImage;
  uint64_t destinationStart;  // bytes
  // Destination size in bytes; 0: our minimum, 1: ntfsresize's.
  uint64_t destinationBytes;
  bool nearFull = false;
  // The smallest volume the content allows (the placement's size is the
  // upper bound).
  bool minimize = false;
  // Sees the source and its drive right after the resize; the drive's
  // requests are those of the resize alone.
  std::function<void(resizer::NTFSProcessor& source, TestSupport::FileSimpleDisk& drive)> afterResize;
  // Another source than the shared one of the geometry.
  const Source* source = nullptr;
  // Further checks of the resulting volume image.
  std::function<void(const std::string& result)> checkResult;
  // Paths the tools cannot read on the result; `checkResult` looks at them.
  std::set<std::string> unreadable;
  // Sector positions the caller tracks through the resize (four, or none),
  // given to both sides.
  std::vector<uint64_t> tracked;
};

inline void RunCase(const Case& c) {
  SCOPED_TRACE(c.what);
  TestSupport::TempDir dir("ntfs-resize");
  const Source& base = c.source != nullptr ? *c.source : SourceFor(c.sectorSize, c.cluster, c.nearFull);
  const std::string image = dir / "source.img";
  TestSupport::ToolOutput({"cp", "--sparse=always", base.image, image});
  const Contents& before = base.contents;
  ASSERT_GT(before.size(), 200u);
  ASSERT_EQ(before.at("/a.txt:extra"), "a stream of its own");
  const uint32_t linksBefore = base.links;
  ASSERT_EQ(linksBefore, 200u);

  const std::string target = c.secondImage ? dir / "target.img" : image;
  uint64_t destinationBytes = c.destinationBytes;
  uint64_t resultStart = c.destinationStart;
  // The drive's size is taken when it is opened.
  if (c.secondImage || FileSize(target) < c.destinationStart + destinationBytes)
    TestSupport::ToolOutput({"truncate", "-s", std::to_string(c.destinationStart + destinationBytes), target});
  {
    TestSupport::FileSimpleDisk sourceDisk(image, {c.sectorSize, true, false, true});
    resizer::NTFSProcessor source;
    const uint64_t* tracked = c.tracked.empty() ? nullptr : c.tracked.data();
    source.SetPlacement(&sourceDisk, c.sectorSize, 0, sourceBytes / c.sectorSize, nullptr, nullptr, nullptr,
                        tracked);
    source.ReadSuperblock();
    source.ReadControlStructures(0, nullptr);
    if (destinationBytes == 1) {
      // The smallest size ntfsresize itself offers, rounded up to a sector.
      const std::string out = TestSupport::ToolOutput({"ntfsresize", "-f", "-i", image});
      const size_t at = out.find("You might resize at ");
      ASSERT_NE(at, std::string::npos) << out;
      destinationBytes = (std::stoull(out.substr(at + 20)) + c.sectorSize - 1) / c.sectorSize * c.sectorSize;
    }
    if (destinationBytes == 0) {
      resizer::PartitionInformation info;
      source.GetPartitionInformation(info);
      ASSERT_NE(info.SafeShrinkSize, 0u);
      destinationBytes = info.SafeShrinkSize * c.sectorSize;
    }
    std::unique_ptr<TestSupport::FileSimpleDisk> other;
    if (c.secondImage) other = std::make_unique<TestSupport::FileSimpleDisk>(
                           target, TestSupport::FileSimpleDisk::Options{c.sectorSize, true, false, true});
    resizer::NTFSProcessor destination;
    destination.SetPlacement(c.secondImage ? other.get() : &sourceDisk, c.sectorSize,
                             c.destinationStart / c.sectorSize, destinationBytes / c.sectorSize, nullptr, nullptr,
                             nullptr, tracked);
    resizer::OperationParameters parameters;
    parameters.BlockSize = c.newSpc;
    parameters.MinimizeSize = c.minimize ? 1 : 0;
    sourceDisk.ClearRequests();
    try {
      destination.CalculateParameters(parameters, &source);
      destination.Resize(source);
    } catch (const Common::Error& e) {
      FAIL() << "the resize failed: " << std::hex << e.Code() << " " << Common::ToUtf8(e.Text());
    }
    if (c.afterResize) c.afterResize(source, sourceDisk);
    // A move off the cluster grid slides the volume onto the source's grid.
    resultStart = destination.StartSector() * c.sectorSize;
    destinationBytes = destination.FileSystemSize() * c.sectorSize;
  }
  const std::string result = resultStart == 0 && FileSize(target) == destinationBytes
                                 ? target
                                 : Extract(target, resultStart, destinationBytes, dir / "extracted.img");
  EXPECT_EQ(ToolsVerdict(result), "");
  // Both bitmaps against the records themselves.
  NtfsFilterSupport::CheckBitmaps(result);
  Contents after = ReadContents(result);
  Contents expected = before;
  for (const std::string& path : c.unreadable) {
    expected.erase(path);
    after.erase(path);
  }
  ExpectSameContents(expected, after, c.what);
  EXPECT_EQ(LinkCount(result, "/links/l-0"), linksBefore);
  const auto info = Info(result);
  const uint32_t clusterBytes = c.newSpc != 0 ? c.newSpc * c.sectorSize : c.cluster;
  EXPECT_EQ(Number(info, "Cluster Size"), clusterBytes);
  EXPECT_EQ(Number(info, "Volume Size in Clusters"), (destinationBytes - c.sectorSize) / clusterBytes);
  if (c.checkResult) c.checkResult(result);
}

}  // namespace NtfsResizeSupport
