# Cross build for 64-bit Windows with Debian's MinGW-w64 (posix thread model: std::thread and
# the C++ runtime's mutexes over winpthreads). Programs link libgcc, libstdc++ and winpthread
# statically, so an .exe needs only the system's DLLs.
#
# OSTRELL_MINGW_PREFIX names the folder of the cross-built dependencies (./x bootstrap-windows
# prints it); it is searched for libraries and packages, the host's folders never are.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw}-windres)
set(CMAKE_AR ${_mingw}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${_mingw}-gcc-ranlib-posix CACHE FILEPATH "")
find_program(_mingw_wine NAMES wine wine64)
if(_mingw_wine)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${_mingw_wine})
endif()

# Passed on to try_compile projects, which read the toolchain file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OSTRELL_MINGW_PREFIX)
if(NOT OSTRELL_MINGW_PREFIX AND DEFINED ENV{OSTRELL_MINGW_PREFIX})
  set(OSTRELL_MINGW_PREFIX "$ENV{OSTRELL_MINGW_PREFIX}")
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${_mingw})
if(OSTRELL_MINGW_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${OSTRELL_MINGW_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 APIs.
set(_mingw_defs "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_C_FLAGS_INIT "${_mingw_defs}")
set(CMAKE_CXX_FLAGS_INIT "${_mingw_defs}")
set(_mingw_static "-static -static-libgcc -static-libstdc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_mingw_static}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_mingw_static}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_mingw_static}")
