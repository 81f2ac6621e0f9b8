// URLs as the HTTP client opens them (from the cloud's answers): every part lies
// in the work buffer and the parts put together give the URL back.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "zubo_middleware/httpc/httpc.h"

namespace {

// A null part passes. Any other part must start inside buf and reach a NUL before buf ends, so the
// whole string lies in the work buffer.
bool inside(const std::vector<char>& buf, const char* p) {
  if (p == nullptr) return true;
  if (p < buf.data() || p >= buf.data() + buf.size()) return false;
  return std::memchr(p, '\0', static_cast<size_t>(buf.data() + buf.size() - p)) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string url(reinterpret_cast<const char*>(data), size);
  // The URL ends at the first zero byte, so "a\0b" gives len 1.
  const size_t len = std::strlen(url.c_str());
  std::vector<char> buf(len + 10);
  HttpUrlParts parts{};
  fuzz::check(_http_parse_URL(url.c_str(), buf.data(), static_cast<int>(len + 9), &parts) != 0,
              "a short work buffer was taken");
  if (_http_parse_URL(url.c_str(), buf.data(), static_cast<int>(buf.size()), &parts) != 0) return 0;
  fuzz::check(inside(buf, parts.scheme) && inside(buf, parts.host) && parts.host != nullptr &&
                  inside(buf, parts.resource),
              "URL part outside the work buffer");
  // The scheme with "://", followed by the host, must be exactly the start of the URL.
  std::string prefix = parts.scheme != nullptr ? std::string(parts.scheme) + "://" : std::string();
  prefix += parts.host;
  fuzz::check(url.compare(0, prefix.size(), prefix) == 0, "scheme and host differ from the URL");
  fuzz::check(std::strchr(parts.host, '/') == nullptr, "host holds a slash");
  std::string rest = url.substr(prefix.size(), len - prefix.size());
  // A colon after the host starts a port that runs to the next slash: "h:8080/x" gives digits
  // "8080" and leaves rest "/x".
  if (!rest.empty() && rest[0] == ':') {
    const size_t slash = rest.find('/');
    const std::string digits = rest.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    fuzz::check(!digits.empty() && std::stoul(digits) == parts.port, "port differs from the URL");
    rest = slash == std::string::npos ? std::string() : rest.substr(slash);
  } else {
    // With no port in the text, the parsed port must be 80.
    fuzz::check(parts.port == 80, "port without a port in the URL");
  }
  // What remains must equal the resource, and a null resource counts as empty.
  fuzz::check(rest == (parts.resource != nullptr ? std::string(parts.resource) : std::string()),
              "resource differs from the URL");
  return 0;
}
