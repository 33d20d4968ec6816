#pragma once
// Volumes of every kind the host writes files on, made by each kind's own
// tools from a local tree (mkfs.ext2/3 -d, mkfs.fat and mcopy, mkntfs and
// wimapply, xorriso -hfsplus grown by the test's HFS+ editor) in partition
// 1 of a sparse image, and read back and checked with those tools again:
// every file of the volume as the kind's reader takes it out, the real
// checker's complaints (its output read, not only its status) and the
// free bytes it counts.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/hostlibs/host/hfsplus_fork_check.h"
#include "tests/hostlibs/host/host_file_system_tools.h"
#include "tests/resizer/hfsplus/support/hfsplus_checker.h"
#include "tests/resizer/hfsplus/support/hfsplus_edit.h"
#include "tests/support/file_bytes.h"
#include "tests/support/process.h"

namespace FileVolumes {

using TestSupport::RunProgram;
using TestSupport::RunResult;

enum class Kind { kExt2, kExt3, kFat16, kFat32, kNtfs, kHfsPlus };

struct KindRow {
  Kind kind;
  const char* name;
  const char* dosType;
};

inline const KindRow kKinds[] = {{Kind::kExt2, "ext2", "83"},   {Kind::kExt3, "ext3", "83"},
                                 {Kind::kFat16, "fat16", "6"},  {Kind::kFat32, "fat32", "c"},
                                 {Kind::kNtfs, "ntfs", "7"},    {Kind::kHfsPlus, "hfsplus", "af"}};

inline const KindRow& RowOf(Kind kind) {
  for (const KindRow& r : kKinds)
    if (r.kind == kind) return r;
  return kKinds[0];
}

constexpr uint64_t kStart = 2048;
constexpr char kHfsLabel[] = "FILES";

// Relative path -> bytes; a folder is its path with a trailing '/' and no
// bytes.
using Tree = std::map<std::string, std::string>;

inline void WriteTree(const std::string& folder, const Tree& tree) {
  std::filesystem::create_directories(folder);
  for (const auto& [path, bytes] : tree) {
    if (path.back() == '/') {
      std::filesystem::create_directories(folder + "/" + path);
      continue;
    }
    std::filesystem::create_directories(std::filesystem::path(folder + "/" + path).parent_path());
    FILE* f = std::fopen((folder + "/" + path).c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    if (!bytes.empty()) ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
  }
}

inline RunResult Mtool(std::vector<std::string> args) {
  args.insert(args.begin(), {"env", "MTOOLS_SKIP_CHECK=1"});
  return RunProgram(args);
}

// xorriso makes the volume as large as its files and marks its own ISO
// 9660 records inside it as used; the editor frees those and grows the
// volume to `sectors`.
inline void MakeHfsPlus(const std::string& volume, uint64_t sectors, const std::string& folder,
                        const std::string& scratch) {
  const std::string iso = scratch + "/hfs.iso";
  const RunResult made = RunProgram({"bash", "-c",
                                     "set -o pipefail; xorriso -as mkisofs -hfsplus -V " + std::string(kHfsLabel) +
                                         " " + folder + " 2>/dev/null | cp --sparse=always /dev/stdin " + iso});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string map = TestSupport::FileBytes(iso).substr(0, 65536);
  uint64_t offset = 0, length = 0;
  ASSERT_TRUE(HfsChecker::FindApmPartition(std::vector<uint8_t>(map.begin(), map.end()), "Apple_HFS", offset, length));
  ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(sectors * 512), volume}).status, 0);
  ASSERT_EQ(RunProgram({"dd", "if=" + iso, "of=" + volume, "bs=1M", "iflag=skip_bytes,count_bytes",
                        "skip=" + std::to_string(offset), "count=" + std::to_string(length), "conv=sparse,notrunc",
                        "status=none"})
                .status,
            0);
  std::filesystem::remove(iso);
  const std::vector<uint8_t> head = HfsChecker::ReadFile(volume);
  const HfsChecker::Header header = HfsChecker::ParseHeader(head.data() + 1024);
  ASSERT_GT(header.blockSize, 0u);
  {
    HfsChecker::VolumeEditor editor(volume);
    editor.FreeUnowned();
    editor.Grow(static_cast<uint32_t>(sectors * 512 / header.blockSize - header.totalBlocks));
    editor.Save();
  }
  // xorriso locks the volume as a disc's is (the software-lock attribute,
  // bit 15): unlocked in both headers, it is a volume to write on.
  std::fstream file(volume, std::ios::in | std::ios::out | std::ios::binary);
  for (const uint64_t at : {uint64_t{1024}, sectors * 512 - 1024}) {
    uint8_t word[4];
    file.seekg(static_cast<std::streamoff>(at + 4));
    file.read(reinterpret_cast<char*>(word), 4);
    ASSERT_EQ(word[2] & 0x80, 0x80) << "no software lock at " << at;
    word[2] = static_cast<uint8_t>(word[2] & ~0x80);
    file.seekp(static_cast<std::streamoff>(at + 4));
    file.write(reinterpret_cast<const char*>(word), 4);
  }
  ASSERT_TRUE(file.good());
}

// The volume file (`sectors` of 512 bytes) of `kind` holding the files
// below `folder`.
inline void MakeVolume(Kind kind, const std::string& volume, uint64_t sectors, const std::string& folder,
                       const std::string& scratch) {
  std::filesystem::remove(volume);
  if (kind == Kind::kHfsPlus) return MakeHfsPlus(volume, sectors, folder, scratch);
  ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(sectors * 512), volume}).status, 0);
  RunResult r;
  switch (kind) {
    case Kind::kExt2:
    case Kind::kExt3:
      r = RunProgram({kind == Kind::kExt2 ? "mkfs.ext2" : "mkfs.ext3", "-q", "-F", "-d", folder, volume});
      break;
    case Kind::kFat16:
    case Kind::kFat32: {
      // Clusters of one sector: enough of them for FAT32 on a small volume.
      r = RunProgram({"mkfs.fat", "-F", kind == Kind::kFat16 ? "16" : "32", "-s", kind == Kind::kFat16 ? "8" : "1",
                      volume});
      std::vector<std::string> top;
      for (const auto& e : std::filesystem::directory_iterator(folder)) top.push_back(e.path().string());
      if (r.status == 0 && !top.empty()) {
        std::vector<std::string> args = {"mcopy", "-s", "-i", volume};
        args.insert(args.end(), top.begin(), top.end());
        args.push_back("::/");
        r = Mtool(args);
      }
      break;
    }
    case Kind::kNtfs: {
      r = RunProgram({"mkntfs", "-q", "-F", "-f", volume});
      const std::string wim = scratch + "/tree.wim";
      std::filesystem::remove(wim);
      if (r.status == 0) r = RunProgram({"wimcapture", folder, wim, "--no-acls"});
      if (r.status == 0) r = RunProgram({"wimapply", wim, "1", volume});
      std::filesystem::remove(wim);
      break;
    }
    case Kind::kHfsPlus:
      break;
  }
  ASSERT_EQ(r.status, 0) << r.out << r.err;
}

// An image of `imageSectors` whose dos table holds partition 1 from
// kStart, `sectors` long, with a volume of `kind` made from `folder`.
inline void MakeImage(Kind kind, const std::string& image, uint64_t imageSectors, uint64_t sectors,
                      const std::string& folder, const std::string& scratch) {
  std::filesystem::remove(image);
  ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(imageSectors * 512), image}).status, 0);
  const RunResult laid =
      RunProgram({"sfdisk", "-q", image}, "label: dos\nstart=" + std::to_string(kStart) + ", size=" +
                                              std::to_string(sectors) + ", type=" + RowOf(kind).dosType + "\n");
  ASSERT_EQ(laid.status, 0) << laid.err;
  const std::string volume = scratch + "/made.img";
  MakeVolume(kind, volume, sectors, folder, scratch);
  if (::testing::Test::HasFatalFailure()) return;
  HostTest::PutVolume(image, volume, kStart);
  std::filesystem::remove(volume);
}

// What the kind's real checker finds wrong with the volume file; empty
// for a sound one.
inline std::string Complaints(Kind kind, const std::string& volume) {
  switch (kind) {
    case Kind::kExt2:
    case Kind::kExt3: {
      const RunResult r = RunProgram({"e2fsck", "-fn", volume});
      // Clean: every pass ran, the summary line came, nothing was asked.
      const bool clean = r.status == 0 && r.out.find("Pass 5:") != std::string::npos &&
                         r.out.find("?") == std::string::npos && r.out.find(" files (") != std::string::npos;
      return clean ? "" : "e2fsck -fn: " + r.out + r.err;
    }
    case Kind::kFat16:
    case Kind::kFat32: {
      const RunResult r = RunProgram({"fsck.fat", "-n", "-v", volume});
      std::string found = r.status == 0 ? "" : "status " + std::to_string(r.status) + "; ";
      const std::string said = TestSupport::WithoutPath(r.out + r.err, volume);
      for (const char* w : {"differ", "Free cluster summary wrong", "lost", "Reclaim", "Bad", "bad", "shared",
                            "Perform changes", "Leaving filesystem unchanged", "chain", "truncat"})
        if (said.find(w) != std::string::npos) found += std::string(w) + "; ";
      return found.empty() ? "" : "fsck.fat -n: " + found + r.out + r.err;
    }
    case Kind::kNtfs: {
      const RunResult r = RunProgram({"ntfsfix", "-n", volume});
      const bool clean = r.status == 0 && r.out.find("processed successfully") != std::string::npos &&
                         r.out.find("corrected") == std::string::npos &&
                         (r.out + r.err).find("rror") == std::string::npos;
      return clean ? "" : "ntfsfix -n: " + r.out + r.err;
    }
    case Kind::kHfsPlus: {
      std::string found;
      const RunResult t = RunProgram({"7z", "t", "-thfs", volume});
      if (t.status != 0 || t.out.find("Everything is Ok") == std::string::npos ||
          (t.out + t.err).find("rror") != std::string::npos)
        found = "7z t: " + t.out + t.err;
      const std::string bytes = TestSupport::FileBytes(volume);
      for (const std::string& p : HfsForkCheck::Check(std::vector<uint8_t>(bytes.begin(), bytes.end())).problems)
        found += p + "\n";
      return found;
    }
  }
  return "no checker";
}

// The free bytes the kind's own tools count on the volume file.
inline uint64_t FreeBytes(Kind kind, const std::string& volume) {
  const auto number = [](const std::map<std::string, std::string>& fields, const std::string& name) -> uint64_t {
    const auto it = fields.find(name);
    EXPECT_NE(it, fields.end()) << name;
    return it == fields.end() ? 0 : std::stoull(it->second);
  };
  switch (kind) {
    case Kind::kExt2:
    case Kind::kExt3: {
      const std::map<std::string, std::string> f = HostTest::Dumpe2fs(volume);
      return number(f, "Free blocks") * number(f, "Block size");
    }
    case Kind::kFat16:
    case Kind::kFat32: {
      // "N files, USED/TOTAL clusters"; the cluster's bytes from minfo.
      const RunResult r = RunProgram({"fsck.fat", "-n", volume});
      const size_t comma = r.out.rfind(", ");
      const size_t slash = r.out.find('/', comma);
      EXPECT_TRUE(comma != std::string::npos && slash != std::string::npos) << r.out;
      if (comma == std::string::npos || slash == std::string::npos) return 0;
      const uint64_t used = std::stoull(r.out.substr(comma + 2));
      const uint64_t total = std::stoull(r.out.substr(slash + 1));
      const std::map<std::string, std::string> info =
          HostTest::ColonFields(Mtool({"minfo", "-i", volume, "::"}).out);
      std::map<std::string, std::string> trimmed;
      for (const auto& [name, value] : info) trimmed[name.substr(name.find_first_not_of(' '))] = value;
      return (total - used) * number(trimmed, "sector size") * number(trimmed, "cluster size");
    }
    case Kind::kNtfs: {
      std::map<std::string, std::string> trimmed;
      for (const auto& [name, value] : HostTest::ColonFields(RunProgram({"ntfsinfo", "-f", "-m", volume}).out))
        trimmed[name.substr(name.find_first_not_of("\t "))] = value;
      return number(trimmed, "Free Clusters") * number(trimmed, "Cluster Size");
    }
    case Kind::kHfsPlus: {
      const std::string bytes = TestSupport::FileBytes(volume);
      const HfsForkCheck::Report report = HfsForkCheck::Check(std::vector<uint8_t>(bytes.begin(), bytes.end()));
      return uint64_t{report.freeBlocks} * report.blockSize;
    }
  }
  return 0;
}

// The bytes the file system's own growable records hold (HFS+'s special
// files); none for the other kinds, whose records a copy does not grow.
inline uint64_t RecordBytes(Kind kind, const std::string& volume) {
  if (kind != Kind::kHfsPlus) return 0;
  const std::string bytes = TestSupport::FileBytes(volume);
  const HfsForkCheck::Report report = HfsForkCheck::Check(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  uint64_t blocks = 0;
  for (const auto& special : report.special) blocks += special.second.totalBlocks;
  return blocks * report.blockSize;
}

namespace Detail {

// What lies below `folder`, as a Tree.
inline Tree LocalTree(const std::string& folder) {
  Tree tree;
  if (!std::filesystem::exists(folder)) return tree;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    const std::string relative = e.path().lexically_relative(folder).string();
    if (e.is_directory())
      tree[relative + "/"] = "";
    else
      tree[relative] = TestSupport::FileBytes(e.path().string());
  }
  return tree;
}

}  // namespace Detail

// Every folder and file of the volume file as the kind's own reader takes
// it out, the file system's own entries (lost+found, the HFS+ private
// folders) left out.
inline Tree ReadAll(Kind kind, const std::string& volume, const std::string& scratch) {
  const std::string out = scratch + "/read";
  std::filesystem::remove_all(out);
  std::filesystem::create_directories(out);
  RunResult r;
  std::string top = out;
  switch (kind) {
    case Kind::kExt2:
    case Kind::kExt3:
      r = RunProgram({"debugfs", "-R", "rdump / " + out, volume});
      std::filesystem::remove_all(out + "/lost+found");
      break;
    case Kind::kFat16:
    case Kind::kFat32:
      r = Mtool({"mcopy", "-s", "-n", "-i", volume, "::*", out + "/"});
      // An empty root has nothing to match.
      if (r.status != 0 && Mtool({"mdir", "-i", volume, "::"}).out.find("No files") != std::string::npos) r.status = 0;
      break;
    case Kind::kNtfs: {
      // ntfsls -R -F: "/dir/:" heads a folder's names, a folder's with '/'.
      r = RunProgram({"ntfsls", "-R", "-F", "-f", volume});
      std::istringstream lines(r.out);
      std::string folder;
      for (std::string line; r.status == 0 && std::getline(lines, line);) {
        if (line.empty()) continue;
        if (line.back() == ':') {
          folder = line.substr(1, line.size() - 2);
          if (!folder.empty() && folder.back() != '/') folder += "/";
          continue;
        }
        if (line == "./" || line == "../") continue;
        const std::string path = folder + line;
        if (line.back() == '/') {
          std::filesystem::create_directories(out + "/" + path);
          continue;
        }
        const RunResult cat = RunProgram({"bash", "-c", "ntfscat -f \"$0\" \"$1\" > \"$2\"", volume, path,
                                          out + "/" + path});
        if (cat.status != 0) r = cat;
      }
      break;
    }
    case Kind::kHfsPlus:
      r = RunProgram({"7z", "x", "-y", "-thfs", "-o" + out, volume});
      top = out + "/" + kHfsLabel;
      std::filesystem::remove_all(top + "/[HFS+ Private Data]");
      break;
  }
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  Tree tree = Detail::LocalTree(top);
  std::filesystem::remove_all(out);
  return tree;
}

// Partition 1 of `image`, `sectors` long, as the volume file `copy`.
inline std::string Cut(const std::string& image, uint64_t sectors, const std::string& copy) {
  std::filesystem::remove(copy);
  HostTest::CopyPartition(image, kStart, sectors, copy);
  return copy;
}

}  // namespace FileVolumes
