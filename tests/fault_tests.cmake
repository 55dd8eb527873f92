# Fault injection: full disks, killed processes, pictures at the limits.
# The built programs run as a user runs them, under resource limits; a test
# program for the converter and one for setup, with what both need in
# fault_support.h.
add_executable(converter_fault_tests ${CMAKE_CURRENT_SOURCE_DIR}/converter_fault_test.cpp)
target_link_libraries(converter_fault_tests PRIVATE kvd_test_support GTest::gtest_main)
target_compile_definitions(converter_fault_tests PRIVATE KVD_BIN_DIR="$<TARGET_FILE_DIR:KVD>")
add_dependencies(converter_fault_tests KVD)
# The kill rounds and the pictures larger than memory (one writes a BMP file
# of 800 MB) take minutes: they carry the label "slow", so that
# `ctest -LE slow` leaves them out of a quick run (scripts/test and CI run
# them all).
set(KVD_SLOW_CONVERTER_FAULT_TESTS "Killed.*:SizeLimits.PicturesLargerThanMemoryConvert")
kvd_discover_tests(converter_fault_tests FILTER "-${KVD_SLOW_CONVERTER_FAULT_TESTS}"
  PROPERTIES TIMEOUT 600)
kvd_discover_tests(converter_fault_tests FILTER "${KVD_SLOW_CONVERTER_FAULT_TESTS}"
  PROPERTIES TIMEOUT 600 LABELS slow)

if(TARGET setup)
  # The setup program killed at points spread over its work: all slow.
  add_executable(setup_fault_tests ${CMAKE_CURRENT_SOURCE_DIR}/setup_fault_test.cpp)
  target_link_libraries(setup_fault_tests PRIVATE kvd_test_support GTest::gtest_main)
  target_compile_definitions(setup_fault_tests PRIVATE
    KVD_BIN_DIR="$<TARGET_FILE_DIR:KVD>"
    SETUP_BIN_DIR="$<TARGET_FILE_DIR:setup>")
  add_dependencies(setup_fault_tests KVD setup)
  gtest_discover_tests(setup_fault_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600 LABELS slow)
endif()
