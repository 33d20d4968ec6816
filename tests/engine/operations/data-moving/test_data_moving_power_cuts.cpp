// Power cuts through the resize operation on a real stage, over a device
// that caches every write until a flush: after any cut the engine's own
// table reader and sfdisk read the old entry or the new one (a move passes
// through the hull of both places), and the file system lies clean at one
// of the places the operation puts it: where it was, or where it goes. The
// second partition never changes, and the operation answers only once its
// writes are behind a barrier.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "common/endian.h"
#include "engine/core/base/log.h"
#include "engine/core/file_system_kinds.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/model/portion.h"
#include "engine/operations/data_moving_operations.h"
#include "engine/schemes/plain_default_parameters.h"
#include "engine/schemes/ps_aligner_factory.h"
#include "resizer/framework/operation_interface.h"
#include "resizer/framework/processor_factory.h"
#include "resizer/partition_information.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/engine/model/directed_computer.h"
#include "tests/engine/platform/platform_images.h"
#include "tests/engine/schemes/mbr_image_entries.h"
#include "tests/engine/schemes/scheme_image_rig.h"
#include "tests/fakes/fake_boot_restore.h"
#include "fsdrivers/fat/fat_driver.h"
#include "fsdrivers/framework/driver_mounter.h"
#include "tests/fsdrivers/fat/fat_test_support.h"
#include "tests/fakes/fake_online_os.h"
#include "tests/resizer/hfsplus/support/hfsplus_edit.h"
#include "tests/resizer/reiserfs/reiserfs_test_support.h"
#include "tests/support/cut_volume_check.h"
#include "tests/support/file_bytes.h"
#include "tests/support/file_digest.h"
#include "tests/support/cached_bytes_disk.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"
#include "tests/support/resume_record_catcher.h"
#include "tests/support/scratch_disk.h"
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
                     uint64_t size, bool raw, uint64_t from = kOld) {
    Over(path, device);
    const WiseObject<Fdisk::PortionImpl> portion = At(from);
    if (!portion) return "no partition at " + std::to_string(from);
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
    return MoveOrCopy(path, device, space, true);
  }
  // The copy operation's real Execute of the volume at kOld into the free
  // space that begins at `space`; "" or its failure.
  std::string Copy(const std::string& path, const WiseObject<Fdisk::SimpleDisk>& device, uint64_t space) {
    return MoveOrCopy(path, device, space, false);
  }
  std::string MoveOrCopy(const std::string& path, const WiseObject<Fdisk::SimpleDisk>& device, uint64_t space,
                         bool move) {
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
    const Common::Error done =
        move ? operations->MakeMove(bag, nullptr)->Execute() : operations->MakeCopy(bag, nullptr)->Execute();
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

// A volume of files for the held-back runs: made apart by the real tools
// (or, where no tool writes files without mounting, by a test-side editor),
// then put at kOld of the image.
enum class Kind { kFat, kExt, kNtfs, kHfs, kReiser };

struct FileVolume {
  const char* name;
  Kind kind;
  const char* type;
  const char* guid;  // its type on a GPT disk
  uint64_t sectors;
  std::vector<std::string> mkfs;  // the maker and its options; the volume and its size follow
};

constexpr const char* kBasicData = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
constexpr const char* kLinuxData = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
constexpr const char* kAppleHfs = "48465300-0000-11AA-AA11-00306543ECAC";

const FileVolume kFileVolumes[] = {
    // 1024 clusters: a FAT12 still when grown twice over.
    {"FAT12", Kind::kFat, "1", kBasicData, 8192, {"mkfs.fat", "-F", "12", "-s", "8", "-n", "FILES"}},
    {"FAT16", Kind::kFat, "6", kBasicData, 16384, {"mkfs.fat", "-F", "16", "-s", "1", "-n", "FILES"}},
    // Enough clusters for FAT32 when shrunk by a quarter.
    {"FAT32", Kind::kFat, "c", kBasicData, 92160, {"mkfs.fat", "-F", "32", "-s", "1", "-n", "FILES"}},
    {"ext2", Kind::kExt, "83", kLinuxData, 16384, {"mkfs.ext4", "-q", "-F", "-t", "ext2", "-b", "1024"}},
    {"ext3", Kind::kExt, "83", kLinuxData, 16384, {"mkfs.ext4", "-q", "-F", "-t", "ext3", "-b", "1024"}},
    // ntfs-3g puts $LogFile in the middle: a shrink moves it.
    {"NTFS", Kind::kNtfs, "7", kBasicData, 16384, {"mkntfs", "-q", "-F", "-f", "-H", "255", "-S", "63"}},
    // xorriso's volume has no free block: grown by the test's editor to this.
    {"HFSplus", Kind::kHfs, "af", kAppleHfs, 4096, {}},
    // The journal of its default size (8 MiB): one of another size makes
    // a kind of volume our processor does not resize.
    {"ReiserFS", Kind::kReiser, "83", kLinuxData, 32768, {"mkfs.reiserfs", "-q", "-f", "-b", "1024"}},
};

// The files every volume but the ReiserFS is made with, and their sizes.
const std::vector<std::pair<std::string, size_t>> kTreeFiles{
    {"one.bin", 3000}, {"two.bin", 45000}, {"sub/three.bin", 120000}, {"sub/four.txt", 700}, {"five.bin", 260000}};

// The files of pseudo-random bytes in `tree`.
void WriteTree(const std::string& tree) {
  std::filesystem::create_directories(tree + "/sub");
  uint32_t state = 0x9E3779B9u;
  for (const auto& f : kTreeFiles) {
    std::string bytes(f.second, '\0');
    for (char& c : bytes) {
      state = state * 1664525u + 1013904223u;
      c = static_cast<char>(state >> 24);
    }
    std::ofstream(tree + "/" + f.first, std::ios::binary) << bytes;
  }
}

// The sha256 of every file WriteTree wrote.
std::vector<std::string> TreeDigests(const std::string& tree) {
  std::vector<std::string> digests;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tree))
    if (entry.is_regular_file()) digests.push_back(TestSupport::FileSha256(entry.path().string()));
  return digests;
}

// What went wrong running `argv`; "" when it exited 0.
std::string Ran(const std::vector<std::string>& argv) {
  const TestSupport::RunResult r = TestSupport::RunProgram(argv);
  return r.status == 0 ? "" : argv[0] + ": " + r.out + r.err;
}

// xorriso's HFS+ of `tree`, cut out of its Apple map into `volume`, grown
// to `sectors` so that a shrink has room.
std::string MakeHfsVolume(const std::string& tree, const std::string& volume, uint64_t sectors) {
  const std::string iso = volume + ".iso";
  std::string problem = Ran({"sh", "-c", "xorriso -as mkisofs -hfsplus -hfsplus-block-size 512 -V FILES '" + tree +
                                             "' 2>/dev/null | cp --sparse=always /dev/stdin '" + iso + "'"});
  if (!problem.empty()) return problem;
  const std::vector<uint8_t> map = SchemeTests::ReadBytes(iso, 0, 65536);
  const uint32_t block = Common::GetBE16(map.data() + 2);
  uint64_t offset = 0, length = 0;
  for (uint32_t i = 1; block != 0 && (i + 1) * block <= map.size(); ++i) {
    const uint8_t* e = map.data() + i * block;
    if (e[0] != 'P' || e[1] != 'M') break;
    if (std::string(reinterpret_cast<const char*>(e + 48), 9) == "Apple_HFS") {
      offset = uint64_t{Common::GetBE32(e + 8)} * block;
      length = uint64_t{Common::GetBE32(e + 12)} * block;
    }
  }
  if (length == 0 || length % 512 != 0 || length / 512 > sectors) return "no Apple_HFS partition to take";
  problem = Ran({"dd", "if=" + iso, "of=" + volume, "bs=512", "iflag=skip_bytes,count_bytes",
                 "skip=" + std::to_string(offset), "count=" + std::to_string(length), "status=none"});
  std::filesystem::remove(iso);
  if (!problem.empty()) return problem;
  // xorriso marks its ISO 9660 records inside the volume as used; the
  // test-side editor frees them and adds free blocks at the end.
  std::filesystem::resize_file(volume, sectors * 512);
  try {
    HfsChecker::VolumeEditor editor(volume);
    editor.FreeUnowned();
    editor.Grow(static_cast<uint32_t>(sectors - length / 512));
    editor.Save();
  } catch (const std::exception& error) {
    return std::string("editing the HFS+: ") + error.what();
  }
  return "";
}

// `fillBytes`: one more file of that many pseudo-random bytes, for a
// volume most of whose sectors hold data.
std::string MakeFileVolume(const FileVolume& kind, const std::string& dir, const std::string& image,
                           uint64_t fillBytes = 0) {
  const std::string tree = dir + "/tree", volume = dir + "/volume.img";
  WriteTree(tree);
  if (fillBytes != 0) {
    std::mt19937 random(static_cast<uint32_t>(fillBytes));
    std::string fill(fillBytes, '\0');
    for (char& b : fill) b = static_cast<char>(random());
    std::ofstream(tree + "/fill.bin", std::ios::binary).write(fill.data(), static_cast<std::streamsize>(fill.size()));
  }
  std::filesystem::remove(volume);
  std::string problem;
  std::vector<std::string> mkfs = kind.mkfs;
  if (!mkfs.empty()) mkfs[0] = PlatformTest::SbinTool(mkfs[0]);
  switch (kind.kind) {
    case Kind::kFat:
      mkfs.insert(mkfs.end(), {"-C", volume, std::to_string(kind.sectors / 2)});
      if ((problem = Ran(mkfs)).empty())
        problem = Ran({"sh", "-c", "mcopy -s -i '" + volume + "' '" + tree + "'/* ::/"});
      break;
    case Kind::kExt:
      mkfs.insert(mkfs.end(), {"-d", tree, volume, std::to_string(kind.sectors / 2)});
      problem = Ran(mkfs);
      break;
    case Kind::kNtfs: {
      // wimapply writes the files into the image without mounting it.
      const std::string wim = dir + "/tree.wim";
      { std::ofstream(volume, std::ios::binary); }
      std::filesystem::resize_file(volume, kind.sectors * 512);
      mkfs.insert(mkfs.end(), {"-p", std::to_string(kOld), volume});
      if ((problem = Ran(mkfs)).empty() && (problem = Ran({"wimcapture", tree, wim})).empty())
        problem = Ran({"wimapply", wim, volume});
      std::filesystem::remove(wim);
      break;
    }
    case Kind::kHfs:
      problem = MakeHfsVolume(tree, volume, kind.sectors);
      break;
    case Kind::kReiser: {
      // No tool writes files into a ReiserFS without mounting it: the
      // test's own editor does, item by item.
      { std::ofstream(volume, std::ios::binary); }
      std::filesystem::resize_file(volume, kind.sectors * 512);
      mkfs.push_back(volume);
      if ((problem = Ran(mkfs)).empty())
        ReiserTestSupport::AddFiles(volume, ReiserTestSupport::SampleFiles(1024, 60), 2, true, 5);
      break;
    }
  }
  if (!problem.empty()) return problem;
  return Ran({"dd", "if=" + volume, "of=" + image, "bs=512", "seek=" + std::to_string(kOld), "conv=notrunc,sparse",
              "status=none"});
}

// "clean" when the file system's own checker accepts the volume in
// `part`, else "unclean".
std::string Checker(Kind kind, const std::string& part) {
  TestSupport::RunResult r;
  bool clean = false;
  switch (kind) {
    case Kind::kFat:
      r = TestSupport::RunProgram({PlatformTest::SbinTool("fsck.fat"), "-n", part});
      clean = r.status == 0;
      break;
    case Kind::kExt:
      r = TestSupport::RunProgram({PlatformTest::SbinTool("e2fsck"), "-fn", part});
      clean = r.status == 0;
      break;
    case Kind::kNtfs:
      r = TestSupport::RunProgram({"ntfsfix", "-n", part});
      clean = r.status == 0 && r.out.find("Checking the alternate boot sector... OK") != std::string::npos &&
              r.out.find("processed successfully") != std::string::npos;
      break;
    case Kind::kHfs:
      r = TestSupport::RunProgram({"7z", "t", "-thfs", part});
      clean = r.status == 0 && r.out.find("Everything is Ok") != std::string::npos;
      break;
    case Kind::kReiser: {
      // --check with -y answers its own question; it may replay a
      // journal into what it checks, which is a copy.
      clean = ReiserTestSupport::CheckVolume(part).Clean();
      break;
    }
  }
  return clean ? "clean" : "unclean";
}

// Every file's sha256 as the peer's reader takes it out of `part`, one
// line each.
std::string Files(const FileVolume& kind, const std::string& part, const std::string& tree) {
  std::filesystem::remove_all(tree);
  std::filesystem::create_directories(tree);
  switch (kind.kind) {
    case Kind::kFat:
      (void)TestSupport::RunProgram({"mcopy", "-s", "-n", "-i", part, "::/", tree});
      break;
    case Kind::kExt:
      (void)TestSupport::RunProgram({PlatformTest::SbinTool("debugfs"), "-R", "rdump / " + tree, part});
      break;
    case Kind::kNtfs:
      // ntfscat of each file the volume was made with.
      for (const auto& file : kTreeFiles) {
        const std::string& name = file.first;
        std::filesystem::create_directories(std::filesystem::path(tree + "/" + name).parent_path());
        (void)TestSupport::RunProgram(
            {"sh", "-c", "ntfscat '" + part + "' '/" + name + "' > '" + tree + "/" + name + "' 2>/dev/null"});
      }
      break;
    case Kind::kHfs:
      (void)TestSupport::RunProgram({"7z", "x", "-thfs", "-y", "-bd", "-o" + tree, part});
      break;
    case Kind::kReiser: {
      // No tool takes a file out of a ReiserFS without mounting it: the
      // test's own reader of the format lists every item of the tree with
      // the contents of every block it names (not the blocks' numbers).
      const ReiserTestSupport::TreeListing listing = ReiserTestSupport::ListTree(part);
      std::ofstream out(tree + "/tree.txt", std::ios::binary);
      out << listing.error << "\n";
      for (const std::string& item : listing.items) out << item << "\n";
      break;
    }
  }
  return TestSupport::RunProgram({"sh", "-c", "cd '" + tree +
                                                  "' && find . -type f ! -path './lost+found/*' ! -path './[[]SYSTEM]/*' "
                                                  "| sort | xargs -r sha256sum"})
      .out;
}

// The volume of `sectors` at `start`: the checker's verdict and the digest
// of every file the peer's reader takes out of it.
std::string VolumeText(const FileVolume& kind, const std::string& image, uint64_t start, uint64_t sectors,
                       const std::string& scratch) {
  const std::string cut = scratch + "/cut.img";
  std::filesystem::remove(cut);
  if (!TestSupport::CutOutRange(image, start * 512, sectors * 512, cut).empty()) return "unreadable";
  return Checker(kind.kind, cut) + " files:\n" + Files(kind, cut, scratch + "/out");
}

// Each entry sfdisk lists, and for the volume's entries what lies in them.
TestSupport::PowerCutReader EntriesAndFiles(const FileVolume& kind, uint64_t other, const std::string& scratch) {
  return {"sfdisk, the checker and the files", [kind, other, scratch](const std::string& image) {
            TestSupport::PartitionSet seen;
            for (const TestSupport::SfdiskDumpEntry& e : TestSupport::SfdiskDumpEntries(image)) {
              std::string text = "start=" + std::to_string(e.start) + " size=" + std::to_string(e.size) + " type=" + e.type;
              if (e.start != other) text += " " + VolumeText(kind, image, e.start, e.size, scratch);
              seen.insert(text);
            }
            return seen;
          }};
}

// The states tried: every cut when the run writes little, else each
// segment's (between two flushes) first and last cut and a seeded sample
// of the rest; every subset of a segment of a few writes, a seeded sample
// of the subsets of a longer one. Once the record is complete every cut
// reads alike (the replay gives every held-back sector), and before it
// only free sectors of the old layout are written, so a sample says as
// much as all. CORVANE_RANDOM_SEED draws another sample.
constexpr size_t kEveryCutUpTo = 24;
constexpr size_t kSampledPerSegment = 4;
constexpr size_t kSubsetsUpTo = 6;
constexpr uint32_t kSampledSubsets = 8;

uint32_t SampleSeed() {
  const char* given = std::getenv("CORVANE_RANDOM_SEED");
  return given != nullptr ? static_cast<uint32_t>(std::strtoul(given, nullptr, 10)) : 114u;
}

std::function<std::vector<TestSupport::CutPick>(const std::vector<TestSupport::PowerCutDisk::Write>&,
                                                const std::vector<size_t>&)>
SampledPick(uint32_t seed) {
  return [seed](const std::vector<TestSupport::PowerCutDisk::Write>& writes, const std::vector<size_t>& barriers) {
    const bool every = writes.size() <= kEveryCutUpTo;
    std::vector<TestSupport::CutPick> picks(writes.size(),
                                            every ? TestSupport::CutPick::kCut : TestSupport::CutPick::kSkip);
    std::mt19937 random(seed);
    std::vector<size_t> bounds{0};
    for (size_t b : barriers)
      if (b > bounds.back() && b <= writes.size()) bounds.push_back(b);
    if (bounds.back() != writes.size()) bounds.push_back(writes.size());
    for (size_t s = 0; s + 1 < bounds.size(); ++s) {
      const size_t begin = bounds[s], end = bounds[s + 1], n = end - begin;
      picks[begin] = picks[end - 1] = TestSupport::CutPick::kCut;
      for (size_t i = 0; !every && n > 2 && i < kSampledPerSegment; ++i)
        picks[begin + 1 + random() % (n - 2)] = TestSupport::CutPick::kCut;
      picks[begin] =
          n <= kSubsetsUpTo ? TestSupport::CutPick::kCutAndSubsets : TestSupport::CutPick::kCutAndSampledSubsets;
    }
    return picks;
  };
}

// An edit of a held-back change on a device that caches writes until a
// flush, its record read by `catcher`, its cuts sampled from `seed`.
TestSupport::PowerCutEdit SampledCachedEdit(const std::string& name, const std::string& image,
                                            const TestSupport::ResumeRecordCatcher& catcher, uint32_t seed) {
  TestSupport::PowerCutEdit edit;
  edit.name = name;
  edit.image = image;
  edit.writeCache = true;
  edit.record = catcher.Record();
  edit.pick = SampledPick(seed);
  edit.sampledSubsets = kSampledSubsets;
  edit.subsetSeed = seed;
  return edit;
}

enum class Change { kGrow, kShrink, kShift, kMove, kCopy };

struct ChangeCase {
  const char* name;
  Change change;
  // Of the volume's sectors V: the new start and size, in V/4 units from
  // kOld; a move or a copy takes the free space after the volume.
  uint64_t startQuarters;
  uint64_t sizeQuarters;
};

const ChangeCase kChanges[] = {
    {"grow", Change::kGrow, 0, 8},
    {"shrink", Change::kShrink, 0, 3},
    {"shift", Change::kShift, 1, 4},
    {"move", Change::kMove, 0, 4},
    {"copy", Change::kCopy, 0, 4},
};

}  // namespace

// Resizes in place (grow, shrink, an overlapping shift) on a dos disk, and
// a move and a copy into free space on a GPT disk (an MBR move goes on to
// a change through the stage the engine keeps, which this test's is not),
// of volumes holding files, through the operations on the real stage over
// a device that caches writes until a flush: at every cut tried (see
// SampledPick) the table and the volumes are the old ones, or the complete
// record's replay gives the new ones. The engine reads the layout and its
// file systems, sfdisk the table, the file system's checker every volume,
// and the peer's reader every file's bytes. No cut is allowed to lose a
// volume.
class FileVolumePowerCuts : public DataMovingPowerCuts,
                            public ::testing::WithParamInterface<std::tuple<FileVolume, ChangeCase>> {
 protected:
  // The partitions and file systems the engine reads on `image`.
  TestSupport::PartitionSet EngineView(const std::string& image) {
    Over(image, WiseObject<Fdisk::SimpleDisk>(new TestSupport::FileSimpleDisk(image, 512, false)));
    TestSupport::PartitionSet seen;
    for (const auto& entry : computer->GetPortions()) {
      const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
      if (!portion || portion->IsFree() || !portion->HasLocation() || portion->GetExtents().size() != 1) continue;
      const auto extent = *portion->GetExtents().begin();
      std::string text = "engine: " + std::to_string(extent.GetBegin()) + "+" + std::to_string(extent.GetSize());
      const WiseObject<Fdisk::FileSystemImpl> fs = portion->GetFileSystemImpl();
      if (fs)
        text += " fs " + std::to_string(fs->GetType()) + " of " + std::to_string(fs->GetSize()) + " sectors" +
                (fs->GetError().Failed() ? " error " + std::to_string(fs->GetError().Code()) : "");
      seen.insert(text);
    }
    images.clear();
    return seen;
  }
};

TEST_P(FileVolumePowerCuts, NoCutLosesAVolumeOrAFile) {
  const FileVolume& kind = std::get<0>(GetParam());
  const ChangeCase& change = std::get<1>(GetParam());
  const bool apart = change.change == Change::kMove || change.change == Change::kCopy;
  const std::string name = std::string(kind.name) + " " + change.name;
  const uint64_t v = kind.sectors;
  const uint64_t other = kOld + 3 * v, image = other + 4096;
  const std::filesystem::path cuts = dir / "files";
  std::filesystem::create_directories(cuts);
  const std::string path = (cuts / "disk.img").string();
  { std::ofstream(path, std::ios::binary); }
  std::filesystem::resize_file(path, image * 512);
  const std::string script = std::string("label: ") + (apart ? "gpt" : "dos") + "\nstart=" + std::to_string(kOld) +
                             ", size=" + std::to_string(v) + ", type=" + (apart ? kind.guid : kind.type) +
                             "\nstart=" + std::to_string(other) + ", size=2048, type=" + (apart ? kLinuxData : "83") +
                             "\n";
  ASSERT_EQ(TestSupport::RunProgram({"sfdisk", "-q", "--no-reread", path}, script).status, 0);
  ASSERT_EQ(MakeFileVolume(kind, cuts.string(), path), "");

  TestSupport::ResumeRecordCatcher catcher;
  const uint32_t seed = SampleSeed();
  TestSupport::PowerCutEdit edit = SampledCachedEdit(name, path, catcher, seed);
  const std::string scratch = cuts.string();
  const std::string made = VolumeText(kind, path, kOld, v, scratch);
  ASSERT_EQ(made.rfind("clean", 0), 0u) << "as made: " << made;
  // The peer's reader takes every file out with the bytes it went in with
  // (the ReiserFS's files are the editor's own, not the tree's).
  if (kind.kind != Kind::kReiser)
    for (const std::string& digest : TreeDigests(scratch + "/tree"))
      ASSERT_NE(made.find(digest), std::string::npos) << "as made: " << made;
  edit.verify = [&kind, &made, scratch](const std::string& at) -> std::string {
    const std::string table = SchemeTests::SfdiskVerify(at);
    if (!table.empty()) return table;
    for (const TestSupport::SfdiskDumpEntry& e : TestSupport::SfdiskDumpEntries(at)) {
      if (e.size == 2048) continue;
      const std::string seen = VolumeText(kind, at, e.start, e.size, scratch);
      if (seen != made) return "the changed volume at " + std::to_string(e.start) + " reads " + seen;
    }
    return std::string();
  };
  edit.run = [&](const WiseObject<Fdisk::SimpleDisk>& device) {
    catcher.Watch(device);
    switch (change.change) {
      case Change::kMove:
        return Move(path, device, kOld + v);
      case Change::kCopy:
        return Copy(path, device, kOld + v);
      default:
        return Resize(path, device, kOld + change.startQuarters * v / 4, change.sizeQuarters * v / 4, false);
    }
  };
  const TestSupport::PowerCutReader engine{"the engine", [this](const std::string& at) { return EngineView(at); }};
  const TestSupport::PowerCutReport report =
      TestSupport::RunPowerCuts(edit, {engine, EntriesAndFiles(kind, other, scratch)}, true);
  uint64_t held = 0;
  for (const TestSupport::PowerCutDisk::Write& w : catcher.First().writes) held += w.count * 512;
  const uint64_t moved = catcher.First().movedSectors * 512, filled = catcher.First().filledSectors * 512;
  std::cout << "[held back] " << name << ": " << report.Writes() << "; " << held - moved - filled
            << " bytes in the record, " << moved << " moved in place (" << catcher.First().referencedSectors * 512
            << " of them copies of other sectors), " << filled << " of one byte value; cuts sampled with seed "
            << seed << "\n";
  for (const std::string& p : report.problems) ADD_FAILURE() << p;
  EXPECT_EQ(report.Windows(), "none");
  EXPECT_TRUE(catcher.First().completed);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FileVolumePowerCuts,
                         ::testing::Combine(::testing::ValuesIn(kFileVolumes), ::testing::ValuesIn(kChanges)),
                         [](const ::testing::TestParamInfo<std::tuple<FileVolume, ChangeCase>>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// Shifts of an ext3 and an NTFS volume with files along their own disk,
// down and up, by less than one batch of moves and by more: the record the
// engine completes is caught with the disk as it stands then, and the
// commit's replay of it is cut at every write, with none, all, every other
// or the last of the cached writes landed, then resumed from the mark the
// record holds. Every resumed disk equals the uncut run's byte for byte;
// where a cut falls on the first, the last or two marks between, `cmp`
// says so of the image and the file system's checker and the peer's
// reader of the volume agree.
TEST_F(DataMovingPowerCuts, AShiftCutAnywhereInItsMovesIsResumedToTheUncutRun) {
  struct Case {
    const char* name;
    const char* kind;
    bool down;
    // 0: the engine's own, more than the shift; else one sector, so that
    // a shift that moves more than one has several batches.
    uint64_t batchBytes;
  } cases[] = {
      {"ext3 down by less than a batch", "ext3", true, 0},
      {"ext3 down by more than a batch", "ext3", true, 512},
      {"ext3 up by less than a batch", "ext3", false, 0},
      {"ext3 up by more than a batch", "ext3", false, 512},
      {"NTFS down by less than a batch", "NTFS", true, 0},
      {"NTFS down by more than a batch", "NTFS", true, 512},
      {"NTFS up by less than a batch", "NTFS", false, 0},
      {"NTFS up by more than a batch", "NTFS", false, 512},
  };
  using Disk = TestSupport::CachedBytesDisk;
  const auto bytesOf = [](const std::string& file) {
    return TestSupport::FileByteVector(file);
  };
  const auto replay = [](const std::string& record, Disk& disk) {
    Common::Resume::Record read;
    const Common::Error failed = Common::Resume::ReadRecord(record, read);
    if (failed.Failed()) return failed;
    for (const Common::Resume::Disk& entry : read.disks) {
      const Common::Error done = Common::Resume::ReplayDisk(
          record, entry, [&](uint64_t f, uint64_t n, const void* b) { return disk.Write(f, n, b); },
          [&] { return disk.Flush(); }, [&](uint64_t f, uint64_t n, void* b) { return disk.Read(f, n, b); });
      if (done.Failed()) return done;
    }
    return Common::Error();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FileVolume* found = nullptr;
    for (const FileVolume& one : kFileVolumes)
      if (std::string(one.name) == c.kind) found = &one;
    ASSERT_NE(found, nullptr);
    const FileVolume& kind = *found;
    const uint64_t v = kind.sectors, d = v / 4, other = kOld + 3 * v;
    const std::filesystem::path folder = dir / ("marks-" + std::to_string(&c - cases));
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "disk.img").string(), scratch = folder.string();
    { std::ofstream(path, std::ios::binary); }
    std::filesystem::resize_file(path, (other + 4096) * 512);
    ASSERT_EQ(TestSupport::RunProgram({"sfdisk", "-q", "--no-reread", path},
                                      "label: dos\nstart=" + std::to_string(kOld) + ", size=" + std::to_string(v) +
                                          ", type=" + kind.type + "\nstart=" + std::to_string(other) +
                                          ", size=2048, type=83\n")
                  .status,
              0);
    // Most of the volume holds data, so that much of it lands on sectors
    // the old volume uses.
    ASSERT_EQ(MakeFileVolume(kind, scratch, path, 4u << 20), "");
    const auto device = [&path] {
      return WiseObject<Fdisk::SimpleDisk>(new TestSupport::FileSimpleDisk(path, TestSupport::ScratchDisk(512)));
    };
    uint64_t from = kOld;
    // A shift down starts from a volume the engine shifted up first.
    if (c.down) {
      ASSERT_EQ(Resize(path, device(), kOld + d, v, false), "");
      from = kOld + d;
    }
    const uint64_t to = c.down ? kOld : kOld + d;
    const std::string made = VolumeText(kind, path, from, v, scratch);
    ASSERT_EQ(made.rfind("clean", 0), 0u) << made;

    const std::string caught = (folder / "record.caught").string(), before = (folder / "before-moves.img").string();
    Fdisk::HeldBack::SetMoveBatchBytes(c.batchBytes);
    Fdisk::HeldBack::SetCompletionObserver([&](const std::string& record) {
      std::filesystem::copy_file(record, caught, std::filesystem::copy_options::overwrite_existing);
      std::filesystem::copy_file(path, before, std::filesystem::copy_options::overwrite_existing);
    });
    const std::string shifted = Resize(path, device(), to, v, false, from);
    Fdisk::HeldBack::SetCompletionObserver(nullptr);
    Fdisk::HeldBack::SetMoveBatchBytes(0);
    ASSERT_EQ(shifted, "");
    ASSERT_TRUE(std::filesystem::exists(caught));
    EXPECT_EQ(VolumeText(kind, path, to, v, scratch), made);
    Common::Resume::Record record;
    ASSERT_FALSE(Common::Resume::ReadRecord(caught, record).Failed());
    uint64_t moved = 0, marks = 0, copies = 0, filled = 0;
    for (const auto& entry : record.disks) {
      for (const auto& move : entry.moves) {
        moved += move.count;
        marks += move.barrier ? 1 : 0;
        copies += move.target - move.source != to - from ? move.count : 0;
      }
      for (const auto& fill : entry.fills) filled += fill.count;
    }
    // Both file systems renumber their blocks rather than move them: what
    // a shift rewrites in place is mostly cleared to one value, which the
    // record lists as fills (even where a source holds the same bytes),
    // and what moves is a few sectors at most.
    EXPECT_GT(filled, 0u);
    if (c.batchBytes != 0 && moved > 1) EXPECT_GE(marks, 2u);
    if (c.down) EXPECT_GT(moved, 0u);
    if (c.down && std::string(c.kind) == "NTFS") EXPECT_GT(copies, 0u);
    const std::vector<uint8_t> uncut = bytesOf(path), old = bytesOf(before);

    // The replay of the caught record over the disk as it stood gives what
    // the engine's commit gave.
    const std::string record2 = (folder / "cut.resume").string();
    std::filesystem::copy_file(caught, record2, std::filesystem::copy_options::overwrite_existing);
    Disk whole;
    whole.landed = old;
    ASSERT_FALSE(replay(record2, whole).Failed());
    ASSERT_TRUE(whole.landed == uncut);
    const uint64_t total = whole.writes;
    // The cuts that fall on a mark, and those of them the real tools see.
    std::vector<uint64_t> onMarks;
    for (uint64_t cut = 0; cut < total; ++cut) {
      std::filesystem::copy_file(caught, record2, std::filesystem::copy_options::overwrite_existing);
      Disk disk;
      disk.landed = old;
      disk.cutAt = cut;
      (void)replay(record2, disk);
      if (disk.pending.empty()) onMarks.push_back(cut);
    }
    std::set<uint64_t> toolCuts;
    for (size_t i = 0; i < 4 && !onMarks.empty(); ++i) toolCuts.insert(onMarks[i * (onMarks.size() - 1) / 3]);
    int checked = 0;
    for (uint64_t cut = 0; cut < total; ++cut) {
      for (int pick = 0; pick < 4; ++pick) {
        SCOPED_TRACE("cut " + std::to_string(cut) + " pick " + std::to_string(pick));
        std::filesystem::copy_file(caught, record2, std::filesystem::copy_options::overwrite_existing);
        Disk disk;
        disk.landed = old;
        disk.cutAt = cut;
        ASSERT_TRUE(replay(record2, disk).Failed());
        const size_t unflushed = disk.pending.size();
        if (unflushed == 0 && pick != 0) continue;
        disk.Land([&](size_t i) { return pick == 1 || (pick == 2 && i % 2 == 0) || (pick == 3 && i + 1 == unflushed); });
        disk.cutAt = UINT64_MAX;
        ASSERT_FALSE(replay(record2, disk).Failed());
        ASSERT_TRUE(disk.pending.empty());
        ASSERT_TRUE(disk.landed == uncut);
        if (unflushed != 0 || toolCuts.count(cut) == 0) continue;
        // On a mark: the real tools look at the resumed image.
        const std::string resumed = (folder / "resumed.img").string();
        {
          std::ofstream out(resumed, std::ios::binary | std::ios::trunc);
          out.write(reinterpret_cast<const char*>(disk.landed.data()), static_cast<std::streamsize>(disk.landed.size()));
        }
        EXPECT_EQ(TestSupport::RunProgram({"cmp", path, resumed}).status, 0);
        EXPECT_EQ(VolumeText(kind, resumed, to, v, scratch), made);
        std::filesystem::remove(resumed);
        ++checked;
      }
    }
    EXPECT_FALSE(toolCuts.empty());
    EXPECT_EQ(static_cast<size_t>(checked), toolCuts.size());
    std::cout << "[marks] " << c.name << ": " << total << " writes, " << moved * 512 << " bytes moved in place in "
              << marks << " batches (" << copies * 512 << " of them copies of other sectors), " << filled * 512
              << " bytes of one value, " << checked << " marks checked\n";
    std::filesystem::remove_all(folder);
  }
}

namespace {

// The files a merge and a split carry between two FAT16 volumes, by their
// path below the volume they start on.
const std::vector<std::pair<std::string, size_t>> kFirstVolumeFiles{{"docs/a.bin", 3000}, {"docs/b.bin", 45000},
                                                                    {"keep.bin", 9000}};
const std::vector<std::pair<std::string, size_t>> kSecondVolumeFiles{
    {"pics/c.bin", 70000}, {"pics/deep/d.txt", 700}, {"e.bin", 20000}};
// Two neighbouring FAT16 volumes of one-sector clusters, 8 MiB each.
constexpr uint64_t kMoveVolume = 16384;
constexpr uint64_t kSecondVolume = kOld + kMoveVolume;
constexpr char kMergeFolder[] = "merged";

// `files` of pseudo-random bytes below `tree`; their digests by path.
std::map<std::string, std::string> WriteFiles(const std::string& tree,
                                              const std::vector<std::pair<std::string, size_t>>& files, uint32_t seed) {
  std::map<std::string, std::string> digests;
  for (const auto& f : files) {
    const std::filesystem::path at = std::filesystem::path(tree) / f.first;
    std::filesystem::create_directories(at.parent_path());
    std::string bytes(f.second, '\0');
    for (char& c : bytes) {
      seed = seed * 1664525u + 1013904223u;
      c = static_cast<char>(seed >> 24);
    }
    std::ofstream(at, std::ios::binary) << bytes;
    digests[f.first] = TestSupport::FileSha256(at.string());
  }
  return digests;
}

// Every original file, whole somewhere, or lost, and where each whole copy
// lies: what each volume sfdisk lists holds (its path below the merge's
// folder counts as its own), with what fsck.fat finds beyond what a cut
// may leave, and a table sfdisk verifies. "whole" reads alike before and
// after, so every state must hold it for every file.
TestSupport::PowerCutReader FilesSomewhere(const std::map<std::string, std::string>& files,
                                           const std::string& scratch) {
  return {"sfdisk, fsck.fat and every file", [files, scratch](const std::string& image) {
            TestSupport::PartitionSet seen;
            const std::string table = SchemeTests::SfdiskVerify(image);
            if (!table.empty()) seen.insert("table: " + table);
            std::set<std::string> whole;
            for (const TestSupport::SfdiskDumpEntry& e : TestSupport::SfdiskDumpEntries(image)) {
              if (e.type == "5") continue;
              const std::string cut = scratch + "/cut.img", out = scratch + "/out";
              std::filesystem::remove(cut);
              std::filesystem::remove_all(out);
              std::filesystem::create_directories(out);
              const std::string copied = TestSupport::CutOutRange(image, e.start * 512, e.size * 512, cut);
              if (!copied.empty()) seen.insert("not cut out at " + std::to_string(e.start) + ": " + copied);
              const std::string fsck = FatTest::FsckAfterCut(cut);
              if (!fsck.empty()) seen.insert("fsck.fat at " + std::to_string(e.start) + ": " + fsck);
              (void)TestSupport::RunProgram({"mcopy", "-s", "-n", "-i", cut, "::/", out});
              for (const auto& f : std::filesystem::recursive_directory_iterator(out)) {
                if (!f.is_regular_file()) continue;
                std::string path = f.path().lexically_relative(out).string();
                const bool merged = path.rfind(std::string(kMergeFolder) + "/", 0) == 0;
                if (merged) path = path.substr(sizeof kMergeFolder);
                const auto expected = files.find(path);
                if (expected == files.end() || TestSupport::FileSha256(f.path().string()) != expected->second)
                  continue;
                whole.insert(path);
                // Where each whole copy lies: the old place or the new,
                // both while a move is under way.
                seen.insert(path + " on " + (e.start == kOld ? "the first volume" : "another volume") +
                            (merged ? " in the merge's folder" : ""));
              }
            }
            for (const auto& f : files) seen.insert((whole.count(f.first) ? "whole: " : "lost: ") + f.first);
            return seen;
          }};
}

}  // namespace

// A merge of two FAT16 volumes holding files, and a split of the merged
// one with a folder moved into the new part, through the operations on the
// real stage: the engine's own interactor carries the files, its FAT
// processor resizes, over a device that caches writes until a flush. At
// every cut tried (SampledPick) each file is whole on one volume or the
// other (or both), the table sound and fsck.fat finds no more than a cut
// may leave.
TEST_F(DataMovingPowerCuts, NoCutOfAMergeOrASplitLosesAFile) {
  // The files go through the drivers' own mounts, as in the plug-in.
  FsDrivers::InstallDriverMounter();
  InstallFATDriver();
  const std::filesystem::path cuts = dir / "file-moves";
  std::filesystem::create_directories(cuts);
  const std::string path = (cuts / "disk.img").string(), scratch = cuts.string();
  { std::ofstream(path, std::ios::binary); }
  std::filesystem::resize_file(path, kImageSectors * 512);
  const std::string script = "label: dos\nstart=" + std::to_string(kOld) + ", size=" + std::to_string(kMoveVolume) +
                             ", type=6\nstart=" + std::to_string(kSecondVolume) +
                             ", size=" + std::to_string(kMoveVolume) + ", type=6\n";
  ASSERT_EQ(TestSupport::RunProgram({"sfdisk", "-q", "--no-reread", path}, script).status, 0);
  std::map<std::string, std::string> files;
  const std::vector<std::pair<const std::vector<std::pair<std::string, size_t>>*, uint64_t>> volumes{
      {&kFirstVolumeFiles, kOld}, {&kSecondVolumeFiles, kSecondVolume}};
  for (const auto& [listed, start] : volumes) {
    const std::string tree = scratch + "/tree" + std::to_string(start), volume = scratch + "/volume.img";
    for (const auto& digest : WriteFiles(tree, *listed, static_cast<uint32_t>(start))) files.insert(digest);
    std::filesystem::remove(volume);
    ASSERT_EQ(Ran({PlatformTest::SbinTool("mkfs.fat"), "-F", "16", "-s", "1", "-C", volume,
                   std::to_string(kMoveVolume / 2)}),
              "");
    ASSERT_EQ(Ran({"sh", "-c", "mcopy -s -i '" + volume + "' '" + tree + "'/* ::/"}), "");
    ASSERT_EQ(Ran({"dd", "if=" + volume, "of=" + path, "bs=512", "seek=" + std::to_string(start),
                   "conv=notrunc,sparse", "status=none"}),
              "");
  }
  const TestSupport::PowerCutReader reader = FilesSomewhere(files, scratch);
  const TestSupport::PartitionSet allWhole = reader.read(path);
  ASSERT_EQ(allWhole.count("whole: pics/c.bin"), 1u);
  for (const std::string& state : allWhole)
    ASSERT_TRUE(state.rfind("whole: ", 0) == 0 || state.find(" on ") != std::string::npos) << state;

  const auto bagOf = [this](const Fdisk::PortionImpl& of) {
    Bag bag;
    Fdisk::SetComputerVars(bag, *computer);
    Fdisk::SetPortionVars(bag, of);
    return bag;
  };
  const auto merge = [&](const WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
    Over(path, device);
    const WiseObject<Fdisk::PortionImpl> target = At(kOld), source = At(kSecondVolume);
    if (!target || !source) return "no two volumes";
    Bag bag = bagOf(*target);
    (void)bag.Set(Fdisk::OperationKeys::MergeDirectoryPath, std::u16string(u"merged"));
    (void)bag.Set(Fdisk::OperationKeys::Source, bagOf(*source));
    Fakes::ScopedFakeBootRestore bracket;
    const Common::Error done = operations->MakeMerge(bag, nullptr)->Execute();
    return done.Failed() ? Fdisk::Log::ErrorToString(done) : "";
  };
  const auto split = [&](const WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
    Over(path, device);
    const WiseObject<Fdisk::PortionImpl> portion = At(kOld);
    if (!portion) return "no merged volume";
    Bag source = bagOf(*portion);
    (void)source.Set(Fdisk::OperationKeys::CopyFileQueryList,
                     std::list<Fdisk::CopyFileQuery>{Fdisk::CopyFileQuery{u"docs", u""}});
    Bag bag = bagOf(*portion);
    (void)bag.Set(Fdisk::PS::DefaultKeys::kSize, uint64_t(12288));
    (void)bag.Set(Fdisk::OperationKeys::Source, source);
    Fakes::ScopedFakeBootRestore bracket;
    const std::unique_ptr<Fdisk::Operations::Split> made = operations->MakeSplit(bag, nullptr);
    const Common::Error done = made->Execute();
    if (done.Failed()) return Fdisk::Log::ErrorToString(done);
    return made->GetNewPortion().IsValid() ? "" : "no new portion";
  };

  const uint32_t seed = SampleSeed();
  for (const auto& [name, run] : std::vector<std::pair<std::string, std::function<std::string(
                                                                       const WiseObject<Fdisk::SimpleDisk>&)>>>{
           {"merge", merge}, {"split", split}}) {
    SCOPED_TRACE(name);
    TestSupport::ResumeRecordCatcher catcher;
    TestSupport::PowerCutEdit edit = SampledCachedEdit(name, path, catcher, seed);
    // The mover resizes both volumes before the files go, each resize with
    // a record of its own, and the final resize has one more.
    edit.record = nullptr;
    edit.records = catcher.Records();
    edit.run = [&catcher, &run](const WiseObject<Fdisk::SimpleDisk>& device) {
      catcher.Watch(device);
      return run(device);
    };
    const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {reader}, true);
    std::cout << "[file move cuts] " << name << ": " << report.Writes() << "; cuts sampled with seed " << seed
              << "\n";
    for (const std::string& p : report.problems) ADD_FAILURE() << p;
    EXPECT_GT(report.writes, 0u);
    // The next edit starts from what this one left uncut.
    ASSERT_EQ(run(WiseObject<Fdisk::SimpleDisk>(new TestSupport::FileSimpleDisk(path, TestSupport::ScratchDisk(512)))), "");
    for (const auto& f : files) EXPECT_EQ(reader.read(path).count("whole: " + f.first), 1u) << f.first;
  }
  // The split left the docs in a new partition behind the shrunk one.
  const TestSupport::SfdiskEntrySet entries = TestSupport::SfdiskEntries(path);
  EXPECT_GE(entries.size(), 3u);
}
