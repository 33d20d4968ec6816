// A generated dynamic-disk group over three images: each volume piece a
// disk of the workspace lists answers the extent the generator laid on
// that disk and ldmtool shows there, with the volume's GUID; a
// volume with no extent on a disk is not listed on it.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "boot/workspace/zo2_computers_workspace.h"
#include "tests/engine/model/ldm_local_images.h"
#include "tests/support/ldm/ldmtool_view.h"
#include "tests/support/file_bytes.h"

namespace {

using boost::shared_ptr;

class DynamicWorkspace : public PlatformTest::LdmImagesComputerTest {
 protected:
  void CheckScenario(const std::string& name);
};

// One scenario per test: the stand-in reads its table once per test.
TEST_F(DynamicWorkspace, EachDiskListsTheVolumePiecesTheGeneratorLaidAndLdmtoolShows) { CheckScenario("mbr512"); }
TEST_F(DynamicWorkspace, TheSameOn4096ByteSectors) { CheckScenario("mbr4k"); }

void DynamicWorkspace::CheckScenario(const std::string& name) {
  SCOPED_TRACE(name);
  LdmTest::Scenario s = Make(name);
  OpenLocalComputer();
  const shared_ptr<qir::computers_workspace> workspace = qir::CreateComputersWorkspace(real_, false);
  const shared_ptr<qir::computer_info> computer = workspace->get_current_computer();
  ASSERT_TRUE(computer);
  // Each workspace disk by the image whose first sector it reads.
  std::map<size_t, shared_ptr<qir::disk_info>> byImage;
  for (auto it = computer->get_disks(); it->is_valid(); it->next()) {
    const shared_ptr<qir::disk_info> disk = it->get();
    std::string first(512, '\0');
    first.resize(disk->get_sector_size());
    ASSERT_FALSE(disk->transfer_sectors(qir::SectorOps::kRead, 0, &first[0], 1).Failed());
    for (size_t d = 0; d < s.disks.size(); ++d)
      if (TestSupport::FileRangeBytes(s.disks[d].image, 0, first.size()) == first) {
        byImage[d] = disk;
        EXPECT_EQ(disk->get_sector_size(), s.disks[d].sectorSize);
      }
  }
  ASSERT_EQ(byImage.size(), s.disks.size());
  size_t checked = 0;
  for (const LdmTest::Volume& v : s.groups.at(0).volumes) {
    if (v.layout != LdmTest::Layout::kSimple && v.layout != LdmTest::Layout::kSpanned) continue;
    SCOPED_TRACE(v.name);
    std::map<size_t, std::vector<const LdmTest::SubDisk*>> onDisk;
    for (const LdmTest::Plex& plex : v.plexes)
      for (const LdmTest::SubDisk& sd : plex.subDisks) onDisk[sd.disk].push_back(&sd);
    for (size_t d = 0; d < s.disks.size(); ++d) {
      SCOPED_TRACE(s.disks[d].name);
      shared_ptr<qir::partition_info> piece;
      for (auto it = byImage.at(d)->get_partitions(); it->is_valid(); it->next()) {
        const shared_ptr<qir::partition_info> p = it->get();
        if (PlatformTest::Lower(Common::Guid::ToString(p->get_partition_guid())) == v.guid) piece = p;
      }
      if (onDisk.count(d) == 0) {
        EXPECT_FALSE(piece) << "listed on a disk it has no extent on";
        continue;
      }
      ASSERT_TRUE(piece);
      ASSERT_EQ(onDisk[d].size(), 1u);
      const LdmTest::SubDisk& sd = *onDisk[d].front();
      const uint64_t start = s.disks[d].logicalStart + sd.diskStart;
      EXPECT_EQ(piece->get_start(), start);
      EXPECT_EQ(piece->get_size(), sd.size);
      EXPECT_FALSE(piece->is_primary());
      EXPECT_EQ(piece->get_partition_type(), 0u);
      EXPECT_EQ(piece->get_volume_locations().size(), onDisk.size());
      ++checked;
    }
  }
  EXPECT_GE(checked, 3u) << "the scenario has a simple and a spanned volume";

  // ldmtool's view of the same group: each volume's partitions, by disk.
  const LdmTest::LdmtoolView view(s);
  if (!view.Skip().empty()) GTEST_SKIP() << view.Skip();
  const LdmTest::ReaderGroup group = view.Group(s.groups.at(0).guid);
  std::map<std::string, size_t> diskIndex;
  for (size_t d = 0; d < s.disks.size(); ++d) diskIndex[s.disks[d].name] = d;
  std::map<std::string, uint64_t> dataStart;
  for (const LdmTest::ReaderDisk& d : group.disks) dataStart[d.name] = d.dataStart;
  size_t compared = 0;
  for (const LdmTest::ReaderVolume& v : group.volumes) {
    if (v.type != "simple" && v.type != "spanned") continue;
    SCOPED_TRACE(v.name);
    for (const std::string& name : v.partitions) {
      const LdmTest::ReaderPartition& part = group.partitions.at(name);
      shared_ptr<qir::partition_info> piece;
      for (auto it = byImage.at(diskIndex.at(part.disk))->get_partitions(); it->is_valid(); it->next()) {
        const shared_ptr<qir::partition_info> p = it->get();
        if (PlatformTest::Lower(Common::Guid::ToString(p->get_partition_guid())) == PlatformTest::Lower(v.guid))
          piece = p;
      }
      ASSERT_TRUE(piece) << name;
      // ldmtool counts a partition's start and size in 512-byte units, the
      // disk's data area in its own sectors.
      const uint64_t units = s.disks.at(diskIndex.at(part.disk)).sectorSize / 512;
      EXPECT_EQ(piece->get_start(), dataStart.at(part.disk) + part.start / units) << name;
      EXPECT_EQ(piece->get_size(), part.size / units) << name;
      ++compared;
    }
  }
  EXPECT_GE(compared, 3u);
}

}  // namespace
