#pragma once
// An NTFS index: a B-tree whose top node is the index-root attribute and
// whose other nodes are "INDX" buffers of the index-allocation attribute.
// Every step is checked against the node it lies in, and no walk enters a
// node twice, so a hostile index ends in 0x4000D rather than a loop or a
// read outside its bytes.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/endian.h"
#include "fsdrivers/ntfs/attribute.h"

namespace ntfs {

class ClusterSource;
class FileRecord;
class Mft;
class UpcaseTable;

constexpr uint32_t kIndexRootMinimum = 48;
constexpr uint32_t kEntryHeader = 16;
constexpr uint16_t kEntryHasChild = 1;
constexpr uint16_t kEntryEnd = 2;
constexpr uint64_t kRootVcn = ~0ull;

// A place in an index: the node (its VCN, the root's all ones), its node
// header and one entry of it. No entry: no position.
struct IndexPosition {
  uint64_t vcn = 0;
  const uint8_t* header = nullptr;
  const uint8_t* entry = nullptr;
  bool Empty() const noexcept { return entry == nullptr; }
};

inline uint16_t EntryLength(const uint8_t* e) { return Common::GetLE16(e + 8); }
inline uint16_t EntryKeyLength(const uint8_t* e) { return Common::GetLE16(e + 10); }
inline uint16_t EntryFlags(const uint8_t* e) { return Common::GetLE16(e + 12); }
inline bool IsEndEntry(const uint8_t* e) { return (EntryFlags(e) & kEntryEnd) != 0; }
inline const uint8_t* EntryKey(const uint8_t* e) { return e + kEntryHeader; }

class IndexCursor;

// The node I/O and the walks; the key order is the instance's.
class IndexBase {
 public:
  // Reads the root `name` of `record`; it must carry `collation`.
  IndexBase(FileRecord& record, Mft& mft, const std::u16string& name, uint32_t collation);
  virtual ~IndexBase() = default;
  IndexBase(const IndexBase&) = delete;
  IndexBase& operator=(const IndexBase&) = delete;

  // The root's first entry.
  IndexPosition RootPosition() const;
  // The first entry of the entry's child node, or none; the child must
  // not be on `entered` (the nodes of the walk so far), and joins it.
  IndexPosition ChildOf(const IndexPosition& p, std::set<uint64_t>& entered);
  // The entry after a non-end entry in its node, checked.
  IndexPosition NextInNode(const IndexPosition& p) const;
  // Checks one entry where it lies (0x4000D).
  void CheckEntry(const uint8_t* header, const uint8_t* entry, uint64_t vcn) const;
  // The key's own checks of the instance.
  virtual void CheckKey(const uint8_t* key, uint32_t length) const = 0;
  // Sign of (search key - entry key).
  virtual int Compare(const uint8_t* key, uint32_t length, const uint8_t* entryKey, uint32_t entryLength) const = 0;

  // A cursor on the entry whose key equals `key`, or null.
  std::unique_ptr<IndexCursor> Find(const uint8_t* key, uint32_t length);
  // A cursor on the first entry whose key is not below `key`, or null.
  std::unique_ptr<IndexCursor> FindLowerBound(const uint8_t* key, uint32_t length);
  // The largest key of the index; empty when it holds none.
  std::vector<uint8_t> LastKey();
  // Replaces the key of the entry at `p` by one of the same length, on
  // disk at once: the root through its record, a buffer in place.
  void RewriteKey(const IndexPosition& p, const uint8_t* key, uint32_t length);
  // The same, the entry naming the file `reference` from then on.
  void RewriteEntry(const IndexPosition& p, uint64_t reference, const uint8_t* key, uint32_t length);
  uint32_t BufferSize() const noexcept { return bufferSize_; }
  size_t CachedNodes() const noexcept { return nodes_.size(); }

 private:
  const uint8_t* ReadNode(uint64_t vcn);
  static void CheckNodeHeader(const uint8_t* header, uint32_t available);

  FileRecord& record_;
  Mft& mft_;
  ClusterSource& volume_;
  std::u16string name_;
  std::vector<uint8_t> root_;
  uint32_t bufferSize_ = 0;
  uint32_t clustersPerBuffer_ = 0;
  bool allocationLooked_ = false;
  std::unique_ptr<AttributeValue> allocation_;
  std::map<uint64_t, std::vector<uint8_t>> nodes_;
};

// A position with the entries it was reached through (nearest last) and
// the nodes entered on the way.
class IndexCursor {
 public:
  explicit IndexCursor(IndexBase& index) : index_(index) {}
  // The next entry in key order; false (and no position) at the end. A
  // cursor without a position starts at the first entry.
  bool Advance();
  const IndexPosition& Position() const noexcept { return position_; }
  const uint8_t* Entry() const noexcept { return position_.entry; }

 private:
  friend class IndexBase;
  void Descend();
  bool SettleOnEntry();

  IndexBase& index_;
  IndexPosition position_;
  std::vector<IndexPosition> path_;
  std::set<uint64_t> entered_;
};

// One index instance: its collation and key order.
template <class Order>
class Index : public IndexBase {
 public:
  template <class... Args>
  Index(FileRecord& record, Mft& mft, const std::u16string& name, Args&&... args)
      : IndexBase(record, mft, name, Order::kCollation), order_(std::forward<Args>(args)...) {}
  void CheckKey(const uint8_t* key, uint32_t length) const override { order_.CheckKey(key, length); }
  int Compare(const uint8_t* key, uint32_t length, const uint8_t* entryKey, uint32_t entryLength) const override {
    return order_.Compare(key, length, entryKey, entryLength);
  }

 private:
  Order order_;
};

// The file-name key: a $FILE_NAME value, ordered by its name through the
// volume's upcase table.
class FileNameOrder {
 public:
  static constexpr uint32_t kCollation = 1;
  static constexpr uint32_t kNameAt = 66;
  explicit FileNameOrder(const UpcaseTable& upcase) : upcase_(upcase) {}
  void CheckKey(const uint8_t* key, uint32_t length) const;
  int Compare(const uint8_t* key, uint32_t length, const uint8_t* entryKey, uint32_t entryLength) const;

 private:
  const UpcaseTable& upcase_;
};

using FileNameIndex = Index<FileNameOrder>;

// The "$SII" key of $Secure: one u32 security id.
class SecurityIdOrder {
 public:
  static constexpr uint32_t kCollation = 16;
  void CheckKey(const uint8_t* key, uint32_t length) const;
  int Compare(const uint8_t* key, uint32_t length, const uint8_t* entryKey, uint32_t entryLength) const;
};

using SecurityIdIndex = Index<SecurityIdOrder>;

// The "$SDH" key of $Secure: the descriptor's hash, then its id.
class SecurityHashOrder {
 public:
  static constexpr uint32_t kCollation = 18;
  void CheckKey(const uint8_t* key, uint32_t length) const;
  int Compare(const uint8_t* key, uint32_t length, const uint8_t* entryKey, uint32_t entryLength) const;
};

using SecurityHashIndex = Index<SecurityHashOrder>;

// Keys of whole little-endian u32 words compared in order, the first
// most significant ("$O" and "$R" of $Extend).
class WordsOrder {
 public:
  static constexpr uint32_t kCollation = 19;
  void CheckKey(const uint8_t* key, uint32_t length) const;
  int Compare(const uint8_t* key, uint32_t length, const uint8_t* entryKey, uint32_t entryLength) const;
};

using WordsIndex = Index<WordsOrder>;

// The record holding the index root `name` of file `base`: the base
// record, or the extension record its attribute list names.
uint64_t IndexRootRecord(Mft& mft, uint64_t base, const std::u16string& name);

// The fields of a $FILE_NAME key.
inline uint64_t KeyParent(const uint8_t* k) { return Common::GetLE64(k); }
inline uint64_t KeyTime(const uint8_t* k, int i) { return Common::GetLE64(k + 8 + 8 * i); }
inline uint64_t KeyAllocatedSize(const uint8_t* k) { return Common::GetLE64(k + 40); }
inline uint64_t KeyDataSize(const uint8_t* k) { return Common::GetLE64(k + 48); }
inline uint32_t KeyAttributes(const uint8_t* k) { return Common::GetLE32(k + 56); }
inline uint32_t KeyReparseTag(const uint8_t* k) { return Common::GetLE32(k + 60); }
inline uint8_t KeyNameLength(const uint8_t* k) { return k[64]; }
inline uint8_t KeyNamespace(const uint8_t* k) { return k[65]; }
std::u16string KeyName(const uint8_t* key);
// A search key for `name` (its length kept modulo 256).
std::vector<uint8_t> MakeFileNameKey(const std::u16string& name);

}  // namespace ntfs
