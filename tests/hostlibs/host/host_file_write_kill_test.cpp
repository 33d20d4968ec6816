// corvane_host's file writes killed (SIGKILL) at random moments: a put -R
// of 300 small files into a new folder, and an rm of a folder tree, on
// ext3, ext2, FAT32 and NTFS volumes made by the real tools, each holding
// files the change leaves alone.
//
// ext3: e2fsck -fy on a copy replays the journal and reports nothing else,
// and a second e2fsck -fn finds nothing; the engine's own replay of the
// killed volume (cp-out of the whole tree) reads the files e2fsck's result
// holds, byte for byte. ext2 and FAT32: the checker reports nothing but
// free counts, bitmap bits and lost clusters. NTFS: ntfsfix -n is clean.
// Always: no file outside the change lost, each file it writes or removes
// absent or whole, nothing else there.
//
// The moments are random within the span an uncut run takes beside as many
// others; the seed is printed (CORVANE_RANDOM_SEED repeats it,
// CORVANE_KILL_DELAY_US fixes the moment, CORVANE_KILL_KEEP=DIR keeps the
// first failing images there).
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/hostlibs/host/host_data_move_support.h"
#include "tests/support/cut_volume_check.h"
#include "tests/support/file_digest.h"
#include "tests/support/process.h"
#include "tests/support/sanitizer.h"

extern char** environ;

namespace {

using namespace HostTest::DataMove;
using TestSupport::TempDir;

// Under the sanitizers every host run is several times slower.
constexpr int kTrials = TestSupport::kSanitized ? 10 : 40;
constexpr int kNewFiles = 300, kNewFolders = 10;
constexpr int kKeptFiles = 40, kOldFiles = 60, kOldFolders = 6;
// Files of 1 byte to 16 KiB.
constexpr double kLargestFileBits = 14;
constexpr uint64_t kStart = 2048, kSectors = 131072;  // 64 MiB

enum class Kind { kExt3, kExt2, kFat32, kNtfs };
enum class Op { kPut, kRemove };

struct KindRow {
  Kind kind;
  const char* name;
  Fs fs;          // the peer reader and checker family
  const char* type;  // the dos type byte
};

const KindRow kKinds[] = {
    {Kind::kExt3, "ext3", Fs::kExt3, "83"},
    {Kind::kExt2, "ext2", Fs::kExt3, "83"},
    {Kind::kFat32, "fat32", Fs::kFat32, "c"},
    {Kind::kNtfs, "ntfs", Fs::kNtfs, "7"},
};

struct Case {
  int kind;
  Op op;
};

std::string CaseName(const Case& c) { return std::string(kKinds[c.kind].name) + (c.op == Op::kPut ? "_put" : "_rm"); }

std::vector<Case> AllCases() {
  std::vector<Case> cases;
  for (int k = 0; k < 4; ++k)
    for (Op op : {Op::kPut, Op::kRemove}) cases.push_back({k, op});
  return cases;
}



std::string Ran(const std::vector<std::string>& argv) {
  const RunResult r = RunProgram(argv);
  return r.status == 0 ? "" : argv[0] + " failed: " + r.out + r.err;
}

// Random files below `root`, `folders` folders of them, recorded by their
// path below `prefix` in `digests`.
void MakeFiles(std::mt19937_64& random, const std::string& root, const std::string& prefix, int files, int folders,
               int firstNumber, FileDigests& digests) {
  for (int i = 0; i < files; ++i) {
    const std::string folder = "d" + std::to_string(i % folders);
    fs::create_directories(root + "/" + folder);
    char name[32];
    std::snprintf(name, sizeof name, "f%03d.bin", firstNumber + i);
    const double bits = std::uniform_real_distribution<double>(0, kLargestFileBits)(random);
    std::string bytes(static_cast<size_t>(std::pow(2.0, bits)), '\0');
    for (char& b : bytes) b = static_cast<char>(random());
    const std::string path = root + "/" + folder + "/" + name;
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    digests[prefix + "/" + folder + "/" + name] = FileSha256(path);
  }
}

// One template a run: the tree put copies, and a disk image per kind whose
// volume holds /keep and /old, made when a test of that kind first asks
// (a test process runs one kind; the others' volumes would go unused).
struct Template {
  TempDir dir{"corvane-file-write-kill"};
  uint32_t seed = 0;
  std::string error;
  std::string source;     // the local folder put -R copies
  std::string tree;       // keep/ and old/, what each volume is made from
  FileDigests kept;       // keep/...
  FileDigests old;        // old/...
  FileDigests fresh;      // new/...
  std::string images[4];
  std::string imageErrors[4];
};

std::string MakeTemplate(Template& t) {
  t.seed = RunSeed();
  std::mt19937_64 random(t.seed);
  t.source = t.dir / "source";
  MakeFiles(random, t.source, "new", kNewFiles, kNewFolders, 0, t.fresh);
  t.tree = t.dir / "tree";
  MakeFiles(random, t.tree + "/keep", "keep", kKeptFiles, 4, 0, t.kept);
  MakeFiles(random, t.tree + "/old", "old", kOldFiles, kOldFolders, kKeptFiles, t.old);
  return "";
}

// The image of kind `k` from the template's tree; "" or what failed.
std::string MakeTemplateImage(Template& t, int k) {
  const KindRow& row = kKinds[k];
  const std::string volume = t.dir / (std::string(row.name) + ".vol");
  std::string problem;
  if (!(problem = Ran({"truncate", "-s", std::to_string(kSectors * 512), volume})).empty()) return problem;
  if (row.kind == Kind::kExt2) {
    problem = Ran({"mkfs.ext2", "-q", "-F", "-b", "1024", "-d", t.tree, volume});
  } else {
    problem = MakeVolume(row.fs, volume, t.tree, kStart, t.dir.Path());
  }
  if (!problem.empty()) return std::string(row.name) + ": " + problem;
  const std::string image = t.dir / (std::string(row.name) + ".img");
  const std::string script = "label: dos\nstart=" + std::to_string(kStart) + ", size=" + std::to_string(kSectors) +
                             ", type=" + row.type + "\n";
  if (!(problem = Ran({"truncate", "-s", std::to_string((kStart + kSectors + 2048) * 512), image})).empty())
    return problem;
  const RunResult table = RunProgram({"sfdisk", "-q", image}, script);
  if (table.status != 0) return "sfdisk: " + table.err;
  if (!(problem = Ran({"dd", "if=" + volume, "of=" + image, "bs=1M", "oflag=seek_bytes",
                       "seek=" + std::to_string(kStart * 512), "conv=notrunc,sparse", "status=none"}))
           .empty())
    return problem;
  std::remove(volume.c_str());
  t.images[k] = image;
  return "";
}

Template& TheTemplate() {
  static const std::unique_ptr<Template> made = [] {
    auto t = std::make_unique<Template>();
    t->error = MakeTemplate(*t);
    std::cout << "[file write kill] template seed " << t->seed << " (CORVANE_RANDOM_SEED=" << t->seed
              << " makes it again)\n";
    return t;
  }();
  return *made;
}

const Template& SharedTemplate() { return TheTemplate(); }

// The template's image of kind `k`, made once (tests set up one at a time).
const std::string& TemplateImage(int k) {
  Template& t = TheTemplate();
  if (t.images[k].empty() && t.imageErrors[k].empty()) {
    t.imageErrors[k] = MakeTemplateImage(t, k);
    if (t.imageErrors[k].empty() && t.images[k].empty()) t.imageErrors[k] = "no image made";
  }
  return t.imageErrors[k].empty() ? t.images[k] : t.imageErrors[k];
}

// Lines of a checker's output that match none of `allowed`.
std::string Unexpected(const std::string& said, const std::vector<std::regex>& allowed) {
  std::istringstream lines(said);
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    bool ok = false;
    for (const std::regex& r : allowed) ok = ok || std::regex_match(line, r);
    if (!ok) out += line + "\n";
  }
  return out;
}

// What e2fsck says of any volume: its banner, the passes, the summary.
const std::vector<std::regex>& E2fsckFrame() {
  static const std::vector<std::regex> frame = {
      std::regex("^e2fsck [0-9.]+ \\(.*\\)$"),
      std::regex("^Pass [1-5]: [A-Za-z ,]+$"),
      std::regex("^.*: [0-9]+/[0-9]+ files \\([0-9.]+% non-contiguous\\), [0-9]+/[0-9]+ blocks$"),
      std::regex("^\\s*$"),
  };
  return frame;
}

// ext3 after a kill: "" when e2fsck -fy replays the journal and finds
// nothing else, and a second e2fsck -fn finds nothing at all.
std::string MendedByReplayAlone(const std::string& copy) {
  std::vector<std::regex> replaying = E2fsckFrame();
  replaying.push_back(std::regex("^.*: recovering journal$"));
  const RunResult fixing = RunProgram({"e2fsck", "-fy", copy});
  std::string said = TestSupport::WithoutPath(fixing.out + fixing.err, copy);
  std::string extra = Unexpected(said, replaying);
  if (fixing.status > 1 || !extra.empty()) return "e2fsck -fy (exit " + std::to_string(fixing.status) + "): " + Tail(extra.empty() ? said : extra);
  const RunResult again = RunProgram({"e2fsck", "-fn", copy});
  said = TestSupport::WithoutPath(again.out + again.err, copy);
  extra = Unexpected(said, E2fsckFrame());
  if (again.status != 0 || !extra.empty()) return "e2fsck -fn after the replay: " + Tail(extra.empty() ? said : extra);
  return "";
}

// ext2 and FAT32 after a kill: "" when the checker reports nothing but
// what a cut change may leave of its own blocks: free counts, bitmap bits,
// lost clusters.
std::string OnlyLeaks(Fs fs, const std::string& part) {
  if (fs == Fs::kExt3) {
    std::vector<std::regex> allowed = E2fsckFrame();
    // An inode written before the entry that names it, or left after its
    // entry went, holds its blocks as lost clusters hold theirs on FAT: it
    // shows unattached, a directory among them with its parent's count.
    for (const char* r : {"^(Block|Inode) bitmap differences: .*", "^Fix\\? no$", "^Free (blocks|inodes) count wrong.*",
                          "^Directories count wrong for group.*", "^Padding at end of (block|inode) bitmap is not set\\..*",
                          "^Unattached (zero-length )?inode [0-9]+(\\.  Clear\\? no)?$", "^Connect to /lost\\+found\\? no$",
                          "^Unconnected directory inode [0-9]+ \\(was in /[^)]*\\)$",
                          "^'\\.\\.' in \\.\\.\\. \\([0-9]+\\) is .*, should be <The NULL inode> \\(0\\)\\.$",
                          "^Inode [0-9]+ ref count is [0-9]+, should be [0-9]+\\.  Fix\\? no$",
                          "^.*\\*+ WARNING: Filesystem still has errors \\*+\\s*$"})
      allowed.emplace_back(r);
    const RunResult r = RunProgram({"e2fsck", "-fn", part});
    const std::string said = TestSupport::WithoutPath(r.out + r.err, part);
    const std::string extra = Unexpected(said, allowed);
    return r.status <= 4 && extra.empty() ? "" : "e2fsck -fn (exit " + std::to_string(r.status) + "): " + Tail(extra.empty() ? said : extra);
  }
  static const std::vector<std::regex> allowed = {
      std::regex("^fsck\\.fat [0-9.]+ \\(.*\\)$"),
      std::regex("^Checking we can access the last sector of the filesystem$"),
      std::regex("^Free cluster summary wrong \\([0-9]+ vs\\. really [0-9]+\\)$"),
      std::regex("^\\s*Auto-correcting\\.$"),
      std::regex("^Reclaimed [0-9]+ unused clusters? \\([0-9]+ bytes\\)( in [0-9]+ chains?)?\\.$"),
      // The second copy lags the first by the changed file's clusters.
      std::regex("^FATs differ but appear to be intact\\.$"),
      std::regex("^\\s*Using first FAT\\.$"),
      std::regex("^Leaving filesystem unchanged\\.$"),
      std::regex("^.*: [0-9]+ files, [0-9]+/[0-9]+ clusters$"),
      std::regex("^\\s*$"),
  };
  const RunResult r = RunProgram({"fsck.fat", "-n", part});
  const std::string said = TestSupport::WithoutPath(r.out + r.err, part);
  const std::string extra = Unexpected(said, allowed);
  return r.status <= 1 && extra.empty() ? "" : "fsck.fat -n (exit " + std::to_string(r.status) + "): " + Tail(extra.empty() ? said : extra);
}

// Every regular file below `folder`, by its path there.
FileDigests DigestsBelow(const std::string& folder) {
  FileDigests files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) files[fs::relative(it->path(), folder).string()] = FileSha256(it->path().string());
  return files;
}

struct Trial {
  std::string category;
  std::vector<std::string> trouble;
};

class HostFileWriteKill : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const Template& t = SharedTemplate();
    ASSERT_TRUE(t.error.empty()) << t.error;
    row_ = &kKinds[GetParam().kind];
    op_ = GetParam().op;
    template_ = TemplateImage(GetParam().kind);
    ASSERT_TRUE(t.imageErrors[GetParam().kind].empty()) << t.imageErrors[GetParam().kind];
  }

  std::vector<std::string> Env(const std::string& state) const {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
      if (std::string(*e).rfind("CORVANE_STATE_DIR=", 0) != 0) env.push_back(*e);
    env.push_back("CORVANE_STATE_DIR=" + state);
    return env;
  }

  std::vector<std::string> Host(const std::string& image, const std::vector<std::string>& rest) const {
    std::vector<std::string> argv = {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", image};
    argv.insert(argv.end(), rest.begin(), rest.end());
    return argv;
  }

  std::vector<std::string> Change() const {
    if (op_ == Op::kPut) return {"put", "--disk", "0", "--partition", "1", SharedTemplate().source, "/new", "-R", "--commit"};
    return {"rm", "--disk", "0", "--partition", "1", "/old", "--commit"};
  }

  // The files read back against what may be there: the kept ones whole,
  // the old ones whole unless removed, each new one absent or whole.
  void CompareFiles(const FileDigests& read, const std::string& reader, Trial& trial) const {
    const Template& t = SharedTemplate();
    int lost = 0, damaged = 0, stray = 0;
    for (const auto& [path, digest] : t.kept) {
      const auto found = read.find(path);
      lost += found == read.end();
      damaged += found != read.end() && found->second != digest;
    }
    for (const auto& [path, digest] : t.old) {
      const auto found = read.find(path);
      if (found == read.end())
        lost += op_ == Op::kPut;
      else
        damaged += found->second != digest;
    }
    // A record no index names any more (or yet) shows under 7-Zip's
    // [LOST]: the NTFS form of an unattached inode, whole.
    std::set<std::string> changed;
    for (const auto& entry : op_ == Op::kPut ? t.fresh : t.old) changed.insert(entry.second);
    for (const auto& [path, digest] : read) {
      if (t.kept.count(path) || t.old.count(path)) continue;
      if (path.rfind("[LOST]/", 0) == 0) {
        stray += changed.count(digest) == 0;
        continue;
      }
      const auto fresh = t.fresh.find(path);
      if (op_ == Op::kPut && fresh != t.fresh.end())
        damaged += fresh->second != digest;
      else
        ++stray;
    }
    if (lost + damaged + stray != 0)
      trial.trouble.push_back(reader + ": " + std::to_string(lost) + " files lost, " + std::to_string(damaged) +
                              " not whole, " + std::to_string(stray) + " not expected there");
  }

  Trial Judge(const Hosted& run, const std::string& image, const std::string& folder) const {
    Trial trial;
    trial.category = run.signal == SIGKILL ? "killed" : "ended before the kill";
    if (run.signal != SIGKILL && !(run.exited && run.status == 0))
      trial.trouble.push_back("the uncut host failed: " + Show(run));
    const std::string part = folder + "/part.img";
    const std::string cut = TestSupport::CutOutRange(image, kStart * 512, kSectors * 512, part);
    if (!cut.empty()) {
      trial.trouble.push_back("cannot cut the volume out: " + cut);
      return trial;
    }
    FileDigests read;
    std::string problem;
    if (row_->kind == Kind::kExt3) {
      // The engine reads the killed volume through its own replay first.
      const std::string out = folder + "/engine";
      std::error_code ec;
      fs::remove_all(out, ec);
      const Hosted copied = RunHost(Host(image, {"cp-out", "--disk", "0", "--partition", "1", "/", out, "--no-sync"}),
                                    Env(folder + "/state"), folder);
      if (!(copied.exited && copied.status == 0)) trial.trouble.push_back("cp-out of the killed volume: " + Show(copied));
      const FileDigests engine = DigestsBelow(out);
      fs::remove_all(out, ec);
      problem = MendedByReplayAlone(part);
      if (!problem.empty()) trial.trouble.push_back(problem);
      problem = ReadFiles(row_->fs, part, folder + "/files", read);
      if (engine != read) {
        int differ = 0;
        for (const auto& [path, digest] : read) differ += engine.count(path) == 0 || engine.at(path) != digest;
        for (const auto& entry : engine) differ += read.count(entry.first) == 0;
        trial.trouble.push_back("the engine's replay reads " + std::to_string(engine.size()) + " files, e2fsck's " +
                                std::to_string(read.size()) + "; " + std::to_string(differ) + " differ");
      }
    } else if (row_->kind == Kind::kNtfs) {
      problem = Checker(Fs::kNtfs, part);
      if (!problem.empty()) trial.trouble.push_back(problem);
      problem = ReadFiles(row_->fs, part, folder + "/files", read);
    } else {
      problem = OnlyLeaks(row_->fs, part);
      if (!problem.empty()) trial.trouble.push_back(problem);
      problem = ReadFiles(row_->fs, part, folder + "/files", read);
    }
    if (!problem.empty()) trial.trouble.push_back(problem);
    CompareFiles(read, row_->name, trial);
    return trial;
  }

  const KindRow* row_ = nullptr;
  Op op_ = Op::kPut;
  std::string template_;
  TempDir dir_{"corvane-file-write-kill-case"};
};

TEST_P(HostFileWriteKill, KilledTheVolumeKeepsEveryOldFileAndEachNewOneWholeOrAbsent) {
  const Template& t = SharedTemplate();
  const unsigned workers = std::max(2u, std::min(4u, std::thread::hardware_concurrency() / 2));
  const std::string name = CaseName(GetParam());
  // Uncut runs side by side: their median starts the span the moments are
  // drawn from.
  std::vector<int64_t> durations;
  {
    std::vector<Hosted> runs(workers);
    std::vector<std::thread> timing;
    for (unsigned id = 0; id < workers; ++id)
      timing.emplace_back([&, id] {
        const std::string folder = dir_ / ("uncut" + std::to_string(id));
        fs::create_directories(folder);
        const std::string image = folder + "/disk.img";
        if (RunProgram({"cp", "--sparse=always", template_, image}).status != 0) return;
        runs[id] = RunHost(Host(image, Change()), Env(folder + "/state"), folder);
      });
    for (std::thread& th : timing) th.join();
    for (const Hosted& run : runs) {
      ASSERT_TRUE(run.exited && run.status == 0) << "an uncut run: " << Show(run);
      durations.push_back(run.took.count());
    }
    const std::string folder = dir_ / "uncut0";
    const Trial uncut = Judge(runs[0], folder + "/disk.img", folder);
    for (const std::string& p : uncut.trouble) ADD_FAILURE() << name << " uncut: " << p;
  }
  // The moments are drawn up to the median uncut run as it stands at each
  // draw: runs the kill came too late for count too.
  auto median = [&] {
    std::vector<int64_t> sorted = durations;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    return sorted[sorted.size() / 2];
  };
  std::cout << "[file write kill] " << name << ": seed " << t.seed << ", an uncut run takes " << median()
            << " us beside " << workers - 1 << " others\n";
  const std::optional<int64_t> fixed = FixedDelay();
  const char* keep = std::getenv("CORVANE_KILL_KEEP");
  std::mutex mutex;
  std::vector<std::string> problems;
  std::map<std::string, int> categories;
  int kept = 0;
  std::atomic<int> next{0};
  auto worker = [&](unsigned id) {
    std::mt19937 random(t.seed * 7919u + id * 31u + static_cast<unsigned>(GetParam().kind * 2 + (op_ == Op::kPut)));
    const std::string folder = dir_ / ("worker" + std::to_string(id));
    fs::create_directories(folder);
    const std::string image = folder + "/disk.img";
    for (int number = next++; number < kTrials; number = next++) {
      int64_t span = 0;
      {
        std::lock_guard<std::mutex> lock(mutex);
        span = median();
      }
      const std::chrono::microseconds delay(fixed ? *fixed : std::uniform_int_distribution<int64_t>(0, span)(random));
      std::error_code gone;
      fs::remove_all(folder + "/state", gone);
      if (RunProgram({"cp", "--sparse=always", template_, image}).status != 0) {
        std::lock_guard<std::mutex> lock(mutex);
        problems.push_back("cannot copy the template");
        return;
      }
      const Hosted run = RunHost(Host(image, Change()), Env(folder + "/state"), folder, SIGKILL, delay);
      Trial trial;
      if (!run.started || run.hung)
        trial.trouble.push_back("the host did not run or did not end: " + Show(run));
      else
        trial = Judge(run, image, folder);
      std::lock_guard<std::mutex> lock(mutex);
      if (!run.sent && run.exited) durations.push_back(run.took.count());
      ++categories[trial.category];
      if (trial.trouble.empty()) continue;
      std::string text = name + " trial " + std::to_string(number) + " (" + trial.category + " after " +
                         std::to_string(delay.count()) + " us):";
      for (const std::string& p : trial.trouble) text += "\n    " + p;
      text += "\n    again: CORVANE_RANDOM_SEED=" + std::to_string(t.seed) +
              " CORVANE_KILL_DELAY_US=" + std::to_string(delay.count()) +
              " test_hostlibs_host_file_write_kill --gtest_filter='*/" + name + "'";
      if (keep != nullptr && *keep != '\0' && kept < 3) {
        ++kept;
        text += KeepTrial(keep, name + "-" + std::to_string(t.seed) + "-" + std::to_string(number),
                          {{image, "after.img"}}, run);
      }
      problems.push_back(text);
    }
    std::error_code ec;
    fs::remove_all(folder, ec);
  };
  SideBySide(workers, worker);
  std::cout << "[file write kill] " << name << ": " << Tally(categories) << "\n";
  for (const std::string& p : problems) ADD_FAILURE() << p;
}

INSTANTIATE_TEST_SUITE_P(Writes, HostFileWriteKill, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return CaseName(info.param); });

}  // namespace
