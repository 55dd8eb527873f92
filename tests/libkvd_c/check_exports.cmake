# cmake -DNM=<nm> -DLIBRARY=<libkvd.so.1> -P check_exports.cmake
#
# Fails unless the shared library exports the C API of kvd.h alone: every
# symbol it defines for others starts with kvd_, and those of the header
# are there.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY} OUTPUT_VARIABLE listing RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(foreign "")
set(names "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-f]* +[A-Za-z] +([^ ]+)$")
    set(name "${CMAKE_MATCH_1}")
    # The version node of the version script.
    if(NOT name MATCHES "^kvd_" AND NOT line MATCHES " A ")
      list(APPEND foreign "${name}")
    endif()
    list(APPEND names "${name}")
  endif()
endforeach()
if(foreign)
  message(FATAL_ERROR "${LIBRARY} exports more than kvd_ symbols: ${foreign}")
endif()
foreach(name kvd_version kvd_error_message kvd_describe_error kvd_decoder_new kvd_decoder_read_scaled
             kvd_encoder_write_rows kvd_recognize kvd_fit)
  if(NOT name IN_LIST names)
    message(FATAL_ERROR "${LIBRARY} does not export ${name}")
  endif()
endforeach()
