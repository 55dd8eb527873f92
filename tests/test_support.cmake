# The test-support library (test_support.h): built once a build tree and
# linked by every suite, the Linux ones here and the Windows suite in
# tests/windows. Needs GTest found, GoogleTest included and the codec's
# library (kvd_codec).
add_library(kvd_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/test_support.cpp)
target_include_directories(kvd_test_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(kvd_test_support PUBLIC kvd_codec GTest::gtest util)

# A test program of GoogleTest cases, linked with the test support:
#
#   kvd_add_test(<target> SOURCES <files...> [LIBRARIES <libraries...>]
#                [DEFINITIONS <compile definitions...>] [DEPENDS <targets...>]
#                [NO_DISCOVERY] [PROPERTIES <ctest properties...>])
#
# builds <target> from the sources (relative to the calling folder), with
# GoogleTest's main, the definitions and the libraries, after the targets it
# runs (DEPENDS), and gives ctest each of its cases with the properties.
# NO_DISCOVERY leaves the tests to the caller (add_test, kvd_discover_tests).
function(kvd_add_test target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "NO_DISCOVERY" "" "SOURCES;LIBRARIES;DEFINITIONS;DEPENDS;PROPERTIES")
  add_executable(${target} ${arg_SOURCES})
  target_link_libraries(${target} PRIVATE kvd_test_support ${arg_LIBRARIES} GTest::gtest_main)
  if(arg_DEFINITIONS)
    target_compile_definitions(${target} PRIVATE ${arg_DEFINITIONS})
  endif()
  if(arg_DEPENDS)
    add_dependencies(${target} ${arg_DEPENDS})
  endif()
  if(NOT arg_NO_DISCOVERY)
    if(arg_PROPERTIES)
      gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ${arg_PROPERTIES})
    else()
      gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60)
    endif()
  endif()
endfunction()
