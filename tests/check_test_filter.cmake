# cmake -DPROGRAM=<GoogleTest program> -DFILTER=<gtest filter> -P check_test_filter.cmake
#
# Fails when a pattern of the filter names no test of the program: the
# patterns before the "-" (those picked) and after it (those left out),
# each listed on its own with --gtest_list_tests.
if(NOT PROGRAM OR NOT DEFINED FILTER)
  message(FATAL_ERROR "usage: cmake -DPROGRAM=<program> -DFILTER=<filter> -P ${CMAKE_CURRENT_LIST_FILE}")
endif()

string(REPLACE "-" ":" patterns "${FILTER}")
string(REPLACE ":" ";" patterns "${patterns}")
set(checked 0)
foreach(pattern IN LISTS patterns)
  if(pattern STREQUAL "")
    continue()
  endif()
  execute_process(COMMAND ${PROGRAM} --gtest_list_tests "--gtest_filter=${pattern}"
                  OUTPUT_VARIABLE listed ERROR_VARIABLE errors RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${result}): ${errors}")
  endif()
  # Test names are the indented lines of the listing.
  if(NOT listed MATCHES "\n  [^ \n]")
    message(SEND_ERROR "the filter \"${FILTER}\": \"${pattern}\" names no test of ${PROGRAM}")
  endif()
  math(EXPR checked "${checked} + 1")
endforeach()
if(checked EQUAL 0)
  message(FATAL_ERROR "the filter \"${FILTER}\" holds no pattern")
endif()
