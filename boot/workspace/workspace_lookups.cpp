#include "boot/workspace/workspace_lookups.h"

#include <cctype>

#include "boot/workspace/linux_device_names.h"
#include "common/line_tag.h"

namespace qir {

namespace {

constexpr uint32_t kBootDataUnit = 512;

// Calls `visit` for each element until it answers true; a null iterator or
// element is passed over.
template <class Iterator, class Visit>
bool Walk(const boost::shared_ptr<Iterator>& it, Visit visit) {
  if (!it) return false;
  for (; it->is_valid(); it->next()) {
    const auto element = it->get();
    if (element && visit(element)) return true;
  }
  return false;
}

template <class Test>
boost::shared_ptr<partition_info> FirstOnDisk(const disk_info& disk, Test test) {
  boost::shared_ptr<partition_info> found;
  Walk(disk.get_partitions(), [&](const boost::shared_ptr<partition_info>& p) {
    if (!test(*p)) return false;
    found = p;
    return true;
  });
  return found;
}

template <class Test>
boost::shared_ptr<partition_info> FirstOnComputer(const computer_info& computer, Test test) {
  boost::shared_ptr<partition_info> found;
  Walk(computer.get_disks(), [&](const boost::shared_ptr<disk_info>& disk) {
    found = FirstOnDisk(*disk, test);
    return static_cast<bool>(found);
  });
  return found;
}

template <class Test>
boost::shared_ptr<disk_info> FirstDisk(const computer_info& computer, Test test) {
  boost::shared_ptr<disk_info> found;
  Walk(computer.get_disks(), [&](const boost::shared_ptr<disk_info>& disk) {
    if (!test(*disk)) return false;
    found = disk;
    return true;
  });
  return found;
}

// The error-reporting form over the scope's disks.
template <class Test>
Common::Error ScopedDisk(const DiskScope& scope, Test test, boost::shared_ptr<disk_info>& out) {
  out.reset();
  const boost::shared_ptr<disk_iterator> disks =
      scope.computer ? scope.computer->get_disks_filtered(scope.filter) : boost::shared_ptr<disk_iterator>();
  if (!disks) return Common::Error(COMMON_LINE_TAG, WorkspaceCodes::kNothingFound);
  if (Walk(disks, [&](const boost::shared_ptr<disk_info>& disk) {
        if (!test(*disk)) return false;
        out = disk;
        return true;
      }))
    return Common::Error();
  return Common::Error(COMMON_LINE_TAG, WorkspaceCodes::kNothingFound);
}

template <class Test>
Common::Error ScopedPartition(const DiskScope& scope, Test test, boost::shared_ptr<partition_info>& out) {
  out.reset();
  const boost::shared_ptr<disk_iterator> disks =
      scope.computer ? scope.computer->get_disks_filtered(scope.filter) : boost::shared_ptr<disk_iterator>();
  if (!disks) return Common::Error(COMMON_LINE_TAG, WorkspaceCodes::kNothingFound);
  if (Walk(disks, [&](const boost::shared_ptr<disk_info>& disk) {
        out = FirstOnDisk(*disk, test);
        return static_cast<bool>(out);
      }))
    return Common::Error();
  return Common::Error(COMMON_LINE_TAG, WorkspaceCodes::kNothingFound);
}

template <class Object, class Id>
bool IdentifierEquals(const Object& object, const Id& id) {
  const auto own = object.get_identifier();
  return own && own->equals(id);
}

void AppendChildren(const disk_info& disk, const partition_identifier& id, PartitionList& out) {
  Walk(disk.get_partitions(), [&](const boost::shared_ptr<partition_info>& p) {
    if (IsChildOf(id, *p)) out.push_back(p);
    return false;
  });
}

}  // namespace

bool PartitionIdentifierEquals(const partition_info& partition, const partition_identifier& id) {
  return IdentifierEquals(partition, id);
}

bool DiskIdentifierEquals(const disk_info& disk, const disk_identifier& id) { return IdentifierEquals(disk, id); }

bool ComputerIdentifierEquals(const computer_info& computer, const computer_identifier& id) {
  return IdentifierEquals(computer, id);
}

bool IsSamePartition(const partition_info& a, const partition_info& b) {
  const boost::shared_ptr<partition_identifier> id = b.get_identifier();
  return id && PartitionIdentifierEquals(a, *id);
}

bool IsSameDisk(const disk_info& a, const disk_info& b) {
  const boost::shared_ptr<disk_identifier> id = b.get_identifier();
  return id && DiskIdentifierEquals(a, *id);
}

bool IsSameComputer(const computer_info& a, const computer_info& b) {
  const boost::shared_ptr<computer_identifier> id = b.get_identifier();
  return id && ComputerIdentifierEquals(a, *id);
}

bool IsChildOf(const partition_identifier& id, const partition_info& partition) {
  const boost::shared_ptr<partition_identifier> parent = partition.get_parent_identifier();
  return parent && parent->equals(id);
}

bool IsChildOf(const disk_identifier& id, const disk_info& disk) {
  const boost::shared_ptr<disk_identifier> parent = disk.get_container();
  return parent && parent->equals(id);
}

bool IsChildOfAny(const PartitionIdentifierList& ids, const partition_info& partition) {
  for (const boost::shared_ptr<partition_identifier>& id : ids)
    if (id && IsChildOf(*id, partition)) return true;
  return false;
}

bool ComputerIdentifierInList(const computer_info& computer, const ComputerIdentifierList& ids) {
  for (const boost::shared_ptr<computer_identifier>& id : ids)
    if (id && ComputerIdentifierEquals(computer, *id)) return true;
  return false;
}

boost::shared_ptr<partition_info> FindPartitionByIdentifier(const disk_info& disk, const partition_identifier& id) {
  return FirstOnDisk(disk, [&](const partition_info& p) { return PartitionIdentifierEquals(p, id); });
}

boost::shared_ptr<partition_info> FindPartitionByIdentifier(const computer_info& computer,
                                                            const partition_identifier& id) {
  return FirstOnComputer(computer, [&](const partition_info& p) { return PartitionIdentifierEquals(p, id); });
}

boost::shared_ptr<partition_info> FindPartitionByIdentifier(const computers_workspace& workspace,
                                                            const partition_identifier& id) {
  boost::shared_ptr<partition_info> found;
  Walk(workspace.get_computers(), [&](const boost::shared_ptr<computer_info>& computer) {
    found = FindPartitionByIdentifier(*computer, id);
    return static_cast<bool>(found);
  });
  return found;
}

boost::shared_ptr<disk_info> FindDiskByIdentifier(const computer_info& computer, const disk_identifier& id) {
  return FirstDisk(computer, [&](const disk_info& d) { return DiskIdentifierEquals(d, id); });
}

boost::shared_ptr<disk_info> FindDiskByIdentifier(const computers_workspace& workspace, const disk_identifier& id) {
  boost::shared_ptr<disk_info> found;
  Walk(workspace.get_computers(), [&](const boost::shared_ptr<computer_info>& computer) {
    found = FindDiskByIdentifier(*computer, id);
    return static_cast<bool>(found);
  });
  return found;
}

boost::shared_ptr<partition_info> FindPartitionByFileSystemId(const disk_info& disk, const std::string& bytes) {
  return FirstOnDisk(disk, [&](const partition_info& p) { return p.get_fs_uuid() == bytes; });
}

boost::shared_ptr<partition_info> FindPartitionByFileSystemId(const computer_info& computer,
                                                              const std::string& bytes) {
  return FirstOnComputer(computer, [&](const partition_info& p) { return p.get_fs_uuid() == bytes; });
}

boost::shared_ptr<disk_info> FindDiskByNumber(const DiskScope& scope, uint32_t number) {
  boost::shared_ptr<disk_info> found;
  if (!scope.computer) return found;
  Walk(scope.computer->get_disks_filtered(scope.filter), [&](const boost::shared_ptr<disk_info>& disk) {
    if (disk->get_disk_number() != number) return false;
    found = disk;
    return true;
  });
  return found;
}

boost::shared_ptr<partition_info> FindPartitionByNumber(const disk_info& disk, uint32_t number) {
  return FirstOnDisk(disk, [number](const partition_info& p) { return p.get_number(0) == number; });
}

PartitionList GetChildPartitions(const disk_info& disk, const partition_identifier& id) {
  PartitionList children;
  AppendChildren(disk, id, children);
  return children;
}

PartitionList GetChildPartitions(const computer_info& computer, const partition_identifier& id) {
  PartitionList children;
  Walk(computer.get_disks(), [&](const boost::shared_ptr<disk_info>& disk) {
    AppendChildren(*disk, id, children);
    return false;
  });
  return children;
}

boost::shared_ptr<partition_info> FindPartitionByStartIn512(const disk_info& disk, uint64_t start512) {
  const uint32_t diskSector = disk.get_sector_size();
  uint64_t wanted = 0;
  if (__builtin_mul_overflow(start512, static_cast<uint64_t>(kBootDataUnit), &wanted))
    return boost::shared_ptr<partition_info>();
  // Compared in bytes, so no unit is rounded away: a start of 3 sectors of
  // 256 bytes is no whole 512-byte unit and matches none.
  return FirstOnDisk(disk, [&](const partition_info& p) {
    uint32_t sector = p.get_sector_size();
    if (sector == 0) sector = diskSector;
    if (sector == 0) sector = kBootDataUnit;
    uint64_t bytes = 0;
    return !__builtin_mul_overflow(p.get_start(), static_cast<uint64_t>(sector), &bytes) && bytes == wanted;
  });
}

Common::Error FindPartitionByGuid(const DiskScope& scope, const Guid& guid, boost::shared_ptr<partition_info>& out) {
  const Guid none;
  return ScopedPartition(
      scope,
      [&](const partition_info& p) {
        const Guid own = p.get_partition_guid();
        return own != none && own == guid;
      },
      out);
}

Common::Error FindDiskByNtSignature(const DiskScope& scope, uint32_t signature, boost::shared_ptr<disk_info>& out) {
  return ScopedDisk(scope, [signature](const disk_info& d) { return d.get_nt_signature() == signature; }, out);
}

Common::Error FindPartitionByDriveLetter(const DiskScope& scope, char letter, boost::shared_ptr<partition_info>& out) {
  const int wanted = std::toupper(static_cast<unsigned char>(letter));
  return ScopedPartition(
      scope,
      [wanted](const partition_info& p) {
        return std::toupper(static_cast<unsigned char>(p.get_drive_letter(0))) == wanted;
      },
      out);
}

Common::Error FindDiskByBiosNumber(const DiskScope& scope, uint32_t number, boost::shared_ptr<disk_info>& out) {
  return ScopedDisk(scope, [number](const disk_info& d) { return d.get_bios_number() == number; }, out);
}

Common::Error FindDiskByGptSignature(const DiskScope& scope, const Guid& guid, boost::shared_ptr<disk_info>& out) {
  return ScopedDisk(scope, [&](const disk_info& d) { return d.get_gpt_signature() == guid; }, out);
}

Common::Error FindPartitionByLinuxName(const DiskScope& scope, const std::string& name,
                                       boost::shared_ptr<partition_info>& out) {
  return ScopedPartition(scope, [&](const partition_info& p) { return GetLinuxDeviceName(p) == name; }, out);
}

}  // namespace qir
