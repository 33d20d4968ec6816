// The GPT entry place of a partition, on tables sgdisk writes with gaps in
// the entries: each entry's number is the one
// sgdisk -i shows; a GUID or start that no entry holds, and headers that
// lie about the array, give 0 without reading past the disk.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "boot/workspace/gpt_entry_numbers.h"
#include "common/endian.h"
#include "tests/support/process.h"

namespace {

struct GptImage {
  std::string path;
  uint32_t sectorSize;
  uint64_t sectors;
  std::string bytes;
  uint64_t reads = 0;
  uint64_t beyond = 0;

  qir::SectorReader Reader() {
    return [this](uint64_t first, uint64_t count, uint8_t* buffer) {
      ++reads;
      if (first + count > sectors) {
        ++beyond;
        return false;
      }
      std::memcpy(buffer, bytes.data() + first * sectorSize, count * sectorSize);
      return true;
    };
  }
};

qir::Guid UniqueGuid(const std::string& image, uint32_t number) {
  const std::string info = TestSupport::RunProgram({"sgdisk", "-i", std::to_string(number), image}).out;
  const std::string key = "Partition unique GUID: ";
  const size_t at = info.find(key);
  EXPECT_NE(at, std::string::npos) << info;
  qir::Guid guid;
  EXPECT_TRUE(at != std::string::npos && qir::Guid::FromString(guid, info.substr(at + key.size(), 36).c_str()))
      << info;
  return guid;
}

TEST(GptEntryNumber, EntryPlacesAsSgdiskNumbersThem) {
  TestSupport::TempDir dir("corvane-gptnum");
  {
    const uint32_t sectorSize = 512;
    const std::string image = dir / ("disk" + std::to_string(sectorSize) + ".img");
    const uint64_t sectors = (8u << 20) / sectorSize;
    ASSERT_EQ(TestSupport::RunProgram({"truncate", "-s", std::to_string(sectors * sectorSize), image}).status, 0);
    // Entries 1, 3 and 7 in use; 7 lies first on the disk.
    const uint64_t unit = (1u << 20) / sectorSize;
    const std::vector<std::pair<uint32_t, uint64_t>> made{{7, unit}, {1, 2 * unit}, {3, 4 * unit}};
    std::vector<std::string> argv{"sgdisk", "-a", "1"};
    for (const auto& entry : made)
      argv.push_back("-n=" + std::to_string(entry.first) + ":" + std::to_string(entry.second) + ":+" +
                     std::to_string(unit - 1));
    argv.push_back(image);
    const TestSupport::RunResult created = TestSupport::RunProgram(argv);
    ASSERT_EQ(created.status, 0) << created.err;
    const TestSupport::RunResult verified = TestSupport::RunProgram({"sgdisk", "-v", image});
    ASSERT_EQ(verified.status, 0) << verified.out;
    GptImage disk{image, sectorSize, sectors, std::string()};
    {
      std::ifstream in(image, std::ios::binary);
      disk.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_EQ(disk.bytes.size(), sectors * sectorSize);
    for (const auto& entry : made) {
      const qir::Guid guid = UniqueGuid(image, entry.first);
      EXPECT_EQ(qir::FindGptEntryNumber(disk.Reader(), sectorSize, sectors, guid, entry.second), entry.first);
      EXPECT_EQ(qir::FindGptEntryNumber(disk.Reader(), sectorSize, sectors, guid, entry.second + 1), 0u)
          << "the start must match too";
    }
    EXPECT_EQ(qir::FindGptEntryNumber(disk.Reader(), sectorSize, sectors, qir::Guid(), 0), 0u)
        << "unused entries name no partition";

    // Headers that lie: each answers 0 and reads nothing past the disk.
    const qir::Guid first = UniqueGuid(image, 1);
    struct Lie {
      const char* what;
      uint32_t offset;  // in the header sector
      uint64_t value;
      uint32_t width;
    };
    const std::vector<Lie> lies{
        {"no signature", 0, 0, 8},
        {"array past the disk", 72, sectors - 1, 8},
        {"array at the header", 72, 1, 8},
        {"entries of 100 bytes", 84, 100, 4},
        {"entries wider than a sector", 84, 2u * sectorSize, 4},
        {"an array of 4 GiB entries", 80, 0xFFFFFFFFu, 4},
    };
    for (const Lie& lie : lies) {
      SCOPED_TRACE(lie.what);
      GptImage lying = disk;
      uint8_t* field = reinterpret_cast<uint8_t*>(&lying.bytes[sectorSize + lie.offset]);
      if (lie.width == 8) Common::PutLE64(field, lie.value);
      else Common::PutLE32(field, static_cast<uint32_t>(lie.value));
      EXPECT_EQ(qir::FindGptEntryNumber(lying.Reader(), sectorSize, sectors, first, 2 * unit), 0u);
      EXPECT_EQ(lying.beyond, 0u);
    }
  }
}

}  // namespace
