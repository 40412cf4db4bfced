// The coordinator's registration answer.
#include "json_record.h"
#include "records/types.h"

// Runs the input through FuzzRecord as a RegisterResponse, whose encoder is wrapped because
// EncodeJson serves several record types.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return qv::fuzz::FuzzRecord<qv::records::RegisterResponse>(
      data, size,
      [](const qv::records::RegisterResponse& r) { return qv::records::EncodeJson(r); });
}
