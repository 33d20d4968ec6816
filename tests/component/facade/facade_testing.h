#pragma once
// The component records of a view computer, loaded as the computer builder
// does it (systems, the online one, then the groups), and small helpers to
// read them.
#include <boost/shared_ptr.hpp>

#include <string>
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

inline std::string Narrow(const std::u16string& text) {
  std::string out;
  for (const char16_t c : text) out.push_back(static_cast<char>(c));
  return out;
}

inline std::string GuidText(const Common::Guid& guid) { return Common::Guid::ToString(guid); }

}  // namespace FacadeTesting
