# Cross-compiling for 64-bit Windows with Debian's mingw-w64, posix-threads flavour (std::thread and
# std::mutex need it). The libraries come from one folder, VELKOR_WINDOWS_PREFIX (scripts/windows-deps
# prints it); nothing of the host's /usr is searched.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-posix.cmake -DVELKOR_WINDOWS_PREFIX=<folder> ...
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VELKOR_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VELKOR_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELKOR_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${VELKOR_MINGW}-windres)
set(CMAKE_AR ${VELKOR_MINGW}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${VELKOR_MINGW}-ranlib CACHE FILEPATH "")

# try_compile projects see the folder too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELKOR_WINDOWS_PREFIX)
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${VELKOR_MINGW} ${VELKOR_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the folder's .pc files only.
if(VELKOR_WINDOWS_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} "${VELKOR_WINDOWS_PREFIX}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()

# Test programs run under Debian's Wine; its 64-bit loader is not on PATH.
find_program(VELKOR_WINE64 wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(VELKOR_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VELKOR_WINE64})
endif()

# Programs carry their C and C++ runtime and the threads library, so they run without DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
