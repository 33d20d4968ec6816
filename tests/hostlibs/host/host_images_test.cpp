// corvane_host and corvane-inspect over images the real tools made (sfdisk,
// mkfs.fat, mkfs.exfat): looking at a disk and a dry run change no byte of
// it (sha256, fsck.fat, fsck.exfat), a commit over a whole-disk exFAT leaves
// it clean, and faults that once reached the disk, as rows of a table
// (sfdisk, parted and the file-system checkers judging the image; python
// reading the host's JSON and packets).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/power_control.h"
#include "tests/support/process.h"

namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;

constexpr uint64_t kImageBytes = 64ull << 20;

// The dos layout with an extended partition: [14336, 114336) holds its EBR at
// 14336 and one logical at 16384.
constexpr uint64_t kContainerStart = 14336;
constexpr uint64_t kContainerEnd = 14336 + 100000;
const char kExtendedScript[] =
    "label: dos\n"
    "start=2048, size=10000, type=83\n"
    "start=14336, size=100000, type=5\n"
    "start=16384, size=10000, type=83\n";

// "free K start size" for each free space of every disk of `view --json`.
const char kViewFree[] =
    "import json, sys\n"
    "for d in json.load(sys.stdin)['disks']:\n"
    "    for f in d['free']:\n"
    "        print('free', f['free'], f['start'], f['size'])\n";

// "number start size type" of every partition of `sfdisk --json`, the number
// read from the end of the node name.
const char kSfdiskEntries[] =
    "import json, re, sys\n"
    "for p in json.load(sys.stdin)['partitiontable'].get('partitions', []):\n"
    "    print(re.search(r'(\\d+)$', p['node']).group(1), p['start'], p['size'], p['type'])\n";

// Builds the next request of an analysed create from the packets of the
// step before (argv: step, packet read, request written):
//   analyse: the Apply request of a dry create-volume, its context without
//     "Primary", and an analysis asking for the placement and the kind;
//   apply:   the Analyse reply's context with the view of the Analyse
//     request (argv[4]), asking for a primary partition when the analysis
//     answered that one can be made there, as a host does; prints the
//     placement it answered, "start size" in sectors of 512 bytes;
//   perform: the view of the Apply reply.
const char kAnalysedCreate[] =
    "import sys, xml.etree.ElementTree as ET\n"
    "step, src, out = sys.argv[1], sys.argv[2], sys.argv[3]\n"
    "def write(routine, parts):\n"
    "    root = ET.Element('XML_SERIALIZER')\n"
    "    r = ET.SubElement(root, 'request_DiskManagerEx_' + routine)\n"
    "    r.extend(parts)\n"
    "    ET.ElementTree(root).write(out, encoding='unicode')\n"
    "def unset(name):\n"
    "    return '<%s><optional><is_init>0</is_init></optional></%s>' % (name, name)\n"
    "op = '<OperationCode>OPERATION_CREATE_VOLUME</OperationCode>'\n"
    "if step == 'analyse':\n"
    "    r = ET.parse(src).getroot().find('request_DiskManagerEx_Apply')\n"
    "    context = r.find('context')\n"
    "    primary = context.find('Context/impl/Primary/optional')\n"
    "    primary.clear()\n"
    "    ET.SubElement(primary, 'is_init').text = '0'\n"
    "    analysis = ET.fromstring('<analysis><Analysis><operationCode>' + op + '</operationCode><impl><Opcode>' + op +\n"
    "        '</Opcode>' + ''.join(unset(n) for n in ['PossibleLetters', 'PossibleFilesystemTypes',\n"
    "        'PossibleBlockSizes', 'FileSystemSizeLimit']) +\n"
    "        '<PossibleSpace><optional><is_init>1</is_init><value><vector /></value></optional></PossibleSpace>' +\n"
    "        ''.join(unset(n) for n in ['PossibleTargetSpaces', 'IsBoot', 'IsActive']) +\n"
    "        '<IsLogical><optional><is_init>1</is_init><value><set /></value></optional></IsLogical>' +\n"
    "        ''.join(unset(n) for n in ['LabelConstraints', 'BlockStatsInformation', 'VolumeSizeRestrictions',\n"
    "        'FileSystemsInformation', 'SpacePerINodeRestrictions']) + '</impl></Analysis></analysis>')\n"
    "    write('Analyse', [r.find('view'), context, analysis])\n"
    "elif step == 'apply':\n"
    "    view = ET.parse(sys.argv[4]).getroot().find('request_DiskManagerEx_Analyse/view')\n"
    "    reply = ET.parse(src).getroot().find('reply_DiskManagerEx_Analyse')\n"
    "    spaces = reply.findall('analysis/Analysis/impl/PossibleSpace/optional/value/vector/item')\n"
    "    for space in spaces:\n"
    "        print(int(space.find('Start').text) // 512, int(space.find('Size').text) // 512)\n"
    "    kinds = reply.find('analysis/Analysis/impl/IsLogical')\n"
    "    context = reply.find('context')\n"
    "    if 'CAN_BE_FALSE' in ''.join(kinds.itertext()):\n"
    "        primary = context.find('Context/impl/Primary/optional')\n"
    "        primary.clear()\n"
    "        ET.SubElement(primary, 'is_init').text = '1'\n"
    "        ET.SubElement(primary, 'value').text = '1'\n"
    "    write('Apply', [view, context])\n"
    "else:\n"
    "    write('Perform', [ET.parse(src).getroot().find('reply_DiskManagerEx_Apply/view')])\n";

struct Space {
  uint64_t index;
  uint64_t start;
  uint64_t size;
};

struct Entry {
  uint64_t number;
  uint64_t start;
  uint64_t size;
  std::string type;
};

// The helpers are public: the rows of the tables below call them.
class HostImages : public TestSupport::PowerControlTest {
 protected:
  void SetUp() override {
    PowerControlTest::SetUp();
    // A commit that asked for a restart or a power-off would only be recorded.
    UseProgram("CORVANE_REBOOT_PROGRAM", recorder_);
    UseProgram("CORVANE_POWEROFF_PROGRAM", recorder_);
  }

 public:
  std::string PathOf(const std::string& name) const { return dir_ / name; }
  // A zero-filled sparse image.
  std::string NewImage(const std::string& name) {
    const std::string path = PathOf(name);
    const RunResult made = RunProgram({"truncate", "-s", std::to_string(kImageBytes), path});
    EXPECT_EQ(made.status, 0) << made.err;
    return path;
  }
  std::string Sfdisk(const std::string& name, const std::string& script) {
    const std::string path = NewImage(name);
    const RunResult laid = RunProgram({"sfdisk", "-q", "--no-reread", path}, script);
    EXPECT_EQ(laid.status, 0) << laid.err;
    return path;
  }
  // A file system over the whole image, no partition table.
  std::string Mkfs(const std::string& name, std::vector<std::string> argv) {
    const std::string path = NewImage(name);
    argv.push_back(path);
    const RunResult made = RunProgram(argv, "");
    EXPECT_EQ(made.status, 0) << argv[0] << ": " << made.err;
    return path;
  }

  static RunResult Host(const std::string& image, std::vector<std::string> args) {
    args.insert(args.begin(), {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", image});
    return RunProgram(args);
  }
  static std::string Sha256(const std::string& path) { return RunProgram({"sha256sum", path}).out.substr(0, 64); }

  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  static std::vector<Space> FreeSpaces(const std::string& image) {
    const RunResult view = Host(image, {"view", "--json"});
    EXPECT_EQ(view.status, 0) << view.err;
    const RunResult listed = RunProgram({"python3", "-c", kViewFree}, view.out);
    EXPECT_EQ(listed.status, 0) << view.out << listed.err;
    std::vector<Space> spaces;
    for (const std::string& line : Lines(listed.out)) {
      std::istringstream in(line);
      std::string word;
      Space s{};
      if (in >> word >> s.index >> s.start >> s.size) spaces.push_back(s);
    }
    return spaces;
  }
  static std::vector<Entry> SfdiskEntries(const std::string& image) {
    const RunResult json = RunProgram({"sfdisk", "--json", image});
    EXPECT_EQ(json.status, 0) << json.err;
    const RunResult listed = RunProgram({"python3", "-c", kSfdiskEntries}, json.out);
    EXPECT_EQ(listed.status, 0) << listed.err;
    std::vector<Entry> entries;
    for (const std::string& line : Lines(listed.out)) {
      std::istringstream in(line);
      Entry e{};
      if (in >> e.number >> e.start >> e.size >> e.type) entries.push_back(e);
    }
    return entries;
  }
  // A create on a free space of the extended layout, found again in the
  // view by `pick`, is a logical inside the container or a refusal that
  // changes nothing.
  void CreateOnContainerSpace(const std::string& image, const std::function<bool(const Space&)>& pick,
                              const std::vector<std::string>& extra) {
    const std::vector<Space> spaces = FreeSpaces(image);
    const Space* chosen = nullptr;
    for (const Space& s : spaces)
      if (chosen == nullptr && pick(s)) chosen = &s;
    ASSERT_NE(chosen, nullptr) << "no such free space in the view";
    const std::string sha = Sha256(image);
    std::vector<std::string> args{"create-volume", "--disk", "0", "--free", std::to_string(chosen->index)};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("--commit");
    const RunResult r = Host(image, args);
    if (r.status != 0) {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(Sha256(image), sha) << "a refused create writes nothing";
    }
    ExpectContainerKept(image);
  }

  // Primaries outside [kContainerStart, kContainerEnd), logicals inside it,
  // parted reading the table without complaint, sfdisk finding no error.
  void ExpectContainerKept(const std::string& image) {
    for (const Entry& e : SfdiskEntries(image)) {
      const bool inside = e.start >= kContainerStart && e.start + e.size <= kContainerEnd;
      const bool outside = e.start + e.size <= kContainerStart || e.start >= kContainerEnd;
      if (e.number >= 5) {
        EXPECT_TRUE(inside) << "logical " << e.number << " at " << e.start << "+" << e.size;
      } else if (e.type != "5") {
        EXPECT_TRUE(outside) << "primary " << e.number << " at " << e.start << "+" << e.size
                             << " overlaps the extended container";
      }
    }
    const RunResult parted = RunProgram({"parted", "-s", "-m", image, "unit", "s", "print"});
    EXPECT_EQ(parted.status, 0) << parted.out << parted.err;
    EXPECT_EQ(parted.err.find("overlapping"), std::string::npos) << parted.err;
    EXPECT_EQ(parted.err.find("Warning"), std::string::npos) << parted.err;
    EXPECT_EQ(parted.err.find("Error"), std::string::npos) << parted.err;
    const RunResult verified = RunProgram({"sfdisk", "--verify", image});
    EXPECT_NE(verified.out.find("No errors detected."), std::string::npos) << verified.out << verified.err;
  }
};

// ---- Looking and dry runs ----

struct ImageCase {
  const char* name;
  std::function<std::string(HostImages&)> make;
  // The checker of a whole-disk file system, run with -n.
  const char* fsck;
  // A raw disk's free space is refused by Apply ("Free space cannot be
  // found"), with the images writable as well, and so is a partition over a
  // whole-disk file system.
  bool dryRunCreates;
  // A whole-disk file system the engine reads: the view shows it filling
  // the disk and no free space.
  const char* wholeDisk = nullptr;
};

class HostImagesLooking : public HostImages, public ::testing::WithParamInterface<ImageCase> {};

void PrintTo(const ImageCase& c, std::ostream* out) { *out << c.name; }

const ImageCase kImages[] = {
    {"dos", [](HostImages& r) { return r.Sfdisk("dos.img", "label: dos\nstart=2048, size=32768, type=83\n"); },
     nullptr, true},
    {"gpt",
     [](HostImages& r) {
       return r.Sfdisk("gpt.img",
                              "label: gpt\nstart=2048, size=32768, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n");
     },
     nullptr, true},
    {"dos_logicals", [](HostImages& r) { return r.Sfdisk("logicals.img", kExtendedScript); }, nullptr,
     true},
    {"fat12", [](HostImages& r) { return r.Mkfs("fat12.img", {"mkfs.fat", "-F", "12", "--invariant"}); },
     "fsck.fat", false, "vfat (FAT12)"},
    {"fat16", [](HostImages& r) { return r.Mkfs("fat16.img", {"mkfs.fat", "-F", "16", "--invariant"}); },
     "fsck.fat", false, "vfat (FAT16)"},
    {"fat32", [](HostImages& r) { return r.Mkfs("fat32.img", {"mkfs.fat", "-F", "32", "--invariant"}); },
     "fsck.fat", false, "vfat (FAT32)"},
    {"exfat", [](HostImages& r) { return r.Mkfs("exfat.img", {"mkfs.exfat"}); }, "fsck.exfat", false},
    {"empty", [](HostImages& r) { return r.NewImage("empty.img"); }, nullptr, false},
};

TEST_P(HostImagesLooking, ViewDryRunAndInspectChangeNoByte) {
  const ImageCase& c = GetParam();
  const std::string image = c.make(*this);
  const std::string sha = Sha256(image);

  const RunResult text = Host(image, {"view"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("disk 0: "), std::string::npos) << text.out;
  EXPECT_EQ(Sha256(image), sha) << "view";

  const std::vector<Space> spaces = FreeSpaces(image);
  EXPECT_EQ(Sha256(image), sha) << "view --json";
  if (c.wholeDisk != nullptr) {
    EXPECT_TRUE(spaces.empty()) << "a whole-disk file system leaves no room";
    EXPECT_NE(text.out.find(c.wholeDisk), std::string::npos) << text.out;
    const RunResult queued = Host(image, {"create-volume", "--disk", "0", "--free", "0"});
    EXPECT_EQ(queued.status, 1) << queued.out << queued.err;
    EXPECT_NE(queued.err.find("has no free space 0"), std::string::npos) << queued.err;
  } else {
    ASSERT_FALSE(spaces.empty()) << "every other image of the table has room";
    // The largest free space: the one a user would fill.
    Space largest = spaces.front();
    for (const Space& s : spaces)
      if (s.size > largest.size) largest = s;
    const RunResult queued = Host(image, {"create-volume", "--disk", "0", "--free", std::to_string(largest.index)});
    if (c.dryRunCreates) {
      EXPECT_EQ(queued.status, 0) << queued.out << queued.err;
      EXPECT_NE(queued.err.find("nothing was written"), std::string::npos) << queued.err;
    } else {
      EXPECT_EQ(queued.status, 1) << queued.out << queued.err;
    }
  }
  EXPECT_EQ(Sha256(image), sha) << "create-volume without --commit";

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{CORVANE_TEST_INSPECT, image},
        std::vector<std::string>{CORVANE_TEST_INSPECT, "--json", image}}) {
    const RunResult inspected = RunProgram(args);
    EXPECT_EQ(inspected.status, 0) << inspected.err;
    EXPECT_EQ(Sha256(image), sha) << args[1];
  }
  if (c.fsck != nullptr) {
    const RunResult checked = RunProgram({c.fsck, "-n", image}, "");
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Images, HostImagesLooking, ::testing::ValuesIn(kImages),
                         [](const ::testing::TestParamInfo<ImageCase>& info) { return std::string(info.param.name); });

// The exFAT boot sector reads as an empty dos table, so the view offers its
// whole disk as free space; a table written there would break the boot
// region's checksum and put a partition inside the volume.
TEST_F(HostImages, ACommitOverAWholeDiskExfatLeavesItCleanOrIsRefused) {
  const std::string image = Mkfs("exfat.img", {"mkfs.exfat"});
  const std::string sha = Sha256(image);
  const std::vector<Space> spaces = FreeSpaces(image);
  ASSERT_FALSE(spaces.empty());
  const RunResult committed = Host(image, {"create-volume", "--disk", "0", "--free", "0", "--commit"});
  if (committed.status != 0) {
    EXPECT_EQ(committed.status, 1) << committed.err;
    EXPECT_EQ(Sha256(image), sha) << "a refused commit writes nothing";
  }
  const RunResult checked = RunProgram({"fsck.exfat", "-n", image}, "");
  EXPECT_EQ(checked.status, 0) << committed.err << checked.out << checked.err;
}

// A dos disk with signature 0 is one the engine signs as soon as it loads:
// the host serves it read-only to every run without --commit, so only a
// run with --commit gives it the signature.
TEST_F(HostImages, OnlyARunWithCommitMayWriteTheImage) {
  const std::string image = Sfdisk("unsigned.img", "label: dos\nlabel-id: 0x00000000\nstart=2048, size=8192, type=83\n");
  const std::string sha = Sha256(image);
  const auto diskId = [&image]() { return RunProgram({"sfdisk", "--disk-id", image}).out.substr(0, 10); };
  // The GetView request the view sends, for the calls below.
  const std::string packets = PathOf("packets");
  std::filesystem::create_directories(packets);
  const std::string request = packets + "/00-request.xml";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--packets", packets, "view"},
        std::vector<std::string>{"call", "DiskManagerEx", "GetView", "--request", request},
        std::vector<std::string>{"create-volume", "--disk", "0", "--free", "1"}}) {
    const RunResult r = Host(image, args);
    EXPECT_EQ(r.status, 0) << args[2] << ": " << r.err;
    EXPECT_EQ(Sha256(image), sha) << args[2];
  }
  EXPECT_EQ(diskId(), "0x00000000");
  const RunResult called = Host(image, {"call", "DiskManagerEx", "GetView", "--request", request, "--commit"});
  EXPECT_EQ(called.status, 0) << called.err;
  EXPECT_NE(diskId(), "0x00000000") << "signed by the run that may write";
  const RunResult verified = RunProgram({"sfdisk", "--verify", image});
  EXPECT_NE(verified.out.find("No errors detected."), std::string::npos) << verified.out << verified.err;
}

// ---- Faults that reached the disk ----

struct FaultCase {
  const char* name;
  std::function<void(HostImages&)> run;
};

class HostImagesFaults : public HostImages, public ::testing::WithParamInterface<FaultCase> {};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

const FaultCase kFaults[] = {
    // The host asks for a primary while a slot is left; inside the
    // container only a logical may stand.
    {"no_primary_inside_the_extended_partition",
     [](HostImages& rig) {
       const std::string image = rig.Sfdisk("extended.img", kExtendedScript);
       // Between the EBR and the first logical: no partition may stand
       // there, so the view offers no room.
       for (const Space& s : HostImages::FreeSpaces(image))
         EXPECT_FALSE(s.start > kContainerStart && s.start < 16384) << "room offered at " << s.start;
       // After the logical, inside the container.
       rig.CreateOnContainerSpace(
           image, [](const Space& s) { return s.start >= 16384 + 10000 && s.start < kContainerEnd; },
           {"--size", "20000"});
     }},
    // The whole-disk exFAT's boot sector reads as a table with signature 0;
    // neither the host's own images nor a writable manifest of the caller's
    // let the view give it one.
    {"view_of_a_whole_disk_exfat_writes_nothing",
     [](HostImages& rig) {
       const std::string image = rig.Mkfs("exfat.img", {"mkfs.exfat"});
       const std::string sha = HostImages::Sha256(image);
       const RunResult viewed = HostImages::Host(image, {"view"});
       EXPECT_EQ(viewed.status, 0) << viewed.err;
       EXPECT_EQ(HostImages::Sha256(image), sha) << "view --image";

       const std::string manifest = rig.PathOf("writable.manifest");
       std::ofstream(manifest) << image << " 512\n";
       TestSupport::EnvGuard restore("HALLORN_MANIFEST");
       setenv("HALLORN_MANIFEST", manifest.c_str(), 1);
       const RunResult direct = RunProgram({CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "view"});
       EXPECT_EQ(direct.status, 0) << direct.err;
       EXPECT_NE(direct.out.find("\nlabel: dos, identifier: 0x"), std::string::npos) << direct.out;
       EXPECT_EQ(HostImages::Sha256(image), sha) << "view over a writable manifest";
       const RunResult checked = RunProgram({"fsck.exfat", "-n", image}, "");
       EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
     }},
    // An analysed create of a bare volume on dos in the free space after the
    // logical partition, inside the extended one: the host asks for the kind
    // the analysis offers, and the commit makes the partition the analysis
    // placed, a logical one.
    {"an_analysed_create_makes_what_the_analysis_answered",
     [](HostImages& rig) {
       const std::string image =
           rig.Sfdisk("analysed.img", "label: dos\nstart=2048, size=4096, type=83\nstart=8192, size=100000, type=5\n"
                                      "start=10240, size=4096, type=83\n");
       const std::vector<Entry> before = HostImages::SfdiskEntries(image);
       std::string space;
       for (const Space& s : HostImages::FreeSpaces(image))
         if (s.start == 14336) space = std::to_string(s.index);
       ASSERT_FALSE(space.empty());
       // Each step's packets in a folder of its own: 00-request.xml, 00-reply.xml, ...
       const auto step = [&rig, &image](const std::string& name, std::vector<std::string> args) {
         const std::string folder = rig.PathOf(name);
         std::filesystem::create_directories(folder);
         args.insert(args.begin(), {"--packets", folder});
         const RunResult r = HostImages::Host(image, args);
         EXPECT_EQ(r.status, 0) << name << ": " << r.err;
         return folder;
       };
       const auto next = [&rig](const std::vector<std::string>& args) {
         std::vector<std::string> argv{"python3", "-c", kAnalysedCreate};
         argv.insert(argv.end(), args.begin(), args.end());
         const RunResult r = RunProgram(argv);
         EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
         return r.out;
       };
       const std::string dry = step("dry", {"create-volume", "--disk", "0", "--free", space});
       const std::string analyse = rig.PathOf("analyse.xml");
       next({"analyse", dry + "/01-request.xml", analyse});
       const std::string analysed = step("analysed", {"call", "DiskManagerEx", "Analyse", "--request", analyse});
       const std::string apply = rig.PathOf("apply.xml");
       const std::vector<std::string> placed =
           HostImages::Lines(next({"apply", analysed + "/00-reply.xml", apply, analyse}));
       ASSERT_EQ(placed.size(), 1u) << "one placement";
       const std::string applied = step("applied", {"call", "DiskManagerEx", "Apply", "--request", apply});
       const std::string perform = rig.PathOf("perform.xml");
       next({"perform", applied + "/00-reply.xml", perform});
       step("performed", {"call", "DiskManagerEx", "Perform", "--request", perform, "--commit"});

       std::vector<Entry> made;
       std::string listed;
       for (const Entry& e : HostImages::SfdiskEntries(image)) {
         bool old = false;
         for (const Entry& b : before) old = old || (b.number == e.number && b.start == e.start);
         if (old) continue;
         made.push_back(e);
         listed += " " + std::to_string(e.number) + ":" + std::to_string(e.start) + "+" + std::to_string(e.size) +
                   " type " + e.type;
       }
       ASSERT_EQ(made.size(), 1u) << "only the new partition, no container for it; announced " << placed[0]
                                  << ", made" << listed;
       EXPECT_EQ(std::to_string(made[0].start) + " " + std::to_string(made[0].size), placed[0])
           << "partition " << made[0].number << " of type " << made[0].type;
       EXPECT_GE(made[0].number, 5u) << "a logical partition inside the extended one";
       const RunResult parted = RunProgram({"parted", "-s", "-m", image, "unit", "s", "print"}, "");
       EXPECT_EQ(parted.status, 0) << parted.err;
       EXPECT_EQ(parted.err, "");
     }},
};

TEST_P(HostImagesFaults, TheImageStaysSound) { GetParam().run(*this); }

INSTANTIATE_TEST_SUITE_P(Faults, HostImagesFaults, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

}  // namespace
