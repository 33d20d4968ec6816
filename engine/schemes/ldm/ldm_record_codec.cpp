/*
 * Translates one record between its decoded form and the VBLK blocks that hold it on disk. The
 * walk functions name the fields of each kind once, in disk order, and run with either a reader
 * that fills the record or a writer that lays it out, so both directions agree. Encoding first
 * raises flags and revision to cover the fields in use, gathers the body as one stream and then
 * spreads it over blocks; decoding sorts the blocks and reads across them. Each codec works in one
 * internal record, which every call overwrites.
 */
#include "engine/schemes/ldm/ldm_record_codec.h"

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "common/line_tag.h"
#include "engine/schemes/ldm/ldm_errors.h"
#include "engine/schemes/ldm/ldm_guid_text.h"

namespace Fdisk {

// Padding bytes would have no defined content and could make equal records differ under memcmp.
static_assert(std::has_unique_object_representations_v<LdmRecordData>, "records compare by their bytes");

LdmRecordData::LdmRecordData() noexcept { std::memset(static_cast<void*>(this), 0, sizeof *this); }

// Bytes behind a text's terminator count too, which is why the reader clears a whole text field
// before filling it.
bool LdmRecordData::operator==(const LdmRecordData& other) const noexcept {
  return std::memcmp(this, &other, sizeof *this) == 0;
}

namespace {

constexpr uint32_t kBodyStart = 0x18;
constexpr uint32_t kHeaderBytes = 16;

// Flag bits of the optional fields.
constexpr uint32_t kF01 = 0x01, kF02 = 0x02, kF08 = 0x08, kF10 = 0x10, kF20 = 0x20, kF40 = 0x40, kF80 = 0x80;

bool AnyByte(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return true;
  return false;
}

// Reads one body over the blocks laid end to end; once an element runs past
// the last block every later read fails and leaves its field alone.
class BodyReader {
 public:
  explicit BodyReader(const std::vector<const uint8_t*>& blocks) : blocks_(blocks) {}

  // `pos_` counts through the blocks with their headers included, so dividing by the block size
  // gives the block and the remainder the byte in it. A failure sticks: ok_ is not set back to
  // true.
  bool Byte(uint8_t& out) {
    if (!ok_) return false;
    uint64_t block = pos_ / Ldm::kVblkSize;
    if (block >= blocks_.size()) return ok_ = false;
    out = blocks_[block][pos_ % Ldm::kVblkSize];
    Advance();
    return true;
  }
  // A length byte, then that many bytes, highest first: 02 01 2C reads as 300. Length 0 gives 0,
  // and of more than 8 bytes the last 8 remain. The field is written only after the whole number
  // was read.
  void Var(uint64_t& field) {
    uint8_t n = 0;
    if (!Byte(n)) return;
    uint64_t value = 0;
    for (uint32_t i = 0; i < n; ++i) {
      uint8_t b = 0;
      if (!Byte(b)) return;
      value = (value << 8) | b;
    }
    field = value;
  }
  void Var(uint32_t& field) {
    uint64_t value = 0;
    bool before = ok_;
    Var(value);
    // Keeps the low 32 bits. Without the test of ok_, a failed read would overwrite the field with
    // 0.
    if (before && ok_) field = static_cast<uint32_t>(value);
  }
  void Fixed(uint64_t& field) {
    uint8_t b[8];
    for (uint8_t& x : b)
      if (!Byte(x)) return;
    field = Common::GetBE64(b);
  }
  void Fixed(uint32_t& field) {
    uint8_t b[4];
    for (uint8_t& x : b)
      if (!Byte(x)) return;
    field = Common::GetBE32(b);
  }
  void Raw(void* field, uint32_t n) {
    // Limits `n` to 16. Going through the buffer keeps a read that breaks off from leaving a
    // half-filled field.
    uint8_t tmp[16];
    for (uint32_t i = 0; i < n; ++i)
      if (!Byte(tmp[i])) return;
    std::memcpy(field, tmp, n);
  }
  void Text(char* field, uint32_t capacity) {
    uint8_t n = 0;
    if (!Byte(n)) return;
    char tmp[256] = {};
    for (uint32_t i = 0; i < n; ++i) {
      uint8_t b = 0;
      if (!Byte(b)) return;
      // Characters that do not fit are still consumed, so the next field starts at the right byte:
      // a text of 10 in a field of 8 keeps 7, drops 3 and ends in a zero.
      if (i + 1 < capacity) tmp[i] = static_cast<char>(b);
    }
    std::memset(field, 0, capacity);
    std::memcpy(field, tmp, std::min<uint32_t>(n, capacity - 1));
  }
  void U8(uint8_t& field) {
    uint8_t b = 0;
    if (Byte(b)) field = b;
  }

 private:
  void Advance() {
    ++pos_;
    // At a block's edge the position jumps over the next header: after byte 127 comes 144.
    if (pos_ % Ldm::kVblkSize == 0) pos_ += kHeaderBytes;
  }
  // A reference, so the vector of block pointers must outlive the reader.
  const std::vector<const uint8_t*>& blocks_;
  uint64_t pos_ = kBodyStart;
  bool ok_ = true;
};

// Collects the body as one byte stream; the blocks are laid out afterwards.
class BodyWriter {
 public:
  void Var(uint64_t v) {
    // Widths are 0 to 4 or 8 bytes: 0 is the lone length byte 00, 300 becomes 02 01 2C, and
    // anything from 2^32 up takes all 8.
    uint32_t n = v == 0 ? 0 : v < (1ull << 8) ? 1 : v < (1ull << 16) ? 2 : v < (1ull << 24) ? 3 : v < (1ull << 32) ? 4 : 8;
    bytes.push_back(static_cast<uint8_t>(n));
    for (uint32_t i = n; i-- > 0;) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void Var(uint32_t v) { Var(uint64_t{v}); }
  void Fixed(uint64_t v) {
    for (int i = 7; i >= 0; --i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void Fixed(uint32_t v) {
    for (int i = 3; i >= 0; --i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void Raw(const void* p, uint32_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    bytes.insert(bytes.end(), b, b + n);
  }
  void Text(const char* field, uint32_t capacity) {
    // Stops at the terminator or the field's end; the length byte caps it at 255, and no
    // terminator is stored.
    size_t n = strnlen(field, capacity);
    if (n > 255) n = 255;
    bytes.push_back(static_cast<uint8_t>(n));
    Raw(field, static_cast<uint32_t>(n));
  }
  void U8(uint8_t v) { bytes.push_back(v); }
  std::vector<uint8_t> bytes;
};

// Both directions walk the fields in one order: `Io` is the reader (over a
// record it fills) or the writer (over a record it lays out). Fixed and
// variable numbers take their width from the field.
template <class Io, class Rec>
void WalkVolume(Io& io, Rec& d) {
  auto& v = d.volume;
  io.Text(v.typeText, sizeof v.typeText);
  io.Text(v.auxText, sizeof v.auxText);
  io.Raw(v.state, sizeof v.state);
  io.U8(v.typeCode);
  io.Var(v.number);
  io.Fixed(v.flags);
  io.Var(v.plexCount);
  io.Fixed(v.commitId);
  io.Fixed(v.commitId2);
  io.Var(v.size);
  io.Var(v.spare);
  // Fields that depend on the revision come before those that depend on flags. Normalise raises
  // the revision when such a field is in use, or it would be dropped here.
  if (d.revision >= 4) io.Fixed(v.partitionType);
  if (d.revision >= 5) io.Raw(v.guid, sizeof v.guid);
  // The optional fields follow in disk order, not in order of their bits. Nothing in the body
  // marks them, so moving a line or testing another bit would shift every later field.
  if (d.flags & kF08) io.Var(v.number08);
  if (d.flags & kF20) io.Var(v.number20);
  if (d.flags & kF40) io.Var(v.number40);
  if (d.flags & kF80) io.Var(v.number80);
  if (d.flags & kF10) io.Fixed(v.word10);
  if (d.flags & kF02) io.Text(v.hint, sizeof v.hint);
  if (d.flags & kF01) io.Raw(v.bytes01, sizeof v.bytes01);
}

template <class Io, class Rec>
void WalkPlex(Io& io, Rec& d) {
  auto& p = d.plex;
  io.Text(p.state, sizeof p.state);
  io.U8(p.type);
  io.Fixed(p.flags);
  io.Var(p.subDiskCount);
  io.Fixed(p.commitId);
  io.Fixed(p.commitId2);
  io.Var(p.parentRid);
  io.Var(p.spare);
  // One flag covers both numbers, so both are written even if one is 0.
  if (d.flags & kF10) {
    io.Var(p.stripeSize);
    io.Var(p.columnCount);
  }
  if (d.flags & kF20) io.Var(p.number20);
  if (d.flags & kF40) io.Raw(p.bytes40, sizeof p.bytes40);
  if (d.flags & kF80) io.Var(p.number80);
}

template <class Io, class Rec>
void WalkSubDisk(Io& io, Rec& d) {
  auto& s = d.subDisk;
  io.Fixed(s.flags);
  io.Fixed(s.commitId);
  io.Fixed(s.diskStart);
  io.Fixed(s.volumeOffset);
  io.Var(s.size);
  io.Var(s.parentRid);
  io.Var(s.diskRid);
  if (d.flags & kF08) io.Var(s.column);
  if (d.flags & kF10) io.Fixed(s.number10);
  if (d.flags & kF20) io.Fixed(s.number20);
  if (d.flags & kF40) io.Var(s.number40);
  if (d.flags & kF02) io.Var(s.number02);
  if (d.flags & kF80) {
    io.Var(s.number80);
    io.Fixed(s.number80b);
  }
}

// Revision 3 keeps the GUID as text, revision 4 as two 16-byte values; any
// other revision has neither.
template <class Io, class Rec>
void WalkDisk(Io& io, Rec& d) {
  auto& k = d.disk;
  if (d.revision == 3) io.Text(k.guidText, sizeof k.guidText);
  if (d.revision == 4) {
    io.Raw(k.guid, sizeof k.guid);
    io.Raw(k.guid2, sizeof k.guid2);
  }
  io.Text(k.altName, sizeof k.altName);
  io.Fixed(k.flags);
  io.Fixed(k.commitId);
}

template <class Io, class Rec>
void WalkGroup(Io& io, Rec& d) {
  auto& g = d.group;
  if (d.revision == 3) io.Text(g.guidText, sizeof g.guidText);
  if (d.revision == 4) {
    io.Raw(g.guid, sizeof g.guid);
    io.Raw(g.guid2, sizeof g.guid2);
  }
  io.Fixed(g.word);
  io.Fixed(g.commitId);
  if (d.flags & kF08) {
    io.Var(g.number08a);
    io.Var(g.number08b);
  }
  // As Windows writes them: four bytes, big-endian, both ways.
  if (d.flags & kF20) io.Fixed(g.number20);
  if (d.flags & kF01) io.Fixed(g.number01);
}

// Makes sure that every optional field with a value gets written. Flags are added and the revision
// is raised, neither is lowered, so a decoded record with a flagged field of 0 keeps that field
// when encoded again.
void Normalise(LdmRecordData& d) {
  switch (d.kind) {
    case LdmRecordData::kVolume: {
      const LdmRecordData::Volume& v = d.volume;
      if (v.partitionType != 0 && d.revision < 4) d.revision = 4;
      // Revision 5 includes what revision 4 added, so a volume with a GUID also writes its
      // partition type, even if that is 0.
      if (AnyByte(v.guid, sizeof v.guid) && d.revision < 5) d.revision = 5;
      if (v.number08) d.flags |= kF08;
      if (v.number20) d.flags |= kF20;
      if (v.number40) d.flags |= kF40;
      if (v.number80) d.flags |= kF80;
      if (v.word10) d.flags |= kF10;
      if (v.hint[0]) d.flags |= kF02;
      if (AnyByte(v.bytes01, sizeof v.bytes01)) d.flags |= kF01;
      break;
    }
    case LdmRecordData::kPlex: {
      const LdmRecordData::Plex& p = d.plex;
      if (p.stripeSize || p.columnCount) d.flags |= kF10;
      if (p.number20) d.flags |= kF20;
      if (AnyByte(p.bytes40, sizeof p.bytes40)) d.flags |= kF40;
      if (p.number80) d.flags |= kF80;
      break;
    }
    case LdmRecordData::kSubDisk: {
      const LdmRecordData::SubDisk& s = d.subDisk;
      // Column 0 sets no flag and may be left out; decoding starts from a zeroed record and so
      // gives 0 again.
      if (s.column) d.flags |= kF08;
      if (s.number10) d.flags |= kF10;
      if (s.number20) d.flags |= kF20;
      if (s.number40) d.flags |= kF40;
      if (s.number02) d.flags |= kF02;
      if (s.number80 || s.number80b) d.flags |= kF80;
      break;
    }
    case LdmRecordData::kDiskGroup: {
      const LdmRecordData::DiskGroup& g = d.group;
      if (g.number08a || g.number08b) d.flags |= kF08;
      if (g.number20) d.flags |= kF20;
      if (g.number01) d.flags |= kF01;
      break;
    }
    default: break;
  }
  // The header has a single byte for the flags.
  d.flags &= 0xFF;
}

// Where body byte i lies over the blocks laid end to end.
uint64_t BodyPosition(uint64_t i) {
  constexpr uint64_t kFirst = Ldm::kVblkSize - kBodyStart;       // 104
  constexpr uint64_t kFurther = Ldm::kVblkSize - kHeaderBytes;   // 112
  // The first block holds 104 body bytes and each further one 112: byte 103 lies at 127, byte 104
  // at 144, and byte 216 at 272, the start of the third block's body.
  if (i < kFirst) return kBodyStart + i;
  uint64_t j = i - kFirst;
  return Ldm::kVblkSize * (1 + j / kFurther) + kHeaderBytes + j % kFurther;
}

}  // namespace

struct LdmRecordCodec::State {
  LdmRecordData record;
};

LdmRecordCodec::LdmRecordCodec() : state_(new State) {}
LdmRecordCodec::~LdmRecordCodec() { delete state_; }

std::vector<VblkBlock> LdmRecordCodec::Encode(const LdmRecordData& source) {
  if (state_ == nullptr) Ldm::ThrowInternal(COMMON_LINE_TAG);
  LdmRecordData& d = state_->record;
  // Normalise works on this copy, so the caller's record keeps its flags and revision.
  d = source;
  Normalise(d);
  BodyWriter w;
  w.Var(d.rid);
  w.Text(d.name, sizeof d.name);
  switch (d.kind) {
    case LdmRecordData::kVolume: WalkVolume(w, static_cast<const LdmRecordData&>(d)); break;
    case LdmRecordData::kPlex: WalkPlex(w, static_cast<const LdmRecordData&>(d)); break;
    case LdmRecordData::kSubDisk: WalkSubDisk(w, static_cast<const LdmRecordData&>(d)); break;
    case LdmRecordData::kDisk: WalkDisk(w, static_cast<const LdmRecordData&>(d)); break;
    case LdmRecordData::kDiskGroup: WalkGroup(w, static_cast<const LdmRecordData&>(d)); break;
    default: break;
  }
  // The body is not empty here, because the rid and the name each write at least a length byte.
  uint64_t end = BodyPosition(w.bytes.size() - 1) + 1;
  // An end on a block's edge moves past the next header, as the reader's position does. A body of
  // 104 bytes ends at 128, becomes 144 and takes 2 blocks, the second without body bytes. The
  // length formula below relies on this: 144 - 24 - 16 is 104, while 128 would give 88.
  if (end % Ldm::kVblkSize == 0) end += kHeaderBytes;
  uint64_t fragments = (end - 1 + Ldm::kVblkSize - 1) / Ldm::kVblkSize;
  std::vector<VblkBlock> blocks(fragments, VblkBlock{});
  for (size_t i = 0; i < w.bytes.size(); ++i) {
    uint64_t p = BodyPosition(i);
    blocks[p / Ldm::kVblkSize][p % Ldm::kVblkSize] = w.bytes[i];
  }
  uint8_t* first = blocks[0].data();
  // The first 16 bytes of every block are still zero on return, including the number at 0x0C by
  // which Decode orders blocks.
  first[0x10] = first[0x11] = 0;
  first[0x12] = static_cast<uint8_t>(d.flags);
  // The upper half of the byte at 0x13 is the revision, the lower half the kind.
  first[0x13] = static_cast<uint8_t>((d.revision << 4) | (d.kind & 0x0F));
  Common::PutBE32(first + 0x14, static_cast<uint32_t>(end - kBodyStart - kHeaderBytes * (end / Ldm::kVblkSize)));
  return blocks;
}

LdmRecordData LdmRecordCodec::Decode(const std::vector<VblkBlock>& blocks) {
  if (state_ == nullptr) Ldm::ThrowInternal(COMMON_LINE_TAG);
  LdmRecordData& d = state_->record;
  d = LdmRecordData();
  // No blocks give an all-zero record. A body that breaks off is not reported either: the fields
  // not reached stay zero.
  if (blocks.empty()) return d;
  std::vector<const uint8_t*> ordered;
  ordered.reserve(blocks.size());
  for (const VblkBlock& b : blocks) ordered.push_back(b.data());
  // Sorts pointers by the 16-bit number at 0x0C, leaving the caller's blocks in place. Equal
  // numbers keep the order given, so blocks straight from Encode, all numbered 0, still read
  // correctly.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const uint8_t* a, const uint8_t* b) { return Common::GetBE16(a + 0x0C) < Common::GetBE16(b + 0x0C); });
  const uint8_t* first = ordered[0];
  d.kind = first[0x13] & 0x0F;
  d.revision = static_cast<uint8_t>(first[0x13] >> 4);
  d.flags = first[0x12];
  BodyReader r(ordered);
  r.Var(d.rid);
  r.Text(d.name, sizeof d.name);
  switch (d.kind) {
    case LdmRecordData::kVolume:
      // With a revision outside the accepted range the record still carries its kind, revision,
      // flags, rid and name, but nothing specific to the kind.
      if (d.revision >= 3 && d.revision <= 5) WalkVolume(r, d);
      break;
    case LdmRecordData::kPlex:
      if (d.revision == 3) WalkPlex(r, d);
      break;
    case LdmRecordData::kSubDisk:
      if (d.revision == 3) WalkSubDisk(r, d);
      break;
    case LdmRecordData::kDisk:
      if (d.revision == 3 || d.revision == 4) WalkDisk(r, d);
      // Revision 4 stores the GUID as bytes, so the text is derived here and guidText is filled
      // for both revisions.
      if (d.revision == 4) Ldm::FormatGuid(d.disk.guid, d.disk.guidText);
      break;
    case LdmRecordData::kDiskGroup:
      if (d.revision == 3 || d.revision == 4) WalkGroup(r, d);
      if (d.revision == 4) Ldm::FormatGuidBytes(d.group.guid, d.group.guidText);
      break;
    default: break;
  }
  return d;
}

}  // namespace Fdisk
