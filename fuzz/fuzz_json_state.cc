// The state file's decoder (client.json).
#include "client/state_file.h"
#include "json_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return qv::fuzz::FuzzRecord<qv::client::FileConfig>(data, size, qv::client::EncodeConfig);
}
