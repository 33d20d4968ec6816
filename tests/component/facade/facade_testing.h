#pragma once
// The component records of a view computer, loaded as the computer builder
// does it (systems, the online one, then the groups), and small helpers to
// read them.
#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <tuple>
#include <vector>

#include "api/model/computer.h"
#include "component/facade/disk_records.h"
#include "component/facade/os_records.h"

namespace FacadeTesting {

inline boost::shared_ptr<DiskManagementEx::Computer> LoadComputer(const Zoapi::Computer& computer) {
  boost::shared_ptr<DiskManagementEx::Computer> record(new DiskManagementEx::Computer);
  record->ID = computer.GetSymbol().GetGuid();
  for (auto systems = computer.GetOperatingSystems(); systems.IsValid(); systems.Next()) {
    boost::shared_ptr<DiskManagementEx::OperatingSystem> system;
    DiskManagementEx::LoadOperatingSystem(record, systems.Current(), system);
    record->OperatingSystems.push_back(system);
  }
  if (const auto online = computer.GetActiveOperatingSystem()) record->OnlineOperatingSystemID = online->GetSymbol().GetGuid();
  for (auto groups = computer.GetDiskGroups(); groups.IsValid(); groups.Next()) {
    boost::shared_ptr<DiskManagementEx::DiskGroup> group;
    DiskManagementEx::LoadDiskGroup(record, groups.Current(), group);
    record->Groups.push_back(group);
  }
  return record;
}

// The same, with the disks' memberships looked up in one index of the
// computer's groups, as the computer builder loads a view.
inline boost::shared_ptr<DiskManagementEx::Computer> LoadComputerIndexed(
    const boost::shared_ptr<const Zoapi::Computer>& computer) {
  const DiskManagementEx::DiskMembershipScope membership(computer);
  return LoadComputer(*computer);
}

struct RecordCounts {
  std::size_t disks = 0;
  std::size_t pieces = 0;
};

// Expects the disk records of `got` field by field as in `expected`, each
// sub-disk a record of its own that no space record of `got` shares.
inline RecordCounts ExpectSameDiskRecords(const DiskManagementEx::Computer& got,
                                          const DiskManagementEx::Computer& expected) {
  RecordCounts counts;
  EXPECT_EQ(got.Groups.size(), expected.Groups.size());
  for (std::size_t g = 0; g < expected.Groups.size() && g < got.Groups.size(); ++g) {
    const auto& gotDisks = got.Groups[g]->Disks;
    const auto& expectedDisks = expected.Groups[g]->Disks;
    EXPECT_EQ(gotDisks.size(), expectedDisks.size());
    for (std::size_t d = 0; d < expectedDisks.size() && d < gotDisks.size(); ++d) {
      SCOPED_TRACE(testing::Message() << "group " << g << " disk " << d);
      const DiskManagementEx::Disk& a = *gotDisks[d];
      const DiskManagementEx::Disk& b = *expectedDisks[d];
      EXPECT_EQ(std::tie(a.ID, a.GroupID, a.DiskType, a.BaseSchema, a.Size, a.SectorSize),
                std::tie(b.ID, b.GroupID, b.DiskType, b.BaseSchema, b.Size, b.SectorSize));
      EXPECT_EQ(a.SubDisks.size(), b.SubDisks.size());
      for (std::size_t k = 0; k < a.SubDisks.size() && k < b.SubDisks.size(); ++k) {
        const DiskManagementEx::SubDisk& x = *a.SubDisks[k];
        const DiskManagementEx::SubDisk& y = *b.SubDisks[k];
        EXPECT_EQ(std::tie(x.DiskID, x.Start, x.Size, x.SectorSize, x.PlexIndex, x.InPlexIndex, x.VolumeOffset),
                  std::tie(y.DiskID, y.Start, y.Size, y.SectorSize, y.PlexIndex, y.InPlexIndex, y.VolumeOffset));
        for (const auto& group : got.Groups)
          for (const auto& space : group->Spaces)
            for (const auto& shared : space->SubDisks) EXPECT_NE(shared.get(), a.SubDisks[k].get());
        ++counts.pieces;
      }
      ++counts.disks;
    }
  }
  return counts;
}

inline std::string Narrow(const std::u16string& text) {
  std::string out;
  for (const char16_t c : text) out.push_back(static_cast<char>(c));
  return out;
}

inline std::string GuidText(const Common::Guid& guid) { return Common::Guid::ToString(guid); }

}  // namespace FacadeTesting
