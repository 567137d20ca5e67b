# The Windows launcher, cross-built with cmake/mingw-w64-x86_64.cmake against the static
# prefix that scripts/windeps.sh fills (ZORVANTIS_WIN_PREFIX). CMakeLists.txt includes
# this file instead of its own targets when the target system is Windows: the result is
# one statically linked GUI executable, ZorvantisLauncher.exe, that needs nothing beside
# the Windows system DLLs. The tests, fuzz targets, benchmarks and the tools are not
# built here.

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

zorvantis_version_file(${CMAKE_BINARY_DIR}/gen/version.cpp "${ZORVANTIS_VERSION}")
add_library(zorvantis_version STATIC ${CMAKE_BINARY_DIR}/gen/version.cpp)
target_include_directories(zorvantis_version PRIVATE ${CMAKE_SOURCE_DIR})
add_custom_target(build_stamp
  COMMAND ${CMAKE_COMMAND} -DSRC=${CMAKE_SOURCE_DIR} -DOUT=${CMAKE_BINARY_DIR}/gen/build_stamp.cpp
          -P ${CMAKE_SOURCE_DIR}/cmake/build_stamp.cmake
  BYPRODUCTS ${CMAKE_BINARY_DIR}/gen/build_stamp.cpp
  COMMENT "stamping the build")

# The same core as the Linux build's, with the Windows twins of the adapters: a file added
# to the core in CMakeLists.txt is added here too.
add_library(zorvantis_core STATIC
  launcher/base/clock.cpp
  launcher/base/context.cpp
  launcher/base/error.cpp
  launcher/base/flags.cpp
  launcher/base/format.cpp
  launcher/base/http.cpp
  launcher/base/json.cpp
  launcher/base/sha256.cpp
  launcher/base/utf8.cpp
  launcher/base/zipfile.cpp
  launcher/channel.cpp
  launcher/cmdline.cpp
  launcher/console.cpp
  launcher/flow.cpp
  launcher/gamerun.cpp
  launcher/install.cpp
  launcher/lock.cpp
  launcher/log.cpp
  launcher/main.cpp
  launcher/manifest.cpp
  launcher/name.cpp
  launcher/news.cpp
  launcher/notes.cpp
  launcher/placement.cpp
  launcher/selfupdate.cpp
  launcher/shortcut.cpp
  launcher/uistate.cpp
  launcher/update.cpp
  launcher/os/appendfile_windows.cpp
  launcher/os/console_windows.cpp
  launcher/os/exenames_windows.cpp
  launcher/os/files_windows.cpp
  launcher/os/focus_windows.cpp
  launcher/os/gamebusy_windows.cpp
  launcher/os/home_windows.cpp
  launcher/os/localtime_windows.cpp
  launcher/os/msgbox_windows.cpp
  launcher/os/open_windows.cpp
  launcher/os/pid_windows.cpp
  launcher/os/proc_windows.cpp
  launcher/os/process_windows.cpp
  launcher/os/replace_windows.cpp
  launcher/os/scale_windows.cpp
  launcher/os/shortcut_windows.cpp
  launcher/os/unicode_windows.cpp
  ${CMAKE_BINARY_DIR}/gen/build_stamp.cpp)
add_dependencies(zorvantis_core build_stamp)
target_include_directories(zorvantis_core PUBLIC ${CMAKE_SOURCE_DIR})
# shell32, ole32 and uuid: SHGetKnownFolderPath, its folder ids and CoTaskMemFree.
# ws2_32, crypt32 and bcrypt: curl over Schannel and libcrypto.
target_link_libraries(zorvantis_core PUBLIC nlohmann_json::nlohmann_json Threads::Threads SDL2::SDL2-static
                                            CURL::libcurl OpenSSL::Crypto libzip::zip zorvantis_version
                                            shell32 ole32 uuid ws2_32 crypt32 bcrypt)

set(ZORVANTIS_ASSET_NAMES orbitron exo2 inter backdrop)
set(ZORVANTIS_ASSET_FILES
    ${CMAKE_SOURCE_DIR}/assets/fonts/Orbitron-Regular.ttf
    ${CMAKE_SOURCE_DIR}/assets/fonts/Exo2-Regular.ttf
    ${CMAKE_SOURCE_DIR}/assets/fonts/Inter-Regular.ttf
    ${CMAKE_SOURCE_DIR}/assets/backdrop.png)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/gen/assets_data.cpp
  COMMAND ${CMAKE_COMMAND} -DOUT=${CMAKE_BINARY_DIR}/gen/assets_data.cpp "-DNAMES=${ZORVANTIS_ASSET_NAMES}"
          "-DFILES=${ZORVANTIS_ASSET_FILES}" -P ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
  DEPENDS ${ZORVANTIS_ASSET_FILES} ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
  COMMENT "embedding the window's fonts and backdrop"
  VERBATIM)
add_library(zorvantis_ui STATIC
  launcher/ui/action.cpp
  launcher/ui/assets.cpp
  launcher/ui/cards.cpp
  launcher/ui/frame.cpp
  launcher/ui/header.cpp
  launcher/ui/layout.cpp
  launcher/ui/paint.cpp
  launcher/ui/shell.cpp
  ${CMAKE_BINARY_DIR}/gen/assets_data.cpp)
target_include_directories(zorvantis_ui PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(zorvantis_ui PUBLIC zorvantis_win_imgui zorvantis_core SDL2::SDL2-static freetype OpenGL::GL)

# A GUI-subsystem program: no console window opens when the player starts it.
add_executable(zorvantis-launcher WIN32 launcher/entry.cpp)
target_link_libraries(zorvantis-launcher PRIVATE zorvantis_ui)
set_target_properties(zorvantis-launcher PROPERTIES OUTPUT_NAME ZorvantisLauncher)
