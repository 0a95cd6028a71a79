#pragma once
// Whether this program, and so the daemon built beside it, was built with the address
// sanitizer (the sanitized tree, build-asan/): there its shadow memory and the quarantine that
// holds freed blocks make bounds on a process's resident memory meaningless, so tests check
// such bounds only in the other builds.
//
// Header-only: test support files are compiled into each test binary that includes them.
namespace quillane {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitized = true;
#else
inline constexpr bool kAddressSanitized = false;
#endif
#else
inline constexpr bool kAddressSanitized = false;
#endif

}  // namespace quillane
