/*
 * Empties a disk in the computer's model and lays a new partition scheme on it. Both functions act
 * through ComputerImpl with small parameter bags built per call, and hand errors to the caller's
 * fail callback. Neither stores anything to the disk itself.
 */
#include "engine/operations/disk_layout_in_model.h"

#include <list>
#include <set>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/engine_keys.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/model/computer.h"
#include "engine/model/device.h"
#include "engine/model/portion.h"
#include "engine/operations/operation_parameters.h"
#include "engine/operations/portion_neighbours.h"
#include "engine/schemes/ps_location.h"

namespace Fdisk {
namespace Operations {
namespace {

// The callback must not return: after it the null pointer would be handed back, and the callers
// dereference the result at once.
WiseObject<PortionImpl> LayoutPortionOrGone(const WeakObject<PortionImpl>& portion, LayoutFailure fail, uint64_t tag) {
  const WiseObject<PortionImpl> strong = portion.Lock();
  if (!strong) fail(tag, Common::Error(tag, Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound)));
  return strong;
}

bool IsRawPortion(const PortionImpl& portion) {
  return portion.HasLocation() && PS::FindRawLocation(portion.GetPsPortion().GetLocation()) != nullptr;
}

}  // namespace

// Takes one portion per round and lists the portions again, since each removal changes the list.
// For a disk with raw space, a data partition and free space, the first round deletes the
// partition, the second finds nothing to remove, and ClearGroup finishes the job.
void ClearDiskInModel(ComputerImpl& computer, const DeviceImpl& disk, LayoutFailure fail) {
  std::set<ObjectHandle> passed;
  for (;;) {
    WiseObject<PortionImpl> next;
    for (const ObjectHandle& handle : GetPortionsOnDevices(computer, {disk.GetHandle()})) {
      const WiseObject<PortionImpl> portion = LayoutPortionOrGone(computer.FindPortion(handle), fail, COMMON_LINE_TAG);
      if (passed.count(handle) != 0 || portion->IsFree() || IsRawPortion(*portion)) continue;
      next = portion;
      break;
    }
    if (!next) break;
    if (!next->HasLocation()) {
      // Portions without a location are released, not deleted. Remembering the handle keeps the
      // loop from picking the same portion forever if it is still listed.
      passed.insert(next->GetHandle());
      const Common::Error released = computer.ReleasePortionVolume(next->GetId(), NamedVars::VarContainer());
      if (released.Failed()) fail(COMMON_LINE_TAG, released);
      continue;
    }
    NamedVars::VarContainer removal;
    (void)removal.Set(EngineKeys::ComputerHandle, computer.GetHandle());
    (void)removal.Set(EngineKeys::PortionHandle, next->GetHandle());
    ComputerImpl::DeleteResult deleted;
    // A deletion can fail by throwing or by its returned error; both go to the callback.
    try {
      deleted = computer.DeletePortionPending(removal);
    } catch (const Common::Error& error) {
      fail(COMMON_LINE_TAG, error);
    }
    if (deleted.error.Failed()) fail(COMMON_LINE_TAG, deleted.error);
  }
  NamedVars::VarContainer bag;
  SetComputerVars(bag, computer);
  (void)bag.Set(EngineKeys::DeviceHandle, disk.GetHandle());
  const Common::Error cleared = computer.ClearGroup(bag);
  if (cleared.Failed()) fail(COMMON_LINE_TAG, cleared);
}

void DeploySchemeInModel(ComputerImpl& computer, const DeviceImpl& disk, PS::Type kind, LayoutFailure fail) {
  const auto make = [&](PS::Type type) {
    NamedVars::VarContainer scheme;
    SetComputerVars(scheme, computer);
    (void)scheme.Set(EngineKeys::DeviceHandleList, EngineKeys::HandleList{disk.GetHandle()});
    (void)scheme.Set(EngineKeys::PSType, type);
    // A fresh layout has no reserved entry of its own to make room for.
    if (type == PS::kGpt) (void)scheme.Set(GptKeys::CreateMsReserved, false);
    StoreSystemAlignment(scheme, computer.WiseFromThis());
    const ComputerImpl::GroupsResult made = computer.CreatePartitionScheme(scheme);
    if (made.error.Failed()) fail(COMMON_LINE_TAG, made.error);
  };
  // A GPT needs an MBR beneath it, so a disk whose only portion is raw goes through make twice,
  // first for MBR and then for GPT. Other disks and other kinds take one call.
  if (kind == PS::kGpt) {
    const std::list<ObjectHandle> left = GetPortionsOnDevices(computer, {disk.GetHandle()});
    if (left.size() == 1 && IsRawPortion(*LayoutPortionOrGone(computer.FindPortion(left.front()), fail, COMMON_LINE_TAG)))
      make(PS::kMbr);
  }
  make(kind);
}

}  // namespace Operations
}  // namespace Fdisk
