#pragma once
// Whether this test binary runs under AddressSanitizer, where the long
// randomized and concurrent tests run fewer rounds.
#include <cstdlib>
#include <string>
#include <vector>

namespace TestSupport {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// What goes before a program run under strace: the leak checker cannot run
// under ptrace, so a sanitized program there runs without it.
inline std::vector<std::string> BeforeTracing() {
  if (!kSanitized) return {};
  const char* options = std::getenv("ASAN_OPTIONS");
  return {"env", std::string("ASAN_OPTIONS=") + (options ? options : "") + ":detect_leaks=0"};
}

}  // namespace TestSupport
