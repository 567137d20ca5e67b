# The Windows launcher, cross-built with cmake/mingw-w64-x86_64.cmake against the static
# prefix that scripts/windeps.sh fills (ZORVANTIS_WIN_PREFIX). CMakeLists.txt includes
# this file instead of its own targets when the target system is Windows: the result is
# one statically linked GUI executable, ZorvantisLauncher.exe, that needs nothing beside
# the Windows system DLLs. With ZORVANTIS_TESTS the unit suite is built too, to run
# under Wine (tests/windows.cmake), and what the end-to-end tests under Wine need (at the
# end of this file) is built when named; of the benchmarks only the download's driver
# is built, and only when asked for (bench/windows.sh); the fuzz targets and tools are not.

if(NOT ZORVANTIS_WIN_PREFIX)
  message(FATAL_ERROR "ZORVANTIS_WIN_PREFIX is not set: pass the prefix scripts/windeps.sh prints")
endif()

find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
# The CURL target carries CURL_STATICLIB for everyone who includes curl.h.
find_package(CURL CONFIG REQUIRED)
# Only libcrypto is in the prefix; the module adds ws2_32 and crypt32 for it.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
# libzip's CMake files name ZLIB::ZLIB without looking for zlib.
find_package(ZLIB REQUIRED)
find_package(libzip CONFIG REQUIRED)
find_package(SDL2 CONFIG REQUIRED)
find_package(freetype CONFIG REQUIRED)
find_package(zstd CONFIG REQUIRED)
find_package(OpenGL REQUIRED)

# ImGui and stb are plain archives with Debian's header layout; ImGui takes stb_rect_pack
# and stb_truetype from libstb, so stb, SDL2, FreeType and GL follow it on the link line.
add_library(zorvantis_win_stb STATIC IMPORTED)
set_target_properties(zorvantis_win_stb PROPERTIES
  IMPORTED_LOCATION ${ZORVANTIS_WIN_PREFIX}/lib/libstb.a
  INTERFACE_INCLUDE_DIRECTORIES ${ZORVANTIS_WIN_PREFIX}/include/stb)
add_library(zorvantis_win_imgui STATIC IMPORTED)
set_target_properties(zorvantis_win_imgui PROPERTIES
  IMPORTED_LOCATION ${ZORVANTIS_WIN_PREFIX}/lib/libimgui.a
  INTERFACE_INCLUDE_DIRECTORIES ${ZORVANTIS_WIN_PREFIX}/include/imgui
  INTERFACE_LINK_LIBRARIES "zorvantis_win_stb;SDL2::SDL2-static;freetype;OpenGL::GL")

# GCC 12 at -O3 warns falsely inside libstdc++'s std::string (-Wrestrict, GCC bug
# 105329); without this a ZORVANTIS_WERROR build stops on it.
add_compile_options(-Wno-restrict)

# The entry point is our own plain main, not SDL2main's.
add_compile_definitions(SDL_MAIN_HANDLED UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)

# std::binary_semaphore, which every std::stop_callback holds, is by default built on
# libstdc++ 12's atomic wait, and on a target without futexes (this one) that wait can
# miss its wake-up: it checks the counter, then sleeps on a condition variable without
# checking again under the lock. A stop_callback destroyed while request_stop runs it
# on another thread then waits for ever; the launcher hung at exit that way, joining
# the watch thread. The POSIX form (winpthreads' sem_t) has no such gap.
add_compile_definitions(_GLIBCXX_USE_POSIX_SEMAPHORE=1)

include(cmake/sources.cmake)
# shell32, ole32 and uuid: SHGetKnownFolderPath, its folder ids and CoTaskMemFree.
# ws2_32, crypt32 and bcrypt: curl over Schannel and libcrypto.
target_link_libraries(zorvantis_core PUBLIC nlohmann_json::nlohmann_json Threads::Threads SDL2::SDL2-static
                                            CURL::libcurl OpenSSL::Crypto libzip::zip zstd::libzstd_static
                                            zorvantis_version
                                            shell32 ole32 uuid ws2_32 crypt32 bcrypt)

target_link_libraries(zorvantis_ui PUBLIC zorvantis_win_imgui zorvantis_core SDL2::SDL2-static freetype OpenGL::GL)

# The executable's resources (launcher/windows/launcher.rc.in): the icon that
# scripts/icon.py draws, the version record and the application manifest. Their
# version numbers come from ZORVANTIS_VERSION: "1.2.0" is 1,2,0,0; text after the
# numbers ("1.3.0-rc1") is left out, and a version without numbers gives 0,0,0,0.
enable_language(RC)
string(REGEX MATCH "^[0-9]+(\\.[0-9]+)*" _zorvantis_numbers "${ZORVANTIS_VERSION}")
string(REPLACE "." ";" _zorvantis_numbers "${_zorvantis_numbers}")
list(APPEND _zorvantis_numbers 0 0 0 0)
list(SUBLIST _zorvantis_numbers 0 4 _zorvantis_numbers)
list(JOIN _zorvantis_numbers "," ZORVANTIS_VERSION_COMMAS)
list(JOIN _zorvantis_numbers "." ZORVANTIS_VERSION_DOTTED)
set(ZORVANTIS_ICON_FILE ${CMAKE_SOURCE_DIR}/assets/zorvantis.ico)
set(ZORVANTIS_MANIFEST_FILE ${CMAKE_BINARY_DIR}/gen/launcher.manifest)
configure_file(launcher/windows/launcher.manifest.in ${ZORVANTIS_MANIFEST_FILE} @ONLY)
configure_file(launcher/windows/launcher.rc.in ${CMAKE_BINARY_DIR}/gen/launcher.rc @ONLY)
# windres writes no list of the files it read: name them, so that a new icon or
# manifest rebuilds the resources.
set_source_files_properties(${CMAKE_BINARY_DIR}/gen/launcher.rc PROPERTIES
  OBJECT_DEPENDS "${ZORVANTIS_ICON_FILE};${ZORVANTIS_MANIFEST_FILE}")

# A GUI-subsystem program: no console window opens when the player starts it.
add_executable(zorvantis-launcher WIN32 launcher/entry.cpp ${CMAKE_BINARY_DIR}/gen/launcher.rc)
target_link_libraries(zorvantis-launcher PRIVATE zorvantis_ui)
set_target_properties(zorvantis-launcher PROPERTIES OUTPUT_NAME ZorvantisLauncher)

# The launcher's download on its own (bench/download_bench.cpp), for bench/windows.sh.
add_executable(download_bench EXCLUDE_FROM_ALL bench/download_bench.cpp)
target_link_libraries(download_bench PRIVATE zorvantis_core)

if(ZORVANTIS_TESTS)
  enable_testing()
  add_subdirectory(tests)
endif()
# For the end-to-end tests under Wine (tests/e2e/wine_e2e_test.cpp), built only when
# named (scripts/build-windows.sh --with-tests): the stand-in game as the engine's
# Windows export name, and the same launcher with another version, which the
# self-update test serves as the newer one. The game keeps sanitizers out, as in
# CMakeLists.txt.
add_executable(zorvantis-fakegame EXCLUDE_FROM_ALL tools/fakegame.cpp)
set_target_properties(zorvantis-fakegame PROPERTIES OUTPUT_NAME Zorvantis)
target_compile_options(zorvantis-fakegame PRIVATE -fno-sanitize=all)
target_link_options(zorvantis-fakegame PRIVATE -fno-sanitize=all)

set(ZORVANTIS_NEXT_VERSION "9.9.9" CACHE STRING "the version of the launcher the self-update tests serve")
zorvantis_version_file(${CMAKE_BINARY_DIR}/gen/version_next.cpp "${ZORVANTIS_NEXT_VERSION}")
add_library(zorvantis_version_next OBJECT EXCLUDE_FROM_ALL ${CMAKE_BINARY_DIR}/gen/version_next.cpp)
target_include_directories(zorvantis_version_next PRIVATE ${CMAKE_SOURCE_DIR})
add_executable(zorvantis-launcher-next WIN32 EXCLUDE_FROM_ALL launcher/entry.cpp)
target_link_libraries(zorvantis-launcher-next PRIVATE zorvantis_version_next zorvantis_ui)
set_target_properties(zorvantis-launcher-next PROPERTIES OUTPUT_NAME ZorvantisLauncher-next)
