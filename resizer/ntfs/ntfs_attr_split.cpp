#include "resizer/ntfs/ntfs_attr_split.h"

#include <cstring>

#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/ntfs/ntfs_structures.h"

namespace resizer {

using namespace ntfs;

namespace ntfs {

uint32_t AttrNode::Type() const { return bytes.size() < 4 ? 0 : GetLE32(bytes.data() + attr::kType); }

bool AttrNode::NonResident() const { return bytes.size() > attr::kNonResident && bytes[attr::kNonResident] != 0; }

uint32_t AttrChain::Count() const {
  uint32_t n = 0;
  for (const AttrNode* node = head.get(); node != nullptr; node = node->next.get()) ++n;
  return n;
}

AttrNode& AppendAttributeCopy(AttrLink& link, const uint8_t* attribute) {
  const uint32_t length = GetLE32(attribute + attr::kLength);
  const uint32_t rounded = (length + 7u) & ~7u;
  auto node = std::make_unique<AttrNode>();
  node->bytes.assign(rounded, 0);
  std::memcpy(node->bytes.data(), attribute, length);
  PutLE32(node->bytes.data() + attr::kLength, rounded);
  node->next = std::move(link);
  link = std::move(node);
  return *link;
}

AttrNode& AppendPlaceholder(AttrLink& link) {
  auto node = std::make_unique<AttrNode>();
  node->next = std::move(link);
  link = std::move(node);
  return *link;
}

}  // namespace ntfs

namespace {

bool SameName(const uint8_t* a, const uint8_t* b) {
  const uint32_t length = a[attr::kNameLength];
  if (b[attr::kNameLength] != length) return false;
  std::vector<char16_t> name(length + 1u, 0);
  const uint8_t* p = b + GetLE16(b + attr::kNameOffset);
  for (uint32_t i = 0; i < length; ++i) name[i] = static_cast<char16_t>(GetLE16(p + 2 * i));
  return NTFSProcessor::NameEquals(a + GetLE16(a + attr::kNameOffset), length, name.data());
}

// Takes the node at `link` out of the chain; a link held into its next
// field then names the node that took its place.
AttrLink Unlink(AttrLink& link, AttrLink*& held) {
  AttrLink node = std::move(link);
  if (held == &node->next) held = &link;
  link = std::move(node->next);
  return node;
}

}  // namespace

AttrLink* NTFSProcessor::FindAttributePiece(AttrLink& start, const uint8_t* attribute, uint64_t vcn) {
  const uint32_t type = GetLE32(attribute + attr::kType);
  bool sameName = false;
  for (AttrLink* link = &start; *link != nullptr; link = &(*link)->next) {
    const AttrNode& node = **link;
    if (node.Length() == 0 || node.Type() != type) break;
    if (!node.NonResident() || !SameName(attribute, node.Data())) continue;
    sameName = true;
    if (GetLE64(node.Data() + attr::kLowestVcn) == vcn) return link;
  }
  if (sameName) throw CorruptRunList(COMMON_LINE_TAG);
  return nullptr;
}

void NTFSProcessor::InsertAttributePiece(AttrLink*& link, const uint8_t* firstPiece, const uint8_t* runlist,
                                         uint32_t runlistLength, uint64_t firstVcn, uint64_t endVcn) {
  const uint32_t header = GetLE16(firstPiece + attr::kMappingPairsOffset);
  const uint32_t length = (header + runlistLength + 7u) & ~7u;
  auto node = std::make_unique<AttrNode>();
  node->bytes.assign(length, 0);
  uint8_t* a = node->bytes.data();
  std::memcpy(a, firstPiece, header);
  std::memcpy(a + header, runlist, runlistLength);
  PutLE32(a + attr::kLength, length);
  PutLE64(a + attr::kLowestVcn, firstVcn);
  PutLE64(a + attr::kHighestVcn, endVcn - 1);
  node->next = std::move(*link);
  *link = std::move(node);
}

void NTFSProcessor::SplitAttribute(AttrLink*& position, uint32_t budget, uint64_t forcedCut) {
  AttrLink* firstLink = FindAttributePiece(*position, (*position)->Data(), 0);
  if (firstLink == nullptr) ThrowInternal(COMMON_LINE_TAG, "Internal error: nothing to split");
  // Collect the old pieces in VCN order; new pieces go where the first was.
  AttrLink* insert = firstLink;
  std::vector<AttrLink> pieces;
  pieces.push_back(Unlink(*firstLink, insert));
  const uint8_t* model = pieces.front()->Data();
  for (;;) {
    const uint64_t next = GetLE64(pieces.back()->Data() + attr::kHighestVcn) + 1;
    // An attribute without clusters is one piece: another one overlaps.
    if (next == 0) {
      if (FindAttributePiece(*position, model, 0) != nullptr) throw CorruptRunList(COMMON_LINE_TAG);
      break;
    }
    AttrLink* found = FindAttributePiece(*position, model, next);
    if (found == nullptr) break;
    pieces.push_back(Unlink(*found, insert));
  }

  const uint32_t header = GetLE16(model + attr::kMappingPairsOffset);
  if (header >= budget) throw FullCopyingRequired(COMMON_LINE_TAG);
  RunlistEncoder encoder(budget - header);
  const uint32_t clusters = destination_ != nullptr ? destination_->BlockCount() : blockCount_;
  uint64_t pieceStart = 0;
  uint64_t v = 0;
  uint64_t cut = forcedCut;
  uint32_t encoded = 1;  // the terminator alone
  AttrLink* last = nullptr;
  auto emit = [&](uint64_t end) {
    InsertAttributePiece(insert, model, encoder.Data(), encoded, pieceStart, end);
    last = insert;
    insert = &(*insert)->next;
    encoder.Reset();
    encoded = 1;
    pieceStart = end;
  };
  // Adds a run; when the piece's runlist is full it closes the piece and
  // starts the next with the run.
  auto add = [&](uint32_t lcn, uint32_t length) {
    try {
      encoder.Add(lcn, length);
      encoded = encoder.Flush();
    } catch (const FullCopyingRequired&) {
      if (encoded <= 1) throw;
      emit(v);
      encoder.Add(lcn, length);
      encoded = encoder.Flush();
    }
    v += length;
  };
  for (const AttrLink& piece : pieces) {
    RunlistReader reader(clusters, piece->Data());
    uint32_t lcn = 0;
    uint32_t length = 0;
    while (reader.Next(lcn, length)) {
      if (v + length < cut) {
        add(lcn, length);
        continue;
      }
      const uint32_t first = static_cast<uint32_t>(cut - v);
      if (first != 0) add(lcn, first);
      emit(cut);
      cut = ~uint64_t{0};
      if (length != first) add(lcn == kNone ? kNone : lcn + first, length - first);
    }
    if (GetLE64(piece->Data() + attr::kHighestVcn) + 1 != v) throw CorruptRunList(COMMON_LINE_TAG);
  }
  // An attribute without clusters stays one empty piece; a cut at the very
  // end leaves no empty piece behind.
  if (v != pieceStart || pieceStart == 0) emit(v);
  position = last;
}

}  // namespace resizer
