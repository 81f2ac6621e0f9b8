// A test program keeps its process folders when one of its cases failed.
#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

bool zubo_test::keep_process_temp_dirs() { return testing::UnitTest::GetInstance()->Failed(); }
