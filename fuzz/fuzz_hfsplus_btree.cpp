// libFuzzer target of the HFS+ B-tree engine over a tree file in memory:
// the input picks the node size and key order, fills a sound tree, patches
// its bytes, then drives searches, insertions and removals through the
// bounded node cache. Every run stays inside the tree file, ends within a
// bound of node reads, fails only with the resizer's own errors, and over a
// tree that was sound when opened every node written passes the node check
// and the tree left behind passes the whole-tree check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "fuzz/hfsplus_fuzz_input.h"
#include "resizer/hfsplus/btree/btree_keys.h"
#include "tests/fakes/fake_btree_file.h"
#include "tests/resizer/hfsplus/support/btree_node_check.h"

namespace {

using HfsFuzz::Check;
using HfsFuzz::Input;

constexpr uint32_t kReadBound = 200000;
constexpr uint32_t kMaxNodes = 4096;

std::vector<uint8_t> MakeKey(bool extents, Input& in) {
  if (extents) {
    std::vector<uint8_t> key(12, 0);
    Common::PutBE16(key.data(), 10);
    key[2] = in.Byte() & 1 ? 0xFF : 0;
    Common::PutBE32(key.data() + 4, in.Word());
    Common::PutBE32(key.data() + 8, in.Byte());
    return key;
  }
  const uint32_t length = 1 + in.Byte() % 12;
  std::vector<uint8_t> key(8 + 2 * length, 0);
  Common::PutBE16(key.data(), static_cast<uint16_t>(6 + 2 * length));
  Common::PutBE32(key.data() + 2, in.Word());
  Common::PutBE16(key.data() + 6, static_cast<uint16_t>(length));
  for (uint32_t i = 0; i < length; ++i) Common::PutBE16(key.data() + 8 + 2 * i, 'a' + in.Byte() % 4);
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  const uint8_t mode = in.Byte();
  const bool extents = mode & 1;
  TestFakes::FakeTreeShape shape;
  shape.nodeSize = mode & 2 ? 1024 : 512;
  shape.headerMapBytes = 1 + (mode >> 2) % 4;
  shape.maxKeySize = extents ? 12 : 32;
  shape.maxDataSize = extents ? 64 : 40;
  const auto compare = extents ? resizer::hfsplus::CompareExtentKeys : resizer::hfsplus::CompareCatalogKeysBinary;
  const BTreeCheck::KeyKind kind = extents ? BTreeCheck::KeyKind::Extents : BTreeCheck::KeyKind::CatalogBinary;

  // A sound tree of rising keys.
  std::vector<uint8_t> file;
  try {
    TestFakes::FakeBTreeFile built(TestFakes::MakeEmptyTreeFile(shape), shape, compare, extents, 8, kMaxNodes);
    const uint32_t records = in.Byte() * 2u;
    std::vector<uint8_t> payload(extents ? 64 : 20, 0x5A);
    for (uint32_t i = 0; i < records; ++i) {
      std::vector<uint8_t> key(12, 0);
      if (extents) {
        Common::PutBE16(key.data(), 10);
        Common::PutBE32(key.data() + 4, i * 64);
      } else {
        key.resize(10);
        Common::PutBE16(key.data(), 8);
        Common::PutBE32(key.data() + 2, i * 64);
        Common::PutBE16(key.data() + 6, 1);
        Common::PutBE16(key.data() + 8, 'a');
      }
      built.InsertRecord(key.data(), static_cast<uint32_t>(key.size()), payload.data(),
                         static_cast<uint32_t>(payload.size()), 1);
    }
    built.Commit();
    file = built.File();
  } catch (const Common::Error&) {
    return 0;  // a root filled from inside: no tree for this input
  }
  Check(BTreeCheck::CheckTree(file, shape.nodeSize, kind).error.empty());

  // Patches: offset and value pairs until a zero count.
  const uint32_t patches = in.Byte() % 16;
  for (uint32_t p = 0; p < patches; ++p) {
    const uint32_t offset = (static_cast<uint32_t>(in.Word()) << 4 | (in.Byte() & 0xF)) % file.size();
    file[offset] = in.Byte();
  }
  const bool sound = BTreeCheck::CheckTree(file, shape.nodeSize, kind).error.empty();
  const size_t fileBytes = file.size();

  std::unique_ptr<TestFakes::FakeBTreeFile> tree;
  try {
    tree.reset(new TestFakes::FakeBTreeFile(file, shape, compare, extents, 8, kMaxNodes));
  } catch (const Common::Error&) {
    return 0;
  }
  tree->onWrite = [&](uint32_t number, const uint8_t* bytes) {
    Check(static_cast<uint64_t>(number + 1) * shape.nodeSize <= tree->File().size());
    if (sound) Check(BTreeCheck::CheckNode(bytes, shape.nodeSize, kind).empty());
  };

  bool failed = false;
  while (in.More() && !failed) {
    const uint8_t op = in.Byte() % 3;
    const std::vector<uint8_t> key = MakeKey(extents, in);
    const uint32_t keySize = static_cast<uint32_t>(key.size());
    const uint32_t readsBefore = tree->reads;
    try {
      const resizer::hfsplus::RecordPosition at = tree->FindRecordPosition(key.data(), keySize, 1);
      if (op == 0 && !at.IsEmpty() && !tree->IsEndPosition(at, 1)) {
        resizer::hfsplus::NodeBlock& node = tree->GetNode(at.node);
        Check(at.index < node.GetRecordsCount());
        if (std::memcmp(node.GetRecord(static_cast<uint16_t>(at.index)), key.data(), keySize) == 0)
          tree->RemoveRecordAt(key.data(), keySize, at);
      } else if (op != 0) {
        bool present = false;
        if (!at.IsEmpty() && !tree->IsEndPosition(at, 1)) {
          resizer::hfsplus::NodeBlock& node = tree->GetNode(at.node);
          present = std::memcmp(node.GetRecord(static_cast<uint16_t>(at.index)), key.data(), keySize) == 0;
        }
        if (!present) {
          const std::vector<uint8_t> payload(extents ? 64 : 1 + in.Byte() % 40, 0xA5);
          tree->InsertRecord(key.data(), keySize, payload.data(), static_cast<uint32_t>(payload.size()), 1);
        }
      }
    } catch (const Common::Error&) {
      failed = true;
    }
    Check(tree->reads - readsBefore < kReadBound);
    Check(tree->File().size() >= fileBytes);
  }
  try {
    tree->Commit();
  } catch (const Common::Error&) {
    return 0;
  }
  if (sound && !failed) Check(BTreeCheck::CheckTree(tree->File(), shape.nodeSize, kind).error.empty());
  return 0;
}
