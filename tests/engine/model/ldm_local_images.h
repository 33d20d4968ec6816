/*
 * A test calls Make to write a scenario's images and manifest, opens the local computer, then
 * reads volumes through Look, which asks the dynamic-disk driver found by Driver. The last two
 * need local_, which is empty until the computer is opened.
 */
#pragma once
// The local computer over one generated dynamic-disk scenario's images, as
// the device-table stand-in serves them.
#include <cctype>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/schemes/ldm/ldm_driver.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_location.h"
#include "tests/engine/model/local_computer_rig.h"
#include "tests/support/ldm/ldm_scenarios.h"

namespace PlatformTest {

inline std::string Lower(std::string s) {
  // The cast matters because tolower is undefined for negative char values.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

class LdmImagesComputerTest : public LocalComputerTest<> {
 protected:
  // Generates the scenario and lists its present disks for the stand-in.
  LdmTest::Scenario Make(const std::string& name) {
    for (LdmTest::Scenario s : LdmTest::AllScenarios())
      if (s.name == name) {
        LdmTest::Generate(s, dir_.Path());
        std::vector<std::string> lines;
        for (const auto& d : s.disks)
          if (d.present) lines.push_back(d.image + " " + std::to_string(d.sectorSize));
        SetManifest(lines);
        return s;
      }
    // This failure does not stop the test; the caller goes on with an empty scenario.
    ADD_FAILURE() << "no scenario " << name;
    return {};
  }
  Fdisk::PS::LdmDriver& Driver() {
    for (uint32_t id : local_->GetDirector().GetDriverOrder())
      if (auto* ldm = dynamic_cast<Fdisk::PS::LdmDriver*>(local_->GetDirector().GetDriver(id))) return *ldm;
    throw std::runtime_error("no dynamic-disk driver");
  }
  using Extents = std::multiset<std::pair<uint64_t, uint64_t>>;
  // The engine's volume under a portion id: its GUID, size and extents.
  struct Seen {
    std::string guid;
    uint64_t size = 0;
    Extents extents;
  };
  // Returns false with `seen` untouched for an unknown id, free space or another kind of location.
  // Extents are added to those already there, so pass a fresh Seen. The disk is dropped from each
  // pair: equal ranges on two disks count as two equal entries.
  bool Look(uint32_t id, Seen& seen) {
    const auto found = Driver().GetPortions().find(id);
    if (found == Driver().GetPortions().end() || found->second.IsFree()) return false;
    const auto* l = dynamic_cast<const Fdisk::PS::LdmLocation*>(&found->second.GetLocation());
    if (!l) return false;
    seen.guid = Lower(l->GetVolumeGuid().ToString());
    seen.size = l->GetSize();
    for (const Fdisk::Platform::DiskRange& r : l->GetExtents()) seen.extents.insert({r.GetBegin(), r.GetSize()});
    return true;
  }
};

}  // namespace PlatformTest
