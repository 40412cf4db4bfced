// The coordinator's network map.
#include "json_record.h"
#include "records/types.h"

// Hands the raw input to FuzzRecord with an encoder; the lambda's parameter type settles which
// EncodeJson is called.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return qv::fuzz::FuzzRecord<qv::records::NetmapResponse>(
      data, size, [](const qv::records::NetmapResponse& r) { return qv::records::EncodeJson(r); });
}
