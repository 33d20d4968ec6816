// Single device references of a boot configuration rewritten through a
// mapping of records the test writes: GRUB locations (the configuration's
// own partition, the current-disk form, unknown and invalid locations) and
// the root= and resume= options of a GRUB legacy entry (the forms chosen
// by the release flags and by an old kernel seen before).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "boot/restore_linux/boot_entries.h"
#include "boot/restore_linux/device_references.h"
#include "boot/restore_linux/restore_flags.h"
#include "tests/boot/fake_workspace.h"
#include "tests/boot/restore_linux/config_folder.h"
#include "tests/boot/restore_linux/restore_linux_test_support.h"
#include "tests/boot/restore_linux/stub_partition_info.h"

namespace RestoreAnywhere {
namespace {

using RestoreLinuxTest::StubFields;
using RestoreLinuxTest::StubPartitionInfo;
using RestoreLinuxTest::TraceCapture;

// Partitions count from 0 as in GRUB legacy, so Bios(0, 1) is (hd0,1), and Bios(1, 2) goes with
// sdb3 in the records below.
GrubLocation Bios(uint32_t disk, uint32_t partition) {
  GrubLocation l;
  l.kind = kLocationBios;
  l.disk = disk;
  l.partition = partition;
  return l;
}

// A record with a location chosen by the test. It notes the labels it is given and reports
// success, so a test can tell whether a rewrite tried to label the partition.
class LocatedStub : public StubPartitionInfo {
 public:
  LocatedStub(StubFields fields, GrubLocation location) : StubPartitionInfo(std::move(fields)), location_(location) {}
  GrubLocation GetLocation() const override { return location_; }
  Common::Error SetLabel(const std::u16string& label) override {
    labelsSet.push_back(label);
    return {};
  }
  std::vector<std::u16string> labelsSet;

 private:
  GrubLocation location_;
};

// Gives the same flags whatever partition is asked about, so a table row decides the release
// without a system to inspect.
class FixedFlags : public OSMetaProvider {
 public:
  explicit FixedFlags(uint32_t flags) : flags_(flags) {}
  uint32_t GetFlags(const PartitionInfoPtr&) override { return flags_; }

 private:
  uint32_t flags_;
};

// The configuration's partition: number `number` of a disk with BIOS
// number `bios`.
class BootPartition {
 public:
  // The plan holds one disk with one partition, and the two zeros pick them. The number counts
  // from 1, unlike GrubLocation: number 1 on BIOS disk 0x80 is the place written (hd0,0).
  BootPartition(uint32_t number, uint32_t bios) {
    auto plan = std::make_shared<TestBoot::FakeComputerPlan>();
    TestBoot::FakeDiskPlan disk;
    disk.bios = bios;
    TestBoot::FakePartitionPlan partition;
    partition.number = number;
    disk.partitions.push_back(partition);
    plan->disks.push_back(disk);
    part_.reset(new TestBoot::FakePartition(plan, 0, 0));
  }
  const qir::partition_info& Get() const { return *part_; }

 private:
  std::unique_ptr<TestBoot::FakePartition> part_;
};

// The mapping under test with the records it leads to. The index keys are old places and names,
// the stubs carry the new ones: (hd0,1) leads to root, which now sits at (hd1,2).
struct Records {
  PartitionMappingImpl mapping{nullptr};
  boost::shared_ptr<LocatedStub> root{new LocatedStub(
      {"sdb3", u"", "1111aaaa-0000-4000-8000-000000000001", kRoleLinuxRoot, u"B"}, Bios(1, 2))};
  boost::shared_ptr<LocatedStub> labelled{new LocatedStub(
      {"sdb4", u"rootfs", "2222bbbb-0000-4000-8000-000000000002", kRoleUnknown, u"B"}, Bios(1, 3))};
  // An empty location on a record that exists: the lookup succeeds and its result still cannot be
  // used, which has a warning of its own.
  boost::shared_ptr<LocatedStub> invalid{new LocatedStub({"sdb9", u"", "9", kRoleUnknown, u"B"}, GrubLocation())};
  boost::shared_ptr<LocatedStub> swap1{new LocatedStub(
      {"sdb1", u"", "6666ffff-0000-4000-8000-000000000006", kRoleSwap, u"B"}, Bios(1, 0))};
  boost::shared_ptr<LocatedStub> swap2{new LocatedStub(
      {"sdb2", u"", "7777aaaa-0000-4000-8000-000000000007", kRoleSwap, u"B"}, Bios(1, 1))};
  Records(bool swaps = true) {
    mapping.SetRolePartition(kRoleLinuxRoot, root);
    if (swaps) {
      // The order matters: with two swap partitions the resume= case expects the UUID of swap1,
      // the first one registered.
      mapping.SetRolePartition(kRoleSwap, swap1);
      mapping.SetRolePartition(kRoleSwap, swap2);
    }
    mapping.IndexLocation(Bios(0, 1), root);
    mapping.IndexLocation(Bios(0, 4), labelled);
    mapping.IndexLocation(Bios(0, 7), invalid);
    // Label and UUID lead to the same record, and the label is also the one the record carries,
    // which the old-kernel case relies on.
    mapping.IndexLabel("rootfs", labelled);
    mapping.IndexUuid("old-uuid", labelled);
  }
};

// Kind, disk and partition in one text, as "0:1,2" for (hd1,2), so a mismatch can be read in the
// failure message.
std::string Shown(const GrubLocation& l) {
  if (IsEmptyLocation(l)) return "empty";
  return std::to_string(l.kind) + ":" + std::to_string(l.disk) + "," + std::to_string(l.partition);
}

TEST(DeviceReferences, GrubLocationsMappedOrKept) {
  Records records;
  // The first two rows differ in the BIOS number alone: with 0x81 the partition is no longer on
  // hd0, so (hd0,0) is looked up and warned about. Without a disk, partition 2 is the own one when
  // the number is 3, since 3 - 1 = 2. With number 5 the result is partition 4. The current-disk
  // form puts 65535 in place of the mapped disk 1.
  struct Case {
    const char* name;
    GrubLocation old;
    uint32_t number;
    uint32_t bios;
    bool currentDisk;
    std::string want;
    std::string warning;
  } cases[] = {
      {"own partition on the first BIOS disk", Bios(0, 0), 1, 0x80, true, "empty", ""},
      {"own number on another disk is mapped", Bios(0, 0), 1, 0x81, true, "empty",
       "There is no device '(hd0,0)' in mapping."},
      {"current disk, own partition", Bios(kLocationNoDisk, 2), 3, 0x80, true, "untouched", ""},
      {"current disk, other partition", Bios(kLocationNoDisk, 2), 5, 0x80, true,
       std::to_string(kLocationNone) + ":65535,4", ""},
      {"mapped, current-disk form", Bios(0, 1), 1, 0x80, true, "0:65535,2", ""},
      {"mapped, disk kept", Bios(0, 1), 1, 0x80, false, "0:1,2", ""},
      {"unknown", Bios(0, 5), 1, 0x80, true, "empty", "There is no device '(hd0,5)' in mapping."},
      {"mapped to an invalid location", Bios(0, 7), 1, 0x80, true, "empty",
       "Device '(hd0,7)' is mapped to an invalid location."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TraceCapture trace;
    BootPartition boot(c.number, c.bios);
    GrubLocation out;
    // A marker to tell a result that was not written from one set to empty. Both count as empty
    // locations, but assigning an empty location clears vg as well.
    out.vg = "untouched";
    MapGrubLocation(c.old, out, records.mapping, boot.Get(), c.currentDisk);
    EXPECT_EQ(out.vg == "untouched" && IsEmptyLocation(out) ? "untouched" : Shown(out), c.want);
    std::vector<std::string> warnings;
    for (const auto& e : trace.TracedErrors()) warnings.push_back(e.text);
    // The whole list is compared, so a row without a warning also fails on an unexpected one.
    EXPECT_EQ(warnings, c.warning.empty() ? std::vector<std::string>() : std::vector<std::string>{c.warning});
  }
  GrubLocation a = Bios(1, 2), b = Bios(1, 2);
  // The replaced mark takes no part in the comparison.
  b.replaced = true;
  EXPECT_TRUE(LocationsEqual(a, b));
  EXPECT_FALSE(LocationsEqual(a, Bios(1, 3)));
  GrubLocation lv1, lv2;
  lv1.kind = lv2.kind = kLocationLvm;
  lv1.vg = lv2.vg = "vg";
  lv1.lv = "root";
  // A prefix of the other name, which a comparison stopping at the shorter length would take for
  // equal.
  lv2.lv = "roo";
  EXPECT_FALSE(LocationsEqual(lv1, lv2));
}

// One entry's root= and resume= after both rewrites, with the traces.
struct OptionCase {
  const char* name;
  const char* kernelOptions;
  uint32_t flags;
  bool oldKernel;
  bool swaps;
  std::string root;
  std::string resume;
  bool resumeChanged;
  std::vector<std::string> warnings;
};

TEST(DeviceReferences, RootAndResumeOptions) {
  const std::string rootUuid = "UUID=1111aaaa-0000-4000-8000-000000000001";
  // The usual form is UUID=. Flags 3 ask for the device path. An old kernel gets LABEL= if the
  // record has a label and the device path if not, unless flags 2 keep UUID=. A root= with an
  // unknown label falls back to the partition with the root role, while a resume= without a swap
  // partition stays as it was and is warned about.
  const OptionCase cases[] = {
      {"device path, plain system", "root=/dev/sda1 resume=/dev/sda2", 0, false, true, rootUuid,
       "UUID=6666ffff-0000-4000-8000-000000000006", true, {}},
      {"device path, Debian 4.0", "root=/dev/sda1", 3, false, true, "/dev/sdb3", "", false, {}},
      {"unknown label falls to the root", "root=LABEL=gone", 0, false, true, rootUuid, "", false, {}},
      {"known label", "root=LABEL=rootfs", 0, false, true, "UUID=2222bbbb-0000-4000-8000-000000000002", "",
       false, {}},
      {"old kernel, label on disk", "root=UUID=old-uuid", 0, true, true, "LABEL=rootfs", "", false, {}},
      {"old kernel, no label: the device", "root=/dev/hda1", 0, true, true, "/dev/sdb3", "", false, {}},
      {"old kernel, flags 2 keep UUID=", "root=/dev/hda1", 2, true, true, rootUuid, "", false, {}},
      {"no swap left", "root=UUID=1111aaaa-0000-4000-8000-000000000001 resume=/dev/sda2", 0,
       false, false, rootUuid, "/dev/sda2", false, {"There is no device '/dev/sda2' in mapping."}},
  };
  for (const OptionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so noted labels and swap records do not carry over to the next.
    Records records(c.swaps);
    RestoreLinuxTest::ConfigFolder folder;
    folder.Write("menu.lst", std::string("title L\n  root (hd0,0)\n  kernel /vmlinuz ro ") + c.kernelOptions + "\n");
    std::unique_ptr<rio_file> file = folder.Open("menu.lst");
    std::unique_ptr<LinuxBoot> boot = CreateLinuxBoot(file, &folder.Dir(), u"menu.lst");
    const std::vector<BootEntryPtr> entries = RestoreLinuxTest::Entries(*boot);
    ASSERT_EQ(entries.size(), 1u);
    // Read before the rewrite, because the change line traced later quotes the old value.
    const std::string rootBefore = entries[0]->GetRootParameter();
    TraceCapture trace;
    KernelOptionContext context;
    context.oldKernelSeen = c.oldKernel;
    context.meta.reset(new FixedFlags(c.flags));
    bool resumeChanged = false;
    // Both calls share resumeChanged, which must tell of resume= alone: in the "known label" row
    // root= changes and the flag stays false.
    RewriteKernelDeviceOption(*entries[0], records.mapping, kKernelRootOption, u"B", resumeChanged, context);
    RewriteKernelDeviceOption(*entries[0], records.mapping, kKernelResumeOption, u"B", resumeChanged, context);
    EXPECT_EQ(entries[0]->GetRootParameter(), c.root);
    EXPECT_EQ(entries[0]->GetResumeParameter(), c.resume);
    EXPECT_EQ(resumeChanged, c.resumeChanged);
    std::vector<std::string> warnings;
    for (const auto& e : trace.TracedErrors()) warnings.push_back(e.text);
    EXPECT_EQ(warnings, c.warnings);
    const std::vector<std::string> lines = trace.Texts(29);
    const std::string change = "Changing device reference '" + rootBefore + "' to '" + c.root + "'.";
    // One change line for a changed root=, none for a value that was right already. The last row
    // starts with the new UUID and so expects no line.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), change), rootBefore == c.root ? 0 : 1) << change;
    EXPECT_TRUE(records.root->labelsSet.empty()) << "no label is given to a record alone";
  }
}

}  // namespace
}  // namespace RestoreAnywhere
