#pragma once
// Calls seen by the doubles of later modules, in order; with an output fd set
// each call is also written there as a line "call NAME".
#include <string>
#include <vector>

namespace iot_double {

void record_call(const std::string& name);
std::vector<std::string> recorded_calls();
// Forgets the calls so far (a test case's start).
void clear_calls();
void set_call_fd(int fd);

}  // namespace iot_double
