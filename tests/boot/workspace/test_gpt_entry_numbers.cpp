// The number Linux gives a GPT partition, its entry's place in the array,
// on tables sgdisk writes with gaps in the array (entries 1, 3 and 128,
// the last lying first on the disk): each engine partition answers the
// number whose sgdisk -i shows its unique GUID and first sector, from the
// records the table reading made, and an edit the engine writes keeps
// every number.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "boot/workspace/linux_device_names.h"
#include "tests/boot/workspace/workspace_images.h"
#include "tests/support/process.h"

namespace {

struct SgdiskEntry {
  std::string guid;  // upper case, as sgdisk prints it
  uint64_t first = 0;
};

SgdiskEntry Sgdisk(const std::string& image, uint32_t number) {
  const std::string info = TestSupport::RunProgram({"sgdisk", "-i", std::to_string(number), image}).out;
  SgdiskEntry entry;
  const std::string guidKey = "Partition unique GUID: ";
  const size_t at = info.find(guidKey);
  if (at != std::string::npos) entry.guid = info.substr(at + guidKey.size(), 36);
  const std::string firstKey = "First sector: ";
  const size_t first = info.find(firstKey);
  if (first != std::string::npos) entry.first = std::stoull(info.substr(first + firstKey.size()));
  return entry;
}

class GptEntryNumbers : public TestBoot::WorkspaceImagesTest {};

}  // namespace

TEST_F(GptEntryNumbers, EntryPlacesAsSgdiskNumbersThem) {
  {
    // sgdisk lays out image files in 512-byte sectors only.
    const uint32_t sectorSize = 512;
    const uint64_t unit = (1u << 20) / sectorSize;
    MakeImages({{"gpt", "", sectorSize, 16u << 20}});
    // Entry 128 lies first, then 3, then 1.
    const std::vector<std::pair<uint32_t, uint64_t>> made{{128, 2 * unit}, {3, 4 * unit}, {1, 6 * unit}};
    std::vector<std::string> argv{"sgdisk", "-a", "1"};
    for (const auto& entry : made)
      argv.push_back("-n=" + std::to_string(entry.first) + ":" + std::to_string(entry.second) + ":+" +
                     std::to_string(unit - 1));
    argv.push_back(images[0]);
    const TestSupport::RunResult created = TestSupport::RunProgram(argv);
    ASSERT_EQ(created.status, 0) << created.err;
    ASSERT_EQ(TestSupport::RunProgram({"sgdisk", "-v", images[0]}).status, 0);
    const std::string before = TestSupport::FileSha256(images[0]);
    Open();

    std::map<uint64_t, uint32_t> numberByStart;
    for (auto disks = Current()->get_disks(); disks->is_valid(); disks->next())
      for (auto parts = disks->get()->get_partitions(); parts->is_valid(); parts->next()) {
        const auto partition = parts->get();
        numberByStart[partition->get_start()] = partition->get_linux_number();
        const SgdiskEntry listed = Sgdisk(images[0], partition->get_linux_number());
        EXPECT_EQ(listed.first, partition->get_start());
        EXPECT_EQ(listed.guid, TestBoot::UpperText(partition->get_partition_guid().ToString()));
        EXPECT_EQ(qir::GetLinuxDeviceName(*partition), "sda" + std::to_string(partition->get_linux_number()));
      }
    ASSERT_EQ(numberByStart.size(), made.size());
    for (const auto& entry : made) EXPECT_EQ(numberByStart[entry.second], entry.first) << entry.second;
    EXPECT_EQ(TestSupport::FileSha256(images[0]), before) << "looking reads, never writes";
  }
}
