// merge-volumes, then split-volume --move, end to end over the real plug-in
// on sfdisk images whose two neighbouring partitions hold volumes each
// kind's own tools made (mkfs.ext3 -d, mkfs.fat and mcopy, mkntfs and
// wimapply). After each commit the kind's checker finds nothing, the files
// read back with the kind's own reader equal the trees they came from, and
// the extents the disk holds are the ones the dry run planned; a dry run
// keeps the image's sha256.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/hostlibs/host/host_file_volumes.h"
#include "tests/hostlibs/host/host_image_test.h"
#include "tests/support/file_bytes.h"
#include "tests/support/sfdisk_entries.h"

namespace {

using FileVolumes::Kind;
using FileVolumes::Tree;
using TestSupport::RunProgram;
using TestSupport::RunResult;

// Two neighbours of 80 MiB: FAT32 with one-sector clusters needs about
// 33 MiB on either side of the split.
constexpr uint64_t kFirst = 2048;
constexpr uint64_t kSectors = 163840;
constexpr uint64_t kImageSectors = kFirst + 2 * kSectors + 2048;

std::string Pattern(size_t bytes, uint32_t seed) {
  std::string out(bytes, '\0');
  for (char& c : out) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

// The two trees hold the same paths with the same bytes; a difference is
// told by path and length, never by the bytes (files of tens of MiB).
::testing::AssertionResult SameTree(const Tree& got, const Tree& want) {
  std::string why;
  for (const auto& [path, bytes] : want) {
    const auto found = got.find(path);
    if (found == got.end())
      why += "\n  missing " + path;
    else if (found->second != bytes)
      why += "\n  " + path + ": " + std::to_string(found->second.size()) + " bytes differ from the " +
             std::to_string(bytes.size()) + " expected";
  }
  for (const auto& entry : got)
    if (want.count(entry.first) == 0) why += "\n  more: " + entry.first;
  if (why.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the trees differ:" << why;
}

struct KindCase {
  Kind kind;
  // Entries of the folder of many: a FAT or ext listing is read back in
  // one program run, an NTFS one a file at a time.
  int many;
};

class HostFileMove : public TestSupport::HostImageTest, public ::testing::WithParamInterface<KindCase> {
 protected:
  Kind kind() const { return GetParam().kind; }
  std::string Scratch() const { return dir_.Path() + "/scratch"; }

  // The first partition keeps `docs`, the second brings `pics` and the
  // folder of many; ext adds a hard link, a symbolic link and a read-only
  // file, which the others' tools do not make here.
  void MakeTrees() {
    first_ = {{"docs/", ""}, {"docs/a.txt", "alpha\n"}, {"docs/big.bin", Pattern(300000, 1)},
              {"keep.txt", Pattern(5000, 2)}};
    second_ = {{"pics/", ""},        {"pics/p1", Pattern(70000, 3)}, {"pics/deep/", ""},
               {"pics/deep/x", "x"}, {"pics/empty/", ""},           {"many/", ""}};
    for (int i = 0; i < GetParam().many; ++i) second_["many/f" + std::to_string(i)] = std::to_string(i * 7);
    FileVolumes::WriteTree(Scratch() + "/first", first_);
    FileVolumes::WriteTree(Scratch() + "/second", second_);
    if (kind() != Kind::kExt3) return;
    const std::string pics = Scratch() + "/second/pics";
    std::filesystem::create_hard_link(pics + "/p1", pics + "/p1-again");
    std::filesystem::create_symlink("p1", pics + "/p1-link");
    second_["pics/p1-again"] = second_["pics/p1"];
    second_["pics/p1-link"] = second_["pics/p1"];  // the reader follows it
    std::filesystem::permissions(pics + "/deep/x", std::filesystem::perms::owner_read |
                                                        std::filesystem::perms::group_read |
                                                        std::filesystem::perms::others_read);
  }

  // Two neighbours made of `first` and `second`, or with `one`, a single
  // volume of `wholeSectors_` (both their room unless set) made of `first`.
  void MakeImage(bool one = false) {
    ASSERT_EQ(RunProgram({"truncate", "-s", "0", image_}).status, 0);
    const uint64_t imageSectors = one ? kFirst + wholeSectors_ + 2048 : kImageSectors;
    ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(imageSectors * 512), image_}).status, 0);
    const std::string type = FileVolumes::RowOf(kind()).dosType;
    const int count = one ? 1 : 2;
    const uint64_t sectors = one ? wholeSectors_ : kSectors;
    std::string layout = "label: dos\n";
    for (int i = 0; i < count; ++i)
      layout += "start=" + std::to_string(kFirst + i * sectors) + ", size=" + std::to_string(sectors) +
                ", type=" + type + "\n";
    const RunResult laid = RunProgram({"sfdisk", "-q", image_}, layout);
    ASSERT_EQ(laid.status, 0) << laid.err;
    const char* folders[] = {"first", "second"};
    for (int i = 0; i < count; ++i) {
      const std::string volume = Scratch() + "/made.img";
      FileVolumes::MakeVolume(kind(), volume, sectors, Scratch() + "/" + folders[i], Scratch());
      if (HasFatalFailure()) return;
      HostTest::PutVolume(image_, volume, kFirst + i * sectors);
      std::filesystem::remove(volume);
    }
  }

  // The partition at `start`, `sectors` long, cut out, checked and read.
  Tree Read(uint64_t start, uint64_t sectors) {
    const std::string volume = Scratch() + "/cut.img";
    std::filesystem::remove(volume);
    HostTest::CopyPartition(image_, start, sectors, volume);
    EXPECT_EQ(FileVolumes::Complaints(kind(), volume), "");
    Tree tree = FileVolumes::ReadAll(kind(), volume, Scratch());
    if (kind() == Kind::kExt3) CheckExtMetadata(volume, tree);
    std::filesystem::remove(volume);
    return tree;
  }

  // Where the ext volume holds the second tree's links, they are still
  // one file with two names and a symbolic link; where it holds the
  // read-only file, its mode is kept.
  void CheckExtMetadata(const std::string& volume, const Tree& tree) {
    const auto endsWith = [](const std::string& path, const std::string& tail) {
      return path.size() >= tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
    };
    for (const auto& entry : tree) {
      const std::string path = "/" + entry.first;
      if (endsWith(path, "/p1-again")) {
        const std::string folder = path.substr(0, path.size() - 9);
        const RunResult again = RunProgram({"debugfs", "-R", "stat \"" + path + "\"", volume});
        EXPECT_NE(again.out.find("Links: 2"), std::string::npos) << again.out;
        const RunResult link = RunProgram({"debugfs", "-R", "stat \"" + folder + "/p1-link\"", volume});
        EXPECT_NE(link.out.find("Fast link dest: \"p1\""), std::string::npos) << link.out;
        ++linkChecks_;
      }
      if (endsWith(path, "/deep/x")) {
        const RunResult x = RunProgram({"debugfs", "-R", "stat \"" + path + "\"", volume});
        EXPECT_NE(x.out.find("Mode:  0444"), std::string::npos) << x.out;
        ++modeChecks_;
      }
    }
  }

  // The answer's lines that start with `prefix`, the prefix cut off.
  static std::vector<std::string> Lines(const std::string& out, const std::string& prefix) {
    std::vector<std::string> found;
    size_t at = 0;
    while (at < out.size()) {
      const size_t end = out.find('\n', at);
      const std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (line.rfind(prefix, 0) == 0) {
        std::string rest = line.substr(prefix.size());
        // "used=" is read only off the disk.
        const size_t used = rest.find(" used=");
        found.push_back(used == std::string::npos ? rest : rest.substr(0, used));
      }
      at = end == std::string::npos ? out.size() : end + 1;
    }
    return found;
  }

  // Both volumes' free bytes as their own tools count them.
  uint64_t FreeOf(uint64_t start, uint64_t sectors) {
    const std::string volume = Scratch() + "/free.img";
    std::filesystem::remove(volume);
    HostTest::CopyPartition(image_, start, sectors, volume);
    const uint64_t free = FileVolumes::FreeBytes(kind(), volume);
    std::filesystem::remove(volume);
    return free;
  }

  // merge-volumes of partition 2 into 1, then split-volume of the merged
  // one with `moves(folder)` going to a new partition of `splitSize`
  // (`folder` is where the merge put the second volume's files); `goes`
  // tells the paths the new partition must hold; no `splitSize`, no split.
  // Each step is planned
  // first with nothing written, then written as planned.
  void MergeThenSplit(const std::string& splitSize,
                      const std::function<std::vector<std::string>(const std::string&)>& moves,
                      const std::function<bool(const std::string&, const std::string&)>& goes) {
    const std::string before = Sha256();
    const RunResult plan = Host({"merge-volumes", "--disk", "0", "--partition", "2", "--into", "1"});
    ASSERT_EQ(plan.status, 0) << plan.err;
    EXPECT_EQ(Sha256(), before);
    const std::vector<std::string> planned = Lines(plan.out, "planned: ");
    ASSERT_EQ(planned.size(), 1u) << plan.out;
    EXPECT_EQ(planned[0].rfind("start=2048 size=" + std::to_string(2 * kSectors) + " ", 0), 0u) << plan.out;

    // What the plan reads off the source to carry is what the run put on
    // the target beyond what it held.
    mergeCarried_ = Lines(plan.out, "planned move: ");
    ASSERT_EQ(mergeCarried_.size(), 1u) << plan.out;

    const RunResult merged = Host({"merge-volumes", "--disk", "0", "--partition", "2", "--into", "1", "--commit"});
    ASSERT_EQ(merged.status, 0) << merged.out << merged.err;
    EXPECT_EQ(Lines(merged.out, "on disk: "), planned) << merged.out;
    EXPECT_EQ(Lines(merged.out, "moved: "), mergeCarried_) << merged.out;
    EXPECT_EQ(TestSupport::SfdiskEntries(image_), (TestSupport::SfdiskEntrySet{{kFirst, 2 * kSectors}}));

    // The first volume keeps its own files; the second's sit in one folder
    // of it, every file and folder as it was.
    const Tree after = Read(kFirst, 2 * kSectors);
    std::string folder;
    Tree moved, kept;
    for (const auto& [path, bytes] : after) {
      if (first_.count(path) != 0) {
        kept[path] = bytes;
        continue;
      }
      const size_t slash = path.find('/');
      ASSERT_NE(slash, std::string::npos) << path;
      if (folder.empty()) folder = path.substr(0, slash + 1);
      ASSERT_EQ(path.compare(0, folder.size(), folder), 0) << path;
      if (path.size() > folder.size()) moved[path.substr(folder.size())] = bytes;
    }
    EXPECT_EQ(folder.rfind("Merged Volume", 0), 0u) << folder;
    EXPECT_TRUE(SameTree(kept, first_));
    EXPECT_TRUE(SameTree(moved, second_));

    if (splitSize.empty()) return;
    SplitAndCheck(splitSize, moves(folder), [&](const std::string& path) { return goes(path, folder); }, after);
  }

  // split-volume of the volume at kFirst, wholeSectors_ long and holding
  // `after`, with `moves` going to a new partition of `splitSize`; `goes`
  // tells the paths the new partition must hold. Planned first with nothing
  // written, then written as planned; the plan's "planned move" stays in
  // splitCarried_.
  void SplitAndCheck(const std::string& splitSize, const std::vector<std::string>& moves,
                     const std::function<bool(const std::string&)>& goes, const Tree& after) {
    std::vector<std::string> asked = {"split-volume", "--disk", "0", "--partition", "1", "--size", splitSize};
    for (const std::string& path : moves) {
      asked.push_back("--move");
      asked.push_back(path);
    }
    const std::string merged_sha = Sha256();
    const RunResult splitPlan = Host(asked);
    ASSERT_EQ(splitPlan.status, 0) << splitPlan.err;
    EXPECT_EQ(Sha256(), merged_sha);
    std::vector<std::string> parts = Lines(splitPlan.out, "planned: ");
    for (const std::string& made : Lines(splitPlan.out, "planned new: ")) parts.push_back(made);
    ASSERT_EQ(parts.size(), 2u) << splitPlan.out;
    splitCarried_ = Lines(splitPlan.out, "planned move: ");
    ASSERT_EQ(splitCarried_.size(), 1u) << splitPlan.out;

    std::vector<std::string> commit = asked;
    commit.push_back("--commit");
    const RunResult split = Host(commit);
    ASSERT_EQ(split.status, 0) << split.out << split.err;
    std::vector<std::string> landed = Lines(split.out, "on disk: ");
    for (const std::string& made : Lines(split.out, "on disk new: ")) landed.push_back(made);
    EXPECT_EQ(landed, parts) << split.out;
    EXPECT_EQ(Lines(split.out, "moved: "), splitCarried_) << split.out;

    const TestSupport::SfdiskEntrySet entries = TestSupport::SfdiskEntries(image_);
    uint64_t sourceSectors = 0, newStart = 0, newSectors = 0;
    for (const auto& [start, sectors] : entries) {
      if (start == kFirst) sourceSectors = sectors;
      // The new partition is the engine's logical one, behind its EBR.
      else if (start > kFirst && (newStart == 0 || start > newStart)) {
        newStart = start;
        newSectors = sectors;
      }
    }
    ASSERT_NE(sourceSectors, 0u);
    ASSERT_NE(newStart, 0u);
    EXPECT_NE(parts[1].find("start=" + std::to_string(newStart) + " size=" + std::to_string(newSectors) + " "),
              std::string::npos)
        << parts[1];
    EXPECT_LE(kFirst + sourceSectors, newStart);
    EXPECT_LE(newStart + newSectors, kFirst + wholeSectors_);
    const RunResult verify = RunProgram({"sfdisk", "--verify", image_});
    EXPECT_NE(verify.out.find("No errors detected"), std::string::npos) << verify.out;

    // The new partition holds what went, under the parents it had; the
    // merged one keeps the rest.
    Tree taken, rest;
    for (const auto& [path, bytes] : after) (goes(path) ? taken : rest)[path] = bytes;
    for (const auto& [path, bytes] : Tree(taken))
      for (size_t slash = path.find('/'); slash != std::string::npos && slash + 1 < path.size();
           slash = path.find('/', slash + 1))
        taken.emplace(path.substr(0, slash + 1), "");
    EXPECT_TRUE(SameTree(Read(kFirst, sourceSectors), rest));
    EXPECT_TRUE(SameTree(Read(newStart, newSectors), taken));
  }

  Tree first_, second_;
  // The merged volume, or the single one a split starts from.
  uint64_t wholeSectors_ = 2 * kSectors;
  // The merge's planned "files=N bytes=B".
  std::vector<std::string> mergeCarried_;
  // The split's planned "files=N bytes=B".
  std::vector<std::string> splitCarried_;
  int linkChecks_ = 0;
  int modeChecks_ = 0;
};

TEST_P(HostFileMove, MergeThenSplitCarryTheTreesWhole) {
  std::filesystem::create_directories(Scratch());
  MakeTrees();
  MakeImage();
  if (HasFatalFailure()) return;
  // The split: a new partition takes a folder, a file and a folder two
  // levels down (its parents made there too); the merged one keeps the
  // rest.
  MergeThenSplit(
      "40M",
      [](const std::string& folder) {
        return std::vector<std::string>{"docs", "/keep.txt", folder + "pics/deep"};
      },
      [](const std::string& path, const std::string& folder) {
        return path.rfind("docs/", 0) == 0 || path == "keep.txt" || path.rfind(folder + "pics/deep/", 0) == 0;
      });
  if (HasFatalFailure()) return;
  if (kind() == Kind::kExt3) {
    // After the merge and after the split, on whichever side holds them.
    EXPECT_EQ(linkChecks_, 2);
    EXPECT_EQ(modeChecks_, 2);
  }
}

// A file larger than all the room the target can be given moves in 7 MiB
// chunks, the source shrinking under it: in the merge, the second
// volume's 60 MiB file goes into the first, which keeps 48 MiB of its own.
// Where room is left, the merged volume then splits as any other.
TEST_P(HostFileMove, AFileLargerThanTheTargetsRoomMovesInChunks) {
  std::filesystem::create_directories(Scratch());
  constexpr uint64_t kBig = 60u << 20;
  first_ = {{"fill.bin", Pattern(48u << 20, 5)}, {"a.txt", "alpha\n"}};
  second_ = {{"big/", ""}, {"big/huge.bin", Pattern(kBig, 6)}, {"small.txt", Pattern(3000, 7)}};
  FileVolumes::WriteTree(Scratch() + "/first", first_);
  FileVolumes::WriteTree(Scratch() + "/second", second_);
  MakeImage();
  if (HasFatalFailure()) return;
  // Whatever the merge gives the target, the two volumes' free room
  // together stays below the file: no plain copy can hold it.
  const uint64_t room = FreeOf(kFirst, kSectors) + FreeOf(kFirst + kSectors, kSectors);
  ASSERT_LT(room, kBig);
  // FAT32 of one-sector clusters needs 33 MiB; the merged ext3 keeps more
  // of its 160 MiB for itself. NTFS keeps 24 MiB spare beside what it
  // uses: the merged one has no room left to split.
  const std::string splitSize = kind() == Kind::kFat32 ? "40M" : kind() == Kind::kExt3 ? "30M" : "";
  MergeThenSplit(
      splitSize, [](const std::string&) { return std::vector<std::string>{"a.txt"}; },
      [](const std::string& path, const std::string&) { return path == "a.txt"; });
  if (HasFatalFailure()) return;
  // Two files, every byte of both planned and moved.
  EXPECT_EQ(mergeCarried_, std::vector<std::string>{"files=2 bytes=" + std::to_string(kBig + 3000)});
}

// A new partition that must take more than all the source's free room
// (after the spare NTFS keeps for itself beside what it uses): the plan
// counts the moved file as leaving the source, and the real run moves it
// out in chunks as the source shrinks behind it. The volume keeps a file of
// its own and a larger one that goes to a new partition larger than what
// the source has free.
class HostFileSplitOut : public HostFileMove {};

struct SplitOutLayout {
  uint64_t volumeMiB, fillMiB, bigMiB, newMiB;
};

// 160 MiB volumes keep 48 MiB and a 60 MiB file for a 70 MiB part. NTFS
// keeps 24 MiB spare on either side: a 180 MiB one keeps 30 MiB and an
// 80 MiB file for a 110 MiB part.
SplitOutLayout LayoutFor(Kind kind) {
  if (kind == Kind::kNtfs) return {180, 30, 80, 110};
  return {160, 48, 60, 70};
}

TEST_P(HostFileSplitOut, ANewPartLargerThanTheSourcesFreeRoomTakesTheFileInChunks) {
  std::filesystem::create_directories(Scratch());
  const SplitOutLayout layout = LayoutFor(kind());
  const uint64_t big = layout.bigMiB << 20, made = layout.newMiB << 20;
  wholeSectors_ = layout.volumeMiB << 11;
  first_ = {{"fill.bin", Pattern(layout.fillMiB << 20, 5)},
            {"a.txt", "alpha\n"},
            {"big/", ""},
            {"big/huge.bin", Pattern(big, 6)}};
  FileVolumes::WriteTree(Scratch() + "/first", first_);
  MakeImage(true);
  if (HasFatalFailure()) return;
  // Neither the file nor the new part fits in what the source has free.
  const uint64_t free = FreeOf(kFirst, wholeSectors_);
  ASSERT_LT(free, big);
  ASSERT_LT(free, made);
  const Tree before = Read(kFirst, wholeSectors_);
  ASSERT_TRUE(SameTree(before, first_));
  SplitAndCheck(std::to_string(layout.newMiB) + "M", {"big"},
                [](const std::string& path) { return path.rfind("big/", 0) == 0; }, before);
  if (HasFatalFailure()) return;
  // Every byte of the file planned and moved.
  EXPECT_EQ(splitCarried_, std::vector<std::string>{"files=1 bytes=" + std::to_string(big)});
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostFileSplitOut,
                         ::testing::Values(KindCase{Kind::kExt3, 0}, KindCase{Kind::kFat32, 0},
                                           KindCase{Kind::kNtfs, 0}),
                         [](const ::testing::TestParamInfo<KindCase>& info) {
                           return std::string(FileVolumes::RowOf(info.param.kind).name);
                         });

INSTANTIATE_TEST_SUITE_P(Kinds, HostFileMove,
                         ::testing::Values(KindCase{Kind::kExt3, 1000}, KindCase{Kind::kFat32, 1000},
                                           KindCase{Kind::kNtfs, 20}),
                         [](const ::testing::TestParamInfo<KindCase>& info) {
                           return std::string(FileVolumes::RowOf(info.param.kind).name);
                         });

}  // namespace

namespace {

// ext4 (extents, flex groups, 64-bit descriptors) grows in place but does
// not shrink: a merge carries the files of one volume into the other and
// grows it, a split is refused before anything is written, the plan as the
// commit, naming the image and why. A merge into an ext4 whose metadata is
// checksummed is refused the same way.
class HostFileMoveExt4 : public TestSupport::HostImageTest {
 protected:
  std::string Scratch() const { return dir_.Path() + "/scratch"; }

  // Two neighbours made by mkfs.ext4 with `options` of the two folders.
  void MakeImage(const std::vector<std::vector<std::string>>& options) {
    ASSERT_EQ(RunProgram({"truncate", "-s", "0", image_}).status, 0);
    ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(kImageSectors * 512), image_}).status, 0);
    const RunResult laid = RunProgram({"sfdisk", "-q", image_}, "label: dos\nstart=" + std::to_string(kFirst) +
                                                                    ", size=" + std::to_string(kSectors) +
                                                                    ", type=83\nstart=" +
                                                                    std::to_string(kFirst + kSectors) +
                                                                    ", size=" + std::to_string(kSectors) + ", type=83\n");
    ASSERT_EQ(laid.status, 0) << laid.err;
    const char* folders[] = {"first", "second"};
    for (int i = 0; i < 2; ++i) {
      const std::string volume = Scratch() + "/made.img";
      ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(kSectors * 512), volume}).status, 0);
      std::vector<std::string> argv = {"mkfs.ext4", "-q", "-F"};
      argv.insert(argv.end(), options[i].begin(), options[i].end());
      argv.insert(argv.end(), {"-d", Scratch() + "/" + folders[i], volume});
      const RunResult made = RunProgram(argv);
      ASSERT_EQ(made.status, 0) << made.err;
      HostTest::PutVolume(image_, volume, kFirst + i * kSectors);
      std::filesystem::remove(volume);
    }
  }

  // The volume at `start`, `sectors` long, cut out.
  std::string Cut(uint64_t start, uint64_t sectors) {
    const std::string cut = Scratch() + "/cut.img";
    std::filesystem::remove(cut);
    HostTest::CopyPartition(image_, start, sectors, cut);
    return cut;
  }

  void MakeTrees() {
    std::filesystem::create_directories(Scratch() + "/first");
    std::filesystem::create_directories(Scratch() + "/second/d");
    first_ = {{"a.txt", "alpha\n"}, {"keep/", ""}, {"keep/big.bin", Pattern(900000, 8)}};
    second_ = {{"d/", ""}, {"d/b.bin", Pattern(300000, 9)}, {"many/", ""}};
    for (int i = 0; i < 300; ++i) second_["many/f" + std::to_string(i)] = std::to_string(i * 7);
    FileVolumes::WriteTree(Scratch() + "/first", first_);
    FileVolumes::WriteTree(Scratch() + "/second", second_);
    std::filesystem::create_hard_link(Scratch() + "/second/d/b.bin", Scratch() + "/second/d/b-again");
    std::filesystem::create_symlink("b.bin", Scratch() + "/second/d/b-link");
  }

  // The merged volume over both extents, cut out: clean, grown past one
  // extent, `root` at its root and `carried` in the merge's folder with
  // its folder of many, its hard link (two names, one inode) and its
  // symbolic link as made. `carried` is the second tree or the first.
  void ExpectMerged(const Tree& root, const Tree& carried) {
    EXPECT_EQ(TestSupport::SfdiskEntries(image_), (TestSupport::SfdiskEntrySet{{kFirst, 2 * kSectors}}));
    const std::string cut = Cut(kFirst, 2 * kSectors);
    const RunResult checked = RunProgram({"e2fsck", "-fn", cut});
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    const auto fields = HostTest::Dumpe2fs(cut);
    const uint64_t bytes = std::stoull(fields.at("Block count")) * std::stoull(fields.at("Block size"));
    EXPECT_GT(bytes, kSectors * 512);
    EXPECT_LE(bytes, 2 * kSectors * 512);

    const RunResult listedRoot = RunProgram({"debugfs", "-R", "ls -p /", cut});
    std::string folder;
    std::istringstream rows(listedRoot.out);
    for (std::string row; std::getline(rows, row);) {
      const size_t at = row.find("/Merged Volume");
      if (at != std::string::npos) folder = row.substr(at + 1, row.find('/', at + 1) - at - 1);
    }
    ASSERT_FALSE(folder.empty()) << listedRoot.out;
    const std::string out = Scratch() + "/out";
    const auto readBack = [&](const std::string& path) {
      std::filesystem::remove(out);
      RunProgram({"debugfs", "-R", "dump \"/" + path + "\" " + out, cut});
      return TestSupport::FileBytes(out);
    };
    for (const auto& [path, data] : root)
      if (path.back() != '/') EXPECT_EQ(readBack(path), data) << path;
    for (const auto& [path, data] : carried)
      if (path.back() != '/') EXPECT_EQ(readBack(folder + "/" + path), data) << path;

    // The second tree's links and folder of many, wherever it went.
    const std::string second = &carried == &second_ ? "/" + folder : "";
    const RunResult listed = RunProgram({"debugfs", "-R", "ls -l \"" + second + "/many\"", cut});
    size_t entries = 0;
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);)
      if (line.find(" 100644 (1) ") != std::string::npos) ++entries;
    EXPECT_EQ(entries, 300u) << listed.out;
    const RunResult again = RunProgram({"debugfs", "-R", "stat \"" + second + "/d/b-again\"", cut});
    EXPECT_NE(again.out.find("Links: 2"), std::string::npos) << again.out;
    const RunResult inodes = RunProgram({"debugfs", "-R", "ls -l \"" + second + "/d\"", cut});
    std::map<std::string, std::string> inodeOf;
    std::istringstream named(inodes.out);
    for (std::string line; std::getline(named, line);) {
      std::istringstream words(line);
      std::string inode, word, last;
      words >> inode;
      while (words >> word) last = word;
      inodeOf[last] = inode;
    }
    EXPECT_EQ(inodeOf["b-again"], inodeOf["b.bin"]) << inodes.out;
    EXPECT_FALSE(inodeOf["b.bin"].empty()) << inodes.out;
    const RunResult link = RunProgram({"debugfs", "-R", "stat \"" + second + "/d/b-link\"", cut});
    EXPECT_NE(link.out.find("Fast link dest: \"b.bin\""), std::string::npos) << link.out;
  }

  Tree first_, second_;
};

TEST_F(HostFileMoveExt4, AMergeGrowsTheSurvivorAndASplitIsRefused) {
  MakeTrees();
  MakeImage({{"-O", "^metadata_csum"}, {"-O", "^metadata_csum"}});
  if (HasFatalFailure()) return;
  const std::string before = Sha256();
  const std::vector<std::vector<std::string>> splits = {
      {"split-volume", "--disk", "0", "--partition", "1", "--size", "20M", "--move", "a.txt"},
      {"split-volume", "--disk", "0", "--partition", "1", "--size", "20M", "--move", "a.txt", "--commit"}};
  for (const std::vector<std::string>& command : splits) {
    const RunResult refused = Host(command);
    EXPECT_NE(refused.status, 0) << command.back() << "\n" << refused.out;
    EXPECT_EQ(refused.out, "") << command.back();
    EXPECT_NE(refused.err.find(image_), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find(
                  "holds ext4, which the engine resizes but does not format; a split cannot make its new partition"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(Sha256(), before) << command.back();
  }

  const RunResult plan = Host({"merge-volumes", "--disk", "0", "--partition", "2", "--into", "1"});
  ASSERT_EQ(plan.status, 0) << plan.out << plan.err;
  EXPECT_EQ(Sha256(), before);
  const RunResult merged = Host({"merge-volumes", "--disk", "0", "--partition", "2", "--into", "1", "--commit"});
  ASSERT_EQ(merged.status, 0) << merged.out << merged.err;
  ExpectMerged(first_, second_);
}

// Merged the other way, the first volume into the later one: the survivor
// moves down to the first's start, then grows over both extents. It is
// the same volume moved, not a new one: its identity stays.
TEST_F(HostFileMoveExt4, AMergeIntoTheLaterNeighbourMovesTheSurvivorDown) {
  MakeTrees();
  MakeImage({{"-O", "^metadata_csum"}, {"-O", "^metadata_csum"}});
  if (HasFatalFailure()) return;
  const std::string uuid = HostTest::Dumpe2fs(Cut(kFirst + kSectors, kSectors)).at("Filesystem UUID");
  const std::string before = Sha256();
  const std::vector<std::string> command = {"merge-volumes", "--disk", "0", "--partition", "1", "--into", "2"};
  const RunResult plan = Host(command);
  ASSERT_EQ(plan.status, 0) << plan.out << plan.err;
  EXPECT_NE(plan.out.find("planned: start=" + std::to_string(kFirst) + " size=" + std::to_string(2 * kSectors) + " "),
            std::string::npos)
      << plan.out;
  EXPECT_EQ(Sha256(), before);
  std::vector<std::string> commit = command;
  commit.push_back("--commit");
  const RunResult merged = Host(commit);
  ASSERT_EQ(merged.status, 0) << merged.out << merged.err;
  ExpectMerged(second_, first_);
  EXPECT_EQ(HostTest::Dumpe2fs(Cut(kFirst, 2 * kSectors)).at("Filesystem UUID"), uuid);
}

TEST_F(HostFileMoveExt4, AMergeIntoAVolumeTheGrowDoesNotTakeWritesNothing) {
  MakeTrees();
  MakeImage({{"-O", "metadata_csum"}, {"-O", "^metadata_csum"}});
  if (HasFatalFailure()) return;
  const std::string before = Sha256();
  for (const bool commit : {false, true}) {
    std::vector<std::string> command = {"merge-volumes", "--disk", "0", "--partition", "2", "--into", "1"};
    if (commit) command.push_back("--commit");
    const RunResult refused = Host(command);
    EXPECT_NE(refused.status, 0) << refused.out;
    EXPECT_NE(refused.err.find(image_), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("partition 1 holds ext4 with features the engine does not grow (metadata_csum"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(refused.out.find("done"), std::string::npos) << refused.out;
    EXPECT_EQ(Sha256(), before) << commit;
  }
}

}  // namespace
