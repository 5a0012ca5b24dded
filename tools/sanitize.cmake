# The sanitizer build, for `cmake -C tools/sanitize.cmake` (tools/test --sanitize and
# tools/fuzz use it): clang with AddressSanitizer, leak checks included, and
# UndefinedBehaviorSanitizer, where any undefined behaviour ends the program; the fuzz
# targets are built too, so their short runs are part of its tests.
set(CMAKE_CXX_COMPILER clang++ CACHE STRING "")
set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "")
set(CMAKE_CXX_FLAGS "-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
    CACHE STRING "")
set(PARVEL_FUZZ ON CACHE BOOL "")
