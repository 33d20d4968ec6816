/*
 * Turns security descriptors into ids and back. A lookup by id goes through $SII to a 20-byte head
 * giving position and length in $SDS, and the head stored there must match it byte for byte.
 * Storing hashes the descriptor, compares it with the $SDH entries of that hash, and without a
 * match appends two copies to the stream before adding an entry to both indexes. Open rebuilds the
 * record view and the indexes after an append, so streams and cursors taken earlier must not be
 * used past one.
 */
#include "fsdrivers/ntfs/ntfs_security_store.h"

#include <cstring>

#include "common/endian.h"
#include "common/line_tag.h"
#include "fsdrivers/ntfs/attribute_writer.h"
#include "fsdrivers/ntfs/file_record.h"
#include "fsdrivers/ntfs/mft.h"
#include "fsdrivers/ntfs/ntfs_driver.h"
#include "fsdrivers/ntfs/ntfs_errors.h"
#include "fsdrivers/ntfs/ntfs_index_edit.h"

namespace ntfs {

namespace {

using Common::GetLE16;
using Common::GetLE32;
using Common::GetLE64;
using Common::PutLE16;
using Common::PutLE32;
using Common::PutLE64;

constexpr uint64_t kSecureRecord = 9;
constexpr uint32_t kIdEntryBytes = 40;
constexpr uint32_t kHashEntryBytes = 48;

// The 20-byte head of an entry: hash, id, position, length.
std::vector<uint8_t> Head(uint32_t hash, uint32_t id, uint64_t position, uint32_t length) {
  std::vector<uint8_t> h(kSecurityHeadBytes);
  PutLE32(h.data(), hash);
  PutLE32(h.data() + 4, id);
  PutLE64(h.data() + 8, position);
  PutLE32(h.data() + 16, length);
  return h;
}

// The entry starts zeroed, so what lies past the head stays zero: with dataAt 24 and a 20-byte
// head, the last 4 bytes of a 48-byte $SDH entry.
std::vector<uint8_t> IndexEntry(uint32_t entryBytes, uint16_t dataAt, const uint8_t* key, uint16_t keyBytes,
                                const std::vector<uint8_t>& head) {
  std::vector<uint8_t> e(entryBytes, 0);
  PutLE16(e.data(), dataAt);
  PutLE16(e.data() + 2, kSecurityHeadBytes);
  PutLE16(e.data() + 8, static_cast<uint16_t>(entryBytes));
  PutLE16(e.data() + 10, keyBytes);
  std::memcpy(e.data() + kEntryHeader, key, keyBytes);
  std::memcpy(e.data() + dataAt, head.data(), head.size());
  return e;
}

// The head an index entry carries, checked to lie inside the entry.
const uint8_t* EntryHead(const uint8_t* entry) {
  const uint32_t at = GetLE16(entry), length = GetLE16(entry + 2);
  if (length < kSecurityHeadBytes || at < kEntryHeader || at + kSecurityHeadBytes > EntryLength(entry))
    NTFS_CORRUPTED();
  return entry + at;
}

// Takes 8 bytes plus 4 for each part: {32, 544} gives 16 bytes, {18} gives 12. The fixed offsets
// in DefaultSecurityDescriptor depend on these sizes.
void AppendSid(std::vector<uint8_t>& out, const std::vector<uint32_t>& parts) {
  out.push_back(1);
  out.push_back(static_cast<uint8_t>(parts.size()));
  const uint8_t authority[6] = {0, 0, 0, 0, 0, 5};
  out.insert(out.end(), authority, authority + 6);
  for (uint32_t p : parts) {
    uint8_t b[4];
    PutLE32(b, p);
    out.insert(out.end(), b, b + 4);
  }
}

void AppendAllowed(std::vector<uint8_t>& out, const std::vector<uint32_t>& sid) {
  std::vector<uint8_t> s;
  AppendSid(s, sid);
  const size_t at = out.size();
  out.resize(at + 8);
  out[at] = 0;  // access allowed
  out[at + 1] = 0;
  PutLE16(&out[at + 2], static_cast<uint16_t>(8 + s.size()));
  PutLE32(&out[at + 4], 0x001F01FF);
  out.insert(out.end(), s.begin(), s.end());
}

}  // namespace

namespace {

constexpr uint16_t kSelfRelative = 0x8000;
constexpr uint16_t kDaclPresent = 0x0004;
constexpr uint16_t kSaclPresent = 0x0010;

// A SID at `at`: revision 1, at most 15 sub-authorities, all inside.
bool SidFits(const uint8_t* d, uint32_t length, uint32_t at) noexcept {
  // at > length is ruled out before length - at, which would wrap otherwise, and the count is read
  // only once 8 bytes are known to be there.
  if (at < kSecurityHeadBytes || at > length || length - at < 8) return false;
  return d[at] == 1 && d[at + 1] <= 15 && length - at >= 8u + 4u * d[at + 1];
}

// An ACL at `at`: revision 2 or 4, its size inside, every ACE inside it.
bool AclFits(const uint8_t* d, uint32_t length, uint32_t at) noexcept {
  if (at < kSecurityHeadBytes || at > length || length - at < 8) return false;
  const uint32_t size = GetLE16(d + at + 2);
  if ((d[at] != 2 && d[at] != 4) || size < 8 || size > length - at) return false;
  uint32_t ace = 8;
  for (uint32_t i = 0, count = GetLE16(d + at + 4); i < count; ++i) {
    // ace never passes size, so size - ace cannot wrap. The 4-byte minimum below also makes every
    // step move forward.
    if (size - ace < 4) return false;
    const uint32_t aceSize = GetLE16(d + at + ace + 2);
    if (aceSize < 4 || aceSize > size - ace) return false;
    ace += aceSize;
  }
  return true;
}

}  // namespace

bool IsSelfRelativeDescriptor(const uint8_t* d, uint32_t length) noexcept {
  if (!d || length < kSecurityHeadBytes || d[0] != 1) return false;
  const uint16_t control = GetLE16(d + 2);
  if (!(control & kSelfRelative)) return false;
  // An offset of 0 means the part is absent and passes. The two lists are looked at only when
  // their control bit is set.
  const uint32_t owner = GetLE32(d + 4), group = GetLE32(d + 8), sacl = GetLE32(d + 12), dacl = GetLE32(d + 16);
  if (owner && !SidFits(d, length, owner)) return false;
  if (group && !SidFits(d, length, group)) return false;
  if ((control & kSaclPresent) && sacl && !AclFits(d, length, sacl)) return false;
  if ((control & kDaclPresent) && dacl && !AclFits(d, length, dacl)) return false;
  return true;
}

// Up to three trailing bytes stay out: 22 bytes give five words and leave two unhashed. Unequal
// descriptors can share a hash, so FindOrAddDescriptor compares the bytes as well.
uint32_t SecurityDescriptorHash(const uint8_t* d, uint32_t length) noexcept {
  uint32_t hash = 0;
  for (uint32_t i = 0; i + 4 <= length; i += 4) hash = ((hash << 3) | (hash >> 29)) + GetLE32(d + i);
  return hash;
}

// The offsets follow from the parts: owner at 20 with 16 bytes, group at 36 with 12, access list
// at 48. The list takes 8 + 20 + 24 = 52 bytes, 100 in all. Changing either SID means changing the
// offsets too.
std::vector<uint8_t> DefaultSecurityDescriptor() {
  const std::vector<uint32_t> administrators{32, 544}, system{18};
  std::vector<uint8_t> d(20, 0);
  d[0] = 1;
  PutLE16(d.data() + 2, 0x8004);
  PutLE32(d.data() + 4, 20);
  PutLE32(d.data() + 8, 36);
  PutLE32(d.data() + 16, 48);
  AppendSid(d, administrators);
  AppendSid(d, system);
  std::vector<uint8_t> acl(8, 0);
  acl[0] = 2;
  PutLE16(acl.data() + 6, 0);
  AppendAllowed(acl, system);
  AppendAllowed(acl, administrators);
  PutLE16(acl.data() + 2, static_cast<uint16_t>(acl.size()));
  PutLE16(acl.data() + 4, 2);
  d.insert(d.end(), acl.begin(), acl.end());
  return d;
}

SecurityStore::SecurityStore(NTFSDriver& driver) : driver_(driver) {
  Open();
  // New ids go up from the highest one indexed: a last key of 300 gives 301, and an empty index
  // leaves the first id, 256.
  const std::vector<uint8_t> last = ids_->LastKey();
  if (!last.empty()) {
    const uint32_t top = GetLE32(last.data());
    // An id at the top of the range leaves nothing to hand out.
    if (top == 0xFFFFFFFFu) NTFS_CORRUPTED();
    next_ = std::max(kFirstSecurityId, top + 1);
  }
}

SecurityStore::~SecurityStore() {
  // The indexes were built over *record_, so they go before it.
  hashes_.reset();
  ids_.reset();
  record_.reset();
}

void SecurityStore::Open() {
  hashes_.reset();
  ids_.reset();
  // A fresh view after every change: the read indexes keep the nodes they met.
  record_ = std::make_shared<FileRecord>(driver_.Table(), kSecureRecord);
  if (!record_->GetAttribute(kAttrData, u"$SDS")) NTFS_CORRUPTED();
  ids_ = std::make_unique<SecurityIdIndex>(*record_, driver_.Table(), u"$SII");
  hashes_ = std::make_unique<SecurityHashIndex>(*record_, driver_.Table(), u"$SDH");
}

std::unique_ptr<IndexCursor> SecurityStore::FindById(uint32_t id) {
  uint8_t key[4];
  PutLE32(key, id);
  return ids_->Find(key, sizeof key);
}

std::vector<uint8_t> SecurityStore::GetDescriptor(uint32_t id) {
  std::unique_ptr<IndexCursor> cursor = FindById(id);
  if (!cursor) Throw(COMMON_LINE_TAG, Common::kErrFileNotFound);
  const uint8_t* head = EntryHead(cursor->Entry());
  const uint64_t position = GetLE64(head + 8);
  const uint32_t stored = GetLE32(head + 16);
  // The lower bound is tested before the subtraction, which would wrap otherwise; the upper one
  // keeps a damaged length from sizing the buffer below.
  if (GetLE32(head + 4) != id || stored < kSecurityHeadBytes || stored - kSecurityHeadBytes > kSdsChunk)
    NTFS_CORRUPTED();
  auto stream = record_->GetAttribute(kAttrData, u"$SDS");
  if (!stream) NTFS_CORRUPTED();
  if (position > stream->Size() || stream->Size() - position < stored) NTFS_CORRUPTED();
  std::vector<uint8_t> bytes(stored);
  // The stream's own head must be the one indexed: another entry's bytes
  // are no answer.
  if (stream->Read(driver_.Volume(), position, bytes.data(), stored) != stored ||
      std::memcmp(bytes.data(), head, kSecurityHeadBytes) != 0)
    NTFS_CORRUPTED();
  return std::vector<uint8_t>(bytes.begin() + kSecurityHeadBytes, bytes.end());
}

uint32_t SecurityStore::FindOrAddDescriptor(const uint8_t* descriptor, uint32_t length) {
  // 0 cannot clash with an id handed out here, since those start at 256.
  if (length == 0 || descriptor == nullptr) return 0;
  if (length > kMaxStoredDescriptor) NTFS_CORRUPTED();
  const uint32_t hash = SecurityDescriptorHash(descriptor, length);
  // $SDH is ordered by hash, then id, so id 0 makes the lower bound land on the first entry of
  // this hash.
  uint8_t key[8];
  PutLE32(key, hash);
  PutLE32(key + 4, 0);
  {
    // The stream and the cursor live only in this block: Append ends in Open, which replaces the
    // record and the indexes they came from.
    auto stream = record_->GetAttribute(kAttrData, u"$SDS");
    if (!stream) NTFS_CORRUPTED();
    std::vector<uint8_t> stored;
    for (std::unique_ptr<IndexCursor> c = hashes_->FindLowerBound(key, sizeof key);
         c && !c->Position().Empty() && GetLE32(EntryKey(c->Entry())) == hash;) {
      const uint8_t* head = EntryHead(c->Entry());
      if (GetLE32(head + 16) < kSecurityHeadBytes) NTFS_CORRUPTED();
      if (GetLE32(head + 16) == length + kSecurityHeadBytes) {
        const uint64_t position = GetLE64(head + 8);
        stored.resize(length + kSecurityHeadBytes);
        if (position > stream->Size() ||
            stream->Read(driver_.Volume(), position, stored.data(), static_cast<uint32_t>(stored.size())) !=
                stored.size() ||
            std::memcmp(stored.data(), head, kSecurityHeadBytes) != 0)
          NTFS_CORRUPTED();
        if (std::memcmp(stored.data() + kSecurityHeadBytes, descriptor, length) == 0)
          return GetLE32(EntryKey(c->Entry()) + 4);
      }
      if (!c->Advance()) break;
    }
  }
  return Append(descriptor, length, hash);
}

uint32_t SecurityStore::Append(const uint8_t* descriptor, uint32_t length, uint32_t hash) {
  driver_.CheckWritable();
  Mft& mft = driver_.Table();
  const uint32_t id = next_;
  const uint32_t entry = length + kSecurityHeadBytes;
  uint64_t end, position, gap;
  {
    AttributeWriter writer(mft, mft.Clusters(), kSecureRecord, kAttrData, u"$SDS");
    // The end of the used part of the even chunk, also when the size
    // ends inside its mirror.
    end = static_cast<uint32_t>(writer.Size()) & ~static_cast<uint32_t>(kSdsChunk);
    // Entries start on 16-byte bounds. A stream of 0x4010C bytes ends in the mirror, which gives
    // 0x10C in the even chunk; the next entry goes to 0x110 and the 4 bytes between are zeroed.
    position = (end + 15) & ~uint64_t{15};
    gap = position;
    // An entry leaves at least 20 bytes of its chunk free, so the next one, rounded up to 16,
    // still starts short of the mirror. Otherwise it goes past the mirror: with end at 0x3FF00 and
    // an entry of 0x200 bytes, zeros run to 0x40000 and the entry starts at 0x80000.
    if (position % kSdsChunk + entry + kSecurityHeadBytes > kSdsChunk) {
      const uint64_t chunk = end / kSdsChunk * kSdsChunk;
      position = chunk + 2 * kSdsChunk;
      gap = chunk + kSdsChunk;
    }
    driver_.SetWriteClass(kClassData);
    // The size reaches to the end of the mirror copy, the last byte in use.
    writer.SetSize(position + entry + kSdsChunk);
  }
  std::vector<uint8_t> bytes = Head(hash, id, position, entry);
  bytes.insert(bytes.end(), descriptor, descriptor + length);
  const std::vector<uint8_t> zeros(static_cast<size_t>(gap - end), 0);
  for (uint64_t copy : {uint64_t{0}, kSdsChunk}) {
    AttributeWriter writer(mft, mft.Clusters(), kSecureRecord, kAttrData, u"$SDS");
    if (!zeros.empty() &&
        writer.Write(end + copy, zeros.data(), static_cast<uint32_t>(zeros.size())) != zeros.size())
      Throw(COMMON_LINE_TAG, Common::kErrFileWrite);
  }
  for (uint64_t copy : {uint64_t{0}, kSdsChunk}) {
    AttributeWriter writer(mft, mft.Clusters(), kSecureRecord, kAttrData, u"$SDS");
    if (writer.Write(position + copy, bytes.data(), static_cast<uint32_t>(bytes.size())) != bytes.size())
      Throw(COMMON_LINE_TAG, Common::kErrFileWrite);
  }
  // The id is spent once its bytes may be on disk.
  next_ = id + 1;
  // The stream and both indexes carry the same 20 bytes; the lookups reject an entry whose two
  // heads differ.
  const std::vector<uint8_t> head(bytes.begin(), bytes.begin() + kSecurityHeadBytes);
  uint8_t idKey[4], hashKey[8];
  PutLE32(idKey, id);
  PutLE32(hashKey, hash);
  PutLE32(hashKey + 4, id);
  driver_.SetWriteClass(kClassIndex);
  // The indexes are touched only after both copies were written, so neither gets an entry for
  // bytes that failed to go out. A failed insert may already have changed an index, hence the
  // reopening before the error goes on.
  try {
    IndexEdit<SecurityIdOrder>(mft, kSecureRecord, u"$SII").Insert(IndexEntry(kIdEntryBytes, 20, idKey, 4, head));
    IndexEdit<SecurityHashOrder>(mft, kSecureRecord, u"$SDH")
        .Insert(IndexEntry(kHashEntryBytes, 24, hashKey, 8, head));
  } catch (...) {
    driver_.SetWriteClass(kClassData);
    Open();
    throw;
  }
  driver_.SetWriteClass(kClassData);
  Open();
  return id;
}

}  // namespace ntfs
