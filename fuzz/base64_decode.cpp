// Base64 text from a peer decoded into a buffer of exactly the announced size;
// what decodes must encode back to the same text (up to the unused bits of the
// last character) and decode again to the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "zubo_base/uni_base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t n = std::strlen(text.c_str());
  const size_t room = n / 4 * 3;
  std::vector<uint8_t> out(room);
  const int got = uni_base64_decode(text.c_str(), out.data(), static_cast<int>(room));
  // One byte too few must be refused before anything is written.
  if (room > 0 && got > 0) {
    std::vector<uint8_t> small(static_cast<size_t>(got) - 1);
    fuzz::check(uni_base64_decode(text.c_str(), small.data(), got - 1) == UNI_BASE64_NO_ROOM,
                "a short buffer was not refused");
  }
  if (got < 0) return 0;
  fuzz::check(n % 4 == 0 && static_cast<size_t>(got) <= room && room - static_cast<size_t>(got) <= 2,
              "decoded length does not fit the text");
  std::string again(4 * ((static_cast<size_t>(got) + 2) / 3) + 1, '\0');
  uni_base64_encode(out.data(), again.data(), got);
  again.resize(std::strlen(again.c_str()));
  fuzz::check(again.size() == n, "encoded length differs");
  const size_t pad = n - again.find_last_not_of('=') - 1;
  for (size_t i = 0; i < n; ++i) {
    if (i + pad + 1 == n) continue;  // the last character may carry unused bits
    fuzz::check(again[i] == text[i], "re-encoded text differs");
  }
  std::vector<uint8_t> back(room);
  fuzz::check(uni_base64_decode(again.c_str(), back.data(), static_cast<int>(room)) == got &&
                  std::equal(back.begin(), back.begin() + got, out.begin()),
              "re-encoded text decodes differently");
  return 0;
}
