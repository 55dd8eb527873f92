# The test-support library (test_support.h): built once a build tree and
# linked by every suite, the Linux ones here and the Windows suite in
# tests/windows. Needs GTest found and the codec's library (kvd_codec).
add_library(kvd_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/test_support.cpp)
target_include_directories(kvd_test_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(kvd_test_support PUBLIC kvd_codec GTest::gtest util)
