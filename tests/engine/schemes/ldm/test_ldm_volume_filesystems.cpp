// File systems on dynamic volumes through the driver's own volume devices:
// mkfs.ext4 images written through each volume's device of one driver read
// back through a fresh driver's, pass e2fsck there, and a spanned volume's
// bytes lie at its sub-disks' places on the member images.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "engine/schemes/ldm/ldm_driver.h"
#include "tests/engine/schemes/ldm/ldm_scenario_load.h"
#include "tests/support/ldm/ldm_scenarios.h"
#include "tests/support/process.h"

namespace {

namespace PS = Fdisk::PS;
using Fdisk::WiseObject;
using LdmTest::Layout;
using LdmTest::Scenario;

// Three disks, volumes large enough for a small ext4 each.
Scenario Volumes(uint32_t ss) {
  // The first argument comes out as 41 for 512-byte sectors and 48 for 4096-byte ones, so the two
  // runs differ in number as well as in name.
  LdmTest::detail::Builder b(40 + ss / 512, ss == 512 ? "fs512" : "fs4k");
  const size_t g = b.AddGroup("CorvFs" + std::to_string(ss));
  const size_t d1 = b.AddDisk(g, LdmTest::Table::kMbr, ss), d2 = b.AddDisk(g, LdmTest::Table::kMbr, ss),
               d3 = b.AddDisk(g, LdmTest::Table::kMbr, ss);
  // One MiB counted in sectors: 2048 at 512 bytes, 256 at 4096.
  const uint64_t mib = (1u << 20) / ss;
  // The spanned volume has to stay first, because the test takes volumes[0] as the spanned one
  // when it compares the member images.
  b.AddVolume(g, Layout::kSpanned, {d1, d2}, mib);
  b.AddVolume(g, Layout::kStripe, {d1, d2, d3}, mib);
  b.AddVolume(g, Layout::kRaid5, {d1, d2, d3}, mib);
  b.AddVolume(g, Layout::kMirror, {d2, d3}, 2 * mib);
  return b.Take();
}

struct Rig {
  Rig(const Scenario& s, bool writable) : load(s, false, writable) {
    driver.SetPropertySource(&load.properties);
    // Device ids count from 1 and the list from 0, so id 1 gives devices[0]. The lambda holds
    // `this`, so a Rig must stay where it was built.
    driver.SetDeviceResolver([this](const PS::Portion&, uint32_t id) { return load.devices.at(id - 1); });
    driver.ProcessDisks(load.driver->initialRaw, load.driver->initialHead, true);
  }
  // Volume name -> its location, matched by GUID.
  std::map<std::string, const PS::LdmLocation*> ByName(const Scenario& s) const {
    // The values are bare pointers that keep nothing alive, so the map is for use only while the
    // Rig exists.
    std::map<std::string, const PS::LdmLocation*> out;
    for (const auto& p : driver.GetPortions()) {
      const auto* l = dynamic_cast<const PS::LdmLocation*>(&p.second.GetLocation());
      if (!l || p.second.IsFree()) continue;
      std::string guid = l->GetVolumeGuid().ToString();
      // The comparison below is exact, so the case is folded first. The cast to unsigned char is
      // needed because tolower is undefined for negative char values.
      for (char& c : guid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // A volume the driver does not show gets no entry, so the map's size tells the test whether
      // all of them were found.
      for (const auto& v : s.groups[0].volumes)
        if (v.guid == guid) out[v.name] = l;
    }
    return out;
  }
  // Declared before the driver, so built before it and destroyed after it: the driver holds a
  // pointer to the properties here and resolves its devices from here.
  LdmRig::Load load;
  PS::LdmDriver driver;
};

// A failed read is only recorded, since ASSERT cannot leave a function that returns a value; the
// caller's comparison then works on whatever the buffer holds.
std::string ReadAll(Fdisk::SimpleDisk& d, uint64_t sectors) {
  std::string out(sectors * d.GetSectorSize(), '\0');
  EXPECT_EQ(d.IoOp(Fdisk::DiskOp::Read, 0, &out[0], sectors).Code(), 0u);
  return out;
}

TEST(LdmVolumeFileSystems, Ext4WrittenThroughOneDriverChecksCleanThroughAnother) {
  for (uint32_t ss : {512u, 4096u}) {
    SCOPED_TRACE(ss);
    TestSupport::TempDir dir("ldm-fs");
    Scenario s = Volumes(ss);
    LdmTest::Generate(s, dir.Path());
    std::map<std::string, std::string> made;
    {
      // The writing Rig ends with this block, so what is read further down comes from the images
      // and not from its memory.
      Rig rig(s, true);
      const auto volumes = rig.ByName(s);
      ASSERT_EQ(volumes.size(), 4u);
      for (const auto& v : s.groups[0].volumes) {
        const std::string file = dir / (v.name + ".ext4");
        { std::ofstream(file, std::ios::binary); }
        // mkfs.ext4 takes the size of the file system from the length of the file, so the file
        // gets exactly the volume's bytes.
        std::filesystem::resize_file(file, v.size * ss);
        // The tool sees a plain file, so blocks of 1024 bytes work even where the volume's own
        // sectors are 4096 bytes.
        const TestSupport::RunResult mkfs =
            TestSupport::RunProgram({"mkfs.ext4", "-q", "-F", "-b", "1024", "-L", v.name, file});
        ASSERT_EQ(mkfs.status, 0) << mkfs.err;
        made[v.name] = LdmRig::FileBytes(file);
        const WiseObject<Fdisk::SimpleDisk> device = volumes.at(v.name)->GetDisk().Lock();
        ASSERT_TRUE(device) << v.name;
        ASSERT_EQ(device->GetSectorSize(), ss);
        // GetMaxAbsSector gives the number of the last sector, hence the one added to get a count.
        ASSERT_EQ(device->GetMaxAbsSector() + 1, v.size);
        ASSERT_EQ(device->IoOp(Fdisk::DiskOp::Write, 0, &made[v.name][0], v.size).Code(), 0u) << v.name;
        ASSERT_EQ(device->IoOp(Fdisk::DiskOp::Flush, 0, nullptr, 0).Code(), 0u);
      }
    }
    // A spanned volume is its sub-disks one after the other, each at its
    // place in the disk's public region.
    const LdmTest::Volume& spanned = s.groups[0].volumes[0];
    // Counts bytes within the volume, while the sub-disks' starts and sizes are in sectors and are
    // multiplied by ss.
    uint64_t at = 0;
    for (const auto& sd : spanned.plexes[0].subDisks) {
      const LdmTest::Disk& disk = s.disks[sd.disk];
      const std::string image = LdmRig::FileBytes(disk.image);
      EXPECT_EQ(image.substr((disk.logicalStart + sd.diskStart) * ss, sd.size * ss), made[spanned.name].substr(at, sd.size * ss));
      at += sd.size * ss;
    }
    Rig again(s, false);
    const auto volumes = again.ByName(s);
    for (const auto& v : s.groups[0].volumes) {
      SCOPED_TRACE(v.name);
      const WiseObject<Fdisk::SimpleDisk> device = volumes.at(v.name)->GetDisk().Lock();
      ASSERT_TRUE(device);
      const std::string back = ReadAll(*device, v.size);
      EXPECT_TRUE(back == made[v.name]);
      const std::string file = dir / (v.name + ".back");
      // The unnamed stream closes at the end of the statement, so e2fsck finds the whole file.
      std::ofstream(file, std::ios::binary).write(back.data(), static_cast<std::streamsize>(back.size()));
      // With -f the check runs even if the file system is marked clean, and -n keeps e2fsck from
      // repairing what it should report.
      const TestSupport::RunResult fsck = TestSupport::RunProgram({"e2fsck", "-fn", file});
      EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
      const TestSupport::RunResult label = TestSupport::RunProgram({"blkid", "-p", "-o", "value", "-s", "LABEL", file});
      EXPECT_EQ(label.out, v.name + "\n");
    }
  }
}

}  // namespace

namespace {

// A volume whose first sub-disk lies on a missing disk still counts the
// sectors of its disks: the next present disk gives the sector size.
TEST(LdmVolumeFileSystems, AVolumeWhoseFirstDiskIsMissingReadsItsPresentPart) {
  const uint32_t ss = 4096;
  TestSupport::TempDir dir("ldm-first-missing");
  LdmTest::detail::Builder b(70, "firstmissing");
  const size_t g = b.AddGroup("CorvFirstMissing");
  const size_t d1 = b.AddDisk(g, LdmTest::Table::kMbr, ss), d2 = b.AddDisk(g, LdmTest::Table::kMbr, ss);
  const uint64_t mib = (1u << 20) / ss;
  b.AddVolume(g, Layout::kSpanned, {d1, d2}, mib);
  b.D(d1).present = false;
  Scenario s = b.Take();
  LdmTest::Generate(s, dir.Path());
  const LdmTest::Volume& v = s.groups[0].volumes[0];
  const LdmTest::SubDisk& second = v.plexes[0].subDisks[1];
  const LdmTest::Disk& disk = s.disks[second.disk];
  // A pattern where the second half lies on the present disk.
  std::string pattern(second.size * ss, '\0');
  // The bytes run 3, 10, 17 and on modulo 256, unlike the zeros the read buffer starts with.
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i * 7 + 3);
  {
    // Opening for both in and out keeps the existing image; out alone would truncate it. The block
    // closes the stream before the Rig loads the disks.
    std::fstream f(disk.image, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>((disk.logicalStart + second.diskStart) * ss));
    f.write(pattern.data(), static_cast<std::streamsize>(pattern.size()));
  }
  Rig rig(s, false);
  const auto volumes = rig.ByName(s);
  // Checked first because at() below would throw for a volume that was not found.
  ASSERT_EQ(volumes.count(v.name), 1u);
  const WiseObject<Fdisk::SimpleDisk> device = volumes.at(v.name)->GetDisk().Lock();
  ASSERT_TRUE(device);
  EXPECT_EQ(device->GetSectorSize(), ss);
  // The size is still that of the whole volume, with the part on the missing disk counted.
  EXPECT_EQ(device->GetMaxAbsSector() + 1, v.size);
  std::string back(second.size * ss, '\0');
  ASSERT_EQ(device->IoOp(Fdisk::DiskOp::Read, second.volumeOffset, &back[0], second.size).Code(), 0u);
  EXPECT_TRUE(back == pattern);
  // The missing half has no bytes to give.
  EXPECT_NE(device->IoOp(Fdisk::DiskOp::Read, 0, &back[0], 1).Code(), 0u);
}

}  // namespace
