# Fault injection: full disks, killed processes, pictures at the limits.
# The built programs run as a user runs them, under resource limits.
add_executable(fault_tests
  ${CMAKE_CURRENT_SOURCE_DIR}/test_support.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fault_test.cpp
)
target_link_libraries(fault_tests PRIVATE kvd_codec GTest::gtest GTest::gtest_main util)
target_compile_definitions(fault_tests PRIVATE KVD_BIN_DIR="$<TARGET_FILE_DIR:KVD>")
add_dependencies(fault_tests KVD)
if(TARGET setup)
  target_compile_definitions(fault_tests PRIVATE SETUP_BIN_DIR="$<TARGET_FILE_DIR:setup>")
  add_dependencies(fault_tests setup)
endif()
gtest_discover_tests(fault_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
