#pragma once
// Disk-group and disk records of a view computer. The group loader makes
// the group's spaces, its disks, its scheme texts and its dynamic-group
// GUID; the disk builders are shared with the sector editor's disk lists.
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "component/packets/disk_layout.h"

namespace Zoapi {
class Computer;
class Disk;
class DiskGroup;
class FixedDisk;
class MissingDisk;
}  // namespace Zoapi

namespace DiskManagementEx {

using ConstViewGroup = boost::shared_ptr<const Zoapi::DiskGroup>;

// Makes the record, hands it to `out`, then fills it.
void LoadDiskGroup(const boost::shared_ptr<Computer>& computer, const ConstViewGroup& group,
                   boost::shared_ptr<DiskGroup>& out);
// Each replaces its list of the record.
void LoadSpaces(const boost::shared_ptr<Computer>& computer, const ConstViewGroup& group,
                const boost::shared_ptr<DiskGroup>& record);
void LoadDisks(const boost::shared_ptr<Computer>& computer, const ConstViewGroup& group,
               const boost::shared_ptr<DiskGroup>& record);
void LoadScheme(const ConstViewGroup& group, const boost::shared_ptr<DiskGroup>& record);
// The group GUID of the first dynamic volume that has a non-zero one.
void LoadGuid(const ConstViewGroup& group, const boost::shared_ptr<DiskGroup>& record);

// The disk builders: `owner` is the computer that owns the disk. Each makes
// the record, hands it to `out`, then fills it; a disk no group of the
// owner holds raises 0x950038.
void LoadFixedDisk(const boost::shared_ptr<const Zoapi::Computer>& owner,
                   const boost::shared_ptr<const Zoapi::FixedDisk>& disk, boost::shared_ptr<Disk>& out);
void LoadMissingDisk(const boost::shared_ptr<const Zoapi::Computer>& owner,
                     const boost::shared_ptr<const Zoapi::MissingDisk>& disk, boost::shared_ptr<Disk>& out);

// While one lives on a thread, the disk builders of `owner` there look a
// disk's groups and sub-disks up in one index of the owner's groups, built
// once, instead of walking every group for every disk.
class DiskMembershipScope {
 public:
  class Index;

  explicit DiskMembershipScope(const boost::shared_ptr<const Zoapi::Computer>& owner);
  ~DiskMembershipScope();
  DiskMembershipScope(const DiskMembershipScope&) = delete;
  DiskMembershipScope& operator=(const DiskMembershipScope&) = delete;

 private:
  std::unique_ptr<Index> index_;
  Index* outer_;
};

// "IFACE_..." of a bus-kind number; "IFACE_UNKNOWN" for a number without one.
std::u16string InterfaceTypeName(uint32_t busKind);

}  // namespace DiskManagementEx
