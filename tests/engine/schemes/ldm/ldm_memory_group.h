#pragma once
// A disk group built in memory over sized devices that hold no bytes, and
// the aligner factory that places extents where they are asked for: what
// the volume changes and the placement are tested over without I/O.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "engine/schemes/ldm/ldm_aligner_factory.h"
#include "engine/schemes/ldm/ldm_dg_access.h"
#include "tests/engine/schemes/ldm/ldm_test_disks.h"

namespace LdmRig {

using Fdisk::LdmDgAccess;
using Fdisk::LdmDisk;
using Fdisk::WiseObject;

// Places extents where they are asked for; shrink tests script the fit.
class TestAligner : public Fdisk::PSAligner {
 public:
  using Fit = std::function<Range(Range, Range)>;
  explicit TestAligner(Fit fit) : fit_(std::move(fit)) {}
  Range Align(Range bounds, Range wanted) const override {
    return fit_ ? fit_(bounds, wanted) : Fdisk::AlignRange(1, bounds, wanted);
  }
  Range AlignWithHeader(Range bounds, Range wanted) const override { return Fdisk::AlignRange(1, bounds, wanted); }
  void AlignInPlace(Range bounds, Range& range) const override { range = Fdisk::AlignRange(1, bounds, range); }

 private:
  Fit fit_;
};

class TestFactory : public Fdisk::AlignerFactory {
 public:
  explicit TestFactory(TestAligner::Fit fit = nullptr) : fit_(std::move(fit)) {}
  WiseObject<Fdisk::PSAligner> CreateAligner(const Fdisk::SimpleDisk&) const override {
    return WiseObject<Fdisk::PSAligner>(new TestAligner(fit_));
  }

 private:
  TestAligner::Fit fit_;
};

inline WiseObject<Fdisk::AlignerFactory> Plain() { return WiseObject<Fdisk::AlignerFactory>(new TestFactory()); }

constexpr uint64_t kLogicalStart = 64;

// A disk of a size and nothing else: the changes here only count sectors.
class SizedDisk : public Fdisk::SimpleDisk {
 public:
  SizedDisk(uint64_t sectors, uint32_t sectorSize) { SetGeometry(sectorSize, sectors - 1, Fdisk::Locus{63, 254, 0}); }
  Common::Error IoOp(Fdisk::DiskOp, uint64_t, void*, uint64_t) override { return Common::Error(1, 0x1234); }
};

// A new group over 4096-byte disks (free extents count from 256 sectors),
// each with `sizes[i]` free sectors from sector 64, its disk record named
// Disk<i+1>.
struct MemoryGroup {
  // With `groupOrder` the group walks its disks in the order of `sizes`
  // (the group puts each disk it is given first).
  explicit MemoryGroup(const std::vector<uint64_t>& sizes, bool groupOrder = false) {
    group = Fdisk::MakeWise<LdmDgAccess>("Dg0", machine.DriverLink());
    disks.resize(sizes.size());
    records.resize(sizes.size());
    for (size_t n = 0; n < sizes.size(); ++n) {
      const size_t i = groupOrder ? sizes.size() - 1 - n : n;
      devices.push_back(WiseObject<Fdisk::SimpleDisk>(new SizedDisk(kLogicalStart + sizes[i] + 8, 4096)));
      WiseObject<LdmDisk> disk = Fdisk::MakeWise<LdmDisk>(Fdisk::WeakObject<Fdisk::SimpleDisk>(devices.back()),
                                                          machine.DriverLink());
      disk->SetId(Fdisk::InternalID(static_cast<uint32_t>(i + 1)));
      char guid[40];
      std::snprintf(guid, sizeof guid, "%08x-1111-4222-8333-0000000000%02x", 0x10 * static_cast<unsigned>(i + 1),
                    static_cast<unsigned>(i));
      std::strcpy(disk->diskId, guid);
      disk->kind = LdmDisk::kDynamic;
      disk->logicalStart = kLogicalStart;
      disk->logicalSize = sizes[i];
      group->AddDisk(disk);
      const WiseObject<Fdisk::LdmRecord> record = group->NewDiskRecord(guid);
      disk->diskRecordId = record->GetRid();
      disks[i] = disk;
      records[i] = record;
    }
  }
  uint64_t Rid(size_t disk) const { return records.at(disk)->GetRid(); }

  LdmRig::Machine machine;
  std::vector<WiseObject<Fdisk::SimpleDisk>> devices;
  WiseObject<LdmDgAccess> group;
  std::vector<WiseObject<LdmDisk>> disks;
  std::vector<WiseObject<Fdisk::LdmRecord>> records;
};

}  // namespace LdmRig
