# Cross toolchain: 64-bit Windows builds of the same programs from Debian's MinGW-w64 (posix
# thread model, static), used only to run the Windows tests on machines that cannot execute
# 32-bit code, where 32-bit Wine cannot start. What ships is the i686 build (mingw-i686.cmake).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER   x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER  x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# ctest starts every Windows test binary through Wine; the test scripts provide the prefix,
# the persistent wineserver and the X display.
# A machine without 32-bit execution cannot start Debian's "wine" launcher, which always prefers
# the 32-bit loader: call the 64-bit loader directly.
find_program(BRX_WINE wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT BRX_WINE)
  find_program(BRX_WINE wine64 REQUIRED)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR "${BRX_WINE}")
