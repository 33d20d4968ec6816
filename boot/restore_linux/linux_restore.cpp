#include "boot/restore_linux/linux_restore.h"

#include <algorithm>
#include <set>

#include "boot/detect/grub_os_enumerator.h"
#include "boot/grub/grub_loader.h"
#include "boot/restore/boot_restore.h"
#include "boot/restore_linux/detail/byte_text.h"
#include "boot/restore_linux/device_texts.h"
#include "boot/restore_linux/dispatcher.h"
#include "boot/restore_linux/firmware_type.h"
#include "boot/restore_linux/fstab_rewrite.h"
#include "boot/restore_linux/loader_reconfiguration.h"
#include "boot/restore_linux/loader_recovery.h"
#include "boot/restore_linux/loader_walker.h"
#include "boot/restore_linux/mapping_builder.h"
#include "boot/workspace/partition_helper.h"
#include "boot/workspace/workspace_model.h"
#include "common/file.h"
#include "common/format_message.h"
#include "common/message_table.h"
#include "common/trace.h"

namespace RestoreAnywhere {
namespace {

constexpr int32_t kFlowTraceOrdinary = 2;
constexpr int32_t kFlowTraceWarning = 3;
constexpr uint32_t kFlowTraceComponent = 29;
constexpr uint32_t kMsgFixStarted = 5620;
constexpr uint32_t kMsgFixFinished = 3531;
constexpr uint32_t kMsgFixFailed = 2038;
constexpr uint32_t kMsgPatchingLinux = 1976;
constexpr uint32_t kMsgEqualUuid = 4749;
constexpr uint32_t kMsgEqualUuids = 3529;
constexpr uint32_t kLinuxSwapType = 16;

template <class Id>
bool SameIdentifier(const boost::shared_ptr<Id>& a, const boost::shared_ptr<Id>& b) {
  return a && b && a->equals(*b);
}

void TraceFlowMessage(uint32_t message) {
  Common::Trace(kFlowTraceOrdinary, kFlowTraceComponent, 0, Common::Msg(message));
}

Common::Error WrapFlowError(uint32_t code, const std::u16string& text, const Common::Error& cause) {
  Common::Error error = Common::Error::ErrorW(COMMON_LINE_TAG, code, text.c_str());
  error.SetReason(cause);
  return error;
}

// The correspondence the mapping builder takes, new partition first.
PartitionCorrespondence PairsOf(const RestoredPartitionMap& partitions) {
  PartitionCorrespondence pairs;
  pairs.reserve(partitions.size());
  for (const auto& pair : partitions) pairs.emplace_back(pair.first, pair.second);
  return pairs;
}

// The one computer the view holds; none or several end the call.
boost::shared_ptr<qir::computer_info> SingleDispatchedComputer(PartitionsDispatcher& dispatcher) {
  const boost::shared_ptr<qir::computer_iterator> computers = dispatcher.EnumerateComputers();
  if (!computers || !computers->is_valid()) throw Common::Error(COMMON_LINE_TAG, 1);
  const boost::shared_ptr<qir::computer_info> computer = computers->get();
  computers->next();
  if (computers->is_valid() || !computer) throw Common::Error(COMMON_LINE_TAG, 1);
  return computer;
}

// The fstab of every Linux root the loader boots, once per root for this
// loader. Failures are traced and the next root is handled.
void FixFstabsOfLoader(OSActivator& activator, const boost::shared_ptr<qir::GrubLoader>& loader,
                       const PartitionMapping& mapping) {
  const boost::shared_ptr<qir::GrubOsEnumerator> enumerator =
      qir::CreateGrubOsEnumerator(loader, activator.Partitions());
  const std::unique_ptr<qir::os_iterator> systems = enumerator->Enumerate();
  std::vector<boost::shared_ptr<qir::partition_identifier>> done;
  for (; systems && systems->IsValid(); systems->Next()) {
    const boost::shared_ptr<qir::os_info> system = systems->Current();
    if (!system || !qir::IsLinuxOs(system->GetOsType())) continue;
    const boost::shared_ptr<qir::partition_info> root = system->GetSystemPartition();
    if (!root) continue;
    const boost::shared_ptr<qir::partition_identifier> id = root->get_identifier();
    if (std::any_of(done.begin(), done.end(), [&](const auto& seen) { return SameIdentifier(seen, id); })) continue;
    done.push_back(id);
    const std::unique_ptr<qir::PartitionHelper> helper = qir::CreatePartitionHelper(root);
    rio_dir* top = dynamic_cast<rio_dir*>(helper->GetRootDirectory());
    if (!top) continue;
    const boost::shared_ptr<qir::disk_info> disk = root->get_disk();
    const Common::Error rewritten = RewriteFstab(*top, mapping, disk ? disk->get_display_name() : u"");
    if (rewritten.Failed()) Common::TraceError(kFlowTraceWarning, rewritten);
  }
}

Common::Error RestoreLinuxBootability(const RestoredDiskMap& diskMap, const RestoredPartitionMap& partitionMap,
                                      const boost::shared_ptr<qir::computer_info>& computer) {
  try {
    if (computer) WarnAboutEqualUuids(*computer);
    const boost::shared_ptr<PartitionsDispatcher> dispatcher = CreatePartitionsDispatcher();
    for (const auto& pair : partitionMap) dispatcher->DispatchPartition(pair.first);
    const LayoutCorrespondence correspondence(diskMap, partitionMap);
    const boost::shared_ptr<PartitionMapping> mapping = CreatePartitionMapping(PairsOf(partitionMap), QueryFirmwareType);
    {
      GrubActivator activator(correspondence, *mapping);
      WalkComputer(SingleDispatchedComputer(*dispatcher), activator);
    }
    dispatcher->DispatchAllDisks();
    OSActivator systems(correspondence, *mapping);
    WalkComputer(SingleDispatchedComputer(*dispatcher), systems);
    for (const boost::shared_ptr<qir::GrubLoader>& loader : systems.Loaders()) FixFstabsOfLoader(systems, loader, *mapping);
    return Common::Error();
  } catch (const Common::Error& e) {
    return WrapFlowError(kLinuxPatchFailed, FormatWithNarrowArg(Common::Msg(kMsgPatchingLinux), std::string()), e);
  }
}

}  // namespace

template <class Object, class Identifier>
const boost::shared_ptr<Identifier>& LayoutCorrespondence::Entry<Object, Identifier>::Id() const {
  if (!idRead) {
    idRead = true;
    if (first) id = first->get_identifier();
  }
  return id;
}

template <class E, class Object>
const E* LayoutCorrespondence::Find(const std::vector<E>& list, const boost::shared_ptr<Object>& object) {
  if (!object) return nullptr;
  const auto id = object->get_identifier();
  for (const E& entry : list)
    if (SameIdentifier(entry.Id(), id)) return &entry;
  return nullptr;
}

LayoutCorrespondence::LayoutCorrespondence(const RestoredDiskMap& disks, const RestoredPartitionMap& partitions) {
  for (const auto& pair : disks) {
    diskPairs_.push_back(DiskEntry{pair.first, nullptr, false, pair.second});
    if (!pair.first || !pair.second || SameIdentifier(pair.first->get_identifier(), pair.second->get_identifier()))
      continue;
    if (!Find(replacedDisks_, pair.second)) replacedDisks_.push_back(DiskEntry{pair.second, nullptr, false, nullptr});
  }
  for (const auto& pair : partitions) {
    partitionPairs_.push_back(PartitionEntry{pair.second, nullptr, false, pair.first});
    if (!pair.first || !pair.second || SameIdentifier(pair.first->get_identifier(), pair.second->get_identifier()))
      continue;
    if (!Find(replacingPartitions_, pair.first))
      replacingPartitions_.push_back(PartitionEntry{pair.first, nullptr, false, nullptr});
  }
}

boost::shared_ptr<qir::disk_info> LayoutCorrespondence::MapDiskToOld(const boost::shared_ptr<qir::disk_info>& disk) const {
  if (const DiskEntry* pair = Find(diskPairs_, disk)) return pair->second;
  if (Find(replacedDisks_, disk)) return nullptr;
  return disk;
}

boost::shared_ptr<qir::partition_info> LayoutCorrespondence::MapPartitionToNew(
    const boost::shared_ptr<qir::partition_info>& partition) const {
  if (Find(replacingPartitions_, partition)) return nullptr;
  if (const PartitionEntry* pair = Find(partitionPairs_, partition)) return pair->second;
  return partition;
}

bool LayoutCorrespondence::IsMappedNewDisk(const boost::shared_ptr<qir::disk_info>& disk) const {
  return Find(diskPairs_, disk) != nullptr;
}
bool LayoutCorrespondence::IsReplacedDisk(const boost::shared_ptr<qir::disk_info>& disk) const {
  return Find(replacedDisks_, disk) != nullptr;
}
bool LayoutCorrespondence::IsMappedOldPartition(const boost::shared_ptr<qir::partition_info>& partition) const {
  return Find(partitionPairs_, partition) != nullptr;
}
bool LayoutCorrespondence::IsReplacingPartition(const boost::shared_ptr<qir::partition_info>& partition) const {
  return Find(replacingPartitions_, partition) != nullptr;
}

boost::shared_ptr<qir::disk_info> LayoutCorrespondence::FindNewDiskOfOldBiosNumber(
    uint32_t bios, const boost::shared_ptr<qir::computer_identifier>& computer) const {
  for (const DiskEntry& pair : diskPairs_) {
    if (!pair.second || pair.second->get_bios_number() != bios) continue;
    const boost::shared_ptr<qir::computer_info> owner = pair.second->get_computer();
    if (owner && SameIdentifier(owner->get_identifier(), computer)) return pair.first;
  }
  return nullptr;
}

bool WarnAboutEqualUuids(const qir::computer_info& computer) {
  std::multimap<std::string, boost::shared_ptr<qir::partition_info>> byUuid;
  const boost::shared_ptr<qir::disk_iterator> disks = computer.get_disks();
  if (!disks) return false;
  for (; disks->is_valid(); disks->next()) {
    const boost::shared_ptr<qir::disk_info> disk = disks->get();
    if (!disk) return false;
    const boost::shared_ptr<qir::partition_iterator> parts = disk->get_partitions();
    if (!parts) return false;
    for (; parts->is_valid(); parts->next()) {
      const boost::shared_ptr<qir::partition_info> partition = parts->get();
      if (!partition) continue;
      byUuid.emplace(qir::CreatePartitionHelper(partition)->GetFileSystemUuid(), partition);
    }
  }
  bool found = false;
  for (auto it = byUuid.begin(); it != byUuid.end(); it = byUuid.upper_bound(it->first)) {
    if (it->first.empty() || byUuid.count(it->first) < 2) continue;
    if (qir::CreatePartitionHelper(it->second)->GetFileSystemType() == kLinuxSwapType) continue;
    const std::u16string text = FormatWithNarrowArg(Common::Msg(kMsgEqualUuid), it->first);
    Common::TraceError(kFlowTraceWarning, Common::Error::ErrorW(COMMON_LINE_TAG, kEqualUuids, text.c_str()));
    found = true;
  }
  if (found)
    Common::TraceError(kFlowTraceWarning, Common::Error::ErrorW(COMMON_LINE_TAG, kEqualUuids, Common::Msg(kMsgEqualUuids)));
  return found;
}

Common::Error RunLinuxBootabilityFix(const RestoredDiskMap& diskMap, const RestoredPartitionMap& partitionMap,
                                     const boost::shared_ptr<qir::computer_info>& computer) {
  TraceFlowMessage(kMsgFixStarted);
  try {
    const Common::Error result = RestoreLinuxBootability(diskMap, partitionMap, computer);
    if (result.Failed()) throw result;
    TraceFlowMessage(kMsgFixFinished);
    return Common::Error();
  } catch (const Common::Error& e) {
    return WrapFlowError(kBootabilityFixFailed, Common::Msg(kMsgFixFailed), e);
  }
}

void InstallLinuxRestore() noexcept {
  qir::SetLinuxRestorePass(&RunLinuxBootabilityFix);
  InstallLoaderRecovery();
}

}  // namespace RestoreAnywhere
