// corvane_host's data-moving changes (resize-volume grow, shrink and
// overlapping shift, move-volume and copy-volume into free space) stopped at
// random moments, over one dos image holding an ext3, a FAT32 and an NTFS
// volume of 300 files each, made by the real tools, and over a GPT image
// holding the same volumes at the same places.
//
// Killed (SIGKILL): the disk holds the old state whole, or the new one, or a
// record `view` names ("interrupted <op> (step S of N): run `corvane_host
// resume --disk N --partition P`"), which refuses the same command and which
// `resume --commit` carries to the new state; a plain re-run finishes a
// change whose table is still old. Interrupted (SIGINT): the last line says
// "cancelled, nothing changed" (exit 1; the old table, no partition left
// behind) or "finished" (exit 0; the new state). The new state is the table
// an uncut run leaves, sfdisk reads it; the volume passes its checker, cut
// out of the image, every file reads back through the peer's reader with its
// sha256, and the other volumes' sectors keep theirs; sfdisk --verify
// finds the table clean.
//
// On the GPT image a stop may leave the two copies of the table apart:
// `view`, run first, names the difference exactly when sgdisk -v finds one
// ("disk 0: the primary and backup GPT differ: ...", or the damaged copy),
// and after the next commit, resume --commit or re-run sgdisk -v finds no
// problem.
//
// The moments are random within the span an uncut run takes beside as many
// others; the seed is printed (CORVANE_RANDOM_SEED repeats the template and
// the draws, CORVANE_KILL_DELAY_US fixes the moment, CORVANE_KILL_KEEP=DIR
// keeps the first failing images there).
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/schemes/gpt/gpt_copy_edits.h"
#include "tests/hostlibs/host/host_data_move_support.h"
#include "tests/support/file_digest.h"
#include "tests/support/process.h"
#include "tests/support/sanitizer.h"

extern char** environ;

namespace {

using namespace HostTest::DataMove;
using TestSupport::TempDir;

// Under the sanitizers every host run is several times slower: ten draws of
// each kind still reach every phase of the change.
constexpr int kTrials = TestSupport::kSanitized ? 10 : 40;
constexpr int kFiles = 300;
constexpr int kFolders = 10;
// Files of 1 byte to 128 KiB: some 3.5 MiB a volume.
constexpr double kLargestFileBits = 17;

constexpr uint64_t kVolumeSectors = 131072;  // 64 MiB
// Each volume has as much room after it, for a grow and a shift.
constexpr uint64_t kSlotSectors = 2 * kVolumeSectors;
constexpr uint64_t kFirstStart = 2048;
constexpr int kVolumeCount = 3;
// Free space after the last volume's room, for a move or a copy.
constexpr uint64_t kEndFreeStart = kFirstStart + kVolumeCount * kSlotSectors - kVolumeSectors;
constexpr uint64_t kImageSectors = kFirstStart + kVolumeCount * kSlotSectors + kVolumeSectors + 2048;
constexpr uint64_t kGrowSectors = 196608;   // 96M
constexpr uint64_t kShiftSectors = 32768;   // 16M: the new place overlaps the old

enum class Label { kDos, kGpt };
constexpr int kLabelCount = 2;

const char* LabelName(Label label) { return label == Label::kDos ? "dos" : "gpt"; }

struct Volume {
  Fs fs;
  const char* name;
  // The type as sfdisk writes it: the dos byte, the GPT type GUID.
  const char* type[kLabelCount];
  int number;  // the same on both: the dos slot, the GPT entry + 1
  uint64_t start;
  // The shrink keeps each kind's own floor: FAT32 its cluster count.
  uint64_t shrinkSectors;
  const char* shrinkSize;
};

const Volume kVolumes[kVolumeCount] = {
    {Fs::kExt3, "ext3", {"83", "0FC63DAF-8483-4772-8E79-3D69D8477DE4"}, 1, kFirstStart, 49152, "24M"},
    {Fs::kFat32, "fat32", {"c", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"}, 2, kFirstStart + kSlotSectors, 81920, "40M"},
    {Fs::kNtfs, "ntfs", {"7", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"}, 3, kFirstStart + 2 * kSlotSectors, 49152,
     "24M"},
};

enum class Op { kGrow, kShrink, kShift, kMove, kCopy };

struct Case {
  Label label;
  int volume;
  Op op;
};

const char* OpName(Op op) {
  switch (op) {
    case Op::kGrow: return "grow";
    case Op::kShrink: return "shrink";
    case Op::kShift: return "shift";
    case Op::kMove: return "move";
    case Op::kCopy: return "copy";
  }
  return "";
}

// The word a resume record names its operation by.
const char* RecordWord(Op op) { return op == Op::kMove ? "move" : op == Op::kCopy ? "copy" : "resize"; }

std::string CaseName(const Case& c) {
  return std::string(c.label == Label::kGpt ? "gpt_" : "") + kVolumes[c.volume].name + "_" + OpName(c.op);
}

std::vector<Case> AllCases() {
  std::vector<Case> cases;
  for (int v = 0; v < kVolumeCount; ++v)
    for (Op op : {Op::kGrow, Op::kShrink, Op::kShift, Op::kMove, Op::kCopy}) cases.push_back({Label::kDos, v, op});
  // On GPT: ext3's in-place grow and shift, and ext3's and FAT32's move and
  // copy into the free space before the backup table.
  for (const Case c : {Case{Label::kGpt, 0, Op::kGrow}, Case{Label::kGpt, 0, Op::kShift}, Case{Label::kGpt, 0, Op::kMove},
                       Case{Label::kGpt, 0, Op::kCopy}, Case{Label::kGpt, 1, Op::kMove}, Case{Label::kGpt, 1, Op::kCopy}})
    cases.push_back(c);
  return cases;
}

// ---- the template image, made once a run

// One labelled image of the template: the volumes are the same bytes at
// the same places on each.
struct Disk {
  std::string image;
  Table table;
  std::string endFree;  // the number view gives the free space at the end
};

struct Template {
  TempDir dir{"corvane-data-move-kill"};
  uint32_t seed = 0;
  std::string error;
  FileDigests files;
  Disk disks[kLabelCount];
  std::string volumeDigest[kVolumeCount];
  uint64_t fsBytes[kVolumeCount] = {};
};


std::string Ran(const std::vector<std::string>& argv, const std::string& input = "") {
  const RunResult r = input.empty() ? RunProgram(argv) : RunProgram(argv, input);
  return r.status == 0 ? "" : argv[0] + " failed: " + r.out + r.err;
}

// The host's command line over one image, with the state folder where the
// host takes one.
std::vector<std::string> HostBase(const std::vector<std::string>& rest, const std::string& image,
                                  const std::optional<std::string>& stateDir) {
  std::vector<std::string> argv = {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", image};
  if (stateDir) argv.insert(argv.end(), {"--state-dir", *stateDir});
  argv.insert(argv.end(), rest.begin(), rest.end());
  return argv;
}

// Set once with the template: a host without --state-dir still shows what a
// stop does to the disk (and the test fails for the missing option).
bool g_stateDirKnown = true;

// The template made in `folder`: "" or what failed.
std::string MakeTemplate(Template& t, const std::string& folder) {
  auto at = [&](const std::string& name) { return folder + "/" + name; };
  t.seed = RunSeed();
  std::mt19937_64 random(t.seed);
  const std::string tree = at("tree");
  for (int i = 0; i < kFiles; ++i) {
    const std::string folder = "d" + std::to_string(i % kFolders);
    fs::create_directories(tree + "/" + folder);
    char name[32];
    std::snprintf(name, sizeof name, "f%03d.bin", i);
    const double bits = std::uniform_real_distribution<double>(0, kLargestFileBits)(random);
    const size_t size = static_cast<size_t>(std::pow(2.0, bits));
    std::string bytes(size, '\0');
    for (char& b : bytes) b = static_cast<char>(random());
    const std::string path = tree + "/" + folder + "/" + name;
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    t.files[folder + "/" + name] = FileSha256(path);
  }
  std::vector<std::string> folders;
  for (int f = 0; f < kFolders; ++f) folders.push_back(tree + "/d" + std::to_string(f));
  const std::string bytes = std::to_string(kVolumeSectors * 512);
  std::string problem;
  for (const Volume& v : kVolumes) {
    const std::string volume = at(std::string(v.name) + ".vol");
    if (!(problem = Ran({"truncate", "-s", bytes, volume})).empty()) return problem;
    switch (v.fs) {
      case Fs::kExt3:
        // mke2fs spreads the folders over the block groups: a shrink moves some.
        problem = Ran({"mkfs.ext3", "-q", "-F", "-d", tree, volume});
        break;
      case Fs::kFat32: {
        // A filler first, gone again, puts the files above the shrink's end.
        const std::string filler = at("filler");
        std::ofstream(filler, std::ios::binary).write(std::string(50u << 20, '\0').data(), 50u << 20);
        std::vector<std::string> copy = {"env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-s", "-i", volume};
        copy.insert(copy.end(), folders.begin(), folders.end());
        copy.push_back("::/");
        if ((problem = Ran({"mkfs.vfat", "-F", "32", "-h", std::to_string(v.start), volume})).empty() &&
            (problem = Ran({"env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-i", volume, filler, "::/FILLER"})).empty() &&
            (problem = Ran(copy)).empty())
          problem = Ran({"env", "MTOOLS_SKIP_CHECK=1", "mdel", "-i", volume, "::/FILLER"});
        std::remove(filler.c_str());
        break;
      }
      case Fs::kNtfs: {
        // ntfs-3g keeps $LogFile in the middle: a shrink moves it.
        const std::string wim = at("tree.wim");
        if ((problem = Ran({"mkntfs", "-q", "-F", "-f", "-p", std::to_string(v.start), "-H", "255", "-S", "63",
                            volume}))
                .empty() &&
            (problem = Ran({"wimcapture", tree, wim})).empty())
          problem = Ran({"wimapply", wim, volume});
        std::remove(wim.c_str());
        break;
      }
    }
    if (!problem.empty()) return problem;
  }
  for (const Label label : {Label::kDos, Label::kGpt}) {
    Disk& disk = t.disks[static_cast<int>(label)];
    disk.image = at(std::string(LabelName(label)) + ".img");
    std::string script = std::string("label: ") + LabelName(label) + "\n";
    // The first usable sector right after the array, as sgdisk makes it:
    // sgdisk -v warns of a gap otherwise.
    if (label == Label::kGpt) script += "first-lba: 34\n";
    for (const Volume& v : kVolumes)
      script += "start=" + std::to_string(v.start) + ", size=" + std::to_string(kVolumeSectors) +
                ", type=" + v.type[static_cast<int>(label)] + "\n";
    if (!(problem = Ran({"truncate", "-s", std::to_string(kImageSectors * 512), disk.image})).empty() ||
        !(problem = Ran({"sfdisk", "-q", disk.image}, script)).empty())
      return problem;
    for (const Volume& v : kVolumes) {
      const std::string volume = at(std::string(v.name) + ".vol");
      if (!(problem = Ran({"dd", "if=" + volume, "of=" + disk.image, "bs=1M", "oflag=seek_bytes",
                           "seek=" + std::to_string(v.start * 512), "conv=notrunc,sparse", "status=none"}))
               .empty())
        return problem;
    }
    disk.table = ReadTable(disk.image);
    if (disk.table.entries.size() != kVolumeCount) return "sfdisk reads " + Describe(disk.table);
    if (label == Label::kGpt && GptTest::SgdiskCopies(disk.image) != "agree")
      return "sgdisk -v of the GPT as made: " + GptTest::SgdiskCopies(disk.image);
  }
  for (const Volume& v : kVolumes) std::remove(at(std::string(v.name) + ".vol").c_str());
  std::error_code ec;
  fs::remove_all(tree, ec);
  const std::string& dosImage = t.disks[0].image;
  // The readers and checkers themselves must find the template whole.
  for (int i = 0; i < kVolumeCount; ++i) {
    const Volume& v = kVolumes[i];
    t.volumeDigest[i] = SectorsDigest(dosImage, v.start, kVolumeSectors);
    if (SectorsDigest(t.disks[1].image, v.start, kVolumeSectors) != t.volumeDigest[i])
      return std::string(v.name) + " differs between the dos and the GPT image";
    const std::string part = at("part.img");
    (void)CutOutRange(dosImage, v.start * 512, kVolumeSectors * 512, part);
    t.fsBytes[i] = FileSystemBytes(v.fs, part);
    std::remove(part.c_str());
    const Verdict whole = CheckVolume(v.fs, dosImage, v.start, kVolumeSectors, t.fsBytes[i], t.files, folder);
    if (!whole.problem.empty()) return std::string(v.name) + " as made: " + whole.problem;
  }
  // Whether this host keeps its records where it is told.
  const std::string probe = at("probe-state");
  std::vector<std::string> probing = HostBase({"view"}, dosImage, probe);
  probing.insert(probing.begin(), {"env", "CORVANE_STATE_DIR=" + probe});
  g_stateDirKnown = RunProgram(probing).status == 0;
  for (Disk& disk : t.disks) {
    const RunResult view =
        RunProgram({CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", disk.image, "view"});
    if (view.status != 0) return "view: " + view.err;
    std::istringstream lines(view.out);
    for (std::string line; std::getline(lines, line);) {
      unsigned index = 0;
      unsigned long long start = 0, end = 0, size = 0;  // a row of the free-space table
      if (std::sscanf(line.c_str(), " %u %llu %llu %llu", &index, &start, &end, &size) == 4 &&
          start == kEndFreeStart && size >= 2 * kVolumeSectors)
        disk.endFree = std::to_string(index);
    }
    if (disk.endFree.empty())
      return "no free space at " + std::to_string(kEndFreeStart) + " of " + disk.image + " in:\n" + view.out;
  }
  return "";
}

// The template the cases of one CTest run share: the fixture test below
// makes it (and checks it, as each case made and checked its own before)
// in this folder before the cases start, and another removes it after them.
// A case run alone, or asked for another seed, or over a folder another
// build of this binary left, makes its own.
const std::string kSharedFolder = CORVANE_DATA_MOVE_TEMPLATE_DIR;
const std::string kSharedManifest = kSharedFolder + "/template";

// This binary as its folder's manifest names it: a template made by another
// build may follow other rules.
std::string BinaryIdentity() {
  struct stat st = {};
  if (stat("/proc/self/exe", &st) != 0) return "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

// Writes what a case takes from the template beside its images; the
// manifest is renamed into place last.
std::string SaveShared(const Template& t) {
  const std::string part = kSharedManifest + ".part";
  {
    std::ofstream out(part);
    out << "binary " << BinaryIdentity() << "\nseed " << t.seed << "\nstate-dir " << g_stateDirKnown << "\n";
    for (int i = 0; i < kVolumeCount; ++i) out << "volume " << t.volumeDigest[i] << " " << t.fsBytes[i] << "\n";
    for (const Disk& disk : t.disks) out << "disk " << disk.image << " " << disk.endFree << "\n";
    for (const auto& [path, digest] : t.files) out << "file " << digest << " " << path << "\n";
    if (!out.flush()) return "cannot write " + part;
  }
  if (std::rename(part.c_str(), kSharedManifest.c_str()) != 0) return "cannot rename " + part;
  return "";
}

// The shared template when the folder holds one of this binary and of the
// seed asked for.
bool LoadShared(Template& t) {
  std::ifstream in(kSharedManifest);
  if (!in) return false;
  std::string word, binary;
  Template loaded;
  int stateDir = 1, volumes = 0, disks = 0;
  if (!(in >> word >> binary) || word != "binary" || binary != BinaryIdentity()) return false;
  if (!(in >> word >> loaded.seed) || word != "seed" || !(in >> word >> stateDir) || word != "state-dir") return false;
  if (const char* text = std::getenv("CORVANE_RANDOM_SEED"); text != nullptr && *text != '\0' && RunSeed() != loaded.seed)
    return false;
  while (in >> word) {
    if (word == "volume" && volumes < kVolumeCount) {
      in >> loaded.volumeDigest[volumes] >> loaded.fsBytes[volumes];
      ++volumes;
    } else if (word == "disk" && disks < kLabelCount) {
      Disk& disk = loaded.disks[disks++];
      in >> disk.image >> disk.endFree;
      if (!fs::exists(disk.image)) return false;
      disk.table = ReadTable(disk.image);
    } else if (word == "file") {
      std::string digest, path;
      in >> digest >> path;
      loaded.files[path] = digest;
    } else {
      return false;
    }
  }
  if (volumes != kVolumeCount || disks != kLabelCount || loaded.files.size() != static_cast<size_t>(kFiles))
    return false;
  t.seed = loaded.seed;
  t.files = loaded.files;
  for (int i = 0; i < kLabelCount; ++i) t.disks[i] = loaded.disks[i];
  for (int i = 0; i < kVolumeCount; ++i) {
    t.volumeDigest[i] = loaded.volumeDigest[i];
    t.fsBytes[i] = loaded.fsBytes[i];
  }
  g_stateDirKnown = stateDir != 0;
  return true;
}

const Template& SharedTemplate() {
  static const std::unique_ptr<Template> made = [] {
    auto t = std::make_unique<Template>();
    const bool shared = LoadShared(*t);
    if (!shared) t->error = MakeTemplate(*t, t->dir.Path());
    std::cout << "[data move kill] template seed " << t->seed << (shared ? ", the run's shared one" : "")
              << " (CORVANE_RANDOM_SEED=" << t->seed << " makes it again)"
              << (g_stateDirKnown ? "" : "; the host takes no --state-dir") << "\n";
    return t;
  }();
  return *made;
}

TEST(HostDataMoveKillTemplate, MadeAndCheckedOnceForTheCasesOfTheRun) {
  std::error_code ec;
  fs::remove_all(kSharedFolder, ec);
  ASSERT_TRUE(fs::create_directories(kSharedFolder, ec)) << kSharedFolder << ": " << ec.message();
  Template t;
  const std::string error = MakeTemplate(t, kSharedFolder);
  ASSERT_EQ(error, "") << "seed " << t.seed;
  ASSERT_EQ(SaveShared(t), "");
  std::cout << "[data move kill] the run's template: seed " << t.seed << " (CORVANE_RANDOM_SEED=" << t.seed
            << " makes it again)\n";
  // What a case reads back is what was made.
  Template back;
  ASSERT_TRUE(LoadShared(back));
  EXPECT_EQ(back.seed, t.seed);
  EXPECT_EQ(back.files, t.files);
  for (int i = 0; i < kLabelCount; ++i) {
    EXPECT_EQ(back.disks[i].image, t.disks[i].image);
    EXPECT_EQ(back.disks[i].endFree, t.disks[i].endFree);
    EXPECT_EQ(Describe(back.disks[i].table), Describe(t.disks[i].table));
  }
  for (int i = 0; i < kVolumeCount; ++i) {
    EXPECT_EQ(back.volumeDigest[i], t.volumeDigest[i]);
    EXPECT_EQ(back.fsBytes[i], t.fsBytes[i]);
  }
}

TEST(HostDataMoveKillTemplate, RemovedAfterTheCases) {
  std::error_code ec;
  fs::remove_all(kSharedFolder, ec);
  EXPECT_FALSE(fs::exists(kSharedFolder));
}

// ---- one case

// What one trial saw.
struct Trial {
  std::string category;  // how the host stopped and where that left the disk
  std::string copies;    // on GPT, how the two copies stood at the stop, as sgdisk -v says
  std::string ending;    // an interrupted host's exit and last lines, for the tally
  Verdict atStop;        // the disk as the host left it, where it must be whole
  std::optional<Verdict> atEnd;  // the new state, after resume or a re-run
  std::vector<std::string> trouble;
};


// An ending as the tally groups it: no paths, no numbers.
std::string Squashed(std::string text, const std::string& folder) {
  text = TestSupport::WithoutPath(TestSupport::WithoutPath(text, folder), CORVANE_TEST_REAL_PLUGIN);
  for (char& c : text)
    if (c >= '0' && c <= '9') c = '#';
  return text.size() > 90 ? text.substr(0, 90) + "..." : text;
}

class HostDataMoveKill : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const Template& t = SharedTemplate();
    ASSERT_TRUE(t.error.empty()) << t.error;
    index_ = GetParam().volume;
    volume_ = &kVolumes[index_];
    op_ = GetParam().op;
    label_ = GetParam().label;
    disk_ = &t.disks[static_cast<int>(label_)];
  }

  std::vector<std::string> Env(const std::string& stateDir) const {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.rfind("CORVANE_STATE_DIR=", 0) != 0 && entry.rfind("CORVANE_REBOOT_PROGRAM=", 0) != 0 &&
          entry.rfind("CORVANE_POWEROFF_PROGRAM=", 0) != 0)
        env.push_back(entry);
    }
    // The engine's records stay in the trial's folder whatever the host does.
    env.push_back("CORVANE_STATE_DIR=" + stateDir);
    env.push_back("CORVANE_REBOOT_PROGRAM=/bin/true");
    env.push_back("CORVANE_POWEROFF_PROGRAM=/bin/true");
    return env;
  }

  std::vector<std::string> Host(const std::string& image, const std::string& stateDir,
                                const std::vector<std::string>& rest) const {
    return HostBase(rest, image, g_stateDirKnown ? std::optional<std::string>(stateDir) : std::nullopt);
  }

  std::vector<std::string> Change() const {
    const std::string partition = std::to_string(volume_->number);
    switch (op_) {
      case Op::kGrow:
        return {"resize-volume", "--disk", "0", "--partition", partition, "--size", "96M", "--commit"};
      case Op::kShrink:
        return {"resize-volume", "--disk", "0", "--partition", partition, "--size", volume_->shrinkSize, "--commit"};
      case Op::kShift:
        return {"resize-volume", "--disk", "0", "--partition", partition, "--start",
                std::to_string(volume_->start + kShiftSectors), "--commit"};
      case Op::kMove:
      case Op::kCopy:
        return {op_ == Op::kMove ? "move-volume" : "copy-volume", "--disk", "0", "--partition", partition,
                "--to-disk", "0", "--free", disk_->endFree, "--commit"};
    }
    return {};
  }

  // The table the change should leave, from the old one alone: the type
  // byte stays.
  Table Expected() const {
    Table table = disk_->table;
    const Entry old{volume_->start, kVolumeSectors, volume_->type[static_cast<int>(label_)]};
    if (op_ != Op::kCopy) table.entries.erase(old);
    switch (op_) {
      case Op::kGrow: table.entries.insert({old.start, kGrowSectors, old.type}); break;
      case Op::kShrink: table.entries.insert({old.start, volume_->shrinkSectors, old.type}); break;
      case Op::kShift: table.entries.insert({old.start + kShiftSectors, old.size, old.type}); break;
      case Op::kMove:
      case Op::kCopy: table.entries.insert({kEndFreeStart, old.size, old.type}); break;
    }
    return table;
  }

  // Whole when `image` holds the old state: the old table, every volume's
  // sectors as they were, or the changed one whole where its free blocks
  // took bytes; it may have its new size already, for a re-run to finish.
  Verdict OldState(const std::string& image, const std::string& scratch) const {
    const Template& t = SharedTemplate();
    Verdict v;
    const Table now = ReadTable(image);
    if (now != disk_->table) {
      v.problem = "the table is " + Describe(now);
      return v;
    }
    for (int i = 0; i < kVolumeCount; ++i) {
      const Volume& other = kVolumes[i];
      if (SectorsDigest(image, other.start, kVolumeSectors) == t.volumeDigest[i]) continue;
      if (i != index_) {
        v.problem += "partition " + std::to_string(other.number) + "'s sectors changed; ";
        continue;
      }
      Verdict whole = CheckVolume(other.fs, image, other.start, kVolumeSectors, t.fsBytes[i], t.files, scratch);
      if (!whole.problem.empty() && newFsBytes_ != t.fsBytes[i])
        whole = CheckVolume(other.fs, image, other.start, kVolumeSectors, newFsBytes_, t.files, scratch);
      if (!whole.problem.empty()) v.problem += "the old volume: " + whole.problem;
      v.lost = whole.lost;
    }
    return v;
  }

  // Whole when `image` holds the new state: the table an uncut run leaves,
  // the volume at its new place whole, the others' sectors as they were.
  Verdict NewState(const std::string& image, const std::string& scratch) const {
    const Template& t = SharedTemplate();
    Verdict v;
    const Table now = ReadTable(image);
    if (now != newTable_) {
      v.problem = "the table is " + Describe(now);
      return v;
    }
    for (int i = 0; i < kVolumeCount; ++i) {
      if (i == index_ && op_ != Op::kCopy) continue;
      if (SectorsDigest(image, kVolumes[i].start, kVolumeSectors) != t.volumeDigest[i])
        v.problem += "partition " + std::to_string(kVolumes[i].number) + "'s sectors changed; ";
    }
    const Verdict whole = CheckVolume(volume_->fs, image, newEntry_.start, newEntry_.size, newFsBytes_, t.files, scratch);
    if (!whole.problem.empty()) v.problem += "the new volume: " + whole.problem;
    v.lost = whole.lost;
    return v;
  }

  // Two rounds of uncut runs side by side: their times start the span the
  // moments are drawn from; the first run gives the new state.
  void Measure(unsigned workers) {
    const Template& t = SharedTemplate();
    std::vector<Hosted> runs(2 * workers);
    for (unsigned round = 0; round < 2; ++round) {
      std::vector<std::thread> timing;
      for (unsigned id = round * workers; id < (round + 1) * workers; ++id)
        timing.emplace_back([&, id] {
          const std::string folder = dir_ / ("uncut" + std::to_string(id));
          fs::create_directories(folder);
          const std::string image = folder + "/disk.img";
          if (RunProgram({"cp", "--sparse=always", disk_->image, image}).status != 0) return;
          runs[id] = RunHost(Host(image, folder + "/state", Change()), Env(folder + "/state"), folder);
        });
      for (std::thread& th : timing) th.join();
    }
    for (const Hosted& run : runs) durations_.push_back(run.took.count());
    const Hosted& uncut = runs[0];
    ASSERT_TRUE(uncut.exited && uncut.status == 0) << "an uncut run: " << Show(uncut);
    uncutLast_ = LastLine(uncut.out);
    const std::string image = dir_ / "uncut0/disk.img";
    newTable_ = ReadTable(image);
    EXPECT_EQ(Describe(newTable_), Describe(Expected())) << "the table an uncut run leaves";
    std::vector<Entry> added;
    for (const Entry& e : newTable_.entries)
      if (disk_->table.entries.count(e) == 0) added.push_back(e);
    ASSERT_EQ(added.size(), 1u) << Describe(newTable_);
    newEntry_ = added[0];
    const std::string part = dir_ / "uncut0/part.img";
    (void)CutOutRange(image, newEntry_.start * 512, newEntry_.size * 512, part);
    newFsBytes_ = FileSystemBytes(volume_->fs, part);
    std::remove(part.c_str());
    // A grow or shrink fills the new partition but for less than a MiB;
    // the others keep the file system's size.
    const uint64_t room = newEntry_.size * 512;
    if (op_ == Op::kGrow || op_ == Op::kShrink)
      EXPECT_TRUE(newFsBytes_ <= room && newFsBytes_ + (1u << 20) > room)
          << "the file system has " << newFsBytes_ << " bytes in a partition of " << room;
    else
      EXPECT_EQ(newFsBytes_, t.fsBytes[index_]);
    const Verdict whole = NewState(image, dir_ / "uncut0");
    ASSERT_TRUE(whole.problem.empty()) << "an uncut run: " << whole.problem;
    Trial uncutTable;
    TableClean(uncutTable, image, "an uncut run");
    for (const std::string& problem : uncutTable.trouble) ADD_FAILURE() << problem;
    EXPECT_TRUE(FilesEnding(dir_ / "uncut0/state", ".resume").empty()) << "an uncut run leaves a record";
    std::error_code ec;
    for (unsigned id = 0; id < 2 * workers; ++id) fs::remove_all(dir_ / ("uncut" + std::to_string(id)), ec);
  }

  // What the disk holds where the host's answer does not tell: the state
  // its table is of, whole or not.
  std::string Holds(Verdict& v, const std::string& image, const std::string& folder) const {
    const Table now = ReadTable(image);
    if (now == disk_->table) {
      v = OldState(image, folder);
      return v.problem.empty() ? "the old state" : "a damaged old state";
    }
    if (now == newTable_) {
      v = NewState(image, folder);
      return v.problem.empty() ? "the new state" : "a damaged new state";
    }
    v.problem = "the table is " + Describe(now);
    return "neither table";
  }

  // The table whole by sfdisk --verify and, on GPT, both copies alike and
  // sound by sgdisk -v.
  void TableClean(Trial& trial, const std::string& image, const char* when) const {
    const std::string verified = TableVerified(image);
    if (!verified.empty()) trial.trouble.push_back(std::string(when) + ": " + verified);
    if (label_ != Label::kGpt) return;
    const std::string copies = GptTest::SgdiskCopies(image);
    if (copies != "agree")
      trial.trouble.push_back(std::string(when) + ": sgdisk -v finds the copies " +
                              TestSupport::WithoutPath(copies, image));
  }

  // The new state at the end, and no record left.
  void EndState(Trial& trial, const std::string& image, const std::string& state, const std::string& folder) const {
    trial.atEnd = NewState(image, folder);
    if (!trial.atEnd->problem.empty()) trial.trouble.push_back("not the new state at the end: " + trial.atEnd->problem);
    if (!FilesEnding(state, ".resume").empty()) trial.trouble.push_back("a record is left at the end");
    TableClean(trial, image, "at the end");
  }

  // On GPT, first after the stop: view names the copies' difference, or the
  // damaged one, exactly when sgdisk -v finds one (which of a differing and
  // a damaged backup array sgdisk cannot tell).
  void CopiesNamed(Trial& trial, const std::string& image, const std::string& state,
                   const std::string& folder) const {
    const std::string copies = GptTest::SgdiskCopies(image);
    trial.copies = copies.rfind("other: ", 0) == 0 ? "other" : copies;
    const Hosted view = RunHost(Host(image, state, {"view"}), Env(state), folder);
    if (!view.exited || view.status != 0) {
      trial.trouble.push_back("view after the stop: " + Show(view));
      return;
    }
    const std::string mended = ", and the next commit that changes the table writes both copies from it";
    const std::string differ = "disk 0: the primary and backup GPT differ: the primary is in use" + mended;
    const std::string backup = "disk 0: the backup GPT is damaged: the primary is in use" + mended;
    const std::string primary = "disk 0: the primary GPT is damaged: the backup is in use" + mended;
    std::vector<std::vector<std::string>> allowed;
    if (copies == "agree")
      allowed = {{}};
    else if (copies == "differ")
      allowed = {{differ}};
    else if (copies == "alternate differs")
      allowed = {{differ}, {backup}};
    else if (copies == "alternate damaged")
      allowed = {{backup}};
    else if (copies == "primary damaged")
      allowed = {{primary}};
    else
      trial.trouble.push_back("sgdisk -v after the stop: " + Tail(TestSupport::WithoutPath(copies, image)));
    std::vector<std::string> named;
    std::istringstream lines(view.out);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("disk 0: ", 0) == 0 && line.find("GPT") != std::string::npos) named.push_back(line);
    if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), named) == allowed.end()) {
      std::string said;
      for (const std::string& line : named) said += "\n      " + line;
      trial.trouble.push_back("sgdisk -v finds the copies " + copies + ", view names " +
                              (named.empty() ? std::string("no difference") : said));
    }
  }

  // After a kill: a pending record is named by view, refuses the same
  // command and is finished by resume --commit; without one the disk holds
  // the old state (a re-run finishes it) or the new one.
  Trial AfterKill(const Hosted& run, const std::string& image, const std::string& state,
                  const std::string& folder) const {
    const std::vector<std::string> env = Env(state);
    Trial trial;
    const bool pending = !FilesEnding(state, ".resume").empty();
    if (run.signal != SIGKILL) {
      trial.category = "completed";
      if (!(run.exited && run.status == 0)) trial.trouble.push_back("the uncut host failed: " + Show(run));
      EndState(trial, image, state, folder);
      return trial;
    }
    const std::map<std::string, std::string> atKill = TestSupport::FolderFiles(state);
    const Hosted view = RunHost(Host(image, state, {"view"}), env, folder);
    if (TestSupport::FolderFiles(state) != atKill) trial.trouble.push_back("view changed the state folder");
    const Interrupted named = FindInterrupted(view.out + view.err);
    if (pending) {
      trial.category = "with a record";
      if (!named.named) {
        // A kill after the commit's last barrier, before the record's
        // removal reached the folder, leaves a record its disk already
        // finished: view names nothing and leaves it, resume --commit
        // removes it, says so and succeeds, and the disk holds the new state.
        const Hosted resumed = RunHost(
            Host(image, state, {"resume", "--disk", "0", "--partition", std::to_string(volume_->number), "--commit"}),
            env, folder);
        if (resumed.exited && resumed.status == 0 && LastLine(resumed.out) == "finished" &&
            resumed.err.find(std::string(".resume: the record of a ") + RecordWord(op_) +
                             " that had finished, removed") != std::string::npos)
          trial.category = "with a finished record";
        else
          trial.trouble.push_back("a record is pending but view names nothing, and resume --commit finds it "
                                  "unfinished: " + Show(view) + " / " + Show(resumed));
      } else {
        // A move's record is named on the partition the volume has in the
        // new table once that is on the disk.
        if (named.operation != RecordWord(op_) || named.disk != "0" ||
            (named.partition != std::to_string(volume_->number) && op_ != Op::kMove) || named.step < 1 ||
            named.step > named.steps)
          trial.trouble.push_back("view says " + named.line);
        const Hosted refused = RunHost(Host(image, state, Change()), env, folder);
        if (!(refused.exited && refused.status != 0 && FindInterrupted(refused.out + refused.err).named))
          trial.trouble.push_back("the same command is not refused while the record is pending: " + Show(refused));
        const Hosted resumed = RunHost(
            Host(image, state, {"resume", "--disk", named.disk, "--partition", named.partition, "--commit"}), env,
            folder);
        if (!(resumed.exited && resumed.status == 0) ||
            (LastLine(resumed.out).find("finished") == std::string::npos &&
             LastLine(resumed.err).find("finished") == std::string::npos))
          trial.trouble.push_back("resume --commit: " + Show(resumed));
      }
      EndState(trial, image, state, folder);
      return trial;
    }
    if (named.named) trial.trouble.push_back("view says \"" + named.line + "\" with no record pending");
    const Table now = ReadTable(image);
    if (now == disk_->table) {
      trial.category = "before any record";
      trial.atStop = OldState(image, folder);
      if (!trial.atStop.problem.empty())
        trial.trouble.push_back("not the old state after the kill: " + trial.atStop.problem);
      const Hosted again = RunHost(Host(image, state, Change()), env, folder);
      if (!(again.exited && again.status == 0))
        trial.trouble.push_back("the re-run of a change whose table is still old: " + Show(again));
      EndState(trial, image, state, folder);
    } else if (now == newTable_) {
      trial.category = "with the new table and no record";
      EndState(trial, image, state, folder);
      trial.atStop = *trial.atEnd;
    } else {
      trial.category = "with neither table";
      trial.atStop.problem = "the table is " + Describe(now);
      trial.trouble.push_back("neither the old nor the new table after the kill: " + Describe(now));
      EndState(trial, image, state, folder);
    }
    return trial;
  }

  // After an interrupt: "cancelled, nothing changed" and exit 1 over the
  // old state, "finished" and exit 0 over the new one.
  Trial AfterInterrupt(const Hosted& run, const std::string& image, const std::string& state,
                       const std::string& folder) const {
    Trial trial;
    const std::string lastOut = LastLine(run.out), lastErr = LastLine(run.err);
    auto says = [&](const char* text) {
      return lastOut.find(text) != std::string::npos || lastErr.find(text) != std::string::npos;
    };
    trial.ending = run.exited ? "exit " + std::to_string(run.status) : "signal " + std::to_string(run.signal);
    trial.ending += ", \"" + Squashed(lastErr, folder) + "\" / \"" + Squashed(lastOut, folder) + "\"";
    if (!run.sent) {
      trial.category = "ended before the interrupt";
      if (!(run.exited && run.status == 0)) trial.trouble.push_back("the uncut host failed: " + Show(run));
      EndState(trial, image, state, folder);
    } else if (run.signal == SIGINT && run.out.empty() && run.err.empty()) {
      // Before it had loaded the plug-in the host could neither write nor
      // say anything.
      trial.category = "stopped before the plug-in was loaded";
      trial.atStop = OldState(image, folder);
      if (!trial.atStop.problem.empty())
        trial.trouble.push_back("stopped before the plug-in was loaded over a changed disk: " + trial.atStop.problem);
    } else if (run.exited && run.status == 1 && says("cancelled, nothing changed")) {
      trial.category = "cancelled";
      trial.atStop = OldState(image, folder);
      if (!trial.atStop.problem.empty()) {
        Verdict held;
        const std::string holds = Holds(held, image, folder);
        trial.trouble.push_back("\"cancelled, nothing changed\" over " + holds + ": " +
                                (held.problem.empty() ? trial.atStop.problem : held.problem));
        // A whole new state is an untrue answer, not damage.
        if (held.problem.empty()) trial.atStop = held;
      }
      const Hosted view = RunHost(Host(image, state, {"view"}), Env(state), folder);
      if (FindInterrupted(view.out + view.err).named)
        trial.trouble.push_back("view names an interrupted change after a cancel");
      if (!FilesEnding(state, ".resume").empty()) trial.trouble.push_back("a cancelled run left a record");
      TableClean(trial, image, "after a cancel");
    } else if (run.exited && run.status == 0 && (says("finished") || lastOut == uncutLast_)) {
      trial.category = says("finished") ? "finished" : "ended before the interrupt";
      EndState(trial, image, state, folder);
      trial.atStop = *trial.atEnd;
    } else {
      trial.category = "ended otherwise";
      const std::string holds = Holds(trial.atStop, image, folder);
      trial.ending += " over " + holds;
      trial.trouble.push_back("ended neither cancelled nor finished: " + Show(run) + "; the disk holds " + holds +
                              (trial.atStop.problem.empty() ? "" : ": " + trial.atStop.problem));
    }
    if (run.exited && !FilesEnding(state, ".part").empty())
      trial.trouble.push_back("a part file is left after the host ended");
    return trial;
  }

  void Trials(int signal);

  TempDir dir_{"corvane-data-move-kill-case"};
  const Volume* volume_ = nullptr;
  int index_ = 0;
  Label label_ = Label::kDos;
  const Disk* disk_ = nullptr;
  Op op_ = Op::kGrow;
  Table newTable_;
  Entry newEntry_;
  uint64_t newFsBytes_ = 0;
  std::string uncutLast_;
  // How long uncut runs took, in microseconds: the moments are drawn within
  // a quarter more than their median, as it stands at each draw.
  std::vector<int64_t> durations_;
};

void HostDataMoveKill::Trials(int signal) {
  const Template& t = SharedTemplate();
  const unsigned workers = std::max(2u, std::min(4u, std::thread::hardware_concurrency() / 2));
  Measure(workers);
  if (HasFatalFailure()) return;
  const std::string name = CaseName(GetParam()) + (signal == SIGKILL ? " killed" : " interrupted");
  const char* keep = std::getenv("CORVANE_KILL_KEEP");
  const std::optional<int64_t> fixed = FixedDelay();
  std::mutex mutex;
  std::vector<std::string> problems;
  std::map<std::string, int> categories, endings, copiesAtStop;
  int damagedAtStop = 0, lostAtStop = 0, notNew = 0, lostAtEnd = 0, kept = 0;
  auto median = [&] {
    std::vector<int64_t> sorted = durations_;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    return sorted[sorted.size() / 2];
  };
  std::cout << "[data move kill] " << name << ": seed " << t.seed << ", an uncut run takes " << median()
            << " us beside " << workers - 1 << " others\n";
  std::atomic<int> next{0};
  auto worker = [&](unsigned id) {
    std::mt19937 random(t.seed * 7919u + id * 31u + static_cast<unsigned>(signal));
    const std::string folder = dir_ / ("worker" + std::to_string(id));
    fs::create_directories(folder);
    const std::string image = folder + "/disk.img";
    for (int number = next++; number < kTrials; number = next++) {
      int64_t span = 0;
      {
        std::lock_guard<std::mutex> lock(mutex);
        span = median();
      }
      const std::chrono::microseconds delay(
          fixed ? *fixed : std::uniform_int_distribution<int64_t>(0, span * 5 / 4)(random));
      // A folder the host has not seen: it makes its own.
      const std::string state = folder + "/state";
      std::error_code gone;
      fs::remove_all(state, gone);
      if (RunProgram({"cp", "--sparse=always", disk_->image, image}).status != 0) {
        std::lock_guard<std::mutex> lock(mutex);
        problems.push_back("cannot copy the template");
        return;
      }
      const Hosted run = RunHost(Host(image, state, Change()), Env(state), folder, signal, delay);
      Trial trial;
      if (!run.started || run.hung) {
        trial.trouble.push_back("the host did not run or did not end: " + Show(run));
      } else {
        Trial copies;
        if (label_ == Label::kGpt) CopiesNamed(copies, image, state, folder);
        trial = signal == SIGKILL ? AfterKill(run, image, state, folder) : AfterInterrupt(run, image, state, folder);
        trial.copies = copies.copies;
        trial.trouble.insert(trial.trouble.begin(), copies.trouble.begin(), copies.trouble.end());
      }

      std::lock_guard<std::mutex> lock(mutex);
      if (!run.sent && run.exited) durations_.push_back(run.took.count());
      ++categories[trial.category];
      if (!trial.copies.empty()) ++copiesAtStop[trial.copies];
      if (trial.category == "ended otherwise") ++endings[trial.ending];
      if (!trial.atStop.problem.empty()) {
        ++damagedAtStop;
        lostAtStop += trial.atStop.lost;
      }
      if (trial.atEnd && !trial.atEnd->problem.empty()) {
        ++notNew;
        lostAtEnd += trial.atEnd->lost;
      }
      if (trial.trouble.empty()) continue;
      std::string text = name + " trial " + std::to_string(number) + " (" + trial.category + ", signal after " +
                         std::to_string(delay.count()) + " us):";
      for (const std::string& p : trial.trouble) text += "\n    " + p;
      text += "\n    again: CORVANE_RANDOM_SEED=" + std::to_string(t.seed) +
              " CORVANE_KILL_DELAY_US=" + std::to_string(delay.count()) +
              " test_hostlibs_host_data_move_kill --gtest_filter='*" +
              (signal == SIGKILL ? "Killed" : "Interrupted") + "*/" + CaseName(GetParam()) + "'";
      if (keep != nullptr && *keep != '\0' && kept < 3) {
        ++kept;
        text += KeepTrial(keep,
                          CaseName(GetParam()) + "-" + (signal == SIGKILL ? "kill" : "int") + "-" +
                              std::to_string(t.seed) + "-" + std::to_string(number),
                          {{disk_->image, "before.img"}, {image, "after.img"}, {state, "state"}}, run);
      }
      problems.push_back(text);
    }
    std::error_code ec;
    fs::remove_all(folder, ec);
  };
  SideBySide(workers, worker);

  std::cout << "[data move kill] " << name << ": " << Tally(categories) << "\n";
  if (!copiesAtStop.empty()) {
    std::ostringstream copies;
    for (const auto& [how, count] : copiesAtStop) copies << (copies.tellp() > 0 ? ", " : "") << count << " " << how;
    std::cout << "[data move kill] " << name << ": the GPT copies at the stop: " << copies.str() << "\n";
  }
  for (const auto& [ending, count] : endings) std::cout << "[data move kill] " << name << ":   " << count << "x " << ending << "\n";
  std::cout << "[data move kill] " << name << ": " << damagedAtStop << " of " << kTrials
            << " damaged where the host stopped (" << lostAtStop << " files lost), " << notNew
            << " not the new state at the end (" << lostAtEnd << " files lost)\n";
  for (const std::string& p : problems) ADD_FAILURE() << p;
  EXPECT_TRUE(g_stateDirKnown) << "the host takes no --state-dir";
}

TEST_P(HostDataMoveKill, KilledTheDiskHoldsTheOldOrNewStateOrARecordResumeFinishes) { Trials(SIGKILL); }

TEST_P(HostDataMoveKill, InterruptedTheHostSaysCancelledOrFinishedAsTheDiskShows) { Trials(SIGINT); }

INSTANTIATE_TEST_SUITE_P(Changes, HostDataMoveKill, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return CaseName(info.param); });

}  // namespace
