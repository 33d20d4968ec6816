#pragma once
// Every generated dynamic-disk scenario made once for the host's tests of
// them, whichever file the tests are in, and the small helpers they share.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "tests/support/ldm/generated_scenarios.h"
#include "tests/support/process.h"

namespace HostLdm {

// The digest the system's own tool gives a whole image.
inline std::string Sha256(const std::string& path) {
  return TestSupport::RunProgram({"sha256sum", path}).out.substr(0, 64);
}

inline std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The text view's group listing of the scenario beside ldmtool show of
// each group ldmtool reads (4096-byte disks through loop devices: where
// none can be had the scenario's name and the reason go to `leftOut`);
// the images' digests stay as they were.
void CompareGroupListingWithLdmtool(const LdmTest::Scenario& s, std::vector<std::string>& leftOut);

}  // namespace HostLdm

class HostLdmScenarioImages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!images) images = new LdmTest::GeneratedScenarios("host-ldm");
  }
  static void TearDownTestSuite() {
    delete images;
    images = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(images->failure.empty()) << images->failure; }

  static inline LdmTest::GeneratedScenarios* images = nullptr;
};
