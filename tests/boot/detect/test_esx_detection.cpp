// ESXi over a real FAT image (mkfs.fat -n, mcopy) behind fake partitions
// that give the label (engine partitions have none), the activity flag and
// the type GUID: GPT with the EFI system type, MBR active and not, and the
// label, file-system, default-line and module rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boot/detect/esx_detection.h"
#include "boot/detect/os_iterators.h"
#include "tests/boot/detect/detection_test_support.h"
#include "tests/boot/detect/fake_detection_workspace.h"

namespace {

// Runs the detection over a real FAT image and checks which combinations of partition scheme,
// label, file system and boot configuration count as an ESXi system. The image supplies the files,
// while this partition class answers the label and the active flag from the row, so they can vary
// without touching the image. The table goes through the complete iterator, and a second test
// exercises the parsing of the "default" line alone. The image's hash and a write counter show
// that looking changes nothing.
class LabelledPartition : public FakeDetect::Partition {
 public:
  LabelledPartition(FakeDetect::PartitionSpec spec, FakeDetect::Counters& counters, std::u16string label, bool active)
      : Partition(std::move(spec), counters), label_(std::move(label)), active_(active) {}
  std::u16string get_text_a() const override { return label_; }
  bool is_active() const override { return active_; }

 private:
  std::u16string label_;
  bool active_;
};

qir::Guid Esp() {
  // EXPECT and not ASSERT, because an ASSERT returns without a value and can't be used in a
  // function that returns one.
  qir::Guid guid;
  EXPECT_TRUE(qir::Guid::FromString(guid, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"));
  return guid;
}

struct Row {
  const char* what;
  uint32_t scheme;
  bool active;
  bool espType;
  std::u16string label;
  std::string fatKind;
  std::string syslinux;
  bool module;
  bool found;
};

TEST(EsxDetection, HypervisorBootPartitionRows) {
  // Passes only if keywords are matched by case: "DEFAULT menu.c32" comes first and has to be
  // skipped for the indented "default" with its tab to count.
  const std::string good = "# ESXi\nDEFAULT menu.c32\n  default\tsafeboot.c32\nlabel a\n";
  // The GPT rows (scheme 8) turn on the type GUID and the MBR rows (scheme 2) on the active flag.
  // A row that must not be found departs from a found one in a single respect, so a failure points
  // at the rule that broke.
  const std::vector<Row> rows = {
      {"GPT with the EFI system type", 8, false, true, u"Hypervisor1", "16", good, true, true},
      {"GPT of another type", 8, false, false, u"Hypervisor1", "16", good, true, false},
      {"MBR active", 2, true, false, u"Hypervisor1", "16", good, true, true},
      {"MBR not active", 2, false, false, u"Hypervisor1", "16", good, true, false},
      {"ESXi in the label", 2, true, false, u"my ESXi", "16", good, true, true},
      {"lower-case label", 2, true, false, u"hypervisor1", "16", good, true, false},
      {"no label", 2, true, false, u"", "16", good, true, false},
      {"FAT32", 2, true, false, u"Hypervisor1", "32", good, true, false},
      {"upper-case keyword only", 2, true, false, u"Hypervisor1", "16", "DEFAULT safeboot.c32\n", true, false},
      {"blank after the module", 2, true, false, u"Hypervisor1", "16", "default safeboot.c32 \n", true, false},
      {"only the first default counts", 2, true, false, u"Hypervisor1", "16",
       "default menu.c32\ndefault safeboot.c32\n", true, false},
      {"keyword glued to the value", 2, true, false, u"Hypervisor1", "16", "defaultsafeboot.c32\n", true, true},
      {"no module file", 2, true, false, u"Hypervisor1", "16", good, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TestSupport::TempDir dir("corvane-esx");
    const std::string image = dir / "esx.img";
    // The label written here is the same for all rows. The one under test comes from the fake
    // partition. FAT32 gets the larger image because it needs many more clusters than FAT16.
    FatTest::MakeFat(image, {"-F", row.fatKind, "-n", "Hypervisor1"}, row.fatKind == "32" ? 40000 : 16384);
    DetectTest::PutFile(dir / "syslinux.cfg", row.syslinux);
    ASSERT_EQ(FatTest::Mtools("mcopy", image, {dir / "syslinux.cfg", "::/syslinux.cfg"}).status, 0);
    if (row.module) {
      // The content is no real module: for this detection it is enough that the file exists.
      DetectTest::PutFile(dir / "safeboot.c32", "module");
      ASSERT_EQ(FatTest::Mtools("mcopy", image, {dir / "safeboot.c32", "::/safeboot.c32"}).status, 0);
    }
    // Taken after the last mcopy, so a difference at the end can only come from the detection.
    const std::string before = TestSupport::FileSha256(image);
    FakeDetect::Counters counters;
    FakeDetect::PartitionSpec spec;
    // Must agree with the image just made: 14 goes with the FAT32 image, 13 with the FAT16 one.
    spec.fsType = row.fatKind == "32" ? 14 : 13;
    spec.image = image;
    spec.typeGuid = row.espType ? Esp() : qir::Guid();
    // Not a candidate for the EFI pass: the partition pass alone sees it.
    spec.primary = false;
    const boost::shared_ptr<FakeDetect::Partition> partition(new LabelledPartition(spec, counters, row.label, row.active));
    const boost::shared_ptr<FakeDetect::Disk> disk(new FakeDetect::Disk(row.scheme, {partition}));
    const boost::shared_ptr<FakeDetect::Computer> computer(new FakeDetect::Computer());
    disk->SetComputer(computer);
    partition->SetDisk(disk);
    computer->disks.push_back(disk);
    DetectTest::TraceCapture trace;
    qir::DetectOsIteratorImpl found(computer, qir::DiskFilter());
    std::vector<uint32_t> types;
    for (; found.IsValid(); found.Next()) {
      types.push_back(found.Current()->GetOsType());
      // The boot and the system partition are the same object, since loader and system share the
      // volume.
      EXPECT_EQ(found.Current()->GetBootPartition(), partition);
      EXPECT_EQ(found.Current()->GetSystemPartition(), partition);
    }
    // Compares the complete list, so a partition reported twice fails as well.
    EXPECT_EQ(types, row.found ? std::vector<uint32_t>{39} : std::vector<uint32_t>{}) << trace.Text();
    EXPECT_EQ(counters.writes, 0u);
    EXPECT_EQ(TestSupport::FileSha256(image), before);
  }
}

TEST(EsxDetection, DefaultLineRule) {
  struct Case {
    std::string line;
    bool sets;
    std::string value;
  };
  // The keyword needs no blank after it: "defaults" sets the value "s". Leading blanks are skipped
  // but trailing ones stay in the value, which is why the row above with a blank after the module
  // isn't found. A keyword with nothing but blanks behind it sets nothing.
  const std::vector<Case> cases = {
      {"default safeboot.c32", true, "safeboot.c32"},
      {" \t default \t safeboot.c32 ", true, "safeboot.c32 "},
      {"default", false, ""},
      {"default   ", false, ""},
      {"xdefault a", false, ""},
      {"label default a", false, ""},
      {"Default a", false, ""},
      {"defaults", true, "s"},
  };
  for (const Case& c : cases) {
    std::string value;
    EXPECT_EQ(qir::FindSyslinuxDefault(c.line, value), c.sets) << c.line;
    // The value is checked on success alone. What it holds after a refusal is left open.
    if (c.sets) EXPECT_EQ(value, c.value) << c.line;
  }
}

}  // namespace
