#include "client/status.h"

#include <utility>

namespace qv::client {

void BindJson(JsonFields& f, PeerStatus& p) {
  f.String("hostname", &p.hostname)
      .String("address", &p.address)
      .String("path", &p.path)
      .String("endpoint", &p.endpoint);
}

void BindJson(JsonFields& f, Status& s) {
  f.Bool("running", &s.running)
      .String("hostname", &s.hostname)
      .String("address", &s.address)
      .String("cidr", &s.cidr)
      .String("relay", &s.relay)
      .String("public", &s.public_endpoint)
      .Records("peers", &s.peers);
}

std::string EncodeStatus(const Status& s) {
  JsonWriter w;
  w.BeginObject()
      .Key("running")
      .Bool(s.running)
      .Key("hostname")
      .String(s.hostname)
      .Key("address")
      .String(s.address)
      .Key("cidr")
      .String(s.cidr)
      .Key("relay")
      .String(s.relay);
  if (!s.public_endpoint.empty()) w.Key("public").String(s.public_endpoint);
  w.Key("peers");
  if (s.peers.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& p : s.peers) {
      w.BeginObject()
          .Key("hostname")
          .String(p.hostname)
          .Key("address")
          .String(p.address)
          .Key("path")
          .String(p.path);
      if (!p.endpoint.empty()) w.Key("endpoint").String(p.endpoint);
      w.End();
    }
    w.End();
  }
  w.End();
  std::string out = std::move(w).Take();
  out.push_back('\n');
  return out;
}

}  // namespace qv::client
