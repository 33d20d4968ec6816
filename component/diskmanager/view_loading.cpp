#include "component/diskmanager/view_loading.h"

#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/trace.h"
#include "component/diskmanager/computer_record_loaders.h"
#include "component/facade/disk_records.h"
#include "component/facade/os_records.h"
#include "engine/core/base/error.h"

namespace DiskManagementEx {

namespace {

constexpr uint32_t kDiskManagerComponent = 187;
constexpr uint32_t kFailedToLoadView = 0x950008;
constexpr uint32_t kCreatingViewMessage = 1443;

// The facade's loaders, which make a record, hand it out, then fill it.
class FacadeRecordLoaders : public ComputerRecordLoaders {
 public:
  boost::shared_ptr<OperatingSystem> LoadOperatingSystem(const boost::shared_ptr<const Zoapi::OperatingSystem>& system,
                                                         const boost::shared_ptr<Computer>& computer) const override {
    boost::shared_ptr<OperatingSystem> record;
    DiskManagementEx::LoadOperatingSystem(computer, system, record);
    return record;
  }
  boost::shared_ptr<DiskGroup> LoadDiskGroup(const boost::shared_ptr<const Zoapi::DiskGroup>& group,
                                             const boost::shared_ptr<Computer>& computer) const override {
    boost::shared_ptr<DiskGroup> record;
    DiskManagementEx::LoadDiskGroup(computer, group, record);
    return record;
  }
};

}  // namespace

const ComputerRecordLoaders& ComputerRecordLoaders::Installed() {
  static const FacadeRecordLoaders facade;
  const ComputerRecordLoaders* loaders = Slot().load();
  return loaders != nullptr ? *loaders : facade;
}

Common::Error LoadView(const boost::shared_ptr<Zoapi::View>& view, View& record) {
  record.ID = view->GetId().GetGuid();
  try {
    LoadTargetComputer(view, record);
    LoadSourceComputer(view, record);
  } catch (const Common::Error& error) {
    Common::Error failure(COMMON_LINE_TAG, kFailedToLoadView, "Failed to load View.");
    failure.SetReason(error);
    Common::TraceError(1, failure);
    return failure;
  }
  return Common::Error();
}

Common::Error CreateView(const boost::shared_ptr<Zoapi::View>& view, View& record) {
  Common::Trace(1, kDiskManagerComponent, 0, Common::Msg(kCreatingViewMessage));
  return LoadView(view, record);
}

void LoadTargetComputer(const boost::shared_ptr<Zoapi::View>& view, View& record) {
  BuildComputer(view->GetLocalComputer(), record.Target);
}

void LoadSourceComputer(const boost::shared_ptr<Zoapi::View>& view, View& record) {
  for (auto computers = Zoapi::EnumerateArchiveComputers(view->EnumerateArchives()); computers.IsValid();
       computers.Next()) {
    const boost::shared_ptr<Zoapi::ArchiveComputer> computer = computers.Current();
    if (computer->GetGuid() == record.SourceComputerID) BuildComputer(computer, record.Source);
  }
}

void BuildComputer(const boost::shared_ptr<const Zoapi::Computer>& computer, boost::shared_ptr<Computer>& output) {
  output = boost::make_shared<Computer>();
  output->ID = computer->GetSymbol().GetGuid();
  LoadComputerOperatingSystems(computer, output);
  LoadComputerGroups(computer, output);
}

void LoadComputerOperatingSystems(const boost::shared_ptr<const Zoapi::Computer>& computer,
                                  const boost::shared_ptr<Computer>& record) {
  const ComputerRecordLoaders& loaders = ComputerRecordLoaders::Installed();
  for (auto systems = computer->GetOperatingSystems(); systems.IsValid(); systems.Next())
    record->OperatingSystems.push_back(loaders.LoadOperatingSystem(systems.Current(), record));
  if (const boost::shared_ptr<Zoapi::OperatingSystem> running = computer->GetActiveOperatingSystem())
    record->OnlineOperatingSystemID = running->GetSymbol().GetGuid();
}

void LoadComputerGroups(const boost::shared_ptr<const Zoapi::Computer>& computer, const boost::shared_ptr<Computer>& record) {
  const ComputerRecordLoaders& loaders = ComputerRecordLoaders::Installed();
  record->Groups.clear();
  const DiskMembershipScope membership(computer);
  for (auto groups = computer->GetDiskGroups(); groups.IsValid(); groups.Next())
    record->Groups.push_back(loaders.LoadDiskGroup(groups.Current(), record));
}

}  // namespace DiskManagementEx
