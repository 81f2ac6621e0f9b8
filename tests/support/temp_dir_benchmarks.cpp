// A benchmark reports errors in its table and has no failed case to look into:
// its process folders go as it ends. One that crashes ends without running the
// removal, so its folders stay.
#include "tests/support/temp_dir.h"

bool zubo_test::keep_process_temp_dirs() { return false; }
