# Cross-compiles for 32-bit Windows with the MinGW-w64 posix-thread compilers from Debian
# (std::thread and std::mutex need the posix flavour). The dependency sysroot built by
# scripts/windows-deps.sh is searched through HARVEX_MINGW_SYSROOT (a cache variable or
# the environment variable of the same name).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(HARVEX_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER   ${HARVEX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HARVEX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER  ${HARVEX_MINGW_TRIPLE}-windres)
# POCO's message resources run the message compiler through its full path.
find_program(CMAKE_MC_COMPILER ${HARVEX_MINGW_TRIPLE}-windmc REQUIRED)
set(CMAKE_AR           ${HARVEX_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB       ${HARVEX_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

if(NOT HARVEX_MINGW_SYSROOT AND DEFINED ENV{HARVEX_MINGW_SYSROOT})
  set(HARVEX_MINGW_SYSROOT "$ENV{HARVEX_MINGW_SYSROOT}")
endif()
# try_compile projects read the toolchain file again; hand the sysroot on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES HARVEX_MINGW_SYSROOT)

set(CMAKE_FIND_ROOT_PATH /usr/${HARVEX_MINGW_TRIPLE})
if(HARVEX_MINGW_SYSROOT)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${HARVEX_MINGW_SYSROOT}")
endif()
# Programs run on the build machine; libraries, headers and packages come from the target side only.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs (gtest discovery, add_test) run through Wine when it is installed.
find_program(HARVEX_WINE wine)
if(HARVEX_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${HARVEX_WINE}")
endif()
