// Whether this test is built with AddressSanitizer, whose runtime changes what some tests
// can do (read another process's memory whole, load libraries with RTLD_DEEPBIND, keep
// hundreds of connections quick).
#pragma once

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool UnderAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool UnderAddressSanitizer = true;
#else
inline constexpr bool UnderAddressSanitizer = false;
#endif
#else
inline constexpr bool UnderAddressSanitizer = false;
#endif
