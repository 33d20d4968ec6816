/*
 * Reads the key's values into a list and finds in it the record that belongs to a partition.
 * Parsers and builders translate names and data both ways, so a partition is looked up by building
 * the name or bytes its record would hold and comparing them. LoadMountedDevices appends to the
 * list, which the lookups and ListMountedPartitions then only read. The FindMountedDevice
 * functions walk the list, while the partition paths go through RecordIndex. The index stores
 * positions in the caller's list, so that list must outlive it and keep its elements.
 */
#include "boot/detect/mounted_devices.h"

#include <cctype>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "boot/detect/boot_code_probes.h"
#include "boot/detect/detection_trace.h"
#include "boot/detect/partition_file_utils.h"
#include "boot/detect/os_iterators.h"
#include "boot/detect/system_hive.h"
#include "boot/qir/os_detection.h"
#include "boot/registry/engine_reg_key.h"
#include "boot/workspace/partition_walkers.h"
#include "common/file.h"
#include "common/line_tag.h"
#include "boot/workspace/workspace_model.h"
#include "common/guid.h"

namespace qir {
namespace {

const char kDmioPrefix[] = "DMIO:ID:";
constexpr size_t kDmioPrefixSize = 8;
const std::u16string kDosDevices = u"\\DosDevices\\";
const std::u16string kVolumePrefix = u"\\??\\Volume";

// GUID text is plain ASCII, so widening it character by character is enough.
std::u16string GuidText(const uint8_t guid[16]) {
  const std::string text = Common::GuidTemplate<true>::ToString(Common::GuidTemplate<true>::FromBytes(guid));
  return std::u16string(text.begin(), text.end());
}

bool IsZero(const uint8_t guid[16]) {
  for (int i = 0; i < 16; ++i)
    if (guid[i] != 0) return false;
  return true;
}

}  // namespace

bool ParseDosDeviceName(const std::u16string& name, char& letter) {
  // Fourteen units are the 12 of the prefix, the letter at 12 and the colon at 13;
  // "\DosDevices\c:" gives 'C'.
  if (name.size() != 14 || name[13] != u':') return false;
  if (!EqualsNoCase(name.substr(0, 12), kDosDevices)) return false;
  letter = static_cast<char>(std::toupper(static_cast<unsigned char>(name[12] & 0xFF)));
  return true;
}

bool ParseVolumeName(const std::u16string& name, uint8_t guid[16]) {
  // 10 units of prefix and 38 of a braced GUID make 48; a trailing backslash, as in a volume path,
  // makes the name too long and is refused.
  if (name.size() != 48 || !EqualsNoCase(name.substr(0, 10), kVolumePrefix)) return false;
  return ParseGuidTextAt(name, 10, true, guid);
}

bool ParseHashName(const std::u16string& name, uint8_t guid[16]) {
  // The hash sign and a braced GUID: 1 + 38 units.
  if (name.size() != 39 || name[0] != u'#') return false;
  return ParseGuidTextAt(name, 1, true, guid);
}

bool IsGuidTextAt(const std::u16string& text, size_t p, bool braces) {
  // The length test comes first and keeps the indexes in range. The groups are 8-4-4-4-12 digits,
  // so after the opening brace the hyphens stand at 9, 14, 19 and 24 and the closing brace at 37;
  // without braces each hyphen is one place earlier.
  if (braces)
    return p + 38 <= text.size() && text[p] == u'{' && text[p + 9] == u'-' && text[p + 14] == u'-' &&
           text[p + 19] == u'-' && text[p + 24] == u'-' && text[p + 37] == u'}';
  return p + 36 <= text.size() && text[p + 8] == u'-' && text[p + 13] == u'-' && text[p + 18] == u'-' &&
         text[p + 23] == u'-';
}

bool ParseGuidTextAt(const std::u16string& text, size_t p, bool braces, uint8_t guid[16]) {
  if (!IsGuidTextAt(text, p, braces)) return false;
  // Steps over the opening brace and takes the 36 units of the bare GUID. The digits have not been
  // looked at yet; that is left to FromString, whose failure leaves the output untouched.
  const std::unique_ptr<char[]> narrow(NarrowCopy(text.data() + p + (braces ? 1 : 0), 36));
  Common::GuidTemplate<true> parsed;
  if (!Common::GuidTemplate<true>::FromString(parsed, narrow.get())) return false;
  parsed.ToBytes(guid);
  return true;
}

bool ParseDmioRecord(const std::string& data, uint8_t guid[16]) {
  // 8 bytes of prefix and 16 of GUID. With the exact size checked, the copy below cannot read past
  // the data.
  if (data.size() != 24 || data.compare(0, kDmioPrefixSize, kDmioPrefix) != 0) return false;
  std::memcpy(guid, data.data() + kDmioPrefixSize, 16);
  return true;
}

std::string MakeSignatureRecord(uint32_t signature, uint32_t offsetLow, uint32_t offsetHigh) {
  std::string record;
  // Each word goes out low byte first, whatever the host's order. Signature 0x12345678 and offset
  // 0x100000 give 78 56 34 12, 00 00 10 00, 00 00 00 00.
  for (const uint32_t word : {signature, offsetLow, offsetHigh})
    for (int i = 0; i < 4; ++i) record += static_cast<char>((word >> (8 * i)) & 0xFF);
  return record;
}

std::string MakeDmioRecord(const uint8_t guid[16]) {
  // Both lengths are given because a GUID's bytes may include zeros, which would end a C string
  // early.
  return std::string(kDmioPrefix, kDmioPrefixSize) + std::string(reinterpret_cast<const char*>(guid), 16);
}

std::u16string MakeVolumeName(const uint8_t guid[16]) { return kVolumePrefix + u"{" + GuidText(guid) + u"}"; }

std::u16string MakeHashName(const uint8_t guid[16]) {
  // An all-zero GUID would give every such caller the same name, so a generated one takes its
  // place.
  if (!IsZero(guid)) return u"#{" + GuidText(guid) + u"}";
  Common::GuidTemplate<true> fresh;
  (void)Common::GuidTemplate<true>::Generate(fresh);
  uint8_t bytes[16];
  fresh.ToBytes(bytes);
  return u"#{" + GuidText(bytes) + u"}";
}

bool ReadMountedDevices(MountedDeviceList& list, Fdisk::RegKey& root) {
  const std::unique_ptr<Fdisk::RegKey> key = root.OpenKey(u"MountedDevices");
  if (!key) {
    DebugTrace("MountedDevices key not opened");
    return false;
  }
  const std::unique_ptr<Fdisk::RegKey::ValueIterator> values = key->CreateValueIterator();
  if (!values) {
    DebugTrace("MountedDevices key corrupted");
    return false;
  }
  for (; values->IsValid(); values->Next()) {
    const std::unique_ptr<Fdisk::RegValue> value = values->OpenCurrent();
    // One value that cannot be opened is passed over; the rest of the key is still read.
    if (!value) continue;
    const Fdisk::NamedVars::Var data = value->Read();
    // The type is checked before the value is asked for as bytes.
    if (data.GetName() != Fdisk::RegKinds::kBinary) continue;
    const std::vector<char> bytes = data.Get<std::vector<char>>();
    // The string serves as a byte container: it is built from a range, so zero bytes within the
    // data are kept and the size stays exact.
    list.push_back(MountedDevice{value->GetName(), std::string(bytes.begin(), bytes.end())});
  }
  if (list.empty()) {
    DebugTrace("MountedDevices key is empty");
    return false;
  }
  return true;
}

MountedDeviceList::const_iterator FindMountedDeviceByName(const MountedDeviceList& list, const std::u16string& name) {
  if (name.empty()) return list.end();
  for (auto it = list.begin(); it != list.end(); ++it)
    if (EqualsNoCase(it->name, name)) return it;
  return list.end();
}

namespace {

// The answer among the records that hold the data, in the key's order.
template <class Candidates>
MountedDeviceList::const_iterator PickByKind(const Candidates& candidates, MountedDeviceList::const_iterator none,
                                            MountedNameKind kind) {
  // Each recognised name overwrites the answer, so without a match of the wanted kind the last one
  // stands. With a letter record followed by a volume record, DriveLetter returns the first at
  // once, while Hash runs to the end and returns the volume record. Names of no known form never
  // become the answer.
  auto answer = none;
  for (const MountedDeviceList::const_iterator it : candidates) {
    char letter = 0;
    uint8_t guid[16];
    if (ParseDosDeviceName(it->name, letter)) {
      answer = it;
      if (kind == MountedNameKind::Any || kind == MountedNameKind::DriveLetter) return answer;
    } else if (ParseVolumeName(it->name, guid)) {
      answer = it;
      if (kind == MountedNameKind::Any || kind == MountedNameKind::Volume) return answer;
    } else if (ParseHashName(it->name, guid)) {
      answer = it;
      if (kind == MountedNameKind::Any || kind == MountedNameKind::Hash) return answer;
    }
  }
  return answer;
}

}  // namespace

MountedDeviceList::const_iterator FindMountedDeviceByData(const MountedDeviceList& list, const std::string& data,
                                                          MountedDeviceList::const_iterator start,
                                                          MountedNameKind kind) {
  // Without this, empty data would match every record whose value is empty.
  if (data.empty()) return list.end();
  std::vector<MountedDeviceList::const_iterator> candidates;
  for (auto it = start; it != list.end(); ++it)
    if (it->data == data) candidates.push_back(it);
  return PickByKind(candidates, list.end(), kind);
}

MountedDeviceList::const_iterator FindMountedDeviceBySignature(const MountedDeviceList& list, uint32_t signature,
                                                               uint64_t offset, MountedNameKind kind) {
  // The 64-bit byte offset is split into halves, low one first, to fit the record's layout.
  return FindMountedDeviceByData(
      list, MakeSignatureRecord(signature, static_cast<uint32_t>(offset), static_cast<uint32_t>(offset >> 32)),
      list.begin(), kind);
}

MountedDeviceList::const_iterator FindMountedDeviceByVolumeGuid(const MountedDeviceList& list,
                                                                const uint8_t guid[16], MountedNameKind kind) {
  // Goes by way of the data: the record named after the volume supplies the bytes that the
  // partition's other records, such as its drive letter, also hold. Without that record the bytes
  // are built from the GUID itself.
  const auto named = FindMountedDeviceByName(list, MakeVolumeName(guid));
  const std::string data = named != list.end() ? named->data : MakeDmioRecord(guid);
  return FindMountedDeviceByData(list, data, list.begin(), kind);
}

std::u16string GetMountPathOfRecord(const MountedDevice& record, MountedNameKind kind) {
  std::u16string path;
  char letter = 0;
  if (ParseDosDeviceName(record.name, letter)) {
    // The path is set before the kind is checked, so it remains as the fallback. "\DosDevices\D:"
    // with 12 bytes of signature and offset, asked for as Volume, has no GUID in name or data and
    // still answers the drive root.
    path = MakeDriveRootPath(letter);
    if (kind == MountedNameKind::Any || kind == MountedNameKind::DriveLetter) return path;
  }
  uint8_t guid[16];
  // The name's GUID goes first; the data is parsed only when the name has none.
  if (!ParseVolumeName(record.name, guid) && !ParseDmioRecord(record.data, guid)) return path;
  return MakeVolumeGuidPath(guid);
}

namespace {

// The records by upper-cased name (the first of each) and by data (in the
// key's order), so that finding a partition's record costs a few probes,
// not a walk of the key.
class RecordIndex {
 public:
  explicit RecordIndex(const MountedDeviceList& list) : list_(list) {
    for (auto it = list.begin(); it != list.end(); ++it) {
      // emplace leaves an existing key alone, so of several records with one name the first stays,
      // as in FindMountedDeviceByName.
      byName_.emplace(Upper(it->name), it);
      // Empty data is not indexed, so a search for it finds nothing, just as in
      // FindMountedDeviceByData.
      if (!it->data.empty()) byData_[it->data].push_back(it);
    }
  }
  MountedDeviceList::const_iterator ByData(const std::string& data, MountedNameKind kind) const {
    const auto found = byData_.find(data);
    // A miss answers the end of the caller's own list, which is what PathOfPartition compares
    // with.
    return found == byData_.end() ? list_.end() : PickByKind(found->second, list_.end(), kind);
  }
  MountedDeviceList::const_iterator ByVolumeGuid(const uint8_t guid[16], MountedNameKind kind) const {
    const auto named = byName_.find(Upper(MakeVolumeName(guid)));
    return ByData(named != byName_.end() ? named->second->data : MakeDmioRecord(guid), kind);
  }
  const MountedDeviceList& List() const { return list_; }

 private:
  // ASCII letters upper-cased: the volume names looked up are ASCII.
  static std::u16string Upper(const std::u16string& name) {
    std::u16string out(name);
    for (char16_t& unit : out)
      if (unit >= u'a' && unit <= u'z') unit = static_cast<char16_t>(unit - 32);
    return out;
  }
  // A reference and not a copy: the positions in both maps belong to this very list and could not
  // be compared with the end of another.
  const MountedDeviceList& list_;
  std::unordered_map<std::u16string, MountedDeviceList::const_iterator> byName_;
  std::unordered_map<std::string, std::vector<MountedDeviceList::const_iterator>> byData_;
};

std::u16string PathOfPartition(const RecordIndex& index, const partition_info& partition, MountedNameKind kind) {
  constexpr uint32_t kMbrScheme = 2, kGptScheme = 8, kLdmScheme = 16;
  const MountedDeviceList& list = index.List();
  const boost::shared_ptr<disk_info> disk = partition.get_disk();
  // A partition without a disk gets scheme 0, which matches no branch and ends in an empty path.
  const uint32_t scheme = disk ? disk->get_scheme_type() : 0;
  // A GPT partition is looked up by its own GUID and an LDM one by its volume's; from there on
  // both take the same way.
  if (scheme == kGptScheme || scheme == kLdmScheme) {
    uint8_t guid[16];
    (scheme == kGptScheme ? partition.get_partition_guid() : partition.get_volume_guid()).ToBytes(guid);
    const auto found = index.ByVolumeGuid(guid, kind);
    if (found != list.end()) return GetMountPathOfRecord(*found, kind);
    DebugTrace("Not found mounted device by LDM(GPT) volume guid");
    return MakeVolumeGuidPath(guid);
  }
  if (scheme == kMbrScheme) {
    // The start is in sectors and the record holds bytes: sector 2048 with 512-byte sectors gives
    // 1048576.
    const uint64_t offset = partition.get_start() * disk->get_sector_size();
    const auto found = index.ByData(
        MakeSignatureRecord(disk->get_nt_signature(), static_cast<uint32_t>(offset), static_cast<uint32_t>(offset >> 32)),
        kind);
    if (found != list.end()) return GetMountPathOfRecord(*found, kind);
    DebugTrace("Not found mounted device by nt signature and offset");
    return std::u16string();
  }
  DebugTrace("Not supported partition scheme type detected");
  return std::u16string();
}

}  // namespace

std::u16string GetMountPathOfPartition(const MountedDeviceList& list, const partition_info& partition,
                                       MountedNameKind kind) {
  // The index is built anew for each call and lives until the call returns. For many partitions
  // MountVisitor builds it once and reuses it.
  return PathOfPartition(RecordIndex(list), partition, kind);
}

namespace {

class MountVisitor : public PartitionVisitor {
 public:
  explicit MountVisitor(const MountedDeviceList& records) : index_(records) {}
  uint32_t Visit(const boost::shared_ptr<partition_info>& partition) override {
    if (!partition) return 0;
    // DriveLetter is a preference, not a filter: a partition without a letter record may still
    // come back with a volume path. Only an empty path leaves it out.
    const std::u16string point = PathOfPartition(index_, *partition, MountedNameKind::DriveLetter);
    if (!point.empty()) found.push_back(boost::shared_ptr<MountedPartition>(new MountedPartitionImpl(partition, point)));
    return 0;
  }
  std::list<boost::shared_ptr<MountedPartition>> found;

 private:
  const RecordIndex index_;
};

}  // namespace

Common::Error LoadMountedDevices(const partition_info& partition, const std::u16string& windowsDirectory,
                                 MountedDeviceList& records) {
  // Declared first and so destroyed last: the folder and the hive opened below are released before
  // the root.
  const MountedRoot root(partition);
  if (root.get() == nullptr) return Common::Error(COMMON_LINE_TAG, 0x1);
  size_t start = 0;
  // The folder is opened relative to the root, so leading separators of either kind go: "\WINDOWS"
  // becomes "WINDOWS".
  while (start < windowsDirectory.size() && (windowsDirectory[start] == u'\\' || windowsDirectory[start] == u'/'))
    ++start;
  const std::u16string name = windowsDirectory.substr(start);
  const std::unique_ptr<ri_dir> config = OpenConfigDirectory(*root.get(), name.c_str());
  if (!config) return Common::Error(COMMON_LINE_TAG, 0x1);
  const std::unique_ptr<Fdisk::RegKey> hive = OpenRawHive(config.get(), u"SYSTEM", true);
  if (!hive) return Common::Error(COMMON_LINE_TAG, 0x1);
  (void)ReadMountedDevices(records, *hive);
  // Success says only that the hive was opened; the reader's result is dropped, so a caller that
  // needs records must look at the list.
  return Common::Error();
}

std::list<boost::shared_ptr<MountedPartition>> ListMountedPartitions(const MountedDeviceList& records,
                                                                     const boost::shared_ptr<computer_info>& computer) {
  MountVisitor visitor(records);
  (void)ForEachPartition(computer, visitor);
  return visitor.found;
}

}  // namespace qir
