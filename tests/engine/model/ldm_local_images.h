#pragma once
// The local computer over one generated dynamic-disk scenario's images, as
// the device-table stand-in serves them.
#include <string>
#include <vector>

#include "tests/engine/model/local_computer_rig.h"
#include "tests/support/ldm/ldm_scenarios.h"

namespace PlatformTest {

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
    ADD_FAILURE() << "no scenario " << name;
    return {};
  }
};

}  // namespace PlatformTest
