// The coordinator's network map.
#include "control/types.h"
#include "json_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return qv::fuzz::FuzzRecord<qv::control::NetmapResponse>(
      data, size, [](const qv::control::NetmapResponse& r) { return qv::control::EncodeJson(r); });
}
