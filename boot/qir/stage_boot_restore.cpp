#include "boot/qir/stage_boot_restore.h"

#include <map>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "engine/model/os_manager.h"
#include "engine/model/portion.h"

namespace qir {

namespace {

using Fdisk::InternalID;
using Fdisk::WiseObject;

StageBootRestoreHolder::Place PlaceOf(const WiseObject<Fdisk::PortionImpl>& portion) {
  StageBootRestoreHolder::Place place;
  if (!portion) return place;
  for (const Fdisk::Platform::DiskRange& extent : portion->GetExtents())
    place.emplace_back(extent.GetDisk(), extent.GetBegin());
  return place;
}

// The systems of every computer of the stage that still answer.
std::map<std::pair<InternalID, InternalID>, WiseObject<Fdisk::OperatingSystemImpl>> SystemsOf(
    const Fdisk::StageImpl& stage) {
  std::map<std::pair<InternalID, InternalID>, WiseObject<Fdisk::OperatingSystemImpl>> systems;
  for (const auto& computerEntry : Fdisk::CollectStageComputers(stage)) {
    const WiseObject<Fdisk::ComputerImpl> computer = computerEntry.second.Lock();
    if (!computer) continue;
    for (const auto& systemEntry : computer->GetOSManagerImpl().GetOperatingSystemImpls()) {
      const WiseObject<Fdisk::OperatingSystemImpl> system = systemEntry.second.Lock();
      if (system) systems.emplace(std::make_pair(computerEntry.first, systemEntry.first), system);
    }
  }
  return systems;
}

[[noreturn]] void ThrowUnrepaired(const StageBootRestoreHolder::SystemRecord& record, const char16_t* what) {
  const std::u16string text = u"The boot configuration of \"" + record.name + u"\" (" + record.root + u") " + what +
                              u"; this build cannot repair it.";
  Common::Error error(COMMON_LINE_TAG, Fdisk::Codes::kNotImplemented, Common::Msg(Fdisk::Messages::kNotImplemented));
  error.SetReason(Common::Error(COMMON_LINE_TAG, Fdisk::Codes::kNotImplemented, text.c_str()));
  Fdisk::Error::Throw(error);
}

}  // namespace

StageBootRestoreHolder::StageBootRestoreHolder(const WiseObject<Fdisk::StageImpl>& stage) : stage_(stage) {
  if (!stage_)
    Fdisk::Error::Throw(COMMON_LINE_TAG, Fdisk::Codes::kInternalError, Common::Msg(Fdisk::Messages::kInternalError));
}

StageBootRestoreHolder::~StageBootRestoreHolder() = default;

void StageBootRestoreHolder::RecordBefore() {
  std::vector<SystemRecord> records;
  for (const auto& entry : SystemsOf(*stage_)) {
    const Fdisk::OperatingSystemImpl& system = *entry.second;
    SystemRecord record{entry.first.first, entry.first.second, system.GetName(), system.GetSystemRoot(),
                        PlaceOf(system.GetSystemPortion()), PlaceOf(system.GetBootPortion())};
    // A system that lies on no portion (the running host's stand-in, the
    // bootable media) has no boot configuration a move could break.
    if (record.systemPlace.empty() && record.bootPlace.empty()) continue;
    records.push_back(std::move(record));
  }
  records_ = std::move(records);
}

void StageBootRestoreHolder::RestoreAfter() {
  if (records_.empty()) return;
  const auto systems = SystemsOf(*stage_);
  for (const SystemRecord& record : records_) {
    // A re-read of the computer may give a system that stayed a new id:
    // then it is the one of the same name and root.
    std::vector<const Fdisk::OperatingSystemImpl*> candidates;
    const auto same = systems.find(std::make_pair(record.computer, record.system));
    if (same != systems.end()) {
      candidates.push_back(same->second.get());
    } else {
      for (const auto& entry : systems)
        if (entry.first.first == record.computer && entry.second->GetName() == record.name &&
            entry.second->GetSystemRoot() == record.root)
          candidates.push_back(entry.second.get());
    }
    if (candidates.empty()) ThrowUnrepaired(record, u"lost its system");
    bool stayed = false;
    for (const Fdisk::OperatingSystemImpl* system : candidates)
      stayed = stayed || (PlaceOf(system->GetSystemPortion()) == record.systemPlace &&
                          PlaceOf(system->GetBootPortion()) == record.bootPlace);
    if (stayed) continue;
    if (PlaceOf(candidates.front()->GetSystemPortion()) != record.systemPlace)
      ThrowUnrepaired(record, u"names a system portion that moved or vanished");
    ThrowUnrepaired(record, u"names a boot portion that moved or vanished");
  }
}

std::unique_ptr<BootRestoreHolder> StageBootRestoreHolder::Make(const WiseObject<Fdisk::StageImpl>& stage) {
  return std::unique_ptr<BootRestoreHolder>(new StageBootRestoreHolder(stage));
}

void InstallStageBootRestore() noexcept { (void)BootRestoreHolder::SetMakerIfNone(&StageBootRestoreHolder::Make); }

void RemoveStageBootRestore() noexcept { (void)BootRestoreHolder::ClearMakerIf(&StageBootRestoreHolder::Make); }

}  // namespace qir
