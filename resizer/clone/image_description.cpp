// The records of an image description. Writers leave out what a reader
// rebuilds from its defaults; readers give every field that is not carried
// the value an older writer meant by leaving it out.
#include "resizer/clone/image_description.h"

#include <cstring>
#include <string>

#include "common/endian.h"
#include "common/line_tag.h"
#include "common/text.h"
#include "resizer/framework/errors.h"

namespace resizer {

namespace {

// Record of each file-system type, types 0 to 20.
constexpr uint16_t kTypeRecords[kMaxDescribedFSType + 1] = {9,   137, 10, 132, 224, 12,  11,  193, 213, 130, 13,
                                                            235, 101, 14, 15,  206, 16,  232, 236, 242, 243};
// Record of each carried option bit, bits 0 to 16.
constexpr uint16_t kOptionRecords[] = {23, 24, 25, 26, 92, 133, 134, 135, 139, 114, 131, 225, 226, 227, 228, 229, 230};
// Taken from the table, whose position is the bit number: bit 4 has record 92. Option bits from 17
// up have no record and are not carried.
constexpr uint32_t kOptionBits = sizeof(kOptionRecords) / sizeof(kOptionRecords[0]);
// Record of each auxiliary-word bit, bits 0 to 6.
constexpr uint16_t kAuxiliaryRecords[] = {115, 116, 117, 95, 118, 103, 104};
// AuxiliaryValue bits beyond the table are not carried either.
constexpr uint32_t kAuxiliaryBits = sizeof(kAuxiliaryRecords) / sizeof(kAuxiliaryRecords[0]);
// Scheme kinds and their records, in the order a reader tries them.
constexpr uint32_t kSchemeKinds[] = {1, 2, 4, 8, 16, 32, 64};
// Runs parallel to kSchemeKinds: kind 8 is the fourth entry there and has record 165 here. Both
// tables must grow together.
constexpr uint16_t kSchemeRecords[] = {162, 163, 164, 165, 166, 167, 237};
constexpr uint32_t kSchemeCount = sizeof(kSchemeKinds) / sizeof(kSchemeKinds[0]);

namespace Id {
// The partition information and the volume description go into one set of records, so an id must
// be unique across both, and across the tables above as well. The numbers are the stored format:
// changing one makes existing descriptions unreadable.
constexpr uint32_t kSectorSize = 2;
constexpr uint32_t kBlockSize = 3;
// This record and kIgnoredWord are read and dropped; the writers here do not produce them.
constexpr uint32_t kIgnoredByte = 5;
constexpr uint32_t kIgnoredWord = 7;
// The flag is stored inverted: its absence means checked.
constexpr uint32_t kNotChecked = 8;
constexpr uint32_t kStart = 17;
constexpr uint32_t kSize = 18;
constexpr uint32_t kFSSize = 19;
constexpr uint32_t kBlockCount = 20;
constexpr uint32_t kFreeBlockCount = 21;
constexpr uint32_t kReservedSectors = 22;
constexpr uint32_t kFATSize = 27;
constexpr uint32_t kFATCount = 28;
constexpr uint32_t kRootSize = 29;
constexpr uint32_t kUsedRootEntries = 30;
constexpr uint32_t kInodeSize = 31;
constexpr uint32_t kInodeCount = 32;
constexpr uint32_t kBytesPerInode = 33;
// Read when the kLabel record is absent; the writer here uses kLabel.
constexpr uint32_t kOldLabel = 34;
constexpr uint32_t kSerialNumber = 35;
// Followed by one id per entry of CountField: JournalSize, at index 11, is record 47.
constexpr uint32_t kFirstCount = 36;  // 36 to 48
constexpr uint32_t kExtFirst = 49;
constexpr uint32_t kExtFlag = 50;
constexpr uint32_t kExtWord = 51;
// The single value of the older NTFS form, read when kNtfsBlock is absent.
constexpr uint32_t kNtfsOldValue = 52;
constexpr uint32_t kNtfsFlag = 53;
constexpr uint32_t kFatWords = 54;
constexpr uint32_t kFatByte = 55;
constexpr uint32_t kPrimary = 56;
constexpr uint32_t kActive = 57;
constexpr uint32_t kHideNormal = 58;
constexpr uint32_t kHideNt = 59;
constexpr uint32_t kTypeId = 60;
// Byte i of IndexedBytes has record 61 + i.
constexpr uint32_t kFirstIndexed = 61;  // 61 to 68
constexpr uint32_t kFirstWord = 69;     // 69 to 71
constexpr uint32_t kRawCopy = 90;
constexpr uint32_t kPlacement = 91;
constexpr uint32_t kNtfsLast = 100;
constexpr uint32_t kNtfsBlock = 102;
constexpr uint32_t kIdentifier = 106;
constexpr uint32_t kExtraByte = 107;
constexpr uint32_t kNtfsFirstValue = 108;  // 108 to 113
constexpr uint32_t kError = 119;
constexpr uint32_t kName = 129;
constexpr uint32_t kReiserChecked = 138;
constexpr uint32_t kJfsFirst = 153;
constexpr uint32_t kJfsSecond = 154;
constexpr uint32_t kAnalysisWord = 159;
// Volume type 1 is record 170 and type 8 is record 177; type 0 is expressed by having none of
// them.
constexpr uint32_t kLdmFirstType = 170;   // 170 to 177
constexpr uint32_t kLdmFirstState = 178;  // 178 to 180
constexpr uint32_t kGptName = 181;
constexpr uint32_t kGptGuid = 182;
constexpr uint32_t kGptValue = 183;
constexpr uint32_t kApmName = 184;
constexpr uint32_t kApmType = 185;
constexpr uint32_t kExtentValue = 186;
constexpr uint32_t kExtentCount = 187;
constexpr uint32_t kExtentValues = 188;
constexpr uint32_t kMemberCounts = 189;
constexpr uint32_t kMemberFirsts = 190;
constexpr uint32_t kMemberSeconds = 191;
constexpr uint32_t kMemberThirds = 192;
constexpr uint32_t kHfsFirst = 194;
constexpr uint32_t kDataAreaEnd = 200;
constexpr uint32_t kLabel = 203;
constexpr uint32_t kLdmFirstFlag = 207;
constexpr uint32_t kLdmSecondFlag = 208;
// States that the two LDM flags are given by their own records, so that their absence means clear.
constexpr uint32_t kLdmFlags = 209;
constexpr uint32_t kHfsSecond = 216;  // 216 to 221
constexpr uint32_t kExtSecondFlag = 231;
constexpr uint32_t kLvmGroup = 240;
constexpr uint32_t kLvmVolume = 241;
}  // namespace Id

constexpr uint32_t kLdmTypes = 8;
constexpr uint32_t kLdmStates = 3;
constexpr uint32_t kOldLabelBytes = 64;
// Room for 255 UTF-16 units.
constexpr uint32_t kLabelBytes = 510;
constexpr uint32_t kNtfsLabelUnits = 32;
constexpr uint32_t kFatLabelBytes = 11;
constexpr uint32_t kNtfsBlockBytes = 64;
// Eight 32-bit words, 32 bytes in all, kept at offsets 804 to 835.
constexpr uint32_t kFatWordCount = 8;
// An extent list longer than any record could describe comes from no writer.
constexpr uint32_t kMaxListEntries = kMaxRecordValueBytes;

// The processors' own part of the record, from its start.
constexpr uint32_t kPrivateStart = 804;
// Offsets are counted from the start of the whole record, so 804 is byte 0 of PrivatePart and 868
// is byte 64. An offset below 804 would wrap around.
uint8_t* Private(PartitionInformation& information, uint32_t offset) {
  return information.PrivatePart + (offset - kPrivateStart);
}
const uint8_t* Private(const PartitionInformation& information, uint32_t offset) {
  return information.PrivatePart + (offset - kPrivateStart);
}

// The order is part of the stored format, because the index is added to kFirstCount. CountValue
// has to list the same fields in the same order, or values would come back in the wrong fields.
// The index must be below kCountFields; there is no check here.
uint64_t* CountField(PartitionInformation& information, uint32_t index) {
  uint64_t* const fields[] = {&information.UsefulInformation, &information.BadBlockCount,
                              &information.FreeInodeCount,    &information.FilesCount,
                              &information.DirectoriesCount,  &information.HardLinkCount,
                              &information.SymLinkCount,      &information.BlockDeviceCount,
                              &information.CharDeviceCount,   &information.SocketCount,
                              &information.FifoCount,         &information.JournalSize,
                              &information.SafeShrinkSize};
  return fields[index];
}
constexpr uint32_t kCountFields = 13;

// The reading twin of CountField for a const record.
uint64_t CountValue(const PartitionInformation& information, uint32_t index) {
  const uint64_t values[] = {information.UsefulInformation, information.BadBlockCount, information.FreeInodeCount,
                             information.FilesCount,        information.DirectoriesCount, information.HardLinkCount,
                             information.SymLinkCount,      information.BlockDeviceCount, information.CharDeviceCount,
                             information.SocketCount,       information.FifoCount,        information.JournalSize,
                             information.SafeShrinkSize};
  return values[index];
}

// writeEmpty is for values whose absence means something else to the reader than zero.
void AddPrivate(RecordWriter& writer, uint32_t id, const PartitionInformation& information, uint32_t offset,
                uint32_t width, bool writeEmpty = false) {
  writer.Add(id, Private(information, offset), width, writeEmpty);
}
void GetPrivate(RecordReader& reader, uint32_t id, PartitionInformation& information, uint32_t offset,
                uint32_t width) {
  reader.Get(id, Private(information, offset), width);
}

// An 8-bit string up to its first zero byte, at most `limit` bytes.
void AddNarrowString(RecordWriter& writer, uint32_t id, const char* text, uint32_t limit) {
  // Stops at the limit, so a text without a terminator is not read past its array.
  uint32_t n = 0;
  while (n < limit && text[n] != 0) ++n;
  writer.Add(id, text, n);
}

bool IsFlagSet(RecordReader& reader, uint32_t id) { return reader.HasFlag(id); }

// Stores the private bytes of the type at hand. Each case uses the layout that ReadFileSpecific
// expects for the same type, so offsets, widths and ids have to be changed in both. Types without
// a case have nothing stored here.
void WriteFileSpecific(const PartitionInformation& information, RecordWriter& writer) {
  switch (information.FSType) {
    case 2:
      // For this type the checked state is confirmed by a record of its own; a reader that misses
      // it treats the information as unchecked.
      if (information.Checked != 0) writer.AddFlag(Id::kReiserChecked);
      break;
    case 3:
      AddPrivate(writer, Id::kJfsFirst, information, 804, 8);
      AddPrivate(writer, Id::kJfsSecond, information, 812, 8);
      break;
    case 4:
    case 5:
    case 6:
      // The layout is 8 bytes at 804, 4 at 812 and two single flag bytes at 816 and 817, each
      // reduced to set or clear.
      AddPrivate(writer, Id::kExtFirst, information, 804, 8);
      AddPrivate(writer, Id::kExtWord, information, 812, 4);
      if (*Private(information, 816) != 0) writer.AddFlag(Id::kExtFlag);
      if (*Private(information, 817) != 0) writer.AddFlag(Id::kExtSecondFlag);
      break;
    case 7:
    case 8:
      // Two groups of fields: 4 bytes at 804, then records 216 to 221 for three 8-byte and three
      // 4-byte fields, which end at 844.
      AddPrivate(writer, Id::kHfsFirst, information, 804, 4);
      AddPrivate(writer, Id::kHfsSecond, information, 808, 8);
      AddPrivate(writer, Id::kHfsSecond + 1, information, 816, 8);
      AddPrivate(writer, Id::kHfsSecond + 2, information, 824, 8);
      AddPrivate(writer, Id::kHfsSecond + 3, information, 832, 4);
      AddPrivate(writer, Id::kHfsSecond + 4, information, 836, 4);
      AddPrivate(writer, Id::kHfsSecond + 5, information, 840, 4);
      break;
    case 10:
      // Written even when it is all zeros, because a reader takes a missing block for the older
      // form and turns to ReadOlderNtfs.
      AddPrivate(writer, Id::kNtfsBlock, information, 804, kNtfsBlockBytes, true);
      // Six 8-byte values follow the 64-byte block: 868, 876 and so on to 908, with ids 108 to
      // 113. The last value at 916 and the flag byte at 924 complete the layout.
      for (uint32_t i = 0; i < 6; ++i) AddPrivate(writer, Id::kNtfsFirstValue + i, information, 868 + 8 * i, 8);
      AddPrivate(writer, Id::kNtfsLast, information, 916, 8);
      if (*Private(information, 924) != 0) writer.AddFlag(Id::kNtfsFlag);
      break;
    case 13:
    case 14: {
      // The words are reordered in a copy, as the information is const and must stay as it is.
      uint8_t words[4 * kFatWordCount];
      std::memcpy(words, Private(information, 804), sizeof(words));
      TransposeBytes(words, 4, kFatWordCount);
      writer.Add(Id::kFatWords, words, sizeof(words));
      AddPrivate(writer, Id::kFatByte, information, 836, 1);
      break;
    }
    default:
      break;
  }
}

// The form of writers that kept a single NTFS value: the rest is rebuilt
// from the journal size and the inode count.
void ReadOlderNtfs(PartitionInformation& information, RecordReader& reader) {
  // The values below are an estimate, so the information must not pass for checked. The caller has
  // to have read JournalSize, InodeCount, BlockSize and SectorSize before.
  information.Checked = 0;
  const uint64_t v = reader.GetNumber(Id::kNtfsOldValue, 8);
  Common::PutLE64(Private(information, 804), v);
  const uint64_t a = information.JournalSize;
  const uint64_t b = information.InodeCount;
  // The part to take off the stored value. With a journal of 100, 65537 inodes, a block size of 8
  // and a sector size of 512, 65536 / 8 / 512 is 16, an eighth of that is 2, and x becomes 103.
  uint64_t x = a;
  if (b != 0) {
    // A foreign writer's zero sizes leave nothing to rebuild from.
    if (information.BlockSize == 0 || information.SectorSize == 0) throw CorruptImage(COMMON_LINE_TAG);
    x = a + 1 + ((b - 1) / information.BlockSize / information.SectorSize) / 8;
  }
  // Nothing may be left over at zero or below: the subtraction is unsigned and would wrap around.
  // A stored 1000 with x at 103 leaves 897.
  if (v <= x) throw CorruptImage(COMMON_LINE_TAG);
  Common::PutLE64(Private(information, 804), v - x);
  // The same remainder is given to each further entry whose doubled block size stays within 128. A
  // block size of 8 fills entries 1 to 4 for 16, 32, 64 and 128 and stops at 256; the first entry
  // was set above.
  for (uint32_t i = 1; i < kNtfsBlockBytes / 8; ++i) {
    if (uint64_t{information.BlockSize} << i > 128) break;
    Common::PutLE64(Private(information, 804 + 8 * i), v - x);
  }
}

// The counterpart of WriteFileSpecific. It may clear Checked and needs the general fields, so it
// has to run after they are read.
void ReadFileSpecific(PartitionInformation& information, RecordReader& reader) {
  switch (information.FSType) {
    case 2:
      if (!IsFlagSet(reader, Id::kReiserChecked)) information.Checked = 0;
      break;
    case 3: {
      bool present = false;
      // The presence of this record decides whether the second one is looked at. Without it the
      // first value is what GetNumber returned and the information counts as unchecked.
      Common::PutLE64(Private(information, 804), reader.GetNumber(Id::kJfsFirst, 8, &present));
      if (present)
        GetPrivate(reader, Id::kJfsSecond, information, 812, 8);
      else
        information.Checked = 0;
      break;
    }
    case 4:
    case 5:
    case 6:
      GetPrivate(reader, Id::kExtFirst, information, 804, 8);
      GetPrivate(reader, Id::kExtWord, information, 812, 4);
      *Private(information, 816) = IsFlagSet(reader, Id::kExtFlag) ? 1 : 0;
      *Private(information, 817) = IsFlagSet(reader, Id::kExtSecondFlag) ? 1 : 0;
      break;
    case 7:
    case 8:
      GetPrivate(reader, Id::kHfsFirst, information, 804, 4);
      GetPrivate(reader, Id::kHfsSecond, information, 808, 8);
      GetPrivate(reader, Id::kHfsSecond + 1, information, 816, 8);
      GetPrivate(reader, Id::kHfsSecond + 2, information, 824, 8);
      GetPrivate(reader, Id::kHfsSecond + 3, information, 832, 4);
      GetPrivate(reader, Id::kHfsSecond + 4, information, 836, 4);
      GetPrivate(reader, Id::kHfsSecond + 5, information, 840, 4);
      break;
    case 10:
      // The older form fills the same 64 bytes from other fields. The values from 868 on are then
      // read in either case.
      if (!reader.Get(Id::kNtfsBlock, Private(information, 804), kNtfsBlockBytes)) ReadOlderNtfs(information, reader);
      for (uint32_t i = 0; i < 6; ++i) GetPrivate(reader, Id::kNtfsFirstValue + i, information, 868 + 8 * i, 8);
      GetPrivate(reader, Id::kNtfsLast, information, 916, 8);
      *Private(information, 924) = IsFlagSet(reader, Id::kNtfsFlag) ? 1 : 0;
      break;
    case 13:
    case 14: {
      uint8_t words[4 * kFatWordCount];
      reader.Get(Id::kFatWords, words, sizeof(words));
      // Swapping the two dimensions undoes the writer's transposition, which used 4 and then
      // kFatWordCount.
      TransposeBytes(words, kFatWordCount, 4);
      std::memcpy(Private(information, 804), words, sizeof(words));
      GetPrivate(reader, Id::kFatByte, information, 836, 1);
      break;
    }
    default:
      break;
  }
}

// `count` values of `width` bytes, stored plane by plane.
void AddTransposed(RecordWriter& writer, uint32_t id, std::vector<uint8_t>& plain, uint32_t width, uint32_t count) {
  // Works in place: the caller's vector is left in stored order. The 32-bit values 1 and 2, as
  // bytes 01 00 00 00 02 00 00 00, become 01 02 followed by six zeros.
  TransposeBytes(plain.data(), width, count);
  writer.Add(id, plain.data(), static_cast<uint32_t>(plain.size()));
}

std::vector<uint8_t> GetTransposed(RecordReader& reader, uint32_t id, uint32_t width, uint32_t count) {
  // Starts as zeros in the full size; width times count is formed in size_t so that it cannot wrap
  // in 32 bits. The caller must have bounded the count.
  std::vector<uint8_t> plain(size_t{width} * count, 0);
  reader.Get(id, plain.data(), static_cast<uint32_t>(plain.size()));
  // The dimensions are exchanged against AddTransposed, which turns the planes back into whole
  // values.
  TransposeBytes(plain.data(), count, width);
  return plain;
}

// Flattens the extents into five parallel lists: two with one entry per extent and three with one
// entry per member, the members of all extents in a row. The member counts are what lets
// ReadExtents cut the rows apart again.
void WriteExtents(const VolumeDescription& description, RecordWriter& writer) {
  // A description without an array is stored as a list of zero extents.
  const uint32_t count = description.Extents == nullptr ? 0 : description.ExtentCount;
  writer.AddNumber(Id::kExtentValue, description.ExtentValue, 4);
  writer.AddNumber(Id::kExtentCount, count, 4);
  const uint64_t total = description.TotalMembers();
  // The widest lists take 8 bytes per member and their length is passed in 32 bits. At the limit
  // of 536870911 members that is 4294967288 bytes, which still fits.
  if (total > 0xFFFFFFFFull / 8) ThrowInternal(COMMON_LINE_TAG, "Internal error: extent list too long");
  std::vector<uint8_t> values(size_t{4} * count), counts(size_t{4} * count);
  std::vector<uint8_t> thirds(size_t{4} * total), firsts(size_t{8} * total), seconds(size_t{8} * total);
  // Runs on across extents: with 2 members in the first and 3 in the second, the second extent's
  // members are at positions 2 to 4.
  size_t m = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const VolumeDescription::Extent& extent = description.Extents[i];
    Common::PutLE32(&values[size_t{4} * i], extent.Value);
    Common::PutLE32(&counts[size_t{4} * i], extent.MemberCount);
    for (uint32_t k = 0; k < extent.MemberCount; ++k, ++m) {
      Common::PutLE32(&thirds[4 * m], extent.Members[k].Third);
      Common::PutLE64(&firsts[8 * m], extent.Members[k].First);
      Common::PutLE64(&seconds[8 * m], extent.Members[k].Second);
    }
  }
  const uint32_t members = static_cast<uint32_t>(total);
  AddTransposed(writer, Id::kExtentValues, values, 4, count);
  AddTransposed(writer, Id::kMemberCounts, counts, 4, count);
  AddTransposed(writer, Id::kMemberThirds, thirds, 4, members);
  AddTransposed(writer, Id::kMemberFirsts, firsts, 8, members);
  AddTransposed(writer, Id::kMemberSeconds, seconds, 8, members);
}

// The lists are read in another order than they are written: the member counts come first, because
// they size both the extents and the three member lists.
void ReadExtents(VolumeDescription& description, RecordReader& reader) {
  const uint32_t count = static_cast<uint32_t>(reader.GetNumber(Id::kExtentCount, 4));
  // Checked before any memory is sized by it, as the number comes from the stored data.
  if (count > kMaxListEntries) throw CorruptImage(COMMON_LINE_TAG);
  const std::vector<uint8_t> counts = GetTransposed(reader, Id::kMemberCounts, 4, count);
  std::vector<uint32_t> memberCounts(count);
  // Summed in 64 bits. With the count bounded above, even the largest 32-bit member counts cannot
  // make it wrap, so the check after the loop sees the true total.
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    memberCounts[i] = Common::GetLE32(&counts[size_t{4} * i]);
    total += memberCounts[i];
  }
  if (total > kMaxListEntries) throw CorruptImage(COMMON_LINE_TAG);
  // Must precede the loop below, which takes each extent's MemberCount and Members as set up here.
  // Together they cover the total positions read from the lists.
  description.AllocateExtents(count, memberCounts.data());
  const uint32_t members = static_cast<uint32_t>(total);
  const std::vector<uint8_t> values = GetTransposed(reader, Id::kExtentValues, 4, count);
  const std::vector<uint8_t> thirds = GetTransposed(reader, Id::kMemberThirds, 4, members);
  const std::vector<uint8_t> firsts = GetTransposed(reader, Id::kMemberFirsts, 8, members);
  const std::vector<uint8_t> seconds = GetTransposed(reader, Id::kMemberSeconds, 8, members);
  // The same running position as in WriteExtents, so member k of an extent is found after all
  // members of the extents before it.
  size_t m = 0;
  for (uint32_t i = 0; i < count; ++i) {
    VolumeDescription::Extent& extent = description.Extents[i];
    extent.Value = Common::GetLE32(&values[size_t{4} * i]);
    for (uint32_t k = 0; k < extent.MemberCount; ++k, ++m) {
      extent.Members[k].Third = Common::GetLE32(&thirds[4 * m]);
      extent.Members[k].First = Common::GetLE64(&firsts[8 * m]);
      extent.Members[k].Second = Common::GetLE64(&seconds[8 * m]);
    }
  }
}

}  // namespace

// The file system type is not stored as a number but as the presence of one flag record: type 10
// is record 13. A type beyond the table is an error in the calling program, not in the data.
uint32_t FSTypeRecordId(uint32_t type) {
  if (type > kMaxDescribedFSType) ThrowInternal(COMMON_LINE_TAG, "Internal error: unknown FS type");
  return kTypeRecords[type];
}

// Tries the types in rising order and takes the first whose flag is there. No known flag means
// that the image has a type this reader cannot handle, which is reported as an unsupported version
// and not as damage.
uint32_t ReadFSTypeRecord(RecordReader& reader) {
  for (uint32_t type = 0; type <= kMaxDescribedFSType; ++type)
    if (reader.HasFlag(kTypeRecords[type])) return type;
  throw UnsupportedImageVersion(COMMON_LINE_TAG);
}

// Each set option becomes a one-byte record, where the byte says whether a reader has to
// understand the option. Options 0x5 with nothing marked give records 23 and 25, each holding 0.
void WriteFSOptionsRecords(uint32_t mustUnderstand, uint32_t options, RecordWriter& writer) {
  for (uint32_t bit = 0; bit < kOptionBits; ++bit) {
    if ((options & (1u << bit)) == 0) continue;
    const uint8_t marked = (mustUnderstand & (1u << bit)) != 0 ? 1 : 0;
    // The zero byte must be written too, since the record's presence is what says that the option
    // is set.
    writer.Add(kOptionRecords[bit], &marked, 1, true);
  }
}

// Both results are rebuilt in full before the check. Any marked option makes it throw, even one
// that is in the table, so on a normal return mustUnderstand is 0.
void ReadFSOptionsRecords(uint32_t& mustUnderstand, uint32_t& options, RecordReader& reader) {
  mustUnderstand = 0;
  options = 0;
  for (uint32_t bit = 0; bit < kOptionBits; ++bit) {
    uint8_t marked = 0;
    if (!reader.Get(kOptionRecords[bit], &marked, 1)) continue;
    options |= 1u << bit;
    if (marked != 0) mustUnderstand |= 1u << bit;
  }
  if (mustUnderstand != 0) throw UnsupportedImageVersion(COMMON_LINE_TAG);
}

// Kinds are single values from the table, not a mask: a combination such as 3 is refused. Kind 0
// leaves no record, and ReadPSTypeRecord gives 0 back when it finds none.
void WritePSTypeRecord(uint32_t kind, RecordWriter& writer) {
  if (kind == 0) return;
  for (uint32_t i = 0; i < kSchemeCount; ++i) {
    if (kSchemeKinds[i] != kind) continue;
    writer.AddFlag(kSchemeRecords[i]);
    return;
  }
  ThrowInternal(COMMON_LINE_TAG, "Internal error: unknown PS type");
}

uint32_t ReadPSTypeRecord(RecordReader& reader) {
  for (uint32_t i = 0; i < kSchemeCount; ++i)
    if (reader.HasFlag(kSchemeRecords[i])) return kSchemeKinds[i];
  return 0;
}

// Prefers the UTF-16 record and otherwise converts the older 64-byte field, whose encoding depends
// on the file system type. The type must therefore be known before.
void ReadLabelRecord(char16_t* label, uint32_t fsType, RecordReader& reader) {
  // Clears the whole array, so what follows the text is zero in both forms.
  std::memset(label, 0, sizeof(char16_t) * PartitionInformation::kLabelUnits);
  uint8_t bytes[kLabelBytes];
  if (reader.Get(Id::kLabel, bytes, kLabelBytes)) {
    for (uint32_t i = 0; i < kLabelBytes / 2; ++i) label[i] = static_cast<char16_t>(Common::GetLE16(bytes + 2 * i));
    return;
  }
  uint8_t old[kOldLabelBytes];
  // Fetched before the type is looked at, so the record is taken from the reader even where no
  // label comes of it.
  reader.Get(Id::kOldLabel, old, kOldLabelBytes);
  std::u16string text;
  if (fsType == 0 || fsType == 16) return;
  if (fsType == 10) {
    // Here the old field holds UTF-16 already, up to 32 units, and ends at the first zero unit or
    // at the field's end.
    for (uint32_t i = 0; i < kNtfsLabelUnits; ++i) {
      const char16_t unit = static_cast<char16_t>(Common::GetLE16(old + 2 * i));
      if (unit == 0) break;
      text.push_back(unit);
    }
  } else if (fsType == 12 || fsType == 13 || fsType == 14) {
    char name[kFatLabelBytes + 1] = {};
    // Zero bytes count as padding like blanks. One in the middle stays as a blank, while those at
    // the end are cut below: DATA followed by seven blanks gives n = 4, and a blank field gives 0
    // and an empty label.
    for (uint32_t i = 0; i < kFatLabelBytes; ++i) name[i] = old[i] == 0 ? ' ' : static_cast<char>(old[i]);
    uint32_t n = kFatLabelBytes;
    while (n > 0 && name[n - 1] == ' ') --n;
    name[n] = 0;
    // A name that cannot be converted gives an empty label and does not stop the reading.
    if (n != 0 && !Common::OemToUnicode(text, name, n)) text.clear();
  } else {
    // One byte longer than the field, so the text is terminated even when all 64 bytes are used.
    char utf8[kOldLabelBytes + 1] = {};
    std::memcpy(utf8, old, kOldLabelBytes);
    if (!Common::Utf8ToUtf16(text, utf8, kOldLabelBytes)) text.clear();
  }
  // Leaves the last unit for the terminator set by the clearing above.
  const size_t n = std::min<size_t>(text.size(), PartitionInformation::kLabelUnits - 1);
  for (size_t i = 0; i < n; ++i) label[i] = text[i];
}

void WritePartitionInformationRecords(const PartitionInformation& information, RecordWriter& writer) {
  writer.AddFlag(FSTypeRecordId(information.FSType));
  // No option is marked here, so this writer's own option records pass the check in
  // ReadFSOptionsRecords.
  WriteFSOptionsRecords(0, information.FSOptions, writer);
  writer.AddNumber(Id::kSectorSize, information.SectorSize, 4);
  writer.AddNumber(Id::kStart, information.Start, 8);
  writer.AddNumber(Id::kSize, information.Size, 8);
  writer.AddNumber(Id::kFSSize, information.FSSize, 8);
  writer.AddNumber(Id::kBlockSize, information.BlockSize, 4);
  writer.AddNumber(Id::kBlockCount, information.BlockCount, 8);
  writer.AddNumber(Id::kFreeBlockCount, information.FreeBlockCount, 8);
  writer.AddNumber(Id::kReservedSectors, information.ReservedSectors, 4);
  writer.AddNumber(Id::kFATSize, information.FATSize, 4);
  // One byte is stored, so the value is cut to its low 8 bits first.
  writer.AddNumber(Id::kFATCount, information.FATCount & 0xFF, 1);
  writer.AddNumber(Id::kRootSize, information.RootSize, 4);
  writer.AddNumber(Id::kUsedRootEntries, information.UsedRootEntries, 4);
  writer.AddNumber(Id::kInodeSize, information.InodeSize, 4);
  writer.AddNumber(Id::kInodeCount, information.InodeCount, 8);
  writer.AddNumber(Id::kBytesPerInode, information.BytesPerInode, 4);

  uint8_t label[kLabelBytes];
  // Counts units up to the terminator, or up to kLabelUnits - 1 if there is none. Twice that
  // number is the record's length in bytes.
  uint32_t units = 0;
  while (units < PartitionInformation::kLabelUnits - 1 && information.VolumeLabel[units] != 0) {
    Common::PutLE16(label + 2 * units, information.VolumeLabel[units]);
    ++units;
  }
  writer.Add(Id::kLabel, label, 2 * units);
  writer.Add(Id::kSerialNumber, information.SerialNumber, PartitionInformation::kSerialBytes);
  for (uint32_t i = 0; i < kCountFields; ++i)
    writer.AddNumber(Id::kFirstCount + i, CountValue(information, i), 8);
  writer.AddNumber(Id::kDataAreaEnd, information.DataAreaEnd, 8);
  if (information.Error.Failed()) writer.AddNumber(Id::kError, information.Error.Code() & 0xFFFF, 2);
  if (information.Checked == 0) writer.AddFlag(Id::kNotChecked);
  const uint64_t placement = information.PlacementData[0];
  // Placement is stored relative to the start, and just when it lies inside the partition. The
  // first comparison keeps the subtraction from wrapping. With a start of 2048 and a placement of
  // 2048 the stored value is 0, which has to be written, since a reader takes absence for no
  // placement.
  if (placement >= information.Start && placement - information.Start < information.Size)
    writer.AddNumber(Id::kPlacement, placement - information.Start, 8, true);
  for (uint32_t bit = 0; bit < kAuxiliaryBits; ++bit)
    if ((information.AuxiliaryValue & (1u << bit)) != 0) writer.AddFlag(kAuxiliaryRecords[bit]);
  WriteFileSpecific(information, writer);
}

// Rebuilds the record in dependency order: the file system type first, because the label and the
// private part hang on it, and the private part last, because it uses the counts and sizes and may
// take back Checked.
void ReadPartitionInformationRecords(PartitionInformation& information, RecordReader& reader) {
  // Fields that no record covers keep the values given here.
  information.Clear();
  information.FSType = ReadFSTypeRecord(reader);
  uint32_t mustUnderstand = 0;
  ReadFSOptionsRecords(mustUnderstand, information.FSOptions, reader);
  information.SectorSize = static_cast<uint32_t>(reader.GetNumber(Id::kSectorSize, 4));
  information.Start = reader.GetNumber(Id::kStart, 8);
  information.Size = reader.GetNumber(Id::kSize, 8);
  bool present = false;
  information.FSSize = reader.GetNumber(Id::kFSSize, 8, &present);
  // Absence does not mean zero here: the file system is then taken to fill the partition.
  if (!present) information.FSSize = information.Size;
  // Has no record of its own and follows the size.
  information.ReportedSize = information.Size;
  information.BlockSize = static_cast<uint32_t>(reader.GetNumber(Id::kBlockSize, 4, &present));
  // A missing block size reads as 1.
  if (!present) information.BlockSize = 1;
  information.BlockCount = reader.GetNumber(Id::kBlockCount, 8);
  information.FreeBlockCount = reader.GetNumber(Id::kFreeBlockCount, 8);
  information.ReservedSectors = static_cast<uint32_t>(reader.GetNumber(Id::kReservedSectors, 4));
  information.FATSize = static_cast<uint32_t>(reader.GetNumber(Id::kFATSize, 4));
  information.FATCount = static_cast<uint32_t>(reader.GetNumber(Id::kFATCount, 1));
  information.RootSize = static_cast<uint32_t>(reader.GetNumber(Id::kRootSize, 4));
  information.UsedRootEntries = static_cast<uint32_t>(reader.GetNumber(Id::kUsedRootEntries, 4));
  information.InodeSize = static_cast<uint32_t>(reader.GetNumber(Id::kInodeSize, 4));
  information.InodeCount = reader.GetNumber(Id::kInodeCount, 8);
  information.BytesPerInode = static_cast<uint32_t>(reader.GetNumber(Id::kBytesPerInode, 4));
  ReadLabelRecord(information.VolumeLabel, information.FSType, reader);
  reader.Get(Id::kSerialNumber, information.SerialNumber, PartitionInformation::kSerialBytes);
  for (uint32_t i = 0; i < kCountFields; ++i) *CountField(information, i) = reader.GetNumber(Id::kFirstCount + i, 8);
  information.DataAreaEnd = reader.GetNumber(Id::kDataAreaEnd, 8);
  uint8_t number = 0;
  if (reader.Get(Id::kError, &number, 1)) information.Error = MakeError(number);
  information.Checked = reader.HasFlag(Id::kNotChecked) ? 0 : 1;
  const uint64_t placement = reader.GetNumber(Id::kPlacement, 8, &present);
  // Undoes the writer's subtraction: a stored 0 with a start of 2048 gives 2048 again, while a
  // missing record gives 0.
  information.PlacementData[0] = present ? placement + information.Start : 0;
  for (uint32_t bit = 0; bit < kAuxiliaryBits; ++bit)
    if (reader.HasFlag(kAuxiliaryRecords[bit])) information.AuxiliaryValue |= 1u << bit;
  // Read without using the value, so that the record does not count as left over when
  // DecodeImageDescription checks for that.
  uint8_t ignored = 0;
  reader.Get(Id::kIgnoredByte, &ignored, 1);
  // Has to stay after Checked was set above, or its corrections to Checked would be overwritten.
  ReadFileSpecific(information, reader);
}

// Stores flags as presence, and optional values just when they are set. SchemeKind then selects
// which member of Scheme is valid and stored; the others are not touched.
void WriteVolumeDescriptionRecords(const VolumeDescription& description, RecordWriter& writer) {
  if (description.RawCopy != 0) writer.AddFlag(Id::kRawCopy);
  if (description.Primary != 0) writer.AddFlag(Id::kPrimary);
  if (description.Active != 0) writer.AddFlag(Id::kActive);
  switch (description.HideMode) {
    case VolumeDescription::kHideNone:
      break;
    case VolumeDescription::kHideNormal:
      writer.AddFlag(Id::kHideNormal);
      break;
    case VolumeDescription::kHideNt:
      writer.AddFlag(Id::kHideNt);
      break;
    default:
      ThrowInternal(COMMON_LINE_TAG, "Internal error: unknown hide mode");
  }
  writer.AddNumber(Id::kTypeId, description.TypeId, 1);
  // Zero is a real value here and kByteNotSet the empty one, so zeros are written in full and
  // unset bytes left out. ReadVolumeDescriptionRecords turns a missing record back into
  // kByteNotSet.
  for (uint32_t i = 0; i < VolumeDescription::kIndexedBytes; ++i)
    if (description.IndexedBytes[i] != VolumeDescription::kByteNotSet)
      writer.AddNumber(Id::kFirstIndexed + i, description.IndexedBytes[i], 1, true);
  if (description.ExtraByte != VolumeDescription::kByteNotSet)
    writer.AddNumber(Id::kExtraByte, description.ExtraByte, 1, true);
  // The same rule as for the bytes, with kWordNotSet as the empty value. The array's order gives
  // the ids 69 to 71.
  const uint32_t words[] = {description.FirstWord, description.SecondWord, description.ThirdWord};
  for (uint32_t i = 0; i < 3; ++i)
    if (words[i] != VolumeDescription::kWordNotSet) writer.AddNumber(Id::kFirstWord + i, words[i], 4, true);
  writer.Add(Id::kIdentifier, description.Identifier, sizeof(description.Identifier));
  WriteWideStringRecord(writer, Id::kName, description.Name, VolumeDescription::kNameUnits);
  writer.AddNumber(Id::kAnalysisWord, description.AnalysisWord, 4);
  WritePSTypeRecord(description.SchemeKind, writer);
  switch (description.SchemeKind) {
    case VolumeDescription::kSchemeApm:
      // One byte less than the array, which leaves a terminator when the reader fills its zeroed
      // array with the same limit.
      AddNarrowString(writer, Id::kApmName, description.Scheme.Apm.Name, VolumeDescription::kShortNameBytes - 1);
      AddNarrowString(writer, Id::kApmType, description.Scheme.Apm.Type, VolumeDescription::kShortNameBytes - 1);
      break;
    case VolumeDescription::kSchemeGpt:
      WriteWideStringRecord(writer, Id::kGptName, description.Scheme.Gpt.Name, VolumeDescription::kGptNameUnits - 1);
      writer.Add(Id::kGptGuid, description.Scheme.Gpt.Guid, sizeof(description.Scheme.Gpt.Guid));
      writer.AddNumber(Id::kGptValue, description.Scheme.Gpt.Value, 8);
      break;
    case VolumeDescription::kSchemeLdm: {
      const VolumeDescription::LdmPart& ldm = description.Scheme.Ldm;
      // Checked before the id is formed, as type 9 would land on record 178, which stands for the
      // first volume state.
      if (ldm.VolumeType > kLdmTypes) ThrowInternal(COMMON_LINE_TAG, "Internal error: unknown LDM volume type");
      if (ldm.VolumeType != 0) writer.AddFlag(Id::kLdmFirstType + ldm.VolumeType - 1);
      if (ldm.VolumeState > kLdmStates) ThrowInternal(COMMON_LINE_TAG, "Internal error: unknown LDM volume state");
      if (ldm.VolumeState != 0) writer.AddFlag(Id::kLdmFirstState + ldm.VolumeState - 1);
      // Written even if both flags are clear. Without it a reader would fall back on ThirdWord to
      // find the first flag.
      writer.AddFlag(Id::kLdmFlags);
      if ((ldm.Flags & VolumeDescription::kLdmFirstFlag) != 0) writer.AddFlag(Id::kLdmFirstFlag);
      if ((ldm.Flags & VolumeDescription::kLdmSecondFlag) != 0) writer.AddFlag(Id::kLdmSecondFlag);
      break;
    }
    case VolumeDescription::kSchemeLvm:
      AddNarrowString(writer, Id::kLvmGroup, description.Scheme.Lvm.GroupName, VolumeDescription::kShortNameBytes - 1);
      AddNarrowString(writer, Id::kLvmVolume, description.Scheme.Lvm.VolumeName,
                      VolumeDescription::kLongNameBytes - 1);
      break;
    default:
      break;
  }
  // The reader asks the same question of its rebuilt description, so the answer must follow from
  // what was stored before.
  if (description.HasExtentList()) WriteExtents(description, writer);
}

void ReadVolumeDescriptionRecords(VolumeDescription& description, RecordReader& reader) {
  // The old extents must go before the bytes are cleared, or the pointer to them would be lost.
  // The description passed in has to be a valid one, new or used, not raw memory.
  description.ReleaseExtents();
  // Supplies the defaults: with neither hide flag the mode stays at zero, and short strings read
  // below find their terminators in place.
  std::memset(static_cast<void*>(&description), 0, sizeof(description));
  description.RawCopy = IsFlagSet(reader, Id::kRawCopy) ? 1 : 0;
  description.Primary = IsFlagSet(reader, Id::kPrimary) ? 1 : 0;
  description.Active = IsFlagSet(reader, Id::kActive) ? 1 : 0;
  if (IsFlagSet(reader, Id::kHideNormal))
    description.HideMode = VolumeDescription::kHideNormal;
  else if (IsFlagSet(reader, Id::kHideNt))
    description.HideMode = VolumeDescription::kHideNt;
  description.TypeId = static_cast<uint8_t>(reader.GetNumber(Id::kTypeId, 1));
  bool present = false;
  for (uint32_t i = 0; i < VolumeDescription::kIndexedBytes; ++i) {
    // The presence flag is asked for because a stored 0 and a missing record mean different
    // things.
    const uint8_t value = static_cast<uint8_t>(reader.GetNumber(Id::kFirstIndexed + i, 1, &present));
    description.IndexedBytes[i] = present ? value : VolumeDescription::kByteNotSet;
  }
  const uint8_t extra = static_cast<uint8_t>(reader.GetNumber(Id::kExtraByte, 1, &present));
  description.ExtraByte = present ? extra : VolumeDescription::kByteNotSet;
  // Read ahead of the scheme, since the LDM case below may need ThirdWord.
  uint32_t* const words[] = {&description.FirstWord, &description.SecondWord, &description.ThirdWord};
  for (uint32_t i = 0; i < 3; ++i) {
    const uint32_t value = static_cast<uint32_t>(reader.GetNumber(Id::kFirstWord + i, 4, &present));
    *words[i] = present ? value : VolumeDescription::kWordNotSet;
  }
  reader.Get(Id::kIdentifier, description.Identifier, sizeof(description.Identifier));
  ReadWideStringRecord(reader, Id::kName, description.Name, kMaxWideStringUnits);
  description.AnalysisWord = static_cast<uint32_t>(reader.GetNumber(Id::kAnalysisWord, 4));
  // Must be known before any scheme record is read, because it decides how the shared Scheme
  // storage is used.
  description.SchemeKind = ReadPSTypeRecord(reader);
  switch (description.SchemeKind) {
    case VolumeDescription::kSchemeApm:
      reader.Get(Id::kApmName, description.Scheme.Apm.Name, VolumeDescription::kShortNameBytes - 1);
      reader.Get(Id::kApmType, description.Scheme.Apm.Type, VolumeDescription::kShortNameBytes - 1);
      break;
    case VolumeDescription::kSchemeGpt:
      ReadWideStringRecord(reader, Id::kGptName, description.Scheme.Gpt.Name, VolumeDescription::kGptNameUnits - 1);
      reader.Get(Id::kGptGuid, description.Scheme.Gpt.Guid, sizeof(description.Scheme.Gpt.Guid));
      description.Scheme.Gpt.Value = reader.GetNumber(Id::kGptValue, 8);
      break;
    case VolumeDescription::kSchemeLdm: {
      VolumeDescription::LdmPart& ldm = description.Scheme.Ldm;
      // The first type found wins and ends the loop. No flag leaves the type at 0, which is how
      // the writer stores type 0.
      for (uint32_t type = 1; type <= kLdmTypes && ldm.VolumeType == 0; ++type)
        if (IsFlagSet(reader, Id::kLdmFirstType + type - 1)) ldm.VolumeType = type;
      for (uint32_t state = 1; state <= kLdmStates && ldm.VolumeState == 0; ++state)
        if (IsFlagSet(reader, Id::kLdmFirstState + state - 1)) ldm.VolumeState = state;
      if (IsFlagSet(reader, Id::kLdmFlags)) {
        if (IsFlagSet(reader, Id::kLdmFirstFlag)) ldm.Flags |= VolumeDescription::kLdmFirstFlag;
        if (IsFlagSet(reader, Id::kLdmSecondFlag)) ldm.Flags |= VolumeDescription::kLdmSecondFlag;
      } else if (description.ThirdWord != 0) {
        // Writers before the flags records kept the first flag in that word.
        ldm.Flags |= VolumeDescription::kLdmFirstFlag;
      }
      break;
    }
    case VolumeDescription::kSchemeLvm:
      reader.Get(Id::kLvmGroup, description.Scheme.Lvm.GroupName, VolumeDescription::kShortNameBytes - 1);
      reader.Get(Id::kLvmVolume, description.Scheme.Lvm.VolumeName, VolumeDescription::kLongNameBytes - 1);
      break;
    default:
      break;
  }
  // Asked once the other fields are in place, so that it comes out as it did for the writer.
  if (description.HasExtentList()) {
    description.ExtentValue = static_cast<uint32_t>(reader.GetNumber(Id::kExtentValue, 4));
    ReadExtents(description, reader);
  }
  // Taken and dropped, like kIgnoredByte in the partition information.
  reader.GetNumber(Id::kIgnoredWord, 8);
}

// Both halves share one writer and end up in one serialized block, which is why their ids must not
// overlap.
std::vector<uint8_t> EncodeImageDescription(const PartitionInformation& information,
                                            const VolumeDescription& description) {
  RecordWriter writer;
  WritePartitionInformationRecords(information, writer);
  WriteVolumeDescriptionRecords(description, writer);
  return writer.Serialize();
}

void DecodeImageDescription(const uint8_t* bytes, uint32_t length, PartitionInformation& information,
                            VolumeDescription& description) {
  RecordReader reader;
  reader.Parse(bytes, length);
  ReadPartitionInformationRecords(information, reader);
  ReadVolumeDescriptionRecords(description, reader);
  // Comes after both readers have taken their records, so that what is left is a record neither of
  // them knows.
  reader.CheckAllConsumed();
}

}  // namespace resizer
