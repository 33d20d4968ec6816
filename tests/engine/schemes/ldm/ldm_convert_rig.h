#pragma once
// A machine for the conversions: image files (or devices in front of them)
// read by a real director with the raw, MBR and GPT drivers, its layers
// handed to the dynamic-disk side as both the initial and the convert
// layers, and the database scan run over every disk with the properties
// the platform would give it (geometry, sector size, MBR serial).
#include <algorithm>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/platform/disk_properties.h"
#include "engine/schemes/ldm/ldm_convert.h"
#include "engine/schemes/ldm/ldm_dg_access.h"
#include "engine/schemes/ldm/ldm_lower_layer.h"
#include "engine/schemes/ldm/ldm_scan.h"
#include "engine/schemes/ps_aligner_factory.h"
#include "tests/engine/schemes/scheme_image_rig.h"
#include "tests/fakes/fake_ldm_driver_side.h"
#include "tests/support/file_simple_disk.h"

namespace ConvertRig {

using Fdisk::InternalID;
using Fdisk::LdmDgAccess;
using Fdisk::LdmDisk;
using Fdisk::WiseObject;
namespace PS = Fdisk::PS;
using Bag = Fdisk::NamedVars::VarContainer;

struct Image {
  std::string path;
  uint32_t sectorSize = 512;
  // Stands in front of the file when set (a power-cut device).
  WiseObject<Fdisk::SimpleDisk> device;
};

inline const Fdisk::NamedVars::VarKey<std::list<InternalID>>& SystemList() {
  static const Fdisk::NamedVars::VarKey<std::list<InternalID>> key("SystemPortionIDList");
  return key;
}

class Machine : public SchemeTests::ImageRig {
 public:
  explicit Machine(const std::vector<Image>& images, bool writable = true) : ImageRig("ldm-convert-machine") {
    for (const Image& i : images) {
      Disk& d = i.device ? AddDevice(i.path, i.device) : AddImage(i.path, writable, i.sectorSize);
      devices_.push_back(i.device ? i.device : WiseObject<Fdisk::SimpleDisk>(d.file));
      ids_.push_back(d.Id());
      paths_.push_back(i.path);
    }
    // The standard drivers but the dynamic-disk one, whose side the test
    // plays itself.
    PS::DriversFactory::DriverMakers makers = PS::DriversFactory::StandardDriverMakers();
    makers.erase(PS::Type::kLdm);
    director = MakeImageDirector(73, true, makers, kRealMask & ~uint32_t{PS::Type::kLdm});
    TakeLayers();
    for (size_t i = 0; i < images.size(); ++i) {
      const uint32_t id = ids_[i];
      const uint64_t last = devices_[i]->GetMaxAbsSector();
      Bag& bag = properties.bags[id];
      (void)bag.Set(Fdisk::DiskKeys::kAdvancedLocus, Fdisk::AdvancedLocus{63, 254, last / (255 * 63), last});
      (void)bag.Set(Fdisk::DiskKeys::kSectorSize, images[i].sectorSize);
      (void)bag.Set(Fdisk::DiskKeys::kNTSerial, Fdisk::ULong32(0x1234A000u + id));
      deviceMap[id] = Fdisk::WeakObject<Fdisk::SimpleDisk>(devices_[i]);
    }
    result = Fdisk::Ldm::InitLdm(Fdisk::WeakObject<Fdisk::LdmDriverSide>(WiseObject<Fdisk::LdmDriverSide>(side)),
                                 deviceMap, rawMap, properties);
  }

  WiseObject<LdmDisk> DiskOf(size_t i) const { return side->FindDiskByObjectId(ids_.at(i)); }
  uint32_t IdOf(size_t i) const { return ids_.at(i); }
  const std::string& PathOf(size_t i) const { return paths_.at(i); }

  // The head-layer portion of disk `i` that starts at `start` (0 when none).
  uint32_t PortionAt(size_t i, uint64_t start, bool free = false) const {
    for (const auto& entry : side->initialHead) {
      if (entry.second.IsFree() != free) continue;
      Fdisk::LdmLowerLayerVisitor v(entry.second);
      const PS::PlainLocation* plain = v.isMbr ? static_cast<const PS::PlainLocation*>(v.mbr)
                                       : v.isGpt ? static_cast<const PS::PlainLocation*>(v.gptLocation)
                                                 : nullptr;
      if (plain == nullptr || plain->GetStart() != start) continue;
      const auto raw = side->initialRaw.find(plain->GetLowerLayerId());
      if (raw == side->initialRaw.end()) continue;
      Fdisk::LdmLowerLayerVisitor r(raw->second);
      if (r.isRaw && r.raw->GetDiskId().GetNumber() == ids_.at(i)) return entry.first;
    }
    return 0;
  }

  // The request bag: the alignment policy and the system partitions.
  static Bag Request(const std::list<InternalID>& system = {}) {
    Bag bag;
    (void)bag.Set(Fdisk::AlignmentKeys::kOSRecommendedAlignmentFactory,
                  Fdisk::AlignmentKeys::FactoryRef(new Fdisk::VistaAlignerFactory(Fdisk::kStandardVistaAlignmentTable)));
    (void)bag.Set(SystemList(), system);
    return bag;
  }

  // A new group made on this machine's side.
  WiseObject<LdmDgAccess> NewGroup(const char* name) {
    WiseObject<LdmDgAccess> group =
        Fdisk::MakeWise<LdmDgAccess>(name, Fdisk::WeakObject<Fdisk::LdmDriverSide>(WiseObject<Fdisk::LdmDriverSide>(side)));
    side->AddDiskGroup(group);
    return group;
  }
  WiseObject<LdmDgAccess> GroupOf(size_t i) const {
    WiseObject<LdmDisk> disk = DiskOf(i);
    return disk ? disk->groupLink.Lock() : WiseObject<LdmDgAccess>();
  }

  Common::Error ToDynamic(LdmDgAccess& group, size_t i, bool write, const std::list<InternalID>& boot = {},
                          const std::list<InternalID>& system = {}) {
    return Fdisk::ConvertDiskToDynamic(group, DiskOf(i), write, *director, side->initialHead, boot, system,
                                       Request(system));
  }

  std::unique_ptr<PS::DirectorImpl> director;
  WiseObject<Fakes::FakeLdmDriverSide> side{new Fakes::FakeLdmDriverSide()};
  Fdisk::Ldm::DeviceMap deviceMap;
  Fdisk::Ldm::RawPortionMap rawMap;
  Fakes::FakeLdmPropertySource properties;
  Common::Error result;

 private:
  void TakeLayers() {
    const PS::LayersSnapshot layers = director->GetLayers();
    const uint32_t rawId = director->GetRawDriver()->GetId().GetNumber();
    for (const auto& layer : *layers) {
      for (const auto& entry : layer.second) {
        if (layer.first == rawId) {
          side->initialRaw.emplace(entry.first, entry.second);
          Fdisk::LdmLowerLayerVisitor r(entry.second);
          if (r.isRaw) rawMap[entry.first] = r.raw->GetDiskId().GetNumber();
        } else {
          // The protective entry of a GPT disk is no candidate of the
          // dynamic-disk driver: the GPT lies over it.
          Fdisk::LdmLowerLayerVisitor v(entry.second);
          if (v.isMbr && v.mbr->GetPartitionType() == 0xEE) continue;
          side->initialHead.emplace(entry.first, entry.second);
        }
      }
    }
    side->convertHead = side->initialHead;
    side->convertRaw = side->initialRaw;
  }

  std::vector<WiseObject<Fdisk::SimpleDisk>> devices_;
  std::vector<uint32_t> ids_;
  std::vector<std::string> paths_;
};

}  // namespace ConvertRig
