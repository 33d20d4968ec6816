#include "boot/detect/stored_os_information.h"

#include <limits>
#include <map>
#include <memory>

#include "common/line_tag.h"
#include "common/number.h"
#include "common/serialization/bxml_reader.h"
#include "common/serialization/memory_file.h"
#include "common/serialization/xml_tag.h"

namespace qir {

namespace {

using xml_parser::tag;

const char kCorruptedText[] = "Information about operating systems in the backup is corrupted.";
const char kMissingText[] = "Information about operating systems in the backup is missing.";
constexpr uint32_t kUndeterminedOsType = 57;

[[noreturn]] void ThrowCorrupted(uint64_t lineTag) {
  throw Common::Error(lineTag, StoredOsCodes::kCorrupted, kCorruptedText);
}

[[noreturn]] void ThrowMissing(uint64_t lineTag) { throw Common::Error(lineTag, StoredOsCodes::kMissing, kMissingText); }

// The key column of the OS type table, in its order (55 before 54). Stands
// in for the type table's own key lookup until the detection records land
// beside this reader.
struct TypeKey {
  const char* key;
  uint32_t code;
};
const TypeKey kTypeKeys[] = {
    {"drdos", 1},        {"freedos", 2},     {"msdos6", 3},       {"msdos70", 4},
    {"win95", 5},        {"pcdos", 6},       {"msdos71", 7},      {"win95osr2", 8},
    {"win98", 9},        {"msdos80", 10},    {"winme", 11},       {"ntinst3", 12},
    {"ntinst4", 13},     {"ntinst2000", 14}, {"ntinstxp", 15},    {"ntinst2003", 16},
    {"nt3", 17},         {"nt4", 18},        {"nt2000", 19},      {"ntxp", 20},
    {"nt2003", 21},      {"ntvista", 22},    {"nt7", 23},         {"nt8", 24},
    {"nt81", 25},        {"ntfuture", 26},   {"os2fat", 27},      {"os2hpfs", 28},
    {"beos", 29},        {"bsd", 30},        {"btron", 31},       {"compaqsetup", 32},
    {"linux", 33},       {"os2bm", 34},      {"scounix", 35},     {"solaris", 36},
    {"qnx", 37},         {"macos", 38},      {"esx", 39},         {"unknown", 40},
    {"ptsdos6", 41},     {"ptsdos71", 42},   {"novelldos", 43},   {"romdos71", 44},
    {"pldos71", 45},     {"romdos622", 46},  {"pldos622", 47},    {"quorvel_strongbox", 48},
    {"quorvel_oem", 49}, {"floppy", 50},     {"cd", 51},          {"linuxmbr", 52},
    {"asplinuxmbr", 53}, {"kernel", 55},     {"linuxuefi", 54},
};

// Each unit's low byte, ASCII letters folded.
bool EqualsKeyNoCase(const std::u16string& text, const char* key) {
  size_t i = 0;
  for (; i < text.size() && key[i] != '\0'; ++i) {
    const auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
    if (fold(static_cast<unsigned char>(text[i] & 0xFF)) != fold(static_cast<unsigned char>(key[i]))) return false;
  }
  return i == text.size() && key[i] == '\0';
}

uint32_t StoredOsTypeFromKey(const std::u16string& key) {
  for (const TypeKey& row : kTypeKeys)
    if (EqualsKeyNoCase(key, row.key)) return row.code;
  return kUndeterminedOsType;
}

// Resolves "disk-partition" references. Each disk and partition is taken
// from the workspace once per read: the iterators are kept and advanced only
// as far as a reference needs, so a description naming every partition costs
// one walk, not one per reference. A walk that throws is started again by
// the next reference, as a fresh lookup would.
class ReferenceResolver {
 public:
  ReferenceResolver(boost::shared_ptr<computer_info> computer, boost::shared_ptr<disk_identifier> filter)
      : computer_(std::move(computer)), filter_(std::move(filter)) {}

  boost::shared_ptr<partition_info> Resolve(const std::string& reference, bool optional) {
    if (!optional) return Lookup(reference);
    try {
      return Lookup(reference);
    } catch (const Common::Error&) {
      return boost::shared_ptr<partition_info>();
    }
  }

 private:
  struct DiskEntry {
    boost::shared_ptr<disk_info> disk;
    boost::shared_ptr<partition_iterator> partitions;
    bool started = false;
    std::map<uint64_t, boost::shared_ptr<partition_info>> byNumber;
  };

  // Empty on any failure of the text or the lookups; the workspace's own
  // errors are thrown.
  boost::shared_ptr<partition_info> Lookup(const std::string& reference) {
    const size_t dash = reference.find('-');
    if (dash == std::string::npos || dash == 0) return boost::shared_ptr<partition_info>();
    uint64_t diskNumber = 0;
    if (!Common::ParseUInt64(diskNumber, reference.substr(0, dash), 10)) return boost::shared_ptr<partition_info>();
    DiskEntry* disk = FindDisk(diskNumber);
    if (disk == nullptr) return boost::shared_ptr<partition_info>();
    uint64_t partitionNumber = 0;
    if (!Common::ParseUInt64(partitionNumber, reference.substr(dash + 1), 10))
      return boost::shared_ptr<partition_info>();
    return FindPartition(*disk, partitionNumber);
  }

  DiskEntry* FindDisk(uint64_t number) {
    auto known = disks_.find(number);
    if (known != disks_.end()) return &known->second;
    if (!disksStarted_) {
      disksStarted_ = true;
      diskCursor_ = computer_ ? computer_->get_disks_filtered(filter_) : boost::shared_ptr<disk_iterator>();
    }
    try {
      for (; diskCursor_ && diskCursor_->is_valid(); diskCursor_->next()) {
        const boost::shared_ptr<disk_info> disk = diskCursor_->get();
        if (!disk) continue;
        const auto placed = disks_.emplace(disk->get_disk_number(), DiskEntry());
        if (placed.second) placed.first->second.disk = disk;
        if (placed.first->first == number) return &placed.first->second;
      }
    } catch (...) {
      disksStarted_ = false;
      diskCursor_.reset();
      throw;
    }
    return nullptr;
  }

  boost::shared_ptr<partition_info> FindPartition(DiskEntry& entry, uint64_t number) {
    const auto known = entry.byNumber.find(number);
    if (known != entry.byNumber.end()) return known->second;
    if (!entry.started) {
      entry.started = true;
      entry.partitions = entry.disk->get_partitions();
    }
    try {
      for (; entry.partitions && entry.partitions->is_valid(); entry.partitions->next()) {
        const boost::shared_ptr<partition_info> partition = entry.partitions->get();
        if (!partition) continue;
        const auto placed = entry.byNumber.emplace(partition->get_number(0), partition);
        if (placed.first->first == number) return placed.first->second;
      }
    } catch (...) {
      entry.started = false;
      entry.partitions.reset();
      throw;
    }
    return boost::shared_ptr<partition_info>();
  }

  const boost::shared_ptr<computer_info> computer_;
  const boost::shared_ptr<disk_identifier> filter_;
  bool disksStarted_ = false;
  boost::shared_ptr<disk_iterator> diskCursor_;
  std::map<uint64_t, DiskEntry> disks_;
};

const tag* FindStoredElement(const tag& parent, const char* name, bool optional) {
  const tag* child = parent.FindChild(name);
  if (child == nullptr && !optional) ThrowCorrupted(COMMON_LINE_TAG);
  return child;
}

uint32_t ReadStoredInteger(const tag& parent, const char* name) {
  return FindStoredElement(parent, name, false)->GetAttributeUInt("value");
}

bool ReadStoredFlag(const tag& parent, const char* name) { return ReadStoredInteger(parent, name) != 0; }

std::u16string ReadStoredText(const tag& parent, const char* name, bool optional) {
  const tag* child = FindStoredElement(parent, name, optional);
  return child == nullptr ? std::u16string() : child->GetAttributeW("value");
}

boost::shared_ptr<partition_info> ResolvePartitionReference(ReferenceResolver& resolver, const std::string& reference,
                                                            bool optional) {
  boost::shared_ptr<partition_info> partition = resolver.Resolve(reference, optional);
  if (!partition && !optional) ThrowCorrupted(COMMON_LINE_TAG);
  return partition;
}

boost::shared_ptr<partition_info> ReadPartitionReference(ReferenceResolver& resolver, const tag& parent,
                                                         const char* name, bool optional) {
  const tag* child = FindStoredElement(parent, name, optional);
  if (child == nullptr) return boost::shared_ptr<partition_info>();
  return ResolvePartitionReference(resolver, child->GetAttribute("value"), optional);
}

OsSerializedInfo ReadOs(ReferenceResolver& resolver, const tag& os) {
  OsSerializedInfo record;
  const tag* name = FindStoredElement(os, "name", false);
  if (!name->texts.empty()) record.name = name->texts.front();
  record.bootPartition = ReadPartitionReference(resolver, os, "boot_partition", false);
  record.systemPartition = ReadPartitionReference(resolver, os, "system_partition", false);
  if (const tag* swaps = FindStoredElement(os, "linux_swap_partitions", true)) {
    for (const std::unique_ptr<tag>& child : swaps->children) {
      if (child->name != "partition") ThrowCorrupted(COMMON_LINE_TAG);
      boost::shared_ptr<partition_info> swap =
          ResolvePartitionReference(resolver, child->GetAttribute("value"), true);
      if (swap) record.swapPartitions.push_back(std::move(swap));
    }
  }
  record.bootConfigPath = ReadStoredText(os, "boot_config_path", true);
  record.systemRoot = ReadStoredText(os, "system_root", true);
  record.osType = StoredOsTypeFromKey(ReadStoredText(os, "os_type", false));
  if (const tag* mounted = FindStoredElement(os, "mounted_partitions", true)) {
    for (const std::unique_ptr<tag>& child : mounted->children) {
      if (child->name != "mounted_partition") ThrowCorrupted(COMMON_LINE_TAG);
      boost::shared_ptr<partition_info> partition = ReadPartitionReference(resolver, *child, "partition", true);
      if (!partition) continue;
      std::u16string mountName = ReadStoredText(*child, "mounted_partition", false);
      record.mountedPartitions.push_back(
          boost::shared_ptr<MountedPartition>(new MountedPartitionImpl(std::move(partition), std::move(mountName))));
    }
  }
  record.isServer = ReadStoredFlag(os, "is_server_os");
  record.platform = ReadStoredInteger(os, "system_platform");
  record.canBootFromBios = ReadStoredFlag(os, "can_boot_from_bios");
  const tag* uefi = FindStoredElement(os, "can_boot_from_uefi", false);
  if (uefi->GetAttributeUInt("is_init") != 0) record.canBootFromUefi = uefi->GetAttributeUInt("value") != 0;
  return record;
}

}  // namespace

const StoredOsInfoSource* GetStoredOsInfoSource(const computer_info& computer) {
  return dynamic_cast<const StoredOsInfoSource*>(&computer);
}

Common::Error OsInfoReader(std::list<OsSerializedInfo>& records, const boost::shared_ptr<computer_info>& computer,
                           const boost::shared_ptr<disk_identifier>& filter, const std::string& description) {
  records.clear();
  if (description.size() > std::numeric_limits<uint32_t>::max()) ThrowMissing(COMMON_LINE_TAG);
  std::unique_ptr<tag> root;
  {
    buf_ifile<char> input(description.data(), static_cast<uint32_t>(description.size()));
    uint32_t line = 0, column = 0;
    if (!xml_parser::ParseDocument(root, input, line, column) || !root) ThrowMissing(COMMON_LINE_TAG);
  }
  const tag* oses = root->FindChild("oses");
  if (oses == nullptr) ThrowMissing(COMMON_LINE_TAG);
  (void)ReadStoredInteger(*oses, "serializer_version");
  ReferenceResolver resolver(computer, filter);
  for (const std::unique_ptr<tag>& child : oses->children)
    if (child->name == "os") records.push_back(ReadOs(resolver, *child));
  return Common::Error();
}

bool ReadStoredOsInformation(const boost::shared_ptr<computer_info>& computer,
                             const boost::shared_ptr<disk_identifier>& filter, std::list<OsSerializedInfo>& records) {
  records.clear();
  if (!filter || !computer) return false;
  const StoredOsInfoSource* source = GetStoredOsInfoSource(*computer);
  if (source == nullptr) return false;
  std::string description;
  if (source->Read(filter, description).Failed()) return false;
  return !OsInfoReader(records, computer, filter, description).Failed();
}

}  // namespace qir
