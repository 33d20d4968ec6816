// libFuzzer target of the dynamic-disk database reader. A valid database of
// one group (two volumes over one disk) lies at the end of a memory device
// behind an MBR with one entry of type 0x42; byte 0 picks the sector size
// (bit 0: 4096) and where the rest of the input is copied: bit 1 clear into
// the database region from the 16-byte unit that bytes 1 and 2 name, bit 1
// set over sector 6. The whole load then runs: detection, private header,
// validation, gathering, decoding, loading and the link pass. It must end,
// read nothing outside the device (the device aborts), write nothing, and
// link records only by kind with every chain ending.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/error.h"
#include "engine/schemes/ldm/ldm_scan.h"
#include "fuzz/support/memory_disk.h"
#include "tests/engine/schemes/ldm/ldm_test_image.h"
#include "tests/fakes/fake_ldm_driver_side.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

std::vector<std::vector<LdmRig::Block>> Records() {
  std::vector<std::vector<LdmRig::Block>> out;
  uint32_t n = 1;
  auto add = [&](uint8_t flags, uint8_t kind, const LdmRig::Body& body) {
    out.push_back(LdmRig::Fragments(n++, flags, 3, kind, body));
  };
  add(0x08, 5, LdmRig::GroupBody(1, "Dg0", "9d0e1f20-3142-4536-8798-a9bacbdcedfe"));
  add(0, 4, LdmRig::DiskBody(2, "Disk1", "11111111-aaaa-4bbb-8ccc-000000000001"));
  add(0, 1, LdmRig::VolumeBody(10, "Volume1", 0x80, 1));
  add(0, 2, LdmRig::PlexBody(11, "Volume1-01", 2, 1, 10));
  add(0, 3, LdmRig::SubDiskBody(12, "Disk1-01", 0, 0, 0x80, 11, 2));
  add(0, 1, LdmRig::VolumeBody(20, "Stripe1", 0x100, 1));
  add(0x10, 2, [] {
    LdmRig::Body b = LdmRig::PlexBody(21, "Stripe1-01", 1, 2, 20);
    return b.Var(128).Var(2);
  }());
  add(0, 3, LdmRig::SubDiskBody(22, "Disk1-02", 0x80, 0, 0x80, 21, 2));
  add(0, 3, LdmRig::SubDiskBody(23, "Disk1-03", 0x100, 0, 0x80, 21, 2));
  return out;
}

// Every link goes to a record of the kind it stands for, and every chain
// ends within the number of records.
void CheckTree(const Fdisk::LdmDgAccess& group) {
  size_t records = 0;
  for (Fdisk::WiseObject<Fdisk::LdmRecord> r = group.GetRecords(); r; r = r->GetNext()) {
    ++records;
    Check(records < 100000);
  }
  for (Fdisk::WiseObject<Fdisk::LdmRecord> r = group.GetRecords(); r; r = r->GetNext()) {
    Fdisk::WiseObject<Fdisk::LdmRecord> parent = r->GetParent();
    Fdisk::WiseObject<Fdisk::LdmRecord> disk = r->GetDisk();
    switch (r->GetKind()) {
      case Fdisk::LdmRecordData::kPlex: Check(!parent || parent->GetKind() == Fdisk::LdmRecordData::kVolume); break;
      case Fdisk::LdmRecordData::kSubDisk:
        Check(!parent || parent->GetKind() == Fdisk::LdmRecordData::kPlex);
        Check(!disk || disk->GetKind() == Fdisk::LdmRecordData::kDisk);
        break;
      default: Check(!parent && !disk); break;
    }
    size_t steps = 0;
    for (Fdisk::WiseObject<Fdisk::LdmRecord> c = r->GetFirstChild(); c;
         c = r->GetKind() == Fdisk::LdmRecordData::kDisk ? c->GetNextOnDisk() : c->GetNextSibling())
      Check(++steps <= records);
    (void)group.GetVolumeType(r);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint32_t sectorSize = (data[0] & 1) ? 4096 : 512;
  LdmRig::Database db;
  db.sectorSize = sectorSize;
  db.diskSectors = sectorSize == 512 ? 2048 + 256 : 256 + 32;
  db.diskId = "11111111-aaaa-4bbb-8ccc-000000000001";
  db.groupId = "9d0e1f20-3142-4536-8798-a9bacbdcedfe";
  db.records = Records();
  LdmRig::MemoryDisk image(db.diskSectors, sectorSize);
  db.WriteTo(image);
  uint8_t* mbr = image.At(0);
  mbr[0x1BE + 4] = 0x42;
  Common::PutLE32(mbr + 0x1BE + 8, 1);
  Common::PutLE32(mbr + 0x1BE + 12, static_cast<uint32_t>(db.diskSectors - 1));
  mbr[510] = 0x55;
  mbr[511] = 0xAA;

  const uint8_t* rest = data + 3;
  size_t left = size - 3;
  uint64_t at = (data[0] & 2) ? 6 * uint64_t{sectorSize} : db.DbStart() * sectorSize + 16 * (data[1] | data[2] << 8);
  if (at < image.bytes.size()) std::memcpy(image.bytes.data() + at, rest, std::min<uint64_t>(left, image.bytes.size() - at));

  Fdisk::WiseObject<FuzzSupport::MemoryDisk> device(new FuzzSupport::MemoryDisk(sectorSize, image.bytes, false));
  Fdisk::WiseObject<Fakes::FakeLdmDriverSide> driver(new Fakes::FakeLdmDriverSide());
  Fdisk::WeakObject<Fdisk::SimpleDisk> link{Fdisk::WiseObject<Fdisk::SimpleDisk>(device)};
  driver->initialRaw.emplace(11, Fdisk::PS::Portion(Fdisk::InternalID(), 1, 0,
                                                    std::unique_ptr<Fdisk::PS::Portion::Location>(
                                                        new Fdisk::PS::RawLocation(Fdisk::InternalID(1), db.diskSectors))));
  driver->initialHead.emplace(
      100, Fdisk::PS::Portion(Fdisk::InternalID(), 2, 0,
                              std::unique_ptr<Fdisk::PS::Portion::Location>(new Fdisk::PS::MbrLocation(
                                  Fdisk::Platform::DiskRange(1, 1, db.diskSectors - 1), 11, db.diskSectors - 1, 1,
                                  0x42, 1, link, 0, 0, 0))));
  Fdisk::Ldm::DeviceMap devices{{1, link}};
  Fdisk::Ldm::RawPortionMap raw{{11, 1}};
  Fakes::FakeLdmPropertySource properties;
  try {
    Fdisk::Ldm::InitLdm(Fdisk::WeakObject<Fdisk::LdmDriverSide>(Fdisk::WiseObject<Fdisk::LdmDriverSide>(driver)),
                        devices, raw, properties);
  } catch (const Common::Error&) {
    // Refusals of the engine are answers too; the checks below still hold.
  }
  for (const Fdisk::WiseObject<Fdisk::LdmDgAccess>& group : driver->groups) CheckTree(*group);
  return 0;
}
