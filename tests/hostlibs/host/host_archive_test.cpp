// The archive commands end to end over the real plug-in: a sparse image
// (dos or gpt) holding an ext4, a FAT32 and an NTFS filled at test time is
// backed up, checked, listed and restored. The source never changes; a
// restore's layout is what sfdisk reads, each restored range cmp-equal to
// the source over its file system's size, and e2fsck, fsck.fat and ntfsfix
// find it clean. A damaged archive is refused naming why, before anything
// is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "tests/hostlibs/host/host_file_system_tools.h"
#include "tests/hostlibs/host/host_image_test.h"
#include "tests/support/file_bytes.h"

namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;

constexpr uint64_t kImageBytes = 160ull << 20;
constexpr uint64_t kExtStart = 2048, kExtSectors = 32768;
constexpr uint64_t kFatStart = 36864, kFatSectors = 81920;
constexpr uint64_t kNtfsStart = 120832, kNtfsSectors = 32768;

struct Partition {
  uint64_t start = 0, size = 0;
  std::string type, uuid, name;
};

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

boost::property_tree::ptree Json(const std::string& text) {
  boost::property_tree::ptree tree;
  std::istringstream in(text);
  boost::property_tree::read_json(in, tree);
  return tree;
}

// sfdisk's partitions of an image, by start.
std::vector<Partition> SfdiskPartitions(const std::string& image) {
  std::vector<Partition> out;
  const RunResult r = RunProgram({"sfdisk", "--json", image});
  if (r.status != 0) return out;
  const auto tree = Json(r.out);
  const auto partitions = tree.get_child_optional("partitiontable.partitions");
  if (!partitions) return out;
  for (const auto& item : *partitions) {
    Partition p;
    p.start = item.second.get<uint64_t>("start");
    p.size = item.second.get<uint64_t>("size");
    p.type = Upper(item.second.get<std::string>("type"));
    p.uuid = Upper(item.second.get<std::string>("uuid", ""));
    p.name = item.second.get<std::string>("name", "");
    out.push_back(p);
  }
  std::sort(out.begin(), out.end(), [](const Partition& a, const Partition& b) { return a.start < b.start; });
  return out;
}

class HostArchive : public TestSupport::HostImageTest {
 protected:
  // The source image: ext4 (or `extKind`), FAT32 and NTFS, each holding files;
  // with "dos-logical" the FAT32 and the NTFS are logical partitions.
  void MakeSource(std::string label, const std::string& extKind = "ext4") {
    const bool logical = label == "dos-logical";
    if (logical) label = "dos";
    ASSERT_EQ(RunProgram({"truncate", "-s", "0", image_}).status, 0);
    ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(kImageBytes), image_}).status, 0);
    const bool gpt = label == "gpt";
    const std::string ext = gpt ? "0FC63DAF-8483-4772-8E79-3D69D8477DE4, name=\"root\"" : "83, bootable";
    const std::string fat = gpt ? "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, name=\"data\"" : "c";
    const std::string ntfs = gpt ? "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, name=\"win\"" : "7";
    auto line = [](uint64_t start, uint64_t size, const std::string& type) {
      return "start=" + std::to_string(start) + ", size=" + std::to_string(size) + ", type=" + type + "\n";
    };
    const std::string container = logical ? "start=" + std::to_string(kExtStart + kExtSectors) + ", type=5\n" : "";
    const std::string script = "label: " + label + "\n" + line(kExtStart, kExtSectors, ext) + container +
                               line(kFatStart, kFatSectors, fat) + line(kNtfsStart, kNtfsSectors, ntfs);
    RunResult r = RunProgram({"sfdisk", "-q", image_}, script);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string content = dir_ / "content";
    ASSERT_EQ(RunProgram({"mkdir", "-p", content + "/deep"}).status, 0);
    ASSERT_EQ(RunProgram({"sh", "-c", "seq 1 30000 > '" + content + "/numbers.txt'; head -c 300000 /dev/urandom > '" +
                                          content + "/deep/noise.bin'"})
                  .status,
              0);
    std::vector<std::string> mkfs = {"mkfs." + extKind, "-q", "-F"};
    if (extKind == "ext4") mkfs.insert(mkfs.end(), {"-O", "^metadata_csum"});
    mkfs.insert(mkfs.end(), {"-d", content, "-E", "offset=" + std::to_string(kExtStart * 512), image_,
                             std::to_string(kExtSectors / 2) + "k"});
    r = RunProgram(mkfs);
    ASSERT_EQ(r.status, 0) << r.err;
    r = RunProgram({"mkfs.fat", "-F", "32", "-S", "512", "-s", "1", "--offset", std::to_string(kFatStart), image_,
                    std::to_string(kFatSectors / 2)});
    ASSERT_EQ(r.status, 0) << r.err;
    r = RunProgram({"mcopy", "-s", "-i", image_ + "@@" + std::to_string(kFatStart * 512), content + "/numbers.txt",
                    content + "/deep", "::"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string volume = dir_ / "ntfs.part";
    ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(kNtfsSectors * 512), volume}).status, 0);
    r = RunProgram({"mkntfs", "-q", "-F", "-Q", "-s", "512", "-p", std::to_string(kNtfsStart), volume});
    ASSERT_EQ(r.status, 0) << r.err;
    r = RunProgram({"ntfscp", "-f", volume, content + "/numbers.txt", "numbers.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    HostTest::PutVolume(image_, volume, kNtfsStart);
    std::remove(volume.c_str());
  }

  RunResult On(const std::string& image, std::vector<std::string> args) {
    args.insert(args.begin(), {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", image});
    return RunProgram(args);
  }
  RunResult Plain(std::vector<std::string> args) {
    args.insert(args.begin(), {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN});
    return RunProgram(args);
  }
  std::string Sha(const std::string& file) { return RunProgram({"sha256sum", file}).out.substr(0, 64); }
  std::string Blank(const std::string& name, uint64_t bytes, const std::string& label = "") {
    const std::string path = dir_ / name;
    std::remove(path.c_str());
    EXPECT_EQ(RunProgram({"truncate", "-s", std::to_string(bytes), path}).status, 0);
    if (!label.empty()) EXPECT_EQ(RunProgram({"sfdisk", "-q", path}, "label: " + label + "\n").status, 0);
    return path;
  }

  void Backup() {
    archive_ = dir_ / "backup.cva";
    const RunResult r = Host({"backup-volume", "--disk", "0", archive_, "--commit"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  // The archived partitions, by start, with the sectors each file system
  // holds.
  std::vector<std::pair<Partition, uint64_t>> Archived() {
    std::vector<std::pair<Partition, uint64_t>> out;
    const RunResult r = Plain({"open-archive", archive_, "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto tree = Json(r.out);
    for (const auto& disk : tree.get_child("disks"))
      for (const auto& item : disk.second.get_child("partitions")) {
        Partition p;
        p.start = item.second.get<uint64_t>("start");
        p.size = item.second.get<uint64_t>("size");
        p.type = Upper(item.second.get<std::string>("type"));
        p.uuid = Upper(item.second.get<std::string>("uuid"));
        p.name = item.second.get<std::string>("name");
        out.emplace_back(p, item.second.get<uint64_t>("fssectors"));
      }
    return out;
  }

  // The range of `image` from `start` equals the source's from `sourceStart`
  // over `sectors`, and the file system's checker finds it clean.
  void ExpectRestored(const std::string& image, uint64_t start, uint64_t sourceStart, uint64_t sectors,
                      const std::string& checker) {
    const std::string a = dir_ / "restored.part", b = dir_ / "source.part";
    std::remove(a.c_str());
    std::remove(b.c_str());
    HostTest::CopyPartition(image, start, sectors, a);
    HostTest::CopyPartition(image_, sourceStart, sectors, b);
    EXPECT_EQ(RunProgram({"cmp", a, b}).status, 0) << checker << " at " << start;
    RunResult r;
    if (checker == "ext4") r = RunProgram({"e2fsck", "-fn", a});
    if (checker == "fat") r = RunProgram({"fsck.fat", "-n", a});
    if (checker == "ntfs") r = RunProgram({"ntfsfix", "-n", a});
    EXPECT_EQ(r.status, 0) << checker << ": " << r.out << r.err;
    std::remove(a.c_str());
    std::remove(b.c_str());
  }

  // `args` on `target` without --commit, which leaves it as it was, then
  // with it; both succeed.
  void RestoreDryThenCommit(const std::string& target, std::vector<std::string> args) {
    const std::string untouched = Sha(target);
    RunResult r = On(target, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Sha(target), untouched) << "the dry run wrote";
    args.push_back("--commit");
    r = On(target, args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  // sfdisk (dos) or sgdisk (gpt) finds the table sound.
  void ExpectTableSound(const std::string& image, bool gpt) {
    if (gpt) {
      const RunResult v = RunProgram({"sgdisk", "-v", image});
      EXPECT_NE(v.out.find("No problems found"), std::string::npos) << v.out;
    } else {
      const RunResult v = RunProgram({"sfdisk", "--verify", image});
      EXPECT_EQ(v.status, 0) << v.out << v.err;
    }
  }

  // The partition of `image` at `start` over `sectors` as its own tools read
  // it: clean, the sectors its file system spans and the sectors of one of
  // its blocks, and the source's numbers.txt read back whole.
  struct ReadBack {
    uint64_t fileSystemSectors = 0, blockSectors = 0;
  };
  ReadBack ReadBackPartition(const std::string& image, uint64_t start, uint64_t sectors,
                             const std::string& checker) {
    ReadBack got;
    const std::string part = dir_ / "readback.part", numbers = dir_ / "readback.txt";
    std::remove(part.c_str());
    std::remove(numbers.c_str());
    HostTest::CopyPartition(image, start, sectors, part);
    const auto number = [](const std::map<std::string, std::string>& fields, const std::string& name) -> uint64_t {
      const auto it = fields.find(name);
      EXPECT_NE(it, fields.end()) << name;
      return it == fields.end() ? 0 : std::stoull(it->second);
    };
    RunResult r;
    if (checker == "ext4") {
      r = RunProgram({"e2fsck", "-fn", part});
      const auto fields = HostTest::Dumpe2fs(part);
      got.blockSectors = number(fields, "Block size") / 512;
      got.fileSystemSectors = number(fields, "Block count") * got.blockSectors;
      (void)RunProgram({"debugfs", "-R", "dump /numbers.txt " + numbers, part});
    } else if (checker == "fat") {
      r = RunProgram({"fsck.fat", "-n", part});
      std::map<std::string, std::string> trimmed;
      const RunResult info = RunProgram({"env", "MTOOLS_SKIP_CHECK=1", "minfo", "-i", part, "::"});
      for (const auto& [name, value] : HostTest::ColonFields(info.out))
        trimmed[name.substr(name.find_first_not_of(' '))] = value;
      got.fileSystemSectors = number(trimmed, "big size");
      got.blockSectors = number(trimmed, "cluster size");
      (void)RunProgram({"env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-n", "-i", part, "::/numbers.txt", numbers});
    } else {
      r = RunProgram({"ntfsfix", "-n", part});
      std::map<std::string, std::string> trimmed;
      for (const auto& [name, value] : HostTest::ColonFields(RunProgram({"ntfsinfo", "-f", "-m", part}).out))
        trimmed[name.substr(name.find_first_not_of("\t "))] = value;
      got.blockSectors = number(trimmed, "Cluster Size") / 512;
      got.fileSystemSectors = number(trimmed, "Volume Size in Clusters") * got.blockSectors;
      (void)RunProgram({"sh", "-c", "ntfscat '" + part + "' numbers.txt > '" + numbers + "'"});
    }
    EXPECT_EQ(r.status, 0) << checker << ": " << r.out << r.err;
    EXPECT_EQ(RunProgram({"cmp", numbers, dir_ / "content/numbers.txt"}).status, 0)
        << checker << ": numbers.txt read back";
    std::remove(part.c_str());
    std::remove(numbers.c_str());
    return got;
  }

  std::string archive_;
};

const char* const kCheckers[] = {"ext4", "fat", "ntfs"};

TEST_F(HostArchive, BackupKeepsTheSourceAndListsWhatSfdiskReads) {
  for (const std::string label : {"dos", "gpt"}) {
    SCOPED_TRACE(label);
    MakeSource(label);
    const std::string before = Sha(image_);
    const std::string archive = dir_ / "dry.cva";
    RunResult r = Host({"backup-volume", "--disk", "0", archive});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("nothing was written"), std::string::npos) << r.err;
    EXPECT_NE(RunProgram({"test", "-e", archive}).status, 0) << "no archive without --commit";
    Backup();
    EXPECT_EQ(Sha(image_), before);
    r = Plain({"check-archive", archive_});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("sound (1 disks, 3 partitions)"), std::string::npos) << r.out;

    const std::vector<Partition> source = SfdiskPartitions(image_);
    const auto archived = Archived();
    ASSERT_EQ(archived.size(), source.size());
    for (size_t i = 0; i < source.size(); ++i) {
      EXPECT_EQ(archived[i].first.start, source[i].start);
      EXPECT_EQ(archived[i].first.size, source[i].size);
      EXPECT_EQ(archived[i].first.type, source[i].type);
      EXPECT_EQ(archived[i].first.uuid, source[i].uuid);
      EXPECT_EQ(archived[i].first.name, source[i].name);
      EXPECT_LE(archived[i].second, source[i].size);
    }
    // Zero runs are left out: far less than the partitions' sectors.
    std::ifstream in(archive_, std::ios::binary | std::ios::ate);
    EXPECT_LT(static_cast<uint64_t>(in.tellg()), kImageBytes / 4);
    std::remove(archive_.c_str());
  }
}

// open-archive lists what the engine reads of the archive: the plug-in
// opens it through the lent reader and the view it answers holds the
// archive's computer, named by the archive's computer header.
TEST_F(HostArchive, OpenArchiveListsTheComputerTheEngineReadsOffTheArchive) {
  MakeSource("dos-logical");
  Backup();
  const std::string packets = dir_ / "packets";
  ASSERT_EQ(RunProgram({"mkdir", "-p", packets}).status, 0);
  RunResult r = Plain({"--packets", packets, "open-archive", archive_});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string signature = RunProgram({"sfdisk", "--disk-id", image_}).out;
  ASSERT_GE(signature.size(), 10u);
  EXPECT_EQ(r.out.find("disk 0: dos " + signature.substr(0, 10) + ", " + std::to_string(kImageBytes / 512) +
                       " sectors of 512 bytes, whole disk\n"),
            0u)
      << r.out;
  for (const uint64_t start : {kExtStart, kFatStart, kNtfsStart})
    EXPECT_NE(r.out.find(": start " + std::to_string(start) + ","), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("type 5"), std::string::npos) << "the container holds no data of its own: " << r.out;
  // The request names the archive's computer; the answer holds it as the
  // view's source.
  bool named = false, answered = false;
  for (int i = 0; i < 8; ++i) {
    const std::string base = packets + "/0" + std::to_string(i);
    std::ifstream request(base + "-request.xml"), reply(base + "-reply.xml");
    const std::string asked((std::istreambuf_iterator<char>(request)), std::istreambuf_iterator<char>());
    const std::string got((std::istreambuf_iterator<char>(reply)), std::istreambuf_iterator<char>());
    if (asked.find("<SourceComputerID>") == std::string::npos) continue;
    named = true;
    answered = got.find("<Source><shared_ptr><raw_ptr><ptr_mark>1</ptr_mark>") != std::string::npos;
  }
  EXPECT_TRUE(named);
  EXPECT_TRUE(answered);
  ASSERT_EQ(RunProgram({"rm", "-rf", packets}).status, 0);
  std::remove(archive_.c_str());
}

// A GPT's reserved partition holds no data of its own: a whole disk is
// backed up without it, and naming it writes no archive.
TEST_F(HostArchive, AReservedPartitionIsLeftOutOfAWholeDiskAndRefusedByName) {
  ASSERT_EQ(RunProgram({"truncate", "-s", "0", image_}).status, 0);
  ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(32ull << 20), image_}).status, 0);
  RunResult r = RunProgram({"sfdisk", "-q", image_},
                           "label: gpt\nstart=2048, size=4096, type=E3C9E316-0B5C-4DB8-817D-F92DF00215AE\n"
                           "start=6144, size=8192, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, name=\"data\"\n");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(RunProgram({"sh", "-c", "head -c 1048576 /dev/urandom | dd of='" + image_ +
                                        "' bs=512 seek=6144 conv=notrunc status=none"})
                .status,
            0);
  archive_ = dir_ / "backup.cva";
  r = Host({"backup-volume", "--disk", "0", archive_, "--commit"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("backed up 1 partitions"), std::string::npos) << r.out;
  const auto archived = Archived();
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_EQ(archived[0].first.start, 6144u);
  EXPECT_EQ(archived[0].first.name, "data");
  std::remove(archive_.c_str());

  // The partition alone: the engine names its group, not its disk; the
  // archive keeps the image as a partial disk under it.
  r = Host({"backup-volume", "--disk", "0", "--partition", "2", archive_, "--commit"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = Plain({"check-archive", archive_});
  EXPECT_EQ(r.status, 0) << r.err;
  r = Plain({"open-archive", archive_, "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto listed = Json(r.out).get_child("disks");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed.begin()->second.get<bool>("whole"));
  EXPECT_EQ(listed.begin()->second.get_child("partitions").size(), 1u);
  std::remove(archive_.c_str());

  r = Host({"backup-volume", "--disk", "0", "--partition", "1,2", archive_, "--commit"});
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(r.err.find("reserved"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(image_), std::string::npos) << r.err;
  EXPECT_NE(RunProgram({"test", "-e", archive_}).status, 0) << "no archive";
}

TEST_F(HostArchive, AWholeDiskRestoresOntoAnEqualAndALargerImage) {
  struct Case {
    const char* label;
    uint64_t bytes;
    bool noStretch;  // onto a larger disk: as it was, not laid out afresh
  } cases[] = {{"dos", kImageBytes, false},
               {"dos", kImageBytes + (32u << 20), true},
               {"dos-logical", kImageBytes, false},
               // Logical partitions are not laid out afresh, not even onto a larger disk.
               {"dos-logical", kImageBytes + (32u << 20), false},
               {"gpt", kImageBytes, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " onto " + std::to_string(c.bytes));
    MakeSource(c.label);
    Backup();
    const std::string target = Blank("target.img", c.bytes);
    std::vector<std::string> args = {"restore-volume", archive_, "--source-disk", "0", "--disk", "0"};
    if (c.noStretch) args.push_back("--no-stretch");
    const RunResult dry = On(target, args);
    ASSERT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(RunProgram({"cmp", "-n", "1048576", target, "/dev/zero"}).status, 0) << "the dry run wrote";
    args.push_back("--commit");
    const RunResult r = On(target, args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("Restoring"), std::string::npos) << "the engine's restore reports its progress: " << r.err;
    const std::vector<Partition> source = SfdiskPartitions(image_), restored = SfdiskPartitions(target);
    ASSERT_EQ(restored.size(), source.size());
    for (size_t i = 0; i < source.size(); ++i) {
      EXPECT_EQ(restored[i].start, source[i].start);
      EXPECT_EQ(restored[i].size, source[i].size);
      EXPECT_EQ(restored[i].type, source[i].type);
      EXPECT_EQ(restored[i].uuid, source[i].uuid);
    }
    if (std::string(c.label) == "gpt") {
      const RunResult v = RunProgram({"sgdisk", "-v", target});
      EXPECT_NE(v.out.find("No problems found"), std::string::npos) << v.out;
    } else {
      EXPECT_EQ(RunProgram({"sfdisk", "--verify", target}).status, 0);
    }
    const auto archived = Archived();
    ASSERT_EQ(archived.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
      ExpectRestored(target, archived[i].first.start, archived[i].first.start, archived[i].second, kCheckers[i]);
    std::remove(target.c_str());
    std::remove(archive_.c_str());
  }
}

TEST_F(HostArchive, APartitionRestoresIntoFreeSpaceInPlaceAndReplacingAnotherKind) {
  MakeSource("dos");
  Backup();
  const auto archived = Archived();
  ASSERT_EQ(archived.size(), 3u);
  struct Case {
    const char* what;
    const char* label;
    const char* existing;  // sfdisk line of a partition already there, or none
    std::vector<std::string> target;
    size_t source;  // index of the archived partition
    std::string type;  // the restored partition's, upper case
  } cases[] = {
      {"ext4 into a free space", "dos", nullptr, {"--free", "0", "--no-stretch"}, 0, "83"},
      {"FAT32 into a gpt free space", "gpt", nullptr, {"--free", "0", "--no-stretch"}, 1,
       "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"},
      {"NTFS onto a dos partition in place", "dos", "start=4096, size=32768, type=83", {"--partition", "1"}, 2, "7"},
      // Kept at its size, the file system does not fit: the smaller
      // partition there is replaced from its start.
      {"ext4 onto a smaller dos partition", "dos", "start=2048, size=20000, type=7",
       {"--partition", "1", "--no-stretch"}, 0, "83"},
      // A dos partition's archive onto a gpt entry: the entry keeps its own
      // identity.
      {"ext4 replacing a gpt partition", "gpt",
       "start=2048, size=60000, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4", {"--partition", "1", "--size", "32768"},
       0, "0FC63DAF-8483-4772-8E79-3D69D8477DE4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string target = Blank("target.img", 96u << 20);
    std::string script = std::string("label: ") + c.label + "\n";
    if (c.existing) script += std::string(c.existing) + "\n";
    ASSERT_EQ(RunProgram({"sfdisk", "-q", target}, script).status, 0);
    const std::vector<Partition> before = SfdiskPartitions(target);
    std::vector<std::string> args = {"restore-volume", archive_, "--source-disk", "0", "--source-partition",
                                     std::to_string(c.source + 1), "--disk", "0"};
    args.insert(args.end(), c.target.begin(), c.target.end());
    ASSERT_NO_FATAL_FAILURE(RestoreDryThenCommit(target, args));
    const std::vector<Partition> after = SfdiskPartitions(target);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].type, c.type);
    if (c.existing && std::string(c.label) == "dos") EXPECT_EQ(after[0].start, before[0].start) << "in place";
    // A replaced GPT entry of another kind hands its type and GUID on.
    if (c.existing && std::string(c.label) == "gpt") EXPECT_EQ(after[0].uuid, before[0].uuid);
    EXPECT_GE(after[0].size, archived[c.source].second);
    ExpectRestored(target, after[0].start, archived[c.source].first.start, archived[c.source].second,
                   kCheckers[c.source]);
    std::remove(target.c_str());
  }
}

// A dos or GPT disk onto a larger blank one: the disk gets the archived
// scheme and the partitions laid out afresh in disk order from a MiB
// boundary, the archived identity kept, stretched to fill the disk; each
// file system the engine can resize (ext3, FAT32, NTFS) grown to fill its
// partition as its own tools read it, an ext4 left at its archived size,
// each clean with its files. With --no-stretch the disk keeps the
// archived layout and every file system its size.
TEST_F(HostArchive, ABasicDiskOntoALargerOneIsLaidOutAfreshAndStretched) {
  struct Case {
    const char* label;
    const char* ext;
    bool stretch;
  } cases[] = {{"dos", "ext3", true}, {"gpt", "ext3", true}, {"gpt", "ext4", true}, {"dos", "ext3", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.ext + (c.stretch ? "" : " --no-stretch"));
    const bool gpt = std::string(c.label) == "gpt";
    MakeSource(c.label, c.ext);
    Backup();
    const uint64_t bytes = 2 * kImageBytes;
    const std::string target = Blank("target.img", bytes);
    std::vector<std::string> args = {"restore-volume", archive_, "--source-disk", "0", "--disk", "0"};
    if (!c.stretch) args.push_back("--no-stretch");
    ASSERT_NO_FATAL_FAILURE(RestoreDryThenCommit(target, args));
    const RunResult listed = RunProgram({"sfdisk", "--json", target});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(Json(listed.out).get<std::string>("partitiontable.label"), gpt ? "gpt" : "dos");
    ExpectTableSound(target, gpt);
    const std::vector<Partition> source = SfdiskPartitions(image_), after = SfdiskPartitions(target);
    const auto archived = Archived();
    ASSERT_EQ(after.size(), source.size()) << listed.out;
    ASSERT_EQ(archived.size(), 3u);
    uint64_t before = 0, now = 0;
    for (size_t i = 0; i < source.size(); ++i) {
      SCOPED_TRACE(kCheckers[i]);
      EXPECT_EQ(after[i].type, source[i].type);
      EXPECT_EQ(after[i].uuid, source[i].uuid);
      EXPECT_EQ(after[i].name, source[i].name);
      if (i > 0) EXPECT_GE(after[i].start, after[i - 1].start + after[i - 1].size) << "in disk order, apart";
      before += source[i].size;
      now += after[i].size;
      const ReadBack was = ReadBackPartition(image_, source[i].start, source[i].size, kCheckers[i]);
      const ReadBack got = ReadBackPartition(target, after[i].start, after[i].size, kCheckers[i]);
      if (!c.stretch) {
        EXPECT_EQ(after[i].start, source[i].start);
        EXPECT_EQ(after[i].size, source[i].size);
        EXPECT_EQ(got.fileSystemSectors, was.fileSystemSectors) << "--no-stretch keeps the size";
        ExpectRestored(target, after[i].start, source[i].start, archived[i].second, kCheckers[i]);
        continue;
      }
      EXPECT_EQ(after[i].start % 2048, 0u) << after[i].start;
      EXPECT_GT(after[i].size, source[i].size);
      // Filled: short of the partition's end by less than a block (NTFS
      // keeps its last sector for the boot sector's copy).
      ASSERT_GT(got.blockSectors, 0u);
      EXPECT_LE(got.fileSystemSectors, after[i].size);
      // An ext4 grow is planned in whole 4 KiB, whatever its block size.
      const uint64_t slack = i == 0 && std::string(c.ext) == "ext4" ? std::max<uint64_t>(got.blockSectors, 8) : got.blockSectors;
      EXPECT_LT(after[i].size - got.fileSystemSectors, slack + (i == 2 ? 1 : 0))
          << got.fileSystemSectors << " of " << after[i].size;
    }
    EXPECT_LE(after.back().start + after.back().size, bytes / 512);
    // The disk doubled: the partitions take far more than they did.
    if (c.stretch) EXPECT_GT(now, before + before / 2) << listed.out;
    std::remove(target.c_str());
    std::remove(archive_.c_str());
  }
}

// A partition into a free space of another scheme's table: it takes the
// type its file system asks for there, not one type for every kind.
TEST_F(HostArchive, APartitionIntoAnotherSchemesFreeSpaceTakesItsFileSystemsType) {
  struct Case {
    const char* source;
    const char* target;
    std::vector<std::string> types;  // by archived partition: ext4, FAT32, NTFS
  } cases[] = {
      {"gpt", "dos", {"83", "C", "7"}},
      {"dos", "gpt",
       {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7",
        "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"}},
  };
  for (const Case& c : cases) {
    MakeSource(c.source);
    Backup();
    const auto archived = Archived();
    ASSERT_EQ(archived.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(std::string(c.source) + " " + kCheckers[i] + " into " + c.target);
      const std::string target = Blank("target.img", 96u << 20, c.target);
      ASSERT_NO_FATAL_FAILURE(RestoreDryThenCommit(target, {"restore-volume", archive_, "--source-disk", "0",
                                                            "--source-partition", std::to_string(i + 1), "--disk",
                                                            "0", "--free", "0", "--no-stretch"}));
      // The partition, without a container the table may have made for it.
      std::vector<Partition> after = SfdiskPartitions(target);
      after.erase(std::remove_if(after.begin(), after.end(), [](const Partition& p) { return p.type == "5"; }),
                  after.end());
      ASSERT_EQ(after.size(), 1u) << RunProgram({"sfdisk", "--dump", target}).out;
      EXPECT_EQ(after[0].type, c.types[i]);
      ExpectTableSound(target, std::string(c.target) == "gpt");
      ExpectRestored(target, after[0].start, archived[i].first.start, archived[i].second, kCheckers[i]);
      std::remove(target.c_str());
    }
    std::remove(archive_.c_str());
  }
}

// An archive of selected partitions of a dos disk keeps the disk's tables:
// its partition restores as one of a whole disk does. Partitions of a GPT
// are stored without them and read with a GPT made from their records:
// taken alone or two of three (the numbers kept), each restores into a dos
// or a GPT disk, its file system clean and grown to fill the space.
TEST_F(HostArchive, APartitionOfASelectedPartitionsArchiveRestores) {
  struct Case {
    const char* source;
    const char* selected;
    std::vector<int> restored;
  };
  const Case cases[] = {{"dos", "2", {2}}, {"gpt", "2", {2}}, {"gpt", "1,3", {1, 3}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " " + c.selected);
    MakeSource(c.source);
    archive_ = dir_ / "selected.cva";
    std::remove(archive_.c_str());
    RunResult r = Host({"backup-volume", "--disk", "0", "--partition", c.selected, archive_, "--commit"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto archived = Archived();
    ASSERT_EQ(archived.size(), c.restored.size());
    for (size_t i = 0; i < c.restored.size(); ++i) {
      const int number = c.restored[i];
      for (const char* label : {"dos", "gpt"}) {
        SCOPED_TRACE(std::string("partition ") + std::to_string(number) + " into " + label);
        const char* checker = kCheckers[number - 1];
        const bool fat = std::string(checker) == "fat";
        const std::string target = Blank("target.img", 96u << 20, label);
        std::vector<std::string> args = {"restore-volume", archive_, "--source-disk", "0", "--source-partition",
                                         std::to_string(number), "--disk", "0", "--free", "0"};
        // The others at their own size, so that they compare whole.
        if (!fat) args.push_back("--no-stretch");
        ASSERT_NO_FATAL_FAILURE(RestoreDryThenCommit(target, args));
        std::vector<Partition> after = SfdiskPartitions(target);
        after.erase(std::remove_if(after.begin(), after.end(), [](const Partition& p) { return p.type == "5"; }),
                    after.end());
        ASSERT_EQ(after.size(), 1u) << RunProgram({"sfdisk", "--dump", target}).out;
        ExpectTableSound(target, std::string(label) == "gpt");
        if (fat) {
          // The free space taken whole, the FAT grown to fill it.
          EXPECT_GT(after[0].size, archived[i].second);
          const ReadBack got = ReadBackPartition(target, after[0].start, after[0].size, "fat");
          EXPECT_EQ(got.fileSystemSectors, after[0].size);
        } else {
          ExpectRestored(target, after[0].start, archived[i].first.start, archived[i].second, checker);
        }
        std::remove(target.c_str());
      }
    }
    std::remove(archive_.c_str());
  }
}

// A whole archived disk's partitions into a free space of a GPT disk: at
// the distances they kept, each cmp-equal and clean; a space that cannot
// hold their span is refused before any change.
TEST_F(HostArchive, ADisksPartitionsGoIntoAFreeSpaceAsTheyLay) {
  MakeSource("dos");
  Backup();
  const auto archived = Archived();
  ASSERT_EQ(archived.size(), 3u);
  const std::string small = Blank("small.img", 64u << 20, "gpt");
  const std::string smallSha = Sha(small);
  RunResult r = On(small, {"restore-volume", archive_, "--source-disk", "0", "--disk", "0", "--free", "0", "--commit"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("Not enough space"), std::string::npos) << r.err;
  EXPECT_EQ(Sha(small), smallSha);

  const std::string target = Blank("target.img", 100u << 20, "gpt");
  const std::vector<std::string> args = {"restore-volume", archive_, "--source-disk", "0", "--disk", "0", "--free", "0"};
  const std::string untouched = Sha(target);
  r = On(target, args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Sha(target), untouched) << "the dry run wrote";
  std::vector<std::string> commit = args;
  commit.push_back("--commit");
  r = On(target, commit);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::vector<Partition> after = SfdiskPartitions(target);
  ASSERT_EQ(after.size(), 3u);
  const RunResult v = RunProgram({"sgdisk", "-v", target});
  EXPECT_NE(v.out.find("No problems found"), std::string::npos) << v.out;
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(kCheckers[i]);
    EXPECT_EQ(after[i].start, archived[i].first.start) << "the first from the space's first MiB, the rest as they lay";
    EXPECT_EQ(after[i].size, archived[i].first.size);
    ExpectRestored(target, after[i].start, archived[i].first.start, archived[i].second, kCheckers[i]);
  }
}

TEST_F(HostArchive, DamagedArchivesAndRefusedRestoresWriteNothing) {
  MakeSource("dos");
  Backup();
  std::vector<char> good;
  {
    const std::string bytes = TestSupport::FileBytes(archive_);
    good.assign(bytes.begin(), bytes.end());
  }
  ASSERT_GT(good.size(), 100000u);
  const std::string bad = dir_ / "bad.cva";
  struct Case {
    const char* what;
    std::function<void(std::vector<char>&)> damage;
    const char* reason;
  } cases[] = {
      {"a byte flipped in a run", [](std::vector<char>& b) { b[b.size() / 2] ^= 0x10; }, "digest mismatch"},
      {"cut short", [](std::vector<char>& b) { b.resize(b.size() - 4096); }, "cut short"},
      {"a record past the end", [](std::vector<char>& b) { b[12] = static_cast<char>(b[12] + 1); }, "past the end"},
  };
  const std::string target = Blank("target.img", kImageBytes, "dos");
  const std::string untouched = Sha(target);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<char> bytes = good;
    c.damage(bytes);
    std::ofstream(bad, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    RunResult r = Plain({"check-archive", bad});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(bad), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    for (const std::vector<std::string>& where :
         {std::vector<std::string>{}, std::vector<std::string>{"--source-partition", "1", "--free", "0"}}) {
      std::vector<std::string> args = {"restore-volume", bad, "--source-disk", "0", "--disk", "0", "--commit"};
      args.insert(args.end(), where.begin(), where.end());
      r = On(target, args);
      EXPECT_NE(r.status, 0);
      EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
      EXPECT_EQ(Sha(target), untouched);
    }
  }

  // Refusals of a sound archive, each before any change: a whole disk onto
  // a smaller one, and a GPT disk onto a larger one (its second header
  // would land inside the disk).
  const std::string small = Blank("small.img", kImageBytes - (1u << 20), "dos");
  const std::string smallSha = Sha(small);
  RunResult r = On(small, {"restore-volume", archive_, "--source-disk", "0", "--disk", "0", "--commit"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("fewer than the archived disk's"), std::string::npos) << r.err;
  EXPECT_EQ(Sha(small), smallSha);
  {
    MakeSource("gpt");
    const std::string gptArchive = dir_ / "gpt.cva";
    ASSERT_EQ(Host({"backup-volume", "--disk", "0", gptArchive, "--commit"}).status, 0);
    const std::string large = Blank("large.img", kImageBytes + (8u << 20));
    const std::string largeSha = Sha(large);
    r = On(large, {"restore-volume", gptArchive, "--source-disk", "0", "--disk", "0", "--no-stretch", "--commit"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("a GPT disk restores onto a disk of its own size"), std::string::npos) << r.err;
    EXPECT_EQ(Sha(large), largeSha);
    std::remove(gptArchive.c_str());
    std::remove(large.c_str());
  }
  const std::string withPartition = Blank("with.img", 96u << 20);
  ASSERT_EQ(RunProgram({"sfdisk", "-q", withPartition}, "label: dos\nstart=2048, size=20000, type=83\n").status, 0);
  const std::string withSha = Sha(withPartition);
  struct Refusal {
    const char* what;
    std::vector<std::string> target;
    const char* reason;
  } refusals[] = {
      // The engine refuses both before its first layout change: the
      // partition there stays.
      {"a size below the file system's", {"--free", "0", "--size", "1000"}, "Not enough space"},
      {"a replacement leaving its space", {"--partition", "1", "--start", "2048", "--size", "90000000"},
       "Not enough space"},
      {"a replacement below the file system's size", {"--partition", "1", "--size", "30000"}, "Not enough space"},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"restore-volume", archive_, "--source-disk", "0", "--source-partition", "1",
                                     "--disk", "0", "--commit"};
    args.insert(args.end(), c.target.begin(), c.target.end());
    r = On(withPartition, args);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_EQ(Sha(withPartition), withSha);
  }
}

}  // namespace

// copy-disk --target-disk: the source disk's partitions travel as its backup
// stream onto a blank image, which the engine empties, gives a dos table and
// lays out: proportionally from the free space's first aligned sector (where
// sfdisk starts a partition), each copy its share of the room in source
// order; with --clone at the source's starts and sizes. The dry run writes
// nothing; each copy cmp-equals its source over its file system's size and
// its checker finds it clean.
class HostCopy2 : public HostArchive {
 protected:
  static std::vector<char> Bytes(const std::string& image, uint64_t start, uint64_t sectors) {
    std::vector<char> bytes(sectors * 512);
    std::ifstream in(image, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(start * 512));
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    EXPECT_EQ(static_cast<uint64_t>(in.gcount()), bytes.size()) << image;
    return bytes;
  }
  static uint32_t Le(const std::vector<char>& b, size_t at, int width) {
    uint32_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + static_cast<size_t>(i)]);
    return v;
  }

  // The copy at `copy` of the source partition `source`: its checker finds
  // the whole copied partition clean with the source's files, its file
  // system spans the source's sectors, and over them the bytes are the
  // source's but for what a copy's place sets in a FAT or NTFS boot sector
  // (and its FAT32 backup): the geometry, the hidden sectors (the copy's own
  // start) and NTFS's sector count, the volume in whole clusters.
  void ExpectCopied(const std::string& target, const Partition& copy, const Partition& source,
                    const std::string& checker, uint64_t hidden = UINT64_MAX) {
    if (hidden == UINT64_MAX) hidden = copy.start;
    const ReadBack copied = ReadBackPartition(target, copy.start, copy.size, checker);
    const ReadBack original = ReadBackPartition(image_, source.start, source.size, checker);
    EXPECT_EQ(copied.fileSystemSectors, original.fileSystemSectors);
    const uint64_t sectors = original.fileSystemSectors;
    ASSERT_GT(sectors, 0u);
    const std::vector<char> a = Bytes(target, copy.start, sectors);
    std::vector<char> b = Bytes(image_, source.start, sectors);
    if (checker != "ext4") {
      EXPECT_EQ(Le(a, 28, 4), hidden) << "hidden sectors";
      EXPECT_EQ(Le(a, 24, 2), 63u) << "sectors per track";
      EXPECT_EQ(Le(a, 26, 2), 255u) << "heads";
      std::vector<uint64_t> boots = {0};
      if (checker == "fat") boots.push_back(Le(b, 0x32, 2));
      for (const uint64_t sector : boots) std::copy(a.begin() + 24, a.begin() + 32, b.begin() + sector * 512 + 24);
      if (checker == "ntfs") {
        EXPECT_EQ(Le(a, 0x28, 4), sectors) << "the volume's sector count";
        std::copy(a.begin() + 0x28, a.begin() + 0x30, b.begin() + 0x28);
      }
    }
    const auto differs = std::mismatch(a.begin(), a.end(), b.begin());
    EXPECT_TRUE(differs.first == a.end()) << checker << ": first difference at byte " << (differs.first - a.begin());
  }

  // A GPT source of six partitions (more than a dos table's primary slots):
  // ext4 and FAT32 in turn, each holding the content's files.
  struct SixPart {
    uint64_t start, size;
    const char* checker;
  };
  static std::vector<SixPart> SixParts() {
    std::vector<SixPart> parts;
    uint64_t at = 2048;
    for (int i = 0; i < 6; ++i) {
      const bool fat = i % 2 == 1;
      const uint64_t size = fat ? 69632 : 16384;
      parts.push_back({at, size, fat ? "fat" : "ext4"});
      at += size;
    }
    return parts;
  }
  void MakeSixPartitionGpt() {
    ASSERT_EQ(RunProgram({"truncate", "-s", "0", image_}).status, 0);
    ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(kImageBytes), image_}).status, 0);
    std::string script = "label: gpt\n";
    for (const SixPart& p : SixParts())
      script += "start=" + std::to_string(p.start) + ", size=" + std::to_string(p.size) +
                ", type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n";
    RunResult r = RunProgram({"sfdisk", "-q", image_}, script);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string content = dir_ / "content";
    ASSERT_EQ(RunProgram({"mkdir", "-p", content + "/deep"}).status, 0);
    ASSERT_EQ(RunProgram({"sh", "-c", "seq 1 30000 > '" + content + "/numbers.txt'; head -c 300000 /dev/urandom > '" +
                                          content + "/deep/noise.bin'"})
                  .status,
              0);
    for (const SixPart& p : SixParts()) {
      if (std::string(p.checker) == "ext4") {
        r = RunProgram({"mkfs.ext4", "-q", "-F", "-O", "^metadata_csum", "-d", content, "-E",
                        "offset=" + std::to_string(p.start * 512), image_, std::to_string(p.size / 2) + "k"});
      } else {
        r = RunProgram({"mkfs.fat", "-F", "32", "-S", "512", "-s", "1", "--offset", std::to_string(p.start), image_,
                        std::to_string(p.size / 2)});
        ASSERT_EQ(r.status, 0) << r.err;
        r = RunProgram({"mcopy", "-s", "-i", image_ + "@@" + std::to_string(p.start * 512), content + "/numbers.txt",
                        content + "/deep", "::"});
      }
      ASSERT_EQ(r.status, 0) << r.err;
    }
  }

  // The dos chain's logical partitions of `image`, each with its start
  // relative to its own EBR (what its boot sector names as hidden sectors),
  // read from the EBRs themselves.
  static std::map<uint64_t, uint64_t> LogicalRelativeStarts(const std::string& image, uint64_t extendedStart) {
    std::map<uint64_t, uint64_t> out;
    uint64_t ebr = extendedStart;
    for (int guard = 0; guard < 64; ++guard) {
      const std::vector<char> sector = Bytes(image, ebr, 1);
      if (static_cast<uint8_t>(sector[510]) != 0x55 || static_cast<uint8_t>(sector[511]) != 0xAA) break;
      const uint32_t relative = Le(sector, 0x1BE + 8, 4);
      if (sector[0x1BE + 4] != 0) out[ebr + relative] = relative;
      const uint32_t next = Le(sector, 0x1CE + 8, 4);
      if (sector[0x1CE + 4] == 0 || next == 0) break;
      ebr = extendedStart + next;
    }
    return out;
  }

  // The dry run and the commit both refused naming the target and `code`,
  // stdout empty, neither image changed.
  void ExpectRefusedBothWays(const std::string& target, bool clone, const std::string& code,
                             const std::string& targetSha, const std::string& sourceSha) {
    for (const bool commit : {false, true}) {
      SCOPED_TRACE(commit ? "--commit" : "dry run");
      const RunResult r = Copy(target, clone, commit);
      EXPECT_NE(r.status, 0);
      EXPECT_NE(r.err.find(target), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(code), std::string::npos) << r.err;
      EXPECT_TRUE(r.out.empty()) << r.out;
      EXPECT_EQ(Sha(target), targetSha);
      EXPECT_EQ(Sha(image_), sourceSha);
    }
  }

  RunResult Copy(const std::string& target, bool clone, bool commit) {
    std::vector<std::string> args = {"--image", target, "copy-disk", "--disk", "0", "--target-disk", "1"};
    if (clone) args.push_back("--clone");
    if (commit) args.push_back("--commit");
    return Host(args);
  }
};

TEST_F(HostCopy2, ASourceDisksPartitionsAreCopiedOntoABlankImageByItsProcessor) {
  struct Row {
    const char* label;
    bool clone;
  } const rows[] = {{"dos", false}, {"dos", true}, {"gpt", false}, {"gpt", true}};
  const Partition sources[] = {{kExtStart, kExtSectors, "", "", ""},
                               {kFatStart, kFatSectors, "", "", ""},
                               {kNtfsStart, kNtfsSectors, "", "", ""}};
  const uint64_t diskSectors = kImageBytes / 512;
  // The dos free space of a blank disk: after the table up to the MiB the
  // scheme keeps back at the end; its first aligned sector is the first MiB.
  const uint64_t roomStart = 2048, roomEnd = diskSectors - 2048;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.label) + (row.clone ? " --clone" : " proportional"));
    MakeSource(row.label);
    const std::string target = Blank("copy2-target.img", kImageBytes);
    const std::string source = Sha(image_), untouched = Sha(target);
    RunResult r = Copy(target, row.clone, false);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("copy-disk: will copy disk 0"), std::string::npos) << r.out;
    EXPECT_EQ(Sha(target), untouched) << "the dry run wrote";
    EXPECT_EQ(Sha(image_), source);

    r = Copy(target, row.clone, true);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("copy-disk: copied disk 0"), std::string::npos) << r.out;
    EXPECT_EQ(Sha(image_), source) << "the source changed";
    ExpectTableSound(target, false);
    EXPECT_NE(RunProgram({"sfdisk", "--json", target}).out.find("\"label\": \"dos\""), std::string::npos);
    const std::vector<Partition> copies = SfdiskPartitions(target);
    ASSERT_EQ(copies.size(), 3u);
    uint64_t total = 0;
    for (const Partition& s : sources) total += s.size;
    for (size_t i = 0; i < copies.size(); ++i) {
      SCOPED_TRACE("copy " + std::to_string(i));
      if (row.clone) {
        EXPECT_EQ(copies[i].start, sources[i].start);
        EXPECT_EQ(copies[i].size, sources[i].size);
      } else {
        const uint64_t share = static_cast<uint64_t>(static_cast<double>(sources[i].size) *
                                                     (static_cast<double>(roomEnd - roomStart) / total));
        EXPECT_EQ(copies[i].start, i == 0 ? roomStart : copies[i - 1].start + copies[i - 1].size);
        EXPECT_EQ(copies[i].size, share);
        EXPECT_LE(copies[i].start + copies[i].size, roomEnd);
      }
      // A dos source's entry types travel with its partitions.
      if (std::string(row.label) == "dos") EXPECT_EQ(copies[i].type, (std::vector<std::string>{"83", "C", "7"})[i]);
      ExpectCopied(target, copies[i], sources[i], kCheckers[i]);
    }
    std::remove(target.c_str());
  }
}

// A target without room even for the copies' minimum sizes (the plan
// shrinks what its file systems allow) is refused while the engine plans it
// on the view, by the target's name and the plan's own code, and neither
// image changes; a clone past a target's end is refused before its table is
// written.
TEST_F(HostCopy2, ATargetTooSmallIsRefusedNamingItAndNothingIsWritten) {
  MakeSource("dos");
  const std::string source = Sha(image_);
  const std::string small = Blank("copy2-small.img", 8ull << 20);
  const std::string untouched = Sha(small);
  ExpectRefusedBothWays(small, false, "0x103023", untouched, source);
  const RunResult r = Copy(small, true, true);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find(small), std::string::npos) << r.err;
  EXPECT_EQ(Sha(small), untouched);
  EXPECT_EQ(Sha(image_), source);
}

// A GPT source of six partitions onto a blank image: a dos table holds
// only four primary entries, so the copies are logical, and each needs its
// EBR in front of it. No EBR may land on the data of the copy before it:
// sfdisk verifies the chain, each copy is clean with its files and equal to
// its source over its file system's size (its boot sector naming its start
// from its own EBR).
TEST_F(HostCopy2, SixPartitionsOfAnotherSchemeBecomeLogicalCopiesEachWithItsOwnEbrRoom) {
  ASSERT_NO_FATAL_FAILURE(MakeSixPartitionGpt());
  const std::string target = Blank("copy2-six.img", kImageBytes);
  const std::string source = Sha(image_);
  const RunResult r = Copy(target, false, true);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Sha(image_), source) << "the source changed";
  ExpectTableSound(target, false);
  const RunResult dump = RunProgram({"sfdisk", "--dump", target});
  EXPECT_NE(dump.out.find("label: dos"), std::string::npos) << dump.out;
  std::vector<Partition> copies;
  uint64_t extended = 0;
  for (const Partition& p : SfdiskPartitions(target)) {
    if (p.type == "5" || p.type == "F" || p.type == "85")
      extended = p.start;
    else
      copies.push_back(p);
  }
  ASSERT_NE(extended, 0u) << dump.out;
  const std::vector<SixPart> parts = SixParts();
  ASSERT_EQ(copies.size(), parts.size()) << dump.out;
  const std::map<uint64_t, uint64_t> relative = LogicalRelativeStarts(target, extended);
  for (size_t i = 0; i < copies.size(); ++i) {
    SCOPED_TRACE("copy " + std::to_string(i) + " at " + std::to_string(copies[i].start));
    EXPECT_GE(copies[i].size, parts[i].size);
    // Nothing of the chain inside the copy: its own EBR lies before it.
    const auto own = relative.find(copies[i].start);
    ASSERT_NE(own, relative.end()) << dump.out;
    for (const auto& entry : relative) {
      const uint64_t ebr = entry.first - entry.second;
      EXPECT_FALSE(ebr >= copies[i].start && ebr < copies[i].start + copies[i].size) << "an EBR at " << ebr;
    }
    ExpectCopied(target, copies[i], {parts[i].start, parts[i].size, "", "", ""}, parts[i].checker, own->second);
  }
  std::remove(target.c_str());
}

// A clone keeps the source's starts: partitions of another scheme laid back
// to back leave no sector for a logical copy's EBR, so the clone is refused
// with the no-room code on the dry run and the commit, before any write.
TEST_F(HostCopy2, ACloneOfSixBackToBackPartitionsIsRefusedForWantOfEbrRoom) {
  ASSERT_NO_FATAL_FAILURE(MakeSixPartitionGpt());
  const std::string target = Blank("copy2-six-clone.img", kImageBytes);
  const std::string source = Sha(image_), untouched = Sha(target);
  ExpectRefusedBothWays(target, true, "0x103003", untouched, source);
  std::remove(target.c_str());
}
