// The snapshot-module device over a fake module: requests answered from the
// volume, failures that end serving, the kept writes, device nodes and the
// module search; the buffered disk's overlay and flush on its own.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mount/drivetree/krelvd_device.h"
#include "common/shared_library.h"
#include "mount/linux/command_runner.h"
#include "mount/linux/linux_utils.h"
#include "tests/mount/krelvd_fake.h"
#include "tests/support/file_digest.h"
#include "tests/support/file_simple_disk.h"

namespace {

// Sectors in memory, each filled with its own number; records what reaches it.
class RecordingDisk : public Fdisk::SimpleDisk {
 public:
  struct Run {
    Fdisk::DiskOp op;
    uint64_t first;
    uint64_t count;
    bool operator==(const Run& o) const { return op == o.op && first == o.first && count == o.count; }
  };
  explicit RecordingDisk(uint64_t sectors) : bytes_(sectors * 512) {
    SetGeometry(512, sectors - 1, Fdisk::Locus{63, 15, 0});
    for (uint64_t s = 0; s < sectors; ++s) memset(&bytes_[s * 512], static_cast<int>(s & 0xFF), 512);
  }
  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    runs.push_back({op, first, count});
    if (first + count > bytes_.size() / 512) return Common::Error(1, 0x100BAE);
    if (op == Fdisk::DiskOp::Write && failSector >= first && failSector < first + count)
      return Common::Error(1, 0x100BAD);
    if (op == Fdisk::DiskOp::Read) memcpy(buffer, &bytes_[first * 512], count * 512);
    if (op == Fdisk::DiskOp::Write) memcpy(&bytes_[first * 512], buffer, count * 512);
    return Common::Error();
  }
  uint8_t At(uint64_t sector) const { return bytes_[sector * 512]; }
  std::vector<Run> Writes() const {
    std::vector<Run> w;
    for (const Run& r : runs)
      if (r.op == Fdisk::DiskOp::Write) w.push_back(r);
    return w;
  }

  std::vector<Run> runs;
  uint64_t failSector = UINT64_MAX;

 private:
  std::vector<uint8_t> bytes_;
};

using SourceRun = RecordingDisk::Run;
constexpr auto kR = Fdisk::DiskOp::Read;
constexpr auto kW = Fdisk::DiskOp::Write;

bool WaitServingEnd(Mount::KrelvdMountable& m) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (m.ServingResult() == 0xFFFFFFFFu && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return m.ServingResult() != 0xFFFFFFFFu;
}

TEST(KrelvdDevice, RequestsAnsweredFromTheVolume) {
  constexpr uint64_t kFirst = 2048, kCount = 1024;
  struct Case {
    const char* name;
    uint32_t kind;
    uint64_t position;
    uint32_t length;
    uint32_t status;
    std::vector<SourceRun> sourceRuns;  // what reached the volume's device
  };
  const Case cases[] = {
      {"kind 2 ends serving", 2, 0, 512, 0x80000002u, {}},
      {"length not whole sectors", 0, 0, 100, 0x80000000u, {}},
      {"past the last sector", 0, kCount - 4, 8 * 512, 0x80000000u, {}},
      {"position overflowing", 1, UINT64_MAX - 2, 8 * 512, 0x80000001u, {}},
      {"longer than the buffer", 0, 0, 65536 + 512, 0x80000000u, {}},
      {"read at 0 of 4096 bytes", 0, 0, 4096, 0, {{kR, 2048, 8}}},
      {"read of the last sector", 0, kCount - 1, 512, 0, {{kR, kFirst + kCount - 1, 1}}},
      {"write kept in memory", 1, 5, 1024, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KrelvdFake::Scope fake;
    RecordingDisk disk(4096);
    Mount::KrelvdMountable device(&disk, kFirst, kCount);
    EXPECT_EQ(fake.module.requests, (std::vector<unsigned long>{0x2A00, 0x400C2A04}));
    EXPECT_EQ(fake.module.announcedUnits, kCount);
    EXPECT_EQ(fake.module.mappedAt, 2 * 65536) << "minor 3 maps the third buffer";
    EXPECT_EQ(device.devicePath, fake.devDir + "/krelvd3d");
    memset(fake.module.Buffer(), 0xEE, c.length < 65536 ? c.length : 65536);
    EXPECT_EQ(fake.Request(c.kind, c.position, c.length), c.status);
    EXPECT_EQ(disk.runs, c.sourceRuns);
    if (c.status & 0x80000000u) {
      ASSERT_TRUE(WaitServingEnd(device));
      EXPECT_EQ(device.ServingResult(), 1u);
      EXPECT_EQ(fake.module.Buffer()[0], 0xEE) << "a refused request touches nothing";
      device.Stop();
      continue;
    }
    if (c.kind == 0) {
      EXPECT_EQ(fake.module.Buffer()[0], static_cast<uint8_t>(c.sourceRuns[0].first));
      EXPECT_EQ(fake.module.Buffer()[c.length - 1], static_cast<uint8_t>(c.sourceRuns[0].first + c.length / 512 - 1));
    } else {
      // Read back through the device: the kept data, the volume unchanged.
      EXPECT_EQ(fake.Request(0, 4, 4 * 512), 0);
      const uint8_t* b = fake.module.Buffer();
      EXPECT_EQ(b[0], static_cast<uint8_t>(kFirst + 4));
      EXPECT_EQ(b[512], 0xEE);
      EXPECT_EQ(b[1024], 0xEE);
      EXPECT_EQ(b[1536], static_cast<uint8_t>(kFirst + 7));
      EXPECT_EQ(disk.At(kFirst + 5), static_cast<uint8_t>(kFirst + 5));
      EXPECT_TRUE(disk.Writes().empty());
    }
    // Serving goes on until stopped through the pipe.
    EXPECT_EQ(fake.Request(0, 0, 512), 0);
    device.Stop();
    EXPECT_EQ(device.ServingResult(), 0u);
    device.Stop();
  }
}

TEST(KrelvdDevice, BufferedDiskOverlayAndFlushes) {
  struct Case {
    const char* name;
    std::vector<uint64_t> kept;  // sectors written in mode 0
    uint64_t failSector;
    bool writeOk;
    std::vector<SourceRun> writes;  // to the source, at the first write after write-through
    size_t keptAfter;
  };
  std::vector<uint64_t> forty;
  for (uint64_t s = 100; s < 140; ++s) forty.push_back(s);
  const Case cases[] = {
      {"runs 5-7 and 40, then the write", {40, 6, 5, 7}, UINT64_MAX, true, {{kW, 5, 3}, {kW, 40, 1}, {kW, 300, 2}}, 0},
      {"40 sectors as 32 and 8", forty, UINT64_MAX, true, {{kW, 100, 32}, {kW, 132, 8}, {kW, 300, 2}}, 0},
      {"a failed run keeps its sectors", {40, 6, 5, 7}, 40, false, {{kW, 5, 3}, {kW, 40, 1}}, 1},
      {"nothing kept", {}, UINT64_MAX, true, {{kW, 300, 2}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingDisk disk(512);
    Mount::MemBufferedDisk buffered(&disk);
    uint8_t sector[512];
    for (uint64_t s : c.kept) {
      memset(sector, 0xA0, sizeof sector);
      ASSERT_FALSE(buffered.IoOp(kW, s, sector, 1).Failed());
    }
    EXPECT_TRUE(disk.Writes().empty()) << "mode 0 never writes";
    if (!c.kept.empty()) {
      // A read across kept and untouched sectors mixes them sector by sector.
      const uint64_t k = c.kept.front();
      uint8_t three[3 * 512];
      ASSERT_FALSE(buffered.IoOp(kR, k - 1, three, 3).Failed());
      for (int i = 0; i < 3; ++i) {
        const uint64_t s = k - 1 + i;
        const bool isKept = std::find(c.kept.begin(), c.kept.end(), s) != c.kept.end();
        EXPECT_EQ(three[i * 512], isKept ? 0xA0 : static_cast<uint8_t>(s)) << s;
      }
      EXPECT_EQ(disk.At(k), static_cast<uint8_t>(k));
    }
    buffered.EnableWriteThrough();
    EXPECT_TRUE(disk.Writes().empty()) << "write-through writes nothing by itself";
    disk.failSector = c.failSector;
    uint8_t two[1024];
    memset(two, 0xB0, sizeof two);
    EXPECT_EQ(!buffered.IoOp(kW, 300, two, 2).Failed(), c.writeOk);
    EXPECT_EQ(disk.Writes(), c.writes);
    EXPECT_EQ(buffered.KeptSectors(), c.keptAfter);
    if (c.keptAfter) {
      // The kernel was told the write succeeded: it still reads back, and
      // the next write takes it to the volume.
      uint8_t back[512];
      ASSERT_FALSE(buffered.IoOp(kR, c.failSector, back, 1).Failed());
      EXPECT_EQ(back[0], 0xA0);
      disk.failSector = UINT64_MAX;
      disk.runs.clear();
      ASSERT_FALSE(buffered.IoOp(kW, 300, two, 2).Failed());
      EXPECT_EQ(disk.Writes(), (std::vector<SourceRun>{{kW, 40, 1}, {kW, 300, 2}}));
      EXPECT_EQ(disk.At(40), 0xA0);
    }
    for (uint64_t s : c.kept)
      if (c.keptAfter == 0) EXPECT_EQ(disk.At(s), 0xA0) << s;
  }
}

TEST(KrelvdDevice, ControlDeviceMajorFromProcDevices) {
  struct Case {
    const char* text;
    int major;
  };
  const Case cases[] = {
      {"254 krelvdctl\n", 254},
      {"  10 krelvdctl\n", 10},
      {"Character devices:\n  1 mem\n 10 misc\n254 krelvdctl\nBlock devices:\n", 254},
      {"Character devices:\n  1 mem\n", -1},
      {"", -1},
      {"krelvdctl", 0},
      {"\t7 krelvdctl", 7},
  };
  for (const Case& c : cases) EXPECT_EQ(Mount::ParseProcDevicesMajor(c.text, strlen(c.text)), c.major) << c.text;
}

struct CommandLog {
  std::vector<std::vector<std::string>> runs;
};
int LogCommand(const std::vector<std::string>& argv, void* context) {
  static_cast<CommandLog*>(context)->runs.push_back(argv);
  return 1;
}

TEST(KrelvdDevice, WithoutTheModuleTheModuleImageBesideThePluginIsTried) {
  KrelvdFake::Scope fake(false);
  CommandLog log;
  Mount::SetCommandHook(&LogCommand, &log);
  RecordingDisk disk(64);
  try {
    Mount::KrelvdMountable device(&disk, 0, 64);
    ADD_FAILURE() << "a device without the module";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), 0x40007u);
  }
  EXPECT_EQ(Mount::OpenNativeMount(&disk, 0, 64, 0, nullptr, nullptr, 0), nullptr);
  Mount::SetCommandHook(nullptr, nullptr);
  ASSERT_EQ(log.runs.size(), 2u);
  EXPECT_EQ(log.runs[0].size(), 2u);
  EXPECT_EQ(log.runs[0][0], "insmod");
  EXPECT_EQ(log.runs[0][1], Mount::ModuleImagePath());
  EXPECT_EQ(log.runs[0][1][0], '/') << "an absolute path, never one of the working directory";
  const std::string module = Common::GetModulePath();
  EXPECT_EQ(log.runs[0][1], module.substr(0, module.rfind('/')) +
                                (Mount::IsKernel26Or3() ? "/krelvd26.ko" : "/krelvd.ko"));
  EXPECT_EQ(log.runs[1], log.runs[0]) << "each construction tries once";
  EXPECT_TRUE(fake.module.requests.empty());
  EXPECT_TRUE(disk.runs.empty());
}

TEST(KrelvdDevice, NodesReusedOrReplaced) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dev)> before;
    std::set<std::string> made;  // names mknod was called for
  };
  const Case cases[] = {
      {"none there", [](const std::string&) {}, {"krelvdctl", "krelvd3d"}},
      {"regular files replaced",
       [](const std::string& d) {
         std::ofstream(d + "/krelvdctl") << "x";
         std::ofstream(d + "/krelvd3d") << "x";
       },
       {"krelvdctl", "krelvd3d"}},
      {"right numbers kept",
       [](const std::string& d) {
         ASSERT_EQ(mknod((d + "/krelvdctl").c_str(), S_IFCHR | 0600, makedev(254, 0)), 0);
         ASSERT_EQ(mknod((d + "/krelvd3d").c_str(), S_IFBLK | 0600, makedev(240, 3)), 0);
       },
       {}},
      {"wrong numbers replaced",
       [](const std::string& d) {
         ASSERT_EQ(mknod((d + "/krelvdctl").c_str(), S_IFCHR | 0600, makedev(253, 0)), 0);
         ASSERT_EQ(mknod((d + "/krelvd3d").c_str(), S_IFBLK | 0600, makedev(240, 4)), 0);
       },
       {"krelvdctl", "krelvd3d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KrelvdFake::Scope fake;
    c.before(fake.devDir);
    RecordingDisk disk(64);
    try {
      Mount::KrelvdMountable device(&disk, 0, 64);
    } catch (const Common::Error& e) {
      GTEST_SKIP() << "device nodes cannot be made here: " << e.Code();
    }
    std::set<std::string> made;
    for (const std::string& p : fake.module.nodes) made.insert(p.substr(p.rfind('/') + 1));
    EXPECT_EQ(made, c.made);
    struct stat st;
    ASSERT_EQ(stat((fake.devDir + "/krelvdctl").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(254, 0));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((fake.devDir + "/krelvd3d").c_str(), &st), 0);
    EXPECT_TRUE(S_ISBLK(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(240, 3));
  }
}

TEST(KrelvdDevice, BrowsingNeverChangesTheImage) {
  KrelvdFake::Scope fake;
  const std::string image = fake.dir / "volume.img";
  std::ofstream(image).close();
  ASSERT_EQ(truncate(image.c_str(), 4 << 20), 0);
  const std::string before = TestSupport::FileSha256(image);
  {
    TestSupport::FileSimpleDisk disk(image, 512, true);
    Mount::KrelvdMountable device(&disk, 8, 4096);
    for (uint64_t at = 0; at < 4096; at += 128) {
      memset(fake.module.Buffer(), static_cast<int>(at), 65536);
      ASSERT_EQ(fake.Request(1, at, 65536), 1u);
      ASSERT_EQ(fake.Request(0, at, 512), 0u);
      EXPECT_EQ(fake.module.Buffer()[0], static_cast<uint8_t>(at));
    }
    EXPECT_EQ(device.BufferedDisk().KeptSectors(), 4096u);
  }
  EXPECT_EQ(TestSupport::FileSha256(image), before);
}

}  // namespace
