/*
 * Loads, checks, edits and saves single MFT records, and finds a file's attributes across its base
 * record, attribute list and extension records. Load undoes the fixups and then runs CheckImage,
 * whose checks let the later attribute walks go without bounds tests. ResizeAttr changes only the
 * buffer, so an edit reaches the disk through Save. AttrSet needs a loaded base record, validates
 * the list once in its constructor and then resolves entries through a single extension record, so
 * fetching an attribute from another extension record makes pointers into the previous one stale.
 */
#include "resizer/ntfs/ntfs_file_record.h"

#include <algorithm>
#include <cstring>

#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/ntfs/ntfs_structures.h"

namespace resizer {

using namespace ntfs;

namespace {

uint32_t Alignment(const NTFSProcessor& p) { return std::max<uint32_t>(4, p.SectorSize()); }

// The checks of one attribute header whose first 24 bytes lie inside the
// record and whose length is at most what the record has left.
bool ValidHeader(const uint8_t* a, uint32_t length) {
  // minimum is the size of the fixed header, dataOffset the start of the runlist or value, and
  // dataEnd the end of what must lie inside the attribute. The name has to fit between minimum and
  // dataOffset.
  uint32_t minimum = 0;
  uint32_t dataOffset = 0;
  uint64_t dataEnd = 0;
  if (a[attr::kNonResident] != 0) {
    if (length < attr::kNonResidentHeader) return false;
    const uint64_t lowest = GetLE64(a + attr::kLowestVcn);
    if (lowest > GetLE64(a + attr::kHighestVcn)) return false;
    minimum = attr::kNonResidentHeader;
    // The size fields are meaningful only in the piece that starts at VCN 0, so later pieces are
    // not checked for them.
    if (lowest == 0) {
      const uint64_t allocated = GetLE64(a + attr::kAllocatedSize);
      if (GetLE64(a + attr::kInitializedSize) > allocated) return false;
      // A compressed or sparse first piece carries one more size field, which moves the earliest
      // place for name and runlist further back.
      if ((GetLE16(a + attr::kFlags) & attr::kCompressedOrSparse) != 0) {
        if (length < attr::kCompressedHeader || GetLE64(a + attr::kCompressedSize) > allocated) return false;
        minimum = attr::kCompressedHeader;
      }
    }
    dataOffset = GetLE16(a + attr::kMappingPairsOffset);
    // At least the terminating byte of the runlist.
    dataEnd = static_cast<uint64_t>(dataOffset) + 1;
  } else {
    minimum = attr::kResidentHeader;
    dataOffset = GetLE16(a + attr::kValueOffset);
    // Added in 64 bits: offset 0x18 with length 0xFFFFFFF0 would wrap to 8 in 32 bits and pass the
    // test below.
    dataEnd = static_cast<uint64_t>(dataOffset) + GetLE32(a + attr::kValueLength);
  }
  // Since dataOffset must reach minimum and stay within length, a length of 0 fails here too.
  // Without that a walk by length would stay on the same attribute forever.
  if (dataOffset < minimum || dataOffset > length || dataEnd > length) return false;
  const uint32_t nameLength = a[attr::kNameLength];
  if (nameLength != 0) {
    const uint32_t nameOffset = GetLE16(a + attr::kNameOffset);
    if (nameOffset < minimum || nameOffset + 2 * nameLength > dataOffset) return false;
  }
  return true;
}

bool NameOfAttributeMatches(const uint8_t* a, const char16_t* name, uint32_t nameLength) {
  if (a[attr::kNameLength] != nameLength) return false;
  return NTFSProcessor::NameEquals(a + GetLE16(a + attr::kNameOffset), nameLength, name);
}

bool VcnMatches(const uint8_t* a, uint64_t vcn) {
  // A resident attribute has no VCN fields and counts as starting at VCN 0, so a search for a
  // later piece passes over it.
  if (a[attr::kNonResident] != 0) return GetLE64(a + attr::kLowestVcn) == vcn;
  return vcn == 0;
}

}  // namespace

// Makes no check of its own: the length was proved by CheckImage. A walk must test for the end
// marker before stepping, because the marker has no length to follow.
uint8_t* NextAttribute(uint8_t* a) { return a + GetLE32(a + attr::kLength); }

// Use on resident attributes only; in a nonresident one the same bytes belong to the VCN fields.
const uint8_t* AttributeValue(const uint8_t* a) { return a + GetLE16(a + attr::kValueOffset); }

uint32_t AttributeValueLength(const uint8_t* a) { return GetLE32(a + attr::kValueLength); }

bool IsNonResident(const uint8_t* a) { return a[attr::kNonResident] != 0; }

// The buffer starts at one record. With expandable set, ResizeAttr may let the contents outgrow
// the record's allocated size for a while.
FileRecord::FileRecord(NTFSProcessor& processor, bool expandable) : processor_(processor), expandable_(expandable) {
  AllocateAlignedBuffer(buffer_, processor.BytesPerMftRecord(), Alignment(processor));
}

FileRecord::~FileRecord() = default;

void FileRecord::ThrowNotLoaded() {
  ThrowInternal(COMMON_LINE_TAG, "Internal error: attempt to read non-initialized file record");
}

uint8_t* FileRecord::Data() {
  if (!loaded_) ThrowNotLoaded();
  return buffer_.data;
}

const uint8_t* FileRecord::Data() const {
  if (!loaded_) ThrowNotLoaded();
  return buffer_.data;
}

uint16_t FileRecord::Flags() const { return GetLE16(Data() + frh::kFlags); }
uint16_t FileRecord::SequenceNumber() const { return GetLE16(Data() + frh::kSequence); }
uint64_t FileRecord::BaseReference() const { return GetLE64(Data() + frh::kBaseReference); }
uint32_t FileRecord::BytesInUse() const { return GetLE32(Data() + frh::kBytesInUse); }
uint8_t* FileRecord::FirstAttribute() { return Data() + GetLE16(Data() + frh::kFirstAttribute); }

void FileRecord::CheckImage(const uint8_t* b, uint32_t recordSize) {
  const uint32_t usaOffset = GetLE16(b + frh::kUsaOffset);
  const uint32_t usaCount = GetLE16(b + frh::kUsaCount);
  const uint32_t inUse = GetLE32(b + frh::kBytesInUse);
  const uint32_t first = GetLE16(b + frh::kFirstAttribute);
  // The fixup array has to end before the first attribute, and at least the four bytes of an end
  // marker must fit after that.
  if (inUse > recordSize || first < usaOffset + 2 * usaCount || inUse < first + 4)
    throw CorruptFileRecord(COMMON_LINE_TAG);
  uint32_t offset = first;
  uint32_t previous = 0;
  for (;;) {
    const uint8_t* a = b + offset;
    // Four bytes are held back so that after any accepted length the next type can still be read.
    // A record fresh from Init with its first attribute at 56 has 64 bytes in use and gives 64 - 4
    // - 56 = 4.
    const uint32_t remaining = inUse - 4 - offset;
    const uint32_t type = GetLE32(a + attr::kType);
    if (type == attr::kEnd) {
      // The marker may be followed by four more bytes or by nothing, but not by further data.
      if (remaining > 4) throw CorruptFileRecord(COMMON_LINE_TAG);
      return;
    }
    // ValidHeader reads fields in the first 24 bytes before it compares the length with anything.
    if (remaining < 24) throw CorruptFileRecord(COMMON_LINE_TAG);
    const uint32_t length = GetLE32(a + attr::kLength);
    // Equal types may follow each other, but a falling type is refused, because the searches stop
    // at the first type above the one they want.
    if (length > remaining || !ValidHeader(a, length) || type < previous) throw CorruptFileRecord(COMMON_LINE_TAG);
    previous = type;
    offset += length;
  }
}

void FileRecord::Load(uint32_t number, const uint8_t* image) {
  // Unsaved edits survive this return, and a given image is ignored.
  if (loaded_ && number_ == number) return;
  // Cleared before the buffer is overwritten, so that a throw further down leaves a record that
  // Data refuses to hand out.
  loaded_ = false;
  const uint32_t size = processor_.BytesPerMftRecord();
  if (image != nullptr)
    std::memcpy(buffer_.data, image, size);
  else
    processor_.ReadMftRecord(buffer_.data, number);
  uint8_t* b = buffer_.data;
  if (GetLE32(b + frh::kMagic) != frh::kMagicValue || GetLE32(b + frh::kBytesAllocated) != size)
    throw CorruptFileRecord(COMMON_LINE_TAG);
  // Until the fixups are undone, the last two bytes of each fixup block hold the update sequence
  // value instead of record data, so this comes before CheckImage.
  if (!NTFSProcessor::ApplyFixups(b, frh::kSmallestUsaOffset, size)) throw CorruptFileRecord(COMMON_LINE_TAG);
  // A record without the in-use flag is reported as a fault of the MFT bitmap, not of the record.
  if ((GetLE16(b + frh::kFlags) & frh::kInUse) == 0) throw CorruptMFTBitmap(COMMON_LINE_TAG);
  CheckImage(b, size);
  number_ = number;
  loaded_ = true;
}

void FileRecord::Init(uint32_t number, const uint8_t* templateRecord) {
  const uint32_t size = processor_.BytesPerMftRecord();
  number_ = number;
  loaded_ = true;
  uint8_t* b = buffer_.data;
  // Clears the whole capacity, which may exceed one record if ResizeAttr has grown the buffer.
  std::memset(b, 0, buffer_.capacity);
  uint32_t first = 0;
  if (templateRecord != nullptr) {
    // Takes the template's header and fixup array but none of its attributes. The cap leaves eight
    // bytes for the end marker written below.
    first = std::min<uint32_t>(GetLE16(templateRecord + frh::kFirstAttribute), size - 8);
    std::memcpy(b, templateRecord, first);
    // A shorter header has no room for the record number, and writing it would land in the
    // attribute area.
    if (first > 0x2F) PutLE32(b + frh::kRecordNumber, number);
  } else {
    // One entry for each fixup block plus one for the sequence value itself: a record of two
    // blocks needs 3.
    const uint32_t count = size / kFixupBlock + 1;
    PutLE32(b + frh::kMagic, frh::kMagicValue);
    PutLE16(b + frh::kUsaOffset, frh::kSmallestUsaOffset);
    PutLE16(b + frh::kUsaCount, static_cast<uint16_t>(count));
    // Rounded up to a multiple of 8, so an array ending at byte 50 puts the first attribute at 56.
    first = (frh::kSmallestUsaOffset + 2 * count + 7) & ~7u;
    PutLE16(b + frh::kFirstAttribute, static_cast<uint16_t>(first));
    PutLE16(b + frh::kFlags, frh::kInUse);
    const uint16_t sequence = static_cast<uint16_t>(number);
    // Sequence 0 is avoided: record 0x10000 truncates to 0 and gets 1.
    PutLE16(b + frh::kSequence, sequence != 0 ? sequence : 1);
  }
  PutLE16(b + frh::kNextInstance, 1);
  PutLE32(b + frh::kBytesAllocated, size);
  PutLE32(b + frh::kBytesInUse, first + 8);
  PutLE32(b + first, attr::kEnd);
}

void FileRecord::CheckReference(uint64_t reference) const {
  const uint8_t* b = Data();
  // The low 48 bits of a reference name the record and the top 16 its sequence number:
  // 0x0005000000000040 is record 64, sequence 5. A reference left from an earlier use of the
  // record fails on the sequence.
  if (NTFSProcessor::RecordNumberOf(reference) != number_ ||
      static_cast<uint16_t>(reference >> 48) != GetLE16(b + frh::kSequence))
    throw InvalidFileReference(COMMON_LINE_TAG);
}

uint8_t* FileRecord::FindAttr(uint32_t type, uint64_t vcn, const char16_t* name, uint32_t nameLength) {
  // Searching for the end type would match the marker and return it as if it were an attribute.
  if (type == attr::kEnd) ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid attribute type in FileRecord::FindAttr");
  for (uint8_t* a = FirstAttribute();; a = NextAttribute(a)) {
    const uint32_t t = GetLE32(a);
    // Types ascend and the end marker is the highest value, so the walk ends at the marker at the
    // latest.
    if (t < type) continue;
    if (t != type) return nullptr;
    if (VcnMatches(a, vcn) && NameOfAttributeMatches(a, name, nameLength)) return a;
  }
}

uint8_t* FileRecord::FindListedAttr(const uint8_t* entry) {
  CheckReference(GetLE64(entry + ale::kReference));
  const uint32_t type = GetLE32(entry + ale::kType);
  if (type == attr::kEnd) throw CorruptAttributeList(COMMON_LINE_TAG);
  const uint64_t vcn = GetLE64(entry + ale::kStartVcn);
  const uint16_t instance = GetLE16(entry + ale::kInstance);
  const uint32_t nameLength = entry[ale::kNameLength];
  const uint8_t* name = entry + entry[ale::kNameOffset];
  for (uint8_t* a = FirstAttribute();; a = NextAttribute(a)) {
    const uint32_t t = GetLE32(a);
    if (t < type) continue;
    if (t != type) return nullptr;
    // The instance tells apart attributes of one type within a record, so it has to match as well
    // as the VCN and name.
    if (!VcnMatches(a, vcn) || GetLE16(a + attr::kInstance) != instance || a[attr::kNameLength] != nameLength)
      continue;
    const uint8_t* own = a + GetLE16(a + attr::kNameOffset);
    bool same = true;
    // The entry's name is raw little-endian bytes, while NameEquals wants char16_t units, so each
    // unit is decoded and compared alone.
    for (uint32_t i = 0; i < nameLength && same; ++i) {
      const char16_t unit = static_cast<char16_t>(GetLE16(name + 2 * i));
      same = NTFSProcessor::NameEquals(own + 2 * i, 1, &unit);
    }
    if (same) return a;
  }
}

uint8_t* FileRecord::ResizeAttr(uint8_t* a, uint32_t newLength, bool insert) {
  uint8_t* b = Data();
  const uint32_t length = (newLength + 7) & ~7u;
  uint32_t old = 0;
  if (insert) {
    if (newLength == 0) return a;
  } else {
    old = GetLE32(a + attr::kLength);
    // Nothing moves when the present length already lies between the request and its rounded size:
    // a request for 50 rounds to 56 and leaves an attribute of 56 as it is.
    if (length >= old && old >= newLength) return a;
  }
  const uint32_t inUse = GetLE32(b + frh::kBytesInUse);
  const uint32_t offset = static_cast<uint32_t>(a - b);
  // The tail runs to the end of the used bytes and so carries the end marker along.
  const uint32_t tail = inUse - (offset + old);
  const uint32_t newInUse = inUse + length - old;
  if (length <= old) {
    // Also the path for removal. Old bytes stay behind the new end until Save clears them.
    std::memmove(a + length, a + old, tail);
  } else {
    if (newInUse > GetLE32(b + frh::kBytesAllocated) || newInUse > buffer_.capacity) {
      // Thrown before anything has changed. An expandable record may pass its allocated size, but
      // Save refuses it until it has shrunk again.
      if (!expandable_ && newInUse > GetLE32(b + frh::kBytesAllocated))
        throw NTFSProcessor::FullCopyingRequired(COMMON_LINE_TAG);
      if (newInUse > buffer_.capacity) {
        Buffer grown;
        AllocateAlignedBuffer(grown, std::max(newInUse, 2 * buffer_.capacity), Alignment(processor_));
        std::memset(grown.data, 0, grown.capacity);
        std::memcpy(grown.data, buffer_.data, inUse);
        std::swap(grown.data, buffer_.data);
        std::swap(grown.capacity, buffer_.capacity);
        // Both pointers are rebuilt from the offset because the data now lives in the new buffer.
        // Other pointers a caller holds into the record are stale.
        b = buffer_.data;
        a = b + offset;
      }
    }
    std::memmove(a + length, a + old, tail);
    // Existing contents stay and just the added bytes are cleared. After an insert, where old is
    // 0, the caller still has to fill in the type and the rest of the header.
    std::memset(a + old, 0, length - old);
  }
  // Length 0 removes the attribute: `a` is then the one that followed.
  if (length != 0) PutLE32(a + attr::kLength, length);
  PutLE32(b + frh::kBytesInUse, newInUse);
  return a;
}

void FileRecord::Save(uint8_t* target) {
  uint8_t* b = Data();
  const uint32_t allocated = GetLE32(b + frh::kBytesAllocated);
  const uint32_t inUse = GetLE32(b + frh::kBytesInUse);
  if (inUse > allocated) ThrowInternal(COMMON_LINE_TAG, "Internal error: attempt to save expanded record");
  // While the fixups are in place the buffer is not a readable record; if the write throws, it
  // stays marked as not loaded.
  loaded_ = false;
  // Keeps remains of removed attributes from being written out.
  std::memset(b + inUse, 0, allocated - inUse);
  NTFSProcessor::PrepareFixups(b);
  const uint32_t size = processor_.BytesPerMftRecord();
  if (target != nullptr)
    std::memcpy(target, b, size);
  else
    processor_.WriteMftRecord(b, number_);
  // Undoes the fixups again so that the caller can go on using the record after the save.
  if (!NTFSProcessor::ApplyFixups(b, 0, size)) ThrowInternal(COMMON_LINE_TAG, "Internal error: failed to unpatch file record");
  loaded_ = true;
}

AttrSet::AttrSet(FileRecord& base) : base_(base), extension_(base.Processor(), false) {
  // Extension records carry a nonzero base reference and cannot serve as the base of a set.
  if (base.BaseReference() != 0) throw InvalidFileReference(COMMON_LINE_TAG);
  const uint8_t* a = base.FindAttr(type::kAttributeList, 0, nullptr, 0);
  if (a == nullptr) return;
  if (!IsNonResident(a)) {
    // Points into the base record's own buffer, so resizing attributes there can move or overwrite
    // the list.
    list_ = AttributeValue(a);
    listLength_ = AttributeValueLength(a);
    ValidateList();
    return;
  }
  NTFSProcessor& p = base.Processor();
  // The list is still empty here, so lookups through this set stay in the base record, where the
  // list's own runs are.
  StoredRunlist runs;
  const uint64_t size =
      p.LoadRunlist(runs, *this, type::kAttributeList, nullptr, 0, &NTFSProcessor::ThrowCorruptAttributeList);
  // The upper limit keeps the size rounded up to sectors within 32 bits.
  if (size == 0 || size > 0x80000000ull) throw CorruptAttributeList(COMMON_LINE_TAG);
  // Rounded up to whole sectors: 1000 bytes in sectors of 512 take 2.
  const uint32_t sectors = static_cast<uint32_t>((size + p.SectorSize() - 1) / p.SectorSize());
  AllocateAlignedBuffer(listBuffer_, sectors * p.SectorSize(), p.SectorSize());
  p.ReadRunSectors(listBuffer_.data, runs, 0, sectors);
  list_ = listBuffer_.data;
  listLength_ = static_cast<uint32_t>(size);
  ValidateList();
  // An entry with a nonzero start VCN means that some attribute is split into pieces. Then the
  // list's size in sectors is kept; otherwise, and for a resident list, the value stays 0.
  for (uint32_t offset = 0; offset < listLength_; offset += GetLE16(list_ + offset + ale::kLength))
    if (GetLE64(list_ + offset + ale::kStartVcn) != 0) {
      readdressing_ = sectors;
      break;
    }
}

AttrSet::~AttrSet() = default;

void AttrSet::ValidateList() {
  NTFSProcessor& p = base_.Processor();
  const uint8_t* l = list_;
  uint32_t remaining = listLength_;
  uint32_t previous = 0;
  bool first = true;
  for (;;) {
    // Refuses an empty list as well as a cut-off last entry.
    if (remaining < ale::kSmallest) throw CorruptAttributeList(COMMON_LINE_TAG);
    const uint32_t length = GetLE16(l + ale::kLength);
    const uint32_t nameOffset = l[ale::kNameOffset];
    const uint32_t type = GetLE32(l + ale::kType);
    // The length must cover the fixed part and the name, so it cannot be 0 and the walk advances.
    // Types must not fall, since FindListEntry stops at the first larger one.
    if (length > remaining || nameOffset < ale::kSmallest || length < nameOffset + 2u * l[ale::kNameLength] ||
        (!first && type < previous))
      throw CorruptAttributeList(COMMON_LINE_TAG);
    const uint64_t reference = GetLE64(l + ale::kReference);
    const uint32_t number = NTFSProcessor::RecordNumberOf(reference);
    if (number >= p.MftRecordCount()) throw CorruptAttributeList(COMMON_LINE_TAG);
    // References to other records have their sequence checked when GetListedAttr loads them.
    if (number == base_.Number()) base_.CheckReference(reference);
    if (remaining == length) break;
    previous = type;
    first = false;
    l += length;
    remaining -= length;
  }
  // Readers of the list stop at the first entry that would not fit.
  listLength_ = static_cast<uint32_t>(l - list_) + GetLE16(l + ale::kLength);
}

// The VCN must be the start of a piece: with pieces at 0 and 100, a search for 50 finds nothing.
const uint8_t* AttrSet::FindListEntry(uint32_t type, uint64_t vcn, const char16_t* name, uint32_t nameLength) const {
  uint32_t offset = 0;
  while (offset < listLength_) {
    const uint8_t* e = list_ + offset;
    const uint32_t t = GetLE32(e + ale::kType);
    if (t > type) return nullptr;
    if (t == type && GetLE64(e + ale::kStartVcn) == vcn && e[ale::kNameLength] == nameLength &&
        NTFSProcessor::NameEquals(e + e[ale::kNameOffset], nameLength, name))
      return e;
    offset += GetLE16(e + ale::kLength);
  }
  return nullptr;
}

uint8_t* AttrSet::GetListedAttr(FileRecord*& record, const uint8_t* entry) {
  const uint64_t reference = GetLE64(entry + ale::kReference);
  const uint32_t number = NTFSProcessor::RecordNumberOf(reference);
  if (number == base_.Number()) {
    record = &base_;
  } else {
    // Loading a different record here discards unsaved edits to the previous extension record.
    extension_.Load(number);
    extension_.CheckReference(reference);
    record = &extension_;
  }
  uint8_t* a = record->FindListedAttr(entry);
  // An entry without its attribute is a broken list, not a missing attribute, so this throws where
  // FindAttr would return null.
  if (a == nullptr) throw CorruptAttributeList(COMMON_LINE_TAG);
  return a;
}

uint8_t* AttrSet::FindAttr(FileRecord*& record, uint32_t type, uint64_t vcn, const char16_t* name,
                           uint32_t nameLength) {
  // The list attribute itself is looked up directly in the base record, not through its own
  // entries.
  if (listLength_ == 0 || (type == type::kAttributeList && nameLength == 0)) {
    record = &base_;
    return base_.FindAttr(type, vcn, name, nameLength);
  }
  const uint8_t* entry = FindListEntry(type, vcn, name, nameLength);
  if (entry == nullptr) {
    record = nullptr;
    return nullptr;
  }
  return GetListedAttr(record, entry);
}

void AttrSet::CheckEnumType(uint32_t t) {
  if (t == attr::kEnd) ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid attribute type in EnumAttrs");
}

}  // namespace resizer
