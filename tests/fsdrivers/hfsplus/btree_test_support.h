#pragma once
// Small helpers shared by the B-tree engine's tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "common/error.h"

namespace hfsplus_test {

// The code a call throws (0 when it returns); every throw carries a text.
inline uint32_t CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Common::Error& e) {
    EXPECT_FALSE(e.Text().empty()) << "code " << std::hex << e.Code() << " has no text";
    return e.Code();
  }
  return 0;
}

}  // namespace hfsplus_test
