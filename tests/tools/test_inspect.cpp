// corvane-inspect against sfdisk: the engine's view of images that sfdisk
// or sgdisk partitioned must read back exactly as sfdisk --json prints them
// (also with damaged GPT copies, which it must not write), and a second
// refresh of the real layout must keep every handle it gave out.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/base/log.h"
#include "engine/core/master.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "engine/platform/platform_computer.h"
#include "tests/engine/model/local_computer_rig.h"
#include "tests/engine/platform/platform_images.h"
#include "tests/engine/schemes/apple/apple_image_support.h"
#include "tests/engine/schemes/gpt/gpt_image_support.h"
#include "tests/engine/schemes/hostile_images.h"
#include "tests/support/process.h"

namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;

// CORVANE_BIN_DIR, when set, takes precedence over the folder compiled in. CORVANE_BUILD_DIR has
// to be a string literal, since it is joined to "/bin" by the preprocessor's literal
// concatenation.
std::string InspectToolPath() {
  const char* dir = std::getenv("CORVANE_BIN_DIR");
  return std::string(dir != nullptr ? dir : CORVANE_BUILD_DIR "/bin") + "/corvane-inspect";
}

// Canonical JSON text: keys sorted, one layout. sfdisk's device names
// (`device` and the nodes under it) are renamed to `image` first.
std::string Canonical(const std::string& json, const std::string& device = "", const std::string& image = "") {
  // The script takes one table or a list of them. For a device /dev/loop0 and an image big.img,
  // the node /dev/loop0p2 loses the device name and then the "p", leaving 2, and becomes big.img2;
  // an image disk0 gives disk0p2 instead. With an empty device nothing is renamed. Sorting touches
  // object keys only, so the order of partitions and of tables still counts in a comparison.
  static const char* const kScript =
      "import json, sys\n"
      "data = json.loads(sys.stdin.read())\n"
      "dev, img = sys.argv[1], sys.argv[2]\n"
      "def rename(table):\n"
      "    pt = table['partitiontable']\n"
      "    if dev and pt['device'] == dev:\n"
      "        pt['device'] = img\n"
      "        for p in pt.get('partitions', []):\n"
      "            number = p['node'][len(dev):].lstrip('p')\n"
      "            p['node'] = img + ('p' if img[-1].isdigit() else '') + number\n"
      "for t in (data if isinstance(data, list) else [data]):\n"
      "    rename(t)\n"
      "print(json.dumps(data, sort_keys=True, indent=1))\n";
  // Both names are passed even when they are empty, so that sys.argv[1] and sys.argv[2] exist; the
  // JSON itself goes in on standard input.
  const RunResult r = RunProgram({"python3", "-c", kScript, device, image}, json);
  // The script prints only as its last step, so a text that does not parse gives an empty result.
  // Two such texts would compare equal in the caller, and this check is what makes the test fail
  // then. It cannot be an ASSERT because the function returns a value.
  EXPECT_EQ(r.status, 0) << "not JSON: " << json << "\n" << r.err;
  return r.out;
}

// Only an "@" followed by a digit from 1 to 9 is replaced; the digits themselves are copied by the
// following rounds of the loop. "@5 :" becomes "one.img5 :" for one.img and "disk0p5 :" for disk0.
// A bare "@" passes through unchanged.
std::string SlotScript(const std::string& script, const std::string& device) {
  // Turns "@N :" into sfdisk's own name of partition N of `device`.
  std::string out;
  // sfdisk puts a "p" between a name that ends in a digit and the partition number. Without it
  // partition 5 of disk0 would read disk05. The test for an empty name guards back(), which is
  // undefined on an empty string.
  const bool digit = !device.empty() && device.back() >= '0' && device.back() <= '9';
  for (size_t i = 0; i < script.size(); ++i) {
    if (script[i] == '@' && i + 1 < script.size() && script[i + 1] >= '1' && script[i + 1] <= '9') {
      out += device + (digit ? "p" : "");
    } else {
      out += script[i];
    }
  }
  return out;
}

// The tests lay out an image with sfdisk or sgdisk, run the inspect tool on it as a separate
// process and compare what the two print. The void helpers use ASSERT, which leaves only the
// helper: a test that must not go on after a failed layout has to ask HasFailure() itself.
class InspectTool : public ::testing::Test {
 protected:
  // A loop device over an image with `sectorSize`-byte sectors, detached
  // when it goes; not attached where the machine offers none.
  class LoopDevice {
   public:
    // losetup picks a free device and prints its path followed by a newline, which is cut off
    // here. A refusal is not a test failure: the path stays empty and the error text is kept, so
    // that the caller can skip with a reason.
    LoopDevice(const std::string& image, uint32_t sectorSize) {
      const RunResult r = RunProgram({Tool("losetup"), "-f", "--show", "-b", std::to_string(sectorSize), image});
      if (r.status == 0) {
        path_ = r.out.substr(0, r.out.find('\n'));
      } else {
        problem_ = r.err;
      }
    }
    ~LoopDevice() {
      // An empty path means nothing was attached, so there is nothing to detach.
      if (!path_.empty()) RunProgram({Tool("losetup"), "-d", path_});
    }
    // The object owns the attachment; a copy would detach the same device a second time.
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    const std::string& Path() const noexcept { return path_; }
    const std::string& Problem() const noexcept { return problem_; }

   private:
    std::string path_;
    std::string problem_;
  };

  // An image of `mib` MiB partitioned by sfdisk from `script`; "@" in the
  // script stands for the device's own name.
  std::string SfdiskImage(const std::string& name, const std::string& script, uint32_t mib = 64) {
    const std::string path = dir_ / name;
    // The size is widened before the shift, because a uint32_t would wrap from 4096 MiB on. The
    // default of 64 MiB gives 67108864 bytes, or 131072 sectors of 512 bytes.
    PlatformTest::MakeSparse(path, static_cast<uint64_t>(mib) << 20);
    Sfdisk(path, script);
    return path;
  }
  void Sfdisk(const std::string& device, std::string script) {
    // The search resumes behind the inserted name, so an "@" inside the device's own path is not
    // replaced again and the loop ends. No "p" is added here: "@1" for disk0 would become disk01,
    // which is why scripts with numbered slots go through SlotScript first.
    for (size_t at = script.find('@'); at != std::string::npos; at = script.find('@', at)) {
      script.replace(at, 1, device);
      at += device.size();
    }
    // The target is a plain file or a loop device of the test's own, so sfdisk is told neither to
    // check whether the kernel uses it nor to have the kernel read the new table.
    const RunResult r = RunProgram({Tool("sfdisk"), "--no-reread", "--no-tell-kernel", "-q", device}, script);
    ASSERT_EQ(r.status, 0) << script << "\n" << r.err;
  }
  // Static, so that the nested LoopDevice can call it without a fixture object. A missing tool is
  // recorded as a failure naming the package, but the empty path is still returned and the caller
  // goes on with it.
  static std::string Tool(const std::string& name, const std::string& package = "fdisk") {
    const std::string path = PlatformTest::SbinTool(name);
    EXPECT_FALSE(path.empty()) << name << " is missing: install the Debian package " << package;
    return path;
  }
  void Sgdisk(const std::string& device, const std::vector<std::string>& args) {
    std::vector<std::string> argv{Tool("sgdisk", "gdisk")};
    // sgdisk works through its options in the order given, so the order of `args` matters; the
    // device comes last, after the options.
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(device);
    const RunResult r = RunProgram(argv);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  // A 64 MiB image at `path` laid out by `layout` through a loop device of
  // 4096-byte sectors; `expected` gets sfdisk's JSON of the device under
  // the image's name, canonical. False (and `problem`) when the machine
  // offers no such loop device.
  bool LayOutOnALoopDevice(const std::string& path, std::string& expected, std::string& problem,
                           const std::function<void(const std::string&)>& layout) {
    PlatformTest::MakeSparse(path, 64u << 20);
    // Detached on return, before the engine reads the image.
    const LoopDevice device(path, 4096);
    // Set on both paths: empty when the device was attached, the reason when it was not.
    problem = device.Problem();
    // `expected` is left untouched here and the layout is not run, so a caller must test the
    // result before it uses `expected`.
    if (device.Path().empty()) return false;
    layout(device.Path());
    // The table has to be read while the loop device is still attached, since it is the device
    // that gives sfdisk the 4096-byte sectors. The renaming then makes the text comparable with
    // what the inspect tool prints for the image file.
    expected = Canonical(SfdiskJson(device.Path()), device.Path(), path);
    return true;
  }
  // An image of `mib` MiB laid out by sgdisk with `args`.
  std::string SgdiskImage(const std::string& name, const std::vector<std::string>& args, uint32_t mib = 64) {
    const std::string path = dir_ / name;
    PlatformTest::MakeSparse(path, static_cast<uint64_t>(mib) << 20);
    Sgdisk(path, args);
    return path;
  }
  static std::string SfdiskJson(const std::string& device) {
    return TestSupport::ToolOutput({Tool("sfdisk"), "--json", device});
  }
  // The exit status is left to the caller, because several tests expect a refusal.
  static RunResult Inspect(const std::vector<std::string>& args) {
    std::vector<std::string> argv{InspectToolPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv);
  }
  // One image gives a single JSON object and several give an array, so the text can be set against
  // sfdisk's output for one device or against a list put together from several.
  static std::string InspectJson(const std::vector<std::string>& images) {
    std::vector<std::string> args{"--json"};
    args.insert(args.end(), images.begin(), images.end());
    const RunResult r = Inspect(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  // googletest builds a new fixture for each test, so file names need to be unique only within one
  // test; empty.img, for instance, is used by two of them.
  TestSupport::TempDir dir_;
};

// The script goes through SlotScript with the full path of the image. The file name is part of the
// case: one that ends in a digit changes how the partitions are named.
struct TableCase {
  const char* what;
  const char* image;  // file name
  const char* script;
};

// "@N" names slot N of the device, so primaries land in the slots given.
const TableCase kTables[] = {
    {"one active primary", "one.img", "label: dos\nlabel-id: 0x1234abcd\n\n2048,8192,83,*\n"},
    {"primaries in slots 2 and 4 only", "gaps.img",
     "label: dos\n\n@2 : start=4096, size=8192, type=7\n@4 : start=20480, size=2048, type=c, bootable\n"},
    {"a 0x05 chain in slot 3 and an active primary after it", "ext05.img",
     "label: dos\nlabel-id: 0xdeadbeef\n\n@1 : start=2048, size=4096, type=83\n"
     "@3 : start=8192, size=65536, type=5\n@4 : start=81920, size=4096, type=83, bootable\n"
     "@5 : start=10240, size=4096, type=83\n@6 : start=16384, size=8192, type=7\n"
     "@7 : start=26624, size=2048, type=82\n"},
    {"a 0x0f chain in slot 1 with a hidden 0x17 primary", "ext0f.img",
     "label: dos\n\n@1 : start=2048, size=40960, type=f\n@2 : start=43008, size=4096, type=17, bootable\n"
     "@5 : start=4096, size=4096, type=b\n@6 : start=10240, size=4096, type=17\n"},
    {"a 0x85 chain with hidden and plain logicals", "ext85.img",
     "label: dos\nlabel-id: 0x00c0ffee\n\n@2 : start=2048, size=4096, type=17\n"
     "@4 : start=8192, size=40960, type=85, bootable\n@5 : start=10240, size=4096, type=83\n"
     "@6 : start=16384, size=4096, type=7\n@7 : start=22528, size=2048, type=17\n"},
    {"an empty table", "empty.img", "label: dos\nlabel-id: 0x0badf00d\n"},
    {"a GPT with names, attributes and its own GUIDs", "named.gpt",
     "label: gpt\nlabel-id: 0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3\n\n"
     "@1 : start=2048, size=4096, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, "
     "uuid=5F0E2D4C-1B3A-4958-8776-A5B4C3D2E1F0, name=\"EFI system\", "
     "attrs=\"RequiredPartition LegacyBIOSBootable GUID:60,63\"\n"
     "@2 : start=8192, size=16384, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, name=\"root fs\"\n"
     "@3 : start=24576, size=2048, type=E3C9E316-0B5C-4DB8-817D-F92DF00215AE, attrs=\"NoBlockIOProtocol\"\n"},
    {"a GPT with one partition", "single.gpt", "label: gpt\n\n2048,,EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n"},
    {"a path that ends in a digit", "disk0",
     "label: dos\n\n@1 : start=2048, size=4096, type=83\n@2 : start=8192, size=20480, type=5\n"
     "@5 : start=10240, size=4096, type=7\n"},
};

// In spite of the name the table also holds two GPT cases, so both label types pass through here.
TEST_F(InspectTool, JsonEqualsSfdiskForMbrImagesOfEveryShape) {
  for (const TableCase& c : kTables) {
    SCOPED_TRACE(c.what);
    const std::string path = dir_ / c.image;
    PlatformTest::MakeSparse(path, 64u << 20);
    Sfdisk(path, SlotScript(c.script, path));
    // No device name is given to Canonical, so the names are compared as printed: for disk0 the
    // tool has to write disk0p1, with the "p", on its own.
    EXPECT_EQ(Canonical(InspectJson({path})), Canonical(SfdiskJson(path)));
  }
}

TEST_F(InspectTool, SeveralImagesGiveAnArrayInArgumentOrder) {
  const std::string first = SfdiskImage("first.img", "label: dos\n\n2048,4096,83,*\n");
  // The path is needed before the image exists, because SlotScript writes it into the script that
  // SfdiskImage then runs. The name ends in a digit, so the array mixes both ways of naming
  // partitions.
  const std::string secondPath = dir_ / "second1";
  const std::string second = SfdiskImage(
      "second1", SlotScript("label: dos\n\n@1 : start=2048, size=40960, type=f\n@5 : start=4096, size=4096, type=17\n"
                            "@6 : start=10240, size=8192, type=7\n",
                            secondPath),
      32);
  // The image made second comes first, so neither order of creation nor alphabetical order would
  // pass. Canonical keeps the order of an array, which is what makes this a check of the order.
  const std::string expected = "[" + SfdiskJson(second) + "," + SfdiskJson(first) + "]";
  EXPECT_EQ(Canonical(InspectJson({second, first})), Canonical(expected));
}

TEST_F(InspectTool, FourKibibyteSectorsMatchSfdiskOnALoopDevice) {
  const std::string path = dir_ / "big.img";
  std::string expected, problem;
  if (!LayOutOnALoopDevice(path, expected, problem, [&](const std::string& loop) {
        // Starts and sizes count 4096-byte sectors: start 256 is 1 MiB into the disk, and the 64
        // MiB image has 16384 sectors, of which partition 2 takes 2048 to 10239.
        Sfdisk(loop, SlotScript("label: dos\nlabel-id: 0x44444444\n\n@1 : start=256, size=1024, type=83, bootable\n"
                                "@2 : start=2048, size=8192, type=5\n@5 : start=2304, size=1024, type=7\n"
                                "@6 : start=4096, size=512, type=17\n",
                                loop));
      }))
    GTEST_SKIP() << "no loop device with 4096-byte sectors: " << problem;
  // A failed ASSERT inside Sfdisk ends only that helper, and LayOutOnALoopDevice still returns
  // true; this stops the test before it compares a table that was never written.
  ASSERT_FALSE(HasFailure());
  // The loop device is gone by now and a plain file carries no sector size, so the ":4096" suffix
  // supplies it. `expected` is canonical already.
  EXPECT_EQ(Canonical(InspectJson({path + ":4096"})), expected);
}

// GPTs made by sgdisk; sfdisk numbers the entries by their places in the
// array, gaps and all.
struct SgdiskCase {
  const char* what;
  const char* image;
  std::vector<std::string> args;
};

// In -n the fields are entry number, start and end: "1:2048:+4M" asks for 4 MiB from sector 2048,
// and a 0 leaves the choice to sgdisk. The bit case sets attributes 48 to 63, all sixteen of them,
// and its name fills the 36 UTF-16 units a GPT entry has room for.
const SgdiskCase kSgdiskTables[] = {
    {"types, names, attributes and several GUIDs",
     "several.gpt",
     {"-U", "0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3", "-n", "1:2048:+4M", "-t", "1:EF00", "-c", "1:EFI system", "-u",
      "1:5F0E2D4C-1B3A-4958-8776-A5B4C3D2E1F0", "-A", "1:set:0", "-A", "1:set:2", "-n", "2:0:+8M", "-t", "2:8300",
      "-c", "2:root fs", "-u", "2:7C3B1A29-8D4E-4F60-A1B2-C3D4E5F60718", "-A", "2:set:60", "-A", "2:set:63", "-n",
      "3:0:+2M", "-t", "3:0700", "-A", "3:set:1", "-n", "4:0:+1M", "-t", "4:8200", "-c", "4:données ☃"}},
    {"every GUID attribute bit and a name of all 36 units",
     "bits.gpt",
     {"-n", "1:2048:+1M", "-t", "1:AF00", "-c", "1:abcdefghijklmnopqrstuvwxyz0123456789", "-A", "1:set:48", "-A",
      "1:set:49", "-A", "1:set:50", "-A", "1:set:51", "-A", "1:set:52", "-A", "1:set:53", "-A", "1:set:54", "-A",
      "1:set:55", "-A", "1:set:56", "-A", "1:set:57", "-A", "1:set:58", "-A", "1:set:59", "-A", "1:set:60", "-A",
      "1:set:61", "-A", "1:set:62", "-A", "1:set:63"}},
    {"an empty table with its own disk GUID", "empty.gpt", {"-o", "-U", "FEDCBA98-7654-4321-8FED-CBA987654321"}},
    {"one partition over the whole usable area", "whole.gpt", {"-n", "1:0:0", "-t", "1:8E00"}},
    {"a partition ending at the last usable sector after a gap", "tail.gpt",
     {"-n", "1:2048:+1M", "-t", "1:EF02", "-n", "2:-2M:0", "-t", "2:FD00"}},
    {"an array of 8 entries", "short.gpt", {"-S", "8", "-n", "1:0:+1M", "-n", "2:0:+1M", "-t", "2:8302"}},
    {"an array of 256 entries", "long.gpt", {"-S", "256", "-n", "1:0:+1M", "-t", "1:A504"}},
    {"the primary array moved to sector 4096", "moved.gpt", {"-j", "4096", "-n", "1:0:+1M", "-t", "1:8301"}},
    {"a hybrid MBR beside the GPT", "hybrid.gpt",
     {"-n", "1:2048:+2M", "-t", "1:0700", "-n", "2:0:+4M", "-h", "1:EE"}},
    {"entries 1, 3 and 128, the last one first on the disk", "gaps.gpt",
     {"-n", "128:2048:+1M", "-t", "128:8300", "-n", "3:0:+1M", "-n", "1:0:+1M", "-t", "1:EF00"}},
};

TEST_F(InspectTool, JsonEqualsSfdiskForGptTablesMadeBySgdisk) {
  for (const SgdiskCase& c : kSgdiskTables) {
    SCOPED_TRACE(c.what);
    const std::string path = SgdiskImage(c.image, c.args);
    EXPECT_EQ(Canonical(InspectJson({path})), Canonical(SfdiskJson(path)));
  }
  // A disk grown after sgdisk wrote it: the alternate copy is no longer at
  // the end, and the header still names it.
  const std::string grown = SgdiskImage("grown.gpt", {"-n", "1:2048:+2M", "-c", "1:kept"}, 32);
  // At 32 MiB the last sector is 65535, where the header still says the alternate copy is; at 48
  // MiB the disk ends at sector 98303.
  std::filesystem::resize_file(grown, 48u << 20);
  EXPECT_EQ(Canonical(InspectJson({grown})), Canonical(SfdiskJson(grown)));
}

TEST_F(InspectTool, FourKibibyteSectorGptMadeBySgdiskMatchesSfdiskOnALoopDevice) {
  const std::string path = dir_ / "big.gpt";
  std::string expected, problem;
  if (!LayOutOnALoopDevice(path, expected, problem, [&](const std::string& loop) {
        // Sector 256 is 1 MiB in at 4096 bytes a sector. The last partition, "3:0:0", leaves both
        // start and end to sgdisk.
        Sgdisk(loop, {"-U", "44444444-5555-4666-8777-888888888888", "-n", "1:256:+4M", "-t", "1:EF00", "-c",
                      "1:EFI", "-u", "1:0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0", "-n", "2:0:+8M", "-t", "2:8300",
                      "-A", "2:set:2", "-c", "2:root", "-n", "3:0:0", "-t", "3:0700", "-A", "3:set:62"});
      }))
    GTEST_SKIP() << "no loop device with 4096-byte sectors: " << problem;
  ASSERT_FALSE(HasFailure());
  // Guards the comparison below: if sfdisk had seen 512-byte sectors, the test would no longer be
  // about large ones. The single space after the colon is how json.dumps writes it in Canonical.
  EXPECT_NE(expected.find("\"sectorsize\": 4096"), std::string::npos) << expected;
  EXPECT_EQ(Canonical(InspectJson({path + ":4096"})), expected);
}

TEST_F(InspectTool, DamagedGptCopiesReadLikeSfdiskAndAreNotWritten) {
  struct Case {
    const char* what;
    uint64_t first;  // from the start; at or past `kLast - 32` from the end
    uint64_t count;
  };
  // 32 MiB hold 65536 sectors of 512 bytes, so the last one is 65535.
  constexpr uint64_t kLast = (32u << 20) / 512 - 1;
  // The default array of 128 entries of 128 bytes takes 16384 bytes, or 32 sectors. The primary
  // copy is therefore the header in sector 1 and the array in 2 to 33; the alternate copy is the
  // array in 65503 to 65534 and the header in 65535.
  const Case cases[] = {{"primary header", 1, 1},
                        {"primary array", 2, 32},
                        {"alternate header", kLast, 1},
                        {"alternate array", kLast - 32, 32}};
  const std::vector<std::string> layout{"-n", "1:2048:+2M", "-t", "1:EF00", "-c", "1:EFI", "-n", "2:0:+4M"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = SgdiskImage(std::string("damaged") + std::to_string(c.first) + ".gpt", layout, 32);
    // Taken before the damage: both tools are later held to the undamaged view, not just to each
    // other.
    const std::string intact = Canonical(SfdiskJson(path));
    GptTest::Smash(path, 512, c.first, c.count);
    // The hash has to be taken after the damage and before the tool runs. Comparing it at the end
    // of the round then covers both the inspect tool and sfdisk.
    const std::string before = GptTest::Sha256(path);
    // Read from the other copy, as sfdisk does.
    EXPECT_EQ(Canonical(InspectJson({path})), intact);
    EXPECT_EQ(Canonical(SfdiskJson(path)), intact);
    EXPECT_EQ(GptTest::Sha256(path), before);
  }

  // With both headers gone only the protective MBR is left: an MBR disk
  // with one 0xEE partition.
  const std::string path = SgdiskImage("both.gpt", layout, 32);
  // Only the two headers are destroyed. Both arrays are still on the disk, but no header leads to
  // them any more.
  GptTest::Smash(path, 512, 1, 1);
  GptTest::Smash(path, 512, kLast, 1);
  const std::string before = GptTest::Sha256(path);
  // Kept as the tool printed it, since the searches below look for its exact spacing and for the
  // image's path.
  const std::string seen = InspectJson({path});
  EXPECT_EQ(Canonical(seen), Canonical(SfdiskJson(path)));
  EXPECT_NE(seen.find("\"label\": \"dos\""), std::string::npos) << seen;
  EXPECT_NE(seen.find("\"type\": \"ee\""), std::string::npos) << seen;
  // The path ends in a letter, so a second partition would be named by the path with a plain 2
  // after it; its absence shows there is just the one.
  EXPECT_EQ(seen.find(path + "2"), std::string::npos) << seen;
  EXPECT_EQ(GptTest::Sha256(path), before);
}

TEST_F(InspectTool, TextListsLayersPortionsFreeSpacesAndTheTable) {
  const std::string path =
      SfdiskImage("text.img", SlotScript("label: dos\nlabel-id: 0x0000abcd\n\n@1 : start=2048, size=8192, type=83, "
                                         "bootable\n@2 : start=10240, size=20480, type=5\n"
                                         "@5 : start=12288, size=4096, type=7\n",
                                         dir_ / "text.img"));
  const RunResult r = Inspect({path});
  ASSERT_EQ(r.status, 0) << r.err;
  // The logical partition is expected at 12288, its start on the whole disk, although an extended
  // chain stores the starts of logicals relative to their link. The type numbers are hexadecimal,
  // as in the script.
  for (const char* part : {"layer raw", "layer MBR", "portion start 2048 size 8192", "free    start",
                           "disk signature 0x0000abcd", "text.img2 start 10240 size 20480 type 0x5",
                           "text.img5 start 12288 size 4096 type 0x7"}) {
    EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
  }
  // Position 0, not merely found: nothing may be printed ahead of the disk's own line.
  EXPECT_EQ(r.out.find("disk " + path), 0u) << r.out;
}

// Apple maps made by parted: the JSON and the text's "Apple map" section
// list parted's partitions (without its row for the map's own entry),
// numbered by entry index, with partx's type texts, in map order.
TEST_F(InspectTool, AppleMapsMadeByPartedReadBackAsPartedListsThem) {
  // The second layout creates the partition further out on the disk first, so number and position
  // disagree, and gives one partition a name with a space. The last layout leaves the map without
  // partitions.
  const std::vector<std::vector<std::string>> layouts{
      {"mkpart", "boot", "hfs+", "1MiB", "4MiB", "mkpart", "data", "ext2", "6MiB", "10MiB"},
      {"mkpart", "late", "hfs+", "20MiB", "30MiB", "mkpart", "early", "hfs+", "2MiB", "3MiB", "name", "3", "a b"},
      {},
  };
  int n = 0;
  for (const auto& layout : layouts) {
    const std::string path = dir_ / ("mac" + std::to_string(n++) + ".img");
    AppleTest::PartedMac(path, layout, "64M");
    const std::string before = TestSupport::ToolOutput({"sha256sum", path});
    std::map<uint32_t, std::string> types;
    std::vector<uint32_t> mapOrder;
    // partx supplies the type texts and the order of the map. Free space and the map's own entry
    // are left out of the order, as neither is expected in the tool's list.
    for (const AppleTest::PartxRow& r : AppleTest::PartxRows(path)) {
      types[r.nr] = r.type;
      if (r.type != "Apple_Free" && r.type != "Apple_partition_map") mapOrder.push_back(r.nr);
    }
    std::string expected;
    std::map<uint32_t, std::string> byNumber;
    // Rows are keyed by number so that they can be put together in partx's order below, whatever
    // order parted lists them in. The start, size and name come from parted, the type from partx.
    for (const AppleTest::PartedRow& r : AppleTest::WithoutMapRow(AppleTest::PartedRows(path))) {
      byNumber[r.nr] = path + std::to_string(r.nr) + " " + std::to_string(r.start) + " " + std::to_string(r.size) +
                       " " + types[r.nr] + " [" + r.name + "]\n";
    }
    for (const uint32_t nr : mapOrder) expected += byNumber[nr];
    // Without this, a parted listing that yielded no rows would leave `expected` empty and could
    // match a tool that printed nothing.
    EXPECT_EQ(byNumber.size(), layout.empty() ? 0u : 2u) << path;

    const std::string json = InspectJson({path});
    // The script checks the head of the table with asserts and prints the partitions in the same
    // form as `byNumber`. A failed assert gives a nonzero status and shows the table on standard
    // error. The list of partitions may be absent, as for the empty map.
    const RunResult listed = RunProgram(
        {"python3", "-c",
         "import json, sys\n"
         "t = json.loads(sys.stdin.read())['partitiontable']\n"
         "assert t['label'] == 'mac' and t['unit'] == 'sectors' and t['sectorsize'] == 512, t\n"
         "assert t['device'] == sys.argv[1], t\n"
         "for p in t.get('partitions', []):\n"
         "    print('%s %d %d %s [%s]' % (p['node'], p['start'], p['size'], p['type'], p['name']))\n",
         path},
        json);
    ASSERT_EQ(listed.status, 0) << json << listed.err;
    EXPECT_EQ(listed.out, expected) << json;

    const RunResult text = Inspect({path});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("  Apple map, disk signature"), std::string::npos) << text.out;
    for (const uint32_t nr : mapOrder) {
      // Reading by words stops before the bracketed name, so a space in the name does no harm. The
      // search likewise ends at " name " and leaves the name itself to the JSON comparison.
      std::istringstream row(byNumber[nr]);
      std::string node, start, size, type;
      row >> node >> start >> size >> type;
      EXPECT_NE(text.out.find("    " + node + " start " + start + " size " + size + " type " + type + " name "),
                std::string::npos)
          << text.out;
    }
    EXPECT_EQ(TestSupport::ToolOutput({"sha256sum", path}), before) << "the inspect tool writes nothing";
  }
}

TEST_F(InspectTool, BadArgumentsAreRefusedAndNothingIsWritten) {
  const std::string path = SfdiskImage("keep.img", "label: dos\n\n2048,4096,83\n", 8);
  const std::string before = PlatformTest::ReadAll(path);
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{},
                                             {"--json"},
                                             {"--frobnicate", path},
                                             {path + ":1000"},
                                             {(dir_ / "missing.img")},
                                             {(dir_ / "with space.img")}}) {
    const RunResult r = Inspect(args);
    // The first case has no arguments, and back() on an empty vector is undefined.
    EXPECT_NE(r.status, 0) << (args.empty() ? "" : args.back());
    EXPECT_FALSE(r.err.empty());
  }
  // The same image is accepted with proper arguments, so the refusals above were due to the
  // arguments. The bytes are compared after this run too, which covers reading as well as
  // refusing.
  EXPECT_EQ(Inspect({"--json", path}).status, 0);
  EXPECT_EQ(PlatformTest::ReadAll(path), before);
}

// The engine's warnings reach the event-trace library, which writes them to
// the file CORVANE_TRACE_FILE names: a disk of 2048-byte sectors is left out
// with a level-3 warning.
TEST_F(InspectTool, WarningsReachTheTraceFile) {
  const std::string path = SfdiskImage("trace.img", "label: dos\n\n2048,4096,83\n", 8);
  const std::string trace = dir_ / "trace.log";
  // Set in the test's own process for the tool to inherit, and taken away right after the run,
  // before any check, so that later programs do not write to this file.
  ASSERT_EQ(setenv("CORVANE_TRACE_FILE", trace.c_str(), 1), 0);
  const RunResult r = Inspect({path + ":2048"});
  unsetenv("CORVANE_TRACE_FILE");
  const std::string written = PlatformTest::ReadAll(trace);
  EXPECT_NE(written.find("because its sector size is unsupported (2048 bytes)"), std::string::npos)
      << "trace file: " << written << "\nstderr: " << r.err;
  EXPECT_EQ(r.err.find("sector size is unsupported"), std::string::npos) << "the entry went to the file only";
}

// Lines of `text` that contain `part`.
size_t LinesWith(const std::string& text, const std::string& part) {
  // Counts lines, not hits: two in one line count once. A last line without a newline is counted
  // too, and an empty text gives 0.
  size_t count = 0;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) count += line.find(part) != std::string::npos ? 1 : 0;
  return count;
}

TEST_F(InspectTool, AnImageThatIsNoDiskIsNamedWithItsReasonAndTheOthersAreStillShown) {
  const std::string good = SfdiskImage("good.img", "label: dos\n\n2048,4096,83\n", 8);
  const std::string empty = dir_ / "empty.img";
  const std::string shortImage = dir_ / "short.img";
  const std::string folder = dir_ / "folder";
  const std::string fifo = dir_ / "fifo";
  const std::string locked = SfdiskImage("locked.img", "label: dos\n\n2048,4096,7\n", 8);
  PlatformTest::MakeSparse(empty, 0);
  PlatformTest::MakeSparse(shortImage, 511);
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  // A blocking open of a FIFO for reading waits for a writer, and none comes here, so a tool that
  // simply opened it would hang. The reason expected below shows that it was recognised by its
  // kind.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(chmod(locked.c_str(), 0), 0);
  // Whoever may open it anyway (root) is shown the image, not a refusal.
  const bool lockedReadable = access(locked.c_str(), R_OK) == 0;
  struct Case {
    std::string path;
    const char* reason;
  };
  std::vector<Case> cases{{empty, "it is empty"},
                          {shortImage, "it is shorter than one sector (511 of 512 bytes)"},
                          {folder, "it is a directory"},
                          {fifo, "it is a FIFO"},
                          {dir_ / "missing.img", "No such file or directory"}};
  if (!lockedReadable) cases.push_back(Case{locked, "Permission denied"});
  // The good image comes first and the locked one last, so readable images stand on both sides of
  // the refused ones when the locked one can be opened. When it cannot, it is among the cases as
  // well and is thus named twice on the command line; the counts below still expect a single line
  // for it.
  std::vector<std::string> images{good};
  for (const Case& c : cases) images.push_back(c.path);
  images.push_back(locked);
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    std::vector<std::string> args = images;
    if (json) args.insert(args.begin(), "--json");
    const RunResult r = Inspect(args);
    // One unreadable image is enough for a nonzero status, even though the readable ones are still
    // printed.
    EXPECT_NE(r.status, 0);
    for (const Case& c : cases)
      EXPECT_EQ(LinesWith(r.err, "corvane-inspect: " + c.path + ": cannot be read as a disk: " + c.reason), 1u)
          << r.err;
    // With one line found for each case, an equal number of newlines means that nothing else was
    // written to standard error.
    EXPECT_EQ(static_cast<size_t>(std::count(r.err.begin(), r.err.end(), '\n')), cases.size()) << r.err;
    if (json) {
      // The form follows the images that could be read, not those named: with only the good one
      // left, a plain object is expected although several paths were given.
      const std::string expected =
          lockedReadable ? "[" + SfdiskJson(good) + "," + SfdiskJson(locked) + "]" : SfdiskJson(good);
      EXPECT_EQ(Canonical(r.out), Canonical(expected));
    } else {
      EXPECT_NE(r.out.find("disk " + good), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("disk " + locked) != std::string::npos, lockedReadable) << r.out;
    }
  }
  // Nothing but unreadable images: no engine run at all, and no output.
  const RunResult none = Inspect({empty, folder});
  EXPECT_NE(none.status, 0);
  EXPECT_TRUE(none.out.empty()) << none.out;
  EXPECT_EQ(static_cast<size_t>(std::count(none.err.begin(), none.err.end(), '\n')), 2u) << none.err;
}

TEST_F(InspectTool, ATableTheEngineDoesNotTakeIsNamedInOneLineOfTheText) {
  using HostileImages::GptLayout;
  using HostileImages::GptSlot;
  using HostileImages::Image;
  using HostileImages::MbrSlot;
  const std::string noSignature = dir_ / "nosig.img";
  {
    const Image image(noSignature, 32768);
    // The first table holds an extended partition from sector 2048, so reading goes on there. At
    // that sector only a slot is put, not a table, and this is the image expected to be reported
    // as corrupted.
    HostileImages::PutMbrTable(image, 0, {MbrSlot{0x05, 2048, 8192}});
    HostileImages::PutMbrSlot(image, 2048, 0, MbrSlot{0x83, 1, 63});
  }
  const std::string damaged = dir_ / "damaged.gpt";
  const std::string first = dir_ / "first.gpt";
  const std::string second = dir_ / "second.gpt";
  // The three images share one layout, with nothing that sets their disk GUIDs apart. The damaged
  // one gets a header size of 0 where a GPT header has 92 bytes, and no alternate copy, so there
  // is no second header to fall back on.
  for (const std::string& path : {damaged, first, second}) {
    const Image image(path, 32768);
    GptLayout layout;
    layout.slots = {GptSlot{"11111111-2222-4333-8444-555555555555", 2048, 4095}};
    layout.headerSize = path == damaged ? 0 : 92;
    layout.writeAlternate = path != damaged;
    HostileImages::PutGpt(image, layout);
  }
  struct Case {
    std::string path;
    const char* line;
  };
  const std::vector<Case> cases{
      {noSignature, "  MBR table not taken: The MBR table is corrupted. (0x108401)"},
      {damaged, "  GPT not taken (the disk stays an MBR disk): The GPT driver failed to find the header. (0x108801)"},
      {second, "  GPT not taken (the disk stays an MBR disk): A disk with a duplicated GPT GIUD has been found. "
               "(0x108805)"},
  };
  // The order matters: of two disks with the same GUID the first named keeps its table and the
  // second is refused, as the cases expect. A status of 0 below means that a table not taken does
  // not count as a failed run.
  const RunResult r = Inspect({noSignature, damaged, first, second});
  ASSERT_EQ(r.status, 0) << r.err;
  // Each disk's block runs from its "disk" line to the next one.
  for (const Case& c : cases) {
    const size_t from = r.out.find("disk " + c.path + " ");
    ASSERT_NE(from, std::string::npos) << r.out;
    // The leading newline keeps the search from finding the block's own first line again. For the
    // last disk there is no further block, and npos then takes the rest of the text.
    const size_t to = r.out.find("\ndisk ", from);
    const std::string block = r.out.substr(from, to == std::string::npos ? std::string::npos : to - from);
    EXPECT_EQ(LinesWith(block, "not taken"), 1u) << block;
    // The newline put in front ties the match to the start of a line, so the two spaces of
    // indentation are checked as well.
    EXPECT_NE(block.find("\n" + std::string(c.line)), std::string::npos) << block;
  }
  const size_t from = r.out.find("disk " + first + " ");
  ASSERT_NE(from, std::string::npos);
  const std::string block = r.out.substr(from, r.out.find("\ndisk ", from) - from);
  EXPECT_EQ(LinesWith(block, "not taken"), 0u) << block;
  EXPECT_NE(block.find("GPT table"), std::string::npos) << block;
}

// The real local computer over sfdisk images, refreshed twice.
class InspectRefresh : public PlatformTest::LocalComputerTest<> {
 protected:
  // The images and the manifest that lists them have to be in place before the local computer is
  // opened at the end.
  void SetUp() override {
    ImageTableTest::SetUp();
    // The three images hold their logical partitions in containers of type 0x05, 0x0f and 0x85, in
    // slots 2, 1 and 4, so the refresh meets the three kinds of extended partition.
    const std::vector<std::string> scripts{
        "label: dos\n\n@1 : start=2048, size=8192, type=83, bootable\n@2 : start=10240, size=40960, type=5\n"
        "@3 : start=51200, size=4096, type=17\n@5 : start=12288, size=4096, type=7\n",
        "label: dos\n\n@1 : start=2048, size=40960, type=f\n@5 : start=4096, size=4096, type=b\n"
        "@6 : start=10240, size=4096, type=17\n@2 : start=43008, size=4096, type=83\n",
        "label: dos\n\n@4 : start=2048, size=40960, type=85\n@5 : start=4096, size=4096, type=17\n"
        "@6 : start=10240, size=4096, type=83\n"};
    std::vector<std::string> lines;
    for (size_t i = 0; i < scripts.size(); ++i) {
      const std::string path = dir_ / ("refresh" + std::to_string(i) + ".img");
      PlatformTest::MakeSparse(path, 32u << 20);
      const RunResult r = RunProgram({PlatformTest::SbinTool("sfdisk"), "-q", path}, SlotScript(scripts[i], path));
      // A fatal failure in SetUp keeps googletest from running the test body, so the test does not
      // start on a missing table.
      ASSERT_EQ(r.status, 0) << r.err;
      // A manifest line is the image's path, a space and the sector size.
      lines.push_back(path + " 512");
    }
    SetManifest(lines);
    OpenLocalComputer();
  }

  // Handle -> object, for every kind of handle the computer gives out.
  template <class Map>
  static std::map<Fdisk::ObjectHandle, const void*> Objects(const Map& handles) {
    // The address serves only as an identity to compare. It is stored as a plain pointer, so the
    // snapshot keeps no object alive across the refresh and must not be used to reach one.
    std::map<Fdisk::ObjectHandle, const void*> objects;
    for (const auto& entry : handles) objects[entry.first] = entry.second.Lock().get();
    return objects;
  }

  template <class Map>
  static std::vector<typename Map::key_type> Keys(const Map& map) {
    // Keys come out in the order of the map, so comparing two results checks both the set and its
    // order.
    std::vector<typename Map::key_type> keys;
    for (const auto& entry : map) keys.push_back(entry.first);
    return keys;
  }
};

TEST_F(InspectRefresh, ASecondRefreshKeepsEveryHandleOverRealMbrImages) {
  const auto disks = Objects(local_->EnumerateDisks());
  const auto devices = Objects(local_->EnumerateDevices());
  const auto portions = Objects(local_->EnumeratePortions());
  const auto groupHandles = local_->EnumeratePortionGroups();
  // Fatal, because the comparisons after the refresh would also hold between empty maps.
  ASSERT_EQ(disks.size(), 3u);
  // Each image: the raw disk's device plus at least its data partitions.
  EXPECT_GE(devices.size(), 3u);
  EXPECT_GE(portions.size(), 3u * 3u);
  EXPECT_EQ(groupHandles.size(), 3u);
  // The groups are reached through two maps, one by handle and one by id; both sets of keys are
  // noted before the refresh.
  const auto groupIds = Keys(local_->GetPortionGroups());

  local_->Refresh(nullptr);
  // Comparing the maps checks handles and addresses together: a handle that was added, dropped or
  // given to another object makes them differ.
  EXPECT_EQ(Objects(local_->EnumerateDisks()), disks);
  EXPECT_EQ(Objects(local_->EnumerateDevices()), devices);
  EXPECT_EQ(Objects(local_->EnumeratePortions()), portions);
  // A group object is rebuilt on each refresh; its handle and id stay.
  EXPECT_EQ(Keys(local_->EnumeratePortionGroups()), Keys(groupHandles));
  EXPECT_EQ(Keys(local_->GetPortionGroups()), groupIds);
}

}  // namespace
