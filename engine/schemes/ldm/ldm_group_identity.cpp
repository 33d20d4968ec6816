// A group's identity: a new group GUID written everywhere the group is
// named, and whether two views of groups are the same group.
#include <algorithm>
#include <cstring>

#include "engine/schemes/ldm/ldm_dg_access.h"
#include "engine/schemes/ldm/ldm_guid_text.h"

namespace Fdisk {

// The group's own text, its record and each listed disk are changed together, so that they keep
// naming the same group.
void LdmDgAccess::SetGroupGuid(const Common::Guid& guid) {
  const std::string text = Ldm::GuidToLowerText(guid);
  Ldm::CopyText(groupId, sizeof groupId, text.c_str());
  const WiseObject<LdmRecord> record = FindRecordById(groupRecordRid);
  if (record && record->GetKind() == LdmRecordData::kDiskGroup) {
    char* field = record->Data().group.guidText;
    // Cleared first, so a shorter text leaves no tail of the old one; a text that fills the field
    // has no terminator.
    std::memset(field, 0, sizeof record->Data().group.guidText);
    std::memcpy(field, text.data(), std::min(text.size(), sizeof record->Data().group.guidText));
  }
  for (WiseObject<LdmDisk> d = disks_; d; d = d->GetNextDisk()) d->SetDiskGroupId(guid);
}

LdmGroupIdentity LdmDgAccess::GetGroupIdentity() const {
  LdmGroupIdentity identity;
  identity.groupGuid = GetGroupGuid();
  for (WiseObject<LdmDisk> d = disks_; d; d = d->GetNextDisk())
    if (d->kind != LdmDisk::kMissing) identity.diskGuids.insert(d->GetDiskGuid());
  return identity;
}

// True when `a` holds each disk of `b`, so an empty `b` is contained in any `a`.
bool LdmDgAccess::ContainsAllDisks(const LdmGroupIdentity& a, const LdmGroupIdentity& b) {
  for (const Common::Guid& g : b.diskGuids)
    if (a.diskGuids.count(g) == 0) return false;
  return true;
}

bool LdmDgAccess::IsSameGroup(const LdmGroupIdentity& a, const LdmGroupIdentity& b) {
  // With different GUIDs one disk set must contain the other, as {1, 2} and {1, 2, 3} do; with
  // equal GUIDs one shared disk is enough.
  if (a.groupGuid != b.groupGuid) return ContainsAllDisks(a, b) || ContainsAllDisks(b, a);
  for (const Common::Guid& g : a.diskGuids)
    if (b.diskGuids.count(g) != 0) return true;
  return false;
}

}  // namespace Fdisk
