// The UEFI repair of a Windows system moved onto a GPT disk, over a fresh
// FAT32 ESP (mkfs.fat -F 32 -s 1, as the repair tests make it): the
// installation's 64 MiB Boot\EFI tree copied into EFI\Microsoft\Boot, the
// fallback loader and the fixed store, through the repair's own calls;
// beside `mcopy -s` of the same files to the same places of the same image
// followed by `sync IMG`, as our writer answers only after a barrier. The
// two take turns going first; every round works on fresh copies of one
// image. Before timing, the two results are compared file by file (the
// store aside, which only ours retargets). Counters: the medians and their
// ratio. A program to run by hand, not a test.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "boot/restore/boot_restore.h"
#include "boot/restore/uefi_boot_entry.h"
#include "boot/restore/uefi_restore.h"
#include "boot/workspace/workspace_lookups.h"
#include "fsdrivers/fat/fat_driver.h"
#include "fsdrivers/framework/mount_handler.h"
#include "tests/boot/fake_workspace.h"
#include "tests/boot/restore/scheme_repair_rig.h"
#include "tests/support/bench_commands.h"
#include "tests/support/bench_timing.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace {

using namespace TestBoot;
using namespace RestoreRig;

constexpr uint64_t kTreeBytes = 64ull << 20;
constexpr uint64_t kEspStart = 2048, kEspSectors = 409600, kCopyStart = 411648, kSourceSectors = 262144;
constexpr uint32_t kEspId = 301;
constexpr char kEspGuid[] = "C3C3C3C3-2222-4333-8444-C3C3C3C3C3C3";

qir::Guid GuidOf(const char* text) {
  qir::Guid guid;
  if (!qir::Guid::FromString(guid, text)) throw std::runtime_error(text);
  return guid;
}

void PutPattern(const std::string& path, uint64_t size, uint32_t seed) {
  std::vector<char> bytes(size);
  for (uint64_t k = 0; k < size; ++k) bytes[k] = static_cast<char>(k * 13 + k / 4093 + seed);
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A Boot\EFI tree of kTreeBytes in `folder`, shaped like an installation's:
// the boot manager and its tools, fonts, and a folder of message files
// for each of 40 languages.
void MakeBootTree(const std::string& folder) {
  BenchSupport::Run({"mkdir", "-p", folder + "/Fonts"});
  uint64_t left = kTreeBytes;
  uint32_t seed = 1;
  const auto put = [&](const std::string& name, uint64_t size) {
    PutPattern(folder + "/" + name, size, seed++);
    left -= size;
  };
  put("bootmgfw.efi", 1572864 + 4321);
  put("bootmgr.efi", 1458176);
  put("memtest.efi", 1325056);
  put("SecureBootRecovery.efi", 612352);
  for (int font = 0; font < 10; ++font) put("Fonts/font" + std::to_string(font) + ".ttf", 700000 + font * 397153);
  for (int language = 0; language < 40; ++language) {
    char name[8];
    std::snprintf(name, sizeof name, "l%02d-XX", language);
    BenchSupport::Run({"mkdir", "-p", folder + "/" + name});
    put(std::string(name) + "/bootmgfw.efi.mui", 61440 + language * 97);
    put(std::string(name) + "/bootmgr.efi.mui", 55296 + language * 61);
    put(std::string(name) + "/memtest.efi.mui", 40960 + language * 31);
  }
  put("boot.stl", left);
}

// The images and trees, made once.
struct Rig {
  TestSupport::TempDir dir{"corvane-esp-install-bench"};
  std::string pristine = dir / "gpt-pristine.img", gpt = dir / "gpt.img", source = dir / "windows.img",
              peerRoot = dir / "peer", ours = dir / "ours-out", theirs = dir / "theirs-out";

  Rig() {
    // The driver's own registration is not linked in from the archive.
    InstallFATDriver();
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    BenchSupport::Run({"truncate", "-s", std::to_string((kCopyStart + 16384 + 2048) * 512), pristine});
    BenchSupport::Run({"sgdisk", "-U", kDiskGuid, "-n", "1:2048:+200M", "-t", "1:EF00", "-u",
                       std::string("1:") + kEspGuid, "-n", "2:0:+8M", "-t", "2:0700", "-u",
                       std::string("2:") + kCopyGuid, pristine});
    BenchSupport::Run({"mkfs.fat", "-F", "32", "-s", "1", "--offset", std::to_string(kEspStart), pristine,
                       std::to_string(kEspSectors / 2)});
    const std::string tree = peerRoot + "/EFI/Microsoft/Boot";
    BenchSupport::Run({"mkdir", "-p", tree, peerRoot + "/EFI/Boot"});
    MakeBootTree(tree);
    BenchSupport::Run({"cp", tree + "/bootmgfw.efi", peerRoot + "/EFI/Boot/bootx64.efi"});
    // The installation's store: its loader on the installation's MBR partition.
    HiveTest::WriteFile(tree + "/BCD",
                        LoaderStore(dir, kLoader, BcdTest::MbrPartition(6, kSignature, 2048)));
    BenchSupport::Run({"truncate", "-s", std::to_string(kSourceSectors * 512), source});
    BenchSupport::Run({"mkfs.fat", "-F", "32", source});
    BenchSupport::Run({"mmd", "-i", source, "::/Windows", "::/Windows/Boot", "::/Boot"});
    BenchSupport::Run({"mcopy", "-i", source, tree + "/BCD", "::/Boot/BCD"});
    BenchSupport::Run({"mv", tree + "/BCD", dir / "BCD"});
    BenchSupport::Run({"mcopy", "-s", "-i", source, tree, "::/Windows/Boot/EFI"});
    BenchSupport::Run({"mv", dir / "BCD", tree + "/BCD"});
  }
  std::string Esp(const std::string& image) const { return image + "@@" + std::to_string(kEspStart * 512); }
  void Fresh() const { BenchSupport::Run({"cp", "--sparse=always", pristine, gpt}); }

  // The repair of the copy's one ESP.
  void Repair() const {
    TestSupport::FileSimpleDisk::Options options;
    options.writable = true;
    options.logRequests = false;
    TestSupport::FileSimpleDisk gptDisk(gpt, options), sourceDisk(source, options);
    const auto mounter = [](Fdisk::SimpleDisk* device, uint64_t start, uint64_t count) {
      return [device, start, count]() { return OpenFileSystemRoot(&OpenFileSystemHandler, device, start, count); };
    };
    const auto windowsDisk = [&](bool mounted) {
      FakeDiskPlan d;
      d.id = 11;
      d.ntSignature = kSignature;
      d.bios = 0x80;
      FakePartitionPlan p;
      p.id = kWindowsId;
      p.start = 2048;
      p.size = kSourceSectors;
      p.number = 1;
      p.fsType = qir::FsTypes::kFat32;
      p.active = true;
      if (mounted) p.mounter = mounter(&sourceDisk, 0, kSourceSectors);
      d.partitions.push_back(p);
      return d;
    };
    FakeComputerPlan recorded, current;
    recorded.id = current.id = 1;
    recorded.disks = {windowsDisk(false)};
    FakeDiskPlan disk;
    disk.id = 12;
    disk.scheme = 8;
    disk.gptSignature = GuidOf(kDiskGuid);
    FakePartitionPlan esp;
    esp.id = kEspId;
    esp.start = kEspStart;
    esp.size = kEspSectors;
    esp.number = 1;
    esp.fsType = qir::FsTypes::kFat32;
    esp.typeGuid = GuidOf(kEspTypeGuid);
    esp.partitionGuid = GuidOf(kEspGuid);
    esp.mounter = mounter(&gptDisk, kEspStart, kEspSectors);
    FakePartitionPlan copy;
    copy.id = kCopyId;
    copy.parent = kWindowsId;
    copy.start = kCopyStart;
    copy.size = 16384;
    copy.number = 2;
    copy.fsType = 10;
    copy.partitionGuid = GuidOf(kCopyGuid);
    disk.partitions = {esp, copy};
    current.disks = {windowsDisk(true), disk};
    boost::shared_ptr<qir::boot_restore_impl> restorer(new qir::boot_restore_impl());
    restorer->RecordBefore(boost::shared_ptr<qir::computers_workspace>(new FakeWorkspace({recorded})));
    restorer->RestoreComputers(boost::shared_ptr<qir::computers_workspace>(new FakeWorkspace({current})), {}, {});
    DetectedWindows() =
        qir::FindPartitionByIdentifier(*restorer->CurrentLayout(), FakePartitionId(kWindowsId));
    const boost::shared_ptr<qir::partition_info> target =
        qir::FindPartitionByIdentifier(*restorer->CurrentLayout(), FakePartitionId(kCopyId));
    // The walk drops what one ESP's repair answers: that ESP's, once more.
    const boost::shared_ptr<qir::partition_info> espPartition =
        qir::FindPartitionByIdentifier(*restorer->CurrentLayout(), FakePartitionId(kEspId));
    const Common::Error e = target && espPartition
                                ? qir::RestoreUefiBootabilityOfPartition(*restorer, espPartition, target)
                                : Common::Error(COMMON_LINE_TAG, 1);
    DetectedWindows().reset();
    if (e.Failed()) throw std::runtime_error("the repair failed");
  }
  void Peer() const {
    BenchSupport::Run({"mcopy", "-s", "-i", Esp(gpt), peerRoot + "/EFI", "::/"});
    BenchSupport::Run({"sync", gpt});
  }
  // Both results as files, the stores aside; throws when they differ or
  // the ESP does not check clean.
  void Compare() {
    for (const auto& side : {std::make_pair(&Rig::Repair, ours), std::make_pair(&Rig::Peer, theirs)}) {
      Fresh();
      (this->*side.first)();
      BenchSupport::Run({"rm", "-rf", side.second});
      BenchSupport::Run({"mkdir", "-p", side.second});
      BenchSupport::Run({"mcopy", "-s", "-n", "-i", Esp(gpt), "::/EFI", side.second});
      BenchSupport::Run({"rm", side.second + "/EFI/Microsoft/Boot/BCD"});
      const std::string part = dir / "esp.img";
      BenchSupport::Run({"dd", "if=" + gpt, "of=" + part, "bs=512", "skip=" + std::to_string(kEspStart),
                         "count=" + std::to_string(kEspSectors), "status=none"});
      BenchSupport::Run({"fsck.fat", "-n", part});
      std::remove(part.c_str());
    }
    BenchSupport::Run({"diff", "-r", ours, theirs});
    BenchSupport::Run({"rm", "-rf", ours, theirs});
  }
};

void BM_EspInstallBesideMcopy(benchmark::State& state) {
  const qir::OsIteratorMaker previous = qir::SetOsIteratorMaker(&MakeOneWindows);
  // The machine's own variables stay out of reach.
  qir::SetUefiComputerQuery([](const qir::computer_info&) { return qir::UefiComputerFacts{}; });
  Rig rig;
  rig.Compare();
  std::vector<double> ours, theirs;
  bool oursFirst = true;
  for (auto _ : state) {
    BenchSupport::TakeTurns(
        oursFirst,
        [&] {
          rig.Fresh();
          ours.push_back(BenchSupport::Millis([&] { rig.Repair(); }));
        },
        [&] {
          rig.Fresh();
          theirs.push_back(BenchSupport::Millis([&] { rig.Peer(); }));
        });
  }
  const double a = BenchSupport::Median(ours), b = BenchSupport::Median(theirs);
  state.counters["ours_ms"] = a;
  state.counters["mcopy_ms"] = b;
  state.counters["ratio"] = b > 0 ? a / b : 0;
  qir::SetUefiComputerQuery(nullptr);
  qir::SetOsIteratorMaker(previous);
}

BENCHMARK(BM_EspInstallBesideMcopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(9);

}  // namespace

BENCHMARK_MAIN();
