# Fault injection: full disks, killed processes, pictures at the limits.
# The built programs run as a user runs them, under resource limits; a test
# program for the converter and one for setup, with what both need in
# fault_support.h.
kvd_add_test(converter_fault_tests
  SOURCES converter_fault_test.cpp
  DEFINITIONS KVD_BIN_DIR="$<TARGET_FILE_DIR:KVD>"
  DEPENDS KVD
  NO_DISCOVERY)
# The kill rounds and the pictures larger than memory (one writes a BMP file
# of 800 MB) take minutes: they carry the label "slow", so that
# `ctest -LE slow` leaves them out of a quick run (scripts/test and CI run
# them all).
set(KVD_SLOW_CONVERTER_FAULT_TESTS "Killed.*:SizeLimits.PicturesLargerThanMemoryConvert")
kvd_discover_tests(converter_fault_tests FILTER "-${KVD_SLOW_CONVERTER_FAULT_TESTS}"
  PROPERTIES TIMEOUT 600)
kvd_discover_tests(converter_fault_tests FILTER "${KVD_SLOW_CONVERTER_FAULT_TESTS}"
  PROPERTIES TIMEOUT 600 LABELS slow)

if(TARGET setup)
  # The setup program killed at points spread over its work: all slow.
  kvd_add_test(setup_fault_tests
    SOURCES setup_fault_test.cpp
    DEFINITIONS KVD_BIN_DIR="$<TARGET_FILE_DIR:KVD>" SETUP_BIN_DIR="$<TARGET_FILE_DIR:setup>"
    DEPENDS KVD setup
    PROPERTIES TIMEOUT 600 LABELS slow)
endif()

# A replace on loop-mounted ext4, XFS and btrfs, each shut down with its log
# dropped at three moments: as root, with the mkfs tools (.ci/packages-linux);
# else each case is skipped, saying why. About a minute: slow.
kvd_add_test(converter_crash_tests
  SOURCES converter_crash_test.cpp
  DEFINITIONS KVD_BIN_DIR="$<TARGET_FILE_DIR:KVD>"
  DEPENDS KVD
  PROPERTIES TIMEOUT 600 LABELS slow RUN_SERIAL TRUE)
