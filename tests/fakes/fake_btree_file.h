#pragma once
// Stands in for the B-tree special files (SpecialFileWithBTree, on the same
// tree-file layer) where a tree in memory is all a test needs.
//
// A B-tree file held in memory: nodes read from and written to a byte
// vector and the file grown by a fixed clump, over a key order given as a
// function.
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/hfsplus/btree/btree_file.h"

namespace TestFakes {

using resizer::hfsplus::KeyAndNodeIndexRecord;
using resizer::hfsplus::NodeBlock;
using resizer::hfsplus::PointerAndLength;
using resizer::hfsplus::RecordBufferArray;
using resizer::hfsplus::RecordPosition;
using resizer::hfsplus::SpecialFileWithBTreeNodeDescription;
using resizer::hfsplus::TemplatePtr;

using KeyCompare = resizer::hfsplus::BTreeFile::KeyCompare;

struct FakeTreeShape {
  uint16_t nodeSize = 512;
  uint32_t totalNodes = 8;
  // Bytes of the header's map record; 0 for all the header node leaves.
  uint32_t headerMapBytes = 0;
  uint32_t maxKeySize = 12;
  uint32_t maxDataSize = 64;
};

// An empty tree file: the header node and nothing else in use.
inline std::vector<uint8_t> MakeEmptyTreeFile(const FakeTreeShape& shape) {
  std::vector<uint8_t> file(static_cast<size_t>(shape.nodeSize) * shape.totalNodes, 0);
  uint8_t* h = file.data();
  const uint32_t fullMap = shape.nodeSize - 256u;
  const uint32_t mapBytes = shape.headerMapBytes == 0 ? fullMap : shape.headerMapBytes;
  h[8] = 1;
  Common::PutBE16(h + 10, 3);
  const uint32_t n = shape.nodeSize;
  Common::PutBE16(h + n - 2, 14);
  Common::PutBE16(h + n - 4, 14 + 106);
  Common::PutBE16(h + n - 6, 14 + 106 + 128);
  Common::PutBE16(h + n - 8, static_cast<uint16_t>(14 + 106 + 128 + mapBytes));
  uint8_t* r = h + 14;
  Common::PutBE16(r + 18, shape.nodeSize);
  Common::PutBE16(r + 20, static_cast<uint16_t>(shape.maxKeySize - 2));
  Common::PutBE32(r + 22, shape.totalNodes);
  Common::PutBE32(r + 26, shape.totalNodes - 1);
  h[14 + 106 + 128] = 0x80;  // node 0 in use
  return file;
}

class FakeBTreeFile : public resizer::hfsplus::BTreeFile {
 public:
  FakeBTreeFile(std::vector<uint8_t> file, const FakeTreeShape& shape, KeyCompare compare, bool fixedKeys,
                uint32_t clumpNodes = 8, uint32_t maxNodes = 0xFFFFFFFFu)
      : BTreeFile(shape.nodeSize, 8, shape.maxKeySize, shape.maxDataSize, compare, fixedKeys),
        file_(std::move(file)),
        clumpNodes_(clumpNodes),
        maxNodes_(maxNodes),
        maxRecord_(resizer::hfsplus::RecordSize(shape.maxKeySize, shape.maxDataSize)) {
    Open(static_cast<uint32_t>(file_.size() / nodeSize_));
  }

  // Called with every node written, before its bytes reach the file.
  std::function<void(uint32_t, const uint8_t*)> onWrite;
  uint32_t reads = 0;
  uint32_t writes = 0;
  const std::vector<uint8_t>& File() const { return file_; }

  void Grow() override {
    const uint32_t added = clumpNodes_;
    if (nodeCount_ + static_cast<uint64_t>(added) > maxNodes_)
      resizer::ThrowInternal(COMMON_LINE_TAG, "Internal error: Destination volume is too low");
    file_.resize(static_cast<size_t>(nodeCount_ + added) * nodeSize_, 0);
    AddNodes(added);
  }

  bool IsNodeFull(uint32_t number) override {
    NodeBlock& node = GetNode(number);
    const int8_t kind = static_cast<int8_t>(node.GetNodeDescriptor()[8]);
    if (kind != resizer::hfsplus::kLeafNode && kind != resizer::hfsplus::kIndexNode) return true;
    return node.GetFreeSpace() < maxRecord_ + 2;
  }

 protected:
  void ReadNodeBytes(uint32_t number, uint8_t* buffer) override {
    const uint64_t at = static_cast<uint64_t>(number) * nodeSize_;
    if (at + nodeSize_ > file_.size()) throw resizer::InvalidFileSystem(COMMON_LINE_TAG);
    std::memcpy(buffer, file_.data() + at, nodeSize_);
    ++reads;
  }
  void WriteNodeBytes(uint32_t number, const uint8_t* buffer) override {
    if (onWrite) onWrite(number, buffer);
    std::memcpy(file_.data() + static_cast<size_t>(number) * nodeSize_, buffer, nodeSize_);
    ++writes;
  }

 private:
  std::vector<uint8_t> file_;
  uint32_t clumpNodes_;
  uint32_t maxNodes_;
  uint32_t maxRecord_;
};

}  // namespace TestFakes
