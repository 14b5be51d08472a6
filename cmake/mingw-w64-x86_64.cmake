# Windows (x86-64) from Debian's MinGW-w64 cross compilers, the -posix ones: std::thread and
# std::mutex need the POSIX thread model there. The compiler's runtime DLLs are copied beside
# the programs (cmake/VrmonitorCross.cmake), where Windows looks first, so that one copy of the
# C++ runtime serves the framework's DLL, the module and the programs alike; Wine runs them
# for ctest.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(triple x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian 12 puts Wine's 64-bit loader outside the PATH.
find_program(VRMONITOR_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(VRMONITOR_WINE NAMES wine64 wine)
if(VRMONITOR_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VRMONITOR_WINE})
endif()
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
