// corvane-inspect against sfdisk: the engine's view of images that sfdisk
// partitioned must read back exactly as sfdisk --json prints them, and a
// second refresh of the real layout must keep every handle it gave out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "engine/core/log.h"
#include "engine/core/master.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "engine/platform/linux_computer.h"
#include "engine/platform/platform_computer.h"
#include "tests/engine/platform/platform_images.h"
#include "tests/support/process.h"

namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;

std::string InspectToolPath() {
  const char* dir = std::getenv("CORVANE_BIN_DIR");
  return std::string(dir != nullptr ? dir : CORVANE_BUILD_DIR "/bin") + "/corvane-inspect";
}

// Canonical JSON text: keys sorted, one layout. sfdisk's device names
// (`device` and the nodes under it) are renamed to `image` first.
std::string Canonical(const std::string& json, const std::string& device = "", const std::string& image = "") {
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
  const RunResult r = RunProgram({"python3", "-c", kScript, device, image}, json);
  EXPECT_EQ(r.status, 0) << "not JSON: " << json << "\n" << r.err;
  return r.out;
}

std::string SlotScript(const std::string& script, const std::string& device) {
  // Turns "@N :" into sfdisk's own name of partition N of `device`.
  std::string out;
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

class InspectTool : public ::testing::Test {
 protected:
  // An image of `mib` MiB partitioned by sfdisk from `script`; "@" in the
  // script stands for the device's own name.
  std::string SfdiskImage(const std::string& name, const std::string& script, uint32_t mib = 64) {
    const std::string path = dir_ / name;
    PlatformTest::MakeSparse(path, static_cast<uint64_t>(mib) << 20);
    Sfdisk(path, script);
    return path;
  }
  void Sfdisk(const std::string& device, std::string script) {
    for (size_t at = script.find('@'); at != std::string::npos; at = script.find('@', at)) {
      script.replace(at, 1, device);
      at += device.size();
    }
    const RunResult r = RunProgram({Tool("sfdisk"), "--no-reread", "--no-tell-kernel", "-q", device}, script);
    ASSERT_EQ(r.status, 0) << script << "\n" << r.err;
  }
  static std::string Tool(const std::string& name) {
    const std::string path = PlatformTest::SbinTool(name);
    EXPECT_FALSE(path.empty()) << name << " is missing: install the Debian package fdisk";
    return path;
  }
  static std::string SfdiskJson(const std::string& device) {
    return TestSupport::ToolOutput({Tool("sfdisk"), "--json", device});
  }
  static RunResult Inspect(const std::vector<std::string>& args) {
    std::vector<std::string> argv{InspectToolPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv);
  }
  static std::string InspectJson(const std::vector<std::string>& images) {
    std::vector<std::string> args{"--json"};
    args.insert(args.end(), images.begin(), images.end());
    const RunResult r = Inspect(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  TestSupport::TempDir dir_;
};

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

TEST_F(InspectTool, JsonEqualsSfdiskForMbrImagesOfEveryShape) {
  for (const TableCase& c : kTables) {
    SCOPED_TRACE(c.what);
    const std::string path = dir_ / c.image;
    PlatformTest::MakeSparse(path, 64u << 20);
    Sfdisk(path, SlotScript(c.script, path));
    EXPECT_EQ(Canonical(InspectJson({path})), Canonical(SfdiskJson(path)));
  }
}

TEST_F(InspectTool, SeveralImagesGiveAnArrayInArgumentOrder) {
  const std::string first = SfdiskImage("first.img", "label: dos\n\n2048,4096,83,*\n");
  const std::string secondPath = dir_ / "second1";
  const std::string second = SfdiskImage(
      "second1", SlotScript("label: dos\n\n@1 : start=2048, size=40960, type=f\n@5 : start=4096, size=4096, type=17\n"
                            "@6 : start=10240, size=8192, type=7\n",
                            secondPath),
      32);
  const std::string expected = "[" + SfdiskJson(second) + "," + SfdiskJson(first) + "]";
  EXPECT_EQ(Canonical(InspectJson({second, first})), Canonical(expected));
}

TEST_F(InspectTool, FourKibibyteSectorsMatchSfdiskOnALoopDevice) {
  const std::string path = dir_ / "big.img";
  PlatformTest::MakeSparse(path, 64u << 20);
  const RunResult attach = RunProgram({Tool("losetup"), "-f", "--show", "-b", "4096", path});
  if (attach.status != 0) GTEST_SKIP() << "no loop device with 4096-byte sectors: " << attach.err;
  std::string loop = attach.out.substr(0, attach.out.find('\n'));
  std::string expected;
  {
    Sfdisk(loop, SlotScript("label: dos\nlabel-id: 0x44444444\n\n@1 : start=256, size=1024, type=83, bootable\n"
                            "@2 : start=2048, size=8192, type=5\n@5 : start=2304, size=1024, type=7\n"
                            "@6 : start=4096, size=512, type=17\n",
                            loop));
    expected = SfdiskJson(loop);
  }
  RunProgram({Tool("losetup"), "-d", loop});
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(Canonical(InspectJson({path + ":4096"})), Canonical(expected, loop, path));
}

TEST_F(InspectTool, TextListsLayersPortionsFreeSpacesAndTheTable) {
  const std::string path =
      SfdiskImage("text.img", SlotScript("label: dos\nlabel-id: 0x0000abcd\n\n@1 : start=2048, size=8192, type=83, "
                                         "bootable\n@2 : start=10240, size=20480, type=5\n"
                                         "@5 : start=12288, size=4096, type=7\n",
                                         dir_ / "text.img"));
  const RunResult r = Inspect({path});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* part : {"layer raw", "layer MBR", "portion start 2048 size 8192", "free    start",
                           "disk signature 0x0000abcd", "text.img2 start 10240 size 20480 type 0x5",
                           "text.img5 start 12288 size 4096 type 0x7"}) {
    EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
  }
  EXPECT_EQ(r.out.find("disk " + path), 0u) << r.out;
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
    EXPECT_NE(r.status, 0) << (args.empty() ? "" : args.back());
    EXPECT_FALSE(r.err.empty());
  }
  EXPECT_EQ(Inspect({"--json", path}).status, 0);
  EXPECT_EQ(PlatformTest::ReadAll(path), before);
}

// The real local computer over sfdisk images, refreshed twice.
std::unique_ptr<Fdisk::Platform::Computer> MakeLinuxComputer() {
  return std::unique_ptr<Fdisk::Platform::Computer>(Fdisk::Platform::LinuxComputer::Create().release());
}

class InspectRefresh : public PlatformTest::ImageTableTest {
 protected:
  void SetUp() override {
    ImageTableTest::SetUp();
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
      ASSERT_EQ(r.status, 0) << r.err;
      lines.push_back(path + " 512");
    }
    SetManifest(lines);
    Fdisk::DestroyMaster();
    Fdisk::Platform::Detail::SetLocalComputerFactory(&MakeLinuxComputer);
    Fdisk::Master* master = Fdisk::GetMaster();
    ASSERT_NE(master, nullptr);
    real_ = Fdisk::DynamicPointerCast<Fdisk::StageImpl>(master->GetRealStage());
    ASSERT_TRUE(real_);
    const Common::Error opened = real_->OpenLocalComputer(nullptr);
    ASSERT_EQ(opened.Code(), 0u) << Fdisk::Log::ErrorToString(opened);
    local_ = real_->GetLocalComputerImpl().Lock();
    ASSERT_TRUE(local_);
  }
  void TearDown() override {
    local_.reset();
    real_.reset();
    Fdisk::DestroyMaster();
    Fdisk::Platform::Detail::SetLocalComputerFactory(nullptr);
    ImageTableTest::TearDown();
  }

  // Handle -> object, for every kind of handle the computer gives out.
  template <class Map>
  static std::map<Fdisk::ObjectHandle, const void*> Objects(const Map& handles) {
    std::map<Fdisk::ObjectHandle, const void*> objects;
    for (const auto& entry : handles) objects[entry.first] = entry.second.Lock().get();
    return objects;
  }

  template <class Map>
  static std::vector<typename Map::key_type> Keys(const Map& map) {
    std::vector<typename Map::key_type> keys;
    for (const auto& entry : map) keys.push_back(entry.first);
    return keys;
  }

  Fdisk::WiseObject<Fdisk::StageImpl> real_;
  Fdisk::WiseObject<Fdisk::ComputerImpl> local_;
};

TEST_F(InspectRefresh, ASecondRefreshKeepsEveryHandleOverRealMbrImages) {
  const auto disks = Objects(local_->EnumerateDisks());
  const auto devices = Objects(local_->EnumerateDevices());
  const auto portions = Objects(local_->EnumeratePortions());
  const auto groupHandles = local_->EnumeratePortionGroups();
  ASSERT_EQ(disks.size(), 3u);
  // Each image: the raw disk's device plus at least its data partitions.
  EXPECT_GE(devices.size(), 3u);
  EXPECT_GE(portions.size(), 3u * 3u);
  EXPECT_EQ(groupHandles.size(), 3u);
  const auto groupIds = Keys(local_->GetPortionGroups());

  local_->Refresh(nullptr);
  EXPECT_EQ(Objects(local_->EnumerateDisks()), disks);
  EXPECT_EQ(Objects(local_->EnumerateDevices()), devices);
  EXPECT_EQ(Objects(local_->EnumeratePortions()), portions);
  // A group object is rebuilt on each refresh; its handle and id stay.
  EXPECT_EQ(Keys(local_->EnumeratePortionGroups()), Keys(groupHandles));
  EXPECT_EQ(Keys(local_->GetPortionGroups()), groupIds);
}

}  // namespace
