# Fault injection: full disks, killed processes, pictures at the limits.
# The built programs run as a user runs them, under resource limits.
add_executable(fault_tests ${CMAKE_CURRENT_SOURCE_DIR}/fault_test.cpp)
target_link_libraries(fault_tests PRIVATE kvd_test_support GTest::gtest_main)
target_compile_definitions(fault_tests PRIVATE KVD_BIN_DIR="$<TARGET_FILE_DIR:KVD>")
add_dependencies(fault_tests KVD)
if(TARGET setup)
  target_compile_definitions(fault_tests PRIVATE SETUP_BIN_DIR="$<TARGET_FILE_DIR:setup>")
  add_dependencies(fault_tests setup)
endif()
# The kill rounds and the pictures at the size limits take minutes: they
# carry the label "slow", so that `ctest -LE slow` leaves them out of a quick
# run (scripts/test and CI run them all).
set(KVD_SLOW_FAULT_TESTS "Killed.*:SetupKilled.*:SizeLimits.PicturesAtTheLimitsConvert")
gtest_discover_tests(fault_tests DISCOVERY_TIMEOUT 60 TEST_FILTER "-${KVD_SLOW_FAULT_TESTS}"
  PROPERTIES TIMEOUT 600)
gtest_discover_tests(fault_tests DISCOVERY_TIMEOUT 60 TEST_FILTER "${KVD_SLOW_FAULT_TESTS}"
  PROPERTIES TIMEOUT 600 LABELS slow)
