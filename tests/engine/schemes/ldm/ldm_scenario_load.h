#pragma once
// The reader over one generated scenario: a machine of its present disks
// (image files, devices numbered from 1 in disk order) whose initial layers
// hold the partition entries the generator wrote, loaded at construction.
#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/schemes/ldm/ldm_scan.h"
#include "tests/fakes/fake_ldm_driver_side.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/ldm/ldm_image_generator.h"
#include "tests/support/scratch_disk.h"

namespace LdmRig {

using Fdisk::LdmDgAccess;
using Fdisk::LdmDisk;
using Fdisk::WiseObject;
using LdmTest::Scenario;

inline std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string bytes(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(&bytes[0], static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// One machine of the scenario's present disks, devices numbered from 1 in
// disk order, with the partition entries the generator wrote as the
// initial layers.
struct Load {
  // `keepBefore`: the images' bytes are kept to compare after the load.
  // `writable`: the devices take writes (stores, volume views).
  explicit Load(const Scenario& s, bool keepBefore = true, bool writable = false) { Init(s, keepBefore, writable, {}); }
  // Over the given devices, one per present disk in disk order.
  Load(const Scenario& s, const std::vector<WiseObject<Fdisk::SimpleDisk>>& given) { Init(s, false, true, given); }

  void Init(const Scenario& s, bool keepBefore, bool writable, const std::vector<WiseObject<Fdisk::SimpleDisk>>& given) {
    uint32_t portion = 100;
    for (size_t i = 0; i < s.disks.size(); ++i) {
      const LdmTest::Disk& d = s.disks[i];
      if (!d.present) continue;
      const TestSupport::FileSimpleDisk::Options options = TestSupport::ScratchDisk(d.sectorSize, writable);
      if (devices.size() < given.size())
        devices.push_back(given[devices.size()]);
      else
        devices.push_back(WiseObject<Fdisk::SimpleDisk>(new TestSupport::FileSimpleDisk(d.image, options)));
      const uint32_t id = static_cast<uint32_t>(devices.size());
      deviceOfDisk[i] = id;
      images.push_back(d.image);
      if (keepBefore) before.push_back(FileBytes(d.image));
      const uint32_t raw = 10 + id;
      driver->initialRaw.emplace(raw, Fdisk::PS::Portion(Fdisk::InternalID(), 1, 0,
                                                         std::unique_ptr<Fdisk::PS::Portion::Location>(
                                                             new Fdisk::PS::RawLocation(Fdisk::InternalID(id), d.sectors))));
      Fdisk::WeakObject<Fdisk::SimpleDisk> link(devices.back());
      for (const LdmTest::TableEntry& e : d.entries) {
        std::unique_ptr<Fdisk::PS::Portion::Location> location;
        if (d.table == LdmTest::Table::kMbr) {
          location.reset(new Fdisk::PS::MbrLocation(Fdisk::Platform::DiskRange(id, e.start, e.size), raw, e.size,
                                                    e.start, std::stoul(e.type, nullptr, 16), 1, link, 0, 0, 0));
        } else {
          Common::Guid type;
          Common::Guid::FromString(type, e.type.c_str());
          location.reset(new Fdisk::PS::GptLocation(id, raw, e.start, e.size, Common::Guid(), type, Common::Guid(),
                                                    link, 0, u""));
        }
        driver->initialHead.emplace(portion++, Fdisk::PS::Portion(Fdisk::InternalID(), 2, 0, std::move(location)));
      }
      if (d.offline) (void)properties.bags[id].Set(Fdisk::NamedVars::VarKey<bool>("DiskOffline"), true);
      deviceMap[id] = link;
      rawMap[raw] = id;
    }
    result = Fdisk::Ldm::InitLdm(Fdisk::WeakObject<Fdisk::LdmDriverSide>(Fdisk::WiseObject<Fdisk::LdmDriverSide>(driver)),
                                 deviceMap, rawMap, properties);
  }
  WiseObject<LdmDisk> DiskOf(size_t disk) const { return driver->FindDiskByObjectId(deviceOfDisk.at(disk)); }
  // The groups of one GUID, in the order of their numbers.
  std::vector<WiseObject<LdmDgAccess>> GroupsOf(const std::string& guid) const {
    std::vector<WiseObject<LdmDgAccess>> out;
    for (const WiseObject<LdmDgAccess>& g : driver->groups)
      if (guid == g->groupId) out.push_back(g);
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->groupNumber < b->groupNumber; });
    return out;
  }

  WiseObject<Fakes::FakeLdmDriverSide> driver{new Fakes::FakeLdmDriverSide()};
  std::vector<WiseObject<Fdisk::SimpleDisk>> devices;
  std::map<size_t, uint32_t> deviceOfDisk;
  std::vector<std::string> images, before;
  Fdisk::Ldm::DeviceMap deviceMap;
  Fdisk::Ldm::RawPortionMap rawMap;
  Fakes::FakeLdmPropertySource properties;
  Common::Error result;
};
}  // namespace LdmRig
