// Power cuts over a real copy of an ext4 into free space and over a move
// (the copy, then the delete of the source), with a device that caches
// every write until a flush: after any cut the table sfdisk reads names a
// complete, clean copy of the volume (the source until the copy's data are
// behind a flush, the copy afterwards), so the move's delete never lands
// before the data it relies on.
//
// The operations over an ext3, a FAT32 and an NTFS holding files list the
// target last: at every cut before the record is complete the disk holds
// the old table, and the free space holds nothing libblkid takes for a
// file system (the target's first and last sectors are held back with the
// table); once the record is complete its replay gives the new table, the
// copy clean and every file read back with its bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/additional_operation_params.h"
#include "engine/core/base/log.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/model/portion.h"
#include "engine/operations/algorithm_factory.h"
#include "engine/operations/copy_algorithm.h"
#include "engine/operations/data-moving/copy_new_params.h"
#include "engine/operations/data_moving_operations.h"
#include "engine/schemes/plain_default_parameters.h"
#include "engine/schemes/ps_aligner_factory.h"
#include "resizer/framework/processor_factory.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/engine/model/directed_computer.h"
#include "tests/engine/operations/data-moving/file_volume_cuts.h"
#include "tests/engine/platform/platform_images.h"
#include "tests/engine/schemes/scheme_image_rig.h"
#include "tests/fakes/fake_boot_restore.h"
#include "tests/fakes/fake_online_os.h"
#include "tests/hostlibs/host/host_data_move_support.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"
#include "tests/support/resume_record_catcher.h"
#include "tests/support/scratch_disk.h"
#include "tests/support/sfdisk_entries.h"

namespace {

using Fdisk::WiseObject;
using Bag = Fdisk::NamedVars::VarContainer;
namespace Ops = Fdisk::Operations;

const bool kRegistered = (resizer::RegisterProcessors(), true);
constexpr uint64_t kImageSectors = 65536;
constexpr uint64_t kSourceStart = 2048;
constexpr uint64_t kSourceSectors = 8192;

bool CleanExt4(const std::string& image, const std::filesystem::path& dir, uint64_t start) {
  const std::string cut = (dir / "cut.img").string();
  const TestSupport::RunResult copied =
      TestSupport::RunProgram({"dd", "if=" + image, "of=" + cut, "bs=512", "skip=" + std::to_string(start),
                               "count=" + std::to_string(kSourceSectors), "status=none"});
  if (copied.status != 0) return false;
  return TestSupport::RunProgram({PlatformTest::SbinTool("e2fsck"), "-fn", cut}).status == 0;
}

class CopyPowerCuts : public ComputerTests::DirectedFixture {
 protected:
  WiseObject<Fdisk::PortionImpl> At(uint64_t start, bool free) const {
    for (const auto& entry : computer->GetPortions()) {
      const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
      if (!portion || portion->IsFree() != free || !portion->HasLocation()) continue;
      const auto extents = portion->GetExtents();
      if (extents.size() == 1 && extents.begin()->GetBegin() == start) return portion;
    }
    return WiseObject<Fdisk::PortionImpl>();
  }
  Bag BagOf(const Fdisk::PortionImpl& portion) const {
    Bag bag;
    Fdisk::SetComputerVars(bag, *computer);
    Fdisk::SetPortionVars(bag, portion);
    (void)bag.Set(Fdisk::AlignmentKeys::kOSRecommendedAlignmentFactory,
                  WiseObject<Fdisk::PSAlignerFactory>(
                      new Fdisk::VistaAlignerFactory(Fdisk::kStandardVistaAlignmentTable)));
    return bag;
  }
  // What the copy operation hands its algorithm: the planned location,
  // the source and the attributes a re-created partition takes.
  Bag CopyWork(const Bag& source, const Bag& target) const {
    Bag request(target);
    (void)request.Set(Fdisk::FsKeys::FSType, Fdisk::fs_type(0));
    Bag work = Ops::BuildNewLocation(*stage, source, request);
    (void)work.Set(Fdisk::OperationKeys::Source, source);
    Fdisk::AdditionalOperationParametersBuilder(*stage, work).Build(work);
    (void)work.Erase(Fdisk::HeaderKeys::kPredictedLocationInfo.name);
    (void)work.Erase(Fdisk::HeaderKeys::kRemaindSpacePool.name);
    return work;
  }
  // The copy, and for a move the delete of the source, as the algorithms
  // run them; "" or the failure.
  std::string ThroughAlgorithms(const std::string& path, const WiseObject<Fdisk::SimpleDisk>& device, bool move) {
    Over(path, device);
    const WiseObject<Fdisk::PortionImpl> source = At(kSourceStart, false);
    const WiseObject<Fdisk::PortionImpl> space = At(kSourceStart + kSourceSectors, true);
    if (!source || !space) return "no source or no free space";
    const Bag sourceBag = BagOf(*source);
    try {
      {
        const std::unique_ptr<Ops::CopyBase> copy =
            Ops::MakeCopyAlgorithm(false, stage.get(), CopyWork(sourceBag, BagOf(*space)));
        (void)Ops::CopyBase::InvokeCopy(*copy);
      }
      if (move) {
        const std::unique_ptr<Ops::AbstractFactory> factory = Ops::CreateRealFactory(stage.get());
        (void)factory->MakeBase(sourceBag)->Delete();
      }
    } catch (const Common::Error& error) {
      return Fdisk::Log::ErrorToString(error);
    }
    return "";
  }
  // The real stage's Copy or Move operation, checks and all, of the volume
  // at kSourceStart into the free space at `space`; `raw` names no kind
  // for the copy (its sectors go as they are), else the copy takes the
  // source's kind, as the host asks for it. "" or its failure.
  std::string ThroughOperation(const std::string& path, const WiseObject<Fdisk::SimpleDisk>& device, bool move,
                               uint64_t space = kSourceStart + kSourceSectors, bool raw = true) {
    Over(path, device, operations.get());
    const WiseObject<Fakes::RecordingActiveOs> system(new Fakes::RecordingActiveOs(computer.get()));
    computer->GetOSManagerImpl().AddOperatingSystem(system);
    computer->GetOSManagerImpl().SetDesignatedOperatingSystem(system);
    operations->local = computer;
    const WiseObject<Fdisk::PortionImpl> source = At(kSourceStart, false);
    const WiseObject<Fdisk::PortionImpl> free = At(space, true);
    if (!source || !free) return "no source or no free space";
    Bag bag = BagOf(*free);
    (void)bag.Set(Fdisk::OperationKeys::Source, BagOf(*source));
    if (raw) (void)bag.Set(Fdisk::FsKeys::FSType, Fdisk::fs_type(0));
    // A move brackets its change with the bootability keeper.
    Fakes::ScopedFakeBootRestore bracket;
    std::unique_ptr<Ops::Operation> operation;
    if (move)
      operation = operations->MakeMove(bag, nullptr);
    else
      operation = operations->MakeCopy(bag, nullptr);
    running = operation.get();
    const Common::Error done = operation->Execute();
    running = nullptr;
    return done.Failed() ? Fdisk::Log::ErrorToString(done) : "";
  }
  // The operation ThroughOperation runs, while it runs.
  Ops::Operation* running = nullptr;
  // `table` is the label line and the source's entry as sfdisk takes them.
  void RunCuts(bool throughOperation, const std::string& table);

  WiseObject<StageTests::RealOperationStage> operations{new StageTests::RealOperationStage};
};

void CopyPowerCuts::RunCuts(bool throughOperation, const std::string& table) {
  for (bool move : {false, true}) {
    SCOPED_TRACE(move ? "move" : "copy");
    const std::filesystem::path cuts =
        dir / ((throughOperation ? std::string("operation-") : std::string()) + (move ? "move" : "copy"));
    std::filesystem::create_directories(cuts);
    const std::string path = (cuts / "disk.img").string();
    { std::ofstream(path, std::ios::binary); }
    std::filesystem::resize_file(path, kImageSectors * 512);
    ASSERT_EQ(TestSupport::RunProgram({"sfdisk", "-q", "--no-reread", path}, table)
                  .status,
              0);
    ASSERT_EQ(TestSupport::RunProgram({PlatformTest::SbinTool("mkfs.ext4"), "-F", "-q", "-b", "1024", "-E",
                                       "offset=" + std::to_string(kSourceStart * 512), path,
                                       std::to_string(kSourceSectors / 2)})
                  .status,
              0);

    const TestSupport::PowerCutReader entries{"sfdisk", [](const std::string& image) {
                                                TestSupport::PartitionSet seen;
                                                for (const auto& p : TestSupport::SfdiskEntries(image))
                                                  seen.insert("entry at " + std::to_string(p.first) + " size " +
                                                              std::to_string(p.second));
                                                return seen;
                                              }};
    // One text: whether some entry of the table holds a clean ext4.
    const TestSupport::PowerCutReader reader{"sfdisk and e2fsck", [cuts](const std::string& image) {
                                               for (const auto& p : TestSupport::SfdiskEntries(image))
                                                 if (p.second >= kSourceSectors && CleanExt4(image, cuts, p.first))
                                                   return TestSupport::PartitionSet{"a clean copy is named"};
                                               return TestSupport::PartitionSet{"no clean copy is named"};
                                             }};

    TestSupport::PowerCutEdit edit;
    edit.name = move ? "move" : "copy";
    edit.image = path;
    edit.writeCache = true;
    edit.verify = SchemeTests::SfdiskVerify;
    edit.run = [&](const WiseObject<Fdisk::SimpleDisk>& device) {
      return throughOperation ? ThroughOperation(path, device, move) : ThroughAlgorithms(path, device, move);
    };
    const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {entries, reader}, true);
    std::cout << "[copy cuts] " << (throughOperation ? "operation " : "") << edit.name << ": " << report.writes << " writes, flushes after";
    for (size_t b : report.barriers) std::cout << " " << b;
    std::cout << "\n";
    for (const std::string& p : report.problems) ADD_FAILURE() << p;
    EXPECT_GT(report.writes, 0u);
  }
}

constexpr const char* kMbrTable = "label: dos\nstart=2048, size=8192, type=da\n";
constexpr const char* kGptTable = "label: gpt\nstart=2048, size=8192, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n";

TEST_F(CopyPowerCuts, EveryCutLeavesATableThatNamesACleanCopyOfTheVolume) { RunCuts(false, kMbrTable); }

// The operations order their own writes: a move deletes the source only
// once the copy's data are behind a flush. A GPT source: an MBR move goes
// on to give the copy the source's hidden mode through the stage the
// engine keeps, which this test's stage is not.
TEST_F(CopyPowerCuts, EveryCutOfTheCopyAndMoveOperationsLeavesATableThatNamesACleanCopy) {
  RunCuts(true, kGptTable);
}

}  // namespace

// Named: the test files are built together.
namespace CopyTargetCuts {

using HostTest::DataMove::FileDigests;
using HostTest::DataMove::Fs;

constexpr uint64_t kOtherSectors = 2048;
constexpr const char* kLinuxData = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
constexpr const char* kBasicData = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";

struct Kind {
  const char* name;
  Fs fs;
  const char* guid;
  uint64_t sectors;
};

const Kind kKinds[] = {
    {"ext3", Fs::kExt3, kLinuxData, 16384},
    // Enough clusters of one sector for FAT32.
    {"FAT32", Fs::kFat32, kBasicData, 92160},
    {"NTFS", Fs::kNtfs, kBasicData, 16384},
};

struct Change {
  const Kind* kind;
  bool move;
};

std::string ChangeName(const Change& c) { return std::string(c.kind->name) + (c.move ? "_move" : "_copy"); }

std::string Ran(const std::vector<std::string>& argv) {
  const TestSupport::RunResult r = TestSupport::RunProgram(argv);
  return r.status == 0 ? "" : argv[0] + ": " + r.out + r.err;
}

// The volume made apart by the real tools, filled with the tree and put
// at kSourceStart of `image`.
std::string MakeVolume(const Kind& kind, const std::string& dir, const std::string& tree, const std::string& image) {
  const std::string volume = dir + "/volume.img";
  std::filesystem::remove(volume);
  std::string problem = Ran({"truncate", "-s", std::to_string(kind.sectors * 512), volume});
  if (problem.empty()) problem = HostTest::DataMove::MakeVolume(kind.fs, volume, tree, kSourceStart, dir);
  if (problem.empty())
    problem = Ran({"dd", "if=" + volume, "of=" + image, "bs=512", "seek=" + std::to_string(kSourceStart),
                   "conv=notrunc,sparse", "status=none"});
  std::filesystem::remove(volume);
  return problem;
}

// The sectors [start, start + count) of `image` cut out to `part`.
std::string CutOut(const std::string& image, uint64_t start, uint64_t count, const std::string& part) {
  std::filesystem::remove(part);
  return Ran({"dd", "if=" + image, "of=" + part, "bs=512", "skip=" + std::to_string(start),
              "count=" + std::to_string(count), "conv=sparse", "status=none"});
}

// What lies in an entry: its checker's verdict, its file system's size and
// every file the peer's reader takes out, with its digest against the
// tree's.
std::string VolumeText(Fs fs, const std::string& image, uint64_t start, uint64_t count, const FileDigests& files,
                       const std::string& scratch) {
  const std::string part = scratch + "/part.img";
  const std::string cut = CutOut(image, start, count, part);
  if (!cut.empty()) return cut;
  std::string text = HostTest::DataMove::Checker(fs, part).empty() ? "clean" : "unclean";
  text += ", " + std::to_string(HostTest::DataMove::FileSystemBytes(fs, part)) + " bytes";
  FileDigests read;
  const std::string reader = HostTest::DataMove::ReadFiles(fs, part, scratch + "/files", read);
  std::string wrong = reader.empty() ? "" : ", unreadable";
  for (const auto& [path, digest] : read)
    if (files.count(path) == 0 || files.at(path) != digest)
      wrong += ", " + path + (files.count(path) == 0 ? " not in the tree" : " changed");
  for (const auto& [path, digest] : files)
    if (read.count(path) == 0) wrong += ", " + path + " missing";
  std::filesystem::remove(part);
  return text + (wrong.empty() ? ", every file" : wrong);
}

// The file systems and RAID members libblkid finds where `image` has no
// entry: the whole image as one device (as the host probes a disk before
// it writes) and each stretch of free space as one, and the place the
// target goes when that lies in free space.
TestSupport::PowerCutReader FreeSpaceProbes(uint64_t target, uint64_t targetSectors) {
  return {"libblkid over the free space", [target, targetSectors](const std::string& image) {
            TestSupport::PartitionSet seen;
            const auto probe = [&](const std::string& where, uint64_t start, uint64_t count) {
              std::vector<std::string> argv{"blkid", "-p", "-o", "export", "-u", "filesystem,raid"};
              if (count != 0)
                argv.insert(argv.end(), {"-O", std::to_string(start * 512), "-S", std::to_string(count * 512)});
              argv.push_back(image);
              std::istringstream lines(TestSupport::RunProgram(argv).out);
              for (std::string line; std::getline(lines, line);)
                if (line.rfind("TYPE=", 0) == 0) seen.insert(line.substr(5) + " in " + where);
            };
            probe("the whole image", 0, 0);
            std::vector<TestSupport::SfdiskDumpEntry> entries = TestSupport::SfdiskDumpEntries(image);
            std::sort(entries.begin(), entries.end(),
                      [](const TestSupport::SfdiskDumpEntry& a, const TestSupport::SfdiskDumpEntry& b) {
                        return a.start < b.start;
                      });
            // The usable sectors of the GPT sfdisk laid out.
            const uint64_t sectors = std::filesystem::file_size(image) / 512;
            uint64_t at = 34;
            std::vector<std::pair<uint64_t, uint64_t>> gaps;
            for (const TestSupport::SfdiskDumpEntry& e : entries) {
              if (e.start > at) gaps.emplace_back(at, e.start - at);
              at = std::max(at, e.start + e.size);
            }
            if (sectors > 34 && sectors - 34 > at) gaps.emplace_back(at, sectors - 34 - at);
            for (const auto& gap : gaps) {
              probe("free space at " + std::to_string(gap.first), gap.first, gap.second);
              if (gap.first <= target && target + targetSectors <= gap.first + gap.second)
                probe("the target's place", target, targetSectors);
            }
            return seen;
          }};
}

class CopyTargetPowerCuts : public CopyPowerCuts, public ::testing::WithParamInterface<Change> {
 protected:
  // The GPT disk of the change: the source at kSourceStart, the free
  // space after it (zeros: nothing a probe takes for a volume), a small
  // entry at `other`; `whole` says what the source holds: clean, every
  // file there, as every volume the table names after the change must
  // read, its size too.
  void MakeDisk(const Change& change) {
    const Kind& kind = *change.kind;
    v = kind.sectors;
    target = kSourceStart + v;
    other = kSourceStart + 3 * v;
    folder = dir / ChangeName(change);
    std::filesystem::create_directories(folder);
    path = folder + "/disk.img";
    ASSERT_EQ(Ran({"truncate", "-s", std::to_string((other + kOtherSectors + 2048) * 512), path}), "");
    const std::string script = "label: gpt\nstart=" + std::to_string(kSourceStart) + ", size=" + std::to_string(v) +
                               ", type=" + kind.guid + "\nstart=" + std::to_string(other) +
                               ", size=" + std::to_string(kOtherSectors) + ", type=" + kLinuxData + "\n";
    ASSERT_EQ(TestSupport::RunProgram({"sfdisk", "-q", "--no-reread", path}, script).status, 0);
    files = DataMovingCuts::WriteTree(folder + "/tree");
    ASSERT_EQ(MakeVolume(kind, folder, folder + "/tree", path), "");
    whole = VolumeText(kind.fs, path, kSourceStart, v, files, folder);
    const std::string every = ", every file";
    ASSERT_TRUE(whole.rfind("clean, ", 0) == 0 && whole.size() > every.size() &&
                whole.compare(whole.size() - every.size(), every.size(), every) == 0)
        << whole;
  }
  // "" when the entries of `image` other than the one at `other` are
  // `starts`, each holding a volume that reads as the source did.
  std::string Holds(const std::string& image, Fs fs, const std::vector<uint64_t>& starts) const {
    std::vector<uint64_t> seen;
    for (const TestSupport::SfdiskDumpEntry& e : TestSupport::SfdiskDumpEntries(image)) {
      if (e.start == other) continue;
      seen.push_back(e.start);
      const std::string text = VolumeText(fs, image, e.start, e.size, files, folder);
      if (text != whole) return "the volume at " + std::to_string(e.start) + ": " + text + ", not " + whole;
    }
    std::sort(seen.begin(), seen.end());
    if (seen == starts) return "";
    std::string text = "entries at";
    for (uint64_t s : seen) text += " " + std::to_string(s);
    return text;
  }

  uint64_t v = 0, target = 0, other = 0;
  std::string folder, path, whole;
  FileDigests files;
};

TEST_P(CopyTargetPowerCuts, EveryCutLeavesTheOldTableOverUnlistedBytesOrTheNewOneWithTheTargetWhole) {
  const Change& change = GetParam();
  const Kind& kind = *change.kind;
  MakeDisk(change);
  if (HasFatalFailure()) return;

  TestSupport::ResumeRecordCatcher catcher;
  TestSupport::PowerCutEdit edit;
  edit.name = ChangeName(change);
  edit.image = path;
  edit.writeCache = true;
  edit.record = catcher.Record();
  edit.pick = DataMovingCuts::BoundedPick();
  edit.verify = [&](const std::string& at) -> std::string {
    const std::string table = SchemeTests::SfdiskVerify(at);
    if (!table.empty()) return table;
    return Holds(at, kind.fs, change.move ? std::vector<uint64_t>{target} : std::vector<uint64_t>{kSourceStart, target});
  };
  edit.run = [&](const WiseObject<Fdisk::SimpleDisk>& device) {
    catcher.Watch(device);
    return ThroughOperation(path, device, change.move, target, false);
  };
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(
      edit,
      {DataMovingCuts::EntriesAndFiles(other,
                                       [&](const std::string& at, uint64_t start, uint64_t count) {
                                         return VolumeText(kind.fs, at, start, count, files, folder);
                                       }),
       FreeSpaceProbes(target, v)},
      true);
  uint64_t held = 0;
  for (const TestSupport::PowerCutDisk::Write& w : catcher.First().writes) held += w.count * 512;
  std::cout << "[target last] " << edit.name << ": " << report.Writes() << "; " << held << " bytes in the record\n";
  for (const std::string& p : report.problems) ADD_FAILURE() << p;
  EXPECT_EQ(report.Windows(), "none");
  EXPECT_TRUE(catcher.First().completed);
  // The record holds the target's edges and the table, not the copy.
  EXPECT_LE(held, (2u << 20) + (64u << 10));
}

// Passes every request on to the image; at its `at`th write (from 1) it
// calls `cancel`, as a user who stops the change then would.
class CancellingDisk : public Fdisk::SimpleDisk {
 public:
  CancellingDisk(const WiseObject<Fdisk::SimpleDisk>& inner, uint64_t at, std::function<void()> cancel)
      : inner_(inner), at_(at), cancel_(std::move(cancel)) {
    SetGeometry(inner->GetSectorSize(), inner->GetMaxAbsSector(), *inner->GetMaxLocus());
  }
  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    if (op == Fdisk::DiskOp::Write && ++writes_ == at_) cancel_();
    return inner_->IoOp(op, first, buffer, count);
  }
  Fdisk::SectorOrigin GetOrigin() const noexcept override { return inner_->GetOrigin(); }
  uint64_t Writes() const noexcept { return writes_; }

 private:
  WiseObject<Fdisk::SimpleDisk> inner_;
  uint64_t at_;
  std::function<void()> cancel_;
  uint64_t writes_ = 0;
};

// Cancelled at writes spread over the run: a change that stops before its
// record is complete fails and leaves the old table, the source whole, no
// record and nothing in the free space a probe takes for a volume; one
// told too late finishes in the new state.
TEST_P(CopyTargetPowerCuts, ACancelledChangeLeavesItsTargetUnlisted) {
  const Change& change = GetParam();
  const Kind& kind = *change.kind;
  MakeDisk(change);
  if (HasFatalFailure()) return;
  const std::string before = folder + "/before.img";
  std::filesystem::copy_file(path, before);
  const auto run = [&](uint64_t at, std::string& failure, std::string& record) {
    std::filesystem::copy_file(before, path, std::filesystem::copy_options::overwrite_existing);
    TestSupport::ResumeRecordCatcher catcher;
    CancellingDisk* disk = new CancellingDisk(
        WiseObject<Fdisk::SimpleDisk>(new TestSupport::FileSimpleDisk(path, TestSupport::ScratchDisk(512))), at, [this] {
          if (running != nullptr) running->Cancel();
        });
    const WiseObject<Fdisk::SimpleDisk> device(disk);
    failure = ThroughOperation(path, device, change.move, target, false);
    record = catcher.LastPath();
    return disk->Writes();
  };
  std::string failure, record;
  const uint64_t writes = run(0, failure, record);
  ASSERT_EQ(failure, "");
  ASSERT_GT(writes, 4u);
  int cancelled = 0;
  for (uint64_t at : {uint64_t{1}, writes / 4, writes / 2, writes * 3 / 4, writes - 1, writes}) {
    SCOPED_TRACE("cancelled at write " + std::to_string(at) + " of " + std::to_string(writes));
    run(at, failure, record);
    if (failure.empty()) {
      EXPECT_EQ(Holds(path, kind.fs,
                      change.move ? std::vector<uint64_t>{target} : std::vector<uint64_t>{kSourceStart, target}),
                "");
      continue;
    }
    ++cancelled;
    EXPECT_EQ(record, "") << "a cancelled change completed its record: " << failure;
    EXPECT_EQ(Holds(path, kind.fs, {kSourceStart}), "") << failure;
    EXPECT_EQ(SchemeTests::SfdiskVerify(path), "");
    EXPECT_TRUE(FreeSpaceProbes(target, v).read(path).empty()) << failure;
  }
  EXPECT_GT(cancelled, 0);
}

std::vector<Change> AllChanges() {
  std::vector<Change> all;
  for (const Kind& kind : kKinds)
    for (bool move : {false, true}) all.push_back({&kind, move});
  return all;
}

INSTANTIATE_TEST_SUITE_P(Kinds, CopyTargetPowerCuts, ::testing::ValuesIn(AllChanges()),
                         [](const ::testing::TestParamInfo<Change>& info) { return ChangeName(info.param); });

}  // namespace CopyTargetCuts
