#pragma once
// The shared helper under the name these tests have used.
#include "tests/support/error_testing.h"

namespace ErrorTesting {

using TestSupport::CodeOf;

}  // namespace ErrorTesting
