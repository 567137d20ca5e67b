# What the Linux build (CMakeLists.txt) and the Windows build (cmake/windows.cmake) have
# in common: the launcher's version file, the build stamp, the core's and the window's
# sources, the platform adapters and the embedded assets. Each build then links them
# against its own libraries.

# The launcher's version and addresses sit in a library of their own, so that a second
# launcher with another version can be linked from the same core (the self-update tests
# serve it). An executable that links a second version object defines the same symbols
# in its own objects, so the linker never takes them from the archive. A third argument
# gives the trusted public keys in place of ZORVANTIS_PUBLIC_KEYS.
function(zorvantis_version_file out version)
  set(ZORVANTIS_VERSION "${version}")
  if(ARGC GREATER 2)
    set(ZORVANTIS_PUBLIC_KEYS "${ARGV2}")
  endif()
  # Each key is the base64 of 32 bytes: a typing slip stops the build, not every update.
  string(REPLACE "," ";" _keys "${ZORVANTIS_PUBLIC_KEYS}")
  foreach(_key ${_keys})
    string(STRIP "${_key}" _key)
    string(LENGTH "${_key}" _len)
    if(NOT _key MATCHES "^[A-Za-z0-9+/]+=$" OR NOT _len EQUAL 44)
      message(FATAL_ERROR "ZORVANTIS_PUBLIC_KEYS: not a base64 Ed25519 public key: '${_key}'")
    endif()
  endforeach()
  configure_file(${CMAKE_SOURCE_DIR}/launcher/version.cpp.in ${out} @ONLY)
endfunction()
zorvantis_version_file(${CMAKE_BINARY_DIR}/gen/version.cpp "${ZORVANTIS_VERSION}")
add_library(zorvantis_version STATIC ${CMAKE_BINARY_DIR}/gen/version.cpp)
target_include_directories(zorvantis_version PRIVATE ${CMAKE_SOURCE_DIR})
add_custom_target(build_stamp
  COMMAND ${CMAKE_COMMAND} -DSRC=${CMAKE_SOURCE_DIR} -DOUT=${CMAKE_BINARY_DIR}/gen/build_stamp.cpp
          -P ${CMAKE_SOURCE_DIR}/cmake/build_stamp.cmake
  BYPRODUCTS ${CMAKE_BINARY_DIR}/gen/build_stamp.cpp
  COMMENT "stamping the build")

# The platform adapters: each header in launcher/os has its twins beside it
# (NAME_posix.cpp, NAME_windows.cpp), and the build takes the ones for its target.
set(ZORVANTIS_OS_ADAPTERS appendfile args console exenames files focus gamebusy home localtime msgbox neterr
                          open pid proc process regular replace scale shortcut unicode)
if(WIN32)
  set(ZORVANTIS_OS_SUFFIX windows)
else()
  set(ZORVANTIS_OS_SUFFIX posix)
endif()
set(ZORVANTIS_OS_SOURCES)
foreach(adapter ${ZORVANTIS_OS_ADAPTERS})
  list(APPEND ZORVANTIS_OS_SOURCES launcher/os/${adapter}_${ZORVANTIS_OS_SUFFIX}.cpp)
endforeach()
if(WIN32)
  # UTF-8 text to and from the UTF-16 of the system's wide calls.
  list(APPEND ZORVANTIS_OS_SOURCES launcher/os/utf16_windows.cpp)
else()
  # Finding a window by its title on an X display (the focus handover and the tests).
  list(APPEND ZORVANTIS_OS_SOURCES launcher/os/x11find_posix.cpp)
endif()

add_library(zorvantis_core STATIC
  launcher/base/chunker.cpp
  launcher/base/clock.cpp
  launcher/base/context.cpp
  launcher/base/error.cpp
  launcher/base/flags.cpp
  launcher/base/format.cpp
  launcher/base/http.cpp
  launcher/base/jitter.cpp
  launcher/base/json.cpp
  launcher/base/nfc.cpp
  launcher/base/rate.cpp
  launcher/base/sha256.cpp
  launcher/base/signature.cpp
  launcher/base/utf8.cpp
  launcher/base/zipfile.cpp
  launcher/channel.cpp
  launcher/delta.cpp
  launcher/doccache.cpp
  launcher/cmdline.cpp
  launcher/console.cpp
  launcher/flow.cpp
  launcher/gamerun.cpp
  launcher/index.cpp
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
  ${ZORVANTIS_OS_SOURCES}
  ${CMAKE_BINARY_DIR}/gen/build_stamp.cpp)
add_dependencies(zorvantis_core build_stamp)
target_include_directories(zorvantis_core PUBLIC ${CMAKE_SOURCE_DIR})

# The window's fonts and backdrop, embedded as byte arrays (see launcher/ui/assets.h).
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

# The window: layout, painting, the regions of a frame, the shell and its event loop,
# and the embedded files.
add_library(zorvantis_ui STATIC
  launcher/ui/action.cpp
  launcher/ui/assets.cpp
  launcher/ui/cards.cpp
  launcher/ui/frame.cpp
  launcher/ui/header.cpp
  launcher/ui/layout.cpp
  launcher/ui/paint.cpp
  launcher/ui/shell.cpp
  launcher/ui/text.cpp
  ${CMAKE_BINARY_DIR}/gen/assets_data.cpp)
target_include_directories(zorvantis_ui PUBLIC ${CMAKE_SOURCE_DIR})
