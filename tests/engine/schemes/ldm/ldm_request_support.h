#pragma once
// What the request tests of the dynamic-disk driver share: the digest of an
// image and the platform features set for the length of a scope.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "engine/schemes/ldm/ldm_platform_os.h"
#include "tests/support/process.h"

namespace LdmRequestTest {

// The digest the system's own tool gives the whole image.
inline std::string Sha256(const std::string& path) {
  const TestSupport::RunResult r = TestSupport::RunProgram({"sha256sum", path});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out.substr(0, 64);
}

struct FeaturesScope {
  explicit FeaturesScope(uint32_t features) { Fdisk::SetLdmPlatformFeaturesForTest(&features); }
  ~FeaturesScope() { Fdisk::SetLdmPlatformFeaturesForTest(nullptr); }
};

}  // namespace LdmRequestTest
