// Which partition a Windows boot entry names, over a computer of three
// disks: the first BIOS disk, a 4096-byte-sector disk the loader was read
// from, and a third disk sharing the second's MBR signature.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "boot/detect/boot_device_resolution.h"
#include "tests/boot/bootcfg/wim_overlay_builder.h"
#include "tests/boot/bootcfg/wim_test_support.h"
#include "tests/boot/bootcfg/wimboot_fakes.h"
#include "tests/boot/fake_workspace.h"
#include "tests/boot/workspace/pe_image.h"

namespace {

using boost::shared_ptr;

// Runs one boot entry through two lookups and compares the partitions they name.
// FindSystemPartition works from a query that FillBootDeviceQuery builds from the entry, together
// with the boot disk and boot partition, while ResolveBootEntryDevice reads the entry directly and
// gets the boot disk alone. The entry here is a plain record whose device, kind and root a test
// sets beforehand, and the fixture supplies the disks it can point to. Answers are compared as
// "disk.partition" text, so a miss and a wrong partition look different in a failure. The last
// test swaps the fixture's disks for two in-memory volumes, where the system has to be searched
// for by its kernel.
class FakeEntry : public qir::nt_boot_entry {
 public:
  // The coordinates of a device (BIOS drive, signature, start, GUIDs) live here, and the flags
  // that replace coordinates (boot device, must locate) live in kind. A test may set both, and
  // which one wins is part of what is checked.
  qir::BootDeviceInfo device;
  qir::BcdDeviceKind kind;
  std::u16string root = u"Windows";

  std::u16string GetName() const override { return u"Windows"; }
  bool CreateDevice(uint32_t, bool) override { return false; }
  // Clearing first means a caller's reused info keeps nothing from an earlier call. An index other
  // than kOsDevice therefore reads as a device that names nothing, so a lookup asking for the
  // wrong device fails its row.
  void GetDevice(uint32_t index, qir::BootDeviceInfo& info) const override {
    info.Clear();
    if (index == qir::kOsDevice) info = device;
  }
  // Nothing is stored, so the device a test set is still there after a call.
  Common::Error SetDevice(uint32_t, const qir::BootDeviceInfo&) override { return {}; }
  void GetDeviceKind(uint32_t index, qir::BcdDeviceKind& out) const override {
    out.Clear();
    if (index == qir::kOsDevice) out = kind;
  }
  bool GetApplicationType(uint32_t&) const override { return false; }
  bool SetApplicationType(uint32_t) override { return false; }
  std::string GetKey() const override { return {}; }
  std::u16string GetSystemRoot() const override { return root; }
  std::u16string GetBootSectorFile() const override { return {}; }
  bool IsWindowsEntry() const override { return true; }
  bool IsNtldrEntry() const override { return false; }
  bool IsBootSectorEntry() const override { return false; }
  // True even for a default device, so the row that names nothing is decided by the empty fields
  // and not by this answer.
  bool HasDevice() const override { return true; }
  Common::Error PrepareRestore(uint64_t) override { return {}; }
};

// Sixteen consecutive byte values starting at the seed: 0x10 gives 0x10 to 0x1F and 0x40 gives
// 0x40 to 0x4F, so the disk and partition GUIDs of the plan share no byte. The cast wraps past
// 0xFF, which makes any seed valid.
qir::Guid GuidOf(uint8_t seed) {
  uint8_t bytes[16];
  for (size_t i = 0; i < sizeof(bytes); ++i) bytes[i] = static_cast<uint8_t>(seed + i);
  return qir::Guid::FromBytes(bytes);
}

// The start counts sectors of sectorSize, not bytes and not 512-byte units. The same size has to
// be passed to Disk for the disk that holds the partition, because the two are stored separately
// and nothing here compares them.
TestBoot::FakePartitionPlan Part(uint32_t id, uint32_t number, uint64_t start, uint32_t sectorSize,
                                 qir::Guid guid = qir::Guid()) {
  TestBoot::FakePartitionPlan p;
  p.id = id;
  p.number = number;
  p.start = start;
  p.sectorSize = sectorSize;
  p.partitionGuid = guid;
  return p;
}

// The id doubles as the disk number, which is what Where prints: the disk made with id 3 appears
// as "3.1". The BIOS number is separate, so disk 1 is 0x80 and disk 2 is 0x81.
TestBoot::FakeDiskPlan Disk(uint32_t id, uint32_t bios, uint32_t signature, uint32_t sectorSize,
                            std::vector<TestBoot::FakePartitionPlan> partitions, qir::Guid gpt = qir::Guid()) {
  TestBoot::FakeDiskPlan d;
  d.id = id;
  d.number = id;
  d.bios = bios;
  d.ntSignature = signature;
  d.sectorSize = sectorSize;
  d.gptSignature = gpt;
  d.partitions = std::move(partitions);
  return d;
}

// The loader's disk is deliberately the second one. If it were 0x80, a lookup taking BIOS numbers
// literally and one that maps 0x80 to the boot disk would give the same answer.
class BootDeviceResolution : public ::testing::Test {
 protected:
  BootDeviceResolution() {
    TestBoot::FakeComputerPlan plan;
    plan.disks = {
        Disk(1, 0x80, 0x1111, 512, {Part(11, 1, 2048, 512), Part(12, 2, 206848, 512)}),
        // Starts in its own 4096-byte sectors: 256 and 25856 are 2048 and
        // 206848 in 512-byte units.
        Disk(2, 0x81, 0x2222, 4096, {Part(21, 1, 256, 4096), Part(22, 2, 25856, 4096, GuidOf(0x40))}, GuidOf(0x10)),
        Disk(3, 0x82, 0x2222, 512, {Part(31, 1, 4096, 512)}),
    };
    computer_ = TestBoot::MakeFakeComputer(TestBoot::Share(plan));
    // The disks are collected in the order of the plan, and the tests rely on it: disks_[0] is the
    // one with signature 0x1111 and disks_[1] the one with 4096-byte sectors.
    for (shared_ptr<qir::disk_iterator> it = computer_->get_disks(); it->is_valid(); it->next())
      disks_.push_back(it->get());
    bootDisk_ = disks_[1];
    // Number 1 in scheme 0, so the boot partition is "2.1", the answer expected whenever an entry
    // says "boot device".
    bootPartition_ = bootDisk_->find_partition_by_number(0, 1);
  }

  // "disk.partition" of the answer, "" for none.
  static std::string Where(const shared_ptr<qir::partition_info>& p) {
    if (!p) return "";
    // The partition number is read in scheme 0 whatever scheme the row used, so the text stays
    // comparable across rows.
    return std::to_string(p->get_disk()->get_disk_number()) + "." + std::to_string(p->get_number(0));
  }

  shared_ptr<qir::computer_info> computer_;
  std::vector<shared_ptr<qir::disk_info>> disks_;
  shared_ptr<qir::disk_info> bootDisk_;
  shared_ptr<qir::partition_info> bootPartition_;
};

TEST_F(BootDeviceResolution, EntriesFindTheirPartitionInOneUnit) {
  // Two expectations per row, because the functions are meant to disagree in two of them: the
  // shared signature, and the GUID pair beside a BIOS drive.
  struct Case {
    const char* what;
    FakeEntry entry;
    uint32_t scheme;
    std::string detected;  // FindSystemPartition
    std::string resolved;  // ResolveBootEntryDevice
  };
  // Starts from a default entry and lets the row fill in what it needs, so a field that a row
  // doesn't mention is unset in both records.
  auto entry = [](auto fill) {
    FakeEntry e;
    fill(e.device, e.kind);
    return e;
  };
  using Info = qir::BootDeviceInfo;
  using Kind = qir::BcdDeviceKind;
  // Worked numbers: drive 0x80 with partition 2 must give "2.2", and a literal reading would give
  // "1.2", which also exists. Start 2048 in 512-byte units is 1,048,576 bytes, which is sector 256
  // of the 4096-byte disk, hence "2.1". Start 256 is byte 131,072, its sector 32, where nothing
  // begins. Start 4096 would be sector 512 there, again nothing, but disk 3 has the same signature
  // and a partition at 4096, so detection goes on to "3.1" while the restore stops at disk 2.
  const std::vector<Case> cases{
      {"rdisk 0 is the disk the loader came from, not the disk numbered 0x80",
       entry([](Info& i, Kind&) { i.hasBiosDrive = true, i.biosDrive = 0x80, i.hasPartitionNumber = true,
                                  i.partitionNumber = 2; }),
       0, "2.2", "2.2"},
      {"another BIOS drive is looked up by number",
       entry([](Info& i, Kind&) { i.hasBiosDrive = true, i.biosDrive = 0x82, i.hasPartitionNumber = true,
                                  i.partitionNumber = 1; }),
       0, "3.1", "3.1"},
      {"the number is read in the caller's scheme (the fake numbers only scheme 0)",
       entry([](Info& i, Kind&) { i.hasBiosDrive = true, i.biosDrive = 0x81, i.hasPartitionNumber = true,
                                  i.partitionNumber = 1; }),
       2, "", ""},
      {"a BIOS drive no disk has",
       entry([](Info& i, Kind&) { i.hasBiosDrive = true, i.biosDrive = 0x90, i.hasPartitionNumber = true,
                                  i.partitionNumber = 1; }),
       0, "", ""},
      {"signature and start on a 512-byte disk",
       entry([](Info& i, Kind&) { i.hasDiskSignature = true, i.diskSignature = 0x1111, i.hasPartitionStart = true,
                                  i.partitionStart = 206848; }),
       0, "1.2", "1.2"},
      {"signature and start on a 4096-byte disk: the start counts 512-byte units",
       entry([](Info& i, Kind&) { i.hasDiskSignature = true, i.diskSignature = 0x2222, i.hasPartitionStart = true,
                                  i.partitionStart = 2048; }),
       0, "2.1", "2.1"},
      {"the start in the disk's own sectors names nothing",
       entry([](Info& i, Kind&) { i.hasDiskSignature = true, i.diskSignature = 0x2222, i.hasPartitionStart = true,
                                  i.partitionStart = 256; }),
       0, "", ""},
      {"two disks share a signature: the first holding the start wins; the restore looks at the first only",
       entry([](Info& i, Kind&) { i.hasDiskSignature = true, i.diskSignature = 0x2222, i.hasPartitionStart = true,
                                  i.partitionStart = 4096; }),
       0, "3.1", ""},
      {"disk and partition GUIDs",
       entry([](Info& i, Kind&) { i.hasDiskId = true, i.diskId = GuidOf(0x10), i.hasPartitionId = true,
                                  i.partitionId = GuidOf(0x40); }),
       0, "2.2", "2.2"},
      {"a partition GUID without its disk's GUID is no pair",
       entry([](Info& i, Kind&) { i.hasPartitionId = true, i.partitionId = GuidOf(0x40); }), 0, "", ""},
      {"the GUID pair goes before a BIOS drive in detection, after it in the restore",
       entry([](Info& i, Kind&) { i.hasDiskId = true, i.diskId = GuidOf(0x10), i.hasPartitionId = true,
                                  i.partitionId = GuidOf(0x40), i.hasBiosDrive = true, i.biosDrive = 0x80,
                                  i.hasPartitionNumber = true, i.partitionNumber = 1; }),
       0, "2.2", "2.1"},
      {"nothing named", entry([](Info&, Kind&) {}), 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new query per row, so nothing filled in for one row can influence the next.
    qir::BootDeviceQuery query;
    qir::FillBootDeviceQuery(query, c.entry, c.scheme, qir::kOsDevice);
    EXPECT_EQ(Where(qir::FindSystemPartition(query, bootDisk_, bootPartition_)), c.detected);
    const qir::ResolvedBootDevice resolved =
        qir::ResolveBootEntryDevice(c.entry, bootDisk_, c.scheme, qir::kOsDevice);
    EXPECT_EQ(Where(resolved.partition), c.resolved);
    // Both flags stay false even where the answer is "2.1", the boot partition itself: a partition
    // reached by its coordinates is not reported as the boot device.
    EXPECT_FALSE(resolved.isBootDevice);
    EXPECT_FALSE(resolved.mustLocate);
  }
}

TEST_F(BootDeviceResolution, BootDeviceAndKnownSystems) {
  FakeEntry boot;
  boot.kind.isBootDevice = true;
  boot.device.hasBiosDrive = true;  // ignored beside the boot-device flag
  boot.device.biosDrive = 0x82;
  qir::BootDeviceQuery query;
  qir::FillBootDeviceQuery(query, boot, 0, qir::kOsDevice);
  // The boot partition handed in is the answer. Following BIOS drive 0x82 would have led to disk
  // 3.
  EXPECT_EQ(Where(qir::FindSystemPartition(query, bootDisk_, bootPartition_)), "2.1");
  const qir::ResolvedBootDevice resolved = qir::ResolveBootEntryDevice(boot, bootDisk_, 0, qir::kOsDevice);
  // The restore was given no boot partition, so it raises the flag and leaves the partition empty.
  // A caller has to look at the flag before treating an empty partition as a failure.
  EXPECT_FALSE(resolved.partition);
  EXPECT_TRUE(resolved.isBootDevice);

  // A system already accepted is not found again, whatever the root's case;
  // another root on the same partition is a system of its own.
  FakeEntry named;
  // Signature 0x1111 with start 206848 is "1.2", the partition registered as known below.
  named.device.hasDiskSignature = true;
  named.device.diskSignature = 0x1111;
  named.device.hasPartitionStart = true;
  named.device.partitionStart = 206848;
  qir::KnownSystemList known;
  // What is registered is a pair of partition and root, so either half can make a system new.
  qir::AddKnownSystem(disks_[0]->find_partition_by_number(0, 2), u"WINDOWS", known);
  struct Case {
    std::u16string root;
    std::string found;
  };
  for (const Case& c : std::vector<Case>{{u"windows", ""}, {u"Windows", ""}, {u"WinNT", "1.2"}}) {
    named.root = c.root;
    // The list goes in when the query is constructed, before the entry is filled in.
    // ResolveBootEntryDevice takes no such list, so its answer stays "1.2" for all three roots.
    qir::BootDeviceQuery withKnown(known);
    qir::FillBootDeviceQuery(withKnown, named, 0, qir::kOsDevice);
    EXPECT_EQ(Where(qir::FindSystemPartition(withKnown, bootDisk_, bootPartition_)), c.found);
    // The restore does not care what was found before.
    EXPECT_EQ(Where(qir::ResolveBootEntryDevice(named, bootDisk_, 0, qir::kOsDevice).partition), "1.2");
  }
}

TEST_F(BootDeviceResolution, LocateTakesBiosDisksInOrder) {
  // No coordinates at all: the entry asks for a search.
  FakeEntry locate;
  locate.kind.mustLocate = true;
  qir::BootDeviceQuery query;
  qir::FillBootDeviceQuery(query, locate, 0, qir::kOsDevice);
  std::vector<uint32_t> order;
  for (const shared_ptr<qir::disk_info>& d : qir::FindCandidateDisks(query, bootDisk_))
    order.push_back(d->get_bios_number());
  // The order follows the BIOS numbers. The loader's disk, 0x81, is not moved to the front,
  // although it is passed in.
  EXPECT_EQ(order, (std::vector<uint32_t>{0x80, 0x81, 0x82}));
  // None of the fake's partitions mounts: nothing is located.
  EXPECT_FALSE(qir::FindSystemPartition(query, bootDisk_, bootPartition_));
  locate.root.clear();
  // Filled again after the root changed, so that the query describes the entry as it now is. An
  // empty root has to end without a partition too.
  qir::FillBootDeviceQuery(query, locate, 0, qir::kOsDevice);
  EXPECT_FALSE(qir::FindSystemPartition(query, bootDisk_, bootPartition_));
  const qir::ResolvedBootDevice resolved = qir::ResolveBootEntryDevice(locate, bootDisk_, 0, qir::kOsDevice);
  // As with the boot device, the restore hands back the request itself and doesn't search.
  EXPECT_TRUE(resolved.mustLocate);
  EXPECT_FALSE(resolved.partition);
}

// An NTFS partition of the detection's fake disks whose root is a tree in
// memory.
class NtfsInMemory : public WimbootFakes::WbPartition {
 public:
  using WbPartition::WbPartition;
  // 0x07 is the MBR type of NTFS. The inherited constructors take the number, counters, tree and
  // GUID unchanged.
  uint32_t get_partition_type() const override { return 0x07; }
};

// Partition 1 holds only the archive; partition 2 is a WIMBoot system
// whose kernel is a pointer file into it. Locating must read the kernel
// through the pointer, not the empty file the volume itself holds.
TEST_F(BootDeviceResolution, LocateReadsAWimbootKernelFromItsArchive) {
  // The archive is a real one captured by an external tool, so without that tool there is nothing
  // to test against.
  if (!WimTest::HaveWimtools()) GTEST_SKIP() << "wimtools are not installed";
  const TestSupport::TempDir dir("locate-wimboot");
  std::filesystem::create_directories(dir / "tree/Windows/System32");
  const WimbootFakes::Bytes kernel = TestPe::MakePe(TestPe::PeShape{});
  WimTest::WriteBytes(dir / "tree/Windows/System32/ntoskrnl.exe", kernel);
  // Capture answers with an error text, and an empty one means success. An ASSERT, because the
  // next steps read the file it makes.
  ASSERT_EQ(WimTest::Capture(dir / "tree", dir / "install.wim", "XPRESS"), "");
  // An arbitrary id that ties two records together: the kernel's pointer data and the overlay's
  // source entry must both carry it.
  constexpr uint64_t kSource = 0x0123456789ABCDEFull;
  WimTest::OverlaySource source;
  source.id = kSource;
  source.gpt = true;
  uint8_t archiveGuid[16];
  // One GUID, bytes 0x50 to 0x5F, written to two places: the overlay's source entry and the
  // archive's partition. It is the link from the system volume to the volume with the archive, so
  // the two copies must stay equal.
  for (int i = 0; i < 16; ++i) source.partitionGuid[i] = archiveGuid[i] = static_cast<uint8_t>(0x50 + i);

  const auto archive = std::make_shared<WimbootFakes::WbTree>();
  archive->Add(u"/Images/install.wim", WimTest::ReadBytes(dir / "install.wim"));
  const auto system = std::make_shared<WimbootFakes::WbTree>();
  // The file's own data is empty. The pointer names the content by source id and SHA-1 of the
  // kernel's bytes, so the hash must be taken from the same bytes that were captured.
  system->Add(u"/Windows/system32/ntoskrnl.exe", {},
              WimbootFakes::WbPointerData(kSource, WimTest::Sha1Hex(kernel.data(), kernel.size())));
  system->Add(u"/System Volume Information/WimOverlay.dat", WimTest::MakeOverlay({source}));

  FakeDetect::Counters counters;
  const boost::shared_ptr<FakeDetect::Computer> computer(new FakeDetect::Computer());
  const boost::shared_ptr<NtfsInMemory> archivePart(
      new NtfsInMemory(1, counters, archive, qir::Guid::FromBytes(archiveGuid)));
  const boost::shared_ptr<NtfsInMemory> systemPart(new NtfsInMemory(2, counters, system, qir::Guid()));
  const boost::shared_ptr<FakeDetect::Disk> disk(new FakeDetect::Disk(1, {archivePart, systemPart}));
  // The disk already knows its partitions from its constructor. These calls add the links upwards,
  // from partition to disk and from disk to computer, before the lookup starts.
  disk->SetComputer(computer);
  archivePart->SetDisk(disk);
  systemPart->SetDisk(disk);
  computer->disks.push_back(disk);

  FakeEntry locate;
  locate.kind.mustLocate = true;
  qir::BootDeviceQuery query;
  qir::FillBootDeviceQuery(query, locate, 0, qir::kOsDevice);
  // The archive's partition is passed as the boot partition, so an answer that merely fell back to
  // it would fail the comparison.
  const shared_ptr<qir::partition_info> found = qir::FindSystemPartition(query, disk, archivePart);
  EXPECT_EQ(found.get(), systemPart.get());
  // Reading through the pointer must not open a file for writing on either volume.
  EXPECT_EQ(system->writeOpens, 0);
  EXPECT_EQ(archive->writeOpens, 0);
}

}  // namespace
