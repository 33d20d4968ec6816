#pragma once
// Stand-in for the detection of the MBR, GPT, Apple and dynamic-disk scheme drivers (Fdisk::PS::MbrDriver, GptDriver, AppleDriver, LdmDriver and the director's Process replace it).
//
// DumpLayers writes a computer director's layers as the drivers would
// leave them after a detection over image files: a raw portion per disk,
// and over it the partitions that `sfdisk --dump` reads from the image (an
// MBR or a GPT), an Apple map or a dynamic-disk volume that the test
// declares. Every layer holds what the layers below it hold except the raw
// portions its driver claimed, so the last layer is the head layer. A
// portion keeps its id from one detection to the next, as the drivers keep
// theirs.
#include <cstdint>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/guid.h"
#include "engine/model/computer.h"
#include "engine/model/disk.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_location.h"
#include "engine/schemes/ps_type.h"
#include "tests/fakes/fake_layout_computer.h"
#include "tests/support/process.h"

namespace Fakes {

class DumpLayers {
 public:
  enum class Scheme { kTable, kApple, kDynamic, kNone };

  struct Disk {
    std::string path;
    Fdisk::WiseObject<Fdisk::DiskImpl> disk;
    Scheme scheme = Scheme::kNone;
  };

  // Driver ids, one per kind, in the order the layers are built.
  static constexpr uint32_t kRawDriver = 101;
  static constexpr uint32_t kMbrDriver = 102;
  static constexpr uint32_t kGptDriver = 103;
  static constexpr uint32_t kAppleDriver = 104;
  static constexpr uint32_t kLdmDriver = 105;
  static constexpr uint32_t kGroupNumber = 3;

  // Reads the disks and installs the layers in the computer's director.
  // `absent` are the dynamic group's missing members (disk objects only the
  // dynamic-disk driver knows).
  void Detect(Fdisk::ComputerImpl& computer, const std::vector<Disk>& disks,
              const std::vector<Fdisk::WiseObject<Fdisk::DiskImpl>>& absent = {}) {
    Fdisk::PS::PortionMap layer;
    std::map<uint32_t, uint32_t> claimed;  // raw portion id -> driver id
    std::map<uint32_t, Fdisk::PS::PortionMap> finds;
    for (const Disk& d : disks) {
      const uint32_t raw = Id(d.path + "/raw");
      const uint32_t diskId = d.disk->GetId().GetNumber();
      layer.emplace(raw, Make(raw, kRawDriver, new Fdisk::PS::RawLocation(d.disk->GetId(), d.disk->GetSize())));
      if (d.scheme == Scheme::kTable) ReadTable(d, raw, claimed, finds);
      if (d.scheme == Scheme::kApple) {
        claimed[raw] = kAppleDriver;
        const uint32_t id = Id(d.path + "/apple1");
        finds[kAppleDriver].emplace(
            id, Make(id, kAppleDriver,
                     new Fdisk::PS::ApplePTLocation(diskId, raw, 64, 4096, "Apple_HFS", "disk", Sectors(d))));
      }
      if (d.scheme == Scheme::kDynamic) {
        claimed[raw] = kLdmDriver;
        Fdisk::PS::LdmLocation::Extent extent;
        extent.device = diskId;
        extent.diskId = raw;
        extent.start = 2048;
        extent.length = 4096;
        extent.wordD = 1;
        Fdisk::PS::LdmLocation::ExtentMap extents{{1, extent}};
        std::unique_ptr<Fdisk::PS::LdmLocation> volume(new Fdisk::PS::LdmLocation(extents, Sectors(d).Lock(), 0, 0));
        volume->SetGroupInfo(GroupInfo());
        volume->SetSize(4096);
        const uint32_t id = Id(d.path + "/volume1");
        finds[kLdmDriver].emplace(id, Make(id, kLdmDriver, volume.release()));
      }
    }
    for (const auto& member : absent) {
      const uint32_t id = Id("absent/" + std::to_string(member->GetId().GetNumber()));
      finds[kLdmDriver].emplace(
          id, Make(id, kLdmDriver,
                   new Fdisk::PS::MissingLocation(member->GetId().GetNumber(), 0, Common::Guid(), GroupInfo())));
    }

    Fdisk::PS::DirectorImpl& director = Fdisk::GetDirector(computer);
    director.AddDriver(kRawDriver, Driver(Fdisk::PS::Type::kRaw, layer, {}));
    const std::pair<uint32_t, uint32_t> kinds[] = {{kMbrDriver, Fdisk::PS::Type::kMbr},
                                                   {kGptDriver, Fdisk::PS::Type::kGpt},
                                                   {kAppleDriver, Fdisk::PS::Type::kApple},
                                                   {kLdmDriver, Fdisk::PS::Type::kLdm}};
    for (const auto& kind : kinds) {
      for (const auto& entry : claimed)
        if (entry.second == kind.first) layer.erase(entry.first);
      for (const auto& entry : finds[kind.first]) layer.insert_or_assign(entry.first, entry.second);
      Fdisk::PS::Driver::WeakObjectList known;
      if (kind.first == kLdmDriver)
        for (const auto& member : absent) known.push_back(Fdisk::WeakObject<Fdisk::DiskImpl>(member));
      director.AddDriver(kind.first, Driver(kind.second, layer, known));
    }
  }

  static Fdisk::PS::LdmLocation::GroupInfo GroupInfo() {
    Fdisk::PS::LdmLocation::GroupInfo info;
    info.groupNumber = kGroupNumber;
    info.name = "HostDg0";
    return info;
  }

 private:
  static std::unique_ptr<Fdisk::PS::Driver> Driver(uint32_t type, const Fdisk::PS::PortionMap& layer,
                                                   const Fdisk::PS::Driver::WeakObjectList& known) {
    return std::unique_ptr<Fdisk::PS::Driver>(new KnownDisksDriver(type, layer, known));
  }
  static Fdisk::PS::Portion Make(uint32_t id, uint32_t driver, Fdisk::PS::Portion::Location* location) {
    return Fdisk::PS::Portion(Fdisk::InternalID(id), driver, 0, std::unique_ptr<Fdisk::PS::Portion::Location>(location));
  }
  static Fdisk::WeakObject<Fdisk::SimpleDisk> Sectors(const Disk& d) { return d.disk->GetSimpleDisk(); }

  // The same id for the same name in every detection.
  uint32_t Id(const std::string& name) {
    const auto found = ids_.find(name);
    if (found != ids_.end()) return found->second;
    return ids_[name] = Fdisk::NewInternalID().GetNumber();
  }

  // The partitions of an MBR or a GPT, as sfdisk reads them from the image.
  void ReadTable(const Disk& d, uint32_t raw, std::map<uint32_t, uint32_t>& claimed,
                 std::map<uint32_t, Fdisk::PS::PortionMap>& finds) {
    const std::string dump = TestSupport::ToolOutput({"sfdisk", "--dump", d.path});
    std::smatch m;
    const bool gpt = dump.find("label: gpt") != std::string::npos;
    Common::Guid diskGuid;
    if (gpt && std::regex_search(dump, m, std::regex("label-id: ([0-9A-Fa-f-]+)")))
      Common::Guid::FromString(diskGuid, m[1].str().c_str());
    const uint32_t driver = gpt ? kGptDriver : kMbrDriver;
    claimed[raw] = driver;
    const std::regex entry(gpt ? "start=\\s*(\\d+), size=\\s*(\\d+), type=([0-9A-F-]+), uuid=([0-9A-F-]+)"
                               : "start=\\s*(\\d+), size=\\s*(\\d+), type=([0-9a-f]+)");
    const uint32_t diskId = d.disk->GetId().GetNumber();
    uint32_t slot = 0;
    for (auto it = std::sregex_iterator(dump.begin(), dump.end(), entry); it != std::sregex_iterator(); ++it) {
      ++slot;
      const uint64_t start = std::stoull((*it)[1].str());
      const uint64_t size = std::stoull((*it)[2].str());
      const uint32_t id = Id(d.path + "/" + std::to_string(slot));
      Fdisk::PS::Portion::Location* location;
      if (gpt) {
        Common::Guid type;
        Common::Guid unique;
        Common::Guid::FromString(type, (*it)[3].str().c_str());
        Common::Guid::FromString(unique, (*it)[4].str().c_str());
        location = new Fdisk::PS::GptLocation(diskId, raw, start, size, unique, type, diskGuid, Sectors(d), 0, u"");
      } else {
        const uint32_t type = static_cast<uint32_t>(std::stoul((*it)[3].str(), nullptr, 16));
        location = new Fdisk::PS::MbrLocation(Fdisk::Platform::DiskRange(diskId, start, size), raw, size, start, type,
                                              1, Sectors(d), slot, 0, 0, slot, slot, slot);
      }
      finds[driver].emplace(id, Make(id, driver, location));
    }
  }

  std::map<std::string, uint32_t> ids_;
};

}  // namespace Fakes
