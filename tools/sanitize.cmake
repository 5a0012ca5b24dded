# The sanitizer build, for `cmake -C tools/sanitize.cmake` (what tools/test --sanitize
# does): clang with AddressSanitizer, leak checks included, and
# UndefinedBehaviorSanitizer, where any undefined behaviour ends the program; the fuzz
# targets are built too, so their short runs are part of its tests.
set(CMAKE_CXX_COMPILER clang++ CACHE STRING "")
set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "")
# Without the vptr check: it asks the kernel through a pipe whether a vtable is readable, so
# in a process that has used up its descriptors (the server's test of exactly that) it
# reports a sound object as broken. FORCE: a change here reaches an existing build.
set(CMAKE_CXX_FLAGS
    "-fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
    CACHE STRING "" FORCE)
set(PARVEL_FUZZ ON CACHE BOOL "")
