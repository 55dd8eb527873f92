# Installs the desktop files that name the converter, with the installed
# converter's path in place of their placeholder (see embed.cmake and
# platform/linux/desktop_linux.cpp, which write the same forms for setup).
# Run by the install, with KVD_SOURCE_DIR, KVD_STAGE_DIR, KVD_BINDIR and
# KVD_DATADIR set.

# The path as one quoted argument of a desktop entry's Exec key, written as
# a string of the key file.
function(kvd_desktop_exec_argument path out)
  string(REPLACE "\\" "\\\\" a "${path}")
  string(REPLACE "\"" "\\\"" a "${a}")
  string(REPLACE "`" "\\`" a "${a}")
  string(REPLACE "$" "\\$" a "${a}")
  string(REPLACE "%" "%%" a "${a}")
  set(a "\"${a}\"")
  string(REPLACE "\\" "\\\\" a "${a}")
  string(REPLACE "\n" "\\n" a "${a}")
  string(REPLACE "\t" "\\t" a "${a}")
  string(REPLACE "\r" "\\r" a "${a}")
  set(${out} "${a}" PARENT_SCOPE)
endfunction()

# The path as one word of a shell script.
function(kvd_shell_word path out)
  string(REPLACE "'" "'\\''" a "${path}")
  set(${out} "'${a}'" PARENT_SCOPE)
endfunction()

if(IS_ABSOLUTE "${KVD_BINDIR}")
  set(converter "${KVD_BINDIR}/KVD")
else()
  set(converter "${CMAKE_INSTALL_PREFIX}/${KVD_BINDIR}/KVD")
endif()
if(IS_ABSOLUTE "${KVD_DATADIR}")
  set(datadir "${KVD_DATADIR}")
else()
  set(datadir "${CMAKE_INSTALL_PREFIX}/${KVD_DATADIR}")
endif()
kvd_desktop_exec_argument("${converter}" exec_argument)
kvd_shell_word("${converter}" shell_word)

# source, folder under the data folder, name, permissions
set(rendered
  "kvd.desktop.in|applications|kvd.desktop|644"
  "kio/kvd-convert-to-kvd.desktop.in|kio/servicemenus|kvd-convert-to-kvd.desktop|644"
  "kio/kvd-convert-to-bitmap.desktop.in|kio/servicemenus|kvd-convert-to-bitmap.desktop|644"
  # The file manager reads scripts from each user's own folder only; the man
  # page says how to take these there.
  "nautilus/Convert to KVD.in|kvd/nautilus-scripts|Convert to KVD|755"
  "nautilus/Convert to Bitmap.in|kvd/nautilus-scripts|Convert to Bitmap|755"
)
foreach(entry IN LISTS rendered)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 source)
  list(GET fields 1 folder)
  list(GET fields 2 name)
  list(GET fields 3 mode)
  file(READ "${KVD_SOURCE_DIR}/${source}" text)
  string(REPLACE "@KVD_EXEC@" "${exec_argument}" text "${text}")
  string(REPLACE "@KVD_SH@" "${shell_word}" text "${text}")
  file(MAKE_DIRECTORY "${KVD_STAGE_DIR}/${folder}")
  file(WRITE "${KVD_STAGE_DIR}/${folder}/${name}" "${text}")
  if(mode STREQUAL "755")
    set(permissions OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  else()
    set(permissions OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
  file(INSTALL "${KVD_STAGE_DIR}/${folder}/${name}" DESTINATION "${datadir}/${folder}"
       FILE_PERMISSIONS ${permissions})
endforeach()
