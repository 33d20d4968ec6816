// The walk's interactor between two ext4 volumes the real mkfs made (one
// filled with -d), through the ext driver: the moved tree reads back with
// debugfs as the source held it, and e2fsck -fn finds both volumes clean;
// power cuts of such a move lose no file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/text.h"
#include "filecopy/file_filters.h"
#include "filecopy/interactor.h"
#include "tests/fsdrivers/extfs/extfs_write_support.h"
#include "tests/fsdrivers/ntfs/ntfs_test_support.h"
#include "tests/support/error_testing.h"
#include "tests/support/file_digest.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"
#include "tests/support/scratch_disk.h"

namespace {

namespace F = Fdisk::Files;

uint32_t NextKey() {
  static uint32_t key = 0x7D1A0000;
  return ++key;
}

// An ext volume served by the driver for the length of a test: an image of
// its own, or `sectors` from `first` of a device.
class ExtVolume {
 public:
  explicit ExtVolume(const std::string& image) : disk_(new TestSupport::FileSimpleDisk(image, TestSupport::ScratchDisk(512))) {
    Mount(disk_.get(), 0, disk_->SectorCount());
    EXPECT_NE(driver_, nullptr) << image;
  }
  ExtVolume(Fdisk::SimpleDisk* device, uint64_t first, uint64_t sectors, int32_t fsType = 4) : fsType_(fsType) {
    Mount(device, first, sectors);
  }
  bool Ok() const { return driver_ != nullptr; }
  bool Journaled() const { return driver_ != nullptr && driver_->Journaled(); }
  F::VolumeAccess Access() {
    F::VolumeAccess volume;
    volume.root.reset(driver_->OpenRoot());
    volume.fsType = fsType_;
    return volume;
  }

 private:
  void Mount(Fdisk::SimpleDisk* device, uint64_t first, uint64_t sectors) {
    FileSystemMountHandler* h = CreateExtfsHandler(device, first, sectors, NextKey(), nullptr, nullptr, 0);
    if (h == nullptr) return;
    h->AddRef();
    held_.reset(h);
    driver_ = static_cast<extfs::ExtfsDriver*>(h);
  }

  std::unique_ptr<TestSupport::FileSimpleDisk> disk_;
  int32_t fsType_ = 4;
  ExtfsTest::Held held_;
  extfs::ExtfsDriver* driver_ = nullptr;
};

std::string Pattern(size_t size, unsigned seed) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + seed * 17 + i / 511) & 0xFF);
  return out;
}

void Write(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

std::string Debugfs(const std::string& image, const std::string& request) {
  return TestSupport::RunProgram({"debugfs", "-R", request, image}).out;
}

// The job moved from one image to the other through their drivers; what
// the move threw.
Common::Error MoveBetween(const std::string& source, const std::string& target, F::CopyJob& job) {
  ExtVolume from(source), to(target);
  if (!from.Ok() || !to.Ok()) return Common::FileError(0, Common::kErrFileOpen);
  volatile bool cancel = false;
  std::unique_ptr<F::Interactor> interactor = F::CreateInteractor(from.Access(), to.Access(), nullptr, &cancel);
  return TestSupport::ErrorOf([&] { interactor->Move(job, nullptr, 0); });
}

TEST(InteractorOnExt, MoveCarriesTheTreeIntoAFolderOfItsNeighbour) {
  TestSupport::TempDir dir("interactor-ext");
  const std::string tree = dir.Path() + "/tree";
  std::map<std::string, std::string> files = {
      {"a/f", Pattern(70000, 1)}, {"a/ro", Pattern(3000, 2)}, {"big", Pattern(3 << 20, 3)}, {"empty", ""}};
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tree + "/a").c_str(), 0750), 0);
  ASSERT_EQ(mkdir((tree + "/b").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tree + "/many").c_str(), 0755), 0);
  for (int i = 0; i < 1000; ++i) files["many/n" + std::to_string(i)] = Pattern(i % 7 == 0 ? 5000 : 10, 10 + i);
  for (const auto& f : files) Write(tree + "/" + f.first, f.second);
  ASSERT_EQ(chmod((tree + "/a/ro").c_str(), 0444), 0);
  ASSERT_EQ(link((tree + "/a/f").c_str(), (tree + "/b/h2").c_str()), 0);
  ASSERT_EQ(symlink("a/f", (tree + "/sym").c_str()), 0);
  const std::string source = dir.Path() + "/source.img";
  const std::string target = dir.Path() + "/target.img";
  ExtfsTest::Make(source, 48ull << 20, {"mkfs.ext4", "-O", "^metadata_csum", "-d", tree});
  ExtfsTest::Make(target, 48ull << 20, {"mkfs.ext4", "-O", "^metadata_csum"});
  const std::string sourceTimes = Debugfs(source, "stat /a/f");
  F::CopyJob job;
  job.queries.push_back(F::CopyQuery(u"", u"merged"));
  F::SetJobFilter(job, Fdisk::WiseObject<Fdisk::FileFilter>(new Fdisk::GlobalIgnoreFileFilter()));
  EXPECT_FALSE(MoveBetween(source, target, job).Failed());
  EXPECT_TRUE(job.queries.empty());
  EXPECT_EQ(ExtfsTest::FsckProblems(source), "");
  EXPECT_EQ(ExtfsTest::FsckProblems(target), "");
  for (const auto& f : files)
    EXPECT_EQ(ExtfsTest::DebugfsCat(target, "/merged/" + f.first), f.second) << f.first;
  EXPECT_EQ(ExtfsTest::DebugfsCat(target, "/merged/b/h2"), files["a/f"]);
  const std::string moved = Debugfs(target, "stat /merged/a/f");
  EXPECT_NE(moved.find("Links: 2"), std::string::npos) << moved;
  // The source's modification time came along.
  const auto mtime = [](const std::string& stat) {
    const size_t at = stat.find("mtime:");
    return at == std::string::npos ? std::string("<none>") : stat.substr(at, stat.find('\n', at) - at);
  };
  EXPECT_EQ(mtime(moved), mtime(sourceTimes));
  EXPECT_NE(Debugfs(target, "stat /merged/sym").find("Fast link dest: \"a/f\""), std::string::npos);
  EXPECT_NE(Debugfs(target, "stat /merged/a/ro").find("Mode:  0444"), std::string::npos)
      << Debugfs(target, "stat /merged/a/ro");
  EXPECT_NE(Debugfs(target, "stat /merged/a").find("Mode:  0750"), std::string::npos);
  // The source keeps its lost+found and nothing else.
  const std::string left = Debugfs(source, "ls /");
  EXPECT_NE(left.find("lost+found"), std::string::npos) << left;
  for (const char* name : {"many", "big", "sym", " a ", " b "})
    EXPECT_EQ(left.find(name), std::string::npos) << name << "\n" << left;
}

// A source file whose extent header is broken fails the move, naming the
// file; the source keeps it and e2fsck finds only that damage there.
TEST(InteractorOnExt, ABrokenSourceFileFailsTheMoveAndStays) {
  TestSupport::TempDir dir("interactor-ext-bad");
  const std::string tree = dir.Path() + "/tree";
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tree + "/d").c_str(), 0755), 0);
  Write(tree + "/d/broken", Pattern(200000, 5));
  Write(tree + "/d/fine", Pattern(5000, 6));
  const std::string source = dir.Path() + "/source.img";
  const std::string target = dir.Path() + "/target.img";
  ExtfsTest::Make(source, 16ull << 20, {"mkfs.ext4", "-O", "^metadata_csum", "-d", tree});
  ExtfsTest::Make(target, 16ull << 20, {"mkfs.ext4", "-O", "^metadata_csum"});
  const TestSupport::RunResult damage =
      TestSupport::RunProgram({"debugfs", "-w", "-R", "sif /d/broken block[0] 0x1234", source});
  ASSERT_EQ(damage.status, 0) << damage.err;
  const std::string inode = Debugfs(source, "stat /d/broken");
  const size_t at = inode.find("Inode: ");
  ASSERT_NE(at, std::string::npos);
  const std::string number = inode.substr(at + 7, inode.find(' ', at + 7) - at - 7);
  F::CopyJob job;
  job.queries.push_back(F::CopyQuery(u"d", u""));
  const Common::Error failure = MoveBetween(source, target, job);
  EXPECT_TRUE(failure.Failed());
  EXPECT_NE(failure.Text().find(u"d/broken"), std::u16string::npos) << Common::ToUtf8(failure.Text());
  EXPECT_NE(Debugfs(source, "ls /d").find("broken"), std::string::npos);
  // Only the test's own damage: every inode e2fsck names is that one.
  const std::string problems = ExtfsTest::FsckProblems(source);
  EXPECT_NE(problems.find("Inode " + number + " has corrupt extent header"), std::string::npos) << problems;
  for (size_t at = problems.find("Inode "); at != std::string::npos; at = problems.find("Inode ", at + 1)) {
    const size_t end = problems.find_first_not_of("0123456789", at + 6);
    EXPECT_EQ(problems.substr(at + 6, end - at - 6), number) << problems;
  }
  EXPECT_EQ(ExtfsTest::FsckProblems(target), "");
}

// In one read: the power cuts split whole images at every state, and a
// character at a time that was most of their time.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return "";
  std::string bytes(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

constexpr uint64_t kVolumeSectors = 8192;  // 4 MiB each

// The volumes a move is cut over: without a journal, or with one, whose
// transactions then hold the batch's changes.
struct CutKind {
  const char* name;
  std::vector<std::string> mkfs;
  bool journaled;
  int32_t fsType;
};

// Power cuts over a move between two ext volumes of one device, as the
// merge runs it: the target gathers its changes in one batch up to each of
// its flushes, and a source goes only behind the flush that covers its
// copy, its removals in a batch of their own. The device holds every write
// until a flush; cut after any write, or with a sample of the writes since
// the last flush landed, each file must be whole on the source or the
// target, and both volumes must read as e2fsck -fn allows after a cut;
// with a journal, e2fsck -fy replays it and finds nothing else, and -fn
// after it nothing at all.
class InteractorPowerCutsOnExt : public ::testing::TestWithParam<CutKind> {};

TEST_P(InteractorPowerCutsOnExt, EveryCutLeavesEachFileWholeOnTheSourceOrTheTarget) {
  const CutKind kind = GetParam();
  TestSupport::TempDir dir("interactor-cuts");
  const std::string tree = dir.Path() + "/tree";
  const std::map<std::string, std::string> files = {{"a/one", Pattern(5000, 1)},
                                                    {"a/two", Pattern(70000, 2)},
                                                    {"b/three", Pattern(3000, 3)}};
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tree + "/a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tree + "/b").c_str(), 0755), 0);
  for (const auto& f : files) Write(tree + "/" + f.first, f.second);
  const std::string source = dir.Path() + "/source.img", target = dir.Path() + "/target.img";
  std::vector<std::string> filled = kind.mkfs;
  filled.insert(filled.end(), {"-d", tree});
  ExtfsTest::Make(source, kVolumeSectors * 512, filled);
  ExtfsTest::Make(target, kVolumeSectors * 512, kind.mkfs);
  if (HasFatalFailure()) return;
  // One device: the source's removals are cut with the target's writes.
  const std::string image = dir.Path() + "/both.img";
  Write(image, ReadAll(source) + ReadAll(target));

  TestSupport::PowerCutEdit edit;
  edit.name = std::string("move between ") + kind.name + " volumes";
  edit.image = image;
  edit.writeCache = true;
  edit.sampledSubsets = 6;
  edit.subsetSeed = 0x3A11;
  // Every cut, and at each flush's segment a sample of its subsets.
  edit.pick = [](const std::vector<TestSupport::PowerCutDisk::Write>& writes, const std::vector<size_t>& barriers) {
    std::vector<TestSupport::CutPick> picks(writes.size(), TestSupport::CutPick::kCut);
    size_t begin = 0;
    for (size_t end : barriers) {
      if (end > begin + 1 && begin < picks.size()) picks[begin] = TestSupport::CutPick::kCutAndSampledSubsets;
      begin = end;
    }
    return picks;
  };
  edit.run = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
    ExtVolume from(device.get(), 0, kVolumeSectors, kind.fsType), to(device.get(), kVolumeSectors, kVolumeSectors, kind.fsType);
    if (!from.Ok() || !to.Ok()) return "not mounted";
    if (from.Journaled() != kind.journaled) return "the source's journal not as made";
    F::CopyJob job;
    job.queries.push_back(F::CopyQuery(u"", u"merged"));
    F::SetJobFilter(job, Fdisk::WiseObject<Fdisk::FileFilter>(new Fdisk::GlobalIgnoreFileFilter()));
    volatile bool cancel = false;
    std::unique_ptr<F::Interactor> interactor = F::CreateInteractor(from.Access(), to.Access(), nullptr, &cancel);
    const Common::Error e = TestSupport::ErrorOf([&] { interactor->Move(job, nullptr, 0); });
    if (e.Failed()) return "move: " + std::to_string(e.Code());
    return job.queries.empty() ? "" : "queries left";
  };
  // Each half of the image on its own, for the tools.
  int reads = 0;
  const auto halves = [&](const std::string& img, std::string& s, std::string& t) {
    const std::string bytes = ReadAll(img);
    const std::string at = dir.Path() + "/read-" + std::to_string(++reads);
    s = at + "-source.img", t = at + "-target.img";
    Write(s, bytes.substr(0, kVolumeSectors * 512));
    Write(t, bytes.substr(kVolumeSectors * 512));
  };
  edit.verify = [&](const std::string& img) -> std::string {
    std::string s, t, out;
    halves(img, s, t);
    for (const std::string* half : {&s, &t}) {
      const std::string problems = kind.journaled ? ExtfsTest::ProblemsAfterReplay(*half) : ExtfsTest::FsckProblems(*half);
      if (!problems.empty()) out += "e2fsck: " + problems;
    }
    for (const auto& f : files) {
      if (ExtfsTest::DebugfsCat(t, "/merged/" + f.first) != f.second) out += f.first + " not on the target\n";
      if (TestSupport::RunProgram({"debugfs", "-R", "stat /" + f.first, s}).out.find("Inode:") != std::string::npos)
        out += f.first + " still on the source\n";
    }
    std::filesystem::remove(s);
    std::filesystem::remove(t);
    return out;
  };
  // A copied folder whose parent entry has not landed yet is one a cut may
  // leave; so is a removed one's count.
  static const std::vector<std::regex> more = {
      std::regex("^Directories count wrong for group #[0-9]+ .*"),
      std::regex("^Unconnected directory inode [0-9]+ \\(was in /(merged)?\\)$"),
      std::regex("^'\\.\\.' in \\.\\.\\. \\([0-9]+\\) is /(merged)? \\([0-9]+\\), should be <The NULL inode> \\(0\\)\\.$"),
  };
  // What the tools find on one half, by its role; a cut often changes one
  // half only, so each half's bytes are read once.
  std::map<std::string, std::vector<std::string>> halfFindings;
  const auto readHalf = [&](const std::string& half, const std::string& role, const std::string& folder) {
    std::vector<std::string>& found = halfFindings[role + TestSupport::FileSha256(half)];
    if (!found.empty()) return found;
    // A journal is replayed first, as the kernel does before the volume is
    // read; its transactions leave nothing else to mend.
    if (kind.journaled) {
      const std::string replay = ExtfsTest::ProblemsAfterReplay(half);
      found.push_back(replay.empty() ? role + " replays clean" : role + " after the replay: " + replay);
    }
    const std::string out = half + ".d";
    std::filesystem::create_directories(out);
    TestSupport::RunProgram({"debugfs", "-R", "rdump / " + out, half});
    for (const auto& f : files)
      if (ReadAll(out + "/" + folder + f.first) == f.second) found.push_back(f.first + " whole on the " + role);
    std::filesystem::remove_all(out);
    const std::string fsck = ExtfsTest::CutLeftovers(half, more);
    found.push_back(fsck.empty() ? role + " e2fsck: what a cut may leave" : role + " e2fsck: " + fsck);
    return found;
  };
  const TestSupport::PowerCutReader reader{"debugfs", [&](const std::string& img) {
    std::string s, t;
    halves(img, s, t);
    TestSupport::PartitionSet seen;
    for (const std::string& f : readHalf(s, "source", "")) seen.insert(f);
    for (const std::string& f : readHalf(t, "target", "merged/")) seen.insert(f);
    // Where a file is whole may be either place or both; that it is whole
    // somewhere, both runs' ends hold.
    for (const auto& f : files) {
      const bool whole = seen.count(f.first + " whole on the source") != 0 || seen.count(f.first + " whole on the target") != 0;
      seen.insert(f.first + (whole ? " whole" : " lost"));
    }
    std::filesystem::remove(s);
    std::filesystem::remove(t);
    return seen;
  }};
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {reader});
  for (const std::string& p : report.problems) ADD_FAILURE() << p;
  EXPECT_GT(report.writes, 8u) << report.Writes();
  EXPECT_TRUE(report.misreadCuts.empty()) << report.Windows();
}

// A move between journalled volumes, ext3 or ext4, gathers many files'
// changes in each transaction on either side: eight times the files costs
// about the same few barriers, and both volumes end with an empty journal
// e2fsck finds nothing in.
class InteractorBarriersOnExt : public ::testing::TestWithParam<CutKind> {};

TEST_P(InteractorBarriersOnExt, MovedFilesAddNoBarrierPerFile) {
  const CutKind kind = GetParam();
  TestSupport::TempDir dir("interactor-barriers");
  int made = 0;
  // The barriers of a move of `count` files, each checked where it went.
  const auto barriersFor = [&](size_t count) -> size_t {
    SCOPED_TRACE(count);
    const std::string tree = dir.Path() + "/tree" + std::to_string(++made);
    EXPECT_EQ(mkdir(tree.c_str(), 0755), 0);
    EXPECT_EQ(mkdir((tree + "/d").c_str(), 0755), 0);
    for (size_t i = 0; i < count; ++i)
      Write(tree + (i % 2 ? "/d/f" : "/f") + std::to_string(i), Pattern(700 + 97 * i, static_cast<unsigned>(i)));
    const std::string source = dir.Path() + "/source.img", target = dir.Path() + "/target.img";
    std::vector<std::string> filled = kind.mkfs;
    filled.insert(filled.end(), {"-d", tree});
    ExtfsTest::Make(source, kVolumeSectors * 1024, filled);
    ExtfsTest::Make(target, kVolumeSectors * 1024, kind.mkfs);
    const std::string image = dir.Path() + "/both.img";
    Write(image, ReadAll(source) + ReadAll(target));
    const Fdisk::WiseObject<Fdisk::SimpleDisk> file(new TestSupport::FileSimpleDisk(image, TestSupport::ScratchDisk(512)));
    auto* recorder = new TestSupport::PowerCutDisk(file);
    const Fdisk::WiseObject<Fdisk::SimpleDisk> device(recorder);
    {
      ExtVolume from(device.get(), 0, 2 * kVolumeSectors, kind.fsType),
          to(device.get(), 2 * kVolumeSectors, 2 * kVolumeSectors, kind.fsType);
      EXPECT_TRUE(from.Journaled() && to.Journaled());
      if (!from.Ok() || !to.Ok()) return 0;
      F::CopyJob job;
      job.queries.push_back(F::CopyQuery(u"", u"merged"));
      F::SetJobFilter(job, Fdisk::WiseObject<Fdisk::FileFilter>(new Fdisk::GlobalIgnoreFileFilter()));
      volatile bool cancel = false;
      std::unique_ptr<F::Interactor> interactor = F::CreateInteractor(from.Access(), to.Access(), nullptr, &cancel);
      EXPECT_FALSE(TestSupport::ErrorOf([&] { interactor->Move(job, nullptr, 0); }).Failed());
    }
    const std::string bytes = ReadAll(image);
    Write(source, bytes.substr(0, kVolumeSectors * 1024));
    Write(target, bytes.substr(kVolumeSectors * 1024));
    EXPECT_EQ(ExtfsTest::FsckProblems(source), "");
    EXPECT_EQ(ExtfsTest::FsckProblems(target), "");
    const std::string last = (count - 1) % 2 ? "/merged/d/f" : "/merged/f";
    EXPECT_EQ(ExtfsTest::DebugfsCat(target, last + std::to_string(count - 1)),
              Pattern(700 + 97 * (count - 1), static_cast<unsigned>(count - 1)));
    EXPECT_EQ(Debugfs(source, "ls /").find("f0"), std::string::npos);
    return recorder->Barriers().size();
  };
  const size_t few = barriersFor(8), many = barriersFor(64);
  EXPECT_LE(many, few + 8) << few << " barriers for 8 files, " << many << " for 64";
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, InteractorPowerCutsOnExt,
    ::testing::Values(CutKind{"ext4", {"mkfs.ext4", "-b", "1024", "-O", "^metadata_csum"}, true, 4},
                      CutKind{"ext4_unjournalled", {"mkfs.ext4", "-b", "1024", "-O", "^metadata_csum,^has_journal"}, false, 4},
                      CutKind{"ext3", {"mkfs.ext3", "-b", "1024"}, true, 5}),
    [](const ::testing::TestParamInfo<CutKind>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Kinds, InteractorBarriersOnExt,
    ::testing::Values(CutKind{"ext3", {"mkfs.ext3", "-b", "4096"}, true, 5},
                      CutKind{"ext4", {"mkfs.ext4", "-b", "4096", "-O", "^metadata_csum"}, true, 4}),
    [](const ::testing::TestParamInfo<CutKind>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// An NTFS image served by its driver for the length of a test.
class NtfsVolume {
 public:
  explicit NtfsVolume(const std::string& image) : mounted_(image, 0x7E5u) {}
  F::VolumeAccess Access() {
    F::VolumeAccess volume;
    volume.root.reset(mounted_.driver->OpenRoot());
    volume.fsType = 10;
    return volume;
  }

 private:
  NtfsTest::Mounted mounted_;
};

// One query moved between two volumes, the system's own files left out;
// what the move threw.
template <class From, class To>
Common::Error MoveAll(From& from, To& to, const std::u16string& source, const std::u16string& target) {
  F::CopyJob job;
  job.queries.push_back(F::CopyQuery(source, target));
  F::SetJobFilter(job, Fdisk::WiseObject<Fdisk::FileFilter>(new Fdisk::GlobalIgnoreFileFilter()));
  volatile bool cancel = false;
  std::unique_ptr<F::Interactor> interactor = F::CreateInteractor(from.Access(), to.Access(), nullptr, &cancel);
  return TestSupport::ErrorOf([&] { interactor->Move(job, nullptr, 0); });
}

// The tree goes from an ext4 volume into a folder of an NTFS neighbour and
// from there into a fresh ext4: it reads back as it started, the hard link
// still one file, and every checker finds its volume clean.
TEST(InteractorOnNtfs, MergeThenSplitBackKeepsTheTree) {
  TestSupport::TempDir dir("interactor-ntfs");
  const std::string tree = dir.Path() + "/tree";
  std::map<std::string, std::string> files = {{"a/f", Pattern(70000, 1)}, {"big", Pattern(2 << 20, 3)},
                                              {"empty", ""}, {"a/deep/x", Pattern(100, 4)}};
  for (int i = 0; i < 1000; ++i) files["many/n" + std::to_string(i)] = Pattern(i % 7 == 0 ? 5000 : 10, 10 + i);
  for (const char* sub : {"", "/a", "/a/deep", "/b", "/many"}) ASSERT_EQ(mkdir((tree + sub).c_str(), 0755), 0);
  for (const auto& f : files) Write(tree + "/" + f.first, f.second);
  ASSERT_EQ(link((tree + "/a/f").c_str(), (tree + "/b/h2").c_str()), 0);
  const std::string first = dir.Path() + "/first.img";
  const std::string middle = dir.Path() + "/middle.img";
  const std::string last = dir.Path() + "/last.img";
  ExtfsTest::Make(first, 32ull << 20, {"mkfs.ext4", "-O", "^metadata_csum", "-d", tree});
  ExtfsTest::Make(last, 32ull << 20, {"mkfs.ext4", "-O", "^metadata_csum"});
  ASSERT_EQ(TestSupport::RunProgram({"truncate", "-s", "32M", middle}).status, 0);
  ASSERT_EQ(TestSupport::RunProgram({"mkntfs", "-F", "-Q", "-q", middle}).status, 0);
  {
    ExtVolume from(first);
    NtfsVolume to(middle);
    ASSERT_TRUE(from.Ok());
    const Common::Error error = MoveAll(from, to, u"", u"merged");
    EXPECT_FALSE(error.Failed()) << Common::ToUtf8(error.Text());
  }
  EXPECT_EQ(NtfsTest::NtfsfixVerdict(middle), "");
  EXPECT_EQ(ExtfsTest::FsckProblems(first), "");
  EXPECT_EQ(TestSupport::RunProgram({"ntfscat", middle, "/merged/a/deep/x"}).out, files["a/deep/x"]);
  EXPECT_EQ(TestSupport::RunProgram({"ntfscat", middle, "/merged/b/h2"}).out, files["a/f"]);
  EXPECT_EQ(NtfsTest::RecordIn(middle, "/merged/a", "f"), NtfsTest::RecordIn(middle, "/merged/b", "h2"));
  {
    NtfsVolume from(middle);
    ExtVolume to(last);
    ASSERT_TRUE(to.Ok());
    const Common::Error error = MoveAll(from, to, u"merged", u"back");
    EXPECT_FALSE(error.Failed()) << Common::ToUtf8(error.Text());
  }
  EXPECT_EQ(NtfsTest::NtfsfixVerdict(middle), "");
  EXPECT_EQ(ExtfsTest::FsckProblems(last), "");
  for (const auto& f : files) EXPECT_EQ(ExtfsTest::DebugfsCat(last, "/back/" + f.first), f.second) << f.first;
  EXPECT_NE(Debugfs(last, "stat /back/b/h2").find("Links: 2"), std::string::npos);
  EXPECT_EQ(NtfsTest::RecordIn(middle, "/", "merged"), 0u);
}

}  // namespace
