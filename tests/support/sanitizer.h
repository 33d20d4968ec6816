#pragma once
// Whether this test binary runs under AddressSanitizer, where the long
// randomized and concurrent tests run fewer rounds.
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

}  // namespace TestSupport
