#pragma once
// The memory group with the driver's order of calls for a new volume and
// small walks of its records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/schemes/ldm/ldm_dg_access.h"
#include "tests/engine/schemes/ldm/ldm_memory_group.h"

namespace LdmMemory {

using Fdisk::LdmDgAccess;
using Fdisk::LdmDisk;
using Fdisk::LdmDiskRequest;
using Fdisk::LdmRecord;
using Fdisk::LdmRecordData;
using Fdisk::LdmVolType;
using Fdisk::LdmVolumeState;
using Fdisk::WiseObject;
using Record = WiseObject<LdmRecord>;
using Requests = LdmDgAccess::Requests;

using LdmRig::kLogicalStart;
using LdmRig::Plain;
using LdmRig::SizedDisk;
using LdmRig::TestAligner;
using LdmRig::TestFactory;

// The memory group with the driver's order of calls for a new volume.
struct Rig : LdmRig::MemoryGroup {
  using MemoryGroup::MemoryGroup;
  Requests On(const std::vector<size_t>& which, const std::vector<uint32_t>& plexes = {}) const {
    Requests out;
    for (size_t i = 0; i < which.size(); ++i) {
      LdmDiskRequest r;
      r.diskRid = Rid(which[i]);
      r.plexIndex = plexes.empty() ? 0 : plexes[i];
      out.push_back(r);
    }
    return out;
  }
  // The driver's order: columns, stripe size, planning, checks, records.
  Common::Error Create(LdmVolType& layout, uint64_t& size, uint32_t mirrors, uint64_t stripe, Requests requests,
                       Record* made = nullptr) {
    LdmDgAccess::AssignColumnIndexes(layout, requests);
    stripe = LdmDgAccess::GetEffectiveStripeSize(layout, stripe);
    Common::Error error = group->PlanVolumeSpace(layout, size, mirrors, stripe, requests, Plain());
    if (!error.Failed()) error = group->CheckCreateVolume(layout, mirrors, stripe, requests);
    const uint8_t zero[16] = {};
    Fdisk::InternalID id;
    if (!error.Failed()) error = group->CreateVolume(layout, size, mirrors, stripe, requests, 7, Plain(), zero, &id);
    if (!error.Failed() && made != nullptr) {
      for (Record r = group->GetRecords(); r; r = r->GetNext())
        if (r->GetKind() == LdmRecordData::kVolume && r->GetObjectId() == id) *made = r;
    }
    return error;
  }
  Record Make(LdmVolType layout, uint64_t size, const std::vector<size_t>& which, uint32_t mirrors = 0,
              const std::vector<uint32_t>& plexes = {}) {
    Record v;
    Common::Error error = Create(layout, size, mirrors, 128, On(which, plexes), &v);
    EXPECT_FALSE(error.Failed()) << std::hex << error.Code();
    return v;
  }
  size_t Count(uint32_t kind) const {
    size_t n = 0;
    for (Record r = group->GetRecords(); r; r = r->GetNext()) n += r->GetKind() == kind;
    return n;
  }
  uint64_t Free(size_t disk) const { return disks[disk]->GetFreeSpaces().Total(); }

};

inline std::vector<Record> Plexes(const Record& v) {
  std::vector<Record> out;
  for (Record p = v->GetFirstChild(); p; p = p->GetNextSibling()) out.push_back(p);
  return out;
}

inline std::vector<Record> SubDisks(const Record& v) {
  std::vector<Record> out;
  for (const Record& p : Plexes(v))
    for (Record s = p->GetFirstChild(); s; s = s->GetNextSibling()) out.push_back(s);
  return out;
}

}  // namespace LdmMemory
