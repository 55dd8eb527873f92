# The web preset's toolchain: the system's Emscripten (emcc on the PATH),
# with the flags every object of the page's module is built with.
find_program(KVD_EMCC emcc REQUIRED)
get_filename_component(kvd_emcc_real "${KVD_EMCC}" REALPATH)
get_filename_component(kvd_emscripten_root "${kvd_emcc_real}" DIRECTORY)
include("${kvd_emscripten_root}/cmake/Modules/Platform/Emscripten.cmake")

# Exceptions as WebAssembly's own (the codec reports every failure by one),
# and its 128-bit vectors.
set(CMAKE_CXX_FLAGS_INIT "-fwasm-exceptions -msimd128")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fwasm-exceptions")
# emcc's optimizer runs under Node.js and needs Debian's acorn, which
# Node.js looks for only where NODE_PATH says.
if(EXISTS /usr/share/nodejs/acorn)
  set(CMAKE_CXX_LINKER_LAUNCHER "${CMAKE_COMMAND};-E;env;NODE_PATH=/usr/share/nodejs")
endif()
