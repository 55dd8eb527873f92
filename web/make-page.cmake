# Puts the page together (cmake -P): the page's HTML with the worker's
# script, the module's script in front of it, as a block of text that the
# page starts its worker from. With APP_FOLDER (web/app) and ICONS (the
# desktop's hicolor icons), the installable copy: OUTPUT is its index.html,
# and its manifest, icons and service worker go beside it.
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
# The single page reaches nothing; the installable copy (APP_FOLDER given)
# also its own folder: its manifest, icons and service worker.
if(APP_FOLDER)
  string(REPLACE "@APP_SELF@" " 'self'" page "${page}")
  string(REPLACE "@APP_MANIFEST@" " 'self'" page "${page}")
  string(REPLACE "@APP_HEAD@" "\n<link rel=\"manifest\" href=\"manifest.webmanifest\">\n<link rel=\"icon\" href=\"kvd-256.png\">" page "${page}")
else()
  string(REPLACE "@APP_SELF@" "" page "${page}")
  string(REPLACE "@APP_MANIFEST@" " 'none'" page "${page}")
  string(REPLACE "@APP_HEAD@" "" page "${page}")
endif()
string(REPLACE "@WORKER_SCRIPT@" "${script}" page "${page}")
file(WRITE ${OUTPUT} "${page}")
if(APP_FOLDER)
  # The service worker's cache is named for the page: a new page, a new cache.
  string(SHA256 version "${page}")
  string(SUBSTRING "${version}" 0 16 version)
  file(READ ${APP_FOLDER}/sw.js.in worker)
  string(REPLACE "@VERSION@" "${version}" worker "${worker}")
  get_filename_component(out ${OUTPUT} DIRECTORY)
  file(WRITE ${out}/sw.js "${worker}")
  file(COPY ${APP_FOLDER}/manifest.webmanifest DESTINATION ${out})
  file(COPY_FILE ${ICONS}/128x128/apps/kvd.png ${out}/kvd-128.png)
  file(COPY_FILE ${ICONS}/256x256/apps/kvd.png ${out}/kvd-256.png)
endif()
