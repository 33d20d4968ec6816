#pragma once
// Shared by the filter, finish-pass and index tests: a tree with hard links,
// a file of 200 names (an attribute list, names in extension records), a
// directory whose index has blocks and a page file, put on an image through
// wimapply; the tree as ntfsls lists it; and a checker, written from the
// on-disk format, that the MFT bitmap marks exactly the in-use records and
// the cluster bitmap exactly the clusters their runlists claim.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/resizer/ntfs/ntfs_test_support.h"

namespace NtfsFilterSupport {

using namespace NtfsTestSupport;

constexpr uint32_t kManyNames = 300;

inline std::string ManyName(uint32_t i) { return "a-rather-long-file-name-" + std::to_string(i) + ".txt"; }

// /keep, /keep/sub, /zgone (left out by the tests), /links with 100 names
// of one file whose other 100 names are in /zgone, /keep/t0 with 10 names
// there and 10 in /zgone, /many with 300 files, /pagefile.sys.
inline void FillFilterTree(const std::string& dir, const std::string& image) {
  const std::string t = dir + "/tree";
  TestSupport::ToolOutput({"mkdir", "-p", t + "/keep/sub", t + "/zgone/inner", t + "/links", t + "/many"});
  std::ofstream(t + "/keep/a.txt") << "hello\n";
  std::ofstream(t + "/keep/drop-me.txt") << "dropped\n";
  std::ofstream(t + "/keep/sub/b.txt") << "b\n";
  std::ofstream(t + "/zgone/x.txt") << "x\n";
  std::ofstream(t + "/zgone/inner/y.txt") << "y\n";
  std::ofstream(t + "/pagefile.sys") << "paged\n";
  {
    std::ofstream big(t + "/keep/big.bin", std::ios::binary);
    for (uint32_t i = 0; i < 300000; ++i) big << static_cast<char>(i * 13);
  }
  TestSupport::ToolOutput({"ln", t + "/keep/a.txt", t + "/zgone/a-link.txt"});
  std::ofstream(t + "/links/n000") << "target\n";
  for (uint32_t i = 1; i < 200; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "n%03u", i);
    TestSupport::ToolOutput({"ln", t + "/links/n000", t + (i < 100 ? "/links/" : "/zgone/") + name});
  }
  for (uint32_t i = 0; i < kManyNames; ++i) std::ofstream(t + "/many/" + ManyName(i)) << i << "\n";
  // 20 names: their list may stay in the base record.
  std::ofstream(t + "/keep/t0") << "twenty\n";
  for (uint32_t i = 1; i < 20; ++i)
    TestSupport::ToolOutput({"ln", t + "/keep/t0", t + (i < 10 ? "/keep/t" : "/zgone/t") + std::to_string(i)});
  const std::string wim = dir + "/tree.wim";
  TestSupport::RunResult r = TestSupport::RunProgram({"wimcapture", t, wim});
  ASSERT_EQ(r.status, 0) << r.err;
  r = TestSupport::RunProgram({"wimapply", wim, image});
  ASSERT_EQ(r.status, 0) << r.err;
  // A named stream and a descriptor of our own choosing.
  std::ofstream(dir + "/stream.local") << "stream data\n";
  r = TestSupport::RunProgram({"ntfscp", "-f", "-N", "extra", image, dir + "/stream.local", "/keep/a.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = TestSupport::RunProgram({"ntfssecaudit", image, "600", "/keep/sub/b.txt"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
}

// Path -> descriptor lines, as ntfssecaudit -b collects them.
inline std::map<std::string, std::string> Descriptors(const std::string& image) {
  const TestSupport::RunResult r = TestSupport::RunProgram({"ntfssecaudit", "-b", image, "/"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::map<std::string, std::string> found;
  std::istringstream in(r.out);
  std::string line;
  std::string path;
  while (std::getline(in, line)) {
    if (line.rfind("Directory ", 0) == 0 || line.rfind("File ", 0) == 0) {
      path = line.substr(line.find(' ') + 1);
      found[path];
    } else if (!path.empty() && !line.empty() && line[0] != '#') {
      found[path] += line + "\n";
    }
  }
  return found;
}

// Allocated names -> inode, as fls -r -p lists them.
inline std::map<std::string, uint64_t> NamesToInodes(const std::string& image) {
  std::map<std::string, uint64_t> names;
  std::istringstream in(TestSupport::ToolOutput({"fls", "-r", "-p", image}));
  std::string line;
  while (std::getline(in, line)) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos || line.find('*') < tab) continue;
    const size_t space = line.find(' ');
    if (space == std::string::npos || space > tab) continue;
    names["/" + line.substr(tab + 1)] = std::stoull(line.substr(space + 1));
  }
  return names;
}

// Every path ntfsls -R lists, "/dir/name", without "." and "..".
inline std::set<std::string> ListTree(const std::string& image) {
  const TestSupport::RunResult r = TestSupport::RunProgram({"ntfsls", "-R", image});
  EXPECT_EQ(r.status, 0) << r.err;
  std::set<std::string> paths;
  std::istringstream in(r.out);
  std::string line;
  std::string directory;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line.back() == ':' && line[0] == '/') {
      directory = line.substr(0, line.size() - 1);
      if (directory == "/") directory.clear();
      continue;
    }
    if (line == "." || line == "..") continue;
    paths.insert(directory + "/" + line);
  }
  return paths;
}

inline uint32_t LinkCount(const std::string& image, const std::string& path) {
  const std::string out = TestSupport::ToolOutput({"ntfsinfo", "-F", path, image});
  const size_t at = out.find("Number of Hard Links:");
  if (at == std::string::npos) {
    ADD_FAILURE() << "ntfsinfo showed no link count for " << path;
    return 0;
  }
  return static_cast<uint32_t>(std::stoul(out.substr(at + 21)));
}

inline std::string NtfsfixCheck(const std::string& image) {
  const TestSupport::RunResult r = TestSupport::RunProgram({"ntfsfix", "-n", image});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("processed successfully"), std::string::npos) << r.out;
  return r.out;
}

// The record through the MFT's own runlist (it need not be contiguous),
// with its update sequence undone.
std::vector<uint8_t> MftRecord(const std::string& image, uint32_t inode) {
  const Layout l(image);
  const std::string mft = Cat(image, 0);
  std::vector<uint8_t> rec(mft.begin() + static_cast<std::ptrdiff_t>(inode) * l.recordBytes,
                           mft.begin() + static_cast<std::ptrdiff_t>(inode + 1) * l.recordBytes);
  const uint32_t usa = Common::GetLE16(&rec[4]);
  for (uint32_t i = 1; i <= l.recordBytes / 512; ++i) std::memcpy(&rec[i * 512 - 2], &rec[usa + 2 * i], 2);
  return rec;
}

// Reads the volume, then filters by a bitmap that keeps every record but
// the `excluded` ones.
inline void FilterAllBut(resizer::NTFSProcessor& p, const std::vector<uint32_t>& excluded) {
  p.ReadSuperblock();
  p.ReadControlStructures(0, nullptr);
  resizer::Bitmap kept;
  kept.Reset(p.MftRecordCount());
  kept.SetRange(0, kept.BitCount(), true);
  for (uint32_t r : excluded) kept.Set(r, false);
  p.SetFileFilter(kept);
}

struct BitmapReport {
  std::set<uint32_t> inUse;  // records
  uint32_t clusterCount = 0;
};

// Reads the MFT through ntfscat and checks both bitmaps against the
// records themselves.
// `tailSet`: the bits beyond the last cluster must be set, as a rewritten
// bitmap leaves them.
inline BitmapReport CheckBitmaps(const std::string& image, bool tailSet = true) {
  BitmapReport report;
  const Layout l(image);
  const std::vector<uint8_t> boot = ReadBytes(image, 0, 512);
  const uint64_t totalSectors = Common::GetLE64(&boot[0x28]);
  const uint32_t spc = boot[0x0D];
  report.clusterCount = static_cast<uint32_t>(totalSectors / spc);
  const std::string mft = Cat(image, 0);
  const std::string mftBitmap = Cat(image, 0, "0xB0");
  const std::string clusterBitmap = Cat(image, 6);
  const uint32_t records = static_cast<uint32_t>(mft.size() / l.recordBytes);
  std::vector<uint8_t> claimed(report.clusterCount, 0);
  for (uint32_t r = 0; r < records; ++r) {
    std::vector<uint8_t> rec(mft.begin() + static_cast<std::ptrdiff_t>(r) * l.recordBytes,
                             mft.begin() + static_cast<std::ptrdiff_t>(r + 1) * l.recordBytes);
    const bool marked = r / 8 < mftBitmap.size() && ((static_cast<uint8_t>(mftBitmap[r / 8]) >> (r % 8)) & 1);
    const bool magic = Common::GetLE32(&rec[0]) == 0x454C4946;
    const bool used = magic && (Common::GetLE16(&rec[0x16]) & 1) != 0;
    EXPECT_EQ(marked, used) << "record " << r;
    if (!used) continue;
    report.inUse.insert(r);
    const uint32_t usa = Common::GetLE16(&rec[4]);
    for (uint32_t i = 1; i <= l.recordBytes / 512; ++i) std::memcpy(&rec[i * 512 - 2], &rec[usa + 2 * i], 2);
    for (uint32_t at = Common::GetLE16(&rec[0x14]); at + 16 <= rec.size();) {
      const uint32_t type = Common::GetLE32(&rec[at]);
      const uint32_t length = Common::GetLE32(&rec[at + 4]);
      if (type == 0xFFFFFFFFu || length == 0) break;
      if (rec[at + 8] != 0) {
        int64_t lcn = 0;
        for (uint32_t p = at + Common::GetLE16(&rec[at + 0x20]); p < at + length && rec[p] != 0;) {
          const uint32_t lengthBytes = rec[p] & 15;
          const uint32_t offsetBytes = rec[p] >> 4;
          uint64_t run = 0;
          for (uint32_t k = 0; k < lengthBytes; ++k) run |= static_cast<uint64_t>(rec[p + 1 + k]) << (8 * k);
          int64_t delta = 0;
          for (uint32_t k = 0; k < offsetBytes; ++k) delta |= static_cast<int64_t>(rec[p + 1 + lengthBytes + k]) << (8 * k);
          if (offsetBytes != 0 && (rec[p + lengthBytes + offsetBytes] & 0x80) != 0) delta -= int64_t(1) << (8 * offsetBytes);
          p += 1 + lengthBytes + offsetBytes;
          if (offsetBytes == 0) continue;
          lcn += delta;
          for (uint64_t c = 0; c < run; ++c) {
            const uint64_t cluster = static_cast<uint64_t>(lcn) + c;
            if (cluster >= report.clusterCount) {
              ADD_FAILURE() << "record " << r << " claims cluster " << cluster;
              continue;
            }
            EXPECT_EQ(claimed[cluster], 0) << "cluster " << cluster << " claimed twice";
            claimed[cluster] = 1;
          }
        }
      }
      at += length;
    }
  }
  uint32_t wrong = 0;
  for (uint32_t c = 0; c < report.clusterCount; ++c) {
    const bool bit = (static_cast<uint8_t>(clusterBitmap[c / 8]) >> (c % 8)) & 1;
    // The boot sector's cluster is $Boot's; nothing else is marked unclaimed.
    if (bit != (claimed[c] != 0)) ++wrong;
  }
  EXPECT_EQ(wrong, 0u) << "cluster bits that differ from the runlists";
  for (uint64_t c = report.clusterCount; tailSet && c < clusterBitmap.size() * 8ull; ++c)
    EXPECT_TRUE((static_cast<uint8_t>(clusterBitmap[c / 8]) >> (c % 8)) & 1) << "bit " << c << " beyond the volume";
  return report;
}

}  // namespace NtfsFilterSupport
