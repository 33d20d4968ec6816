// corvane_host view over dynamic disks beside ldmtool show: every group
// ldmtool reads is listed with each of its volumes (layout, size, GUID),
// 4096-byte disks through loop devices; file systems placed on spanned and
// mirrored volumes are read through the volumes; no image byte changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/hostlibs/host/host_ldm_scenario_images.h"
#include "tests/support/file_bytes.h"
#include "tests/support/ldm/ldm_scenarios.h"
#include "tests/support/ldm/ldmtool_view.h"
#include "tests/support/process.h"

namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;

using HostLdm::Sha256;
using HostLdm::Upper;

// The text view's group listing: per group GUID, its volume rows as
// "LAYOUT SECTORS GUID", one entry per listed instance.
std::multimap<std::string, std::vector<std::string>> Groups(const std::string& text) {
  std::multimap<std::string, std::vector<std::string>> out;
  std::istringstream in(text);
  std::string line;
  // Points at the rows of the group being read; null means outside a listing, where lines are
  // ignored. Adding to a multimap moves no existing entry, so the pointer stays good as more
  // groups arrive.
  std::vector<std::string>* current = nullptr;
  while (std::getline(in, line)) {
    if (line.rfind("Group ", 0) == 0) {
      // For "Group 0: AB-1, free 9 sectors" the colon is at 7 and the comma at 13, so substr(9, 4)
      // yields "AB-1".
      const size_t colon = line.find(": "), comma = line.find(", free ");
      current = &out.emplace(line.substr(colon + 2, comma - colon - 2), std::vector<std::string>())->second;
      continue;
    }
    if (!current) continue;
    std::istringstream row(line);
    std::string index, layout, sectors, guid;
    // A volume row needs four words, and its index is read but dropped. The heading row and
    // shorter lines are skipped; an empty line ends the group, so later text is not taken for
    // volumes.
    if (!(row >> index >> layout >> sectors >> guid) || index == "Volume") {
      if (line.empty()) current = nullptr;
      continue;
    }
    current->push_back(layout + " " + sectors + " " + guid);
  }
  return out;
}

// ldmtool's type "RAID5" does not tell the NT4 variant apart, so the caller passes that in. Simple
// and spanned volumes share one name in the view.
std::string ViewLayout(const std::string& readerType, bool nt4) {
  if (readerType == "simple" || readerType == "spanned") return "LDM_VOL_SPAN";
  if (readerType == "striped") return "LDM_VOL_STRIPE";
  if (readerType == "mirrored") return "LDM_VOL_MIRROR";
  if (readerType == "RAID5") return nt4 ? "LDM_VOL_RAID5NT4" : "LDM_VOL_RAID5";
  return "?";
}

// Runs the host's view over the present disks. Digests are taken before the program starts, one
// per present disk in scenario order, so a caller comparing them must walk the disks the same way.
RunResult View(const LdmTest::Scenario& s, std::vector<std::string>* digests) {
  std::vector<std::string> argv = {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN};
  for (const LdmTest::Disk& d : s.disks) {
    if (!d.present) continue;
    argv.push_back("--image");
    // The sector size is appended only when it is not 512, as in "image:4096".
    argv.push_back(d.sectorSize == 512 ? d.image : d.image + ":" + std::to_string(d.sectorSize));
    if (digests) digests->push_back(Sha256(d.image));
  }
  argv.push_back("view");
  return RunProgram(argv);
}

}  // namespace

namespace HostLdm {

void CompareGroupListingWithLdmtool(const LdmTest::Scenario& s, std::vector<std::string>& leftOut) {
  // These scenarios return without an entry in leftOut, unlike a skip the reader itself reports.
  if (s.readerSkips || s.readerMissesToc) return;
  SCOPED_TRACE("group listing beside ldmtool");
  const LdmTest::LdmtoolView reader(s);
  if (!reader.Skip().empty()) {
    leftOut.push_back(s.name + ": " + reader.Skip());
    return;
  }
  std::vector<std::string> before;
  const RunResult shown = View(s, &before);
  ASSERT_EQ(shown.status, 0) << shown.err;
  const auto groups = Groups(shown.out);
  for (const LdmTest::Group& g : s.groups) {
    // The address difference is the group's index, which holds only while g is a reference into
    // s.groups; a copy would break it.
    if (s.refusedGroup == static_cast<size_t>(&g - s.groups.data())) continue;
    SCOPED_TRACE("group " + g.name);
    LdmTest::ReaderGroup ldm;
    try {
      ldm = reader.Group(g.guid);
    } catch (const std::exception& e) {
      // FAIL returns from this function, so one group ldmtool cannot read ends the comparison.
      FAIL() << e.what();
    }
    // One GUID may be listed several times; at least one instance must exist, and each is held
    // against ldmtool's full volume list.
    const auto listed = groups.equal_range(Upper(ldm.guid));
    ASSERT_NE(listed.first, listed.second) << shown.out;
    for (auto it = listed.first; it != listed.second; ++it) {
      std::vector<std::string> want;
      for (const LdmTest::ReaderVolume& v : ldm.volumes) {
        bool nt4 = false;
        for (const LdmTest::Volume& gv : g.volumes)
          if (gv.name == v.name) nt4 = gv.layout == LdmTest::Layout::kRaid5Nt4;
        // ldmtool counts 512-byte units, the view the disks' sectors.
        const uint64_t sectors = v.size * 512 / s.disks[g.disks[0]].sectorSize;
        want.push_back(ViewLayout(v.type, nt4) + " " + std::to_string(sectors) + " " + Upper(v.guid));
      }
      std::vector<std::string> got = it->second;
      // Sorting both sides makes the listing order irrelevant, while a missing or doubled row
      // still differs.
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
      EXPECT_EQ(got, want) << shown.out;
    }
  }
  size_t i = 0;
  for (const LdmTest::Disk& d : s.disks)
    if (d.present) EXPECT_EQ(Sha256(d.image), before[i++]) << d.image;
}

}  // namespace HostLdm

namespace {

// Writes `bytes` at sector `at` of an image.
void Place(const std::string& image, uint64_t offset, const std::string& bytes) {
  // Opening for both reading and writing keeps the rest of the image; output alone would truncate
  // it. The offset is in bytes.
  std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Bytes(const std::string& path) { return TestSupport::FileBytes(path); }

TEST(HostLdmLdmtool, FileSystemsOnSpannedAndMirroredVolumesAreShown) {
  for (uint32_t ss : {512u, 4096u}) {
    SCOPED_TRACE(ss);
    TestSupport::TempDir dir("host-ldm-fs");
    LdmTest::detail::Builder b(60 + ss / 512, ss == 512 ? "hostfs512" : "hostfs4k");
    const size_t g = b.AddGroup("CorvHostFs");
    const size_t d1 = b.AddDisk(g, LdmTest::Table::kMbr, ss), d2 = b.AddDisk(g, LdmTest::Table::kMbr, ss);
    // Sectors in one MiB: 2048 at 512 bytes, 256 at 4096.
    const uint64_t mib = (1u << 20) / ss;
    b.AddVolume(g, LdmTest::Layout::kSpanned, {d1, d2}, mib);
    b.AddVolume(g, LdmTest::Layout::kMirror, {d1, d2}, 2 * mib);
    LdmTest::Scenario s = b.Take();
    LdmTest::Generate(s, dir.Path());
    // FAT on the spanned volume, its halves at the two sub-disks; NTFS on
    // the mirror, whole on each plex.
    const LdmTest::Volume& spanned = s.groups[0].volumes[0];
    const LdmTest::Volume& mirror = s.groups[0].volumes[1];
    const std::string fat = dir / "fat.img", ntfs = dir / "ntfs.img";
    for (const auto& f : {std::make_pair(fat, spanned.size), std::make_pair(ntfs, mirror.size)}) {
      { std::ofstream(f.first, std::ios::binary); }
      // The file gets the volume's exact byte size, so the file system made in it fits the volume.
      std::filesystem::resize_file(f.first, f.second * ss);
    }
    ASSERT_EQ(RunProgram({"mkfs.vfat", "-S", std::to_string(ss), "-n", "SPANV", fat}).status, 0);
    // -F lets mkfs.ntfs work on a plain file instead of a block device.
    const RunResult made =
        RunProgram({"mkfs.ntfs", "-q", "-F", "-f", "-s", std::to_string(ss), "-L", "MIRRV", ntfs});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string fatBytes = Bytes(fat), ntfsBytes = Bytes(ntfs);
    // Byte position in the FAT image. A first sub-disk of 256 sectors of 4096 bytes moves it to
    // 1048576, where the next slice begins.
    uint64_t at = 0;
    for (const LdmTest::SubDisk& sd : spanned.plexes[0].subDisks) {
      const LdmTest::Disk& d = s.disks[sd.disk];
      // diskStart counts from the disk's data area, so logicalStart is added before scaling to
      // bytes.
      Place(d.image, (d.logicalStart + sd.diskStart) * ss, fatBytes.substr(at, sd.size * ss));
      at += sd.size * ss;
    }
    for (const LdmTest::Plex& p : mirror.plexes) {
      const LdmTest::SubDisk& sd = p.subDisks.at(0);
      const LdmTest::Disk& d = s.disks[sd.disk];
      Place(d.image, (d.logicalStart + sd.diskStart) * ss, ntfsBytes);
    }
    std::vector<std::string> before;
    // The digests are taken here, after the file systems were placed, so only changes made by the
    // view would show.
    const RunResult shown = View(s, &before);
    ASSERT_EQ(shown.status, 0) << shown.err;
    // Each disk lists its runs of both volumes with the volume's file system.
    size_t fatRows = 0, ntfsRows = 0;
    std::istringstream in(shown.out);
    for (std::string line; std::getline(in, line);) {
      if (line.find(" vfat (FAT") != std::string::npos && line.find("\"SPANV\"") != std::string::npos) ++fatRows;
      if (line.find(" ntfs ") != std::string::npos && line.find("\"MIRRV\"") != std::string::npos) ++ntfsRows;
    }
    EXPECT_EQ(fatRows, 2u) << shown.out;
    EXPECT_EQ(ntfsRows, 2u) << shown.out;
    EXPECT_EQ(shown.out.find("file system: error"), std::string::npos) << shown.out;
    size_t i = 0;
    // Relies on both disks being present: View adds no digest for an absent one, and the index
    // would slip.
    for (const LdmTest::Disk& d : s.disks) EXPECT_EQ(Sha256(d.image), before[i++]) << d.image;
  }
}

}  // namespace
