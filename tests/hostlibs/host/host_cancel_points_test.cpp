// corvane_host interrupted (SIGINT) at chosen points of a commit: before the
// first write (the commit's first progress line), during the data (the
// change's first progress line of its own), once the change's record is
// complete (the step after it begins, or the move's last line) and after
// the last write (the host's answer is on stdout). Each run's last line
// must say what the disk holds: "finished" (exit 0) over the table an uncut
// run leaves and a whole volume there, or "cancelled, nothing changed"
// (exit 1) over the old table and the old volume whole; past the point of
// no return only "finished" is true, and a change stopped before it began
// writing is cancelled. The table is read with sfdisk, the volume
// with e2fsck -fn or fsck.fat -n and every file's sha256.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/hostlibs/host/host_data_move_support.h"
#include "tests/support/process.h"

extern char** environ;

namespace {

using namespace HostTest::DataMove;
using TestSupport::TempDir;

constexpr uint64_t kVolumeSectors = 131072;  // 64 MiB
constexpr uint64_t kStart = 2048;
// Free space after the volume for a grow, a shift, a move or a copy.
constexpr uint64_t kImageSectors = kStart + 3 * kVolumeSectors + 2048;
constexpr int kFiles = 60;

enum class Op { kGrow, kShrink, kShift, kMove, kCopy };

struct Case {
  const char* name;
  Fs fs;
  Op op;
};

const Case kCases[] = {
    {"ext3_grow", Fs::kExt3, Op::kGrow},     {"ext3_shrink", Fs::kExt3, Op::kShrink},
    {"ext3_shift", Fs::kExt3, Op::kShift},   {"ext3_move", Fs::kExt3, Op::kMove},
    {"ext3_copy", Fs::kExt3, Op::kCopy},     {"fat32_grow", Fs::kFat32, Op::kGrow},
    {"fat32_shift", Fs::kFat32, Op::kShift}, {"fat32_move", Fs::kFat32, Op::kMove},
};

// Where the interrupt is sent, as the host's output shows it.
enum class Point { kBeforeFirstWrite, kDuringData, kRecordComplete, kAfterLastWrite };

const char* PointName(Point p) {
  switch (p) {
    case Point::kBeforeFirstWrite: return "before the first write";
    case Point::kDuringData: return "during the data";
    case Point::kRecordComplete: return "once the record is complete";
    case Point::kAfterLastWrite: return "after the last write";
  }
  return "";
}

bool InPlace(Op op) { return op == Op::kGrow || op == Op::kShrink || op == Op::kShift; }

// The progress text the change's own command shows.
const char* DataLine(Op op) {
  return InPlace(op) ? "Resizing volume" : op == Op::kMove ? "Moving volume" : "Copying volume";
}

// The line past which the change has passed its point of no return: an
// in-place resize is followed by the table's change step, which begins only
// once the resize has run whole; a move says 100% after its record is
// complete. A copy's last line may come before that: it proves nothing.
const char* RecordCompleteLine(Op op) {
  return InPlace(op) ? "Changing volume" : op == Op::kMove ? "progress 100% Moving volume" : nullptr;
}

// Whether the host's "cancelling" line comes before every progress line
// but the commit's first ("progress 0%").
bool TakenBeforeAnyProgress(const std::string& err) {
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("cancelling ", 0) == 0) return true;
    if (line.rfind("progress ", 0) == 0 && line != "progress 0%") return false;
  }
  return false;
}

class HostCancelPoints : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const Case& c = GetParam();
    image_ = dir_ / "disk.img";
    base_ = dir_ / "base.img";
    state_ = dir_ / "state";
    ASSERT_NO_FATAL_FAILURE(MakeBase(c.fs));
    ASSERT_EQ(RunProgram({"cp", "--sparse=always", base_, image_}).status, 0);
    old_ = ReadTable(base_);
    ASSERT_EQ(old_.entries.size(), 1u) << Describe(old_);
    const std::string part = dir_ / "part.img";
    CopyOut(base_, kStart, kVolumeSectors, part);
    oldBytes_ = FileSystemBytes(c.fs, part);
    const Verdict made = CheckVolume(c.fs, base_, kStart, kVolumeSectors, oldBytes_, files_, dir_.Path());
    ASSERT_TRUE(made.problem.empty()) << "as made: " << made.problem;
    // An uncut run gives the new state.
    const Hosted uncut = RunHost(Command(), Env(), dir_.Path());
    ASSERT_TRUE(uncut.exited && uncut.status == 0) << Show(uncut);
    answer_ = LastLine(uncut.out);
    new_ = ReadTable(image_);
    for (const Entry& e : new_.entries)
      if (old_.entries.count(e) == 0) added_.push_back(e);
    ASSERT_EQ(added_.size(), 1u) << Describe(new_);
    CopyOut(image_, added_[0].start, added_[0].size, part);
    newBytes_ = FileSystemBytes(c.fs, part);
    std::remove(part.c_str());
    const Verdict whole = NewState();
    ASSERT_TRUE(whole.problem.empty()) << "an uncut run: " << whole.problem;
  }

  void MakeBase(Fs fs) {
    const std::string tree = dir_ / "tree";
    std::mt19937 random(20270101u);
    for (int i = 0; i < kFiles; ++i) {
      const std::string folder = tree + "/d" + std::to_string(i % 4);
      fs::create_directories(folder);
      const std::string path = folder + "/f" + std::to_string(i) + ".bin";
      std::string bytes(1 + random() % (96u << 10), '\0');
      for (char& b : bytes) b = static_cast<char>(random());
      std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      files_["d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".bin"] = FileSha256(path);
    }
    const std::string volume = dir_ / "volume.img";
    ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(kVolumeSectors * 512), volume}).status, 0);
    if (fs == Fs::kExt3) {
      const RunResult made = RunProgram({"mkfs.ext3", "-q", "-F", "-d", tree, volume});
      ASSERT_EQ(made.status, 0) << made.err;
    } else {
      const RunResult made = RunProgram({"mkfs.vfat", "-F", "32", "-h", std::to_string(kStart), volume});
      ASSERT_EQ(made.status, 0) << made.err;
      std::vector<std::string> copy = {"env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-s", "-i", volume};
      for (int f = 0; f < 4; ++f) copy.push_back(tree + "/d" + std::to_string(f));
      copy.push_back("::/");
      const RunResult copied = RunProgram(copy);
      ASSERT_EQ(copied.status, 0) << copied.err;
    }
    ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(kImageSectors * 512), base_}).status, 0);
    const std::string script = "label: dos\nstart=" + std::to_string(kStart) + ", size=" +
                               std::to_string(kVolumeSectors) + ", type=" + (fs == Fs::kExt3 ? "83" : "c") + "\n";
    const RunResult table = RunProgram({"sfdisk", "-q", base_}, script);
    ASSERT_EQ(table.status, 0) << table.err;
    const RunResult put = RunProgram({"dd", "if=" + volume, "of=" + base_, "bs=512", "seek=" + std::to_string(kStart),
                                      "conv=notrunc,sparse", "status=none"});
    ASSERT_EQ(put.status, 0) << put.err;
    std::remove(volume.c_str());
  }

  static void CopyOut(const std::string& image, uint64_t start, uint64_t size, const std::string& part) {
    std::remove(part.c_str());
    (void)RunProgram({"dd", "if=" + image, "of=" + part, "bs=512", "skip=" + std::to_string(start),
                      "count=" + std::to_string(size), "conv=sparse", "status=none"});
  }

  std::vector<std::string> Command() const {
    std::vector<std::string> argv = {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", image_,
                                     "--state-dir", state_};
    switch (GetParam().op) {
      case Op::kGrow:
        argv.insert(argv.end(), {"resize-volume", "--disk", "0", "--partition", "1", "--size", "96M"});
        break;
      case Op::kShrink:
        argv.insert(argv.end(), {"resize-volume", "--disk", "0", "--partition", "1", "--size", "24M"});
        break;
      case Op::kShift:
        argv.insert(argv.end(), {"resize-volume", "--disk", "0", "--partition", "1", "--start",
                                 std::to_string(kStart + 32768)});
        break;
      case Op::kMove:
      case Op::kCopy:
        // Free space 1: all of the disk after the volume.
        argv.insert(argv.end(), {GetParam().op == Op::kMove ? "move-volume" : "copy-volume", "--disk", "0",
                                 "--partition", "1", "--to-disk", "0", "--free", freeIndex_});
        break;
    }
    argv.push_back("--commit");
    return argv;
  }

  std::vector<std::string> Env() const {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
      if (std::string(*e).rfind("CORVANE_STATE_DIR=", 0) != 0) env.push_back(*e);
    env.push_back("CORVANE_STATE_DIR=" + state_);
    return env;
  }

  // Whole when the image holds `table` and the volume on `entry` has
  // `bytes`, its checker clean and every file.
  Verdict StateOf(const Table& table, const Entry& entry, uint64_t bytes) const {
    Verdict v;
    const Table now = ReadTable(image_);
    if (now != table) {
      v.problem = "the table is " + Describe(now) + ", not " + Describe(table);
      return v;
    }
    return CheckVolume(GetParam().fs, image_, entry.start, entry.size, bytes, files_, dir_.Path());
  }
  Verdict NewState() const { return StateOf(new_, added_[0], newBytes_); }
  Verdict OldState() const { return StateOf(old_, *old_.entries.begin(), oldBytes_); }

  // The condition the interrupt waits for.
  SignalWhen At(Point point) const {
    const Op op = GetParam().op;
    switch (point) {
      case Point::kBeforeFirstWrite:
        return [](const std::string&, const std::string& err) { return err.find("progress 0%\n") != std::string::npos; };
      case Point::kDuringData:
        return [op](const std::string&, const std::string& err) {
          return err.find(DataLine(op)) != std::string::npos;
        };
      case Point::kRecordComplete: {
        const std::string line = RecordCompleteLine(op) ? RecordCompleteLine(op) : "progress 100%";
        return [line](const std::string&, const std::string& err) { return err.find(line) != std::string::npos; };
      }
      case Point::kAfterLastWrite:
        return [](const std::string& out, const std::string&) { return !out.empty(); };
    }
    return SignalWhen();
  }

  TempDir dir_{"corvane-cancel-points"};
  std::string image_, base_, state_;
  std::string freeIndex_ = "1";
  std::string answer_;  // the last line an uncut run writes to stdout
  FileDigests files_;
  Table old_, new_;
  std::vector<Entry> added_;
  uint64_t oldBytes_ = 0, newBytes_ = 0;
};

TEST_P(HostCancelPoints, TheLastLineSaysWhatTheDiskHolds) {
  const Op op = GetParam().op;
  for (const Point point : {Point::kBeforeFirstWrite, Point::kDuringData, Point::kRecordComplete,
                            Point::kAfterLastWrite}) {
    SCOPED_TRACE(PointName(point));
    ASSERT_EQ(RunProgram({"cp", "--sparse=always", base_, image_}).status, 0);
    const Hosted run = RunHost(Command(), Env(), dir_.Path(), SIGINT, std::chrono::microseconds(0), At(point));
    ASSERT_TRUE(run.started && !run.hung) << Show(run);
    const std::string last = LastLine(run.err);
    const bool pastNoReturn =
        point == Point::kAfterLastWrite || (point == Point::kRecordComplete && RecordCompleteLine(op) != nullptr);
    // A host that had ended before the interrupt took effect gives its
    // answer alone.
    const bool ended = run.exited && run.status == 0 && LastLine(run.out) == answer_;
    if (!run.sent || last == "finished" || (ended && last.rfind("progress ", 0) == 0)) {
      EXPECT_TRUE(run.exited && run.status == 0) << Show(run);
      const Verdict v = NewState();
      EXPECT_TRUE(v.problem.empty()) << "finished, yet not the new state: " << v.problem;
    } else if (last == "cancelled, nothing changed") {
      EXPECT_TRUE(run.exited && run.status == 1) << Show(run);
      EXPECT_FALSE(pastNoReturn) << "cancelled past the point of no return: " << Show(run);
      const Verdict v = OldState();
      EXPECT_TRUE(v.problem.empty()) << "cancelled, yet not the old state: " << v.problem;
    } else {
      ADD_FAILURE() << "the last line says neither: " << Show(run);
    }
    // Every kind honours a stop that comes before it writes. Under load the
    // host may have gone on before it took the interrupt: the stop is known
    // to have come first only when the host said it was cancelling before
    // any progress past the commit's first line.
    if (point == Point::kBeforeFirstWrite && TakenBeforeAnyProgress(run.err)) {
      EXPECT_EQ(last, "cancelled, nothing changed") << Show(run);
    }
    EXPECT_TRUE(FilesEnding(state_, ".resume").empty()) << "a record is left";
    EXPECT_TRUE(FilesEnding(state_, ".part").empty()) << "a part file is left";
  }
}

INSTANTIATE_TEST_SUITE_P(Changes, HostCancelPoints, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
