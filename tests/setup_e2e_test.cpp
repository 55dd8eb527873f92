// End-to-end tests of the built setup program.
#include <gtest/gtest.h>
