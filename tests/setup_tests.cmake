# Tests of the registry store and the setup program.

# The registry store, its hive files, the folder functions and TRegistry,
# in the test's own process.
kvd_add_test(registry_tests SOURCES hive_test.cpp registry_store_test.cpp registry_test.cpp findfile_test.cpp)

# The built setup program, run as a user runs it, beside a copy of the
# built converter.
kvd_add_test(setup_e2e_tests
  SOURCES setup_e2e_test.cpp
  DEFINITIONS KVD_BIN_DIR="$<TARGET_FILE_DIR:KVD>" SETUP_BIN_DIR="$<TARGET_FILE_DIR:setup>"
  DEPENDS KVD setup)

# The setup program on the Linux desktop: the files it writes into the
# user's data folder, as the desktop's own tools see them.
kvd_add_test(setup_desktop_e2e_tests
  SOURCES desktop_support.cpp setup_desktop_e2e_test.cpp
  DEFINITIONS
    KVD_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KVD_BIN_DIR="$<TARGET_FILE_DIR:KVD>"
    SETUP_BIN_DIR="$<TARGET_FILE_DIR:setup>"
  DEPENDS KVD setup)

# The Windows thumbnail handler's entries, which setup writes on Windows
# only.
kvd_add_test(setup_thumbnail_tests
  SOURCES setup_thumbnail_test.cpp
  LIBRARIES kvd_desktop
  DEFINITIONS KVD_BIN_DIR="$<TARGET_FILE_DIR:KVD>" SETUP_BIN_DIR="$<TARGET_FILE_DIR:setup>"
  DEPENDS KVD setup)
