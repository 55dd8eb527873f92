# The parts of the Debian packages that need more than a compiler (the
# gdk-pixbuf loader, the web page, and any later part): where one cannot be
# built, kvd_part_missing says why. A plain build goes on without the part;
# with KVD_REQUIRE_ALL_PARTS (scripts/package) the configure fails, so that
# no package is ever made without it.
#
#   kvd_part_missing(<part> <why and what to install>)
function(kvd_part_missing part why)
  if(KVD_REQUIRE_ALL_PARTS)
    message(FATAL_ERROR "The package cannot be complete: ${part}: ${why}")
  endif()
  message(STATUS "${part} not built: ${why}")
endfunction()
