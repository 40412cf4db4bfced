// The control file's decoder (control.json), and the URL parser that `status` and `down` then
// give its URL to.
#include "base/http.h"
#include "client/control_file.h"
#include "json_record.h"

namespace {

// The record in the form WriteControl gives it.
std::string Encode(const qv::client::ControlFile& c) {
  qv::JsonWriter w;
  w.BeginObject()
      .Key("pid")
      .Int(c.pid)
      .Key("url")
      .String(c.url)
      .Key("secret")
      .String(c.secret)
      .End();
  return std::move(w).Take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::fuzz::FuzzRecord<qv::client::ControlFile>(data, size, Encode);
  qv::client::ControlFile c;
  if (qv::DecodeJson(std::string_view(reinterpret_cast<const char*>(data), size), c)) {
    (void)qv::ParseHttpUrl(c.url);
  }
  return 0;
}
