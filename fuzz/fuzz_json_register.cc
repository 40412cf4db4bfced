// The coordinator's registration answer.
#include "control/types.h"
#include "json_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return qv::fuzz::FuzzRecord<qv::control::RegisterResponse>(
      data, size,
      [](const qv::control::RegisterResponse& r) { return qv::control::EncodeJson(r); });
}
