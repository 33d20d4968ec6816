#pragma once
// Every scenario of the table generated once into a temporary folder, for a
// test suite's set-up: the 4096-byte GPT ones are left out where no loop
// device can be had, and a failure of the tools is kept to be reported by
// each test.
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/ldm/ldm_scenarios.h"
#include "tests/support/process.h"

namespace LdmTest {

struct GeneratedScenarios {
  explicit GeneratedScenarios(const std::string& prefix)
      : dir(prefix), all(AllScenarios()), loopReason(LoopUnavailable()) {
    if (!loopReason.empty()) all.erase(std::remove_if(all.begin(), all.end(), NeedsLoopToGenerate), all.end());
    try {
      GenerateAll(all, dir.Path());
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  const Scenario& Named(const std::string& name) const {
    for (const Scenario& s : all)
      if (s.name == name) return s;
    throw std::runtime_error("no scenario " + name);
  }
  bool Has(const std::string& name) const {
    return std::any_of(all.begin(), all.end(), [&](const Scenario& s) { return s.name == name; });
  }

  TestSupport::TempDir dir;
  std::vector<Scenario> all;
  std::string loopReason;
  std::string failure;  // empty when every image was made
};

}  // namespace LdmTest
