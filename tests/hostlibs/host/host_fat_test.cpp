// The host's file-system commands on FAT volumes end to end over the real
// plug-in: view gives the kind, label and cluster counts fsck.fat reads on
// partitions mkfs.fat made at their offsets; set-label and create-volume
// write nothing in a dry run, and with --commit leave a volume fsck.fat,
// minfo and mlabel agree on; broken or full volumes are refused with the
// engine's error and no byte written.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/hostlibs/host/host_file_system_tools.h"
#include "tests/hostlibs/host/host_image_test.h"

namespace {

using HostTest::ViewedFileSystem;
using TestSupport::RunProgram;
using TestSupport::RunResult;

// 16 MiB FAT16, 40 MiB FAT32 and 4 MiB FAT12 in the 64 MiB image.
struct Slot {
  uint64_t start;
  uint64_t sectors;
};
constexpr Slot kSlots[] = {{2048, 32768}, {34816, 81920}, {116736, 8192}};

const char kTable[] =
    "label: dos\n"
    "start=2048, size=32768, type=6\n"
    "start=34816, size=81920, type=c\n"
    "start=116736, size=8192, type=1\n";

// What fsck.fat -n -v says of a volume.
struct FsckRead {
  int status = -1;
  std::string output;
  uint64_t bits = 0;
  uint64_t clusterBytes = 0;
  uint64_t clusters = 0;
  uint64_t used = 0;
};

FsckRead Fsck(const std::string& file) {
  const RunResult r = RunProgram({"fsck.fat", "-n", "-v", file});
  FsckRead f;
  f.status = r.status;
  f.output = r.out + r.err;
  std::smatch m;
  if (std::regex_search(f.output, m, std::regex(R"(FATs, (\d+) bit entries)"))) f.bits = std::stoull(m[1]);
  if (std::regex_search(f.output, m, std::regex(R"((\d+) bytes per cluster)"))) f.clusterBytes = std::stoull(m[1]);
  if (std::regex_search(f.output, m, std::regex(R"(: \d+ files, (\d+)/(\d+) clusters)"))) {
    f.used = std::stoull(m[1]);
    f.clusters = std::stoull(m[2]);
  }
  return f;
}

// "cluster size" -> "4", ... from minfo.
std::map<std::string, std::string> Minfo(const std::string& file) {
  const RunResult r = RunProgram({"minfo", "-i", file, "::"});
  EXPECT_EQ(r.status, 0) << r.err;
  return HostTest::ColonFields(r.out);
}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The tools turn code-page labels into the locale's text: UTF-8 here.
std::string MlabelOf(const std::string& file) {
  return Trimmed(RunProgram({"env", "LC_ALL=C.UTF-8", "mlabel", "-s", "-i", file, "::"}).out);
}

std::string FatlabelOf(const std::string& file) {
  const std::string out = Trimmed(RunProgram({"env", "LC_ALL=C.UTF-8", "fatlabel", file}).out);
  return out.substr(out.rfind('\n') + 1);
}

uint32_t LE(const std::string& bytes, size_t at, int width) {
  uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(bytes.at(at + i));
  return value;
}

// The label's 11 bytes where a FAT volume keeps them, read by the format's
// rules: the boot sector's field (43 on FAT12/16, 71 on FAT32) and the
// root directory's volume-label entry (empty when there is none).
struct LabelFields {
  std::string boot;
  std::string entry;
};

LabelFields ReadLabelFields(const std::string& volume) {
  std::ifstream in(volume, std::ios::binary);
  std::string all(512, '\0');
  in.read(&all[0], 512);
  LabelFields fields;
  const uint32_t sectorSize = LE(all, 11, 2);
  const uint32_t perCluster = static_cast<uint8_t>(all.at(13));
  const uint32_t reserved = LE(all, 14, 2);
  const uint32_t fats = static_cast<uint8_t>(all.at(16));
  const uint32_t rootEntries = LE(all, 17, 2);
  const bool fat32 = LE(all, 22, 2) == 0;
  const uint32_t perFat = fat32 ? LE(all, 36, 4) : LE(all, 22, 2);
  fields.boot = all.substr(fat32 ? 71 : 43, 11);
  uint64_t root = static_cast<uint64_t>(reserved + fats * perFat) * sectorSize;
  uint64_t entries = rootEntries;
  if (fat32) {
    root += static_cast<uint64_t>(LE(all, 44, 4) - 2) * perCluster * sectorSize;
    entries = perCluster * sectorSize / 32;  // the label sits in the root's first cluster
  }
  std::string directory(entries * 32, '\0');
  in.seekg(static_cast<std::streamoff>(root));
  in.read(&directory[0], static_cast<std::streamsize>(directory.size()));
  for (uint64_t i = 0; i < entries; ++i) {
    const std::string entry = directory.substr(i * 32, 32);
    if (entry[0] == 0) break;
    const uint8_t attributes = static_cast<uint8_t>(entry[11]);
    if (static_cast<uint8_t>(entry[0]) != 0xE5 && (attributes & 0x08) != 0 && attributes != 0x0F) {
      fields.entry = entry.substr(0, 11);
      break;
    }
  }
  return fields;
}

// fsck.fat clean. Release 4.2 compares label bytes as signed chars, so a
// code-page byte from 0x80 up reads as a control character to it and it
// calls the label invalid (later releases compare them unsigned): for such a
// label that finding, and nothing else, is allowed; the bytes themselves
// are checked from the format by ReadLabelFields.
void ExpectClean(const std::string& volume, const std::string& labelBytes) {
  const RunResult r = RunProgram({"fsck.fat", "-n", volume});
  FsckRead f;
  f.status = r.status;
  f.output = r.out + r.err;
  bool eightBit = false;
  for (const char b : labelBytes) eightBit |= static_cast<uint8_t>(b) >= 0x80;
  if (!eightBit) {
    EXPECT_EQ(f.status, 0) << f.output;
    return;
  }
  std::istringstream lines(f.output);
  bool flagged = false;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, std::regex(R"(^Volume label '.*' stored in root directory is not valid\.$)"))) {
      flagged = true;
      continue;
    }
    const bool benign = line.empty() || line.rfind("fsck.fat ", 0) == 0 || line == "  Auto-removing label." ||
                        line == "Leaving filesystem unchanged." ||
                        std::regex_search(line, std::regex(R"(: \d+ files, \d+/\d+ clusters$)"));
    EXPECT_TRUE(benign) << line << "\n" << f.output;
  }
  EXPECT_TRUE(f.status == 0 || (f.status == 1 && flagged)) << f.output;
}

std::string BlkidLabel(const std::string& file) {
  return Trimmed(RunProgram({"blkid", "-p", "-o", "value", "-s", "LABEL", file}).out);
}

std::string Shown(const std::string& label) {
  return label.empty() ? " Volume has no label" : " Volume label is " + label;
}

void PutByte(const std::string& image, uint64_t offset, uint8_t value) {
  const int fd = open(image.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, &value, 1, static_cast<off_t>(offset)), 1);
  close(fd);
}

class HostFat : public TestSupport::HostImageTest {
 protected:
  void SetUp() override {
    HostImageTest::SetUp();
    const RunResult r = RunProgram({"sfdisk", "-q", image_}, kTable);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // mkfs.fat with `options` on partition `number`.
  void Make(int number, const std::vector<std::string>& options) {
    const Slot& s = kSlots[number - 1];
    std::vector<std::string> argv = {"mkfs.fat", "--offset", std::to_string(s.start)};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(image_);
    argv.push_back(std::to_string(s.sectors / 2));
    const RunResult r = RunProgram(argv);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  // The partition as a file of its own, for the tools.
  std::string Copy(int number) {
    const std::string copy = dir_ / ("part" + std::to_string(number) + ".img");
    std::remove(copy.c_str());
    HostTest::CopyPartition(image_, kSlots[number - 1].start, kSlots[number - 1].sectors, copy);
    return copy;
  }

  std::map<int, ViewedFileSystem> ViewJson() {
    const RunResult r = Host({"view", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    return HostTest::ViewedFileSystems(r.out);
  }

  void MakeAll() {
    Make(1, {"-F", "16", "-n", "SIXTEEN"});
    Make(2, {"-F", "32", "-s", "1", "-n", "Mixed Case"});
    Make(3, {"-F", "12"});
  }
};

// Each kind with its label and cluster counts as fsck.fat and mlabel read
// them; FAT12 goes by the FAT16 kind, which the record carries for both.
TEST_F(HostFat, ViewShowsWhatTheToolsRead) {
  MakeAll();
  struct Expected {
    int number;
    const char* fileSystem;
    uint64_t bits;
    const char* label;
  };
  const Expected expected[] = {
      {1, "FS_FAT16", 16, "SIXTEEN"}, {2, "FS_FAT32", 32, "Mixed Case"}, {3, "FS_FAT16", 12, ""}};
  const std::string before = Sha256();
  const std::map<int, ViewedFileSystem> viewed = ViewJson();
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.number);
    ASSERT_EQ(viewed.count(e.number), 1u);
    const ViewedFileSystem& v = viewed.at(e.number);
    const std::string copy = Copy(e.number);
    const FsckRead f = Fsck(copy);
    EXPECT_EQ(f.status, 0) << f.output;
    EXPECT_EQ(f.bits, e.bits);
    EXPECT_EQ(v.filesystem, e.fileSystem);
    EXPECT_EQ(v.label, HostTest::Repr(e.label));
    EXPECT_EQ(MlabelOf(copy), Shown(e.label));
    EXPECT_EQ(v.blocks, f.clusters);
    EXPECT_EQ(v.freeBlocks, f.clusters - f.used);
    EXPECT_EQ(v.used, std::to_string(f.used));
    EXPECT_EQ(v.blockSize, f.clusterBytes);
    EXPECT_EQ(v.error, "");
  }
  EXPECT_EQ(Sha256(), before);
}

struct LabelCase {
  const char* name;
  const char* label;
  const char* shown;  // as mlabel and fatlabel read it back
  const char* bytes;  // the 11 bytes written, in code page 850
};

void PrintTo(const LabelCase& c, std::ostream* out) { *out << c.name; }

class HostFatSetLabel : public HostFat, public ::testing::WithParamInterface<LabelCase> {};

const LabelCase kLabelCases[] = {
    {"short", "NEW", "NEW", "NEW        "},
    {"eleven", "ABCDEFGHIJK", "ABCDEFGHIJK", "ABCDEFGHIJK"},
    // The engine's relabel upper-cases FAT labels before the volume sees them.
    {"lower_case", "new disk", "NEW DISK", "NEW DISK   "},
    {"accented_cp850", "café", "CAFÉ", "CAF\x90       "},
    // A first byte 0xE5 would mark the entry deleted: "x" stands in its place.
    {"first_byte_e5", "õne", "xNE", "xNE        "},
};

// FAT16, FAT32 and FAT12 relabelled in turn: nothing written without
// --commit; with it the root's label entry and the boot sector, each read
// back by the tools, and the volume still clean.
TEST_P(HostFatSetLabel, DryRunWritesNothingAndCommitReadsBack) {
  const LabelCase& c = GetParam();
  MakeAll();
  for (int number : {1, 2, 3}) {
    SCOPED_TRACE("partition " + std::to_string(number));
    const std::string before = Sha256();
    const std::vector<std::string> args = {"set-label", "--disk", "0", "--partition", std::to_string(number),
                                           "--label", c.label};
    const RunResult dry = Host(args);
    ASSERT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(Sha256(), before);

    const std::string old = dir_ / "before.img";
    ASSERT_EQ(RunProgram({"cp", "--sparse=always", image_, old}).status, 0);
    std::vector<std::string> commit = args;
    commit.push_back("--commit");
    const RunResult done = Host(commit);
    ASSERT_EQ(done.status, 0) << done.out << done.err;
    EXPECT_NE(done.out.find(std::string(" to \"") + c.shown + "\"\n"), std::string::npos) << done.out;
    EXPECT_NE(done.out.find(std::string("label=\"") + c.shown + "\""), std::string::npos) << done.out;
    // Only bytes of the partition changed (cmp counts from 1).
    const RunResult changed = RunProgram({"cmp", "-l", old, image_});
    ASSERT_EQ(changed.status, 1) << changed.err;
    const uint64_t first = kSlots[number - 1].start * 512;
    const uint64_t end = first + kSlots[number - 1].sectors * 512;
    std::istringstream lines(changed.out);
    for (std::string line; std::getline(lines, line);) {
      const uint64_t at = std::stoull(line) - 1;
      EXPECT_TRUE(at >= first && at < end) << "byte " << at << " changed";
    }
    const std::string copy = Copy(number);
    EXPECT_EQ(MlabelOf(copy), Shown(c.shown));
    EXPECT_EQ(FatlabelOf(copy), c.shown);
    const LabelFields fields = ReadLabelFields(copy);
    EXPECT_EQ(fields.boot, c.bytes);
    EXPECT_EQ(fields.entry, c.bytes);
    EXPECT_EQ(BlkidLabel(copy), Trimmed(c.bytes));
    ExpectClean(copy, c.bytes);
    EXPECT_EQ(ViewJson().at(number).label, HostTest::Repr(c.shown));
  }
}

INSTANTIATE_TEST_SUITE_P(Labels, HostFatSetLabel, ::testing::ValuesIn(kLabelCases),
                         [](const ::testing::TestParamInfo<LabelCase>& info) { return std::string(info.param.name); });

struct FormatCase {
  const char* name;
  const char* kind;  // --fs
  const char* label;
  const char* fileSystem;  // view's
  uint64_t bits;           // fsck.fat's entry width
  const char* size;        // --size, or the whole free space
};

void PrintTo(const FormatCase& c, std::ostream* out) { *out << c.name; }

class HostFatFormat : public TestSupport::HostImageTest, public ::testing::WithParamInterface<FormatCase> {
 protected:
  void SetUp() override {
    HostImageTest::SetUp();
    const RunResult r = RunProgram({"sfdisk", "-q", image_}, "label: dos\n");
    ASSERT_EQ(r.status, 0) << r.err;
  }
};

class HostFatFormatLabel : public TestSupport::HostImageTest {
 protected:
  void SetUp() override {
    HostImageTest::SetUp();
    const RunResult r = RunProgram({"sfdisk", "-q", image_}, "label: dos\n");
    ASSERT_EQ(r.status, 0) << r.err;
  }
};

const FormatCase kFormatCases[] = {
    {"fat32", "fat32", "X", "FS_FAT32", 32, nullptr},
    {"fat16", "fat16", "Data16", "FS_FAT16", 16, nullptr},
    // Few enough clusters for 12-bit entries; the engine names it FAT16.
    {"fat12", "fat12", "SMALL", "FS_FAT16", 12, "2M"},
};

// create-volume over the free space of an empty dos table.
TEST_P(HostFatFormat, CreateVolumeMakesWhatTheToolsAgreeOn) {
  const FormatCase& c = GetParam();
  std::vector<std::string> args = {"create-volume", "--disk", "0", "--free", "0", "--fs", c.kind, "--label", c.label};
  if (c.size != nullptr) args.insert(args.end(), {"--size", c.size});
  const std::string before = Sha256();
  const RunResult dry = Host(args);
  ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
  EXPECT_EQ(Sha256(), before);

  std::vector<std::string> commit = args;
  commit.push_back("--commit");
  const RunResult done = Host(commit);
  ASSERT_EQ(done.status, 0) << done.out << done.err;
  EXPECT_NE(done.out.find(std::string(" filesystem=") + c.fileSystem + " label=\"" + c.label + "\""),
            std::string::npos)
      << done.out;

  const RunResult json = RunProgram({"sfdisk", "--json", image_});
  ASSERT_EQ(json.status, 0) << json.err;
  const RunResult where = RunProgram(
      {"python3", "-c",
       "import json, sys\np = json.load(sys.stdin)['partitiontable']['partitions'][0]\nprint(p['start'], p['size'])"},
      json.out);
  ASSERT_EQ(where.status, 0) << where.err;
  uint64_t start = 0, sectors = 0;
  std::istringstream(where.out) >> start >> sectors;
  ASSERT_GT(sectors, 0u);
  const std::string copy = dir_ / "made.img";
  HostTest::CopyPartition(image_, start, sectors, copy);

  const FsckRead f = Fsck(copy);
  EXPECT_EQ(f.status, 0) << f.output;
  EXPECT_EQ(f.bits, c.bits) << f.output;
  EXPECT_EQ(MlabelOf(copy), Shown(c.label));
  const std::map<std::string, std::string> info = Minfo(copy);
  const ViewedFileSystem v = HostTest::ViewedFileSystems(Host({"view", "--json"}).out).at(1);
  EXPECT_EQ(v.filesystem, c.fileSystem);
  EXPECT_EQ(v.label, HostTest::Repr(c.label));
  EXPECT_EQ(v.blocks, f.clusters);
  EXPECT_EQ(v.freeBlocks, f.clusters - f.used);
  EXPECT_EQ(v.blockSize, f.clusterBytes);
  ASSERT_EQ(info.count("cluster size"), 1u);
  ASSERT_EQ(info.count("sector size"), 1u);
  EXPECT_EQ(std::stoull(info.at("cluster size")) * std::stoull(info.at("sector size")), f.clusterBytes);
  // The volume fills the partition it was made for.
  const uint64_t total = std::stoull(info.count("big size") && info.at("big size").find_first_not_of("0 ") !=
                                                                   std::string::npos
                                         ? info.at("big size")
                                         : info.at("small size"));
  EXPECT_LE(total, sectors);
  EXPECT_GT(total + 2048, sectors);
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostFatFormat, ::testing::ValuesIn(kFormatCases),
                         [](const ::testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

// A broken boot sector and a label longer than FAT keeps: each refused with
// the engine's error, the image unchanged. A fixed root with no slot left
// for a label is made room in, its files kept.
TEST_F(HostFat, RefusalsNameWhyAndWriteNothing) {
  Make(1, {"-F", "16", "-r", "16", "-a"});
  Make(2, {"-F", "32", "-s", "1", "-n", "BROKEN"});
  // 16 files fill the 16 slots of the first root.
  const std::string payload = dir_ / "payload";
  ASSERT_EQ(RunProgram({"truncate", "-s", "10", payload}).status, 0);
  const std::string volume = image_ + "@@" + std::to_string(kSlots[0].start * 512);
  for (int i = 0; i < 16; ++i)
    ASSERT_EQ(RunProgram({"mcopy", "-i", volume, payload, "::/F" + std::to_string(i) + ".TXT"}).status, 0);
  // The second loses its boot signature.
  PutByte(image_, kSlots[1].start * 512 + 510, 0);

  struct Refusal {
    const char* name;
    int number;
    const char* label;
    const char* names;  // a text the error line holds
  };
  const Refusal refusals[] = {{"no_boot_signature", 2, "NEWLABEL", " (0x"},
                              {"twelve_characters", 1, "ABCDEFGHIJKL", "a FAT label holds at most 11"}};
  const std::string before = Sha256();
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> args = {"set-label", "--disk", "0", "--partition", std::to_string(r.number), "--label",
                                     r.label};
    Host(args);
    EXPECT_EQ(Sha256(), before);
    args.push_back("--commit");
    const RunResult run = Host(args);
    EXPECT_NE(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.err.find(r.names), std::string::npos) << run.err;
  }
  EXPECT_EQ(Sha256(), before);

  const RunResult full =
      Host({"set-label", "--disk", "0", "--partition", "1", "--label", "NEWLABEL", "--commit"});
  ASSERT_EQ(full.status, 0) << full.out << full.err;
  const std::string copy = dir_ / "relabelled.img";
  HostTest::CopyPartition(image_, kSlots[0].start, kSlots[0].sectors, copy);
  const RunResult fsck = RunProgram({"fsck.fat", "-n", copy});
  EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
  const RunResult label = RunProgram({"mlabel", "-i", volume, "-s", "::"});
  EXPECT_NE(label.out.find("NEWLABEL"), std::string::npos) << label.out;
  const RunResult listing = RunProgram({"mdir", "-i", volume, "-b", "::"});
  for (int i = 0; i < 16; ++i)
    EXPECT_NE(listing.out.find("F" + std::to_string(i) + ".TXT"), std::string::npos) << listing.out;
}

// Labels a FAT label cannot hold, on FAT16 and FAT32: each refused before
// anything is queued, naming the character or the length and the limit,
// with --commit as without, and not a byte written.
TEST_F(HostFat, LabelsFatCannotHoldAreRefused) {
  MakeAll();
  struct Refusal {
    const char* name;
    const char* label;
    const char* names;  // the character or the length at fault
    const char* limit;
  };
  const char kPage[] = "has no byte in the OEM code page";
  const char kForbidden[] = "cannot stand in a FAT label";
  const char kLength[] = "a FAT label holds at most 11";
  const Refusal refusals[] = {
      {"cjk", "日本", "\"日\" (U+65E5)", kPage},
      {"emoji", "A😀", "\"😀\" (U+1F600)", kPage},
      {"greek", "Ωmega", "\"Ω\" (U+03A9)", kPage},
      {"twelve_bytes", "ABCDEFGHIJKL", "takes 12 bytes", kLength},
      // Eleven characters, twelve bytes once upper-cased.
      {"twelve_upper_cased", "straße12345", "takes 12 bytes", kLength},
      {"forbidden", "A*B", "\"*\" (U+002A)", kForbidden},
      {"control", "A\tB", "(U+0009)", kForbidden},
  };
  const std::string before = Sha256();
  for (const int number : {1, 2}) {
    for (const Refusal& r : refusals) {
      SCOPED_TRACE(std::string(r.name) + " on partition " + std::to_string(number));
      std::vector<std::string> args = {"set-label", "--disk", "0", "--partition", std::to_string(number),
                                       "--label", r.label};
      for (const bool commit : {false, true}) {
        if (commit) args.push_back("--commit");
        const RunResult run = Host(args);
        EXPECT_NE(run.status, 0) << run.out << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find(image_), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(r.names), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(r.limit), std::string::npos) << run.err;
        EXPECT_EQ(Sha256(), before);
      }
    }
  }
}

// create-volume formats with the label's letters as given: a code-page
// character lands as its byte in both places, one outside the page is
// refused before the table changes.
TEST_F(HostFatFormatLabel, CreateVolumeWritesTheCodePageOrRefuses) {
  const std::string before = Sha256();
  const RunResult refused =
      Host({"create-volume", "--disk", "0", "--free", "0", "--fs", "fat32", "--label", "日本", "--commit"});
  EXPECT_NE(refused.status, 0) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("\"日\" (U+65E5) has no byte in the OEM code page"), std::string::npos) << refused.err;
  EXPECT_EQ(Sha256(), before);

  const RunResult made =
      Host({"create-volume", "--disk", "0", "--free", "0", "--fs", "fat16", "--label", "Café", "--commit"});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  EXPECT_NE(made.out.find(" fs=fat16 label=\"Café\""), std::string::npos) << made.out;
  EXPECT_NE(made.out.find(" filesystem=FS_FAT16 label=\"Café\""), std::string::npos) << made.out;
  std::smatch where;
  ASSERT_TRUE(std::regex_search(made.out, where, std::regex(R"(new partition start=(\d+) size=(\d+))"))) << made.out;
  const std::string copy = dir_ / "made.img";
  HostTest::CopyPartition(image_, std::stoull(where[1]), std::stoull(where[2]), copy);
  const LabelFields fields = ReadLabelFields(copy);
  EXPECT_EQ(fields.boot, "Caf\x82       ");
  EXPECT_EQ(fields.entry, "Caf\x82       ");
  EXPECT_EQ(FatlabelOf(copy), "Café");
  ExpectClean(copy, fields.boot);
}

// ---- resize-volume and the cluster size

struct GrowCase {
  const char* name;
  uint32_t sectorSize;
  const char* fat;       // mkfs.fat -F
  const char* perCluster;  // mkfs.fat -s
  uint64_t bytes;        // the volume made
  const char* size;      // resize-volume --size
  uint64_t grownBytes;
  const char* cluster;   // resize-volume --cluster, or null
  uint64_t clusterAfter;  // bytes per cluster fsck.fat reads after
};

// Each grown without --cluster keeps its clusters, where a size chosen
// afresh would differ (4 KiB on 4096-byte sectors would become 8 KiB,
// 512 bytes 1 KiB, 2 KiB on FAT16 1 KiB); with --cluster it takes that.
const GrowCase kGrowCases[] = {
    {"fat32_4k_sectors", 4096, "32", "1", 300ull << 20, "1G", 1ull << 30, nullptr, 4096},
    {"fat32_512_sectors", 512, "32", "1", 40ull << 20, "80M", 80ull << 20, nullptr, 512},
    {"fat16_512_sectors", 512, "16", "4", 16ull << 20, "32M", 32ull << 20, nullptr, 2048},
    {"fat32_4k_asked", 4096, "32", "1", 300ull << 20, "1G", 1ull << 30, "8192", 8192},
};

class HostFatGrow : public TestSupport::HostImageTest, public ::testing::WithParamInterface<GrowCase> {
 protected:
  static constexpr uint64_t kStartBytes = 1 << 20;

  // One primary entry at 1 MiB, written from the MBR format in units of
  // `sectorSize` (sfdisk knows only 512-byte sectors on an image).
  void Table(uint32_t sectorSize, uint64_t bytes, uint8_t type) {
    uint8_t entry[16] = {0, 0xFE, 0xFF, 0xFF, type, 0xFE, 0xFF, 0xFF};
    const uint32_t start = static_cast<uint32_t>(kStartBytes / sectorSize);
    const uint32_t count = static_cast<uint32_t>(bytes / sectorSize);
    for (int i = 0; i < 4; ++i) {
      entry[8 + i] = static_cast<uint8_t>(start >> (8 * i));
      entry[12 + i] = static_cast<uint8_t>(count >> (8 * i));
    }
    const int fd = open(image_.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const uint8_t signature[2] = {0x55, 0xAA};
    EXPECT_EQ(pwrite(fd, entry, 16, 446), 16);
    EXPECT_EQ(pwrite(fd, signature, 2, 510), 2);
    close(fd);
  }

  std::string Cut(uint64_t bytes, const char* name) {
    const std::string copy = dir_ / name;
    std::remove(copy.c_str());
    const RunResult r = RunProgram({"dd", "if=" + image_, "of=" + copy, "bs=1M", "skip=1",
                                    "count=" + std::to_string(bytes >> 20), "conv=sparse", "status=none"});
    EXPECT_EQ(r.status, 0) << r.err;
    return copy;
  }
};

TEST_P(HostFatGrow, KeepsTheClusterSizeUnlessAsked) {
  const GrowCase& c = GetParam();
  ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(c.grownBytes + (4ull << 20)), image_}).status, 0);
  Table(c.sectorSize, c.bytes, std::string(c.fat) == "32" ? 0x0C : 0x06);
  const std::string made = dir_ / "made.img";
  const RunResult mkfs = RunProgram({"mkfs.fat", "-C", "-F", c.fat, "-S", std::to_string(c.sectorSize), "-s",
                                     c.perCluster, "-h", std::to_string(kStartBytes / c.sectorSize), made,
                                     std::to_string(c.bytes / 1024)});
  ASSERT_EQ(mkfs.status, 0) << mkfs.out << mkfs.err;
  const std::string payload = dir_ / "payload.bin";
  std::string data(300000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  std::ofstream(payload, std::ios::binary) << data;
  ASSERT_EQ(RunProgram({"mcopy", "-i", made, payload, "::/Payload File.bin"}).status, 0);
  ASSERT_EQ(RunProgram({"dd", "if=" + made, "of=" + image_, "bs=1M", "seek=1", "conv=notrunc,sparse",
                        "status=none"}).status, 0);
  const FsckRead before = Fsck(Cut(c.bytes, "before.img"));
  ASSERT_EQ(before.status, 0) << before.output;
  const uint64_t clusterBefore = before.clusterBytes;
  EXPECT_EQ(clusterBefore, std::stoull(c.perCluster) * c.sectorSize);

  const std::string plain = image_;
  if (c.sectorSize != 512) image_ += ":" + std::to_string(c.sectorSize);
  std::vector<std::string> args{"resize-volume", "--disk", "0", "--partition", "1", "--size", c.size, "--commit"};
  if (c.cluster) args.insert(args.end() - 1, {"--cluster", c.cluster});
  const RunResult grown = Host(args);
  image_ = plain;
  ASSERT_EQ(grown.status, 0) << grown.out << grown.err;

  const std::string after = Cut(c.grownBytes, "after.img");
  const FsckRead read = Fsck(after);
  EXPECT_EQ(read.status, 0) << read.output;
  for (const char* word : {"differ", "wrong", "lost", "Reclaim", "Bad", "bad", "Perform changes"})
    EXPECT_EQ(read.output.find(word), std::string::npos) << word << ": " << read.output;
  EXPECT_EQ(read.clusterBytes, c.clusterAfter) << read.output;
  EXPECT_EQ(read.bits, before.bits);
  // The volume spans the new size, short of its last partial cluster and
  // the area before the data.
  EXPECT_GT(read.clusters * read.clusterBytes, c.grownBytes - c.grownBytes / 16) << read.output;
  const std::map<std::string, std::string> info = Minfo(after);
  EXPECT_EQ(info.at("sector size"), std::to_string(c.sectorSize) + " bytes");
  EXPECT_EQ(std::stoull(info.at("cluster size")) * c.sectorSize, c.clusterAfter);
  EXPECT_TRUE(RunProgram({"mtype", "-i", after, "::/Payload File.bin"}).out == data);
}

INSTANTIATE_TEST_SUITE_P(Grows, HostFatGrow, ::testing::ValuesIn(kGrowCases),
                         [](const ::testing::TestParamInfo<GrowCase>& info) { return std::string(info.param.name); });

// ---- the dos type byte through a resize or a copy

struct TypeCase {
  const char* name;
  const char* type;    // the source's, as sfdisk writes it
  const char* fat;     // mkfs.fat -F
  uint64_t start;      // sectors
  uint64_t sectors;
  bool copy;           // copy-volume onto a second, empty dos disk; else resize-volume
  const char* size;    // resize-volume --size
  const char* expected;
};

void PrintTo(const TypeCase& c, std::ostream* out) { *out << c.name; }

// The MBR keeps the type byte: a 0x0C or 0x0E entry keeps its LBA form
// short of the last CHS-addressable sector (here 16450559 on the 255-head,
// 63-sector geometry) as past it, and a copy takes its source's byte. A
// FAT16 grown past 65535 sectors leaves 0x04, which marks a 16-bit sector
// count.
const TypeCase kTypeCases[] = {
    {"fat16_06_grown", "6", "16", 2048, 81920, false, "120M", "6"},
    {"fat16_0e_grown", "e", "16", 2048, 81920, false, "120M", "e"},
    {"fat16_04_grown", "4", "16", 2048, 60000, false, "120M", "6"},
    {"fat16_04_shrunk", "4", "16", 2048, 60000, false, "20M", "4"},
    {"fat32_0b_grown", "b", "32", 2048, 81920, false, "120M", "b"},
    {"fat32_0c_grown", "c", "32", 2048, 81920, false, "120M", "c"},
    {"fat32_0c_beyond_chs", "c", "32", 16777216, 81920, false, "120M", "c"},
    {"fat16_0e_beyond_chs", "e", "16", 16777216, 81920, false, "120M", "e"},
    {"fat16_06_copied", "6", "16", 2048, 81920, true, nullptr, "6"},
    {"fat16_0e_copied", "e", "16", 2048, 81920, true, nullptr, "e"},
    {"fat32_0b_copied", "b", "32", 2048, 81920, true, nullptr, "b"},
    {"fat32_0c_copied", "c", "32", 2048, 81920, true, nullptr, "c"},
};

class HostFatType : public TestSupport::HostImageTest, public ::testing::WithParamInterface<TypeCase> {
 protected:
  // The first partition's type, start and size as sfdisk --json reads them.
  static void Read(const std::string& image, std::string& type, uint64_t& start, uint64_t& sectors) {
    const RunResult json = RunProgram({"sfdisk", "--json", image});
    ASSERT_EQ(json.status, 0) << json.err;
    const RunResult fields = RunProgram({"python3", "-c",
                                         "import json, sys\n"
                                         "p = json.load(sys.stdin)['partitiontable']['partitions'][0]\n"
                                         "print(p['type'], p['start'], p['size'])"},
                                        json.out);
    ASSERT_EQ(fields.status, 0) << fields.err << json.out;
    std::istringstream(fields.out) >> type >> start >> sectors;
  }
};

TEST_P(HostFatType, TheTypeByteKeepsItsFormWhereItStillFits) {
  const TypeCase& c = GetParam();
  ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string((c.start << 9) + (200ull << 20)), image_}).status, 0);
  const RunResult table = RunProgram({"sfdisk", "-q", image_}, "label: dos\nstart=" + std::to_string(c.start) +
                                                                   ", size=" + std::to_string(c.sectors) +
                                                                   ", type=" + c.type + "\n");
  ASSERT_EQ(table.status, 0) << table.err;
  const RunResult mkfs = RunProgram({"mkfs.fat", "-F", c.fat, "--offset", std::to_string(c.start), image_,
                                     std::to_string(c.sectors / 2)});
  ASSERT_EQ(mkfs.status, 0) << mkfs.out << mkfs.err;

  std::string target = image_;
  RunResult done;
  if (c.copy) {
    target = dir_ / "second.img";
    ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(200ull << 20), target}).status, 0);
    ASSERT_EQ(RunProgram({"sfdisk", "-q", target}, "label: dos\n").status, 0);
    done = Host({"--image", target, "copy-volume", "--disk", "0", "--partition", "1", "--to-disk", "1", "--free",
                 "0", "--commit"});
  } else {
    done = Host({"resize-volume", "--disk", "0", "--partition", "1", "--size", c.size, "--commit"});
  }
  ASSERT_EQ(done.status, 0) << done.out << done.err;

  std::string type;
  uint64_t start = 0;
  uint64_t sectors = 0;
  Read(target, type, start, sectors);
  EXPECT_EQ(type, c.expected);
  if (!c.copy) {
    std::string kept;
    uint64_t ignored = 0;
    Read(image_, kept, start, ignored);
    EXPECT_EQ(start, c.start);
  }
  const std::string copy = dir_ / "part.img";
  HostTest::CopyPartition(target, start, sectors, copy);
  const RunResult fsck = RunProgram({"fsck.fat", "-n", copy});
  EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
}

INSTANTIATE_TEST_SUITE_P(Types, HostFatType, ::testing::ValuesIn(kTypeCases),
                         [](const ::testing::TestParamInfo<TypeCase>& info) { return std::string(info.param.name); });

}  // namespace
