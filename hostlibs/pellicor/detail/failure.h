#pragma once
// What went wrong while serving an item, in the shape of the error records
// the store hands back to its callers.
#include <cstdint>
#include <string>

namespace Pellicor {

constexpr uint32_t kReadError = 0x40001;
constexpr uint32_t kSeekError = 0x40005;
constexpr uint32_t kCorrupted = 0x4000D;
constexpr uint32_t kNotSupported = 0x4000E;
constexpr uint32_t kSystemError = 0xFFF1;

struct Failure {
  uint32_t code = 0;
  uint64_t lineTag = 0;
  std::string text;     // UTF-8
  int systemError = 0;  // errno behind it, 0 when none
};

// Lookups answer one of three ways: the thing is there, it is certainly not
// there, or finding out failed (`Failure` says why).
enum class Outcome { Found, Absent, Failed };

Failure MakeFailure(uint64_t lineTag, uint32_t code, int systemError = 0);
inline Outcome Fail(Failure& out, uint64_t lineTag, uint32_t code, int systemError = 0) {
  out = MakeFailure(lineTag, code, systemError);
  return Outcome::Failed;
}

}  // namespace Pellicor
