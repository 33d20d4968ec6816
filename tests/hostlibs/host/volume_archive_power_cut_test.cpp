// Power cuts over a whole-disk restore, by the host's reader and by the
// reader the engine's restore is lent, on a device that caches writes
// until a flush: the partitions' data runs, the zeros between them, then
// the tables, cut after every write and with the subsets of the writes
// between two flushes landed. sfdisk must read the target's old table or
// the archive's (a whole disk's, a stretched disk's and a partition's, put
// into a free space or replacing a primary, logical or GPT partition: one
// of the two whole; a restored partition may be partly written, the other
// partitions' bytes never change); after the uncut run the restored FAT
// is byte-equal to the source and fsck.fat finds it clean (stretched:
// grown to fill its partition, clean, its file whole, and at every cut
// once the new table names it, clean with its file whole at either size).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "common/text.h"
#include "hostlibs/host/archive_reader_loan.h"

#include "engine/core/parameter_keys.h"
#include "engine/core/stage.h"
#include "engine/schemes/plain_default_parameters.h"
#include "engine/model/archive.h"
#include "engine/model/computer.h"
#include "engine/operations/archive_operations.h"
#include "hostlibs/host/volume_archive.h"
#include "tests/fakes/fake_backup_image_reader.h"
#include "tests/fakes/fake_platform_computer.h"
#include "tests/fakes/fake_platform_disk.h"
#include "tests/support/file_digest.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/resume_record_catcher.h"
#include "tests/support/process.h"

namespace {

using TestSupport::RunProgram;

constexpr uint64_t kDiskSectors = 16384, kStart = 2048, kSectors = 12288;

// The restore's writes as sector writes and flushes of the device.
class DeviceTarget : public Host::ArchiveTarget {
 public:
  explicit DeviceTarget(const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) : device_(device) {}
  bool Write(uint64_t offset, const void* bytes, size_t size, std::string& why) override {
    const Common::Error e = device_->IoOp(Fdisk::DiskOp::Write, offset / 512, const_cast<void*>(bytes), size / 512);
    if (e.Failed()) why = "write failed";
    return !e.Failed();
  }
  bool Zero(uint64_t offset, uint64_t size, std::string& why) override {
    std::vector<uint8_t> zeros(static_cast<size_t>(std::min<uint64_t>(size, 1u << 20)), 0);
    for (uint64_t at = 0; at < size; at += zeros.size())
      if (!Write(offset + at, zeros.data(), static_cast<size_t>(std::min<uint64_t>(zeros.size(), size - at)), why))
        return false;
    return true;
  }
  bool Flush(std::string& why) override {
    const Common::Error e = device_->IoOp(Fdisk::DiskOp::Flush, 0, nullptr, 0);
    if (e.Failed()) why = "flush failed";
    return !e.Failed();
  }

 private:
  Fdisk::WiseObject<Fdisk::SimpleDisk> device_;
};

// A FAT16 partition at kStart on a dos disk of kDiskSectors, with a file,
// backed up whole into `archive`.
void MakeArchive(const TestSupport::TempDir& dir, const std::string& source, const std::string& archive) {
  ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(kDiskSectors * 512), source}).status, 0);
  ASSERT_EQ(RunProgram({"sfdisk", "-q", source},
                       "label: dos\nstart=" + std::to_string(kStart) + ", size=" + std::to_string(kSectors) +
                           ", type=c\n")
                .status,
            0);
  ASSERT_EQ(RunProgram({"mkfs.fat", "--offset", std::to_string(kStart), source, std::to_string(kSectors / 2)}).status,
            0);
  ASSERT_EQ(RunProgram({"sh", "-c", "seq 1 40000 > '" + std::string(dir / "n.txt") + "'"}).status, 0);
  ASSERT_EQ(RunProgram({"mcopy", "-i", source + "@@" + std::to_string(kStart * 512), dir / "n.txt", "::"}).status, 0);

  {
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Host::BackupImageBuilder builder;
    const uint8_t guid[16] = {};
    builder.AddComputer(u"cut", guid);
    Host::DiskRecord record;
    record.sectorSize = 512;
    builder.AddDisk(record, {kDiskSectors, Host::kSchemeMbr, ""},
                    {{0, kStart}, {kStart + kSectors, kDiskSectors - kStart - kSectors}}, fd);
    Host::PartitionRecord part;
    part.kind = Host::kSchemeMbr;
    part.typeId = 0x0c;
    part.primary = true;
    builder.AddPartition(part, {0, 1, kStart, kSectors, kSectors, "FS_FAT16"}, 512, fd);
    std::string why;
    ASSERT_TRUE(builder.Commit(archive, why)) << why;
    ::close(fd);
  }
}

// What is wrong with the restored partition at `at` of `image` after an
// uncut run: it must equal the source's and fsck.fat must find it clean.
std::string RestoredPartitionProblems(const TestSupport::TempDir& dir, const std::string& image,
                                      const std::string& source, uint64_t at = kStart) {
  const std::string a = dir / "a.part", b = dir / "b.part";
  for (const auto& [from, to, skip] : {std::make_tuple(image, a, at), std::make_tuple(source, b, kStart)})
    RunProgram({"dd", "if=" + from, "of=" + to, "bs=512", "skip=" + std::to_string(skip),
                "count=" + std::to_string(kSectors), "status=none"});
  std::string problems;
  if (RunProgram({"cmp", a, b}).status != 0) problems += "the restored partition differs from the source; ";
  const TestSupport::RunResult fsck = RunProgram({"fsck.fat", "-n", a});
  if (fsck.status != 0) problems += "fsck.fat: " + fsck.out + fsck.err;
  return problems;
}

// The data runs lie before the first flush, more than every subset of them
// can be tried of: every cut, and a sample of the subsets.
void CutEverywhere(TestSupport::PowerCutEdit& edit) {
  edit.pick = [](const std::vector<TestSupport::PowerCutDisk::Write>& writes, const std::vector<size_t>&) {
    return std::vector<TestSupport::CutPick>(writes.size(), TestSupport::CutPick::kCutAndSampledSubsets);
  };
  edit.sampledSubsets = 64;
  edit.subsetSeed = 129;
}

// The archive of MakeArchive opened, with the reader the engine is lent.
struct OpenedArchive {
  TestSupport::TempDir dir{"archive-power-cut"};
  std::string source = dir / "source.img", target = dir / "target.img", archive = dir / "disk.cva";
  Host::BackupImageReader reader;
  Host::EngineArchiveReader lent{reader};
};

void OpenArchive(OpenedArchive& opened) {
  MakeArchive(opened.dir, opened.source, opened.archive);
  if (::testing::Test::HasFatalFailure()) return;
  std::string why;
  ASSERT_TRUE(opened.reader.Open(opened.archive, why)) << why;
}

// The table sfdisk reads as one text: a cut must show one layout whole,
// the old or the new, never a mix of their partitions nor none of them.
TestSupport::PartitionSet WholeTable(const std::string& image) {
  std::string whole = "table:";
  for (const std::string& partition : TestSupport::SfdiskJsonPartitions(image)) whole += " [" + partition + "]";
  return TestSupport::PartitionSet{whole};
}

const TestSupport::PowerCutReader kWholeTable{"the whole table", WholeTable};

// Every cut of the edit's run on a write-caching device, read by sfdisk
// and `others`: no problem, and more than three writes to cut.
void ExpectEveryCutSound(TestSupport::PowerCutEdit& edit, std::vector<TestSupport::PowerCutReader> others = {}) {
  edit.writeCache = true;
  CutEverywhere(edit);
  others.insert(others.begin(), TestSupport::PowerCutReader{"sfdisk", TestSupport::SfdiskJsonPartitions});
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, others);
  EXPECT_TRUE(report.problems.empty()) << report.Writes() << "\n" << ::testing::PrintToString(report.problems);
  EXPECT_GT(report.writes, 3u) << report.Writes();
}

TEST(VolumeArchivePowerCut, AWholeDiskRestoreLeavesTheOldTableOrTheNew) {
  TestSupport::TempDir dir("archive-power-cut");
  const std::string source = dir / "source.img", target = dir / "target.img", archive = dir / "disk.cva";
  MakeArchive(dir, source, archive);
  if (::testing::Test::HasFatalFailure()) return;
  Host::BackupImageReader reader;
  std::string why;
  ASSERT_TRUE(reader.Open(archive, why)) << why;
  ASSERT_EQ(reader.Disks().size(), 1u);

  // The host's own restore, and the lent reader's the engine's restore
  // operation calls with the target disk's device.
  struct Route {
    const char* name;
    std::function<std::string(const Fdisk::WiseObject<Fdisk::SimpleDisk>&)> run;
  };
  Host::EngineArchiveReader lent(reader);
  const Route routes[] = {
      {"the host's reader",
       [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
         DeviceTarget out(device);
         std::string failed, reason;
         if (!reader.RestoreDisk(reader.Disks()[0], out, failed, reason)) return failed + ": " + reason;
         return "";
       }},
      {"the engine's lent reader",
       [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
         const Common::Error e = lent.RestoreDevice(reader.Disks()[0].index, *device, nullptr);
         return e.Failed() ? Common::ToUtf8(e.Text()) : "";
       }},
  };
  for (const Route& route : routes) {
    SCOPED_TRACE(route.name);
    // The target's old layout: another partition elsewhere, with bytes of
    // its own where the restored one goes.
    std::remove(target.c_str());
    ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(kDiskSectors * 512), target}).status, 0);
    ASSERT_EQ(RunProgram({"sfdisk", "-q", target}, "label: dos\nstart=6144, size=8192, type=83\n").status, 0);
    ASSERT_EQ(RunProgram({"dd", "if=/dev/urandom", "of=" + target, "bs=512", "seek=2048", "count=4096", "conv=notrunc",
                          "status=none"})
                  .status,
              0);
    TestSupport::PowerCutEdit edit;
    edit.name = std::string("whole-disk restore through ") + route.name;
    edit.image = target;
    edit.writeCache = true;
    edit.run = route.run;
    edit.verify = [&](const std::string& image) -> std::string {
      std::string problems = RestoredPartitionProblems(dir, image, source);
      if (RunProgram({"cmp", image, source}).status != 0) problems += "the disk differs from the source; ";
      return problems;
    };
    CutEverywhere(edit);
    const TestSupport::PowerCutReader sfdisk{"sfdisk", TestSupport::SfdiskJsonPartitions};
    const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {sfdisk, kWholeTable});
    EXPECT_TRUE(report.problems.empty()) << report.Writes() << "\n" << ::testing::PrintToString(report.problems);
    EXPECT_GT(report.writes, 3u) << report.Writes();
    EXPECT_EQ(report.Windows(), "none");
  }
}

// Names the restore's source (in `source`) and target (in `bag`): the
// archive's computer and the real stage's local one.
using RestoreNames = std::function<void(const Fdisk::ComputerArchiveImpl& stored, const Fdisk::ComputerImpl& local,
                                        Fdisk::NamedVars::VarContainer& source, Fdisk::NamedVars::VarContainer& bag)>;

// The engine's restore on the real stage whose one local disk is `device`,
// through the lent reader, of what `names` chooses; the failure's text, or
// "".
std::string RunEngineRestore(Host::EngineArchiveReader& lent, const Fdisk::WiseObject<Fdisk::SimpleDisk>& device,
                             const RestoreNames& names) {
  Fdisk::DestroyMaster();
  std::string failed;
  {
    Fakes::ScopedFakeLocalPlatform fakes;
    const Fdisk::WiseObject<Fdisk::StageImpl> real =
        Fdisk::DynamicPointerCast<Fdisk::StageImpl>(Fdisk::GetMaster()->GetRealStage());
    if (!real || real->OpenLocalComputer(nullptr).Failed()) return "no real stage";
    const Fdisk::WiseObject<Fdisk::ComputerImpl> local = real->GetLocalComputerImpl().Lock();
    Fakes::ScopedFakeLocalPlatform::LastLocal()->disks.push_back(
        Fdisk::WiseObject<Fdisk::Platform::Disk>(new Fakes::FakePlatformDisk(device)));
    local->Refresh(nullptr);
    const auto opened = real->OpenArchive(Fakes::ArchiveBag(&lent));
    if (opened.error.Failed()) return "the archive does not open";
    const Fdisk::WiseObject<Fdisk::ArchiveImpl> archive = Fdisk::FindStageArchive(*real, opened.handle).Lock();
    const Fdisk::WiseObject<Fdisk::ComputerArchiveImpl> stored = archive->GetComputers().begin()->second.Lock();
    stored->Refresh(nullptr);
    Fdisk::NamedVars::VarContainer source, bag;
    names(*stored, *local, source, bag);
    source.Set(Fdisk::EngineKeys::ComputerHandle, stored->GetHandle());
    bag.Set(Fdisk::EngineKeys::ComputerHandle, local->GetHandle());
    bag.Set(Fdisk::NamedVars::VarKey<Fdisk::NamedVars::VarContainer>("Source"), source);
    std::unique_ptr<Fdisk::Operations::Restore> restore = real->MakeRestore(bag, nullptr);
    const Common::Error result = restore->Execute();
    if (result.Failed()) failed = Common::ToUtf8(result.Text());
  }
  Fdisk::DestroyMaster();
  return failed;
}

// Where the archived partition goes: into the target's free space before
// kStart, or onto the target's partition at kStart kept at its archived
// size (the partition there is deleted and a new one made, primary as its
// source or, as the client asks, logical).
enum class PartitionTarget { kIntoFree, kReplacing, kReplacingAsLogical };

std::string RestorePartition(Host::EngineArchiveReader& lent, const Fdisk::WiseObject<Fdisk::SimpleDisk>& device,
                             PartitionTarget onto) {
  return RunEngineRestore(lent, device,
                          [onto](const Fdisk::ComputerArchiveImpl& stored, const Fdisk::ComputerImpl& local,
                                 Fdisk::NamedVars::VarContainer& source, Fdisk::NamedVars::VarContainer& bag) {
                            const bool free = onto == PartitionTarget::kIntoFree;
                            for (const auto& entry : stored.GetPortions())
                              if (const auto portion = entry.second.Lock(); portion && !portion->IsFree())
                                source.Set(Fdisk::EngineKeys::PortionHandle, portion->GetHandle());
                            for (const auto& entry : local.GetPortions()) {
                              const auto portion = entry.second.Lock();
                              if (!portion || portion->IsFree() != free || portion->GetExtents().size() != 1) continue;
                              const uint64_t begin = portion->GetExtents().begin()->GetBegin();
                              if (free ? begin < kStart : begin == kStart)
                                bag.Set(Fdisk::EngineKeys::PortionHandle, portion->GetHandle());
                            }
                            if (free) return;
                            bag.Set(Fdisk::OperationKeys::NoStretch, true);
                            if (onto == PartitionTarget::kReplacingAsLogical)
                              bag.Set(Fdisk::PS::DefaultKeys::kPrimaryFlag, false);
                          });
}

// The archived disk onto the target disk.
std::string RestoreDiskStretched(Host::EngineArchiveReader& lent, const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) {
  return RunEngineRestore(lent, device,
                          [](const Fdisk::ComputerArchiveImpl& stored, const Fdisk::ComputerImpl& local,
                             Fdisk::NamedVars::VarContainer& source, Fdisk::NamedVars::VarContainer& bag) {
                            source.Set(Fdisk::EngineKeys::DeviceHandle,
                                       stored.GetDevices().begin()->second.Lock()->GetHandle());
                            bag.Set(Fdisk::EngineKeys::DeviceHandle,
                                    local.GetDevices().begin()->second.Lock()->GetHandle());
                          });
}

TEST(VolumeArchivePowerCut, APartitionRestoreLeavesTheOldTableOrTheNewAndTheOtherPartitionAlone) {
  using Target = PartitionTarget;
  // The target's old layout: another partition (other..otherEnd) after the
  // region the restored one takes, old bytes in both from `fillFrom`.
  struct Case {
    const char* what;
    const char* layout;  // sfdisk script
    uint64_t other, otherEnd, fillFrom;
    Target onto;
    const char* restored;  // the new entry as `sfdisk --dump` prints it from "start="
    uint64_t restoredAt = kStart;
  } cases[] = {
      {"into a free space", "label: dos\nstart=14336, size=2048, type=83\n", 14336, kDiskSectors, 1024,
       Target::kIntoFree, "start=        2048, size=       12288, type=c"},
      // FAT over a Linux partition, primary then logical: the archived
      // identity wins in a table of its own scheme. A logical one replaced
      // by the archived primary takes its emptied container's place.
      {"replacing a dos partition of another kind",
       "label: dos\nstart=2048, size=4096, type=83\nstart=14336, size=2048, type=83\n", 14336, kDiskSectors, 2048,
       Target::kReplacing, "start=        2048, size=       12288, type=c"},
      {"replacing a logical partition by a primary",
       "label: dos\nstart=1024, size=13312, type=5\nstart=2048, size=4096, type=83\nstart=14336, size=2048, "
       "type=83\n",
       14336, kDiskSectors, 2048, Target::kReplacing, "start=        2048, size=       12288, type=c"},
      // A logical one kept logical, as the client asks, beside another in
      // the container, on a larger disk: the container then starts at the
      // replaced one's link, the new one a MiB after it.
      {"replacing a logical partition, kept logical",
       "label: dos\nstart=1024, size=23552, type=5\nstart=2048, size=4096, type=83\nstart=20480, size=4096, "
       "type=83\n",
       20480, 24576, 2048, Target::kReplacingAsLogical, "5 : start=        4096, size=       12288, type=c", 4096},
      // The dos archive onto a GPT entry, which keeps its own type.
      {"replacing a gpt partition",
       "label: gpt\nstart=2048, size=4096, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n"
       "start=14336, size=1984, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n",
       14336, 16320, 2048, Target::kReplacing,
       "start=        2048, size=       12288, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4"},
  };
  OpenedArchive opened;
  ASSERT_NO_FATAL_FAILURE(OpenArchive(opened));
  const TestSupport::TempDir& dir = opened.dir;
  const std::string &source = opened.source, &target = opened.target;
  Host::EngineArchiveReader& lent = opened.lent;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(target.c_str());
    // The disk ends with the other partition, or its GPT's backup past it.
    const uint64_t disk = std::max(kDiskSectors, c.otherEnd);
    ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(disk * 512), target}).status, 0);
    ASSERT_EQ(RunProgram({"sfdisk", "-q", target}, c.layout).status, 0);
    // Old bytes where the restored partition goes and in the other one,
    // not over a table between them.
    for (const auto& [from, end] :
         {std::make_pair(c.fillFrom, c.restoredAt + kSectors), std::make_pair(c.other, c.otherEnd)})
      ASSERT_EQ(RunProgram({"dd", "if=/dev/urandom", "of=" + target, "bs=512", "seek=" + std::to_string(from),
                            "count=" + std::to_string(end - from), "conv=notrunc", "status=none"})
                    .status,
                0);
    TestSupport::PowerCutEdit edit;
    edit.name = std::string("partition restore through the engine ") + c.what;
    edit.image = target;
    const Target onto = c.onto;
    edit.run = [&lent, onto](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) {
      return RestorePartition(lent, device, onto);
    };
    edit.verify = [&](const std::string& image) {
      std::string problems = RestoredPartitionProblems(dir, image, source, c.restoredAt);
      const std::string dump = RunProgram({"sfdisk", "--dump", image}).out;
      if (dump.find(c.restored) == std::string::npos) problems += "no entry " + std::string(c.restored) + ": " + dump;
      return problems;
    };
    // The other partition's sectors never change.
    const TestSupport::PowerCutReader other{"the other partition", [&](const std::string& image) {
      return TestSupport::PartitionSet{
          TestSupport::FileRangeSha256(image, c.other * 512, (c.otherEnd - c.other) * 512)};
    }};
    ExpectEveryCutSound(edit, {kWholeTable, other});
  }
}

// The partition at kStart of `image` as the table sizes it (0 sectors
// when the table names none there), what fsck.fat says of it and whether
// its n.txt reads whole.
struct RestoredFat {
  uint64_t partitionSectors = 0, fatSectors = 0, clusterSectors = 1;
  std::string problems;
};

RestoredFat ReadRestoredFat(const OpenedArchive& opened, const std::string& image) {
  RestoredFat fat;
  const std::string dump = RunProgram({"sfdisk", "--dump", image}).out;
  const std::string head =
      "start=" + std::string(12 - std::to_string(kStart).size(), ' ') + std::to_string(kStart) + ", size=";
  const size_t at = dump.find(head);
  if (at == std::string::npos) {
    fat.problems = dump;
    return fat;
  }
  fat.partitionSectors = std::stoull(dump.substr(at + head.size()));
  const std::string part = opened.dir / "grown.part", file = opened.dir / "grown.txt";
  RunProgram({"dd", "if=" + image, "of=" + part, "bs=512", "skip=" + std::to_string(kStart),
              "count=" + std::to_string(fat.partitionSectors), "status=none"});
  const TestSupport::RunResult fsck = RunProgram({"fsck.fat", "-n", "-v", part});
  if (fsck.status != 0) fat.problems += "fsck.fat: " + fsck.out + fsck.err;
  const size_t total = fsck.out.find(" sectors total");
  const size_t number = fsck.out.find_last_not_of("0123456789", total == std::string::npos ? 0 : total - 1);
  fat.fatSectors = total == std::string::npos ? 0 : std::stoull(fsck.out.substr(number + 1, total));
  const size_t cluster = fsck.out.find(" bytes per cluster");
  const size_t from = fsck.out.find_last_not_of("0123456789", cluster == std::string::npos ? 0 : cluster - 1);
  fat.clusterSectors = cluster == std::string::npos ? 1 : std::stoull(fsck.out.substr(from + 1, cluster)) / 512;
  std::remove(file.c_str());
  RunProgram({"env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-n", "-i", part, "::/n.txt", file});
  if (RunProgram({"cmp", file, opened.dir / "n.txt"}).status != 0) fat.problems += "n.txt differs; ";
  std::remove(part.c_str());
  std::remove(file.c_str());
  return fat;
}

// A dos disk onto one twice its size, laid out afresh and stretched:
// every cut leaves the old table or the new one.
TEST(VolumeArchivePowerCut, AStretchedDiskRestoreLeavesTheOldTableOrTheNew) {
  OpenedArchive opened;
  ASSERT_NO_FATAL_FAILURE(OpenArchive(opened));
  ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(2 * kDiskSectors * 512), opened.target}).status, 0);
  ASSERT_EQ(RunProgram({"sfdisk", "-q", opened.target}, "label: dos\nstart=6144, size=8192, type=83\n").status, 0);
  TestSupport::PowerCutEdit edit;
  edit.name = "stretched disk restore through the engine";
  edit.image = opened.target;
  TestSupport::ResumeRecordCatcher catcher;
  edit.record = catcher.Record();
  edit.run = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) {
    catcher.Watch(device);
    return RestoreDiskStretched(opened.lent, device);
  };
  // The one partition, from its MiB, grows with the doubled disk, and its
  // FAT with it: clean, its file whole, short of the end by less than a
  // cluster.
  edit.verify = [&](const std::string& image) {
    const RestoredFat fat = ReadRestoredFat(opened, image);
    if (fat.partitionSectors == 0) return "no partition at " + std::to_string(kStart) + ": " + fat.problems;
    std::string problems = fat.problems;
    if (fat.partitionSectors <= 2 * kSectors) problems += "not stretched; ";
    if (fat.fatSectors > fat.partitionSectors || fat.partitionSectors - fat.fatSectors >= fat.clusterSectors)
      problems += "the FAT spans " + std::to_string(fat.fatSectors) + " of " + std::to_string(fat.partitionSectors) +
                  " sectors; ";
    return problems;
  };
  // The clear, the new scheme and the creations land in one store: no cut
  // shows an empty table, nor the old one without its partition.
  ExpectEveryCutSound(edit, {kWholeTable});

  // The grow, after the restore's data has landed under the new table: each
  // cut leaves the FAT clean with its file whole, as restored or grown. Its
  // first write rewrites a sector the restore wrote; the cuts before the
  // barrier ahead of it are the restore's own, tried above.
  const TestSupport::PowerCutReader grown{"the restored FAT", [&](const std::string& image) {
    const RestoredFat fat = ReadRestoredFat(opened, image);
    return TestSupport::PartitionSet{fat.problems.empty() ? "clean, n.txt whole" : fat.problems};
  }};
  TestSupport::PowerCutEdit growth = edit;
  growth.name = "the grow of a stretched disk restore";
  size_t growFrom = 0;
  growth.pick = [&growFrom](const std::vector<TestSupport::PowerCutDisk::Write>& writes,
                            const std::vector<size_t>& barriers) {
    std::vector<std::pair<uint64_t, uint64_t>> written;
    size_t first = writes.size();
    for (size_t i = 0; i < writes.size() && first == writes.size(); ++i) {
      const TestSupport::PowerCutDisk::Write& w = writes[i];
      if (w.first < kStart) continue;
      for (const auto& [from, end] : written)
        if (w.first < end && from < w.first + w.count) first = i;
      written.emplace_back(w.first, w.first + w.count);
    }
    for (size_t b : barriers)
      if (b <= first) growFrom = std::max(growFrom, b);
    std::vector<TestSupport::CutPick> picks(writes.size(), TestSupport::CutPick::kSkip);
    for (size_t k = growFrom; k < writes.size() && first < writes.size(); ++k)
      picks[k] = TestSupport::CutPick::kCutAndSubsets;
    return picks;
  };
  const TestSupport::PowerCutReport report =
      TestSupport::RunPowerCuts(growth, {{"sfdisk", TestSupport::SfdiskJsonPartitions}, grown});
  EXPECT_TRUE(report.problems.empty()) << report.Writes() << "\n" << ::testing::PrintToString(report.problems);
  EXPECT_GT(growFrom, 4u) << report.Writes();
  EXPECT_LT(growFrom, report.writes) << report.Writes();
}

}  // namespace
