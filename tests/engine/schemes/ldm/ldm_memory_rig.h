/*
 * Lets volume planning and creation run against real group, disk and record objects while the
 * devices underneath refuse every transfer. Rig's constructor fills the group with disks and disk
 * records; On turns disk indexes into requests, Create runs them through the group, and Make wraps
 * Create in a test expectation. Results are then read back by walking the group's records with
 * Count, Plexes and SubDisks, or from a disk's free space with Free. The factory and aligner pair
 * supplies placement, either plain or scripted by a test.
 */
#pragma once
// A disk group built in memory over sized disks that take no I/O, with the
// driver's order of calls for a new volume and small walks of its records.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/schemes/ldm/ldm_aligner_factory.h"
#include "engine/schemes/ldm/ldm_dg_access.h"
#include "tests/engine/schemes/ldm/ldm_test_disks.h"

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

// Places extents where they are asked for; shrink tests script the fit.
class TestAligner : public Fdisk::PSAligner {
 public:
  using Fit = std::function<Range(Range, Range)>;
  explicit TestAligner(Fit fit) : fit_(std::move(fit)) {}
  Range Align(Range bounds, Range wanted) const override {
    return fit_ ? fit_(bounds, wanted) : Fdisk::AlignRange(1, bounds, wanted);
  }
  // Only Align consults the script; this method and AlignInPlace place plainly even when a fit was
  // given.
  Range AlignWithHeader(Range bounds, Range wanted) const override { return Fdisk::AlignRange(1, bounds, wanted); }
  void AlignInPlace(Range bounds, Range& range) const override { range = Fdisk::AlignRange(1, bounds, range); }

 private:
  Fit fit_;
};

class TestFactory : public Fdisk::AlignerFactory {
 public:
  // A null fit becomes an empty std::function, which tests false in Align and so selects the plain
  // placement.
  explicit TestFactory(TestAligner::Fit fit = nullptr) : fit_(std::move(fit)) {}
  WiseObject<Fdisk::PSAligner> CreateAligner(const Fdisk::SimpleDisk&) const override {
    return WiseObject<Fdisk::PSAligner>(new TestAligner(fit_));
  }

 private:
  TestAligner::Fit fit_;
};

inline WiseObject<Fdisk::AlignerFactory> Plain() { return WiseObject<Fdisk::AlignerFactory>(new TestFactory()); }

inline constexpr uint64_t kLogicalStart = 64;

// A disk of a size and nothing else: the changes here only count sectors.
class SizedDisk : public Fdisk::SimpleDisk {
 public:
  // The geometry takes the last sector's index, hence the minus one; a count of 0 would wrap
  // around.
  SizedDisk(uint64_t sectors, uint32_t sectorSize) { SetGeometry(sectorSize, sectors - 1, Fdisk::Locus{63, 254, 0}); }
  Common::Error IoOp(Fdisk::DiskOp, uint64_t, void*, uint64_t) override { return Common::Error(1, 0x1234); }
};

// A new group over 4096-byte disks (free extents count from 256 sectors),
// each with `sizes[i]` free sectors from sector 64, its disk record named
// Disk<i+1>.
struct Rig {
  explicit Rig(const std::vector<uint64_t>& sizes) {
    group = Fdisk::MakeWise<LdmDgAccess>("Dg0", machine.DriverLink());
    for (size_t i = 0; i < sizes.size(); ++i) {
      // Eight sectors remain past the logical area: 1000 free sectors give a device of 64 + 1000 +
      // 8 = 1072, the last being 1071.
      devices.push_back(WiseObject<Fdisk::SimpleDisk>(new SizedDisk(kLogicalStart + sizes[i] + 8, 4096)));
      WiseObject<LdmDisk> disk = Fdisk::MakeWise<LdmDisk>(Fdisk::WeakObject<Fdisk::SimpleDisk>(devices.back()),
                                                          machine.DriverLink());
      disk->SetId(Fdisk::InternalID(static_cast<uint32_t>(i + 1)));
      char guid[40];
      // The text takes 36 characters and a terminator, so it fits the 40 bytes. Index 1 gives
      // 00000020-1111-4222-8333-000000000001.
      std::snprintf(guid, sizeof guid, "%08x-1111-4222-8333-0000000000%02x", 0x10 * static_cast<unsigned>(i + 1),
                    static_cast<unsigned>(i));
      std::strcpy(disk->diskId, guid);
      disk->kind = LdmDisk::kDynamic;
      disk->logicalStart = kLogicalStart;
      disk->logicalSize = sizes[i];
      group->AddDisk(disk);
      // The record gets the same GUID text as diskId, and its RID goes back into the disk, so the
      // two sides refer to each other.
      const Record record = group->NewDiskRecord(guid);
      disk->diskRecordId = record->GetRid();
      disks.push_back(disk);
      records.push_back(record);
    }
  }
  uint64_t Rid(size_t disk) const { return records.at(disk)->GetRid(); }
  Requests On(const std::vector<size_t>& which, const std::vector<uint32_t>& plexes = {}) const {
    Requests out;
    for (size_t i = 0; i < which.size(); ++i) {
      LdmDiskRequest r;
      r.diskRid = Rid(which[i]);
      // Without a plex list every request goes to plex 0; a list that is given must be at least as
      // long as `which`, as the index is unchecked.
      r.plexIndex = plexes.empty() ? 0 : plexes[i];
      out.push_back(r);
    }
    return out;
  }
  // The driver's order: columns, stripe size, planning, checks, records.
  Common::Error Create(LdmVolType& layout, uint64_t& size, uint32_t mirrors, uint64_t stripe, Requests requests,
                       Record* made = nullptr) {
    // The requests were taken by value, so column indexes set here reach the later steps but not
    // the caller's copy.
    LdmDgAccess::AssignColumnIndexes(layout, requests);
    // The adjusted stripe replaces the argument, so planning, check and creation all work with the
    // same value.
    stripe = LdmDgAccess::GetEffectiveStripeSize(layout, stripe);
    Common::Error error = group->PlanVolumeSpace(layout, size, mirrors, stripe, requests, Plain());
    // A failure skips the steps after it, and its error is the one returned.
    if (!error.Failed()) error = group->CheckCreateVolume(layout, mirrors, stripe, requests);
    const uint8_t zero[16] = {};
    Fdisk::InternalID id;
    if (!error.Failed()) error = group->CreateVolume(layout, size, mirrors, stripe, requests, 7, Plain(), zero, &id);
    if (!error.Failed() && made != nullptr) {
      // The new volume is found again by the id that CreateVolume filled in; without a match
      // `made` keeps its old value.
      for (Record r = group->GetRecords(); r; r = r->GetNext())
        if (r->GetKind() == LdmRecordData::kVolume && r->GetObjectId() == id) *made = r;
    }
    return error;
  }
  Record Make(LdmVolType layout, uint64_t size, const std::vector<size_t>& which, uint32_t mirrors = 0,
              const std::vector<uint32_t>& plexes = {}) {
    Record v;
    Common::Error error = Create(layout, size, mirrors, 128, On(which, plexes), &v);
    // The expectation does not stop the test, so after a failure the caller gets the record still
    // empty.
    EXPECT_FALSE(error.Failed()) << std::hex << error.Code();
    return v;
  }
  size_t Count(uint32_t kind) const {
    size_t n = 0;
    for (Record r = group->GetRecords(); r; r = r->GetNext()) n += r->GetKind() == kind;
    return n;
  }
  uint64_t Free(size_t disk) const { return disks[disk]->GetFreeSpaces().Total(); }

  // Declared first and so destroyed last: the group and the disks are built with links to this
  // machine's driver.
  LdmRig::Machine machine;
  std::vector<WiseObject<Fdisk::SimpleDisk>> devices;
  WiseObject<LdmDgAccess> group;
  std::vector<WiseObject<LdmDisk>> disks;
  std::vector<Record> records;
};

inline std::vector<Record> Plexes(const Record& v) {
  std::vector<Record> out;
  for (Record p = v->GetFirstChild(); p; p = p->GetNextSibling()) out.push_back(p);
  return out;
}

// Sub-disks come out grouped by plex: two plexes of two give the first plex's at 0 and 1, the
// second's at 2 and 3.
inline std::vector<Record> SubDisks(const Record& v) {
  std::vector<Record> out;
  for (const Record& p : Plexes(v))
    for (Record s = p->GetFirstChild(); s; s = s->GetNextSibling()) out.push_back(s);
  return out;
}

}  // namespace LdmMemory
