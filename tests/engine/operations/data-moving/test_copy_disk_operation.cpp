// The disk copy over sparse images that sfdisk and sgdisk lay out: the
// entry lists and their order, the inventory of each side, the check and
// its analysis answers, the refusal of a target that is a source disk, the
// log texts, the real run's bracket, and the target groups. The work of the
// general case is replaced here by scripted cases where a test needs one.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/analysis_values.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/base/log.h"
#include "engine/core/engine_keys.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/model/computer.h"
#include "engine/model/portion_group.h"
#include "engine/operations/create_planning.h"
#include "engine/operations/data-moving/copy_disk_entries.h"
#include "engine/operations/data-moving/copy_disk_impl.h"
#include "engine/operations/data-moving/copy_disk_inventory.h"
#include "engine/operations/data_moving_operations.h"
#include "engine/operations/scheme_portion_lookups.h"
#include "tests/engine/operations/operations_testing.h"
#include "tests/fakes/fake_boot_restore.h"
#include "tests/fakes/fake_ldm_driver.h"
#include "tests/support/process.h"

namespace {

using Bag = Fdisk::NamedVars::VarContainer;
using Fdisk::ObjectHandle;
using Fdisk::WiseObject;
namespace Ops = Fdisk::Operations;

// A failed Run is expected back as a chain with this code on top and the cause beneath it, while
// CheckParameters is expected to answer with the cause's code directly.
constexpr uint32_t kCopyDiskFailed = 0x103011;
constexpr uint32_t kInvalidParameter = 0x100404;
constexpr uint32_t kNotEnoughSpace = 0x103003;
// The default size of an image and also the size the as-is analysis is expected to report. The
// free ranges written out in the tests rely on it: 8192+55296 ends at sector 63488, which has to
// lie inside the disk.
constexpr uint64_t kDiskSectors = 65536;  // 32 MiB

Fdisk::DiskSpace Space(const ObjectHandle& device, uint64_t start, uint64_t size) {
  Fdisk::DiskSpace space;
  space.device = device;
  space.start = start;
  space.size = size;
  return space;
}

// Three device handles, numbered in ascending order.
std::vector<ObjectHandle> Devices() {
  std::vector<ObjectHandle> devices;
  for (uint32_t id = 0; id < 3; ++id) devices.push_back(Fdisk::Registry::ToObjectHandle(Fdisk::InternalID(90001 + id)));
  // The rows below take d[0] < d[1] < d[2] for granted when they state which device goes first, so
  // the order is made here and does not depend on how the registry numbers its handles.
  std::sort(devices.begin(), devices.end());
  return devices;
}

// The expected order is by device, then start, then length, with a stable result for equal first
// spaces. Both the entry order and the start of each entry's first space are checked, because the
// entry order by itself would not show whether the spaces inside an entry were sorted.
TEST(CopyDiskEntries, SortOrdersSpacesThenEntriesByFirstSpaceAndKeepsTiesInInputOrder) {
  const std::vector<ObjectHandle> d = Devices();
  const std::vector<ObjectHandle> p = Devices();  // portion handles; only identity matters
  struct Row {
    const char* what;
    Ops::EntryList input;
    std::vector<size_t> order;  // input positions, in the expected output order
    std::vector<uint64_t> firstStarts;
  };
  // In the first row entry 0 holds d[1]:500 and d[0]:900. Sorting its spaces brings d[0]:900 to
  // the front, which then loses to entry 1's d[0]:100, giving order {1, 0} and starts {100, 900}.
  // Had the spaces stayed unsorted, the order would be the same but the second start would read
  // 500. The tie row lists its portions as p[2], p[0], p[1], so a tie broken by portion handle
  // would show.
  const std::vector<Row> rows{
      {"the spaces of an entry are ordered before the entries",
       {{p[0], {Space(d[1], 500, 10), Space(d[0], 900, 10)}}, {p[1], {Space(d[0], 100, 10)}}},
       {1, 0},
       {100, 900}},
      {"a smaller device number goes first whatever the starts",
       {{p[0], {Space(d[2], 1, 10)}}, {p[1], {Space(d[1], 999999, 10)}}, {p[2], {Space(d[0], 5000, 10)}}},
       {2, 1, 0},
       {5000, 999999, 1}},
      {"equal first spaces stay in input order",
       {{p[2], {Space(d[0], 64, 8)}}, {p[0], {Space(d[0], 64, 8)}}, {p[1], {Space(d[0], 64, 8)}}},
       {0, 1, 2},
       {64, 64, 64}},
      {"on one device by start, then by length",
       {{p[0], {Space(d[0], 64, 16)}}, {p[1], {Space(d[0], 64, 8)}}, {p[2], {Space(d[0], 32, 99)}}},
       {2, 1, 0},
       {32, 64, 64}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Ops::EntryList before = row.input;
    const Ops::EntryList sorted = Ops::SortEntries(row.input);
    ASSERT_EQ(sorted.size(), row.order.size());
    // Copied into a vector so that the positions in row.order can be used as indexes.
    std::vector<Ops::PortionEntry> input(row.input.begin(), row.input.end());
    size_t at = 0;
    for (const Ops::PortionEntry& entry : sorted) {
      EXPECT_EQ(entry.portion, input[row.order[at]].portion) << at;
      EXPECT_EQ(entry.spaces.front().start, row.firstStarts[at]) << at;
      EXPECT_EQ(entry.spaces.size(), input[row.order[at]].spaces.size());
      ++at;
    }
    // The input is a value of its own.
    auto same = std::equal(before.begin(), before.end(), row.input.begin(),
                           [](const Ops::PortionEntry& a, const Ops::PortionEntry& b) {
                             // Portion and first start are enough to notice a sort done in place:
                             // the first row's leading entry would change from p[0] at 500 to p[1]
                             // at 100.
                             return a.portion == b.portion && a.spaces.front().start == b.spaces.front().start;
                           });
    EXPECT_TRUE(same);
  }
}

TEST(CopyDiskEntries, ProportionIsTargetOverSourceAndOneWhenTheSourceHasNothing) {
  const std::vector<ObjectHandle> d = Devices();
  struct Row {
    const char* what;
    Ops::EntryList source;
    Ops::EntryList target;
    double proportion;
  };
  // The smallest value that no longer fits a signed 64-bit integer. The row using it has the same
  // total on both sides and so expects 2^63 / 2^63 = 1.
  const uint64_t big = uint64_t(1) << 63;
  // All spaces of a side are added up whatever device they lie on: 150 + 50 = 200 on two devices
  // against 300 gives 1.5. A source total of zero would be a division by zero and is answered with
  // 1.0, while an empty target is an ordinary 0 / 100 = 0.0.
  const std::vector<Row> rows{
      {"300 over 200", {{d[0], {Space(d[0], 0, 150), Space(d[1], 0, 50)}}}, {{d[1], {Space(d[2], 0, 300)}}}, 1.5},
      {"a source without spaces scales by nothing", {{d[0], {}}}, {{d[1], {Space(d[2], 0, 300)}}}, 1.0},
      {"no source entries at all", {}, {{d[1], {Space(d[2], 0, 300)}}}, 1.0},
      {"no target space", {{d[0], {Space(d[0], 0, 100)}}}, {}, 0.0},
      {"totals of 2^63 stay positive", {{d[0], {Space(d[0], 0, big)}}}, {{d[1], {Space(d[1], 0, big)}}}, 1.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_DOUBLE_EQ(Ops::ComputeProportion(row.source, row.target), row.proportion);
  }
}

TEST(CopyDiskEntries, FixedSizeCopiesComeFirst) {
  struct Row {
    uint64_t aMin, aMax, bMin, bMax;
    bool aFirst, bFirst;
  };
  // A copy counts as fixed when its minimum equals its maximum. Each row is asked in both
  // directions, since an ordering that is to be used for sorting must not put two equal elements
  // before each other: 10..10 against 30..30 has to be false both ways.
  const std::vector<Row> rows{
      {10, 10, 10, 20, true, false},
      {10, 10, 30, 30, false, false},  // both fixed: neither before the other
      {10, 20, 30, 40, false, false},
  };
  for (const Row& row : rows) {
    Ops::PlannedCopy a;
    a.minSize = row.aMin;
    a.maxSize = row.aMax;
    Ops::PlannedCopy b;
    b.minSize = row.bMin;
    b.maxSize = row.bMax;
    EXPECT_EQ(Ops::FixedSizeFirst(a, b), row.aFirst);
    EXPECT_EQ(Ops::FixedSizeFirst(b, a), row.bFirst);
  }
}

// A case that runs a script in place of the general case.
class ScriptedCase : public Ops::Case<Ops::CopyDiskImpl::Strategy> {
 public:
  explicit ScriptedCase(std::function<void(Ops::CopyDiskImpl::Strategy&)> script) : script_(std::move(script)) {}
  // The strategy handed in is the operation's own, so a script can call the same steps on it that
  // a regular case would.
  void Run(Ops::CopyDiskImpl::Strategy& strategy) override {
    script_(strategy);
    // Not reached when the script throws: the exception leaves Run and the case is not marked
    // done.
    SetDone();
  }

 private:
  std::function<void(Ops::CopyDiskImpl::Strategy&)> script_;
};

// Drops the cases the operation was built with and leaves the script as the single one. It has to
// be called between Build and Run, and it affects this one operation, so a test that builds
// several has to script each of them.
void Script(Ops::CopyDiskImpl& operation, std::function<void(Ops::CopyDiskImpl::Strategy&)> script) {
  Ops::CopyDiskImpl::Strategy::CaseList& cases = operation.GetStrategy().GetCases();
  cases.clear();
  cases.push_back(std::make_shared<ScriptedCase>(std::move(script)));
}

// The codes come outermost first, as in {kCopyDiskFailed, kInvalidParameter}.
std::vector<uint32_t> Chain(const Common::Error& error) { return OperationsTesting::Chain(error); }

// Widens byte by byte, which is right for ASCII texts such as the log lines compared here. A
// multi-byte UTF-8 character would come out as several wrong units.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// The fixture for tests that need real partition tables. A test lays out its images with Image,
// calls Open once to have them found as disks, and then builds operations from bags that name the
// disks by index. An index is the position of the Image call, so the order of those calls decides
// what {0} or {1} means in the rows.
class CopyDiskOperation : public OperationsTesting::ImageComputerTest {
 protected:
  // A 32 MiB image labelled by sfdisk (dos) or sgdisk (gpt) with `script`.
  std::string Image(const std::string& name, const std::string& label, const std::string& script,
                    uint64_t bytes = kDiskSectors * 512) {
    const std::string path = dir_ / name;
    PlatformTest::MakeSparse(path, bytes);
    TestSupport::RunResult made;
    // The label value "gpt-sgdisk" picks the tool and is not itself passed on; other labels go to
    // sfdisk as its header line. The script's syntax therefore depends on the label: command-line
    // options for sgdisk, partition lines for sfdisk.
    if (label == "gpt-sgdisk") {
      std::vector<std::string> argv{PlatformTest::SbinTool("sgdisk"), "-o"};
      std::string part;
      // Split at white space, so a single option cannot contain a blank. The leading -o makes a
      // new empty GPT before the partitions are added, and the path has to come last.
      std::istringstream words(script);
      while (words >> part) argv.push_back(part);
      argv.push_back(path);
      made = TestSupport::RunProgram(argv, "");
    } else {
      // sfdisk reads the layout from its standard input. An empty script still writes a label,
      // which gives a disk with a partition table and no partitions, as the target images need.
      made = TestSupport::RunProgram({PlatformTest::SbinTool("sfdisk"), "-q", "--no-reread", path},
                                     "label: " + label + "\n" + script);
    }
    EXPECT_EQ(made.status, 0) << made.err;
    images_.push_back(path);
    return path;
  }
  // The manifest is built from the images known at this moment, so an image made after this call
  // is not among the disks.
  void Open() {
    std::vector<std::string> lines;
    for (const std::string& image : images_) lines.push_back(image + " 512");
    HallornReset();
    SetManifest(lines);
    OpenLocalComputer();
  }
  // The disks of the local computer in id order, which is the order of the
  // images.
  std::vector<ObjectHandle> Disks() const {
    std::vector<ObjectHandle> disks;
    for (const auto& entry : local_->GetDisks()) {
      // The computer hands out weak references. A disk that is gone is left out, which would move
      // the indexes of the disks behind it.
      const WiseObject<Fdisk::DiskImpl> disk = entry.second.Lock();
      if (disk) disks.push_back(disk->GetHandle());
    }
    return disks;
  }
  // The bag selecting the disks of `indexes`; none selects every device.
  Bag Side(const std::vector<size_t>& indexes) const {
    // The computer is named first, also when no disk is selected, so a bag with no device key
    // still says which computer it means.
    Bag bag;
    Fdisk::SetComputerVars(bag, *local_);
    const std::vector<ObjectHandle> disks = Disks();
    if (indexes.empty()) return bag;
    // A single disk goes in under DiskID and several under DeviceIDList, so the number of indexes
    // in a row also decides which way of selecting is exercised. An index without a disk makes
    // at() throw instead of building a bag for the wrong one.
    if (indexes.size() == 1) {
      (void)bag.Set(Fdisk::EngineKeys::DiskID, Fdisk::Registry::ToInternalID(disks.at(indexes[0])));
    } else {
      Fdisk::EngineKeys::IDList ids;
      for (size_t i : indexes) ids.push_back(Fdisk::Registry::ToInternalID(disks.at(i)));
      (void)bag.Set(Fdisk::EngineKeys::DeviceIDList, ids);
    }
    return bag;
  }
  // The target's selection is the outer bag and the source's is a complete bag of its own stored
  // inside it under Source. Swapping the two arguments would turn the copy around.
  Bag CopyBag(const std::vector<size_t>& source, const std::vector<size_t>& target) const {
    Bag bag = Side(target);
    (void)bag.Set(Fdisk::OperationKeys::Source, Side(source));
    return bag;
  }
  std::unique_ptr<Ops::CopyDiskImpl> Build(const Bag& bag, Fdisk::Stage& stage,
                                           Ops::Observer* observer = nullptr) {
    std::unique_ptr<Ops::CopyDisk> made = stage.MakeCopyDisk(bag, observer);
    auto* impl = dynamic_cast<Ops::CopyDiskImpl*>(made.get());
    EXPECT_NE(impl, nullptr);
    if (impl == nullptr) return nullptr;
    // Ownership moves only once the cast has succeeded. Before that `made` still holds the object,
    // so the early return for a failed cast frees it. Callers have to test the result, since that
    // return gives them null.
    made.release();
    return std::unique_ptr<Ops::CopyDiskImpl>(impl);
  }
  // Hashes of the whole image files. Taken before and after an operation, they show that not a
  // byte of any image changed.
  std::vector<std::string> Shas() const {
    std::vector<std::string> shas;
    for (const std::string& image : images_) shas.push_back(OperationsTesting::Sha256(image));
    return shas;
  }
  // The portion's spaces as "device-index:start+size" texts.
  std::vector<std::string> Texts(const Ops::EntryList& entries) const {
    const std::vector<ObjectHandle> disks = Disks();
    std::vector<std::string> texts;
    for (const Ops::PortionEntry& entry : entries)
      for (const Fdisk::DiskSpace& space : entry.spaces) {
        // A device that is not among the disks is not reported here but printed with the index one
        // past the last, for example "4:..." with four images, so the comparison of the texts
        // fails on it.
        const auto at = std::find(disks.begin(), disks.end(), space.device);
        texts.push_back(std::to_string(at - disks.begin()) + ":" + std::to_string(space.start) + "+" +
                        std::to_string(space.size));
      }
    return texts;
  }

  // Paths in the order of the Image calls, which gives the manifest its lines and the hashes their
  // order.
  std::vector<std::string> images_;
};

// Source entries are the allocated portions of the source disks, target
// entries the free spaces of the target disks; the same disk on both sides
// gives both. A Microsoft reserved partition is no source entry, nor is an
// extended partition (its logical partitions are).
TEST_F(CopyDiskOperation, EachSideListsItsOwnKindOfPortionOnItsOwnDisks) {
  Image("a.img", "dos", "start=2048, size=8192, type=83\nstart=20480, size=8192, type=83\n");
  Image("b.img", "dos", "start=4096, size=4096, type=83\n");
  // Type 0c01 is the Microsoft reserved partition. Its 4 MiB are 8192 sectors, so it covers 2048
  // up to 10240, where the second partition starts. That one's 8 MiB are 16384 sectors and end at
  // 26624, the start of the free range the rows expect on this disk.
  Image("c.img", "gpt-sgdisk", "-n 1:2048:+4M -t 1:0c01 -n 2:10240:+8M -t 2:8300");
  // The extended partition covers 12288 up to 32768 and holds the logical partition of 14336 up to
  // 22528. The row for this disk expects the logical one and the primary one, and no entry
  // starting at 12288.
  Image("d.img", "dos", "start=2048, size=8192, type=83\nstart=12288, size=20480, type=5\nstart=14336, size=8192, type=c\n");
  Open();
  struct Row {
    const char* what;
    std::vector<size_t> source;
    std::vector<size_t> target;
    std::vector<std::string> sourceSpaces;
    // Each must lie inside one target space; none may meet a partition.
    std::vector<std::string> targetCovers;
  };
  // Source spaces are compared exactly, target spaces by containment, because where the last free
  // space ends depends on the table. On disk 0 the partitions end at 10240 and 28672 and the
  // second starts at 20480, which leaves 10240+10240 between them and at least 28672+34816 behind.
  const std::vector<Row> rows{
      {"one disk onto another", {0}, {1}, {"0:2048+8192", "0:20480+8192"}, {"1:8192+55296"}},
      {"the same disk on both sides", {0}, {0}, {"0:2048+8192", "0:20480+8192"}, {"0:10240+10240", "0:28672+34816"}},
      {"two source disks", {0, 1}, {2}, {"0:2048+8192", "0:20480+8192", "1:4096+4096"}, {"2:26624+38000"}},
      {"a GPT source without its reserved partition", {2}, {1}, {"2:10240+16384"}, {"1:2048+2048"}},
      {"a logical partition, not its container", {3}, {1}, {"3:2048+8192", "3:14336+8192"}, {}},
      {"a side naming no device covers every disk", {1}, {}, {"1:4096+4096"},
       {"0:10240+10240", "1:8192+55296", "2:26624+38000"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::unique_ptr<Ops::CopyDiskImpl> copy = Build(CopyBag(row.source, row.target), *real_);
    ASSERT_TRUE(copy);
    const Ops::EntryList source = Ops::ListSideEntries(copy->GetStrategy(), Ops::kSourceSide);
    EXPECT_EQ(Texts(source), row.sourceSpaces);
    const Ops::EntryList target = Ops::ListSideEntries(copy->GetStrategy(), Ops::kTargetSide);
    const std::vector<std::string> free = Texts(target);
    // Without this an empty target list would pass the loops below, as they would have nothing to
    // look at.
    ASSERT_FALSE(free.empty());
    std::vector<std::string> sourceTexts = Texts(source);
    for (const Ops::PortionEntry& entry : target)
      for (const Fdisk::DiskSpace& space : entry.spaces) {
        // A free space lies on a target disk and meets no allocated portion.
        const std::vector<ObjectHandle> disks = Disks();
        const size_t on = std::find(disks.begin(), disks.end(), space.device) - disks.begin();
        // A row without target disks means every disk, so there is no list to check the space
        // against. Otherwise a device that is not a known disk has index disks.size() and fails
        // here too.
        if (!row.target.empty())
          EXPECT_NE(std::find(row.target.begin(), row.target.end(), on), row.target.end());
        for (const auto& portion : local_->GetPortions()) {
          const auto strong = portion.second.Lock();
          // Portions that are themselves free are what the target list is made of, so they are
          // expected to coincide with its spaces and are passed over.
          if (!strong || strong->IsFree()) continue;
          for (const auto& range : strong->GetExtents()) {
            if (range.GetDisk() != Fdisk::Registry::ToInternalID(space.device).GetNumber()) continue;
            // Both ranges exclude their end, so neighbours do not meet: a partition ending at
            // 10240 and a free space starting at 10240 pass, while a space starting at 10239 would
            // fail.
            EXPECT_FALSE(range.GetBegin() < space.start + space.size && space.start < range.GetEnd())
                << free.size();
          }
        }
      }
    for (const std::string& want : row.targetCovers) {
      // Takes "1:8192+55296" apart into disk 1, start 8192 and size 55296.
      const size_t colon = want.find(':');
      const size_t plus = want.find('+');
      const size_t disk = std::stoul(want.substr(0, colon));
      const uint64_t start = std::stoull(want.substr(colon + 1, plus - colon - 1));
      const uint64_t size = std::stoull(want.substr(plus + 1));
      // The wanted range has to fit into one single space. Two adjoining spaces that cover it
      // together do not count.
      bool covered = false;
      for (const Ops::PortionEntry& entry : target)
        for (const Fdisk::DiskSpace& space : entry.spaces)
          covered = covered || (space.device == Disks()[disk] && space.start <= start &&
                                start + size <= space.start + space.size);
      EXPECT_TRUE(covered) << want << " in " << ::testing::PrintToString(free);
    }
    // The inventory is ordered as the entry lists are.
    EXPECT_EQ(Texts(Ops::SortEntries(source)), Texts(source));
    // Sorting a list that is already in order must give the same list, which shows the order
    // without spelling it out for the target side.
    EXPECT_EQ(Texts(Ops::SortEntries(target)), Texts(target));
  }
}

// The check and its analysis answers: the space a copy needs (what the
// partitions hold, or whole source disks for an as-is copy) against the
// target disks, and refusals for contradictory flags and overlapping sides.
TEST_F(CopyDiskOperation, TheCheckAnswersTheAnalysesAndRefusesWhatCannotBeCopied) {
  Image("src.img", "dos", "start=2048, size=8192, type=83\nstart=20480, size=8192, type=83\n");
  // 16384 sectors, exactly what the two source partitions take together (2 * 8192) and a quarter
  // of the source disk. The plain copy onto this disk thus runs right at the limit and is expected
  // to pass, while the as-is copy needs 65536 and is refused.
  Image("small.img", "dos", "", 16384 * 512);
  Image("large.img", "dos", "", 2 * kDiskSectors * 512);
  Open();
  const std::vector<std::string> shas = Shas();
  struct Row {
    const char* what;
    size_t target;
    bool exact;
    bool proportional;
    bool analysis;
    size_t sourceDisk;
    uint32_t code;
    uint64_t needed;  // analysis only
    bool asIs;
  };
  const uint64_t partitions = 2 * 8192;
  // A lack of space is an error for a copy but an answer for an analysis: the as-is copy onto the
  // small disk gives kNotEnoughSpace, and the analysis of the same copy gives code 0, the needed
  // 65536 sectors and false for the as-is method. Contradictory flags and overlapping sides are
  // refused in both modes.
  const std::vector<Row> rows{
      {"analysis onto a smaller disk", 1, false, false, true, 0, 0, partitions, false},
      {"analysis onto a larger disk", 2, false, false, true, 0, 0, partitions, true},
      {"analysis of an as-is copy needs the whole source", 1, true, false, true, 0, 0, kDiskSectors, false},
      {"as-is copy onto a smaller disk", 1, true, false, false, 0, kNotEnoughSpace, 0, false},
      {"what the partitions hold fits the smaller disk", 1, false, false, false, 0, 0, 0, false},
      {"as-is copy onto a larger disk", 2, true, false, false, 0, 0, 0, false},
      {"both flags", 2, true, true, false, 0, kInvalidParameter, 0, false},
      {"both flags in analysis mode", 2, true, true, true, 0, kInvalidParameter, 0, false},
      {"the source disk as target", 0, false, false, false, 0, kInvalidParameter, 0, false},
      {"the source disk as target in analysis mode", 0, false, false, true, 0, kInvalidParameter, 0, false},
      {"an empty source onto the source's own disk is still refused", 1, false, false, false, 1, kInvalidParameter, 0,
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Bag bag = CopyBag({row.sourceDisk}, {row.target});
    // A flag that is not wanted is left out of the bag, not stored as false, so the rows also
    // cover the defaults.
    if (row.exact) (void)bag.Set(Fdisk::OperationKeys::ForceExactlyCopy, true);
    if (row.proportional) (void)bag.Set(Fdisk::OperationKeys::ProportionalCopy, true);
    if (row.analysis) {
      std::set<Fdisk::AnalyzeRequest> requests;
      // Three answers are asked for and two are expected in the result, as its size of 2 further
      // down confirms: AnalysisPlacement is accepted in the request but gets no entry.
      for (const char* name : {"AnalysisSize", "AnalysisDiskCopyMethodAsIs", "AnalysisPlacement"}) {
        Fdisk::AnalyzeRequest request;
        request.name = name;
        requests.insert(request);
      }
      (void)bag.Set(Fdisk::OperationKeys::AnalyzeRequestList, requests);
    }
    for (Fdisk::Stage* stage : {static_cast<Fdisk::Stage*>(real_.get())}) {
      const std::unique_ptr<Ops::CopyDiskImpl> copy = Build(bag, *stage);
      ASSERT_TRUE(copy);
      // The check writes its answer into the bag it is given. Working on a copy leaves the bag the
      // operation was built from without a result.
      Bag checked(bag);
      const Common::Error answer = copy->CheckParameters(checked);
      EXPECT_EQ(answer.Code(), row.code) << Fdisk::Log::ErrorToString(answer);
      // Neither a plain check nor a refused analysis may leave a result behind, so a caller cannot
      // take one for an answer.
      if (!row.analysis || row.code != 0) {
        EXPECT_FALSE(checked.Has(Fdisk::OperationKeys::AnalyzeResult));
        continue;
      }
      ASSERT_TRUE(checked.Has(Fdisk::OperationKeys::AnalyzeResult));
      const Bag result = checked.Get(Fdisk::OperationKeys::AnalyzeResult);
      EXPECT_EQ(result.Size(), 2u);
      const Fdisk::AnalyzeParameters::SizeRange size = result.Get(Fdisk::AnalyzeParameterKeys::AnalysisSize);
      EXPECT_EQ(size.begin, row.needed);
      // The range is open upwards: there is a least size for the target and no greatest.
      EXPECT_EQ(size.end, UINT64_MAX);
      EXPECT_EQ(result.Get(Fdisk::AnalyzeParameterKeys::AnalysisDiskCopyMethodAsIs), row.asIs);
    }
  }
  // A request set naming neither answer stores an empty result.
  Bag bag = CopyBag({0}, {2});
  std::set<Fdisk::AnalyzeRequest> other;
  Fdisk::AnalyzeRequest placement;
  placement.name = "AnalysisPlacement";
  other.insert(placement);
  (void)bag.Set(Fdisk::OperationKeys::AnalyzeRequestList, other);
  const std::unique_ptr<Ops::CopyDiskImpl> copy = Build(bag, *real_);
  EXPECT_EQ(copy->CheckParameters(bag).Code(), 0u);
  EXPECT_TRUE(bag.Get(Fdisk::OperationKeys::AnalyzeResult).Empty());
  // Looking writes nothing.
  EXPECT_EQ(Shas(), shas);
}

// A run whose target is a source disk stops before the target is cleared:
// the ClearGroup is never made, the failure is the copy's over 0x100404,
// the bracket restores all the same, and no image changes.
TEST_F(CopyDiskOperation, ARunOntoTheSourceDiskClearsNothing) {
  Image("src.img", "dos", "start=2048, size=8192, type=83, bootable\n");
  Image("other.img", "dos", "");
  Open();
  const std::vector<std::string> shas = Shas();
  Fakes::ScopedFakeBootRestore bracket;
  OperationsTesting::RecordingObserver observer;
  // The target names the source disk together with another one, so a single shared disk among
  // several has to be enough for the refusal.
  const std::unique_ptr<Ops::CopyDiskImpl> copy = Build(CopyBag({0}, {0, 1}), *real_, &observer);
  ASSERT_TRUE(copy);
  // Set after ClearTargetDisks has returned, so it stays false when that call throws.
  bool cleared = false;
  Script(*copy, [&](Ops::CopyDiskImpl::Strategy& strategy) {
    Ops::ClearTargetDisks(strategy);
    cleared = true;
  });
  const Common::Error done = copy->Run();
  EXPECT_FALSE(cleared);
  EXPECT_EQ(Chain(done), (std::vector<uint32_t>{kCopyDiskFailed, kInvalidParameter}))
      << Fdisk::Log::ErrorToString(done);
  EXPECT_EQ(bracket.log.calls, (std::vector<std::string>{"create", "record", "restore", "destroy"}));
  // The event is there although the run failed, since it is reported before the cases start.
  ASSERT_EQ(observer.events.size(), 1u);
  EXPECT_EQ(observer.events[0].first, 6u);
  EXPECT_EQ(Shas(), shas);
}

// The real run reports event 6 after the bracket has recorded and before
// the cases run, and restores after them; a failing case comes back as the
// copy's failure over its error. The real strategy's source bag carries the
// caller's cancel flag, or else the operation's own; the virtual run has no
// bracket, no event and no cancel flag.
TEST_F(CopyDiskOperation, TheRealRunBracketsTheCasesAndTheVirtualRunDoesNot) {
  Image("src.img", "dos", "start=2048, size=8192, type=83\n");
  Image("dst.img", "dos", "");
  Open();
  const std::vector<std::string> shas = Shas();
  // The virtual stage opens the local computer for itself, so it has a computer object other than
  // the one the real stage uses, and the bags for its row have to name that one.
  const WiseObject<Fdisk::StageImpl> planning =
      Fdisk::DynamicPointerCast<Fdisk::StageImpl>(master_->CreateVirtualStage(1));
  ASSERT_TRUE(planning);
  ASSERT_EQ(planning->OpenLocalComputer(nullptr).Code(), 0u);
  struct Row {
    const char* what;
    bool real;
    bool fails;
    bool ownFlag;  // the source bag brings a cancel flag of its own
  };
  const std::vector<Row> rows{{"real", true, false, false},
                              {"real, failing", true, true, false},
                              {"real, with the caller's cancel flag", true, false, true},
                              {"virtual", false, false, false}};
  // The bag stores the address of this flag, so it is declared outside the loop to outlive the
  // operations built from it. The checks compare addresses, which tells whose flag the strategy
  // took.
  bool volatile callerFlag = false;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Fakes::ScopedFakeBootRestore bracket;
    OperationsTesting::RecordingObserver observer;
    Fdisk::Stage& stage = row.real ? static_cast<Fdisk::Stage&>(*real_) : static_cast<Fdisk::Stage&>(*planning);
    Bag bag = CopyBag({0}, {1});
    // CopyBag names the real stage's computer in the outer bag and in the source bag inside it.
    // Both have to be pointed at the planning computer, or the two sides would belong to different
    // computers.
    if (!row.real) {
      Bag source = Side({0});
      Fdisk::SetComputerVars(source, *planning->GetLocalComputerImpl().Lock());
      Fdisk::SetComputerVars(bag, *planning->GetLocalComputerImpl().Lock());
      (void)bag.Set(Fdisk::OperationKeys::Source, source);
    }
    if (row.ownFlag) {
      Bag source = bag.Get(Fdisk::OperationKeys::Source);
      (void)source.Set(Fdisk::OperationKeys::CancelFlag, &callerFlag);
      (void)bag.Set(Fdisk::OperationKeys::Source, source);
    }
    const std::unique_ptr<Ops::CopyDiskImpl> copy = Build(bag, stage, &observer);
    ASSERT_TRUE(copy);
    Ops::CopyDiskImpl::Strategy& strategy = copy->GetStrategy();
    EXPECT_TRUE(strategy.GetParameters().Get(Fdisk::HeaderKeys::kIsCopyDiskOperation));
    EXPECT_EQ(strategy.GetSource().Has(Fdisk::OperationKeys::CancelFlag), row.real);
    if (row.real)
      EXPECT_EQ(strategy.GetSource().Get(Fdisk::OperationKeys::CancelFlag),
                row.ownFlag ? &callerFlag : copy->GetCancelFlag());
    // The strategy refers back to the operation that owns it, which is why it is reached through
    // `copy` and must not outlive it.
    EXPECT_EQ(strategy.GetOperation(), copy.get());
    EXPECT_NE(strategy.GetFactory(), nullptr);
    std::vector<std::string> seen;
    // Starts with a value other than the expected 1, so the check below also fails if the script
    // did not run at all.
    size_t eventsSeen = 99;
    // Takes its picture of the bracket and the events from inside the run, the one place where
    // "recorded but not yet restored" can be seen. It is taken before the throw, so the failing
    // row is checked in the same way.
    Script(*copy, [&](Ops::CopyDiskImpl::Strategy&) {
      seen = bracket.log.calls;
      eventsSeen = observer.events.size();
      if (row.fails)
        throw Fdisk::Error(COMMON_LINE_TAG, kNotEnoughSpace, Common::Msg(1007));
    });
    const Common::Error done = copy->Run();
    if (row.fails) {
      // The script's exception does not leave Run but comes back as the returned error, with the
      // copy's own failure placed over it.
      EXPECT_EQ(Chain(done), (std::vector<uint32_t>{kCopyDiskFailed, kNotEnoughSpace}));
    } else {
      EXPECT_EQ(done.Code(), 0u) << Fdisk::Log::ErrorToString(done);
    }
    if (row.real) {
      EXPECT_EQ(seen, (std::vector<std::string>{"create", "record"}));
      EXPECT_EQ(eventsSeen, 1u);
      EXPECT_EQ(bracket.log.calls, (std::vector<std::string>{"create", "record", "restore", "destroy"}));
      ASSERT_EQ(observer.events.size(), 1u);
      EXPECT_EQ(observer.events[0].first, 6u);
    } else {
      EXPECT_TRUE(bracket.log.calls.empty());
      EXPECT_TRUE(observer.events.empty());
    }
    // The scripted case made no copies, so both results have to be empty, also after a run that
    // succeeded.
    EXPECT_TRUE(copy->GetCopyList().empty());
    EXPECT_TRUE(copy->GetCopiedObjects().empty());
  }
  EXPECT_EQ(Shas(), shas);
}

// The log texts name a group before devices, one disk before devices, and
// the devices of "DeviceHandleList" before the disks of "DiskHandleList".
TEST_F(CopyDiskOperation, TheLogTextsNameWhatEachSideSelects) {
  Image("a.img", "dos", "start=2048, size=8192, type=83\n");
  Image("b.img", "dos", "start=2048, size=8192, type=83\n");
  Image("c.img", "dos", "");
  Open();
  const std::vector<ObjectHandle> disks = Disks();
  ObjectHandle group;
  for (const auto& entry : local_->GetPortionGroups()) {
    const auto strong = entry.second.Lock();
    // Takes the first group that is still alive. Which one it is does not matter, since the texts
    // show just its number.
    if (strong && !group.IsValid()) group = strong->GetHandle();
  }
  ASSERT_TRUE(group.IsValid());
  auto id = [](const ObjectHandle& handle) { return std::to_string(handle.GetNumber()); };
  struct Naming {
    bool group;
    bool disk;
    std::vector<size_t> diskList;
    std::vector<size_t> deviceList;
  };
  struct Row {
    const char* what;
    Naming source;
    Naming target;
    std::string middle;
  };
  // The third row's target has none of the handle keys, so its text has no "to" part, although
  // Side has put a DiskID into that bag: the texts are expected to go by the handles. In the last
  // row disk 0 stands in both lists but is named once, and the devices keep the order of their
  // list, 1 before 0.
  const std::vector<Row> rows{
      {"one disk each", {false, true, {}, {}}, {false, true, {}, {}},
       " from device " + id(disks[0]) + " to device " + id(disks[2])},
      {"two source disks by list", {false, false, {0, 1}, {}}, {false, true, {}, {}},
       " from device " + id(disks[0]) + "," + id(disks[1]) + " to device " + id(disks[2])},
      {"a group before a disk", {true, true, {}, {}}, {false, false, {}, {}},
       " from group " + id(group)},
      {"devices before disks", {false, false, {0}, {1, 0}}, {true, false, {}, {}},
       " from device " + id(disks[1]) + "," + id(disks[0]) + " to group " + id(group)},
  };
  // Takes the bag by value and returns the extended one. A list without elements is not stored, so
  // its key is missing from the bag and not present with an empty list.
  auto named = [&](Bag bag, const Naming& n, size_t disk) {
    if (n.group) (void)bag.Set(Fdisk::EngineKeys::GroupHandle, group);
    if (n.disk) (void)bag.Set(Fdisk::EngineKeys::DiskHandle, disks[disk]);
    Fdisk::EngineKeys::HandleList list;
    for (size_t i : n.diskList) list.push_back(disks[i]);
    if (!list.empty()) (void)bag.Set(Fdisk::EngineKeys::DiskHandleList, list);
    list.clear();
    for (size_t i : n.deviceList) list.push_back(disks[i]);
    if (!list.empty()) (void)bag.Set(Fdisk::EngineKeys::DeviceHandleList, list);
    return bag;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Bag bag = named(Side({2}), row.target, 2);
    (void)bag.Set(Fdisk::OperationKeys::Source, named(Side({0}), row.source, 0));
    const std::unique_ptr<Ops::CopyDiskImpl> copy = Build(bag, *real_);
    ASSERT_TRUE(copy);
    const std::string text = "The copy disk operation" + row.middle;
    EXPECT_EQ(copy->GetStartedText(), Wide(text + " started"));
    EXPECT_EQ(copy->GetCompletedText(), Wide(text + " completed"));
    EXPECT_EQ(copy->GetFailedText(), Wide(text + " failed"));
  }
}

// The groups of the target disks come first, each once, ordered by where
// their first portion stands among the portions that follow them, which
// are those groups' members.
TEST_F(CopyDiskOperation, TargetGroupObjectsAreTheTargetDisksGroupsThenTheirPortions) {
  Image("src.img", "dos", "start=2048, size=8192, type=83\n");
  Image("one.img", "dos", "start=2048, size=4096, type=83\nstart=8192, size=4096, type=83\n");
  Image("two.img", "gpt-sgdisk", "-n 1:2048:+2M -t 1:8300");
  Open();
  const std::vector<ObjectHandle> disks = Disks();
  struct Row {
    const char* what;
    std::vector<size_t> target;
  };
  // The last row names the same disks the other way round and is held to the same rule, so the
  // order of the result has to come from the portions and not from the order of the request.
  const std::vector<Row> rows{{"one target disk", {1}}, {"two target disks", {1, 2}}, {"in the other order", {2, 1}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The expected groups and members are gathered from the computer's model, independently of the
    // operation: a group belongs here when at least one of the target disks is among its devices.
    std::set<ObjectHandle> groups;
    std::set<ObjectHandle> members;
    for (const auto& entry : local_->GetPortionGroups()) {
      const auto group = entry.second.Lock();
      ASSERT_TRUE(group);
      bool holds = false;
      for (size_t i : row.target)
        holds = holds || group->GetDevices().count(Fdisk::Registry::ToInternalID(disks[i])) != 0;
      if (!holds) continue;
      groups.insert(group->GetHandle());
      for (const auto& member : group->GetPortions()) members.insert(Fdisk::Registry::ToObjectHandle(member.first));
    }
    // With these images each target disk is in one group of its own. If that changed, the split
    // into groups and portions below would be tested on less than it seems.
    ASSERT_EQ(groups.size(), row.target.size());
    const std::unique_ptr<Ops::CopyDiskImpl> copy = Build(CopyBag({0}, row.target), *real_);
    ASSERT_TRUE(copy);
    const std::list<ObjectHandle> listed = copy->GetTargetGroupObjects();
    // Together with the two set comparisons this shows that nothing is listed twice: a duplicate
    // would shrink one of the sets below the number of handles it was made from.
    ASSERT_EQ(listed.size(), groups.size() + members.size());
    const std::vector<ObjectHandle> all(listed.begin(), listed.end());
    const std::vector<ObjectHandle> head(all.begin(), all.begin() + groups.size());
    const std::vector<ObjectHandle> tail(all.begin() + groups.size(), all.end());
    EXPECT_EQ(std::set<ObjectHandle>(head.begin(), head.end()), groups);
    EXPECT_EQ(std::set<ObjectHandle>(tail.begin(), tail.end()), members);
    // Each group stands where its first member does among the portions.
    std::vector<size_t> firsts;
    for (const ObjectHandle& handle : head) {
      const auto group = local_->FindPortionGroup(handle).Lock();
      ASSERT_TRUE(group);
      // Looks for the first portion in the tail that belongs to this group. With a tail of a1, a2,
      // b1 the group of a gets 0 and that of b gets 2, so a has to come before b. A group without
      // a member there would get tail.size().
      size_t at = 0;
      while (at < tail.size() && group->GetPortions().count(Fdisk::Registry::ToInternalID(tail[at])) == 0) ++at;
      firsts.push_back(at);
    }
    EXPECT_TRUE(std::is_sorted(firsts.begin(), firsts.end()));
  }
}

// The estimate: 2 for a source without partitions; otherwise twice (1 plus
// each partition's milliseconds at the speed measured for it). Volumes
// without a file system here count whole.
TEST_F(CopyDiskOperation, TheEstimateCountsWhatThePartitionsHold) {
  Image("src.img", "dos", "start=2048, size=8192, type=83\nstart=20480, size=16384, type=83\n");
  Image("empty.img", "dos", "");
  Open();
  // Source and target are swapped here: the disk without partitions is the source, so the sum over
  // partitions is empty and twice the leading 1 remains.
  const std::unique_ptr<Ops::CopyDiskImpl> empty = Build(CopyBag({1}, {0}), *real_);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->GetEstimate(), 2u);

  const std::unique_ptr<Ops::CopyDiskImpl> copy = Build(CopyBag({0}, {1}), *real_);
  ASSERT_TRUE(copy);
  // Has to be asked for before the loop below, which reads the speeds this call measured. A speed
  // measured anew could differ and give another sum.
  const uint64_t estimate = copy->GetEstimate();
  uint64_t total = 1;
  size_t counted = 0;
  for (const Ops::PortionEntry& entry : Ops::ListSideEntries(copy->GetStrategy(), Ops::kSourceSide)) {
    const auto portion = local_->FindPortion(entry.portion).Lock();
    ASSERT_TRUE(portion);
    const uint64_t rate = portion->GetReadSpeed(false);  // kept since the estimate measured it
    // The rate is a divisor in the next step.
    ASSERT_NE(rate, 0u);
    // Sectors times 512 give bytes, and times 1000 over bytes per second gives milliseconds,
    // rounded down for each partition before adding. At 1048576 bytes per second the two
    // partitions would take 4000 and 8000, so the total would be 12001 and the estimate 24002.
    total += entry.spaces.front().size * 1000 * 512 / rate;
    ++counted;
  }
  // Makes sure both partitions went into the sum, since an empty list would leave the total at 1.
  EXPECT_EQ(counted, 2u);
  EXPECT_EQ(estimate, 2 * total);
}

// Clearing a target disk clears every group it is in: a target that shares
// a dynamic-disk group with a source disk is refused by the check (also in
// analysis mode) and by a run before anything is cleared; disks of
// separate groups pass.
TEST_F(CopyDiskOperation, ATargetSharingAGroupWithASourceDiskIsRefused) {
  Image("a.img", "dos", "start=2048, size=8192, type=83\n");
  Image("b.img", "dos", "");
  Image("c.img", "dos", "");
  Open();
  const std::vector<std::string> shas = Shas();
  // One dynamic-disk group over the first two disks.
  std::unique_ptr<Fakes::FakeLdmDriver> driver(new Fakes::FakeLdmDriver());
  uint32_t index = 0;
  for (const auto& entry : local_->GetDevices()) {
    // Stops at the third device, so the first two get a volume and the third stays outside the
    // shared group.
    if (index++ == 2) break;
    const uint32_t device = entry.first.GetNumber();
    driver->AddGroupVolume(device, Ops::GetRawPortionId(*local_, device), 40000, 1024, Common::Guid(), 1);
  }
  driver->SetComputer(local_->GetWeakSelf());
  // Read before the driver is handed over, because the pointer is empty after the move.
  const uint32_t driverId = driver->GetId().GetNumber();
  local_->GetDirector().AddDriver(driverId, std::move(driver));
  // The groups are worked out again with the new driver taking part. The disk handles are fetched
  // after this, so they belong to the refreshed computer.
  local_->RefreshLocked(nullptr);
  const std::vector<ObjectHandle> disks = Disks();
  bool spanning = false;
  for (const auto& entry : local_->GetPortionGroups()) {
    const auto group = entry.second.Lock();
    spanning = spanning || (group && group->GetDevices().count(Fdisk::Registry::ToInternalID(disks[0])) != 0 &&
                            group->GetDevices().count(Fdisk::Registry::ToInternalID(disks[1])) != 0);
  }
  // Checks the setup itself: without a group over both disks the rows below would be testing two
  // unrelated disks.
  ASSERT_TRUE(spanning);
  struct Row {
    const char* what;
    std::vector<size_t> target;
    bool analysis;
    uint32_t code;
  };
  // Source and target are different disks in every row, so a refusal can come only from the group
  // they share.
  const std::vector<Row> rows{
      {"grouped with the source", {1}, false, kInvalidParameter},
      {"grouped with the source, analysis", {1}, true, kInvalidParameter},
      {"a disk of no shared group", {2}, false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Bag bag = CopyBag({0}, row.target);
    if (row.analysis) {
      Fdisk::AnalyzeRequest request;
      request.name = "AnalysisSize";
      (void)bag.Set(Fdisk::OperationKeys::AnalyzeRequestList, std::set<Fdisk::AnalyzeRequest>{request});
    }
    const std::unique_ptr<Ops::CopyDiskImpl> copy = Build(bag, *real_);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->CheckParameters(bag).Code(), row.code);
    EXPECT_FALSE(row.code != 0 && bag.Has(Fdisk::OperationKeys::AnalyzeResult));
    // The step that compares the sides gives the same code when called directly, which ties the
    // check's answer to it and not to some other condition.
    EXPECT_EQ(Ops::CheckSidesApart(copy->GetStrategy()).Code(), row.code);
  }
  Fakes::ScopedFakeBootRestore bracket;
  const std::unique_ptr<Ops::CopyDiskImpl> copy = Build(CopyBag({0}, {1}), *real_);
  bool cleared = false;
  Script(*copy, [&](Ops::CopyDiskImpl::Strategy& strategy) {
    Ops::ClearTargetDisks(strategy);
    cleared = true;
  });
  // The script calls the same clearing step as a regular run would, and the refusal has to come
  // out of it before it returns, leaving `cleared` false.
  EXPECT_EQ(Chain(copy->Run()), (std::vector<uint32_t>{kCopyDiskFailed, kInvalidParameter}));
  EXPECT_FALSE(cleared);
  EXPECT_EQ(Shas(), shas);
}

}  // namespace
