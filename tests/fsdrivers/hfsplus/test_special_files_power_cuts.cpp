// Power cuts over the write-back of a catalog through the special files,
// on a device that caches writes until a flush: every state is the old or
// the new tree, except inside one write-back whose nodes change in place
// (the tree has no journal of its own; the driver's journal covers it).
#include <gtest/gtest.h>

#include <cstdint>
#include <iomanip>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "fsdrivers/hfsplus/btree/extents_overflow_file.h"
#include "fsdrivers/hfsplus/btree/special_file_with_btree.h"
#include "tests/fsdrivers/hfsplus/disk_volume.h"
#include "tests/fsdrivers/hfsplus/special_file_support.h"
#include "tests/resizer/hfsplus/support/btree_node_check.h"
#include "tests/resizer/hfsplus/support/hfsplus_checker.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"
#include "tests/support/scratch_disk.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Key(uint32_t n) {
  const std::string name = "name" + std::to_string(n);
  Bytes key(8 + 2 * name.size());
  Common::PutBE16(key.data(), static_cast<uint16_t>(key.size() - 2));
  Common::PutBE32(key.data() + 2, 16);
  Common::PutBE16(key.data() + 6, static_cast<uint16_t>(name.size()));
  for (size_t i = 0; i < name.size(); ++i) Common::PutBE16(key.data() + 8 + 2 * i, static_cast<uint8_t>(name[i]));
  return key;
}

// Inserts records [from, to) into the catalog and writes it back; "" or
// what failed.
std::string Insert(Fdisk::SimpleDisk& disk, uint32_t from, uint32_t to) {
  try {
    hfsplus_test::DiskVolume volume(disk, true);
    hfsplus::SpecialFileWithBTreeFactory factory(volume);
    auto extents = factory.CreateExtentsOverflowFile();
    auto catalog = factory.CreateCatalogFile(*extents);
    const Bytes data(60, 0x44);
    for (uint32_t n = from; n < to; ++n) {
      const Bytes key = Key(n);
      catalog->Tree().InsertRecord(key.data(), static_cast<uint16_t>(key.size()), data.data(), 60);
    }
    catalog->Flush();
    return "";
  } catch (const Common::Error& e) {
    std::ostringstream out;
    out << "error 0x" << std::hex << e.Code();
    return out.str();
  }
}

// Our open and walk of the catalog, and the checker's verdict on it.
TestSupport::PartitionSet ReadCatalog(const std::string& image) {
  TestSupport::PartitionSet set;
  try {
    TestSupport::FileSimpleDisk disk(image, 512, false);
    hfsplus_test::DiskVolume volume(disk);
    hfsplus::SpecialFileWithBTreeFactory factory(volume);
    auto extents = factory.CreateExtentsOverflowFile();
    auto catalog = factory.CreateCatalogFile(*extents);
    Bytes file(catalog->File().GetSize());
    catalog->File().Read(file.data(), 0, static_cast<uint32_t>(file.size()));
    const std::string error = BTreeCheck::CheckTree(file, 512, BTreeCheck::KeyKind::CatalogFolding).error;
    if (!error.empty()) set.insert("checker: " + error);
    uint32_t steps = 0;
    catalog->Tree().Walk([&](const uint8_t* key, uint16_t keySize, const uint8_t*, uint16_t) {
      std::ostringstream hex;
      for (uint16_t i = 0; i < keySize; ++i) hex << std::hex << std::setw(2) << std::setfill('0') << int(key[i]);
      set.insert("record " + hex.str());
      return ++steps < 100000;
    });
  } catch (const Common::Error& e) {
    std::ostringstream out;
    out << "open or walk: 0x" << std::hex << e.Code();
    set.insert(out.str());
  }
  return set;
}

TEST(SpecialFilePowerCuts, CatalogWriteBacks) {
  struct Case {
    const char* name;
    uint32_t before, added;
    bool inPlace;  // the write-back rewrites nodes the old tree uses
  } cases[] = {
      {"first records of an empty catalog", 0, 3, false},
      {"a full leaf splits under a new root", 5, 2, true},
  };
  TestSupport::TempDir dir("hfsplus-power-cuts");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = dir / "volume";
    HfsChecker::WriteFile(image, hfsplus_test::SmallVolume({512, 512, 512, 8, false, false}));
    {
      TestSupport::FileSimpleDisk disk(image, TestSupport::ScratchDisk(512));
      ASSERT_EQ(Insert(disk, 0, c.before), "");
    }
    TestSupport::PowerCutEdit edit;
    edit.name = c.name;
    edit.image = image;
    edit.writeCache = true;
    edit.run = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) { return Insert(*device, 100, 100 + c.added); };
    // The segment of the nodes starts at write 0: its subsets count.
    if (c.inPlace) edit.misreadWindows.push_back({0, 64});
    const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {{"catalog", ReadCatalog}});
    for (const std::string& p : report.problems) ADD_FAILURE() << p;
    EXPECT_GT(report.writes, 0u);
    std::cout << "[ note     ] " << c.name << ": " << report.Writes() << "; neither old nor new after "
              << report.Windows() << "\n";
  }
}

}  // namespace
