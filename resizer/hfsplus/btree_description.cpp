#include "resizer/hfsplus/btree_description.h"

#include <cstring>

namespace resizer {

uint8_t* NodeBuffer::Data() {
  if (data.data == nullptr) {
    AllocateAlignedBuffer(data, size, alignment);
    std::memset(data.data, 0, size);
  }
  return data.data;
}

void NodesBuffersArray::Create(uint32_t levels, uint32_t nodeSize, uint32_t alignment) {
  buffers.clear();
  for (uint32_t i = 0; i < levels; ++i) buffers.emplace_back(new NodeBuffer(nodeSize, alignment));
}

namespace hfsplus {

BTreeDescription::BTreeDescription(const BTreeDescription& other) { *this = other; }

BTreeDescription& BTreeDescription::operator=(const BTreeDescription& other) {
  if (this == &other) return *this;
  std::memcpy(header, other.header, sizeof header);
  firstBlock = other.firstBlock;
  fileId = other.fileId;
  nodeSize = other.nodeSize;
  totalNodes = other.totalNodes;
  freeNodes = other.freeNodes;
  treeDepth = other.treeDepth;
  rootNode = other.rootNode;
  btreeAttributes = other.btreeAttributes;
  maxKeyLength = other.maxKeyLength;
  keyCompareType = other.keyCompareType;
  nodeMap.Assign(other.nodeMap);
  mapped = MappedRun();
  return *this;
}

}  // namespace hfsplus
}  // namespace resizer
