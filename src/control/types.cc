#include "control/types.h"

namespace qv::control {

std::string EncodeJson(const RegisterRequest& r) {
  JsonWriter w;
  w.BeginObject();
  w.Key("authKey").String(r.AuthKey);
  w.Key("publicKey").String(r.PublicKey);
  w.Key("hostname").String(r.Hostname);
  w.End();
  return std::move(w).Take();
}

std::string EncodeJson(const RegisterResponse& r) {
  JsonWriter w;
  w.BeginObject();
  w.Key("nodeId").String(r.NodeID);
  w.Key("token").String(r.Token);
  w.Key("address").String(r.Address);
  w.Key("cidr").String(r.CIDR);
  w.Key("relay").String(r.Relay);
  w.End();
  return std::move(w).Take();
}

void WriteJson(JsonWriter& w, const Peer& r) {
  w.BeginObject();
  w.Key("nodeId").String(r.NodeID);
  w.Key("hostname").String(r.Hostname);
  w.Key("publicKey").String(r.PublicKey);
  w.Key("address").String(r.Address);
  if (!r.Public.empty()) w.Key("public").String(r.Public);
  if (!r.Local.empty()) w.Key("local").Strings(r.Local);
  w.End();
}

std::string EncodeJson(const Peer& r) {
  JsonWriter w;
  WriteJson(w, r);
  return std::move(w).Take();
}

std::string EncodeJson(const NetmapResponse& r) {
  JsonWriter w;
  w.BeginObject();
  w.Key("cidr").String(r.CIDR);
  w.Key("relay").String(r.Relay);
  w.Key("self");
  WriteJson(w, r.Self);
  w.Key("peers").BeginArray();
  for (const auto& p : r.Peers) WriteJson(w, p);
  w.End();
  w.End();
  return std::move(w).Take();
}

std::string EncodeJson(const EndpointsRequest& r) {
  JsonWriter w;
  w.BeginObject();
  w.Key("public").String(r.Public);
  w.Key("local").Strings(r.Local);
  w.End();
  return std::move(w).Take();
}

std::string EncodeJson(const ErrorResponse& r) {
  JsonWriter w;
  w.BeginObject();
  w.Key("error").String(r.Error);
  w.End();
  return std::move(w).Take();
}

void BindJson(JsonFields& f, RegisterRequest& r) {
  f.String("authKey", &r.AuthKey).String("publicKey", &r.PublicKey).String("hostname", &r.Hostname);
}

void BindJson(JsonFields& f, RegisterResponse& r) {
  f.String("nodeId", &r.NodeID)
      .String("token", &r.Token)
      .String("address", &r.Address)
      .String("cidr", &r.CIDR)
      .String("relay", &r.Relay);
}

void BindJson(JsonFields& f, Peer& r) {
  f.String("nodeId", &r.NodeID)
      .String("hostname", &r.Hostname)
      .String("publicKey", &r.PublicKey)
      .String("address", &r.Address)
      .String("public", &r.Public)
      .Strings("local", &r.Local);
}

void BindJson(JsonFields& f, NetmapResponse& r) {
  f.String("cidr", &r.CIDR)
      .String("relay", &r.Relay)
      .Record("self", &r.Self)
      .Records("peers", &r.Peers);
}

void BindJson(JsonFields& f, EndpointsRequest& r) {
  f.String("public", &r.Public).Strings("local", &r.Local);
}

void BindJson(JsonFields& f, ErrorResponse& r) { f.String("error", &r.Error); }

}  // namespace qv::control
