// convert-disk end to end over the real plug-in on images made by sfdisk:
// without --commit no byte changes; with it sfdisk reads the new table with
// the volumes where the plan said, and each FAT keeps its label and passes
// fsck.fat.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/hostlibs/host/host_image_test.h"
#include "tests/support/ldm/ldmtool_view.h"

namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;

using Extents = std::vector<std::pair<unsigned long long, unsigned long long>>;

// The "start=S size=Z" lines after `prefix` in the host's answer.
Extents Answered(const std::string& out, const std::string& prefix) {
  Extents extents;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    unsigned long long start = 0, size = 0;
    if (line.rfind(prefix, 0) == 0 && std::sscanf(line.c_str() + prefix.size(), " start=%llu size=%llu", &start, &size) == 2)
      extents.emplace_back(start, size);
  }
  return extents;
}

class HostConvertDisk : public TestSupport::HostImageTest {
 protected:
  void MakeDos() {
    const RunResult r = RunProgram({"sfdisk", "-q", image_},
                                   "label: dos\nstart=2048, size=8192, type=c\nstart=16384, size=8192, type=c\n");
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto& [start, label] : {std::make_pair(2048, "ONE"), std::make_pair(16384, "TWO")}) {
      const RunResult made = RunProgram({"mkfs.fat", "-F", "12", "-S", "512", "-s", "1", "--offset",
                                         std::to_string(start), "-h", std::to_string(start), "-n", label, image_, "2048"});
      ASSERT_EQ(made.status, 0) << made.err;
    }
  }
  // The entries sfdisk dumps; without `containers` an extended partition's
  // own entry is left out.
  Extents Dumped(bool containers = true, const std::string& device = "") {
    const RunResult r = RunProgram({"sfdisk", "--dump", device.empty() ? image_ : device});
    Extents extents;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      if (!containers && (line.find("type=5") != std::string::npos || line.find("type=f") != std::string::npos)) continue;
      const size_t at = line.find(": start=");
      unsigned long long start = 0, size = 0;
      if (at != std::string::npos && std::sscanf(line.c_str() + at, ": start= %llu, size= %llu", &start, &size) == 2)
        extents.emplace_back(start, size);
    }
    return extents;
  }
  // The image as the one disk ldmtool reads.
  LdmTest::Scenario OneDisk() const {
    LdmTest::Scenario scenario;
    LdmTest::Disk disk;
    disk.image = image_;
    scenario.disks.push_back(disk);
    return scenario;
  }
  // fsck.fat over the sectors cut out, and the label fatlabel reads there.
  std::string CheckFat(unsigned long long start, unsigned long long size, unsigned sectorBytes = 512) {
    const std::string cut = dir_ / "cut.img";
    RunResult r = RunProgram({"dd", "if=" + image_, "of=" + cut, "bs=" + std::to_string(sectorBytes), "skip=" + std::to_string(start),
                              "count=" + std::to_string(size), "status=none"});
    if (r.status != 0) return r.err;
    r = RunProgram({"fsck.fat", "-n", cut});
    if (r.status != 0) return r.out + r.err;
    r = RunProgram({"fatlabel", cut});
    std::string label = r.out;
    while (!label.empty() && (label.back() == '\n' || label.back() == ' ')) label.pop_back();
    return label;
  }
};

TEST_F(HostConvertDisk, DosToGptWritesOnlyOnCommitAndKeepsEveryFileSystem) {
  MakeDos();
  const std::string before = Sha256();
  const RunResult dry = Host({"convert-disk", "--disk", "0", "--to", "gpt"});
  ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
  EXPECT_EQ(before, Sha256()) << "nothing is written without --commit";
  const Extents planned = Answered(dry.out, "planned:");
  ASSERT_EQ(3u, planned.size()) << dry.out << " (the reserved partition and both volumes)";

  const RunResult done = Host({"convert-disk", "--disk", "0", "--to", "gpt", "--commit"});
  ASSERT_EQ(done.status, 0) << done.out << done.err;
  EXPECT_NE(std::string::npos, RunProgram({"sfdisk", "--dump", image_}).out.find("label: gpt"));
  const Extents table = Dumped();
  EXPECT_EQ(planned, table);
  ASSERT_EQ(3u, table.size());
  EXPECT_EQ("ONE", CheckFat(table[1].first, table[1].second));
  EXPECT_EQ("TWO", CheckFat(table[2].first, table[2].second));
}

// To a dynamic disk and back: ldmtool reads one group whose two volumes lie
// where the FATs are, each keeping its label; back on MBR sfdisk reads both
// volumes at the same places and no dynamic-disk entry.
TEST_F(HostConvertDisk, DosToLdmAndBackKeepsEveryFileSystem) {
  MakeDos();
  const std::string before = Sha256();
  const RunResult dry = Host({"convert-disk", "--disk", "0", "--to", "ldm"});
  ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
  EXPECT_EQ(before, Sha256()) << "nothing is written without --commit";

  const RunResult done = Host({"convert-disk", "--disk", "0", "--to", "ldm", "--commit"});
  ASSERT_EQ(done.status, 0) << done.out << done.err;
  const LdmTest::LdmtoolView reader(OneDisk());
  ASSERT_EQ("", reader.Skip());
  const LdmTest::ReaderScan scan = reader.ScanNamed();
  ASSERT_EQ(0, scan.status) << scan.err;
  ASSERT_EQ(1u, scan.groups.size());
  const LdmTest::ReaderGroup group = reader.Group(scan.groups.front());
  ASSERT_EQ(1u, group.disks.size());
  ASSERT_EQ(2u, group.volumes.size());
  Extents volumes;
  for (const LdmTest::ReaderVolume& volume : group.volumes) {
    ASSERT_EQ(1u, volume.partitions.size()) << volume.name;
    const LdmTest::ReaderPartition& part = group.partitions.at(volume.partitions.front());
    volumes.emplace_back(group.disks.front().dataStart + part.start, part.size);
  }
  std::sort(volumes.begin(), volumes.end());
  EXPECT_EQ((Extents{{2048, 8192}, {16384, 8192}}), volumes);
  EXPECT_EQ("ONE", CheckFat(2048, 8192));
  EXPECT_EQ("TWO", CheckFat(16384, 8192));
  EXPECT_NE(std::string::npos, RunProgram({"sfdisk", "--dump", image_}).out.find("type=42"));

  const RunResult back = Host({"convert-disk", "--disk", "0", "--to", "dos", "--commit"});
  ASSERT_EQ(back.status, 0) << back.out << back.err;
  EXPECT_EQ(0u, reader.ScanNamed().groups.size()) << "no group left";
  const RunResult dump = RunProgram({"sfdisk", "--dump", image_});
  EXPECT_EQ(std::string::npos, dump.out.find("type=42")) << dump.out;
  EXPECT_EQ((Extents{{2048, 8192}, {16384, 8192}}), Dumped(false)) << dump.out;
  EXPECT_EQ("ONE", CheckFat(2048, 8192));
  EXPECT_EQ("TWO", CheckFat(16384, 8192));
}

// A second disk made dynamic joins the group --group names: ldmtool then
// reads one group over both disks, and a mirror over both can be made.
// Without --group it makes a group of its own (two groups, each one disk);
// --group with another scheme, or a group the view does not list, is
// refused with nothing written. The answer names the converted disk's own
// table even where the view numbers the disks anew.
TEST_F(HostConvertDisk, ADiskMadeDynamicJoinsTheGroupNamed) {
  MakeDos();
  const std::string second = dir_ / "second.img";
  ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(16u << 20), second}).status, 0);
  const auto both = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--image", second});
    return Host(args);
  };
  // The dos disk lists first, the raw one second.
  RunResult r = both({"convert-disk", "--disk", "0", "--to", "ldm", "--commit"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ((Extents{{2048, 8192}, {16384, 8192}}), Answered(r.out, "on disk:")) << r.out;
  const auto sums = [&] { return Sha256() + RunProgram({"sha256sum", second}).out.substr(0, 64); };
  const std::string before = sums();
  const std::pair<std::vector<std::string>, const char*> refused[] = {
      {{"convert-disk", "--disk", "1", "--to", "gpt", "--group", "0", "--commit"}, "--group is for --to ldm"},
      {{"convert-disk", "--disk", "1", "--to", "ldm", "--group", "1", "--commit"}, "no group 1"},
  };
  for (const auto& [args, reason] : refused) {
    r = both(args);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
    EXPECT_EQ(before, sums());
  }
  r = both({"convert-disk", "--disk", "1", "--to", "ldm", "--group", "0"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(before, sums()) << "nothing is written without --commit";
  r = both({"convert-disk", "--disk", "1", "--to", "ldm", "--group", "0", "--commit"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("on disk: label=ldm"), std::string::npos) << r.out;

  LdmTest::Scenario disks = OneDisk();
  disks.disks.push_back(disks.disks.front());
  disks.disks.back().image = second;
  const LdmTest::LdmtoolView reader(disks);
  ASSERT_EQ("", reader.Skip());
  const LdmTest::ReaderScan scan = reader.ScanNamed();
  ASSERT_EQ(0, scan.status) << scan.err;
  ASSERT_EQ(1u, scan.groups.size());
  EXPECT_EQ(2u, reader.Group(scan.groups.front()).disks.size());
  r = both({"add-mirror", "--disk", "0", "--partition", "1", "--to-disk", "1", "--commit"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("on disk: volume layout=LDM_VOL_MIRROR"), std::string::npos) << r.out;
  EXPECT_EQ("ONE", CheckFat(2048, 8192));

  // A third disk converted on its own: a second group.
  const std::string third = dir_ / "third.img";
  ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(16u << 20), third}).status, 0);
  r = Host({"--image", second, "--image", third, "convert-disk", "--disk", "2", "--to", "ldm", "--commit"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  disks.disks.push_back(disks.disks.front());
  disks.disks.back().image = third;
  EXPECT_EQ(2u, LdmTest::LdmtoolView(disks).ScanNamed().groups.size());
}

// To no table and back: without --commit no byte changes; with it sfdisk
// finds no table, and the next run starts from raw and lays out a new MBR
// table with no volume on it.
TEST_F(HostConvertDisk, DosToRawAndBack) {
  MakeDos();
  const std::string before = Sha256();
  const RunResult dry = Host({"convert-disk", "--disk", "0", "--to", "raw"});
  ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
  EXPECT_EQ(before, Sha256()) << "nothing is written without --commit";
  EXPECT_NE(std::string::npos, dry.out.find("planned: label=raw")) << dry.out;
  EXPECT_TRUE(Answered(dry.out, "planned:").empty()) << dry.out;

  const RunResult done = Host({"convert-disk", "--disk", "0", "--to", "raw", "--commit"});
  ASSERT_EQ(done.status, 0) << done.out << done.err;
  const RunResult none = RunProgram({"sfdisk", "--dump", image_});
  EXPECT_NE(0, none.status);
  EXPECT_NE(std::string::npos, none.err.find("does not contain a recognized partition table")) << none.err;

  const RunResult back = Host({"convert-disk", "--disk", "0", "--to", "dos", "--commit"});
  ASSERT_EQ(back.status, 0) << back.out << back.err;
  EXPECT_NE(std::string::npos, back.out.find("from raw to dos")) << back.out;
  EXPECT_NE(std::string::npos, RunProgram({"sfdisk", "--dump", image_}).out.find("label: dos"));
  EXPECT_TRUE(Dumped().empty());
}

TEST_F(HostConvertDisk, RefusesAnUnknownSchemeName) {
  MakeDos();
  const RunResult r = Host({"convert-disk", "--disk", "0", "--to", "zfs"});
  EXPECT_EQ(2, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.err.find("--to takes dos, gpt, ldm or raw")) << r.err;
}


// The table tools see 4096-byte sectors only on a loop device made so; the
// engine reads the same file with its sector size given.
class LoopDevice {
 public:
  explicit LoopDevice(const std::string& file) {
    const RunResult r = RunProgram({"losetup", "-b", "4096", "--show", "-f", file});
    if (r.status == 0) device_ = r.out.substr(0, r.out.find('\n'));
    why_ = r.err;
  }
  ~LoopDevice() {
    if (!device_.empty()) (void)RunProgram({"losetup", "-d", device_});
  }
  const std::string& Device() const { return device_; }
  const std::string& Why() const { return why_; }

 private:
  std::string device_;
  std::string why_;
};

// Two FATs on an MBR table sfdisk lays out over 4096-byte sectors; "" or why
// it cannot be made here.
std::string MakeDos4096(const std::string& image) {
  LoopDevice loop(image);
  if (loop.Device().empty()) return "no 4096-byte loop device (needs root and loop devices): " + loop.Why();
  RunResult r = RunProgram({"sfdisk", "-q", "--no-reread", loop.Device()},
                           "label: dos\nstart=256, size=2048, type=c\nstart=4096, size=2048, type=c\n");
  if (r.status != 0) return "sfdisk: " + r.err;
  for (const auto& [start, label] : {std::make_pair(256, "ONE"), std::make_pair(4096, "TWO")}) {
    r = RunProgram({"mkfs.fat", "-F", "12", "-S", "4096", "-s", "1", "--offset", std::to_string(start), "-h",
                    std::to_string(start), "-n", label, loop.Device(), "2048"});
    if (r.status != 0) return "mkfs.fat: " + r.err;
  }
  return "";
}

TEST_F(HostConvertDisk, DosToGptWith4096ByteSectors) {
  Extents planned;
  const std::string why = MakeDos4096(image_);
  if (why.rfind("no 4096", 0) == 0) GTEST_SKIP() << why;
  ASSERT_EQ("", why);
  const std::string before = Sha256();
  const std::string image = image_;
  image_ += ":4096";
  const RunResult dry = Host({"convert-disk", "--disk", "0", "--to", "gpt"});
  ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
  planned = Answered(dry.out, "planned:");
  const RunResult done = Host({"convert-disk", "--disk", "0", "--to", "gpt", "--commit"});
  image_ = image;
  ASSERT_EQ(done.status, 0) << done.out << done.err;
  EXPECT_NE(before, Sha256());
  LoopDevice loop(image_);
  ASSERT_FALSE(loop.Device().empty()) << loop.Why();
  const RunResult dump = RunProgram({"sfdisk", "--dump", loop.Device()});
  ASSERT_EQ(dump.status, 0) << dump.err;
  EXPECT_NE(std::string::npos, dump.out.find("label: gpt")) << dump.out;
  EXPECT_NE(std::string::npos, dump.out.find("sector-size: 4096")) << dump.out;
  const Extents table = Dumped(true, loop.Device());
  EXPECT_EQ(planned, table);
  ASSERT_EQ(3u, table.size());
  EXPECT_EQ("ONE", CheckFat(table[1].first, table[1].second, 4096));
  EXPECT_EQ("TWO", CheckFat(table[2].first, table[2].second, 4096));
}

// MBR to a dynamic disk and back over 4096-byte sectors. The new database
// keeps its VMDB where ldmtool looks for a table of contents on such disks,
// so ldmtool, shown the disk through a 4096-byte loop device, refuses the
// group by name; the engine, on a fresh start, reads both volumes where the
// FATs lie. Back on MBR sfdisk reads them at the same places, and each FAT
// keeps its label and passes fsck.fat throughout.
TEST_F(HostConvertDisk, DosToLdmAndBackWith4096ByteSectors) {
  const std::string why = MakeDos4096(image_);
  if (why.rfind("no 4096", 0) == 0) GTEST_SKIP() << why;
  ASSERT_EQ("", why);
  const std::string image = image_;
  const auto convert = [&](const char* to, bool commit) {
    image_ = image + ":4096";
    std::vector<std::string> args{"convert-disk", "--disk", "0", "--to", to};
    if (commit) args.push_back("--commit");
    const RunResult r = Host(args);
    image_ = image;
    return r;
  };
  const Extents volumes{{256, 2048}, {4096, 2048}};
  const RunResult done = convert("ldm", true);
  ASSERT_EQ(done.status, 0) << done.out << done.err;
  EXPECT_EQ(volumes, Answered(done.out, "on disk:")) << done.out;
  const RunResult reread = convert("dos", false);
  ASSERT_EQ(reread.status, 0) << reread.out << reread.err;
  EXPECT_NE(std::string::npos, reread.out.find("from ldm to dos")) << reread.out;
  EXPECT_EQ(volumes, Answered(reread.out, "planned:")) << reread.out;
  {
    LdmTest::Scenario scenario;
    LdmTest::Disk disk;
    disk.image = image_;
    disk.sectorSize = 4096;
    scenario.disks.push_back(disk);
    const LdmTest::LdmtoolView reader(scenario);
    ASSERT_EQ("", reader.Skip());
    // ldmtool scans every block device; its complaint names ours.
    const LdmTest::ReaderScan scan = reader.Scan();
    EXPECT_NE(std::string::npos, scan.err.find(reader.PathOf(0) + ": Didn't find TOCBLOCK at config offset 400"))
        << scan.err;
    const RunResult dump = RunProgram({"sfdisk", "--dump", reader.PathOf(0)});
    EXPECT_NE(std::string::npos, dump.out.find("sector-size: 4096")) << dump.out;
    EXPECT_NE(std::string::npos, dump.out.find("type=42")) << dump.out;
  }
  EXPECT_EQ("ONE", CheckFat(256, 2048, 4096));
  EXPECT_EQ("TWO", CheckFat(4096, 2048, 4096));

  const RunResult back = convert("dos", true);
  ASSERT_EQ(back.status, 0) << back.out << back.err;
  LoopDevice loop(image_);
  ASSERT_FALSE(loop.Device().empty()) << loop.Why();
  const RunResult dump = RunProgram({"sfdisk", "--dump", loop.Device()});
  ASSERT_EQ(dump.status, 0) << dump.err;
  EXPECT_EQ(std::string::npos, dump.out.find("type=42")) << dump.out;
  EXPECT_EQ(volumes, Dumped(false, loop.Device())) << dump.out;
  EXPECT_EQ("ONE", CheckFat(256, 2048, 4096));
  EXPECT_EQ("TWO", CheckFat(4096, 2048, 4096));
}

}  // namespace

namespace {

// The unique GUID sgdisk gives for the entry that starts at `first`.
std::string GptGuidAt(const std::string& image, unsigned long long first) {
  for (int entry = 1; entry <= 8; ++entry) {
    const std::string info = RunProgram({"sgdisk", "-i", std::to_string(entry), image}).out;
    const size_t start = info.find("First sector: ");
    if (start == std::string::npos || std::stoull(info.substr(start + 14)) != first) continue;
    const size_t guid = info.find("Partition unique GUID: ");
    return guid == std::string::npos ? "" : info.substr(guid + 23, 36);
  }
  return "";
}

}  // namespace

// Through a dynamic disk to GPT: the active volume, which kept its own
// partition entry on the dynamic disk, comes to GPT under the GUID ldmtool
// shows for it; the other volume gets a GUID of its own.
TEST_F(HostConvertDisk, DosThroughLdmToGptKeepsThePartitionBackedVolumesGuid) {
  MakeDos();
  ASSERT_EQ(0, RunProgram({"sfdisk", "--activate", image_, "1"}).status);
  ASSERT_EQ(0, Host({"convert-disk", "--disk", "0", "--to", "ldm", "--commit"}).status);
  const LdmTest::LdmtoolView reader(OneDisk());
  ASSERT_EQ("", reader.Skip());
  const LdmTest::ReaderScan scan = reader.ScanNamed();
  ASSERT_EQ(1u, scan.groups.size());
  const LdmTest::ReaderGroup group = reader.Group(scan.groups.front());
  std::map<unsigned long long, std::string> guids;  // by start
  for (const LdmTest::ReaderVolume& volume : group.volumes) {
    ASSERT_EQ(1u, volume.partitions.size()) << volume.name;
    const LdmTest::ReaderPartition& part = group.partitions.at(volume.partitions.front());
    std::string text = volume.guid;
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    guids[group.disks.front().dataStart + part.start] = text;
  }
  ASSERT_EQ(2u, guids.size());

  const RunResult done = Host({"convert-disk", "--disk", "0", "--to", "gpt", "--commit"});
  ASSERT_EQ(done.status, 0) << done.out << done.err;
  const Extents table = Dumped();
  ASSERT_EQ(3u, table.size()) << "the reserved partition and both volumes";
  EXPECT_EQ("ONE", CheckFat(table[1].first, table[1].second));
  EXPECT_EQ("TWO", CheckFat(table[2].first, table[2].second));
  EXPECT_EQ(guids.begin()->second, GptGuidAt(image_, table[1].first)) << "the active volume";
  const std::string other = GptGuidAt(image_, table[2].first);
  EXPECT_NE("", other);
  EXPECT_NE(guids.rbegin()->second, other);
  EXPECT_NE(std::string::npos, RunProgram({"sgdisk", "-v", image_}).out.find("No problems found"));
}
