#include "tests/tlswrap/ca_store_double.h"

#include <mutex>

#include "zubo_middleware/tls/zubo_tls.h"

namespace zubo_test {
namespace {

// Connections run on session threads while the test reads the record.
struct CaStore {
  std::mutex mutex;
  std::string ca_file;
  CaStoreCalls calls;
};

CaStore& store() {
  static CaStore s;
  return s;
}

}  // namespace

void ca_store_reset(const std::string& ca_file) {
  std::lock_guard lock(store().mutex);
  store().ca_file = ca_file;
  store().calls = {};
}

CaStoreCalls ca_store_calls() {
  std::lock_guard lock(store().mutex);
  return store().calls;
}

}  // namespace zubo_test

int cloud_add_ca_to_tls(mbedtls_x509_crt* chain, const char* host) {
  auto& s = zubo_test::store();
  std::lock_guard lock(s.mutex);
  s.calls.added.push_back(host);
  return s.ca_file.empty() ? -901 : mbedtls_x509_crt_parse_file(chain, s.ca_file.c_str());
}

int cloud_replace_ca(const char* host) {
  auto& s = zubo_test::store();
  std::lock_guard lock(s.mutex);
  s.calls.replaced.push_back(host);
  return 0;
}
