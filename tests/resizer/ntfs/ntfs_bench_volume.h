#pragma once
// The benchmarks' NTFS volume, made once per run: mkntfs with 4 KiB
// clusters, small files in folders of 1000 through wimapply, some real
// bulk through ntfscp, and zero bulk up to the wanted use punched back into
// holes of the image, so the volume is that full while the image stays
// sparse. CORVANE_NTFS_BENCH_GIB sets the volume's size (8 GiB),
// CORVANE_NTFS_BENCH_FILES the small files (20000), CORVANE_NTFS_BENCH_USED
// the percentage used (50).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/process.h"

namespace NtfsBench {

constexpr uint64_t kMiB = 1024 * 1024;

inline uint64_t Setting(const char* name, uint64_t fallback) {
  const char* n = std::getenv(name);
  return n != nullptr ? std::strtoull(n, nullptr, 10) : fallback;
}

inline uint64_t VolumeBytes() { return Setting("CORVANE_NTFS_BENCH_GIB", 8) << 30; }
inline uint32_t FileCount() { return static_cast<uint32_t>(Setting("CORVANE_NTFS_BENCH_FILES", 20000)); }
inline uint64_t UsedPercent() { return Setting("CORVANE_NTFS_BENCH_USED", 50); }

inline uint64_t UsedClusters(const std::string& image) {
  const std::string out = TestSupport::ToolOutput({"ntfsresize", "-f", "-i", image});
  const size_t at = out.find("Space in use");
  if (at == std::string::npos) return 0;
  const size_t colon = out.find(':', at);
  // "Space in use       : N MB (P%)"
  return std::strtoull(out.c_str() + colon + 1, nullptr, 10) * 1000 * 1000 / 4096;
}

// The filled volume, made once; each run works on a sparse copy.
class Volume {
 public:
  static Volume& Get() {
    static Volume volume;
    return volume;
  }
  std::string Fresh(uint64_t fileBytes, uint64_t shift = 0) const {
    const std::string copy = dir_ / "work.img";
    TestSupport::ToolOutput({"rm", "-f", copy});
    if (shift == 0) {
      TestSupport::ToolOutput({"cp", "--sparse=always", path_, copy});
    } else {
      TestSupport::ToolOutput({"truncate", "-s", std::to_string(fileBytes), copy});
      TestSupport::ToolOutput({"dd", "if=" + path_, "of=" + copy, "bs=1M", "seek=" + std::to_string(shift / kMiB),
                               "conv=sparse,notrunc", "status=none"});
    }
    TestSupport::ToolOutput({"truncate", "-s", std::to_string(fileBytes), copy});
    return copy;
  }
  std::string Dir() const { return dir_.Path(); }
  // The volume as made; read it only.
  std::string Path() const { return path_; }
  double UsedPercentMade() const { return usedPercent_; }

 private:
  Volume() {
    const std::string tree = dir_ / "tree";
    const uint32_t files = FileCount();
    for (uint32_t folder = 0; folder * 1000 < files; ++folder) {
      const std::string d = tree + "/folder-" + std::to_string(folder);
      TestSupport::ToolOutput({"mkdir", "-p", d});
      for (uint32_t i = folder * 1000; i < files && i < (folder + 1) * 1000; ++i)
        std::ofstream(d + "/file-with-a-name-" + std::to_string(i) + ".txt") << i;
    }
    TestSupport::ToolOutput({"wimcapture", tree, dir_ / "tree.wim"});
    TestSupport::ToolOutput({"rm", "-rf", tree});
    path_ = dir_ / "volume.img";
    TestSupport::ToolOutput({"truncate", "-s", std::to_string(VolumeBytes()), path_});
    TestSupport::ToolOutput({"mkntfs", "-F", "-Q", "-q", "-c", "4096", path_});
    TestSupport::ToolOutput({"wimapply", dir_ / "tree.wim", path_});
    // Some real bulk that a shrink has to move.
    const std::string bulk = dir_ / "bulk.bin";
    {
      std::ofstream out(bulk, std::ios::binary);
      std::string chunk(1 << 20, 'b');
      for (uint32_t i = 0; i < 256; ++i) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    for (const char* name : {"bulk-1.bin", "bulk-2.bin"})
      TestSupport::ToolOutput({"ntfscp", "-f", path_, bulk, name});
    // Zero bulk up to the wanted use, 1 GiB a file, each punched back into
    // holes of the image once written.
    const uint64_t wanted = VolumeBytes() / 4096 * UsedPercent() / 100;
    const std::string zeros = dir_ / "zeros.bin";
    for (uint32_t n = 0;; ++n) {
      const uint64_t used = UsedClusters(path_);
      if (used + 4096 >= wanted) break;
      const uint64_t bytes = std::min<uint64_t>(1ull << 30, (wanted - used) * 4096 - 8 * kMiB);
      TestSupport::ToolOutput({"rm", "-f", zeros});
      TestSupport::ToolOutput({"truncate", "-s", std::to_string(bytes), zeros});
      TestSupport::ToolOutput({"ntfscp", "-f", path_, zeros, "zeros-" + std::to_string(n) + ".bin"});
      TestSupport::ToolOutput({"fallocate", "--dig-holes", path_});
    }
    TestSupport::ToolOutput({"rm", "-f", zeros, bulk});
    usedPercent_ = static_cast<double>(UsedClusters(path_)) * 4096 * 100 / static_cast<double>(VolumeBytes());
  }
  TestSupport::TempDir dir_{"corvane-ntfs-bench"};
  std::string path_;
  double usedPercent_ = 0;
};

}  // namespace NtfsBench
