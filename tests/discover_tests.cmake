# Tests picked by a filter for a label: kvd_discover_tests(<target>
# FILTER <gtest filter> [CHECK_LABELS <labels>] PROPERTIES <ctest properties>)
# discovers the tests of <target> that the filter picks, as
# gtest_discover_tests does with TEST_FILTER, and adds a quick test of the
# filter itself: every pattern in it, picked or left out, must name at least
# one test of <target>, so that a test renamed or removed cannot slip out of
# (or into) a label unseen. The check runs in no suite's way (it lists the
# tests and runs none); CHECK_LABELS gives it labels where a suite is run by
# label. Needs GoogleTest included.
set(KVD_CHECK_TEST_FILTER ${CMAKE_CURRENT_LIST_DIR}/check_test_filter.cmake)

function(kvd_discover_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "FILTER" "CHECK_LABELS;PROPERTIES")
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_FILTER "${arg_FILTER}" PROPERTIES ${arg_PROPERTIES})
  get_property(count TARGET ${target} PROPERTY KVD_FILTER_CHECKS)
  if(NOT count)
    set(count 0)
  endif()
  math(EXPR count "${count} + 1")
  set_property(TARGET ${target} PROPERTY KVD_FILTER_CHECKS ${count})
  set(name "${target}.filter_${count}")
  add_test(NAME ${name}
           COMMAND ${CMAKE_COMMAND} "-DPROGRAM=$<TARGET_FILE:${target}>" "-DFILTER=${arg_FILTER}"
                   -P ${KVD_CHECK_TEST_FILTER})
  set_tests_properties(${name} PROPERTIES TIMEOUT 120)
  if(arg_CHECK_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${arg_CHECK_LABELS}")
  endif()
endfunction()
