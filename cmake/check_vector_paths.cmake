# A check of a Windows build: the codec's hot functions, as compiled into
# the objects that KVD.exe is linked from, use SSE2 instructions, and the
# program holds them. Run by the build after KVD.exe is linked:
#
#   cmake -DOBJDUMP=<objdump> -DPROGRAM=<KVD.exe> -DOBJECT_LIST=<file>
#         -DFUNCTIONS=<regex,...> -P check_vector_paths.cmake
#
# OBJECT_LIST names a file that lists the objects, one a line (those of the
# codec and of the BMP files are read). Each regular expression in
# FUNCTIONS, separated by commas, names a group of functions (by their
# demangled names; a function the compiler inlined leaves its name to its
# caller, which is why a group may name several): at least one function must
# match, and together they must hold an SSE2 instruction on xmm registers.
# The program is stripped, so it is only checked to hold such instructions
# at all.

foreach(var OBJDUMP PROGRAM OBJECT_LIST FUNCTIONS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_vector_paths: ${var} is not set")
  endif()
endforeach()
file(STRINGS "${OBJECT_LIST}" objects REGEX "(kvd_format|kvd_files|bmp_[a-z]+)\\.cpp\\.obj$")
if(NOT objects)
  message(FATAL_ERROR "check_vector_paths: ${OBJECT_LIST} lists none of the codec's objects")
endif()
string(REPLACE "," ";" FUNCTIONS "${FUNCTIONS}")

# Integer SSE2 instructions that the codec's vector paths compile to, on
# xmm registers (an x87 or MMX build has none of them).
set(sse2 "(pcmpeq[bwd]|pmovmskb|movdq[au]|punpck[lh][bwdq]+|pshufd|pand|pandn|por|pxor|padd[bwdq]|psub[bwdq]|movmskps|shufps|movups)[ \t]+[^\n]*%xmm")

execute_process(COMMAND ${OBJDUMP} -d -C --no-show-raw-insn ${objects}
                OUTPUT_VARIABLE listing RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "check_vector_paths: ${OBJDUMP} failed: ${errors}")
endif()

# One entry a function: its name line, then its instructions up to the
# blank line that ends it. Semicolons would split the list: they go first.
string(REPLACE ";" "," listing "${listing}")
string(REGEX REPLACE "\n\n" ";" functions "${listing}")

set(failed "")
foreach(pattern IN LISTS FUNCTIONS)
  set(matched 0)
  set(vector 0)
  foreach(function IN LISTS functions)
    if(function MATCHES "^[0-9a-f]+ <([^\n]*)>:\n")
      if(CMAKE_MATCH_1 MATCHES "${pattern}")
        math(EXPR matched "${matched} + 1")
        if(function MATCHES "${sse2}")
          set(vector 1)
        endif()
      endif()
    endif()
  endforeach()
  if(matched EQUAL 0)
    list(APPEND failed "no function matches '${pattern}'")
  elseif(NOT vector)
    list(APPEND failed "the ${matched} function(s) matching '${pattern}' hold no SSE2 instruction")
  endif()
endforeach()

execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn ${PROGRAM}
                OUTPUT_VARIABLE program RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "check_vector_paths: ${OBJDUMP} failed on ${PROGRAM}: ${errors}")
endif()
if(NOT program MATCHES "${sse2}")
  list(APPEND failed "${PROGRAM} holds no SSE2 instruction")
endif()

if(failed)
  list(JOIN failed "\n  " text)
  message(FATAL_ERROR "check_vector_paths: the codec does not take its vector paths:\n  ${text}")
endif()
