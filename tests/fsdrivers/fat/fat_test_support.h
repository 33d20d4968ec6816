#pragma once
// FAT images made by mkfs.fat and filled by mtools, a driver over them, and
// a reader of the table and the root directory written from the format
// itself, so that the driver is checked against something other than itself.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "fsdrivers/fat/fat_driver.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace FatTest {

struct DriverReleaser {
  void operator()(FATDriver* d) const noexcept {
    d->AddRef();
    d->Release();
  }
};
using DriverPtr = std::unique_ptr<FATDriver, DriverReleaser>;

// The code of the error `call` throws; 0 when it throws none.
inline uint32_t CodeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Common::Error& e) {
    return e.Code();
  }
  return 0;
}

inline uint32_t NextCacheKey() {
  static uint32_t key = 0x7A790000;
  return ++key;
}

inline uint64_t FileBytes(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// mkfs.fat -C over a fresh sparse file of `kib` KiB.
inline void MakeFat(const std::string& path, const std::vector<std::string>& options, uint64_t kib) {
  std::vector<std::string> argv{"mkfs.fat", "-C"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(path);
  argv.push_back(std::to_string(kib));
  const TestSupport::RunResult r = TestSupport::RunProgram(argv);
  ASSERT_EQ(r.status, 0) << "mkfs.fat: " << r.err;
}

// An mtools command over the image; mtools' own geometry check is off, as
// images made with -C have no partition geometry to match.
inline TestSupport::RunResult Mtools(const std::string& tool, const std::string& image,
                                     const std::vector<std::string>& args) {
  std::vector<std::string> argv{"env", "MTOOLS_SKIP_CHECK=1", "MTOOLS_NO_VFAT=0", tool, "-i", image};
  argv.insert(argv.end(), args.begin(), args.end());
  return TestSupport::RunProgram(argv);
}

inline void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> ReadBytes(const std::string& path, uint64_t offset, uint64_t count) {
  std::vector<uint8_t> out(count);
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(count));
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

inline void PatchBytes(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes) {
  std::fstream io(path, std::ios::binary | std::ios::in | std::ios::out);
  io.seekp(static_cast<std::streamoff>(offset));
  io.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> Pattern(uint64_t size, uint32_t seed) {
  std::vector<uint8_t> out(size);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return out;
}

// The layout as the boot sector states it, read here and not by the driver.
struct Layout {
  uint32_t sector = 0;
  uint32_t spc = 0;
  uint32_t reserved = 0;
  uint32_t fats = 0;
  uint32_t spf = 0;
  uint32_t rootSectors = 0;
  uint32_t rootCluster = 0;
  uint64_t data = 0;
  uint64_t clusters = 0;
  uint32_t bits = 0;  // set by the caller from fsck.fat's words
};

inline Layout ReadLayout(const std::string& image, uint32_t sectorSize) {
  const std::vector<uint8_t> b = ReadBytes(image, 0, 512);
  Layout l;
  l.sector = sectorSize;
  l.spc = b[13];
  l.reserved = Common::GetLE16(&b[14]);
  l.fats = b[16];
  l.spf = Common::GetLE16(&b[22]);
  uint64_t total = Common::GetLE16(&b[19]);
  if (total == 0) total = Common::GetLE32(&b[32]);
  if (l.spf == 0) {
    l.spf = Common::GetLE32(&b[36]);
    l.rootCluster = Common::GetLE32(&b[44]);
  } else {
    l.rootSectors = Common::GetLE16(&b[17]) * 32 / sectorSize;
  }
  l.data = l.reserved + static_cast<uint64_t>(l.fats) * l.spf + l.rootSectors;
  l.clusters = (total - l.data) / l.spc;
  return l;
}

// Entry `c` of FAT copy `copy`, `bits` wide.
inline uint32_t FatEntryOf(const std::vector<uint8_t>& fat, uint32_t bits, uint32_t c) {
  if (bits == 12) {
    const uint16_t pair = Common::GetLE16(&fat[c * 3 / 2]);
    return (c & 1) ? pair >> 4 : pair & 0xFFF;
  }
  if (bits == 16) return Common::GetLE16(&fat[c * 2]);
  return Common::GetLE32(&fat[c * 4]) & 0x0FFFFFFF;
}

inline std::vector<uint8_t> FatCopy(const std::string& image, const Layout& l, uint32_t copy) {
  return ReadBytes(image, (static_cast<uint64_t>(l.reserved) + static_cast<uint64_t>(copy) * l.spf) * l.sector,
                   static_cast<uint64_t>(l.spf) * l.sector);
}

// fsck.fat's view: entry width, data clusters, and used clusters.
struct FsckView {
  int status = -1;
  uint32_t bits = 0;
  uint64_t clusters = 0;
  uint64_t used = 0;
  std::string out;
  // What fsck.fat said with the image's path taken out: a temporary name
  // may hold any of the words looked for.
  std::string said;
};

inline FsckView Fsck(const std::string& image) {
  const TestSupport::RunResult r = TestSupport::RunProgram({"fsck.fat", "-n", "-v", image});
  FsckView v;
  v.status = r.status;
  v.out = r.out + r.err;
  v.said = TestSupport::WithoutPath(v.out, image);
  if (v.out.find("12 bit entries") != std::string::npos) v.bits = 12;
  if (v.out.find("16 bit entries") != std::string::npos) v.bits = 16;
  if (v.out.find("32 bit entries") != std::string::npos) v.bits = 32;
  const size_t dc = v.out.find(" data clusters");
  if (dc != std::string::npos) {
    size_t start = v.out.rfind('\n', dc);
    v.clusters = std::stoull(v.out.substr(start == std::string::npos ? 0 : start + 1, dc));
  }
  const size_t files = v.out.rfind(" files, ");
  if (files != std::string::npos) v.used = std::stoull(v.out.substr(files + 8));
  return v;
}

// The words of fsck.fat's output past its listing of the boot sector that
// name a problem: empty when it found none.
inline std::string FsckComplaints(const FsckView& v) {
  static const char* const kWords[] = {"differ", "Free cluster summary wrong", "lost", "Lost", "Reclaim",
                                       "Bad",    "bad",                        "Contains", "shared",
                                       "Perform changes", "Leaving filesystem unchanged"};
  std::string found;
  for (const char* w : kWords)
    if (v.said.find(w) != std::string::npos) found += std::string(found.empty() ? "" : ", ") + w;
  return found;
}

// What fsck.fat -n may say after a cut: lost clusters, a wrong free count
// and differing FATs; anything else is a fault.
inline std::string FsckAfterCut(const std::string& image) {
  const TestSupport::RunResult r = TestSupport::RunProgram({"fsck.fat", "-n", image});
  std::string bad;
  std::istringstream lines(r.out + r.err);
  std::string line;
  static const char* const kAllowed[] = {"fsck.fat ", "There are differences between boot sector", "FATs differ",
                                         "  Differences encountered", "1) Use first FAT", "2) Use second FAT",
                                         "3) Use", "Reclaimed", "Free cluster summary wrong", "  Auto-correcting",
                                         "Leaving filesystem unchanged", "files,", "Perform changes",
                                         "Checking", "Orphaned", "Unused", "Trying to", "*** Filesystem was changed",
                                         "The changes have not yet been written", "  Reclaiming",
                                         "Found", "unused clusters", "clusters)", "Correct", "Using first FAT",
                                         "?", "1)", "2)", "3)", "4)"};
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    bool ok = false;
    for (const char* a : kAllowed) ok = ok || line.find(a) != std::string::npos;
    if (!ok) bad += line + "; ";
  }
  return bad;
}

inline DriverPtr OpenDriver(TestSupport::FileSimpleDisk& disk, const std::string& image, uint32_t sectorSize) {
  return DriverPtr(new FATDriver(&disk, 0, FileBytes(image) / sectorSize, NextCacheKey()));
}

// The root directory's 32-byte entries, from the format alone.
inline std::vector<std::vector<uint8_t>> RootEntries(const std::string& image, const Layout& l, uint32_t bits) {
  std::vector<std::vector<uint8_t>> out;
  std::vector<std::pair<uint64_t, uint64_t>> extents;
  if (l.rootCluster == 0) {
    extents.emplace_back(l.data - l.rootSectors, l.rootSectors);
  } else {
    const std::vector<uint8_t> fat = FatCopy(image, l, 0);
    uint32_t c = l.rootCluster;
    for (uint64_t n = 0; c >= 2 && c - 2 < l.clusters && n <= l.clusters; ++n) {
      extents.emplace_back(l.data + static_cast<uint64_t>(c - 2) * l.spc, l.spc);
      c = FatEntryOf(fat, bits, c);
    }
  }
  for (const auto& e : extents) {
    const std::vector<uint8_t> bytes = ReadBytes(image, e.first * l.sector, e.second * l.sector);
    for (size_t at = 0; at + 32 <= bytes.size(); at += 32) {
      if (bytes[at] == 0) return out;
      out.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                       bytes.begin() + static_cast<std::ptrdiff_t>(at + 32));
    }
  }
  return out;
}

}  // namespace FatTest
