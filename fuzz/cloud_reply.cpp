// The cloud API reply reader over arbitrary bytes, with the device's key (signed
// replies) and without one (plain replies).
#include <cstddef>
#include <cstdint>

#include "zubo_iot_sdk/iot_httpc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  for (const char* key : {"K7fQ2mZpX9vL4sT1aB3cD5eF6gH8jJ0k", static_cast<const char*>(nullptr)}) {
    IotHttpcReply reply;
    if (iot_httpc_read_reply(text, size, key, &reply) == 0) cJSON_Delete(reply.result);
  }
  return 0;
}
