# Puts the page together (cmake -P): the page's HTML with the worker's
# script, the module's script in front of it, as a block of text that the
# page starts its worker from.
file(READ ${TEMPLATE} page)
file(READ ${WORKER} worker)
file(READ ${MODULE} module)
set(script "${module}\n${worker}")
# The script stands inside the page: nothing in it may end its element.
string(FIND "${script}" "</script" closing)
if(NOT closing EQUAL -1)
  message(FATAL_ERROR "the worker's script holds \"</script\"")
endif()
string(FIND "${page}" "@WORKER_SCRIPT@" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${TEMPLATE} has no @WORKER_SCRIPT@")
endif()
string(REPLACE "@WORKER_SCRIPT@" "${script}" page "${page}")
file(WRITE ${OUTPUT} "${page}")
