#pragma once
// Stands in for the facade's operating-system and disk-group record loaders
// while installed: records carry only the API object's symbol, and the n-th
// group load can be made to fail.
#include <boost/make_shared.hpp>
#include <vector>

#include "common/error.h"
#include "component/diskmanager/computer_record_loaders.h"

namespace Fakes {

class FakeRecordLoaders : public DiskManagementEx::ComputerRecordLoaders {
 public:
  FakeRecordLoaders() { Install(this); }
  ~FakeRecordLoaders() override { Install(nullptr); }

  boost::shared_ptr<DiskManagementEx::OperatingSystem> LoadOperatingSystem(
      const boost::shared_ptr<const Zoapi::OperatingSystem>& system,
      const boost::shared_ptr<DiskManagementEx::Computer>&) const override {
    auto record = boost::make_shared<DiskManagementEx::OperatingSystem>();
    record->ID = system->GetSymbol().GetGuid();
    return record;
  }

  boost::shared_ptr<DiskManagementEx::DiskGroup> LoadDiskGroup(const boost::shared_ptr<const Zoapi::DiskGroup>& group,
                                                               const boost::shared_ptr<DiskManagementEx::Computer>& computer) const override {
    systemsSeenByGroups.push_back(computer->OperatingSystems.size());
    if (++groupLoads == failAtGroup) throw Common::Error(COMMON_LINE_TAG, kFailure);
    auto record = boost::make_shared<DiskManagementEx::DiskGroup>();
    record->ID = group->GetSymbol().GetGuid();
    return record;
  }

  static constexpr uint32_t kFailure = 0x10FFFF;
  // 1-based; 0 never fails.
  int failAtGroup = 0;
  mutable int groupLoads = 0;
  // How many operating systems the record held at each group load.
  mutable std::vector<size_t> systemsSeenByGroups;
};

}  // namespace Fakes
