#pragma once
// Every generated dynamic-disk scenario made once for the host's tests of
// them, whichever file the tests are in.
#include <gtest/gtest.h>

#include "tests/support/ldm/generated_scenarios.h"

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
