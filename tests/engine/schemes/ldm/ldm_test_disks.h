#pragma once
// Dynamic disks over memory devices for the reader's tests: the device, the
// disk object over it and a driver stand-in whose initial layers hold one
// raw portion per disk and the MBR entry of type 0x42 (or the GPT LDM
// partitions) on it.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/guid.h"
#include "engine/schemes/ldm/ldm_disk.h"
#include "engine/schemes/ps_location.h"
#include "tests/engine/schemes/ldm/ldm_test_image.h"
#include "tests/fakes/fake_ldm_driver_side.h"

namespace LdmRig {

inline Common::Guid GuidOf(const char* text) {
  Common::Guid guid;
  Common::Guid::FromString(guid, text);
  return guid;
}

constexpr const char* kLdmMetadataType = "5808C8AA-7E8F-42E0-85D2-E1E90434CFB3";
constexpr const char* kLdmDataType = "AF9B60A0-1431-4F62-BC68-3311714A69AD";
constexpr const char* kMsReservedType = "E3C9E316-0B5C-4DB8-817D-F92DF00215AE";
constexpr const char* kEfiType = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
constexpr const char* kBasicDataType = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";

// A record of `kind` with its RID and name, every other field zero.
inline Fdisk::LdmRecordData RecordData(uint32_t kind, uint64_t rid, const char* name) {
  Fdisk::LdmRecordData d;
  d.kind = kind;
  d.revision = 3;
  d.rid = rid;
  std::strncpy(d.name, name, sizeof d.name - 1);
  return d;
}

struct Machine {
  Fdisk::WiseObject<Fakes::FakeLdmDriverSide> driver{new Fakes::FakeLdmDriverSide()};
  std::vector<Fdisk::WiseObject<MemoryDisk>> devices;
  uint32_t nextPortion = 100;

  // Raw portion 10 + index over device id index + 1.
  uint32_t AddDevice(uint64_t sectors, uint32_t sectorSize) {
    devices.push_back(Fdisk::WiseObject<MemoryDisk>(new MemoryDisk(sectors, sectorSize)));
    uint32_t id = static_cast<uint32_t>(devices.size());
    driver->initialRaw.emplace(RawPortion(id),
                               Fdisk::PS::Portion(Fdisk::InternalID(), 1, 0,
                                                  std::unique_ptr<Fdisk::PS::Portion::Location>(
                                                      new Fdisk::PS::RawLocation(Fdisk::InternalID(id), sectors))));
    return id;
  }
  static uint32_t RawPortion(uint32_t device) { return 10 + device; }

  void AddMbrEntry(uint32_t device, uint8_t type, uint64_t start, uint64_t length) {
    Fdisk::WeakObject<Fdisk::SimpleDisk> link(Fdisk::WiseObject<Fdisk::SimpleDisk>(devices[device - 1]));
    std::unique_ptr<Fdisk::PS::Portion::Location> location(new Fdisk::PS::MbrLocation(
        Fdisk::Platform::DiskRange(device, start, length), RawPortion(device), length, start, type, 1, link, 0, 0, 0));
    driver->initialHead.emplace(nextPortion++, Fdisk::PS::Portion(Fdisk::InternalID(), 2, 0, std::move(location)));
  }
  void AddGptEntry(uint32_t device, const char* type, uint64_t start, uint64_t length, bool free = false) {
    Fdisk::WeakObject<Fdisk::SimpleDisk> link(Fdisk::WiseObject<Fdisk::SimpleDisk>(devices[device - 1]));
    std::unique_ptr<Fdisk::PS::Portion::Location> location(new Fdisk::PS::GptLocation(
        device, RawPortion(device), start, length, Common::Guid(), GuidOf(type), Common::Guid(), link, 0, u""));
    driver->initialHead.emplace(nextPortion++,
                                Fdisk::PS::Portion(Fdisk::InternalID(), free ? 0 : 3, free ? 1 : 0, std::move(location)));
  }

  Fdisk::WeakObject<Fdisk::LdmDriverSide> DriverLink() const {
    return Fdisk::WeakObject<Fdisk::LdmDriverSide>(Fdisk::WiseObject<Fdisk::LdmDriverSide>(driver));
  }
  // A disk object over the device as the scan makes it.
  Fdisk::WiseObject<Fdisk::LdmDisk> Disk(uint32_t device) {
    Fdisk::WeakObject<Fdisk::SimpleDisk> link(Fdisk::WiseObject<Fdisk::SimpleDisk>(devices[device - 1]));
    Fdisk::WiseObject<Fdisk::LdmDisk> disk = Fdisk::MakeWise<Fdisk::LdmDisk>(link, DriverLink());
    disk->SetId(Fdisk::InternalID(device));
    disk->rawPortionId = RawPortion(device);
    return disk;
  }
};

// The disk object's fields as a detection of `db` leaves them.
inline void Place(Fdisk::LdmDisk& disk, const Database& db) {
  disk.databaseStart = db.DbStart();
  disk.databaseSize = db.DbSize();
  disk.tocFirst = db.Pair1();
  disk.tocSecond = db.Pair2();
}

}  // namespace LdmRig
