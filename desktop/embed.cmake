# Writes the desktop files that setup carries as a C++ source: one array of
# bytes a file, and the table of them (platform/linux/desktop_files.h).
#
#   cmake -DSOURCE_DIR=<desktop folder> -DTABLE=<table> -DOUTPUT=<file.cpp> -P embed.cmake
#
# Each line of the table: "source|path under the user's data folder|mode|placeholder".
file(STRINGS "${TABLE}" entries)
set(arrays "")
set(rows "")
set(index 0)
foreach(entry IN LISTS entries)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 source)
  list(GET fields 1 path)
  list(GET fields 2 mode)
  list(GET fields 3 placeholder)
  file(READ "${SOURCE_DIR}/${source}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)"
         "\\1\n    " bytes "${bytes}")
  string(APPEND arrays "const unsigned char file${index}[] = {\n    ${bytes}};\n")
  if(mode STREQUAL "755")
    set(executable true)
  else()
    set(executable false)
  endif()
  if(placeholder STREQUAL "exec")
    set(quoting kDesktopExec)
  elseif(placeholder STREQUAL "shell")
    set(quoting kShell)
  else()
    set(quoting kNone)
  endif()
  string(APPEND rows "    {\"${path}\", file${index}, sizeof file${index}, ${executable}, TConverterQuoting::${quoting}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.new" "// Made by the build from the desktop folder (desktop/embed.cmake).
#include \"platform/linux/desktop_files.h\"

namespace {
${arrays}}  // namespace

const TDesktopFile kDesktopFiles[] = {
${rows}};
const size_t kDesktopFileCount = sizeof kDesktopFiles / sizeof kDesktopFiles[0];
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
