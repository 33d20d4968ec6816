// put end to end over the real plug-in on every kind the host writes. On
// HFS+ files of every awkward size read back through 7-Zip byte for byte,
// `7z t` finds no damage, the test's own fork checker (from the format's
// tables) is clean, each file holds exactly the blocks its size needs and
// the free count drops by just those. Over an existing file put replaces
// it on ext2/3/4, FAT, NTFS and HFS+ alike: a dry run writes nothing, the
// real tool reads the new bytes with no trailing old ones and its checker
// is clean; a directory in the way is refused naming it; a copy that
// cannot fit fails and leaves the old file whole; a file of two names is
// rewritten for both.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/endian.h"
#include "tests/hostlibs/host/hfsplus_fork_check.h"
#include "tests/hostlibs/host/host_file_system_tools.h"
#include "tests/hostlibs/host/host_image_test.h"
#include "tests/hostlibs/host/host_put_support.h"
#include "tests/support/file_bytes.h"

namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;

constexpr uint64_t kStart = 2048;
constexpr char kLabel[] = "PUT";

struct Kind {
  const char* name;
  uint64_t sectors;
  bool links;     // the host makes hard links there
  bool symlinks;  // and symbolic ones
};

using PutTest::Random;
using PutTest::WriteLocal;

bool IsExt(const std::string& kind) { return kind.rfind("ext", 0) == 0; }
bool IsFat(const std::string& kind) { return kind.rfind("fat", 0) == 0; }

class HostPut : public TestSupport::HostImageTest {
 protected:
  // Partition 1 of the image from sector 2048 on, made by the kind's own
  // tool; HFS+, which no tool here makes, by the engine's format.
  void Make(const Kind& k) {
    kind_ = k.name;
    sectors_ = k.sectors;
    const std::string kib = std::to_string(k.sectors / 2);
    if (kind_ == "hfsplus") {
      ASSERT_EQ(RunProgram({"sfdisk", "-q", image_}, "label: dos\n").status, 0);
      const RunResult made = Host({"create-volume", "--disk", "0", "--start", std::to_string(kStart), "--size",
                                   std::to_string(k.sectors), "--fs", "hfsplus", "--label", kLabel, "--commit"});
      ASSERT_EQ(made.status, 0) << made.out << made.err;
      ASSERT_NE(made.out.find("start=" + std::to_string(kStart) + " size=" + std::to_string(k.sectors)),
                std::string::npos)
          << made.out;
      return;
    }
    const char* type = IsExt(kind_) ? "83" : kind_ == "fat16" ? "6" : kind_ == "fat32" ? "c" : "7";
    const RunResult laid = RunProgram({"sfdisk", "-q", image_}, "label: dos\nstart=" + std::to_string(kStart) +
                                                                   ", size=" + std::to_string(k.sectors) +
                                                                   ", type=" + type + "\n");
    ASSERT_EQ(laid.status, 0) << laid.err;
    RunResult made;
    if (IsExt(kind_)) {
      std::vector<std::string> argv = {"mkfs." + kind_, "-q", "-F", "-E", "offset=" + std::to_string(kStart * 512)};
      if (kind_ == "ext4") argv.insert(argv.end(), {"-O", "^metadata_csum"});
      argv.insert(argv.end(), {image_, kib + "k"});
      made = RunProgram(argv);
    } else if (IsFat(kind_)) {
      made = RunProgram({"mkfs.fat", "-F", kind_.substr(3), "--offset", std::to_string(kStart), image_, kib});
    } else {
      // mkntfs writes from the start of its file: made apart, then put in.
      const std::string part = dir_ / "made.img";
      ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(k.sectors * 512), part}).status, 0);
      made = RunProgram({"mkntfs", "-F", "-Q", "-q", "-s", "512", "-p", std::to_string(kStart), "-H", "0", "-S", "0",
                         "-L", kLabel, part});
      ASSERT_EQ(made.status, 0) << made.out << made.err;
      made = RunProgram({"dd", "if=" + part, "of=" + image_, "bs=512", "seek=" + std::to_string(kStart),
                         "conv=notrunc,sparse", "status=none"});
    }
    ASSERT_EQ(made.status, 0) << made.out << made.err;
  }

  RunResult Files(std::vector<std::string> args) {
    args.insert(args.begin() + 1, {"--disk", "0", "--partition", "1"});
    return Host(args);
  }

  // The partition as a file of its own, for the tools that take no offset.
  std::string Volume() {
    const std::string copy = dir_ / "volume.img";
    std::filesystem::remove(copy);
    HostTest::CopyPartition(image_, kStart, sectors_, copy);
    return copy;
  }

  // The file at `path` as the kind's own tool reads it.
  std::string ReadBack(const std::string& path) {
    const std::string volume = Volume();
    if (IsExt(kind_)) {
      const RunResult r = RunProgram({"debugfs", "-R", "cat " + path, volume});
      EXPECT_EQ(r.status, 0) << r.err;
      return r.out;
    }
    if (IsFat(kind_)) {
      const std::string out = dir_ / "mcopied";
      std::filesystem::remove(out);
      const RunResult r = RunProgram({"env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-n", "-i", volume, "::" + path, out});
      EXPECT_EQ(r.status, 0) << r.err;
      return TestSupport::FileBytes(out);
    }
    if (kind_ == "ntfs") {
      const RunResult r = RunProgram({"ntfscat", volume, path});
      EXPECT_EQ(r.status, 0) << r.err;
      return r.out;
    }
    const std::string out = dir_ / "extracted";
    std::filesystem::remove_all(out);
    const RunResult x = RunProgram({"7z", "x", "-y", "-thfs", "-o" + out, volume});
    EXPECT_EQ(x.status, 0) << x.out << x.err;
    return TestSupport::FileBytes(out + "/" + kLabel + path);
  }

  // What the kind's real checker (and, on HFS+, 7-Zip's test and the fork
  // checker) finds wrong; empty for a sound volume.
  std::string Complaints() {
    const std::string volume = Volume();
    if (IsExt(kind_)) {
      const RunResult r = RunProgram({"e2fsck", "-fn", volume});
      return r.status == 0 ? "" : r.out + r.err;
    }
    if (IsFat(kind_)) {
      const RunResult r = RunProgram({"fsck.fat", "-n", "-v", volume});
      std::string found = r.status == 0 ? "" : "status " + std::to_string(r.status) + "; ";
      for (const char* w : {"differ", "Free cluster summary wrong", "lost", "Reclaim", "Bad", "bad", "shared",
                            "Perform changes", "Leaving filesystem unchanged"})
        if (TestSupport::WithoutPath(r.out + r.err, volume).find(w) != std::string::npos) found += std::string(w) + "; ";
      return found.empty() ? "" : found + r.out;
    }
    if (kind_ == "ntfs") {
      const RunResult r = RunProgram({"ntfsfix", "-n", volume});
      const bool sound = r.status == 0 && r.out.find("processed successfully") != std::string::npos &&
                         r.out.find("corrected") == std::string::npos &&
                         (r.out + r.err).find("rror") == std::string::npos;
      return sound ? "" : r.out + r.err;
    }
    std::string found;
    const RunResult t = RunProgram({"7z", "t", "-thfs", volume});
    if (t.status != 0 || t.out.find("Everything is Ok") == std::string::npos ||
        t.out.find("Data Error") != std::string::npos || (t.out + t.err).find("ERROR") != std::string::npos)
      found = "7z t: " + t.out + t.err;
    for (const std::string& p : HfsForkCheck::Check(Bytes(volume)).problems) found += p + "\n";
    return found;
  }

  static std::vector<uint8_t> Bytes(const std::string& path) {
    const std::string text = TestSupport::FileBytes(path);
    return std::vector<uint8_t>(text.begin(), text.end());
  }

  std::string kind_;
  uint64_t sectors_ = 0;
};

// Every size around a block and the default clump: each reads back as
// written, 7-Zip's test passes, the fork fields agree with the extents, and
// each file holds ceil(size / block) blocks and no more.
TEST_F(HostPut, HfsPlusFilesOfEverySizeHoldTheBlocksTheyNeed) {
  Make({"hfsplus", 81920, true, true});
  const HfsForkCheck::Report before = HfsForkCheck::Check(Bytes(Volume()));
  ASSERT_TRUE(before.problems.empty()) << before.problems.front();
  const uint64_t sizes[] = {0, 1, 4095, 4096, 4097, 65535, 65537, 1 << 20};
  uint64_t needed = 0;
  for (const uint64_t size : sizes) {
    const std::string local = dir_ / ("f" + std::to_string(size));
    WriteLocal(local, Random(size, static_cast<uint32_t>(size) + 1));
    const RunResult put = Files({"put", local, "/f" + std::to_string(size), "--commit"});
    ASSERT_EQ(put.status, 0) << put.out << put.err;
    needed += (size + before.blockSize - 1) / before.blockSize;
  }
  EXPECT_EQ(Complaints(), "");
  const std::string volume = Volume();
  const std::string out = dir_ / "x";
  const RunResult x = RunProgram({"7z", "x", "-y", "-thfs", "-o" + out, volume});
  ASSERT_EQ(x.status, 0) << x.out << x.err;
  EXPECT_EQ(x.out.find("Error"), std::string::npos) << x.out;
  const HfsForkCheck::Report after = HfsForkCheck::Check(Bytes(volume));
  for (const uint64_t size : sizes) {
    const std::string name = "f" + std::to_string(size);
    SCOPED_TRACE(name);
    EXPECT_TRUE(TestSupport::FileBytes(out + "/" + kLabel + "/" + name) ==
                Random(size, static_cast<uint32_t>(size) + 1));
    const auto found = after.files.find(name);
    ASSERT_NE(found, after.files.end());
    EXPECT_EQ(found->second.data.logicalSize, size);
    EXPECT_EQ(found->second.data.totalBlocks, (size + after.blockSize - 1) / after.blockSize);
    EXPECT_EQ(found->second.resource.totalBlocks, 0u);
  }
  // The free count drops by the files' blocks and whatever the special
  // files grew by, nothing more.
  uint64_t grown = 0;
  for (const auto& s : after.special) grown += s.second.totalBlocks - before.special.at(s.first).totalBlocks;
  EXPECT_EQ(before.freeBlocks - after.freeBlocks, needed + grown);
  EXPECT_LE(grown, 256u) << "the special files grew by more than a clump or two";
}

// The fork checker finds each fault it looks for, made by hand in the
// volume header of a sound volume.
TEST_F(HostPut, TheForkCheckerFindsEachFault) {
  Make({"hfsplus", 32768, true, true});
  const std::vector<uint8_t> sound = Bytes(Volume());
  ASSERT_TRUE(HfsForkCheck::Check(sound).problems.empty()) << HfsForkCheck::Check(sound).problems.front();
  constexpr size_t kHeader = 1024, kFree = kHeader + 48, kAllocation = kHeader + 112, kExtents = kHeader + 192,
                   kCatalog = kHeader + 272;
  const uint32_t blockSize = Common::GetBE32(&sound[kHeader + 40]);
  const uint32_t catalogStart = Common::GetBE32(&sound[kCatalog + 16]);
  struct Fault {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> make;
    const char* found;
  } faults[] = {
      {"free count one high", [](std::vector<uint8_t>& v) { Common::PutBE32(&v[kFree], Common::GetBE32(&v[kFree]) + 1); },
       "header freeBlocks"},
      {"totalBlocks above the extents",
       [](std::vector<uint8_t>& v) { Common::PutBE32(&v[kCatalog + 12], Common::GetBE32(&v[kCatalog + 12]) + 1); },
       "totalBlocks"},
      {"logicalSize past the blocks",
       [](std::vector<uint8_t>& v) { Common::PutBE64(&v[kCatalog], Common::GetBE64(&v[kCatalog]) * 2); },
       "logicalSize"},
      {"an extent past the volume",
       [](std::vector<uint8_t>& v) { Common::PutBE32(&v[kExtents + 16], Common::GetBE32(&v[kHeader + 44])); },
       "past the volume"},
      {"two forks on one block",
       [](std::vector<uint8_t>& v) { std::copy(&v[kCatalog + 16], &v[kCatalog + 20], &v[kExtents + 16]); }, "in both"},
      {"a fork's block free in the bitmap",
       [&](std::vector<uint8_t>& v) {
         const size_t bitmap = static_cast<size_t>(Common::GetBE32(&v[kAllocation + 16])) * blockSize;
         v[bitmap + catalogStart / 8] = static_cast<uint8_t>(v[bitmap + catalogStart / 8] & ~(0x80 >> (catalogStart % 8)));
         Common::PutBE32(&v[kFree], Common::GetBE32(&v[kFree]) + 1);
       },
       "free in the allocation file"},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.what);
    std::vector<uint8_t> v = sound;
    f.make(v);
    std::string all;
    for (const std::string& p : HfsForkCheck::Check(v).problems) all += p + "\n";
    EXPECT_NE(all.find(f.found), std::string::npos) << all;
  }
}

class HostPutOver : public HostPut, public ::testing::WithParamInterface<Kind> {};

// One rule on every kind: put over a file replaces it.
TEST_P(HostPutOver, AFileIsReplaced) {
  const Kind& k = GetParam();
  Make(k);
  if (HasFatalFailure()) return;
  const std::string first = dir_ / "first";
  WriteLocal(first, Random(100000, 1));
  ASSERT_EQ(Files({"put", first, "/a.bin", "--commit"}).status, 0);
  ASSERT_EQ(Files({"mkdir", "/d", "--commit"}).status, 0);
  // Shorter, empty, then longer than what it replaces.
  struct Replacement {
    size_t size;
    uint32_t seed;
  } replacements[] = {{5000, 2}, {0, 3}, {300001, 4}};
  std::string now = Random(100000, 1);
  for (const Replacement& r : replacements) {
    SCOPED_TRACE(r.size);
    const std::string local = dir_ / ("new" + std::to_string(r.seed));
    const std::string bytes = Random(r.size, r.seed);
    WriteLocal(local, bytes);
    if (r.seed == replacements[0].seed) {
      const std::string untouched = Sha256();
      const RunResult dry = Files({"put", local, "/a.bin"});
      EXPECT_EQ(dry.status, 0) << dry.err;
      EXPECT_EQ(dry.out, "would replace /a.bin with a copy of " + local + " (nothing written; add --commit)\n");
      EXPECT_EQ(Sha256(), untouched);
    }
    const RunResult put = Files({"put", local, "/a.bin", "--commit"});
    ASSERT_EQ(put.status, 0) << put.out << put.err;
    now = bytes;
    EXPECT_TRUE(ReadBack("/a.bin") == now);
    EXPECT_EQ(Complaints(), "");
  }
  if (std::string(k.name) == "ntfs") {
    // A long name with a short one beside it stands in two index entries:
    // no one-step switch there, the old file goes first and the copy takes
    // the long name.
    ASSERT_EQ(Files({"put", first, "/Long Name File.bin", "--commit"}).status, 0);
    const RunResult shortName = Files({"short-name", "/Long Name File.bin", "LONGNA~1.BIN", "--commit"});
    ASSERT_EQ(shortName.status, 0) << shortName.err;
    const std::string local = dir_ / "paired";
    const std::string bytes = Random(7000, 6);
    WriteLocal(local, bytes);
    const RunResult put = Files({"put", local, "/Long Name File.bin", "--commit"});
    ASSERT_EQ(put.status, 0) << put.out << put.err;
    EXPECT_TRUE(ReadBack("/Long Name File.bin") == bytes);
    EXPECT_EQ(Complaints(), "");
  }
  {
    // A directory in the way stays, named.
    const std::string untouched = Sha256();
    const RunResult r = Files({"put", first, "/d", "--commit"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(image_), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("/d: is a directory"), std::string::npos) << r.err;
    EXPECT_EQ(Sha256(), untouched);
  }
  if (k.symlinks) {
    // A symbolic link is neither followed nor replaced.
    ASSERT_EQ(Files({"ln", "-s", "a.bin", "/s", "--commit"}).status, 0);
    const std::string untouched = Sha256();
    const RunResult r = Files({"put", first, "/s", "--commit"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("/s: is a symbolic link"), std::string::npos) << r.err;
    EXPECT_EQ(Sha256(), untouched);
  }
  {
    // A copy larger than the volume fails; the old file is whole and the
    // space the copy took is back.
    const std::string huge = dir_ / "huge";
    ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(k.sectors * 512 + (1 << 20)), huge}).status, 0);
    const RunResult r = Files({"put", huge, "/a.bin", "--commit"});
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.err.find("/a.bin: "), std::string::npos) << r.err;
    EXPECT_TRUE(ReadBack("/a.bin") == now);
    EXPECT_EQ(Complaints(), "");
    // No spare copy is left behind, of this put or the ones before.
    const RunResult after = Files({"ls", "/"});
    EXPECT_EQ(after.out.find(".corvane-put"), std::string::npos) << after.out;
  }
  if (k.links) {
    // Both names of a linked file read the new bytes.
    ASSERT_EQ(Files({"ln", "/a.bin", "/b.bin", "--commit"}).status, 0);
    const std::string local = dir_ / "linked";
    const std::string bytes = Random(7000, 5);
    WriteLocal(local, bytes);
    const RunResult put = Files({"put", local, "/a.bin", "--commit"});
    ASSERT_EQ(put.status, 0) << put.out << put.err;
    if (kind_ == "hfsplus") {
      // 7-Zip shows the links as empty files and the one file they share
      // in the private folder; the host reads it through both names.
      ReadBack("/a.bin");
      std::vector<std::string> shared;
      for (const auto& e :
           std::filesystem::directory_iterator(dir_ / "extracted/" + kLabel + "/[HFS+ Private Data]"))
        shared.push_back(TestSupport::FileBytes(e.path().string()));
      ASSERT_EQ(shared.size(), 1u);
      EXPECT_TRUE(shared[0] == bytes);
      for (const char* name : {"/a.bin", "/b.bin"}) EXPECT_TRUE(Files({"cat", name}).out == bytes) << name;
    } else {
      EXPECT_TRUE(ReadBack("/a.bin") == bytes);
      EXPECT_TRUE(ReadBack("/b.bin") == bytes);
    }
    EXPECT_EQ(Complaints(), "");
  }
}

const Kind kKinds[] = {{"ext2", 32768, true, true},    {"ext3", 32768, true, true},   {"ext4", 32768, true, true},
                       {"fat16", 32768, false, false}, {"fat32", 81920, false, false}, {"ntfs", 32768, true, false},
                       {"hfsplus", 32768, true, true}};
INSTANTIATE_TEST_SUITE_P(Kinds, HostPutOver, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

// ext keeps permission bits and owners: the copy takes the old file's.
TEST_F(HostPut, TheReplacementKeepsTheOldPermissionsAndOwner) {
  Make({"ext2", 32768, true, true});
  const std::string local = dir_ / "local";
  WriteLocal(local, Random(3000, 7));
  ASSERT_EQ(Files({"put", local, "/a.bin", "--commit"}).status, 0);
  ASSERT_EQ(Files({"chmod", "640", "/a.bin", "--commit"}).status, 0);
  ASSERT_EQ(Files({"chown", "1234:567", "/a.bin", "--commit"}).status, 0);
  WriteLocal(local, Random(10, 8));
  const RunResult put = Files({"put", local, "/a.bin", "--commit"});
  ASSERT_EQ(put.status, 0) << put.out << put.err;
  const RunResult stat = RunProgram({"debugfs", "-R", "stat /a.bin", Volume()});
  ASSERT_EQ(stat.status, 0) << stat.err;
  EXPECT_NE(stat.out.find("Mode:  0640"), std::string::npos) << stat.out;
  EXPECT_NE(stat.out.find("User:  1234"), std::string::npos) << stat.out;
  EXPECT_NE(stat.out.find("Group:   567"), std::string::npos) << stat.out;
  EXPECT_NE(stat.out.find("Size: 10"), std::string::npos) << stat.out;
  EXPECT_EQ(Complaints(), "");
}

}  // namespace
