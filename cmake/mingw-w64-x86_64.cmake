# CMake toolchain for 64-bit Windows executables cross-built on Debian with mingw-w64.
#
# The -posix compilers are used because their libstdc++ has the posix thread model, which
# is what provides std::thread, std::jthread and std::stop_token. Everything is linked
# statically: libgcc, libstdc++ and winpthread are folded into each executable, so that it
# needs nothing beside the Windows system DLLs.
#
# Libraries are looked up only in the dependency prefix that scripts/windeps.sh fills and
# in the mingw-w64 system root (zlib comes from there). The prefix is named by the cache
# variable ZORVANTIS_WIN_PREFIX or, failing that, by the environment variable of the same
# name; the variable is passed on to try_compile projects so that their checks see the
# same libraries.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_zorvantis_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_zorvantis_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_zorvantis_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_zorvantis_triple}-windres)
set(CMAKE_AR ${_zorvantis_triple}-ar CACHE FILEPATH "archiver")
set(CMAKE_RANLIB ${_zorvantis_triple}-ranlib CACHE FILEPATH "archive indexer")

if(NOT ZORVANTIS_WIN_PREFIX AND DEFINED ENV{ZORVANTIS_WIN_PREFIX})
  set(ZORVANTIS_WIN_PREFIX "$ENV{ZORVANTIS_WIN_PREFIX}")
endif()
set(ZORVANTIS_WIN_PREFIX "${ZORVANTIS_WIN_PREFIX}" CACHE PATH
    "the folder the Windows libraries are installed in (scripts/windeps.sh prints it)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZORVANTIS_WIN_PREFIX)

set(CMAKE_FIND_ROOT_PATH ${ZORVANTIS_WIN_PREFIX} /usr/${_zorvantis_triple})
# Build tools (perl, python, nasm) come from the host; everything linked comes from the roots.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Debian's mingw zlib ships an import library (libz.dll.a) beside the static one, and
# FindZLIB would take the import library, making zlib1.dll a dependency. (Setting
# CMAKE_FIND_LIBRARY_SUFFIXES here does not help: the Windows platform files set it again
# after the toolchain file.) The other libraries in the roots exist only as archives.
set(ZLIB_USE_STATIC_LIBS ON)
set(OPENSSL_USE_STATIC_LIBS TRUE)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# Wine runs the tests that CTest starts when a test program is a Windows executable.
find_program(ZORVANTIS_WINE NAMES wine64 wine)
if(ZORVANTIS_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZORVANTIS_WINE})
endif()
