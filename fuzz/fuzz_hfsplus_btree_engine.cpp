// The HFS+ driver's B-tree engine over fuzzed bytes. Mode 0: a tree file in
// memory is opened, searched, walked, and a few records are inserted and
// deleted, then written back. Mode 1: a bitmap is built from fuzzed bytes
// and updated by fuzzed ranges. Mode 2: a fuzzed volume is opened through
// the special-file factory, its catalog walked and grown through the
// allocation file. Aborts on a walk past total nodes, on a
// read or write outside the file, on a written node the checker refuses
// when the tree was sound, and on an index that differs from a rebuild.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "fsdrivers/hfsplus/btree/bitmap.h"
#include "fsdrivers/hfsplus/btree/btree.h"
#include "fsdrivers/hfsplus/btree/extents_overflow_file.h"
#include "fsdrivers/hfsplus/btree/special_file_with_btree.h"
#include "tests/fakes/fake_hfsplus_special_file.h"
#include "tests/fakes/fake_hfsplus_volume.h"
#include "tests/resizer/hfsplus/support/btree_node_check.h"

namespace {

BTreeCheck::KeyKind KindOf(hfsplus::KeyOrder order) {
  switch (order) {
    case hfsplus::KeyOrder::kExtents: return BTreeCheck::KeyKind::Extents;
    case hfsplus::KeyOrder::kAttributes: return BTreeCheck::KeyKind::Attributes;
    case hfsplus::KeyOrder::kCatalogBinary: return BTreeCheck::KeyKind::CatalogBinary;
    default: return BTreeCheck::KeyKind::CatalogFolding;
  }
}

std::vector<uint8_t> KeyFrom(hfsplus::KeyOrder order, uint32_t seed) {
  std::vector<uint8_t> key(order == hfsplus::KeyOrder::kExtents ? 12 : order == hfsplus::KeyOrder::kAttributes ? 16 : 10);
  Common::PutBE16(key.data(), static_cast<uint16_t>(key.size() - 2));
  if (order == hfsplus::KeyOrder::kExtents) {
    Common::PutBE32(key.data() + 4, seed % 97);
    Common::PutBE32(key.data() + 8, seed);
  } else if (order == hfsplus::KeyOrder::kAttributes) {
    Common::PutBE32(key.data() + 4, seed % 31);
    Common::PutBE16(key.data() + 12, 1);
    Common::PutBE16(key.data() + 14, static_cast<uint16_t>(0x41 + seed % 26));
  } else {
    Common::PutBE32(key.data() + 2, seed % 31);
    Common::PutBE16(key.data() + 6, 1);
    Common::PutBE16(key.data() + 8, static_cast<uint16_t>(0x41 + seed % 50));
  }
  return key;
}

void Tree(const uint8_t* data, size_t size) {
  if (size < 2) return;
  const auto order = static_cast<hfsplus::KeyOrder>(data[0] % 4);
  const uint32_t seed = data[1];
  std::vector<uint8_t> bytes(data + 2, data + size);
  // The node size lies in the header record, 18 bytes past the descriptor.
  const uint16_t nodeSize = bytes.size() >= 34 ? Common::GetBE16(bytes.data() + 32) : 0;
  const bool sound = nodeSize >= 512 && (nodeSize & (nodeSize - 1)) == 0 &&
                     BTreeCheck::CheckTree(bytes, nodeSize, KindOf(order)).error.empty();
  fakes::FakeHfsPlusSpecialFile file(bytes);
  file.limit = bytes.size() + 64 * 1024;
  try {
    hfsplus::BTree tree(file, order);
    const uint32_t bound = tree.Header().totalNodes * (tree.Header().depth + 1u) + 1u;
    uint32_t steps = 0;
    tree.Walk([&](const uint8_t*, uint16_t, const uint8_t*, uint16_t) {
      if (++steps > 65536u * 16u) std::abort();
      return true;
    });
    if (steps > 0 && steps > bound * 256u) std::abort();
    const std::vector<uint8_t> payload(20, 0x33);
    for (uint32_t i = 0; i < 6; ++i) {
      const std::vector<uint8_t> key = KeyFrom(order, seed * 7 + i);
      tree.Find(key.data());
      try {
        tree.InsertRecord(key.data(), static_cast<uint16_t>(key.size()), payload.data(), 20);
      } catch (const Common::Error&) {
      }
    }
    tree.DeleteRecord(KeyFrom(order, seed * 7).data());
    tree.Flush();
  } catch (const Common::Error&) {
  }
  if (sound && file.writes > 0) {
    if (!BTreeCheck::CheckTree(file.Bytes(), nodeSize, KindOf(order)).error.empty()) std::abort();
  }
}

void Bits(const uint8_t* data, size_t size) {
  if (size < 3) return;
  const uint32_t bits = 1 + (Common::GetBE16(data) % 2048u);
  const size_t have = size - 2;
  const uint32_t byteCount = static_cast<uint32_t>(std::min<size_t>(have, (bits + 7) / 8));
  if (byteCount * 8u < bits) return;
  try {
    hfsplus::Bitmap map(data + 2, byteCount, bits);
    for (size_t at = 2 + byteCount; at + 4 <= size; at += 4) {
      const uint32_t a = Common::GetBE16(data + at) % bits, b = Common::GetBE16(data + at + 2) % bits;
      const hfsplus::BlockArea area(std::min(a, b), std::max(a, b));
      const hfsplus::BlockArea got = map.FindFreeArea(1 + data[at] % 64, area);
      if (!got.IsEmpty()) {
        if (got.start < area.start || got.end > area.end) std::abort();
        for (uint32_t i = got.start; i <= got.end; ++i)
          if (map.GetBit(i)) std::abort();
      }
      try {
        map.SetRange(area, data[at + 1] & 1);
      } catch (const Common::Error&) {
      }
    }
    hfsplus::Bitmap fresh(map.Bytes().At(0), map.Bytes().Size(), bits);
    if (fresh.Lengths().size() != map.Lengths().size() || fresh.SetCount() != map.SetCount()) std::abort();
    auto x = fresh.Lengths().begin();
    for (auto y = map.Lengths().begin(); y != map.Lengths().end(); ++x, ++y)
      if (x->second != y->second) std::abort();
  } catch (const Common::Error&) {
  }
}

// The volume is the input, its header's total blocks cut to what it holds,
// so that every read or write the files make must land inside it.
void Volume(const uint8_t* data, size_t size) {
  if (size < 1536 || size > (8u << 20)) return;
  std::vector<uint8_t> bytes(data, data + size);
  const uint32_t blockSize = Common::GetBE32(bytes.data() + 1024 + 40);
  if (blockSize < 512 || blockSize > 65536 || (blockSize & (blockSize - 1)) != 0) return;
  bytes.resize(std::max<size_t>(bytes.size() / blockSize, 2) * blockSize, 0);
  Common::PutBE32(bytes.data() + 1024 + 44, static_cast<uint32_t>(bytes.size() / blockSize));
  const size_t volumeSize = bytes.size();
  fakes::FakeHfsPlusVolume volume(bytes);
  try {
    hfsplus::SpecialFileWithBTreeFactory factory(volume);
    auto extents = factory.CreateExtentsOverflowFile();
    auto allocationFile = factory.CreateAllocationFile(*extents);
    fakes::FakeHfsPlusAllocationFile allocator(volume, *allocationFile);
    volume.allocator = &allocator;
    auto catalog = factory.CreateCatalogFile(*extents);
    uint32_t steps = 0;
    catalog->Tree().Walk([&](const uint8_t*, uint16_t, const uint8_t*, uint16_t) {
      if (++steps > 65536u * 16u) std::abort();
      return true;
    });
    const std::vector<uint8_t> payload(80, 0x33);
    for (uint32_t i = 0; i < 40; ++i) {
      const std::vector<uint8_t> key = KeyFrom(catalog->Tree().Order(), 1000 + i * 13);
      try {
        catalog->Tree().InsertRecord(key.data(), static_cast<uint16_t>(key.size()), payload.data(), 80);
      } catch (const Common::Error& e) {
        if (e.Code() == Common::kErrFileRead || e.Code() == Common::kErrFileWrite) std::abort();
      }
    }
    catalog->Flush();
    extents->Flush();
  } catch (const Common::Error& e) {
    // The fake volume answers a run outside it so; the files must never ask.
    if (e.Code() == Common::kErrFileRead || e.Code() == Common::kErrFileWrite) std::abort();
  }
  if (bytes.size() != volumeSize) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (data[0] & 0x80)
    Bits(data + 1, size - 1);
  else if (data[0] & 0x40)
    Volume(data + 1, size - 1);
  else
    Tree(data + 1, size - 1);
  return 0;
}
