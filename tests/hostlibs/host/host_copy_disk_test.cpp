// copy-disk end to end over the real plug-in: an MBR disk with a primary
// ext4 (active) and a logical FAT32, in entries whose type names no file
// system, copied onto an empty image of the same size. Without --commit neither image changes; after it sfdisk
// reads the source's entries (sizes, types, boot flag, primary or logical)
// on the target at the places the engine aligned them to and verifies the
// table, each copy cut out passes e2fsck or fsck.fat, the raw one holds the
// source's bytes, and --exact gives the target the source's disk id.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/hostlibs/host/host_file_system_tools.h"
#include "tests/hostlibs/host/host_image_test.h"

namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;

constexpr uint64_t kImageBytes = 96ull << 20;
constexpr uint64_t kExtStart = 2048, kExtSectors = 32768;
// A FAT32 needs its clusters: 40 MiB at one sector each.
constexpr uint64_t kFatStart = 38912, kFatSectors = 81920;

class HostCopyDisk : public TestSupport::HostImageTest {
 protected:
  void Layout(const std::string& extType, const std::string& fatType) {
    target_ = dir_ / "target.img";
    for (const std::string& image : {image_, target_}) {
      ASSERT_EQ(RunProgram({"truncate", "-s", "0", image}).status, 0);
      ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(kImageBytes), image}).status, 0);
    }
    const std::string script = "label: dos\nstart=" + std::to_string(kExtStart) + ", size=" +
                               std::to_string(kExtSectors) + ", type=" + extType + ", bootable\nstart=36864, type=5\n" +
                               "start=" + std::to_string(kFatStart) + ", size=" + std::to_string(kFatSectors) +
                               ", type=" + fatType + "\n";
    RunResult r = RunProgram({"sfdisk", "-q", image_}, script);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string content = dir_ / "content";
    ASSERT_EQ(RunProgram({"mkdir", "-p", content}).status, 0);
    ASSERT_EQ(RunProgram({"sh", "-c", "seq 1 20000 > '" + content + "/numbers.txt'"}).status, 0);
    r = RunProgram({"mkfs.ext4", "-q", "-F", "-d", content, "-E", "offset=" + std::to_string(kExtStart * 512), image_,
                    std::to_string(kExtSectors / 2) + "k"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = RunProgram({"mkfs.fat", "-F", "32", "-S", "512", "-s", "1", "--offset", std::to_string(kFatStart), image_,
                    std::to_string(kFatSectors / 2)});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  RunResult Copy(bool exact, bool commit) {
    std::vector<std::string> args = {"--image", target_, "copy-disk", "--disk", "0", "--to-disk", "1"};
    if (exact) args.push_back("--exact");
    if (commit) args.push_back("--commit");
    return Host(args);
  }
  struct Entry {
    int number = 0;
    uint64_t start = 0, size = 0;
    std::string type;
    bool bootable = false;
  };
  // sfdisk's entries of an image, and its disk id.
  static std::vector<Entry> Entries(const std::string& image, std::string* id = nullptr) {
    std::vector<Entry> entries;
    std::istringstream in(RunProgram({"sfdisk", "--dump", image}).out);
    for (std::string line; std::getline(in, line);) {
      if (line.compare(0, 10, "label-id: ") == 0 && id != nullptr) *id = line.substr(10);
      if (line.compare(0, image.size(), image) != 0 || line.find(" : start=") == std::string::npos) continue;
      Entry e;
      e.number = std::stoi(line.substr(image.size()));
      e.start = std::stoull(line.substr(line.find("start=") + 6));
      e.size = std::stoull(line.substr(line.find("size=") + 5));
      const size_t type = line.find("type=") + 5;
      e.type = line.substr(type, line.find_first_of(", ", type) - type);
      e.bootable = line.find("bootable") != std::string::npos;
      entries.push_back(e);
    }
    return entries;
  }
  std::string Cut(const std::string& image, uint64_t start, uint64_t sectors, const std::string& name) {
    const std::string copy = dir_ / name;
    std::remove(copy.c_str());
    HostTest::CopyPartition(image, start, sectors, copy);
    return copy;
  }
  std::string Sha(const std::string& file) { return RunProgram({"sha256sum", file}).out.substr(0, 64); }
  std::string target_;
};

TEST_F(HostCopyDisk, AnMbrCopyQueuesWithoutWritingAndCommitsTheSourcesEntries) {
  // exact: the target takes the source's disk id as well.
  for (const bool exact : {false, true}) {
    SCOPED_TRACE(exact ? "--exact" : "own disk id");
    Layout(HostTest::kRawDosType, HostTest::kRawDosType);
    const std::string source = Sha(image_), target = Sha(target_);

    const RunResult queued = Copy(exact, false);
    ASSERT_EQ(queued.status, 0) << queued.out << queued.err;
    EXPECT_NE(queued.out.find("copy-disk: will copy disk 0 (" + image_ + ": dos, 3 partitions) onto disk 1 (" + target_ + ")"),
              std::string::npos)
        << queued.out;
    EXPECT_NE(queued.err.find("nothing was written"), std::string::npos) << queued.err;
    EXPECT_EQ(Sha(image_), source);
    EXPECT_EQ(Sha(target_), target);

    const RunResult done = Copy(exact, true);
    // Two disks with one identifier: the engine asks for the machine to be
    // switched off, which the host only reports over images.
    ASSERT_EQ(done.status, exact ? 3 : 0) << done.out << done.err;
    EXPECT_EQ(done.err.find("the engine asks to power off the machine: ") != std::string::npos, exact) << done.err;
    EXPECT_FALSE(Recorded()) << Record();
    EXPECT_NE(done.out.find("copy-disk: copied disk 0"), std::string::npos) << done.out;
    EXPECT_EQ(Sha(image_), source) << "the source is never written";
    std::string sourceId, targetId;
    const std::vector<Entry> from = Entries(image_, &sourceId);
    const std::vector<Entry> onto = Entries(target_, &targetId);
    const std::string dump = RunProgram({"sfdisk", "--dump", target_}).out;
    ASSERT_EQ(onto.size(), from.size()) << dump;
    for (size_t i = 0; i < from.size(); ++i) {
      EXPECT_EQ(onto[i].number, from[i].number) << dump;
      EXPECT_EQ(onto[i].type, from[i].type) << dump;
      EXPECT_EQ(onto[i].bootable, from[i].bootable) << dump;
      // The extended container is laid out anew around its logicals.
      if (from[i].type != "5") EXPECT_EQ(onto[i].size, from[i].size) << dump;
    }
    EXPECT_EQ(targetId == sourceId, exact) << sourceId << " " << targetId;
    const RunResult verified = RunProgram({"sfdisk", "--verify", target_});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;

    // Each copy, cut out where the target's table puts it.
    struct Copied {
      int number;
      uint64_t start, sectors;
      bool fat;
    };
    for (const Copied& c : {Copied{1, kExtStart, kExtSectors, false}, Copied{5, kFatStart, kFatSectors, true}}) {
      SCOPED_TRACE(c.number);
      const Entry* placed = nullptr;
      for (const Entry& e : onto)
        if (e.number == c.number) placed = &e;
      ASSERT_NE(placed, nullptr) << dump;
      const std::string copy = Cut(target_, placed->start, c.sectors, "copy.img");
      const RunResult fsck = c.fat ? RunProgram({"fsck.fat", "-n", copy}) : RunProgram({"e2fsck", "-fn", copy});
      EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
      // The ext4 travels as raw sectors, byte for byte; the engine knows
      // the FAT32 by its boot sector whatever the entry's type and copies it
      // through its own processor, which rewrites its tables.
      if (!c.fat) {
        const RunResult compared = RunProgram({"cmp", copy, Cut(image_, c.start, c.sectors, "original.img")});
        EXPECT_EQ(compared.status, 0) << compared.out << compared.err;
      }
    }
  }
}

TEST_F(HostCopyDisk, UsageAndDisksTheViewLacksAreRefusedWithoutWriting) {
  Layout("83", "c");
  const std::string source = Sha(image_), target = Sha(target_);
  struct Refusal {
    std::vector<std::string> args;
    const char* said;
  };
  for (const Refusal& r : {Refusal{{"copy-disk", "--disk", "0"}, "--to-disk"},
                           Refusal{{"copy-disk", "--disk", "0", "--to-disk", "0", "--commit"}, "same disk"},
                           Refusal{{"copy-disk", "--disk", "0", "--to-disk", "7", "--commit"}, "no disk 7"}}) {
    std::vector<std::string> args = {"--image", target_};
    args.insert(args.end(), r.args.begin(), r.args.end());
    const RunResult refused = Host(args);
    EXPECT_NE(refused.status, 0) << refused.out;
    EXPECT_NE(refused.err.find(r.said), std::string::npos) << refused.err;
  }
  EXPECT_EQ(Sha(image_), source);
  EXPECT_EQ(Sha(target_), target);
}

// Every partition of a dos and of a GPT source (ext3, FAT32, NTFS and raw
// contents; the dos one with logicals) arrives on a raw, a dos-labelled and
// a GPT-labelled target, with --exact (at the source's places) and without:
// each copy passes its checker, the raw one holds the source's bytes, and
// the target's table verifies. A GPT source makes every target a GPT disk
// with GUIDs and a protective MBR signature of its own, so even --exact
// leaves no identifier on two disks and asks no switch-off; an exact copy
// of a dos source gives the target its disk id and asks for one. A source
// with nothing on it is refused before anything is written.
class HostCopyDiskTable : public TestSupport::HostImageTest {
 protected:
  struct Part {
    uint64_t start, sectors;
    const char* kind;  // "ext3", "fat", "ntfs", "raw"
  };
  static constexpr uint64_t kBytes = 128ull << 20;
  const std::vector<Part> parts_{{2048, 65536, "ext3"}, {67584, 81920, "fat"}, {151552, 32768, "ntfs"},
                                 {186368, 16384, "raw"}};

  void MakeSource(const std::string& image, bool gpt) {
    ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(kBytes), image}).status, 0);
    RunResult r;
    if (gpt) {
      r = RunProgram({"sgdisk", "-o", "-n", "1:2048:+32M", "-t", "1:8300", "-c", "1:linux", "-A", "1:set:2", "-n",
                      "2:67584:+40M", "-t", "2:0700", "-c", "2:fat", "-n", "3:151552:+16M", "-t", "3:0700", "-c",
                      "3:ntfs", "-A", "3:set:60", "-n", "4:186368:+8M", "-t", std::string("4:") + HostTest::kRawGptType,
                      "-c", "4:raw", image});
    } else {
      r = RunProgram({"sfdisk", "-q", image},
                     "label: dos\nstart=2048, size=65536, type=83\nstart=67584, size=81920, type=c\n"
                     "start=149504, type=5\nstart=151552, size=32768, type=7\nstart=186368, size=16384, type=da\n");
    }
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // sgdisk leaves the protective MBR unsigned; a signed one must not
    // travel to the copy.
    if (gpt) WriteMbrSignature(image, 0x12345678);
    r = RunProgram({"mkfs.ext3", "-q", "-F", "-E", "offset=" + std::to_string(2048 * 512), image, "32M"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = RunProgram({"mkfs.fat", "-F", "32", "-S", "512", "-s", "1", "--offset", "67584", image, "40960"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string ntfs = dir_ / "ntfs.part";
    ASSERT_EQ(RunProgram({"truncate", "-s", "16M", ntfs}).status, 0);
    r = RunProgram({"mkntfs", "-q", "-F", "-Q", "-s", "512", "-p", "151552", "-H", "255", "-S", "63", ntfs});
    ASSERT_EQ(r.status, 0) << r.err;
    r = RunProgram({"dd", "if=" + ntfs, "of=" + image, "bs=512", "seek=151552", "conv=notrunc", "status=none"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Contents no driver reads: random bytes, which must arrive as they are.
    r = RunProgram({"sh", "-c",
                    "head -c " + std::to_string(16384 * 512) + " /dev/urandom | dd of='" + image +
                        "' bs=512 seek=186368 conv=notrunc status=none"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  void MakeTarget(const std::string& image, const std::string& label) {
    ASSERT_EQ(RunProgram({"truncate", "-s", "0", image}).status, 0);
    ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(kBytes), image}).status, 0);
    if (label == "raw") return;
    const RunResult r = label == "dos"
                            ? RunProgram({"sfdisk", "-q", image}, "label: dos\nstart=2048, size=20480, type=83\n")
                            : RunProgram({"sgdisk", "-o", "-n", "1:2048:+10M", image});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  static void WriteMbrSignature(const std::string& image, uint32_t signature) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(signature >> (8 * i));
    ASSERT_EQ(RunProgram({"dd", "of=" + image, "bs=1", "seek=440", "conv=notrunc", "status=none"}, bytes).status, 0);
  }
  // Bytes 440-443 of sector 0.
  static uint32_t MbrSignature(const std::string& image) {
    std::ifstream in(image, std::ios::binary);
    unsigned char bytes[4] = {};
    in.seekg(440);
    in.read(reinterpret_cast<char*>(bytes), 4);
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
  }
  // sfdisk's label and label-id lines.
  static std::string Label(const std::string& image, std::string* id = nullptr) {
    std::string label;
    std::istringstream in(RunProgram({"sfdisk", "--dump", image}).out);
    for (std::string line; std::getline(in, line);) {
      if (line.compare(0, 7, "label: ") == 0) label = line.substr(7);
      if (line.compare(0, 10, "label-id: ") == 0 && id != nullptr) *id = line.substr(10);
    }
    return label;
  }
  // view numbers disks by their kind of table, not by the images' order.
  static std::string DiskNumber(const std::string& view, const std::string& image) {
    std::istringstream in(view);
    for (std::string line; std::getline(in, line);)
      if (line.compare(0, 5, "disk ") == 0 && line.find(": " + image + ":") != std::string::npos)
        return line.substr(5, line.find(':') - 5);
    return "?";
  }
  // The target's entries that are not containers, by start: sfdisk's
  // start, size and type, and GPT names and attributes from sgdisk.
  struct Placed {
    uint64_t start = 0, size = 0;
    std::string type, name, attributes, uuid;
  };
  static std::vector<Placed> Entries(const std::string& image) {
    std::vector<Placed> entries;
    std::istringstream in(RunProgram({"sfdisk", "--dump", image}).out);
    for (std::string line; std::getline(in, line);) {
      if (line.find(" : start=") == std::string::npos) continue;
      Placed e;
      e.start = std::stoull(line.substr(line.find("start=") + 6));
      e.size = std::stoull(line.substr(line.find("size=") + 5));
      const size_t type = line.find("type=") + 5;
      e.type = line.substr(type, line.find_first_of(", ", type) - type);
      const size_t name = line.find("name=\"");
      if (name != std::string::npos) e.name = line.substr(name + 6, line.find('"', name + 6) - name - 6);
      const size_t attrs = line.find("attrs=\"");
      if (attrs != std::string::npos) e.attributes = line.substr(attrs + 7, line.find('"', attrs + 7) - attrs - 7);
      const size_t uuid = line.find("uuid=");
      if (uuid != std::string::npos) e.uuid = line.substr(uuid + 5, line.find_first_of(", ", uuid + 5) - uuid - 5);
      if (e.type != "5" && e.type != "f") entries.push_back(e);
    }
    return entries;
  }
  std::string Sha(const std::string& file) { return RunProgram({"sha256sum", file}).out.substr(0, 64); }
};

TEST_F(HostCopyDiskTable, EveryPartitionOfDosAndGptSourcesArrivesOnEveryKindOfTarget) {
  const std::string dosSource = dir_ / "dos-source.img", gptSource = dir_ / "gpt-source.img";
  MakeSource(dosSource, false);
  MakeSource(gptSource, true);
  const std::string target = dir_ / "target.img";
  for (const bool gpt : {false, true}) {
    const std::string& source = gpt ? gptSource : dosSource;
    const std::string sourceSha = Sha(source);
    const std::vector<Placed> from = Entries(source);
    ASSERT_EQ(from.size(), parts_.size());
    for (const std::string label : {"raw", "dos", "gpt"}) {
      for (const bool exact : {false, true}) {
        SCOPED_TRACE(std::string(gpt ? "gpt" : "dos") + " source onto a " + label + " target" +
                     (exact ? ", --exact" : ""));
        MakeTarget(target, label);
        std::vector<std::string> args = {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", source,
                                         "--image", target};
        std::vector<std::string> viewArgs = args;
        viewArgs.push_back("view");
        const RunResult shown = RunProgram(viewArgs);
        ASSERT_EQ(shown.status, 0) << shown.err;
        const std::string& view = shown.out;
        args.insert(args.end(), {"copy-disk", "--disk", DiskNumber(view, source), "--to-disk",
                                 DiskNumber(view, target), "--commit"});
        if (exact) args.push_back("--exact");
        const RunResult done = RunProgram(args);
        // An exact dos copy gives two disks one identifier: the engine asks
        // for the machine to be switched off, which the host only reports.
        const bool shared = exact && !gpt;
        ASSERT_EQ(done.status, shared ? 3 : 0) << view << done.out << done.err;
        EXPECT_EQ(done.err.find("the engine asks to power off the machine: ") != std::string::npos, shared)
            << done.err;
        EXPECT_NE(done.out.find("copy-disk: copied disk"), std::string::npos) << done.out;
        EXPECT_EQ(Sha(source), sourceSha) << "the source is never written";
        const RunResult verified = gpt ? RunProgram({"sgdisk", "-v", target}) : RunProgram({"sfdisk", "--verify", target});
        EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
        if (gpt) EXPECT_NE(verified.out.find("No problems found"), std::string::npos) << verified.out;
        std::string sourceId, targetId;
        EXPECT_EQ(Label(source, &sourceId), gpt ? "gpt" : "dos");
        EXPECT_EQ(Label(target, &targetId), gpt ? "gpt" : "dos") << "the target takes the source's kind of table";
        EXPECT_EQ(targetId == sourceId, shared) << sourceId << " " << targetId;
        if (gpt) {
          const uint32_t from = MbrSignature(source), onto = MbrSignature(target);
          EXPECT_NE(from, 0u);
          EXPECT_NE(onto, from) << "the protective MBR's signature repeats";
        }
        const std::vector<Placed> onto = Entries(target);
        const std::string dump = RunProgram({"sfdisk", "--dump", target}).out;
        ASSERT_EQ(onto.size(), from.size()) << dump;
        for (size_t i = 0; i < parts_.size(); ++i) {
          const Part& part = parts_[i];
          SCOPED_TRACE(part.kind);
          EXPECT_EQ(onto[i].size, from[i].size) << dump;
          if (exact) EXPECT_EQ(onto[i].start, from[i].start) << dump;
          if (gpt) {
            EXPECT_FALSE(onto[i].uuid.empty()) << dump;
            EXPECT_NE(onto[i].uuid, from[i].uuid) << dump;
            EXPECT_EQ(onto[i].type, from[i].type) << dump;
            EXPECT_EQ(onto[i].name, from[i].name) << dump;
            EXPECT_EQ(onto[i].attributes, from[i].attributes) << dump;
          }
          const std::string copy = dir_ / "copy.part";
          std::remove(copy.c_str());
          HostTest::CopyPartition(target, onto[i].start, part.sectors, copy);
          const std::string kind = part.kind;
          RunResult checked;
          if (kind == "ext3") checked = RunProgram({"e2fsck", "-fn", copy});
          if (kind == "fat") checked = RunProgram({"fsck.fat", "-n", copy});
          if (kind == "ntfs") checked = RunProgram({"ntfsfix", "-n", copy});
          if (kind == "raw") {
            const std::string original = dir_ / "original.part";
            std::remove(original.c_str());
            HostTest::CopyPartition(source, part.start, part.sectors, original);
            checked = RunProgram({"cmp", copy, original});
          }
          EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
        }
      }
    }
  }
}

TEST_F(HostCopyDiskTable, ASourceWithNoPartitionIsRefusedBeforeWriting) {
  // A dos-labelled empty disk sorts before a GPT one: the refusal names the
  // image, so a wrong number never empties the other disk.
  const std::string empty = dir_ / "empty.img", gptSource = dir_ / "gpt-source.img";
  MakeTarget(empty, "dos");
  ASSERT_EQ(RunProgram({"sfdisk", "-q", "--delete", empty, "1"}).status, 0);
  MakeSource(gptSource, true);
  const std::string before = Sha(gptSource), emptyBefore = Sha(empty);
  const std::vector<std::string> base = {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", gptSource,
                                         "--image", empty};
  std::vector<std::string> viewArgs = base;
  viewArgs.push_back("view");
  const RunResult shown = RunProgram(viewArgs);
  ASSERT_EQ(shown.status, 0) << shown.err;
  const std::string& view = shown.out;
  std::vector<std::string> args = base;
  args.insert(args.end(), {"copy-disk", "--disk", DiskNumber(view, empty), "--to-disk", DiskNumber(view, gptSource),
                           "--commit"});
  const RunResult refused = RunProgram(args);
  EXPECT_NE(refused.status, 0) << refused.out;
  EXPECT_NE(refused.err.find(empty), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("holds no partition to copy"), std::string::npos) << refused.err;
  EXPECT_EQ(Sha(gptSource), before);
  EXPECT_EQ(Sha(empty), emptyBefore);
}

// An as-is copy of a GPT disk onto another disk of the same computer: view
// shows two GPT disks with one layout (starts, sizes, types, names, and
// the attributes sgdisk reads) and no GUID in common, as sgdisk
// --replicate then -G leave them, and the protective MBRs' signatures
// differ; so nothing asks for a switch-off, and sgdisk verifies both. A
// byte copy (dd) of the source instead repeats every GUID: view says so in
// one line on stderr, naming both images, and writes nothing; an exact
// copy onto that twin leaves it nothing of the source's identifiers.
TEST_F(HostCopyDiskTable, AnExactGptCopyGetsItsOwnGuidsAndAByteCopyIsNamed) {
  const std::string source = dir_ / "gpt-source.img", target = dir_ / "target.img", twin = dir_ / "twin.img";
  MakeSource(source, true);
  // Three partitions: the raw one goes.
  ASSERT_EQ(RunProgram({"sgdisk", "-d", "4", source}).status, 0);
  MakeTarget(target, "raw");
  const std::vector<std::string> base = {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", source,
                                         "--image", target};
  std::vector<std::string> args = base;
  args.push_back("view");
  const RunResult shown = RunProgram(args);
  ASSERT_EQ(shown.status, 0) << shown.err;
  const std::string& before = shown.out;
  args = base;
  args.insert(args.end(), {"copy-disk", "--disk", DiskNumber(before, source), "--to-disk", DiskNumber(before, target),
                           "--exact", "--commit"});
  const RunResult done = RunProgram(args);
  ASSERT_EQ(done.status, 0) << done.out << done.err;
  EXPECT_EQ(done.err.find("power off"), std::string::npos) << done.err;
  EXPECT_NE(MbrSignature(target), 0u);
  EXPECT_NE(MbrSignature(target), MbrSignature(source));

  args = base;
  args.insert(args.end(), {"view", "--json"});
  const RunResult viewed = RunProgram(args);
  ASSERT_EQ(viewed.status, 0) << viewed.err;
  EXPECT_EQ(viewed.err.find("warning"), std::string::npos) << viewed.err;
  // Per disk: its image, label and GUID, then a line per partition.
  const char kScript[] =
      "import json, sys\n"
      "for d in json.load(sys.stdin)['disks']:\n"
      "    print('disk', d['image'], d['label'], d['id'])\n"
      "    for p in d['partitions']:\n"
      "        print(p['start'], p['size'], p['type'], repr(p['name']), p['uuid'])\n";
  const RunResult listed = RunProgram({"python3", "-c", kScript}, viewed.out);
  ASSERT_EQ(listed.status, 0) << listed.err << viewed.out;
  std::map<std::string, std::vector<std::string>> layouts;  // image -> partition lines without the uuid
  std::map<std::string, std::string> labels;
  std::set<std::string> guids;
  size_t guidCount = 0;
  std::istringstream in(listed.out);
  std::string image;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    if (line.compare(0, 5, "disk ") == 0) {
      std::string word, label, id;
      fields >> word >> image >> label >> id;
      labels[image] = label;
      guids.insert(id);
      ++guidCount;
      continue;
    }
    const size_t cut = line.rfind(' ');
    layouts[image].push_back(line.substr(0, cut));
    guids.insert(line.substr(cut + 1));
    ++guidCount;
  }
  EXPECT_EQ(labels[source], "gpt") << listed.out;
  EXPECT_EQ(labels[target], "gpt") << listed.out;
  EXPECT_EQ(layouts[source].size(), 3u) << listed.out;
  EXPECT_EQ(layouts[target], layouts[source]) << listed.out;
  EXPECT_EQ(guids.size(), guidCount) << "a GUID repeats:\n" << listed.out;
  for (int number = 1; number <= 3; ++number) {
    const std::string n = std::to_string(number);
    const std::string from = RunProgram({"sgdisk", "-i", n, source}).out, onto = RunProgram({"sgdisk", "-i", n, target}).out;
    EXPECT_EQ(HostTest::ColonFields(onto)["Attribute flags"], HostTest::ColonFields(from)["Attribute flags"]) << onto;
    EXPECT_EQ(HostTest::ColonFields(onto)["Partition name"], HostTest::ColonFields(from)["Partition name"]) << onto;
  }
  for (const std::string& image : {source, target}) {
    const RunResult verified = RunProgram({"sgdisk", "-v", image});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    EXPECT_NE(verified.out.find("No problems found"), std::string::npos) << verified.out;
  }

  // The byte copy.
  ASSERT_EQ(RunProgram({"cp", "--sparse=always", source, twin}).status, 0);
  const std::string sourceSha = Sha(source), twinSha = Sha(twin);
  const RunResult looked = RunProgram({CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", source,
                                       "--image", twin, "view"});
  ASSERT_EQ(looked.status, 0) << looked.err;
  std::vector<std::string> warnings;
  std::istringstream lines(looked.err);
  for (std::string line; std::getline(lines, line);)
    if (line.find("warning") != std::string::npos) warnings.push_back(line);
  ASSERT_EQ(warnings.size(), 1u) << looked.err;
  EXPECT_NE(warnings[0].find(twin + " holds a GPT that repeats the disk GUID"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("of " + source), std::string::npos) << warnings[0];
  EXPECT_EQ(looked.out.find("warning"), std::string::npos) << "stdout holds only the answer";
  EXPECT_EQ(Sha(source), sourceSha);
  EXPECT_EQ(Sha(twin), twinSha);

  // The exact copy onto the twin.
  args = {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", source, "--image", twin};
  const std::vector<std::string> twinBase = args;
  args.insert(args.end(), {"copy-disk", "--disk", DiskNumber(looked.out, source), "--to-disk",
                           DiskNumber(looked.out, twin), "--exact", "--commit"});
  const RunResult recopied = RunProgram(args);
  ASSERT_EQ(recopied.status, 0) << recopied.out << recopied.err;
  EXPECT_EQ(recopied.err.find("power off"), std::string::npos) << recopied.err;
  EXPECT_EQ(Sha(source), sourceSha);
  args = twinBase;
  args.push_back("view");
  const RunResult relooked = RunProgram(args);
  ASSERT_EQ(relooked.status, 0) << relooked.err;
  EXPECT_EQ(relooked.err.find("warning"), std::string::npos) << relooked.err;
  std::string sourceGuid, twinGuid;
  EXPECT_EQ(Label(twin, &twinGuid), "gpt");
  Label(source, &sourceGuid);
  EXPECT_NE(twinGuid, sourceGuid);
  EXPECT_NE(MbrSignature(twin), 0u);
  EXPECT_NE(MbrSignature(twin), MbrSignature(source));
  const std::vector<Placed> from = Entries(source), onto = Entries(twin);
  ASSERT_EQ(onto.size(), from.size());
  for (size_t i = 0; i < from.size(); ++i) EXPECT_NE(onto[i].uuid, from[i].uuid);
  const RunResult verified = RunProgram({"sgdisk", "-v", twin});
  EXPECT_NE(verified.out.find("No problems found"), std::string::npos) << verified.out;
}

// A target smaller than the source's partitions (or, --exact, than the
// source disk) is refused before anything is written, for both kinds.
TEST_F(HostCopyDiskTable, ATargetTooSmallIsRefusedBeforeWriting) {
  const std::string small = dir_ / "small.img";
  ASSERT_EQ(RunProgram({"truncate", "-s", "80M", small}).status, 0);
  const std::string smallSha = Sha(small);
  for (const bool gpt : {false, true}) {
    const std::string source = dir_ / (gpt ? "gpt-source.img" : "dos-source.img");
    MakeSource(source, gpt);
    const std::string sourceSha = Sha(source);
    const std::vector<std::string> base = {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", source,
                                           "--image", small};
    std::vector<std::string> viewArgs = base;
    viewArgs.push_back("view");
    const RunResult shown = RunProgram(viewArgs);
    ASSERT_EQ(shown.status, 0) << shown.err;
    const std::string& view = shown.out;
    for (const bool exact : {false, true}) {
      SCOPED_TRACE(std::string(gpt ? "gpt" : "dos") + (exact ? ", --exact" : ""));
      std::vector<std::string> args = base;
      args.insert(args.end(), {"copy-disk", "--disk", DiskNumber(view, source), "--to-disk", DiskNumber(view, small),
                               "--commit"});
      if (exact) args.push_back("--exact");
      const RunResult refused = RunProgram(args);
      EXPECT_NE(refused.status, 0) << refused.out;
      EXPECT_NE(refused.err.find("Not enough space"), std::string::npos) << refused.err;
      EXPECT_EQ(refused.out.find("copied"), std::string::npos) << refused.out;
      EXPECT_EQ(Sha(small), smallSha);
      EXPECT_EQ(Sha(source), sourceSha);
    }
  }
}

}  // namespace
