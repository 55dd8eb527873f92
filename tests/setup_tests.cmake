# Tests of the registry store and the setup program.

# The registry store, its hive files, the folder functions and TRegistry,
# in the test's own process.
add_executable(registry_tests
  hive_test.cpp
  registry_store_test.cpp
  registry_test.cpp
  findfile_test.cpp
)
target_link_libraries(registry_tests PRIVATE kvd_test_support GTest::gtest_main)
gtest_discover_tests(registry_tests DISCOVERY_TIMEOUT 60)

# The built setup program, run as a user runs it, beside a copy of the
# built converter.
add_executable(setup_e2e_tests setup_e2e_test.cpp)
target_link_libraries(setup_e2e_tests PRIVATE kvd_test_support GTest::gtest_main)
target_compile_definitions(setup_e2e_tests PRIVATE
  KVD_BIN_DIR="$<TARGET_FILE_DIR:KVD>"
  SETUP_BIN_DIR="$<TARGET_FILE_DIR:setup>")
add_dependencies(setup_e2e_tests KVD setup)
gtest_discover_tests(setup_e2e_tests DISCOVERY_TIMEOUT 60)

# The setup program on the Linux desktop: the files it writes into the
# user's data folder, as the desktop's own tools see them.
add_executable(setup_desktop_e2e_tests
  desktop_support.cpp
  setup_desktop_e2e_test.cpp
)
target_link_libraries(setup_desktop_e2e_tests PRIVATE kvd_test_support GTest::gtest_main)
target_compile_definitions(setup_desktop_e2e_tests PRIVATE
  KVD_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  KVD_BIN_DIR="$<TARGET_FILE_DIR:KVD>"
  SETUP_BIN_DIR="$<TARGET_FILE_DIR:setup>")
add_dependencies(setup_desktop_e2e_tests KVD setup)
gtest_discover_tests(setup_desktop_e2e_tests DISCOVERY_TIMEOUT 60)

# The Windows thumbnail handler's entries, which setup writes on Windows
# only.
add_executable(setup_thumbnail_tests setup_thumbnail_test.cpp)
target_link_libraries(setup_thumbnail_tests PRIVATE kvd_test_support kvd_desktop GTest::gtest_main)
target_compile_definitions(setup_thumbnail_tests PRIVATE
  KVD_BIN_DIR="$<TARGET_FILE_DIR:KVD>"
  SETUP_BIN_DIR="$<TARGET_FILE_DIR:setup>")
add_dependencies(setup_thumbnail_tests KVD setup)
gtest_discover_tests(setup_thumbnail_tests DISCOVERY_TIMEOUT 60)
