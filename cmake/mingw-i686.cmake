# Cross toolchain: 32-bit Windows programs from Debian's MinGW-w64 (posix thread model,
# so std::thread and std::mutex work), linked statically so an .exe needs no DLL beside it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER   i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER  i686-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# SSE2 floating point instead of the x87 default: every PC that runs a supported Windows has it,
# and its double arithmetic is the x86-64 and native builds' to the bit (x87's extended
# precision can round a rate or a time left otherwise), so the figures the platform-free tests
# check are the figures this build shows. bench/fpmath measures both.
set(CMAKE_C_FLAGS_INIT   "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# ctest starts every Windows test binary through Wine; the test scripts provide the prefix,
# the persistent wineserver and the X display.
find_program(BRX_WINE wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${BRX_WINE}")
