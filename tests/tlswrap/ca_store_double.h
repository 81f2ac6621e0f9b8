#pragma once
// Test stand-in for the device core's CA list that the TLS wrapper asks for a
// host's CA: it adds one CA file for every host and records each call.
#include <string>
#include <vector>

namespace zubo_test {

struct CaStoreCalls {
  std::vector<std::string> added;     // hosts whose stored CA was asked for
  std::vector<std::string> replaced;  // hosts whose CA was to be fetched again
};

// Forgets the calls; later connections get ca_file's certificates ("" adds none).
void ca_store_reset(const std::string& ca_file);
CaStoreCalls ca_store_calls();

}  // namespace zubo_test
