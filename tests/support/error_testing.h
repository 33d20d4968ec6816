#pragma once
// The code of the Common::Error a call throws, for the tables of refused
// inputs.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "common/error.h"

namespace TestSupport {

// Any kind derived from Common::Error counts; 0 when the call throws nothing.
template <class F>
uint32_t CodeOf(F&& call) {
  try {
    call();
  } catch (const Common::Error& error) {
    return error.Code();
  }
  return 0;
}

// The Common::Error the call throws; the empty error when it throws nothing.
template <class F>
Common::Error ErrorOf(F&& call) {
  try {
    call();
  } catch (const Common::Error& error) {
    return error;
  }
  return Common::Error();
}

// Runs the step; a thrown error becomes a failure that names its code, text
// and reason.
template <class F>
void Checked(F&& step) {
  try {
    step();
  } catch (const Common::Error& error) {
    const std::u16string text = error.Text();
    ADD_FAILURE() << std::hex << "0x" << error.Code() << " " << std::string(text.begin(), text.end()) << " reason 0x"
                  << error.Reason().Code();
  }
}

}  // namespace TestSupport
