// The control endpoint's status answer, as `status` reads it.
#include "client/status.h"
#include "json_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return qv::fuzz::FuzzRecord<qv::client::Status>(data, size, qv::client::EncodeStatus);
}
