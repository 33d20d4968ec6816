#include "engine/schemes/ldm/ldm_record_codec.h"

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "common/line_tag.h"
#include "engine/schemes/ldm/ldm_errors.h"
#include "engine/schemes/ldm/ldm_guid_text.h"

namespace Fdisk {

static_assert(std::has_unique_object_representations_v<LdmRecordData>, "records compare by their bytes");

LdmRecordData::LdmRecordData() noexcept { std::memset(static_cast<void*>(this), 0, sizeof *this); }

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

  bool Byte(uint8_t& out) {
    if (!ok_) return false;
    uint64_t block = pos_ / Ldm::kVblkSize;
    if (block >= blocks_.size()) return ok_ = false;
    out = blocks_[block][pos_ % Ldm::kVblkSize];
    Advance();
    return true;
  }
  void Var64(uint64_t& field) {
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
  void Var32(uint32_t& field) {
    uint64_t value = 0;
    bool before = ok_;
    Var64(value);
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
    if (pos_ % Ldm::kVblkSize == 0) pos_ += kHeaderBytes;
  }
  const std::vector<const uint8_t*>& blocks_;
  uint64_t pos_ = kBodyStart;
  bool ok_ = true;
};

// Collects the body as one byte stream; the blocks are laid out afterwards.
class BodyWriter {
 public:
  void Var(uint64_t v) {
    uint32_t n = v == 0 ? 0 : v < (1ull << 8) ? 1 : v < (1ull << 16) ? 2 : v < (1ull << 24) ? 3 : v < (1ull << 32) ? 4 : 8;
    bytes.push_back(static_cast<uint8_t>(n));
    for (uint32_t i = n; i-- > 0;) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void Fixed64(uint64_t v) {
    for (int i = 7; i >= 0; --i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void Fixed32(uint32_t v) {
    for (int i = 3; i >= 0; --i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void Raw(const void* p, uint32_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    bytes.insert(bytes.end(), b, b + n);
  }
  void Text(const char* field, uint32_t capacity) {
    size_t n = strnlen(field, capacity);
    if (n > 255) n = 255;
    bytes.push_back(static_cast<uint8_t>(n));
    Raw(field, static_cast<uint32_t>(n));
  }
  void U8(uint8_t v) { bytes.push_back(v); }
  std::vector<uint8_t> bytes;
};

// Both directions walk the fields in the same order; `Io` is the reader or
// the writer.
void ReadVolume(BodyReader& r, LdmRecordData& d) {
  LdmRecordData::Volume& v = d.volume;
  r.Text(v.typeText, sizeof v.typeText);
  r.Text(v.auxText, sizeof v.auxText);
  r.Raw(v.state, sizeof v.state);
  r.U8(v.typeCode);
  r.Var32(v.number);
  r.Fixed(v.flags);
  r.Var32(v.plexCount);
  r.Fixed(v.commitId);
  r.Fixed(v.commitId2);
  r.Var64(v.size);
  r.Var64(v.spare);
  if (d.revision >= 4) r.Fixed(v.partitionType);
  if (d.revision >= 5) r.Raw(v.guid, sizeof v.guid);
  if (d.flags & kF08) r.Var64(v.number08);
  if (d.flags & kF20) r.Var64(v.number20);
  if (d.flags & kF40) r.Var64(v.number40);
  if (d.flags & kF80) r.Var64(v.number80);
  if (d.flags & kF10) r.Fixed(v.word10);
  if (d.flags & kF02) r.Text(v.hint, sizeof v.hint);
  if (d.flags & kF01) r.Raw(v.bytes01, sizeof v.bytes01);
}

void WriteVolume(BodyWriter& w, const LdmRecordData& d) {
  const LdmRecordData::Volume& v = d.volume;
  w.Text(v.typeText, sizeof v.typeText);
  w.Text(v.auxText, sizeof v.auxText);
  w.Raw(v.state, sizeof v.state);
  w.U8(v.typeCode);
  w.Var(v.number);
  w.Fixed32(v.flags);
  w.Var(v.plexCount);
  w.Fixed64(v.commitId);
  w.Fixed64(v.commitId2);
  w.Var(v.size);
  w.Var(v.spare);
  if (d.revision >= 4) w.Fixed32(v.partitionType);
  if (d.revision >= 5) w.Raw(v.guid, sizeof v.guid);
  if (d.flags & kF08) w.Var(v.number08);
  if (d.flags & kF20) w.Var(v.number20);
  if (d.flags & kF40) w.Var(v.number40);
  if (d.flags & kF80) w.Var(v.number80);
  if (d.flags & kF10) w.Fixed32(v.word10);
  if (d.flags & kF02) w.Text(v.hint, sizeof v.hint);
  if (d.flags & kF01) w.Raw(v.bytes01, sizeof v.bytes01);
}

void ReadPlex(BodyReader& r, LdmRecordData& d) {
  LdmRecordData::Plex& p = d.plex;
  r.Text(p.state, sizeof p.state);
  r.U8(p.type);
  r.Fixed(p.flags);
  r.Var32(p.subDiskCount);
  r.Fixed(p.commitId);
  r.Fixed(p.commitId2);
  r.Var64(p.parentRid);
  r.Var64(p.spare);
  if (d.flags & kF10) {
    r.Var64(p.stripeSize);
    r.Var32(p.columnCount);
  }
  if (d.flags & kF20) r.Var64(p.number20);
  if (d.flags & kF40) r.Raw(p.bytes40, sizeof p.bytes40);
  if (d.flags & kF80) r.Var64(p.number80);
}

void WritePlex(BodyWriter& w, const LdmRecordData& d) {
  const LdmRecordData::Plex& p = d.plex;
  w.Text(p.state, sizeof p.state);
  w.U8(p.type);
  w.Fixed32(p.flags);
  w.Var(p.subDiskCount);
  w.Fixed64(p.commitId);
  w.Fixed64(p.commitId2);
  w.Var(p.parentRid);
  w.Var(p.spare);
  if (d.flags & kF10) {
    w.Var(p.stripeSize);
    w.Var(p.columnCount);
  }
  if (d.flags & kF20) w.Var(p.number20);
  if (d.flags & kF40) w.Raw(p.bytes40, sizeof p.bytes40);
  if (d.flags & kF80) w.Var(p.number80);
}

void ReadSubDisk(BodyReader& r, LdmRecordData& d) {
  LdmRecordData::SubDisk& s = d.subDisk;
  r.Fixed(s.flags);
  r.Fixed(s.commitId);
  r.Fixed(s.diskStart);
  r.Fixed(s.volumeOffset);
  r.Var64(s.size);
  r.Var64(s.parentRid);
  r.Var64(s.diskRid);
  if (d.flags & kF08) r.Var32(s.column);
  if (d.flags & kF10) r.Fixed(s.number10);
  if (d.flags & kF20) r.Fixed(s.number20);
  if (d.flags & kF40) r.Var32(s.number40);
  if (d.flags & kF02) r.Var64(s.number02);
  if (d.flags & kF80) {
    r.Var64(s.number80);
    r.Fixed(s.number80b);
  }
}

void WriteSubDisk(BodyWriter& w, const LdmRecordData& d) {
  const LdmRecordData::SubDisk& s = d.subDisk;
  w.Fixed32(s.flags);
  w.Fixed64(s.commitId);
  w.Fixed64(s.diskStart);
  w.Fixed64(s.volumeOffset);
  w.Var(s.size);
  w.Var(s.parentRid);
  w.Var(s.diskRid);
  if (d.flags & kF08) w.Var(s.column);
  if (d.flags & kF10) w.Fixed64(s.number10);
  if (d.flags & kF20) w.Fixed64(s.number20);
  if (d.flags & kF40) w.Var(s.number40);
  if (d.flags & kF02) w.Var(s.number02);
  if (d.flags & kF80) {
    w.Var(s.number80);
    w.Fixed64(s.number80b);
  }
}

void ReadDisk(BodyReader& r, LdmRecordData& d) {
  LdmRecordData::Disk& k = d.disk;
  if (d.revision == 3) {
    r.Text(k.guidText, sizeof k.guidText);
  } else {
    r.Raw(k.guid, sizeof k.guid);
    r.Raw(k.guid2, sizeof k.guid2);
  }
  r.Text(k.altName, sizeof k.altName);
  r.Fixed(k.flags);
  r.Fixed(k.commitId);
  if (d.revision == 4) Ldm::FormatGuid(k.guid, k.guidText);
}

void WriteDisk(BodyWriter& w, const LdmRecordData& d) {
  const LdmRecordData::Disk& k = d.disk;
  if (d.revision == 3) w.Text(k.guidText, sizeof k.guidText);
  if (d.revision == 4) {
    w.Raw(k.guid, sizeof k.guid);
    w.Raw(k.guid2, sizeof k.guid2);
  }
  w.Text(k.altName, sizeof k.altName);
  w.Fixed32(k.flags);
  w.Fixed64(k.commitId);
}

void ReadGroup(BodyReader& r, LdmRecordData& d) {
  LdmRecordData::DiskGroup& g = d.group;
  if (d.revision == 3) {
    r.Text(g.guidText, sizeof g.guidText);
  } else {
    r.Raw(g.guid, sizeof g.guid);
    r.Raw(g.guid2, sizeof g.guid2);
  }
  r.Fixed(g.word);
  r.Fixed(g.commitId);
  if (d.flags & kF08) {
    r.Var32(g.number08a);
    r.Var32(g.number08b);
  }
  // As Windows writes them: four bytes, big-endian, both ways.
  if (d.flags & kF20) r.Fixed(g.number20);
  if (d.flags & kF01) r.Fixed(g.number01);
  if (d.revision == 4) Ldm::FormatGuidBytes(g.guid, g.guidText);
}

void WriteGroup(BodyWriter& w, const LdmRecordData& d) {
  const LdmRecordData::DiskGroup& g = d.group;
  if (d.revision == 3) w.Text(g.guidText, sizeof g.guidText);
  if (d.revision == 4) {
    w.Raw(g.guid, sizeof g.guid);
    w.Raw(g.guid2, sizeof g.guid2);
  }
  w.Fixed32(g.word);
  w.Fixed64(g.commitId);
  if (d.flags & kF08) {
    w.Var(g.number08a);
    w.Var(g.number08b);
  }
  if (d.flags & kF20) w.Fixed32(g.number20);
  if (d.flags & kF01) w.Fixed32(g.number01);
}

void Normalise(LdmRecordData& d) {
  switch (d.kind) {
    case LdmRecordData::kVolume: {
      const LdmRecordData::Volume& v = d.volume;
      if (v.partitionType != 0 && d.revision < 4) d.revision = 4;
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
  d.flags &= 0xFF;
}

// Where body byte i lies over the blocks laid end to end.
uint64_t BodyPosition(uint64_t i) {
  constexpr uint64_t kFirst = Ldm::kVblkSize - kBodyStart;       // 104
  constexpr uint64_t kFurther = Ldm::kVblkSize - kHeaderBytes;   // 112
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
  d = source;
  Normalise(d);
  BodyWriter w;
  w.Var(d.rid);
  w.Text(d.name, sizeof d.name);
  switch (d.kind) {
    case LdmRecordData::kVolume: WriteVolume(w, d); break;
    case LdmRecordData::kPlex: WritePlex(w, d); break;
    case LdmRecordData::kSubDisk: WriteSubDisk(w, d); break;
    case LdmRecordData::kDisk: WriteDisk(w, d); break;
    case LdmRecordData::kDiskGroup: WriteGroup(w, d); break;
    default: break;
  }
  uint64_t end = BodyPosition(w.bytes.size() - 1) + 1;
  if (end % Ldm::kVblkSize == 0) end += kHeaderBytes;
  uint64_t fragments = (end - 1 + Ldm::kVblkSize - 1) / Ldm::kVblkSize;
  std::vector<VblkBlock> blocks(fragments, VblkBlock{});
  for (size_t i = 0; i < w.bytes.size(); ++i) {
    uint64_t p = BodyPosition(i);
    blocks[p / Ldm::kVblkSize][p % Ldm::kVblkSize] = w.bytes[i];
  }
  uint8_t* first = blocks[0].data();
  first[0x10] = first[0x11] = 0;
  first[0x12] = static_cast<uint8_t>(d.flags);
  first[0x13] = static_cast<uint8_t>((d.revision << 4) | (d.kind & 0x0F));
  Common::PutBE32(first + 0x14, static_cast<uint32_t>(end - kBodyStart - kHeaderBytes * (end / Ldm::kVblkSize)));
  return blocks;
}

LdmRecordData LdmRecordCodec::Decode(const std::vector<VblkBlock>& blocks) {
  if (state_ == nullptr) Ldm::ThrowInternal(COMMON_LINE_TAG);
  LdmRecordData& d = state_->record;
  d = LdmRecordData();
  if (blocks.empty()) return d;
  std::vector<const uint8_t*> ordered;
  ordered.reserve(blocks.size());
  for (const VblkBlock& b : blocks) ordered.push_back(b.data());
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const uint8_t* a, const uint8_t* b) { return Common::GetBE16(a + 0x0C) < Common::GetBE16(b + 0x0C); });
  const uint8_t* first = ordered[0];
  d.kind = first[0x13] & 0x0F;
  d.revision = static_cast<uint8_t>(first[0x13] >> 4);
  d.flags = first[0x12];
  BodyReader r(ordered);
  r.Var64(d.rid);
  r.Text(d.name, sizeof d.name);
  switch (d.kind) {
    case LdmRecordData::kVolume:
      if (d.revision >= 3 && d.revision <= 5) ReadVolume(r, d);
      break;
    case LdmRecordData::kPlex:
      if (d.revision == 3) ReadPlex(r, d);
      break;
    case LdmRecordData::kSubDisk:
      if (d.revision == 3) ReadSubDisk(r, d);
      break;
    case LdmRecordData::kDisk:
      if (d.revision == 3 || d.revision == 4) ReadDisk(r, d);
      break;
    case LdmRecordData::kDiskGroup:
      if (d.revision == 3 || d.revision == 4) ReadGroup(r, d);
      break;
    default: break;
  }
  return d;
}

}  // namespace Fdisk
