// corvane_host's commands on volumes of dynamic disks, end to end on
// generated groups: create-volume of each layout on named disks or placed by
// the engine, delete-volume, add-mirror, remove-mirror, break-mirror,
// resize-volume (grow and shrink, with an ext2 file system e2fsck checks)
// and repair-column. Without --commit no image byte changes and the plan is
// printed; with it ldmtool show and the host's own view --json list what the
// answer said. Refused requests name the image and the reason, exit
// non-zero and write nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "tests/hostlibs/host/host_ldm_scenario_images.h"
#include "tests/support/ldm/ldm_scenarios.h"
#include "tests/support/ldm/ldmtool_view.h"
#include "tests/support/process.h"

namespace {

using boost::property_tree::ptree;
using TestSupport::RunProgram;
using TestSupport::RunResult;

using HostLdm::Upper;

// Three dynamic disks of one group: a simple volume on the first and a
// mirror over the first two, the rest free; with `missing` a fourth disk
// and a RAID-5 volume over the first three, whose third disk is gone.
LdmTest::Scenario Group(uint32_t index, uint32_t sectorSize, bool missing = false, uint64_t diskMiB = 8) {
  LdmTest::detail::Builder b(90 + index, "hostops" + std::to_string(index));
  const size_t g = b.AddGroup("CorvHostOps" + std::to_string(index));
  std::vector<size_t> d;
  for (int i = 0; i < (missing ? 4 : 3); ++i) d.push_back(b.AddDisk(g, LdmTest::Table::kMbr, sectorSize));
  for (size_t disk : d) {
    b.D(disk).sectors = (diskMiB << 20) / sectorSize;
    // Where ldmtool looks for the database on disks of 4096-byte sectors.
    b.D(disk).shiftedToc = sectorSize == 4096;
  }
  const uint64_t mib = (1u << 20) / sectorSize;
  if (missing) {
    b.AddVolume(g, LdmTest::Layout::kRaid5, {d[0], d[1], d[2]}, mib);
    b.D(d[2]).present = false;
  } else {
    b.AddVolume(g, LdmTest::Layout::kSimple, {d[0]}, mib);
    b.AddVolume(g, LdmTest::Layout::kMirror, {d[0], d[1]}, mib);
  }
  return b.Take();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string bytes(static_cast<size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
  in.seekg(0);
  in.read(&bytes[0], static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// Every present image's bytes: compared whole, which a digest would only
// stand for, and cheaper than hashing each image twice per command.
struct Contents {
  explicit Contents(const LdmTest::Scenario& s) {
    for (const LdmTest::Disk& d : s.disks)
      if (d.present) images.push_back(ReadFile(d.image));
  }
  bool operator==(const Contents& o) const { return images == o.images; }
  std::vector<std::string> images;
};

RunResult Host(const LdmTest::Scenario& s, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN};
  for (const LdmTest::Disk& d : s.disks) {
    if (!d.present) continue;
    argv.push_back("--image");
    argv.push_back(d.sectorSize == 512 ? d.image : d.image + ":" + std::to_string(d.sectorSize));
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv);
}

ptree ViewJson(const LdmTest::Scenario& s) {
  const RunResult r = Host(s, {"view", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  ptree view;
  std::istringstream in(r.out);
  boost::property_tree::read_json(in, view);
  return view;
}

// The view number of the disk whose image is the scenario's disk `disk`.
std::string ViewDisk(const ptree& view, const LdmTest::Scenario& s, size_t disk) {
  for (const auto& d : view.get_child("disks"))
    if (d.second.get<std::string>("image") == s.disks[disk].image) return d.second.get<std::string>("disk");
  ADD_FAILURE() << "no disk " << s.disks[disk].image << " in the view";
  return "?";
}

// The number the view gives, on the scenario's disk `disk`, to the piece
// that starts `diskStart` sectors into its data area.
std::string ViewPartition(const ptree& view, const LdmTest::Scenario& s, size_t disk, uint64_t diskStart) {
  const uint64_t start = s.disks[disk].logicalStart + diskStart;
  for (const auto& d : view.get_child("disks")) {
    if (d.second.get<std::string>("image") != s.disks[disk].image) continue;
    for (const auto& p : d.second.get_child("partitions"))
      if (p.second.get<uint64_t>("start") == start) return p.second.get<std::string>("number");
  }
  ADD_FAILURE() << "no partition at " << start << " on " << s.disks[disk].image;
  return "?";
}

// The group's volumes as "LAYOUT SECTORS GUID" rows, sorted: from the view,
// and from ldmtool show with its types named as the view names them.
std::vector<std::string> ViewVolumes(const ptree& view) {
  std::vector<std::string> rows;
  for (const auto& g : view.get_child("groups"))
    for (const auto& v : g.second.get_child("volumes"))
      rows.push_back(v.second.get<std::string>("layout") + " " + v.second.get<std::string>("sectors") + " " +
                     v.second.get<std::string>("guid"));
  std::sort(rows.begin(), rows.end());
  return rows;
}

std::string ViewLayout(const std::string& ldmtoolType) {
  if (ldmtoolType == "simple" || ldmtoolType == "spanned") return "LDM_VOL_SPAN";
  if (ldmtoolType == "striped") return "LDM_VOL_STRIPE";
  if (ldmtoolType == "mirrored") return "LDM_VOL_MIRROR";
  if (ldmtoolType == "RAID5") return "LDM_VOL_RAID5";
  return "?" + ldmtoolType;
}

struct LdmtoolVolumes {
  std::string skip;                  // why ldmtool could not be shown the disks
  std::vector<std::string> rows;     // as ViewVolumes
  std::map<std::string, std::string> types;  // by GUID (upper case): ldmtool's type
  std::map<std::string, std::set<std::string>> disks;  // by GUID: the disk names its partitions lie on
};

LdmtoolVolumes ReadWithLdmtool(const LdmTest::Scenario& s) {
  LdmtoolVolumes out;
  const LdmTest::LdmtoolView reader(s);
  if (!reader.Skip().empty()) {
    out.skip = reader.Skip();
    return out;
  }
  const LdmTest::ReaderScan scan = reader.ScanNamed();
  EXPECT_EQ(scan.status, 0) << scan.err;
  LdmTest::ReaderGroup g;
  try {
    g = reader.Group(s.groups[0].guid);
  } catch (const std::exception& e) {
    std::string found;
    for (const std::string& guid : scan.groups) found += " " + guid;
    ADD_FAILURE() << e.what() << "; ldmtool found:" << found;
    return out;
  }
  const uint32_t ss = s.disks[0].sectorSize;
  for (const LdmTest::ReaderVolume& v : g.volumes) {
    const std::string guid = Upper(v.guid);
    out.rows.push_back(ViewLayout(v.type) + " " + std::to_string(v.size * 512 / ss) + " " + guid);
    out.types[guid] = v.type;
    for (const std::string& p : v.partitions) out.disks[guid].insert(g.partitions.at(p).disk);
  }
  std::sort(out.rows.begin(), out.rows.end());
  return out;
}

// The first "on disk: volume ..." line of a committed answer: its layout,
// sectors and GUID, and its pieces as (disk, start, size).
struct Answered {
  std::string layout, guid;
  uint64_t sectors = 0;
  struct Piece {
    std::string disk;
    uint64_t start = 0, size = 0;
  };
  std::vector<Piece> pieces;
};

bool ReadAnswer(const std::string& out, const std::string& prefix, Answered& a, size_t nth = 0) {
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) != 0 || nth-- != 0) continue;
    std::smatch m;
    if (!std::regex_search(line, m, std::regex("layout=(\\S+) sectors=(\\d+)"))) return false;
    a.layout = m[1];
    a.sectors = std::stoull(m[2]);
    if (std::regex_search(line, m, std::regex("guid=(\\S+)"))) a.guid = m[1];
    const std::regex piece("disk (\\d+) partition \\d+ \\(start=(\\d+) size=(\\d+)\\)");
    for (auto it = std::sregex_iterator(line.begin(), line.end(), piece); it != std::sregex_iterator(); ++it)
      a.pieces.push_back({(*it)[1], std::stoull((*it)[2]), std::stoull((*it)[3])});
    return true;
  }
  return false;
}

// Copies a volume's bytes out of the images, piece after piece.
std::string VolumeBytes(const LdmTest::Scenario& s, const ptree& view, const Answered& a) {
  std::string bytes;
  const uint32_t ss = s.disks[0].sectorSize;
  for (const Answered::Piece& p : a.pieces)
    for (const auto& d : view.get_child("disks")) {
      if (d.second.get<std::string>("disk") != p.disk) continue;
      std::ifstream in(d.second.get<std::string>("image"), std::ios::binary);
      in.seekg(static_cast<std::streamoff>(p.start * ss));
      std::string part(p.size * ss, '\0');
      in.read(&part[0], static_cast<std::streamsize>(part.size()));
      bytes += part;
    }
  return bytes;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void Place(const std::string& image, uint64_t offset, const std::string& bytes) {
  std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs the command without --commit (exit 0, the answer opening with
// `prefix`, no image byte changed), then with it (exit 0); false after a
// failure, the two answers in `planned` and `done`.
bool PlanThenCommit(const LdmTest::Scenario& s, const std::vector<std::string>& args, const std::string& prefix,
                    RunResult& planned, RunResult& done) {
  const Contents before(s);
  planned = Host(s, args);
  EXPECT_EQ(planned.status, 0) << planned.err;
  EXPECT_EQ(planned.out.rfind(prefix, 0), 0u) << planned.out;
  EXPECT_NE(planned.err.find("queued only; nothing was written"), std::string::npos) << planned.err;
  EXPECT_TRUE(Contents(s) == before) << "an image changed";
  if (planned.status != 0) return false;
  std::vector<std::string> commit = args;
  commit.push_back("--commit");
  done = Host(s, commit);
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_NE(done.out.find("committed\n"), std::string::npos) << done.out;
  return done.status == 0;
}

struct Case {
  const char* what;
  // The command's arguments; "D0".."D2" stand for the view numbers of the
  // scenario's disks, "S" for the simple volume's number on its disk, "M0"
  // and "M1" for the mirror's on each of its disks.
  std::vector<std::string> args;
  const char* answerPrefix;  // the planned answer's first line opens with it
  const char* layout;        // the answered volume's layout
  uint64_t sectorsMiB;       // its size in MiB
  size_t pieces;             // its sub-disks
  const char* ldmtoolType;   // what ldmtool calls it
  size_t volumesAfter;       // the group's volumes after the commit
  // Volumes with the answered one's GUID: a mirror's broken-off plex takes
  // the volume's GUID with it.
  size_t sameGuid = 1;
};

std::vector<std::string> Expand(const std::vector<std::string>& args, const ptree& view, const LdmTest::Scenario& s) {
  const LdmTest::Volume& simple = s.groups[0].volumes[0];
  const LdmTest::Volume& mirror = s.groups[0].volumes[1];
  std::vector<std::string> out;
  for (const std::string& a : args) {
    if (a == "D0" || a == "D1" || a == "D2")
      out.push_back(ViewDisk(view, s, static_cast<size_t>(a[1] - '0')));
    else if (a == "D0,D1")
      out.push_back(ViewDisk(view, s, 0) + "," + ViewDisk(view, s, 1));
    else if (a == "D1,D2")
      out.push_back(ViewDisk(view, s, 1) + "," + ViewDisk(view, s, 2));
    else if (a == "S")
      out.push_back(ViewPartition(view, s, 0, simple.plexes[0].subDisks[0].diskStart));
    else if (a == "M0" || a == "M1") {
      const LdmTest::SubDisk& sd = mirror.plexes[a[1] - '0'].subDisks[0];
      out.push_back(ViewPartition(view, s, sd.disk, sd.diskStart));
    } else {
      out.push_back(a);
    }
  }
  return out;
}

const Case kCases[] = {
    {"simple on a named disk", {"create-volume", "--disk", "D2", "--free", "1", "--size", "2M", "--disks", "D2"},
     "new volume layout=LDM_VOL_SPAN", "LDM_VOL_SPAN", 2, 1, "simple", 3},
    {"spanned over two disks",
     {"create-volume", "--disk", "D0", "--free", "1", "--size", "8M", "--layout", "spanned", "--disks", "D0,D1"},
     "new volume layout=LDM_VOL_SPAN", "LDM_VOL_SPAN", 8, 2, "spanned", 3},
    {"striped over two disks",
     {"create-volume", "--disk", "D1", "--free", "1", "--size", "2M", "--layout", "striped", "--disks", "D1,D2"},
     "new volume layout=LDM_VOL_STRIPE", "LDM_VOL_STRIPE", 2, 2, "striped", 3},
    {"mirror over two disks",
     {"create-volume", "--disk", "D0", "--free", "1", "--size", "1M", "--layout", "mirror", "--disks", "D0,D1"},
     "new volume layout=LDM_VOL_MIRROR", "LDM_VOL_MIRROR", 1, 2, "mirrored", 3},
    {"RAID-5 placed by the engine", {"create-volume", "--disk", "D0", "--free", "1", "--size", "2M", "--layout", "raid5"},
     "new volume layout=LDM_VOL_RAID5", "LDM_VOL_RAID5", 2, 3, "RAID5", 3},
    {"a simple volume the engine places", {"create-volume", "--disk", "D1", "--free", "1", "--size", "1M"},
     "new volume layout=LDM_VOL_SPAN", "LDM_VOL_SPAN", 1, 1, "simple", 3},
    {"add-mirror on a named disk", {"add-mirror", "--disk", "D0", "--partition", "S", "--to-disk", "D2"},
     "volume layout=LDM_VOL_MIRROR", "LDM_VOL_MIRROR", 1, 2, "mirrored", 2},
    {"add-mirror planned by the engine", {"add-mirror", "--disk", "D0", "--partition", "S"},
     "volume layout=LDM_VOL_MIRROR", "LDM_VOL_MIRROR", 1, 2, "mirrored", 2},
    {"remove-mirror", {"remove-mirror", "--disk", "D1", "--partition", "M1"}, "volume layout=LDM_VOL_SPAN",
     "LDM_VOL_SPAN", 1, 1, "simple", 2},
    {"break-mirror", {"break-mirror", "--disk", "D0", "--partition", "M0"}, "volume layout=LDM_VOL_SPAN",
     "LDM_VOL_SPAN", 1, 1, "simple", 3, 2},
    {"delete-volume of a mirror, both plexes", {"delete-volume", "--disk", "D1", "--partition", "M1"},
     "delete volume layout=LDM_VOL_MIRROR", nullptr, 0, 0, nullptr, 1},
};

TEST(HostLdmVolumeCommands, EachCommandPlansWithoutWritingAndCommitsWhatLdmtoolShows) {
  TestSupport::TempDir dir("host-ldm-ops");
  std::vector<std::string> leftOut;
  uint32_t n = 0;
  for (uint32_t ss : {512u, 4096u})
    for (const Case& c : kCases) {
      // 4096-byte disks for the creates of plexes and columns and the
      // mirror changes; the rest is the same code on either size.
      if (ss == 4096 && std::string(c.what).find("mirror") == std::string::npos &&
          std::string(c.what).find("RAID") == std::string::npos)
        continue;
      SCOPED_TRACE(std::string(c.what) + ", sectors of " + std::to_string(ss));
      LdmTest::Scenario s = Group(++n, ss);
      const std::string folder = dir / std::to_string(n);
      std::filesystem::create_directories(folder);
      LdmTest::Generate(s, folder);
      const ptree shownBefore = ViewJson(s);
      RunResult planned, done;
      ASSERT_TRUE(PlanThenCommit(s, Expand(c.args, shownBefore, s), c.answerPrefix, planned, done));
      if (!c.layout) {
        EXPECT_NE(done.out.find("on disk: the volume is gone\n"), std::string::npos) << done.out;
      }
      const ptree after = ViewJson(s);
      const std::vector<std::string> shown = ViewVolumes(after);
      EXPECT_EQ(shown.size(), c.volumesAfter) << done.out;
      Answered a;
      if (c.layout) {
        ASSERT_TRUE(ReadAnswer(done.out, "on disk: volume ", a)) << done.out;
        EXPECT_EQ(a.layout, c.layout);
        EXPECT_EQ(a.sectors, c.sectorsMiB * (1u << 20) / ss);
        EXPECT_EQ(a.pieces.size(), c.pieces) << done.out;
        // The plan named the same pieces as the disks now hold.
        Answered p;
        ASSERT_TRUE(ReadAnswer(planned.out, c.answerPrefix, p)) << planned.out;
        ASSERT_EQ(p.pieces.size(), a.pieces.size());
        for (size_t i = 0; i < p.pieces.size(); ++i) {
          EXPECT_EQ(p.pieces[i].disk, a.pieces[i].disk);
          EXPECT_EQ(p.pieces[i].start, a.pieces[i].start);
          EXPECT_EQ(p.pieces[i].size, a.pieces[i].size);
        }
        EXPECT_EQ(std::count(shown.begin(), shown.end(), a.layout + " " + std::to_string(a.sectors) + " " + a.guid),
                  static_cast<long>(c.sameGuid))
            << a.guid;
      }
      const LdmtoolVolumes ldm = ReadWithLdmtool(s);
      if (!ldm.skip.empty()) {
        leftOut.push_back(std::string(c.what) + " on " + std::to_string(ss) + "-byte disks: " + ldm.skip);
        continue;
      }
      EXPECT_EQ(ldm.rows, shown);
      if (c.layout) {
        EXPECT_EQ(ldm.types.count(a.guid) ? ldm.types.at(a.guid) : "none", c.ldmtoolType);
        EXPECT_EQ(ldm.disks.count(a.guid) ? ldm.disks.at(a.guid).size() : 0u, c.pieces * c.sameGuid);
      }
    }
  if (!leftOut.empty()) {
    std::string why;
    for (const std::string& l : leftOut) why += l + "; ";
    GTEST_SKIP() << "ldmtool left out: " << why;
  }
}

// The ext2 of `volume` (4096-byte blocks) read out into `scratch`: e2fsck
// finds it clean, it fills the volume and keeps its label; ldmtool lists the
// group's volumes as the view does (or `leftOut` says why it could not).
void CheckExt2AndGroup(const LdmTest::Scenario& s, const ptree& view, const Answered& volume,
                       const std::string& scratch, const std::string& label, std::string& leftOut) {
  WriteFile(scratch, VolumeBytes(s, view, volume));
  const RunResult checked = RunProgram({"e2fsck", "-fn", scratch});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  const RunResult dumped = RunProgram({"dumpe2fs", "-h", scratch});
  const uint32_t ss = s.disks[0].sectorSize;
  EXPECT_NE(dumped.out.find("Block count:              " + std::to_string(volume.sectors * ss / 4096) + "\n"),
            std::string::npos)
      << dumped.out;
  EXPECT_NE(dumped.out.find(label), std::string::npos);
  const LdmtoolVolumes ldm = ReadWithLdmtool(s);
  if (ldm.skip.empty()) {
    EXPECT_EQ(ldm.rows, ViewVolumes(view));
  } else {
    leftOut = "ldmtool on " + std::to_string(ss) + "-byte disks: " + ldm.skip;
  }
}

// Grown onto another disk and shrunk back, the volume's ext2 file system
// follows (the engine resizes it), e2fsck finds it clean at the new size
// and ldmtool reads the volume at that size.
TEST(HostLdmVolumeCommands, ResizeGrowsAndShrinksAVolumeWithItsFileSystem) {
  TestSupport::TempDir dir("host-ldm-resize");
  std::string leftOut;
  for (uint32_t ss : {512u, 4096u}) {
    SCOPED_TRACE(ss);
    LdmTest::Scenario s = Group(ss == 512 ? 40 : 41, ss);
    LdmTest::Generate(s, dir.Path());
    ptree view = ViewJson(s);
    // A simple volume that fills the first disk's free space: a grow must
    // span onto another disk.
    const std::string d0 = ViewDisk(view, s, 0);
    RunResult r = Host(s, {"create-volume", "--disk", d0, "--free", "1", "--disks", d0, "--commit"});
    ASSERT_EQ(r.status, 0) << r.err;
    Answered made;
    ASSERT_TRUE(ReadAnswer(r.out, "on disk: volume ", made)) << r.out;
    ASSERT_EQ(made.pieces.size(), 1u);
    const std::string fs = dir / "fs.img";
    WriteFile(fs, std::string());
    std::filesystem::resize_file(fs, made.sectors * ss);
    ASSERT_EQ(RunProgram({"mkfs.ext2", "-q", "-F", "-b", "4096", "-L", "DYNRESIZE", fs}).status, 0);
    view = ViewJson(s);
    for (const auto& d : view.get_child("disks"))
      if (d.second.get<std::string>("disk") == made.pieces[0].disk)
        Place(d.second.get<std::string>("image"), made.pieces[0].start * ss, ReadFile(fs));
    const std::string number = ViewPartition(view, s, 0, made.pieces[0].start - s.disks[0].logicalStart);

    struct Step {
      uint64_t sectors;
      size_t pieces;
    };
    for (const Step step : {Step{made.sectors + (2u << 20) / ss, 2}, Step{made.sectors - (1u << 20) / ss, 1}}) {
      SCOPED_TRACE(step.sectors);
      RunResult planned;
      ASSERT_TRUE(PlanThenCommit(
          s, {"resize-volume", "--disk", d0, "--partition", number, "--size", std::to_string(step.sectors)},
          "volume layout=LDM_VOL_SPAN sectors=" + std::to_string(step.sectors), planned, r));
      Answered now;
      ASSERT_TRUE(ReadAnswer(r.out, "on disk: volume ", now)) << r.out;
      EXPECT_EQ(now.sectors, step.sectors);
      EXPECT_EQ(now.pieces.size(), step.pieces);
      EXPECT_EQ(now.guid, made.guid);
      CheckExt2AndGroup(s, ViewJson(s), now, fs, "DYNRESIZE", leftOut);
    }
  }
  if (!leftOut.empty()) GTEST_SKIP() << "left out: " << leftOut;
}

// Split: the volume's ext2 shrinks and its tail becomes a new volume with
// an ext2 of its own; e2fsck finds both clean and ldmtool lists both. The
// cut lies on a multiple of 2048 sectors, 8 MiB on 4096-byte disks, so
// those disks are larger.
TEST(HostLdmVolumeCommands, SplitCutsTheTailOffAsANewVolumeWithItsOwnFileSystem) {
  TestSupport::TempDir dir("host-ldm-split");
  std::string leftOut;
  for (uint32_t ss : {512u, 4096u}) {
    SCOPED_TRACE(ss);
    const uint64_t unit = ss == 512 ? 1 : 8;  // MiB: the cut's granularity
    LdmTest::Scenario s = Group(ss == 512 ? 45 : 46, ss, false, 8 * unit);
    LdmTest::Generate(s, dir.Path());
    ptree view = ViewJson(s);
    const std::string d2 = ViewDisk(view, s, 2);
    RunResult r = Host(s, {"create-volume", "--disk", d2, "--free", "1", "--size", std::to_string(4 * unit) + "M",
                           "--disks", d2, "--commit"});
    ASSERT_EQ(r.status, 0) << r.err;
    Answered made;
    ASSERT_TRUE(ReadAnswer(r.out, "on disk: volume ", made)) << r.out;
    const std::string fs = dir / "fs.img";
    WriteFile(fs, std::string());
    std::filesystem::resize_file(fs, made.sectors * ss);
    ASSERT_EQ(RunProgram({"mkfs.ext2", "-q", "-F", "-b", "4096", "-L", "DYNSPLIT", fs}).status, 0);
    Place(s.disks[2].image, made.pieces.at(0).start * ss, ReadFile(fs));
    view = ViewJson(s);
    const std::string number = ViewPartition(view, s, 2, made.pieces[0].start - s.disks[2].logicalStart);

    RunResult planned;
    const uint64_t mib = (1u << 20) / ss;
    ASSERT_TRUE(PlanThenCommit(
        s, {"split-volume", "--disk", d2, "--partition", number, "--size", std::to_string(unit) + "M"},
        "volume layout=LDM_VOL_SPAN sectors=" + std::to_string(3 * unit * mib), planned, r));
    EXPECT_NE(planned.out.find("\nnew volume layout=LDM_VOL_SPAN sectors=" + std::to_string(unit * mib)),
              std::string::npos)
        << planned.out;
    Answered kept, tail;
    ASSERT_TRUE(ReadAnswer(r.out, "on disk: volume ", kept, 0)) << r.out;
    ASSERT_TRUE(ReadAnswer(r.out, "on disk: volume ", tail, 1)) << r.out;
    EXPECT_EQ(kept.guid, made.guid);
    EXPECT_NE(tail.guid, made.guid);
    EXPECT_EQ(kept.sectors + tail.sectors, made.sectors);
    view = ViewJson(s);
    // The tail's file system is a new one, without the label.
    WriteFile(fs, VolumeBytes(s, view, tail));
    const RunResult checked = RunProgram({"e2fsck", "-fn", fs});
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    CheckExt2AndGroup(s, view, kept, fs, "DYNSPLIT", leftOut);
  }
  if (!leftOut.empty()) GTEST_SKIP() << "left out: " << leftOut;
}

// A file system made on a new simple volume through its extent stays clean
// when the volume is mirrored onto another disk.
TEST(HostLdmVolumeCommands, AFileSystemOnACreatedVolumeSurvivesItsMirroring) {
  TestSupport::TempDir dir("host-ldm-ext4");
  LdmTest::Scenario s = Group(42, 512);
  LdmTest::Generate(s, dir.Path());
  ptree view = ViewJson(s);
  const std::string d1 = ViewDisk(view, s, 1), d2 = ViewDisk(view, s, 2);
  RunResult r = Host(s, {"create-volume", "--disk", d1, "--free", "1", "--size", "4M", "--disks", d1, "--commit"});
  ASSERT_EQ(r.status, 0) << r.err;
  Answered made;
  ASSERT_TRUE(ReadAnswer(r.out, "on disk: volume ", made)) << r.out;
  ASSERT_EQ(made.pieces.size(), 1u);
  const uint64_t offset = made.pieces[0].start * 512;
  const RunResult mkfs = RunProgram({"mkfs.ext4", "-q", "-F", "-E", "offset=" + std::to_string(offset), s.disks[1].image,
                                     std::to_string(made.sectors / 2) + "k"});
  ASSERT_EQ(mkfs.status, 0) << mkfs.err;
  view = ViewJson(s);
  const std::string number = ViewPartition(view, s, 1, made.pieces[0].start - s.disks[1].logicalStart);
  r = Host(s, {"add-mirror", "--disk", d1, "--partition", number, "--to-disk", d2, "--commit"});
  ASSERT_EQ(r.status, 0) << r.err;
  Answered mirrored;
  ASSERT_TRUE(ReadAnswer(r.out, "on disk: volume ", mirrored)) << r.out;
  EXPECT_EQ(mirrored.layout, "LDM_VOL_MIRROR");
  EXPECT_EQ(mirrored.guid, made.guid);
  const std::string fs = dir / "fs.img";
  Answered first = made;
  WriteFile(fs, VolumeBytes(s, ViewJson(s), first));
  const RunResult checked = RunProgram({"e2fsck", "-fn", fs});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
}

// The column of a RAID-5 volume whose disk went missing is rebuilt on the
// group's spare disk: ldmtool then lists the volume over the spare.
TEST(HostLdmVolumeCommands, RepairColumnMovesAMissingColumnOntoAnotherDisk) {
  TestSupport::TempDir dir("host-ldm-repair");
  LdmTest::Scenario s = Group(43, 512, true);
  LdmTest::Generate(s, dir.Path());
  const ptree view = ViewJson(s);
  const LdmTest::SubDisk& sd = s.groups[0].volumes[0].plexes[0].subDisks[0];
  const std::vector<std::string> repair = {"repair-column", "--disk", ViewDisk(view, s, 0), "--partition",
                                           ViewPartition(view, s, 0, sd.diskStart), "--to-disk",
                                           ViewDisk(view, s, 3)};
  RunResult r, plan;
  ASSERT_TRUE(PlanThenCommit(s, repair, "volume layout=LDM_VOL_RAID5", plan, r));
  Answered planned;
  ASSERT_TRUE(ReadAnswer(plan.out, "volume ", planned)) << plan.out;
  EXPECT_EQ(planned.pieces.size(), 3u) << plan.out;
  Answered done;
  ASSERT_TRUE(ReadAnswer(r.out, "on disk: volume ", done)) << r.out;
  EXPECT_EQ(done.layout, "LDM_VOL_RAID5");
  EXPECT_EQ(done.pieces.size(), 3u);
  const LdmtoolVolumes ldm = ReadWithLdmtool(s);
  ASSERT_TRUE(ldm.skip.empty()) << ldm.skip;
  ASSERT_TRUE(ldm.disks.count(done.guid)) << done.guid;
  EXPECT_EQ(ldm.disks.at(done.guid), (std::set<std::string>{s.disks[0].name, s.disks[1].name, s.disks[3].name}));
  EXPECT_EQ(ldm.rows, ViewVolumes(ViewJson(s)));
}

// `args` with --commit is refused: status 1, nothing on standard output,
// the first image and `reason` named, no image changed.
void ExpectRefused(const LdmTest::Scenario& s, std::vector<std::string> args, const std::string& reason) {
  const Contents before(s);
  args.push_back("--commit");
  const RunResult r = Host(s, args);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(": " + s.disks[0].image + ": "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
  EXPECT_TRUE(Contents(s) == before) << "an image changed";
}

// A mirror goes only onto another disk of the volume's group: a disk of
// another group is refused naming migrate-disks (the engine would take its
// room on the volume's own disk, a mirror of nothing), and so is a group of
// one disk; both write nothing. Once migrate-disks joins the groups, the
// same add-mirror makes a mirror over both disks, as ldmtool shows it.
TEST(HostLdmVolumeCommands, AMirrorGoesOnlyOntoAnotherDiskOfTheVolumesGroup) {
  TestSupport::TempDir dir("host-ldm-mirror-group");
  LdmTest::detail::Builder b(46, "hostmirror");
  const size_t own = b.AddGroup("CorvMirrorA");
  const size_t other = b.AddGroup("CorvMirrorB");
  const size_t d0 = b.AddDisk(own, LdmTest::Table::kMbr, 512);
  b.AddDisk(other, LdmTest::Table::kMbr, 512);
  b.AddVolume(own, LdmTest::Layout::kSimple, {d0}, (1u << 20) / 512);
  LdmTest::Scenario s = b.Take();
  LdmTest::Generate(s, dir.Path());
  ptree view = ViewJson(s);
  const std::string volume = ViewPartition(view, s, 0, s.groups[0].volumes[0].plexes[0].subDisks[0].diskStart);
  const std::vector<std::string> mirror = {"add-mirror", "--disk", ViewDisk(view, s, 0), "--partition", volume};
  struct Refusal {
    const char* what;
    std::vector<std::string> extra;
    const char* reason;
  };
  const Refusal refusals[] = {
      {"a disk of another group", {"--to-disk", ViewDisk(view, s, 1)}, "is not in the volume's dynamic group"},
      {"a group of one disk", {}, "Apply:"},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.what);
    std::vector<std::string> args = mirror;
    args.insert(args.end(), refusal.extra.begin(), refusal.extra.end());
    ExpectRefused(s, args, refusal.reason);
  }

  // The group without volumes is the one to migrate.
  std::string from, into;
  for (const auto& g : view.get_child("groups"))
    (g.second.get_child("volumes").empty() ? from : into) = g.second.get<std::string>("group");
  ASSERT_FALSE(from.empty());
  ASSERT_FALSE(into.empty());
  RunResult r = Host(s, {"migrate-disks", "--group", from, "--into", into, "--commit"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  view = ViewJson(s);
  std::vector<std::string> args = mirror;
  args.insert(args.end(), {"--to-disk", ViewDisk(view, s, 1), "--commit"});
  args[2] = ViewDisk(view, s, 0);
  args[4] = ViewPartition(view, s, 0, s.groups[0].volumes[0].plexes[0].subDisks[0].diskStart);
  r = Host(s, args);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  Answered a;
  ASSERT_TRUE(ReadAnswer(r.out, "on disk: volume ", a)) << r.out;
  EXPECT_EQ(a.layout, "LDM_VOL_MIRROR");
  std::set<std::string> disks;
  for (const Answered::Piece& piece : a.pieces) disks.insert(piece.disk);
  EXPECT_EQ(disks, (std::set<std::string>{ViewDisk(view, s, 0), ViewDisk(view, s, 1)})) << r.out;
  const LdmtoolVolumes shown = ReadWithLdmtool(s);
  if (shown.skip.empty()) {
    ASSERT_EQ(shown.types.count(a.guid), 1u) << a.guid;
    EXPECT_EQ(shown.types.at(a.guid), "mirrored");
    EXPECT_EQ(shown.disks.at(a.guid).size(), 2u);
  }
}

// What the engine or the host refuses: the image and the reason on standard
// error, nothing on standard output, exit status 1, no byte written.
TEST(HostLdmVolumeCommands, RefusedRequestsNameTheImageAndTheReasonAndWriteNothing) {
  TestSupport::TempDir dir("host-ldm-refused");
  LdmTest::Scenario s = Group(44, 512);
  LdmTest::Generate(s, dir.Path());
  const ptree view = ViewJson(s);
  struct Refusal {
    const char* what;
    std::vector<std::string> args;
    const char* reason;
  };
  const Refusal refusals[] = {
      {"too big", {"create-volume", "--disk", "D0", "--free", "1", "--size", "100M", "--disks", "D0"},
       "is larger than the"},
      {"too big for a RAID-5 the engine places", {"create-volume", "--disk", "D0", "--free", "1", "--size", "12M",
                                                  "--layout", "raid5"},
       "Not enough space for volume creation."},
      {"RAID-5 on two disks", {"create-volume", "--disk", "D0", "--free", "1", "--layout", "raid5", "--disks", "D0,D1"},
       "Apply:"},
      {"a mirror on one disk", {"create-volume", "--disk", "D0", "--free", "1", "--layout", "mirror", "--disks", "D0"},
       "Apply:"},
      {"a mirror onto its own disk", {"add-mirror", "--disk", "D0", "--partition", "S", "--to-disk", "D0"},
       "holds the volume already"},
      {"a free space outside the group", {"create-volume", "--disk", "D0", "--free", "0", "--size", "100K"},
       "lies outside the disk group"},
      {"no such layout", {"create-volume", "--disk", "D0", "--free", "1", "--layout", "raid6"}, "no layout \"raid6\""},
      {"a partition's flag", {"create-volume", "--disk", "D0", "--free", "1", "--type", "83"}, "--type is for partitions"},
      {"unknown volume", {"add-mirror", "--disk", "D0", "--partition", "9"}, "no partition 9"},
      {"remove a plex of no mirror", {"remove-mirror", "--disk", "D0", "--partition", "S"}, "no mirror"},
      {"repair a volume of no RAID-5", {"repair-column", "--disk", "D0", "--partition", "S", "--to-disk", "D2"},
       "no RAID-5"},
      {"resize to the same size", {"resize-volume", "--disk", "D0", "--partition", "S", "--size", "1M"}, "already"},
      // With no file system to shrink, the volume keeps all its room.
      {"split a volume without a file system", {"split-volume", "--disk", "D0", "--partition", "S", "--size", "512K"},
       "requires more free space on the volume. (0x10303A)"},
      {"move a dynamic volume", {"resize-volume", "--disk", "D0", "--partition", "S", "--start", "9000"},
       "keeps its start"},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.what);
    ExpectRefused(s, Expand(refusal.args, view, s), refusal.reason);
  }
}

}  // namespace
