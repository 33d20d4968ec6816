#include "fsdrivers/hfsplus/btree/btree.h"

#include <cstring>

#include "common/endian.h"
#include "fsdrivers/hfsplus/btree/btree_keys.h"
#include "fsdrivers/hfsplus/btree/errors.h"

namespace hfsplus {

namespace {

constexpr uint8_t kCacheCapacity = 8;

bool ValidNodeSize(uint32_t size) { return size >= 512 && size <= 32768 && (size & (size - 1)) == 0; }

}  // namespace

BTree::BTree(SpecialFile& file, KeyOrder order) : file_(file), order_(order) {
  ReadHeader();
  cache_ = std::make_unique<NodesCache>(kCacheCapacity, nodeSize_);
  cache_->SetNodeCount(header_.totalNodes);
  for (uint32_t n = 1; n < header_.totalNodes; ++n) cache_->GetNodeSlot(n) = std::make_unique<NodeBlock>(nodeSize_, Style());
  LoadMap();
}

BTree::~BTree() {
  if (headerNode_) headerNode_->DetachBuffer();
}

int BTree::CompareKeys(const uint8_t* a, const uint8_t* b) const {
  switch (order_) {
    case KeyOrder::kExtents:
      return ExtentsOverflowFileKey(a).Compare(ExtentsOverflowFileKey(b));
    case KeyOrder::kCatalogCaseInsensitive:
      return CatalogFileCaseInsensitiveKey(a).Compare(CatalogFileCaseInsensitiveKey(b));
    case KeyOrder::kCatalogBinary:
      return CatalogFileBinaryKey(a).Compare(CatalogFileBinaryKey(b));
    case KeyOrder::kAttributes:
      return AttributeFileCaseSensitiveKey(a).Compare(AttributeFileCaseSensitiveKey(b));
  }
  HFSPLUS_NOT_SUPPORTED();
}

uint16_t BTree::KeySize(const uint8_t* key) const {
  return order_ == KeyOrder::kExtents ? 12 : static_cast<uint16_t>(Common::GetBE16(key) + 2);
}

void BTree::ReadHeader() {
  uint8_t first[kNodeDescriptorSize + 32];
  if (file_.GetSize() < 512) HFSPLUS_CORRUPTED();
  file_.Read(first, 0, sizeof first);
  const uint8_t* h = first + kNodeDescriptorSize;
  nodeSize_ = Common::GetBE16(h + 18);
  if (!ValidNodeSize(nodeSize_) || static_cast<int8_t>(first[8]) != kHeaderNode) HFSPLUS_CORRUPTED();
  headerBytes_.assign(nodeSize_, 0);
  headerNode_ = std::make_unique<NodeBlock>(nodeSize_, KeyStyle::kFixed);
  headerNode_->AttachBuffer(headerBytes_.data());
  file_.Read(headerBytes_.data(), 0, nodeSize_);
  headerNode_->SetValid(true);
  headerNode_->CheckLayout();
  if (headerNode_->GetRecordCount() < 3 || headerNode_->GetRecordLength(0) < 106) HFSPLUS_CORRUPTED();
  header_.depth = Common::GetBE16(h);
  header_.root = Common::GetBE32(h + 2);
  header_.leafRecords = Common::GetBE32(h + 6);
  header_.firstLeaf = Common::GetBE32(h + 10);
  header_.lastLeaf = Common::GetBE32(h + 14);
  header_.nodeSize = nodeSize_;
  header_.maxKeyLength = Common::GetBE16(h + 20);
  header_.totalNodes = Common::GetBE32(h + 22);
  header_.freeNodes = Common::GetBE32(h + 26);
  const uint64_t held = file_.GetSize() / nodeSize_;
  if (header_.totalNodes == 0 || header_.totalNodes > held || header_.freeNodes >= header_.totalNodes)
    HFSPLUS_CORRUPTED();
  if (header_.root >= header_.totalNodes || header_.firstLeaf >= header_.totalNodes ||
      header_.lastLeaf >= header_.totalNodes || header_.depth > 16 || (header_.depth == 0) != (header_.root == 0))
    HFSPLUS_CORRUPTED();
}

void BTree::WriteHeaderRecord(uint32_t freeNodes) {
  uint8_t* h = headerNode_->GetRecord(0);
  Common::PutBE16(h, header_.depth);
  Common::PutBE32(h + 2, header_.root);
  Common::PutBE32(h + 6, header_.leafRecords);
  Common::PutBE32(h + 10, header_.firstLeaf);
  Common::PutBE32(h + 14, header_.lastLeaf);
  Common::PutBE32(h + 22, header_.totalNodes);
  Common::PutBE32(h + 26, freeNodes);
}

void BTree::LoadMap() {
  mapPieces_.clear();
  std::vector<uint8_t> bytes;
  auto add = [&](uint32_t node, const uint8_t* base, uint8_t* record, uint32_t length) {
    mapPieces_.push_back(MapPiece{node, static_cast<uint32_t>(record - base), length});
    bytes.insert(bytes.end(), record, record + length);
  };
  add(0, headerBytes_.data(), headerNode_->GetRecord(2), headerNode_->GetRecordLength(2));
  std::vector<uint8_t> node(nodeSize_);
  NodeBlock view(nodeSize_, KeyStyle::kFixed);
  uint32_t steps = 0;
  for (uint32_t m = headerNode_->GetForwardLink(); m != 0;) {
    if (m >= header_.totalNodes || ++steps > header_.totalNodes) HFSPLUS_CORRUPTED();
    view.AttachBuffer(node.data());
    file_.Read(node.data(), static_cast<uint64_t>(m) * nodeSize_, nodeSize_);
    view.SetValid(true);
    view.CheckLayout();
    if (view.GetKind() != kMapNode || view.GetRecordCount() < 1) HFSPLUS_CORRUPTED();
    add(m, node.data(), view.GetRecord(0), view.GetRecordLength(0));
    m = view.GetForwardLink();
    view.DetachBuffer();
  }
  if (bytes.empty()) HFSPLUS_CORRUPTED();
  const uint32_t bits = static_cast<uint32_t>(bytes.size() * 8);
  if (header_.totalNodes > bits || !(bytes[0] & 0x80)) HFSPLUS_CORRUPTED();
  storedMap_ = bytes;
  // The header's counts and the map nodes' bits lie in different nodes, so
  // a write-back cut between them leaves them apart: the bits are the
  // truth. Bits past the total (a grown map node that landed before the
  // header counting its nodes) name nothing and are taken as clear; the
  // next write-back puts the count and those bits right.
  bool apart = false;
  for (uint32_t n = header_.totalNodes; n < bits; ++n)
    if (bytes[n >> 3] & (0x80u >> (n & 7))) {
      bytes[n >> 3] &= static_cast<uint8_t>(~(0x80u >> (n & 7)));
      apart = true;
    }
  map_ = std::make_unique<Bitmap>(bytes.data(), static_cast<uint32_t>(bytes.size()), bits);
  uint32_t used = 0;
  for (uint32_t n = 0; n < header_.totalNodes; ++n) used += MapBit(n);
  if (header_.freeNodes != header_.totalNodes - used) {
    header_.freeNodes = header_.totalNodes - used;
    apart = true;
  }
  if (apart && !file_.IsReadOnly()) mapModified_ = headerDirty_ = true;
}

bool BTree::MapBit(uint32_t node) const { return node < MapBits() && map_->GetBit(node); }

bool BTree::StoredBit(uint32_t node) const {
  return (node >> 3) < storedMap_.size() && (storedMap_[node >> 3] & (0x80u >> (node & 7))) != 0;
}

bool BTree::Precedes(uint32_t from, uint32_t to) const {
  std::vector<uint32_t> stack = {from};
  std::vector<uint32_t> seen;
  while (!stack.empty()) {
    const uint32_t n = stack.back();
    stack.pop_back();
    if (n == to) return true;
    if (std::find(seen.begin(), seen.end(), n) != seen.end()) continue;
    seen.push_back(n);
    for (const auto& e : writeOrder_)
      if (e.first == n) stack.push_back(e.second);
  }
  return false;
}

void BTree::WriteBefore(uint32_t first, uint32_t then) {
  // Only nodes the file's tree holds need an order: new ones go out
  // before any, freed ones after all.
  if (first == then || first == 0 || then == 0 || !StoredBit(first) || !StoredBit(then)) return;
  if (Precedes(first, then) || Precedes(then, first)) return;
  writeOrder_.emplace_back(first, then);
}

void BTree::SetMapBit(uint32_t node, bool value) {
  if (node == 0 || node >= MapBits()) HFSPLUS_CORRUPTED();
  map_->SetRange(BlockArea(node, node), value);
  mapModified_ = true;
}

NodeBlock& BTree::GetNode(uint32_t node) { return LoadNode(node, true); }

NodeBlock& BTree::LoadNode(uint32_t node, bool preFlush) {
  if (!cache_->HasNodeTable()) HFSPLUS_NOT_SUPPORTED();
  if (node >= header_.totalNodes) HFSPLUS_CORRUPTED();
  if (node == 0) return *headerNode_;
  if (preFlush) MakeRoomFor(node);
  NodeBlock& block = *cache_->Acquire(node);
  if (!block.HasBuffer()) HFSPLUS_CORRUPTED();
  auto parked = parked_.find(node);
  if (!block.IsValid() && parked != parked_.end()) {
    std::memcpy(block.GetRawData(), parked->second.data(), nodeSize_);
    parked_.erase(parked);
    block.SetValid(true);
    block.SetDirty(true);
  }
  if (!block.IsValid()) {
    file_.Read(block.GetRawData(), static_cast<uint64_t>(node) * nodeSize_, nodeSize_);
    block.SetValid(true);
    block.SetDirty(false);
    try {
      block.CheckLayout();
    } catch (...) {
      block.DetachBuffer();
      throw;
    }
  }
  return block;
}

void BTree::MakeRoomFor(uint32_t node) {
  if (flushing_ || !cache_->IsFull() || cache_->IsCached(node)) return;
  uint32_t victim = 0;
  NodeBlock& old = cache_->GetCachedNode(0, &victim);
  if (!old.IsDirty()) return;
  if (!editing_) {
    Flush();
    return;
  }
  parked_[victim].assign(old.GetRawData(), old.GetRawData() + nodeSize_);
  old.SetDirty(false);
}

uint32_t BTree::AllocateNode(int8_t kind, uint8_t height) {
  if (kind == kHeaderNode) HFSPLUS_NOT_SUPPORTED();
  uint32_t n = map_->FindFirstClear();
  // A node freed since the last write-back may still be named on the file.
  while (n < header_.totalNodes && (MapBit(n) || StoredBit(n))) ++n;
  if (n == 0xFFFFFFFF || n == 0 || n >= header_.totalNodes || UsableFreeNodes() == 0) HFSPLUS_CORRUPTED();
  // A fresh node is not read: its old bytes mean nothing.
  MakeRoomFor(n);
  parked_.erase(n);
  NodeBlock& block = *cache_->Acquire(n);
  std::memset(block.GetRawData(), 0, nodeSize_);
  SetMapBit(n, true);
  --header_.freeNodes;
  headerDirty_ = true;
  block.InitDescriptor(kind, 0, 0, height);
  block.SetDirty(true);
  return n;
}

void BTree::FreeNode(uint32_t node) {
  NodeBlock& block = GetNode(node);
  if (block.GetRecordCount() != 0 || !MapBit(node)) HFSPLUS_CORRUPTED();
  SetMapBit(node, false);
  ++header_.freeNodes;
  if (StoredBit(node)) ++freedSinceFlush_;
  headerDirty_ = true;
  std::memset(block.GetRawData(), 0, nodeSize_);
  block.SetDirty(true);
}

void BTree::EnsureRoom(uint32_t nodes) {
  // One clear bit inside the map stays kept for a map node, so the map can
  // always grow before its bits run out.
  for (uint32_t round = 0; UsableFreeNodes() < nodes + 1; ++round) {
    if (round > 64) HFSPLUS_CORRUPTED();
    if (header_.totalNodes < MapBits()) {
      const uint32_t want = std::min<uint64_t>(MapBits(), header_.totalNodes + std::max<uint32_t>(nodes + 1, 16));
      ExtendTree(want);
    } else {
      AddMapNode();
    }
  }
}

void BTree::ExtendTree(uint32_t totalNodes) {
  if (file_.IsReadOnly()) HFSPLUS_READ_ONLY();
  if (!file_.Extend(static_cast<uint64_t>(totalNodes) * nodeSize_)) HFSPLUS_NO_MEMORY();
  // The file may grow by more (a clump, whole granules): every whole node
  // counts, and map nodes come first where the map's bits end.
  const uint64_t held = file_.GetSize() / nodeSize_;
  if (held < totalNodes) HFSPLUS_CORRUPTED();
  const uint32_t grown = static_cast<uint32_t>(std::min<uint64_t>(held, 0xFFFFFFFFu));
  AddNodes(std::min(grown, std::max(MapBits(), header_.totalNodes)));
  for (uint32_t round = 0; MapBits() < grown; ++round) {
    if (round > 64) HFSPLUS_CORRUPTED();
    AddMapNode();
  }
  AddNodes(grown);
}

void BTree::AddNodes(uint32_t totalNodes) {
  if (totalNodes <= header_.totalNodes) return;
  cache_->Grow(totalNodes);
  for (uint32_t n = header_.totalNodes; n < totalNodes; ++n)
    cache_->GetNodeSlot(n) = std::make_unique<NodeBlock>(nodeSize_, Style());
  header_.freeNodes += totalNodes - header_.totalNodes;
  header_.totalNodes = totalNodes;
  headerDirty_ = true;
}

void BTree::AddMapNode() {
  if (UsableFreeNodes() == 0) HFSPLUS_CORRUPTED();
  const uint32_t n = AllocateNode(kMapNode, 0);
  NodeBlock& block = GetNode(n);
  // One record: the rest of the node, zero-filled, as map nodes are laid out.
  const uint16_t length = static_cast<uint16_t>(nodeSize_ - kNodeDescriptorSize - 6);
  RecordBufferArray one(1, length);
  one.AppendEmpty(length);
  block.AppendRecordsFrom(one);
  if (one.GetRecordCount() != 0) HFSPLUS_CORRUPTED();
  // Linked from the last map node before its bits are used.
  const MapPiece last = mapPieces_.back();
  if (last.node == 0) {
    headerNode_->SetForwardLink(n);
    headerDirty_ = true;
  } else {
    GetNode(last.node).SetForwardLink(n);
  }
  mapPieces_.push_back(MapPiece{n, kNodeDescriptorSize, length});
  const uint32_t oldBytes = map_->Bytes().Size();
  std::vector<uint8_t> bytes(oldBytes + length, 0);
  std::memcpy(bytes.data(), map_->Bytes().At(0), oldBytes);
  map_ = std::make_unique<Bitmap>(bytes.data(), static_cast<uint32_t>(bytes.size()), static_cast<uint32_t>(bytes.size() * 8));
  mapModified_ = true;
}

bool BTree::WriteMap(const std::vector<uint8_t>& bits, const std::vector<uint8_t>& before,
                     const std::function<bool(uint32_t)>& pick) {
  uint32_t at = 0;
  bool wrote = false;
  std::vector<uint8_t> node(nodeSize_);
  for (const MapPiece& p : mapPieces_) {
    if (at + p.length > bits.size()) HFSPLUS_CORRUPTED();
    if (p.node == 0) {
      std::memcpy(headerBytes_.data() + p.offset, bits.data() + at, p.length);
    } else if (pick(p.node)) {
      // Read through the cache when it holds the node, so a new map
      // node's descriptor goes out with its record.
      NodeBlock* cached = cache_->IsCached(p.node) ? cache_->GetNodeSlot(p.node).get() : nullptr;
      const bool held = cached && cached->IsValid();
      const bool same = StoredBit(p.node) && !(held && cached->IsDirty()) && !parked_.count(p.node) &&
                        at + p.length <= before.size() && std::memcmp(bits.data() + at, before.data() + at, p.length) == 0;
      if (!same) {
        if (held)
          std::memcpy(node.data(), cached->GetRawData(), nodeSize_);
        else if (parked_.count(p.node))
          node = parked_[p.node];
        else
          file_.Read(node.data(), static_cast<uint64_t>(p.node) * nodeSize_, nodeSize_);
        std::memcpy(node.data() + p.offset, bits.data() + at, p.length);
        file_.Write(node.data(), static_cast<uint64_t>(p.node) * nodeSize_, nodeSize_);
        wrote = true;
        if (held) {
          std::memcpy(cached->GetRawData(), node.data(), nodeSize_);
          cached->SetDirty(false);
        } else {
          parked_.erase(p.node);
        }
      }
    }
    at += p.length;
  }
  return wrote;
}

void BTree::WriteHeaderNode(uint32_t freeNodes) {
  WriteHeaderRecord(freeNodes);
  file_.Write(headerBytes_.data(), 0, nodeSize_);
}

void BTree::Flush() {
  if (flushing_) return;
  struct Image {
    uint32_t node;
    const uint8_t* bytes;
  };
  std::vector<Image> dirty;
  for (uint32_t i = 0; i < cache_->GetUsedSlotCount(); ++i) {
    uint32_t number = 0;
    NodeBlock& block = cache_->GetCachedNode(i, &number);
    if (block.IsDirty()) dirty.push_back(Image{number, block.GetRawData()});
  }
  for (const auto& image : parked_) dirty.push_back(Image{image.first, image.second.data()});
  if (!headerDirty_ && !mapModified_ && dirty.empty()) return;
  if (file_.IsReadOnly()) HFSPLUS_READ_ONLY();
  flushing_ = true;
  try {
    file_.BeforeWriteBack();
    const auto isMapNode = [&](uint32_t n) {
      for (const MapPiece& p : mapPieces_)
        if (p.node == n) return true;
      return false;
    };
    // New nodes, nodes changed in place, freed ones; a node taken and
    // given back again since the last write-back was never named.
    std::vector<Image> fresh, changed, freed;
    for (const Image& image : dirty) {
      if (isMapNode(image.node)) continue;
      const bool was = StoredBit(image.node), is = MapBit(image.node);
      if (is) (was ? changed : fresh).push_back(image);
      else if (was) freed.push_back(image);
    }
    const auto write = [&](const std::vector<Image>& images) {
      for (const Image& image : images)
        file_.Write(image.bytes, static_cast<uint64_t>(image.node) * nodeSize_, nodeSize_);
    };
    const std::vector<uint8_t> final(map_->Bytes().At(0), map_->Bytes().At(0) + map_->Bytes().Size());
    std::vector<uint8_t> taken = final;
    for (size_t i = 0; i < taken.size() && i < storedMap_.size(); ++i) taken[i] |= storedMap_[i];

    // Nodes no tree on the file names yet, new map nodes with them.
    write(fresh);
    if (WriteMap(taken, storedMap_, [&](uint32_t n) { return !StoredBit(n); }) || !fresh.empty()) file_.Barrier();
    // A file grown behind its last extent is named in the volume header
    // before the tree header counts nodes there.
    file_.PublishGrowth();
    // Every new node taken in the map nodes before the header (new root,
    // first and last leaf) may name one; the freed ones stay taken.
    if (WriteMap(taken, storedMap_, [&](uint32_t n) { return StoredBit(n); })) file_.Barrier();
    WriteHeaderNode(header_.freeNodes - freedSinceFlush_);
    file_.Barrier();
    // Nodes changed in place, in stages: a node goes out once every node
    // it must follow has.
    std::vector<bool> done(changed.size(), false);
    for (size_t left = changed.size(); left != 0;) {
      std::vector<Image> stage;
      std::vector<size_t> picked;
      for (size_t i = 0; i < changed.size(); ++i) {
        if (done[i]) continue;
        bool ready = true;
        for (const auto& e : writeOrder_) {
          if (e.second != changed[i].node) continue;
          for (size_t j = 0; j < changed.size() && ready; ++j)
            if (!done[j] && changed[j].node == e.first) ready = false;
        }
        if (ready) picked.push_back(i);
      }
      // An order that loops (never asked for) is written as one stage.
      if (picked.empty())
        for (size_t i = 0; i < changed.size(); ++i)
          if (!done[i]) picked.push_back(i);
      for (size_t i : picked) {
        stage.push_back(changed[i]);
        done[i] = true;
      }
      left -= picked.size();
      write(stage);
      file_.Barrier();
    }
    // Nothing names the freed nodes now: they are given back.
    if (!freed.empty() || taken != final) {
      write(freed);
      WriteMap(final, taken, [&](uint32_t) { return true; });
      WriteHeaderNode(header_.freeNodes);
      file_.Barrier();
    }
    for (uint32_t i = 0; i < cache_->GetUsedSlotCount(); ++i) cache_->GetCachedNode(i, nullptr).SetDirty(false);
    parked_.clear();
    storedMap_ = final;
    freedSinceFlush_ = 0;
    writeOrder_.clear();
    headerDirty_ = false;
    mapModified_ = false;
    headerNode_->SetDirty(false);
  } catch (...) {
    flushing_ = false;
    throw;
  }
  flushing_ = false;
}

}  // namespace hfsplus
