#pragma once
// What the volume operations share around their strategies: the log texts
// that name the portion worked on, and the wrapping of a strategy's error
// as the inner error of the operation's own.
#include <cstdint>
#include <string>

#include "common/error.h"
#include "engine/core/base/named_vars.h"

namespace Fdisk {
namespace Operations {

// Message-table indexes of the texts that introduce the portion.
namespace PortionIntros {
constexpr uint32_t kOnPortion = 2292;   // " on portion " (Create)
constexpr uint32_t kPortion = 2335;     // " portion " (Delete)
constexpr uint32_t kForPortion = 2285;  // " for portion " (the others)
}  // namespace PortionIntros

// Message-table indexes of the texts' endings.
namespace TextEndings {
constexpr uint32_t kStarted = 2332;
constexpr uint32_t kCompleted = 2303;
constexpr uint32_t kFailed = 2313;
}  // namespace TextEndings

// The subject, the introduction and the number of the bag's "PortionHandle" in
// decimal, then the ending; `missing` stands in for the number when the bag
// has no "PortionHandle".
std::u16string PortionOperationText(uint32_t subject, uint32_t intro, const NamedVars::VarContainer& parameters,
                                    uint32_t ending, const std::u16string& missing = std::u16string());

// A new error of the operation's code and message with `inner` as reason.
Common::Error WrapOperationError(uint64_t lineTag, uint32_t code, uint32_t message, const Common::Error& inner);

}  // namespace Operations
}  // namespace Fdisk
