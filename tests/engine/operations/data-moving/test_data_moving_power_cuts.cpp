// Power cuts through the resize operation on a real stage, over a device
// that caches every write until a flush: after any cut the engine's own
// table reader and sfdisk read the old entry or the new one (a move passes
// through the hull of both places), and the file system lies clean at one
// of the places the operation puts it: where it was, or where it goes. The
// second partition never changes, and the operation answers only once its
// writes are behind a barrier.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/base/log.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/model/portion.h"
#include "engine/operations/data_moving_operations.h"
#include "engine/schemes/plain_default_parameters.h"
#include "engine/schemes/ps_aligner_factory.h"
#include "resizer/framework/processor_factory.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/engine/model/directed_computer.h"
#include "tests/engine/platform/platform_images.h"
#include "tests/engine/schemes/mbr_image_entries.h"
#include "tests/engine/schemes/scheme_image_rig.h"
#include "tests/fakes/fake_boot_restore.h"
#include "tests/engine/operations/data-moving/file_volume_cuts.h"
#include "tests/fakes/fake_online_os.h"
#include "tests/support/cut_volume_check.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"
#include "tests/support/resume_record_catcher.h"
#include "tests/support/sfdisk_entries.h"

namespace {

using Bag = Fdisk::NamedVars::VarContainer;
using Fdisk::WiseObject;

const bool kRegistered = (resizer::RegisterProcessors(), true);
constexpr uint64_t kImageSectors = 65536;
constexpr uint64_t kOld = 2048;
constexpr uint64_t kVolume = 8192;
constexpr uint64_t kOther = 32768;

enum class Fs { kFat12, kFat16, kExt2 };

std::string MakeFileSystem(Fs fs, const std::string& image) {
  const TestSupport::RunResult made =
      fs == Fs::kExt2
          ? TestSupport::RunProgram({PlatformTest::SbinTool("mkfs.ext4"), "-q", "-F", "-t", "ext2", "-b", "1024", "-E",
                                     "offset=" + std::to_string(kOld * 512), image, std::to_string(kVolume / 2) + "k"})
          : TestSupport::RunProgram({PlatformTest::SbinTool("mkfs.fat"), "-F", fs == Fs::kFat12 ? "12" : "16", "-S",
                                     "512", "-s", fs == Fs::kFat12 ? "4" : "1", "--offset", std::to_string(kOld), "-h", std::to_string(kOld),
                                     "-n", "MOVED", image, std::to_string(kVolume / 2)});
  return made.status == 0 ? "" : made.out + made.err;
}

// The file system's checker over the volume cut out at `start`; "" when
// clean.
std::string Check(Fs fs, const std::string& image, const std::string& scratch, uint64_t start) {
  return TestSupport::CheckCutVolume(image, start, kVolume, scratch,
                                     fs == Fs::kExt2 ? std::vector<std::string>{"e2fsck", "-fn"}
                                                     : std::vector<std::string>{"fsck.fat", "-n"});
}

// The changing entry by where it begins, and by its length too when it
// keeps its start: a move passes through the hull of both places, which
// begins where one of them does. An entry at none of these is named whole.
std::string Passage(uint64_t start, uint64_t size, uint64_t newStart, uint64_t newSize) {
  const uint64_t end = start + size;
  const uint64_t hullStart = std::min(kOld, newStart), hullEnd = std::max(kOld + kVolume, newStart + newSize);
  const bool known = (start == kOld && size == kVolume) || (start == newStart && size == newSize) ||
                     (start == hullStart && end == hullEnd);
  if (!known) return "changing entry elsewhere: " + std::to_string(start) + "+" + std::to_string(size);
  return "changing entry at " + std::to_string(start) + (newStart == kOld ? " size " + std::to_string(size) : "");
}

// The data partitions the engine's own table reader finds.
TestSupport::PowerCutReader EngineEntries(uint64_t newStart, uint64_t newSize) {
  return {"engine", [newStart, newSize](const std::string& image) {
            TestSupport::PartitionSet seen;
            std::vector<SchemeTests::MbrImageEntry> entries;
            const Common::Error loaded = SchemeTests::ReadMbrDataEntries(image, entries);
            if (!loaded.Empty()) {
              seen.insert("unreadable: " + std::to_string(loaded.Code()));
              return seen;
            }
            for (const SchemeTests::MbrImageEntry& e : entries)
              seen.insert(e.start == kOther ? "other size=" + std::to_string(e.count)
                                            : Passage(e.start, e.count, newStart, newSize));
            return seen;
          }};
}

// The entries sfdisk lists; the changing one is sound when a clean file
// system lies inside it where it was or where the resize takes it.
TestSupport::PowerCutReader SfdiskAndChecker(Fs fs, uint64_t newStart, uint64_t newSize, const std::string& scratch) {
  return {"sfdisk and the checker", [fs, newStart, newSize, scratch](const std::string& image) {
            TestSupport::PartitionSet seen;
            for (const auto& p : TestSupport::SfdiskEntries(image)) {
              if (p.first == kOther) {
                seen.insert("other size=" + std::to_string(p.second));
                continue;
              }
              bool clean = false;
              for (uint64_t at : {kOld, newStart})
                if (!clean && at >= p.first && at + kVolume <= p.first + p.second)
                  clean = Check(fs, image, scratch, at).empty();
              seen.insert(Passage(p.first, p.second, newStart, newSize) +
                          (clean ? " over a clean volume" : " without a clean volume"));
            }
            return seen;
          }};
}

class DataMovingPowerCuts : public ComputerTests::DirectedFixture {
 protected:
  // The model over `device` in front of the image at `path`, on the real
  // stage.
  // A disk read from `source` comes first when one is named.
  void Over(const std::string& path, const WiseObject<Fdisk::SimpleDisk>& device, const std::string& source = "") {
    images.clear();
    directed = new ComputerTests::DirectedComputer(operations.get());
    computer = WiseObject<Fakes::LayoutComputer>(directed);
    directed->realHolders = true;
    const auto add = [this](const std::string& at, const WiseObject<Fdisk::SimpleDisk>& sectors) {
      ComputerTests::ImageDisk image;
      image.path = at;
      image.sectors = sectors;
      image.platform = WiseObject<Fakes::FakePlatformDisk>(new Fakes::FakePlatformDisk(sectors));
      image.disk = WiseObject<Fdisk::DiskImpl>(
          new Fdisk::DiskImpl(Fdisk::WeakObject<Fdisk::Platform::Disk>(image.platform), computer.get()));
      computer->disks.emplace(image.disk->GetId(), image.disk);
      images.push_back(image);
    };
    if (!source.empty())
      add(source, WiseObject<Fdisk::SimpleDisk>(new TestSupport::FileSimpleDisk(source, 512, false)));
    add(path, device);
    ReadLayout();
    // The running system whose rules a layout change follows.
    const WiseObject<Fakes::RecordingActiveOs> system(new Fakes::RecordingActiveOs(computer.get()));
    computer->GetOSManagerImpl().AddOperatingSystem(system);
    computer->GetOSManagerImpl().SetDesignatedOperatingSystem(system);
    operations->local = computer;
    stage->local = computer;
  }
  WiseObject<Fdisk::PortionImpl> At(uint64_t start) const {
    for (const auto& entry : computer->GetPortions()) {
      const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
      if (!portion || portion->IsFree() || !portion->HasLocation()) continue;
      const auto extents = portion->GetExtents();
      if (extents.size() == 1 && extents.begin()->GetBegin() == start) return portion;
    }
    return WiseObject<Fdisk::PortionImpl>();
  }
  // The resize operation's real Execute over `device`; "" or its failure.
  std::string Resize(const std::string& path, const WiseObject<Fdisk::SimpleDisk>& device, uint64_t start,
                     uint64_t size, bool raw) {
    Over(path, device);
    const WiseObject<Fdisk::PortionImpl> portion = At(kOld);
    if (!portion) return "no partition at " + std::to_string(kOld);
    Bag source;
    Fdisk::SetComputerVars(source, *computer);
    Fdisk::SetPortionVars(source, *portion);
    (void)source.Set(Fdisk::AlignmentKeys::kOSRecommendedAlignmentFactory,
                     WiseObject<Fdisk::PSAlignerFactory>(
                         new Fdisk::VistaAlignerFactory(Fdisk::kStandardVistaAlignmentTable)));
    Bag bag(source);
    (void)bag.Set(Fdisk::PS::DefaultKeys::kStart, start);
    (void)bag.Set(Fdisk::PS::DefaultKeys::kSize, size);
    if (raw) (void)bag.Set(Fdisk::FsKeys::FSType, Fdisk::fs_type(0));
    (void)bag.Set(Fdisk::OperationKeys::Source, source);
    Fakes::ScopedFakeBootRestore bracket;
    const std::unique_ptr<Fdisk::Operations::Resize> resize = operations->MakeResize(bag, nullptr);
    const Common::Error done = resize->Execute();
    return done.Failed() ? Fdisk::Log::ErrorToString(done) : "";
  }

  // The move operation's real Execute of the volume at kOld into the free
  // space that begins at `space`; "" or its failure.
  std::string Move(const std::string& path, const WiseObject<Fdisk::SimpleDisk>& device, uint64_t space) {
    Over(path, device);
    const WiseObject<Fdisk::PortionImpl> portion = At(kOld);
    WiseObject<Fdisk::PortionImpl> free;
    for (const auto& entry : computer->GetPortions()) {
      const WiseObject<Fdisk::PortionImpl> candidate = entry.second.Lock();
      if (candidate && candidate->IsFree() && candidate->HasLocation() && candidate->GetExtents().size() == 1 &&
          candidate->GetExtents().begin()->GetBegin() == space)
        free = candidate;
    }
    if (!portion || !free) return "no partition at " + std::to_string(kOld) + " or no free space at " + std::to_string(space);
    const auto bagOf = [this](const Fdisk::PortionImpl& of) {
      Bag bag;
      Fdisk::SetComputerVars(bag, *computer);
      Fdisk::SetPortionVars(bag, of);
      (void)bag.Set(Fdisk::AlignmentKeys::kOSRecommendedAlignmentFactory,
                    WiseObject<Fdisk::PSAlignerFactory>(
                        new Fdisk::VistaAlignerFactory(Fdisk::kStandardVistaAlignmentTable)));
      return bag;
    };
    Bag bag = bagOf(*free);
    (void)bag.Set(Fdisk::OperationKeys::Source, bagOf(*portion));
    (void)bag.Set(Fdisk::FsKeys::FSType, Fdisk::fs_type(0));
    Fakes::ScopedFakeBootRestore bracket;
    const Common::Error done = operations->MakeMove(bag, nullptr)->Execute();
    return done.Failed() ? Fdisk::Log::ErrorToString(done) : "";
  }

  // The zero-track copy operation's real Execute from the disk at `source`
  // onto the one over `device`; "" or its failure.
  std::string CopyZeroTrack(const std::string& source, const std::string& path,
                            const WiseObject<Fdisk::SimpleDisk>& device) {
    Over(path, device, source);
    const auto diskBag = [this](size_t index) {
      Bag bag;
      Fdisk::SetComputerVars(bag, *computer);
      (void)bag.Set(Fdisk::EngineKeys::DiskHandle, std::next(images.begin(), static_cast<long>(index))->disk->GetHandle());
      return bag;
    };
    Bag bag = diskBag(1);
    (void)bag.Set(Fdisk::OperationKeys::Source, diskBag(0));
    const std::unique_ptr<Fdisk::Operations::CopyZeroTrack> copy = operations->MakeCopyZeroTrack(bag, nullptr);
    const Common::Error done = copy->Execute();
    return done.Failed() ? Fdisk::Log::ErrorToString(done) : "";
  }

  WiseObject<StageTests::RealOperationStage> operations{new StageTests::RealOperationStage};
};

TEST_F(DataMovingPowerCuts, EveryCutOfAResizeLeavesATableOverACleanVolume) {
  struct Case {
    const char* name;
    Fs fs;
    uint64_t start;
    uint64_t size;
    bool raw;  // the request names no file system: the sectors go as they are
  };
  const std::vector<Case> cases{
      {"raw grow of a FAT12", Fs::kFat12, kOld, 16384, true},
      {"raw move of a FAT12", Fs::kFat12, 18432, kVolume, true},
      {"FAT16 moved at its length", Fs::kFat16, 18432, kVolume, false},
      {"FAT16 moved over itself", Fs::kFat16, 4096, kVolume, false},
      {"ext2 moved at its length", Fs::kExt2, 18432, kVolume, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path cuts = dir / ("cuts-" + std::to_string(&c - cases.data()));
    std::filesystem::create_directories(cuts);
    const std::string path = (cuts / "disk.img").string();
    { std::ofstream(path, std::ios::binary); }
    std::filesystem::resize_file(path, kImageSectors * 512);
    ASSERT_EQ(TestSupport::RunProgram({"sfdisk", "-q", "--no-reread", path},
                                      std::string("label: dos\nstart=2048, size=8192, type=") +
                                          (c.fs == Fs::kExt2 ? "83" : "6") + "\nstart=32768, size=4096, type=83\n")
                  .status,
              0);
    ASSERT_EQ(MakeFileSystem(c.fs, path), "");

    TestSupport::ResumeRecordCatcher catcher;
    TestSupport::PowerCutEdit edit;
    edit.name = c.name;
    edit.image = path;
    edit.writeCache = true;
    edit.verify = [&c, cuts](const std::string& image) {
      const std::string table = SchemeTests::SfdiskVerify(image);
      if (!table.empty()) return table;
      return Check(c.fs, image, (cuts / "verify.img").string(), c.start);
    };
    edit.record = catcher.Record();
    edit.run = [&](const WiseObject<Fdisk::SimpleDisk>& device) {
      catcher.Watch(device);
      return Resize(path, device, c.start, c.size, c.raw);
    };
    const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(
        edit, {EngineEntries(c.start, c.size), SfdiskAndChecker(c.fs, c.start, c.size, (cuts / "cut.img").string())},
        true);
    std::cout << "[operation cuts] " << c.name << ": " << report.Writes() << "\n";
    for (const std::string& p : report.problems) ADD_FAILURE() << p;
    EXPECT_GT(report.writes, 1u);
  }
}

}  // namespace

namespace {

std::string Bytes(const std::string& path, uint64_t offset, size_t size) {
  std::string bytes(size, '\0');
  std::ifstream file(path, std::ios::binary);
  file.seekg(static_cast<std::streamoff>(offset));
  file.read(&bytes[0], static_cast<std::streamsize>(size));
  return bytes;
}

// The target's entries as sfdisk dumps them, and whose track it holds: the
// source's boot code and gap, or its own.
TestSupport::PowerCutReader TrackReader(const std::string& source, const std::string& before) {
  return {"sfdisk and the track", [source, before](const std::string& image) {
            TestSupport::PartitionSet seen;
            for (const auto& p : TestSupport::SfdiskEntries(image))
              seen.insert("start=" + std::to_string(p.first) + " size=" + std::to_string(p.second));
            const std::string code = Bytes(image, 0, 426), gap = Bytes(image, 512, 62 * 512);
            const bool copied = code == Bytes(source, 0, 426) && gap == Bytes(source, 512, 62 * 512);
            const bool own = code == Bytes(before, 0, 426) && gap == Bytes(before, 512, 62 * 512);
            seen.insert(copied ? "track: the source's" : own ? "track: its own" : "track: torn");
            return seen;
          }};
}

void Fill(const std::string& path, uint64_t offset, uint64_t size, char value) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(static_cast<std::streamoff>(offset));
  const std::string bytes(size, value);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

// The track copy through its operation: the target's table stays as it was
// and its track is its own or the source's after any cut.
TEST_F(DataMovingPowerCuts, EveryCutOfAZeroTrackCopyKeepsTheTargetsTable) {
  const std::string source = dir / "track-source.img", path = dir / "track-target.img",
                    before = dir / "track-before.img";
  for (const std::string& image : {source, path}) {
    { std::ofstream(image, std::ios::binary); }
    std::filesystem::resize_file(image, kImageSectors * 512);
  }
  ASSERT_EQ(TestSupport::RunProgram({"sfdisk", "-q", "--no-reread", source}, "label: dos\nstart=2048, size=8192, type=83\n")
                .status,
            0);
  ASSERT_EQ(TestSupport::RunProgram({"sfdisk", "-q", "--no-reread", path},
                                    "label: dos\nstart=2048, size=8192, type=83\nstart=32768, size=4096, type=83\n")
                .status,
            0);
  Fill(source, 0, 426, 'S');
  Fill(source, 512, 62 * 512, 's');
  Fill(path, 0, 426, 'T');
  Fill(path, 512, 62 * 512, 't');
  std::filesystem::copy_file(path, before);
  TestSupport::PowerCutEdit edit;
  edit.name = "zero-track copy";
  edit.image = path;
  edit.writeCache = true;
  edit.verify = SchemeTests::SfdiskVerify;
  edit.run = [&](const WiseObject<Fdisk::SimpleDisk>& device) { return CopyZeroTrack(source, path, device); };
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {TrackReader(source, before)}, true);
  for (const std::string& p : report.problems) ADD_FAILURE() << p;
  EXPECT_GT(report.writes, 0u);
}

namespace {

// A volume of files for the held-back runs: made apart by the real tools,
// filled with files, then put at kOld of the image.
struct FileVolume {
  const char* name;
  bool ext;  // read by e2fsck and debugfs, else by fsck.fat and mtools
  const char* type;
  const char* guid;  // its type on a GPT disk
  uint64_t sectors;
  std::vector<std::string> mkfs;  // the image's path and its size in KiB follow
};

constexpr const char* kBasicData = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
constexpr const char* kLinuxData = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";

const FileVolume kFileVolumes[] = {
    {"FAT16", false, "6", kBasicData, 16384, {"mkfs.fat", "-F", "16", "-s", "1", "-n", "FILES"}},
    // Enough clusters for FAT32 when shrunk by a quarter.
    {"FAT32", false, "c", kBasicData, 92160, {"mkfs.fat", "-F", "32", "-s", "1", "-n", "FILES"}},
    {"ext2", true, "83", kLinuxData, 16384, {"mkfs.ext4", "-q", "-F", "-t", "ext2", "-b", "1024"}},
    {"ext3", true, "83", kLinuxData, 16384, {"mkfs.ext4", "-q", "-F", "-t", "ext3", "-b", "1024"}},
};

std::string MakeFileVolume(const FileVolume& kind, const std::string& dir, const std::string& image) {
  const std::string tree = dir + "/tree", volume = dir + "/volume.img";
  (void)DataMovingCuts::WriteTree(tree);
  std::filesystem::remove(volume);
  std::vector<std::string> mkfs = kind.mkfs;
  mkfs[0] = PlatformTest::SbinTool(mkfs[0]);
  if (kind.ext) mkfs.insert(mkfs.end(), {"-d", tree});
  if (!kind.ext) mkfs.push_back("-C");
  mkfs.push_back(volume);
  mkfs.push_back(std::to_string(kind.sectors / 2));
  const TestSupport::RunResult made = TestSupport::RunProgram(mkfs);
  if (made.status != 0) return made.out + made.err;
  if (!kind.ext) {
    const TestSupport::RunResult filled =
        TestSupport::RunProgram({"sh", "-c", "mcopy -s -i '" + volume + "' '" + tree + "'/* ::/"});
    if (filled.status != 0) return filled.out + filled.err;
  }
  const TestSupport::RunResult placed =
      TestSupport::RunProgram({"dd", "if=" + volume, "of=" + image, "bs=512", "seek=" + std::to_string(kOld),
                               "conv=notrunc,sparse", "status=none"});
  return placed.status == 0 ? "" : placed.err;
}

// The volume of `sectors` at `start`: the checker's verdict and the digest
// of every file the peer's reader takes out of it.
std::string VolumeText(const FileVolume& kind, const std::string& image, uint64_t start, uint64_t sectors,
                       const std::string& scratch) {
  const std::string cut = scratch + "/cut.img", tree = scratch + "/out";
  const std::string verdict =
      TestSupport::CheckCutVolume(image, start, sectors, cut,
                                  kind.ext ? std::vector<std::string>{PlatformTest::SbinTool("e2fsck"), "-fn"}
                                           : std::vector<std::string>{PlatformTest::SbinTool("fsck.fat"), "-n"});
  std::filesystem::remove_all(tree);
  std::filesystem::create_directories(tree);
  if (kind.ext)
    (void)TestSupport::RunProgram({PlatformTest::SbinTool("debugfs"), "-R", "rdump / " + tree, cut});
  else
    (void)TestSupport::RunProgram({"mcopy", "-s", "-n", "-i", cut, "::/", tree});
  const std::string files =
      TestSupport::RunProgram({"sh", "-c", "cd '" + tree + "' && find . -type f ! -path './lost+found/*' | sort | xargs -r sha256sum"})
          .out;
  return (verdict.empty() ? "clean" : "unclean") + std::string(" files:\n") + files;
}

}  // namespace

// Resizes in place (grow, shrink, an overlapping shift) on a dos disk and
// a move into free space on a GPT disk (an MBR move goes on to a change
// through the stage the engine keeps, which this test's is not) of volumes
// holding files, through the operations on the real stage over a device
// that caches writes until a flush: at every cut the
// table and the volume are the old ones, or the complete record's replay
// gives the new ones; the checker finds the volume clean and every file
// reads back with its bytes. No cut is allowed to lose a volume.
class FileVolumePowerCuts : public DataMovingPowerCuts, public ::testing::WithParamInterface<FileVolume> {};

TEST_P(FileVolumePowerCuts, NoCutOfAResizeOrAMoveLosesAVolumeOrAFile) {
  const FileVolume& kind = GetParam();
  struct Change {
    const char* name;
    // Of the volume's sectors V: the new start and size, in V/4 units from
    // kOld; a move takes the free space after the volume.
    uint64_t startQuarters;
    uint64_t sizeQuarters;
    bool move;
  };
  const std::vector<Change> changes{
      {"grow", 0, 8, false}, {"shrink", 0, 3, false}, {"shift", 1, 4, false}, {"move", 0, 4, true}};
  for (const Change& change : changes) {
    const std::string name = std::string(kind.name) + " " + change.name;
    SCOPED_TRACE(name);
    const uint64_t v = kind.sectors;
    const uint64_t other = kOld + 3 * v, image = other + 4096;
    const std::filesystem::path cuts = dir / ("files-" + std::string(kind.name) + "-" + change.name);
    std::filesystem::create_directories(cuts);
    const std::string path = (cuts / "disk.img").string();
    { std::ofstream(path, std::ios::binary); }
    std::filesystem::resize_file(path, image * 512);
    const std::string script = std::string("label: ") + (change.move ? "gpt" : "dos") +
                               "\nstart=" + std::to_string(kOld) + ", size=" + std::to_string(v) +
                               ", type=" + (change.move ? kind.guid : kind.type) + "\nstart=" + std::to_string(other) +
                               ", size=2048, type=" + (change.move ? kLinuxData : "83") + "\n";
    ASSERT_EQ(TestSupport::RunProgram({"sfdisk", "-q", "--no-reread", path}, script).status, 0);
    ASSERT_EQ(MakeFileVolume(kind, cuts.string(), path), "");

    TestSupport::ResumeRecordCatcher catcher;
    TestSupport::PowerCutEdit edit;
    edit.name = name;
    edit.image = path;
    edit.writeCache = true;
    edit.record = catcher.Record();
    edit.pick = DataMovingCuts::BoundedPick();
    const std::string scratch = cuts.string();
    edit.verify = [&kind, scratch](const std::string& at) -> std::string {
      const std::string table = SchemeTests::SfdiskVerify(at);
      if (!table.empty()) return table;
      for (const TestSupport::SfdiskDumpEntry& e : TestSupport::SfdiskDumpEntries(at))
        if (e.size != 2048 && VolumeText(kind, at, e.start, e.size, scratch).rfind("clean", 0) != 0)
          return "the changed volume is not clean";
      return std::string();
    };
    edit.run = [&](const WiseObject<Fdisk::SimpleDisk>& device) {
      catcher.Watch(device);
      if (change.move) return Move(path, device, kOld + v);
      return Resize(path, device, kOld + change.startQuarters * v / 4, change.sizeQuarters * v / 4, false);
    };
    const TestSupport::PowerCutReport report =
        TestSupport::RunPowerCuts(edit,
                                  {DataMovingCuts::EntriesAndFiles(
                                      other,
                                      [&kind, scratch](const std::string& at, uint64_t start, uint64_t sectors) {
                                        return VolumeText(kind, at, start, sectors, scratch);
                                      })},
                                  true);
    uint64_t held = 0;
    for (const TestSupport::PowerCutDisk::Write& w : catcher.First().writes) held += w.count * 512;
    std::cout << "[held back] " << name << ": " << report.Writes() << "; " << held << " bytes in the record\n";
    for (const std::string& p : report.problems) ADD_FAILURE() << p;
    EXPECT_EQ(report.Windows(), "none");
    EXPECT_TRUE(catcher.First().completed);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, FileVolumePowerCuts, ::testing::ValuesIn(kFileVolumes),
                         [](const ::testing::TestParamInfo<FileVolume>& info) { return std::string(info.param.name); });
