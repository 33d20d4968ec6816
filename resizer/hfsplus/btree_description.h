#pragma once
// The processor's read-side view of one B-tree: its header record, the
// values taken from it, the node map, and one node buffer per tree level.
#include <cstdint>
#include <memory>
#include <vector>

#include "resizer/framework/containers.h"

namespace resizer {

class HFSPlusProcessor;

class NodeBuffer {
 public:
  NodeBuffer(uint32_t size, uint32_t alignment) : size(size), alignment(alignment < 4 ? 4 : alignment) {}
  virtual ~NodeBuffer() = default;
  NodeBuffer(const NodeBuffer&) = delete;
  NodeBuffer& operator=(const NodeBuffer&) = delete;

  // Allocated on first use, zero-filled.
  uint8_t* Data();

  uint32_t size;
  uint32_t alignment;
  Buffer data;
  uint32_t pinCount = 0;
  // 0 until a node is loaded: node 0 is the header and never held here.
  uint32_t nodeNumber = 0;
};

class NodesBuffersArray {
 public:
  NodesBuffersArray() = default;
  virtual ~NodesBuffersArray() = default;
  NodesBuffersArray(const NodesBuffersArray&) = delete;
  NodesBuffersArray& operator=(const NodesBuffersArray&) = delete;

  bool IsEmpty() const { return buffers.empty(); }
  void Create(uint32_t levels, uint32_t nodeSize, uint32_t alignment);
  void Clear() { buffers.clear(); }

  std::vector<std::unique_ptr<NodeBuffer>> buffers;
};

class NodeBufferReference {
 public:
  explicit NodeBufferReference(NodeBuffer& buffer) : buffer_(buffer) { ++buffer_.pinCount; }
  virtual ~NodeBufferReference() {
    if (buffer_.pinCount != 0) --buffer_.pinCount;
  }
  NodeBufferReference(const NodeBufferReference&) = delete;
  NodeBufferReference& operator=(const NodeBufferReference&) = delete;

 private:
  NodeBuffer& buffer_;
};

namespace hfsplus {

constexpr uint32_t kBTreeBigKeys = 2;
constexpr uint32_t kBTreeVariableIndexKeys = 4;

class BTreeDescription {
 public:
  BTreeDescription() = default;
  virtual ~BTreeDescription() = default;
  // Values, header and map; the target keeps its own buffers.
  BTreeDescription(const BTreeDescription& other);
  BTreeDescription& operator=(const BTreeDescription& other);

  void SetFile(uint32_t id, uint32_t first) {
    fileId = id;
    firstBlock = first;
    mapped = MappedRun();
  }
  void ReleaseBuffers() {
    if (nodeBuffers) nodeBuffers->Clear();
  }

  uint8_t header[106] = {};
  uint32_t firstBlock = 0;
  uint32_t fileId = 0;
  uint32_t nodeSize = 0;
  uint32_t totalNodes = 0;
  uint32_t freeNodes = 0;
  uint32_t treeDepth = 0;
  uint32_t rootNode = 0;
  uint32_t btreeAttributes = 0;
  uint32_t maxKeyLength = 0;
  uint8_t keyCompareType = 0;
  Bitmap nodeMap;
  std::unique_ptr<NodesBuffersArray> nodeBuffers;
  // The run of the tree's file last mapped: file blocks [first, first +
  // count) lie from volume block `block` on. Walks read nodes in runs, so
  // most reads need no walk of the extents and overflow records.
  struct MappedRun {
    uint64_t first = 0;
    uint32_t count = 0;
    uint32_t block = 0;
  };
  MappedRun mapped;
};

}  // namespace hfsplus
}  // namespace resizer
