#include "boot/restore_linux/disk_numbers.h"

#include <set>
#include <vector>

#include "common/format_message.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/trace.h"

namespace RestoreAnywhere {

namespace {

constexpr uint32_t kMsgInvalidBiosNumber = 544;
constexpr int32_t kTraceWarning = 3;

struct DiskLocation {
  uint32_t number = 0;
  bool replaced = false;
  uint32_t kind = 0;
  UefiParameterSetPtr parameters;
};

// Tables in the order shared ownership compares; lookups match identifiers.
struct OwnerLess {
  template <class T>
  bool operator()(const boost::shared_ptr<T>& a, const boost::shared_ptr<T>& b) const {
    return a.owner_before(b);
  }
};

using DiskTable = std::map<boost::shared_ptr<qir::disk_info>, DiskLocation, OwnerLess>;

struct ComputerEntry {
  boost::shared_ptr<qir::computer_identifier> id;
  DiskTable disks;
  std::vector<std::pair<boost::shared_ptr<qir::disk_identifier>, DiskLocation*>> byId;
};

bool SameId(const boost::shared_ptr<qir::computer_identifier>& a, const boost::shared_ptr<qir::computer_identifier>& b) {
  return a && b && a->equals(*b);
}

class DiskNumbersMapperImpl : public DiskNumbersMapper {
 public:
  explicit DiskNumbersMapperImpl(FirmwareTypeQuery firmware) : firmware_(std::move(firmware)) {}

  void Register(const boost::shared_ptr<qir::disk_info>& disk) {
    if (!disk) return;
    const boost::shared_ptr<qir::computer_info> computer = disk->get_computer();
    if (!computer) return;
    ComputerEntry* entry = FindComputer(*computer);
    if (!entry) {
      auto inserted = computers_.emplace(computer, ComputerEntry());
      entry = &inserted.first->second;
      entry->id = computer->get_identifier();
    }
    // The same record seen again needs no identifier scan.
    if (entry->disks.count(disk)) return;
    const boost::shared_ptr<qir::disk_identifier> diskId = disk->get_identifier();
    if (FindDisk(*entry, diskId)) return;
    DiskLocation record;
    record.kind = GetFirmwareType(*computer);
    if (record.kind == kFirmwareBios) {
      record.number = disk->get_bios_number();
    } else if (record.kind == kFirmwareUefi) {
      boost::shared_ptr<UefiParameterSet> set(new UefiParameterSet);
      const boost::shared_ptr<qir::partition_iterator> partitions = disk->get_partitions();
      for (; partitions && partitions->is_valid(); partitions->next()) {
        const boost::shared_ptr<qir::partition_info> partition = partitions->get();
        if (!partition) continue;
        UefiLocationParameters p;
        p.partitionNumber = partition->get_linux_number();
        p.start = partition->get_start();
        p.length = partition->get_size();
        p.signature = partition->get_partition_guid();
        set->insert(p);
      }
      if (!set->empty()) record.parameters = set;
    }
    auto inserted = entry->disks.emplace(disk, record);
    entry->byId.emplace_back(diskId, &inserted.first->second);
  }

  void Repair() {
    for (auto& computer : computers_) {
      std::set<uint32_t> used;
      for (const auto& disk : computer.second.disks)
        if (disk.second.number > 0x7F) used.insert(disk.second.number);
      uint32_t last = 0x7F;
      for (auto& disk : computer.second.disks) {
        DiskLocation& record = disk.second;
        if (record.number > 0x7F) continue;
        uint32_t candidate = last + 1;
        while (used.count(candidate)) ++candidate;
        last = candidate;
        if (record.kind == kFirmwareBios) {
          Fdisk::FormatMessage message(Common::Msg(kMsgInvalidBiosNumber));
          message << disk.first->get_display_name() << record.number << candidate;
          const std::u16string text = message;
          Common::TraceError(kTraceWarning, Common::Error(COMMON_LINE_TAG, kErrBiosNumber, text.c_str()));
        }
        record.number = candidate;
        record.replaced = true;
        used.insert(candidate);
      }
    }
  }

  uint32_t GetBiosNumber(const boost::shared_ptr<qir::disk_info>& disk, bool* replaced) const override {
    const DiskLocation* record = Lookup(disk);
    if (!record) return 0;
    if (replaced) *replaced = record->replaced;
    return record->number;
  }

  UefiParameterSetPtr GetUefiLocationParameters(const boost::shared_ptr<qir::disk_info>& disk) const override {
    const DiskLocation* record = Lookup(disk);
    return record ? record->parameters : UefiParameterSetPtr();
  }

  uint32_t GetFirmwareType(const qir::computer_info& computer) const override {
    return firmware_ ? firmware_(computer) : kFirmwareBios;
  }

 private:
  ComputerEntry* FindComputer(const qir::computer_info& computer) {
    const boost::shared_ptr<qir::computer_identifier> id = computer.get_identifier();
    for (auto& entry : computers_)
      if (SameId(entry.second.id, id)) return &entry.second;
    return nullptr;
  }

  static DiskLocation* FindDisk(const ComputerEntry& entry, const boost::shared_ptr<qir::disk_identifier>& id) {
    if (!id) return nullptr;
    for (const auto& known : entry.byId)
      if (known.first && known.first->equals(*id)) return known.second;
    return nullptr;
  }

  const DiskLocation* Lookup(const boost::shared_ptr<qir::disk_info>& disk) const {
    if (!disk) return nullptr;
    const boost::shared_ptr<qir::computer_info> computer = disk->get_computer();
    if (!computer) return nullptr;
    ComputerEntry* entry = const_cast<DiskNumbersMapperImpl*>(this)->FindComputer(*computer);
    if (!entry) return nullptr;
    const auto same = entry->disks.find(disk);
    if (same != entry->disks.end()) return &same->second;
    return FindDisk(*entry, disk->get_identifier());
  }

  FirmwareTypeQuery firmware_;
  std::map<boost::shared_ptr<qir::computer_info>, ComputerEntry, OwnerLess> computers_;
};

}  // namespace

boost::shared_ptr<DiskNumbersMapper> CreateDiskNumbersMapper(const PartitionCorrespondence& mapping,
                                                             FirmwareTypeQuery firmware) {
  boost::shared_ptr<DiskNumbersMapperImpl> mapper(new DiskNumbersMapperImpl(std::move(firmware)));
  for (const auto& entry : mapping) {
    if (entry.first) mapper->Register(entry.first->get_disk());
    if (entry.second) mapper->Register(entry.second->get_disk());
  }
  mapper->Repair();
  return mapper;
}

}  // namespace RestoreAnywhere
