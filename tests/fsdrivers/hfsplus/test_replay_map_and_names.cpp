// The replay map of unreplayed journal blocks and the stored names.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/endian.h"
#include "fsdrivers/hfsplus/btree/special_file_with_btree.h"
#include "fsdrivers/hfsplus/hfsplus_names.h"
#include "fsdrivers/hfsplus/hfsplus_replay_map.h"
#include "tests/fakes/fake_hfsplus_volume.h"
#include "tests/fsdrivers/hfsplus/btree_test_support.h"
#include "tests/fsdrivers/hfsplus/special_file_support.h"

namespace {

using namespace hfsplus;
using hfsplus_test::CodeOf;

// Items go in one after another, later ones winning; the map is then read
// back sector by sector against a plain table.
TEST(HfsDriverReplayMap, LaterItemsCutOlderOnesAndReadsFollowTheTargets) {
  struct Add {
    uint64_t first, last, target;
  };
  const std::vector<std::vector<Add>> cases = {
      {{10, 19, 100}},
      {{10, 19, 100}, {12, 14, 200}},                // splits the older one
      {{10, 19, 100}, {5, 12, 300}},                 // cuts its front
      {{10, 19, 100}, {18, 25, 400}},                // cuts its back
      {{10, 19, 100}, {20, 29, 500}, {8, 31, 600}},  // covers both
      {{1, 3, 700}, {1, 1, 800}},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE("case " + std::to_string(c));
    HFSPlusReplayItemsMap map;
    std::vector<int64_t> plain(40, -1);
    for (const Add& a : cases[c]) {
      map.Add(HFSPlusReplayItem(SectorArea(a.first, a.last), SectorArea(a.target, a.target + a.last - a.first)));
      for (uint64_t s = a.first; s <= a.last; ++s) plain[s] = static_cast<int64_t>(a.target + s - a.first);
    }
    for (uint64_t s = 1; s < plain.size(); ++s) {
      const HFSPlusReplayItem item = map.Find(SectorArea(s, s));
      EXPECT_EQ(item.IsEmpty() ? -1 : static_cast<int64_t>(item.TargetOf(s)), plain[s]) << "sector " << s;
    }
    // A read over the whole span lands every sector where the table says.
    std::vector<uint8_t> out(40 * 512);
    ReadThroughReplayMap(map, 512, 512, 39 * 512, out.data() + 512, [&](uint8_t* buffer, uint64_t at, uint32_t n) {
      ASSERT_EQ(at % 512, 0u);
      for (uint32_t i = 0; i < n; i += 512) Common::PutBE32(buffer + i, static_cast<uint32_t>((at + i) / 512));
    });
    for (uint64_t s = 1; s < plain.size(); ++s)
      EXPECT_EQ(Common::GetBE32(out.data() + 512 * s), plain[s] < 0 ? s : static_cast<uint64_t>(plain[s]))
          << "sector " << s;
  }
  EXPECT_EQ(CodeOf([] { HFSPlusReplayItem(SectorArea(1, 4), SectorArea(10, 12)); }), 0x4000Eu);
}

// A journal copy of the catalog's header node not yet replayed: the trees
// open from the copy, and the volume's own sector is left as it was.
TEST(HfsDriverReplayMap, TheSpecialFilesReadUnreplayedBlocksFromTheirCopies) {
  std::vector<uint8_t> bytes = hfsplus_test::SmallVolume({});
  const uint32_t catalogBlock = Common::GetBE32(bytes.data() + 1024 + 272 + 16);
  const uint64_t copyBlock = 4000;  // free, far from every structure
  std::copy(bytes.begin() + 512 * catalogBlock, bytes.begin() + 512 * (catalogBlock + 1), bytes.begin() + 512 * copyBlock);
  Common::PutBE16(bytes.data() + 512 * copyBlock + 14 + 20, 300);  // the copy's largest key
  HFSPlusReplayItemsMap map;
  map.Add(HFSPlusReplayItem(SectorArea(catalogBlock, catalogBlock), SectorArea(copyBlock, copyBlock)));
  const std::vector<uint8_t> before = bytes;
  for (const bool throughMap : {true, false}) {
    fakes::FakeHfsPlusVolume volume(bytes);
    if (throughMap) volume.replay = &map;
    SpecialFileWithBTreeFactory factory(volume);
    auto extents = factory.CreateExtentsOverflowFile();
    auto catalog = factory.CreateCatalogFile(*extents);
    EXPECT_EQ(catalog->Tree().Header().maxKeyLength, throughMap ? 300 : 516);
  }
  EXPECT_EQ(bytes, before);
}

TEST(HFSPlusNames, StoredNamesAndTheirRefusals) {
  // A catalog key and a thread record carrying the same name.
  std::vector<uint8_t> key = {0, 12, 0, 0, 0, 16, 0, 3, 0, 'a', 0xD8, 0x3D, 0xDE, 0x00};
  std::vector<uint8_t> thread = {0, 3, 0, 0, 0, 0, 0, 16, 0, 3, 0, 'a', 0xD8, 0x3D, 0xDE, 0x00};
  const HFSPlusString a = HFSPlusString::FromCatalogKey(key.data(), static_cast<uint32_t>(key.size()));
  const HFSPlusString b = HFSPlusString::FromThreadRecord(thread.data(), static_cast<uint32_t>(thread.size()));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.ToHost(), std::u16string(u"a\U0001F600"));
  std::vector<uint8_t> stored(a.StoredSize());
  a.Store(stored.data());
  EXPECT_EQ(stored, std::vector<uint8_t>(key.begin() + 6, key.end()));
  EXPECT_NE(a, HFSPlusString::FromUnits(u"a"));
  EXPECT_EQ(HFSPlusString::PrivateDataFolder().Length(), 21);
  EXPECT_EQ(HFSPlusString::PrivateDataFolder().ToHost(), u"HFS+ Private Data");
  EXPECT_EQ(HFSPlusString::INodeName(4711).ToHost(), u"iNode4711");
  HFSPlusString cleared = a;
  cleared.Clear();
  EXPECT_EQ(cleared, HFSPlusString());
  // Refusals: a count past the bytes, more than 255 units.
  key[7] = 4;
  EXPECT_EQ(CodeOf([&] { HFSPlusString::FromCatalogKey(key.data(), static_cast<uint32_t>(key.size())); }), 0x4000Du);
  std::vector<uint8_t> big(2 + 2 * 256, 0);
  Common::PutBE16(big.data(), 256);
  EXPECT_EQ(CodeOf([&] { HFSPlusString::FromStored(big.data(), static_cast<uint32_t>(big.size())); }), 0x4000Du);
  EXPECT_EQ(CodeOf([] { HFSPlusString::FromUnits(std::u16string(256, u'x')); }), 0x4000Eu);
}

}  // namespace
