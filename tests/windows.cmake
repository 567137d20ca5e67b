# The unit suite cross-built for Windows: zorvantis_tests.exe runs under Wine (see
# scripts/test-windows.sh). The tests that need a POSIX peer stay in the Linux suite:
# whole files are left out here when all they prove needs one (host_test and
# zipmaker_test check the test fixtures with curl, nginx, unzip, zipinfo and bsdtar;
# x11_test and the end-to-end files need an X server, nginx and POSIX processes), and
# single tests are left out inside their files with #ifndef _WIN32 (signals, tmpfs
# mounts, setfsuid, a pseudo-terminal, file mode bits, shell scripts).

find_package(OpenSSL REQUIRED COMPONENTS Crypto SSL)

add_library(zorvantis_testutil STATIC testutil.cpp testutil_windows.cpp chunkstore.cpp host.cpp zipmaker.cpp)
target_compile_definitions(zorvantis_testutil PRIVATE FAKEGAME_EXE="$<TARGET_FILE:zorvantis-fakegame>")
add_dependencies(zorvantis_testutil zorvantis-fakegame)
target_link_libraries(zorvantis_testutil PUBLIC zorvantis_core GTest::gtest OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB)
target_compile_definitions(zorvantis_testutil PRIVATE LAUNCHER_EXE="$<TARGET_FILE:zorvantis-launcher>"
                                                      LOCK_RACER_EXE="$<TARGET_FILE:lock_racer>")
add_dependencies(zorvantis_testutil lock_racer zorvantis-launcher)

add_executable(lock_racer lock_racer.cpp)
target_link_libraries(lock_racer PRIVATE zorvantis_core)

add_executable(zorvantis_tests ${ZORVANTIS_TEST_SOURCES})
target_link_libraries(zorvantis_tests PRIVATE zorvantis_testutil zorvantis_ui GTest::gtest_main)
# Wine sees the source tree through its Z: drive, where / is mapped.
target_compile_definitions(zorvantis_tests PRIVATE ASSETS_DIR="${CMAKE_SOURCE_DIR}/assets"
                                                   LOCK_RACER_EXE="$<TARGET_FILE:lock_racer>")
