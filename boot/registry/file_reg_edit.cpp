#include <cstring>

#include "boot/registry/detail/hive_nodes.h"
#include "boot/registry/file_reg.h"
#include "boot/registry/hive_format.h"
#include "boot/registry/registry_errors.h"
#include "common/line_tag.h"
#include "common/trace.h"

// Every edit builds the cells it changes anew and then rewrites the one
// node that points at them, so that after a power cut the file holds the
// old or the new state; the cells the old state used are freed last (the
// store writes in that order).
namespace Common {

namespace {

// The larger of a stored maximum and a new one.
void RaiseTo(HiveNode& node, uint32_t at, uint32_t value) {
  if (value > node.Get32(at)) node.Set32(at, value);
}

// The longest lh list kept whole; a longer one is split into leaves of
// half as many under an ri index (one level, as readers expect).
constexpr uint32_t kLeafEntriesAtMost = 1024;

uint16_t ListKindFor(uint32_t minorVersion) { return minorVersion < 4 ? Hive::kLfSignature : Hive::kLhSignature; }

// Leading non-zero bytes of an lf hint.
uint32_t HintLength(uint32_t hint) {
  uint32_t length = 0;
  while (length < 4 && ((hint >> (8 * length)) & 0xFF) != 0) ++length;
  return length;
}

}  // namespace

const std::u16string* file_reg::UpperNameOf(uint64_t node) {
  auto& names = store_->UpperNames();
  auto known = names.find(node);
  if (known != names.end()) return &known->second;
  HiveKeyNode key;
  if (!ReadKeyNode(*store_, node, key)) return nullptr;
  return &names.emplace(node, HiveUpperName(key.Name())).first->second;
}

int file_reg::CompareKeyNames(uint64_t first, uint64_t second, bool& readable) {
  const std::u16string* a = UpperNameOf(first);
  const std::u16string* b = a == nullptr ? nullptr : UpperNameOf(second);
  readable = b != nullptr;
  if (!readable) return 0;
  return CompareHiveUpperNames(*a, *b);
}

uint64_t file_reg::CreateKeyNode(const std::u16string& name) {
  HiveKeyNode parent;
  if (cell_ == 0 || name.empty() || !ReadKeyNode(*store_, cell_, parent)) return 0;
  bool narrow = false;
  const std::vector<uint8_t> stored = EncodeHiveName(name, narrow);
  if (stored.size() > 0xFFFF) return 0;
  const uint32_t nameLength = static_cast<uint32_t>(stored.size());
  uint64_t cell = 0;
  uint8_t* data = store_->AllocateCell(nameLength + 82, cell);
  if (data == nullptr) return 0;
  const uint32_t security = parent.Get32(Hive::kKeySecurity);
  if (IsFollowable(security)) {
    uint8_t head[Hive::kSecurityFixedSize];
    const uint32_t length = ReadCellLength(*store_, security);
    if (length >= 4 + sizeof head && store_->ReadCell(security, head, sizeof head) &&
        GetLE16(head) == Hive::kSecuritySignature &&
        4ull + Hive::kSecurityFixedSize + GetLE32(head + Hive::kSecurityDescriptorSize) <= length) {
      uint8_t count[4];
      PutLE32(count, GetLE32(head + Hive::kSecurityRefCount) + 1);
      store_->WriteCell(security + Hive::kSecurityRefCount, count, sizeof count);
    }
  }
  HiveKeyNode node;
  node.cell = cell;
  node.bytes.assign(Hive::kKeyFixedSize + nameLength + 2, 0);
  node.Set16(0, Hive::kKeySignature);
  node.Set16(Hive::kKeyFlags, narrow ? Hive::kKeyNarrowName : 0);
  node.Set64(Hive::kKeyTimeStamp, parent.Get64(Hive::kKeyTimeStamp) + 256);
  node.Set32(Hive::kKeyParent, static_cast<uint32_t>(cell_));
  node.Set32(Hive::kKeySubkeyList, Hive::kNoCell);
  node.Set32(Hive::kKeyVolatileList, Hive::kNoCell);
  node.Set32(Hive::kKeyValueList, Hive::kNoCell);
  node.Set32(Hive::kKeySecurity, security);
  node.Set32(Hive::kKeyClass, Hive::kNoCell);
  node.Set16(Hive::kKeyNameLength, static_cast<uint16_t>(nameLength));
  std::memcpy(node.bytes.data() + Hive::kKeyFixedSize, stored.data(), stored.size());
  std::memset(data, 0, nameLength + 82);
  std::memcpy(data, node.bytes.data(), node.bytes.size());
  return cell;
}

uint32_t file_reg::FindInsertPosition(const HiveSubkeyList& list, const std::u16string& name) {
  const uint32_t count = list.Count();
  if (count == 0) return 0;
  const std::u16string upper = HiveUpperName(name);
  auto nameAt = [&](uint32_t i) -> const std::u16string& {
    const std::u16string* name = UpperNameOf(list.Entry(i));
    if (name == nullptr) throw HiveErrors::Make(COMMON_LINE_TAG, HiveErrors::kKeyNodeNotFound);
    return *name;
  };
  if (CompareHiveUpperNames(upper, nameAt(count - 1)) > 0) return count;
  if (count == 1) return 0;
  uint32_t low = 0;
  uint32_t high = count - 1;
  while (low < high) {
    const uint32_t middle = low + (high - low) / 2;
    if (CompareHiveUpperNames(nameAt(middle), upper) < 0)
      low = middle + 1;
    else
      high = middle;
  }
  return low;
}

bool file_reg::InsertIntoIndexList(const HiveSubkeyList& list, uint64_t node, uint32_t position,
                                   SortedSubkeys& sorted) {
  const uint32_t count = list.Count();
  if (count >= 0xFFFF) return false;
  sorted.bytes.assign(4 + 4ull * (count + 1), 0);
  sorted.first = position;
  sorted.rises = false;
  sorted.retagged = false;
  uint8_t* data = sorted.bytes.data();
  PutLE16(data, Hive::kLiSignature);
  PutLE16(data + 2, static_cast<uint16_t>(count + 1));
  uint32_t out = 0;
  for (uint32_t i = 0; i <= count; ++i) {
    if (i == position) PutLE32(data + 4 + 4 * out++, static_cast<uint32_t>(node));
    if (i < count) PutLE32(data + 4 + 4 * out++, list.Entry(i));
  }
  return true;
}

uint64_t file_reg::PlaceSortedList(const HiveSubkeyList* old, const std::vector<uint8_t>& built, uint32_t first,
                                   bool inPlace) {
  const uint64_t bytes = built.size();
  const uint32_t entrySize = SubkeyListEntrySize(GetLE16(built.data()));
  if (inPlace) {
    // Entries from the first changed one on, then the count that takes them
    // in: the cell is new since the last write-back, so no reader sees it yet.
    const uint64_t from = 4 + uint64_t{entrySize} * first;
    if (!store_->WriteCell(old->cell + from, built.data() + from, static_cast<uint32_t>(bytes - from))) return 0;
    if (!store_->WriteCell(old->cell, built.data(), 4)) return 0;
    return old->cell;
  }
  // Half as many entries again as needed, so that adds copy the list only
  // now and then; readers go by the count.
  const uint64_t count = (bytes - 4) / entrySize;
  uint64_t room = bytes + entrySize * (count / 2 + 3);
  if (room > Hive::kCellLimit / 2) room = bytes;
  uint64_t cell = 0;
  uint8_t* data = store_->AllocateCell(static_cast<uint32_t>(room), cell);
  if (data == nullptr) return 0;
  std::memset(data, 0, static_cast<size_t>(room));
  std::memcpy(data, built.data(), static_cast<size_t>(bytes));
  return cell;
}

bool file_reg::SortSubkeys(const HiveSubkeyList* old, const std::u16string& name, uint64_t node,
                           SortedSubkeys& sorted) {
  const uint32_t count = old != nullptr ? old->Count() : 0;
  if (count >= 0xFFFF) return false;
  const uint16_t kind = ListKindFor(store_->GetMinorVersion());
  sorted.bytes.assign(4 + 8ull * (count + 1), 0);
  sorted.first = 0;
  sorted.rises = false;
  uint8_t* data = sorted.bytes.data();
  auto tagOf = [&](const std::u16string& text) { return kind == Hive::kLfSignature ? HiveNameHint(text) : HiveNameHash(text); };
  // Entries taken from a list of the other kind get their hints or hashes
  // anew: a stale hash hides the key from a reader that trusts hashes.
  const bool retag = old != nullptr && old->Signature() != kind;
  sorted.retagged = retag;
  PutLE16(data, kind);
  PutLE16(data + 2, static_cast<uint16_t>(count + 1));
  uint8_t* entries = data + 4;
  const std::u16string* upper = kind == Hive::kLhSignature ? UpperNameOf(node) : nullptr;
  const bool wasRising = old != nullptr && store_->RisingLists().count(old->cell) != 0;
  if (upper != nullptr && count != 0 && !retag && wasRising) {
    // The pass below over a list whose names rise strictly puts the new
    // entry before the first name after it and leaves the rest in order:
    // that place is found by halving instead.
    uint32_t low = 0;
    uint32_t high = count;
    while (low < high) {
      const uint32_t middle = low + (high - low) / 2;
      const std::u16string* at = UpperNameOf(old->Entry(middle));
      if (at == nullptr) break;
      if (CompareHiveUpperNames(*at, *upper) > 0)
        high = middle;
      else
        low = middle + 1;
    }
    if (low == high) {
      std::memcpy(entries, old->bytes.data() + 4, 8ull * low);
      PutLE32(entries + 8 * low, static_cast<uint32_t>(node));
      PutLE32(entries + 8 * low + 4, tagOf(name));
      std::memcpy(entries + 8 * (low + 1), old->bytes.data() + 4 + 8ull * low, 8ull * (count - low));
      sorted.first = low;
      sorted.rises = low == 0 || CompareHiveUpperNames(*UpperNameOf(old->Entry(low - 1)), *upper) < 0;
      return true;
    }
  }
  PutLE32(entries, static_cast<uint32_t>(node));
  PutLE32(entries + 4, tagOf(name));
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* at = entries + 8 * i;
    std::memmove(at + 8, at, 8);
    PutLE32(at, old->Entry(i));
    uint32_t tag = old->Get32(4 + 8 * i + 4);
    if (retag) {
      HiveKeyNode entry;
      tag = ReadKeyNode(*store_, old->Entry(i), entry) ? tagOf(entry.Name()) : 0;
    }
    PutLE32(at + 4, tag);
    bool after = false;
    const uint32_t hintA = GetLE32(at + 4);
    const uint32_t hintB = GetLE32(at + 12);
    const uint32_t m = std::min(HintLength(hintA), HintLength(hintB));
    bool decided = false;
    if (kind == Hive::kLfSignature && m > 0) {
      for (uint32_t k = 0; k < m; ++k) {
        const uint8_t a = static_cast<uint8_t>((hintA >> (8 * k)) & 0xDF);
        const uint8_t b = static_cast<uint8_t>((hintB >> (8 * k)) & 0xDF);
        if (a != b) {
          after = a > b;
          decided = true;
          break;
        }
      }
    }
    if (!decided) {
      bool readable = false;
      after = CompareKeyNames(GetLE32(at), GetLE32(at + 8), readable) > 0 && readable;
    }
    if (after) {
      uint8_t swap[8];
      std::memcpy(swap, at, 8);
      std::memcpy(at, at + 8, 8);
      std::memcpy(at + 8, swap, 8);
    }
  }
  if (upper != nullptr) {
    bool rises = true;
    for (uint32_t i = 0; rises && i < count; ++i) {
      const std::u16string* a = UpperNameOf(GetLE32(entries + 8 * i));
      const std::u16string* b = a == nullptr ? nullptr : UpperNameOf(GetLE32(entries + 8 * i + 8));
      rises = b != nullptr && CompareHiveUpperNames(*a, *b) < 0;
    }
    sorted.rises = rises;
  }
  return true;
}

bool file_reg::PlaceSubkeys(const HiveSubkeyList* old, const SortedSubkeys& sorted, std::vector<uint32_t>& cells,
                            bool& inPlace) {
  inPlace = false;
  cells.clear();
  auto& rising = store_->RisingLists();
  const uint16_t kind = GetLE16(sorted.bytes.data());
  const uint32_t count = GetLE16(sorted.bytes.data() + 2);
  const uint32_t entrySize = SubkeyListEntrySize(kind);
  // An lf leaf under an index keeps to kLfListLimit entries by splitting.
  const uint32_t longest = kind == Hive::kLfSignature ? Hive::kLfListLimit : kLeafEntriesAtMost;
  if (count > longest) {
    // Past this length the list goes into leaves of half as many under an
    // ri index, so that an add writes one short leaf, not the whole list.
    const uint32_t leaves = (count + longest / 2 - 1) / (longest / 2);
    uint32_t from = 0;
    for (uint32_t i = 0; i < leaves; ++i) {
      const uint32_t to = static_cast<uint32_t>(uint64_t{count} * (i + 1) / leaves);
      std::vector<uint8_t> leaf(4 + uint64_t{entrySize} * (to - from));
      PutLE16(leaf.data(), kind);
      PutLE16(leaf.data() + 2, static_cast<uint16_t>(to - from));
      std::memcpy(leaf.data() + 4, sorted.bytes.data() + 4 + uint64_t{entrySize} * from,
                  uint64_t{entrySize} * (to - from));
      const uint64_t cell = PlaceSortedList(nullptr, leaf, 0, false);
      if (cell == 0) return false;
      if (sorted.rises) rising.insert(cell);
      cells.push_back(static_cast<uint32_t>(cell));
      from = to;
    }
    return true;
  }
  // A list of the same kind made since the last write-back with room for one
  // more entry takes it where it lies.
  inPlace = old != nullptr && old->Count() != 0 && !sorted.retagged && store_->IsNewCell(old->cell) &&
            ReadCellLength(*store_, old->cell) >= sorted.bytes.size() + 4;
  if (inPlace) rising.erase(old->cell);
  const uint64_t cell = PlaceSortedList(old, sorted.bytes, sorted.first, inPlace);
  if (cell == 0) return false;
  if (sorted.rises) rising.insert(cell);
  cells.push_back(static_cast<uint32_t>(cell));
  return true;
}

const std::u16string* file_reg::LastNameOf(uint32_t leaf) {
  uint16_t signature = 0;
  uint32_t count = 0;
  if (!ReadSubkeyListHead(*store_, leaf, signature, count, true) || count == 0) return nullptr;
  uint8_t entry[4];
  const uint32_t size = signature == Hive::kLiSignature ? 4 : 8;
  if (!store_->ReadCell(leaf + 4ull + uint64_t{size} * (count - 1), entry, sizeof entry)) return nullptr;
  return UpperNameOf(GetLE32(entry));
}

bool file_reg::LastNamesRise(const std::vector<uint32_t>& leaves) {
  const std::u16string* before = nullptr;
  for (const uint32_t leaf : leaves) {
    const std::u16string* last = LastNameOf(leaf);
    if (last == nullptr || (before != nullptr && CompareHiveUpperNames(*before, *last) >= 0)) return false;
    before = last;
  }
  return true;
}

bool file_reg::LastNamesRiseAround(const HiveSubkeyList& ri, uint32_t at, const std::vector<uint32_t>& cells) {
  std::vector<uint32_t> leaves;
  if (at > 0) leaves.push_back(ri.Entry(at - 1));
  leaves.insert(leaves.end(), cells.begin(), cells.end());
  if (at + 1 < ri.Count()) leaves.push_back(ri.Entry(at + 1));
  return LastNamesRise(leaves);
}

uint64_t file_reg::MakeIndexList(const std::vector<uint32_t>& leaves, bool leavesRise) {
  if (leaves.empty() || leaves.size() > 0xFFFF) return 0;
  uint64_t cell = 0;
  uint8_t* data = store_->AllocateCell(static_cast<uint32_t>(4 + 4 * leaves.size()), cell);
  if (data == nullptr) return 0;
  PutLE16(data, Hive::kRiSignature);
  PutLE16(data + 2, static_cast<uint16_t>(leaves.size()));
  for (size_t i = 0; i < leaves.size(); ++i) PutLE32(data + 4 + 4 * i, leaves[i]);
  // Only an index whose leaves' last names rise lets the leaf for a name be
  // found by halving with the same answer as the walk over every leaf.
  if (leavesRise || LastNamesRise(leaves)) store_->RisingIndexes().insert(cell);
  return cell;
}

bool file_reg::FinishSubKeyEntry(HiveKeyNode& self, const std::u16string& name) {
  self.Set32(Hive::kKeySubkeyCount, self.Get32(Hive::kKeySubkeyCount) + 1);
  RaiseTo(self, Hive::kKeyMaxSubkeyName, static_cast<uint32_t>(2 * name.size()));
  return WriteNode(*store_, self);
}

bool file_reg::AddToRiList(HiveKeyNode& self, const HiveSubkeyList& ri, const std::u16string& name, uint64_t node) {
  const uint32_t count = ri.Count();
  if (count == 0) return false;
  auto& indexes = store_->RisingIndexes();
  const bool wasRising = indexes.count(ri.cell) != 0;
  uint32_t chosen = count;
  uint32_t position = 0;
  HiveSubkeyList leaf;
  bool halved = false;
  if (wasRising) {
    // The first leaf whose last name is not below the new one, as the walk
    // below finds it, by halving.
    const std::u16string upper = HiveUpperName(name);
    uint32_t low = 0;
    uint32_t high = count;
    bool readable = true;
    while (readable && low < high) {
      const uint32_t middle = low + (high - low) / 2;
      const std::u16string* last = LastNameOf(ri.Entry(middle));
      readable = last != nullptr;
      if (!readable) break;
      if (CompareHiveUpperNames(upper, *last) > 0)
        low = middle + 1;
      else
        high = middle;
    }
    if (readable) {
      chosen = low == count ? count - 1 : low;
      halved = ReadSubkeyList(*store_, ri.Entry(chosen), leaf, true);
      if (halved) position = low == count ? leaf.Count() : FindInsertPosition(leaf, name);
    }
  }
  if (!halved) {
    chosen = count;
    for (uint32_t i = 0; i < count; ++i) {
      // An index whose entry lies outside the hive has no list to take the
      // key: the add fails rather than answer for a key no list holds.
      if (ri.Entry(i) > Hive::kCellLimit) return false;
      if (!ReadSubkeyList(*store_, ri.Entry(i), leaf, true)) return false;
      position = FindInsertPosition(leaf, name);
      if (position != leaf.Count()) {
        chosen = i;
        break;
      }
    }
    if (chosen == count) {
      chosen = count - 1;
      position = leaf.Count();
    }
  }
  std::vector<uint32_t> cells;
  bool inPlace = false;
  bool leafRises = false;
  {
    // An li leaf keeps its kind: it takes the entry at its place by name.
    SortedSubkeys sorted;
    const bool sortedOk = leaf.Signature() == Hive::kLiSignature ? InsertIntoIndexList(leaf, node, position, sorted)
                                                                 : SortSubkeys(&leaf, name, node, sorted);
    if (!sortedOk || !PlaceSubkeys(&leaf, sorted, cells, inPlace)) return false;
    // Only lh lists are known to rise within; of the others, what the
    // index's halving needs is asked of the changed leaves' last names.
    leafRises = GetLE16(sorted.bytes.data()) == Hive::kLhSignature
                    ? sorted.rises
                    : wasRising && LastNamesRiseAround(ri, chosen, cells);
    if (!inPlace) store_->FreeCell(leaf.cell);
  }
  // A leaf that took the entry where it lies leaves the index as it is.
  if (inPlace) {
    if (wasRising && !leafRises) indexes.erase(ri.cell);
    return FinishSubKeyEntry(self, name);
  }
  const bool keepsRising = wasRising && leafRises;
  if (cells.size() == 1 && store_->IsNewCell(ri.cell)) {
    // An index made since the last write-back is read by nothing on disk:
    // its one changed entry is written where it lies.
    uint8_t entry[4];
    PutLE32(entry, cells.front());
    if (!store_->WriteCell(ri.cell + 4 + 4ull * chosen, entry, sizeof entry)) return false;
    if (!keepsRising) {
      indexes.erase(ri.cell);
      std::vector<uint32_t> leaves;
      for (uint32_t i = 0; i < count; ++i) leaves.push_back(i == chosen ? cells.front() : ri.Entry(i));
      if (LastNamesRise(leaves)) indexes.insert(ri.cell);
    }
    return FinishSubKeyEntry(self, name);
  }
  // Otherwise the index itself is built anew; the key node then switches to it.
  std::vector<uint32_t> leaves;
  leaves.reserve(count + cells.size());
  for (uint32_t i = 0; i < count; ++i) {
    if (i == chosen)
      leaves.insert(leaves.end(), cells.begin(), cells.end());
    else
      leaves.push_back(ri.Entry(i));
  }
  const uint64_t cell = MakeIndexList(leaves, keepsRising);
  if (cell == 0) return false;
  indexes.erase(ri.cell);
  store_->FreeCell(ri.cell);
  self.Set32(Hive::kKeySubkeyList, static_cast<uint32_t>(cell));
  return FinishSubKeyEntry(self, name);
}

bool file_reg::AddSubKeyEntry(const std::u16string& name, uint64_t node) {
  HiveKeyNode self;
  if (!ReadKeyNode(*store_, cell_, self)) return false;
  HiveSubkeyList list;
  const bool hasList = ReadSubkeyList(*store_, self.Get32(Hive::kKeySubkeyList), list, false);
  if (hasList && list.Signature() == Hive::kRiSignature) return AddToRiList(self, list, name, node);
  // A key's own lf list is full at kLfListLimit entries: the add fails and
  // leaves the list and the node as they are. Only leaves under an index
  // grow past it.
  if (hasList && list.Signature() == Hive::kLfSignature && list.Count() >= Hive::kLfListLimit) return false;
  uint64_t replacement = 0;
  SortedSubkeys sorted;
  std::vector<uint32_t> cells;
  bool inPlace = false;
  // A list of the foreign li kind keeps it; the others take the hive's kind.
  const bool sortedOk = hasList && list.Signature() == Hive::kLiSignature
                            ? InsertIntoIndexList(list, node, FindInsertPosition(list, name), sorted)
                            : SortSubkeys(hasList ? &list : nullptr, name, node, sorted);
  if (sortedOk && PlaceSubkeys(hasList ? &list : nullptr, sorted, cells, inPlace))
    replacement = cells.size() == 1 ? cells.front() : MakeIndexList(cells, sorted.rises);
  if (replacement != 0 && hasList && !inPlace) store_->FreeCell(list.cell);
  if (replacement == 0) return false;
  self.Set32(Hive::kKeySubkeyList, static_cast<uint32_t>(replacement));
  return FinishSubKeyEntry(self, name);
}

boost::shared_ptr<file_reg> file_reg::CreateSubKey(const std::u16string& name) {
  HiveKeyNode self;
  if (!ReadKeyNode(*store_, cell_, self)) return boost::shared_ptr<file_reg>();
  const uint32_t oldList = self.Get32(Hive::kKeySubkeyList);
  const uint32_t oldCount = self.Get32(Hive::kKeySubkeyCount);
  const uint64_t node = CreateKeyNode(name);
  if (node == 0 || !AddSubKeyEntry(name, node)) {
    store_->DropSubkeyNameIndex(cell_);
    return boost::shared_ptr<file_reg>();
  }
  NoteSubKeyAdded(oldList, oldCount, name, node);
  return boost::shared_ptr<file_reg>(new file_reg(store_, node));
}

bool file_reg::DeleteKey(const std::u16string& name) {
  HiveKeyNode self;
  HiveSubkeyList list;
  if (cell_ == 0 || !ReadKeyNode(*store_, cell_, self)) return false;
  const uint32_t subkeys = self.Get32(Hive::kKeySubkeyCount);
  if (subkeys == 0 || !ReadSubkeyList(*store_, self.Get32(Hive::kKeySubkeyList), list, false)) return false;
  HiveKeyNode victim;
  if (list.Signature() == Hive::kRiSignature) {
    for (uint32_t i = 0; i < list.Count(); ++i) {
      HiveSubkeyList leaf;
      if (list.Entry(i) > Hive::kCellLimit || !ReadSubkeyList(*store_, list.Entry(i), leaf, true)) continue;
      for (uint32_t j = 0; j < leaf.Count(); ++j) {
        if (!ReadKeyNode(*store_, leaf.Entry(j), victim) || !victim.Matches(name)) continue;
        if (victim.Get32(Hive::kKeySubkeyCount) != 0) return false;
        store_->DropSubkeyNameIndex(cell_);
        return RemoveFromIndexLeaf(self, list, i, leaf, j, victim.cell);
      }
    }
    return false;
  }
  const uint32_t count = std::min(subkeys, list.Count());
  uint32_t found = count;
  // A sibling whose node does not read is no reason to keep this one.
  for (uint32_t i = 0; i < count; ++i) {
    if (ReadKeyNode(*store_, list.Entry(i), victim) && victim.Matches(name)) {
      found = i;
      break;
    }
  }
  if (found == count || victim.Get32(Hive::kKeySubkeyCount) != 0) return false;
  // Positions after the deleted key move: the index is built anew.
  store_->DropSubkeyNameIndex(cell_);
  return RemoveSubKeyEntry(self, list, found, victim.cell);
}

bool file_reg::UnlinkBrokenSubKey(uint32_t index) {
  HiveKeyNode self;
  HiveSubkeyList list;
  if (cell_ == 0 || !ReadKeyNode(*store_, cell_, self)) return false;
  const uint32_t subkeys = self.Get32(Hive::kKeySubkeyCount);
  if (subkeys == 0 || !ReadSubkeyList(*store_, self.Get32(Hive::kKeySubkeyList), list, false)) return false;
  HiveKeyNode node;
  if (list.Signature() == Hive::kRiSignature) {
    // Positions run through the leaves in order, as the walk lists them.
    uint32_t before = 0;
    for (uint32_t i = 0; i < list.Count() && before < subkeys; ++i) {
      HiveSubkeyList leaf;
      if (list.Entry(i) > Hive::kCellLimit || !ReadSubkeyList(*store_, list.Entry(i), leaf, true)) continue;
      if (index < before + leaf.Count()) {
        if (ReadKeyNode(*store_, leaf.Entry(index - before), node)) return false;
        store_->DropSubkeyNameIndex(cell_);
        return RemoveFromIndexLeaf(self, list, i, leaf, index - before, 0);
      }
      before += leaf.Count();
    }
    return false;
  }
  if (index >= std::min(subkeys, list.Count())) return false;
  if (ReadKeyNode(*store_, list.Entry(index), node)) return false;
  // Nothing of what the entry points at can be trusted, so none of it is
  // freed: the cells stay allocated and unreachable.
  store_->DropSubkeyNameIndex(cell_);
  return RemoveSubKeyEntry(self, list, index, 0);
}

uint64_t file_reg::ListWithout(const HiveSubkeyList& list, uint32_t index) {
  const uint32_t size = list.EntrySize();
  const uint32_t remaining = list.Count() - 1;
  uint64_t cell = 0;
  uint8_t* data = store_->AllocateCell(4 + size * remaining, cell);
  if (data == nullptr) return 0;
  PutLE16(data, list.Signature());
  PutLE16(data + 2, static_cast<uint16_t>(remaining));
  const uint8_t* entries = list.bytes.data() + 4;
  std::memcpy(data + 4, entries, static_cast<size_t>(size) * index);
  std::memcpy(data + 4 + size * index, entries + size * (index + 1), static_cast<size_t>(size) * (remaining - index));
  return cell;
}

bool file_reg::RemoveFromIndexLeaf(HiveKeyNode& self, const HiveSubkeyList& ri, uint32_t leafAt,
                                   const HiveSubkeyList& leaf, uint32_t index, uint64_t victim) {
  // The shorter leaf and the index naming it go into cells of their own; a
  // leaf left empty leaves the index, and an index left empty the key.
  const uint32_t subkeys = self.Get32(Hive::kKeySubkeyCount);
  uint32_t shorter = 0;
  if (leaf.Count() > 1) {
    shorter = static_cast<uint32_t>(ListWithout(leaf, index));
    if (shorter == 0) return false;
  }
  std::vector<uint32_t> leaves;
  for (uint32_t i = 0; i < ri.Count(); ++i) {
    if (i != leafAt)
      leaves.push_back(ri.Entry(i));
    else if (shorter != 0)
      leaves.push_back(shorter);
  }
  uint64_t list = Hive::kNoCell;
  if (!leaves.empty()) {
    list = MakeIndexList(leaves, false);
    if (list == 0) return false;
  }
  self.Set32(Hive::kKeySubkeyList, static_cast<uint32_t>(list));
  self.Set32(Hive::kKeySubkeyCount, subkeys - 1);
  if (!WriteNode(*store_, self)) return false;
  store_->RisingIndexes().erase(ri.cell);
  store_->FreeCell(leaf.cell);
  store_->FreeCell(ri.cell);
  if (victim != 0) {
    store_->DropValueNameIndex(victim);
    store_->FreeCell(victim);
  }
  return true;
}

bool file_reg::RemoveSubKeyEntry(HiveKeyNode& self, const HiveSubkeyList& list, uint32_t index, uint64_t victim) {
  // The shorter list goes into a cell of its own, so the key node switches
  // from the old list to the new one in one write.
  const uint32_t subkeys = self.Get32(Hive::kKeySubkeyCount);
  const uint64_t cell = ListWithout(list, index);
  if (cell == 0) return false;
  self.Set32(Hive::kKeySubkeyList, static_cast<uint32_t>(cell));
  self.Set32(Hive::kKeySubkeyCount, subkeys - 1);
  if (!WriteNode(*store_, self)) return false;
  store_->FreeCell(list.cell);
  if (victim != 0) {
    store_->DropValueNameIndex(victim);
    store_->FreeCell(victim);
  }
  return true;
}

bool file_reg::UpdateValue(const std::u16string& name, const void* data, uint32_t size, uint32_t type) {
  HiveValueNode value;
  if (!ReadValueNode(*store_, FindValue(name), value)) return false;
  // A value of another type takes the new type: two values of one name
  // would leave the new one unreachable.
  value.Set32(Hive::kValueType, type);
  uint64_t oldData = value.Inline() || value.DataSize() == 0 ? 0 : value.Get32(Hive::kValueData);
  if (size > 4) {
    // New data always goes into a new cell: the node switches to it in one
    // write, and the old data stays whole until then.
    uint64_t cell = 0;
    uint8_t* target = store_->AllocateCell(size, cell);
    if (target == nullptr) return false;
    std::memcpy(target, data, size);
    value.Set32(Hive::kValueDataSize, size);
    value.Set32(Hive::kValueData, static_cast<uint32_t>(cell));
  } else {
    value.Set32(Hive::kValueDataSize, size | Hive::kInlineData);
    value.Set32(Hive::kValueData, 0);
    if (size != 0) std::memcpy(value.bytes.data() + Hive::kValueData, data, size);
    // A data cell the old data had stays allocated once the data goes inline.
    oldData = 0;
  }
  if (!WriteNode(*store_, value)) return false;
  if (IsFollowable(oldData)) store_->FreeCell(oldData);
  return true;
}

bool file_reg::AddValueToList(uint64_t valueNode, const std::u16string& name, uint32_t size, bool narrow) {
  HiveKeyNode self;
  if (!ReadKeyNode(*store_, cell_, self)) return false;
  uint32_t count = self.Get32(Hive::kKeyValueCount);
  uint64_t oldList = self.Get32(Hive::kKeyValueList);
  if (count == 0 && oldList != Hive::kNoCell) {
    TraceA(4, HiveErrors::kTraceComponent, 0, "Keynode with invalid value list found.");
    oldList = Hive::kNoCell;
  }
  const uint64_t bytes = 4ull * (static_cast<uint64_t>(count) + 1);
  if (bytes > Hive::kCellLimit / 2) return false;
  const uint32_t oldLength = count == 0 ? 0 : ReadCellLength(*store_, oldList);
  if (count != 0 && (!IsFollowable(oldList) || oldLength < bytes)) return false;
  uint64_t cell = oldList;
  uint8_t entry[4];
  PutLE32(entry, static_cast<uint32_t>(valueNode));
  // A list made since the open has room to spare: the entry goes after the
  // last one, which lands before the count that takes it in.
  const bool inPlace = count != 0 && oldLength >= bytes + 4 && store_->IsNewCell(oldList);
  if (inPlace) {
    if (!store_->WriteCell(oldList + 4ull * count, entry, sizeof entry)) return false;
  } else {
    // Half as many entries again as needed, so that adds copy the list only
    // now and then.
    uint64_t room = bytes + 4ull * (count / 2 + 3);
    if (room > Hive::kCellLimit / 2) room = bytes;
    uint8_t* data = store_->AllocateCell(static_cast<uint32_t>(room), cell);
    if (data == nullptr) return false;
    std::memset(data, 0, static_cast<size_t>(room));
    if (count != 0) {
      if (!store_->ReadCell(oldList, data, 4 * count)) return false;
    }
    std::memcpy(data + 4 * count, entry, sizeof entry);
  }
  self.Set32(Hive::kKeyValueList, static_cast<uint32_t>(cell));
  self.Set32(Hive::kKeyValueCount, count + 1);
  RaiseTo(self, Hive::kKeyMaxValueName, static_cast<uint32_t>(2 * name.size()));
  RaiseTo(self, Hive::kKeyMaxValueData, size);
  if (!WriteNode(*store_, self)) {
    store_->DropValueNameIndex(cell_);
    return false;
  }
  if (count != 0 && !inPlace) store_->FreeCell(oldList);
  NoteValueAdded(static_cast<uint32_t>(oldList), count, static_cast<uint32_t>(cell), name, narrow);
  return true;
}

bool file_reg::CreateValue(const std::u16string& name, const void* data, uint32_t size, uint32_t type) {
  if (cell_ == 0) return false;
  bool narrow = false;
  const std::vector<uint8_t> stored = EncodeHiveName(name, narrow);
  // The empty name (the key's default value) is found only in the UTF-16
  // form; in the 8-bit form every later set would add another one.
  if (name.empty()) narrow = false;
  if (stored.size() > 0xFFFF) return false;
  const uint32_t nameLength = static_cast<uint32_t>(stored.size());
  uint64_t cell = 0;
  uint8_t* node = store_->AllocateCell(nameLength + (narrow ? 25 : 26), cell);
  if (node == nullptr) return false;
  std::memset(node, 0, nameLength + (narrow ? 25 : 26));
  PutLE16(node, Hive::kValueSignature);
  PutLE16(node + Hive::kValueNameLength, static_cast<uint16_t>(nameLength));
  PutLE32(node + Hive::kValueType, type);
  PutLE16(node + Hive::kValueFlags, narrow ? Hive::kValueNarrowName : 0);
  if (!stored.empty()) std::memcpy(node + Hive::kValueFixedSize, stored.data(), stored.size());
  if (size > 4) {
    uint64_t dataCell = 0;
    uint8_t* target = store_->AllocateCell(size, dataCell);
    if (target == nullptr) return false;
    std::memcpy(target, data, size);
    PutLE32(node + Hive::kValueDataSize, size);
    PutLE32(node + Hive::kValueData, static_cast<uint32_t>(dataCell));
  } else {
    PutLE32(node + Hive::kValueDataSize, size | Hive::kInlineData);
    if (size != 0) std::memcpy(node + Hive::kValueData, data, size);
  }
  return AddValueToList(cell, name, size, narrow);
}

bool file_reg::SetValue(const std::u16string& name, const void* data, uint32_t size, uint32_t type) {
  if (size != 0 && data == nullptr) return false;
  if (UpdateValue(name, data, size, type)) return true;
  return CreateValue(name, data, size, type);
}

bool file_reg::SetBinaryValue(const std::u16string& name, const void* data, uint32_t size) {
  return SetValue(name, data, size, kRegBinary);
}

bool file_reg::SetStringValue(const std::u16string& name, const std::u16string& text, bool expandable) {
  std::vector<uint8_t> bytes(2 * text.size() + 2, 0);
  for (size_t i = 0; i < text.size(); ++i) PutLE16(&bytes[2 * i], text[i]);
  return SetValue(name, bytes.data(), static_cast<uint32_t>(bytes.size()), expandable ? kRegExpandSz : kRegSz);
}

bool file_reg::SetDWordValue(const std::u16string& name, uint32_t value) {
  uint8_t bytes[4];
  PutLE32(bytes, value);
  return SetValue(name, bytes, sizeof bytes, kRegDword);
}

bool file_reg::DeleteValue(const std::u16string& name) {
  HiveKeyNode self;
  if (cell_ == 0) return false;
  const uint64_t value = FindValue(name);
  // Positions after the deleted value move: the index is built anew.
  store_->DropValueNameIndex(cell_);
  if (value == 0 || !ReadKeyNode(*store_, cell_, self)) return false;
  const uint32_t count = self.Get32(Hive::kKeyValueCount);
  const uint64_t list = self.Get32(Hive::kKeyValueList);
  if (count == 0 || !IsFollowable(list) || ReadCellLength(*store_, list) < 4ull * count + 4) return false;
  std::vector<uint8_t> entries(4 * static_cast<size_t>(count));
  if (!store_->ReadCell(list, entries.data(), static_cast<uint32_t>(entries.size()))) return false;
  uint32_t found = count;
  for (uint32_t i = 0; i < count; ++i)
    if (found == count && GetLE32(&entries[4 * i]) == value) found = i;
  if (found == count) return false;
  entries.erase(entries.begin() + 4 * found, entries.begin() + 4 * found + 4);
  // The shorter list goes into a new cell, as for subkeys; a key left
  // without values has no list, so that the next value is not taken for a
  // damaged list.
  uint64_t cell = Hive::kNoCell;
  if (!entries.empty()) {
    uint8_t* data = store_->AllocateCell(static_cast<uint32_t>(entries.size()), cell);
    if (data == nullptr) return false;
    std::memcpy(data, entries.data(), entries.size());
  }
  self.Set32(Hive::kKeyValueList, static_cast<uint32_t>(cell));
  self.Set32(Hive::kKeyValueCount, count - 1);
  if (!WriteNode(*store_, self)) return false;
  store_->FreeCell(list);
  store_->FreeCell(value);
  return true;
}

}  // namespace Common
